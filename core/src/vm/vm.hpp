// The machine: one object that holds all interpreter state of one engine, and the entry points
// through which the host, the compiler and the native functions run code on it.
//
// Ownership. A Vm owns its heap, interner, globals, the value, frame and handler stacks, the
// prototype table, the builtin table, host functions and host effect handlers, the
// documentation table, the data-type registry and the macro table. Nothing is shared between two
// machines. The heap keeps a pointer back to the machine (its root source), so a Vm never moves:
// vm_new hands it out behind a unique_ptr.
//
// Entry points.
//   call_prototype          the host runs a compiled top-level prototype (the outermost run);
//   call_value_from_native  a builtin, an optic engine or the macro expander calls any callable;
//   call_native             dispatch of a native index (builtin row or host function).
// A run of the loop on behalf of native code is a nested run on the same stacks; nested runs are
// bounded in number (DepthGuard) so that native recursion cannot exhaust the C stack, and the
// frame stack is bounded by kMaxFrames.
//
// Native code and the stacks. A builtin receives its arguments as a copy that is no longer on the
// value stack. It must not keep a pointer or reference into `stack`, `frames`, `globals` or the
// heap's slot table across anything that can push, allocate, collect or call back into the
// machine. No collection runs while a native function is in progress (heap.native_depth > 0),
// except inside a callback it makes: call_value_from_native lets the callback's run collect. So
// the arguments of every native call are rooted for the duration of the call (call_native), and a
// native that calls back roots whatever else it holds across the callback (RootScope): partial
// results, objects it made, the answers of earlier callbacks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bytecode/doc_entry.hpp"
#include "bytecode/prototype.hpp"
#include "reader/form.hpp"
#include "util/depth_guard.hpp"
#include "util/hash.hpp"
#include "util/id_map.hpp"
#include "util/interner.hpp"
#include "value/heap.hpp"
#include "value/type_registry.hpp"
#include "value/value.hpp"
#include "value/vm_error.hpp"
#include "vm/natives/builtin_table.hpp"
#include "vm/run_state.hpp"

namespace quorvex {

struct Vm;

// Identities of the three effects every machine is built with.
inline constexpr EffectId kExnEffectId = 0xFFFF0001;
inline constexpr EffectId kConsoleEffectId = 0xFFFF0002;
inline constexpr EffectId kRandomEffectId = 0xFFFF0004;

// The frame stack never holds more frames than this; a call beyond it fails with "Stack
// overflow", which ends the run (it is not offered to `exn`).
inline constexpr std::uint32_t kMaxFrames = 100000;

// Native indices are 16 bits: builtins and host functions together fit below this.
inline constexpr std::uint32_t kNativeIndexLimit = 65536;


// One element of the handler stack, installed by PushHandler for the body of a `with-handler`.
using HandlerEntry = SavedHandlerEntry;

// The answer of a host effect handler. Both kinds push the value as the value of the perform.
struct HandlerOutcome {
  enum class Kind : std::uint8_t { Resume = 0, Abort = 1 };
  Kind kind = Kind::Resume;
  Value value;

  static HandlerOutcome resume(Value v) { return {Kind::Resume, v}; }
  static HandlerOutcome abort(Value v) { return {Kind::Abort, v}; }
};

// The callable behind a host function (`define_fn`). Called with the machine borrowed
// exclusively; the arguments are a copy off the value stack.
class HostCallable {
public:
  virtual ~HostCallable() = default;
  virtual NativeResult call(Vm& vm, std::span<const Value> args) = 0;
};

// A host-side effect handler, consulted when the program has no non-active handler entry for the
// effect. It receives the operation's name and the arguments (no continuation).
class HostHandler {
public:
  virtual ~HostHandler() = default;
  virtual std::expected<HandlerOutcome, VmError> handle(Vm& vm, Spur operation,
                                                        std::vector<Value> args) = 0;
};

struct HostFunction {
  std::string name;
  std::shared_ptr<HostCallable> callable;
};

struct TraceEntry {
  std::optional<SourceSpan> location;
  // The prototype's name; none for anonymous functions and top-level forms.
  std::optional<std::string> function_name;
};

// The error of a failed outermost run: the VmError with where it happened. Its display text is
// the VmError's; location and trace are data for the host and are never printed.
struct RuntimeError {
  std::optional<SourceSpan> location;
  VmError error;
  std::vector<TraceEntry> trace;
};

void format_runtime_error(const RuntimeError& e, std::string& out);
std::string to_string(const RuntimeError& e);

// Polled by the run loop at a bounded interval of backward jumps and calls, and by long walks over
// data (through Vm::stop_walk). Answering an error ends the run with it: the error is not offered
// to `exn`, and nested runs pass it outwards unchanged. The Python layer uses it for Ctrl-C.
using InterruptHook = std::optional<VmError> (*)(void* data);

// The value stack: a growable array of Values. Indices stay valid across growth; pointers into it
// (data(), operator[] references) do not survive a push.
class ValueStack {
public:
  ValueStack() = default;
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;
  ~ValueStack() { ::operator delete(static_cast<void*>(data_)); }

  std::size_t size() const { return static_cast<std::size_t>(top_ - data_); }
  bool empty() const { return top_ == data_; }
  std::size_t capacity() const { return static_cast<std::size_t>(end_ - data_); }
  void reserve(std::size_t n) {
    if (n > capacity()) grow_to(n);
  }

  Value& operator[](std::size_t i) { return data_[i]; }
  const Value& operator[](std::size_t i) const { return data_[i]; }
  Value* data() { return data_; }
  const Value* data() const { return data_; }
  Value& back() { return top_[-1]; }
  std::span<const Value> view() const { return {data_, size()}; }

  [[gnu::always_inline]] void push_back(const Value& v) {
    if (top_ == end_) [[unlikely]] {
      push_grow(v);
      return;
    }
    *top_++ = v;
  }
  void pop_back() { --top_; }
  // Appends n nils.
  void push_nils(std::size_t n) {
    reserve_extra(n);
    for (std::size_t i = 0; i < n; ++i)
      top_[i] = Value::nil();
    top_ += n;
  }
  void reserve_extra(std::size_t n) {
    const std::size_t used = size();
    const std::size_t cap = capacity();
    if (cap - used < n) grow_to(used + n > cap * 2 ? used + n : cap * 2);
  }
  // Cuts the stack to `n` values when it is longer; never lengthens it.
  void truncate(std::size_t n) {
    if (n < size()) top_ = data_ + n;
  }
  void clear() { top_ = data_; }

  // The run loop keeps the top of the stack in a register and writes it back with this: `top`
  // lies within the buffer and the values below it are initialised.
  void set_top(Value* top) { top_ = top; }
  Value* top() { return top_; }
  Value* end() { return end_; }

private:
  void grow_to(std::size_t n);
  [[gnu::noinline]] void push_grow(Value v);

  Value* data_ = nullptr;
  Value* top_ = nullptr;
  Value* end_ = nullptr;
};

// The frame stack: a growable array of CallFrames (trivially copyable), with the few vector
// operations the machine and its host use. Pointers into it do not survive a push.
class FrameStack {
public:
  FrameStack() = default;
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;
  ~FrameStack() { ::operator delete(static_cast<void*>(data_)); }

  std::size_t size() const { return static_cast<std::size_t>(top_ - data_); }
  bool empty() const { return top_ == data_; }
  std::size_t capacity() const { return static_cast<std::size_t>(end_ - data_); }
  bool full() const { return top_ == end_; }
  // Whether one more frame fits both the buffer and the frame limit: the inline call's one test.
  bool has_call_room() const { return top_ < call_limit_; }
  void reserve(std::size_t n) {
    if (n > capacity()) grow_to(n);
  }

  CallFrame& operator[](std::size_t i) { return data_[i]; }
  const CallFrame& operator[](std::size_t i) const { return data_[i]; }
  CallFrame& back() { return top_[-1]; }
  const CallFrame& back() const { return top_[-1]; }
  CallFrame* begin() { return data_; }
  CallFrame* end() { return top_; }
  const CallFrame* begin() const { return data_; }
  const CallFrame* end() const { return top_; }
  std::reverse_iterator<const CallFrame*> rbegin() const {
    return std::reverse_iterator<const CallFrame*>(top_);
  }
  std::reverse_iterator<const CallFrame*> rend() const {
    return std::reverse_iterator<const CallFrame*>(data_);
  }

  void push_back(const CallFrame& f) {
    if (top_ == end_) [[unlikely]] {
      const CallFrame copy = f; // f may live in the buffer that grows
      grow_to(capacity() < 32 ? 64 : capacity() * 2);
      *top_++ = copy;
      return;
    }
    *top_++ = f;
  }
  // A new default frame on top; the caller has made sure there is room (!full()).
  CallFrame& push_unchecked() { return push_unchecked_at(top_); }
  // The same with the top the caller read (top()).
  CallFrame& push_unchecked_at(CallFrame* const fresh) {
    static constexpr CallFrame kFresh{};
#if defined(__GNUC__) || defined(__clang__)
    // Four 16-byte moves. A plain 64-byte copy may be compiled as a string move, whose start-up
    // alone costs more than the rest of an inline call.
    typedef long long Chunk __attribute__((vector_size(16), may_alias, aligned(8)));
    const Chunk* from = reinterpret_cast<const Chunk*>(&kFresh);
    Chunk* to = reinterpret_cast<Chunk*>(fresh);
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
    to[3] = from[3];
#else
    std::memcpy(static_cast<void*>(fresh), &kFresh, sizeof(CallFrame));
#endif
    top_ = fresh + 1;
    return *fresh;
  }
  // The top read once by a caller that then writes elsewhere (a store through a value pointer
  // would otherwise make the compiler read top_ again): with room, push_unchecked_at(top()).
  CallFrame* top() const { return top_; }
  bool has_call_room(const CallFrame* top) const { return top < call_limit_; }
  void pop_back() { --top_; }
  // Cuts the stack to n frames, or grows it with default frames.
  void resize(std::size_t n) {
    if (n <= size()) {
      top_ = data_ + n;
      return;
    }
    reserve(n);
    while (size() < n)
      *top_++ = CallFrame{};
  }
  void clear() { top_ = data_; }

private:
  void grow_to(std::size_t n);

  CallFrame* data_ = nullptr;
  CallFrame* top_ = nullptr;
  CallFrame* end_ = nullptr;
  // The lower of end_ and data_ + kMaxFrames.
  CallFrame* call_limit_ = nullptr;
};

// See Vm::host_root_sets.
struct HostRootSet {
  std::vector<Value> values;
};

struct Vm final : RootSource, WalkMonitor {
  Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;
  Vm(Vm&&) = delete;
  Vm& operator=(Vm&&) = delete;
  ~Vm();

  // The variant tag of `Reduced` (variant 0 of the prelude type `ReduceSignal`), set by the host
  // after the prelude has run; read by `reduce` only.
  std::optional<VariantTag> reduce_signal_type;
  Heap heap;
  Interner interner;
  // A global's name to its position in `globals`.
  IdMap global_index;
  // Names compiled code reads before they have a global, to the slot of `globals` kept for each
  // (see reserve_global). A name leaves this table for global_index when it is defined.
  std::unordered_map<Spur, std::uint32_t, FxHash> reserved_globals;
  // Each, Vals, Keys, Deep, Some: roots, so they live even when their globals are redefined.
  std::array<HeapKey, 5> builtin_optics{};
  std::unordered_map<EffectId, std::shared_ptr<HostHandler>> host_handlers;
  // Size of host_handlers at which the next registration first drops the handlers of effects
  // that no longer exist (see register_host_handler).
  std::size_t host_handler_review_at = 64;
  // Documentation entries by name: those made on this machine, over the ones of `origin` (see
  // find_doc).
  std::unordered_map<Spur, DocEntry, FxHash> docs;
  // Id of the next effect made at run time; the built-in ids are never handed out.
  EffectId next_effect_id = 1;
  // Counts what natives do that running them again would do twice: a host function called, an
  // atom written, text written out, an effect made. (Runs of the language they start are
  // counted by the run state.) A native whose allocation failed is run once more after a
  // collection only when nothing of the kind happened in it.
  std::uint64_t native_effects = 0;
  // Where the map lookups of this machine last found each key (see FlatHints): a cache that no
  // answer depends on, so a lookup through a const machine keeps it too.
  mutable FlatHints flat_hints;
  ValueStack stack;
  FrameStack frames;
  std::vector<HandlerEntry> handlers;
  std::vector<Value> globals;
  // A prototype is named by its index and never changes while it lives. The collector frees the
  // prototypes that nothing can run any more (see PrototypeSlot); add_prototype reuses their
  // positions, lowest first, so the table stays as large as what is reachable. A freed position
  // holds an empty prototype.
  std::vector<Prototype> prototypes;
  // The builtin table; a row's position is its native index.
  std::vector<Builtin> natives;
  // The closures of the macro table; collector roots. Rebuilt by the host after each compile.
  std::vector<HeapKey> macro_roots;
  TypeRegistry types;
  // Host function k has the native index natives.size() + k.
  std::vector<HostFunction> host_functions;
  // Macro name to its expander closure; lent to the compiler for each top-level form.
  std::unordered_map<Spur, HeapKey, FxHash> macros;
  // Values a host keeps for this machine between evaluations (an agent journal's revisions):
  // roots for as long as the host keeps its set alive. Expired sets are dropped when a new one
  // is added.
  std::vector<std::weak_ptr<const HostRootSet>> host_root_sets;
  // Unique among the machines of this process and never reused, so that host data bound to one
  // machine (an agent journal) can tell it from any other, even one at the same address.
  const std::uint64_t serial;
  // The machine this one was copied from (vm_copy), which never runs or changes again: its
  // documentation entries stand under this machine's own, the prototypes copied from it are
  // read there (prototype_home) until a position is reused, and so are the texts of the names
  // it had interned. Released before the heap and the interner: neither reads those when it goes.
  std::shared_ptr<const Vm> origin;
  // The counted references behind the frozen function records of this machine's heap
  // (freeze_functions).
  FrozenFunctions frozen_functions;

  // Polled by the run loop (see InterruptHook); none by default.
  InterruptHook interrupt_hook = nullptr;
  void* interrupt_data = nullptr;

  // The machine's roots, in the collector's order.
  void append_roots(std::vector<HeapKey>& out) const override;
  // A collection marks the prototypes that can still run: those of the call frames, of the
  // handler entries, the pinned ones, and, transitively, those a marked prototype makes closures
  // of (its MakeClosure words; templates are constants and so heap objects) and those named by
  // marked closures, templates and continuations. A marked prototype's constants are marked with
  // it. The unmarked ones are freed at the end of the mark.
  void begin_collection(std::vector<HeapKey>& work) override;
  void trace_code(const HeapObject& object, std::vector<HeapKey>& work) override;
  void end_collection() override;
  void abandon_collection() noexcept override;

  // What the collector keeps of each position of `prototypes` (same length).
  struct PrototypeSlot {
    // The prototypes its MakeClosure words name.
    std::vector<std::uint32_t> children;
    bool live = false;
    bool marked = false;
    // The prototype is the one at the same position in `origin`, which never changes: a copy
    // keeps only its small fields in `prototypes` and reads its code, constants, written names,
    // source spans and children there (see prototype_home). A position freed or reused gets a
    // fresh slot.
    bool in_origin = false;
    // Its code has a HandlerSite word, which stores into the constant table at run time: a copy
    // gives such a prototype tables of its own.
    bool writes_constants = false;
  };
  std::vector<PrototypeSlot> prototype_slots;
  // Freed positions below the table's end, highest first: add_prototype takes the last.
  std::vector<std::uint32_t> free_prototypes;
  // Prototypes kept whatever else refers to them, for as long as a PrototypePin lives: a host
  // holds the index of one it is about to run (call_prototype before its frame exists).
  std::vector<std::uint32_t> prototype_pins;
  // Prototypes freed so far (statistics for tests and benchmarks).
  std::uint64_t prototypes_freed = 0;
  // Prototypes added since the last collection, and how many were live after it: code that
  // allocates nothing on the heap (a host evaluating `(f 1)` again and again) still makes a
  // prototype per form, so forms pace a collection of their own (collect_code_if_due).
  std::uint64_t prototypes_added = 0;
  std::uint32_t prototypes_live = 0;
  // Polls the interrupt hook for a long walk over data (equality, hashing, printing, copying
  // out); an error ends every run in progress, as from the run loop, and is kept in
  // walk_stop_error: the walk itself can only report ValueFault::Interrupted.
  bool stop_walk() override;
  // The hook's error that stopped a walk, until the outermost run ends with it in place of the
  // fault's text.
  std::optional<VmError> walk_stop_error;

  // global_index as a dense table by name id (position + 1; 0 for an unbound name), kept by
  // define_global, so that reading a global by name costs no hashing.
  std::vector<std::uint32_t> global_slots;

  // The position of the global bound to `name`, when there is one.
  std::optional<std::uint32_t> find_global(Spur name) const {
    if (name >= global_slots.size() || global_slots[name] == 0) return std::nullopt;
    return global_slots[name] - 1;
  }

private:
  // The run loop's bookkeeping (vm/run_state.hpp), for the machine's own sources only.
  friend machine::RunState& machine::run_state(Vm&);
  friend const machine::RunState& machine::run_state(const Vm&);
  machine::RunState run_state_;
};

// The machine whose `prototypes` and `prototype_slots` hold the code, constants, written names,
// source spans and children of prototype `index`: `vm` itself, or the machine it was copied from
// (PrototypeSlot::in_origin). The small fields (arity, local_count, name, ...) are `vm`'s own.
inline const Vm& prototype_home(const Vm& vm, std::uint32_t index) {
  const Vm* m = &vm;
  while (index < m->prototype_slots.size() && m->prototype_slots[index].in_origin && m->origin)
    m = m->origin.get();
  return *m;
}

// A fresh machine without a macro table (the creator adds it empty before first use): the heap
// with the five predefined optics, the builtin table and its documentation, the stacks, and the
// globals in this order: the builtins by row (0 to BUILTIN_COUNT - 1, builtin_list.def), the
// effects exn, console and random, then the optic globals each, _vals, _keys, deep, DEEP, _some.
std::unique_ptr<Vm> vm_new();

// A new machine in the state of `from`, which must be at rest (no run in progress, nothing on its
// stacks, no host functions, host handlers or host root sets; else InternalError) and must never
// run or change again: the copy keeps it alive and reads its documentation and prototypes in
// place. Nothing the copy can change is shared, and making it only reads `from`, so several
// threads may copy one machine at once (see machine_copy.cpp).
std::unique_ptr<Vm> vm_copy(std::shared_ptr<const Vm> from);

// Freezes the function records of the closures and closure templates in `vm`'s heap (see
// FunctionRef), keeping their counted references in Vm::frozen_functions: copies of `vm` then
// share those records instead of copying each. For a machine about to be kept only to be copied,
// before any copy is made; it must not run again.
void freeze_functions(Vm& vm);

// The documentation entry of `name`: the machine's own, else that of the machine it was copied
// from, and so on; none when no machine has one.
const DocEntry* find_doc(const Vm& vm, Spur name);

// Binds the name: overwrites an existing global in place, fills the slot reserved for the name,
// else appends a new one.
void define_global(Vm& vm, Spur name, Value value);

// What a reserved global slot holds until its name is defined: a nil with a payload no nil built
// by the value constructors has. Only `globals` ever holds it, and only GetGlobalIndexed reads a
// slot without going through global_index; it turns the marker into the error of an undefined
// variable (unbound_global_read), so no program, printer or host sees it. Being a nil, it is no
// collector root.
inline constexpr std::int64_t kUnboundGlobalPayload = 0x556e626f756e6421; // "!dnuobnU"
constexpr Value unbound_global() {
  Value v{};
  v.as.integer = kUnboundGlobalPayload;
  return v;
}
constexpr bool may_be_unbound_global(const Value& v) {
  return v.tag == Tag::Nil && v.as.integer == kUnboundGlobalPayload;
}

// The position of the global bound to `name`, or of the slot reserved for it; when the name has
// neither, a slot holding unbound_global() is appended for it, unless its position would not fit
// a 16-bit operand (then none). Compiled code can then read the name by index even before it is
// defined; define_global fills the slot, so reads by name and by index always agree.
std::optional<std::uint32_t> reserve_global(Vm& vm, Spur name);

// The error of an indexed read of slot `index` holding the marker: "Undefined variable" with the
// reserved name, as a read by name says it. None when the slot is not reserved (a plain nil that
// happens to carry the marker's payload), which then reads as that value.
std::optional<VmError> unbound_global_read(const Vm& vm, std::uint32_t index);

// The id of the effect the global spelled `name` holds, if it holds a live effect. Never interns.
std::optional<EffectId> find_effect_id(const Vm& vm, std::string_view name);

// Stores the prototype as it is and answers its index: the lowest freed position, else a new one
// at the end.
std::uint32_t add_prototype(Vm& vm, Prototype prototype);

// The indices the next `count` calls of add_prototype will answer, in order, as long as no
// collection runs in between.
std::vector<std::uint32_t> next_prototype_indices(const Vm& vm, std::size_t count);

// Collects when the prototypes added since the last collection are as many as the larger of
// 1024, the prototypes live after it and a quarter of the heap's live objects (a prototype holds
// a few objects' worth of memory), so that their memory stays proportional to what is live and
// the cost of collecting stays proportional to what was added. Never while a native function is
// in progress. The host calls it between top-level forms, when nothing but the machine's roots
// is held.
void collect_code_if_due(Vm& vm);

// Keeps one prototype from being freed while the pin lives. Pins nest (LIFO).
class PrototypePin {
public:
  PrototypePin(Vm& vm, std::uint32_t index) : vm_(vm) { vm_.prototype_pins.push_back(index); }
  ~PrototypePin() { vm_.prototype_pins.pop_back(); }
  PrototypePin(const PrototypePin&) = delete;
  PrototypePin& operator=(const PrototypePin&) = delete;

private:
  Vm& vm_;
};

// The name of the first live effect object with that id, when it has one.
std::optional<std::string> find_effect_name(const Vm& vm, EffectId id);

// Runs prototype `index` with `args` to completion as the outermost run. On failure the value,
// frame and handler stacks are cut back to their heights at entry.
std::expected<Value, RuntimeError> call_prototype(Vm& vm, std::uint32_t index,
                                                  std::span<const Value> args);

// Calls any callable value from native code: builtins and host functions directly, keywords,
// sets and maps by lookup, closures in a nested run of the loop. Vectors and continuations are
// not callable from here. After a failed nested run the stacks are cut back to their heights at
// entry before the error is returned. A closure's run may collect (CollectionAllowed), whatever
// natives are in progress. The answer is not rooted: the caller keeps it alive itself (RootScope)
// before anything else can collect, its own next callback included.
NativeResult call_value_from_native(Vm& vm, Value callee, std::span<const Value> args);

// The calls of one callee that a builtin makes for each element of a collection (`map`, `filter`,
// `reduce`...): each answers exactly what call_value_from_native would, but the nesting guard is
// taken once for the whole walk and a closure or native callee skips the general dispatch. The
// arguments must not point into the value stack. Polls for interrupts on every call.
class RepeatedCall {
public:
  RepeatedCall(Vm& vm, Value callee);
  RepeatedCall(const RepeatedCall&) = delete;
  RepeatedCall& operator=(const RepeatedCall&) = delete;

  NativeResult operator()(std::span<const Value> args);
  NativeResult operator()(const Value& x) { return (*this)(std::span<const Value>(&x, 1)); }
  // Whether every answer is a value the callee or the arguments hold (a lookup's), so that a
  // builtin keeping answers across later calls need not root them: such calls collect nothing.
  bool answers_held() const { return kind_ == Kind::Lookup; }
  NativeResult operator()(const Value& a, const Value& b) {
    const Value pair[2] = {a, b};
    return (*this)(std::span<const Value>(pair, 2));
  }

  // Makes calls 0 .. count-1 as operator() would, each answer taken before the next call starts,
  // and stops at the first error (a callback's, a poll's, or take's own) and answers it.
  // args_of(i) gives the arguments of call i (in order, each asked for once, not pointing into
  // the value stack; they must stay valid until the next are asked for); take_answer(i, answer)
  // takes its answer and says whether the walk goes on. Both run as the builtin's own code:
  // nothing collects while they run. A closure callee's calls all run in one run of the loop.
  template <class ArgsOf, class Take>
  std::optional<VmError> each(std::size_t count, ArgsOf&& args_of, Take&& take_answer) {
    // A map, set or keyword answers by a lookup that calls nothing back: the walk runs here,
    // each step a lookup in the collection held since the start, with no call and no dispatch on
    // the callee per element.
    if (kind_ == Kind::Lookup) {
      for (std::size_t i = 0; i < count; ++i) {
        NativeResult r = look_up(args_of(i));
        if (!r) return std::move(r.error());
        std::expected<bool, VmError> go = take_answer(i, *r);
        if (!go) return std::move(go.error());
        if (!*go) break;
      }
      return std::nullopt;
    }
    if (count == 0) return std::nullopt;
    if (kind_ != Kind::Closure) {
      for (std::size_t i = 0; i < count; ++i) {
        NativeResult r = (*this)(args_of(i));
        if (!r) return std::move(r.error());
        std::expected<bool, VmError> go = take_answer(i, *r);
        if (!go) return std::move(go.error());
        if (!*go) break;
      }
      return std::nullopt;
    }
    StepsFeed<ArgsOf, Take> feed(*this, count, args_of, take_answer);
    return run_walk(feed);
  }

private:
  // The steps of a walk between two calls of its run, made by the run's loop when a call's root
  // frame returns. Each answer is taken, and the next call's arguments made, with the builtin's
  // own nesting of natives, so that nothing collects while the builtin works on what it holds;
  // the calls themselves may collect. What does not depend on the builtin's steps lives here
  // (calls.cpp); StepsFeed adds the steps, which then cost no call of their own.
  class Feed : public CallbackFeed {
  public:
    std::optional<VmError> error;
    // The arguments of the walk's first call.
    virtual std::span<const Value> first_args() = 0;

  protected:
    Feed(RepeatedCall& call, std::size_t count);
    ~Feed() = default;
    // The interrupt hook's poll between two calls: false, with `error`, when it ends the walk.
    [[gnu::noinline]] bool poll();
    // Pushes the root frame of the next call; false, with `error`, when it cannot.
    bool push_next(std::span<const Value> args);

    struct InBuiltin {
      InBuiltin(Heap& heap, std::uint32_t depth) : heap_(heap) { heap_.native_depth = depth; }
      ~InBuiltin() { heap_.native_depth = 0; }
      InBuiltin(const InBuiltin&) = delete;
      InBuiltin& operator=(const InBuiltin&) = delete;
      Heap& heap_;
    };

    RepeatedCall& call_;
    Vm& vm_;
    // The run's count of steps to the next poll, shared with the loop.
    std::uint32_t& countdown_;
    std::size_t count_;
    std::size_t index_ = 0;
    std::uint32_t native_depth_;
  };

  template <class ArgsOf, class Take>
  class StepsFeed final : public Feed {
  public:
    StepsFeed(RepeatedCall& call, std::size_t count, ArgsOf& args_of, Take& take)
        : Feed(call, count), args_of_(args_of), take_(take) {}

    std::span<const Value> first_args() override { return args_of_(0); }

    bool next(Value answer) override {
      std::span<const Value> args;
      {
        InBuiltin in_builtin(vm_.heap, native_depth_);
        std::expected<bool, VmError> go = take_(index_, answer);
        if (!go) {
          error = std::move(go.error());
          return false;
        }
        if (!*go || ++index_ == count_) return false;
        if (--countdown_ == 0) [[unlikely]] {
          if (!poll()) return false;
        }
        args = args_of_(index_);
      }
      return push_next(args);
    }

    // next()'s steps with the returned frame still on top: the frame goes first where the next
    // call cannot reuse it, and before a poll, so that the hook sees the frames as next() shows
    // it.
    Again again(Value answer) override {
      std::span<const Value> args;
      bool popped = false;
      {
        InBuiltin in_builtin(vm_.heap, native_depth_);
        std::expected<bool, VmError> go = take_(index_, answer);
        if (!go || !*go || ++index_ == count_) {
          if (!go) error = std::move(go.error());
          vm_.frames.pop_back();
          return Again::Ended;
        }
        if (--countdown_ == 0) [[unlikely]] {
          vm_.frames.pop_back();
          popped = true;
          if (!poll()) return Again::Ended;
        }
        args = args_of_(index_);
      }
      if (!popped) {
        if (call_.restart_call(args)) [[likely]]
          return Again::Reused;
        vm_.frames.pop_back();
      }
      return push_next(args) ? Again::Pushed : Again::Ended;
    }

  private:
    ArgsOf& args_of_;
    Take& take_;
  };

  // The walk of a closure callee: its calls in one run of the loop, fed by `feed`.
  std::optional<VmError> run_walk(Feed& feed);
  bool start_call(std::span<const Value> args, std::optional<VmError>& error);
  // The next call in the root frame the last one returned from, on top with the stack's top at
  // its base, when that frame runs the planned clause (a tail call may have replaced it) with
  // room for the locals: only the arguments and nil locals are written, the frame and the run's
  // registers stay. Without a plan, the same when the in-place matcher picks the clause whose
  // body the frame runs. Answers false having changed nothing otherwise.
  bool restart_call(std::span<const Value> args) {
    CallFrame& frame = vm_.frames.back();
    const auto argc = static_cast<std::uint32_t>(args.size());
    if (argc != plan_argc_ || frame.kind != FrameKind::Normal || frame.closure != callee_.as.key)
      [[unlikely]]
      return false;
    if (plan_body_ == kNoPlan) return select_call(args, true);
    Value* const top = vm_.stack.top();
    if (frame.prototype != plan_body_ ||
        static_cast<std::size_t>(vm_.stack.end() - top) < plan_height_) [[unlikely]]
      return false;
    for (std::uint32_t i = 0; i < argc; ++i)
      top[i] = args[i];
    for (std::uint32_t i = argc; i < plan_locals_; ++i)
      top[i] = Value::nil();
    vm_.stack.set_top(top + plan_height_);
    frame.arg_count = static_cast<std::uint8_t>(argc);
    return true;
  }
  bool select_call(std::span<const Value> args, bool reuse);
  [[gnu::noinline]] bool start_call_slow(std::span<const Value> args,
                                         std::optional<VmError>& error);
  // What call_value_from_native answers for a map, set or keyword callee.
  NativeResult look_up(std::span<const Value> args);
  [[gnu::noinline]] NativeResult look_up_unmemoized(std::span<const Value> args);
  void clear_memo();
  enum class Kind : std::uint8_t { Closure, Native, Lookup, Other };
  static constexpr std::uint32_t kNoPlan = 0xFFFFFFFFu;
  void plan(std::uint32_t argc);

  Vm& vm_;
  Value callee_;
  Kind kind_;
  // For a closure called with plan_argc_ arguments, when the clause that takes them is plain:
  // its body prototype and local count, so a call only pushes the frame (kNoPlan: select the
  // clause at every call). The closure is rooted by the builtin and its clauses never change.
  std::uint32_t plan_argc_ = kNoPlan;
  std::uint32_t plan_body_ = kNoPlan;
  std::uint32_t plan_locals_ = 0;
  // The values a planned call takes on the stack: its arguments, or its locals when more.
  std::uint32_t plan_height_ = 0;
  // A builtin callee's fast entry, tried before each of its calls.
  const FastEntry* fast_ = nullptr;
  // Held from the first call on: every call nests one level below the builtin, never deeper.
  std::optional<DepthGuard> guard_;
  // A map or set callee's contents, shared with it: a lookup then neither finds the callee's slot
  // nor asks its kind, and the copy stays valid whatever the heap's slot table does meanwhile.
  std::optional<ValueMap> map_;
  std::optional<ValueSet> set_;
  // The answers of map_ or set_ for object keys already looked up, by the key's identity: a walk
  // over text or tags meets a few keys over and over, and a key met again then costs neither a
  // look at its slot nor a walk down the trie. An object's key names no other object while it
  // lives, and the collection never changes; the memo is emptied when the heap collects, so
  // that a key freed meanwhile cannot answer for its slot's next object. Filled only for a map
  // or set callee (key.index 0, which no object has, marks an empty entry).
  struct Memo {
    HeapKey key;
    bool found;
    Value answer; // a set's: the key
  };
  static constexpr std::size_t kMemoSize = 64;
  std::uint64_t memo_collections_ = 0;
  // Made only for such a callee: the walks of closures never pay for its entries.
  std::optional<std::array<Memo, kMemoSize>> memo_;
};

// Walks on the machine's stacks. A builtin called by compiled code that calls a closure back for
// the elements of a collection (`map`, `reduce`, ...) does not run those calls in a nested run:
// it pushes a walk frame whose kWalkSlots locals hold its whole state (the collection, its
// position, what it has made so far) and returns. The calling run then makes the calls; each
// answer returns into the walk frame, which hands it to the builtin's step (walk_step in
// vm/natives/walks.hpp) for the next call's arguments or the builtin's value. Nothing of the walk
// lives on the C stack, so a perform inside a callback captures the walk frame like any other and
// the handler's resumption goes on with the walk; an error inside a callback is offered, and
// resumed, as at any compiled call.
//
// Slot 0 holds the walk's kind (an integer), slot 1 the callee, slot 2 is the machine's own; the
// rest belong to the builtin's step.
inline constexpr std::size_t kWalkSlots = 14;

// Whether the builtin now running, whose arguments are `args`, was called by compiled code and
// may start a walk whose callee is `callee` (a closure, or one of the builtins that hand their own
// callbacks to the run: other callees cannot perform), while a handler entry is installed
// (without one, no continuation can reach across the call).
bool can_start_walk_from(const Vm& vm, const Value* args, const Value& callee);
inline bool can_start_walk(const Vm& vm, const Value* args, const Value& callee) {
  // The handler stack is the test that fails in most calls; it is made before the call.
  return !vm.handlers.empty() && can_start_walk_from(vm, args, callee);
}

// Pushes a walk frame with these locals; the first call is made when the builtin has returned,
// whose answer is then dropped. Refused past the frame limit. Its room, and room for
// `then_pushed` values more (the arguments of a call_in_place_of_native that follows), is made
// before anything changes.
std::expected<void, VmError> start_walk(Vm& vm, std::span<const Value, kWalkSlots> slots,
                                        std::size_t then_pushed = 0);

// For a builtin that can start a walk: calls the closure with the arguments in place of the
// builtin's own answer, as a call from compiled code would (its value is the builtin's), so that
// nothing of the builtin stays on the C stack while it runs. Once the arguments are on the stack
// it may collect: the builtin holds nothing then but its arguments, which the native call roots.
std::expected<void, VmError> call_in_place_of_native(Vm& vm, HeapKey closure,
                                                     std::span<const Value> args);

// For a builtin called with `args` that calls another builtin with `to` (`apply`): when the
// first may start a walk, the second may start it in its place.
void pass_walk_site(Vm& vm, const Value* args, const Value* to);

// For a builtin called with `args` that has just started a walk frame waiting for one answer:
// calls `callee`, a builtin that may walk its own callbacks, with `call_args`. Nothing when the
// callee walks above the frame (its value comes to the frame's step); otherwise the frame is gone
// again and this is the callee's answer.
std::optional<NativeResult> call_builtin_above_walk(Vm& vm, const Value* args, Value callee,
                                                    std::span<const Value> call_args);

// ---- Interrupts and the runs in progress (vm/interrupts.cpp) ----
// What the host, the natives and the tests may know of, or do to, the run loop's bookkeeping.

// Polls the interrupt hook now and starts a new interval; an error ends every run in progress.
std::optional<VmError> poll_interrupt(Vm& vm);

// Counts one step of a long native walk that calls nothing back (calls back count themselves), and
// polls the interrupt hook every kInterruptInterval steps; an error ends every run in progress.
std::optional<VmError> count_native_step(Vm& vm);
// count_native_step `steps` times over, for a walk that takes its elements a batch at a time: the
// hook is polled at most once, where the single steps would have polled.
std::optional<VmError> count_native_steps(Vm& vm, std::uint32_t steps);

// Makes the next poll of the interrupt hook come after `steps` (at least 1) backward jumps, calls
// or native steps instead of at the end of the current interval.
void poll_interrupt_after(Vm& vm, std::uint32_t steps);

// Whether a run of the loop is in progress: the host is inside call_prototype, or native code
// called back into the language.
bool runs_in_progress(const Vm& vm);

// Whether every run in progress is ending with an error no program may take over: the interrupt
// hook answered one, or the frame stack overflowed. Cleared when the outermost run ends.
bool runs_aborting(const Vm& vm);

// Puts the machine in the state it enters when the interrupt hook answers an error: every run in
// progress ends, and the error that the caller returns is offered to nothing on the way out. For
// a host that learns of an interrupt by itself (a signal seen while a host function ran).
void abort_runs(Vm& vm);

// Ends an abort that began while no run was in progress (the hook stopped a walk over data that
// native code made outside the loop, as over a macro's result) and forgets the hook's error.
// Does nothing while a run is in progress: the outermost run's end closes the abort.
void end_abort_outside_runs(Vm& vm);

// The effect of a perform waiting to be made again by the run that holds its handler (its
// arguments are roots until then), if there is one.
std::optional<EffectId> pending_perform_effect(const Vm& vm);

// Calls builtin row `index`, or host function index - natives.size(). Leaves native_depth alone.
NativeResult call_native(Vm& vm, std::uint16_t index, std::span<const Value> args);

// Registers a host function and binds its name to Value::native_fn(index). Indices past 65,535
// are refused.
std::expected<std::uint32_t, VmError>
register_host_function(Vm& vm, std::string_view name, std::shared_ptr<HostCallable> callable);

// The location and frame trace of an error raised with the machine's current frames.
RuntimeError attach_error_location(const Vm& vm, VmError error);
std::vector<TraceEntry> collect_frame_trace(const Vm& vm);

// Offers a runtime error to the program as `raise` of `exn`. Answers true when the program took
// it over (execution continues where the perform left the machine); otherwise `error` is the
// error the run ends with. The error stays in place: a caught error is never moved about.
bool raise_runtime_error(Vm& vm, VmError& error);

// Performs operation `op` of effect `id` with the arguments: an in-language handler entry or the
// host handler for the id. On success the perform's value is on the stack (host handler) or a
// clause frame was pushed.
std::expected<void, VmError> perform_effect(Vm& vm, EffectId id, Spur op, std::vector<Value> args);

// Cuts the value, frame and handler stacks back to those heights (never lengthens them). A
// resumption whose boundary frame is cut away gives its handler entry back to the clause that
// resumed it, as the boundary's return would: the entry is busy again.
void cut_stacks(Vm& vm, std::size_t stack_height, std::size_t frame_count,
                std::size_t handler_count);

} // namespace quorvex
