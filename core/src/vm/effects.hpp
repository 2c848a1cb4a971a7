// The effects' own header: handler entries, performs, continuations and the returns of handler
// clauses, as the run loop and the calls use them. Only the machine's sources include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "vm/run_loop.hpp"

namespace quorvex::machine {

// Effect instructions.
std::expected<void, VmError> push_handler(Vm& vm, const Prototype& proto, std::uint32_t ip,
                                          std::uint16_t constant);
// Resolves the global a symbol constant names to an effect id; `key`, when given, receives the
// effect object's key.
std::expected<EffectId, VmError> resolve_effect_symbol(const Vm& vm, const Value& constant,
                                                       HeapKey* key = nullptr);
// The effect id of the global `name` when it holds an effect; resolve_effect_symbol tells why not.
inline std::optional<EffectId> bound_effect(const Vm& vm, Spur name) {
  const std::optional<std::uint32_t> slot = vm.find_global(name);
  if (!slot || *slot >= vm.globals.size()) return std::nullopt;
  const Effect* effect = heap_get_as<Effect>(vm.heap, vm.globals[*slot]);
  if (effect == nullptr) return std::nullopt;
  return effect->id;
}
std::expected<void, VmError> resume_continuation(Vm& vm, HeapKey continuation, Value value);
// resume_continuation once the record of `continuation` is found; its key roots it (and the
// value) for the collection a resumption that finds no memory makes before trying once more.
std::expected<void, VmError> resume_record(Vm& vm, HeapKey continuation, Continuation& record,
                                           Value value);
// The position of the handler entry with that serial, searched from the top.
std::optional<std::size_t> find_handler_entry(const Vm& vm, std::uint64_t serial);
// Copies the computation above handler entry `index` (values, frames, and the entries installed
// at or above its level, whose first position goes to `first_saved`) into a new continuation
// object, resumable or not. May collect; leaves the stacks as they are, but an entry below whose
// resumption it saves is busy until that resumption goes on (Continuation::outer_entries).
HeapKey capture_continuation(Vm& vm, std::size_t index, bool resumable, std::size_t& first_saved);
// Puts back what a capture from entry `index` took once the stacks were cut to that entry, for a
// clause that could not be called: the stacks stand as at the perform, the entry is free again
// and the continuation can never be resumed.
void undo_capture(Vm& vm, HeapKey continuation, std::size_t index);
// Whether an error is the one that carries a pending perform out of a run that cannot handle it,
// to be performed again by the run that holds its handler.
inline bool carries_pending_perform(const Vm& vm, const VmError& e) {
  return run_state(vm).pending_perform && e.kind == VmErrorKind::UnhandledEffect &&
         e.crossed_native && e.number == run_state(vm).pending_perform->effect;
}
// Whether a handler entry installed with that frame count lies outside the innermost run, in
// frames below the native function (or the clause selection) that started it.
inline bool outside_current_run(const Vm& vm, std::uint32_t frame_count) {
  return !run_state(vm).runs.empty() && frame_count <= run_state(vm).runs.back().frame_depth;
}
// Gives entry `index`, whose resumption has ended (its boundary frame returned or was cut away),
// back to the clause that resumed it: the entry is busy again, at the heights its clause captured
// from.
void end_resumption(Vm& vm, std::size_t index);
// end_resumption for many entries at once, given as (serial, position) pairs (reordered).
void end_resumptions(Vm& vm, std::vector<std::pair<std::uint64_t, std::uint32_t>>& ended);
// Ends the top frame, a clause run in place (FrameKind::InPlace), with `result` as the value of
// the perform it handled; its entry is free again.
void finish_in_place(Vm& vm, Value result);
// Ends the top frame, a clause run in place, that returns `result` without resuming: the
// computation it suspended lies below it on the stacks, where a capture would have taken it
// from, and goes as a captured one goes when its clause returns (return_from_clause). Answers
// true when no frame is left.
bool leave_in_place(Vm& vm, Value result);
// The return of a handler clause's frame (already popped) with `result`: into the resumption it
// ran in, or out of its `with-handler` form. Answers true when no frame is left.
// `entry` is the position of the clause's handler entry when the frame knows it (AbortOnly);
// otherwise the continuation names it.
bool return_from_clause(Vm& vm, const AbortTarget& target, Value result,
                        std::optional<std::size_t> entry = std::nullopt);
// The return of the top frame, a clause of the top entry holding its capture (a generator's),
// with `result` (already popped) when it runs inside a resumption of that entry begun by an outer
// clause: the boundary frame just below ends at once with it, as return_from_clause would end
// it. Answers false, having changed nothing, for any other frame; a frame is left below.
bool return_into_resumption(Vm& vm, Value result);
// Frees a continuation that nothing can reach any more: the one a clause that only ever called
// its continuation (Prototype::only_calls_continuation) received, once that clause has returned.
void discard_continuation(Vm& vm, HeapKey continuation);
// The first of the entries above entry `index` that a perform it handles suspends: the run of
// entries at the top installed at or above its level.
std::size_t first_saved_entry(const Vm& vm, std::size_t index);

} // namespace quorvex::machine

namespace quorvex {

// The common perform, taken before the arguments leave the stack and before the effect is
// resolved: the global the symbol `effect` names holds the effect the top entry was installed
// for, the entry is free and inside this run, and its clause for the operation resumes in tail
// position. Starts that clause in place over the top `argc` values and answers true; answers
// false, having changed nothing, otherwise (the perform then resolves the effect as usual).
bool perform_in_place(Vm& vm, Value effect, Spur op, std::size_t argc);

// How a perform runs its clause in place: the entry, the clause, its body and its local count.
struct InPlacePlan {
  std::uint32_t entry = 0;
  HeapKey clause{};
  std::uint32_t prototype = 0;
  std::uint32_t locals = 0;
};
// perform_in_place's test, for a loop that keeps the stack's height (`height`) to itself: fills
// `plan` and answers true when the clause can start in place (the frame to push is the caller's
// to make), false otherwise. Changes nothing but what the entry notes about its clause.
bool plan_in_place(Vm& vm, Value effect, Spur op, std::size_t argc, std::size_t height,
                   InPlacePlan& plan);

// The perform of a generator: the innermost entry for the effect is the top one, free, inside
// this run, installed by the frame making the perform, and its clause a plain closure that calls
// its continuation other than in tail position. Captures the values above the entry's height
// (no frame, no entry lies above it), calls the clause with the top `argc` values and the
// continuation, and answers true; answers false, having changed nothing, otherwise.
bool perform_capturing(Vm& vm, EffectId id, Spur op, std::size_t argc);
// perform_capturing for a perform that names its effect by the global `effect` (a symbol), as
// the run loop has it before the effect is resolved: the global must still hold the object the
// top entry was installed for.
bool perform_capturing_named(Vm& vm, Value effect, Spur op, std::size_t argc);
// Whether the innermost entry's clause for the operation `op` is known never to run in place
// (HandlerEntry::clause_captures).
inline bool clause_captures(const Vm& vm, Spur op) {
  if (vm.handlers.empty()) return false;
  const HandlerEntry& top = vm.handlers.back();
  return top.clause_captures != 0 && (!top.dispatch_map || top.cached_operation == op);
}

} // namespace quorvex
