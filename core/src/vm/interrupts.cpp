// Interrupts: the polls of the host's hook by the run loop, by native walks and by walks over
// data (the heap's walk monitor), and what the host and the natives may do to the runs in
// progress. A hook's error ends every run in progress (RunState::run_aborting): no program may
// take it over, so Ctrl-C stops a program however it handles errors.
#include <optional>
#include <utility>

#include "vm/calls.hpp"
#include "vm/run_loop.hpp"
#include "vm/vm.hpp"

namespace quorvex {

using machine::run_state;

std::optional<VmError> poll_interrupt(Vm& vm) {
  run_state(vm).interrupt_countdown = kInterruptInterval;
  if (vm.interrupt_hook == nullptr) return std::nullopt;
  std::optional<VmError> e = run_state(vm).optic_fiber != nullptr
                                 ? machine::poll_interrupt_off_fiber(vm)
                                 : vm.interrupt_hook(vm.interrupt_data);
  if (e) run_state(vm).run_aborting = true;
  return e;
}

bool Vm::stop_walk() {
  std::optional<VmError> e = poll_interrupt(*this);
  if (!e) return false;
  walk_stop_error = std::move(*e);
  return true;
}

std::optional<VmError> count_native_step(Vm& vm) {
  if (--run_state(vm).interrupt_countdown != 0) [[likely]]
    return std::nullopt;
  return poll_interrupt(vm);
}

std::optional<VmError> count_native_steps(Vm& vm, std::uint32_t steps) {
  std::uint32_t& countdown = run_state(vm).interrupt_countdown;
  if (countdown > steps) [[likely]] {
    countdown -= steps;
    return std::nullopt;
  }
  const std::uint32_t after = steps - countdown;
  if (std::optional<VmError> e = poll_interrupt(vm)) return e;
  countdown = countdown > after ? countdown - after : 1;
  return std::nullopt;
}

void poll_interrupt_after(Vm& vm, std::uint32_t steps) {
  run_state(vm).interrupt_countdown = steps == 0 ? 1 : steps;
}

bool runs_in_progress(const Vm& vm) {
  return !run_state(vm).runs.empty();
}

bool runs_aborting(const Vm& vm) {
  return run_state(vm).run_aborting;
}

void abort_runs(Vm& vm) {
  run_state(vm).run_aborting = true;
}

void end_abort_outside_runs(Vm& vm) {
  if (runs_in_progress(vm)) return;
  run_state(vm).run_aborting = false;
  vm.walk_stop_error.reset();
}

std::optional<EffectId> pending_perform_effect(const Vm& vm) {
  const auto& pending = run_state(vm).pending_perform;
  if (!pending) return std::nullopt;
  return pending->effect;
}

} // namespace quorvex
