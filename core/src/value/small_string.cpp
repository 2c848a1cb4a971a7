#include "value/small_string.hpp"

#include <new>

#include "util/storage_account.hpp"

namespace quorvex {

Guarded<SmallString> SmallString::from(std::string_view text) {
  return from(text, nullptr, nullptr);
}

Guarded<SmallString> SmallString::from_block(std::string_view text, StopAsker stop,
                                             const void* context) {
  if (text.size() > kMaxSize) return std::unexpected(ValueFault::StringTooLong);
  SmallString s;
  // The length, which says the bytes hold a block, is set only once the block exists: should the
  // allocation fail, `s` is still the empty text and its destructor has nothing to free.
  void* raw = storage_allocate(sizeof(Block) + text.size());
  Block* b = new (raw) Block{1};
  if (!copy_in_stretches(b->text(), text.data(), text.size(), stop, context)) {
    b->~Block();
    storage_free(b, sizeof(Block) + text.size());
    return std::unexpected(ValueFault::Interrupted);
  }
  std::memcpy(s.bytes_, &b, sizeof b);
  s.len_ = static_cast<std::uint32_t>(text.size());
  return s;
}

std::size_t SmallString::block_scalars() const noexcept {
  Block* b = block();
  if (b->scalars == kUncounted) b->scalars = static_cast<std::uint32_t>(utf8_count_scalars(view()));
  return b->scalars;
}

const std::uint32_t* SmallString::block_index() const noexcept {
  Block* b = block();
  if (b->index != nullptr) return b->index;
  const std::size_t entries = index_entries(block_scalars());
  // The table only saves time: when there is no memory for it the text is walked instead.
  void* raw = storage_allocate_nothrow(entries * sizeof(std::uint32_t));
  if (raw == nullptr) return nullptr;
  auto* index = static_cast<std::uint32_t*>(raw);
  const std::string_view text = view();
  std::size_t at = 0;
  for (std::size_t j = 0; j < entries; ++j) {
    index[j] = static_cast<std::uint32_t>(at);
    if (j + 1 < entries) at += utf8_offset_of_scalar(text.substr(at), kIndexStride);
  }
  b->index = index;
  return index;
}

std::size_t SmallString::scalar_count() const noexcept {
  return is_inline() ? utf8_count_scalars(view()) : block_scalars();
}

std::size_t SmallString::offset_of_scalar_walked(std::size_t n) const noexcept {
  if (is_inline()) return utf8_offset_of_scalar(view(), n);
  const std::size_t count = block_scalars();
  if (n >= count) return n == count ? len_ : kUtf8NoOffset;
  if (count == len_) return n; // every character is one byte
  if (count <= kIndexStride) return utf8_offset_of_scalar(view(), n);
  const std::uint32_t* index = block_index();
  if (index == nullptr) return utf8_offset_of_scalar(view(), n);
  const std::size_t base = index[n / kIndexStride];
  return base + utf8_offset_of_scalar(view().substr(base), n % kIndexStride);
}

void SmallString::release() noexcept {
  if (is_inline()) return;
  Block* b = block();
  if (--b->refs == 0) {
    if (b->index != nullptr) {
      const std::size_t bytes = index_entries(b->scalars) * sizeof(std::uint32_t);
      storage_free(b->index, bytes);
    }
    b->~Block();
    storage_free(b, sizeof(Block) + len_);
  }
  len_ = 0;
}

} // namespace quorvex
