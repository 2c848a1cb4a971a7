// The text builtins through the whole engine: strings and format, symbols, keywords and number
// parsing, and regular expressions. The values they answer and what they refuse are conformance
// programs (tests/conformance/builtins); here are the parsers' answers checked to the bit and by
// kind, which results are new objects, what a refused pattern's message says, and the long walks
// that stop at an interrupt.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/interface.hpp"
#include "engine_cases.hpp"
#include "value/printer.hpp"
#include "value/strings.hpp"
#include "vm/vm.hpp"

namespace quorvex {
namespace {

using engine_cases::run;

TEST(StringBuiltins, EveryResultIsANewString) {
  std::unique_ptr<Vm> vm = vm_new_bare();
  ASSERT_EQ(run(*vm, R"~((def s "abc"))~"), R"~("abc")~");
  const char* programs[] = {"(str s)",        "(subs s 0)",      "(trim s)",
                            "(lower-case s)", "(join \"\" [s])", "(format s)"};
  const std::expected<Value, EngineError> original = vm_eval(*vm, "s");
  ASSERT_TRUE(original.has_value());
  for (const char* program : programs) {
    SCOPED_TRACE(program);
    const std::expected<Value, EngineError> made = vm_eval(*vm, program);
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE(made->is_object());
    EXPECT_NE(made->as.key, original->as.key);
    EXPECT_EQ(string_view_of(vm->heap, *made), std::optional<std::string_view>("abc"));
  }
  // `name` of a string is the string itself.
  const std::expected<Value, EngineError> named = vm_eval(*vm, "(name s)");
  ASSERT_TRUE(named && named->is_object());
  EXPECT_EQ(named->as.key, original->as.key);
}

// Built text holds every part in order, whatever the parts' lengths (short ones held inline or
// not), however strings and printed values alternate, and however long the text grows past the
// builder's first room and past what it keeps between calls; a text built after a long one holds
// nothing of it.
TEST(StringBuiltins, BuiltTextHoldsEveryPartInOrder) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz0123";
  const auto prefix = [&](int n) { return letters.substr(0, static_cast<std::size_t>(n % 31)); };
  std::string prefixes;
  for (int n = 0; n < 31; ++n) prefixes += prefix(n);
  std::string alternating;
  for (int n = 0; n < 400; ++n) alternating += n % 2 == 0 ? prefix(n) : std::to_string(n);
  std::string joined;
  for (int n = 0; n < 5000; ++n) joined += (n == 0 ? "" : ",") + prefix(n);
  struct Case {
    std::string source;
    std::string text;
  };
  const Case cases[] = {
      {"(apply str (map (fn [n] (subs letters 0 n)) (range 31)))", prefixes},
      {"(apply str (map (fn [n] (if (even? n) (subs letters 0 (mod n 31)) n)) (range 400)))",
       alternating},
      {"(join \",\" (map (fn [n] (subs letters 0 (mod n 31))) (range 5000)))", joined},
      {"(str \"q\" 1)", "q1"},
      {"(str \"ab\" 12 nil :k \"cdefghijklmno\" 1.5 [1] 2/3)", "ab12:kcdefghijklmno1.5<seq>2/3"},
      {"(join \"<>\" [1 \"x\" nil :k \"abcdefghijklmnop\"])", "1<>x<><>:k<>abcdefghijklmnop"},
      {"(format \"%s|%d|%%|%s|%q%\" \"abcdefghijklm\" 42 nil)", "abcdefghijklm|42|%||%q%"},
      {"(format \"%s%s%s\" \"abcdefghijkl\" 7)", "abcdefghijkl7"},
  };
  std::unique_ptr<Vm> vm = vm_new_bare();
  ASSERT_EQ(run(*vm, "(def letters \"" + letters + "\")"), "\"" + letters + "\"");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(run(*vm, c.source), "\"" + c.text + "\"");
  }
}

// Equal texts give equal values, whichever way the name came to be.
TEST(SymbolBuiltins, EqualNames) {
  std::unique_ptr<Vm> vm = vm_new_bare();
  const auto made = vm_eval(*vm, R"~((keyword "k"))~");
  const auto literal = vm_eval(*vm, ":k");
  ASSERT_TRUE(made && literal);
  EXPECT_TRUE(same_tag_payload_equal(*made, *literal) && made->tag == literal->tag);
  const auto symbol = vm_eval(*vm, R"~((symbol "a/b"))~");
  const auto quoted = vm_eval(*vm, "'a/b");
  ASSERT_TRUE(symbol && quoted);
  EXPECT_TRUE(same_tag_payload_equal(*symbol, *quoted) && symbol->tag == quoted->tag);
}

// A parse outcome: nil, or the exact Int or Float value.
struct Parsed {
  enum Kind { Nil, Int, Float } kind;
  std::int64_t integer = 0;
  double floating = 0.0;
};
Parsed nil_result() {
  return {Parsed::Nil};
}
Parsed int_result(std::int64_t i) {
  return {Parsed::Int, i};
}
Parsed float_result(double d) {
  return {Parsed::Float, 0, d};
}

struct ParseCase {
  const char* source;
  Parsed expected;
};

void expect_parses(std::initializer_list<ParseCase> cases) {
  std::unique_ptr<Vm> vm = vm_new_bare();
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.source);
    const std::expected<Value, EngineError> r = vm_eval(*vm, c.source);
    ASSERT_TRUE(r.has_value()) << to_string(r.error());
    switch (c.expected.kind) {
    case Parsed::Nil:
      EXPECT_TRUE(r->is_nil()) << run(*vm, c.source);
      break;
    case Parsed::Int:
      ASSERT_TRUE(r->is_int()) << run(*vm, c.source);
      EXPECT_EQ(r->as.integer, c.expected.integer);
      break;
    case Parsed::Float:
      ASSERT_TRUE(r->is_float()) << run(*vm, c.source);
      if (std::isnan(c.expected.floating)) {
        EXPECT_TRUE(std::isnan(r->as.floating));
      } else {
        // Bit for bit, so that the sign of a zero counts.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(r->as.floating),
                  std::bit_cast<std::uint64_t>(c.expected.floating))
            << r->as.floating;
      }
      break;
    }
  }
}

TEST(NumberParsing, ParseInt) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  expect_parses({
      {R"~((parse-int "42"))~", int_result(42)},
      {R"~((parse-int "-17"))~", int_result(-17)},
      {R"~((parse-int "+5"))~", int_result(5)},
      {R"~((parse-int "0007"))~", int_result(7)},
      {R"~((parse-int "-0"))~", int_result(0)},
      {R"~((parse-int "ff" 16))~", int_result(255)},
      {R"~((parse-int "FF" 16))~", int_result(255)},
      {R"~((parse-int "-101" 2))~", int_result(-5)},
      {R"~((parse-int "zZ" 36))~", int_result(35 * 36 + 35)},
      {R"~((parse-int "9223372036854775807"))~", int_result(kMax)},
      {R"~((parse-int "-9223372036854775808"))~", int_result(kMin)},
      {R"~((parse-int "7fffffffffffffff" 16))~", int_result(kMax)},
      {R"~((parse-int "-8000000000000000" 16))~", int_result(kMin)},
      {R"~((parse-int "9223372036854775808"))~", nil_result()},
      {R"~((parse-int "-9223372036854775809"))~", nil_result()},
      {R"~((parse-int "8000000000000000" 16))~", nil_result()},
      {R"~((parse-int "99999999999999999999999"))~", nil_result()},
      {R"~((parse-int " 1"))~", nil_result()},
      {R"~((parse-int "1 "))~", nil_result()},
      {R"~((parse-int ""))~", nil_result()},
      {R"~((parse-int "-"))~", nil_result()},
      {R"~((parse-int "+-1"))~", nil_result()},
      {R"~((parse-int "1.0"))~", nil_result()},
      {R"~((parse-int "2" 2))~", nil_result()},
      {R"~((parse-int "0x10" 16))~", nil_result()},
      {R"~((parse-int "1_000"))~", nil_result()},
      {"(parse-int \"\u0663\")", nil_result()}, // an Arabic-Indic digit
      {"(parse-int \"\uff11\")", nil_result()}, // a full-width digit
  });
}

TEST(NumberParsing, ParseDouble) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  expect_parses({
      {R"~((parse-double "1.5"))~", float_result(1.5)},
      {R"~((parse-double ".5"))~", float_result(0.5)},
      {R"~((parse-double "5."))~", float_result(5.0)},
      {R"~((parse-double "+.5"))~", float_result(0.5)},
      {R"~((parse-double "1e3"))~", float_result(1000.0)},
      {R"~((parse-double "1E+3"))~", float_result(1000.0)},
      {R"~((parse-double "-1.5e-3"))~", float_result(-0.0015)},
      {R"~((parse-double "-0"))~", float_result(-0.0)},
      {R"~((parse-double "42"))~", float_result(42.0)},
      {R"~((parse-double "0.1"))~", float_result(0.1)},
      {R"~((parse-double "1e0000000000000000000000001"))~", float_result(10.0)},
      {R"~((parse-double "1.7976931348623157e308"))~",
       float_result(std::numeric_limits<double>::max())},
      {R"~((parse-double "4.9e-324"))~", float_result(std::numeric_limits<double>::denorm_min())},
      {R"~((parse-double "2.2250738585072014e-308"))~",
       float_result(std::numeric_limits<double>::min())},
      // Beyond the range: an infinity or a zero, with the text's sign.
      {R"~((parse-double "1e400"))~", float_result(kInf)},
      {R"~((parse-double "-1.8e308"))~", float_result(-kInf)},
      {R"~((parse-double "1e99999999999999999999"))~", float_result(kInf)},
      {R"~((parse-double "1e-400"))~", float_result(0.0)},
      {R"~((parse-double "-1e-400"))~", float_result(-0.0)},
      {R"~((parse-double "2e-324"))~", float_result(0.0)},
      {R"~((parse-double "-0.00000e-99999999999999999999"))~", float_result(-0.0)},
      {R"~((parse-double "0e99999999999999999999"))~", float_result(0.0)},
      {R"~((parse-double "0.0000000000000000000001e99999"))~", float_result(kInf)},
      {R"~((parse-double "100000000000000000000000e-99999"))~", float_result(0.0)},
      {R"~((parse-double "inf"))~", float_result(kInf)},
      {R"~((parse-double "-INF"))~", float_result(-kInf)},
      {R"~((parse-double "+Infinity"))~", float_result(kInf)},
      {R"~((parse-double "iNfInItY"))~", float_result(kInf)},
      {R"~((parse-double "nan"))~", float_result(std::nan(""))},
      {R"~((parse-double "-NaN"))~", float_result(std::nan(""))},
      {R"~((parse-double "1e"))~", nil_result()},
      {R"~((parse-double "1e+"))~", nil_result()},
      {R"~((parse-double "e5"))~", nil_result()},
      {R"~((parse-double "."))~", nil_result()},
      {R"~((parse-double ".e1"))~", nil_result()},
      {R"~((parse-double "1.2.3"))~", nil_result()},
      {R"~((parse-double "abc"))~", nil_result()},
      {R"~((parse-double " 1"))~", nil_result()},
      {R"~((parse-double "1 "))~", nil_result()},
      {R"~((parse-double ""))~", nil_result()},
      {R"~((parse-double "+"))~", nil_result()},
      {R"~((parse-double "--1"))~", nil_result()},
      {R"~((parse-double "1_0"))~", nil_result()},
      {R"~((parse-double "0x1p3"))~", nil_result()},
      {R"~((parse-double "infin"))~", nil_result()},
      {R"~((parse-double "nan(1)"))~", nil_result()},
      {R"~((parse-double "1/2"))~", nil_result()},
      {"(parse-double \"\u0661.5\")", nil_result()},
  });
}

TEST(RegexBuiltins, RefusedPatternsAreValueErrorsThatSayWhy) {
  struct ErrorCase {
    const char* source;
    const char* mentions; // a part of the reason that the message must carry
  };
  const ErrorCase cases[] = {
      {R"~((re-pattern "("))~", "missing closing )"},
      {R"~((re-pattern "a)"))~", "unmatched )"},
      {R"~((re-pattern "[a"))~", "missing closing ]"},
      {R"~((re-pattern "a(?=b)"))~", "look-around is not supported"},
      {R"~((re-pattern "(?<!a)b"))~", "look-around is not supported"},
      {R"~((re-pattern "(a)\\1"))~", "back-references are not supported"},
      {R"~((re-pattern "a**"))~", "repetition"},
      {R"~((re-pattern "[z-a]"))~", "range"},
      {R"~((re-pattern "\\e"))~", "escape"},
      {R"~((re-matches #"(?x)a#comment" "a"))~", "missing closing )"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.source);
    std::unique_ptr<Vm> vm = vm_new_bare();
    const std::string result = run(*vm, c.source);
    const std::string prefix = "error: Value error: invalid regex: ";
    EXPECT_EQ(result.substr(0, prefix.size()), prefix) << result;
    EXPECT_NE(result.find(c.mentions), std::string::npos) << result;
    EXPECT_NE(result.find("at character "), std::string::npos) << result;
  }
}

// Each source on a fresh bare machine where `setup` has defined `big` (answering `length`): the
// source stops with the hook's error at its third poll; then, without the hook, each of `after`
// answers what it must, so the machine is usable after the stop.
void expect_stops_at_third_poll(const char* setup, const char* length,
                                std::initializer_list<const char*> sources,
                                std::initializer_list<engine_cases::Case> after = {}) {
  for (const char* source : sources) {
    SCOPED_TRACE(source);
    std::unique_ptr<Vm> vm = vm_new_bare();
    ASSERT_EQ(run(*vm, setup), length);
    engine_cases::StopAtThirdPoll counter(*vm);
    EXPECT_EQ(run(*vm, source), "error: Value error: stop now");
    EXPECT_EQ(counter.polls, 3);
    vm->interrupt_hook = nullptr;
    for (const engine_cases::Case& c : after)
      EXPECT_EQ(run(*vm, c.source), c.expected) << c.source;
  }
}

// A text of a million characters holds a million matches (or pieces): walking them polls the
// interrupt hook, and the engine is usable after the stop.
TEST(RegexBuiltins, LongMatchWalksStopAtAnInterrupt) {
  expect_stops_at_third_poll("(def big (apply str (repeat 1000000 \"a\"))) (string-length big)",
                             "1000000",
                             {
                                 R"~((re-seq #"" big))~",
                                 R"~((re-seq #"a" big))~",
                                 R"~((replace big #"" "-"))~",
                                 R"~((replace big #"(a)" "<$1>"))~",
                                 R"~((replace big #"a" "b"))~",
                                 R"~((replace big "" "-"))~",
                                 R"~((replace big "a" "b"))~",
                                 // Splitting walks the pieces the same way.
                                 R"~((split big ""))~",
                                 R"~((split big "a"))~",
                             },
                             {{"(count (re-seq #\"a\" (subs big 0 10)))", "10"}});
}

TEST(TextBuiltins, CaseMappingOfALongTextStopsAtAnInterrupt) {
  expect_stops_at_third_poll("(def big (apply str (repeat 1000000 \"ab 1 \"))) (string-length big)",
                             "5000000",
                             {R"~((count (upper-case big)))~", R"~((count (lower-case big)))~"});
}

TEST(TextBuiltins, CaseMappingOfALongTextAsOfEachPart) {
  // A long text is mapped in pieces: a final sigma (lower-cased as "ς" only when no letter
  // follows, past case-ignorable characters such as ":" and "'") must come out as it would in
  // a text short enough to be mapped whole.
  const char* units[] = {
      "ΟΔΟΣ 1 ΣΑ:1 ",
      "ΑΣ:12ΑΣ'3Σ4",
      "aΣ1.Σb'Σ:'x2",
  };
  for (const char* unit : units) {
    SCOPED_TRACE(unit);
    std::unique_ptr<Vm> vm = vm_new_bare();
    const std::string u = std::string("\"") + unit + "\"";
    for (const char* fn : {"lower-case", "upper-case"}) {
      EXPECT_EQ(run(*vm, std::string("(= (") + fn + " (apply str (repeat 100000 " + u +
                             "))) (apply str (repeat 100000 (" + fn + " " + u + "))))"),
                "true");
    }
  }
}

TEST(TextBuiltins, PrintingALongStringReadablyStopsAtAnInterrupt) {
  expect_stops_at_third_poll(
      "(def big (apply str (repeat 1000000 \"a\\\"\"))) (string-length big)", "2000000",
      {R"~((count (pr-str big)))~", R"~((count (pr-str [1 big])))~",
       R"~((count (pr-str {:k big})))~"},
      // Escaped in pieces, the text is the same as escaped whole.
      {{"(= big (read-string (pr-str big)))", "true"}, {"(count (pr-str big))", "3000002"}});
}

TEST(TextBuiltins, TrimmingLongWhiteSpaceStopsAtAnInterrupt) {
  expect_stops_at_third_poll(
      "(def big (apply str (repeat 1000000 \" \u3000 \"))) (string-length big)", "3000000",
      {R"~((trim big))~", R"~((triml big))~", R"~((trimr big))~", R"~((trimr (str "x" big)))~"});
}

} // namespace
} // namespace quorvex
