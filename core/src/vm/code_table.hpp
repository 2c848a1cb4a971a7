// The prototype table as the run loop reads it: a checked view of each prototype (its threaded
// code, constants and local count), the trap and stop words of patched copies, and the code of
// boundary frames. Only the machine's sources include it.
#pragma once

#include <cstdint>

#include "vm/run_loop.hpp"

namespace quorvex::machine {

// The word that replaces instructions breaking the run loop's rules in a patched copy of code.
inline constexpr std::uint32_t kTrapWord = 0xFFFFFFFFu;

// Makes the views of the prototypes appended since the last call; `index` must be among them.
const RunState::PrototypeView& refresh_prototype_views(Vm& vm, std::uint32_t index);

// Makes the view at `index` (below the views' count) again for the prototype stored there now.
void remake_prototype_view(Vm& vm, std::uint32_t index);

// The word that marks a boundary frame's stop point in the copy of code that frame runs.
inline constexpr std::uint32_t kStopWord = 0xFEFFFFFFu;

// The first word of the walk prototype's code: fetching it in a walk frame takes the walk's
// next step (walk_step in vm/calls.hpp).
inline constexpr std::uint32_t kWalkWord = 0xFDFFFFFFu;

// The code a boundary frame runs: the threaded form of the prototype's code with kStopWord at
// `stop_ip`.
const Instruction* boundary_code(Vm& vm, std::uint32_t prototype, std::uint32_t stop_ip);

// Whether the word at `position` of the prototype's code is a trap of its patched copy.
bool is_trap(const Vm& vm, std::uint32_t prototype, std::uint32_t position);

[[gnu::always_inline]] inline const RunState::PrototypeView& prototype_view(Vm& vm,
                                                                            std::uint32_t index) {
  if (index >= run_state(vm).prototype_views.size()) [[unlikely]]
    return refresh_prototype_views(vm, index);
  return run_state(vm).prototype_views[index];
}

inline std::uint32_t local_count_of(Vm& vm, std::uint32_t proto) {
  return prototype_view(vm, proto).local_count;
}

} // namespace quorvex::machine
