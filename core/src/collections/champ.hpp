// The hash trie behind PHashMap and PHashSet: a CHAMP (compressed hash-array mapped prefix tree).
//
// Each node covers 5 bits of the 64-bit key hash. A node has two bitmaps over those 32 positions:
// `datamap` marks positions holding an entry inline, `nodemap` positions holding a child node.
// Entries come first in the node's allocation, children after, both packed in position order,
// so a node is exactly as large as its contents. Every entry stores its full hash: lookups
// compare hashes before keys, and pushing an entry one level down never rehashes it.
//
// Two entries whose full hashes are equal meet in a collision node, which holds any number of
// entries with one hash (and reuses `datamap` as its entry count). A key that is not equal to
// itself (a NaN) never matches, so inserting one adds an entry beside any others of its hash.
//
// Deletion keeps the trie canonical: a child left with a single entry is pulled up into its
// parent, so every non-root node holds at least two entries.
//
// Small collections. When the Hash policy gives keys a cheap position of their own and an exact
// match (FastKeys below), a collection of at most kFlatMax entries is one flat root node instead:
// its entries in insertion order, searched by the exact match without hashing. A flat node
// holds no hashes, only the header and the entries side by side: a search walks the keys in
// order, and the closer they sit the fewer cache lines a lookup in a record waits for (a
// separate run of per-entry fingerprints was tried, and the extra dependent load cost more than
// the shorter scan saved). It becomes a trie when an insertion would take it past kFlatMax, and
// a trie becomes flat again when a removal leaves it at kFlatMax or fewer. Every operation takes
// either form at any size, so a conversion that cannot get its memory may leave the other one.
//
// A search of a flat node may start from a hint: the position where its caller last found the
// same key. Records made alike hold a field at one position, so a caller that keeps a hint per
// key (the machine keeps them by a few bits of the key) finds the field with one compare
// instead of walking the keys before it, and touches the field's cache line alone. A wrong hint
// costs that one compare; the walk then runs as without it.
//
// Updates take the subtree reference they change and hand back its replacement. A node whose
// count is 1 (and that is reached only through such nodes) is updated in place; others are
// copied along the path. On an exception the subtree and the caller's reference are unchanged.
//
// Inert nodes. A walk that looks only for some entries (for_each_needed: the collector's, for
// entries that hold heap references) marks a node below which it found none, and later walks
// skip that node whole: a large map of numbers, and every version that shares its nodes, then
// costs a collection only the nodes on the paths that changed. The mark is a note about the
// node's contents and everything below it, so every change made in place clears it on each node
// of the path it takes (writable()); a node built or copied starts unmarked.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/hash.hpp"
#include "util/internal_error.hpp"
#include "util/storage_account.hpp"

namespace quorvex::champ_detail {

inline constexpr unsigned kBits = 5;
// Bitmap nodes sit at shifts 0, 5, ..., 60; a collision node may hang below the last of them.
inline constexpr unsigned kMaxDepth = 16;

inline unsigned fragment(std::uint64_t hash, unsigned shift) {
  return shift < 64 ? static_cast<unsigned>((hash >> shift) & 31u) : 0u;
}

// A position in a flat node to search first (see above); kNoHint tries none.
using FlatHint = std::uint8_t;
inline constexpr FlatHint kNoHint = 0xFF;

inline unsigned index_below(std::uint32_t map, std::uint32_t bit) {
  return static_cast<unsigned>(std::popcount(map & (bit - 1)));
}

template <class E> struct Slot {
  std::uint64_t hash;
  E entry;
};

struct NodeHeader {
  std::size_t rc = 1;
  std::uint32_t datamap = 0; // collision and flat nodes: number of entries
  std::uint32_t nodemap = 0;
  bool collision = false;
  bool flat = false; // the flat root of a small collection (see above)
  // Child pointers the block still has room for past the node's own, left by children removed
  // in place: the block is freed at the size it was made.
  std::uint8_t spare = 0;
  // for_each_needed found no entry here or below that it must see (see above).
  bool inert = false;
};
static_assert(sizeof(NodeHeader) == 24);

// A Hash policy whose keys have a cheap position and an exact match:
// - `position(keys, k)` is the 64-bit hash that places k in a trie under the collection's keys;
// - `exact_match(a, b)` answers what "equal positions under any keys and Eq(a, b)" would, without
//   computing a position. Such collections keep small sizes flat.
// Such a policy may also offer `find_exact(entries, count, k, key_of, hint)`: the index of the
// first entry that exact_match finds equal to k, else count, searched as it likes (trying the
// entry at `hint` first, when there is one).
template <class Hash, class K>
concept FastKeys = requires(SipKeys keys, const K& a, const K& b) {
  { Hash::position(keys, a) } -> std::convertible_to<std::uint64_t>;
  { Hash::exact_match(a, b) } -> std::convertible_to<bool>;
};

// Entries stored as std::pair<K, V>; an equal key keeps its stored key and takes the new value.
template <class K, class V> struct MapTraits {
  using Key = K;
  using Entry = std::pair<K, V>;
  static constexpr bool kReplaces = true;
  static const K& key(const Entry& e) { return e.first; }
  static void assign(Entry& stored, Entry&& fresh) { stored.second = std::move(fresh.second); }
  static Entry merged(const Entry& stored, Entry&& fresh) {
    return Entry(stored.first, std::move(fresh.second));
  }
};

// Entries are the keys; inserting an equal key changes nothing.
template <class K> struct SetTraits {
  using Key = K;
  using Entry = K;
  static constexpr bool kReplaces = false;
  static const K& key(const Entry& e) { return e; }
  static void assign(Entry&, Entry&&) {}
  static Entry merged(const Entry& stored, Entry&&) { return stored; }
};

template <class Derived, class Traits, class Hash, class Eq> class Trie {
protected:
  using K = typename Traits::Key;
  using E = typename Traits::Entry;
  using SlotT = Slot<E>;
  using Node = NodeHeader;

  static constexpr std::size_t round_up(std::size_t n, std::size_t a) {
    return (n + a - 1) / a * a;
  }
  // Functions rather than constants, so that a trie may be a member of its own element type.
  static constexpr std::size_t slots_offset() {
    static_assert(alignof(SlotT) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return round_up(sizeof(Node), alignof(SlotT));
  }
  static std::size_t children_offset(unsigned nslots) {
    return round_up(slots_offset() + nslots * sizeof(SlotT), alignof(Node*));
  }

  static constexpr bool kFast = FastKeys<Hash, K>;
  // Entries that a block copy makes and nothing needs to destroy (values, pairs of them).
  static constexpr bool kPlainEntries =
      std::is_trivially_copy_constructible_v<E> && std::is_trivially_destructible_v<E>;
  // The most entries a flat root holds; 0: never flat.
  static constexpr unsigned kFlatMax = kFast ? 16 : 0;

  static unsigned nslots(const Node* n) {
    return n->collision || n->flat ? n->datamap : static_cast<unsigned>(std::popcount(n->datamap));
  }
  static unsigned nchildren(const Node* n) {
    return n->collision || n->flat ? 0u : static_cast<unsigned>(std::popcount(n->nodemap));
  }
  static SlotT* slots(Node* n) {
    return std::launder(reinterpret_cast<SlotT*>(reinterpret_cast<char*>(n) + slots_offset()));
  }
  static const SlotT* slots(const Node* n) {
    return std::launder(
        reinterpret_cast<const SlotT*>(reinterpret_cast<const char*>(n) + slots_offset()));
  }
  static Node** children(Node* n) {
    return reinterpret_cast<Node**>(reinterpret_cast<char*>(n) + children_offset(nslots(n)));
  }
  static Node* const* children(const Node* n) {
    return reinterpret_cast<Node* const*>(reinterpret_cast<const char*>(n) +
                                          children_offset(nslots(n)));
  }

  // A flat node of `count` entries: the header, then the entries.
  static constexpr std::size_t flat_entries_offset() {
    static_assert(alignof(E) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return round_up(sizeof(Node), alignof(E));
  }
  static std::size_t flat_bytes(unsigned count) { return flat_entries_offset() + count * sizeof(E); }
  static E* flat_entries(Node* n) {
    return std::launder(reinterpret_cast<E*>(reinterpret_cast<char*>(n) + flat_entries_offset()));
  }
  static const E* flat_entries(const Node* n) {
    return std::launder(
        reinterpret_cast<const E*>(reinterpret_cast<const char*>(n) + flat_entries_offset()));
  }
  // The position of k's entry in the flat node n, or n's count when it has none.
  [[gnu::always_inline]] static unsigned flat_index(const Node* n, const K& k,
                                                    FlatHint hint = kNoHint) {
    return find_key(flat_entries(n), n->datamap, k, hint);
  }
  // The position of k's entry among e[0..count), or count when it has none. Keys in a flat node
  // are unique, so an entry that matches at `hint` is the one the walk would find.
  [[gnu::always_inline]] static unsigned find_key(const E* e, unsigned count, const K& k,
                                                  FlatHint hint = kNoHint) {
    constexpr auto key_of = [](const E& entry) -> const K& { return Traits::key(entry); };
    if constexpr (requires { Hash::find_exact(e, count, k, key_of, hint); }) {
      return Hash::find_exact(e, count, k, key_of, hint);
    } else {
      if (hint < count && Hash::exact_match(key_of(e[hint]), k)) return hint;
      for (unsigned i = 0; i < count; ++i) {
        if (Hash::exact_match(key_of(e[i]), k)) return i;
      }
      return count;
    }
  }

public:
  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = E;
    using difference_type = std::ptrdiff_t;
    using pointer = const E*;
    using reference = const E&;

    const_iterator() = default;
    reference operator*() const { return *cur_; }
    pointer operator->() const { return cur_; }
    const_iterator& operator++() {
      advance();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      advance();
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.cur_ == b.cur_;
    }

  private:
    friend class Trie;
    explicit const_iterator(const Node* root) {
      if (root == nullptr || (root->flat && root->datamap == 0)) return;
      if (root->flat) {
        // Only a root is flat, and it is never empty.
        cur_ = flat_entries(root);
        flat_end_ = cur_ + root->datamap;
        return;
      }
      stack_[0] = {root, 0};
      depth_ = 1;
      advance();
    }
    void advance() {
      if (flat_end_ != nullptr) {
        if (++cur_ == flat_end_) cur_ = flat_end_ = nullptr;
        return;
      }
      while (depth_ != 0) {
        Frame& f = stack_[depth_ - 1];
        unsigned ns = nslots(f.n);
        if (f.next < ns) {
          cur_ = &slots(f.n)[f.next++].entry;
          return;
        }
        unsigned c = f.next - ns;
        if (c < nchildren(f.n)) {
          ++f.next;
          if (depth_ == kMaxDepth) throw InternalError("hash trie deeper than its hash");
          stack_[depth_++] = {children(f.n)[c], 0};
          continue;
        }
        --depth_;
      }
      cur_ = nullptr;
    }

    struct Frame {
      const Node* n;
      unsigned next; // slots first, then children
    };
    Frame stack_[kMaxDepth]{};
    unsigned depth_ = 0;
    const E* cur_ = nullptr;
    // While walking a flat root: one past its last entry.
    const E* flat_end_ = nullptr;
  };

  Trie() : keys_(next_random_keys()) {}
  explicit Trie(SipKeys keys) : keys_(keys) {}
  Trie(const Trie& o) : root_(o.root_), size_(o.size_), keys_(o.keys_) { retain(root_); }
  Trie(Trie&& o) noexcept : root_(o.root_), size_(o.size_), keys_(o.keys_) {
    o.root_ = nullptr;
    o.size_ = 0;
  }
  Trie& operator=(const Trie& o) {
    Trie copy(o);
    swap(copy);
    return *this;
  }
  Trie& operator=(Trie&& o) noexcept {
    Trie moved(std::move(o));
    swap(moved);
    return *this;
  }
  ~Trie() { release(root_); }

  void swap(Trie& o) noexcept {
    std::swap(root_, o.root_);
    std::swap(size_, o.size_);
    std::swap(keys_, o.keys_);
  }

  SipKeys keys() const { return keys_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  std::uint64_t hash_key(const K& k) const {
    if constexpr (kFast) {
      return Hash::position(keys_, k);
    } else {
      SipHasher13 h(keys_);
      hash_(h, k);
      return h.finish();
    }
  }

  bool contains(const K& k) const { return find_entry(k) != nullptr; }

  // Whether the collection is held as one flat node (for tests of the representation).
  bool is_flat() const { return root_ != nullptr && root_->flat; }
  // Where the root node lies, for a reader that asks the cache for it ahead of use; null when
  // empty.
  const void* root_address() const { return root_; }
  static constexpr unsigned flat_max() { return kFlatMax; }

  Derived erase(const K& k) const {
    Derived r(static_cast<const Derived&>(*this));
    r.erase_mut(k);
    return r;
  }

  void erase_mut(const K& k) {
    if (!root_) return;
    if constexpr (kFast) {
      if (root_->flat) {
        erase_flat(k);
        return;
      }
    }
    if constexpr (kFast) {
      if (size_ == kFlatMax + 1) {
        // Straight to the flat form without the trie's own removal.
        const E* gone = find_entry(k);
        if (gone != nullptr) {
          Node* old = root_;
          --size_;
          flatten(gone);
          if (root_ != old) return;
          ++size_;
        } else {
          return;
        }
      }
    }
    bool removed = false;
    try {
      root_ = erase_rec(root_, 0, hash_key(k), k, removed);
    } catch (...) {
      // An in-place removal may have happened before the failure; the root is unchanged.
      if (removed) --size_;
      throw;
    }
    if (removed) --size_;
    if constexpr (kFast) {
      if (removed && root_ != nullptr && size_ <= kFlatMax) flatten(nullptr);
    }
  }

  const_iterator begin() const { return const_iterator(root_); }
  const_iterator end() const { return const_iterator(); }

  bool ptr_eq(const Trie& o) const { return root_ == o.root_ && size_ == o.size_; }

  // Calls f on the entries for which needs(entry) holds, in no particular order, skipping nodes
  // marked inert, and marks every node below which needs held for no entry. `needs` must answer
  // the same for an entry as long as it is stored: a mark speaks for the node until it changes.
  // Answers the work done: entries looked at plus nodes entered or skipped.
  template <class Needs, class F> std::size_t for_each_needed(Needs&& needs, F&& f) const {
    std::size_t work = 0;
    if (root_ != nullptr) for_each_needed_node(root_, needs, f, work);
    return work;
  }

protected:
  template <class Pred> const E* find_hashed_entry(std::uint64_t hash, Pred&& match) const {
    const Node* n = root_;
    if constexpr (kFast) {
      if (n != nullptr && n->flat) {
        const E* s = flat_entries(n);
        for (unsigned k = 0; k < n->datamap; ++k) {
          const K& stored = Traits::key(s[k]);
          if (hash_key(stored) == hash && match(stored)) return &s[k];
        }
        return nullptr;
      }
    }
    unsigned shift = 0;
    while (n) {
      if (n->collision) {
        const SlotT* s = slots(n);
        if (s[0].hash != hash) return nullptr;
        for (unsigned k = 0; k < n->datamap; ++k) {
          if (match(Traits::key(s[k].entry))) return &s[k].entry;
        }
        return nullptr;
      }
      const std::uint32_t bit = 1u << fragment(hash, shift);
      if (n->datamap & bit) {
        const SlotT& s = slots(n)[index_below(n->datamap, bit)];
        return s.hash == hash && match(Traits::key(s.entry)) ? &s.entry : nullptr;
      }
      if (!(n->nodemap & bit)) return nullptr;
      n = children(n)[index_below(n->nodemap, bit)];
      shift += kBits;
    }
    return nullptr;
  }

  // The flat search is inlined where it is called, so that a key of a kind known there (a
  // keyword field's) compiles to its one loop; the trie's walk stays out of line.
  [[gnu::always_inline]] const E* find_entry(const K& k) const {
    FlatHint none = kNoHint;
    return find_entry(k, none);
  }
  // find_entry trying `hint` first in a flat collection, and leaving there where k was found.
  [[gnu::always_inline]] const E* find_entry(const K& k, FlatHint& hint) const {
    if constexpr (kFast) {
      if (root_ != nullptr && root_->flat) [[likely]] {
        const unsigned i = flat_index(root_, k, hint);
        if (i == root_->datamap) return nullptr;
        hint = static_cast<FlatHint>(i);
        return &flat_entries(root_)[i];
      }
    }
    return find_in_trie(k);
  }
  [[gnu::noinline]] const E* find_in_trie(const K& k) const {
    // Only keys of equal positions are compared, and there exact_match answers what Eq does: the
    // comparison then stays in the walk instead of a call per entry passed.
    if constexpr (kFast) {
      return find_hashed_entry(hash_key(k),
                               [&](const K& stored) { return Hash::exact_match(stored, k); });
    } else {
      return find_hashed_entry(hash_key(k), [&](const K& stored) { return eq_(stored, k); });
    }
  }

  // Inserts (or, for maps, updates) the entry. Returns whether an entry was added.
  bool insert_entry(E&& entry) {
    FlatHint none = kNoHint;
    return insert_entry(std::move(entry), none);
  }
  // insert_entry with a hint for the key's search in a flat collection (see find_entry).
  bool insert_entry(E&& entry, FlatHint& hint) {
    if constexpr (kFast) {
      if (root_ == nullptr || root_->flat) return insert_flat(entry, hint);
    }
    const std::uint64_t hash = hash_key(Traits::key(entry));
    bool added = false;
    if (!root_) {
      Fresh f(allocate(1u << fragment(hash, 0), 0, false, 1, 0));
      f.emplace(hash, std::move(entry));
      root_ = f.done();
      ++size_;
      return true;
    }
    root_ = insert_rec(root_, 0, hash, entry, added);
    if (added) ++size_;
    return added;
  }

  // Fills an empty trie with the entries of [first, first + n), moving them out, with the same
  // result as inserting them one by one in that order: each node is allocated once at its final
  // size instead of growing by a copy per insertion. Equal keys merge as insert does (the first
  // key stays, in its place; maps take the last value).
  // assign_moved for entries whose keys are known to be pairwise distinct (no two equal under
  // Eq): a small collection is laid out flat as they come, and a larger one is built without
  // searching for duplicates.
  void assign_moved_distinct(E* first, std::size_t n) {
    if constexpr (kFast) {
      if (root_ == nullptr && n != 0 && n <= kFlatMax) {
        FreshFlat f(static_cast<unsigned>(n));
        for (std::size_t k = 0; k < n; ++k)
          f.emplace(std::move(first[k]));
        root_ = f.done();
        size_ = n;
        return;
      }
    }
    assign_moved(first, n, true);
  }

  // With `distinct` (assign_moved_distinct), nothing is merged.
  void assign_moved(E* first, std::size_t n, bool distinct = false) {
    if (root_ != nullptr) throw InternalError("bulk build into a non-empty hash trie");
    if (n == 0) return;
    if (n > 0xFFFFFFFFu) throw InternalError("bulk build beyond 2^32 entries");
    if constexpr (kFast) {
      if (n <= kFlatMax) {
        build_flat(first, n);
        return;
      }
    }
    // The records, and as many again for build_node's ordering of large runs.
    constexpr std::size_t kInline = 64;
    Rec inline_recs[2 * kInline];
    std::unique_ptr<Rec[]> heap;
    Rec* recs = inline_recs;
    if (n > kInline) {
      heap = std::make_unique<Rec[]>(2 * n);
      recs = heap.get();
    }
    Rec* const spare = recs + (n > kInline ? n : kInline);
    for (std::size_t k = 0; k < n; ++k)
      recs[k] = Rec{hash_key(Traits::key(first[k])), static_cast<std::uint32_t>(k)};
    if (distinct) {
      root_ = build_node(first, recs, spare, n, 0, true);
      size_ = n;
      return;
    }
    // Equal keys have equal hashes: order by hash, then merge within each run of one hash.
    std::sort(recs, recs + n, [](const Rec& a, const Rec& b) {
      return a.hash != b.hash ? a.hash < b.hash : a.index < b.index;
    });
    std::size_t kept = 0;
    for (std::size_t run = 0; run < n;) {
      std::size_t end = run + 1;
      while (end < n && recs[end].hash == recs[run].hash)
        ++end;
      const std::size_t run_kept = kept;
      for (std::size_t k = run; k < end; ++k) {
        E& entry = first[recs[k].index];
        bool merged = false;
        for (std::size_t j = run_kept; j < kept; ++j) {
          E& stored = first[recs[j].index];
          if (eq_(Traits::key(stored), Traits::key(entry))) {
            Traits::assign(stored, std::move(entry));
            merged = true;
            break;
          }
        }
        if (!merged) recs[kept++] = recs[k];
      }
      run = end;
    }
    if constexpr (kFast) {
      if (kept <= kFlatMax) {
        // Duplicates left few entries: flat, in the order the entries came.
        std::sort(recs, recs + kept, [](const Rec& a, const Rec& b) { return a.index < b.index; });
        FreshFlat f(static_cast<unsigned>(kept));
        for (std::size_t k = 0; k < kept; ++k)
          f.emplace(std::move(first[recs[k].index]));
        root_ = f.done();
        size_ = kept;
        return;
      }
    }
    root_ = build_node(first, recs, spare, kept, 0, true);
    size_ = kept;
  }

  template <class F> static void for_each_entry(const Node* n, F& f) {
    if (!n) return;
    if (n->flat) {
      const E* e = flat_entries(n);
      for (unsigned k = 0, count = n->datamap; k < count; ++k)
        f(e[k]);
      return;
    }
    const SlotT* s = slots(n);
    for (unsigned k = 0, ns = nslots(n); k < ns; ++k)
      f(s[k].entry);
    Node* const* c = children(n);
    for (unsigned k = 0, nc = nchildren(n); k < nc; ++k)
      for_each_entry(c[k], f);
  }

  // The walk only reads entries; the mark is a note about contents that no change in place makes
  // without clearing it (writable()), so setting it through a const path is sound. The depth is
  // bounded by the hash's fragments.
  template <class Needs, class F>
  static void for_each_needed_node(const Node* n, Needs& needs, F& f, std::size_t& work) {
    ++work;
    if (n->inert) return;
    bool any = false;
    if (n->flat) {
      const E* e = flat_entries(n);
      const unsigned count = n->datamap;
      for (unsigned k = 0; k < count; ++k) {
        if (!needs(e[k])) continue;
        any = true;
        f(e[k]);
      }
      work += count;
    } else {
      const SlotT* s = slots(n);
      const unsigned ns = nslots(n);
      for (unsigned k = 0; k < ns; ++k) {
        if (!needs(s[k].entry)) continue;
        any = true;
        f(s[k].entry);
      }
      work += ns;
      Node* const* c = children(n);
      for (unsigned k = 0, nc = nchildren(n); k < nc; ++k) {
        for_each_needed_node(c[k], needs, f, work);
        any = any || !c[k]->inert;
      }
    }
    const_cast<Node*>(n)->inert = !any;
  }

  Node* root_ = nullptr;
  std::size_t size_ = 0;
  SipKeys keys_;
  [[no_unique_address]] Hash hash_{};
  [[no_unique_address]] Eq eq_{};

private:
  // ---- nodes ----

  static void retain(Node* n) noexcept {
    if (n) ++n->rc;
  }
  // n, about to change in place: its inert mark no longer holds.
  static Node* writable(Node* n) noexcept {
    n->inert = false;
    return n;
  }
  static void release(Node* n) noexcept {
    if (n && --n->rc == 0) destroy(n);
  }
  static void destroy(Node* n) noexcept {
    if (n->flat) {
      const unsigned count = n->datamap;
      std::destroy_n(flat_entries(n), count);
      n->~Node();
      storage_free(n, flat_bytes(count));
      return;
    }
    const unsigned ns = nslots(n);
    const unsigned nc = nchildren(n);
    Node** c = children(n);
    for (unsigned k = 0; k < nc; ++k)
      release(c[k]);
    std::destroy_n(slots(n), ns);
    const unsigned spare = n->spare;
    n->~Node();
    storage_free(n, node_bytes(ns, nc), node_bytes(ns, nc + spare));
  }
  static std::size_t node_bytes(unsigned ns, unsigned nc) {
    return children_offset(ns) + nc * sizeof(Node*);
  }

  class Hold {
  public:
    explicit Hold(Node* n = nullptr) : n_(n) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(n_); }
    Node* get() const { return n_; }
    void reset(Node* n) {
      release(n_);
      n_ = n;
    }
    Node* take() {
      Node* n = n_;
      n_ = nullptr;
      return n;
    }

  private:
    Node* n_;
  };

  static Node* allocate(std::uint32_t datamap, std::uint32_t nodemap, bool collision, unsigned ns,
                        unsigned nc, bool flat = false) {
    void* mem = storage_allocate(node_bytes(ns, nc));
    Node* n = ::new (mem) Node;
    n->datamap = datamap;
    n->nodemap = nodemap;
    n->collision = collision;
    n->flat = flat;
    return n;
  }

  // A node whose slots are being constructed; freed with them unless finished with done().
  // Children are stored only after the last slot, since storing them cannot throw.
  class Fresh {
  public:
    explicit Fresh(Node* n) : n_(n) {}
    Fresh(const Fresh&) = delete;
    Fresh& operator=(const Fresh&) = delete;
    ~Fresh() {
      if (!n_) return;
      const std::size_t bytes = node_bytes(nslots(n_), nchildren(n_));
      std::destroy_n(slots(n_), built_);
      n_->~Node();
      storage_free(n_, bytes);
    }
    template <class... A> void emplace(A&&... args) {
      ::new (static_cast<void*>(slots(n_) + built_)) SlotT{std::forward<A>(args)...};
      ++built_;
    }
    void copy(const SlotT& s) {
      ::new (static_cast<void*>(slots(n_) + built_)) SlotT(s);
      ++built_;
    }
    // Copies the `count` slots from `src` on; slots of plain entries go in one block copy.
    void copy_run(const SlotT* src, unsigned count) {
      if constexpr (kPlainEntries) {
        if (count != 0) {
          std::memcpy(static_cast<void*>(slots(n_) + built_), src, count * sizeof(SlotT));
          built_ += count;
        }
        return;
      }
      for (unsigned k = 0; k < count; ++k)
        copy(src[k]);
    }
    Node* node() const { return n_; }
    Node* done() {
      Node* n = n_;
      n_ = nullptr;
      return n;
    }

  private:
    Node* n_;
    unsigned built_ = 0;
  };

  // A flat node of `count` entries whose entries are being constructed in order; freed with them
  // unless finished with done().
  class FreshFlat {
  public:
    explicit FreshFlat(unsigned count) {
      void* mem = storage_allocate(flat_bytes(count));
      n_ = ::new (mem) Node;
      n_->datamap = count;
      n_->flat = true;
    }
    FreshFlat(const FreshFlat&) = delete;
    FreshFlat& operator=(const FreshFlat&) = delete;
    ~FreshFlat() {
      if (!n_) return;
      const unsigned count = n_->datamap;
      std::destroy_n(flat_entries(n_), built_);
      n_->~Node();
      storage_free(n_, flat_bytes(count));
    }
    template <class... A> void emplace(A&&... args) {
      ::new (static_cast<void*>(flat_entries(n_) + built_)) E(std::forward<A>(args)...);
      ++built_;
    }
    // Copies entries [from, to) of the flat node n. Entries of plain values (a record's keys
    // and fields) go in one block copy: `assoc` of a field copies every other one this way.
    void copy_run(const Node* n, unsigned from, unsigned to) {
      const E* src = flat_entries(n);
      if constexpr (kPlainEntries) {
        if (to > from) {
          std::memcpy(static_cast<void*>(flat_entries(n_) + built_), src + from,
                      (to - from) * sizeof(E));
          built_ += to - from;
        }
        return;
      }
      for (unsigned k = from; k < to; ++k) {
        ::new (static_cast<void*>(flat_entries(n_) + built_)) E(src[k]);
        ++built_;
      }
    }
    // The entry built at position k.
    E& built(unsigned k) { return flat_entries(n_)[k]; }
    Node* done() {
      Node* n = n_;
      n_ = nullptr;
      return n;
    }

  private:
    Node* n_;
    unsigned built_ = 0;
  };

  enum class Edit : std::uint8_t { None, Insert, Remove, Replace };

  struct SlotEdit {
    Edit kind = Edit::None;
    unsigned index = 0; // Insert: position in the new node; Remove/Replace: in the old one
    std::uint64_t hash = 0;
    E* entry = nullptr;            // moved into the new slot...
    const SlotT* source = nullptr; // ...or, when set, this slot is copied
  };

  struct ChildEdit {
    Edit kind = Edit::None;
    unsigned index = 0;
    Node* node = nullptr; // Insert/Replace: becomes the new node's reference on success
  };

  // A copy of n with at most one slot edit and one child edit applied. n is left untouched; the
  // edit's node is adopted only when the copy succeeds.
  static Node* rebuild(const Node* n, std::uint32_t datamap, std::uint32_t nodemap,
                       const SlotEdit& se, const ChildEdit& ce) {
    const unsigned old_ns = nslots(n);
    const unsigned old_nc = nchildren(n);
    const unsigned ns = old_ns + (se.kind == Edit::Insert) - (se.kind == Edit::Remove);
    const unsigned nc = old_nc + (ce.kind == Edit::Insert) - (ce.kind == Edit::Remove);
    Fresh f(allocate(datamap, nodemap, n->collision, ns, nc, n->flat));
    // Every path copy of an update comes through here: the runs on either side of the edit are
    // copied whole rather than slot by slot past a test of the edit at each.
    const SlotT* old = slots(n);
    const unsigned cut = se.kind == Edit::None ? old_ns : se.index;
    f.copy_run(old, cut);
    if (se.kind == Edit::Insert || se.kind == Edit::Replace) {
      if (se.source) {
        f.copy(*se.source);
      } else {
        f.emplace(se.hash, std::move(*se.entry));
      }
    }
    const unsigned resume = cut + (se.kind == Edit::Remove || se.kind == Edit::Replace);
    f.copy_run(old + resume, old_ns - resume);
    Node** out = children(f.node());
    Node* const* in = children(n);
    const unsigned ccut = ce.kind == Edit::None ? old_nc : ce.index;
    const unsigned cresume = ccut + (ce.kind == Edit::Remove || ce.kind == Edit::Replace);
    const bool placed = ce.kind == Edit::Insert || ce.kind == Edit::Replace;
    std::copy_n(in, ccut, out);
    if (placed) out[ccut] = ce.node;
    std::copy_n(in + cresume, old_nc - cresume, out + ccut + placed);
    for (unsigned k = 0; k < nc; ++k) {
      if (!(placed && k == ccut)) retain(out[k]);
    }
    return f.done();
  }

  // A subtree at `shift` holding a copy of `old` and the new entry (whose hashes share every
  // fragment above `shift`).
  static Node* make_pair(const SlotT& old, std::uint64_t hash, E& entry, unsigned shift) {
    if (old.hash == hash) {
      Fresh f(allocate(2, 0, true, 2, 0));
      f.copy(old);
      f.emplace(hash, std::move(entry));
      return f.done();
    }
    const unsigned fo = fragment(old.hash, shift);
    const unsigned fn = fragment(hash, shift);
    if (fo != fn) {
      Fresh f(allocate((1u << fo) | (1u << fn), 0, false, 2, 0));
      if (fo < fn) {
        f.copy(old);
        f.emplace(hash, std::move(entry));
      } else {
        f.emplace(hash, std::move(entry));
        f.copy(old);
      }
      return f.done();
    }
    Hold below(make_pair(old, hash, entry, shift + kBits));
    Node* n = allocate(0, 1u << fo, false, 0, 1);
    children(n)[0] = below.take();
    return n;
  }

  // A subtree at `shift` holding the collision node c and the new entry, whose hash differs
  // from c's. Adopts the reference to c only on success.
  static Node* split_collision(Node* c, unsigned shift, std::uint64_t hash, E& entry) {
    const std::uint64_t ch = slots(c)[0].hash;
    unsigned split = shift;
    while (fragment(ch, split) == fragment(hash, split)) {
      if (split >= 64) throw InternalError("equal hashes reached a collision split");
      split += kBits;
    }
    const unsigned fc = fragment(ch, split);
    const unsigned fn = fragment(hash, split);
    Node* bottom;
    {
      Fresh f(allocate(1u << fn, 1u << fc, false, 1, 1));
      f.emplace(hash, std::move(entry));
      bottom = f.done();
    }
    // c is stored only once every node exists, so that a failed allocation leaves it alone.
    children(bottom)[0] = nullptr;
    Hold chain(bottom);
    while (split > shift) {
      split -= kBits;
      Node* n = allocate(0, 1u << fragment(ch, split), false, 0, 1);
      children(n)[0] = chain.take();
      chain.reset(n);
    }
    children(bottom)[0] = c;
    return chain.take();
  }

  // ---- the flat form ----

  // insert_entry on an empty or flat collection. The entry is moved from only when it is stored.
  bool insert_flat(E& entry, FlatHint& hint) {
    const unsigned count = root_ != nullptr ? root_->datamap : 0;
    if (root_ != nullptr) {
      const unsigned i = flat_index(root_, Traits::key(entry), hint);
      if (i < count) {
        hint = static_cast<FlatHint>(i);
        if constexpr (!Traits::kReplaces) {
          return false;
        } else {
          if (root_->rc == 1) {
            Traits::assign(flat_entries(writable(root_))[i], std::move(entry));
            return false;
          }
          // One block copied, the entry replaced in its place; its key stays.
          FreshFlat f(count);
          if constexpr (kPlainEntries) {
            f.copy_run(root_, 0, count);
            Traits::assign(f.built(i), std::move(entry));
          } else {
            f.copy_run(root_, 0, i);
            f.emplace(Traits::merged(flat_entries(root_)[i], std::move(entry)));
            f.copy_run(root_, i + 1, count);
          }
          Node* r = f.done();
          release(root_);
          root_ = r;
          return false;
        }
      }
    }
    Node* r;
    if (count < kFlatMax) {
      FreshFlat f(count + 1);
      if (count != 0) f.copy_run(root_, 0, count);
      f.emplace(std::move(entry));
      r = f.done();
      hint = static_cast<FlatHint>(count);
    } else {
      r = promote(entry);
    }
    release(root_);
    root_ = r;
    ++size_;
    return true;
  }

  // The trie of the flat root's entries and one more, whose key none of them matches.
  Node* promote(E& entry) {
    const unsigned count = root_->datamap;
    // The entries are copied (the flat root may be shared) into storage of this frame.
    struct Staged {
      alignas(E) unsigned char bytes[(kFlatMax + 1) * sizeof(E)];
      unsigned built = 0;
      E* at() { return std::launder(reinterpret_cast<E*>(bytes)); }
      ~Staged() { std::destroy_n(at(), built); }
    } staged;
    const E* s = flat_entries(root_);
    E* entries = reinterpret_cast<E*>(staged.bytes);
    for (unsigned i = 0; i < count; ++i) {
      ::new (static_cast<void*>(entries + i)) E(s[i]);
      ++staged.built;
    }
    ::new (static_cast<void*>(entries + count)) E(std::move(entry));
    ++staged.built;
    // Sized past std::sort's insertion threshold, which it may probe.
    Rec recs[kFlatMax + 1 > 17 ? kFlatMax + 1 : 17];
    for (unsigned i = 0; i <= count; ++i)
      recs[i] = Rec{hash_key(Traits::key(staged.at()[i])), i};
    return build_node(staged.at(), recs, nullptr, count + 1, 0, true);
  }

  // Builds a flat root from entries[0..n), n <= kFlatMax, into an empty collection: equal keys
  // merge as assign_moved says. The entries kept move down over the merged ones, so that each
  // key is searched for among those before it as a lookup searches.
  void build_flat(E* first, std::size_t n) {
    unsigned nkept = 0;
    for (unsigned k = 0; k < n; ++k) {
      const unsigned i = find_key(first, nkept, Traits::key(first[k]));
      if (i < nkept) {
        Traits::assign(first[i], std::move(first[k]));
      } else {
        if (nkept != k) first[nkept] = std::move(first[k]);
        ++nkept;
      }
    }
    FreshFlat f(nkept);
    for (unsigned j = 0; j < nkept; ++j)
      f.emplace(std::move(first[j]));
    root_ = f.done();
    size_ = nkept;
  }

  void erase_flat(const K& k) {
    const unsigned count = root_->datamap;
    const unsigned i = flat_index(root_, k);
    if (i == count) return;
    Node* r = nullptr;
    if (count != 1) {
      FreshFlat f(count - 1);
      f.copy_run(root_, 0, i);
      f.copy_run(root_, i + 1, count);
      r = f.done();
    }
    release(root_);
    root_ = r;
    --size_;
  }

  // A trie left with kFlatMax entries or fewer (size_, not counting the entry `skip` when it is
  // given) becomes flat again. Without the memory for that it stays a trie, which every operation
  // takes as well.
  void flatten(const E* skip) {
    try {
      FreshFlat f(static_cast<unsigned>(size_));
      for (const E& e : *this) {
        if (&e != skip) f.emplace(e);
      }
      Node* r = f.done();
      release(root_);
      root_ = r;
    } catch (const std::bad_alloc&) {
    }
  }

  // ---- bulk building ----

  struct Rec {
    std::uint64_t hash;
    std::uint32_t index; // into the caller's entries, which also gives insertion order
  };

  // The subtree at `shift` for recs (n >= 1, all agreeing on the fragments above shift). Equal
  // hashes below the root share a collision node in insertion order, as make_pair and
  // insert_collision leave them; the root is always a bitmap node.
  // Orders recs[0..n) by their fragment at `shift`, a count of each fragment and one move of
  // each record (spare holds n): the order within a fragment is the one they had. A run of one
  // fragment either is one entry or goes on to a level below, which orders it again, or to a
  // collision node, which orders it by index: the order within a run changes no trie.
  static void order_by_fragment(Rec* recs, Rec* spare, std::size_t n, unsigned shift) {
    std::size_t start[33] = {};
    for (std::size_t k = 0; k < n; ++k)
      ++start[fragment(recs[k].hash, shift) + 1];
    for (unsigned f = 1; f < 33; ++f)
      start[f] += start[f - 1];
    for (std::size_t k = 0; k < n; ++k)
      spare[start[fragment(recs[k].hash, shift)]++] = recs[k];
    std::copy(spare, spare + n, recs);
  }

  // `spare` has room for n records when n > kCountingMin, and may be null otherwise.
  static constexpr std::size_t kCountingMin = 32;
  Node* build_node(E* entries, Rec* recs, Rec* spare, std::size_t n, unsigned shift, bool root) {
    if (!root && n >= 2 &&
        std::all_of(recs + 1, recs + n, [&](const Rec& r) { return r.hash == recs[0].hash; })) {
      std::sort(recs, recs + n, [](const Rec& a, const Rec& b) { return a.index < b.index; });
      Fresh f(allocate(static_cast<std::uint32_t>(n), 0, true, static_cast<unsigned>(n), 0));
      for (std::size_t k = 0; k < n; ++k)
        f.emplace(recs[k].hash, std::move(entries[recs[k].index]));
      return f.done();
    }
    if (shift >= 64) throw InternalError("distinct hashes agree on every fragment");
    if (n > kCountingMin) {
      order_by_fragment(recs, spare, n, shift);
    } else {
      std::sort(recs, recs + n, [shift](const Rec& a, const Rec& b) {
        const unsigned fa = fragment(a.hash, shift), fb = fragment(b.hash, shift);
        return fa != fb ? fa < fb : a.index < b.index;
      });
    }
    std::uint32_t datamap = 0, nodemap = 0;
    Node* built[32];
    unsigned nc = 0;
    struct Release {
      Node** nodes;
      unsigned& count;
      ~Release() {
        for (unsigned k = 0; k < count; ++k)
          release(nodes[k]);
      }
    } on_failure{built, nc};
    for (std::size_t run = 0; run < n;) {
      const unsigned frag = fragment(recs[run].hash, shift);
      std::size_t end = run + 1;
      while (end < n && fragment(recs[end].hash, shift) == frag)
        ++end;
      if (end - run == 1) {
        datamap |= 1u << frag;
      } else {
        built[nc] = build_node(entries, recs + run, spare == nullptr ? nullptr : spare + run,
                               end - run, shift + kBits, false);
        ++nc;
        nodemap |= 1u << frag;
      }
      run = end;
    }
    const unsigned ns = static_cast<unsigned>(std::popcount(datamap));
    Fresh f(allocate(datamap, nodemap, false, ns, nc));
    for (std::size_t run = 0; run < n;) {
      const unsigned frag = fragment(recs[run].hash, shift);
      std::size_t end = run + 1;
      while (end < n && fragment(recs[end].hash, shift) == frag)
        ++end;
      if (end - run == 1) f.emplace(recs[run].hash, std::move(entries[recs[run].index]));
      run = end;
    }
    Node** out = children(f.node());
    for (unsigned k = 0; k < nc; ++k)
      out[k] = built[k];
    nc = 0; // adopted by the new node
    return f.done();
  }

  // ---- insertion ----

  // Takes the caller's reference to n and returns the subtree that replaces n.
  Node* insert_rec(Node* n, unsigned shift, std::uint64_t hash, E& entry, bool& added) {
    if (n->collision) return insert_collision(n, shift, hash, entry, added);
    const std::uint32_t bit = 1u << fragment(hash, shift);
    if (n->datamap & bit) {
      const unsigned si = index_below(n->datamap, bit);
      SlotT& s = slots(n)[si];
      if (s.hash == hash && eq_(Traits::key(s.entry), Traits::key(entry))) {
        if constexpr (!Traits::kReplaces) {
          return n;
        } else {
          if (n->rc == 1) {
            Traits::assign(s.entry, std::move(entry));
            return writable(n);
          }
          E merged = Traits::merged(s.entry, std::move(entry));
          Node* r = rebuild(n, n->datamap, n->nodemap,
                            SlotEdit{Edit::Replace, si, hash, &merged, nullptr}, ChildEdit{});
          release(n);
          return r;
        }
      }
      Hold below(make_pair(s, hash, entry, shift + kBits));
      Node* r = rebuild(n, n->datamap & ~bit, n->nodemap | bit, SlotEdit{Edit::Remove, si},
                        ChildEdit{Edit::Insert, index_below(n->nodemap, bit), below.get()});
      below.take();
      release(n);
      added = true;
      return r;
    }
    if (n->nodemap & bit) {
      const unsigned ci = index_below(n->nodemap, bit);
      Node* c = children(n)[ci];
      if (n->rc == 1) {
        children(writable(n))[ci] = insert_rec(c, shift + kBits, hash, entry, added);
        return n;
      }
      // Reached through a shared node, c must not change in place: hold a reference of our own.
      // The new subtree is not visible until n's copy exists, so `added` waits for that.
      retain(c);
      Hold mine(c);
      bool sub = false;
      Node* nc = insert_rec(c, shift + kBits, hash, entry, sub);
      mine.take();
      if (nc == c) {
        release(nc);
        return n;
      }
      Hold fresh(nc);
      Node* r = rebuild(n, n->datamap, n->nodemap, SlotEdit{}, ChildEdit{Edit::Replace, ci, nc});
      fresh.take();
      release(n);
      added = sub;
      return r;
    }
    Node* r = rebuild(n, n->datamap | bit, n->nodemap,
                      SlotEdit{Edit::Insert, index_below(n->datamap, bit), hash, &entry, nullptr},
                      ChildEdit{});
    release(n);
    added = true;
    return r;
  }

  Node* insert_collision(Node* n, unsigned shift, std::uint64_t hash, E& entry, bool& added) {
    SlotT* s = slots(n);
    if (s[0].hash != hash) {
      Node* r = split_collision(n, shift, hash, entry);
      added = true;
      return r;
    }
    for (unsigned k = 0; k < n->datamap; ++k) {
      if (!eq_(Traits::key(s[k].entry), Traits::key(entry))) continue;
      if constexpr (!Traits::kReplaces) {
        return n;
      } else {
        if (n->rc == 1) {
          Traits::assign(s[k].entry, std::move(entry));
          return writable(n);
        }
        E merged = Traits::merged(s[k].entry, std::move(entry));
        Node* r = rebuild(n, n->datamap, 0, SlotEdit{Edit::Replace, k, hash, &merged, nullptr},
                          ChildEdit{});
        release(n);
        return r;
      }
    }
    Node* r = rebuild(n, n->datamap + 1, 0,
                      SlotEdit{Edit::Insert, n->datamap, hash, &entry, nullptr}, ChildEdit{});
    release(n);
    added = true;
    return r;
  }

  // ---- deletion ----

  // A node that its parent should absorb as a plain entry.
  static bool is_single_entry(const Node* n) { return nslots(n) == 1 && nchildren(n) == 0; }

  // Takes the caller's reference to n and returns the subtree that replaces it (nullptr when
  // nothing is left). `removed` is set once the removal is visible through n's replacement, so
  // that a failed allocation leaves the size right.
  Node* erase_rec(Node* n, unsigned shift, std::uint64_t hash, const K& key, bool& removed) {
    if (n->collision) {
      SlotT* s = slots(n);
      if (s[0].hash != hash) return n;
      for (unsigned k = 0; k < n->datamap; ++k) {
        if (!eq_(Traits::key(s[k].entry), key)) continue;
        Node* r = nullptr;
        if (n->datamap != 1) {
          r = rebuild(n, n->datamap - 1, 0, SlotEdit{Edit::Remove, k}, ChildEdit{});
        }
        release(n);
        removed = true;
        return r;
      }
      return n;
    }
    const std::uint32_t bit = 1u << fragment(hash, shift);
    if (n->datamap & bit) {
      const unsigned si = index_below(n->datamap, bit);
      const SlotT& s = slots(n)[si];
      if (s.hash != hash || !eq_(Traits::key(s.entry), key)) return n;
      Node* r = nullptr;
      if (!is_single_entry(n)) {
        r = rebuild(n, n->datamap & ~bit, n->nodemap, SlotEdit{Edit::Remove, si}, ChildEdit{});
      }
      release(n);
      removed = true;
      return r;
    }
    if (!(n->nodemap & bit)) return n;
    const unsigned ci = index_below(n->nodemap, bit);
    Node* c = children(n)[ci];
    if (n->rc == 1) {
      // Changes below happen in place, so `removed` passes straight through.
      writable(n);
      Node* nc = erase_rec(c, shift + kBits, hash, key, removed);
      if (nc) {
        children(n)[ci] = nc;
        // A single entry left below is pulled up; should that fail, the trie is merely not
        // canonical there, which every operation tolerates.
        return removed ? reshape_after_erase(n, bit, ci, nc) : n;
      }
      // The child vanished: close the gap in place, which cannot fail. The allocation keeps
      // one unused pointer at its end.
      Node** cs = children(n);
      const unsigned nc_count = nchildren(n);
      for (unsigned k = ci; k + 1 < nc_count; ++k)
        cs[k] = cs[k + 1];
      n->nodemap &= ~bit;
      ++n->spare;
      storage_given_back(sizeof(Node*));
      if (nslots(n) == 0 && nchildren(n) == 0) {
        release(n);
        return nullptr;
      }
      return n;
    }
    bool sub = false;
    retain(c);
    Hold mine(c);
    Node* nc = erase_rec(c, shift + kBits, hash, key, sub);
    mine.take();
    Hold fresh(nc);
    if (!sub) return n;
    Node* r;
    if (nc && !is_single_entry(nc)) {
      r = rebuild(n, n->datamap, n->nodemap, SlotEdit{}, ChildEdit{Edit::Replace, ci, nc});
      fresh.take();
      release(n);
    } else {
      r = reshape_after_erase(n, bit, ci, nc);
    }
    removed = true;
    return r;
  }

  // n's child at ci (position bit) is now nc, possibly nullptr or a single entry: drops or
  // inlines it. Takes the caller's reference to n.
  static Node* reshape_after_erase(Node* n, std::uint32_t bit, unsigned ci, Node* nc) {
    if (nc && !is_single_entry(nc)) return n;
    if (!nc) {
      if (nslots(n) == 0 && nchildren(n) == 1) {
        release(n);
        return nullptr;
      }
      Node* r = rebuild(n, n->datamap, n->nodemap & ~bit, SlotEdit{}, ChildEdit{Edit::Remove, ci});
      release(n);
      return r;
    }
    SlotEdit se;
    se.kind = Edit::Insert;
    se.index = index_below(n->datamap, bit);
    se.source = &slots(nc)[0];
    Node* r = rebuild(n, n->datamap | bit, n->nodemap & ~bit, se, ChildEdit{Edit::Remove, ci});
    release(n);
    return r;
  }
};

} // namespace quorvex::champ_detail
