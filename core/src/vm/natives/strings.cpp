// Strings and format: the builtins that build text from display forms and take text apart.
//
// Every answer is a new string object, never an argument. Lengths and indices count characters
// (Unicode scalar values); prefix and suffix tests compare bytes, which for UTF-8 is the same.
// Texts are copied out of the heap before anything is allocated: an allocation may grow the slot
// table the argument's text lives in.
#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <climits>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/utf8.hpp"
#include "value/printer.hpp"
#include "value/strings.hpp"
#include "vm/natives/handlers.hpp"
#include "vm/natives/support.hpp"
#include "vm/vm.hpp"

namespace quorvex {

namespace {

PrintEnv print_env(const Vm& vm) {
  return PrintEnv{vm.heap, vm.interner, vm.types};
}

NativeResult string_result(Vm& vm, std::string&& text) {
  return lift_fault(alloc_string_owned(vm.heap, std::move(text)));
}

// The text that str, format, join and pr-str build goes into a buffer kept from call to call and
// is then copied once into the new string: built in a fresh std::string, a line of text would
// grow, and allocate, several times on its way to its length. A builder opened while another is
// open (no printer calls back into the machine, but nothing here depends on that) uses a buffer
// of its own, and a buffer grown past kKeepBytes is given back when its builder closes.
//
// The text ends at a cursor short of the buffer's own length: a string part then goes in after
// one check of the room left, a short one as its fixed-size inline record (SmallString::copy_to),
// with no length kept by the buffer. Join of a text cut into characters appends millions of parts
// of a byte or two. The buffer takes the text's length only while the printer appends to it, and
// its room is never filled with anything but text.
class TextBuilder {
public:
  TextBuilder() {
    Shared& shared = shared_buffer();
    if (!shared.busy) {
      shared.busy = true;
      out_ = &shared.text;
      holds_shared_ = true;
    }
  }
  ~TextBuilder() {
    if (!holds_shared_) return;
    Shared& shared = shared_buffer();
    if (shared.text.capacity() > kKeepBytes) std::string().swap(shared.text);
    shared.busy = false;
  }
  TextBuilder(const TextBuilder&) = delete;
  TextBuilder& operator=(const TextBuilder&) = delete;

  // Each append refuses to go on once the text would be longer than any string may be: a few
  // arguments repeated many times would otherwise build an arbitrarily large one.
  std::optional<VmError> append(std::string_view text) {
    if (auto failed = make_room(text.size(), 0)) return failed;
    if (!text.empty()) std::memcpy(out_->data() + at_, text.data(), text.size());
    at_ += text.size();
    return std::nullopt;
  }
  std::optional<VmError> append(const SmallString& text) {
    if (auto failed = make_room(text.size(), kSlack)) return failed;
    text.copy_to(out_->data() + at_, out_->size() - at_);
    at_ += text.size();
    return std::nullopt;
  }
  // The display form of v. A string, what text is mostly built from, is its own display form
  // and nil's is empty: neither goes through the printer.
  [[gnu::always_inline]] std::optional<VmError> append_display(const PrintEnv& env,
                                                               const Value& v) {
    if (const StringObject* s = heap_get_as<StringObject>(env.heap, v)) return append(s->text);
    if (v.is_nil()) return std::nullopt;
    return append_printed(
        [&](std::string& out) { return quorvex::append_display(env, v, out); });
  }
  // What print(out) appends to the text as a std::string.
  template <class Print> [[gnu::noinline]] std::optional<VmError> append_printed(Print&& print) {
    out_->resize(at_);
    Guarded<void> done = print(*out_);
    at_ = out_->size();
    if (!done) return to_vm_error(done.error());
    if (at_ > SmallString::kMaxSize) return to_vm_error(ValueFault::StringTooLong);
    return std::nullopt;
  }
  NativeResult result(Vm& vm) {
    return lift_fault(alloc_string(vm.heap, std::string_view(out_->data(), at_)));
  }

private:
  static constexpr std::size_t kKeepBytes = std::size_t{1} << 16;
  // Room kept past a short part for its whole inline record.
  static constexpr std::size_t kSlack = 16;
  static constexpr std::size_t kFirstRoom = 256;

  // Room for n more bytes of text and `slack` beyond them.
  std::optional<VmError> make_room(std::size_t n, std::size_t slack) {
    if (out_->size() - at_ >= n + slack) [[likely]]
      return std::nullopt;
    if (n > SmallString::kMaxSize || at_ > SmallString::kMaxSize - n)
      return to_vm_error(ValueFault::StringTooLong);
    // The new room is written before it is read: filling it first would be a wasted pass over
    // a long text.
    out_->resize_and_overwrite(
        std::max({out_->capacity(), out_->size() * 2, at_ + n + slack, kFirstRoom}),
                               [](char*, std::size_t size) { return size; });
    return std::nullopt;
  }

  struct Shared {
    std::string text;
    bool busy = false;
  };
  static Shared& shared_buffer() {
    // Initial-exec, as the depth guard's record: a read is then no call into the loader.
    [[gnu::tls_model("initial-exec")]] thread_local Shared shared;
    return shared;
  }

  std::string own_;
  std::string* out_ = &own_;
  std::size_t at_ = 0;
  bool holds_shared_ = false;
};

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trimming decodes only the white space it removes, but a text may be nothing else: every so
// many characters the walk asks whether to stop.
constexpr std::size_t kTrimPollEvery = std::size_t{1} << 16;

std::optional<VmError> trim_step(Vm& vm, std::size_t& steps) {
  if (++steps % kTrimPollEvery != 0) return std::nullopt;
  poll_interrupt_after(vm, 1);
  return count_native_step(vm);
}

// Byte offset of the first character that is not white space (text.size() when there is none).
std::expected<std::size_t, VmError> skip_leading_space(Vm& vm, std::string_view text) {
  std::size_t steps = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Decoded d = utf8_decode(text, i);
    if (!is_white_space(d.scalar)) break;
    i += d.length;
    if (auto stop = trim_step(vm, steps)) return std::unexpected(std::move(*stop));
  }
  return i;
}

// Byte offset just after the last character that is not white space, at or after `from`: the
// text is read backwards from its end, so only the trailing white space is decoded.
std::expected<std::size_t, VmError> end_of_content(Vm& vm, std::string_view text,
                                                   std::size_t from) {
  std::size_t steps = 0;
  std::size_t end = text.size();
  while (end > from) {
    std::size_t lead = end - 1;
    while (lead > from && end - lead < 4 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
      --lead;
    // A byte that does not end a well-formed character stands for U+FFFD, which is not space.
    const Utf8Decoded d = utf8_decode(text, lead);
    if (d.length != end - lead || !is_white_space(d.scalar)) break;
    end = lead;
    if (auto stop = trim_step(vm, steps)) return std::unexpected(std::move(*stop));
  }
  return end;
}

enum class Trim : std::uint8_t { Both, Left, Right };

NativeResult trim_text(Vm& vm, const Value* args, Trim side) {
  auto text = expect_string(vm, args[0]);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::string_view view = *text;
  std::size_t start = 0;
  if (side != Trim::Right) {
    auto skipped = skip_leading_space(vm, view);
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    start = *skipped;
  }
  std::size_t end = view.size();
  if (side != Trim::Left) {
    auto content = end_of_content(vm, view, start);
    if (!content) return std::unexpected(std::move(content.error()));
    end = *content;
  }
  return lift_fault(alloc_string(vm.heap, view.substr(start, end - start)));
}

// Full Unicode case mapping in the root locale, so that neither the process's locale nor its
// language rules (Turkish dotted i) change the answer. ICU counts lengths in 32-bit integers;
// a result that does not fit is as long as no string may be.
using CaseMapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// A long text is mapped a piece at a time so that an interrupt is seen between pieces.
constexpr std::size_t kCasePiece = std::size_t{1} << 18;

// Whether a piece may end before byte i. The one mapping of the root locale that looks at its
// neighbours, a final sigma, looks past case-ignorable characters only; two ASCII characters that
// are not case-ignorable stop that look on both sides, so the cut changes nothing.
bool is_case_cut(std::string_view text, std::size_t i) {
  auto plain = [](unsigned char c) {
    return c < 0x80 && c != '\'' && c != '.' && c != ':' && c != '^' && c != '`';
  };
  return plain(static_cast<unsigned char>(text[i - 1])) &&
         plain(static_cast<unsigned char>(text[i]));
}

NativeResult map_case(Vm& vm, const Value* args, CaseMapFn fn) {
  auto text = expect_string(vm, args[0]);
  if (!text) return std::unexpected(std::move(text.error()));
  if (text->size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(to_vm_error(ValueFault::StringTooLong));
  }
  static const UCaseMap* const root = [] {
    UErrorCode status = U_ZERO_ERROR;
    return static_cast<const UCaseMap*>(ucasemap_open("", 0, &status));
  }();
  if (root == nullptr) return std::unexpected(VmError::value_error("case mapping is unavailable"));

  const std::string_view all = *text;
  std::string out;
  out.reserve(all.size());
  std::size_t from = 0;
  while (from < all.size()) {
    std::size_t to = all.size();
    if (to - from > kCasePiece) {
      to = from + kCasePiece;
      while (to < all.size() && !is_case_cut(all, to))
        ++to;
    }
    const std::string_view piece = all.substr(from, to - from);
    const auto length = static_cast<int32_t>(piece.size());
    const std::size_t at = out.size();
    // Most mappings keep the length; the first call reports the exact size when they do not.
    out.resize(at + piece.size());
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = fn(root, out.data() + at, length, piece.data(), length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && needed > 0) {
      if (at + static_cast<std::size_t>(needed) > SmallString::kMaxSize) {
        return std::unexpected(to_vm_error(ValueFault::StringTooLong));
      }
      out.resize(at + static_cast<std::size_t>(needed));
      status = U_ZERO_ERROR;
      needed = fn(root, out.data() + at, needed, piece.data(), length, &status);
    }
    if (status == U_INDEX_OUTOFBOUNDS_ERROR || status == U_BUFFER_OVERFLOW_ERROR) {
      return std::unexpected(to_vm_error(ValueFault::StringTooLong));
    }
    if (U_FAILURE(status)) return std::unexpected(VmError::value_error(u_errorName(status)));
    out.resize(at + static_cast<std::size_t>(needed));
    if (out.size() > SmallString::kMaxSize) {
      return std::unexpected(to_vm_error(ValueFault::StringTooLong));
    }
    from = to;
    if (from < all.size()) {
      // A piece is far more work than a step: every piece asks.
      poll_interrupt_after(vm, 1);
      if (auto stop = count_native_step(vm)) return std::unexpected(std::move(*stop));
    }
  }
  return string_result(vm, std::move(out));
}

enum class Affix : std::uint8_t { Prefix, Suffix };

NativeResult test_affix(Vm& vm, const Value* args, Affix affix_kind) {
  auto text = expect_string(vm, args[0]);
  if (!text) return std::unexpected(std::move(text.error()));
  auto affix = expect_string(vm, args[1]);
  if (!affix) return std::unexpected(std::move(affix.error()));
  const std::string_view view = *text;
  return Value::from_bool(affix_kind == Affix::Prefix ? view.starts_with(*affix)
                                                      : view.ends_with(*affix));
}

} // namespace

NativeResult builtin_str(Vm& vm, const Value* args, std::size_t argc) {
  TextBuilder builder;
  const PrintEnv env = print_env(vm);
  for (std::size_t i = 0; i < argc; ++i) {
    if (auto failed = builder.append_display(env, args[i])) {
      return std::unexpected(std::move(*failed));
    }
  }
  return builder.result(vm);
}

NativeResult builtin_pr_str(Vm& vm, const Value* args, std::size_t argc) {
  TextBuilder builder;
  const PrintEnv env = print_env(vm);
  if (auto failed = builder.append_printed(
          [&](std::string& out) { return append_readable(env, args[0], out); })) {
    return std::unexpected(std::move(*failed));
  }
  return builder.result(vm);
}

// %s, %d and %f all insert the next argument's display form; the letter only marks the place.
NativeResult builtin_format(Vm& vm, const Value* args, std::size_t argc) {
  auto template_text = expect_string(vm, args[0]);
  if (!template_text) return std::unexpected(std::move(template_text.error()));
  const std::string_view t = *template_text;
  const PrintEnv env = print_env(vm);
  TextBuilder builder;
  std::size_t next_arg = 1;
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t percent = t.find('%', i);
    // A '%' that ends the template is copied as written.
    const std::size_t end =
        percent == std::string_view::npos || percent + 1 == t.size() ? t.size() : percent;
    if (auto failed = builder.append(t.substr(i, end - i))) {
      return std::unexpected(std::move(*failed));
    }
    if (end == t.size()) break;
    std::optional<VmError> failed;
    const char directive = t[percent + 1];
    if (directive == 's' || directive == 'd' || directive == 'f') {
      if (next_arg < argc) failed = builder.append_display(env, args[next_arg++]);
      i = percent + 2;
    } else if (directive == '%') {
      failed = builder.append("%");
      i = percent + 2;
    } else {
      // Copied as written, with whatever character follows (a lead byte's continuation bytes
      // follow on the next round).
      failed = builder.append("%");
      i = percent + 1;
    }
    if (failed) return std::unexpected(std::move(*failed));
  }
  return builder.result(vm);
}

NativeResult builtin_subs(Vm& vm, const Value* args, std::size_t argc) {
  // Read in place, not held: alloc_string copies the piece before it allocates anything.
  const SmallString* checked = string_text(vm.heap, args[0]);
  if (checked == nullptr) return type_error("subs requires a string");
  if (!args[1].is_int()) return type_error("start must be integer");
  if (args[1].as.integer < 0) return type_error("start must be non-negative");
  std::optional<std::int64_t> end_index;
  if (argc >= 3) {
    if (!args[2].is_int()) return type_error("end must be integer");
    if (args[2].as.integer < 0) return type_error("end must be non-negative");
    end_index = args[2].as.integer;
  }
  const std::string_view text = checked->view();
  const std::size_t length = checked->scalar_count();
  const std::size_t start =
      std::min(static_cast<std::uint64_t>(args[1].as.integer), static_cast<std::uint64_t>(length));
  const std::size_t end = end_index ? std::min(static_cast<std::uint64_t>(*end_index),
                                               static_cast<std::uint64_t>(length))
                                    : length;
  if (start >= end) return string_result(vm, std::string());
  const std::size_t from = checked->offset_of_scalar(start);
  const std::size_t to = checked->offset_of_scalar(end);
  return lift_fault(alloc_string(vm.heap, text.substr(from, to - from)));
}

NativeResult builtin_string_length(Vm& vm, const Value* args, std::size_t argc) {
  const SmallString* text = string_text(vm.heap, args[0]);
  if (text == nullptr) return type_error("string-length requires a string");
  return Value::from_int(static_cast<std::int64_t>(text->scalar_count()));
}

// Pieces between non-overlapping occurrences of the separator, empty pieces kept. An empty
// separator occurs at every character boundary, both ends included.
NativeResult builtin_split(Vm& vm, const Value* args, std::size_t argc) {
  auto text = expect_string(vm, args[0]);
  if (!text) return std::unexpected(std::move(text.error()));
  auto sep = expect_string(vm, args[1]);
  if (!sep) return std::unexpected(std::move(sep.error()));
  const std::string_view s = *text;
  // The new strings are held only here until the vector holds them.
  NativeCallScope no_collection(vm.heap);
  ValueVector pieces;
  // Cut into characters, an ASCII text is a run of the few canonical one-character strings:
  // each is asked of the heap once per call. Nothing collects before the vector holds them.
  Value ascii[128] = {};
  // The pieces go to the vector a chunk's worth at a time. A long text splits into millions of
  // pieces: the walk is interruptible like a builtin's loop, its steps counted per batch.
  Value batch[32];
  std::uint32_t held = 0;
  auto flush = [&]() -> std::optional<VmError> {
    if (auto stop = count_native_steps(vm, held)) return stop;
    pieces.append_mut(batch, held);
    held = 0;
    return std::nullopt;
  };
  auto push = [&](std::string_view piece) -> std::optional<VmError> {
    const bool one_ascii = piece.size() == 1 && static_cast<unsigned char>(piece[0]) < 0x80;
    if (one_ascii && ascii[static_cast<unsigned char>(piece[0])].is_object()) {
      batch[held] = ascii[static_cast<unsigned char>(piece[0])];
    } else {
      Guarded<Value> made = alloc_string(vm.heap, piece);
      if (!made) return to_vm_error(made.error());
      if (one_ascii) ascii[static_cast<unsigned char>(piece[0])] = *made;
      batch[held] = *made;
    }
    if (++held == std::size(batch)) return flush();
    return std::nullopt;
  };
  if (sep->empty()) {
    if (auto failed = push({})) return std::unexpected(std::move(*failed));
    for (std::size_t i = 0; i < s.size();) {
      // A character already met is its canonical string, without a decode or a slice.
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80 && ascii[c].is_object()) {
        batch[held] = ascii[c];
        ++i;
        if (++held == std::size(batch)) {
          if (auto failed = flush()) return std::unexpected(std::move(*failed));
        }
        continue;
      }
      const std::size_t length = utf8_decode(s, i).length;
      if (auto failed = push(s.substr(i, length))) return std::unexpected(std::move(*failed));
      i += length;
    }
    if (auto failed = push({})) return std::unexpected(std::move(*failed));
  } else {
    std::size_t from = 0;
    for (;;) {
      const std::size_t at = s.find(*sep, from);
      const std::size_t end = at == std::string_view::npos ? s.size() : at;
      if (auto failed = push(s.substr(from, end - from))) {
        return std::unexpected(std::move(*failed));
      }
      if (at == std::string_view::npos) break;
      from = at + sep->size();
    }
  }
  if (auto failed = flush()) return std::unexpected(std::move(*failed));
  return alloc_seq_object(vm.heap, std::move(pieces), true);
}

NativeResult builtin_join(Vm& vm, const Value* args, std::size_t argc) {
  auto sep = expect_string(vm, args[0]);
  if (!sep) return std::unexpected(std::move(sep.error()));
  if (args[1].is_nil()) return string_result(vm, std::string());
  const SeqObject* seq = arg_as<SeqObject>(vm.heap, args[1]);
  if (seq == nullptr) return type_error("join requires a sequence");
  const ValueVector items = seq->items;
  const PrintEnv env = print_env(vm);
  TextBuilder builder;
  const std::string_view between = *sep;
  std::uint32_t steps = 0;
  bool first = true;
  for (const Value& item : items) {
    if (++steps == 32) {
      if (auto stop = count_native_steps(vm, steps)) return std::unexpected(std::move(*stop));
      steps = 0;
    }
    if (!first && !between.empty()) {
      if (auto failed = builder.append(between)) return std::unexpected(std::move(*failed));
    }
    first = false;
    if (auto failed = builder.append_display(env, item)) {
      return std::unexpected(std::move(*failed));
    }
  }
  if (auto stop = count_native_steps(vm, steps)) return std::unexpected(std::move(*stop));
  return builder.result(vm);
}

NativeResult builtin_trim(Vm& vm, const Value* args, std::size_t argc) {
  return trim_text(vm, args, Trim::Both);
}

NativeResult builtin_triml(Vm& vm, const Value* args, std::size_t argc) {
  return trim_text(vm, args, Trim::Left);
}

NativeResult builtin_trimr(Vm& vm, const Value* args, std::size_t argc) {
  return trim_text(vm, args, Trim::Right);
}

NativeResult builtin_upper_case(Vm& vm, const Value* args, std::size_t argc) {
  return map_case(vm, args, ucasemap_utf8ToUpper);
}

NativeResult builtin_lower_case(Vm& vm, const Value* args, std::size_t argc) {
  return map_case(vm, args, ucasemap_utf8ToLower);
}

NativeResult builtin_starts_with(Vm& vm, const Value* args, std::size_t argc) {
  return test_affix(vm, args, Affix::Prefix);
}

NativeResult builtin_ends_with(Vm& vm, const Value* args, std::size_t argc) {
  return test_affix(vm, args, Affix::Suffix);
}

} // namespace quorvex
