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

// A string object holding `text`, moved straight into the vacant slot at the head of the free list
// when no collection is due: a sweep leaves an empty string in every dead slot but a sequence's,
// so the slot mostly needs its text replaced, not its kind changed, and no HeapObject passes by
// value on the way. Substrings and the pieces of a split pay this per piece.
Value insert_string(Heap& h, SmallString&& text) {
  if (collection_due(h) || h.free_head >= h.slots.size())
    return Value::object(heap_alloc(h, HeapObject(StringObject{std::move(text)})));
  const std::uint32_t index = h.free_head;
  HeapSlot& s = h.slots[index];
  if (StringObject* vacant = s.entry.object.get_if<StringObject>()) {
    vacant->text = std::move(text);
  } else {
    s.entry.object.emplace<StringObject>(std::move(text));
  }
  return Value::object(claim_free_head(h, s, index));
}

} // namespace

Guarded<Value> alloc_string(Heap& h, std::string_view text) {
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80)
    return ascii_string(h, static_cast<unsigned char>(text[0]));
  // A very long text is copied with the walk monitor asked between stretches, as long walks over
  // data ask it: Ctrl-C ends a builtin that copies a gigabyte within a fraction of a second.
  // The copy is made before the slot is taken: `text` may lie in the slot table.
  Guarded<SmallString> s = SmallString::from(text, walk_must_stop, &h);
  if (!s) return std::unexpected(s.error());
  return insert_string(h, std::move(*s));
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
