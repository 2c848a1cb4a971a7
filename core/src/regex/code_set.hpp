// Sets of code points as sorted ranges, for the parts of the pattern syntax that RE2 cannot be
// handed as written: classes built with set operations ([a-z&&[^aeiou]], [\w--\d], ~~) are
// computed here and written out as plain ranges, and the word-boundary matcher reads its classes
// into these sets.
//
// Case folding is simple case folding (one code point to one code point), closed over: a set
// that holds one member of a group of characters that fold together holds them all, which is
// what case-insensitive matching of a class means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex {

struct CodeRange {
  char32_t lo = 0;
  char32_t hi = 0;
  friend bool operator==(const CodeRange&, const CodeRange&) = default;
};

class CodeSet {
public:
  static constexpr char32_t kMax = 0x10FFFF;

  CodeSet() = default;
  static CodeSet range(char32_t lo, char32_t hi);
  // Any ranges, in any order, overlapping or not.
  static CodeSet of(std::vector<CodeRange> ranges);
  // Every Unicode scalar value (surrogates are no characters of a text).
  static CodeSet all();

  bool contains(char32_t c) const;
  bool empty() const { return ranges_.empty(); }
  const std::vector<CodeRange>& ranges() const { return ranges_; }

  void add(const CodeSet& other);
  CodeSet complement() const;
  CodeSet intersect(const CodeSet& other) const;
  CodeSet difference(const CodeSet& other) const;
  CodeSet symmetric_difference(const CodeSet& other) const;
  CodeSet case_closed() const;

  // As the items of an RE2 class, without the brackets: \x{41}-\x{5A}\x{61}...
  std::string as_class_items() const;

  friend bool operator==(const CodeSet&, const CodeSet&) = default;

private:
  void normalize();
  void refresh_ascii();

  std::vector<CodeRange> ranges_; // sorted, disjoint, not adjacent
  std::uint64_t ascii_[2] = {0, 0};
};

// A general category (L, Lu, Nd...) or a script (Greek, Latin...), as RE2 names them in \p{..};
// nothing for a name that is neither.
std::optional<CodeSet> unicode_property(std::string_view name);
// A named ASCII class of [:name:]; nothing for an unknown name.
std::optional<CodeSet> ascii_class(std::string_view name);
// The word characters of \w: letters, marks, decimal digits and connector punctuation.
const CodeSet& word_characters();
bool is_word_character(char32_t c);
// \s: the White_Space characters.
const CodeSet& space_characters();

// After a backslash at text[i]: the character that a one-character escape names (\n, \x41,
// \x{1F600}, \012, \.); nothing for any other escape. `i` moves past the escape.
std::optional<char32_t> parse_char_escape(std::string_view text, std::size_t& i);
// After a backslash at text[i]: the class that \d, \w, \s, their negations or \p{..} names.
std::optional<CodeSet> parse_escape_class(std::string_view text, std::size_t& i);

// The set that the items of an RE2 class stand for (the text between [ or [^ and ]: single
// characters, escapes, ranges, \p{..} and [:name:] classes); nothing when the text is not such a
// list. `end`, when given, receives the position of the closing bracket and the items stop
// there; otherwise the whole text is items.
std::optional<CodeSet> parse_class_items(std::string_view text, std::size_t* end = nullptr);

} // namespace quorvex
