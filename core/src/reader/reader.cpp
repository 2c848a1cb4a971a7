/*
 * Carries out the cursor's lexing, number parsing and token classification, the builder that turns
 * what is read into forms, the reading of anonymous-function literals, and the Reader front end. A
 * Reader owns one cursor, one FormBuild and one BasicReader over both; read_all asks at_end, which
 * skips white space and comments, before each read_form. The first cursor failure is kept and
 * handed out by take_error when a read fails. An anonymous-function literal has its body read by a
 * second BasicReader over the same cursor, then has its % parameters rewritten and is wrapped as
 * (fn [params] body).
 */
#include "reader/reader.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

#include "reader/string_run.hpp"
#include "regex/regex.hpp"
#include "util/depth_guard.hpp"
#include "util/hash.hpp"
#include "util/utf8.hpp"
#include "value/heap.hpp"

namespace quorvex {

namespace {

// SynthesisedNames::params is filled and read from index 1 up to this bound, so %n with n above it
// is refused.
constexpr std::uint32_t kMaxAnonParam = SynthesisedNames::kMaxAnonParam;

// Besides the listed punctuation and space, tab through carriage return (0x09 to 0x0D) end a
// token; characters such as '#', '\'' and ':' do not, so they can sit inside one.
constexpr std::array<bool, 256> kAsciiDelimiter = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"(),;[]`{}~ "))
    t[c] = true;
  for (unsigned char c = 0x09; c <= 0x0D; ++c)
    t[c] = true;
  return t;
}();

// Bytes that end a run of plain token bytes: the delimiters, and every byte beyond ASCII (which
// may begin wide white space).
constexpr std::array<bool, 256> kTokenStop = [] {
  std::array<bool, 256> t = kAsciiDelimiter;
  for (unsigned b = 0x80; b < 0x100; ++b)
    t[b] = true;
  return t;
}();

// White space beyond ASCII: the rest of the Unicode White_Space property.
bool is_wide_space(char32_t c) {
  // Only scalars from well-formed sequences reach this test; U+00A0 (no-break space), for example,
  // separates tokens like a space.
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// A signed 64-bit integer in the given base: an optional sign and at least one digit.
std::optional<std::int64_t> parse_i64(std::string_view s, int base) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone "+" or "-" is refused here, which lets the caller fall through to a symbol.
  if (s.empty()) return std::nullopt;
  // Accumulate the magnitude, which may reach 2^63 for the smallest integer.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    int d = digit_value(c);
    if (d >= base) return std::nullopt;
    // No division per digit: the wide product cannot overflow, and its high half says whether
    // the narrow one did.
    const unsigned __int128 next =
        static_cast<unsigned __int128>(magnitude) * static_cast<unsigned>(base) +
        static_cast<unsigned>(d);
    if (next > limit) return std::nullopt;
    magnitude = static_cast<std::uint64_t>(next);
  }
  // Negating in unsigned arithmetic is defined for every magnitude, including 2^63, which signed
  // negation could not represent.
  if (negative) return static_cast<std::int64_t>(0 - magnitude); // wraps to INT64_MIN at 2^63
  return static_cast<std::int64_t>(magnitude);
}

// An unsigned 32-bit decimal: an optional '+' and at least one digit.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the value below 10 * 2^32, so the 64-bit accumulator never
    // wraps; "4294967296" fails on its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// A decimal floating-point number: optional sign, digits with an optional fraction (at least one
// digit in all), optional exponent. The nearest double; beyond the range, an infinity or zero.
std::optional<double> parse_float(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  // The sign is stripped before std::from_chars, which does not accept a leading '+', and applied
  // at the end for either sign.
  std::size_t body = i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    ++i, ++int_digits;
  std::size_t point = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i, ++frac_digits;
  }
  // "." alone, or "e5" with no mantissa digit, is refused before the exponent is examined.
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    std::size_t exp_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the cap are still consumed but no longer accumulate, so a very long exponent
      // cannot overflow; the value serves only the out-of-range estimate below.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  // Any trailing byte, as in "1.5x", refuses the whole token.
  if (i != s.size()) return std::nullopt;

  double value = 0;
  auto [end, ec] =
      std::from_chars(s.data() + body, s.data() + s.size(), value, std::chars_format::general);
  // "1e400": exponent 400, one integer digit, magnitude 401, so infinity. "0.001e-400": the
  // integer part is all zeros, two leading fraction zeros lower 400 to 402, so zero.
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow by the decimal magnitude of the first significant
    // digit.
    std::int64_t magnitude = exponent;
    std::size_t k = body;
    while (k < point && s[k] == '0')
      ++k;
    if (k < point) {
      magnitude += static_cast<std::int64_t>(point - k);
    } else {
      std::size_t f = point + 1;
      while (f < s.size() && s[f] == '0')
        ++f, --magnitude;
    }
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  // Applying the sign last gives "-1e400" negative infinity and "-1e-400" negative zero.
  return negative ? -value : value;
}

std::uint64_t magnitude_of(std::int64_t v) {
  // Computing in unsigned gives 2^63 for INT64_MIN, which has no positive int64.
  return v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
}

// gcd(0, b) is b, so 0/5 reduces to 0/1; the ratio rule never passes two zeros because a zero
// denominator fails first.
std::uint64_t gcd(std::uint64_t a, std::uint64_t b) {
  while (b != 0) {
    std::uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

} // namespace

SynthesisedNames::SynthesisedNames() {
  // Index 0 is left unset; for n = 3 the name is "%3".
  for (std::uint32_t n = 1; n <= kMaxAnonParam; ++n) {
    std::string name = std::to_string(n);
    name.insert(name.begin(), '%');
    params[n] = SharedText(name);
  }
}

const SynthesisedNames& synthesised_names() {
  // A function-local static is built once, on first call, and C++ makes that initialisation
  // thread-safe.
  static const SynthesisedNames names;
  return names;
}

SplitName split_namespace(std::string_view token) {
  std::size_t slash = token.find('/');
  // With a slash at 0 or at the end the whole token is the name, so "/" stays a plain symbol.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == token.size()) {
    return SplitName{token, std::nullopt};
  }
  return SplitName{token.substr(slash + 1), token.substr(0, slash)};
}

// ---------------------------------------------------------------------------------------------
// Cursor

ReadCursor::ReadCursor(std::string_view text, std::optional<Spur> source, Positions positions)
    : text_(text), bytes_(text.data()),
      length_(static_cast<std::uint32_t>(
          std::min<std::size_t>(text.size(), std::numeric_limits<std::uint32_t>::max()))),
      source_(source.value_or(0)),
      too_large_(text.size() >= std::numeric_limits<std::uint32_t>::max()),
      offsets_only_(positions == Positions::OffsetsOnly) {}

bool ReadCursor::ask_monitor() {
  // Countdown and byte mark restart whether or not the monitor stops reading, so the next poll
  // comes after another interval.
  poll_countdown_ = kReadPollInterval;
  polled_at_ = pos_;
  if (!monitor_->stop_walk()) return false;
  // An empty span at the current byte places the interruption.
  fail("interrupted", pos_, pos_);
  return true;
}

bool ReadCursor::fail(const char* message, std::size_t start, std::size_t end) {
  return fail(std::string(message), start, end);
}

bool ReadCursor::fail(std::string message, std::size_t start, std::size_t end) {
  // A later failure still answers false but never replaces the first error, so the reported place
  // is where reading first went wrong.
  if (!error_) {
    // Offsets fit in 32 bits because the constructor clamps the length below 2^32.
    error_ = CoreError::reader(std::move(message), static_cast<std::uint32_t>(start),
                               static_cast<std::uint32_t>(end), source_);
  }
  return false;
}

void ReadCursor::next_char() {
  auto b = static_cast<unsigned char>(bytes_[pos_]);
  if (b < 0x80) {
    advance_ascii();
    return;
  }
  // A non-ASCII character never starts a new line and counts as one column however many bytes it
  // spans.
  pos_ += utf8_decode_slow(text_, pos_).length;
  ++column_;
}

void ReadCursor::skip_other_whitespace() {
  while (pos_ < length_) {
    auto b = static_cast<unsigned char>(bytes_[pos_]);
    // Spaces and commas are tested again because this loop keeps running after the first special
    // byte.
    if (b == ' ' || b == ',' || b == '\t' || b == '\r' || b == 0x0B || b == 0x0C) {
      ++pos_;
      ++column_;
    } else if (b == '\n') {
      ++pos_;
      ++line_;
      column_ = 0;
    } else if (b == ';') {
      // A comment runs to the line feed, which it consumes.
      const void* nl = std::memchr(bytes_ + pos_, '\n', length_ - pos_);
      if (nl != nullptr) {
        pos_ = static_cast<std::uint32_t>(static_cast<const char*>(nl) - bytes_) + 1;
        ++line_;
        column_ = 0;
      } else {
        // A comment with no line feed runs to the end of the text; stepping character by character
        // keeps the column count right.
        while (pos_ < length_)
          next_char();
      }
    } else if (b >= 0x80) {
      Utf8Decoded d = utf8_decode_slow(text_, pos_);
      // An ill-formed sequence or a non-space scalar ends the skip, leaving that byte as the start
      // of the next token.
      if (!d.valid || !is_wide_space(d.scalar)) return;
      pos_ += d.length;
      ++column_;
    } else {
      return;
    }
  }
}

void ReadCursor::step_in_string() {
  // Two- and three-byte sequences, which make up most text that is not ASCII, are recognised
  // here without a call; everything else (four bytes, ill-formed bytes) takes the general step.
  const auto* u = reinterpret_cast<const unsigned char*>(bytes_) + pos_;
  const std::uint32_t left = length_ - pos_;
  const unsigned char b = u[0];
  // A lead byte of 0xC2 or more excludes overlong two-byte forms; "é" (C3 A9) moves two bytes and
  // one column.
  if (b >= 0xC2 && b <= 0xDF && left >= 2 && (u[1] & 0xC0) == 0x80) {
    pos_ += 2;
    ++column_;
    return;
  }
  // The E0 and ED tests exclude overlong three-byte forms and encoded UTF-16 surrogates, so only
  // well-formed sequences take this path.
  if (b >= 0xE0 && b <= 0xEF && left >= 3 && (u[1] & 0xC0) == 0x80 && (u[2] & 0xC0) == 0x80 &&
      (b != 0xE0 || u[1] >= 0xA0) && (b != 0xED || u[1] <= 0x9F)) {
    pos_ += 3;
    ++column_;
    return;
  }
  next_char();
}

bool ReadCursor::at_end() {
  skip_whitespace_and_comments();
  return pos_ >= length_;
}

std::string_view ReadCursor::read_token() {
  const std::uint32_t start = pos_;
  while (pos_ < length_) {
    // A run of ASCII token bytes in a tight loop, then whatever stopped it.
    std::uint32_t end = pos_;
    // The ASCII run stops at any delimiter or non-ASCII byte; its length is added to the column in
    // one step.
    while (end < length_ && !kTokenStop[static_cast<unsigned char>(bytes_[end])])
      ++end;
    column_ += end - pos_;
    pos_ = end;
    if (pos_ >= length_) break;
    auto b = static_cast<unsigned char>(bytes_[pos_]);
    // An ASCII stop byte is a delimiter or white space and ends the token without being consumed.
    if (b < 0x80) {
      break;
    } else {
      Utf8Decoded d = utf8_decode_slow(text_, pos_);
      // Wide white space ends the token; any other non-ASCII sequence, even an ill-formed one,
      // becomes part of it.
      if (d.valid && is_wide_space(d.scalar)) break;
      pos_ += d.length;
      ++column_;
    }
  }
  return text_.substr(start, pos_ - start);
}

bool ReadCursor::lex_keyword(std::string_view& token) {
  const std::uint32_t colon = pos_;
  advance_ascii();
  token = read_token();
  // ":" followed by a delimiter or white space, or by nothing, yields an error spanning just the
  // colon; "::a" yields the token ":a".
  if (token.empty()) return fail("Invalid keyword", colon, colon + 1);
  return true;
}

bool ReadCursor::lex_bare_token(TokenValue& out) {
  const std::uint32_t start = pos_;
  std::string_view token = read_token();
  // The token is empty when the cursor stands on a delimiter, giving a zero-width error there.
  if (token.empty()) return fail("Unexpected token", start, start);
  return classify_token(token, start, out);
}

bool ReadCursor::classify_token(std::string_view token, std::size_t start, TokenValue& out) {
  const std::size_t end = start + token.size();
  if (token == "nil") {
    out.kind = TokenValue::Kind::Nil;
    return true;
  }
  if (token == "true" || token == "false") {
    out.kind = TokenValue::Kind::Bool;
    out.boolean = token == "true";
    return true;
  }
  // The token must be non-empty; lex_bare_token refuses an empty one before calling here.
  const char first = token[0];
  // Every numeric rule needs a digit, a sign or a point up front; other tokens are symbols
  // (a radix prefix may also start with '+').
  const bool numeric_start =
      (first >= '0' && first <= '9') || first == '+' || first == '-' || first == '.';
  // Rules are tried in order: short plain decimal, ratio, 0x hex, radix, float, any other decimal,
  // and then symbol. "22/7" is a Ratio, "0x1F" is 31, "2r101" is 5, "1e3" is 1000.0, while "+",
  // "-" and "..." match nothing and become symbols.
  if (numeric_start) {
    // One pass tells which rules can apply. A plain decimal of up to 18 digits, the common case,
    // matches no other rule and cannot overflow.
    const std::size_t signs = (first == '+' || first == '-') ? 1 : 0;
    std::size_t digits = 0;
    std::uint64_t magnitude = 0;
    bool slash_seen = false, r_seen = false, float_mark = false;
    for (std::size_t i = signs; i < token.size(); ++i) {
      const char ch = token[i];
      if (ch >= '0' && ch <= '9') {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(ch - '0');
        ++digits;
      } else {
        slash_seen = slash_seen || ch == '/';
        r_seen = r_seen || ch == 'r';
        float_mark = float_mark || ch == '.' || ch == 'e' || ch == 'E';
      }
    }
    // Eighteen digits stay below 10^18, which fits in int64, so negating is exact; longer tokens
    // may wrap `magnitude` but then never use it.
    if (digits == token.size() - signs && digits >= 1 && digits <= 18) {
      out.kind = TokenValue::Kind::Int;
      out.integer = first == '-' ? -static_cast<std::int64_t>(magnitude)
                                 : static_cast<std::int64_t>(magnitude);
      return true;
    }
    if (slash_seen) {
      const std::size_t slash = token.find('/');
      auto num = parse_i64(token.substr(0, slash), 10);
      // The numerator and denominator each take parse_i64's optional sign, and a side that fails
      // to parse lets the token fall to later rules, so "1/x" ends as a symbol.
      auto den = num ? parse_i64(token.substr(slash + 1), 10) : std::nullopt;
      if (num && den) {
        if (*den == 0) return fail("Division by zero in ratio literal", start, end);
        std::uint64_t g = gcd(magnitude_of(*num), magnitude_of(*den));
        __int128 n = static_cast<__int128>(*num) / g;
        __int128 d = static_cast<__int128>(*den) / g;
        // Keeping the denominator positive: "6/-4" reduces by 2 to 3/-2 and becomes -3/2.
        if (d < 0) {
          n = -n;
          d = -d;
        }
        constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
        constexpr __int128 kMin = std::numeric_limits<std::int64_t>::min();
        // "-9223372036854775808/-1" reduces by 1, flips to 2^63/1 and fails here, since 2^63 has
        // no int64.
        if (n > kMax || n < kMin || d > kMax) return fail("Ratio literal overflow", start, end);
        out.kind = TokenValue::Kind::Ratio;
        out.integer = static_cast<std::int64_t>(n);
        out.denominator = static_cast<std::int64_t>(d);
        return true;
      }
    }
    // Once the 0x prefix is seen, failure is an error rather than a symbol: "0x" alone or "0xG" is
    // an invalid hex literal.
    if (token.size() >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
      auto value = parse_i64(token.substr(2), 16);
      if (!value) return fail("Invalid hex literal", start, end);
      out.kind = TokenValue::Kind::Int;
      out.integer = *value;
      return true;
    }
    if (r_seen) {
      const std::size_t r = token.find('r');
      auto base = parse_u32(token.substr(0, r));
      // Bases outside 2 to 36, as in "1r0", fall through to later rules; with a valid base, the
      // digits must parse or the token fails, so "36rZZ" is 1295 and "2r-101" is -5.
      if (base && *base >= 2 && *base <= 36) {
        auto value = parse_i64(token.substr(r + 1), static_cast<int>(*base));
        if (!value) return fail("Invalid radix literal", start, end);
        out.kind = TokenValue::Kind::Int;
        out.integer = *value;
        return true;
      }
    }
    if (float_mark) {
      // A float that does not parse falls through instead of failing, so "1.5x" ends as a symbol.
      if (auto value = parse_float(token)) {
        out.kind = TokenValue::Kind::Float;
        out.floating = *value;
        return true;
      }
    }
    // Covers decimals of 19 digits and signed forms past the fast path, such as "+12".
    if (auto value = parse_i64(token, 10)) {
      out.kind = TokenValue::Kind::Int;
      out.integer = *value;
      return true;
    }
  }
  out.kind = TokenValue::Kind::Symbol;
  out.token = token;
  out.name = split_namespace(token);
  return true;
}

bool ReadCursor::lex_string(std::string& buffer, std::string_view& text, bool& escaped) {
  const std::uint32_t open = pos_;
  advance_ascii();
  buffer.clear();
  escaped = false;
  // `segment` marks the start of source bytes not yet copied into `buffer`; the buffer is touched
  // only once an escape is seen.
  std::uint32_t segment = pos_;
  for (;;) {
    // Plain ASCII runs first: the common case, with nothing to decode.
    if (offsets_only_) {
      // In offsets-only mode the run is crossed without column counting.
      pos_ += string_run<false>(bytes_ + pos_, bytes_ + length_);
    } else {
      const std::uint32_t run = string_run<true>(bytes_ + pos_, bytes_ + length_);
      pos_ += run;
      column_ += run;
    }
    // An unclosed string is reported from its opening quote to the end of the text.
    if (pos_ >= length_) return fail("Unclosed string", open, length_);
    char b = bytes_[pos_];
    if (b == '"') {
      std::string_view tail = text_.substr(segment, pos_ - segment);
      advance_ascii();
      // With no escape, `text` views the source directly and `buffer` stays empty.
      if (escaped) {
        buffer.append(tail);
        text = buffer;
      } else {
        text = tail;
      }
      return true;
    }
    if (b != '\\') {
      // Any other byte that stopped the run is stepped as one character, keeping line and column
      // counts.
      step_in_string();
      continue;
    }
    // Flushing the raw bytes before the backslash keeps the contents in source order.
    buffer.append(text_.substr(segment, pos_ - segment));
    escaped = true;
    advance_ascii();
    if (pos_ >= length_) return fail("Invalid escape", open, length_);
    char e = bytes_[pos_];
    switch (e) {
    case 'n':
      buffer += '\n';
      advance_ascii();
      break;
    case 't':
      buffer += '\t';
      advance_ascii();
      break;
    case 'r':
      buffer += '\r';
      advance_ascii();
      break;
    case '\\':
    case '"':
      buffer += e;
      advance_ascii();
      break;
    case 'u': {
      advance_ascii();
      char32_t code = 0;
      for (int k = 0; k < 4; ++k) {
        if (pos_ >= length_) return fail("Invalid unicode escape", open, length_);
        int d = digit_value(bytes_[pos_]);
        if (d >= 16) {
          // The error's span is extended over the offending character.
          next_char();
          return fail("Invalid unicode escape", open, pos_);
        }
        code = code * 16 + static_cast<char32_t>(d);
        advance_ascii();
      }
      if (code >= 0xD800 && code <= 0xDFFF) {
        return fail("Invalid unicode code point", open, pos_);
      }
      utf8_append(buffer, code);
      break;
    }
    default:
      // Any other escape, such as \x or \b, fails with a span covering the character after the
      // backslash.
      next_char();
      return fail("Unsupported escape", open, pos_);
    }
    // Raw copying resumes just after the escape.
    segment = pos_;
  }
}

std::shared_ptr<const Regex> ReadCursor::lex_regex() {
  const std::uint32_t open = pos_;
  advance_ascii();
  // Escapes reach the regex compiler unchanged, except that \" stands for a bare quote. A
  // doubled backslash is taken as a pair, so #"\\" is the pattern \\ (one literal backslash).
  std::string pattern;
  std::uint32_t segment = pos_;
  for (;;) {
    if (pos_ >= length_) {
      fail("Unclosed regex", open, length_);
      return nullptr;
    }
    char b = bytes_[pos_];
    if (b == '"') break;
    // Only this pair changes: the backslash is dropped and the quote no longer ends the literal.
    if (b == '\\' && pos_ + 1 < length_ && bytes_[pos_ + 1] == '"') {
      pattern.append(text_.substr(segment, pos_ - segment));
      pattern += '"';
      advance_ascii();
      advance_ascii();
      segment = pos_;
    } else if (b == '\\' && pos_ + 1 < length_ && bytes_[pos_ + 1] == '\\') {
      advance_ascii();
      advance_ascii();
    } else {
      // Any other backslash moves on alone, so the following character is examined on the next
      // turn and a quote after a lone backslash that is not directly next to it still closes the
      // literal.
      next_char();
    }
  }
  pattern.append(text_.substr(segment, pos_ - segment));
  advance_ascii();
  // The compiler's message is appended to the error, which spans the literal from its opening
  // quote to past its closing one.
  auto re = Regex::compile(pattern);
  if (!re) {
    fail("Invalid regex: " + re.error(), open, pos_);
    return nullptr;
  }
  return std::move(*re);
}

// ---------------------------------------------------------------------------------------------
// Forms

Form FormBuild::spanned(const SourceSpan& span, Form&& inner) {
  return Form::spanned(span, std::move(inner));
}

SharedText FormBuild::shared_text(std::string_view text) {
  // Texts over 32 bytes skip the recent-text cache.
  if (text.size() > 32) return SharedText(text);
  std::uint32_t h = 2166136261u; // FNV-1a
  for (unsigned char c : text)
    h = (h ^ c) * 16777619u;
  // Folding the high bits in before the modulo lets them affect the slot; each slot keeps the last
  // text hashed to it.
  SharedText& slot = recent_texts_[(h ^ (h >> 15)) % recent_texts_.size()];
  // An equal text already in the slot is returned as it is; a different one replaces it, so two
  // alternating names on the same slot evict each other.
  if (!slot.present() || slot.view() != text) slot = SharedText(text);
  return slot;
}

Form FormBuild::atom(const TokenValue& atom, bool) {
  switch (atom.kind) {
  case TokenValue::Kind::Nil:
    return Form::nil();
  case TokenValue::Kind::Bool:
    return Form::boolean(atom.boolean);
  case TokenValue::Kind::Int:
    return Form::integer(atom.integer);
  case TokenValue::Kind::Ratio:
    return Form::ratio(atom.integer, atom.denominator);
  case TokenValue::Kind::Float:
    return Form::floating(atom.floating);
  case TokenValue::Kind::Symbol:
    break;
  }
  // Namespace and name each go through the cache; a symbol without a namespace gets an empty
  // SharedText.
  return Form::symbol(shared_text(atom.name.name),
                      atom.name.ns ? shared_text(*atom.name.ns) : SharedText());
}

Form FormBuild::string(std::string_view text, bool escaped, bool) {
  // Only unescaped contents, which view the source text, go through the cache; escaped contents
  // come from the caller's reused buffer.
  return Form::string(escaped ? SharedText(text) : shared_text(text));
}

Form FormBuild::keyword(std::string_view, const SplitName& name) {
  return Form::keyword(shared_text(name.name), name.ns ? shared_text(*name.ns) : SharedText());
}

Form FormBuild::synthetic_symbol(const SharedText& name) {
  return Form::symbol(name);
}

Form FormBuild::sequence(SeqKind kind, Form* items, std::size_t n) {
  // The items are moved out, leaving the caller's array moved-from.
  FormVec vec =
      FormVec::from_range(std::make_move_iterator(items), std::make_move_iterator(items + n));
  return kind == SeqKind::List ? Form::list(std::move(vec)) : Form::vector(std::move(vec));
}

SipKeys FormBuild::map_start() {
  // Each map gets its own keys from next_random_keys; map() receives keys as a parameter for
  // building the trie.
  return next_random_keys();
}

// Built in one pass from all the entries: each trie node is allocated once, at its final size.
Form FormBuild::map(SipKeys keys, std::pair<Form, Form>* entries, std::size_t n) {
  return Form::map(FormMap::from_moved(keys, entries, n));
}

SipKeys FormBuild::set_start() {
  return next_random_keys();
}

Form FormBuild::set(SipKeys keys, Form* items, std::size_t n) {
  return Form::set(FormSet::from_moved(keys, items, n));
}

Form FormBuild::regex(std::shared_ptr<const Regex> re) {
  return Form::regex(std::move(re));
}

Form FormBuild::from_form(Form&& form, bool) {
  return std::move(form);
}

// ---------------------------------------------------------------------------------------------
// Anonymous functions

namespace {

struct AnonParams {
  // `highest` is the largest n among %n; `bare` records a plain %, `rest` records %&.
  std::uint32_t highest = 0;
  bool bare = false;
  bool rest = false;
};

// Rewrites bare % into %1 and notes the parameters a body uses. `replaced` receives the new
// form only when something inside changed, so untouched parts stay shared.
bool rewrite_anon_params(ReadCursor& c, const Form& form, const SourceSpan* around,
                         AnonParams& params, std::optional<Form>& replaced) {
  switch (form.kind()) {
  case Form::Kind::Symbol: {
    std::string_view name = form.name();
    // Symbols not starting with '%' are left as they are, and so is any % symbol that is neither
    // %, %& nor % followed by digits.
    if (name.empty() || name[0] != '%') return true;
    if (name == "%") {
      params.bare = true;
      // Plain % becomes %1, so #(* % %) and #(* %1 %1) read alike.
      replaced = Form::symbol(synthesised_names().params[1]);
    } else if (name == "%&") {
      params.rest = true;
    } else if (name.find_first_not_of("0123456789", 1) == std::string_view::npos) {
      std::uint64_t n = 0;
      for (char ch : name.substr(1)) {
        n = n * 10 + static_cast<std::uint64_t>(ch - '0');
        // Checking per digit keeps a long digit string from overflowing `n`; the error spans the
        // nearest enclosing spanned form, or falls on the cursor position when there is none.
        if (n > kMaxAnonParam) {
          return around != nullptr
                     ? c.fail("Anonymous fn parameter out of range", around->start, around->end)
                     : c.fail("Anonymous fn parameter out of range", c.position(), c.position());
        }
      }
      params.highest = std::max(params.highest, static_cast<std::uint32_t>(n));
    }
    return true;
  }
  case Form::Kind::Spanned:
  case Form::Kind::List:
  case Form::Kind::Vector:
  case Form::Kind::Map:
  case Form::Kind::Set:
    break;
  default:
    return true;
  }
  // Only containers recurse, so the depth guard is taken just for them; deep nesting fails instead
  // of exhausting the stack.
  DepthGuard guard;
  if (!guard) {
    return around != nullptr ? c.fail("Nesting too deep", around->start, around->end)
                             : c.fail("Nesting too deep", c.position(), c.position());
  }
  switch (form.kind()) {
  case Form::Kind::Spanned: {
    std::optional<Form> inner;
    // The span of this form becomes `around` for errors found within it.
    if (!rewrite_anon_params(c, form.inner(), &form.span(), params, inner)) return false;
    if (inner) replaced = Form::spanned(form.span(), std::move(*inner));
    return true;
  }
  case Form::Kind::List:
  case Form::Kind::Vector: {
    const FormVec& items = form.items();
    std::optional<FormVec> rebuilt;
    std::size_t index = 0;
    for (const Form& item : items) {
      std::optional<Form> changed;
      if (!rewrite_anon_params(c, item, around, params, changed)) return false;
      // Copy-on-write: at the first changed item the earlier items are copied. In (+ % 1), + is
      // unchanged, % becomes %1 at index 1, so the rebuilt list is +, %1, 1.
      if (changed && !rebuilt) {
        rebuilt.emplace();
        for (std::size_t k = 0; k < index; ++k)
          rebuilt->push_back_mut(items[k]);
      }
      if (rebuilt) rebuilt->push_back_mut(changed ? std::move(*changed) : item);
      ++index;
    }
    if (rebuilt) {
      replaced = form.is(Form::Kind::List) ? Form::list(std::move(*rebuilt))
                                           : Form::vector(std::move(*rebuilt));
    }
    return true;
  }
  case Form::Kind::Map: {
    bool any = false;
    std::vector<std::pair<Form, Form>> entries;
    // Entries are collected whether or not any change, because a change may show up only in a
    // later entry.
    for (const auto& entry : form.as_map()) {
      std::optional<Form> key, value;
      if (!rewrite_anon_params(c, entry.first, around, params, key)) return false;
      if (!rewrite_anon_params(c, entry.second, around, params, value)) return false;
      any = any || key || value;
      entries.emplace_back(key ? std::move(*key) : entry.first,
                           value ? std::move(*value) : entry.second);
    }
    if (any) {
      // A changed map is rebuilt from scratch with fresh keys; the original map is left untouched.
      FormMap rebuilt(next_random_keys());
      for (auto& [key, value] : entries)
        rebuilt.insert_mut(std::move(key), std::move(value));
      replaced = Form::map(std::move(rebuilt));
    }
    return true;
  }
  case Form::Kind::Set: {
    bool any = false;
    std::vector<Form> elements;
    for (const Form& element : form.as_set()) {
      std::optional<Form> changed;
      if (!rewrite_anon_params(c, element, around, params, changed)) return false;
      any = any || changed;
      elements.push_back(changed ? std::move(*changed) : element);
    }
    if (any) {
      // As with maps, a changed set is rebuilt with fresh keys from the collected elements.
      FormSet rebuilt(next_random_keys());
      for (Form& element : elements)
        rebuilt.insert_mut(std::move(element));
      replaced = Form::set(std::move(rebuilt));
    }
    return true;
  }
  default:
    return true;
  }
}

} // namespace

bool read_anonymous_fn(ReadCursor& cursor, Form& out) {
  // Spans are always kept for the body here, whatever the enclosing Reader was told.
  FormBuild build(/*keep_spans=*/true);
  BasicReader<FormBuild> reader(cursor, build);
  Form body_list;
  if (!reader.read_sequence(')', "Unclosed anonymous fn", SeqKind::List, body_list)) return false;
  AnonParams params;
  std::optional<Form> rewritten;
  // With no enclosing span, errors found at the body's top level fall on the cursor position, just
  // past the closing parenthesis.
  if (!rewrite_anon_params(cursor, body_list, nullptr, params, rewritten)) return false;
  if (rewritten) body_list = std::move(*rewritten);

  const SynthesisedNames& names = synthesised_names();
  // #(+ % %3) gives highest 3 and bare, so count 3 and (fn [%1 %2 %3] (+ %1 %3)); #(f) has count 0
  // and an empty vector.
  std::uint32_t count = std::max(params.highest, params.bare ? 1u : 0u);
  FormVec vector;
  for (std::uint32_t n = 1; n <= count; ++n)
    vector.push_back_mut(Form::symbol(names.params[n]));
  // %& adds the ampersand and the rest name after the numbered parameters.
  if (params.rest) {
    vector.push_back_mut(Form::symbol(names.ampersand));
    vector.push_back_mut(Form::symbol(names.rest));
  }
  FormVec items;
  items.push_back_mut(Form::symbol(names.fn));
  items.push_back_mut(Form::vector(std::move(vector)));
  items.push_back_mut(std::move(body_list));
  out = Form::list(std::move(items));
  return true;
}

// ---------------------------------------------------------------------------------------------

Reader::Reader(std::string_view text, std::optional<Spur> source, Spans spans,
               WalkMonitor* monitor)
    : cursor_(text, source), build_(spans == Spans::Keep), reader_(cursor_, build_) {
  // A null monitor means reading is never interrupted.
  cursor_.set_monitor(monitor);
}

std::expected<Form, CoreError> Reader::read_form() {
  Form out;
  // A failing read must have set the cursor's error, since take_error dereferences it.
  if (!reader_.read_form_into(out)) return std::unexpected(cursor_.take_error());
  return out;
}

std::expected<std::vector<Form>, CoreError> read_all(std::string_view text,
                                                     std::optional<Spur> source, Spans spans,
                                                     WalkMonitor* monitor) {
  Reader reader(text, source, spans, monitor);
  std::vector<Form> forms;
  // at_end skips trailing white space and comments, so an empty or comment-only text yields an
  // empty vector.
  while (!reader.at_end()) {
    auto form = reader.read_form();
    // Reading stops at the first error; forms read before it are dropped.
    if (!form) return std::unexpected(std::move(form.error()));
    forms.push_back(std::move(*form));
  }
  return forms;
}

} // namespace quorvex
