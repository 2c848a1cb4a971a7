// Effects written in the language, end to end: `effect`, `perform`, `(E/op ...)` and
// `with-handler` compiled and run, one-shot continuations, the returns of handler clauses,
// runtime errors offered to `exn`, and how they meet host handlers and native functions that call
// back into the language. Every program runs on a fresh machine, which must be at rest after it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/interface.hpp"
#include "engine_cases.hpp"
#include "vm/vm.hpp"

namespace quorvex {
namespace {

using engine_cases::Case;
using engine_cases::expect_cases;
using engine_cases::expect_located;
using engine_cases::expect_machine_at_rest;
using engine_cases::host_function;
using engine_cases::host_handler;
using engine_cases::run;

// `(call-back f x...)`: calls f with the other arguments from native code and answers its value,
// or passes its error on, as the higher-order builtins do.
std::shared_ptr<HostCallable> call_back() {
  return host_function([](Vm& vm, std::span<const Value> args) -> NativeResult {
    if (args.empty()) return std::unexpected(VmError::arity(1, 0));
    std::vector<Value> rest(args.begin() + 1, args.end());
    return call_value_from_native(vm, args[0], rest);
  });
}

// ---------------------------------------------------------------------------------------------
// Handling and resuming

TEST(Effects, APerformInsideAClauseReachesTheOuterEntryThenTheHostHandler) {
  std::unique_ptr<Vm> vm = vm_new_bare();
  ASSERT_EQ(run(*vm, "(def Ask (effect (ask)))"), "<effect #1>");
  // The host handler answers every perform with 1000, counting its calls.
  int calls = 0;
  auto answer_1000 = host_handler([&calls](Vm&, Spur, std::vector<Value>) {
    ++calls;
    return HandlerOutcome::resume(Value::from_int(1000));
  });
  ASSERT_TRUE(register_host_handler(*vm, "Ask", answer_1000));
  // With a program entry for Ask not busy, the host handler is never asked.
  EXPECT_EQ(run(*vm, "(with-handler [Ask] :handle (ask [k] (k 1)) (Ask/ask))"), "1");
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(run(*vm, "(with-handler [Ask] :handle (ask [k] (k (+ 10 (Ask/ask))))"
                     "  (with-handler [Ask] :handle (ask [k] (k (+ 1 (Ask/ask))))"
                     "    (Ask/ask)))"),
            "1011");
  EXPECT_EQ(calls, 1);
  // A nil handler entry refuses the perform even though a host handler exists.
  EXPECT_EQ(run(*vm, "(with-handler Ask nil (Ask/ask))"),
            "error: Type error: handler closure is None");
  EXPECT_EQ(calls, 1);
  expect_machine_at_rest(*vm);
}

// `(held-copies n)`: how many saved values, frames and entries the continuation objects of the
// heap hold between them (buffer capacities, so that a buffer cleared but kept counts), or
// :too-few when the heap has fewer than n of them and the program did not capture as many as it
// claims to.
std::shared_ptr<HostCallable> held_copies() {
  return host_function([](Vm& vm, std::span<const Value> args) -> NativeResult {
    if (args.size() != 1 || args[0].tag != Tag::Int) return std::unexpected(VmError::arity(1, 0));
    std::int64_t objects = 0;
    std::int64_t held = 0;
    vm.heap.slots.for_each_from(1, [&](std::size_t, const HeapSlot& s) {
      if ((s.version & 1) == 0) return;
      const Continuation* k = s.entry.object.get_if<Continuation>();
      if (k == nullptr) return;
      ++objects;
      held += static_cast<std::int64_t>(k->values.capacity() + k->frames.capacity() +
                                        k->handlers.capacity() + k->outer_entries.capacity());
    });
    if (objects < args[0].as.integer) return Value::keyword(vm.interner.get_or_intern("too-few"));
    return Value::from_int(held);
  });
}

// A continuation that can no longer run holds no copy of the stacks, though the clause frame
// that received it keeps the object itself alive until the clause returns: a handler that does
// more work after each resume would otherwise keep one copy per perform, each deeper than the
// last. Each program captures 300 continuations (deeper than the buffers a capture may reuse)
// and asks, where all of them were resumed or dropped with their entry, what they still hold.
TEST(Effects, ContinuationsThatCannotRunHoldNoCopies) {
  const std::string prelude = "(def Ask (effect (ask)))"
                              "(def Log (effect (log [x])))"
                              "(def seen (atom nil))"
                              "(defn f [i] (if (< i 300) (+ (Ask/ask) (f (+ i 1)))"
                              "              (do (reset! seen (held-copies 300)) 0)))";
  const std::vector<Case> cases = {
      {"[(with-handler [Ask] :handle (ask [k] (+ 1 (k 1))) (f 0)) @seen]", "[600 0]"},
      // The clause resumes inside a handler of its own.
      {"[(with-handler [Ask] :handle (ask [k] (with-handler [Log] :handle (log [x k2] (k2 x))"
       "                                       (+ 1 (k (Log/log 1)))))"
       "   (f 0))"
       " @seen]",
       "[600 0]"},
      // Through a handler outside, performed between the performs it resumes.
      {"(defn g [i] (if (< i 300) (+ (Log/log 1) (Ask/ask) (g (+ i 1)))"
       "              (do (reset! seen (held-copies 600)) 0)))"
       "[(with-handler [Log] :handle (log [x k] (+ x (k 0)))"
       "   (with-handler [Ask] :handle (ask [k] (+ 1 (k 1))) (g 0)))"
       " @seen]",
       "[900 0]"},
      // Runtime errors taken by `exn` and resumed.
      {"(defn h [i] (if (< i 300) (+ (/ 1 0) (h (+ i 1)))"
       "              (do (reset! seen (held-copies 300)) 0)))"
       "[(with-handler [exn] :handle (raise [e k] (+ 1 (k 1))) (h 0)) @seen]",
       "[600 0]"},
      // Escaped into an atom, then resumed from there.
      {"(def ks (atom nil))"
       "[(with-handler [Ask] :handle (ask [k] (reset! ks k) (+ 1 (@ks 1))) (f 0)) @seen]",
       "[600 0]"},
      // Dropped by clauses that return without resuming, one per turn of a loop: kept
      // reachable, they still hold nothing, and resuming one is refused as before.
      {"(def ks (atom []))"
       "(defn d [i] (if (< i 300) (+ 1 (d (+ i 1))) (Ask/ask)))"
       "(def r (loop [i 0 acc 0]"
       "         (if (< i 300)"
       "           (recur (+ i 1) (+ acc (with-handler [Ask] :handle (ask [k] (swap! ks conj k) 1)"
       "                                   (d 0))))"
       "           acc)))"
       "[r (held-copies 300)]",
       "[300 0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::unique_ptr<Vm> vm = vm_new_bare();
    ASSERT_TRUE(define_host_function(*vm, "held-copies", held_copies()));
    EXPECT_EQ(run(*vm, prelude + c.source), c.expected);
    expect_machine_at_rest(*vm);
  }
  // Released, a continuation is still refused: resumed once already, or its entry gone.
  std::unique_ptr<Vm> vm = vm_new_bare();
  ASSERT_TRUE(define_host_function(*vm, "held-copies", held_copies()));
  EXPECT_EQ(run(*vm, prelude + "(def ks (atom []))"
                               "(with-handler [Ask] :handle (ask [k] (swap! ks conj k) (+ 1 (k 1)))"
                               "  (f 0))"),
            "600");
  EXPECT_EQ(run(*vm, "(def dropped (with-handler [Ask] :handle (ask [k] k) (f 0)))"
                     "[(count @ks) (held-copies 301)]"),
            "[300 0]");
  for (const char* source : {"((first @ks) 1)", "((last @ks) 1)", "(dropped 1)"}) {
    SCOPED_TRACE(source);
    EXPECT_EQ(run(*vm, source), "error: Invalid continuation");
    expect_machine_at_rest(*vm);
  }
}

// A clause that only ever calls its continuation frees it as it returns: a generator that nests
// a thousand resumptions per form, run a hundred times, leaves no garbage for the collector, where
// each form would otherwise leave a thousand continuation objects behind.
TEST(Effects, ContinuationsOnlyCalledByTheirClauseAreFreedAtItsReturn) {
  std::unique_ptr<Vm> vm = vm_new_bare();
  ASSERT_EQ(run(*vm, "(def Gen (effect (yield [x])))"
                     "(defn gen-sum [m]"
                     "  (with-handler [Gen] :handle (yield [x k] (+ x (k nil)))"
                     "    (loop [i 0] (if (< i m) (do (Gen/yield i) (recur (+ i 1))) 0))))"
                     "(gen-sum 1000)"),
            "499500");
  const std::uint64_t collections = vm->heap.collections;
  const std::uint32_t live = vm->heap.live_count;
  EXPECT_EQ(run(*vm, "(loop [n 0 total 0] (if (< n 100) (recur (+ n 1) (+ total (gen-sum 1000)))"
                     "                      total))"),
            "49950000");
  // The form's own code may leave a few objects; a form's continuations would be a thousand.
  EXPECT_LT(vm->heap.live_count, live + 100);
  // The stress mode collects at every allocation all the same.
  if (!vm->heap.stress) {
    EXPECT_EQ(vm->heap.collections, collections);
  }
  expect_machine_at_rest(*vm);
}

// Each yield of a generator whose clause resumes before its own work nests two frames: one past
// fifty thousand reaches the frame limit, an error that ends the run unoffered. The machine is at
// rest afterwards and runs the next generator whole, its freed continuations' slots in use again.
TEST(Effects, NestedYieldsReachTheFrameLimitAndTheMachineGoesOn) {
  std::unique_ptr<Vm> vm = vm_new_bare();
  // Every capture collects in the stress mode, each tracing the whole nest: far too slow here.
  if (vm->heap.stress) GTEST_SKIP() << "a collection per yield over a 100,000-frame nest";
  ASSERT_EQ(run(*vm, "(def Gen (effect (yield [x])))"
                     "(defn gen-sum [m]"
                     "  (with-handler [Gen] :handle (yield [x k] (+ x (k nil)))"
                     "    (loop [i 0] (if (< i m) (do (Gen/yield i) (recur (+ i 1))) 0))))"
                     "(gen-sum 49000)"),
            "1200475500");
  EXPECT_EQ(run(*vm, "(with-handler [exn] :handle (raise [e k] :offered) (gen-sum 60000))"),
            "error: Stack overflow");
  expect_machine_at_rest(*vm);
  EXPECT_EQ(run(*vm, "(gen-sum 1000)"), "499500");
  expect_machine_at_rest(*vm);
}

// A continuation whose entry an error cut away is left to the collector, copies and all. Those
// copies weigh on the collector as objects do, so that garbage of deep captures is reclaimed at
// the pace of ordinary garbage rather than a thousand captures later: the copies in the heap,
// garbage included, stay below ten captures' worth (each about 600 elements) over 300 turns of
// a loop, where a thousand captures would pile up before the first collection otherwise.
TEST(Effects, CapturesCutAwayByErrorsAreCollectedByTheirSize) {
  std::unique_ptr<Vm> vm = vm_new_bare();
  ASSERT_TRUE(define_host_function(*vm, "held-copies", held_copies()));
  EXPECT_EQ(run(*vm,
                "(def Ask (effect (ask)))"
                "(defn d [i] (if (< i 300) (+ 1 (d (+ i 1))) (Ask/ask)))"
                "(loop [i 0 peak 0 caught 0]"
                "  (if (< i 300)"
                "    (let [held (held-copies 0)]"
                "      (recur (+ i 1) (if (> held peak) held peak)"
                "             (+ caught (with-handler [exn] :handle (raise [e k] 1)"
                "                         (with-handler [Ask] :handle (ask [k] (if k (/ 1 0) 0))"
                "                           (d 0))))))"
                "    [caught (< peak 6000)]))"),
            "[300 true]");
  expect_machine_at_rest(*vm);
}

// ---------------------------------------------------------------------------------------------
// Runtime errors offered to `exn`

// A refused handler that nothing takes over is located at the handler's effect, as before it
// was offered from the end of its form.
TEST(Effects, ARefusedHandlerIsLocatedAtItsEffect) {
  expect_located({
      {"(def E (effect (op)))\n[1 (with-handler E 5\n  (+ 1 2))]",
       "Type error: expected closure, map, or nil for handler", 2, 18},
      {"(do 1\n (with-handler [Nope] :handle (op [k] 0) (+ 1 2)))", "Undefined variable: Nope", 2,
       17},
      // The offer fails after cutting the stacks back to the exn entry's own frame.
      {"(with-handler exn nil\n  (with-handler [Nope] :handle (op [k] 0) 1))",
       "Undefined variable: Nope", 2, 18},
  });
}

// ---------------------------------------------------------------------------------------------
// Across native functions that call back into the language

// Each program runs on a fresh machine with `call-back` defined.
void define_call_back(Vm& vm) { ASSERT_TRUE(define_host_function(vm, "call-back", call_back())); }

TEST(Effects, ErrorsInCallbacksReachHandlersOutsideTheNativeCall) {
  expect_cases({
      {"(with-handler [exn] :handle (raise [e k] [:caught (get e :type)])"
       "  (+ 1 (call-back (fn [] (/ 1 0)))))",
       "[:caught :division-by-zero]"},
      // Through two native calls, and the code after the form goes on.
      {"[(with-handler [exn] :handle (raise [e k] :outer)"
       "   (call-back (fn [] (call-back (fn [x] (/ 1 x)) 0))))"
       " :next]",
       "[:outer :next]"},
      // A handler inside the first callback is nearer than the one outside.
      {"(with-handler [exn] :handle (raise [e k] :outer)"
       "  (call-back (fn [] [(with-handler [exn] :handle (raise [e k] :inner)"
       "                       (call-back (fn [] (/ 1 0))))"
       "                     :after])))",
       "[:inner :after]"},
      // A handler inside the callback resumes as usual.
      {"(call-back (fn [] (with-handler [exn] :handle (raise [e k] (k 10)) (+ 1 (/ 1 0)))))", "11"},
      // The native function is gone: the continuation cannot go back into it.
      {"(with-handler [exn] :handle (raise [e k] (k 0)) (call-back (fn [] (/ 1 0))))",
       "error: Value error: a continuation captured across a native function call cannot be "
       "resumed"},
      {"(with-handler [exn] :handle (raise [e k] (get e :message))"
       "  (with-handler [exn] :handle (raise [e k] (k 0)) (call-back (fn [] (/ 1 0)))))",
       "\"Value error: a continuation captured across a native function call cannot be "
       "resumed\""},
      // Guards run in a nested run too.
      {"(defn g [x :when (/ x 0)] x)"
       "(with-handler [exn] :handle (raise [e k] (get e :type)) (g 1))",
       ":division-by-zero"},
      {"(call-back (fn [] (/ 1 0)))", "error: Division by zero"},
  }, define_call_back);
}

TEST(Effects, PerformsInCallbacksReachHandlersOutsideTheNativeCall) {
  expect_cases({
      {"(def Ask (effect (ask [x])))"
       "(with-handler [Ask] :handle (ask [x k] [:asked x]) (+ 1 (call-back (fn [] (Ask/ask 7)))))",
       "[:asked 7]"},
      // An `exn` handler between the perform and its handler does not see it.
      {"(def Ask (effect (ask)))"
       "(with-handler [Ask] :handle (ask [k] :asked)"
       "  (call-back (fn [] (with-handler [exn] :handle (raise [e k] :wrong)"
       "                      (call-back (fn [] (Ask/ask)))))))",
       ":asked"},
      {"(def Ask (effect (ask)))"
       "(defn f [x :when (Ask/ask)] x)"
       "(with-handler [Ask] :handle (ask [k] :from-guard) (f 1))",
       ":from-guard"},
      {"(def Ask (effect (ask)))"
       "(with-handler [Ask] :handle (ask [k] (k 5)) (call-back (fn [] (Ask/ask))))",
       "error: Value error: a continuation captured across a native function call cannot be "
       "resumed"},
      // Inside the callback the handler resumes as usual, also from a deeper callback.
      {"(def Ask (effect (ask)))"
       "(call-back (fn [] (with-handler [Ask] :handle (ask [k] (k 5)) (+ 1 (Ask/ask)))))",
       "6"},
      {"(def Ask (effect (ask)))"
       "(with-handler [Ask] :handle (ask [k] (call-back (fn [v] (k v)) 5)) (+ 1 (Ask/ask)))",
       "6"},
      {"(def Ask (effect (ask)))"
       "(call-back (fn [] (Ask/ask)))",
       "error: Unhandled effect: Ask"},
  }, define_call_back);
}

// A run whose stacks an unwind or a failure cut below its start ends, and so does every
// resumption whose boundary went with it: one machine runs the table three times over, and is at
// rest after every program.
TEST(Effects, RunsCutBelowTheirStartEndAndTheMachineGoesOn) {
  std::unique_ptr<Vm> vm = vm_new_bare();
  ASSERT_TRUE(define_host_function(*vm, "call-back", call_back()));
  // `(call-or f fallback)`: calls f back from native code and answers its value, or the fallback
  // when the callback failed, as a host that shrugs off errors would.
  ASSERT_TRUE(define_host_function(
      *vm, "call-or", host_function([](Vm& m, std::span<const Value> args) -> NativeResult {
        if (args.size() != 2) return std::unexpected(VmError::arity(2, args.size()));
        NativeResult r = call_value_from_native(m, args[0], {});
        return r ? *r : args[1];
      })));
  ASSERT_EQ(run(*vm, "(def Ask (effect (ask [x])))"), "<effect #1>");
  const std::vector<Case> cases = {
      // A perform three callbacks deep, handled outside without resuming.
      {"(with-handler [Ask] :handle (ask [x k] [:asked x])"
       "  (call-back (fn [] (call-back (fn [a] (call-back (fn [] (Ask/ask a)))) 7))))",
       "[:asked 7]"},
      // An error three callbacks deep, taken by `exn` outside; the form after it goes on.
      {"[(with-handler [exn] :handle (raise [e k] (get e :type))"
       "   (call-back (fn [] (call-back (fn [] (call-back (fn [] (/ 1 0))))))))"
       " (call-back (fn [] :next))]",
       "[:division-by-zero :next]"},
      // A native that answers something else for its failed callback: the perform in it never
      // reaches the handler, and the run that called the native goes on.
      {"(with-handler [Ask] :handle (ask [x k] :handled)"
       "  [(call-or (fn [] (Ask/ask 1)) :fallback) (call-or (fn [] (/ 1 0)) :fallback) :after])",
       "[:fallback :fallback :after]"},
      // A resumption inside a callback that fails: the entry is busy again, so the clause's own
      // perform reaches the handler outside.
      {"(with-handler [Ask] :handle (ask [x k] (k [:outer x]))"
       "  (with-handler [Ask] :handle (ask [x k]"
       "                               [(call-or (fn [] (k 1)) :failed) (Ask/ask 2)])"
       "    (+ (Ask/ask 0) (/ 1 0))))",
       "[:failed [:outer 2]]"},
      // The same, the resumption ended by an error that `exn` in the clause takes.
      {"(with-handler [Ask] :handle (ask [x k] (k [:outer x]))"
       "  (with-handler [Ask] :handle (ask [x k]"
       "                               [(with-handler [exn] :handle (raise [e k2] (get e :type))"
       "                                  (call-back (fn [] (k 1))))"
       "                                (Ask/ask 2)])"
       "    (+ (Ask/ask 0) (ghost))))",
       "[:undefined-variable [:outer 2]]"},
      // Nothing of the above is left behind.
      {"(with-handler [Ask] :handle (ask [x k] (k (* x 2))) (+ 1 (Ask/ask 20)))", "41"},
      {"(Ask/ask 1)", "error: Unhandled effect: Ask"},
  };
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.source);
      EXPECT_EQ(run(*vm, c.source), c.expected);
      expect_machine_at_rest(*vm);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Compilation

// Each error at the form the table names; a missing clause is reported before a bad effect form,
// clause errors in clause order.
TEST(Effects, FormErrorsAreReportedInOrderAtTheirForms) {
#define SYNTAX "compile error: invalid syntax: "
  expect_located({
      {"(effect ns/op)", SYNTAX "effect operation must be a list", 1, 9},
      {"(effect (ns/op [x]))", SYNTAX "operation name must be an unqualified symbol", 1, 10},
      {"(effect (1 [x]))", SYNTAX "operation name must be an unqualified symbol", 1, 10},
      {"(effect ())", SYNTAX "empty operation definition", 1, 9},
      {"(perform)", SYNTAX "perform requires an effect", 1, 2},
      {"(perform (f) 1)", SYNTAX "perform effect must be a symbol", 1, 10},
      {"(with-handler [E])", SYNTAX "with-handler requires at least effect and body", 1, 2},
      {"(with-handler [E a] :handle (op [k] 0))",
       SYNTAX "with-handler effect binding must contain exactly one expression", 1, 15},
      {"(with-handler [E] (E/op))", SYNTAX "with-handler requires at least one :handle clause", 1,
       15},
      {"(with-handler [(f)] 1)", SYNTAX "with-handler requires at least one :handle clause", 1, 15},
      {"(with-handler [E] :handle (op [k]))",
       SYNTAX ":handle clause requires (op-name [params] body...)", 1, 27},
      {"(with-handler [E] :handle [op [k] 0])", SYNTAX ":handle clause must be a list", 1, 27},
      {"(with-handler [E] :handle (\"op\" [k] 0))", SYNTAX "handler operation name must be a symbol",
       1, 28},
      {"(with-handler [E] :handle (op k 0))", SYNTAX "handler params must be a vector", 1, 31},
      {"(with-handler [E] :handle (op k 0) :handle [bad])", SYNTAX "handler params must be a vector",
       1, 31},
      {"(with-handler [E] :handle (op [:k] 0))",
       SYNTAX "only simple symbol patterns supported in let bindings", 1, 32},
      {"(with-handler [(f)] :handle (op [k] 0) 1)",
       SYNTAX "with-handler requires a named effect; local effects from let bindings are not "
              "supported — use def instead",
       1, 16},
      {"(with-handler (f) (fn [k] 0) 1)",
       SYNTAX "with-handler requires a named effect; local effects from let bindings are not "
              "supported — use def instead",
       1, 15},
  });
#undef SYNTAX
  // A clause body is a function body of its own; the `with-handler` body is never in tail
  // position.
  std::unique_ptr<Vm> vm = vm_new_bare();
  EXPECT_EQ(run(*vm, "(with-handler [E] :handle (op [k] (recur 1)) 1)"),
            "error: compile error: invalid syntax: recur outside of loop");
  EXPECT_EQ(run(*vm, "(with-handler [E] :handle (op [k] 0) (recur 1))"),
            "error: compile error: invalid syntax: recur must be in tail position");
}

TEST(Effects, EffectFormsRecordTheirOperations) {
  std::unique_ptr<Vm> vm = vm_new_bare();
  ASSERT_EQ(run(*vm, "(def E (effect (get) (put [x]) (swap [f g] extra) (plain x)))"), "<effect #1>");
  std::optional<EffectId> id = effect_id(*vm, "E");
  ASSERT_TRUE(id.has_value());
  const Effect* effect = heap_get_as<Effect>(vm->heap, vm->globals[vm->find_global(*vm->interner.get("E")).value()]);
  ASSERT_NE(effect, nullptr);
  std::vector<std::pair<std::string, int>> ops;
  for (const EffectOp& op : effect->operations)
    ops.emplace_back(std::string(vm->interner.resolve(op.name)), op.arity);
  EXPECT_EQ(ops, (std::vector<std::pair<std::string, int>>{
                     {"get", 0}, {"put", 1}, {"swap", 2}, {"plain", 0}}));
  // Each effect form makes a new effect, with the next id.
  EXPECT_EQ(run(*vm, "[(effect) (= (effect) (effect))]"), "[<effect #2> false]");
}

// Operands have fixed widths: counts beyond them are refused, never wrapped.
TEST(Effects, CountsPastOperandWidthsAreCompileErrors) {
  auto repeat = [](std::string_view item, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out += item;
      out += ' ';
    }
    return out;
  };
  std::string params;
  for (int i = 0; i < 256; ++i)
    params += "p" + std::to_string(i) + " ";
  std::string captures_let = "(let [";
  std::string captures_sum = "(+ 0";
  for (int i = 0; i < 256; ++i) {
    captures_let += "v" + std::to_string(i) + " " + std::to_string(i) + " ";
    captures_sum += " v" + std::to_string(i);
  }
  struct LimitCase {
    std::string source;
    std::string expected;
  };
  const std::vector<LimitCase> cases = {
      {"(perform E " + repeat("1", 256) + ")", "too many arguments (max 255)"},
      {"(E/op " + repeat("1", 256) + ")", "too many arguments (max 255)"},
      {"(effect " + repeat("(o)", 32768) + ")", "too many operations in one effect (max 32767)"},
      {"(with-handler [E] :handle (op [" + params + "] 0) 1)", "too many parameters (max 255)"},
      {captures_let + "] (with-handler [E] :handle (op [k] " + captures_sum + ")) 1))",
       "too many upvalues"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.expected);
    std::unique_ptr<Vm> vm = vm_new_bare();
    EXPECT_EQ(run(*vm, c.source), "error: compile error: invalid syntax: " + c.expected);
  }
  // At the limits the forms compile and run.
  std::unique_ptr<Vm> vm = vm_new_bare();
  EXPECT_EQ(run(*vm, "(def E (effect (op)))"
                     "(with-handler [E] :handle (op " + std::string("[") +
                         [] {
                           std::string p;
                           for (int i = 0; i < 254; ++i)
                             p += "p" + std::to_string(i) + " ";
                           return p;
                         }() +
                         "k] (k p253)) (E/op " + repeat("1", 253) + "2))"),
            "2");
  EXPECT_EQ(run(*vm, "(def Big (effect " + repeat("(o)", 32767) + "))"), "<effect #2>");
}

} // namespace
} // namespace quorvex
