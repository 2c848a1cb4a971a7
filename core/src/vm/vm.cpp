// The machine object: construction, globals, roots, host functions, native dispatch and the
// location of runtime errors.
#include "vm/vm.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "util/internal_error.hpp"
#include "vm/calls.hpp"
#include "vm/code_table.hpp"
#include "vm/run_loop.hpp"

namespace quorvex {

using machine::run_state;

// ---------------------------------------------------------------------------------------------
// Value stack

namespace {

// The stacks' buffers come from operator new like every other allocation of the machine, so that
// an allocator that limits or counts the process's memory sees them too. The old buffer stays
// as it was when the new one cannot be had.
template <class T> T* regrow(T* data, std::size_t used, std::size_t n) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
  T* grown = static_cast<T*>(::operator new(n * sizeof(T)));
  if (used > 0) std::memcpy(static_cast<void*>(grown), static_cast<const void*>(data), used * sizeof(T));
  ::operator delete(static_cast<void*>(data));
  return grown;
}

} // namespace

void ValueStack::grow_to(std::size_t n) {
  const std::size_t used = size();
  data_ = regrow(data_, used, n);
  top_ = data_ + used;
  end_ = data_ + n;
}

void FrameStack::grow_to(std::size_t n) {
  const std::size_t used = size();
  data_ = regrow(data_, used, n);
  top_ = data_ + used;
  end_ = data_ + n;
  call_limit_ = data_ + (n < kMaxFrames ? n : kMaxFrames);
}

void ValueStack::push_grow(Value v) {
  // `v` is a copy: the caller's reference may point into the buffer that grow_to frees.
  const std::size_t cap = capacity();
  grow_to(cap * 2 > 16 ? cap * 2 : 16);
  *top_++ = v;
}

// ---------------------------------------------------------------------------------------------
// Construction

namespace {
std::atomic<std::uint64_t> g_next_machine_serial{1};
} // namespace

Vm::Vm() : serial(g_next_machine_serial.fetch_add(1, std::memory_order_relaxed)) {
  heap.root_source = this;
  heap.walk_monitor = this;
}

Vm::~Vm() {
  // Walks stopped on their fibers unwind while the heap their frames name still exists.
  machine::end_optic_walks(*this);
  // The heap's objects go with it; make sure nothing calls back into a machine being destroyed.
  heap.root_source = nullptr;
  heap.walk_monitor = nullptr;
}

namespace {

HeapKey insert_optic(Heap& heap, OpticKind kind) {
  return heap_insert(heap, HeapObject(Optic{kind}));
}

HeapKey insert_effect(Vm& vm, EffectId id, Spur name,
                      std::initializer_list<std::pair<const char*, std::uint8_t>> ops) {
  Effect effect;
  for (const auto& [op, arity] : ops) {
    effect.operations.push_back(EffectOp{vm.interner.get_or_intern(op), arity});
  }
  effect.id = id;
  effect.name = name;
  return heap_insert(vm.heap, HeapObject(std::move(effect)));
}

} // namespace

std::unique_ptr<Vm> vm_new() {
  auto vm = std::make_unique<Vm>();

  // Predefined optics occupy slots 1 to 5, inserted without a collection check.
  vm->builtin_optics[0] = insert_optic(vm->heap, OpticKind{OpticKind::Each{}});
  vm->builtin_optics[1] = insert_optic(vm->heap, OpticKind{OpticKind::Vals{}});
  vm->builtin_optics[2] = insert_optic(vm->heap, OpticKind{OpticKind::Keys{}});
  vm->builtin_optics[3] = insert_optic(vm->heap, OpticKind{OpticKind::Deep{}});
  vm->builtin_optics[4] = insert_optic(vm->heap, OpticKind{OpticKind::Some{}});

  vm->natives = builtin_table();
  for (const Builtin& row : vm->natives) {
    if (row.doc.empty()) continue;
    Spur name = vm->interner.get_or_intern(row.name);
    vm->docs[name] = DocEntry{std::nullopt, std::string(row.doc), DocKind::Builtin};
  }

  vm->stack.reserve(1024);
  vm->frames.reserve(64);
  vm->handlers.reserve(16);

  for (std::size_t i = 0; i < vm->natives.size(); ++i) {
    Spur name = vm->interner.get_or_intern(vm->natives[i].name);
    define_global(*vm, name, Value::native_fn(static_cast<std::uint16_t>(i)));
  }

  Spur exn = vm->interner.get_or_intern("exn");
  HeapKey exn_key = insert_effect(*vm, kExnEffectId, exn, {{"raise", 1}});
  define_global(*vm, exn, Value::object(exn_key));

  Spur console = vm->interner.get_or_intern("console");
  HeapKey console_key = insert_effect(*vm, kConsoleEffectId, console,
                                      {{"print", 1}, {"println", 1}, {"read-line", 0}});
  define_global(*vm, console, Value::object(console_key));

  Spur random = vm->interner.get_or_intern("random");
  HeapKey random_key = insert_effect(*vm, kRandomEffectId, random, {{"rand", 0}, {"rand-int", 1}});
  define_global(*vm, random, Value::object(random_key));

  const std::pair<const char*, int> optic_globals[] = {{"each", 0}, {"_vals", 1}, {"_keys", 2},
                                                       {"deep", 3}, {"DEEP", 3},  {"_some", 4}};
  for (const auto& [name, which] : optic_globals) {
    define_global(*vm, vm->interner.get_or_intern(name),
                  Value::object(vm->builtin_optics[static_cast<std::size_t>(which)]));
  }

  // What every walk frame runs (machine::walk_step); the return after its word is never reached.
  Prototype walk;
  walk.code = {Instruction(machine::kWalkWord), Instruction::make(Opcode::Return)};
  walk.local_count = static_cast<std::uint16_t>(kWalkSlots);
  machine::run_state(*vm).walk_prototype = add_prototype(*vm, std::move(walk));
  return vm;
}

// ---------------------------------------------------------------------------------------------
// Globals and effects

void define_global(Vm& vm, Spur name, Value value) {
  auto it = vm.global_index.find(name);
  if (it != vm.global_index.end()) {
    if (it->second >= vm.globals.size()) machine::internal_error("global index out of bounds");
    vm.globals[it->second] = value;
    return;
  }
  // Every table grows before any changes: out of memory, the machine is as it was, and the
  // definition may be made again.
  if (vm.global_slots.size() <= name) vm.global_slots.resize(std::size_t{name} + 1 + name / 2, 0);
  const auto reserved = vm.reserved_globals.find(name);
  const bool was_reserved = reserved != vm.reserved_globals.end();
  if (!was_reserved && vm.globals.size() == vm.globals.capacity())
    vm.globals.reserve(std::max<std::size_t>(16, 2 * vm.globals.capacity()));
  std::uint32_t position = static_cast<std::uint32_t>(vm.globals.size());
  if (was_reserved) {
    position = reserved->second;
    if (position >= vm.globals.size()) machine::internal_error("global index out of bounds");
  }
  vm.global_index.emplace(name, position);
  if (was_reserved) {
    vm.reserved_globals.erase(reserved);
  } else {
    vm.globals.push_back(Value::nil());
  }
  vm.global_slots[name] = position + 1;
  vm.globals[position] = value;
}

std::optional<std::uint32_t> reserve_global(Vm& vm, Spur name) {
  if (std::optional<std::uint32_t> bound = vm.find_global(name)) return bound;
  if (auto it = vm.reserved_globals.find(name); it != vm.reserved_globals.end()) return it->second;
  const std::size_t position = vm.globals.size();
  if (position > 0xFFFF) return std::nullopt;
  vm.reserved_globals.emplace(name, static_cast<std::uint32_t>(position));
  vm.globals.push_back(unbound_global());
  return static_cast<std::uint32_t>(position);
}

std::optional<VmError> unbound_global_read(const Vm& vm, std::uint32_t index) {
  for (const auto& [name, position] : vm.reserved_globals) {
    if (position == index)
      return VmError::undefined_variable(std::string(vm.interner.resolve(name)));
  }
  return std::nullopt;
}

std::optional<EffectId> find_effect_id(const Vm& vm, std::string_view name) {
  std::optional<Spur> spur = vm.interner.get(name);
  if (!spur) return std::nullopt;
  auto it = vm.global_index.find(*spur);
  if (it == vm.global_index.end() || it->second >= vm.globals.size()) return std::nullopt;
  const Effect* effect = heap_get_as<Effect>(vm.heap, vm.globals[it->second]);
  if (effect == nullptr) return std::nullopt;
  return effect->id;
}

std::optional<std::string> find_effect_name(const Vm& vm, EffectId id) {
  for (std::uint32_t i = 1; i < vm.heap.slots.size(); ++i) {
    const HeapSlot& slot = vm.heap.slots[i];
    if ((slot.version & 1) == 0) continue;
    const Effect* effect = slot.entry.object.get_if<Effect>();
    if (effect == nullptr || effect->id != id) continue;
    if (effect->name == 0) return std::nullopt;
    return std::string(vm.interner.resolve(effect->name));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Roots

void Vm::append_roots(std::vector<HeapKey>& out) const {
  for (const Value& v : stack.view())
    append_value_root(out, v);
  for (const Value& v : globals)
    append_value_root(out, v);
  // A recursion runs one closure in frame after frame: it is listed once per run of them, so that
  // a collection made because memory ran out in a deep recursion needs little memory itself.
  HeapKey last{};
  for (const CallFrame& f : frames) {
    if (f.has_closure() && !(f.closure == last)) {
      out.push_back(f.closure);
      last = f.closure;
    }
  }
  for (const HandlerEntry& e : handlers) {
    if (e.closure) out.push_back(*e.closure);
  }
  for (const HandlerEntry& e : handlers) {
    if (e.dispatch_map) out.push_back(*e.dispatch_map);
  }
  for (HeapKey k : builtin_optics)
    out.push_back(k);
  for (HeapKey k : macro_roots)
    out.push_back(k);
  for (const auto& [name, closure] : macros)
    out.push_back(closure);
  for (const std::weak_ptr<const HostRootSet>& weak : host_root_sets) {
    if (std::shared_ptr<const HostRootSet> set = weak.lock()) {
      for (const Value& v : set->values)
        append_value_root(out, v);
    }
  }
  types.append_roots(out);
  // Not among the listed roots, but the continuation a clause frame will return through must
  // outlive the clause even when nothing else refers to it.
  for (const CallFrame& f : frames) {
    if (f.abort_to.present()) out.push_back(f.abort_to.continuation);
  }
  if (run_state_.pending_perform) {
    for (const Value& v : run_state_.pending_perform->args)
      append_value_root(out, v);
  }
}

// ---------------------------------------------------------------------------------------------
// Native functions

NativeResult call_native(Vm& vm, std::uint16_t index, std::span<const Value> args) {
  // The arguments are off the value stack; a callback the native makes may collect.
  RootScope held(vm.heap);
  held.add(args);
  if (index < vm.natives.size()) {
    return call_builtin_row(vm, vm.natives[index], args.data(), args.size());
  }
  std::size_t k = index - vm.natives.size();
  if (k >= vm.host_functions.size()) machine::internal_error("native index beyond both tables");
  // An extra reference for the duration of the call: the callable may be replaced meanwhile.
  std::shared_ptr<HostCallable> callable = vm.host_functions[k].callable;
  if (!callable) machine::internal_error("host function without a callable");
  // The host's code may do anything: the call is never repeated.
  ++vm.native_effects;
  return callable->call(vm, args);
}

std::expected<std::uint32_t, VmError>
register_host_function(Vm& vm, std::string_view name, std::shared_ptr<HostCallable> callable) {
  std::size_t index = vm.natives.size() + vm.host_functions.size();
  if (index >= kNativeIndexLimit) {
    return std::unexpected(
        VmError::value_error("too many native functions (at most 65536, host functions included)"));
  }
  vm.host_functions.push_back(HostFunction{std::string(name), std::move(callable)});
  Spur spur = vm.interner.get_or_intern(name);
  define_global(vm, spur, Value::native_fn(static_cast<std::uint16_t>(index)));
  return static_cast<std::uint32_t>(index);
}

// ---------------------------------------------------------------------------------------------
// Errors with their location

namespace {

std::optional<SourceSpan> frame_location(const Vm& vm, const CallFrame& f) {
  if (f.prototype >= vm.prototypes.size()) return std::nullopt;
  std::uint32_t pc = f.ip == 0 ? 0 : f.ip - 1;
  const SpanEntry* entry =
      find_span_before(prototype_home(vm, f.prototype).prototypes[f.prototype], pc);
  if (entry == nullptr) return std::nullopt;
  return entry->span;
}

} // namespace

std::vector<TraceEntry> collect_frame_trace(const Vm& vm) {
  std::vector<TraceEntry> trace;
  trace.reserve(vm.frames.size());
  for (auto it = vm.frames.rbegin(); it != vm.frames.rend(); ++it) {
    // A builtin's walk is part of the builtin's call, which its caller's entry shows.
    if (it->kind == FrameKind::Walk) continue;
    TraceEntry entry;
    entry.location = frame_location(vm, *it);
    if (it->prototype < vm.prototypes.size()) {
      Spur name = vm.prototypes[it->prototype].name;
      if (name != 0) {
        if (auto text = vm.interner.try_resolve(name)) entry.function_name = std::string(*text);
      }
    }
    trace.push_back(std::move(entry));
  }
  return trace;
}

RuntimeError attach_error_location(const Vm& vm, VmError error) {
  RuntimeError r;
  // An error of a walk's own step is located at the builtin's call.
  for (auto it = vm.frames.rbegin(); it != vm.frames.rend(); ++it) {
    if (it->kind == FrameKind::Walk) continue;
    r.location = frame_location(vm, *it);
    break;
  }
  r.error = std::move(error);
  r.trace = collect_frame_trace(vm);
  return r;
}

void format_runtime_error(const RuntimeError& e, std::string& out) {
  format_vm_error(e.error, out);
}

std::string to_string(const RuntimeError& e) {
  std::string s;
  format_runtime_error(e, s);
  return s;
}

namespace machine {

void internal_error(const char* what) {
  throw InternalError(what);
}

} // namespace machine

} // namespace quorvex
