// A machine made as a copy of another one at rest: how a host gets a new machine with the prelude
// without compiling it again.
//
// The copy keeps every heap key, global position, prototype index, interned id and type id of
// the original, so the values it holds need no remapping. What it must not keep is any storage of
// the original that changes: the persistent collections, function records and long strings count
// their references without atomics, so a copy that shared them would touch the original's counts
// (from whichever thread makes it) and would let one machine see another's in-place growth. Every
// such object is rebuilt here from its contents; the original is only read. What is shared never
// changes: compiled regular expressions (counted atomically), the original's documentation
// entries and its prototypes (code, threaded code, constants, spans), which the copy reads in
// place through `origin`. Only code that stores into its constant table at run time (a
// `with-handler`'s dispatch map) gets a prototype of the copy's own.
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/internal_error.hpp"
#include "vm/run_loop.hpp"
#include "vm/vm.hpp"

namespace quorvex {

namespace {

// Function records shared by several closures and templates of the original stay shared in the
// copy, each copied once: an open-addressed table from the original's clause array to its copy.
class FunctionCopies {
public:
  explicit FunctionCopies(std::size_t expected) : expected_(expected) {}

  FunctionRef copy(const FunctionRef& from) {
    // Never counted: shared as it is.
    if (from.frozen()) return from;
    if (from.size() == 0) return FunctionRef();
    // Made on the first record to copy: a machine whose records are all frozen needs none.
    if (table_.empty()) {
      std::size_t n = 16;
      while (n < 2 * expected_)
        n *= 2;
      table_.resize(n);
    }
    const FunctionClause* id = from.clauses().data();
    const std::size_t mask = table_.size() - 1;
    std::size_t i = (reinterpret_cast<std::uintptr_t>(id) >> 4) * 0x9E3779B97F4A7C15ull >> 40;
    for (i &= mask; table_[i].first != nullptr; i = (i + 1) & mask) {
      if (table_[i].first == id) return table_[i].second;
    }
    FunctionRef made = FunctionRef::copy_of(from.clauses());
    // Kept at most half full; past that, records are copied without being shared.
    if (2 * ++used_ <= table_.size()) table_[i] = {id, made};
    return made;
  }

private:
  std::size_t expected_;
  std::vector<std::pair<const FunctionClause*, FunctionRef>> table_;
  std::size_t used_ = 0;
};

SmallString copy_string(const SmallString& from) {
  Guarded<SmallString> s = SmallString::from(from.view());
  // The original's text already fits; only an allocation can fail, and that throws.
  if (!s) throw InternalError("a string that fits its heap does not fit a copy");
  return std::move(*s);
}

HeapObject copy_object(const HeapObject& from, FunctionCopies& functions) {
  return from.visit([&](const auto& p) -> HeapObject {
    using P = std::remove_cvref_t<decltype(p)>;
    if constexpr (std::is_same_v<P, StringObject>) {
      return HeapObject(StringObject{copy_string(p.text)});
    } else if constexpr (std::is_same_v<P, SeqObject>) {
      return HeapObject(SeqObject{ValueVector::from_range(p.items.begin(), p.items.end()),
                                  p.is_vector});
    } else if constexpr (std::is_same_v<P, SetObject>) {
      SetObject s{ValueSet(next_random_keys())};
      for (const Value& v : p.set)
        s.set.insert_mut(v);
      return HeapObject(std::move(s));
    } else if constexpr (std::is_same_v<P, MapObject>) {
      MapObject m{ValueMap(next_random_keys())};
      for (const auto& [k, v] : p.map)
        m.map.insert_mut(k, v);
      return HeapObject(std::move(m));
    } else if constexpr (std::is_same_v<P, Closure>) {
      return HeapObject(Closure{functions.copy(p.function), p.captures});
    } else if constexpr (std::is_same_v<P, ClosureTemplate>) {
      return HeapObject(ClosureTemplate{functions.copy(p.function)});
    } else if constexpr (std::is_same_v<P, std::unique_ptr<Continuation>>) {
      return HeapObject(Continuation(*p));
    } else {
      // Atoms, optics, key boxes, regular expressions, effects and variants hold plain data.
      return HeapObject(P(p));
    }
  });
}

void copy_heap(const Heap& from, Heap& to, FunctionCopies& functions) {
  to.slots.clear();
  for (std::size_t i = 0; i < from.slots.size(); ++i) {
    const HeapSlot& s = from.slots[i];
    if ((s.version & 1) == 0) {
      to.slots.emplace_back(HeapSlot{HeapEntry{}, s.version});
      if (from.slots.is_vacant(i)) to.slots.set_vacant(i);
      continue;
    }
    to.slots.emplace_back(HeapSlot{HeapEntry{s.entry.cached_hash,
                                             copy_object(s.entry.object, functions),
                                             s.entry.record},
                                   s.version});
  }
  seek_free_head(to, 1);
  to.live_count = from.live_count;
  to.gc_threshold = from.gc_threshold;
  to.fresh_version = from.fresh_version;
  rebuild_intern_tables(to);
}

// The prototypes as the copy keeps them. Code, constants, written names, source spans and the
// collector's children never change once a prototype is stored, so the copy reads them at the
// same position of the original (PrototypeSlot::in_origin, prototype_home) and keeps only the
// small fields the machine reads on every call. The exception is code with a HandlerSite word:
// the run loop stores a `with-handler`'s dispatch map, a key of the copy's own heap, into its
// constant table, so such a prototype is copied whole. The table is made at its full length
// first: one clearing of the whole array costs less than clearing each new element.
void copy_prototypes(const Vm& from, Vm& to) {
  static_assert(sizeof(Prototype) == 136, "a field added to Prototype is copied here too");
  const std::size_t n = from.prototypes.size();
  to.prototypes.resize(n);
  to.prototype_slots.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vm::PrototypeSlot& slot = from.prototype_slots[i];
    Vm::PrototypeSlot& out_slot = to.prototype_slots[i];
    out_slot.live = slot.live;
    out_slot.writes_constants = slot.writes_constants;
    if (!slot.live) continue;
    const Prototype& p = from.prototypes[i];
    Prototype& out = to.prototypes[i];
    out.name = p.name;
    out.arity = p.arity;
    out.is_variadic = p.is_variadic;
    out.upvalue_count = p.upvalue_count;
    out.local_count = p.local_count;
    out.resumes_in_tail = p.resumes_in_tail;
    out.ignores_continuation = p.ignores_continuation;
    out.only_calls_continuation = p.only_calls_continuation;
    if (!slot.writes_constants) {
      out_slot.in_origin = true;
      continue;
    }
    // Never read through an origin itself, so `from` holds all of it.
    out.code = p.code;
    out.constants = p.constants;
    out.spans = p.spans;
    out.written_names = p.written_names;
    out.upvalue_descs = p.upvalue_descs;
    out_slot.children = slot.children;
  }
}

// The views of the copied prototypes: the original's threaded and checked code, read in place
// (the copy's own arrays are made only for prototypes it adds later), and for code that writes
// its constants, the copy's own table.
void copy_prototype_views(const machine::RunState& from, Vm& to_vm, machine::RunState& to) {
  to.prototype_views = from.prototype_views;
  for (std::size_t i = 0; i < to.prototype_views.size(); ++i) {
    machine::RunState::PrototypeView& v = to.prototype_views[i];
    if (v.code == nullptr || !to_vm.prototype_slots[i].writes_constants) continue;
    const Prototype& own = to_vm.prototypes[i];
    if (v.patched == 0) v.plain = own.code.data();
    v.constants = own.constants.data();
  }
  to.trapped_positions = from.trapped_positions;
}

} // namespace

std::unique_ptr<Vm> vm_copy(std::shared_ptr<const Vm> origin) {
  const Vm& from = *origin;
  const machine::RunState& state = machine::run_state(from);
  if (!state.runs.empty() || !from.stack.empty() || !from.frames.empty() ||
      !from.handlers.empty() || !from.host_functions.empty() || !from.host_handlers.empty() ||
      !from.host_root_sets.empty() || !from.prototype_pins.empty() || state.pending_perform ||
      from.heap.native_depth != 0 || !from.heap.temp_roots.empty()) {
    throw InternalError("a machine copied while it is not at rest");
  }
  auto vm = std::make_unique<Vm>();
  FunctionCopies functions(from.heap.live_count);

  vm->reduce_signal_type = from.reduce_signal_type;
  copy_heap(from.heap, vm->heap, functions);
  // `from` outlives the copy (Vm::origin) and never interns again.
  vm->interner = from.interner.copy_sharing_texts();
  vm->global_index = from.global_index;
  vm->reserved_globals = from.reserved_globals;
  vm->builtin_optics = from.builtin_optics;
  vm->host_handler_review_at = from.host_handler_review_at;
  vm->next_effect_id = from.next_effect_id;
  vm->stack.reserve(from.stack.capacity());
  vm->frames.reserve(from.frames.capacity());
  vm->handlers.reserve(from.handlers.capacity());
  vm->globals = from.globals;
  copy_prototypes(from, *vm);
  vm->natives = from.natives;
  vm->macro_roots = from.macro_roots;
  vm->types = from.types;
  vm->macros = from.macros;
  vm->free_prototypes = from.free_prototypes;
  vm->prototypes_freed = from.prototypes_freed;
  vm->prototypes_added = from.prototypes_added;
  vm->prototypes_live = from.prototypes_live;
  machine::RunState& own_state = machine::run_state(*vm);
  own_state.error_names = state.error_names;
  own_state.next_handler_serial = state.next_handler_serial;
  own_state.walk_prototype = state.walk_prototype;
  // plain_functions is left empty: MakeClosure makes each record again on first use.
  copy_prototype_views(state, *vm, own_state);
  vm->global_slots = from.global_slots;
  vm->origin = std::move(origin);
  return vm;
}

void freeze_functions(Vm& vm) {
  for (std::size_t i = 1; i < vm.heap.slots.size(); ++i) {
    HeapSlot& slot = vm.heap.slots[i];
    if ((slot.version & 1) == 0) continue;
    FunctionRef* function = nullptr;
    if (Closure* c = slot.entry.object.get_if<Closure>()) {
      function = &c->function;
    } else if (ClosureTemplate* t = slot.entry.object.get_if<ClosureTemplate>()) {
      function = &t->function;
    }
    if (function == nullptr) continue;
    vm.frozen_functions.push_back(freeze(*function));
  }
}

const DocEntry* find_doc(const Vm& vm, Spur name) {
  for (const Vm* m = &vm; m != nullptr; m = m->origin.get()) {
    auto it = m->docs.find(name);
    if (it != m->docs.end()) return &it->second;
  }
  return nullptr;
}

} // namespace quorvex
