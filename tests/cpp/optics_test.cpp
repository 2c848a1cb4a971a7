// Optics through the whole engine, where a program needs the host: the values optics answer are
// conformance programs (tests/conformance/optics); here are the cases that call host functions,
// those whose maps and sets are rebuilt in hash order (compared by the language's equality, not
// by their print), which objects come back, and the paths' compiled trees.
//
// `inc` adds one to an integer, `positive?` is a native predicate, and `note` records its
// argument (as printed) and answers it, which shows what user code the engines call and in
// which order.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/interface.hpp"
#include "engine_cases.hpp"
#include "optics/optics.hpp"
#include "value/equality.hpp"
#include "value/printer.hpp"

namespace quorvex {
namespace {

using engine_cases::host_function;
using engine_cases::readable;
using engine_cases::StopAtThirdPoll;

struct Case {
  const char* source;
  // "error: " and the error's display text, or a program whose value the result must equal.
  const char* expected;
};

// Fixture shared by every test: it builds machines with three host functions and keeps one `log`
// that all machines made by this fixture append to, because `note` captures the fixture rather
// than the machine.
class Optics : public ::testing::Test {
protected:
  // A bare machine with `inc`, `positive?` and `note` defined. EXPECT_TRUE reports a failed
  // definition but still returns the machine, so later checks run and fail on their own.
  std::unique_ptr<Vm> fresh() {
    std::unique_ptr<Vm> vm = vm_new_bare();
    EXPECT_TRUE(define_host_function(
        *vm, "inc", host_function([](Vm&, std::span<const Value> args) -> NativeResult {
          // A wrong count or a non-integer gives a type error. The test `(over each inc [1 :x 2])`
          // relies on this exact message being passed through unchanged.
          if (args.size() != 1 || !args[0].is_int())
            return std::unexpected(VmError::type_error("inc expects an integer"));
          return Value::from_int(args[0].as.integer + 1);
        })));
    EXPECT_TRUE(define_host_function(
        *vm, "positive?", host_function([](Vm&, std::span<const Value> args) -> NativeResult {
          // Never fails: anything but a single positive integer answers false. So `(view (filtered
          // positive?) -3)` focuses nothing and gives nil instead of an error.
          return Value::from_bool(args.size() == 1 && args[0].is_int() && args[0].as.integer > 0);
        })));
    EXPECT_TRUE(define_host_function(
        *vm, "note", host_function([this](Vm& m, std::span<const Value> args) -> NativeResult {
          if (args.size() != 1) return std::unexpected(VmError::arity(1, args.size() & 0xFF));
          log.push_back(readable(m, args[0]));
          return args[0];
        })));
    return vm;
  }

  // The result of `source` compared with the value of `expected` by the language's equality
  // (maps print in no fixed order), both computed by one program so that neither is collected
  // before the comparison.
  void check_case(Vm& vm, const Case& c) {
    // Every failure below names the program it came from.
    SCOPED_TRACE(c.source);
    const std::string_view expected = c.expected;
    // Error cases evaluate the source alone. The run must fail, and its display text, with the
    // prefix added, must match the expected string exactly.
    if (expected.starts_with("error: ")) {
      std::expected<Value, EngineError> r = vm_eval(vm, c.source);
      // gtest builds the streamed message only when the assertion fails, that is when `r` holds a
      // value, so `*r` is valid there.
      ASSERT_FALSE(r) << "answered " << readable(vm, *r);
      EXPECT_EQ("error: " + to_string(r.error()), expected);
      return;
    }
    // For example, source `(sett _vals 0 {:a 1 :b 2})` and expected `{:a 0 :b 0}` become `[(sett
    // _vals 0 {:a 1 :b 2})\n{:a 0 :b 0}]`. Both values end up in one vector, which keeps both
    // reachable until the comparison.
    const std::string both = std::string("[") + c.source + "\n" + c.expected + "]";
    std::expected<Value, EngineError> r = vm_eval(vm, both);
    ASSERT_TRUE(r) << to_string(r.error());
    // heap_get_as answers null when the result is not a SeqObject. The ASSERT stops the case
    // before the items are read.
    const SeqObject* pair = heap_get_as<SeqObject>(vm.heap, *r);
    ASSERT_NE(pair, nullptr);
    ASSERT_EQ(pair->items.size(), 2u);
    // The equality check can fail by itself, which the first assertion catches. Only then is its
    // answer dereferenced.
    Guarded<bool> same = values_equal(vm.heap, pair->items[0], pair->items[1]);
    ASSERT_TRUE(same);
    EXPECT_TRUE(*same) << readable(vm, pair->items[0]) << " is not "
                       << readable(vm, pair->items[1]);
  }

  // Each case gets its own machine, so no globals carry over between cases. The fixture's `log`
  // does carry over, because it is not reset here.
  void expect_cases(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      std::unique_ptr<Vm> vm = fresh();
      check_case(*vm, c);
    }
  }

  // The printed value, for results whose list or vector flag matters.
  std::string printed(std::string_view source) {
    // The text comes from engine_cases::run, so list and vector shapes print differently. Equality
    // in check_case would not tell them apart.
    std::unique_ptr<Vm> vm = fresh();
    return engine_cases::run(*vm, source);
  }

  // Whether the two elements of the pair `source` answers are one object.
  bool same_object(std::string_view source) {
    std::unique_ptr<Vm> vm = fresh();
    // The source must produce a two-element sequence. If it does not, the EXPECTs report it and
    // the answer is false, so an `EXPECT_FALSE` caller cannot pass by accident.
    std::expected<Value, EngineError> r = vm_eval(*vm, source);
    EXPECT_TRUE(r) << to_string(r.error());
    if (!r) return false;
    const SeqObject* pair = heap_get_as<SeqObject>(vm->heap, *r);
    EXPECT_TRUE(pair != nullptr && pair->items.size() == 2);
    if (pair == nullptr || pair->items.size() != 2) return false;
    // key_equal serves as an identity test here. The tests expect it to be false for two
    // separately built but equal vectors, and true for one object bound once and used twice.
    return key_equal(pair->items[0], pair->items[1]);
  }

  // Printed arguments of every `note` call, in call order. Tests that reuse one machine clear it
  // between checks.
  std::vector<std::string> log;
};

// ---------------------------------------------------------------------------------------------
// Optic values, coercion and constructors

TEST_F(Optics, OpticsAreEqualOnlyToThemselves) {
  // Each `_idx` call makes a new optic, so two equal-looking optics differ. A let-bound optic used
  // twice is one object, and `deep` and `DEEP` name the same object.
  EXPECT_FALSE(same_object("[(_idx 0) (_idx 0)]"));
  EXPECT_TRUE(same_object("(let [o (_idx 0)] [o o])"));
  EXPECT_TRUE(same_object("[deep DEEP]"));
  // Every optic prints the same way, whatever its kind.
  EXPECT_EQ(printed("[(_idx 0) each]"), "[<optic> <optic>]");
}

TEST_F(Optics, PredefinedOpticsOutliveTheirGlobals) {
  std::unique_ptr<Vm> vm = fresh();
  // `saved` keeps the optic object itself. Rebinding the global `each` to 5 afterwards must not
  // change what `saved` walks.
  ASSERT_TRUE(vm_eval(*vm, "(def saved each) (def each 5)"));
  std::expected<Value, EngineError> r = vm_eval(*vm, "[each (view-all saved [1 2])]");
  ASSERT_TRUE(r);
  EXPECT_EQ(readable(*vm, *r), "[5 [1 2]]");
}

// ---------------------------------------------------------------------------------------------
// Reading

TEST_F(Optics, View) {
  expect_cases({
      {"[(view (filtered positive?) 4) (view (filtered positive?) -3)]", "[4 nil]"},
  });
}

TEST_F(Optics, ViewAll) {
  expect_cases({
      {"(view-all [each (filtered positive?)] [1 -2 3])", "[1 3]"},
  });
}

TEST_F(Optics, DeepSearchCallsPredicatesInPreOrderAndStopsAtTheFirstHit) {
  std::unique_ptr<Vm> vm = fresh();
  // `_when` calls the function on each node the search visits, and the node's `:hit` decides. The
  // first truthy node, `{:hit 3}`, ends the search, so `{:hit 4}` is never passed to `note`.
  check_case(*vm, {"(view (_first (*> DEEP (_when (fn [n] (:hit (note n))))))"
                   "  [{:c [{:x 2}]} {:hit 3} {:hit 4}])",
                   "{:hit 3}"});
  // The root, then the first element and everything inside it, then the second element; the
  // vector the check itself builds is not an optic walk and calls nothing.
  EXPECT_EQ(log, (std::vector<std::string>{"[{:c [{:x 2}]} {:hit 3} {:hit 4}]", "{:c [{:x 2}]}",
                                           "[{:x 2}]", "{:x 2}", "2", "{:hit 3}"}));
  // The next check runs on the same machine, so the first check's calls are removed.
  log.clear();
  // A set is not entered by the search; nothing found is nil.
  check_case(*vm,
             {"(view (_first (*> DEEP (_when (fn [n] (:hit (note n)))))) [#{{:hit 1}}])", "nil"});
  // The log holds only the root and the set. The map inside the set is never passed to the
  // predicate.
  EXPECT_EQ(log, (std::vector<std::string>{"[#{{:hit 1}}]", "#{{:hit 1}}"}));
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST_F(Optics, Sett) {
  // Setting a key on nil or on an empty map builds a one-entry map. `_vals` sets every value.
  // Through `filtered` a failing predicate leaves the target as it is, and a vector path composes
  // keys.
  expect_cases({
      {"[(sett :a 1 {}) (sett :a 1 nil) (sett :a 1 {:a 0 :b 2})]", "[{:a 1} {:a 1} {:a 1 :b 2}]"},
      {"(sett _vals 0 {:a 1 :b 2})", "{:a 0 :b 0}"},
      {"[(sett (filtered positive?) 0 4) (sett (filtered positive?) 0 -3)]", "[0 -3]"},
      {"(sett [:a :b] 1 {:a {:b 0 :c 2}})", "{:a {:b 1 :c 2}}"},
  });
  // Printed text is compared here because the result must stay a list. Index -1 counts from the
  // end, so `(1 2)` becomes `(1 9)`.
  EXPECT_EQ(printed("(sett -1 9 '(1 2))"), "(1 9)");
  EXPECT_EQ(printed("(sett (_slice 0 1) 9 '(1 2))"), "(9 2)");
}

// Writing through a traversal never copies one element's result over the others.
TEST_F(Optics, WritesThroughTraversalsKeepEachElement) {
  // Each element keeps its own untouched keys (`:b`, `:c`, `:k`), so every element is rebuilt from
  // itself. The slice case leaves element 0 alone.
  expect_cases({
      {"(sett (*> each :a) 0 [{:a 1 :b 1} {:a 2 :b 2}])", "[{:a 0 :b 1} {:a 0 :b 2}]"},
      {"(sett [(_slice 1 nil) :a] 0 [{:a 1 :b 1} {:a 2 :b 2} {:a 3 :b 3}])",
       "[{:a 1 :b 1} {:a 0 :b 2} {:a 0 :b 3}]"},
      {"(sett [_vals :a] 0 {:x {:a 1 :b 1} :y {:a 2 :b 2}})", "{:x {:a 0 :b 1} :y {:a 0 :b 2}}"},
      {"(sett [[each :a] :b] 0 [{:a {:b 1 :c 1}} {:a {:b 2 :c 2}}])",
       "[{:a {:b 0 :c 1}} {:a {:b 0 :c 2}}]"},
      {"(sett [deep :a] 0 {:a 1 :b {:a 2 :k 3} :c [4 {:a 5}]})",
       "{:a 0 :b {:a 0 :k 3} :c [4 {:a 0}]}"},
  });
}

// ---------------------------------------------------------------------------------------------
// Updating

TEST_F(Optics, Over) {
  // The bare form and the composed form give different messages, for example `key optic requires a
  // map or variant` against `key requires map or variant`. Out-of-range indices leave the vector
  // unchanged. Slices are clamped, so `(_slice 0 99)` covers both elements. A set is rebuilt, so
  // results that coincide merge: `(fn [x] 0)` turns `#{1 2}` into `#{0}`.
  expect_cases({
      {"[(over :a inc {:a 1}) (over each inc [1 2]) (over [:a each] inc {:a [1 2]})]",
       "[{:a 2} [2 3] {:a [2 3]}]"},
      {"(over :k inc 5)", "error: Type error: key optic requires a map or variant"},
      {"(over [:k :j] inc 5)", "error: Type error: key requires map or variant"},
      {"[(over 5 inc [1 2 3]) (over -4 inc [1 2 3]) (over -1 inc [1 2 3])]",
       "[[1 2 3] [1 2 3] [1 2 4]]"},
      {"(over 0 inc nil)", "error: Type error: index optic requires a sequence"},
      {"(over [0 0] inc {})", "error: Type error: index requires sequence"},
      {"[(over (_slice 1 nil) inc [1 2 3]) (over (_slice -2 nil) inc [1 2 3])]",
       "[[1 3 4] [1 3 4]]"},
      {"[(over (_slice 2 1) note [1 2 3]) (over (_slice 0 99) inc [1 2])]", "[[1 2 3] [2 3]]"},
      {"(over (_slice 0 1) inc {})", "error: Type error: slice optic requires a sequence"},
      {"(over [(_slice 0 1) 0] inc {})", "error: Type error: slice optic requires a sequence"},
      {"[(over each inc #{1 2}) (over each (fn [x] 0) #{1 2}) (over [each] inc #{1 2})]",
       "[#{2 3} #{0} #{2 3}]"},
      {"(over [each :a] inc #{{:a 1}})", "error: Type error: each requires sequence"},
      {"(over each inc {:a 1})", "error: Type error: each optic requires a sequence or set"},
      {"(over _vals inc {:a 1 :b 2})", "{:a 2 :b 3}"},
      {"(over _vals inc [])", "error: Type error: vals optic requires a map"},
      {"(over [_vals :a] inc [])", "error: Type error: vals requires map"},
      {"(over _keys inc [])", "error: Type error: keys optic requires a map"},
      {"(over [_keys :a] inc nil)", "error: Type error: keys optic requires a map"},
      {"[(over _some note nil) (over [_some :a] inc {:a 1}) (over [:a _some] note {})]",
       "[nil {:a 2} {:a nil}]"},
      {"[(over (filtered :done) (fn [m] 0) {:done 1}) (over (filtered :done) note {})]", "[0 {}]"},
      {"[(over (filtered positive?) inc 3) (over (filtered positive?) inc -2)]", "[4 -2]"},
      {"(over (lens (fn [s] (:a s)) (fn [s v] {:a v :old s})) inc {:a 1})", "{:a 2 :old {:a 1}}"},
      {"(over [deep :a] inc {:a 1 :b {:a 2} :c 3})", "{:a 2 :b {:a 3} :c 3}"},
      {"(over [deep (filtered positive?)] inc [1 [-2 3] #{4}])", "[2 [-2 4] #{4}]"},
      {"(over [] inc 1)", "2"},
      {"(over each inc)", "error: Wrong number of arguments: expected 3, got 2"},
      {"(over each inc [1 :x 2])", "error: Type error: inc expects an integer"},
  });
  // Printed checks confirm that updating a list by index, or through `each`, answers a list again.
  EXPECT_EQ(printed("(over 0 inc '(1 2))"), "(2 2)");
  EXPECT_EQ(printed("(over each inc '(1 2))"), "(2 3)");
  // Every `note` case above focuses nothing, so the log must stay empty. `log[0]` is read only
  // when the expectation fails, that is when the log is not empty.
  EXPECT_TRUE(log.empty()) << "called with " << log[0];
}

// The root first, then the children of what the function answered for it.
TEST_F(Optics, OverDeepVisitsWhatTheFunctionAnswered) {
  std::unique_ptr<Vm> vm = fresh();
  // The function sees the root `{:wrap true}` and answers a vector. The walk then descends into
  // that answer, not into the original root.
  check_case(*vm,
             {"(over deep (fn [x] (if (:wrap (note x)) [{:k 1}] x)) {:wrap true})", "[{:k 1}]"});
  // The returned vector is not passed back to the function, only its children: `{:k 1}`, then `1`.
  EXPECT_EQ(log, (std::vector<std::string>{"{:wrap true}", "{:k 1}", "1"}));
}

TEST_F(Optics, UpdatedAndUnchangedResults) {
  // Where nothing is focused the target itself comes back; a rebuilt collection is a new object.
  EXPECT_TRUE(same_object("(let [v [1 2]] [v (over 5 inc v)])"));
  EXPECT_TRUE(same_object("(let [v [1 2]] [v (sett 5 0 v)])"));
  EXPECT_TRUE(same_object("(let [m {:a nil}] [m (over (_first :a) inc m)])"));
  EXPECT_TRUE(same_object("(let [m {:on false}] [m (over (filtered :on) inc m)])"));
  // Once something is focused, the collection is rebuilt even when the function answers each
  // element unchanged. So are empty slices, whose results must differ from the original object.
  EXPECT_FALSE(same_object("(let [v [1 2]] [v (over each (fn [x] x) v)])"));
  EXPECT_FALSE(same_object("(let [v [1 2]] [v (over (_slice 2 1) inc v)])"));
  EXPECT_FALSE(same_object("(let [v [1 2]] [v (sett (_slice 2 1) 0 v)])"));
  EXPECT_FALSE(same_object("(let [m {:a 1}] [m (over _vals (fn [x] x) m)])"));
}

TEST_F(Optics, LensCallsGetterThenFunctionThenSetterWithTwoArguments) {
  std::unique_ptr<Vm> vm = fresh();
  // Each of the getter, the function and the setter logs what it receives, so the log shows the
  // call order and the data passed along.
  std::expected<Value, EngineError> r =
      vm_eval(*vm, "(over (lens (fn [s] (note [:get s])) (fn [s v] (note [:set s v]))) "
                   "      (fn [x] (note [:f x])) :t)");
  ASSERT_TRUE(r) << to_string(r.error());
  // The getter's answer goes to the function. The function's answer is the setter's second
  // argument, its first being the original target `:t`. The setter's answer is the result.
  EXPECT_EQ(readable(*vm, *r), "[:set :t [:f [:get :t]]]");
  EXPECT_EQ(log,
            (std::vector<std::string>{"[:get :t]", "[:f [:get :t]]", "[:set :t [:f [:get :t]]]"}));
  log.clear();
  // Writing never reads.
  ASSERT_TRUE(vm_eval(*vm, "(sett (lens (fn [s] (note :get)) (fn [s v] (note v))) 4 :t)"));
  EXPECT_EQ(log, (std::vector<std::string>{"4"}));
}

// ---------------------------------------------------------------------------------------------
// First-focus update

TEST_F(Optics, FirstFocusUpdate) {
  // Only the first focus in order is updated: `[2 2 3]` changes index 0 only. When nothing matches
  // (an empty vector, a missing key, a slice starting at 3 of 3), the target comes back equal and
  // `note` is never called.
  expect_cases({
      {"(over (_first each) inc [1 2 3])", "[2 2 3]"},
      {"[(over (_first each) note []) (over (_first each) note #{1 2})]", "[[] #{1 2}]"},
      {"(over (_first _vals) inc {:a 1})", "{:a 2}"},
      {"[(over (_first :a) note {}) (over (_first :a) note {:a nil})]", "[{} {:a nil}]"},
      {"(over [(_first each) each] inc [[1 2] [3 4]])", "[[2 2] [3 4]]"},
      {"(over (_first [_vals :a]) inc {:x {:a 1}})", "{:x {:a 2}}"},
      {"[(over (_first (_slice 1 nil)) inc [1 2 3]) (over (_first (_slice 3 nil)) inc [1 2 3])]",
       "[[1 3 3] [1 2 3]]"},
      {"(over (_first [(_slice 0 2) :a]) inc [{:a 1} {:a 5}])", "[{:a 2} {:a 5}]"},
      {"(over (_first (*> DEEP (filtered :id))) note [{:x 1}])", "[{:x 1}]"},
      {"(over (_first [each :a]) inc [{:b 1} {:a 1} {:a 2}])", "[{:b 1} {:a 2} {:a 2}]"},
      {"(over (_first [each :a]) note [])", "[]"},
      {"(over (_first (_first each)) inc [5 6])", "[6 6]"},
      {"(over [:x (_first each)] inc {:x [1 2]})", "{:x [2 2]}"},
  });
  // As in Over, every `note` case focuses nothing.
  EXPECT_TRUE(log.empty()) << "called with " << log[0];
}

// Of several matching nodes only the first in pre-order is updated, with one call.
TEST_F(Optics, FirstFocusUpdateCallsTheFunctionOnce) {
  std::unique_ptr<Vm> vm = fresh();
  // In pre-order, `{:hit 2}` inside the first element comes before the top-level `{:hit 1}`. Only
  // that one is replaced by `:done`.
  check_case(*vm, {"(over (_first (*> DEEP (filtered :hit))) (fn [n] (do (note n) :done))"
                   "  [{:c [{:hit 2}]} {:hit 1}])",
                   "[{:c [:done]} {:hit 1}]"});
  // One call, with the first match only. The later match is never passed to the function.
  EXPECT_EQ(log, (std::vector<std::string>{"{:hit 2}"}));
}

// ---------------------------------------------------------------------------------------------
// Bounds and the collector

// A vector nested `levels` deep around {:a 1}, inserted without any collection check.
Value nested_vectors(Vm& vm, int levels) {
  // The innermost value `{:a 1}` is built straight on the heap rather than by evaluation. This way
  // building it does not itself meet the depth bound under test.
  ValueMap map(next_random_keys());
  map.insert_mut(Value::keyword(vm.interner.get_or_intern("a")), Value::from_int(1));
  Value v = Value::object(heap_insert(vm.heap, HeapObject(MapObject{map})));
  // Each round wraps the previous value in a one-element SeqObject. With `levels` 0 the map itself
  // is answered, and with 50000 it sits 50000 sequences deep.
  for (int i = 0; i < levels; ++i) {
    ValueVector items;
    items.push_back_mut(v);
    v = Value::object(heap_insert(vm.heap, HeapObject(SeqObject{items, true})));
  }
  return v;
}

// Composition steps nested `levels` deep around a Key step.
Value nested_optic(Vm& vm, int levels) {
  // The Key optic refers to its keyword through a separate KeyBox object, held by handle.
  const HeapKey box =
      heap_insert(vm.heap, HeapObject(KeyBox{Value::keyword(vm.interner.get_or_intern("a"))}));
  HeapKey optic = heap_insert(vm.heap, HeapObject(Optic{OpticKind{OpticKind::Key{box}}}));
  // Each round wraps the optic in a one-step Compose, so `levels` 2 gives
  // Compose[Compose[Key(:a)]].
  for (int i = 0; i < levels; ++i) {
    OpticKind::Compose compose;
    compose.steps.push_back(optic);
    optic = heap_insert(vm.heap, HeapObject(Optic{OpticKind{std::move(compose)}}));
  }
  return Value::object(optic);
}

TEST_F(Optics, WalksOverDeepNestingEndInAnOrderlyError) {
  const char* too_deep = "error: Value error: data nested too deeply";
  std::unique_ptr<Vm> vm = fresh();
  // Defining them as globals keeps both deep structures reachable for the whole test.
  define_global_by_name(*vm, "d", nested_vectors(*vm, 50000));
  define_global_by_name(*vm, "o", nested_optic(*vm, 50000));
  // Every program runs on the same machine, so each depth error must leave it fit for the next
  // program.
  for (const char* source : {
           "(view-all deep d)",
           "(view (_first (*> DEEP :zz)) d)",
           "(sett (_first (*> DEEP (filtered :zz))) 0 d)",
           "(over (_first (*> DEEP (filtered :zz))) inc d)",
           "(sett [deep :a] 0 d)",
           "(over [deep :a] inc d)",
           "(over deep (fn [x] x) d)",
           "(view o {:a 1})",
           "(view-all o {:a 1})",
           "(sett o 0 {:a 1})",
           "(over o inc {:a 1})",
           "(view (_first o) {:a 1})",
       }) {
    // Each walk over the deep data or through the deep optic must end in this exact error message.
    check_case(*vm, {source, too_deep});
  }
  // A function that always wraps its argument would make the walk endless.
  check_case(*vm, {"(over deep (fn [x] [x]) 1)", too_deep});
  // The map-wrapping form must be stopped in the same way as the vector-wrapping one.
  check_case(*vm, {"(over deep (fn [x] {:k x}) 1)", too_deep});
  // The machine is usable afterwards, and shallow nesting is fine.
  check_case(*vm, {"(view-all [each each each] [[[1] [2]] [[3]]])", "[1 2 3]"});
  // Beyond giving answers, the machine must be left at rest after all the errors above.
  engine_cases::expect_machine_at_rest(*vm);
}

// A value that reaches its parts by many paths: [t t] nested sixty times. Walks that visit every
// path (finding nothing, or listing or rebuilding every node) poll the interrupt hook, and the
// machine is usable after the hook stops them.
TEST_F(Optics, WalksOverSharedStructureStopAtAnInterrupt) {
  // A fresh machine per source, so one interrupted walk cannot affect the next.
  for (const char* source : {
           "(view (_first (*> DEEP :zz)) d)",
           "(view (_first (*> DEEP (filtered :zz))) d)",
           "(sett (_first (*> DEEP (filtered :zz))) 0 d)",
           "(over (_first (*> DEEP (filtered :zz))) inc d)",
           "(view-all deep d)",
           "(view-all [deep each] d)",
           "(sett [deep :a] 0 d)",
           "(over [deep :a] inc d)",
           // The value itself as a path: one optic step per leaf.
           "(view d {:a 1})",
       }) {
    SCOPED_TRACE(source);
    std::unique_ptr<Vm> vm = fresh();
    // Each of the 60 rounds makes `[t t]` from one shared `t`. The heap holds 61 vectors, but
    // there are 2^60 paths to the leaf, so a walk that follows every path stops only through the
    // hook.
    ASSERT_TRUE(vm_eval(*vm, "(def d (loop [i 0 t [1]] (if (= i 60) t (recur (+ i 1) [t t]))))"));
    StopAtThirdPoll stop(*vm);
    // The walk must end with the hook's `stop now` error rather than run on.
    check_case(*vm, {source, "error: Value error: stop now"});
    // With the hook cleared, the follow-up run is not interrupted.
    vm->interrupt_hook = nullptr;
    // Four index-0 steps into `d` reach a `[t t]` vector, so its count is 2. A shallow `view-all`
    // still works.
    check_case(*vm, {"[(count (view [0 0 0 0] d)) (view-all [each each] [[1] [2]])]", "[2 [1 2]]"});
    engine_cases::expect_machine_at_rest(*vm);
  }
}

// With a handler installed the engines run on a stack of their own and their callbacks in the
// calling run, which a clause may resume. The depth bound and the interrupt hook stop such walks
// as they stop the others, also after resumptions, and leave the machine at rest and usable.
TEST_F(Optics, WalksUnderAResumingHandlerStopInAnOrderlyError) {
  // The clause resumes the continuation with the asked value and answers what that resumption
  // answers. Each body is appended to this prefix, and a closing parenthesis ends the form.
  const char* const resuming = "(with-handler [Ask] :handle (ask [x k] (let [r (k x)] r)) ";
  std::unique_ptr<Vm> vm = fresh();
  // Declares the effect whose `ask` operation the bodies perform.
  ASSERT_TRUE(vm_eval(*vm, "(def Ask (effect (ask [x])))"));
  define_global_by_name(*vm, "deep-data", nested_vectors(*vm, 50000));
  ASSERT_TRUE(vm_eval(*vm, "(def d (loop [i 0 t [1]] (if (= i 60) t (recur (+ i 1) [t t]))))"));
  const char* too_deep = "error: Value error: data nested too deeply";
  for (const char* body : {
           "(over deep (fn [x] (Ask/ask x)) deep-data)",
           "(over deep (fn [x] (Ask/ask [x])) 1)",
           "(view-all [deep (_when (fn [x] (Ask/ask true)))] deep-data)",
           "(sett [deep (filtered (fn [x] (Ask/ask false)))] 0 deep-data)",
           "(over (_first (*> DEEP (_when (fn [x] (Ask/ask false))))) inc deep-data)",
       }) {
    // The temporary string lives until the end of the full expression, which covers the whole
    // check_case call that reads the `c_str` pointer.
    check_case(*vm, {(std::string(resuming) + body + ")").c_str(), too_deep});
    // Checked after every body, not only at the end, so a depth error under a handler cannot leave
    // frames behind for the next body.
    engine_cases::expect_machine_at_rest(*vm);
  }
  for (const char* body : {
           "(over [deep (_when (fn [x] (Ask/ask false)))] inc d)",
           "(view (_first (*> DEEP (filtered (fn [x] (Ask/ask false))))) d)",
           "(sett (_first (*> DEEP (_when (fn [x] (Ask/ask false))))) 0 d)",
           "(over [deep :a] (fn [x] (Ask/ask x)) d)",
       }) {
    SCOPED_TRACE(body);
    {
      StopAtThirdPoll stop(*vm);
      check_case(*vm, {(std::string(resuming) + body + ")").c_str(),
                       "error: Value error: stop now"});
    }
    vm->interrupt_hook = nullptr;
    engine_cases::expect_machine_at_rest(*vm);
    // The resumed handler still works afterwards: asks of 2 and 4 resume with those values, giving
    // `[2 4]`, and `d` is still readable.
    check_case(*vm, {(std::string(resuming) +
                      "[(over each (fn [x] (Ask/ask (* x 2))) [1 2]) (count (view [0 0 0 0] d))])")
                         .c_str(),
                     "[[2 4] 2]"});
  }
}

// The interrupt hook is host code: an engine polling it from its fiber has it run on the
// thread's own stack, near the frames of the call that started the walk.
TEST_F(Optics, AnEngineOnAFiberPollsTheHookOnTheThreadsStack) {
  std::unique_ptr<Vm> vm = fresh();
  ASSERT_TRUE(vm_eval(*vm, "(def Ask (effect (ask [x])))"
                           "(def d (loop [i 0 t [1]] (if (= i 60) t (recur (+ i 1) [t t]))))"));
  // `marker` is the address of a local in this test's frame, `polls` counts hook calls, and
  // `farthest` is the largest distance in bytes from that address to a local of the hook.
  struct Probe {
    std::uintptr_t marker = 0;
    int polls = 0;
    std::uintptr_t farthest = 0;
  } probe;
  // volatile keeps the local on the stack with an address that can be taken.
  volatile char marker = 0;
  probe.marker = reinterpret_cast<std::uintptr_t>(&marker);
  vm->interrupt_data = &probe;
  vm->interrupt_hook = [](void* data) -> std::optional<VmError> {
    auto* p = static_cast<Probe*>(data);
    volatile char here = 0;
    const auto at = reinterpret_cast<std::uintptr_t>(&here);
    // The absolute difference is used, so no direction of stack growth is assumed.
    p->farthest = std::max(p->farthest, at > p->marker ? at - p->marker : p->marker - at);
    // The first two polls let the walk continue, and the third stops it. This is why the count
    // afterwards must be exactly 3.
    if (++p->polls < 3) return std::nullopt;
    return VmError::value_error("stop now");
  };
  // No callback runs: every poll comes from the engine's own steps.
  check_case(*vm, {"(with-handler [Ask] :handle (ask [x k] (k x)) (over [deep :a] inc d))",
                   "error: Value error: stop now"});
  vm->interrupt_hook = nullptr;
  EXPECT_EQ(probe.polls, 3);
  // Within 1 MiB of the test's frame, the hook ran on the thread's stack near the calling frames.
  EXPECT_LT(probe.farthest, std::uintptr_t{1} << 20);
  engine_cases::expect_machine_at_rest(*vm);
}

TEST_F(Optics, APathLongerThanACopyMayHoldIsRefused) {
  std::unique_ptr<Vm> vm = fresh();
  // The key vector starts with one element and doubles in each of 33 rounds. The program must end
  // in this error before any answer is given.
  check_case(*vm, {"(view (loop [v [:a] i 0] (if (< i 33) (recur (vec (concat v v)) (+ i 1)) v))"
                   "  {:a 1})",
                   "error: Value error: collection too large"});
}

TEST_F(Optics, NestedVectorsCoerceUpToTheBound) {
  std::unique_ptr<Vm> vm = fresh();
  std::string deep_vector;
  // 200 opening brackets, `:a`, then 200 closing ones. Each vector level is coerced to a path, and
  // at this depth the result is `5`.
  for (int i = 0; i < 200; ++i)
    deep_vector += "[";
  deep_vector += ":a";
  for (int i = 0; i < 200; ++i)
    deep_vector += "]";
  check_case(*vm, {("(view " + deep_vector + " {:a 5})").c_str(), "5"});
}

// Everything a composition names is reachable through it alone: key boxes, predicates, lenses,
// inner optics of _first and steps of nested compositions survive a full collection.
TEST_F(Optics, ObjectsReachableOnlyThroughACompositionSurviveCollections) {
  std::unique_ptr<Vm> vm = fresh();
  // The only handle on these inner objects is the global `o`: key boxes, the `filtered` predicate,
  // the `_first` inner path and the lens functions.
  ASSERT_TRUE(vm_eval(*vm, "(def o (*> [:xs (_first [each (filtered :on)])] "
                           "  (lens (fn [s] (:v s)) (fn [s v] {:on true :v v}))))"));
  // Redefining `junk` as nil makes its vector, map and string garbage, so the collection below has
  // something to free.
  ASSERT_TRUE(vm_eval(*vm, "(def junk [[1] {:a [2]} \"text\"]) (def junk nil)"));
  std::vector<HeapKey> roots;
  // The machine's own roots are the only roots, so anything the composition fails to report is
  // freed.
  vm->append_roots(roots);
  heap_collect(vm->heap, std::move(roots));
  ASSERT_TRUE(vm_eval(*vm, "(def data {:xs [{:v 1} {:on true :v 2} {:on true :v 3}]})"));
  // The first element with `:on` is the one holding `:v 2`. View answers 2, over makes it 3, sett
  // makes it 0, and the later match is untouched because of `_first`.
  check_case(*vm, {"(view o data)", "2"});
  check_case(*vm, {"(over o inc data)", "{:xs [{:v 1} {:on true :v 3} {:on true :v 3}]}"});
  check_case(*vm, {"(sett o 0 data)", "{:xs [{:v 1} {:on true :v 0} {:on true :v 3}]}"});
}

// Values made by callbacks and held by the engine while further callbacks run (getter results,
// partial results of over) stay alive, also when a collection runs inside a callback.
TEST_F(Optics, ValuesMadeByCallbacksSurviveFurtherCallbacks) {
  // Each function builds new vectors or maps while earlier results are still held by the engine.
  // Every result must come back whole.
  expect_cases({
      {"(over _vals (fn [x] [x [x]]) {:a 1 :b 2})", "{:a [1 [1]] :b [2 [2]]}"},
      {"(over _keys (fn [k] [k]) {:a 1 :b 2})", "{[:a] 1 [:b] 2}"},
      {"(over each (fn [x] [x [x]]) #{1 2})", "#{[1 [1]] [2 [2]]}"},
      {"(sett [each (lens (fn [s] [s]) (fn [s v] {:s s :v v}))] 0 [1 2])",
       "[{:s 1 :v 0} {:s 2 :v 0}]"},
  });
}

// ---------------------------------------------------------------------------------------------
// Path compiler

// The optic tree a value names, e.g. "Compose[Key(:a), Index(0)]".
std::string describe(const Vm& vm, HeapKey handle);

// Renders one optic kind in the notation the path table expects. Compose and First recurse through
// describe.
std::string describe_kind(const Vm& vm, const OpticKind& kind) {
  // Prints the boxed keyword, or a placeholder when the handle is not a KeyBox. It is also used
  // for the predicate of Filtered, which is why that prints as `Filtered(:active)`.
  auto key = [&](HeapKey box) {
    const KeyBox* k = heap_get_as<KeyBox>(vm.heap, box);
    return k != nullptr ? readable(vm, k->value) : std::string("<no box>");
  };
  // A missing slice bound prints as `_`, as in `Slice(_, 2)`.
  auto bound = [](const std::optional<std::int64_t>& b) {
    return b ? std::to_string(*b) : std::string("_");
  };
  // Indexed by the comparison operator's integer value, so this order must follow that
  // enumeration's order.
  static const char* const ops[] = {">", "<", ">=", "<=", "=", "!="};
  switch (kind.tag()) {
  case OpticTag::Key:
    return "Key(" + key(std::get<OpticKind::Key>(kind.data).key_box) + ")";
  case OpticTag::Index:
    return "Index(" + std::to_string(std::get<OpticKind::Index>(kind.data).index) + ")";
  case OpticTag::Slice: {
    const auto& s = std::get<OpticKind::Slice>(kind.data);
    return "Slice(" + bound(s.start) + ", " + bound(s.end) + ")";
  }
  case OpticTag::Each:
    return "Each";
  case OpticTag::Vals:
    return "Vals";
  case OpticTag::Keys:
    return "Keys";
  case OpticTag::Deep:
    return "Deep";
  case OpticTag::Some:
    return "Some";
  case OpticTag::Compose: {
    std::string out = "Compose[";
    const auto& steps = std::get<OpticKind::Compose>(kind.data).steps;
    for (std::size_t i = 0; i < steps.size(); ++i)
      out += (i ? ", " : "") + describe(vm, steps[i]);
    return out + "]";
  }
  case OpticTag::Filtered:
    return "Filtered(" + key(std::get<OpticKind::Filtered>(kind.data).predicate) + ")";
  case OpticTag::When:
    return "When";
  case OpticTag::First:
    return "First(" + describe(vm, std::get<OpticKind::First>(kind.data).inner) + ")";
  case OpticTag::Lens:
    return "Lens";
  case OpticTag::NotKey:
    return "NotKey(" + key(std::get<OpticKind::NotKey>(kind.data).key_box) + ")";
  case OpticTag::KeyCompare: {
    const auto& c = std::get<OpticKind::KeyCompare>(kind.data);
    return "KeyCompare(" + key(c.key_box) + " " + ops[static_cast<int>(c.op)] + " " +
           readable(vm, c.literal) + ")";
  }
  }
  // Reached only for a tag that no case above names.
  return "?";
}

std::string describe(const Vm& vm, HeapKey handle) {
  // A handle that does not lead to an Optic prints a marker rather than failing.
  const Optic* optic = heap_get_as<Optic>(vm.heap, handle);
  return optic != nullptr ? describe_kind(vm, optic->kind) : "<not an optic>";
}

// The optic a path compiles to, or the error.
std::string compiled(Vm& vm, std::string_view path) {
  std::expected<Value, VmError> r = xpath_compile(vm, std::string(path));
  if (!r) return "error: " + to_string(r.error());
  // A compiled path must be a heap object, whose key is then described.
  EXPECT_TRUE(r->is_object());
  return describe(vm, r->as.key);
}

TEST_F(Optics, PathsCompileToOpticTrees) {
  struct PathCase {
    const char* path;
    const char* tree;
  };
  // Rules shown by the table: a single step stands alone, as in `Key(:a)`, while none gives an
  // empty Compose. Parsing stops quietly at the first character it does not take, as in `/5x/y` to
  // `Index(5)`, `/a b/c` to `Key(:a)`, or only the first of two brackets. Unquoted literals become
  // strings and numbers stay numbers. Integers outside 64 bits are errors, except as a slice
  // start.
  const PathCase cases[] = {
      {"/", "Compose[]"},
      {"//", "Compose[]"},
      {" / / ", "Compose[]"},
      {"/a", "Key(:a)"},
      {"/a/", "Key(:a)"},
      {"  /a / b", "Compose[Key(:a), Key(:b)]"},
      {"/users/0/name", "Compose[Key(:users), Index(0), Key(:name)]"},
      {"/a/-1", "Compose[Key(:a), Index(-1)]"},
      {"/a/1:3", "Compose[Key(:a), Slice(1, 3)]"},
      {"/a/:2", "Compose[Key(:a), Slice(_, 2)]"},
      {"/a/2:", "Compose[Key(:a), Slice(2, _)]"},
      {"/:", "Slice(_, _)"},
      {"/99999999999999999999:1", "Slice(_, 1)"},
      {"/**/id", "Compose[Deep, Key(:id)]"},
      {"/*", "Each"},
      {"/@", "Vals"},
      {"/@keys", "Keys"},
      {"/@key", "Vals"},
      {"/items[:active]", "Compose[Key(:items), Filtered(:active)]"},
      {"/items[!:done]", "Compose[Key(:items), NotKey(:done)]"},
      {"/*[.age >= 18]", "Compose[Each, KeyCompare(:age >= 18)]"},
      {"/*[ .age<2 ]", "Compose[Each, KeyCompare(:age < 2)]"},
      {"/*[.a > -3]", "Compose[Each, KeyCompare(:a > -3)]"},
      {"/*[.a <= 1]", "Compose[Each, KeyCompare(:a <= 1)]"},
      {"/*[.a != x]", "Compose[Each, KeyCompare(:a != \"x\")]"},
      {"/*[.name = bob]", "Compose[Each, KeyCompare(:name = \"bob\")]"},
      {"/*[.name = \"bob\"]", "Compose[Each, KeyCompare(:name = \"bob\")]"},
      {"/*[.name = \"a b]", "error: Value error: expected ] after predicate"},
      {"/*[.ok = true]", "Compose[Each, KeyCompare(:ok = \"true\")]"},
      {"/*[.score < 2.5]", "Compose[Each, KeyCompare(:score < 2.5)]"},
      {"/0[:k]", "Compose[Index(0), Filtered(:k)]"},
      {"/#id=7", "First(Compose[Deep, KeyCompare(:id = 7)])"},
      {"/a/#id=x/b", "Compose[Key(:a), First(Compose[Deep, KeyCompare(:id = \"x\")]), Key(:b)]"},
      {"/a[:x][:y]", "Compose[Key(:a), Filtered(:x)]"},
      {"/a b/c", "Key(:a)"},
      {"/a [x]", "Key(:a)"},
      {"/!", "Key(:)"},
      {"/naïve/日本", "Compose[Key(:naïve), Key(:日本)]"},
      {"/a?-b_c", "Key(:a?-b_c)"},
      {"users", "error: Value error: xpath must start with /"},
      {"", "error: Value error: xpath must start with /"},
      {"/-", "error: Value error: expected number in xpath"},
      {"/-x", "error: Value error: expected number in xpath"},
      {"/99999999999999999999", "error: Value error: expected number in xpath"},
      {"/#id 7", "error: Value error: expected '=' after #identifier in xpath"},
      {"/a[]", "error: Value error: unsupported predicate syntax"},
      {"/a[ ]", "error: Value error: unsupported predicate syntax"},
      {"/a[x]", "error: Value error: expected ] after predicate"},
      {"/a[:k", "error: Value error: expected ] after predicate"},
      {"/a[.k]", "error: Value error: expected comparison operator"},
      {"/a[.k", "error: Value error: expected comparison operator"},
      {"/a[.k ! 1]", "error: Value error: expected = after !"},
      {"/a[!k]", "error: Value error: expected : after ! in predicate"},
      {"/a[.k = ]", "error: Value error: expected literal value"},
      {"/a[.k = :x]", "error: Value error: expected literal value"},
      {"/a[.k = -]", "error: Value error: invalid integer"},
      {"/a[.k = 99999999999999999999]", "error: Value error: invalid integer"},
      {"/a[.k = -.]", "error: Value error: invalid float"},
      {"/a[.k = 1e5]", "error: Value error: expected ] after predicate"},
      {"/#id=", "error: Value error: expected literal value"},
      {"/-:3", "Slice(_, 3)"},
      {"/1:-", "Slice(1, _)"},
      {"/5x/y", "Index(5)"},
      {"/*x", "Each"},
      {"/@keys[:a]", "Keys"},
      {"/a[.k=1]x/y", "Compose[Key(:a), KeyCompare(:k = 1)]"},
      {"/a[.k = 12ab]", "error: Value error: expected ] after predicate"},
      {"/a[.k = 1.5.5]", "error: Value error: expected ] after predicate"},
      {"/a[.k = -0.0]", "Compose[Key(:a), KeyCompare(:k = -0)]"},
      {"/a[.k = 007]", "Compose[Key(:a), KeyCompare(:k = 7)]"},
      {"/a[.k = \u00e9t\u00e9]", "Compose[Key(:a), KeyCompare(:k = \"\u00e9t\u00e9\")]"},
      {"/a[.k = \u00b2]", "error: Value error: expected literal value"},
      {"/x\u00b2", "Key(:x\u00b2)"},
      {"/#id=7[:a]", "First(Compose[Deep, KeyCompare(:id = 7)])"},
      {"/#=7", "First(Compose[Deep, KeyCompare(: = 7)])"},
      {"/#id=7/x", "Compose[First(Compose[Deep, KeyCompare(:id = 7)]), Key(:x)]"},
      {"/a\u3000/b", "Compose[Key(:a), Key(:b)]"},
      {"/a[\t:k\t]", "Compose[Key(:a), Filtered(:k)]"},
      {"/a[: k]", "error: Value error: expected ] after predicate"},
      {"/a[.k < -9223372036854775808]", "Compose[Key(:a), KeyCompare(:k < -9223372036854775808)]"},
      {"/-9223372036854775808", "Index(-9223372036854775808)"},
      {"/9223372036854775808", "error: Value error: expected number in xpath"},
      {"/a[.k = \"x]", "error: Value error: expected ] after predicate"},
      {"/a[.k = \"\"]", "Compose[Key(:a), KeyCompare(:k = \"\")]"},
      {"/***", "Deep"},
      {"/**x", "Deep"},
  };
  // One machine compiles every path in the table.
  std::unique_ptr<Vm> vm = fresh();
  for (const PathCase& c : cases)
    EXPECT_EQ(compiled(*vm, c.path), c.tree) << c.path;
}

TEST_F(Optics, PathsApplyToNestedData) {
  // `#x"..."` gives a compiled path. The pre-order search reaches the nested `{:id 7 :v :x}`
  // before the top-level `{:id 7 :v :y}`, so only the nested one is viewed or updated.
  expect_cases({
      {"(view #x\"/#id=7\" [{:id 1 :c [{:id 7 :v :x}]} {:id 7 :v :y}])", "{:id 7 :v :x}"},
      {"(over #x\"/#id=7/v\" (fn [v] :z) [{:id 1 :c [{:id 7 :v :x}]} {:id 7 :v :y}])",
       "[{:id 1 :c [{:id 7 :v :z}]} {:id 7 :v :y}]"},
  });
}

} // namespace
} // namespace quorvex
