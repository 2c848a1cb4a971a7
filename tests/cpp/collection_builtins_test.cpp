// The collection, higher-order, printing and reading builtins where a program needs more than a
// fresh bare engine: the values they answer are conformance programs (tests/conformance/builtins);
// here are which results are new objects, how a failing comparator ends a sort, the Reduced
// wrapper registered from C++, the wall clock, and the long loops and walks that stop at an
// interrupt.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/interface.hpp"
#include "engine_cases.hpp"
#include "value/hash_cons.hpp"
#include "value/printer.hpp"

namespace quorvex {
namespace {

using engine_cases::host_function;
using engine_cases::run;
using engine_cases::StopAtThirdPoll;

TEST(CollectionBuiltins, BuildersAnswerAFreshObjectEachTime) {
  std::unique_ptr<Vm> vm = vm_new_bare();
  ASSERT_EQ(run(*vm, "(def v [1 2])"), "[1 2]");
  for (const char* builder : {"(vec v)", "(rest (cons 0 v))", "(conj v 3)", "(into [] v)"}) {
    SCOPED_TRACE(builder);
    std::expected<Value, EngineError> a = vm_eval(*vm, builder);
    ASSERT_TRUE(a);
    const Value first = *a;
    std::expected<Value, EngineError> b = vm_eval(*vm, builder);
    ASSERT_TRUE(b);
    EXPECT_FALSE(first.as.key == b->as.key);
  }
}

// A comparator that fails on its first call is not called again, and its error comes back once
// the sort has finished.
TEST(CollectionBuiltins, TheFirstComparatorErrorEndsTheCallsAndIsReturned) {
  std::unique_ptr<Vm> vm = vm_new_bare();
  const char* source = R"(
    (def calls [])
    (defn cmp [a b]
      (def calls (conj calls [a b]))
      (nth a 0))
    (sort cmp [5 4 3 2 1]))";
  EXPECT_EQ(run(*vm, source), "error: Type error: nth requires a sequence");
  EXPECT_EQ(run(*vm, "(count calls)"), "1");
}

// The Reduced wrapper of the prelude, registered here from C++, ends a reduction early.
class ReducedFixture : public ::testing::Test {
protected:
  void SetUp() override {
    auto info = make_variant_info(vm->interner.get_or_intern("Reduced"),
                                  {vm->interner.get_or_intern("value")});
    ASSERT_TRUE(info);
    std::vector<VariantInfo> variants;
    variants.push_back(std::move(*info));
    auto id = vm->types.register_data_type(vm->interner.get_or_intern("ReduceSignal"),
                                           std::move(variants));
    ASSERT_TRUE(id);
    tag = VariantTag::make(*id, 0);
    const VariantTag reduced = tag;
    ASSERT_TRUE(define_host_function(
        *vm, "reduced",
        host_function([reduced](Vm& m, std::span<const Value> args) -> NativeResult {
          Guarded<Value> v =
              alloc_variant(m.heap, std::vector<Value>(args.begin(), args.end()), reduced);
          if (!v) return std::unexpected(to_vm_error(v.error()));
          return *v;
        })));
  }

  std::unique_ptr<Vm> vm = vm_new_bare();
  VariantTag tag{};
};

TEST_F(ReducedFixture, AStepAnsweringReducedEndsTheReduction) {
  vm->reduce_signal_type = tag;
  const char* source = R"(
    (def seen [])
    (reduce (fn [acc x]
              (def seen (conj seen x))
              (if (> x 2) (reduced (* acc 100)) (+ acc x)))
            0 [1 2 3 4 5]))";
  EXPECT_EQ(run(*vm, source), "300");
  EXPECT_EQ(run(*vm, "seen"), "[1 2 3]");
  // Only step results stop: an initial value or first element that is Reduced goes through.
  EXPECT_EQ(run(*vm, "(reduce (fn [a b] b) (reduced 1) [2])"), "2");
  EXPECT_EQ(run(*vm, "(reduce (fn [a b] b) [(reduced 1)])"), "#ReduceSignal/Reduced{value: 1}");
}

TEST_F(ReducedFixture, WithoutTheCachedTagNoStepStops) {
  EXPECT_EQ(run(*vm, "(count (reduce (fn [acc x] (reduced x)) 0 [1 2 3]))"),
            "error: Type error: count requires a collection");
  EXPECT_EQ(run(*vm, "(reduce (fn [acc x] (if (= x 3) x (reduced x))) 0 [1 2 3])"), "3");
}

TEST(CollectionBuiltins, NanoTimeReadsTheWallClock) {
  std::unique_ptr<Vm> vm = vm_new_bare();
  const std::string out = run(*vm, "[(nano-time) (nano-time 1 2)]");
  ASSERT_EQ(out.front(), '[');
  const std::size_t space = out.find(' ');
  const long long a = std::stoll(out.substr(1, space - 1));
  const long long b = std::stoll(out.substr(space + 1));
  // Some time after 2020 and not going backwards within one form.
  EXPECT_GT(a, 1577836800LL * 1000000000LL);
  EXPECT_LE(a, b);
}

// Long native loops poll the interrupt hook; an interrupted builtin leaves the engine usable.
TEST(CollectionBuiltins, LongLoopsStopAtAnInterrupt) {
  const char* sources[] = {
      "(range 10000000)",
      "(repeat 10000000 :x)",
      "(sort (vec (range 1000000)))",
      "(into #{} (range 100000))",
      "(map (fn [x] x) (vec (range 100000)))",
      "(reduce (fn [a x] x) (range 100000))",
  };
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    std::unique_ptr<Vm> vm = vm_new_bare();
    // The first polls pass, so that the interrupt lands inside the builtin's own loop.
    StopAtThirdPoll stop(*vm, "interrupted");
    EXPECT_EQ(run(*vm, source), "error: Value error: interrupted");
    vm->interrupt_hook = nullptr;
    EXPECT_EQ(run(*vm, "(count (range 5))"), "5");
  }
}

// A builtin calling a short callback for every element of data made beforehand polls at its
// calls, whichever way each call ends, and stops at the poll that answers an error. So do the
// lookups of a collection or keyword called per element, and the walks that call nothing back
// and take their elements a batch at a time.
TEST(CollectionBuiltins, CallbackWalksStopAtAnInterrupt) {
  const char* sources[] = {
      "(map {1 2} big)",
      "(filter #{1} big)",
      "(map :k big)",
      "(reverse big)",
      "(join \"\" big)",
      "(map (fn [x] x) big)",
      "(filter (fn [x] true) big)",
      "(reduce (fn [a x] x) 0 big)",
      "(sort-by (fn [x] x) big)",
      "(__group-by {} (fn [x] x) big)",
      // Each call ends by a tail call of a builtin, through the general return.
      "(let [s str] (map (fn [x] (s x)) big))",
      // A clause selected at every call.
      "(map (fn ([x :when (> x -1)] x)) big)",
  };
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    std::unique_ptr<Vm> vm = vm_new_bare();
    ASSERT_EQ(run(*vm, "(def big (vec (range 100000))) (count big)"), "100000");
    StopAtThirdPoll counter(*vm);
    EXPECT_EQ(run(*vm, source), "error: Value error: stop now");
    EXPECT_EQ(counter.polls, 3);
    vm->interrupt_hook = nullptr;
    EXPECT_EQ(run(*vm, "(count (map (fn [x] x) big))"), "100000");
  }
}

// Walks over data (equality, hashing, printing, copying) poll the hook too: concatenation shares
// storage, so these vectors hold 3 * 2^40 elements and no walk over them would finish. The run
// ends with the hook's own error, as when the run loop polls it.
TEST(CollectionBuiltins, LongWalksOverSharedVectorsStopAtAnInterrupt) {
  const char* sources[] = {
      "(= a b)",    "(= {:k a} {:k b})", "(hash-set a)", "(assoc {} a 1)", "(get {[1 2 3] 1} a)",
      "(pr-str a)", "(join \",\" a)",    "(into #{} a)",
  };
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    std::unique_ptr<Vm> vm = vm_new_bare();
    ASSERT_EQ(run(*vm, "(def dbl (fn [v n] (loop [v v i 0] (if (< i n) "
                       "(recur (vec (concat v v)) (+ i 1)) v))))"
                       "(def a (dbl [1 2 3] 40)) (def b (dbl [1 2 3] 40)) (count b)"),
              "3298534883328");
    StopAtThirdPoll counter(*vm);
    EXPECT_EQ(run(*vm, source), "error: Value error: stop now");
    EXPECT_EQ(counter.polls, 3);
    vm->interrupt_hook = nullptr;
    EXPECT_EQ(run(*vm, "[(count a) (nth b 3298534883327)]"), "[3298534883328 3]");
  }
}

// Counts the interrupt polls and ends the run at poll number `stop_at` (never when 0).
struct CountPolls {
  explicit CountPolls(Vm& vm) {
    vm.interrupt_data = this;
    vm.interrupt_hook = [](void* data) -> std::optional<VmError> {
      auto* self = static_cast<CountPolls*>(data);
      if (++self->polls == self->stop_at) return VmError::value_error("stop now");
      return std::nullopt;
    };
  }
  CountPolls(const CountPolls&) = delete;
  CountPolls& operator=(const CountPolls&) = delete;

  int polls = 0;
  int stop_at = 0;
};

TEST(HigherOrderBuiltins, ApplyingAFunctionToMillionsOfRestArgumentsStopsAtAnInterrupt) {
  std::unique_ptr<Vm> vm = vm_new_bare();
  ASSERT_EQ(run(*vm, "(def big (vec (range 1000000))) (defn f [a & xs] (count xs)) (count big)"),
            "1000000");
  CountPolls counter(*vm);
  // Copying the arguments polls as often in both; only gathering the rest list differs.
  ASSERT_EQ(run(*vm, "(count (apply vector big))"), "1000000");
  const int copying = counter.polls;
  counter.polls = 0;
  ASSERT_EQ(run(*vm, "(apply f big)"), "999999");
  EXPECT_GE(counter.polls - copying, 10);
  // Stopped while the rest list is being gathered, the machine is left at rest and usable.
  counter.polls = 0;
  counter.stop_at = copying + 3;
  EXPECT_EQ(run(*vm, "(apply f big)"), "error: Value error: stop now");
  engine_cases::expect_machine_at_rest(*vm);
  vm->interrupt_hook = nullptr;
  EXPECT_EQ(run(*vm, "(apply f [1 2 3])"), "2");
}

} // namespace
} // namespace quorvex
