// The arithmetic builtins beside the inline operators, the NaN constant's bits, and an atom
// after a failed swap!. The values the builtins answer are conformance programs
// (tests/conformance/builtins); a number is printed here with its kind, so that 7 and 7.0 differ.
//
// The arithmetic and comparison names are also inline operators, which the compiler turns into
// instructions whenever it sees them applied; the builtins are reached through globals bound to
// them (`plus` is `+`, and so on), the way a program that passes `+` around does.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/interface.hpp"
#include "engine_cases.hpp"
#include "value/printer.hpp"

namespace quorvex {
namespace {

constexpr std::string_view kAliases =
    "(def plus +) (def minus -) (def times *) (def div /) (def eq =) (def lt <) (def le <=) "
    "(def gt >) (def ge >=)";

std::string kind_of(const Value& v) {
  switch (v.tag) {
  case Tag::Int:
    return " :int";
  case Tag::Float:
    return " :float";
  case Tag::Ratio:
    return " :ratio";
  default:
    return "";
  }
}

// The last form's value printed readably, with its kind when it is a number.
std::string run_with_kind(Vm& vm, std::string_view source) {
  std::expected<Value, EngineError> r = vm_eval(vm, source);
  if (!r) return "error: " + to_string(r.error());
  return engine_cases::readable(vm, *r) + kind_of(*r);
}

constexpr const char* kOverflow = "error: Type error: ratio overflow";

// A pair of exact operands gives the same answer, or the same error, whether the inline
// operator or the builtin computes it.
TEST(CoreBuiltins, InlineOperatorsAndBuiltinsAgreeOnExactPairs) {
  const char* operands[] = {"0",
                            "1",
                            "-1",
                            "7",
                            "-3",
                            "9223372036854775807",
                            "-9223372036854775808",
                            "1/2",
                            "-2/3",
                            "9223372036854775807/2",
                            "-9223372036854775808/9223372036854775807",
                            "1/4611686018427387904"};
  const std::pair<const char*, const char*> ops[] = {{"+", "plus"}, {"-", "minus"}, {"*", "times"},
                                                     {"/", "div"},  {"<", "lt"},    {"<=", "le"},
                                                     {"=", "eq"},   {">=", "ge"}};
  std::unique_ptr<Vm> vm = vm_new_bare();
  ASSERT_EQ(run_with_kind(*vm, kAliases), "<native-fn>");
  int overflows = 0;
  for (const char* a : operands) {
    for (const char* b : operands) {
      for (const auto& [inline_name, builtin_name] : ops) {
        const std::string args = std::string(" ") + a + " " + b + ")";
        const std::string inline_source = std::string("(") + inline_name + args;
        const std::string builtin_source = std::string("(") + builtin_name + args;
        SCOPED_TRACE(inline_source);
        const std::string inline_answer = run_with_kind(*vm, inline_source);
        EXPECT_EQ(run_with_kind(*vm, builtin_source), inline_answer);
        if (inline_answer == kOverflow) ++overflows;
      }
    }
  }
  // The table reaches the overflow on both roads, not only the ordinary results.
  EXPECT_GT(overflows, 0);
}

TEST(CoreBuiltins, NaNConstantHasTheQuietNaNBits) {
  std::unique_ptr<Vm> vm = vm_new_bare();
  std::expected<Value, EngineError> r = vm_eval(*vm, "(NaN)");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->tag, Tag::Float);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(r->as.floating), 0x7FF8000000000000u);
}

// A failed swap! keeps what the function left in the atom.
TEST(CoreBuiltins, AFailingSwapFunctionLeavesTheAtomAsItLeftIt) {
  struct Step {
    const char* source;
    const char* expected;
  };
  const Step steps[] = {
      {"(def a (atom 1))", "<atom>"},
      {"(swap! a (fn [x] (/ x 0)))", "error: Division by zero"},
      {"@a", "1 :int"},
      {"(swap! a (fn [x] (reset! a 7) (nil 1)))", "error: Value is not callable"},
      {"@a", "7 :int"},
      {"(swap! a (fn [x] (+ x 1)))", "8 :int"},
  };
  std::unique_ptr<Vm> vm = vm_new_bare();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.source);
    EXPECT_EQ(run_with_kind(*vm, step.source), step.expected);
  }
}

} // namespace
} // namespace quorvex
