/*
 * Holds the out-of-line helpers that builtin handlers share. They read a string argument as held
 * text, wrap a value vector in a new list or vector object, cut text into one-character strings,
 * test set membership by the language's equality, and turn map entries into pair vectors. The set
 * and map walks count a native step per element and return the machine's stop error unchanged.
 */
#include "vm/natives/support.hpp"

#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "util/utf8.hpp"
#include "value/equality.hpp"
#include "value/keys.hpp"
#include "value/strings.hpp"
#include "vm/vm.hpp"

namespace quorvex {

std::optional<HeldText> hold_string(const Heap& heap, const Value& v) {
  const SmallString* text = string_text(heap, v);
  if (text == nullptr) return std::nullopt;
  return HeldText(*text);
}

std::expected<HeldText, VmError> expect_string(const Vm& vm, const Value& v) {
  std::optional<HeldText> text = hold_string(vm.heap, v);
  if (!text) return type_error("expected a string");
  return std::move(*text);
}

Value alloc_seq_object(Heap& heap, ValueVector items, bool is_vector) {
  return Value::object(heap_alloc_seq(heap, std::move(items), is_vector));
}

Guarded<void> append_string_chars(Heap& heap, std::string_view text, std::uint64_t skip,
                                  ValueVector& out) {
  std::uint64_t skipped = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = utf8_decode(text, pos).length;
    // Skipped characters are decoded only for their length. A skip past the end appends nothing:
    // skip 5 over "abc" leaves out unchanged.
    if (skipped < skip) {
      ++skipped;
    } else {
      Guarded<Value> ch = alloc_string_from_slice(heap, text.data() + pos, length);
      if (!ch) return std::unexpected(ch.error());
      out.push_back_mut(*ch);
    }
    pos += length;
  }
  return {};
}

std::expected<bool, VmError> set_find_equal(Vm& vm, ValueSet set, const Value& v) {
  if (std::optional<bool> found =
          lookup_equal_forms(vm.heap, v, [&](const Value& key) { return set.contains(key); }))
    return *found;
  // The scan is reached only when the lookups cannot decide, for a float not found directly or for
  // a collection.
  for (const Value& element : set) {
    if (auto stop = count_native_step(vm)) return std::unexpected(std::move(*stop));
    Guarded<bool> same = values_equal(vm.heap, element, v);
    if (!same) return std::unexpected(to_vm_error(same.error()));
    if (*same) return true;
  }
  return false;
}

std::expected<ValueVector, VmError> map_entry_vectors(Vm& vm, ValueMap map) {
  ValueVector pairs;
  for (const auto& entry : map) {
    if (auto stop = count_native_step(vm)) return std::unexpected(std::move(*stop));
    const Value pair[2] = {entry.first, entry.second};
    // Passing true makes each pair a vector rather than a list.
    pairs.push_back_mut(alloc_seq_object(vm.heap, ValueVector::from_range(pair, pair + 2), true));
  }
  return pairs;
}

} // namespace quorvex
