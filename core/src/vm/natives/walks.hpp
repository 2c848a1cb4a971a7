// The steps of the builtins' walks on the machine's stacks (start_walk in vm/vm.hpp). A builtin
// that starts a walk puts its kind in slot 0 and its callee in slot 1; the machine keeps slot 2;
// the other slots are the builtin's own state, read and written only by its step.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "value/value.hpp"
#include "value/vm_error.hpp"
#include "vm/vm.hpp"

namespace quorvex {

enum class WalkKind : std::int64_t { Map = 0, Filter, Reduce, SortBy, GroupBy, Swap, Sort, Optic };

// What a step answers: the arguments of the next call pushed on the value stack (their count),
// or the builtin's value.
struct WalkAnswer {
  bool done = false;
  std::uint32_t argc = 0;
  Value value;
};

// The most arguments a step pushes for its next call.
inline constexpr std::size_t kWalkMaxArgs = 2;

// One step of a walk, run as the builtin's own code (nothing collects): takes the answer of the
// last call (none before the first), then pushes the next call's arguments (room for them is
// reserved, so the slots do not move) or answers the value. False, with `error`, when the
// builtin fails.
bool walk_step(Vm& vm, std::span<Value, kWalkSlots> slots, const Value* answer, WalkAnswer& next,
               VmError& error);

// The step of `swap!` (atoms.cpp).
std::expected<WalkAnswer, VmError> swap_walk_step(Vm& vm, std::span<Value, kWalkSlots> slots,
                                                  const Value* answer);

// ---- Optic walks (vm/optic_walks.cpp) ----
//
// The optic engines recurse in C++ over the composition and the data, so their state cannot live
// in a walk frame's slots. With a handler installed, an optic builtin called by compiled code runs
// its engine on a fiber instead: each call the engine makes switches back to the machine's stack,
// where a walk frame (kind Optic) makes the call in the calling run, and its answer (or the error
// that ended it) switches back into the engine. A continuation captured inside the call carries
// the walk frame, whose slots name the fiber and keep alive everything the engine holds.

// The whole of an optic builtin: what it answers when called with these arguments.
using OpticBody = NativeResult (*)(Vm& vm, const Value* args, std::size_t argc);

// Runs `body` as the builtin called with `args`: on a fiber, its calls made by the calling run,
// when compiled code called it and a handler entry is installed; directly otherwise.
NativeResult run_optic_builtin(Vm& vm, OpticBody body, const Value* args, std::size_t argc);

// How the engines call a function back: from a fiber, by the calling run; otherwise as native
// code does.
NativeResult call_from_optic_fiber(Vm& vm, Value callee, std::span<const Value> args);
inline NativeResult call_from_optic_engine(Vm& vm, Value callee, std::span<const Value> args) {
  // Fibers only start under a handler entry, which stays below their walk frames while they run.
  if (vm.handlers.empty()) [[likely]]
    return call_value_from_native(vm, callee, args);
  return call_from_optic_fiber(vm, callee, args);
}

} // namespace quorvex
