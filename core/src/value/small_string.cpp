#include "value/small_string.hpp"

#include <new>

#include "util/storage_account.hpp"

namespace quorvex {

Guarded<SmallString> SmallString::from(std::string_view text) {
  return from(text, nullptr, nullptr);
}

Guarded<SmallString> SmallString::from(std::string_view text, StopAsker stop,
                                       const void* context) {
  if (text.size() > kMaxSize) return std::unexpected(ValueFault::StringTooLong);
  SmallString s;
  if (text.size() <= kInlineMax) {
    if (!text.empty()) std::memcpy(s.bytes_, text.data(), text.size());
    s.len_ = static_cast<std::uint32_t>(text.size());
    return s;
  }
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

void SmallString::release() noexcept {
  if (is_inline()) return;
  Block* b = block();
  if (--b->refs == 0) {
    b->~Block();
    storage_free(b, sizeof(Block) + len_);
  }
  len_ = 0;
}

} // namespace quorvex
