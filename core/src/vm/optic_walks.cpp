// Optic walks on fibers (run_optic_builtin in vm/natives/walks.hpp).
//
// The engine runs on the fiber with the machine's native-call count raised, so nothing collects
// while it runs; it leaves the fiber only inside call_from_optic_engine. Between two of its runs
// the machine may do anything, collect included, so what the engine holds is then rooted through
// its walk frame: the fiber keeps its own root list (the heap's temp_roots while it runs, swapped
// with the machine's on every switch), mirrored into a private vector that slot kToken names. A
// continuation that carries the frame carries that vector. When nothing names the vector any more
// the walk can never go on: the fiber is unwound (its frames' destructors run) and freed the next
// time an optic walk starts, or with the machine.
//
// The frame's slots: 0 the kind, 1 the callee of the call in progress, 2 what the next step takes
// (kFirst: nothing, the engine's first call is waiting; kAnswer: the call's value on top of the
// stack; kError: the error the fiber was handed), kToken the vector, kSerial the number of the
// engine's call the frame waits on, which the fiber checks (one frame, one resumption).
#include <exception>
#include <memory>
#include <utility>

#include "util/depth_guard.hpp"
#include "util/fiber.hpp"
#include "util/internal_error.hpp"
#include "vm/calls.hpp"
#include "vm/natives/support.hpp"
#include "vm/natives/walks.hpp"

namespace quorvex {

namespace {

constexpr std::size_t kState = 2;
constexpr std::size_t kToken = 3;
constexpr std::size_t kSerial = 4;
constexpr std::int64_t kFirst = 0;
constexpr std::int64_t kAnswer = 1;
constexpr std::int64_t kError = 2;

// What a fiber weighs on the collector's pace, in allocations (heap_charge): a walk frame dropped
// without its walk ending keeps the fiber and the pages its stack touched until a collection
// finds the frame gone. A walk that ends takes the charge back.
constexpr std::size_t kFiberWeight = 256;

// Thrown from the engine's pending call into a fiber that will never go on, to unwind it.
struct WalkAbandoned {};

} // namespace

struct OpticFiber {
  OpticFiber(Vm& vm, OpticBody body, const Value* args, std::size_t argc, HeapKey token)
      : vm(vm), body(body), argc(argc), token(token), fiber(&OpticFiber::entry, this) {
    for (std::size_t i = 0; i < argc && i < builtin_args.size(); ++i)
      builtin_args[i] = args[i];
    if (fiber.valid())
      stack = native_stack_record(fiber.stack_low(), fiber.stack_high(),
                                  DepthGuard::current_depth());
  }

  static void entry(void* self) {
    auto& f = *static_cast<OpticFiber*>(self);
    try {
      f.result = f.body(f.vm, f.builtin_args.data(), f.argc);
    } catch (const WalkAbandoned&) {
      f.result = std::unexpected(VmError::value_error("an optic walk was abandoned"));
    } catch (...) {
      f.thrown = std::current_exception();
    }
  }

  Vm& vm;
  OpticBody body;
  std::array<Value, 4> builtin_args{};
  std::size_t argc;
  HeapKey token;
  // The call the engine waits on.
  Value callee;
  std::array<Value, 2> call_args{};
  std::size_t call_argc = 0;
  std::uint64_t serial = 0;
  // The call's answer, handed in; `abandon` instead unwinds the engine.
  NativeResult answer;
  bool abandon = false;
  // Set by the engine to have the interrupt hook polled; `polled` is its answer.
  bool wants_poll = false;
  std::optional<VmError> polled;
  // The engine's own result, once it has returned, or what it threw.
  NativeResult result;
  std::exception_ptr thrown;
  // The side not running keeps here its root list and its stack record.
  std::vector<HeapKey> roots;
  NativeStackRecord stack{};
  Fiber fiber;
};

namespace {

using machine::internal_error;
using machine::run_state;

void delete_fiber(OpticFiber* f) {
  delete f;
}

// The walk's vector, while some frame or continuation names it.
SeqObject* token_of(Vm& vm, HeapKey token) {
  return heap_get_mut_as<SeqObject>(vm.heap, token);
}

// Runs the fiber until its next call or its end. Nothing collects meanwhile.
void run_fiber(Vm& vm, OpticFiber& f) {
  NativeCallScope in_native(vm.heap);
  machine::RunState& state = run_state(vm);
  std::swap(vm.heap.temp_roots, f.roots);
  vm.heap.temp_roots_low = vm.heap.temp_roots.size();
  f.stack = exchange_native_stack(f.stack);
  OpticFiber* const outer = std::exchange(state.optic_fiber, &f);
  f.fiber.switch_in();
  while (f.wants_poll) {
    // The hook is host code (a language runtime's signal check): it runs on the thread's stack.
    f.wants_poll = false;
    state.optic_fiber = outer;
    f.stack = exchange_native_stack(f.stack);
    f.polled = vm.interrupt_hook != nullptr ? vm.interrupt_hook(vm.interrupt_data) : std::nullopt;
    f.stack = exchange_native_stack(f.stack);
    state.optic_fiber = &f;
    f.fiber.switch_in();
  }
  state.optic_fiber = outer;
  f.stack = exchange_native_stack(f.stack);
  const std::size_t low = vm.heap.temp_roots_low;
  std::swap(vm.heap.temp_roots, f.roots);
  if (SeqObject* token = token_of(vm, f.token)) {
    // The vector mirrors the fiber's roots: only what changed since the last switch is copied.
    ValueVector& held = token->items;
    if (f.fiber.finished()) {
      held = ValueVector();
    } else {
      while (held.size() > low)
        held.pop_back_mut();
      for (std::size_t i = held.size(); i < f.roots.size(); ++i)
        held.push_back_mut(Value::object(f.roots[i]));
    }
  }
  if (f.thrown) std::rethrow_exception(std::exchange(f.thrown, nullptr));
}

// Unwinds a fiber stopped in a call that will never be answered.
void abandon(Vm& vm, OpticFiber& f) {
  if (!f.fiber.started() || f.fiber.finished()) return;
  f.abandon = true;
  run_fiber(vm, f);
  if (!f.fiber.finished()) internal_error("an abandoned optic walk went on");
}

// Unwinds and frees the fibers whose walks can no longer go on.
void reap(Vm& vm) {
  auto& fibers = run_state(vm).optic_fibers;
  for (std::size_t i = 0; i < fibers.size();) {
    if (token_of(vm, fibers[i]->token) != nullptr) {
      ++i;
      continue;
    }
    std::unique_ptr<OpticFiber, void (*)(OpticFiber*)> gone = std::move(fibers[i]);
    fibers[i] = std::move(fibers.back());
    fibers.pop_back();
    abandon(vm, *gone);
  }
}

OpticFiber* fiber_of(Vm& vm, const Value& token) {
  if (token.tag != Tag::Object) return nullptr;
  for (auto& f : run_state(vm).optic_fibers) {
    if (f->token == token.as.key) return f.get();
  }
  return nullptr;
}

void forget(Vm& vm, OpticFiber* f) {
  auto& fibers = run_state(vm).optic_fibers;
  for (std::size_t i = 0; i < fibers.size(); ++i) {
    if (fibers[i].get() != f) continue;
    std::unique_ptr<OpticFiber, void (*)(OpticFiber*)> gone = std::move(fibers[i]);
    fibers[i] = std::move(fibers.back());
    fibers.pop_back();
    abandon(vm, *gone);
    return;
  }
}

bool is_optic_walk(const Vm& vm, const CallFrame& frame) {
  return frame.kind == FrameKind::Walk && frame.base < vm.stack.size() &&
         vm.stack[frame.base].is_int() &&
         vm.stack[frame.base].as.integer == static_cast<std::int64_t>(WalkKind::Optic);
}

} // namespace

NativeResult run_optic_builtin(Vm& vm, OpticBody body, const Value* args, std::size_t argc) {
  machine::RunState& state = run_state(vm);
  // Without a handler entry nothing can capture across the call: the engine runs here and calls
  // back through nested runs, which cost less.
  if (args == nullptr || args != state.walk_site || vm.handlers.empty() ||
      state.optic_fiber != nullptr || argc > 4) {
    return body(vm, args, argc);
  }
  reap(vm);
  RootScope scope(vm.heap);
  scope.add(std::span<const Value>(args, argc));
  const Value token = Value::object(heap_alloc(vm.heap, HeapObject(SeqObject{ValueVector(), true})));
  scope.add(token);
  std::unique_ptr<OpticFiber, void (*)(OpticFiber*)> f(
      new OpticFiber(vm, body, args, argc, token.as.key), &delete_fiber);
  if (!f->fiber.valid()) return body(vm, args, argc);
  heap_charge(vm.heap, kFiberWeight);
  run_fiber(vm, *f);
  if (f->fiber.finished()) {
    heap_refund(vm.heap, kFiberWeight);
    return std::move(f->result);
  }
  std::array<Value, kWalkSlots> slots{};
  slots[0] = Value::from_int(static_cast<std::int64_t>(WalkKind::Optic));
  slots[1] = f->callee;
  slots[kToken] = token;
  slots[kSerial] = Value::from_int(static_cast<std::int64_t>(f->serial));
  std::expected<void, VmError> started = start_walk(vm, slots);
  if (!started) {
    abandon(vm, *f);
    return std::unexpected(std::move(started.error()));
  }
  state.optic_fibers.push_back(std::move(f));
  return Value::nil();
}

NativeResult call_from_optic_fiber(Vm& vm, Value callee, std::span<const Value> args) {
  OpticFiber* f = run_state(vm).optic_fiber;
  if (f == nullptr) return call_value_from_native(vm, callee, args);
  if (args.size() > f->call_args.size()) machine::internal_error("an optic callback with too many arguments");
  f->callee = callee;
  std::copy(args.begin(), args.end(), f->call_args.begin());
  f->call_argc = args.size();
  ++f->serial;
  f->fiber.switch_out();
  if (f->abandon) throw WalkAbandoned{};
  return std::move(f->answer);
}

} // namespace quorvex

namespace quorvex::machine {

namespace {

// Hands `answer` to the engine and runs it to its next call or its end.
void answer_fiber(Vm& vm, OpticFiber& f, NativeResult answer) {
  f.answer = std::move(answer);
  run_fiber(vm, f);
}

} // namespace

bool optic_walk_step(Vm& vm, VmError& err) {
  ValueStack& st = vm.stack;
  const std::uint32_t base = vm.frames.back().base;
  const std::size_t top = base + kWalkSlots;
  if (st.size() < top) internal_error("a walk frame without its locals");
  OpticFiber* f = fiber_of(vm, st[base + kToken]);
  if (f == nullptr || !st[base + kSerial].is_int() ||
      static_cast<std::uint64_t>(st[base + kSerial].as.integer) != f->serial)
    internal_error("an optic walk frame without its fiber");
  const std::int64_t state = st[base + kState].is_int() ? st[base + kState].as.integer : kFirst;
  if (state == kAnswer) {
    if (st.size() <= top) internal_error("an optic walk's callback left no answer");
    const Value answer = st.back();
    st.truncate(top);
    answer_fiber(vm, *f, answer);
  } else if (state == kError) {
    st.truncate(top);
    run_fiber(vm, *f);
  } else {
    st.truncate(top);
  }
  while (true) {
    if (f->fiber.finished()) {
      NativeResult r = std::move(f->result);
      forget(vm, f);
      heap_refund(vm.heap, kFiberWeight);
      st.truncate(base);
      vm.frames.pop_back();
      if (!r) {
        err = std::move(r.error());
        return false;
      }
      st.push_back(*r);
      collect_if_threshold_reached(vm.heap);
      return true;
    }
    st[base + kSerial] = Value::from_int(static_cast<std::int64_t>(f->serial));
    const Value callee = f->callee;
    const std::span<const Value> args(f->call_args.data(), f->call_argc);
    if (--run_state(vm).interrupt_countdown == 0) [[unlikely]] {
      if (std::optional<VmError> e = poll_interrupt(vm)) {
        answer_fiber(vm, *f, std::unexpected(std::move(*e)));
        continue;
      }
    }
    if (callee.tag == Tag::Object && live_closure(vm.heap, callee.as.key) != nullptr) {
      st[base + 1] = callee;
      st[base + kState] = Value::from_int(kAnswer);
      vm.frames.back().ip = 0;
      const auto at = static_cast<std::uint32_t>(st.size());
      // The arguments are the fiber's, off the stack: a stack that cannot grow collects with
      // them rooted (the callee is in the walk's slot).
      retry_holding(vm.heap, args, [&] { st.reserve_extra(args.size()); });
      for (const Value& v : args)
        st.push_back(v);
      std::expected<void, VmError> entered = enter_closure(
          vm, callee.as.key, at, static_cast<std::uint32_t>(args.size()), CallSite::Walk);
      if (entered) return true;
      // Refused as native code's call is refused: the engine gets the error.
      st.truncate(top);
      answer_fiber(vm, *f, std::unexpected(std::move(entered.error())));
      continue;
    }
    // Keywords, sets, builtins and host functions answer here, as to native code; nothing they
    // run can capture the walk.
    const std::array<Value, 2> held = f->call_args;
    NativeResult r =
        call_value_from_native(vm, callee, std::span<const Value>(held.data(), args.size()));
    if (run_state(vm).unwind_past_native) [[unlikely]] {
      // An unwind cut the walk frame away with the call's runs: the walk ends unanswered.
      if (native_call_was_cut(vm)) {
        err = cut_run_error();
        return false;
      }
      return true;
    }
    answer_fiber(vm, *f, std::move(r));
  }
}

bool optic_walk_takes_error(Vm& vm, std::uint32_t frame_depth, VmError& err) {
  if (run_state(vm).optic_fibers.empty()) return false;
  std::size_t w = vm.frames.size();
  while (w > frame_depth) {
    --w;
    if (is_optic_walk(vm, vm.frames[w])) break;
    if (w == frame_depth) return false;
  }
  if (w < frame_depth || w >= vm.frames.size() || !is_optic_walk(vm, vm.frames[w])) return false;
  const std::uint32_t base = vm.frames[w].base;
  OpticFiber* f = fiber_of(vm, vm.stack[base + kToken]);
  if (f == nullptr) return false;
  // The entries installed by frames above the walk go with them; a clause running in place above
  // it for an entry below leaves that entry free again.
  std::size_t keep = vm.handlers.size();
  while (keep > 0 && vm.handlers[keep - 1].frame_count > w + 1)
    --keep;
  for (std::size_t x = w + 1; x < vm.frames.size(); ++x) {
    const CallFrame& frame = vm.frames[x];
    if (frame.kind == FrameKind::InPlace && frame.handler_index < keep)
      vm.handlers[frame.handler_index].active = 0;
  }
  cut_stacks(vm, base + kWalkSlots, w + 1, keep);
  f->answer = std::unexpected(std::move(err));
  vm.stack[base + kState] = Value::from_int(kError);
  vm.frames.back().ip = 0;
  return true;
}

std::optional<VmError> poll_interrupt_off_fiber(Vm& vm) {
  OpticFiber* f = run_state(vm).optic_fiber;
  f->wants_poll = true;
  f->fiber.switch_out();
  return std::exchange(f->polled, std::nullopt);
}

void end_optic_walks(Vm& vm) {
  auto& fibers = run_state(vm).optic_fibers;
  while (!fibers.empty()) {
    std::unique_ptr<OpticFiber, void (*)(OpticFiber*)> gone = std::move(fibers.back());
    fibers.pop_back();
    abandon(vm, *gone);
  }
}

} // namespace quorvex::machine
