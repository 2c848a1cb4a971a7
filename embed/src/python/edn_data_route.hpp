// The data route of parse_edn: the texts that data files are made of, read byte by byte straight
// into Python objects through the builder, or given up to the general reader.
//
// Compiled only as part of edn.cpp (see edn_memos.hpp).
#pragma once

#ifndef QUORVEX_EDN_UNIT
#error "only edn.cpp includes this header: a second copy would have memos and classes of its own"
#endif

#include <Python.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edn_builder.hpp"
#include "edn_memos.hpp"
#include "py_ref.hpp"
#include "reader/read_cursor.hpp"
#include "reader/string_run.hpp"
#include "util/depth_guard.hpp"

namespace quorvex {

namespace {

// Bytes that end a token: the reader's delimiters and every byte beyond ASCII (which may begin
// wide white space; the cursor decides those).
constexpr std::array<bool, 256> kTokenStop = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"(),;[]`{}~ "))
    t[c] = true;
  for (unsigned char c = 0x09; c <= 0x0D; ++c)
    t[c] = true;
  for (unsigned b = 0x80; b < 0x100; ++b)
    t[b] = true;
  return t;
}();

// What each byte is to the space between forms: plain white space, a byte that begins a form,
// or one the cursor must decide (a comment, other control bytes, bytes beyond ASCII that may
// begin wide white space).
constexpr unsigned char kFormByte = 0;
constexpr unsigned char kPlainSpace = 1;
constexpr unsigned char kOtherSpace = 2;
constexpr std::array<unsigned char, 256> kSpaceKind = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned b = 0; b < 0x100; ++b)
    t[b] = b > ' ' && b < 0x80 && b != ';' ? kFormByte : kOtherSpace;
  for (unsigned char c : std::string_view(" ,\n\t\r"))
    t[c] = kPlainSpace;
  return t;
}();

// What the first byte of a form begins on the data route: one dense dispatch instead of a chain
// of comparisons. Quote shorthands and closing brackets give the text up.
enum class FormStart : unsigned char {
  Token,
  String,
  Keyword,
  Vector,
  List,
  Map,
  Dispatch,
  GiveUp,
  Number,
  Nil,
  True,
  False,
};
constexpr std::array<FormStart, 256> kFormStart = [] {
  std::array<FormStart, 256> t{};
  t['"'] = FormStart::String;
  t[':'] = FormStart::Keyword;
  t['['] = FormStart::Vector;
  t['('] = FormStart::List;
  t['{'] = FormStart::Map;
  t['#'] = FormStart::Dispatch;
  for (unsigned char c : std::string_view("'@`~)]}"))
    t[c] = FormStart::GiveUp;
  for (unsigned char c : std::string_view("0123456789-+"))
    t[c] = FormStart::Number;
  t['n'] = FormStart::Nil;
  t['t'] = FormStart::True;
  t['f'] = FormStart::False;
  return t;
}();

// The reader's route for the texts that data files are made of: collections, sets, plain
// strings, keywords and numbers, crossed byte by byte in one tight recursion instead of through
// the general reader's layers. Whatever is less common inside a token (escapes, wide white
// space, comments, a token with bytes beyond ASCII, floats and symbols) goes to the cursor,
// which applies the reader's own rules to it; whatever would need more (quote shorthands,
// dispatch forms other than sets, and every read error) gives the text up, and the general
// reader reads it from the start. So a text either reads here exactly as the general reader
// reads it, or is read by it: objects made before giving up are dropped unseen, and only the
// memos of keys and map shapes keep what they learned.
//
// Nesting goes through the same depth guard and the builder's count of Python nesting as the
// general reader's, so deep texts end in the same place; a guard that trips gives the text up,
// and the general reader says why.
class FastRead {
public:
  // `text` is followed by a NUL byte (as the UTF-8 of a str is).
  FastRead(std::string_view text, PyBuild& build, Scratch& scratch, DepthCounter& depth)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        n_(static_cast<std::uint32_t>(text.size())), text_(text), b_(build), depth_(depth),
        items_(scratch.items), entries_(scratch.entries) {}
  FastRead(const FastRead&) = delete;
  FastRead& operator=(const FastRead&) = delete;

  // Whether the route fits the text; if so `out` is the last form (None when there is none),
  // with the builder's failure, if any, still to be raised.
  bool document(PyRef& out) {
    if (text_.size() >= std::numeric_limits<std::uint32_t>::max()) return false;
    if (depth_.depth() >= DepthGuard::kMaxDepth) return false;
    out = PyRef::borrow(Py_None);
    for (;;) {
      skip_space();
      if (pos_ >= n_) return true;
      if (stopped()) return false;
      b_.begin_form(out);
      PyObject* form = value(false);
      if (form == nullptr) return false;
      out = PyRef::steal(form);
    }
  }

private:
  // Every reading function below answers a new reference to what it read, or null when the
  // route gives the text up (a builder's failure is None, kept aside by the builder). A plain
  // pointer comes back in a register, where a PyRef, which has a destructor, comes back through
  // memory and is destroyed again by the caller.
  static PyObject* take(PyRef made) { return made.release(); }

  // The text ends in a NUL byte, which is not plain white space: the loop needs no bound of its
  // own, and the end is told from a NUL inside the text only where the cursor would be asked.
  void skip_space() {
    std::uint32_t at = pos_;
    unsigned char kind;
    while ((kind = kSpaceKind[p_[at]]) == kPlainSpace)
      ++at;
    pos_ = at;
    if (kind == kFormByte || at >= n_) return;
    cursor().seek(at);
    cursor().skip_whitespace_and_comments();
    pos_ = cursor_->position();
  }

  // A form at pos_ inside a collection: the commonest, a plain string, is read in place.
  [[gnu::always_inline]] PyObject* element(bool key) {
    return p_[pos_] == '"' ? string(key) : value(key);
  }

  // A form at pos_, which is inside the text and not white space.
  PyObject* value(bool key) {
    switch (kFormStart[p_[pos_]]) {
    case FormStart::String:
      return string(key);
    case FormStart::Keyword:
      return keyword();
    case FormStart::Vector:
      return items(']',
                   [&](PyRef* xs, std::size_t n) { return b_.sequence(SeqKind::Vector, xs, n); });
    case FormStart::List:
      return items(')',
                   [&](PyRef* xs, std::size_t n) { return b_.sequence(SeqKind::List, xs, n); });
    case FormStart::Map:
      return map();
    case FormStart::Dispatch: {
      if (pos_ + 1 >= n_ || p_[pos_ + 1] != '{') return nullptr;
      ++pos_;
      auto start = b_.set_start();
      return items('}', [&](PyRef* xs, std::size_t n) { return b_.set(start, xs, n); });
    }
    case FormStart::GiveUp:
      return nullptr;
    case FormStart::Number:
      return number(key);
    case FormStart::Nil:
      return literal(key, "nil", Py_None);
    case FormStart::True:
      return literal(key, "true", Py_True);
    case FormStart::False:
      return literal(key, "false", Py_False);
    case FormStart::Token:
      break;
    }
    return token(key);
  }

  // Whether a token that began at pos_ ends at `at`: the end of the text or a delimiter. A
  // byte beyond ASCII may be wide white space, which the cursor decides.
  bool ends_token(std::uint32_t at) const {
    return at >= n_ || (p_[at] < 0x80 && kTokenStop[p_[at]]);
  }

  template <std::size_t N> PyObject* literal(bool key, const char (&word)[N], PyObject* object) {
    constexpr std::uint32_t length = N - 1;
    if (n_ - pos_ >= length && std::memcmp(p_ + pos_, word, length) == 0 &&
        ends_token(pos_ + length)) {
      pos_ += length;
      Py_INCREF(object);
      return object;
    }
    return token(key);
  }

  // Decimal integers of up to 18 digits, which cannot overflow, and decimals such as 59.007 of
  // up to 19 digits in all, with an optional sign; every other token that begins with a digit
  // or a sign goes to token(). A decimal whose digits make an integer m of at most 2^53 with k
  // of them after the point is m / 10^k, both exact doubles for k <= 22, so one division
  // rounds it correctly; longer ones go to from_chars, which the general parse uses too. The
  // digits need no bound: the NUL after the text is not one.
  PyObject* number(bool key) {
    const std::uint32_t start = pos_;
    std::uint32_t i = start;
    if (p_[i] == '-' || p_[i] == '+') ++i;
    const std::uint32_t first = i;
    std::uint64_t magnitude = 0;
    std::uint32_t digits = 0;
    while (is_digit(p_[i]) && digits < kMostDigits) {
      magnitude = magnitude * 10 + (p_[i++] - '0');
      ++digits;
    }
    if (digits == 0) return token(key);
    const bool negative = p_[start] == '-';
    if (ends_token(i)) {
      if (digits > 18) return token(key);
      pos_ = i;
      const auto value = static_cast<std::int64_t>(magnitude);
      return take(b_.integer(negative ? -value : value));
    }
    if (p_[i] != '.') return token(key);
    const std::uint32_t point = i++;
    while (is_digit(p_[i]) && digits < kMostDigits) {
      magnitude = magnitude * 10 + (p_[i++] - '0');
      ++digits;
    }
    const std::uint32_t fraction = i - point - 1;
    if (fraction == 0 || !ends_token(i)) return token(key);
    double value;
    if (magnitude <= (std::uint64_t{1} << 53) && fraction <= 22) {
      value = static_cast<double>(magnitude) / kPowersOfTen[fraction];
    } else {
      const char* text = reinterpret_cast<const char*>(p_);
      const auto [end, ec] = std::from_chars(text + first, text + i, value);
      if (ec != std::errc() || end != text + i) return token(key);
    }
    pos_ = i;
    return take(b_.floating(negative ? -value : value));
  }

  [[gnu::always_inline]] PyObject* string(bool key) {
    const std::uint32_t open = pos_;
    const std::uint32_t close = open + 1 +
                                string_run<false>(reinterpret_cast<const char*>(p_) + open + 1,
                                                  reinterpret_cast<const char*>(p_) + n_);
    if (close < n_ && p_[close] == '"') {
      pos_ = close + 1;
      return take(b_.string(view(open + 1, close), false, key));
    }
    cursor().seek(open);
    std::string_view text;
    bool escaped = false;
    if (!cursor().lex_string(buffer_, text, escaped)) return nullptr;
    pos_ = cursor_->position();
    return take(b_.string(text, escaped, key));
  }

  std::uint32_t token_end(std::uint32_t from) const {
    while (from < n_ && !kTokenStop[p_[from]])
      ++from;
    return from;
  }

  PyObject* keyword() {
    const std::uint32_t colon = pos_;
    const std::uint32_t end = token_end(colon + 1);
    std::string_view token;
    if (end < n_ && p_[end] >= 0x80) {
      cursor().seek(colon);
      if (!cursor().lex_keyword(token)) return nullptr;
      pos_ = cursor_->position();
    } else {
      if (end == colon + 1) return nullptr;
      token = view(colon + 1, end);
      pos_ = end;
    }
    return take(b_.keyword(token, SplitName{}));
  }

  // Any other token: symbols, and the numbers, nil, true and false that the cases above leave.
  PyObject* token(bool key) {
    const std::uint32_t start = pos_;
    const std::uint32_t end = token_end(start);
    TokenValue atom;
    if (end < n_ && p_[end] >= 0x80) {
      cursor().seek(start);
      if (!cursor().lex_bare_token(atom)) return nullptr;
      pos_ = cursor_->position();
      return take(b_.atom(atom, key));
    }
    if (end == start) return nullptr;
    pos_ = end;
    if (!cursor().classify_token(view(start, end), start, atom)) return nullptr;
    return take(b_.atom(atom, key));
  }

  // A collection's items from its opening bracket at pos_ to `close`, handed to `finish`.
  template <class Finish> [[gnu::noinline]] PyObject* items(char close, Finish finish) {
    ++pos_;
    Level level(depth_);
    if (!level.ok()) return nullptr;
    PyBuild::Nest nest(b_);
    const std::size_t base = items_.size();
    Truncate<PyRef> tidy{items_, base, b_};
    for (;;) {
      skip_space();
      if (pos_ >= n_) return nullptr;
      if (p_[pos_] == close) {
        ++pos_;
        return take(finish(items_.data() + base, items_.size() - base));
      }
      if (stopped()) return nullptr;
      PyObject* item = element(false);
      if (item == nullptr) return nullptr;
      items_.emplace_back(PyRef::steal(item));
    }
  }

  [[gnu::noinline]] PyObject* map() {
    ++pos_;
    auto start = b_.map_start();
    Level level(depth_);
    if (!level.ok()) return nullptr;
    PyBuild::Nest nest(b_);
    const std::size_t base = entries_.size();
    Truncate<std::pair<PyRef, PyRef>> tidy{entries_, base, b_};
    for (;;) {
      skip_space();
      if (pos_ >= n_) return nullptr;
      if (p_[pos_] == '}') {
        ++pos_;
        return take(b_.map(start, entries_.data() + base, entries_.size() - base));
      }
      if (stopped()) return nullptr;
      PyRef k = PyRef::steal(element(true));
      if (!k) return nullptr;
      skip_space();
      if (pos_ >= n_ || p_[pos_] == '}') return nullptr;
      PyObject* v = element(false);
      if (v == nullptr) return nullptr;
      entries_.emplace_back(std::move(k), PyRef::steal(v));
    }
  }

  static bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }

  // Counts one value read: every kPollValues of them, Python's signal handlers run (Ctrl-C), as
  // the general reader's cursor asks its monitor. True when the reading is to stop; it then
  // gives the text up, and the builder holds the exception.
  bool stopped() {
    if (--poll_countdown_ != 0) [[likely]]
      return false;
    poll_countdown_ = kPollValues;
    return b_.check_signals();
  }
  static constexpr std::uint32_t kPollValues = 4096;

  // Digits that a uint64 holds whatever they are.
  static constexpr std::uint32_t kMostDigits = 19;

  static constexpr double kPowersOfTen[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

  ReadCursor& cursor() {
    if (!cursor_) cursor_.emplace(text_, std::nullopt, Positions::OffsetsOnly);
    return *cursor_;
  }

  std::string_view view(std::uint32_t from, std::uint32_t to) const {
    return {reinterpret_cast<const char*>(p_) + from, to - from};
  }

  // Drops what a collection left on its stack when it finishes, failed or not. What a stopped
  // reading leaves, up to the whole document, is handed over to be freed after the exception.
  template <class T> struct Truncate {
    std::vector<T>& stack;
    std::size_t base;
    PyBuild& build;
    ~Truncate() {
      if (build.stopping()) PyBuild::hand_over_items(stack, base);
      stack.resize(base);
    }
  };

  // One level of nesting, as the general reader's depth guard counts it.
  class Level {
  public:
    // At the count's last level the general reader refuses the atoms inside too.
    explicit Level(DepthCounter& depth)
        : depth_(depth), ok_(depth.enter() && depth.depth() < DepthGuard::kMaxDepth) {}
    ~Level() { depth_.leave(); }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
    bool ok() const { return ok_; }

  private:
    DepthCounter& depth_;
    bool ok_;
  };

  const unsigned char* p_;
  std::uint32_t n_;
  std::uint32_t pos_ = 0;
  std::uint32_t poll_countdown_ = kPollValues;
  std::string_view text_;
  // The reader's cursor, made the first time a piece of the text needs the reader's own rules:
  // most data never does, and making one is a call.
  std::optional<ReadCursor> cursor_;
  PyBuild& b_;
  DepthCounter& depth_;
  std::vector<PyRef>& items_;
  std::vector<std::pair<PyRef, PyRef>>& entries_;
  // Unescaped string contents, as the cursor makes them.
  std::string buffer_;
};

} // namespace

} // namespace quorvex
