#include "value/keys.hpp"

#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "value/hash_cons.hpp"

namespace quorvex {

namespace {

// Roots the contents of a collection that is not (necessarily) in the heap, but only when a
// collection could actually happen: rooting costs a pass over the contents.
void root_map_if_due(Heap& h, RootScope& scope, const ValueMap& map) {
  if (!collection_due(h)) return;
  for (const auto& entry : map) {
    scope.add(entry.first);
    scope.add(entry.second);
  }
}

void root_set_if_due(Heap& h, RootScope& scope, const ValueSet& set) {
  if (!collection_due(h)) return;
  for (const Value& v : set)
    scope.add(v);
}

// find_canonical_key of a value that needs_canonical_copy says is not canonical.
Guarded<std::optional<Value>> find_canonical_twin(const Heap& h, Value v) {
  using Found = std::optional<Value>;
  Guarded<std::optional<HeapKey>> k = find_copy_of(h, v.as.key);
  if (!k) return std::unexpected(k.error());
  if (!*k) return Found();
  return Found(Value::object(**k));
}

} // namespace

Guarded<Value> canonical_twin(Heap& h, Value v) {
  Guarded<HeapKey> k = intern_copy_of(h, v.as.key);
  if (!k) return std::unexpected(k.error());
  return Value::object(*k);
}

Guarded<std::optional<Value>> find_canonical_key(const Heap& h, Value v) {
  if (!needs_canonical_copy(h, v)) return std::optional<Value>(v);
  return find_canonical_twin(h, v);
}

Guarded<std::optional<Value>> map_lookup_object_key(const Heap& h, const ValueMap& map,
                                                    Value key) {
  using Found = std::optional<Value>;
  if (needs_canonical_copy(h, key)) {
    Guarded<Found> c = find_canonical_twin(h, key);
    if (!c) return std::unexpected(c.error());
    if (!*c) return Found();
    key = **c;
  }
  const Value* v = map.find(key);
  return v != nullptr ? Found(*v) : Found();
}

Guarded<bool> set_contains(const Heap& h, const ValueSet& set, Value element) {
  if (set.empty()) return false;
  if (needs_canonical_copy(h, element)) {
    Guarded<std::optional<Value>> c = find_canonical_twin(h, element);
    if (!c) return std::unexpected(c.error());
    if (!*c) return false;
    element = **c;
  }
  return set.contains(element);
}

Guarded<ValueMap> map_insert_value(Heap& h, const ValueMap& map, Value key, Value value) {
  RootScope scope(h);
  if (needs_canonical_copy(h, key)) {
    scope.add(value);
    root_map_if_due(h, scope, map);
  }
  Guarded<Value> k = canonical_key(h, key);
  if (!k) return std::unexpected(k.error());
  return map.insert(*k, value);
}

Guarded<ValueMap> map_remove_value(const Heap& h, const ValueMap& map, Value key) {
  if (map.empty()) return map;
  Guarded<std::optional<Value>> c = find_canonical_key(h, key);
  if (!c) return std::unexpected(c.error());
  if (!*c || !map.contains(**c)) return map;
  return map.erase(**c);
}

Guarded<ValueSet> set_insert_value(Heap& h, const ValueSet& set, Value element) {
  RootScope scope(h);
  if (needs_canonical_copy(h, element)) root_set_if_due(h, scope, set);
  Guarded<Value> k = canonical_key(h, element);
  if (!k) return std::unexpected(k.error());
  return set.insert(*k);
}

Guarded<ValueSet> set_remove_value(const Heap& h, const ValueSet& set, Value element) {
  if (set.empty()) return set;
  Guarded<std::optional<Value>> c = find_canonical_key(h, element);
  if (!c) return std::unexpected(c.error());
  if (!*c || !set.contains(**c)) return set;
  return set.erase(**c);
}

// The builders canonicalize every key first and then build in one pass (from_moved): a small
// map or set is made flat with one allocation, a larger one node by node at its final size.

Guarded<ValueSet> build_set_from_values(Heap& h, std::span<const Value> values) {
  RootScope scope(h);
  scope.add(values);
  std::vector<Value> elements;
  elements.reserve(values.size());
  // `(apply hash-set ...)` builds from millions of arguments: the loop stops at an interrupt.
  for (const Value& v : values) {
    if (walk_interrupted(h)) return std::unexpected(ValueFault::Interrupted);
    Guarded<Value> k = canonical_key(h, v);
    if (!k) return std::unexpected(k.error());
    if (!(k->tag == v.tag && same_tag_payload_equal(*k, v))) scope.add(*k);
    elements.push_back(*k);
  }
  return ValueSet::from_moved(next_random_keys(), elements.data(), elements.size());
}

Guarded<ValueMap> build_map_from_pairs(Heap& h, std::span<const Value> pairs) {
  const std::size_t n = pairs.size() / 2;
  // A record's literal: few keys, each its own canonical form (keywords, numbers, literal
  // strings). Nothing is made before the map's node, so nothing needs rooting, and the entries
  // are built in place rather than cleared first.
  constexpr std::size_t kFlat = ValueMap::flat_max();
  bool canonical = n <= kFlat;
  for (std::size_t i = 0; canonical && i < n; ++i)
    canonical = !needs_canonical_copy(h, pairs[2 * i]);
  if (canonical) {
    using Entry = std::pair<Value, Value>;
    static_assert(std::is_trivially_destructible_v<Entry>);
    alignas(Entry) unsigned char storage[kFlat * sizeof(Entry)];
    Entry* entries = reinterpret_cast<Entry*>(storage);
    for (std::size_t i = 0; i < n; ++i)
      ::new (static_cast<void*>(entries + i)) Entry(pairs[2 * i], pairs[2 * i + 1]);
    return ValueMap::from_moved(next_random_keys(), std::launder(entries), n);
  }
  RootScope scope(h);
  scope.add(pairs);
  constexpr std::size_t kInline = 16;
  std::pair<Value, Value> inline_entries[kInline];
  std::vector<std::pair<Value, Value>> heap_entries;
  std::pair<Value, Value>* entries = inline_entries;
  if (n > kInline) {
    heap_entries.resize(n);
    entries = heap_entries.data();
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (walk_interrupted(h)) return std::unexpected(ValueFault::Interrupted);
    const Value key = pairs[2 * i];
    Guarded<Value> k = canonical_key(h, key);
    if (!k) return std::unexpected(k.error());
    if (!(k->tag == key.tag && same_tag_payload_equal(*k, key))) scope.add(*k);
    entries[i] = {*k, pairs[2 * i + 1]};
  }
  return ValueMap::from_moved(next_random_keys(), entries, n);
}

} // namespace quorvex
