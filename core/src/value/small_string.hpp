// The text of a string object: UTF-8 bytes, immutable once made.
//
// Up to 11 bytes live inline in the 16-byte record; longer text lives in one heap block with a
// reference count, shared by every copy (copying a string object's payload for an update costs a
// count increment, not a byte copy). The count is not atomic: a string belongs to one machine,
// and a machine runs on one thread. The form depends on the byte length only and never shows in
// behaviour.
//
// Builtins read text by character position (nth, subs, count), and a program that cuts a long text
// piece by piece would walk it from the start on every cut. So a block also remembers, once first
// asked, its character count (decode steps, see util/utf8.hpp); a text whose every character is
// one byte (ASCII) then finds a position by arithmetic. A longer text with wider characters gets,
// on its first positional read, a table of the byte offset of every kIndexStride-th character,
// kept with the block: a position costs at most kIndexStride - 1 decode steps from there. Inline
// text is short enough to walk. Neither the count nor the table shows in behaviour; both are
// made by a read of an immutable text, so they belong to the shared block, not to one copy.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "util/stretched_copy.hpp"
#include "util/utf8.hpp"
#include "value/fault.hpp"

namespace quorvex {

class SmallString {
public:
  static constexpr std::size_t kInlineMax = 11;
  // Lengths are signed 32-bit counts wherever text crosses a boundary; longer text is refused.
  static constexpr std::size_t kMaxSize = 0x7FFFFFFF;
  // Characters between two entries of a long text's offset table; a text of at most this many
  // characters never gets one.
  static constexpr std::size_t kIndexStride = 32;

  SmallString() noexcept = default;

  // A copy of `text`; StringTooLong beyond kMaxSize.
  static Guarded<SmallString> from(std::string_view text);
  // The same, a very long text copied a stretch at a time with `stop` asked in between
  // (copy_in_stretches); one it stops is given back and answers Interrupted. Inline for short
  // text: a substring or a word cut out of a line is most of what programs make.
  static Guarded<SmallString> from(std::string_view text, StopAsker stop, const void* context) {
    if (text.size() > kInlineMax) return from_block(text, stop, context);
    SmallString s;
    if (!text.empty()) std::memcpy(s.bytes_, text.data(), text.size());
    s.len_ = static_cast<std::uint32_t>(text.size());
    return s;
  }

  SmallString(const SmallString& other) noexcept : len_(other.len_) {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    if (!is_inline()) ++block()->refs;
  }
  SmallString(SmallString&& other) noexcept : len_(other.len_) {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.len_ = 0;
  }
  SmallString& operator=(const SmallString& other) noexcept {
    SmallString copy(other);
    swap(copy);
    return *this;
  }
  SmallString& operator=(SmallString&& other) noexcept {
    SmallString moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~SmallString() { release(); }

  void swap(SmallString& other) noexcept {
    unsigned char tmp[sizeof bytes_];
    std::memcpy(tmp, bytes_, sizeof bytes_);
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    std::memcpy(other.bytes_, tmp, sizeof bytes_);
    std::swap(len_, other.len_);
  }

  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  bool is_inline() const noexcept { return len_ <= kInlineMax; }
  const char* data() const noexcept {
    return is_inline() ? reinterpret_cast<const char*>(bytes_) : block()->text();
  }
  std::string_view view() const noexcept { return {data(), len_}; }

  // The number of decode steps over the text: its character count when it is valid UTF-8
  // (utf8_count_scalars). Counted once per block.
  std::size_t scalar_count() const noexcept;
  // Byte offset where character `n` (from 0) starts; size() when n equals the count, and
  // kUtf8NoOffset past it (utf8_offset_of_scalar). Inline for a block already counted as all
  // one-byte characters: a text cut piece by piece asks for two offsets per piece.
  std::size_t offset_of_scalar(std::size_t n) const noexcept {
    if (!is_inline() && block()->scalars == len_ && n <= len_) return n;
    return offset_of_scalar_walked(n);
  }
  // Whether the block holds an offset table (tests look at the threshold).
  bool has_offset_index() const noexcept { return !is_inline() && block()->index != nullptr; }

  // Copies the text to `to`, where `room` bytes are writable. Inline text with room for all its
  // record's bytes is copied as that fixed-size record, without a call: joining pieces of a few
  // bytes each copies millions of them.
  void copy_to(char* to, std::size_t room) const noexcept {
    if (is_inline() && room >= sizeof bytes_) {
      std::memcpy(to, bytes_, sizeof bytes_);
    } else {
      std::memcpy(to, data(), len_);
    }
  }

  // Whether both hold the same shared block (false for inline text).
  bool shares_buffer_with(const SmallString& other) const noexcept {
    return !is_inline() && !other.is_inline() && block() == other.block();
  }

  friend bool operator==(const SmallString& a, const SmallString& b) noexcept {
    if (a.len_ != b.len_) return false;
    if (a.is_inline()) return inline_equal(a, b);
    return a.block() == b.block() || std::memcmp(a.block()->text(), b.block()->text(), a.len_) == 0;
  }

private:
  static constexpr std::uint32_t kUncounted = 0xFFFFFFFF; // above kMaxSize: never a count

  struct Block {
    std::size_t refs;
    std::uint32_t scalars = kUncounted;
    // Entry j: the byte offset of character j * kIndexStride; made on the first positional read
    // of a text of more than kIndexStride characters that are not all one byte wide.
    std::uint32_t* index = nullptr;
    char* text() { return reinterpret_cast<char*>(this + 1); }
  };
  static std::size_t index_entries(std::size_t scalars) {
    return (scalars + kIndexStride - 1) / kIndexStride;
  }
  static Guarded<SmallString> from_block(std::string_view text, StopAsker stop,
                                         const void* context);
  std::size_t block_scalars() const noexcept;
  std::size_t offset_of_scalar_walked(std::size_t n) const noexcept;
  const std::uint32_t* block_index() const noexcept;

  Block* block() const noexcept {
    Block* b;
    std::memcpy(&b, bytes_, sizeof b);
    return b;
  }
  void release() noexcept;

  // Two inline texts of one length: their bytes as two words, those past the length masked off
  // (a moved-from text keeps stale bytes there), rather than a call to memcmp for a few bytes.
  static bool inline_equal(const SmallString& a, const SmallString& b) noexcept {
    if constexpr (std::endian::native != std::endian::little) {
      return std::memcmp(a.bytes_, b.bytes_, a.len_) == 0;
    } else {
      std::uint64_t a0, b0;
      std::uint32_t a1, b1;
      std::memcpy(&a0, a.bytes_, 8);
      std::memcpy(&b0, b.bytes_, 8);
      std::memcpy(&a1, a.bytes_ + 8, 4);
      std::memcpy(&b1, b.bytes_ + 8, 4);
      const std::uint32_t n = a.len_;
      const std::uint64_t m0 = n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
      const std::uint32_t m1 = n <= 8 ? 0u : (std::uint32_t{1} << (8 * (n - 8))) - 1;
      return ((a0 ^ b0) & m0) == 0 && ((a1 ^ b1) & m1) == 0;
    }
  }

  // Inline bytes, or (len_ > kInlineMax) the block pointer in the first eight bytes.
  alignas(8) unsigned char bytes_[12] = {};
  std::uint32_t len_ = 0;
};

static_assert(sizeof(SmallString) == 16);

// Byte equality of two texts, lengths first.
inline bool small_string_eq(const SmallString& a, const SmallString& b) {
  return a == b;
}

} // namespace quorvex
