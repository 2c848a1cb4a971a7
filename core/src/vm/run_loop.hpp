// The run loop's own header: the bookkeeping's accessor, the entry into the loop and the record
// of a run in progress. Only the machine's sources (core/src/vm) include it, and the tests of the
// machine's records.
#pragma once

#include <expected>

#include "vm/run_state.hpp"
#include "vm/vm.hpp"

namespace quorvex::machine {

inline RunState& run_state(Vm& vm) {
  return vm.run_state_;
}
inline const RunState& run_state(const Vm& vm) {
  return vm.run_state_;
}

// Throws InternalError: a state that correct code and correct input cannot reach.
[[noreturn]] void internal_error(const char* what);

// Runs the loop from the root frame the caller has pushed at `run.frame_depth` (the top frame),
// as a run of `run.kind` (RunRecord in vm/run_state.hpp); the record's id is given here.
std::expected<Value, VmError> execute(Vm& vm, RunRecord run);

// The record of a run for as long as it executes; when the outermost run ends, a pending abort
// or perform is over.
class ActiveRun {
public:
  [[gnu::always_inline]] ActiveRun(Vm& vm, RunRecord run) : vm_(vm) {
    RunState& state = run_state(vm_);
    if (state.runs.empty()) {
      state.run_aborting = false;
      state.unwind_past_native = false;
      state.pending_perform.reset();
      state.walk_started = false;
    }
    run.root_frame = state.next_run_id++;
    run.cut = false;
    if (run.frame_depth >= vm_.frames.size()) internal_error("a run without its root frame");
    vm_.frames[run.frame_depth].run_root = run.root_frame;
    state.runs.push_back(run);
  }
  [[gnu::always_inline]] ~ActiveRun() {
    RunState& state = run_state(vm_);
    state.runs.pop_back();
    if (state.runs.empty()) {
      state.run_aborting = false;
      state.unwind_past_native = false;
      state.pending_perform.reset();
    }
  }
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;

private:
  Vm& vm_;
};

} // namespace quorvex::machine
