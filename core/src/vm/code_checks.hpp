// The checks of a prototype's code before it first runs (code_checks.cpp). Only the machine's
// sources include it.
#pragma once

#include <cstdint>

#include "vm/run_loop.hpp"

namespace quorvex::machine {

// Makes the view of prototype `index`: its code checked against the run loop's rules (constant
// operands inside the constant table, jumps inside the code, no running off the end; an offending
// word becomes a trap in a patched copy) and threaded. Drops whatever the position's earlier
// prototype had patched.
RunState::PrototypeView make_prototype_view(Vm& vm, std::uint32_t index);

} // namespace quorvex::machine
