// The run loop: one body, three kinds of run (RunKind in vm/run_state.hpp), every opcode of
// bytecode/opcodes.def and every internal word of vm/fused_words.def.
//
// Rules of correctness.
//
//  1. The loop keeps the running frame's state in locals: `ip`, `code`, `consts`, and the value
//     stack as `stack_lo`, `sp` (the top), `stack_hi` and `bp` (local slot 0). The frame's own
//     `ip` and the stack's own top are stale while the loop runs. OUT() writes both back before
//     every call out of the loop body (native functions, closure entry, allocation, the interrupt
//     hook, error construction, effects); IN() reloads every local from the machine afterwards,
//     since the call may have pushed or popped frames, grown the stack (moving it) or collected.
//     No local is live across such a call, which also keeps the register allocator from spilling
//     the hot ones. The inline closure call and return set the locals directly and call nothing.
//  2. `code` and `consts` point into a prototype's own arrays (or a checked copy of its code,
//     see RunState::PrototypeView). Prototypes are immutable while they live, and a running frame
//     keeps its prototype alive; growth of `vm.prototypes` moves the records, not their arrays, so
//     the pointers stay valid.
//  3. Each prototype's code is checked once before it first runs: constant operands lie inside
//     the constant table, jump targets inside the code, and the last word cannot fall through.
//     Code that breaks a rule runs from a copy with trap words, which end the run with an internal
//     error. So fetching needs no bounds test and operands no range test.
//  4. Nothing in the loop holds a pointer or reference into the value stack, the frame stack, the
//     globals or the heap's slot table across a push, an allocation, a collection or a call back
//     into the machine: such a call is bracketed by OUT()/IN(), values are copied first, and stack
//     slots are re-derived afterwards.
//  5. Which instructions may collect: MakeClosure and MakeTemplateClosure (before they build
//     anything, while the captured values are still on the stack), MakeList, MakeVector,
//     MakeMap, MakeSet and MakeVariant (before they build, and MakeMap and MakeSet again while
//     making canonical keys, the elements still on the stack), a closure call that builds a rest
//     list or matches patterns (arguments and prepared locals live on the stack), CallBuiltin's
//     fast entries that allocate (rule 16), and an error offered to the program. Every value such an instruction works on stays on the value stack until the
//     object built from it is in the heap, so the collector sees it as a root.
//  6. Native functions run with heap.native_depth raised, so nothing collects until they return
//     or call back into the language (a callback's run may collect). Their arguments are copied
//     into a buffer off the stack first and rooted for the call; the stack may then grow or
//     shrink freely under them.
//  7. The end test of a run compares the frame count with the run's frame
//     depth. The count falls only by a return (Return, a native tail call, a boundary return, the
//     unwinding return of a handler clause), so the test is made after those and nowhere else.
//     After a perform and after an error the program took over, the loop goes straight to the
//     next fetch. A run whose root frame an unwind cut away (RunRecord::cut) ends at the test.
//     The run of a walk (RunRecord::feed) hands each answer of its root frame to the feed, out
//     of the loop body like any call; when the feed has pushed the next call's root frame, the
//     loop reloads its registers (IN()) and goes on there, else the run ends.
//  8. A boundary frame runs a copy of its code with a stop word at its stop point; fetching the
//     stop word ends the frame before the instruction there runs.
//  9. Every call of compiled code and every backward jump counts down to a poll of the interrupt
//     hook; an error it answers ends every run in progress (RunState::run_aborting).
// 10. Integer arithmetic never wraps: a result outside 64 bits is "ratio overflow", and the
//     remainder by -1 is computed without executing the trapping division.
// 11. The threaded dispatch leaves scopes by computed goto, which runs no destructors: no object
//     with a destructor is alive at a DISPATCH(); slow paths live in functions of their own.
// 12. Ordinary frames run the threaded form of their code (vm/fusion.hpp): the same words at
//     the same positions, some replaced by internal words (vm/fused_words.def). An internal
//     word is one compiled word (Add, a comparison and its JumpIfFalse, a Call, a Return, ...)
//     with its operands addressed where they live (a local, a constant, a small integer kept in
//     the word, a captured value) instead of pushed by the words before it, and it stands at
//     the first of those words. It runs as its word only where its guard, declared beside it in
//     the list, holds (integers without overflow, locals inside the frame, the cached callee of
//     rule 13 when the call would not poll); otherwise it runs that first word alone, as the
//     word's own opcode, and the others follow one by one, so every error, poll and collection
//     happens exactly as without it. What each word falls back to is checked, not trusted: the
//     list names every word's first word, each fallback path (UNFUSED) asserts it at compile
//     time, and the installer refuses to put a word where it would fall back to another word
//     than the one it replaces (fallback_fits). IntLoop alone stands for a whole sequence, a
//     loop of integer arithmetic; its fallback is the word its head holds without it. Boundary
//     frames run a threaded form of their own, made with the stop word (rule 8) in place, which
//     no internal word takes in, so it is fetched as usual; trap words (rule 3) are never part
//     of a sequence either. With QUORVEX_NO_FAST_FORMS=1 no internal word is made at all.
// 13. Each call site keeps an inline cache of the closure a call through it entered last
//     (RunState::call_sites, found by the position after the site's Call word and shared by
//     all runs of the machine; sites whose positions meet in one record take turns): its key,
//     the prototype of its plain first clause and that clause's arity. A callee with the same
//     key, called with that many arguments, is that closure: only a sweep frees a slot (bumping
//     its version, so a reused slot never matches the old key), the machine empties the caches
//     at every collection before its sweep, and a closure's function never changes. Only a
//     collection frees a prototype, and the closure keeps its own alive, so the cached index
//     stays valid while a cache holds it, and so does the cache's copy of the view, whose
//     pointers name the prototype's own arrays (rule 2). The caches hold nothing of the stacks
//     and no root; a cached call pushes the same frame, polls and counts exactly as the
//     uncached one. A fused word that calls finds its site by the position its Call word would
//     leave, so it and that word, run alone, share one record.
// 14. The inline call also records which site's cache it entered a closure through
//     (RunState::entered); that cache keeps the closure's captured values (pointer and count).
//     A closure's captures are made with it and never change length, so their buffer stays
//     where it is until the closure is freed, which only a sweep does (emptying the caches
//     first). A frame whose closure has that cache's key reads its captured values there
//     instead of through the heap's slot table; a cache filled again since names another key,
//     and the empty record's key is that of no closure, with no captured values.
// 15. Each inline call also leaves in the machine (RunState::inline_returns) its caller's
//     registers, and counts the frame in RunState::inline_top; a call out of the loop body
//     ends the count (IN() empties it). The frames so counted are the top ones of the frame
//     stack, exactly as their calls pushed them: outside the loop body frames are pushed and
//     popped only by calls out, and inside it only by the inline call and return and by the
//     general fast return, which cannot pop a counted frame (it tests what the inline return
//     tests, which comes first). A counted frame's return then restores its caller's registers
//     without looking at the caller's frame or view, however deep the recursion. The records
//     live in the machine rather than in locals of this function: as locals, they cost every
//     other path registers (`fib` slowed down by a tenth).
//     A perform whose clause resumes in tail position pushes and counts its in-place frame the
//     same way, and the clause's Resume pops it. A path of such a clause that does not resume
//     reaches the clause's exit word (Resume with operand a set) before its Return, and the exit
//     ends the in-place frame out of the loop body: no Return meets a counted in-place frame.
// 16. CallBuiltin tries the builtin's fast entry (vm/natives/builtin_table.hpp, declared beside
//     its row in the builtin list) when it has one for the word's count: the entry reads the
//     arguments where they lie and answers the builtin's value, or declines having changed
//     nothing, and the native call follows as if it had not been tried. An entry never fails and
//     never calls back, so no error, poll or callback happens on its path. One that only reads
//     runs with the registers as they are; one that allocates (or writes an atom) runs out of
//     the loop body like a native (OUT(), collection held off until its value has replaced the
//     arguments on the stack, then the test a native's return makes), and neither moves the
//     stack or a frame, so only the top is reloaded.
// 17. A call of a keyword with one or two arguments reads the field in the loop, as
//     call_non_closure would after the same poll: the read neither fails, allocates nor calls
//     back, and its value takes the place of the callee and its arguments. A tail call of a
//     keyword leaves its value for the Return after it, as the general path does.
// 18. A call of a closure that no cache holds, whose clause the in-place matcher selects
//     (select_in_place in vm/calls.hpp: no guard, no rest parameter, patterns that need no
//     allocation and raise no error), is entered inline as a cached one is, and rules 14 and 15
//     hold for its frame; it fills no cache. The matcher writes the clause's locals above the
//     callee, where nothing lives, and once the frame is known to have room they are moved down
//     over the arguments. A call it leaves undecided takes enter_closure, whose selection
//     starts over, so every error and every next clause tried is the general path's.
// 19. CallBuiltin of swap! whose function is a closure (fast forms on), which swap!'s fast entry
//     declines, does not run the closure in a nested run of its handler: the arguments become
//     swap!'s walk frame (start_swap_call), the one that waits for its callback when a handler
//     entry is installed, and the loop makes the closure's call above it as Call would, with a
//     native's texts for a refusal (CallSite::Walk, chosen by the walk frame on top, where no
//     compiled word ever runs). The answer returns into the walk frame, whose step stores it.
//     So the callback's errors, performs, polls and frame limit are this run's, exactly as under
//     a handler entry; without one nothing outside the call can capture it, and nothing else
//     tells the two apart. With fast forms off the builtin itself runs, which lets the tests
//     compare both ways.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "bytecode/instruction.hpp"
#include "util/internal_error.hpp"
#include "value/equality.hpp"
#include "value/keys.hpp"
#include "value/numbers.hpp"
#include "value/scalar_store.hpp"
#include "vm/calls.hpp"
#include "vm/effects.hpp"
#include "vm/fusion.hpp"
#include "vm/natives/builtin_table.hpp"
#include "vm/natives/support.hpp"
#include "vm/run_loop.hpp"
#include "vm/vm.hpp"

#if !defined(QUORVEX_SWITCH_DISPATCH) && (defined(__GNUC__) || defined(__clang__))
#define QV_COMPUTED_GOTO 1
#else
#define QV_COMPUTED_GOTO 0
#endif

namespace quorvex::machine {

namespace {

// Helpers for the instructions that build objects or take a slow path. They run out of the loop
// body so that no object with a destructor is alive when the loop dispatches: a computed goto
// leaves a scope without running destructors. Each answers false and sets `err` on failure.

bool take(std::expected<void, VmError>&& r, VmError& err) {
  if (!r) {
    err = std::move(r.error());
    return false;
  }
  return true;
}

// The one-clause record of a plain prototype, made once and shared by all its closures.
const FunctionRef& plain_function(Vm& vm, std::uint32_t proto) {
  if (run_state(vm).plain_functions.size() <= proto)
    run_state(vm).plain_functions.resize(vm.prototypes.size());
  FunctionRef& ref = run_state(vm).plain_functions[proto];
  if (ref.empty()) {
    const Prototype& p = vm.prototypes[proto];
    ref = FunctionRef::plain(proto, p.arity, p.is_variadic);
  }
  return ref;
}

bool ordering_test(int ordering, Opcode op) {
  switch (op) {
  case Opcode::Lt:
    return ordering < 0;
  case Opcode::Le:
    return ordering <= 0;
  case Opcode::Gt:
    return ordering > 0;
  default:
    return ordering >= 0;
  }
}

bool double_test(double x, double y, Opcode op) {
  switch (op) {
  case Opcode::Lt:
    return x < y;
  case Opcode::Le:
    return x <= y;
  case Opcode::Gt:
    return x > y;
  default:
    return x >= y;
  }
}

// The slow paths of the two-operand instructions. Each pops its operands off the machine's stack
// (which the loop has synchronised) and pushes the result, or fails with `err`.
[[gnu::noinline]] bool binary_op(Vm& vm, Opcode op, VmError& err) {
  ValueStack& st = vm.stack;
  const Value b = st[st.size() - 1];
  const Value a = st[st.size() - 2];
  st.truncate(st.size() - 2);
  std::expected<Value, VmError> r;
  switch (op) {
  case Opcode::Add:
    r = arith_values(a, b, RationalOp::Add);
    break;
  case Opcode::Sub:
    r = arith_values(a, b, RationalOp::Subtract);
    break;
  case Opcode::Mul:
    r = arith_values(a, b, RationalOp::Multiply);
    break;
  case Opcode::Div:
    r = divide_values(a, b);
    break;
  case Opcode::Rem:
    r = remainder_values(a, b);
    break;
  case Opcode::Eq:
  case Opcode::NotEq: {
    Guarded<bool> eq = values_equal(vm.heap, a, b);
    if (!eq) {
      err = to_vm_error(eq.error());
      return false;
    }
    r = Value::from_bool(op == Opcode::Eq ? *eq : !*eq);
    break;
  }
  default: {
    const bool a_plain = a.tag == Tag::Int || a.tag == Tag::Float;
    const bool b_plain = b.tag == Tag::Int || b.tag == Tag::Float;
    if (a_plain && b_plain) {
      r = Value::from_bool(double_test(double_view(a), double_view(b), op));
      break;
    }
    std::expected<int, VmError> ordering = compare_numbers(a, b);
    if (!ordering) {
      err = std::move(ordering.error());
      return false;
    }
    r = Value::from_bool(ordering_test(*ordering, op));
    break;
  }
  }
  if (!r) {
    err = std::move(r.error());
    return false;
  }
  st.push_back(*r);
  return true;
}

[[gnu::noinline]] bool negate_op(Vm& vm, VmError& err) {
  const Value a = vm.stack.back();
  vm.stack.pop_back();
  std::expected<Value, VmError> r = negate_value(a);
  if (!r) {
    err = std::move(r.error());
    return false;
  }
  vm.stack.push_back(*r);
  return true;
}

// The value is off the stack: a table that cannot grow is answered with a collection that roots
// it, and the definition is made again (a failed one changes nothing).
void define_global_op(Vm& vm, Spur name, Value v) {
  retry_holding(vm.heap, std::span<const Value>(&v, 1), [&] { define_global(vm, name, v); });
  // An effect takes its name from the first global it is bound to.
  Effect* effect = v.tag == Tag::Object ? heap_get_mut_as<Effect>(vm.heap, v.as.key) : nullptr;
  if (effect != nullptr && effect->name == 0) effect->name = name;
}

// PUSH onto a full stack: the value is held outside the roots until it is on the stack.
[[gnu::noinline, gnu::cold]] void push_growing(Vm& vm, Value v) {
  retry_holding(vm.heap, std::span<const Value>(&v, 1), [&] { vm.stack.push_back(v); });
}

bool poll_failed(Vm& vm, VmError& err) {
  std::optional<VmError> e = poll_interrupt(vm);
  if (!e) return false;
  err = std::move(*e);
  return true;
}

VmError local_out_of_bounds(const Vm& vm, std::uint32_t slot) {
  return VmError::index_out_of_bounds(slot, vm.stack.size());
}

// The instructions below that build an object leave their operands on the stack until the object
// is in the heap, and change nothing before that: out of memory, they collect (the operands are
// roots) and build once more; a second failure ends the run.

// MakeClosure and MakeTemplateClosure, once the record is known: the `count` captured values are
// still on the stack, so they are roots if the collection test collects.
[[gnu::always_inline]] inline void make_closure_once(Vm& vm, const FunctionRef& function,
                                                    std::uint32_t count) {
  ValueStack& st = vm.stack;
  collect_if_due(vm.heap);
  Closure clo{function, {}};
  const std::size_t n = st.size();
  if (count > 0) clo.captures.assign(st.data() + (n - count), st.data() + n);
  HeapKey key = heap_insert(vm.heap, HeapObject(std::move(clo)));
  st.truncate(n - count);
  st.push_back(Value::object(key));
}

void make_closure(Vm& vm, const FunctionRef& function, std::uint32_t count) {
  retry_after_collection(vm.heap, [&] { make_closure_once(vm, function, count); });
}

// MakeClosure: the record is made (once per prototype) before anything else can fail.
void make_plain_closure(Vm& vm, std::uint32_t proto, std::uint32_t count) {
  const FunctionRef function =
      retry_after_collection(vm.heap, [&] { return plain_function(vm, proto); });
  make_closure(vm, function, count);
}

bool make_template_closure(Vm& vm, const Value* consts, std::size_t const_count,
                           std::uint32_t index, std::uint32_t count, VmError& err) {
  if (index >= const_count || consts[index].tag != Tag::Object) {
    err = VmError::type_error("expected closure template constant");
    return false;
  }
  const ClosureTemplate* tpl = heap_get_as<ClosureTemplate>(vm.heap, consts[index].as.key);
  if (tpl == nullptr) {
    err = VmError::type_error("expected closure template");
    return false;
  }
  FunctionRef function = tpl->function;
  if (vm.stack.size() < count) {
    vm.stack.clear();
    err = VmError::stack_underflow();
    return false;
  }
  make_closure(vm, function, count);
  return true;
}

// Literal instructions test for a collection like every other allocation: a loop that builds a
// literal per iteration and drops it must not grow without bound. The elements are still on the
// value stack, so they are roots while the collector runs.
[[gnu::always_inline]] inline void make_seq_once(Vm& vm, std::size_t count, bool is_vector) {
  ValueStack& st = vm.stack;
  collect_if_due(vm.heap);
  const std::size_t n = st.size();
  if (count > n) count = n;
  // Straight into a vacant slot: no collection is due now, and a due one would still find the
  // elements on the stack.
  HeapKey key = heap_alloc_seq(
      vm.heap, ValueVector::from_range(st.data() + (n - count), st.data() + n), is_vector);
  st.truncate(n - count);
  st.push_back(Value::object(key));
}

void make_seq(Vm& vm, std::size_t count, bool is_vector) {
  retry_after_collection(vm.heap, [&] { make_seq_once(vm, count, is_vector); });
}

// MakeMap and MakeSet. The taken values stay on the stack, as roots, while canonical keys are
// made (which may collect); the builders work from a copy.
[[gnu::always_inline]] inline bool make_map_or_set_once(Vm& vm, std::size_t count, bool is_map,
                                                       VmError& err) {
  ValueStack& st = vm.stack;
  collect_if_due(vm.heap);
  const std::size_t n = st.size();
  if (count > n) count = n;
  // The elements are copied off the stack before anything is made, a literal's few into this
  // frame rather than into an allocation of their own.
  constexpr std::size_t kInline = 32;
  Value inline_values[kInline];
  std::vector<Value> many;
  std::span<const Value> values;
  if (count <= kInline) {
    std::copy(st.data() + (n - count), st.data() + n, inline_values);
    values = std::span<const Value>(inline_values, count);
  } else {
    many.assign(st.data() + (n - count), st.data() + n);
    values = many;
  }
  HeapObject object;
  if (is_map) {
    Guarded<ValueMap> map = build_map_from_pairs(vm.heap, values);
    if (!map) {
      st.truncate(n - count);
      err = to_vm_error(map.error());
      return false;
    }
    object = HeapObject(MapObject{std::move(*map)});
  } else {
    Guarded<ValueSet> set = build_set_from_values(vm.heap, values);
    if (!set) {
      st.truncate(n - count);
      err = to_vm_error(set.error());
      return false;
    }
    object = HeapObject(SetObject{std::move(*set)});
  }
  HeapKey key = heap_insert(vm.heap, std::move(object));
  st.truncate(n - count);
  st.push_back(Value::object(key));
  return true;
}

bool make_map_or_set(Vm& vm, std::size_t count, bool is_map, VmError& err) {
  return retry_after_collection(vm.heap,
                                [&] { return make_map_or_set_once(vm, count, is_map, err); });
}

bool make_variant(Vm& vm, std::uint32_t type_id, std::uint32_t variant_index, VmError& err) {
  ValueStack& st = vm.stack;
  const TypeInfo* type = vm.types.find(type_id);
  if (type == nullptr) {
    err = VmError::type_error("unknown variant type");
    return false;
  }
  if (variant_index >= type->variants.size()) internal_error("variant index outside its type");
  const VariantInfo& info = type->variants[variant_index];
  std::size_t fields = info.field_names.size();
  if (fields == 0) {
    if (!info.singleton) internal_error("singleton missing for zero-field variant");
    const Value singleton = Value::object(*info.singleton);
    retry_after_collection(vm.heap, [&] { st.push_back(singleton); });
    return true;
  }
  retry_after_collection(vm.heap, [&] {
    collect_if_due(vm.heap);
    const std::size_t n = st.size();
    const std::size_t taken = std::min(fields, n);
    Variant variant;
    variant.fields.assign(st.data() + (n - taken), st.data() + n);
    variant.tag = VariantTag::make(type_id, variant_index);
    HeapKey key = heap_insert(vm.heap, HeapObject(std::move(variant)));
    st.truncate(n - taken);
    st.push_back(Value::object(key));
  });
  return true;
}

// Perform (constant ab names the effect, which is also the operation) and PerformOp (constants
// a and b). The checks come before the global lookup, the lookup before the arguments are taken.
bool perform(Vm& vm, std::uint32_t word, const Value* consts, std::size_t const_count,
             bool try_in_place, VmError& err) {
  const bool qualified = Instruction(word).op() == Opcode::PerformOp;
  // A refused perform takes its arguments with it, so that an `exn` clause that resumes puts its
  // value where the perform's would have gone.
  auto refuse = [&vm, word, &err](VmError e) {
    const std::size_t n = vm.stack.size();
    vm.stack.truncate(n - std::min<std::size_t>(Instruction(word).c(), n));
    err = std::move(e);
    return false;
  };
  const std::uint32_t effect_index = qualified ? Instruction(word).a() : Instruction(word).ab();
  if (effect_index >= const_count) internal_error("constant index outside the table");
  const Value effect_sym = consts[effect_index];
  if (effect_sym.tag != Tag::Symbol)
    return refuse(VmError::type_error("expected symbol for effect"));
  Spur operation = effect_sym.as.spur;
  if (qualified) {
    const std::uint32_t op_index = Instruction(word).b();
    if (op_index >= const_count) internal_error("constant index outside the table");
    if (consts[op_index].tag != Tag::Symbol) {
      return refuse(VmError::type_error("expected symbol for operation"));
    }
    operation = consts[op_index].as.spur;
  }
  ValueStack& st = vm.stack;
  std::size_t count = Instruction(word).c();
  const std::size_t n = st.size();
  if (count > n) count = n;
  // A clause that resumes in tail position runs in place; one the innermost entry knows never
  // does is captured for at once.
  if (try_in_place && !clause_captures(vm, operation) &&
      perform_in_place(vm, effect_sym, operation, count)) {
    return true;
  }
  std::optional<EffectId> id = bound_effect(vm, effect_sym.as.spur);
  if (!id) {
    std::expected<EffectId, VmError> resolved = resolve_effect_symbol(vm, effect_sym);
    if (!resolved) return refuse(std::move(resolved.error()));
    id = *resolved;
  }
  if (perform_capturing(vm, *id, operation, count)) return true;
  // Room for the continuation a handler clause receives after the arguments.
  std::vector<Value> args;
  args.reserve(count + 1);
  args.assign(st.data() + (n - count), st.data() + n);
  st.truncate(n - count);
  return take(perform_effect(vm, *id, operation, std::move(args)), err);
}

// The effect symbol and the operation of a Perform or PerformOp word, for the loop's in-place
// start; false for a word that perform() refuses or finds malformed, which goes there instead.
bool perform_operands(std::uint32_t word, const Value* consts, std::size_t const_count,
                      Value& effect, Spur& operation) {
  const bool qualified = Instruction(word).op() == Opcode::PerformOp;
  const std::uint32_t effect_index = qualified ? Instruction(word).a() : Instruction(word).ab();
  if (effect_index >= const_count || consts[effect_index].tag != Tag::Symbol) return false;
  effect = consts[effect_index];
  operation = effect.as.spur;
  if (qualified) {
    const std::uint32_t op_index = Instruction(word).b();
    if (op_index >= const_count || consts[op_index].tag != Tag::Symbol) return false;
    operation = consts[op_index].as.spur;
  }
  return true;
}

bool resume(Vm& vm, VmError& err) {
  ValueStack& st = vm.stack;
  if (st.size() < 2) {
    st.clear();
    err = VmError::stack_underflow();
    return false;
  }
  const Value v = st.back();
  st.pop_back();
  const Value k = st.back();
  st.pop_back();
  if (!vm.frames.empty() && vm.frames.back().kind == FrameKind::InPlace) {
    finish_in_place(vm, v);
    return true;
  }
  if (k.tag != Tag::Object) {
    err = VmError::type_error("expected continuation");
    return false;
  }
  return take(resume_continuation(vm, k.as.key, v), err);
}

// A fast entry that allocates (rule 16), run as a native runs, with the machine synchronised and
// `argc` arguments on top of the stack: on success its value replaces them and the collection a
// native's return may start runs, the value on the stack. Declined, or out of memory, nothing
// has changed, and the builtin's own call follows (which collects and tries again when memory
// runs out).
[[gnu::noinline]] bool run_fast_allocating(Vm& vm, const FastEntry& fast, std::uint32_t argc) {
  ValueStack& st = vm.stack;
  const std::size_t at = st.size() - argc;
  Value out;
  try {
    NativeCallScope in_native(vm.heap);
    if (!fast.entry(vm, st.data() + at, argc, out)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  st[at] = out;
  st.truncate(at + 1);
  collect_if_threshold_reached(vm.heap);
  return true;
}

// The fast entry of builtin `row`, one that only reads (rule 16), on the two values `a` and `b`:
// its value goes to `*to`. Declined, nothing has changed.
bool fast_read_into(Vm& vm, std::uint16_t row, const Value& a, const Value& b, Value* to) {
  const Value args[2] = {a, b};
  Value out;
  if (!FAST_ENTRIES[row].entry(vm, args, 2, out)) return false;
  *to = out;
  return true;
}

enum class CallOutcome : std::uint8_t { Failed, Continue, Finished };

// Every callee but a live closure, which the loop enters itself.
[[gnu::noinline]] CallOutcome call_other(Vm& vm, Value callee, std::uint32_t argc, bool tail,
                                         Value& result, VmError& err) {
  std::expected<OtherCallResult, VmError> r = call_non_closure(vm, callee, argc, tail);
  if (!r) {
    err = std::move(r.error());
    return CallOutcome::Failed;
  }
  if (r->finished) {
    result = r->value;
    return CallOutcome::Finished;
  }
  return CallOutcome::Continue;
}

// The size of the running frame's constant table, for the few words that check an operand
// against it at run time.
std::size_t frame_constant_count(Vm& vm) {
  return prototype_view(vm, vm.frames.back().prototype).constant_count;
}

// A failed global read names the global as the program wrote it: `foo/bar` reads `bar` but is
// reported as `foo/bar`. Needs the frame's ip saved (OUT()).
[[gnu::cold]] VmError as_written(const Vm& vm, VmError e) {
  if (vm.frames.empty()) return e;
  const CallFrame& frame = vm.frames.back();
  if (frame.prototype >= vm.prototypes.size() || frame.ip == 0) return e;
  if (std::optional<Spur> written = find_written_name(
          prototype_home(vm, frame.prototype).prototypes[frame.prototype], frame.ip - 1))
    e.text = std::string(vm.interner.resolve(*written));
  return e;
}

[[gnu::cold]] VmError undefined_global(const Vm& vm, Spur name) {
  return as_written(vm, VmError::undefined_variable(std::string(vm.interner.resolve(name))));
}

// Whether a `with-handler` inside a guard's own run takes the error that ends a step of it: the
// innermost free entry for the effect the error would be offered as (`exn`, or the effect of a
// perform carried out of a callback or a nested guard) captures from inside this run: it was
// installed here, or a clause resumed it here. Everything else a guard raises goes back to the
// call that ran the guard, which offers it in the caller's run.
bool guard_takes(const Vm& vm, const RunRecord& run, const VmError& e) {
  const EffectId id =
      carries_pending_perform(vm, e) ? run_state(vm).pending_perform->effect : kExnEffectId;
  for (std::size_t i = vm.handlers.size(); i-- > 0;) {
    const HandlerEntry& entry = vm.handlers[i];
    if (entry.effect_id == id && entry.active == 0) return entry.frame_count > run.frame_depth;
  }
  return false;
}

} // namespace

// Whether a vector has an element at `i`. Compares bytes, so that the test needs no division by
// the element's size as size() does.
template <class T>
[[gnu::always_inline]] inline bool has_index(const std::vector<T>& v, std::uint32_t i) {
  const auto bytes =
      static_cast<std::size_t>(reinterpret_cast<const char*>(std::to_address(v.end())) -
                               reinterpret_cast<const char*>(v.data()));
  return static_cast<std::size_t>(i) * sizeof(T) < bytes;
}

[[gnu::always_inline]] inline std::uint64_t key_bits(HeapKey k) {
  return std::bit_cast<std::uint64_t>(k);
}

[[gnu::always_inline]] inline void put(Value* slot, Tag tag, std::uint64_t payload) {
  put_scalar(*slot, tag, payload);
}
[[gnu::always_inline]] inline void put_int(Value* slot, std::int64_t i) {
  put(slot, Tag::Int, static_cast<std::uint64_t>(i));
}
[[gnu::always_inline]] inline void put_bool(Value* slot, bool b) {
  put(slot, Tag::Bool, b ? 1 : 0);
}
[[gnu::always_inline]] inline void put_float(Value* slot, double d) {
  put(slot, Tag::Float, std::bit_cast<std::uint64_t>(d));
}
[[gnu::always_inline]] inline bool plain_number(const Value* v) {
  return v->tag == Tag::Int || v->tag == Tag::Float;
}
// An integer or a float as a double, as double_view makes it.
[[gnu::always_inline]] inline double plain_double(const Value* v) {
  return v->tag == Tag::Float ? v->as.floating : static_cast<double>(v->as.integer);
}

// One operation of a whole loop (LoopShape): whether it overflows, else its result in `r`.
[[gnu::always_inline]] inline bool loop_op(LoopShape::Op op, std::int64_t x, std::int64_t y,
                                           std::int64_t& r) {
  // Tests rather than a switch: a table jump per operation costs more than the operation.
  if (op == LoopShape::Add) [[likely]]
    return __builtin_add_overflow(x, y, &r);
  if (op == LoopShape::Sub) return __builtin_sub_overflow(x, y, &r);
  if (op == LoopShape::Mul) return __builtin_mul_overflow(x, y, &r);
  r = x;
  return false;
}
static_assert(LoopShape::kMaxCount == 3);
// CallBuiltin holds a fast entry's answer across a DISPATCH() (rule 11).
static_assert(std::is_trivially_destructible_v<Value>);

std::expected<Value, VmError> execute(Vm& vm, RunRecord run) {
  ActiveRun active(vm, run);
  ValueStack& st = vm.stack;

  // The loop's registers. Nothing declared here may have a destructor that matters: the
  // threaded dispatch leaves scopes by computed goto.
  //
  // None of them is live across a call out of the loop body: OUT() writes ip and the stack top
  // back to the machine before every call, IN() reloads all of them afterwards. That keeps them
  // out of the way of the register allocator at the calls, which are all on cold paths.
  //
  // Fetches need no bounds test and constant operands no range test: prototype views are
  // checked once (refresh_prototype_views). A boundary frame runs a copy of its code whose word
  // at the stop point is kStopWord, which dispatches to the invalid-opcode path; that path ends
  // the frame.
  const Instruction* code = nullptr;
  const Value* consts = nullptr;
  const Instruction* ip = nullptr;
  // The value stack: bottom, top (one past the last value), end of the buffer, and the running
  // frame's local slot 0.
  Value* stack_lo = nullptr;
  Value* sp = nullptr;
  Value* stack_hi = nullptr;
  Value* bp = nullptr;
  std::uint32_t word = 0;
  // Operands of a call in progress, and the result of a finished run.
  std::uint32_t call_argc = 0;
  bool call_tail = false;
  Value callee;
  Value result;
  VmError err;
  // The closure the inline call entered last (rule 14), kept in the machine for every run.
  const RunState::CallCache*& entered = run_state(vm).entered;

#define SAVE_IP() (vm.frames.back().ip = static_cast<std::uint32_t>(ip - code))
#define SYNC() st.set_top(sp)
#define OUT()                                                                                      \
  do {                                                                                             \
    SAVE_IP();                                                                                     \
    SYNC();                                                                                        \
  } while (0)
#define IN() LOAD_FRAME()

#define LOAD_FRAME()                                                                               \
  do {                                                                                             \
    if (vm.frames.empty()) [[unlikely]] {                                                          \
      err = VmError::stack_underflow();                                                            \
      goto fail;                                                                                   \
    }                                                                                              \
    const CallFrame& lf_frame = vm.frames.back();                                                  \
    const RunState::PrototypeView& lf_view = prototype_view(vm, lf_frame.prototype);               \
    code = lf_view.code;                                                                           \
    consts = lf_view.constants;                                                                    \
    if (lf_frame.ip >= lf_view.code_size + lf_view.patched) [[unlikely]]                           \
      internal_error("instruction pointer past the end of the code");                              \
    if (lf_frame.kind == FrameKind::Boundary) [[unlikely]] {                                       \
      /* The resumptions of one `with-handler` all stop at the same point. */                      \
      const std::uint64_t lf_key =                                                                 \
          static_cast<std::uint64_t>(lf_frame.prototype) << 32 | lf_frame.stop_ip;                 \
      code = run_state(vm).last_boundary_code != nullptr &&                                        \
                     run_state(vm).last_boundary_key == lf_key                                     \
                 ? run_state(vm).last_boundary_code                                                \
                 : boundary_code(vm, lf_frame.prototype, lf_frame.stop_ip);                        \
    }                                                                                              \
    ip = code + lf_frame.ip;                                                                       \
    stack_lo = st.data();                                                                          \
    sp = st.top();                                                                                 \
    stack_hi = st.end();                                                                           \
    bp = stack_lo + lf_frame.base;                                                                 \
    run_state(vm).inline_top = run_state(vm).inline_returns.data();                                \
  } while (0)

// Fails the instruction; the error may be built only after OUT(), since that takes a call.
#define FAIL(e)                                                                                    \
  do {                                                                                             \
    OUT();                                                                                         \
    err = (e);                                                                                     \
    goto fail;                                                                                     \
  } while (0)

// Pops need this many values; with fewer, the ones there are popped and the step fails.
#define NEED(n)                                                                                    \
  do {                                                                                             \
    if (sp < stack_lo + (n)) [[unlikely]] {                                                        \
      sp = stack_lo;                                                                               \
      FAIL(VmError::stack_underflow());                                                            \
    }                                                                                              \
  } while (0)

// Pushes a copy of the value `src` names, which may be a stack slot.
#define PUSH(src)                                                                                  \
  do {                                                                                             \
    if (sp == stack_hi) [[unlikely]] {                                                             \
      const Value pushed = (src);                                                                  \
      OUT();                                                                                       \
      push_growing(vm, pushed);                                                                    \
      IN();                                                                                        \
    } else {                                                                                       \
      *sp = (src);                                                                                 \
      ++sp;                                                                                        \
    }                                                                                              \
  } while (0)

#define POLL()                                                                                     \
  do {                                                                                             \
    if (--run_state(vm).interrupt_countdown == 0) [[unlikely]] {                                   \
      OUT();                                                                                       \
      if (poll_failed(vm, err)) goto fail;                                                         \
      IN();                                                                                        \
    }                                                                                              \
  } while (0)

#define END_TEST()                                                                                 \
  do {                                                                                             \
    if (vm.frames.size() <= run.frame_depth) goto finish_at_depth;                                 \
  } while (0)

// A jump (its target is inside the code, checked with the prototype); backward jumps count
// towards the interrupt poll.
#define JUMP()                                                                                     \
  do {                                                                                             \
    const std::int16_t offset = Instruction(word).offset();                                        \
    ip += offset;                                                                                  \
    if (offset < 0) POLL();                                                                        \
  } while (0)

// A slow path run out of line on the synchronised machine.
#define SLOW(call)                                                                                 \
  do {                                                                                             \
    OUT();                                                                                         \
    const bool slow_ok = (call);                                                                   \
    IN();                                                                                          \
    if (!slow_ok) goto fail;                                                                       \
  } while (0)

// Whether a callee is the closure a call site's cache holds, called with the arity of its plain
// first clause.
#define CACHED_CALLEE(site, value, count)                                                          \
  ((value).tag == Tag::Object && key_bits((value).as.key) == (site).key && (count) == (site).argc)
#define CACHED_CALLEE_OF_ONE(site, value)                                                          \
  ((value).tag == Tag::Object && key_bits((value).as.key) == (site).key_of_one)

// Enters the plain first clause of the closure a call site's cache holds inline when the stack
// and the frame stack have room: `argc` arguments from `args` on, the rest of the locals nil.
// Sets the loop's registers and the entered closure's record, and dispatches; otherwise does
// nothing. Calls nothing.
#define ENTER_PLAIN(site, args_at, argc, key, before)                                              \
  do {                                                                                             \
    const RunState::CallCache& ep_site = (site);                                                   \
    ENTER_VIEW(ep_site.view, ep_site.proto, args_at, argc, argc, key, before, entered = &ep_site); \
  } while (0)

// The same for the body prototype `proto` whose view (code, constants, local count) is `view`,
// with its first `filled` locals set by `before`: `after` records the entered closure.
#define ENTER_VIEW(view, proto, args_at, argc, filled, key, before, after)                         \
  do {                                                                                             \
    /* The top of the frames and the end of the locals are read before the stack, which may        \
       alias them, is written. */                                                                  \
    const auto& ep_view = (view);                                                                  \
    Value* const ep_args = (args_at);                                                              \
    Value* const ep_end = ep_args + ep_view.local_count;                                           \
    CallFrame* const ep_top = vm.frames.top();                                                     \
    RunState::InlineReturn* const ep_record = run_state(vm).inline_top;                            \
    if (ep_end <= stack_hi && vm.frames.has_call_room(ep_top) &&                                   \
        ep_record != run_state(vm).inline_returns.end()) [[likely]] {                              \
      before;                                                                                      \
      sp = ep_args + (filled);                                                                     \
      while (sp < ep_end)                                                                          \
        *sp++ = Value::nil();                                                                      \
      ep_top[-1].ip = static_cast<std::uint32_t>(ip - code);                                       \
      CallFrame& ep_frame = vm.frames.push_unchecked_at(ep_top);                                   \
      ep_frame.base = static_cast<std::uint32_t>(ep_args - stack_lo);                              \
      ep_frame.prototype = (proto);                                                                \
      ep_frame.closure = (key);                                                                    \
      ep_frame.arg_count = static_cast<std::uint8_t>(argc);                                        \
      *ep_record = {code, consts, ip, bp};                                                         \
      run_state(vm).inline_top = ep_record + 1;                                                    \
      after;                                                                                       \
      code = ep_view.code;                                                                         \
      consts = ep_view.constants;                                                                  \
      ip = code;                                                                                   \
      bp = ep_args;                                                                                \
      DISPATCH();                                                                                  \
    }                                                                                              \
  } while (0)

#define BOTH(a, b, t) ((a)->tag == (t) && (b)->tag == (t))
// Two numbers of which one at least is a float and the other a float or an integer: binary_op
// would compute in doubles (double_view), so the loop does it in place. Two integers never get
// here, they have paths of their own.
#define PLAIN_PAIR(a, b)                                                                           \
  (plain_number(a) && plain_number(b) && ((a)->tag == Tag::Float || (b)->tag == Tag::Float))

// Ends the top frame, counted by an inline call whose record is `record[-1]` (rule 15): the
// value on top goes to the slot `to` and the caller's registers come back from the record, with
// no look at the caller's frame or view. Dispatches.
#define INLINE_RETURN(record, to) INLINE_RETURN_BY(record, to, *ir_to = sp[-1])

// The same with the frame's value written to the slot by `store` (which names it `ir_to`), for
// the fused words that end a frame without pushing their value first.
#define INLINE_RETURN_BY(record, to, store)                                                        \
  do {                                                                                             \
    const RunState::InlineReturn& ir_back = (record)[-1];                                          \
    Value* const ir_to = (to);                                                                     \
    store;                                                                                         \
    sp = ir_to + 1;                                                                                \
    code = ir_back.code;                                                                           \
    consts = ir_back.consts;                                                                       \
    ip = ir_back.ip;                                                                               \
    bp = ir_back.bp;                                                                               \
    vm.frames.pop_back();                                                                          \
    run_state(vm).inline_top = (record) - 1;                                                       \
    DISPATCH();                                                                                    \
  } while (0)


// The captured values of the running closure and their count (rule 14); `none` runs when the
// frame runs no live closure.
#define FRAME_CAPTURES(caps, count, none)                                                          \
  const Value* caps = entered->captures;                                                           \
  std::size_t count = entered->capture_count;                                                      \
  do {                                                                                             \
    const HeapKey fc_key = vm.frames.back().closure;                                               \
    if (key_bits(fc_key) == entered->key) [[likely]]                                               \
      break;                                                                                       \
    const Closure* fc_clo = fc_key.version != 0 ? live_closure(vm.heap, fc_key) : nullptr;         \
    if (fc_clo == nullptr) none;                                                                   \
    caps = fc_clo->captures.data();                                                                \
    count = fc_clo->captures.size();                                                               \
  } while (0)

// A jump by `by` words from ip; backward jumps count towards the interrupt poll.
#define JUMP_BY(by)                                                                                \
  do {                                                                                             \
    const std::int16_t jb_offset = (by);                                                           \
    ip += jb_offset;                                                                               \
    if (jb_offset < 0) POLL();                                                                     \
  } while (0)

// An internal word whose guard fails runs its first word alone, as that word's own opcode, which
// must be the first word fused_words.def names for it (rule 12).
#define UNFUSED(fused_name, name)                                                                  \
  do {                                                                                             \
    static_assert(first_word(Fused::fused_name) == Opcode::name,                                   \
                  "fused_words.def names another first word");                                     \
    word = Instruction(word).with_op(Opcode::name).word;                                           \
    goto op_##name;                                                                                \
  } while (0)

#if QV_COMPUTED_GOTO
  // Every byte value has an entry, so dispatch needs no range test: the bytes that name neither
  // an opcode nor a fused word lead to the invalid-opcode error. The table is the opcode list,
  // the filler up to the first fused byte, the fused words, and the filler up to 256 entries;
  // the static_asserts below say which filler to change when a list grows.
#define QV_INV4 &&invalid_op, &&invalid_op, &&invalid_op, &&invalid_op
#define QV_INV8 QV_INV4, QV_INV4
#define QV_INV16 QV_INV8, QV_INV8
#define QV_INV64 QV_INV16, QV_INV16, QV_INV16, QV_INV16
  static_assert(kFirstFused - kOpcodeCount == 16, "the filler after the opcodes is QV_INV16");
  static_assert(256 - (kLastFused + 1) == 128 + 16 + 8 + 4,
                "the filler after the fused words is QV_INV64 twice, QV_INV16, QV_INV8 and "
                "QV_INV4");
  // clang-format off
  static const void* const kLabels[] = {
#define QV_OPCODE(number, name, operands, stack, span) &&op_##name,
#include "bytecode/opcodes.def"
      QV_INV16,
#define QV_FUSED(byte, name, first, word, operands, guard) &&fu_##name,
#include "vm/fused_words.def"
      QV_INV64, QV_INV64, QV_INV16, QV_INV8, QV_INV4,
  };
  // clang-format on
  static_assert(sizeof(kLabels) / sizeof(kLabels[0]) == 256);
#undef QV_INV4
#undef QV_INV8
#undef QV_INV16
#undef QV_INV64
#define DISPATCH()                                                                                 \
  do {                                                                                             \
    word = (ip++)->word;                                                                           \
    goto* kLabels[Instruction(word).op_byte()];                                                    \
  } while (0)
#define OP(name) op_##name:
#define FUSED(name) fu_##name:
#define BEGIN_DISPATCH() goto* kLabels[Instruction(word).op_byte()];
#define REDISPATCH() goto* kLabels[Instruction(word).op_byte()]
#define END_DISPATCH()
#else
#define DISPATCH() goto next_instruction
#define OP(name)                                                                                   \
  case static_cast<std::uint32_t>(Opcode::name):                                                   \
    op_##name:
#define FUSED(name)                                                                                \
  case static_cast<std::uint32_t>(Fused::name):                                                    \
    fu_##name:
#define REDISPATCH() goto redispatch
#define BEGIN_DISPATCH() switch (Instruction(word).op_byte()) {
#define END_DISPATCH()                                                                             \
  default:                                                                                         \
    goto invalid_op;                                                                               \
    }
#endif

  LOAD_FRAME();

#if !QV_COMPUTED_GOTO
next_instruction:
#endif
  word = (ip++)->word;
#if !QV_COMPUTED_GOTO
redispatch:
#endif
  BEGIN_DISPATCH()

  OP(LoadConst) {
    PUSH(consts[Instruction(word).ab()]);
    DISPATCH();
  }
  OP(Pop) {
    NEED(1);
    --sp;
    DISPATCH();
  }
  OP(Dup) {
    NEED(1);
    PUSH(sp[-1]);
    DISPATCH();
  }
  OP(GetLocal) {
    const Value* slot = bp + Instruction(word).a();
    if (slot >= sp) [[unlikely]] {
      const auto index = static_cast<std::uint32_t>(slot - stack_lo);
      FAIL(local_out_of_bounds(vm, index));
    }
    PUSH(*slot);
    DISPATCH();
  }
  OP(SetLocal) {
    NEED(1);
    --sp;
    Value* slot = bp + Instruction(word).a();
    if (slot >= sp) [[unlikely]] {
      const auto index = static_cast<std::uint32_t>(slot - stack_lo);
      FAIL(local_out_of_bounds(vm, index));
    }
    *slot = *sp;
    DISPATCH();
  }
  OP(GetUpvalue) {
    const HeapKey key = vm.frames.back().closure;
    const RunState::CallCache& in = *entered;
    if (key_bits(key) == in.key && Instruction(word).a() < in.capture_count) [[likely]] {
      PUSH(in.captures[Instruction(word).a()]);
      DISPATCH();
    }
    if (key.version == 0) FAIL(VmError::type_error("no closure for upvalue access"));
    const Closure* clo = live_closure(vm.heap, key);
    if (clo == nullptr) FAIL(VmError::type_error("expected closure"));
    const std::uint32_t index = Instruction(word).a();
    if (index >= clo->captures.size()) internal_error("capture index outside the closure");
    PUSH(clo->captures[index]);
    DISPATCH();
  }
  OP(SetUpvalue) {
    const HeapKey key = vm.frames.back().closure;
    if (key.version == 0) FAIL(VmError::type_error("no closure for upvalue access"));
    NEED(1);
    --sp;
    Closure* clo = const_cast<Closure*>(live_closure(vm.heap, key));
    if (clo == nullptr) FAIL(VmError::type_error("expected closure"));
    const std::uint32_t index = Instruction(word).a();
    if (index >= clo->captures.size()) internal_error("capture index outside the closure");
    clo->captures[index] = *sp;
    DISPATCH();
  }
  OP(GetGlobal) {
    const std::uint32_t index = Instruction(word).ab();
    if (consts[index].tag != Tag::Symbol) FAIL(VmError::type_error("expected symbol"));
    const Spur spur = consts[index].as.spur;
    const std::uint32_t slot = spur < vm.global_slots.size() ? vm.global_slots[spur] : 0;
    if (slot == 0 || slot > vm.globals.size()) [[unlikely]]
      FAIL(undefined_global(vm, spur));
    PUSH(vm.globals[slot - 1]);
    DISPATCH();
  }
  OP(SetGlobal)
  OP(DefineGlobal) {
    const std::uint32_t index = Instruction(word).ab();
    if (consts[index].tag != Tag::Symbol) FAIL(VmError::type_error("expected symbol"));
    const Spur name = consts[index].as.spur;
    NEED(1);
    --sp;
    callee = *sp;
    OUT();
    define_global_op(vm, name, callee);
    IN();
    DISPATCH();
  }
  OP(GetGlobalIndexed) {
    const std::uint32_t index = Instruction(word).ab();
    // The compiler predicts the positions of globals defined earlier in the same form; when such
    // a definition did not run, the position may not exist yet.
    if (index >= vm.globals.size()) [[unlikely]]
      FAIL(as_written(vm, VmError::undefined_variable("global #" + std::to_string(index))));
    // A slot reserved for a name not defined yet reads as that undefined name.
    if (may_be_unbound_global(vm.globals[index])) [[unlikely]] {
      OUT();
      if (std::optional<VmError> unbound = unbound_global_read(vm, index)) {
        err = as_written(vm, std::move(*unbound));
        goto fail;
      }
      IN();
    }
    PUSH(vm.globals[index]);
    DISPATCH();
  }

  // Two-operand instructions work in place: a at sp[-2] becomes the result, b at sp[-1] goes.
#define BINARY_ARITH(OPNAME, BUILTIN_OVERFLOW, FLOAT_OP)                                           \
  {                                                                                                \
    NEED(2);                                                                                       \
    Value* const a = sp - 2;                                                                       \
    const Value* const b = sp - 1;                                                                 \
    std::int64_t r;                                                                                \
    if (BOTH(a, b, Tag::Int)) [[likely]] {                                                         \
      if (BUILTIN_OVERFLOW(a->as.integer, b->as.integer, &r)) [[unlikely]] {                       \
        sp -= 2;                                                                                   \
        FAIL(VmError::type_error("ratio overflow"));                                               \
      }                                                                                            \
      put_int(a, r);                                                                               \
      --sp;                                                                                        \
    } else if (PLAIN_PAIR(a, b)) {                                                                 \
      put_float(a, plain_double(a) FLOAT_OP plain_double(b));                                      \
      --sp;                                                                                        \
    } else {                                                                                       \
      SLOW(binary_op(vm, Opcode::OPNAME, err));                                                    \
    }                                                                                              \
    DISPATCH();                                                                                    \
  }

  OP(Add)
  BINARY_ARITH(Add, __builtin_add_overflow, +)
  OP(Sub)
  BINARY_ARITH(Sub, __builtin_sub_overflow, -)
  OP(Mul)
  BINARY_ARITH(Mul, __builtin_mul_overflow, *)
#undef BINARY_ARITH

  OP(Div) {
    NEED(2);
    Value* const a = sp - 2;
    const Value* const b = sp - 1;
    // Two integers make a ratio or fail on zero: divide_values' business. A float quotient is the
    // hardware's, a zero divisor included (an infinity or a NaN, as divide_values answers).
    if (PLAIN_PAIR(a, b)) [[likely]] {
      put_float(a, plain_double(a) / plain_double(b));
      --sp;
    } else {
      SLOW(binary_op(vm, Opcode::Div, err));
    }
    DISPATCH();
  }
  OP(Rem) {
    NEED(2);
    Value* const a = sp - 2;
    const Value* const b = sp - 1;
    // The remainder by -1 is 0 (remainder_values); the hardware division would trap on the
    // smallest integer, so that pair never reaches it.
    if (BOTH(a, b, Tag::Int) && b->as.integer != 0 && b->as.integer != -1) [[likely]] {
      put_int(a, a->as.integer % b->as.integer);
      --sp;
    } else {
      SLOW(binary_op(vm, Opcode::Rem, err));
    }
    DISPATCH();
  }
  OP(Neg) {
    NEED(1);
    Value* const a = sp - 1;
    if (a->tag == Tag::Float) [[likely]] {
      put_float(a, -a->as.floating);
    } else if (a->tag == Tag::Int && a->as.integer != std::numeric_limits<std::int64_t>::min()) {
      put_int(a, -a->as.integer);
    } else {
      SLOW(negate_op(vm, err));
    }
    DISPATCH();
  }
  OP(Eq)
  OP(NotEq) {
    NEED(2);
    Value* const a = sp - 2;
    const Value* const b = sp - 1;
    if (BOTH(a, b, Tag::Int)) [[likely]] {
      const bool holds = (a->as.integer == b->as.integer) == (Instruction(word).op() == Opcode::Eq);
      put_bool(a, holds);
      --sp;
    } else if (a->tag != Tag::Object || b->tag != Tag::Object) {
      // Out of line, so the loop's registers are not live across a call (rule 1).
      OUT();
      const bool eq = scalar_values_equal(st.data()[st.size() - 2], st.data()[st.size() - 1]);
      IN();
      put_bool(sp - 2, Instruction(word).op() == Opcode::Eq ? eq : !eq);
      --sp;
    } else {
      SLOW(binary_op(vm, Instruction(word).op(), err));
    }
    DISPATCH();
  }

#define COMPARE(OPNAME, CMP)                                                                       \
  {                                                                                                \
    NEED(2);                                                                                       \
    Value* const a = sp - 2;                                                                       \
    const Value* const b = sp - 1;                                                                 \
    if (BOTH(a, b, Tag::Int)) [[likely]] {                                                         \
      const bool holds = a->as.integer CMP b->as.integer;                                          \
      put_bool(a, holds);                                                                          \
      --sp;                                                                                        \
    } else if (PLAIN_PAIR(a, b)) {                                                                 \
      const bool holds = plain_double(a) CMP plain_double(b);                                      \
      put_bool(a, holds);                                                                          \
      --sp;                                                                                        \
    } else {                                                                                       \
      SLOW(binary_op(vm, Opcode::OPNAME, err));                                                    \
    }                                                                                              \
    DISPATCH();                                                                                    \
  }

  OP(Lt)
  COMPARE(Lt, <)
  OP(Le)
  COMPARE(Le, <=)
  OP(Gt)
  COMPARE(Gt, >)
  OP(Ge)
  COMPARE(Ge, >=)
#undef COMPARE

  OP(Not) {
    NEED(1);
    put_bool(sp - 1, !is_truthy(sp[-1]));
    DISPATCH();
  }
  OP(Jump) {
    JUMP();
    DISPATCH();
  }
  OP(JumpIfFalse) {
    NEED(1);
    --sp;
    if (!is_truthy(*sp)) JUMP();
    DISPATCH();
  }
  OP(JumpIfTrue) {
    NEED(1);
    --sp;
    if (is_truthy(*sp)) JUMP();
    DISPATCH();
  }
  OP(Call) {
    call_argc = Instruction(word).a();
    call_tail = false;
    goto do_call;
  }
  OP(TailCall) {
    call_argc = Instruction(word).a();
    call_tail = true;
    goto do_call;
  }
  OP(Return) {
    // The running frame's slot 0 is bp (rule 1): the frame's value goes there, and a frame
    // without a value of its own on the stack takes the general return below.
    if (bp < sp) [[likely]] {
      // A frame an inline call pushed returns to the registers its caller had then (rule 15).
      RunState::InlineReturn* const record = run_state(vm).inline_top;
      if (record != run_state(vm).inline_returns.data()) INLINE_RETURN(record, bp);
      // The common return: a plain frame with a plain caller (or a walk frame, whose next word
      // takes the answer) below it whose view exists, and no end of the run here. The caller's
      // state is loaded straight from its frame; nothing is called, so the loop's registers stay
      // where they are.
      const std::size_t depth = vm.frames.size();
      if (depth >= 2 && depth - 1 != run.frame_depth) [[likely]] {
        const CallFrame& top = vm.frames.back();
        const CallFrame& caller = vm.frames.end()[-2];
        if (!top.has_handler_index() && !top.abort_to.present() &&
            returns_plainly_into(caller.kind) &&
            has_index(run_state(vm).prototype_views, caller.prototype)) [[likely]] {
          const RunState::PrototypeView& view = run_state(vm).prototype_views[caller.prototype];
          if (caller.ip >= view.code_size + view.patched) [[unlikely]]
            internal_error("instruction pointer past the end of the code");
          *bp = sp[-1];
          sp = bp + 1;
          code = view.code;
          consts = view.constants;
          ip = code + caller.ip;
          bp = stack_lo + caller.base;
          vm.frames.pop_back();
          DISPATCH();
        }
      }
      // The root frame of a callback's run returning plainly: the run ends here, as the path
      // through return_from_frame and finish_at_depth would end it, without pushing the answer
      // only to pop it again. Builtins walking a collection end one such run per element.
      if (depth == run.frame_depth + 1 && run.kind != RunKind::Guard) [[likely]] {
        const CallFrame& top = vm.frames.back();
        if (!top.has_handler_index() && !top.abort_to.present() &&
            !run_state(vm).runs.back().cut) [[likely]] {
          result = sp[-1];
          st.set_top(bp);
          if (run.feed == nullptr) {
            vm.frames.pop_back();
            return result;
          }
          // A walk's next call: most run again in this very frame, which needs no register but
          // the instruction pointer and the top set again.
          switch (run.feed->again(result)) {
          case CallbackFeed::Again::Reused:
            sp = st.top();
            ip = code;
            DISPATCH();
          case CallbackFeed::Again::Pushed:
            IN();
            DISPATCH();
          case CallbackFeed::Again::Ended:
            break;
          }
          return result;
        }
      }
      // A generator's clause returning into the resumption of an outer one, once per yield: the
      // frame left on top (the outer clause, or a function it called) is loaded straight from
      // its record.
      if (depth >= 3 && vm.frames.back().kind == FrameKind::Normal &&
          vm.frames.back().abort_to.present()) {
        SYNC();
        if (return_into_resumption(vm, sp[-1])) {
          END_TEST();
          const CallFrame& caller = vm.frames.back();
          if (caller.kind == FrameKind::Normal &&
              has_index(run_state(vm).prototype_views, caller.prototype)) [[likely]] {
            const RunState::PrototypeView& view = run_state(vm).prototype_views[caller.prototype];
            if (caller.ip >= view.code_size + view.patched) [[unlikely]]
              internal_error("instruction pointer past the end of the code");
            code = view.code;
            consts = view.constants;
            ip = code + caller.ip;
            sp = st.top();
            bp = stack_lo + caller.base;
            run_state(vm).inline_top = run_state(vm).inline_returns.data();
            DISPATCH();
          }
          IN();
          DISPATCH();
        }
        // Any other clause's frame, with what return_from_frame_slow would do after that test.
        result = sp[-1];
        --sp;
        OUT();
        if (return_from_other_frame(vm, result)) goto done;
        END_TEST();
        IN();
        DISPATCH();
      }
    }
    NEED(1);
    result = *--sp;
    OUT();
    if (return_from_frame(vm, result)) goto done;
    END_TEST();
    IN();
    DISPATCH();
  }
  OP(MakeClosure) {
    const std::uint32_t proto = Instruction(word).ab();
    const std::uint32_t count = Instruction(word).c();
    if (proto >= vm.prototypes.size()) internal_error("closure prototype outside the table");
    NEED(count);
    OUT();
    make_plain_closure(vm, proto, count);
    IN();
    DISPATCH();
  }
  OP(MakeTemplateClosure) {
    SLOW(make_template_closure(vm, consts, frame_constant_count(vm), Instruction(word).ab(),
                               Instruction(word).c(), err));
    DISPATCH();
  }
  OP(MakeList)
  OP(MakeVector) {
    OUT();
    make_seq(vm, Instruction(word).ab(), Instruction(word).op() == Opcode::MakeVector);
    IN();
    DISPATCH();
  }
  OP(MakeMap)
  OP(MakeSet) {
    SLOW(make_map_or_set(vm,
                         static_cast<std::size_t>(Instruction(word).ab()) *
                             (Instruction(word).op() == Opcode::MakeMap ? 2 : 1),
                         Instruction(word).op() == Opcode::MakeMap, err));
    DISPATCH();
  }
  OP(MakeVariant) {
    SLOW(make_variant(vm, Instruction(word).ab(), Instruction(word).c(), err));
    DISPATCH();
  }
  OP(MatchVariant) {
    NEED(1);
    const Variant* variant = heap_get_as<Variant>(vm.heap, sp[-1]);
    const bool holds =
        variant != nullptr &&
        variant->tag.word == VariantTag::make(Instruction(word).ab(), Instruction(word).c()).word;
    put_bool(sp - 1, holds);
    DISPATCH();
  }
  OP(VariantField) {
    NEED(1);
    const Variant* variant = heap_get_as<Variant>(vm.heap, sp[-1]);
    const std::uint32_t field = Instruction(word).a();
    sp[-1] = variant != nullptr && field < variant->fields.size() ? variant->fields[field]
                                                                  : Value::nil();
    DISPATCH();
  }
  OP(PushHandler) {
    SLOW(take(push_handler(vm, prototype_home(vm, vm.frames.back().prototype)
                                   .prototypes[vm.frames.back().prototype],
                           static_cast<std::uint32_t>(ip - code), Instruction(word).ab()),
              err));
    DISPATCH();
  }
  OP(HandlerSite) {
    const std::uint32_t at = Instruction(word).ab();
    const std::uint32_t skip = Instruction(word).c();
    if (skip != 0) {
      // The map made the first time this `with-handler` ran, its clauses being the same closures
      // every time: nothing they capture differs.
      const Value kept = consts[at];
      if (kept.tag == Tag::Object && heap_get_as<MapObject>(vm.heap, kept.as.key) != nullptr) {
        PUSH(kept);
        ip += skip;
      }
    } else {
      NEED(1);
      // The constant table the loop reads is this prototype's own.
      vm.prototypes[vm.frames.back().prototype].constants[at] = sp[-1];
    }
    DISPATCH();
  }
  OP(PopHandler) {
    if (!vm.handlers.empty()) vm.handlers.pop_back();
    DISPATCH();
  }
  OP(Perform)
  OP(PerformOp) {
    bool planned = false;
    {
      // A clause that resumes in tail position starts in place over the arguments
      // (perform_in_place), entered as an inline call is: its Resume comes back to these
      // registers.
      Value effect{};
      Spur operation = 0;
      InPlacePlan plan;
      const auto height = static_cast<std::size_t>(sp - stack_lo);
      const std::size_t argc = std::min<std::size_t>(Instruction(word).c(), height);
      if (!perform_operands(word, consts, frame_constant_count(vm), effect, operation)) {
        // perform() reports the malformed word.
      } else if (clause_captures(vm, operation)) {
        // A generator's yield: its clause is known to capture, straight from here.
        OUT();
        const bool captured = perform_capturing_named(vm, effect, operation, argc);
        IN();
        if (captured) DISPATCH();
      } else {
        planned = plan_in_place(vm, effect, operation, argc, height, plan);
      }
      if (planned) {
        Value* const args_at = sp - argc;
        RunState::InlineReturn* const record = run_state(vm).inline_top;
        if (args_at + plan.locals <= stack_hi && vm.frames.has_call_room() &&
            record != run_state(vm).inline_returns.end()) [[likely]] {
          const RunState::PrototypeView& view = prototype_view(vm, plan.prototype);
          while (sp < args_at + plan.locals)
            *sp++ = Value::nil();
          SAVE_IP();
          CallFrame& frame = vm.frames.push_unchecked();
          frame.kind = FrameKind::InPlace;
          frame.handler_index = plan.entry;
          frame.base = static_cast<std::uint32_t>(args_at - stack_lo);
          frame.prototype = plan.prototype;
          frame.closure = plan.clause;
          frame.arg_count = static_cast<std::uint8_t>(argc + 1);
          vm.handlers[plan.entry].active = 1;
          *record = {code, consts, ip, bp};
          run_state(vm).inline_top = record + 1;
          code = view.code;
          consts = view.constants;
          ip = code;
          bp = args_at;
          DISPATCH();
        }
      }
    }
    // A clause frame may be pushed; the loop goes on there without the end test. The start in
    // place is tried again there only if it failed for want of room here.
    SLOW(perform(vm, word, consts, frame_constant_count(vm), planned, err));
    DISPATCH();
  }
  OP(Resume) {
    if (Instruction(word).a() != 0) [[unlikely]] {
      // A clause's exit, before its Return: run in place, the clause ends without resuming, and
      // its `with-handler` form ends with its value (leave_in_place), as a captured clause's
      // return ends it. Anywhere else the Return that follows runs.
      if (vm.frames.back().kind != FrameKind::InPlace) DISPATCH();
      NEED(1);
      result = *--sp;
      OUT();
      if (return_from_frame(vm, result)) goto done;
      END_TEST();
      IN();
      DISPATCH();
    }
    // A clause the loop started in place (above) gives the perform its value, as
    // finish_in_place does: the registers the perform left come back, as at an inline return.
    // Counted frames are the top ones (rule 15), so a counted in-place frame on top is this one.
    RunState::InlineReturn* const record = run_state(vm).inline_top;
    if (record != run_state(vm).inline_returns.data() &&
        vm.frames.back().kind == FrameKind::InPlace &&
        stack_lo + vm.frames.back().base + 2 <= sp) [[likely]] {
      const CallFrame& top = vm.frames.back();
      if (top.handler_index < vm.handlers.size()) vm.handlers[top.handler_index].active = 0;
      INLINE_RETURN(record, stack_lo + top.base);
    }
    SLOW(resume(vm, err));
    DISPATCH();
  }
  OP(CallBuiltin) {
    // The builtin's fast entry first, when it has one for this count (rule 16).
    {
      const std::uint32_t index = Instruction(word).ab();
      const std::uint32_t argc = Instruction(word).c();
      if (index < BUILTIN_COUNT && run_state(vm).fast_forms) {
        const FastEntry& fast = FAST_ENTRIES[index];
        if (fast.entry != nullptr && fast.takes(argc) && sp >= stack_lo + argc) [[likely]] {
          if (fast.kind == FastEntryKind::Reads) {
            Value out;
            if (fast.entry(vm, sp - argc, argc, out)) [[likely]] {
              sp -= argc;
              *sp++ = out;
              DISPATCH();
            }
          } else {
            OUT();
            if (run_fast_allocating(vm, fast, argc)) [[likely]] {
              sp = st.top();
              DISPATCH();
            }
          }
        }
      }
    }
    // swap! of a closure (rule 19), which its fast entry declined: its store waits in a walk
    // frame while this run makes the call, as it makes any other. Tested here, past the entries,
    // so that nothing of it is kept across a reading entry's call.
    if (Instruction(word).ab() == BUILTIN_SWAP && Instruction(word).c() >= 2 &&
        sp >= stack_lo + Instruction(word).c() &&
        sp[1 - static_cast<std::ptrdiff_t>(Instruction(word).c())].tag == Tag::Object &&
        run_state(vm).fast_forms) {
      OUT();
      if (start_swap_call(vm, Instruction(word).c())) {
        IN();
        call_argc = Instruction(word).c() - 1u;
        call_tail = false;
        goto do_call;
      }
    }
    SLOW(take(call_native_from_stack(vm, Instruction(word).ab(), Instruction(word).c()), err));
    DISPATCH();
  }
  OP(Quot) {
    NEED(2);
    Value* const a = sp - 2;
    const Value* const b = sp - 1;
    // Zero and -1 (the smallest integer's quotient overflows) go to the builtin with every other
    // kind of operand, and it reports them.
    if (BOTH(a, b, Tag::Int) && b->as.integer != 0 && b->as.integer != -1) [[likely]] {
      put_int(a, a->as.integer / b->as.integer);
      --sp;
    } else {
      SLOW(take(call_native_from_stack(vm, Instruction(word).ab(), Instruction(word).c()), err));
    }
    DISPATCH();
  }
  OP(Mod) {
    NEED(2);
    Value* const a = sp - 2;
    const Value* const b = sp - 1;
    // The remainder takes the divisor's sign (floored). Zero and -1 go to the builtin as in Quot.
    if (BOTH(a, b, Tag::Int) && b->as.integer != 0 && b->as.integer != -1) [[likely]] {
      std::int64_t r = a->as.integer % b->as.integer;
      if (r != 0 && ((r < 0) != (b->as.integer < 0))) r += b->as.integer;
      put_int(a, r);
      --sp;
    } else {
      SLOW(take(call_native_from_stack(vm, Instruction(word).ab(), Instruction(word).c()), err));
    }
    DISPATCH();
  }

  // Internal words (vm/fused_words.def). On entry ip is one past the word, the sequence's second
  // word; a sequence of n words that runs whole leaves ip n - 1 words further.
  FUSED(LocLoc) {
    const Value* const x = bp + Instruction(word).a();
    const Value* const y = bp + Instruction(word).b();
    if (x < sp && y < sp && stack_hi - sp >= 2) [[likely]] {
      sp[0] = *x;
      sp[1] = *y;
      sp += 2;
      ++ip;
      DISPATCH();
    }
    UNFUSED(LocLoc, GetLocal);
  }

#define LOC_CONST_ARITH(NAME, BUILTIN_OVERFLOW)                                                    \
  FUSED(NAME) {                                                                                    \
    const Value* const x = bp + Instruction(word).a();                                             \
    const Value* const k =                                                                         \
        consts + (Instruction(word).b() | static_cast<std::uint32_t>(Instruction(word).c()) << 8); \
    std::int64_t r;                                                                                \
    if (x < sp && sp < stack_hi && BOTH(x, k, Tag::Int) &&                                         \
        !BUILTIN_OVERFLOW(x->as.integer, k->as.integer, &r)) [[likely]] {                          \
      put_int(sp, r);                                                                              \
      ++sp;                                                                                        \
      ip += 2;                                                                                     \
      DISPATCH();                                                                                  \
    }                                                                                              \
    UNFUSED(NAME, GetLocal);                                                                       \
  }
  LOC_CONST_ARITH(LocConstAdd, __builtin_add_overflow)
  LOC_CONST_ARITH(LocConstSub, __builtin_sub_overflow)
#undef LOC_CONST_ARITH
  // The same with a small integer kept in the word, as in `(- n 1)`: no constant to test.
#define LOC_IMM_ARITH(NAME, BUILTIN_OVERFLOW)                                                      \
  FUSED(NAME) {                                                                                    \
    const Value* const x = bp + Instruction(word).a();                                             \
    std::int64_t r;                                                                                \
    if (x < sp && sp < stack_hi && x->tag == Tag::Int &&                                           \
        !BUILTIN_OVERFLOW(x->as.integer, static_cast<std::int8_t>(Instruction(word).b()), &r))     \
        [[likely]] {                                                                               \
      put_int(sp, r);                                                                              \
      ++sp;                                                                                        \
      ip += 2;                                                                                     \
      DISPATCH();                                                                                  \
    }                                                                                              \
    UNFUSED(NAME, GetLocal);                                                                       \
  }
  LOC_IMM_ARITH(LocImmAdd, __builtin_add_overflow)
  LOC_IMM_ARITH(LocImmSub, __builtin_sub_overflow)
#undef LOC_IMM_ARITH

#define LOC_LOC_ARITH(NAME, BUILTIN_OVERFLOW)                                                      \
  FUSED(NAME) {                                                                                    \
    const Value* const x = bp + Instruction(word).a();                                             \
    const Value* const y = bp + Instruction(word).b();                                             \
    std::int64_t r;                                                                                \
    if (x < sp && y < sp && sp < stack_hi && BOTH(x, y, Tag::Int) &&                               \
        !BUILTIN_OVERFLOW(x->as.integer, y->as.integer, &r)) [[likely]] {                          \
      put_int(sp, r);                                                                              \
      ++sp;                                                                                        \
      ip += 2;                                                                                     \
      DISPATCH();                                                                                  \
    }                                                                                              \
    UNFUSED(NAME, GetLocal);                                                                       \
  }
  LOC_LOC_ARITH(LocLocAdd, __builtin_add_overflow)
  LOC_LOC_ARITH(LocLocSub, __builtin_sub_overflow)
  LOC_LOC_ARITH(LocLocMul, __builtin_mul_overflow)
#undef LOC_LOC_ARITH

  FUSED(LocConstTest) {
    const Value* const x = bp + Instruction(word).a();
    const Value* const k = consts + Instruction(word).b();
    if (x < sp && BOTH(x, k, Tag::Int)) [[likely]] {
      const bool holds = mask_holds(Instruction(word).c(), x->as.integer, k->as.integer);
      ip += 3;
      if (!holds) JUMP_BY(ip[-1].offset());
      DISPATCH();
    }
    UNFUSED(LocConstTest, GetLocal);
  }
  // The test of a local against a small integer constant kept in the word, as in `(< n 2)`:
  // the op byte names the comparison, and the branch goes forward (vm/fusion.cpp).
#define LOC_IMM_TEST(NAME, OP)                                                                     \
  FUSED(NAME) {                                                                                    \
    const Value* const x = bp + Instruction(word).a();                                             \
    if (x < sp && x->tag == Tag::Int) [[likely]] {                                                 \
      if (x->as.integer OP static_cast<std::int8_t>(Instruction(word).b()))                        \
        ip += 3;                                                                                   \
      else                                                                                         \
        ip += 3 + ip[2].offset();                                                                  \
      DISPATCH();                                                                                  \
    }                                                                                              \
    UNFUSED(NAME, GetLocal);                                                                       \
  }
  LOC_IMM_TEST(LocImmLt, <)
  LOC_IMM_TEST(LocImmLe, <=)
  LOC_IMM_TEST(LocImmGt, >)
  LOC_IMM_TEST(LocImmGe, >=)
  LOC_IMM_TEST(LocImmEq, ==)
  LOC_IMM_TEST(LocImmNotEq, !=)
#undef LOC_IMM_TEST
  FUSED(LocLocTest) {
    const Value* const x = bp + Instruction(word).a();
    const Value* const y = bp + Instruction(word).b();
    if (x < sp && y < sp && BOTH(x, y, Tag::Int)) [[likely]] {
      const bool holds = mask_holds(Instruction(word).c(), x->as.integer, y->as.integer);
      ip += 3;
      if (!holds) JUMP_BY(ip[-1].offset());
      DISPATCH();
    }
    UNFUSED(LocLocTest, GetLocal);
  }
#define CONST_ARITH(NAME, BUILTIN_OVERFLOW)                                                        \
  FUSED(NAME) {                                                                                    \
    const Value* const k = consts + Instruction(word).ab();                                        \
    std::int64_t r;                                                                                \
    if (sp > stack_lo && BOTH(sp - 1, k, Tag::Int) &&                                              \
        !BUILTIN_OVERFLOW(sp[-1].as.integer, k->as.integer, &r)) [[likely]] {                      \
      put_int(sp - 1, r);                                                                          \
      ++ip;                                                                                        \
      DISPATCH();                                                                                  \
    }                                                                                              \
    UNFUSED(NAME, LoadConst);                                                                      \
  }
  CONST_ARITH(ConstAdd, __builtin_add_overflow)
  CONST_ARITH(ConstSub, __builtin_sub_overflow)
#undef CONST_ARITH

  FUSED(ConstTest) {
    const Value* const k = consts + Instruction(word).ab();
    if (sp > stack_lo && BOTH(sp - 1, k, Tag::Int)) [[likely]] {
      const bool holds = mask_holds(Instruction(word).c(), sp[-1].as.integer, k->as.integer);
      --sp;
      ip += 2;
      if (!holds) JUMP_BY(ip[-1].offset());
      DISPATCH();
    }
    UNFUSED(ConstTest, LoadConst);
  }
  FUSED(Test) {
    if (sp >= stack_lo + 2 && BOTH(sp - 2, sp - 1, Tag::Int)) [[likely]] {
      const bool holds = mask_holds(Instruction(word).c(), sp[-2].as.integer, sp[-1].as.integer);
      sp -= 2;
      ++ip;
      if (!holds) JUMP_BY(ip[-1].offset());
      DISPATCH();
    }
    word = Instruction::make(comparison_of_mask(Instruction(word).c())).word;
    REDISPATCH();
  }
  FUSED(StoreJump) {
    // The stores of a recur: the new values are the top `count` values, the last one for the
    // first slot. All slots must lie below them, as each SetLocal would find.
    const std::uint32_t count = Instruction(word).c();
    if (sp >= stack_lo + count) [[likely]] {
      Value* const floor = sp - count;
      Value* const first = bp + Instruction(word).a();
      if (count == 1) {
        if (first < floor) [[likely]] {
          *first = *floor;
          sp = floor;
          ++ip;
          JUMP_BY(ip[-1].offset());
          DISPATCH();
        }
      } else if (count == 2) {
        Value* const second = bp + Instruction(word).b();
        if (first < floor && second < floor) [[likely]] {
          *first = sp[-1];
          *second = sp[-2];
          sp = floor;
          ip += 2;
          JUMP_BY(ip[-1].offset());
          DISPATCH();
        }
      } else {
        bool inside = first < floor;
        for (std::uint32_t i = 1; i < count; ++i)
          inside = inside && bp + ip[i - 1].a() < floor;
        if (inside) {
          *first = sp[-1];
          for (std::uint32_t i = 1; i < count; ++i)
            bp[ip[i - 1].a()] = sp[-1 - static_cast<std::ptrdiff_t>(i)];
          sp = floor;
          ip += count;
          JUMP_BY(ip[-1].offset());
          DISPATCH();
        }
      }
    }
    UNFUSED(StoreJump, SetLocal);
  }
  // A frame an inline call pushed ends straight into its slot 0, as the push and the Return
  // would end it (the Return's `bp < sp` holds: the local lies above bp).
  FUSED(LocalReturn) {
    const Value* const x = bp + Instruction(word).a();
    RunState::InlineReturn* const record = run_state(vm).inline_top;
    if (x < sp && record != run_state(vm).inline_returns.data()) [[likely]]
      INLINE_RETURN_BY(record, bp, *ir_to = *x);
    if (x < sp && sp < stack_hi) [[likely]] {
      *sp = *x;
      ++sp;
      ++ip;
      word = Instruction::make(Opcode::Return).word;
      goto op_Return;
    }
    UNFUSED(LocalReturn, GetLocal);
  }
  FUSED(KeyToLocal) {
    // `get` of the value on top and the key, as CallBuiltin would try its fast entry first (rule
    // 16); a keyword's entry in a map is read here, as a called keyword's is (rule 17). The value
    // goes to the local the SetLocal after it names, which must lie below the top as that word's
    // own test asks.
    Value* const x = bp + Instruction(word).c();
    if (sp > stack_lo && x < sp) [[likely]] {
      const Value& key = consts[Instruction(word).ab()];
      const MapObject* map = key.tag == Tag::Keyword && sp[-1].tag == Tag::Object
                                 ? heap_get_as<MapObject>(vm.heap, sp[-1].as.key)
                                 : nullptr;
      if (map != nullptr) [[likely]] {
        const Value* found = map->map.find(key, vm.flat_hints[key]);
        *x = found != nullptr ? *found : Value::nil();
        ip += 3;
        DISPATCH();
      }
      if (fast_read_into(vm, BUILTIN_GET, sp[-1], key, x)) {
        ip += 3;
        DISPATCH();
      }
    }
    UNFUSED(KeyToLocal, Dup);
  }
  FUSED(NthToLocal) {
    // `nth` of a local and a small position, as CallBuiltin would try its fast entry first (rule
    // 16); an element of a list or vector is read here. The value goes to the local the SetLocal
    // after it names; both locals must lie below the top, as the words' own tests ask.
    const Value* const v = bp + Instruction(word).a();
    Value* const x = bp + Instruction(word).c();
    if (v < sp && x < sp) [[likely]] {
      const std::uint32_t n = Instruction(word).b();
      const SeqObject* seq =
          v->tag == Tag::Object ? heap_get_as<SeqObject>(vm.heap, v->as.key) : nullptr;
      if (seq != nullptr) [[likely]] {
        *x = n < seq->items.size() ? seq->items[n] : Value::nil();
        ip += 3;
        DISPATCH();
      }
      if (fast_read_into(vm, BUILTIN_NTH, *v, Value::from_int(n), x)) {
        ip += 3;
        DISPATCH();
      }
    }
    UNFUSED(NthToLocal, GetLocal);
  }
  FUSED(GlobalCall) {
    // The cached closure of rule 13 is entered without the callee reaching the stack. The call
    // counts towards the poll as usual; when the count would reach the poll, the words run one
    // by one.
    const std::uint32_t index = Instruction(word).ab();
    const std::uint32_t argc = Instruction(word).c();
    // Threading fused only positions that existed, and the table never shrinks.
    RunState::CallCache& site = run_state(vm).call_site_of(ip + 1);
    if (CACHED_CALLEE(site, vm.globals[index], argc) &&
        run_state(vm).interrupt_countdown > 1 && sp >= stack_lo + argc) [[likely]] {
      const HeapKey key = vm.globals[index].as.key;
      ENTER_PLAIN(site, sp - argc, argc, key,
                  (--run_state(vm).interrupt_countdown, ++ip));
    }
    UNFUSED(GlobalCall, GetGlobalIndexed);
  }
  FUSED(LocalCall) {
    const Value* const f = bp + Instruction(word).a();
    const std::uint32_t argc = Instruction(word).c();
    RunState::CallCache& site = run_state(vm).call_site_of(ip + 1);
    if (f < sp && CACHED_CALLEE(site, *f, argc) && run_state(vm).interrupt_countdown > 1 &&
        sp >= stack_lo + argc) [[likely]] {
      const HeapKey key = f->as.key;
      ENTER_PLAIN(site, sp - argc, argc, key,
                  (--run_state(vm).interrupt_countdown, ++ip));
    }
    UNFUSED(LocalCall, GetLocal);
  }
  // A call of a local closure on a local, `(f i)`, and the same with one more local pushed
  // first, as in `(+ acc (f i))`: the argument is copied straight into the cached callee's first
  // local. Any other callee, or a call that would poll, makes the pushes and the general call,
  // as the words one by one would: none of them could fail before the call.
  FUSED(LocCall1) {
    const Value* const x = bp + Instruction(word).a();
    const Value* const f = bp + Instruction(word).b();
    if (x < sp && f < sp) [[likely]] {
      RunState::CallCache& site = run_state(vm).call_site_of(ip + 2);
      if (CACHED_CALLEE_OF_ONE(site, *f) && run_state(vm).interrupt_countdown > 1) [[likely]] {
        const HeapKey key = f->as.key;
        ENTER_PLAIN(site, sp, 1, key,
                    (*sp = *x, --run_state(vm).interrupt_countdown, ip += 2));
      }
      if (stack_hi - sp >= 2) {
        sp[0] = *x;
        sp[1] = *f;
        sp += 2;
        ip += 2;
        call_argc = 1;
        call_tail = false;
        goto do_call;
      }
    }
    UNFUSED(LocCall1, GetLocal);
  }
  // A captured value and a local, read in either order, and their sum, difference or product.
#define UPVAL_LOC(NAME, OP)                                                                        \
  FUSED(NAME) {                                                                                    \
    FRAME_CAPTURES(caps, cap_count, goto NAME##_first);                                            \
    if (Instruction(word).a() < cap_count) [[likely]] {                                            \
      const Value* const u = caps + Instruction(word).a();                                         \
      const Value* const x = bp + Instruction(word).b();                                           \
      std::int64_t r;                                                                              \
      if (x < sp && sp < stack_hi && BOTH(u, x, Tag::Int) &&                                       \
          arith_fits(OP, u->as.integer, x->as.integer, &r)) [[likely]] {                           \
        put_int(sp, r);                                                                            \
        ++sp;                                                                                      \
        ip += 2;                                                                                   \
        DISPATCH();                                                                                \
      }                                                                                            \
    }                                                                                              \
    NAME##_first:                                                                                  \
    /* The local was read first (fallback_fits in vm/fusion.hpp). */                               \
    if (Instruction(word).c() != 0) {                                                              \
      word = Instruction::make(Opcode::GetLocal, Instruction(word).b()).word;                      \
      goto op_GetLocal;                                                                            \
    }                                                                                              \
    UNFUSED(NAME, GetUpvalue);                                                                     \
  }
  UPVAL_LOC(UpvalLocAdd, 0)
  UPVAL_LOC(UpvalLocSub, 1)
  UPVAL_LOC(UpvalLocMul, 2)
  UPVAL_LOC(UpvalLocSubReversed, 3)
#undef UPVAL_LOC
  FUSED(VariantTest) {
    if (sp > stack_lo) [[likely]] {
      const Variant* variant = heap_get_as<Variant>(vm.heap, sp[-1]);
      const bool holds =
          variant != nullptr &&
          variant->tag.word == VariantTag::make(Instruction(word).ab(), Instruction(word).c()).word;
      --sp;
      ++ip;
      if (!holds) JUMP_BY(ip[-1].offset());
      DISPATCH();
    }
    UNFUSED(VariantTest, MatchVariant);
  }
  // A captured value and the value on top: their sum, difference or product.
#define UPVAL_ARITH(NAME, OP)                                                                      \
  FUSED(NAME) {                                                                                    \
    FRAME_CAPTURES(caps, cap_count, UNFUSED(NAME, GetUpvalue));                                    \
    if (Instruction(word).a() < cap_count) [[likely]] {                                            \
      const Value* const u = caps + Instruction(word).a();                                         \
      std::int64_t r;                                                                              \
      if (sp > stack_lo && BOTH(sp - 1, u, Tag::Int) &&                                            \
          arith_fits(OP, sp[-1].as.integer, u->as.integer, &r)) [[likely]] {                       \
        put_int(sp - 1, r);                                                                        \
        ++ip;                                                                                      \
        DISPATCH();                                                                                \
      }                                                                                            \
    }                                                                                              \
    UNFUSED(NAME, GetUpvalue);                                                                     \
  }
  UPVAL_ARITH(UpvalAdd, 0)
  UPVAL_ARITH(UpvalSub, 1)
  UPVAL_ARITH(UpvalMul, 2)
#undef UPVAL_ARITH

  FUSED(IntLoop) {
    // A whole loop (vm/fusion.hpp, LoopShape). ip stays one past the head while it runs.
    LoopShape shape;
    std::memcpy(static_cast<void*>(&shape), code + (word >> 8), sizeof shape);
    const std::uint32_t operands = 2 + 2 * static_cast<std::uint32_t>(shape.count);
    const std::int64_t* from[LoopShape::kMaxOperands];
    std::int64_t* to[LoopShape::kMaxCount];
    bool fits = true;
    for (std::uint32_t i = 0; i < operands; ++i) {
      const Value* v =
          (shape.is_const >> i) & 1 ? consts + shape.operand[i] : bp + shape.operand[i];
      fits = fits && ((shape.is_const >> i) & 1 || v < sp) && v->tag == Tag::Int;
      from[i] = &v->as.integer;
    }
    for (std::uint32_t e = 0; e < shape.count; ++e) {
      Value* v = bp + shape.store[e];
      fits = fits && v < sp && v->tag == Tag::Int;
      to[e] = &v->as.integer;
    }
    if (fits) [[likely]] {
      // The poll's count stays in a register while the loop runs: the machine's record is
      // written back wherever the loop ends.
      std::uint32_t countdown = run_state(vm).interrupt_countdown;
      for (;;) {
        if (!mask_holds(shape.mask, *from[0], *from[1])) {
          run_state(vm).interrupt_countdown = countdown;
          ip += shape.exit;
          DISPATCH();
        }
        // Unrolled, so that the values stay in registers; the tests of count and op go the same
        // way every time.
        const std::uint32_t count = shape.count;
        std::int64_t r0 = 0;
        std::int64_t r1 = 0;
        std::int64_t r2 = 0;
        bool overflow = loop_op(shape.op[0], *from[2], *from[3], r0);
        if (count > 1) overflow |= loop_op(shape.op[1], *from[4], *from[5], r1);
        if (count > 2) overflow |= loop_op(shape.op[2], *from[6], *from[7], r2);
        // The words one by one report the overflow where it happens.
        if (overflow) [[unlikely]] {
          run_state(vm).interrupt_countdown = countdown;
          break;
        }
        // In the stores' own order: the last value first.
        if (count > 2) *to[2] = r2;
        if (count > 1) *to[1] = r1;
        *to[0] = r0;
        // The backward jump to the head, and its count towards the poll.
        if (--countdown == 0) [[unlikely]] {
          run_state(vm).interrupt_countdown = 0;
          --ip;
          OUT();
          if (poll_failed(vm, err)) goto fail;
          IN();
          DISPATCH();
        }
      }
    }
    word = shape.fallback;
    REDISPATCH();
  }

  END_DISPATCH()

do_call : {
  POLL();
  NEED(call_argc + 1);
  // A keyword called on a map or record reads the field where the arguments lie (rule 17).
  if (sp[-1].tag == Tag::Keyword && call_argc - 1u < 2u && run_state(vm).fast_forms) [[unlikely]] {
    Value* const target = sp - 1 - call_argc;
    const Value fallback = call_argc == 2 ? target[1] : Value::nil();
    *target = keyword_lookup(vm, sp[-1].as.spur, *target, fallback);
    sp = target + 1;
    DISPATCH();
  }
  // The callee's closure, looked up once (nothing below allocates before it is used).
  const Closure* clo = nullptr;
  {
    // The common call: a closure whose first clause takes exactly these arguments as plain
    // parameters. The new frame's state is set up here directly; everything else goes through
    // enter_closure.
    const Value* const f = sp - 1;
    RunState::CallCache& site = run_state(vm).call_site_of(ip);
    if (!call_tail && CACHED_CALLEE(site, *f, call_argc)) [[likely]] {
      const HeapKey key = f->as.key;
      ENTER_PLAIN(site, sp - 1 - call_argc, call_argc, key, (void)0);
    }
    clo = f->tag == Tag::Object ? live_closure(vm.heap, f->as.key) : nullptr;
    if (clo != nullptr && !call_tail && !clo->function.empty()) [[likely]] {
      const FunctionClause& clause = clo->function.clauses()[0];
      if (!clause.is_variadic && clause.arity == call_argc && !clause.has_guard &&
          clause.patterns.empty() && clause.body_prototype < run_state(vm).prototype_views.size() &&
          run_state(vm).fast_forms) {
        const std::uint32_t proto = clause.body_prototype;
        const HeapKey key = f->as.key;
        run_state(vm).call_sites_filled = true;
        site.key = key_bits(key);
        site.key_of_one = call_argc == 1 ? site.key : 0;
        site.proto = proto;
        site.argc = call_argc;
        const RunState::PrototypeView& view = run_state(vm).prototype_views[proto];
        // A call whose argument is computed into place needs room for it in any case.
        site.view = {view.code, view.constants, std::max(view.local_count, call_argc)};
        site.captures = clo->captures.data();
        site.capture_count = static_cast<std::uint32_t>(clo->captures.size());
        ENTER_PLAIN(site, sp - 1 - call_argc, call_argc, key, (void)0);
      }
      // Patterns, or a first clause that does not take these arguments (rule 18).
      if (run_state(vm).fast_forms) {
        Value* const args = sp - 1 - call_argc;
        const FunctionClause* const chosen =
            select_in_place(vm, clo->function.clauses(), args, call_argc, sp, stack_hi, false);
        if (chosen != nullptr) {
          const std::uint32_t proto = chosen->body_prototype;
          const RunState::PrototypeView& view = run_state(vm).prototype_views[proto];
          const HeapKey key = f->as.key;
          ENTER_VIEW(view, proto, args, call_argc, view.local_count, key,
                     (std::copy(sp, sp + view.local_count, args)), (void)0);
        }
      }
    }
    // A clause of the innermost entry resuming a continuation that copied nothing (a
    // generator's, once per yield): the boundary frame goes on here and its code is entered as
    // the inline call enters a closure's, the argument left in place as the perform's value.
    // Anything else, or no room, takes resume_record, which makes the same tests and more.
    Continuation* k = nullptr;
    if (clo == nullptr && call_argc == 1 && f->tag == Tag::Object &&
        live_continuation(vm.heap, f->as.key, k) != nullptr && k->bare != 0 && k->resumed == 0 &&
        k->crosses_native == 0 && !vm.handlers.empty() &&
        vm.handlers.back().serial == k->entry_serial && vm.handlers.back().active != 0 &&
        vm.frames.has_call_room() &&
        has_index(run_state(vm).prototype_views, k->handler_frame_prototype) &&
        run_state(vm).last_boundary_code != nullptr &&
        run_state(vm).last_boundary_key ==
            (static_cast<std::uint64_t>(k->handler_frame_prototype) << 32 | k->stop_ip)) {
      const RunState::PrototypeView& view =
          run_state(vm).prototype_views[k->handler_frame_prototype];
      if (k->handler_frame_ip >= view.code_size + view.patched) [[unlikely]]
        internal_error("instruction pointer past the end of the code");
      HandlerEntry& e = vm.handlers.back();
      SAVE_IP();
      --sp;
      const auto n = static_cast<std::uint32_t>(sp - 1 - stack_lo);
      k->resumed = 1;
      e.active = 0;
      CallFrame& boundary = vm.frames.push_unchecked();
      boundary.kind = FrameKind::Boundary;
      boundary.stop_ip = k->stop_ip;
      boundary.saved_height = n;
      boundary.handler_index = static_cast<std::uint32_t>(vm.handlers.size() - 1);
      boundary.ip = k->handler_frame_ip;
      boundary.base = e.frame_base;
      boundary.prototype = k->handler_frame_prototype;
      boundary.closure = k->handler_frame_closure;
      // Resumed, it holds nothing more (release_copies).
      k->handler_frame_closure = HeapKey{};
      // A further perform handled by the entry captures from this resumption.
      e.stack_height = n;
      e.frame_count = static_cast<std::uint32_t>(vm.frames.size());
      code = run_state(vm).last_boundary_code;
      consts = view.constants;
      ip = code + boundary.ip;
      bp = stack_lo + boundary.base;
      // The frame is not counted (rule 15): the count ends here, as at a call out.
      run_state(vm).inline_top = run_state(vm).inline_returns.data();
      DISPATCH();
    }
  }
  callee = *--sp;
  OUT();
  if (clo != nullptr) [[likely]] {
    // Only swap!'s call is made with a walk frame running (rule 19).
    const CallSite site = vm.frames.back().kind == FrameKind::Walk ? CallSite::Walk
                          : call_tail                               ? CallSite::CompiledTail
                                                                    : CallSite::Compiled;
    const bool ok = take(enter_closure(vm, callee.as.key,
                                       static_cast<std::uint32_t>(st.size() - call_argc),
                                       call_argc, site, clo),
                         err);
    if (!ok) goto fail;
    IN();
    DISPATCH();
  }
  // A clause resuming its continuation, once per yield of a generator.
  if (call_argc == 1 && callee.tag == Tag::Object && !st.empty()) {
    Continuation* k = nullptr;
    if (live_continuation(vm.heap, callee.as.key, k) != nullptr) {
      const Value v = st.back();
      st.pop_back();
      if (!take(resume_record(vm, callee.as.key, *k, v), err)) goto fail;
      IN();
      DISPATCH();
    }
  }
  switch (call_other(vm, callee, call_argc, call_tail, result, err)) {
  case CallOutcome::Failed:
    goto fail;
  case CallOutcome::Finished:
    goto done;
  case CallOutcome::Continue:
    break;
  }
  // A native tail call returned from the caller's frame.
  if (call_tail && callee.tag == Tag::NativeFn) END_TEST();
  IN();
  DISPATCH();
}

invalid_op : {
  // Everything here is cold; the machine is synchronised first (ip just past the word).
  OUT();
  const std::uint32_t bad_word = word;
  const std::uint32_t at = vm.frames.back().ip - 1;
  if (bad_word == kStopWord && vm.frames.back().kind == FrameKind::Boundary &&
      at == vm.frames.back().stop_ip) {
    // A boundary frame reached its stop point: it ends before that instruction runs, and the
    // value on top of the stack goes to the call that started the resumption.
    vm.frames.back().ip = at;
    if (st.empty()) {
      err = VmError::stack_underflow();
      goto fail;
    }
    result = st.back();
    st.pop_back();
    const CallFrame frame = vm.frames.back();
    vm.frames.pop_back();
    st.truncate(frame.has_saved_height() ? frame.saved_height : frame.base);
    if (frame.has_handler_index() && frame.handler_index < vm.handlers.size())
      end_resumption(vm, frame.handler_index);
    if (vm.frames.empty()) goto done;
    st.push_back(result);
    END_TEST();
    IN();
    DISPATCH();
  }
  if (bad_word == kWalkWord && vm.frames.back().kind == FrameKind::Walk && at == 0) {
    // A builtin's walk frame: a callback returned into it, or it has just been pushed.
    if (!walk_step(vm, err)) goto fail;
    IN();
    DISPATCH();
  }
  if (bad_word == kTrapWord && is_trap(vm, vm.frames.back().prototype, at))
    internal_error("malformed code: an operand or jump outside its table, or no final return");
  if (bad_word == kInvalidMarkWord) {
    // The threaded form's stand-in for a compiled word with a fused op byte: report that byte.
    const std::uint32_t proto = vm.frames.back().prototype;
    if (proto < vm.prototypes.size()) {
      const std::vector<Instruction>& words = prototype_home(vm, proto).prototypes[proto].code;
      if (at < words.size()) {
        err = VmError::invalid_opcode(words[at].op_byte());
        goto fail;
      }
    }
  }
  err = VmError::invalid_opcode(Instruction(bad_word).op_byte());
  goto fail;
}

finish_at_depth:
  // Reached with the machine synchronised. Either the root frame returned, or an unwind cut it
  // away and the stacks now belong to the run the unwind landed in.
  if (run_state(vm).runs.back().cut) return std::unexpected(cut_run_error());
  if (st.empty()) {
    err = VmError::stack_underflow();
    goto fail;
  }
  result = st.back();
  st.pop_back();
  if (run.feed != nullptr && run.feed->next(result)) {
    IN();
    DISPATCH();
  }
  if (run.kind == RunKind::Guard) {
    st.truncate(run.stack_height);
    if (run.handler_count < vm.handlers.size()) vm.handlers.resize(run.handler_count);
  }
  return result;

done:
  // Reached with the machine synchronised.
  if (run_state(vm).runs.back().cut) return std::unexpected(cut_run_error());
  if (run.feed != nullptr && run.feed->next(result)) {
    IN();
    DISPATCH();
  }
  if (run.kind == RunKind::Guard) {
    st.truncate(run.stack_height);
    if (run.handler_count < vm.handlers.size()) vm.handlers.resize(run.handler_count);
  }
  return result;

fail:
  // Reached with the machine synchronised (FAIL, SLOW and the call paths write ip and the stack
  // top back before they can fail). A cut run offers nothing: its stacks are gone. A guard offers
  // only to the handlers it installed itself.
  if (run_state(vm).runs.back().cut) {
    run_state(vm).refused_handler_end.reset();
    return std::unexpected(std::move(err));
  }
  if (run.kind == RunKind::Guard && !guard_takes(vm, run, err)) {
    run_state(vm).refused_handler_end.reset();
    // An optic walk inside the guard answers its callback's error, as its nested call would.
    if (!optic_walk_takes_error(vm, run.frame_depth, err)) return std::unexpected(std::move(err));
    IN();
    DISPATCH();
  }
  if (std::optional<std::uint32_t> end =
          std::exchange(run_state(vm).refused_handler_end, std::nullopt)) {
    // A refused `with-handler` is offered from its end, so that a resumption gives the form its
    // value; an error nothing takes over is still located at the handler.
    CallFrame& frame = vm.frames.back();
    const std::uint32_t at = frame.ip;
    const std::size_t frames = vm.frames.size();
    frame.ip = *end;
    if (!raise_runtime_error(vm, err)) {
      if (vm.frames.size() == frames) vm.frames.back().ip = at;
      if (!optic_walk_takes_error(vm, run.frame_depth, err)) return std::unexpected(std::move(err));
    }
    IN();
    DISPATCH();
  }
  // An error nothing took over goes back to the optic engine whose callback it ended, if any:
  // that engine may drop it and go on, as it does with a failed nested call.
  if (!raise_runtime_error(vm, err) &&
      !optic_walk_takes_error(vm, run.frame_depth, err))
    return std::unexpected(std::move(err));
  // The program took the error over; the loop goes on where the offer left the machine.
  IN();
  DISPATCH();

#undef SAVE_IP
#undef SYNC
#undef OUT
#undef IN
#undef LOAD_FRAME
#undef FAIL
#undef NEED
#undef PUSH
#undef POLL
#undef END_TEST
#undef JUMP
#undef SLOW
#undef BOTH
#undef CACHED_CALLEE
#undef CACHED_CALLEE_OF_ONE
#undef FRAME_CAPTURES
#undef ENTER_PLAIN
#undef ENTER_VIEW
#undef INLINE_RETURN
#undef INLINE_RETURN_BY
#undef JUMP_BY
#undef UNFUSED
#undef FUSED
#undef REDISPATCH
#undef DISPATCH
#undef OP
#undef BEGIN_DISPATCH
#undef END_DISPATCH
}

} // namespace quorvex::machine
