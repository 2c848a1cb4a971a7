// The checks of a prototype's code before it first runs: the rules the run loop relies on instead
// of testing them at every instruction (its rule 3), the patched copy with trap words for code
// that breaks them, and the threaded form (vm/fusion.cpp) made from the checked words.
#include "vm/code_checks.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "bytecode/instruction.hpp"
#include "vm/code_table.hpp"
#include "vm/fusion.hpp"

namespace quorvex::machine {

namespace {

bool reads_constant(std::uint8_t op) {
  switch (static_cast<Opcode>(op)) {
  case Opcode::LoadConst:
  case Opcode::HandlerSite:
  case Opcode::GetGlobal:
  case Opcode::SetGlobal:
  case Opcode::DefineGlobal:
    return true;
  default:
    return false;
  }
}

bool is_jump(std::uint8_t op) {
  return op == static_cast<std::uint8_t>(Opcode::Jump) ||
         op == static_cast<std::uint8_t>(Opcode::JumpIfFalse) ||
         op == static_cast<std::uint8_t>(Opcode::JumpIfTrue);
}

} // namespace

RunState::PrototypeView make_prototype_view(Vm& vm, std::uint32_t index) {
  // A position may have held another prototype before.
  run_state(vm).patched_code.erase(index);
  run_state(vm).trapped_positions.erase(index);
  const Prototype& p = prototype_home(vm, index).prototypes[index];
  RunState::PrototypeView view;
  view.code = p.code.data();
  view.constants = p.constants.data();
  view.code_size = static_cast<std::uint32_t>(p.code.size());
  view.constant_count = static_cast<std::uint32_t>(p.constants.size());
  view.local_count = p.local_count;

  std::vector<std::uint32_t> bad;
  const std::size_t n = p.code.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Instruction w = p.code[i];
    const std::uint8_t op = w.op_byte();
    if (reads_constant(op) && w.ab() >= p.constants.size()) {
      bad.push_back(static_cast<std::uint32_t>(i));
    } else if (is_jump(op)) {
      const std::int64_t target = static_cast<std::int64_t>(i) + 1 + w.offset();
      if (target < 0 || target >= static_cast<std::int64_t>(n))
        bad.push_back(static_cast<std::uint32_t>(i));
    }
    if (op == static_cast<std::uint8_t>(Opcode::HandlerSite) && i + 1 + w.c() >= n &&
        (bad.empty() || bad.back() != i)) {
      bad.push_back(static_cast<std::uint32_t>(i));
    }
  }
  const bool terminated =
      n > 0 && (p.code[n - 1].op_byte() == static_cast<std::uint8_t>(Opcode::Return) ||
                p.code[n - 1].op_byte() == static_cast<std::uint8_t>(Opcode::Jump));
  if (!bad.empty() || !terminated) {
    // A copy with traps, and a trap after the end for code that could run off it.
    auto copy = std::make_unique<Instruction[]>(n + 1);
    for (std::size_t i = 0; i < n; ++i)
      copy[i] = p.code[i];
    for (std::uint32_t i : bad)
      copy[i] = Instruction(kTrapWord);
    copy[n] = Instruction(kTrapWord);
    bad.push_back(static_cast<std::uint32_t>(n));
    view.code = copy.get();
    view.patched = 1;
    run_state(vm).patched_code[index].push_back(std::move(copy));
    run_state(vm).trapped_positions[index] = std::move(bad);
  }
  // Ordinary frames run the threaded form, made from the checked words.
  view.plain = view.code;
  std::unique_ptr<Instruction[]> threaded =
      thread_code(view.plain, view.code_size, view.patched,
                  static_cast<std::uint32_t>(vm.globals.size()),
                  std::span<const Value>(view.constants, view.constant_count),
                  run_state(vm).fast_forms);
  view.code = threaded.get();
  run_state(vm).patched_code[index].push_back(std::move(threaded));
  return view;
}

} // namespace quorvex::machine
