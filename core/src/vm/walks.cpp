// Walks of builtins on the machine's own stacks (start_walk in vm.hpp): the walk frame, the step
// the run loop takes each time a callback returns into it, and the call a builtin makes in place
// of its own answer.
//
// A walk frame is an ordinary frame as far as captures, resumptions, cuts and the collector go:
// its locals are values on the value stack (the builtin's partial results live in private objects
// those locals name), its prototype is the machine's walk prototype, whose first word is
// kWalkWord. So a continuation captured inside a callback carries the walk along and a resumption
// puts it back, without copying more than the frame's few locals. Continuations are one-shot: the
// private objects are only ever used by one walk frame at a time.
#include <algorithm>
#include <array>
#include <bitset>
#include <optional>
#include <string_view>

#include "builtins/builtin_info.hpp"
#include "vm/calls.hpp"
#include "vm/code_table.hpp"
#include "vm/natives/walks.hpp"

namespace quorvex {

namespace {

// The builtins that hand their own callbacks to the calling run when they can. One of them given
// to a walk as its function is called from the walk's step as compiled code would call it, so its
// callbacks' performs resume too; every other builtin answers at once and cannot perform.
bool walks_its_callbacks(std::uint16_t index) {
  static const std::bitset<BUILTIN_COUNT> rows = [] {
    std::bitset<BUILTIN_COUNT> set;
    for (std::string_view name :
         {"map", "filter", "reduce", "apply", "sort", "sort-by", "swap!", "view", "view-all", "over",
          "sett"}) {
      std::optional<std::uint16_t> index = find_builtin_index(name);
      if (!index) machine::internal_error("a walking builtin without its row");
      set.set(*index);
    }
    return set;
  }();
  return index < BUILTIN_COUNT && rows.test(index);
}

} // namespace

bool can_start_walk_from(const Vm& vm, const Value* args, const Value& callee) {
  // With no handler entry installed, nothing outside the builtin's call can ever capture a
  // continuation across it (a callback's own handlers lie inside its calls): its nested run,
  // which costs less per call, behaves the same.
  if (args == nullptr || args != machine::run_state(vm).walk_site || vm.handlers.empty())
    return false;
  if (callee.tag == Tag::Object) return machine::live_closure(vm.heap, callee.as.key) != nullptr;
  return callee.tag == Tag::NativeFn && walks_its_callbacks(callee.as.native);
}

std::expected<void, VmError> start_walk(Vm& vm, std::span<const Value, kWalkSlots> slots,
                                        std::size_t then_pushed) {
  if (vm.frames.size() >= kMaxFrames) return std::unexpected(machine::frame_limit_error(vm));
  ValueStack& st = vm.stack;
  const auto base = static_cast<std::uint32_t>(st.size());
  // Inside the builtin nothing collects: room is made before anything changes, the frame's
  // first, since that leaves the stack's top where it was. A walk that finds no memory then
  // leaves the call as the builtin found it, and the call runs again after a collection.
  if (vm.frames.full())
    vm.frames.reserve(vm.frames.capacity() < 32 ? 64 : vm.frames.capacity() * 2);
  st.reserve_extra(kWalkSlots + then_pushed);
  for (const Value& v : slots)
    st.push_back(v);
  // No call has been made yet: the first step has no answer to take.
  st[base + 2] = Value::from_bool(false);
  CallFrame& frame = vm.frames.push_unchecked();
  frame.kind = FrameKind::Walk;
  frame.base = base;
  frame.prototype = machine::run_state(vm).walk_prototype;
  machine::run_state(vm).walk_started = true;
  return {};
}

void pass_walk_site(Vm& vm, const Value* args, const Value* to) {
  machine::RunState& state = machine::run_state(vm);
  if (args != nullptr && args == state.walk_site) state.walk_site = to;
}

std::optional<NativeResult> call_builtin_above_walk(Vm& vm, const Value* args, Value callee,
                                                    std::span<const Value> call_args) {
  machine::RunState& state = machine::run_state(vm);
  const std::size_t depth = vm.frames.size();
  const std::uint32_t base = vm.frames.back().base;
  // Whether the callee started a walk of its own shows in the flag, set again by it alone.
  state.walk_started = false;
  pass_walk_site(vm, args, call_args.data());
  NativeResult r = call_value_from_native(vm, callee, call_args);
  if (state.walk_started) return std::nullopt;
  // It answered at once (or failed): the frame has nothing to wait for. An unwind past the call
  // has taken the frame already.
  if (vm.frames.size() == depth) {
    vm.frames.pop_back();
    vm.stack.truncate(base);
  }
  return r;
}

std::expected<void, VmError> call_in_place_of_native(Vm& vm, HeapKey closure,
                                                     std::span<const Value> args) {
  ValueStack& st = vm.stack;
  const auto base = static_cast<std::uint32_t>(st.size());
  // The arguments' room is made before anything of the call changes (swap! has it made with its
  // walk's): a call that finds no memory there leaves the builtin's call as it was, and the
  // native-call boundary runs the builtin again after a collection.
  st.reserve_extra(args.size());
  for (const Value& v : args)
    st.push_back(v);
  // From here on everything the call works from is rooted: the arguments on the stack, the
  // closure and the builtin's own arguments by the native call. The callee's room, rest list
  // and patterns then collect and are made again, as at a call from compiled code.
  CollectionAllowed collecting(vm.heap);
  std::expected<void, VmError> entered = machine::enter_closure(
      vm, closure, base, static_cast<std::uint32_t>(args.size()), machine::CallSite::Walk);
  if (entered) machine::run_state(vm).walk_started = true;
  return entered;
}

} // namespace quorvex

namespace quorvex::machine {

bool start_swap_call(Vm& vm, std::uint32_t argc) {
  ValueStack& st = vm.stack;
  Value* const args = st.top() - argc;
  if (args[1].tag != Tag::Object || live_closure(vm.heap, args[1].as.key) == nullptr) return false;
  const Atom* atom = args[0].is_object() ? heap_get_as<Atom>(vm.heap, args[0].as.key) : nullptr;
  // The walk's slots replace the arguments and f's call goes above them: kWalkSlots values more.
  if (atom == nullptr || static_cast<std::size_t>(st.end() - st.top()) < kWalkSlots ||
      !vm.frames.has_call_room())
    return false;
  const Value cell = args[0];
  const Value callee = args[1];
  const Value current = atom->value;
  // The extra arguments move up first: the walk's slots overwrite where they lie.
  Value* const call_args = args + kWalkSlots;
  std::copy_backward(args + 2, args + argc, call_args + argc - 1);
  call_args[0] = current;
  call_args[argc - 1] = callee;
  args[0] = Value::from_int(static_cast<std::int64_t>(WalkKind::Swap));
  args[1] = callee;
  // Waiting for the answer from the start, as swap!'s own walk does once it has made the call.
  args[2] = Value::from_int(1);
  args[3] = cell;
  // Stores one by one: as a string store its start-up alone would cost more than the rest.
#pragma GCC unroll 16
  for (std::size_t i = 4; i < kWalkSlots; ++i)
    args[i] = Value::nil();
  st.set_top(call_args + argc);
  CallFrame& frame = vm.frames.push_unchecked();
  frame.kind = FrameKind::Walk;
  frame.base = static_cast<std::uint32_t>(args - st.data());
  frame.prototype = run_state(vm).walk_prototype;
  return true;
}

namespace {

bool step_walk_frame(Vm& vm, VmError& err);

} // namespace

bool walk_step(Vm& vm, VmError& err) {
  ValueStack& st = vm.stack;
  const std::uint32_t base = vm.frames.back().base;
  const Value* const slots = st.data() + base;
  if (st.size() > base + kWalkSlots &&
      slots[0].as.integer == static_cast<std::int64_t>(WalkKind::Swap) && slots[2].is_int() &&
      (slots[2].as.integer & 1) != 0) [[likely]] {
    // swap!'s one answer is stored and is the builtin's value: nothing to make, nothing to call.
    const Value answer = st.back();
    Atom* atom = heap_get_mut_as<Atom>(vm.heap, slots[3].as.key);
    st.truncate(base);
    vm.frames.pop_back();
    if (atom == nullptr) [[unlikely]] {
      err = VmError::type_error("atom was collected during swap!");
      return false;
    }
    ++vm.native_effects;
    atom->value = answer;
    st.push_back(answer);
    return true;
  }
  return step_walk_frame(vm, err);
}

namespace {

[[gnu::noinline]] bool step_walk_frame(Vm& vm, VmError& err) {
  ValueStack& st = vm.stack;
  const std::uint32_t base = vm.frames.back().base;
  const std::size_t top = base + kWalkSlots;
  if (st.size() < top) internal_error("a walk frame without its locals");
  if (st[base].as.integer == static_cast<std::int64_t>(WalkKind::Optic)) [[unlikely]]
    return optic_walk_step(vm, err);
  // Slot 2: bit 0 is set while a call's answer is awaited; the bits above keep the callee's
  // plan (below). An integer from the first call on.
  const bool answered = st[base + 2].is_int() && (st[base + 2].as.integer & 1) != 0;
  Value answer;
  if (answered) {
    if (st.size() <= top) internal_error("a walk frame's callback left no answer");
    answer = st.back();
  }
  st.truncate(top);
  // The step reads and writes the slots where they are; the arguments it pushes fit in the room
  // reserved here, so the stack does not move under them. The answer is off the stack: a stack
  // that cannot grow collects with it rooted.
  retry_holding(vm.heap, std::span<const Value>(&answer, 1),
                [&] { st.reserve_extra(kWalkMaxArgs); });
  WalkAnswer next;
  bool stepped;
  {
    // The builtin's own code: nothing collects while it holds the answer and what it makes.
    NativeCallScope in_native(vm.heap);
    stepped = quorvex::walk_step(vm, std::span<Value, kWalkSlots>(st.data() + base, kWalkSlots),
                                 answered ? &answer : nullptr, next, err);
  }
  if (!stepped || next.done) {
    // The builtin's own error or value is the call's, at the call, as a native's would be.
    st.truncate(base);
    vm.frames.pop_back();
    if (!stepped) return false;
    st.push_back(next.value);
    collect_if_threshold_reached(vm.heap);
    return true;
  }
  // The walk comes back to its step when the call returns; an error the call's start offers and
  // a program resumes gives the step the resumption's value as the answer.
  st[base + 2] = Value::from_int(st[base + 2].is_int() ? st[base + 2].as.integer | 1 : 1);
  vm.frames.back().ip = 0;
  const std::uint32_t argc = next.argc;
  if (--run_state(vm).interrupt_countdown == 0) [[unlikely]] {
    if (std::optional<VmError> e = poll_interrupt(vm)) {
      st.truncate(top);
      err = std::move(*e);
      return false;
    }
  }
  if (st[base + 1].tag == Tag::NativeFn) [[unlikely]] {
    // A walking builtin as the function: called as from compiled code, it starts a walk of its
    // own above this one, or its answer is on the stack for this frame's next step.
    std::expected<void, VmError> called = call_native_from_stack(vm, st[base + 1].as.native, argc);
    if (!called) {
      err = std::move(called.error());
      return false;
    }
    return true;
  }
  const HeapKey callee = st[base + 1].as.key;
  const auto at = static_cast<std::uint32_t>(st.size() - argc);
  // A plain first clause that takes the arguments as its first locals: only the frame is pushed.
  // The clause is looked up once per walk (the closure in slot 1 never changes and keeps its
  // prototypes alive) and kept in slot 2 beside the answer flag.
  std::int64_t plan = st[base + 2].as.integer;
  if ((plan >> 1) == 0) {
    const Closure* clo = live_closure(vm.heap, callee);
    if (clo != nullptr && !clo->function.empty()) {
      const FunctionClause& clause = clo->function.clauses()[0];
      if (!clause.is_variadic && !clause.has_guard && clause.patterns.empty()) {
        const std::uint32_t locals = local_count_of(vm, clause.body_prototype);
        plan = 1 | (static_cast<std::int64_t>(clause.body_prototype) + 1) << 1 |
               static_cast<std::int64_t>(clause.arity) << 33 |
               static_cast<std::int64_t>(locals) << 41;
        st[base + 2].as.integer = plan;
      }
    }
  }
  if ((plan >> 1) != 0 && ((plan >> 33) & 0xFF) == argc && vm.frames.has_call_room()) [[likely]] {
    const auto body = static_cast<std::uint32_t>(((plan >> 1) & 0xFFFFFFFF) - 1);
    const auto locals = static_cast<std::uint32_t>((plan >> 41) & 0xFFFF);
    // The arguments are on the stack and the callee in the walk's slot: a stack that cannot
    // grow for the locals collects and grows again.
    if (locals > argc) retry_after_collection(vm.heap, [&] { st.push_nils(locals - argc); });
    CallFrame& frame = vm.frames.push_unchecked();
    frame.base = at;
    frame.prototype = body;
    frame.closure = callee;
    frame.arg_count = static_cast<std::uint8_t>(argc);
    return true;
  }
  std::expected<void, VmError> entered = enter_closure(vm, callee, at, argc, CallSite::Walk);
  if (!entered) {
    err = std::move(entered.error());
    return false;
  }
  return true;
}

} // namespace

} // namespace quorvex::machine
