#include "regex/regex.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <optional>
#include <string>
#include <vector>

namespace quorvex {
namespace {

std::shared_ptr<const Regex> must_compile(std::string_view pattern) {
  auto re = Regex::compile(pattern);
  EXPECT_TRUE(re.has_value()) << pattern << ": " << (re ? "" : re.error());
  return re ? *re : nullptr;
}

std::optional<std::string> first_match(std::string_view pattern, std::string_view text) {
  auto re = must_compile(pattern);
  if (!re) return std::nullopt;
  auto m = re->find(text);
  if (!m) return std::nullopt;
  return std::string(m->in(text));
}

struct FindCase {
  const char* pattern;
  const char* text;
  std::optional<std::string> match;
};

TEST(Regex, UnicodeAwareClassesAndSyntax) {
  const FindCase cases[] = {
      // \d, \w, \s and their negations cover Unicode, outside and inside classes.
      {R"(\d+)", "x\u0663\u06645y", "\u0663\u06645"},
      {R"(\D+)", "12ab\u0663", "ab"},
      {R"(\w+)", "h\u00e9llo w\u00f6rld", "h\u00e9llo"},
      {R"(\w+)", "e\u0301_\u203f", "e\u0301_\u203f"}, // marks and connector punctuation
      {R"(\W+)", "ab, \u00bfcd", ", \u00bf"},
      {R"(\s+)", "a\u00a0\u3000\u2028b", "\u00a0\u3000\u2028"},
      {R"(\S+)", "\u2003abc ", "abc"},
      {R"(\s)", "a\u200bb", std::nullopt}, // zero-width space is not White_Space
      {R"([\d_]+)", "a_\u06631b", "_\u06631"},
      {R"([\w-]+)", "!-\u00e99x!", "-\u00e99x"},
      {R"([^\W\d]+)", "\u0663ab\u00e91", "ab\u00e9"},
      {R"([\W\d]+)", "ab\u0663, c", "\u0663, "},
      {R"([\S]+)", " \u00a0xy\u00a0", "xy"},
      {R"([^\s]+)", "\u3000z\u3000", "z"},
      {R"([\D]+)", "1\u00e9\u0664", "\u00e9"},
      // Classes of RE2's own syntax pass through.
      {R"(\p{Greek}+)", "abc\u03b1\u03b2", "\u03b1\u03b2"},
      {R"([[:alpha:]]+)", "\u00e9ab", "ab"},
      {R"([^[:^digit:]]+)", "ab12", "12"},
      // A nested class is a union.
      {R"([a[bc]]+)", "xabcay", "abca"},
      {R"([[x]y]+)", "zyxy", "yxy"},
      // Escapes that name a code point.
      {R"(\u00e9)", "caf\u00e9", "\u00e9"},
      {R"(\u{1F600})", "a\U0001F600", "\U0001F600"},
      {R"(\U0001F600)", "a\U0001F600", "\U0001F600"},
      {R"(\x{e9}\x41)", "\u00e9A", "\u00e9A"},
      // Verbose mode drops white space and comments, and only where it is on.
      {"(?x) a b # comment\n c", "abc", "abc"},
      {"(?x: a b ) c", "ab c", "ab c"},
      {"(?x)a\\ b[ c]", "a bc", "a bc"},
      {"(?ix) A B", "xab", "ab"},
      {"(?x-i)A(?-x) B", "A B", "A B"},
      // Other flags are RE2's.
      {R"((?i)\u00c9T\u00c9)", "\u00e9t\u00e9", "\u00e9t\u00e9"},
      {"(?s)a.b", "a\nb", "a\nb"},
      {"a.b", "a\nb", std::nullopt},
      {"(?m)^b$", "a\nb\nc", "b"},
      {"^b$", "a\nb\nc", std::nullopt},
      {"(?U)a+", "aaa", "a"},
      // Counted repetitions: leading zeros are digits like any other, verbose mode allows space
      // inside the braces, and braces that count nothing are literal text.
      {"a{01}", "aa{01}", "a"},
      {"a{002,0003}", "aaaa", "aaa"},
      {"a{0001,}", "aaaa", "aaaa"},
      {"(?x)a{ 2 , 3 }", "aaaa", "aaa"},
      {"a{,5}", "a{,5}", "a{,5}"},
      {"a{1,2", "a{1,2", "a{1,2"},
      {"x{", "x{", "x{"},
      {R"(\x{e9}{2}\p{Greek}{1})", "\u00e9\u00e9\u03b1", "\u00e9\u00e9\u03b1"},
      // Word boundaries (more in WordAssertions below).
      {R"(\bfoo\b)", "a foo.", "foo"},
      {R"(\bfoo\b)", "afoo", std::nullopt},
      {R"(\bfoo\b)", "\u00e9foo", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_match(c.pattern, c.text), c.match) << c.pattern;
  }
}

TEST(Regex, KeepsThePatternAsWritten) {
  auto re = must_compile(R"((?<w>\w+)\s\d)");
  ASSERT_TRUE(re);
  EXPECT_EQ(re->pattern(), R"((?<w>\w+)\s\d)");
}

TEST(Regex, NamedGroupsInBothSpellings) {
  auto re = must_compile(R"((?<year>\d{4})-(?P<month>\d\d)(-(\d\d))?)");
  ASSERT_TRUE(re);
  ASSERT_EQ(re->group_count(), 4u);
  EXPECT_EQ(re->group_names(), (std::vector<std::string>{"", "year", "month", "", ""}));
  EXPECT_EQ(re->group_index("year"), 1u);
  EXPECT_EQ(re->group_index("month"), 2u);
  EXPECT_EQ(re->group_index("day"), std::nullopt);

  std::string text = "on 2024-06 and";
  auto caps = re->find_captures(text);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->whole(), (MatchSpan{3, 10}));
  EXPECT_EQ(caps->text(text, 1), "2024");
  EXPECT_EQ(caps->text(text, 2), "06");
  EXPECT_FALSE((*caps)[3]); // the optional day did not take part
  EXPECT_FALSE((*caps)[4]);
  EXPECT_EQ(caps->text(text, 9), std::nullopt);
}

TEST(Regex, RefusesWhatItCannotHonour) {
  struct Case {
    std::string pattern;
    std::string message_start;
  };
  const Case cases[] = {
      {"(", "missing closing ) for the group opened at character 0"},
      {"a)", "unmatched ) (at character 1)"},
      {"(a)(b", "missing closing ) for the group opened at character 3"},
      {"[a", "missing closing ] for the class opened at character 0"},
      {"x[a[b]", "missing closing ] for the class opened at character 1"},
      {R"(\d(?<x)", "invalid capture group name: (?P<x (at character 2)"},
      {R"(\e)", "invalid escape sequence: \\e (at character 0)"},
      {"\u00e9a**", "invalid repetition operator: ** (at character 2)"},
      {"xy[z-a]", "invalid character range or class name: z-a (at character 3)"},
      {"a*(*)", "repetition operator without anything to repeat: * (at character 3)"},
      {"a{1001}", "invalid repetition count (at most 1000): {1001} (at character 1)"},
      // However long the count, it is a count, not literal text.
      {"a{4294967297}", "invalid repetition count (at most 1000): {4294967297} (at character 1)"},
      {"\u00e9{2,99999999999999999999}",
       "invalid repetition count (at most 1000): {2,99999999999999999999} (at character 1)"},
      {"a{100000000,}", "invalid repetition count (at most 1000): {100000000,} (at character 1)"},
      {"a{3,2}",
       "invalid repetition range (the maximum is below the minimum): {3,2} (at character 1)"},
      {"(a{2}){501}",
       "nested repetition counts multiply to more than 1000: {501} (at character 6)"},
      {"((a{10}){10}){11}",
       "nested repetition counts multiply to more than 1000: {11} (at character 13)"},
      {"ab\\", "trailing \\ at the end of the pattern (at character 2)"},
      {"(?<a>x)(?P<a>y)", "duplicate capture group name: a"},
      // Word assertions and set operations are refused only where they are malformed.
      {R"(a\b{foo}b)",
       "invalid word boundary assertion (start, end, start-half or end-half): \\b{foo} (at "
       "character 1)"},
      {R"(\b{start)", "unclosed word boundary assertion: \\b{start (at character 0)"},
      {R"(\b{start-half!})", "unclosed word boundary assertion: \\b{start-half (at character 0)"},
      {R"(\b{)", "unclosed word boundary assertion: \\b{ (at character 0)"},
      {R"([\<])", "invalid escape sequence: \\< (at character 1)"},
      {R"(x[a>-\>])", "invalid escape sequence: \\> (at character 5)"},
      {R"([\b])", "invalid escape sequence: \\b"},
      {"x[z-a&&b]", "invalid character range or class name: z-a (at character 2)"},
      {"[a&&[b", "missing closing ] for the class opened at character 0"},
      {R"([\w&&\p{Foo}])", "invalid character range or class name: \\p{Foo} (at character 5)"},
      {R"(\b(a)\1)", "back-references are not supported: \\1 (at character 5)"},
      {R"(\b\pL{1000})", "Compiled regex exceeds size limit of 10485760 bytes."},
      {R"(\C)", "invalid escape sequence: \\C"},
      {R"(\Qa.b\E)", "invalid escape sequence: \\Q"},
      {"a(?=b)", "look-around is not supported: (?= (at character 1)"},
      {"(?<!a)b", "look-around is not supported: (?< (at character 0)"},
      {R"((a)\1)", "back-references are not supported: \\1 (at character 3)"},
      {std::string(251, '(') + std::string(251, ')'),
       "nesting limit of 250 exceeded (at character 250)"},
      {std::string(240, '(') + std::string(11, '[') + "a" + std::string(11, ']') +
           std::string(240, ')'),
       "nesting limit of 250 exceeded"},
      {R"(\pL{1000})", "Compiled regex exceeds size limit of 10485760 bytes."},
  };
  for (const auto& c : cases) {
    auto re = Regex::compile(c.pattern);
    ASSERT_FALSE(re.has_value()) << c.pattern;
    EXPECT_EQ(re.error().substr(0, c.message_start.size()), c.message_start) << c.pattern;
  }
  EXPECT_TRUE(Regex::compile(std::string(250, '(') + "a" + std::string(250, ')')).has_value());
}

TEST(Regex, FindFromAPositionSeesTheWholeText) {
  auto re = must_compile(R"(^a|\bb)");
  ASSERT_TRUE(re);
  EXPECT_EQ(re->find("aab", 0), (MatchSpan{0, 1}));
  EXPECT_EQ(re->find("aab", 1), std::nullopt); // neither ^ nor \b holds inside "aab"
  EXPECT_EQ(re->find("a b", 1), (MatchSpan{2, 3}));
  EXPECT_EQ(re->find("a b", 4), std::nullopt);
}

// \b holds where a \w character (letters, marks, decimal digits, connector punctuation) meets a
// non-\w character or an edge of the text, \B everywhere else; \< (\b{start}) wants a non-word
// character or the start before and a word character after, \> (\b{end}) the reverse, and the
// halves check one side only: \b{start-half} that no word character is before, \b{end-half} that
// none is after. Positions inside a character are never considered. Offsets are in bytes.
TEST(Regex, WordAssertions) {
  struct Case {
    const char* pattern;
    const char* text;
    std::vector<MatchSpan> matches;
  };
  const Case cases[] = {
      // The empty text has no word character: never a boundary, always a non-boundary.
      {R"(\b)", "", {}},
      {R"(\B)", "", {{0, 0}}},
      {R"(\b)", "ab cd", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
      {R"(\B)", "ab cd", {{1, 1}, {4, 4}}},
      // Between two non-word characters there is no boundary.
      {R"(\B)", "a, b", {{2, 2}}},
      // Non-ASCII word characters: letters, marks (a combining acute after e), digits of other
      // scripts, connector punctuation; no-break space is not one.
      {R"(\b)", "\u00e9", {{0, 0}, {2, 2}}},
      {R"(\b\w+\b)", "na\u00efve caf\u00e9", {{0, 6}, {7, 12}}},
      {R"(\u00e9\b)", "caf\u00e9", {{3, 5}}},
      {R"(\b)", "e\u0301x", {{0, 0}, {4, 4}}},
      {R"(\B)", "e\u0301", {{1, 1}}},
      {R"(\b)", "\u65e5\u672c", {{0, 0}, {6, 6}}},
      {R"(\b\d+\b)", "x \u0661\u0662 y", {{2, 6}}},
      {R"(\b)", "a_\u203fb", {{0, 0}, {6, 6}}},
      {R"(\b)", "\u00a0", {}},
      {R"(\B\w)", "\u00e9a", {{2, 3}}},
      // Start and end of a word.
      {R"(\<)", "ab cd", {{0, 0}, {3, 3}}},
      {R"(\>)", "ab cd", {{2, 2}, {5, 5}}},
      {R"(\b{start}\w)", "\u00e9lan, vital", {{0, 2}, {7, 8}}},
      {R"(\w\b{end})", "\u00e9lan, vital", {{4, 5}, {11, 12}}},
      {R"(\<\w+\>)", "  \u00e9-x  ", {{2, 4}, {5, 6}}},
      {R"(\b{start}|\b{end})", "ab", {{0, 0}, {2, 2}}},
      // Halves: each empty match here follows another empty match, not a non-empty one.
      {R"(\b{start-half})", "a  b", {{0, 0}, {2, 2}, {3, 3}}},
      {R"(\b{end-half})", "a  b", {{1, 1}, {2, 2}, {4, 4}}},
      {R"(\b{start-half}[0-9]+\b{end-half})", "a12 34 5b", {{4, 6}}},
      // In verbose mode the name may hold white space; a count after \b repeats it.
      {"(?x) \\b{ start } a", "ba a", {{3, 4}}},
      {R"(\b{2}a)", " a", {{1, 2}}},
      // With other flags, anchors and classes.
      {R"((?i)\b\u00c9T\u00c9\b)", "l'\u00e9t\u00e9", {{2, 7}}},
      {R"((?m)^\b\w+\b$)", "ab\ncd", {{0, 2}, {3, 5}}},
      {R"(\b[a-z&&[^aeiou]]+\b)", "rhythm and myths", {{0, 6}, {11, 16}}},
      // Leftmost-first: the first alternative that leads to a match wins, not the longest.
      {R"(\b(?:a|ab))", "ab", {{0, 1}}},
      {R"(\b(?:a|ab)\b)", "ab", {{0, 2}}},
      {R"(\b\w+?)", "abc", {{0, 1}}},
  };
  for (const auto& c : cases) {
    auto re = must_compile(c.pattern);
    ASSERT_TRUE(re);
    EXPECT_EQ(re->find_all(c.text), c.matches) << c.pattern << " on " << c.text;
    EXPECT_EQ(re->is_match(c.text), !c.matches.empty()) << c.pattern << " on " << c.text;
  }
}

// Set operations inside classes: && (intersection), -- (difference) and ~~ (symmetric
// difference) bind alike, from left to right, less tightly than the union of items and more
// tightly than the class's own negation; a nested class may be negated. With (?i) each operand
// is folded before its operator applies, and a class before it is negated.
TEST(Regex, ClassSetOperations) {
  struct Case {
    const char* pattern;
    const char* text;
    std::vector<std::string> matches;
  };
  const Case cases[] = {
      {"[a-z&&[^aeiou]]+", "programming", {"pr", "gr", "mm", "ng"}},
      {"[a-y&&xyz]+", "wxyz", {"xy"}},
      {"[0-9&&[^4]]+", "1234567", {"123", "567"}},
      {"[0-9--4]+", "1234567", {"123", "567"}},
      {"[a-g~~b-h]+", "abcdefghi", {"a", "h"}},
      {"[a&&b]", "ab&", {}},
      {"[a&&]", "a&", {}},
      {"[&&a]", "a&", {}},
      {"[a--]+", "a--a", {"a", "a"}},
      // Precedence: union first, then the operators from left to right, negation last.
      {"[ab&&bc]+", "abcb", {"b", "b"}},
      {"[a-c[x-z]&&[b-y]]+", "abcxyz", {"bcxy"}},
      {R"([\pL--\p{Greek}&&\p{Lu}]+)", "aB\u0393\u03b3C", {"B", "C"}},
      {"[a-z&&[^aeiou]--[x-z]]+", "xyzbcd", {"bcd"}},
      {"[^a-z&&b]+", "abc", {"a", "c"}},
      // Nested and negated nested classes.
      {"[x[^xyz]]+", "xyzw", {"x", "w"}},
      {"[^[^a]]+", "aab", {"aa"}},
      {R"([\[\]&&\]]+)", "[]]", {"]]"}},
      // Unicode classes as operands.
      {R"([\w--\d]+)", "ab12cd_\u00e9\u0663", {"ab", "cd_\u00e9"}},
      {R"([\w&&\p{Greek}]+)", "ab\u03b3\u03b41", {"\u03b3\u03b4"}},
      {"[\\d&&[^\u0663]]+", "1\u06632", {"1", "2"}},
      {"[[:alpha:]--[aeiou]]+", "education", {"d", "c", "t", "n"}},
      // Leading dashes are literal, so no operator there.
      {"[--a]+", "-a-b", {"-a-"}},
      // Verbose mode ignores white space inside classes too.
      {"(?x)[ a-z && [^ aeiou ] ]+", "a bc", {"bc"}},
      // Case folding.
      {"(?i)[a-z&&[^aeiou]]+", "PrOgRaM", {"Pr", "gR", "M"}},
      {"(?i)[a-z--b]+", "aBbc", {"a", "c"}},
      {"(?i)[a-c~~B]+", "abcABC", {"a", "cA", "C"}},
      {"(?i)[^k--x]", "kK\u212ax", {"x"}},
      {"(?i)[^k]", "kK\u212ax", {"x"}},
      {"(?i:[a-z&&b])[a-z&&b]", "Bb BB", {"Bb"}},
  };
  for (const auto& c : cases) {
    auto re = must_compile(c.pattern);
    ASSERT_TRUE(re);
    std::vector<std::string> found;
    for (const MatchSpan& m : re->find_all(c.text))
      found.emplace_back(m.in(c.text));
    EXPECT_EQ(found, c.matches) << c.pattern << " on " << c.text;
  }
}

// The word-aware automaton runs any pattern; on patterns without word assertions it must agree
// with RE2 in every match and every group, and on ASCII text RE2's ASCII \b and \B are the
// Unicode ones.
TEST(Regex, MatchersAgree) {
  const char* patterns[] = {
      "a|ab",         "(a|ab)(c|bcd)(d*)", "(a*)*b?",         "(a*)+",     "(a|b)*?c",
      "a{2,3}?",      "(?U)a+b?",          "(?i)STRA\u00dfE", "(?s)a.c",   "a.c",
      "(?m)^\\w+$",   "^a|b$",             "\\Aab|c\\z",      "x*",        "",
      "[^a-c]+",      "(?P<n>\\d+)-(\\d+)?", "((a)|(b))+",    "(?i)[k-m]+", "\\x{41}\\101\\.",
      "(?:a(?i)b|c)C", "[[:^alpha:]\\p{Nd}]+", "\\bab\\b",   "\\Bb\\B",   "a\\b|b\\B",
      "(\\b\\w+\\b\\W*){2}", "\\pC+|\\p{Greek}",
  };
  const char* texts[] = {"", "abcd", "abd aab", "xaaab caabc", "a\nbc\nA-1", "AC abc a\nc",
                         "strasse STRA\u00dfE", "12-34 5-", "kKLm", "A.A\x41.", "abCa Bc",
                         "ab ab, cab", "\u0378\x01\u00ad\u03b1"};
  for (const char* pattern : patterns) {
    auto chosen = Regex::compile(pattern, Regex::Matcher::Re2Ascii);
    auto automaton = Regex::compile(pattern, Regex::Matcher::Automaton);
    ASSERT_TRUE(chosen && automaton) << pattern;
    const std::string_view p = pattern;
    const bool has_word = p.find("\\b") != p.npos || p.find("\\B") != p.npos;
    for (const char* text : texts) {
      const std::string_view t = text;
      if (has_word && std::any_of(t.begin(), t.end(), [](char c) { return c & 0x80; })) continue;
      EXPECT_EQ((*chosen)->find_all(text), (*automaton)->find_all(text)) << pattern << " on " << text;
      EXPECT_EQ((*chosen)->full_match(text), (*automaton)->full_match(text)) << pattern;
      MatchIterator a(**chosen, text), b(**automaton, text);
      Captures ca, cb;
      while (a.next_captures(ca)) {
        ASSERT_TRUE(b.next_captures(cb)) << pattern << " on " << text;
        for (std::size_t g = 0; g < ca.size(); ++g)
          EXPECT_EQ(ca[g], cb[g]) << pattern << " on " << text << " group " << g;
      }
      EXPECT_FALSE(b.next_captures(cb)) << pattern << " on " << text;
    }
  }
  // RE2 has no start or end of word.
  EXPECT_FALSE(Regex::compile(R"(\<a)", Regex::Matcher::Re2Ascii).has_value());
}

TEST(Regex, WordAwareGroupsAndAnchors) {
  auto re = must_compile(R"((?P<first>\w+)\s+\b(\w+)\b(x)?)");
  ASSERT_TRUE(re);
  EXPECT_EQ(re->group_names(), (std::vector<std::string>{"", "first", "", ""}));
  std::string text = "-- na\u00efve caf\u00e9!";
  auto caps = re->find_captures(text);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->text(text, 1), "na\u00efve");
  EXPECT_EQ(caps->text(text, 2), "caf\u00e9");
  EXPECT_FALSE((*caps)[3]);
  EXPECT_EQ(re->replace_all(text, "$2 $first"), "-- caf\u00e9 na\u00efve!");
  EXPECT_FALSE(re->full_match(text));
  EXPECT_TRUE(re->full_match("na\u00efve caf\u00e9"));
  ASSERT_TRUE(re->anchored().has_value());
  EXPECT_TRUE((*re->anchored())->is_match("na\u00efve caf\u00e9"));
  EXPECT_FALSE((*re->anchored())->is_match("na\u00efve caf\u00e9!"));

  // A pattern of thousands of groups reports them all, a window of groups at a time.
  std::string many;
  for (int i = 0; i < 3000; ++i)
    many += "(a)";
  auto big = must_compile("\\b" + many + "\\b");
  ASSERT_TRUE(big);
  const std::string as(3000, 'a');
  auto all = big->full_match_captures(as);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3001u);
  for (std::size_t g = 1; g <= 3000; ++g)
    ASSERT_EQ((*all)[g], (MatchSpan{g - 1, g})) << g;
}

TEST(Regex, FullMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    bool full;
  };
  const Case cases[] = {
      {"[0-9]+", "123", true}, {"[0-9]+", "123a", false}, {"a|b", "b", true}, {"a|ab", "ab", true},
      {"", "", true},          {"(?m)^a$", "a\n", false},
  };
  for (const auto& c : cases) {
    auto re = must_compile(c.pattern);
    ASSERT_TRUE(re);
    EXPECT_EQ(re->full_match(c.text), c.full) << c.pattern << " on " << c.text;
    EXPECT_EQ(re->full_match_captures(c.text).has_value(), c.full) << c.pattern;
  }
}

TEST(Regex, IterationSkipsAnEmptyMatchRightAfterAMatch) {
  struct Case {
    const char* pattern;
    std::string text;
    std::vector<MatchSpan> matches;
  };
  const Case cases[] = {
      {"a*", "baaa", {{0, 0}, {1, 4}}},
      {"a*", "", {{0, 0}}},
      {"", "a\u00e9", {{0, 0}, {1, 1}, {3, 3}}}, // advances by a whole character
      {"[0-9]+", "ab12cd345", {{2, 4}, {6, 9}}},
      {"x", "abc", {}},
      {"a|", "aba", {{0, 1}, {2, 3}}},
      {R"(\b)", "ab cd", {{0, 0}, {2, 2}, {3, 3}, {5, 5}}},
      {R"(\B)", "a\u00e9b", {{1, 1}, {3, 3}}},
      {R"(\B)", "\u00e9", {}},
      {R"(\b{start-half})", "a  b", {{0, 0}, {2, 2}, {3, 3}}},
  };
  for (const auto& c : cases) {
    auto re = must_compile(c.pattern);
    ASSERT_TRUE(re);
    EXPECT_EQ(re->find_all(c.text), c.matches) << c.pattern << " on " << c.text;
    // The captures walk visits the same matches.
    MatchIterator it(*re, c.text);
    std::vector<MatchSpan> seen;
    Captures caps;
    while (it.next_captures(caps))
      seen.push_back(caps.whole());
    EXPECT_EQ(seen, c.matches) << c.pattern;
    EXPECT_EQ(re->is_match(c.text), !c.matches.empty()) << c.pattern;
  }
}

TEST(Regex, DollarExpansion) {
  auto re = must_compile(R"((?<first>\w+) (\w+)(x)?)");
  ASSERT_TRUE(re);
  struct Case {
    const char* replacement;
    const char* result;
  };
  const Case cases[] = {
      {"$2 $1", "smith john!"},
      {"${2}x", "smithx!"},
      {"$2x", "!"}, // the reference is "2x", a group that does not exist
      {"$first", "john!"},
      {"${first}-", "john-!"},
      {"$0", "john smith!"},
      {"$3", "!"}, // did not take part
      {"$9", "!"},
      {"${+1}", "john!"},
      {"${99999999999999999999999}", "!"},
      {"$$1", "$1!"},
      {"$", "$!"},
      {"a$", "a$!"},
      {"$!", "$!!"},
      {"${1", "${1!"},
      {"${}", "!"},
      {"\\1", "\\1!"},
      {"[$1]", "[john]!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(re->replace_all("john smith!", c.replacement), c.result) << c.replacement;
  }
}

TEST(Regex, ReplaceAllAndFirst) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* replacement;
    const char* all;
    const char* first;
  };
  const Case cases[] = {
      {"[.]", "a.b.c", "-", "a-b-c", "a-b.c"},
      {"", "abc", "-", "-a-b-c-", "-abc"},
      {"a*", "baaa", "-", "-b-", "-baaa"},
      {"x", "abc", "-", "abc", "abc"},
      {R"((\w+) (\w+))", "john smith", "$2 $1", "smith john", "smith john"},
      {R"(\d)", "a1b22", "<$0>", "a<1>b<2><2>", "a<1>b22"},
      {"", "\u00e9", "|", "|\u00e9|", "|\u00e9"},
  };
  for (const auto& c : cases) {
    auto re = must_compile(c.pattern);
    ASSERT_TRUE(re);
    EXPECT_EQ(re->replace_all(c.text, c.replacement), c.all) << c.pattern;
    EXPECT_EQ(re->replace_first(c.text, c.replacement), c.first) << c.pattern;
  }
}

TEST(Regex, BoundedReplacementStopsAtTheLimit) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* replacement;
    std::size_t max_size;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"a", "aaaa", "$0$0", 8, "aaaaaaaa"},
      {"a", "aaaa", "$0$0", 7, std::nullopt},
      {"a", "aaaa", "bb", 8, "bbbbbbbb"},
      {"a", "aaaa", "bb", 7, std::nullopt},
      {"", "ab", "-", 5, "-a-b-"},
      {"", "ab", "-", 4, std::nullopt},
      // One expansion that repeats a group is checked as it grows.
      {"(.+)", "abcd", "$1$1$1", 11, std::nullopt},
      {"(.+)", "abcd", "$1$1$1", 12, "abcdabcdabcd"},
      {"x", "abc", "-", 3, "abc"},
      {"x", "abc", "-", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    auto re = must_compile(c.pattern);
    ASSERT_TRUE(re);
    EXPECT_EQ(re->replace_bounded(c.text, c.replacement, true, c.max_size), c.result)
        << c.pattern << " " << c.max_size;
  }
  auto re = must_compile("a");
  ASSERT_TRUE(re);
  EXPECT_EQ(re->replace_bounded("aaaa", "bbbbbb", false, 9), "bbbbbbaaa");
  EXPECT_EQ(re->replace_bounded("aaaa", "bbbbbb", false, 8), std::nullopt);
}

// The engine's work per match grows with the number of groups it reports: a replacement asks
// only for the groups it names, however it spells them.
TEST(Regex, ReplacementReportsOnlyTheGroupsItNames) {
  auto pattern = [](int groups) {
    std::string out;
    for (int i = 0; i < groups; ++i)
      out += "()";
    return out + "(?P<last>x?)";
  };
  auto many = must_compile(pattern(20000));
  ASSERT_TRUE(many);
  // Reporting all 20001 groups would take seconds for each of these matches; the replacements
  // name low groups only, and must still expand as if every group had been reported.
  EXPECT_EQ(many->replace_all("ab", "<$1>"), "<>a<>b<>");
  EXPECT_EQ(many->replace_all("ab", "${2}|$$1"), "|$1a|$1b|$1");
  EXPECT_EQ(many->replace_first("xb", "[${+1}]"), "[]b");

  auto few = must_compile(pattern(50));
  ASSERT_TRUE(few);
  const struct {
    const char* replacement;
    const char* result;
  } cases[] = {
      {"[$last]", "[x]b[]"}, {"[${51}]", "[x]b[]"}, {"[$51]", "[x]b[]"},
      {"[$52]", "[]b[]"},    {"[$50]", "[]b[]"},    {"[$$51]", "[$51]b[$51]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(few->replace_all("xb", c.replacement), c.result) << c.replacement;
  }
}

TEST(Regex, MatchingStaysLinearOnPathologicalPatterns) {
  // A backtracking engine takes exponential time here; this finishes at once, on RE2 and on the
  // word-aware automaton alike.
  std::string text(100000, 'a');
  for (const char* pattern : {"(a*)*b", R"((a*)*\bb)", R"(\b(?:\w+\s?)+$)"}) {
    auto re = must_compile(pattern);
    ASSERT_TRUE(re);
    EXPECT_FALSE(re->is_match(text + "!")) << pattern;
  }
}

} // namespace
} // namespace quorvex
