// The fast entries of the builtin list: which builtins have one, and for the argument kinds of
// each, whether the entry answers or declines. An entry that answers must answer what the
// builtin's handler answers for the same arguments; one that declines leaves the call to the
// handler, which reports the errors. The run loop's use of the entries is seen from programs
// (tests/conformance/builtins/common_calls.qv, run with the fast forms on and off).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "builtins/builtin_info.hpp"
#include "engine/interface.hpp"
#include "engine_cases.hpp"
#include "value/heap.hpp"
#include "vm/natives/builtin_table.hpp"
#include "vm/vm.hpp"

namespace quorvex {
namespace {

TEST(FastEntries, TheseBuiltinsHaveOne) {
  std::string names;
  for (std::size_t i = 0; i < BUILTIN_COUNT; ++i) {
    if (FAST_ENTRIES[i].entry == nullptr) continue;
    if (!names.empty()) names += ' ';
    names += builtin_infos()[i].name;
    if (FAST_ENTRIES[i].kind == FastEntryKind::Allocates) names += "(allocates)";
    if (FAST_ENTRIES[i].kind == FastEntryKind::Writes) names += "(writes)";
  }
  EXPECT_EQ(names, "nth first rest(allocates) conj(allocates) count empty? seq(allocates) get "
                   "assoc(allocates) contains? deref reset!(writes) swap!(writes) + * nil? vector? "
                   "map? drop(allocates)");
}

struct Case {
  const char* builtin;
  // A vector of the arguments.
  const char* args;
  bool answers;
};

// clang-format off
const Case kCases[] = {
    {"nth", "[[1 2 3] 1]", true},            {"nth", "[[1 2 3] 9 :d]", true},
    {"nth", "[nil 0 :d]", true},             {"nth", "['(1 2) -1]", true},
    {"nth", "[\"abc\" 1]", false},           {"nth", "[[1] :a]", false},
    {"nth", "[{:a 1} 0]", false},
    {"first", "[[1 2]]", true},              {"first", "[nil]", true},
    {"first", "[[]]", true},                 {"first", "[\"ab\"]", false},
    {"first", "[{:a 1}]", false},            {"first", "[5]", false},
    {"rest", "[[1 2 3]]", true},             {"rest", "['(1 2 3)]", true},
    {"rest", "[[1]]", true},                 {"rest", "[[]]", true},
    {"rest", "['()]", true},                 {"rest", "[nil]", true},
    {"rest", "[(vec (range 100))]", true},   {"rest", "[(rest (rest (vec (range 40))))]", true},
    {"rest", "[\"ab\"]", false},            {"rest", "[{:a 1}]", false},
    {"rest", "[#{1}]", false},               {"rest", "[5]", false},
    {"drop", "[2 [1 2 3]]", true},           {"drop", "[1 '(1 2 3)]", true},
    {"drop", "[0 [1 2]]", true},             {"drop", "[-4 '(1 2)]", true},
    {"drop", "[9 [1 2 3]]", true},           {"drop", "[2 nil]", true},
    {"drop", "[1500 (vec (range 3000))]", true},
    {"drop", "[1 (drop 700 (vec (range 3000)))]", true},
    {"drop", "[1 \"ab\"]", false},           {"drop", "[1 {:a 1}]", false},
    {"drop", "[1.0 [1 2]]", false},          {"drop", "[:a [1 2]]", false},
    {"conj", "[[1] 2]", true},               {"conj", "['(1) 2]", false},
    {"conj", "[#{} 1]", true},               {"conj", "[nil 1]", false},
    {"conj", "[#{1} 1]", true},              {"conj", "[#{} :k]", true},
    {"conj", "[#{} \"s\"]", true},           {"conj", "[#{} (atom 1)]", true},
    {"conj", "[(vec (range 32)) 2]", true},  {"conj", "[(vec (range 1056)) 2]", true},
    {"conj", "[{:a 1} [:b 2]]", false},      {"conj", "[\"ab\" 1]", false},
    // An element not hash-consed yet is made canonical first: the handler's business.
    {"conj", "[#{1} (vec '(1))]", false},   {"conj", "[#{} (str \"a\" \"b\")]", false},
    {"count", "[[1 2]]", true},              {"count", "[{:a 1}]", true},
    {"count", "[#{1 2 3}]", true},           {"count", "[nil]", true},
    {"count", "[\"abc\"]", false},           {"count", "[:a]", false},
    {"empty?", "[[]]", true},                {"empty?", "[\"\"]", true},
    {"empty?", "[{:a 1}]", true},            {"empty?", "[nil]", true},
    {"empty?", "[5]", false},
    {"seq", "[[1 2]]", true},                {"seq", "['(1 2)]", true},
    {"seq", "[(rest [1 2 3])]", true},       {"seq", "[[]]", true},
    {"seq", "[nil]", true},                  {"seq", "[\"ab\"]", false},
    {"seq", "[{:a 1}]", false},              {"seq", "[5]", false},
    {"get", "[{:a 1} :a]", true},            {"get", "[{\"k\" 1} \"k\"]", true},
    {"get", "[{:a 1} :b 0]", true},          {"get", "[[1 2] 1]", true},
    {"get", "[[1 2] 7 :d]", true},           {"get", "[nil :a]", true},
    {"get", "[\"abc\" 0 :d]", true},         {"get", "[#{1 2} 2.0]", false},
    {"get", "[#{1 2} 2]", true},             {"get", "[#{1 2} 3 :d]", true},
    {"get", "[#{2.0} 2]", true},             {"get", "[#{:a} :a]", true},
    // A key made at run time is found through its canonical twin, a walk that polls; so is its
    // absence, which only a key in canonical form tells at once.
    {"get", "[{\"ab\" 1} (str \"a\" \"b\")]", false},
    {"get", "[{\"ab\" 1} (str \"x\" \"y\") :d]", false},
    {"get", "[{\"ab\" 1 [1] 2} [1]]", false}, {"get", "[{\"ab\" 1} \"xy\" :d]", true},
    {"contains?", "[{\"ab\" 1} \"ab\"]", true}, {"contains?", "[{\"ab\" 1} \"xy\"]", true},
    {"assoc", "[{:a 1} :b 2]", true},        {"assoc", "[{:a 1} :a 3]", true},
    {"assoc", "[[1 2] 1 :x]", true},         {"assoc", "[{:a 1} \"b\" 2]", false},
    {"assoc", "[[1 2] 2 :x]", false},        {"assoc", "[[1 2] :a :x]", false},
    {"assoc", "[nil :a 1]", false},          {"assoc", "[5 :a 1]", false},
    // Several pairs, in order: a later one wins; a last key without a value is ignored.
    {"assoc", "[{:a 1} :b 2 :a 3 :b 4]", true},
    {"assoc", "[{:a 1} :b 2 :c]", true},
    {"assoc", "[{:a 1 :b 2 :c 3 :d 4 :e 5 :f 6 :g 7 :h 8} :i 9 :j 10 :k 11 :a 0]", true},
    {"assoc", "[[1 2 3] 0 :x 2 :y 0 :z]", true},
    {"assoc", "[(vec (range 1057)) 0 :x 1056 :y 500 :z 1 :w]", true},
    {"assoc", "[(drop 40 (vec (range 1100))) 0 :x 1059 :y]", true},
    {"assoc", "[{:a 1} :b 2 \"c\" 3]", false},  {"assoc", "[[1 2] 0 :x 2 :y]", false},
    {"contains?", "[[5 6] 1]", true},        {"contains?", "[{:a nil} :a]", true},
    {"contains?", "[nil 1]", true},          {"contains?", "[#{1} 1]", true},
    {"contains?", "[#{1} 2]", true},         {"contains?", "[#{1.0} 1]", true},
    {"contains?", "[#{-0.0} 0]", true},      {"contains?", "[#{0.5} 1/2]", true},
    {"contains?", "[#{1/2} 1/2]", true},     {"contains?", "[#{\"a\"} \"a\"]", true},
    {"contains?", "[#{nil} nil]", true},     {"contains?", "[#{1 2} 1.0]", false},
    {"contains?", "[#{\"a\"} \"b\"]", true},     {"contains?", "[#{\"a\"} (str \"a\" \"b\")]", false},
    {"contains?", "[#{[1]} (vec '(1))]", false},
    {"contains?", "[{[1] 2} (vec '(1))]", false},
    {"contains?", "[5 1]", false},
    {"deref", "[(atom [1])]", true},         {"deref", "[{:a 1}]", false},
    {"reset!", "[(atom 1) [2]]", true},      {"reset!", "[{:a 1} 2]", false},
    // swap! answers through its function's own entry; the handler runs it again on the stored
    // value, so these rows store what a second run stores too.
    {"swap!", "[(atom {:a 1}) assoc :b 2]", true},
    {"swap!", "[(atom [1 2]) assoc 0 :x 1 :y]", true},
    {"swap!", "[(atom {:a 1}) assoc \"b\" 2]", false},
    {"swap!", "[(atom {:a 1}) (fn [m] m)]", false}, {"swap!", "[(atom {:a 1}) :a]", false},
    {"swap!", "[(atom 1) +]", false},         {"swap!", "[(atom 1) swap! assoc]", false},
    {"swap!", "[5 assoc :a 1]", false},
    {"swap!", "[(atom 7) + 0]", true},      {"swap!", "[(atom 1) * 1/2]", false},
    // Two integers whose result fits; an overflow is the exact fold's to report.
    {"+", "[1 2]", true},                    {"+", "[-9223372036854775807 -1]", true},
    {"+", "[9223372036854775807 1]", false}, {"+", "[1 2.5]", false},
    {"+", "[1/2 1/2]", false},               {"+", "[1 :a]", false},
    {"*", "[6 -7]", true},                   {"*", "[4611686018427387904 -2]", true},
    {"*", "[4611686018427387904 2]", false}, {"*", "[2 0.5]", false},
    {"*", "[nil 2]", false},
    {"nil?", "[nil]", true},                 {"nil?", "[false]", true},
    {"vector?", "[[1]]", true},              {"vector?", "['(1)]", true},
    {"map?", "[{}]", true},                  {"map?", "[#{}]", true},
};
// clang-format on

TEST(FastEntries, AnswerWhatTheHandlerAnswersOrDecline) {
  std::unique_ptr<Vm> vm = vm_new();
  for (const Case& c : kCases) {
    const std::optional<std::uint16_t> index = find_builtin_index(c.builtin);
    ASSERT_TRUE(index) << c.builtin;
    const FastEntry& fast = FAST_ENTRIES[*index];
    ASSERT_NE(fast.entry, nullptr) << c.builtin;
    std::expected<Value, EngineError> made = vm_eval(*vm, c.args);
    ASSERT_TRUE(made) << c.args;
    RootScope held(vm->heap);
    held.add(*made);
    const SeqObject* seq = heap_get_as<SeqObject>(vm->heap, *made);
    ASSERT_NE(seq, nullptr);
    std::vector<Value> args;
    for (const Value& v : seq->items)
      args.push_back(v);
    ASSERT_TRUE(fast.takes(static_cast<std::uint32_t>(args.size()))) << c.builtin << ' ' << c.args;

    NativeCallScope in_native(vm->heap);
    Value out;
    const bool answered = fast.entry(*vm, args.data(), args.size(), out);
    EXPECT_EQ(answered, c.answers) << c.builtin << ' ' << c.args;
    held.add(out);
    const NativeResult handled =
        call_builtin_row(*vm, builtin_rows()[*index], args.data(), args.size());
    if (answered) {
      ASSERT_TRUE(handled) << c.builtin << ' ' << c.args;
      EXPECT_EQ(engine_cases::readable(*vm, out), engine_cases::readable(*vm, *handled))
          << c.builtin << ' ' << c.args;
    }
  }
}

} // namespace
} // namespace quorvex
