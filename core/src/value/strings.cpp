#include "value/strings.hpp"

#include "value/hash_cons.hpp"

namespace quorvex {

namespace {

bool walk_must_stop(const void* heap) {
  return poll_walk_monitor(*static_cast<const Heap*>(heap));
}

// The canonical string of one ASCII character, kept in the heap's table.
Value ascii_string(Heap& h, unsigned char c) {
  if (std::optional<Value> known = live_ascii_string(h, c)) return *known;
  collect_if_due(h);
  const char text[1] = {static_cast<char>(c)};
  Guarded<SmallString> s = SmallString::from(std::string_view(text, 1));
  const HeapKey k = intern_string(h, std::move(*s)); // inline text: from() cannot fail
  h.ascii_strings[c] = k;
  return Value::object(k);
}

} // namespace

Guarded<Value> alloc_string(Heap& h, std::string_view text) {
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80)
    return ascii_string(h, static_cast<unsigned char>(text[0]));
  // A very long text is copied with the walk monitor asked between stretches, as long walks over
  // data ask it: Ctrl-C ends a builtin that copies a gigabyte within a fraction of a second.
  Guarded<SmallString> s = SmallString::from(text, walk_must_stop, &h);
  if (!s) return std::unexpected(s.error());
  return Value::object(heap_alloc(h, HeapObject(StringObject{std::move(*s)})));
}

Guarded<Value> alloc_string_from_slice(Heap& h, const char* bytes, std::size_t length) {
  return alloc_string(h, std::string_view(bytes, length));
}

Guarded<Value> alloc_string_owned(Heap& h, std::string&& text) {
  const std::string owned = std::move(text);
  return alloc_string(h, owned);
}

Guarded<Value> make_string_value(Heap& h, std::string&& text) {
  return alloc_string_owned(h, std::move(text));
}

Guarded<Value> stage_string_object(Heap& staging, std::string_view text) {
  Guarded<SmallString> s = SmallString::from(text);
  if (!s) return std::unexpected(s.error());
  return Value::object(heap_insert(staging, HeapObject(StringObject{std::move(*s)})));
}

} // namespace quorvex
