// The machine's run-loop bookkeeping: what the run loop, calls and effects keep between
// instructions and between runs (the runs in progress, the abort and pending-perform states, the
// checked views of the prototypes, the caches of the effect machinery). A Vm holds it by value as
// a private member, so the loop reads it at no extra cost; only the machine's own sources reach
// it, through run_state() (vm/run_loop.hpp). The embedding and the tests use the few functions
// vm.hpp declares for what they need of it (runs_in_progress, abort_runs, ...).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bytecode/instruction.hpp"
#include "bytecode/prototype.hpp"
#include "util/interner.hpp"
#include "value/heap.hpp"
#include "value/value.hpp"

namespace quorvex {

struct Vm;
struct OpticFiber;

// How many backward jumps and calls pass between two polls of the interrupt hook.
inline constexpr std::uint32_t kInterruptInterval = 4096;

// Why a run of the loop was started.
enum class RunKind : std::uint8_t {
  // The host runs a compiled top-level form. Ends when its root frame returns; errors are
  // offered to `exn`, an unhandled one ends the run.
  Outermost = 0,
  // A native or host function calls a closure back (call_value_from_native). Ends when its root
  // frame returns; errors are offered to `exn`, an unhandled one is returned to the native.
  Callback = 1,
  // A clause guard (and, like it, any run that must leave the stacks exactly as it found them).
  // Ends when its root frame returns, then cuts the value and handler stacks back to its start;
  // errors are returned at once.
  Guard = 2,
};

// The calls of one walk of a builtin (RepeatedCall::each) made in a single Callback run: when a
// call's root frame returns, the run hands the answer to next(), which takes it and either starts
// the next call (its root frame pushed where the last one was) or ends the run. Entering and
// leaving the loop once per element cost more than most callbacks' own work.
class CallbackFeed {
public:
  // Answers true once the next call's root frame is on top; false ends the run with `answer`.
  virtual bool next(Value answer) = 0;

  // The same, from a root frame that returned plainly and is still on top, the stack's top at its
  // base. Reused: the next call runs in that very frame, which the feed has not otherwise
  // changed: its arguments and nil locals are at the base and the top is past them, and the
  // frame runs from its first word. Pushed: the frame is gone and the next call's is on top.
  // Ended: the frame is gone and the run ends with `answer`.
  enum class Again : std::uint8_t { Reused, Pushed, Ended };
  virtual Again again(Value answer) = 0;

protected:
  ~CallbackFeed() = default;
};

// One run of the loop in progress: where it began on the shared stacks. `RunState::runs` holds one
// per run, innermost last; a run pushes its record when it starts and pops it when it ends, so the
// records nest exactly as the C++ calls that started the runs.
//
// Invariants, while the run's loop is executing (not inside a call it made):
//  - frames.size() > frame_depth, and frames[frame_depth] is the root frame, whose run_root is
//    root_frame. The frames below frame_depth belong to enclosing runs and this run never pops
//    them by a return: the run ends when its root frame returns (frames.size() == frame_depth).
//  - stack_height and handler_count are the heights of the value and handler stacks before the
//    root frame was set up; a Guard run cuts back to them when it ends, a failed Callback or
//    Guard run is cut back to them by whoever started it.
//  - `cut` is set when something removed the root frame without returning from it: an unwind to
//    a `with-handler` installed outside the run (its clause returned without resuming). The stacks
//    then belong to an enclosing run, which continues with the `with-handler` form's value; the
//    cut run ends at once, returns an error to its native caller, and whatever that native returns
//    is dropped. RunState::unwind_past_native stays set until the run the unwind landed in takes
//    over.
struct RunRecord {
  RunKind kind = RunKind::Outermost;
  std::uint32_t frame_depth = 0;
  std::uint32_t stack_height = 0;
  std::uint32_t handler_count = 0;
  // A number no other run of this machine had; stamped into the root frame's run_root.
  std::uint64_t root_frame = 0;
  bool cut = false;
  // Callback runs of a walk only: where each root frame's answer goes.
  CallbackFeed* feed = nullptr;
};

namespace machine {

// Whether machines made in this process run their fast forms: on, unless the process was started
// with QUORVEX_NO_FAST_FORMS=1 in its environment, which lets one build run its tests both ways.
bool fast_forms_mode();

struct RunState {
  RunState() = default;
  // inline_top points into the record itself.
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  // Whether code runs in its fast forms: the threaded words of vm/fusion.hpp and the inline
  // call's callee cache. Off, every frame runs its checked code word by word and every call
  // looks its callee up; what a program observes is the same either way, which is what a run
  // with them off (fast_forms_mode) shows.
  bool fast_forms = fast_forms_mode();
  // Backward jumps and calls left until the next poll of the interrupt hook.
  std::uint32_t interrupt_countdown = kInterruptInterval;
  // Set when the hook or a stack overflow has ended the run: every enclosing run passes the
  // error on without offering it to the program. Cleared when the outermost run returns.
  bool run_aborting = false;
  // Set by a PushHandler that failed: the code index just past its `with-handler` form. A program
  // that takes the error over goes on from there with its value as the form's value; the body,
  // whose PopHandler would remove some other entry, does not run.
  std::optional<std::uint32_t> refused_handler_end;
  // Runs of the loop in progress, innermost last (see RunRecord).
  std::vector<RunRecord> runs;
  // The id the next run gets; ids are never reused.
  std::uint64_t next_run_id = 1;
  // An unwind removed the root frame of one or more runs (RunRecord::cut): set until the run the
  // unwind landed in sees its native call come back.
  bool unwind_past_native = false;
  // A perform whose handler entry lies outside the run it was made in (below a native function
  // that called back into the language). The run ends with an unhandled-effect error for the
  // effect, which travels out through the native functions until the run that holds the entry
  // takes it and performs this there. Its arguments are roots.
  struct PendingPerform {
    EffectId effect = 0;
    Spur operation = 0;
    std::vector<Value> args;
  };
  std::optional<PendingPerform> pending_perform;
  // The names an error offered to `exn` is made with (:type, :message, raise, then one per error
  // kind), each its interned id + 1 once first used.
  std::array<std::uint32_t, 3 + 32> error_names{};
  // The map the last error offered to `exn` was described by, with that error: maps and strings
  // never change once made, so while it lives an error with the same fields (hence the same kind
  // and display text) gets it again (the key goes stale when it is collected).
  HeapKey last_error_map{};
  VmError last_error;
  // The argument vector of the last offer, kept for the next: an error caught in a loop then
  // allocates nothing to be offered.
  std::vector<Value> offer_args;
  // The value and frame copies of continuations that can no longer run, for the next captures
  // to reuse (at most kSpareBuffers of each, none longer than kSpareCapacity).
  static constexpr std::size_t kSpareBuffers = 4;
  static constexpr std::size_t kSpareCapacity = 256;
  std::vector<std::vector<Value>> spare_values;
  std::vector<std::vector<CallFrame>> spare_frames;
  // The serial the next installed handler entry receives.
  std::uint64_t next_handler_serial = 1;
  // Walks (start_walk in vm.hpp): the prototype every walk frame runs, made with the machine; the
  // argument copy of the native call compiled code is making right now (a builtin called with
  // exactly these arguments may start a walk); set by a native that started one, whose own
  // answer is then no value.
  std::uint32_t walk_prototype = 0;
  const Value* walk_site = nullptr;
  bool walk_started = false;
  // Optic walks, which run on fibers (vm/optic_walks.cpp): the fibers whose walk frames may still
  // go on, and the one running now (none while the machine's own stack runs).
  std::vector<std::unique_ptr<OpticFiber, void (*)(OpticFiber*)>> optic_fibers;
  OpticFiber* optic_fiber = nullptr;
  // One-clause function records of plain prototypes, made once per prototype for MakeClosure.
  std::vector<FunctionRef> plain_functions;
  // What the run loop reads of each prototype, gathered in one small record and checked once
  // when it is made: constant operands lie inside the constant table, jumps land inside the
  // code, and the code cannot run off its end. Code that breaks one of these rules runs from a
  // copy in which each offending word is replaced by a trap (an internal error when executed)
  // and a trap word follows the last instruction; `trapped` lists the replaced positions.
  // Prototypes never change while they live and their arrays do not move when `prototypes`
  // grows, so the pointers stay valid; records for newly appended prototypes are made on first
  // use, and a reused position gets its record at once.
  struct PrototypeView {
    // The threaded form (vm/fusion.hpp), and the checked words it was made from.
    const Instruction* code = nullptr;
    const Instruction* plain = nullptr;
    const Value* constants = nullptr;
    std::uint32_t code_size = 0;
    std::uint32_t constant_count = 0;
    std::uint32_t local_count = 0;
    std::uint32_t patched = 0;
  };
  std::vector<PrototypeView> prototype_views;
  // The patched copies of code that failed the checks and the threaded forms, by prototype, and
  // the trapped positions.
  std::unordered_map<std::uint32_t, std::vector<std::unique_ptr<Instruction[]>>> patched_code;
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> trapped_positions;
  // Code for boundary frames: the threaded form of a prototype's code with the stop word in place
  // of the instruction at the frame's stop point, by (prototype << 32 | stop point).
  std::unordered_map<std::uint64_t, std::unique_ptr<Instruction[]>> boundary_code;
  // The frames on top of the frame stack that the run loop's inline calls pushed since it last
  // left its body: one record of the caller's registers each, innermost last, from the first
  // record of `inline_returns` up to `inline_top`. Valid only while that run's registers are
  // (see run_loop.cpp). A call nested deeper than the records reach goes the general way, which
  // ends the count.
  struct InlineReturn {
    const Instruction* code = nullptr;
    const Value* consts = nullptr;
    const Instruction* ip = nullptr;
    Value* bp = nullptr;
  };
  static constexpr std::size_t kInlineReturns = 128;
  std::array<InlineReturn, kInlineReturns> inline_returns{};
  InlineReturn* inline_top = inline_returns.data();
  // The entry of boundary_code found last (code null: none): the resumptions of one
  // `with-handler` all stop at the same point.
  std::uint64_t last_boundary_key = 0;
  const Instruction* last_boundary_code = nullptr;
  // The inline caches of the run loop's call sites (rule 13 in run_loop.cpp), shared by every run
  // of the loop: each holds the closure a call through it entered last, with its key, the body
  // prototype of its plain first clause and that clause's arity, what the call reads of that
  // prototype's view (whose arrays never move while it lives; the table of views may), and its
  // captured values.
  // A site finds its record by the position of the word after its Call (call_site_of); sites
  // that share a record take turns in it. Whatever run filled a record, it describes the closure
  // its key names; the machine empties them at every collection, before the sweep that alone
  // frees a closure or a prototype (Vm::end_collection). Empty, a record matches no call (no
  // arity is kNoIndex).
  struct alignas(64) CallCache {
    std::uint64_t key = 0;
    // The key again when the clause takes one argument, else 0 (the key of no closure): the
    // one-argument calls of the fused words test it alone.
    std::uint64_t key_of_one = 0;
    std::uint32_t proto = 0;
    std::uint32_t argc = kNoIndex;
    // What the inline call reads of the prototype's view: its threaded code, its constants,
    // and its local count, at least the arity.
    struct View {
      const Instruction* code = nullptr;
      const Value* constants = nullptr;
      std::uint32_t local_count = 0;
    } view;
    std::uint32_t capture_count = 0;
    const Value* captures = nullptr;
  };
  // One cache line a site, and a site found by a shift.
  static_assert(sizeof(CallCache) == 64);
  static constexpr std::size_t kCallSites = 256;
  static_assert((kCallSites & (kCallSites - 1)) == 0, "call sites are picked by a mask");
  std::array<CallCache, kCallSites> call_sites{};
  // The record of the call site whose Call word ends before `after`. Code arrays are aligned to
  // their words, so the low two bits say nothing.
  [[gnu::always_inline]] CallCache& call_site_of(const Instruction* after) {
    return call_sites[(reinterpret_cast<std::uintptr_t>(after) >> 2) & (kCallSites - 1)];
  }
  // The record of the site whose call entered a closure last (rule 14), for that closure's
  // captured values: a frame whose closure has the record's key reads them there. The record
  // may have been filled again since; its key then names another closure. Empty, its key, 0,
  // matches only frames that run no closure, which find no captured values.
  CallCache no_closure{};
  const CallCache* entered = &no_closure;
  // Whether a site's cache was filled since they were last emptied: the collector stress mode
  // collects at every allocation, mostly with no call in between.
  bool call_sites_filled = false;
  void clear_call_caches() {
    if (call_sites_filled) call_sites.fill(CallCache{});
    call_sites_filled = false;
    entered = &no_closure;
  }
};

// The machine's bookkeeping; defined in vm/run_loop.hpp, which only the machine's own sources
// include (Vm holds it as a private member and names these two its friends).
inline RunState& run_state(Vm& vm);
inline const RunState& run_state(const Vm& vm);

} // namespace machine

} // namespace quorvex
