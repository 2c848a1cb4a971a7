// String objects: how they come into existence and how their text is read.
//
// Strings are not hash-consed when made: two evaluations that build "ab" give two objects, equal
// under values_equal. A string becomes the canonical object for its text only when it is used as
// a map key or set element (canonical_key): the string itself when no live string of that text
// is canonical yet, without a copy. The exception is a string of one ASCII character:
// programs that walk text make one per character, so every allocation of one answers the
// canonical object for it (Heap::ascii_strings), made once while it lives. Nothing a program can
// see tells the two ways apart: strings are immutable and compared by content. Texts longer than a signed 32-bit byte count are
// refused with StringTooLong.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "value/fault.hpp"
#include "value/heap.hpp"

namespace quorvex {

// The canonical string of one ASCII character while it lives (Heap::ascii_strings), else none.
// Never allocates.
inline std::optional<Value> live_ascii_string(const Heap& h, unsigned char c) {
  if (c >= 0x80) return std::nullopt;
  const HeapKey known = h.ascii_strings[c];
  const HeapEntry* e = heap_entry(h, known);
  if (e == nullptr || !e->cached_hash) return std::nullopt;
  const StringObject* s = e->object.get_if<StringObject>();
  if (s == nullptr || s->text.size() != 1 || s->text.data()[0] != static_cast<char>(c))
    return std::nullopt;
  return Value::object(known);
}

// A new String object holding a copy of `text`; may collect first (heap_alloc).
Guarded<Value> alloc_string(Heap& h, std::string_view text);
// The same, from a slice of existing text (substrings, single characters).
Guarded<Value> alloc_string_from_slice(Heap& h, const char* bytes, std::size_t length);
// The same, from an owned text (the machine's own code and the builtins).
Guarded<Value> alloc_string_owned(Heap& h, std::string&& text);
// The same, the entry used by the host layer.
Guarded<Value> make_string_value(Heap& h, std::string&& text);
// A string literal of a compilation: inserted into the staging heap without a collection check.
Guarded<Value> stage_string_object(Heap& staging, std::string_view text);

// The text of a live String object, else nullptr. Valid until the next allocation.
inline const SmallString* string_text(const Heap& h, const Value& v) {
  const StringObject* s = heap_get_as<StringObject>(h, v);
  return s != nullptr ? &s->text : nullptr;
}
inline std::optional<std::string_view> string_view_of(const Heap& h, const Value& v) {
  const SmallString* t = string_text(h, v);
  if (t == nullptr) return std::nullopt;
  return t->view();
}

} // namespace quorvex
