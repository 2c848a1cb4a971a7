// A map from interned ids to 32-bit numbers in one flat array: open addressing with linear
// probing, at most half full. A machine's table of global positions lives here rather than in a
// node-based map because a machine is copied whole (every Engine() with the prelude): a copy of
// this map is one allocation, not one per name. Entries are only added; id 0, which the interner
// never issues, marks an empty entry.
//
// The operations are the few of std::unordered_map its users need: find (nullptr when absent,
// which is also end()), emplace, at, contains, size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/internal_error.hpp"

namespace quorvex {

class IdMap {
public:
  struct Entry {
    std::uint32_t first = 0; // the id; 0 while empty
    std::uint32_t second = 0;
  };
  using iterator = Entry*;
  using const_iterator = const Entry*;

  const Entry* find(std::uint32_t id) const {
    if (id == 0 || entries_.empty()) return nullptr;
    const std::size_t mask = entries_.size() - 1;
    for (std::size_t i = home(id) & mask;; i = (i + 1) & mask) {
      const Entry& e = entries_[i];
      if (e.first == id) return &e;
      if (e.first == 0) return nullptr;
    }
  }
  Entry* find(std::uint32_t id) {
    return const_cast<Entry*>(static_cast<const IdMap*>(this)->find(id));
  }
  static constexpr Entry* end() { return nullptr; }

  bool contains(std::uint32_t id) const { return find(id) != nullptr; }

  std::uint32_t at(std::uint32_t id) const {
    const Entry* e = find(id);
    if (e == nullptr) throw std::out_of_range("IdMap::at");
    return e->second;
  }

  // Adds id -> value unless id is there already; answers the entry and whether it was added.
  std::pair<Entry*, bool> emplace(std::uint32_t id, std::uint32_t value) {
    if (id == 0) throw InternalError("id 0 in an id map");
    if (Entry* e = find(id)) return {e, false};
    if (2 * (count_ + 1) > entries_.size()) grow();
    Entry* e = slot_for(id);
    *e = Entry{id, value};
    ++count_;
    return {e, true};
  }

  std::size_t size() const { return count_; }

private:
  static std::size_t home(std::uint32_t id) {
    return static_cast<std::size_t>((std::uint64_t{id} * 0x9E3779B97F4A7C15ull) >> 32);
  }
  // The empty entry where `id` goes; the table has room.
  Entry* slot_for(std::uint32_t id) {
    const std::size_t mask = entries_.size() - 1;
    std::size_t i = home(id) & mask;
    while (entries_[i].first != 0)
      i = (i + 1) & mask;
    return &entries_[i];
  }
  // The larger table is made before the old one is let go: out of memory, nothing is lost.
  void grow() {
    std::vector<Entry> old(entries_.empty() ? 64 : 2 * entries_.size());
    entries_.swap(old);
    for (const Entry& e : old) {
      if (e.first != 0) *slot_for(e.first) = e;
    }
  }

  std::vector<Entry> entries_; // power-of-two size, at most half full
  std::size_t count_ = 0;
};

} // namespace quorvex
