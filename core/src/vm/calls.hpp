// The calls' own header: clause selection and frame entry (the common case inline for the run
// loop), calls of everything that is not a closure, returns, nested runs and the native calls of
// compiled code. Only the machine's sources include it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "value/heap.hpp"
#include "vm/code_table.hpp"
#include "vm/run_loop.hpp"

namespace quorvex::machine {

// What a run whose root frame was cut away answers its native caller. Never shown: the run the
// unwind landed in drops it (see RunRecord::cut).
VmError cut_run_error();

// After a native call made by the innermost run came back: whether an unwind cut away the runs
// it started. Then the native's answer is dropped; the innermost run continues when the unwind
// landed in it (answers false and clears the flag), or ends as cut as well (answers true).
bool native_call_was_cut(Vm& vm);

// Who is calling a closure: compiled code (Call, TailCall) or native code / effect handling.
// They differ in the error for a call that no clause's arity fits and in frame reuse.
// A walk's callback (Walk) is refused with the texts of a native's call, but it runs in the
// calling run, so an error that ends its clause guard is offered at it as at a compiled call.
enum class CallSite : std::uint8_t { Compiled, CompiledTail, Native, Walk };

// The step of the walk frame on top (start_walk in vm.hpp), reached with the machine
// synchronised: takes the answer of the call that returned into it, then pushes the next call's
// frame, or pops the walk frame and pushes the builtin's value. On failure `err` says why: an
// error of the builtin's own with the walk frame gone, or an error starting the call with the
// walk frame on top, waiting for the answer a resumption would give.
bool walk_step(Vm& vm, VmError& err);

// `(swap! a f x ...)` from compiled code, its `argc` arguments on top of the synchronised stack,
// when f is a closure and a a live atom: the arguments become the locals of a walk frame that
// waits for f's answer to store it, with f's own call (the callee above a's value and x ...)
// pushed above it, ready for the loop to make as compiled code would (with the texts of a
// native's call for a refusal, CallSite::Walk). Answers false, having changed nothing, for any
// other call or when either stack lacks the room.
bool start_swap_call(Vm& vm, std::uint32_t argc);

// The step of an optic walk frame on top (vm/optic_walks.cpp), as walk_step's: hands the answer
// (or the error delivered by optic_walk_takes_error) back to the engine on its fiber, and makes
// the engine's next call or ends the walk with the engine's value or error.
bool optic_walk_step(Vm& vm, VmError& err);

// For a run ending with `err`, which no handler took over: when an optic walk frame lies among
// the run's frames (at `frame_depth` or above), the innermost one takes the error as the answer
// of the call it was waiting for, as an engine running a nested callback would: the frames above
// it are cut and it steps next. Answers false, changing nothing, when there is none.
bool optic_walk_takes_error(Vm& vm, std::uint32_t frame_depth, VmError& err);

// The interrupt hook's answer for an optic engine polling on its fiber: the hook (host code) runs
// on the machine's own stack.
std::optional<VmError> poll_interrupt_off_fiber(Vm& vm);

// Unwinds and frees every optic walk's fiber; for a machine being destroyed.
void end_optic_walks(Vm& vm);

// Whether a return into a frame of this kind only reloads its registers: a plain frame, or a walk
// frame (whose code's first word then takes the answer). One test of two bits, as cheap as the
// test for plain frames alone on the hottest return.
[[gnu::always_inline]] inline bool returns_plainly_into(FrameKind kind) {
  static_assert(static_cast<std::uint8_t>(FrameKind::Normal) == 0 &&
                static_cast<std::uint8_t>(FrameKind::Walk) == 4 &&
                static_cast<std::uint8_t>(FrameKind::Boundary) == 1 &&
                static_cast<std::uint8_t>(FrameKind::InPlace) == 2 &&
                static_cast<std::uint8_t>(FrameKind::AbortOnly) == 3);
  return (static_cast<std::uint8_t>(kind) & 3) == 0;
}

// Whether a clause accepts argc arguments.
inline bool arity_fits(const FunctionClause& clause, std::uint32_t argc) {
  return clause.is_variadic ? clause.arity <= argc : clause.arity == argc;
}

// The arguments already are the first local slots: plain parameters in order, no rest parameter.
inline bool is_direct_form(const FunctionClause& clause) {
  if (clause.is_variadic) return false;
  for (std::size_t i = 0; i < clause.patterns.size(); ++i) {
    if (!clause.patterns[i].is_bind_of(static_cast<std::uint8_t>(i))) return false;
  }
  return true;
}

// The closure behind a key, when it is a live closure; the run loop's inline form of
// heap_get_as<Closure>.
[[gnu::always_inline]] inline const Closure* live_closure(const Heap& h, HeapKey k) {
  if (k.index >= h.slots.size()) return nullptr;
  const HeapSlot& slot = h.slots[k.index];
  if (slot.version != k.version || (k.version & 1) == 0) return nullptr;
  return slot.entry.object.get_if<Closure>();
}

// The error of a call past the frame limit; it ends every run in progress.
VmError frame_limit_error(Vm& vm);

// Grows the stacks to room for `values` more values and `frames` more frames. Where a collection
// may run, a buffer that cannot grow is answered with a full collection and a second try, with
// `closure` (a callee the caller may hold off the stack; none when its version is 0), the
// prototype `pinned` (kNoPin: none) and `held` rooted for it. For the call path, before it
// pushes anything: whatever else the caller works from must be reachable from the roots.
inline constexpr std::uint32_t kNoPin = 0xFFFFFFFFu;
[[gnu::cold, gnu::noinline]] void grow_stacks_for_call(Vm& vm, std::size_t values,
                                                       std::size_t frames, HeapKey closure,
                                                       std::uint32_t pinned = kNoPin,
                                                       std::span<const Value> held = {});

// Makes sure of room for `values` more values and, below the frame limit, one more frame
// (grow_stacks_for_call when there is none).
[[gnu::always_inline]] inline void make_call_room(Vm& vm, std::size_t values, bool frame,
                                                  HeapKey closure) {
  const bool frame_short = frame && vm.frames.full() && vm.frames.size() < kMaxFrames;
  if (vm.stack.capacity() - vm.stack.size() < values || frame_short) [[unlikely]]
    grow_stacks_for_call(vm, values, frame_short ? 1 : 0, closure);
}

// Pushes a new frame, refusing past the frame limit.
[[gnu::always_inline]] inline std::expected<void, VmError> push_frame(Vm& vm,
                                                                      const CallFrame& frame) {
  if (vm.frames.size() >= kMaxFrames) [[unlikely]]
    return std::unexpected(frame_limit_error(vm));
  if (vm.frames.full()) [[unlikely]]
    grow_stacks_for_call(vm, 0, 1, frame.closure, frame.prototype);
  vm.frames.push_back(frame);
  return {};
}

// Removes the handler entries installed by the frame about to be replaced by a tail call.
void drop_handlers_of_top_frame(Vm& vm);

// Clause selection in place, for clauses without guards whose patterns need no allocation and
// raise no error: the first clause that accepts the argc arguments at args[..] and whose
// patterns match them, with its body's locals written at locals[0 ..) (room checked against
// `limit`); a variadic clause, whose rest parameter must be a name or `_`, only `rest_allowed`,
// its rest list left for the caller to make. Answers nullptr, having written nothing below
// `locals`, where the general selection must decide: it then answers from the start, with the
// same errors as ever.
const FunctionClause* select_in_place(const Vm& vm, std::span<const FunctionClause> clauses,
                                      const Value* args, std::uint32_t argc, Value* locals,
                                      const Value* limit, bool rest_allowed);

// Clause selection for everything but the common case below: guards, patterns, rest parameters,
// and calls that no clause accepts.
std::expected<void, VmError> enter_closure_slow(Vm& vm, HeapKey closure, std::uint32_t base,
                                                std::uint32_t argc, CallSite site);

// Selects the clause of the closure at `closure` for the argc arguments at stack[base ..] and
// starts its body: a new frame (Compiled, Native) or the reused top frame (CompiledTail). On
// failure the arguments are gone from the stack, whether no clause was selected or a pattern or
// guard failed with an error: a program that resumes past the error sees no stray arguments.
//
// The common case is inline: the first clause that fits is plain, so the arguments already are
// its first local slots, and nothing is allocated. `clo` is the closure's payload when the caller
// has looked it up already.
[[gnu::always_inline]] inline std::expected<void, VmError>
enter_closure(Vm& vm, HeapKey closure, std::uint32_t base, std::uint32_t argc, CallSite site,
              const Closure* clo = nullptr) {
  if (clo == nullptr) clo = live_closure(vm.heap, closure);
  if (clo == nullptr) [[unlikely]] {
    vm.stack.truncate(base);
    return std::unexpected(VmError::not_callable());
  }
  for (const FunctionClause& clause : clo->function.clauses()) {
    if (!arity_fits(clause, argc)) continue;
    if (clause.has_guard || !is_direct_form(clause)) break;
    const std::uint32_t body = clause.body_prototype;
    const std::uint32_t k = local_count_of(vm, body);
    ValueStack& st = vm.stack;
    if (site == CallSite::CompiledTail) {
      if (vm.frames.empty()) [[unlikely]]
        return std::unexpected(VmError::stack_underflow());
      if (!vm.handlers.empty()) drop_handlers_of_top_frame(vm);
      CallFrame& top = vm.frames.back();
      const std::uint32_t to = top.base;
      const std::uint32_t moved = argc < k ? argc : k;
      for (std::uint32_t i = 0; i < moved; ++i)
        st[to + i] = st[base + i];
      st.truncate(to + moved);
      if (moved < k) {
        make_call_room(vm, k - moved, false, closure);
        st.push_nils(k - moved);
      }
      top.prototype = body;
      top.ip = 0;
      top.closure = closure;
      top.arg_count = static_cast<std::uint8_t>(argc);
      return {};
    }
    // The callee may be held nowhere else (the run loop has popped it): room for the locals and
    // the frame is made while it is rooted, before anything is pushed.
    make_call_room(vm, argc < k ? k - argc : 0, true, closure);
    if (argc < k) st.push_nils(k - argc);
    CallFrame frame;
    frame.base = base;
    frame.prototype = body;
    frame.closure = closure;
    frame.arg_count = static_cast<std::uint8_t>(argc);
    return push_frame(vm, frame);
  }
  return enter_closure_slow(vm, closure, base, argc, site);
}

// The closure call of native code and effect handling: pushes the arguments, selects a clause and
// pushes its frame; the caller runs the loop. On failure nothing it pushed is left.
std::expected<void, VmError> call_closure(Vm& vm, HeapKey closure, std::span<const Value> args);

// Runs a prototype to its return in a nested run (guards): the `count` values at
// stack[args_at ..] are copied above the stack as its first locals, padded with nil to the
// prototype's own local count. Errors come back unoffered; the stacks are cut back on failure.
std::expected<Value, VmError> run_nested(Vm& vm, std::uint32_t prototype, HeapKey closure,
                                         std::uint32_t args_at, std::uint32_t count);

// The native call of compiled code: moves argc arguments off the stack, calls native `index` with
// collection held off, pushes the result.
std::expected<void, VmError> call_native_from_stack(Vm& vm, std::uint16_t index,
                                                    std::uint32_t argc);

// The builtin table's row of `conj`, whose commonest call the machine runs without a native call.
std::uint16_t builtin_conj_row();

// Calls of keywords, natives, vectors, sets, maps and continuations with argc arguments below the
// (already popped) callee. Closures go through enter_closure. With `tail`, a native callee returns
// from the current frame; the answer is then the run's final value when no frame is left.
struct OtherCallResult {
  bool finished = false; // the call emptied the frame stack; `value` ends the run
  Value value;
};
std::expected<OtherCallResult, VmError> call_non_closure(Vm& vm, Value callee, std::uint32_t argc,
                                                         bool tail);

// The value of a keyword applied to a target: a map entry under the keyword or a variant field
// of that name; `fallback` otherwise.
Value keyword_lookup(const Vm& vm, Spur keyword, const Value& target, const Value& fallback);

// Returns through a frame that carries a handler index or an abort target.
bool return_from_frame_slow(Vm& vm, Value result);
// return_from_frame_slow for a Normal frame once return_into_resumption has answered false.
bool return_from_other_frame(Vm& vm, Value result);

// Leaves the top frame with `result` as Return does. Answers true when no frame is left (the run
// is then over with `result`, which is not pushed).
[[gnu::always_inline]] inline bool return_from_frame(Vm& vm, Value result) {
  const CallFrame& top = vm.frames.back();
  if (top.has_handler_index() || top.abort_to.present()) [[unlikely]]
    return return_from_frame_slow(vm, result);
  const std::uint32_t base = top.base;
  vm.frames.pop_back();
  vm.stack.truncate(base);
  if (vm.frames.empty()) return true;
  vm.stack.push_back(result);
  return false;
}

// The allocation of a rest list from the stack values [from, from + count): a new list object.
// May collect; the values stay on the stack meanwhile.
std::expected<Value, VmError> make_rest_list(Vm& vm, std::uint32_t from, std::uint32_t count);

} // namespace quorvex::machine
