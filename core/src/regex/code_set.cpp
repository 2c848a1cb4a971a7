/*
 * Implements CodeSet as sorted, disjoint, non-adjacent ranges plus a 128-bit bitmap for fast ASCII
 * lookups. Every constructor and mutator goes through of() or normalize(), which restores that
 * form and refreshes the bitmap. The set algebra rests on intersect and complement: difference
 * intersects with the complement, and symmetric difference joins two differences. Unicode data
 * comes from ICU: properties are opened as USet patterns, copied into ranges and cached by name
 * under a mutex, while case closure uses a fold table built once. The parsing helpers read
 * escapes, \p properties, [:name:] classes and ranges from class text, moving an index that the
 * caller owns.
 */
#include "regex/code_set.hpp"

#include <unicode/uchar.h>
#include <unicode/uset.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "util/utf8.hpp"

namespace quorvex {

namespace {

// The surrogate block, which all() leaves out; complement() intersects with all(), so no
// complement ever holds a surrogate.
constexpr char32_t kSurrogateLo = 0xD800;
constexpr char32_t kSurrogateHi = 0xDFFF;

// Copies the ranges of an ICU set pattern. If ICU rejects the pattern, the result is an empty set,
// not an error, so a caller that must tell the two apart has to check the pattern itself first.
CodeSet set_from_icu(const UChar* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  USet* set = uset_openPattern(pattern, -1, &status);
  std::vector<CodeRange> ranges;
  if (U_SUCCESS(status) && set != nullptr) {
    const int32_t count = uset_getItemCount(set);
    for (int32_t k = 0; k < count; ++k) {
      UChar32 lo = 0, hi = 0;
      UErrorCode item_status = U_ZERO_ERROR;
      // uset_getItem answers 0 for a plain range and the string's length for a string item; string
      // items are skipped.
      if (uset_getItem(set, k, &lo, &hi, nullptr, 0, &item_status) != 0) continue;
      ranges.push_back({static_cast<char32_t>(lo), static_cast<char32_t>(hi)});
    }
  }
  if (set != nullptr) uset_close(set);
  return CodeSet::of(std::move(ranges));
}

// The groups of characters that simple case folding makes equal (A a; K k U+212A; ...), read
// once from ICU: `members` lists every character of every group with the group's number, sorted.
struct FoldOrbits {
  // Pairs of (character, group number), sorted by character and then by group.
  std::vector<std::pair<char32_t, std::uint32_t>> members;
  // Indexed by group number; each group's characters are sorted.
  std::vector<std::vector<char32_t>> groups;
};

// The static is initialised once, and C++ makes that first initialisation thread-safe.
const FoldOrbits& fold_orbits() {
  static const FoldOrbits orbits = [] {
    std::map<char32_t, std::vector<char32_t>> by_fold;
    // Only characters that change when case folded can fold to another one.
    const CodeSet changing = set_from_icu(u"[\\p{Changes_When_Casefolded}]");
    for (const CodeRange& r : changing.ranges()) {
      for (char32_t c = r.lo; c <= r.hi; ++c) {
        const auto folded =
            static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
        // Groups are keyed by the folded value. 'K' and U+212A both fold to 'k', so they land in
        // by_fold['k'].
        if (folded != c) by_fold[folded].push_back(c);
      }
    }
    FoldOrbits out;
    for (auto& [folded, others] : by_fold) {
      const auto group = static_cast<std::uint32_t>(out.groups.size());
      // The folded character itself may not change when folded ('k' does not), so it is added
      // here. That turns the group into {K, k, U+212A}.
      others.push_back(folded);
      std::sort(others.begin(), others.end());
      for (char32_t c : others)
        out.members.emplace_back(c, group);
      out.groups.push_back(std::move(others));
    }
    std::sort(out.members.begin(), out.members.end());
    return out;
  }();
  return orbits;
}

// hex_value assumes is_hex_digit already accepted c; any other character gives a meaningless
// value.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

} // namespace

// A range with lo > hi gives an empty set, because normalize drops inverted ranges.
CodeSet CodeSet::range(char32_t lo, char32_t hi) {
  return of({{lo, hi}});
}

CodeSet CodeSet::of(std::vector<CodeRange> ranges) {
  CodeSet out;
  out.ranges_ = std::move(ranges);
  out.normalize();
  return out;
}

CodeSet CodeSet::all() {
  return of({{0, kSurrogateLo - 1}, {kSurrogateHi + 1, kMax}});
}

// Drops inverted ranges, sorts them by lo, then merges in place any range that overlaps or touches
// the last kept one. For example, {1,3},{4,6},{5,9} become {1,9}, because 4 <= 3+1 and 5 <= 6+1.
void CodeSet::normalize() {
  std::erase_if(ranges_, [](const CodeRange& r) { return r.lo > r.hi; });
  std::sort(ranges_.begin(), ranges_.end(),
            [](const CodeRange& a, const CodeRange& b) { return a.lo < b.lo; });
  std::size_t kept = 0;
  for (const CodeRange& r : ranges_) {
    if (kept > 0 && r.lo <= ranges_[kept - 1].hi + 1) {
      ranges_[kept - 1].hi = std::max(ranges_[kept - 1].hi, r.hi);
    } else {
      ranges_[kept++] = r;
    }
  }
  ranges_.resize(kept);
  refresh_ascii();
}

// Bit c of ascii_[c >> 6] is set for each ASCII member. For example, '0'..'9' sets bits 48..57 of
// word 0. Because the ranges are sorted, the first range starting above 0x7F ends the scan.
void CodeSet::refresh_ascii() {
  ascii_[0] = ascii_[1] = 0;
  for (const CodeRange& r : ranges_) {
    if (r.lo > 0x7F) break;
    for (char32_t c = r.lo; c <= std::min<char32_t>(r.hi, 0x7F); ++c)
      ascii_[c >> 6] |= std::uint64_t{1} << (c & 63);
  }
}

// ASCII is answered from the bitmap alone, so the bitmap must be kept in step with ranges_.
bool CodeSet::contains(char32_t c) const {
  if (c < 0x80) return (ascii_[c >> 6] >> (c & 63)) & 1;
  // Finds the first range that starts after c; only the range before it can hold c. With
  // {10,20},{30,40} and c = 25, the candidate is {10,20}, and 25 > 20 gives false.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), c,
                             [](char32_t v, const CodeRange& r) { return v < r.lo; });
  return it != ranges_.begin() && c <= std::prev(it)->hi;
}

void CodeSet::add(const CodeSet& other) {
  ranges_.insert(ranges_.end(), other.ranges_.begin(), other.ranges_.end());
  normalize();
}

// Collects the gaps between the sorted ranges. For {0x41,0x5A} the gaps are {0,0x40} and
// {0x5B,kMax}. The empty set gives {0,kMax}, and a set ending at kMax adds no final gap.
CodeSet CodeSet::complement() const {
  std::vector<CodeRange> out;
  char32_t next = 0;
  for (const CodeRange& r : ranges_) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    next = r.hi + 1;
  }
  if (next <= kMax) out.push_back({next, kMax});
  return of(std::move(out)).intersect(all());
}

// A merge walk over both sorted lists that always advances whichever range ends first. For
// example, {1,5},{8,9} with {4,8} yields {4,5} and then {8,8}.
CodeSet CodeSet::intersect(const CodeSet& other) const {
  std::vector<CodeRange> out;
  std::size_t a = 0, b = 0;
  while (a < ranges_.size() && b < other.ranges_.size()) {
    const CodeRange& x = ranges_[a];
    const CodeRange& y = other.ranges_[b];
    const char32_t lo = std::max(x.lo, y.lo);
    const char32_t hi = std::min(x.hi, y.hi);
    if (lo <= hi) out.push_back({lo, hi});
    (x.hi < y.hi ? a : b) += 1;
  }
  return of(std::move(out));
}

CodeSet CodeSet::difference(const CodeSet& other) const {
  return intersect(other.complement());
}

CodeSet CodeSet::symmetric_difference(const CodeSet& other) const {
  CodeSet out = difference(other);
  out.add(other.difference(*this));
  return out;
}

// Adds the whole fold group of every group member this set contains. Each call scans all members
// of the fold table, not just the set's own ranges.
CodeSet CodeSet::case_closed() const {
  const FoldOrbits& orbits = fold_orbits();
  std::vector<CodeRange> out = ranges_;
  for (const auto& [c, group] : orbits.members) {
    if (!contains(c)) continue;
    for (char32_t other : orbits.groups[group])
      out.push_back({other, other});
  }
  return of(std::move(out));
}

// A range of one character is written as a single \x{..}. The longest item, \x{10FFFF}-\x{10FFFF},
// is 21 characters, which fits in buf.
std::string CodeSet::as_class_items() const {
  std::string out;
  char buf[32];
  for (const CodeRange& r : ranges_) {
    int n = r.lo == r.hi ? std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(r.lo))
                         : std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}",
                                         static_cast<unsigned>(r.lo), static_cast<unsigned>(r.hi));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<CodeSet> unicode_property(std::string_view name) {
  // Only letters, digits and underscores up to 64 characters are accepted, so the name cannot
  // change the structure of the ICU pattern it is spliced into below.
  if (name.empty() || name.size() > 64) return std::nullopt;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
    if (!ok) return std::nullopt;
  }
  static std::mutex lock;
  static std::map<std::string, CodeSet, std::less<>> cache;
  // The mutex stays held through the ICU lookups too, so concurrent first lookups of one name are
  // serialised. Only successful lookups are cached.
  std::lock_guard<std::mutex> hold(lock);
  if (auto it = cache.find(name); it != cache.end()) return it->second;
  // RE2 names general categories by their short names and scripts by their long ones: a name
  // is tried as the one, then as the other.
  std::optional<CodeSet> found;
  if (name == "Any") found = CodeSet::all();
  if (name == "C") {
    // RE2's C is the assigned "other" characters: unassigned code points are not in it.
    CodeSet other;
    for (const char16_t* part : {u"[\\p{Cc}]", u"[\\p{Cf}]", u"[\\p{Co}]", u"[\\p{Cs}]"})
      other.add(set_from_icu(reinterpret_cast<const UChar*>(part)));
    found = std::move(other);
  }
  for (std::u16string_view property : {u"General_Category", u"Script"}) {
    if (found) break;
    std::u16string pattern = u"[\\p{";
    pattern.append(property);
    pattern += u'=';
    for (char c : name)
      pattern += static_cast<char16_t>(c);
    pattern += u"}]";
    UErrorCode status = U_ZERO_ERROR;
    // The probe only checks the status: set_from_icu turns a rejected pattern into an empty set,
    // which would otherwise pass for a valid, empty property.
    USet* probe = uset_openPattern(reinterpret_cast<const UChar*>(pattern.c_str()), -1, &status);
    if (probe != nullptr) uset_close(probe);
    if (U_SUCCESS(status)) found = set_from_icu(reinterpret_cast<const UChar*>(pattern.c_str()));
  }
  if (!found) return std::nullopt;
  CodeSet set = std::move(*found);
  cache.emplace(std::string(name), set);
  return set;
}

// The POSIX class names over ASCII only. Each call builds a new set from the table; space covers
// \t through \r (9..13) plus the space character.
std::optional<CodeSet> ascii_class(std::string_view name) {
  using R = std::vector<CodeRange>;
  static const std::map<std::string_view, R> classes = {
      {"alnum", R{{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", R{{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", R{{0, 0x7F}}},
      {"blank", R{{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", R{{0, 0x1F}, {0x7F, 0x7F}}},
      {"digit", R{{'0', '9'}}},
      {"graph", R{{'!', '~'}}},
      {"lower", R{{'a', 'z'}}},
      {"print", R{{' ', '~'}}},
      {"punct", R{{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", R{{'\t', '\r'}, {' ', ' '}}},
      {"upper", R{{'A', 'Z'}}},
      {"word", R{{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'_', '_'}}},
      {"xdigit", R{{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  auto it = classes.find(name);
  if (it == classes.end()) return std::nullopt;
  return CodeSet::of(it->second);
}

// Built once. A part that unicode_property cannot find is left out without any error.
const CodeSet& word_characters() {
  static const CodeSet set = [] {
    CodeSet out;
    for (std::string_view name : {"L", "M", "Nd", "Pc"}) {
      if (auto part = unicode_property(name)) out.add(*part);
    }
    return out;
  }();
  return set;
}

bool is_word_character(char32_t c) {
  return word_characters().contains(c);
}

// Built once from fixed ranges; ICU is not asked.
const CodeSet& space_characters() {
  static const CodeSet set = CodeSet::of({{0x9, 0xD},
                                          {0x20, 0x20},
                                          {0x85, 0x85},
                                          {0xA0, 0xA0},
                                          {0x1680, 0x1680},
                                          {0x2000, 0x200A},
                                          {0x2028, 0x2029},
                                          {0x202F, 0x202F},
                                          {0x205F, 0x205F},
                                          {0x3000, 0x3000}});
  return set;
}

// Example: for \x{1F600}, i starts at the x and ends just past the }, and the result is 0x1F600.
// For \x41, exactly two hex digits are read. Letters other than a, f, n, r, t, v and x give
// nothing.
std::optional<char32_t> parse_char_escape(std::string_view text, std::size_t& i) {
  if (i >= text.size()) return std::nullopt;
  const char c = text[i];
  switch (c) {
  case 'a': ++i; return 0x07;
  case 'f': ++i; return 0x0C;
  case 'n': ++i; return 0x0A;
  case 'r': ++i; return 0x0D;
  case 't': ++i; return 0x09;
  case 'v': ++i; return 0x0B;
  case 'x': {
    ++i;
    if (i < text.size() && text[i] == '{') {
      std::size_t k = i + 1;
      char32_t value = 0;
      while (k < text.size() && is_hex_digit(text[k])) {
        // Clamping at 0x110000 keeps a long run of digits from overflowing, while still failing
        // the kMax check below.
        value = std::min<char32_t>(value * 16 + hex_value(text[k]), 0x110000);
        ++k;
      }
      if (k == i + 1 || k >= text.size() || text[k] != '}' || value > CodeSet::kMax) {
        return std::nullopt;
      }
      i = k + 1;
      return value;
    }
    if (i + 2 > text.size() || !is_hex_digit(text[i]) || !is_hex_digit(text[i + 1])) {
      return std::nullopt;
    }
    char32_t value = hex_value(text[i]) * 16 + hex_value(text[i + 1]);
    i += 2;
    return value;
  }
  default:
    break;
  }
  if (c >= '0' && c <= '7') {
    // Up to three octal digits; RE2 takes a lone \1..\7 for a back-reference and refuses it.
    char32_t value = 0;
    std::size_t k = i;
    while (k < text.size() && k < i + 3 && text[k] >= '0' && text[k] <= '7') {
      value = value * 8 + static_cast<char32_t>(text[k] - '0');
      ++k;
    }
    // \012 gives 10 and \0 gives 0, but a single \1..\7 is refused. \12, with two digits, gives
    // 10.
    if (c != '0' && k == i + 1) return std::nullopt;
    i = k;
    return value;
  }
  const auto b = static_cast<unsigned char>(c);
  // Any ASCII character that is not a letter or digit stands for itself (\. is '.'). \8, \9 and
  // every non-ASCII byte give nothing.
  if (b < 0x80 && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
    ++i;
    return b;
  }
  return std::nullopt;
}

namespace {

// \pN, \p{Name}, \p{^Name}, \PN, \P{Name}; `i` is at the letter p or P.
std::optional<CodeSet> parse_property(std::string_view text, std::size_t& i) {
  // i starts at the p or P and ends just past the name.
  bool negated = text[i] == 'P';
  ++i;
  if (i >= text.size()) return std::nullopt;
  std::string_view name;
  if (text[i] == '{') {
    const std::size_t close = text.find('}', i);
    if (close == std::string_view::npos) return std::nullopt;
    name = text.substr(i + 1, close - i - 1);
    i = close + 1;
    if (!name.empty() && name[0] == '^') {
      // A caret flips the negation a second time, so \P{^Greek} means the same as \p{Greek}.
      negated = !negated;
      name.remove_prefix(1);
    }
  } else {
    // Without braces, the name is exactly one byte, as in \pL.
    name = text.substr(i, 1);
    ++i;
  }
  auto set = unicode_property(name);
  if (!set) return std::nullopt;
  return negated ? set->complement() : *set;
}

// One item that may end a range: a character or a one-character escape.
std::optional<char32_t> parse_range_end(std::string_view text, std::size_t& i) {
  // A backslash is handed to parse_char_escape, so a class escape such as \d is refused as a range
  // end. Anything else must be one valid UTF-8 character.
  if (i >= text.size()) return std::nullopt;
  if (text[i] == '\\') {
    ++i;
    return parse_char_escape(text, i);
  }
  const Utf8Decoded d = utf8_decode(text, i);
  if (!d.valid) return std::nullopt;
  i += d.length;
  return d.scalar;
}

} // namespace

// i starts at the letter after the backslash and ends past the escape. \d means Unicode Nd, not
// just ASCII digits.
std::optional<CodeSet> parse_escape_class(std::string_view text, std::size_t& i) {
  if (i >= text.size()) return std::nullopt;
  switch (text[i]) {
  case 'p':
  case 'P':
    return parse_property(text, i);
  case 'd':
  case 'D': {
    const bool negated = text[i++] == 'D';
    auto digits = unicode_property("Nd");
    if (!digits) return std::nullopt;
    return negated ? digits->complement() : *digits;
  }
  case 'w':
  case 'W':
    return text[i++] == 'W' ? word_characters().complement() : word_characters();
  case 's':
  case 'S':
    return text[i++] == 'S' ? space_characters().complement() : space_characters();
  default:
    return std::nullopt;
  }
}

// Example: for "a-z]x" with end given, this yields {a,z} and sets *end to 3.
std::optional<CodeSet> parse_class_items(std::string_view text, std::size_t* end) {
  // Every item's ranges go into one list, sorted once at the end: a class of many large items
  // (\W is hundreds of ranges) would otherwise be sorted over and over.
  std::vector<CodeRange> ranges;
  auto add = [&](const CodeSet& set) {
    ranges.insert(ranges.end(), set.ranges().begin(), set.ranges().end());
  };
  std::size_t i = 0;
  bool first = true;
  while (i < text.size()) {
    const char c = text[i];
    // A ] as the first item is a literal, as in []a]. A ] without end given is also read as a
    // literal, by parse_range_end.
    if (c == ']' && !first && end != nullptr) {
      *end = i;
      return CodeSet::of(std::move(ranges));
    }
    first = false;
    if (c == '[' && text.substr(i, 2) == "[:") {
      const std::size_t close = text.find(":]", i + 2);
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view name = text.substr(i + 2, close - i - 2);
      // [:^alpha:] negates the named class.
      const bool negated = !name.empty() && name[0] == '^';
      if (negated) name.remove_prefix(1);
      auto set = ascii_class(name);
      if (!set) return std::nullopt;
      add(negated ? set->complement() : *set);
      i = close + 2;
      continue;
    }
    // An escape that names no class falls through to parse_range_end, which starts again at the
    // backslash and reads a one-character escape.
    if (c == '\\' && i + 1 < text.size()) {
      std::size_t k = i + 1;
      if (auto set = parse_escape_class(text, k)) {
        add(*set);
        i = k;
        continue;
      }
    }
    auto lo = parse_range_end(text, i);
    if (!lo) return std::nullopt;
    char32_t hi = *lo;
    // A - directly before ] or at the end of the text is a literal, so "a-]" yields 'a' and '-'. A
    // reversed range such as z-a is refused.
    if (i + 1 < text.size() && text[i] == '-' && text[i + 1] != ']') {
      ++i;
      auto upper = parse_range_end(text, i);
      if (!upper || *upper < *lo) return std::nullopt;
      hi = *upper;
    }
    ranges.push_back({*lo, hi});
  }
  // When end was given and the text ran out, the class was never closed.
  if (end != nullptr) return std::nullopt; // no closing bracket
  return CodeSet::of(std::move(ranges));
}

} // namespace quorvex
