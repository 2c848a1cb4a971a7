// Machines made as copies: vm_copy of a machine at rest, and MachineImage, through which every
// machine with the prelude is a copy of one that loaded it. A copy answers as the original did,
// and from then on neither sees what the other changes; the image loads once, keeps no failed
// load, and serves several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/interface.hpp"
#include "engine_cases.hpp"
#include "util/internal_error.hpp"
#include "value/printer.hpp"
#include "vm/run_loop.hpp"

namespace quorvex {
namespace {

using engine_cases::expect_machine_at_rest;
using engine_cases::run;

// Something of every kind of object a program keeps in globals, and one of each kind of
// definition: a global, a function, a macro, a data type, an effect.
constexpr const char* kSetUp = R"(
  (def counter (atom 0))
  (def v [1 2 3])
  (def l '(1 2))
  (def s #{1 2 :k})
  (def m {:a 1 "key" [2]})
  (def text "a string longer than its inline room")
  (def base 10)
  (defn add [x] (+ x base))
  (defn pick ([x] x) ([x y] y))
  (defmacro twice [x] `(do ~x ~x))
  (defdata Shape (Circle [r]) (Square [side]))
  (def c (Circle 2))
  (def Ask (effect (question [])))
  (defn ask [] (with-handler [Ask] :handle (question [k] (k 5)) (+ 2 (Ask/question))))
  (def asked (ask))
  :done
)";

// Everything kSetUp defined, as one printed value.
constexpr const char* kLook =
    "[@counter v l (= s #{1 2 :k}) (= m {:a 1 \"key\" [2]}) text (add 1) (pick 1 2) "
    "(twice (swap! counter (fn [n] (+ n 1)))) c "
    "(with-handler [Ask] :handle (question [k] (k 5)) (+ 1 (Ask/question))) (ask) asked]";

// What kLook changes (the atom) undone, so that looking twice answers the same.
constexpr const char* kLookAgain = "(reset! counter 0)";

// Changes each of them: the atom, the collections (growing them where an in-place append would
// show through shared storage), the globals, the function, the macro and the type.
constexpr const char* kChange = R"(
  (reset! counter 100)
  (def v (conj v 4))
  (def l (cons 0 l))
  (def s (conj s 3))
  (def m (assoc m :b 2))
  (def text (str text "!"))
  (def base 20)
  (defn pick [x y] :changed)
  (defmacro twice [x] :changed)
  (defdata Shape (Circle [a b]))
  (def c (Circle 1 2))
)";

std::string look(Vm& vm) {
  std::string seen = run(vm, kLook);
  EXPECT_EQ(run(vm, kLookAgain), "0");
  return seen;
}

// A machine that ran kSetUp, to be copied: nothing runs on it afterwards.
std::shared_ptr<const Vm> set_up_original() {
  std::unique_ptr<Vm> vm = vm_new_bare();
  EXPECT_EQ(run(*vm, kSetUp), ":done");
  return std::shared_ptr<const Vm>(std::move(vm));
}

TEST(MachineCopy, CopiesAnswerAsTheOriginalAndChangeApart) {
  const std::shared_ptr<const Vm> original = set_up_original();
  std::unique_ptr<Vm> older = vm_copy(original);
  std::unique_ptr<Vm> changed = vm_copy(original);
  const std::string before = look(*older);
  EXPECT_EQ(before, "[0 [1 2 3] (1 2) true true "
                    "\"a string longer than its inline room\" 11 2 2 #Shape/Circle{r: 2} 6 7 7]");
  EXPECT_EQ(look(*changed), before);

  // Changed in one copy: a copy made before and one made after still answer as before.
  ASSERT_EQ(run(*changed, kChange), "#Shape/Circle{a: 1, b: 2}");
  const char* look_changed =
      "[@counter v l (= s #{1 2 3 :k}) (= m {:a 1 \"key\" [2] :b 2}) text (add 1) (pick 1 2) "
      "(twice 7) c]";
  const std::string after = run(*changed, look_changed);
  EXPECT_EQ(after, "[100 [1 2 3 4] (0 1 2) true true "
                   "\"a string longer than its inline room!\" 21 :changed :changed "
                   "#Shape/Circle{a: 1, b: 2}]");
  EXPECT_EQ(look(*older), before);
  std::unique_ptr<Vm> newer = vm_copy(original);
  EXPECT_EQ(look(*newer), before);

  // Changed the same way in the older copy: the first keeps its own changes.
  ASSERT_EQ(run(*older, kChange), "#Shape/Circle{a: 1, b: 2}");
  ASSERT_EQ(run(*older, "(reset! counter 5) (def v (conj v 9)) (def text \"other\") nil"), "nil");
  EXPECT_EQ(run(*changed, look_changed), after);
  EXPECT_EQ(look(*newer), before);
  for (Vm* vm : {older.get(), changed.get(), newer.get()})
    expect_machine_at_rest(*vm);
}

// The storage that counts its references without atomics is the copy's own: no long string and
// no function record of the copy is the original's. Constant tables are read from the original,
// except those that code stores into as it runs (a `with-handler`'s dispatch map): the copy's own.
TEST(MachineCopy, ACopySharesNoCountedStorage) {
  const std::shared_ptr<const Vm> original = set_up_original();
  std::unique_ptr<Vm> copy = vm_copy(original);
  ASSERT_EQ(copy->heap.slots.size(), original->heap.slots.size());
  int strings = 0;
  int functions = 0;
  for (std::size_t i = 1; i < original->heap.slots.size(); ++i) {
    const HeapSlot& a = original->heap.slots[i];
    const HeapSlot& b = copy->heap.slots[i];
    ASSERT_EQ(a.version, b.version) << i;
    if ((a.version & 1) == 0) continue;
    ASSERT_EQ(a.entry.object.kind(), b.entry.object.kind()) << i;
    if (const StringObject* x = a.entry.object.get_if<StringObject>()) {
      const StringObject* y = b.entry.object.get_if<StringObject>();
      EXPECT_EQ(x->text, y->text) << i;
      EXPECT_FALSE(x->text.shares_buffer_with(y->text)) << i;
      strings += x->text.is_inline() ? 0 : 1;
    } else if (const Closure* x = a.entry.object.get_if<Closure>()) {
      EXPECT_FALSE(same_record(x->function, b.entry.object.get_if<Closure>()->function)) << i;
      ++functions;
    } else if (const ClosureTemplate* x = a.entry.object.get_if<ClosureTemplate>()) {
      EXPECT_FALSE(same_record(x->function, b.entry.object.get_if<ClosureTemplate>()->function))
          << i;
      ++functions;
    }
  }
  EXPECT_GT(strings, 0);
  EXPECT_GT(functions, 2);
  const auto& views = machine::run_state(*copy).prototype_views;
  ASSERT_EQ(views.size(), machine::run_state(*original).prototype_views.size());
  const auto& original_views = machine::run_state(*original).prototype_views;
  int own_tables = 0;
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (views[i].constant_count == 0) continue;
    if (copy->prototype_slots[i].writes_constants) {
      EXPECT_EQ(views[i].constants, copy->prototypes[i].constants.data()) << i;
      EXPECT_NE(views[i].constants, original_views[i].constants) << i;
      ++own_tables;
    } else {
      EXPECT_EQ(views[i].constants, original->prototypes[i].constants.data()) << i;
    }
  }
  EXPECT_GT(own_tables, 0);
}

// Records frozen in a machine kept for copying are shared by its copies and counted by none of
// them: copies made on other threads never write to the original, and they outlive their
// original's other owners, change apart, collect and go in any order.
TEST(MachineCopy, CopiesShareFrozenFunctionRecords) {
  std::unique_ptr<Vm> loaded = vm_new_bare();
  ASSERT_EQ(run(*loaded, kSetUp), ":done");
  freeze_functions(*loaded);
  std::shared_ptr<const Vm> original(std::move(loaded));
  std::unique_ptr<Vm> first = vm_copy(original);
  std::unique_ptr<Vm> second = vm_copy(original);
  int shared = 0;
  for (std::size_t i = 1; i < original->heap.slots.size(); ++i) {
    const HeapSlot& slot = original->heap.slots[i];
    if ((slot.version & 1) == 0) continue;
    const Closure* c = slot.entry.object.get_if<Closure>();
    if (c == nullptr) continue;
    EXPECT_TRUE(c->function.frozen()) << i;
    for (Vm* copy : {first.get(), second.get()}) {
      const Closure* own = copy->heap.slots[i].entry.object.get_if<Closure>();
      ASSERT_NE(own, nullptr) << i;
      EXPECT_TRUE(same_record(own->function, c->function)) << i;
    }
    ++shared;
  }
  EXPECT_GT(shared, 2);

  original.reset();
  const std::string before = look(*first);
  EXPECT_EQ(look(*second), before);
  ASSERT_EQ(run(*first, kChange), "#Shape/Circle{a: 1, b: 2}");
  for (Vm* vm : {first.get(), second.get()}) {
    std::vector<HeapKey> roots;
    vm->append_roots(roots);
    heap_collect(vm->heap, std::move(roots));
  }
  EXPECT_EQ(run(*first, "[(add 1) (pick 1 2)]"), "[21 :changed]");
  std::unique_ptr<Vm> third = vm_copy(std::shared_ptr<const Vm>(std::move(second)));
  first.reset();
  EXPECT_EQ(look(*third), before);
}

TEST(MachineCopy, OnlyAMachineAtRestIsCopied) {
  struct Nothing final : HostCallable {
    NativeResult call(Vm&, std::span<const Value>) override { return Value::nil(); }
  };
  std::unique_ptr<Vm> with_host_function = vm_new_bare();
  ASSERT_TRUE(define_host_function(*with_host_function, "f", std::make_shared<Nothing>()));
  EXPECT_THROW(vm_copy(std::move(with_host_function)), InternalError);
  std::unique_ptr<Vm> with_a_value_pushed = vm_new_bare();
  with_a_value_pushed->stack.push_back(Value::nil());
  EXPECT_THROW(vm_copy(std::move(with_a_value_pushed)), InternalError);
}

// The prelude's globals and macros changed in one engine: an engine made before and one made
// after still have the prelude's own.
TEST(MachineImage, EnginesWithThePreludeChangeApart) {
  const char* prelude_look = "[(= (frequencies [1 1 2]) {1 2 2 1}) (when true 7) (-> 5 (- 2) inc)]";
  const char* prelude_answer = "[true 7 4]";
  std::expected<std::unique_ptr<Vm>, EngineError> older = vm_with_prelude();
  std::expected<std::unique_ptr<Vm>, EngineError> changed = vm_with_prelude();
  ASSERT_TRUE(older && changed);
  ASSERT_EQ(run(**changed,
                "(defn frequencies [xs] :mine) (defmacro when [c & body] :mine) "
                "(defmacro -> [& forms] :mine) (def reduce-signal (atom 1)) (swap! reduce-signal inc)"),
            "2");
  EXPECT_EQ(run(**changed, prelude_look), "[false :mine :mine]");
  std::expected<std::unique_ptr<Vm>, EngineError> newer = vm_with_prelude();
  ASSERT_TRUE(newer);
  for (Vm* vm : {older->get(), newer->get()}) {
    EXPECT_EQ(run(*vm, prelude_look), prelude_answer);
    EXPECT_EQ(run(*vm, "reduce-signal"), "error: Undefined variable: reduce-signal");
    ASSERT_TRUE(vm->reduce_signal_type.has_value());
    EXPECT_EQ(run(*vm, "(reduce (fn [a x] (if (= x 3) (Reduced a) (+ a x))) 0 [1 2 3 4])"), "3");
  }
}

// Bare machines are copies of one machine as well: what one changes (a builtin's global, an
// optic's, a macro, an atom, a host handler) neither a bare machine made before it nor one made
// after sees.
TEST(MachineImage, BareMachinesChangeApart) {
  struct Silent final : HostHandler {
    std::expected<HandlerOutcome, VmError> handle(Vm&, Spur, std::vector<Value>) override {
      return HandlerOutcome::resume(Value::nil());
    }
  };
  std::unique_ptr<Vm> older = vm_new_bare();
  std::unique_ptr<Vm> changed = vm_new_bare();
  ASSERT_EQ(run(*changed, "(def first :mine) (def each 1) (defmacro twice [x] `(do ~x ~x)) "
                          "(def a (atom 1)) (swap! a + 1)"),
            "2");
  ASSERT_TRUE(register_host_handler(*changed, "console", std::make_shared<Silent>()));
  EXPECT_EQ(run(*changed, "[first each (twice 3) (console/println 1)]"),
            "[:mine 1 3 nil]");
  std::unique_ptr<Vm> newer = vm_new_bare();
  for (Vm* vm : {older.get(), newer.get()}) {
    EXPECT_EQ(run(*vm, "[(first [1 2]) (over [each] (fn [x] (+ x 1)) [1 2])]"), "[1 [2 3]]");
    EXPECT_EQ(run(*vm, "a"), "error: Undefined variable: a");
    EXPECT_EQ(run(*vm, "(twice 3)"), "error: Undefined variable: twice");
    EXPECT_TRUE(vm->host_handlers.empty());
  }
}

// A copy leaves its prototypes' source spans with the machine it came from: an error inside code
// it copied is located there as in a machine that compiled that code itself, also in a copy of a
// copy, and code that replaces a copied prototype is located by its own spans.
TEST(MachineImage, ErrorsInCopiedCodeKeepTheirLocations) {
  struct Located {
    std::string text;
    std::optional<SourceSpan> location;
    std::vector<std::optional<SourceSpan>> trace;
  };
  auto fail = [](Vm& vm, const char* source) {
    std::expected<Value, EngineError> r = vm_eval(vm, source);
    EXPECT_FALSE(r.has_value()) << source;
    Located out;
    if (r) return out;
    out.text = to_string(r.error());
    if (const RuntimeError* e = r.error().as_runtime()) {
      out.location = e->location;
      for (const TraceEntry& t : e->trace)
        out.trace.push_back(t.location);
    }
    return out;
  };
  const char* sources[] = {"(frequencies 5)", "(update {:a 1} :a (fn [x] (/ x 0)))",
                           "(group-by (fn [x] (/ 1 x)) [0])"};
  std::unique_ptr<Vm> compiled = vm_new_bare();
  ASSERT_TRUE(load_prelude(*compiled));
  std::expected<std::unique_ptr<Vm>, EngineError> copy = vm_with_prelude();
  std::expected<std::unique_ptr<Vm>, EngineError> to_copy = vm_with_prelude();
  ASSERT_TRUE(copy && to_copy);
  const std::shared_ptr<const Vm> frozen(std::move(*to_copy));
  std::unique_ptr<Vm> copy_of_copy = vm_copy(frozen);
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    const Located expected = fail(*compiled, source);
    const Spur prelude = *compiled->interner.get("<stdlib>");
    EXPECT_TRUE(std::ranges::any_of(expected.trace, [&](const std::optional<SourceSpan>& at) {
      return at && at->source == prelude;
    }));
    for (Vm* vm : {copy->get(), copy_of_copy.get()}) {
      const Located got = fail(*vm, source);
      EXPECT_EQ(got.text, expected.text);
      EXPECT_EQ(got.location, expected.location);
      EXPECT_EQ(got.trace, expected.trace);
    }
  }
  // A prelude function replaced in a copy is located in its new text.
  std::unique_ptr<Vm> replaced = vm_copy(frozen);
  const Located own = fail(*replaced, "(defn frequencies [xs]\n  (/ 1 0))\n(frequencies 1)");
  ASSERT_TRUE(own.location.has_value());
  EXPECT_EQ(own.location->source, *replaced->interner.get("<eval>"));
  EXPECT_EQ(own.location->line, 1u);
}

TEST(MachineImage, LoadsOnceAndKeepsNoFailedLoad) {
  struct Case {
    const char* name;
    std::vector<const char*> loads; // the text of each run of the loader, in turn
    std::vector<const char*> made;  // what each of four make()s answers: a look, or an error
    int runs;                       // how many times the loader ran
  };
  const Case cases[] = {
      {"loads once", {"(def x 1)"}, {"1", "1", "1", "1"}, 1},
      {"fails, then loads",
       {"(def x (undefined-thing))", "(def x 2)"},
       {"error: Undefined variable: undefined-thing", "2", "2", "2"},
       2},
      {"always fails",
       {"(def x", "(def x", "(def x", "(def x"},
       {"error: Reader error: Unclosed list", "error: Reader error: Unclosed list",
        "error: Reader error: Unclosed list", "error: Reader error: Unclosed list"},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    MachineImage image([&](Vm& vm) -> std::expected<void, EngineError> {
      const char* text = c.loads.at(static_cast<std::size_t>(runs++));
      std::expected<Value, EngineError> r = vm_eval(vm, text);
      if (!r) return std::unexpected(std::move(r.error()));
      return {};
    });
    for (const char* expected : c.made) {
      std::expected<std::unique_ptr<Vm>, EngineError> vm = image.make();
      const std::string got = vm ? run(**vm, "x") : "error: " + to_string(vm.error());
      EXPECT_EQ(got, expected);
      // A machine made is changed at once; the next one must not see it.
      if (vm) {
        EXPECT_EQ(run(**vm, "(def x :changed) x"), ":changed");
      }
    }
    EXPECT_EQ(runs, c.runs);
  }
}

TEST(MachineImage, ThreadsMakeEnginesWithThePreludeAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kEach = 4;
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &right] {
      for (int i = 0; i < kEach; ++i) {
        std::expected<std::unique_ptr<Vm>, EngineError> vm = vm_with_prelude();
        if (!vm) continue;
        const std::string n = std::to_string(t * kEach + i);
        const std::string got = run(**vm, "(defn frequencies [xs] " + n +
                                              ") (def a (atom [])) (swap! a conj (frequencies 0)) "
                                              "[@a (count (distinct (range 50)))]");
        if (got == "[[" + n + "] 50]") ++right;
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(right.load(), kThreads * kEach);
}

} // namespace
} // namespace quorvex
