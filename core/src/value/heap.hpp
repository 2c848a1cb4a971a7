// The object heap and its collector.
//
// Slots. Every object lives in one slot of a growable table and is named by a HeapKey: the slot's
// index and the slot's version when the object was stored. Versions are odd while a slot is
// occupied and even while it is vacant; freeing a slot bumps its version, so every key to the
// freed object becomes stale for good (until the 32-bit version wraps) and reads as "no object"
// instead of reaching whatever reuses the slot. Slot 0 is a sentinel that is never handed out.
// The slots free for reuse are bits beside the slots (SlotTable), not a list through them: the
// lowest vacant slot is reused first, so live objects gather at the low end of the table and the
// vacant end left by a burst of dead objects can be given back, and a sweep sets the bits of the
// slots it frees without reading the slots that were vacant already.
//
// Layout. A slot is 64 bytes on a line of its own (the table's blocks are aligned to 64), so
// that reading an object waits for one cache line: its version, kind and payload and the entry's
// cached hash all lie on it. The payload takes the first 48 bytes and the kind the next one; the
// entry's record and cached hash and the slot's version sit in what would be the object's tail
// padding. They stay the slot's alone: the object's constructors, moves and destructor write
// its payload and its kind and never the bytes after them (the layout rules for a
// [[no_unique_address]] member), so replacing or emplacing the object of a live slot keeps the
// slot's version and hash as they were.
//
// Roots. A collection keeps exactly what is reachable from the roots. The machine supplies them
// through RootSource::append_roots, in this order: Object values on the value stack (bottom to
// top); Object values among the globals (index order); the closure of every call frame; the
// closure, then the dispatch map, of every handler entry; the predefined optics; the macro
// roots; the shared instance of every field-less variant in the type registry. The constants of
// compiled functions are reached through the functions themselves (RootSource below). To those the
// heap adds its temporary roots (RootScope) and the references of the object being allocated, so
// that a payload under construction keeps its elements. Roots are gathered only when a collection
// is actually due, never per allocation. Repeated or stale roots are harmless.
//
// Marking. The roots become a work list. The collector pops a key, skips it when it is stale or
// already marked, marks it and pushes the keys its object refers to (trace_object). It never
// recurses, so a list nested a million deep or a long chain of atoms costs heap memory for the
// work list, not native stack. Vector storage that several versions share is walked once per
// collection, so a vector concatenated with itself sixty times costs its few distinct nodes, not
// its length. A node of a vector, map or set below which marking found no reference is marked
// inert and skipped whole by later collections until a change in place clears the mark
// (collections/pvector.hpp, collections/champ.hpp): a large map of numbers, and every version
// that shares its nodes, costs a collection only the nodes that changed.
//
// Sweeping. The hash-consing tables first drop their entries whose slot is not marked, which are
// all the freed objects they named: outside a sweep every entry of theirs names a live object.
// Then one pass over the words of marks and vacancies (SlotTable): an occupied slot left
// unmarked is dropped and its version bumped, every slot left unmarked becomes free for reuse,
// and the marks are cleared; the slots of survivors and of vacancies are not read. The vacant
// end of the table beyond what the live count may fill before the next collection is cut off
// and its blocks given back, when it is at least as long as what stays; slots appended later
// start above every version a cut slot had reached (fresh_version), so a key to a cut slot stays
// stale. An entry stored with its hash but not through its table (heap_insert_entry) may be
// missing from it: the sweep after it rebuilds the tables from the survivors' cached hashes
// instead of dropping the dead from them.
//
// Pacing. A collection runs inside an allocation when it is due, no native function is in
// progress (native_depth 0) and the heap has a root source. It is due by objects or by bytes,
// whichever comes first.
// - By objects: the live count has reached gc_threshold. After a collection the threshold lets
//   the live count grow by half the live count (by all of it up to 65536), but by no less than
//   an eighth of the steps the collection took (values traced, slots swept; a map or set counts
//   its entries, whether looked at or skipped as inert), and never sits below 1024: a large heap
//   of small objects collects when it has grown by half, while one large live structure, traced
//   in full every time, is not traced again every thousand allocations. Objects that own large buffers
//   (continuations) bring this collection forward by their size (heap_charge).
// - By bytes: the storage that objects own (vector and map nodes, string buffers; see
//   util/storage_account.hpp) made since the last collection has reached half the storage
//   still held then, and at least kByteFloor. Without it a loop that makes a vector of five
//   million numbers and drops it makes one object per turn, and the object pace would let
//   hundreds of such vectors, gigabytes, pile up before the next collection. Storage that
//   versions share is counted once, when it is made.
// Either way the garbage between collections stays in proportion to the live data. The
// compiler's staging heap has no root source and never collects. In collector stress mode
// (gc_stress_mode) the collection runs at every allocation where it is allowed.
//
// What callers must root. A Value in a C++ local variable does not keep its object alive. Across
// any call that may collect (heap_alloc, the hash-consing allocators alloc_seq/alloc_set/
// alloc_map/alloc_variant, canonical_key and everything built on it, the string allocators) a
// caller must keep every key it still needs either reachable from the machine's roots (for
// instance still on the value stack) or in a RootScope. Inside a native function nothing
// collects until it calls back into the language: the callback's run may collect, so a native
// roots what it holds across a callback (the machine roots its arguments). What a native
// allocates is counted all the same: the machine tests for a due collection as soon as a native
// or host function has returned and as soon as a host effect handler has answered, the result
// on the value stack. Never hold a pointer or reference into the slot table (heap_get's result
// included) across a call that may allocate: the table may grow, move or shrink.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/storage_account.hpp"
#include "value/objects.hpp"
#include "value/value.hpp"

namespace quorvex {

inline constexpr std::uint32_t kInitialGcThreshold = 1024;
// The least storage, in bytes, that may be made between two collections paced by bytes: below
// it a collection would cost more than the memory it could give back.
inline constexpr std::uint64_t kByteFloor = std::uint64_t{32} << 20;

// Collector stress: a collection at every allocation where one is allowed, so that a value a
// caller forgot to root is freed at once rather than in some rare run. On for every heap of a
// build made with QUORVEX_GC_STRESS, and of a process started with QUORVEX_GC_STRESS=1 in its
// environment, which lets one build run its tests both ways.
bool gc_stress_mode();

// A table from hash to the hash-consed objects recorded under it. Unequal objects can share a
// hash, and set and map hashes combine their elements by XOR, so such collisions are easy to
// make: every one is kept, so that an equal payload always finds its live twin. Open addressing
// over the hash itself (already uniformly spread); the keys of one hash lie between its home
// entry and the next empty one.
// Entries are only added, or cleared all at once.
class InternTable {
  struct Entry {
    std::uint64_t hash;
    HeapKey key; // index 0: empty (slot 0 is never handed out)
  };

public:
  // Calls f(key) for each key recorded under `hash`, until f answers true.
  template <class F> void for_each(std::uint64_t hash, F&& f) const {
    if (entries_.empty()) return;
    const std::size_t mask = entries_.size() - 1;
    // At most half full: the run ends.
    for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
      const Entry& e = entries_[i];
      if (e.key.index == 0) return;
      if (e.hash == hash && f(e.key)) return;
    }
  }
  // How many keys are recorded under `hash`.
  std::size_t count(std::uint64_t hash) const;
  // Records `key` under `hash`, beside any keys already there. Allocates nothing after
  // make_room().
  void add(std::uint64_t hash, HeapKey key);
  // Room for one more key, so that recording an object just stored cannot fail: an object with a
  // cached hash that its table misses would let an equal payload become a second canonical
  // object. Out of memory, the table stays as it was.
  void make_room() {
    if ((count_ + 1) * 2 > entries_.size()) grow();
  }
  // Empties the table, sized for about `expected` entries; add() allocates nothing until they
  // are in. Out of memory, the table stays as it was.
  void reset(std::size_t expected = 0);
  // reset(expected) in two steps, so that several tables can be made ready before any is
  // emptied: prepare() allocates what the reset needs (nothing when the table's own array
  // fits), commit() empties the table into it and cannot fail.
  struct Prepared {
    std::size_t want = 0;
    std::vector<Entry> fresh;
  };
  Prepared prepare(std::size_t expected) const;
  void commit(Prepared&& prepared) noexcept;
  std::size_t size() const { return count_; }

  // Drops every entry whose key `keep` refuses, in place, then sizes the table as reset() would
  // for what stays when memory allows. Refilling the table instead would need the hash of every
  // key kept, which is in its object's slot.
  template <class F> void retain(F&& keep) {
    if (count_ != 0) {
      const std::size_t mask = entries_.size() - 1;
      // From just after an empty entry: no run of entries wraps past the start, so an entry
      // that a removal moves back comes from a position not looked at yet.
      std::size_t start = 0;
      while (entries_[start].key.index != 0)
        ++start;
      for (std::size_t step = 0; step < entries_.size();) {
        const std::size_t i = (start + step) & mask;
        if (entries_[i].key.index == 0 || keep(entries_[i].key)) {
          ++step;
        } else {
          erase_at(i); // what moves into i is looked at next
        }
      }
    }
    fit();
  }

  InternTable() = default;
  InternTable(InternTable&& other) noexcept
      : entries_(std::move(other.entries_)), count_(std::exchange(other.count_, 0)) {
    other.entries_.clear();
  }
  InternTable& operator=(InternTable&& other) noexcept {
    entries_ = std::move(other.entries_);
    count_ = std::exchange(other.count_, 0);
    other.entries_.clear();
    return *this;
  }

private:
  void grow();
  // Moves the entries into a new array of `size` entries (a power of two that holds them).
  void move_to(std::size_t size);
  // Removes the entry at i, moving later entries of its run back so that every key stays
  // between its home entry and the next empty one.
  void erase_at(std::size_t i) noexcept;
  void fit() noexcept;
  // The size reset(expected) gives the table.
  std::size_t prepare_size(std::size_t expected) const;

  std::vector<Entry> entries_; // power-of-two size, at most half full
  std::size_t count_ = 0;
};

// How a hash-consed object is recorded in its kind's table. A NaN is unequal to itself, so a
// payload holding one directly is strictly equal to no other object, and payloads holding such
// objects are equal only when they hold the very same ones: keyed by content alone, all the
// [[NaN]] a program makes would pile up under one hash and each allocation would compare with
// all of them.
enum class InternRecord : std::uint8_t {
  // Under its cached hash, the structural hash.
  ByHash,
  // Not at all: it holds a NaN itself. The cached hash is the structural hash.
  Never,
  // It holds, deeper down, objects that hold a NaN. Its cached hash is not the structural hash
  // but the hash it is recorded under, which names those objects by key.
  ByIdentity,
};

// The cached hash of an entry, present or not, as std::optional<std::uint64_t> reads, in nine
// bytes aligned to one: it fits in the object's tail padding beside the entry's record, where
// the optional's own alignment would push it, and the slot with it, past one cache line (see
// HeapSlot).
class [[gnu::packed]] CachedHash {
public:
  CachedHash() = default;
  CachedHash(std::nullopt_t) {}
  CachedHash(std::uint64_t v) : value_(v), present_(true) {}
  CachedHash(const std::optional<std::uint64_t>& v)
      : value_(v.value_or(0)), present_(v.has_value()) {}
  CachedHash& operator=(std::uint64_t v) {
    value_ = v;
    present_ = true;
    return *this;
  }
  CachedHash& operator=(const std::optional<std::uint64_t>& v) { return *this = CachedHash(v); }
  // The value is copied out before the optional is made: the optional's constructor would bind
  // a reference to the packed member, which sits unaligned inside a slot.
  operator std::optional<std::uint64_t>() const {
    const std::uint64_t value = value_;
    return present_ ? std::optional<std::uint64_t>(value) : std::nullopt;
  }
  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }
  std::uint64_t operator*() const { return value_; }
  void reset() {
    value_ = 0;
    present_ = false;
  }

private:
  std::uint64_t value_ = 0;
  bool present_ = false;
};
static_assert(sizeof(CachedHash) == 9 && alignof(CachedHash) == 1);

// The object's tail padding holds the record and the cached hash ([[no_unique_address]]: the
// object's moves write its payload and kind only, see HeapObject), and what is left of the
// entry's own padding holds the slot's version.
struct HeapEntry {
  HeapEntry() = default;
  HeapEntry(std::optional<std::uint64_t> hash, HeapObject&& object_,
            InternRecord record_ = InternRecord::ByHash)
      : object(std::move(object_)), record(record_), cached_hash(hash) {}

  [[no_unique_address]] HeapObject object;
  InternRecord record = InternRecord::ByHash;
  // The hash under which an object that entered through hash-consing is recorded (see
  // InternRecord); the intern tables are rebuilt from it.
  CachedHash cached_hash;
};

// Laid out as the top of this file says, on one cache line. Every live object has a slot, so the
// slot's size is most of what a heap of small objects weighs.
struct alignas(64) HeapSlot {
  // Meaningful while occupied. While vacant it owns nothing: an empty string, the empty
  // sequence a dead sequence leaves, or the emptied record of a freed continuation (heap_free),
  // each ready for the next object of its kind.
  [[no_unique_address]] HeapEntry entry;
  std::uint32_t version = 0; // odd while occupied
};
static_assert(sizeof(HeapEntry) == 64 && sizeof(HeapSlot) == 64,
              "a field added to a slot is paid for by every object, and by a second cache line");

// The slot table: slots by index, stored in blocks of 64, 128, 256, ... slots that never move.
// Growing a large heap then neither copies the slots already there nor touches twice the memory
// it keeps, as a contiguous array that doubles would.
//
// After each block's slots come two arrays of bits, one word per 64 slots: the collector's marks
// and the slots free for reuse. Kept in the slots, they would make the sweep read every slot; as
// bits it reads two words for 64 slots and goes to the slots of the dead only, so what a
// collection costs beyond marking follows the garbage and not the live data or the vacancies.
// Every mark is clear outside a collection. A vacant slot need not be free for reuse (the
// staging heap's slots emptied for good are not), but a slot free for reuse is vacant.
class SlotTable {
public:
  SlotTable() = default;
  SlotTable(SlotTable&& other) noexcept { steal(other); }
  SlotTable& operator=(SlotTable&& other) noexcept {
    if (this != &other) {
      clear();
      steal(other);
    }
    return *this;
  }
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;
  ~SlotTable() { clear(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  HeapSlot& operator[](std::size_t i) {
    const std::size_t j = i + kFirst;
    const unsigned b = static_cast<unsigned>(std::bit_width(j)) - (kFirstBits + 1);
    return blocks_[b][j - (std::size_t{kFirst} << b)];
  }
  const HeapSlot& operator[](std::size_t i) const {
    return const_cast<SlotTable*>(this)->operator[](i);
  }

  // Makes the storage of the next slot, so that the next emplace_back cannot fail: an object
  // moved into its arguments would be lost if the block could not be had after that.
  void reserve_next() {
    const std::size_t j = size_ + kFirst;
    const unsigned b = static_cast<unsigned>(std::bit_width(j)) - (kFirstBits + 1);
    if (b >= kMaxBlocks) throw std::bad_alloc();
    if (blocks_[b] == nullptr) [[unlikely]]
      add_block(b);
  }

  bool is_marked(std::size_t i) const {
    const std::size_t j = i + kFirst;
    const unsigned b = static_cast<unsigned>(std::bit_width(j)) - (kFirstBits + 1);
    const std::size_t off = j - (std::size_t{kFirst} << b);
    return (marks_of(b)[off >> 6] >> (off & 63)) & 1;
  }
  // Slot i, with the word and the bit of its mark.
  [[gnu::always_inline]] HeapSlot& with_mark(std::size_t i, std::uint64_t*& word,
                                             std::uint64_t& bit) {
    const std::size_t j = i + kFirst;
    const unsigned b = static_cast<unsigned>(std::bit_width(j)) - (kFirstBits + 1);
    const std::size_t off = j - (std::size_t{kFirst} << b);
    word = marks_of(b) + (off >> 6);
    bit = std::uint64_t{1} << (off & 63);
    return blocks_[b][off];
  }
  bool is_vacant(std::size_t i) const {
    const std::size_t j = i + kFirst;
    const unsigned b = static_cast<unsigned>(std::bit_width(j)) - (kFirstBits + 1);
    const std::size_t off = j - (std::size_t{kFirst} << b);
    return (vacant_of(b)[off >> 6] >> (off & 63)) & 1;
  }
  void set_vacant(std::size_t i) {
    const std::size_t j = i + kFirst;
    const unsigned b = static_cast<unsigned>(std::bit_width(j)) - (kFirstBits + 1);
    const std::size_t off = j - (std::size_t{kFirst} << b);
    vacant_of(b)[off >> 6] |= std::uint64_t{1} << (off & 63);
  }
  // The word of vacancies that holds slot i's.
  std::uint64_t* vacancy_word(std::size_t i) {
    const std::size_t j = i + kFirst;
    const unsigned b = static_cast<unsigned>(std::bit_width(j)) - (kFirstBits + 1);
    return vacant_of(b) + ((j - (std::size_t{kFirst} << b)) >> 6);
  }
  // The lowest slot free for reuse from i on, or size() when there is none.
  std::size_t next_vacant(std::size_t i) const {
    while (i < size_) {
      const std::size_t j = i + kFirst;
      const unsigned b = static_cast<unsigned>(std::bit_width(j)) - (kFirstBits + 1);
      const std::size_t base = block_base(b);
      const std::size_t end = std::min(size_, base + (std::size_t{kFirst} << b));
      const std::uint64_t* words = vacant_of(b);
      std::size_t w = (i - base) >> 6;
      std::uint64_t bits = words[w] & (~std::uint64_t{0} << (i & 63));
      for (;;) {
        if (bits != 0) return base + w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        if (base + ++w * 64 >= end) break;
        bits = words[w];
      }
      i = end;
    }
    return size_;
  }

  // The sweep's pass over the slots from index 1 on: calls f(index, slot) for every slot neither
  // marked nor free for reuse, then makes every unmarked slot free for reuse and clears every
  // mark. Only those slots are read.
  template <class F> void sweep(F&& f) {
    for (unsigned b = 0; b < kMaxBlocks && blocks_[b] != nullptr; ++b) {
      const std::size_t base = block_base(b);
      if (base >= size_) break;
      const std::size_t end = std::min(size_, base + (std::size_t{kFirst} << b));
      HeapSlot* block = blocks_[b];
      std::uint64_t* marks = marks_of(b);
      std::uint64_t* vacant = vacant_of(b);
      for (std::size_t w = 0; base + w * 64 < end; ++w) {
        const std::size_t first = base + w * 64;
        std::uint64_t valid = end - first >= 64 ? ~std::uint64_t{0}
                                                : (std::uint64_t{1} << (end - first)) - 1;
        if (first == 0) valid &= ~std::uint64_t{1}; // the sentinel
        const std::uint64_t unmarked = ~marks[w] & valid;
        std::uint64_t todo = unmarked & ~vacant[w];
        while (todo != 0) {
          const unsigned bit = static_cast<unsigned>(std::countr_zero(todo));
          todo &= todo - 1;
          f(first + bit, block[w * 64 + bit]);
        }
        vacant[w] = unmarked;
        marks[w] = 0;
      }
    }
  }

  // One past the highest marked slot; 0 when none is.
  std::size_t marked_end() const {
    for (unsigned b = kMaxBlocks; b-- > 0;) {
      if (blocks_[b] == nullptr) continue;
      const std::uint64_t* marks = marks_of(b);
      for (std::size_t w = words_of(b); w-- > 0;) {
        if (marks[w] != 0)
          return block_base(b) + w * 64 + 64 - static_cast<std::size_t>(std::countl_zero(marks[w]));
      }
    }
    return 0;
  }
  void clear_marks() noexcept {
    for (unsigned b = 0; b < kMaxBlocks && blocks_[b] != nullptr; ++b)
      std::fill_n(marks_of(b), words_of(b), std::uint64_t{0});
  }

  // Appends a slot constructed from the arguments and answers it.
  template <class... A> HeapSlot& emplace_back(A&&... args) {
    reserve_next();
    const std::size_t j = size_ + kFirst;
    const unsigned b = static_cast<unsigned>(std::bit_width(j)) - (kFirstBits + 1);
    const std::size_t off = j - (std::size_t{kFirst} << b);
    HeapSlot* s = ::new (static_cast<void*>(blocks_[b] + off)) HeapSlot{std::forward<A>(args)...};
    ++size_;
    return *s;
  }
  void push_back(HeapSlot&& slot) { emplace_back(std::move(slot)); }

  // Destroys every slot and gives the blocks back.
  void clear() noexcept {
    for (unsigned b = 0; b < kMaxBlocks && blocks_[b] != nullptr; ++b) {
      const std::size_t first = (std::size_t{kFirst} << b) - kFirst;
      const std::size_t cap = std::size_t{kFirst} << b;
      const std::size_t n = size_ > first ? std::min(cap, size_ - first) : 0;
      std::destroy_n(blocks_[b], n);
      ::operator delete(static_cast<void*>(blocks_[b]), block_bytes(b), kBlockAlignment);
      blocks_[b] = nullptr;
    }
    size_ = 0;
  }

  // Destroys the slots from index n on and gives back every block that then holds none. A
  // block only partly cut stays allocated, so appending into it again allocates nothing.
  void truncate(std::size_t n) noexcept {
    if (n >= size_) return;
    for_each_from(n, [](std::size_t, HeapSlot& s) { std::destroy_at(&s); });
    for (unsigned b = 0; b < kMaxBlocks && blocks_[b] != nullptr; ++b) {
      const std::size_t first = (std::size_t{kFirst} << b) - kFirst;
      if (first < n) {
        // Slots appended here later are occupied, never marked: no bit of a cut slot may stay.
        const std::size_t cap = std::size_t{kFirst} << b;
        if (n < first + cap) {
          for (std::uint64_t* words : {marks_of(b), vacant_of(b)}) {
            std::size_t w = (n - first) >> 6;
            words[w] &= (std::uint64_t{1} << (n & 63)) - 1;
            std::fill(words + w + 1, words + words_of(b), std::uint64_t{0});
          }
        }
        continue;
      }
      ::operator delete(static_cast<void*>(blocks_[b]), block_bytes(b), kBlockAlignment);
      blocks_[b] = nullptr;
    }
    size_ = n;
  }

  // Calls f(index, slot) for every slot from `from` on, in index order.
  template <class F> void for_each_from(std::size_t from, F&& f) {
    std::size_t i = from;
    while (i < size_) {
      const std::size_t j = i + kFirst;
      const unsigned b = static_cast<unsigned>(std::bit_width(j)) - (kFirstBits + 1);
      const std::size_t base =
          (std::size_t{kFirst} << b) - kFirst; // index of the block's first slot
      const std::size_t end = std::min(size_, base + (std::size_t{kFirst} << b));
      HeapSlot* block = blocks_[b];
      for (; i < end; ++i)
        f(i, block[i - base]);
    }
  }

private:
  static constexpr unsigned kFirstBits = 6;
  static constexpr std::size_t kFirst = std::size_t{1} << kFirstBits;
  // Enough blocks for every 32-bit index.
  static constexpr unsigned kMaxBlocks = 33 - kFirstBits;

  static constexpr std::size_t block_base(unsigned b) {
    return (std::size_t{kFirst} << b) - kFirst;
  }
  static constexpr std::size_t words_of(unsigned b) { return (std::size_t{kFirst} << b) / 64; }
  // A block's slots, then its words of marks, then its words of vacancies.
  static constexpr std::size_t block_bytes(unsigned b) {
    return sizeof(HeapSlot) * (std::size_t{kFirst} << b) +
           2 * sizeof(std::uint64_t) * words_of(b);
  }
  static_assert(sizeof(HeapSlot) % alignof(std::uint64_t) == 0);
  static constexpr std::align_val_t kBlockAlignment{alignof(HeapSlot)};
  std::uint64_t* marks_of(unsigned b) const {
    return reinterpret_cast<std::uint64_t*>(blocks_[b] + (std::size_t{kFirst} << b));
  }
  std::uint64_t* vacant_of(unsigned b) const { return marks_of(b) + words_of(b); }
  [[gnu::noinline]] void add_block(unsigned b) {
    blocks_[b] = static_cast<HeapSlot*>(::operator new(block_bytes(b), kBlockAlignment));
    std::uninitialized_fill_n(marks_of(b), 2 * words_of(b), std::uint64_t{0});
  }

  // Blocks are only ever allocated and given back at the end, so the allocated ones are a
  // prefix of blocks_ (clear() relies on it too), and this table's are all null here.
  void steal(SlotTable& other) noexcept {
    for (unsigned b = 0; b < kMaxBlocks && other.blocks_[b] != nullptr; ++b)
      blocks_[b] = std::exchange(other.blocks_[b], nullptr);
    size_ = std::exchange(other.size_, 0);
  }

  HeapSlot* blocks_[kMaxBlocks] = {};
  std::size_t size_ = 0;
};

// Implemented by the machine. Appends its roots in the order described above.
//
// Code. The machine's compiled functions are not heap objects, but they hold heap keys (their
// constants) and objects name them (closures, closure templates, continuations). A collection
// therefore marks the functions too: begin_collection marks the ones the machine itself runs and
// adds their keys to the work list, trace_code does the same for the functions a marked
// closure, template or continuation names, and end_collection, after marking, frees the
// functions nothing named. A staging heap has no root source and no code.
class RootSource {
public:
  virtual void append_roots(std::vector<HeapKey>& out) const = 0;
  virtual void begin_collection(std::vector<HeapKey>& /*work*/) {}
  virtual void trace_code(const HeapObject& /*object*/, std::vector<HeapKey>& /*work*/) {}
  virtual void end_collection() {}
  // A collection ran out of memory while marking: the marks it set must go, or the next one
  // would take a marked function for one already traced and skip what it holds.
  virtual void abandon_collection() noexcept {}

protected:
  ~RootSource() = default;
};

// Asked now and then by long walks over a heap's data (comparing, hashing, printing or copying
// out a value) whether to give up, so that Ctrl-C stops them: a vector that shares its storage
// can hold 2^40 elements in a few kilobytes. The machine answers through its interrupt hook.
class WalkMonitor {
public:
  virtual bool stop_walk() = 0;

protected:
  ~WalkMonitor() = default;
};

// How many steps of long walks pass between two questions to the walk monitor.
inline constexpr std::uint32_t kWalkPollInterval = 4096;

// Appends v's key when v is an Object.
inline void append_value_root(std::vector<HeapKey>& out, const Value& v) {
  if (v.tag == Tag::Object) out.push_back(v.as.key);
}

struct Heap {
  Heap();
  // A moved-from heap is empty and usable again.
  Heap(Heap&& other) noexcept;
  Heap& operator=(Heap&& other) noexcept;
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  SlotTable slots;
  // The lowest slot free for reuse; equal to slots.size() when there is none. Set through
  // seek_free_head or vacate_slot, which keep free_word with it.
  std::uint32_t free_head = 1;
  // While free_head < slots.size(), the word of vacancies in the slot table that holds
  // free_head's bit: taking a slot then finds the next one without locating its block.
  std::uint64_t* free_word = nullptr;
  std::uint32_t live_count = 0;
  InternTable intern_seq;
  InternTable intern_set;
  InternTable intern_map;
  InternTable intern_variant;
  InternTable intern_string;
  // The hash-consed one-character string of each ASCII character, once made: text walked a
  // character at a time (split into characters, nth, seq) then costs no object per character,
  // and the characters are already canonical map keys. Not a root: an entry whose object died
  // is stale or names another object, which alloc_string checks before use.
  HeapKey ascii_strings[128] = {};
  std::uint32_t gc_threshold = kInitialGcThreshold;
  // Whether every allocation collects where allowed (gc_stress_mode at construction).
  bool stress = gc_stress_mode();
  // Native function calls in progress; nothing collects while it is above zero. A callback from
  // a native into the language sets it to zero for its run (CollectionAllowed).
  std::uint32_t native_depth = 0;

  // The machine whose roots this heap is collected against; none for a staging heap, which then
  // never collects on its own. The machine must outlive the heap's use of it (it owns the heap).
  RootSource* root_source = nullptr;
  // Keys held by RootScopes.
  std::vector<HeapKey> temp_roots;
  // The lowest length temp_roots was cut back to since this was last set: code that keeps a copy
  // of the roots elsewhere brings only the part above it up to date.
  std::size_t temp_roots_low = 0;
  // Whom long walks over this heap's data ask whether to stop; none: they never stop. Walks
  // count their steps down in walk_countdown (see walk_interrupted).
  WalkMonitor* walk_monitor = nullptr;
  mutable std::uint32_t walk_countdown = kWalkPollInterval;
  // Collections run so far.
  std::uint64_t collections = 0;
  // The version a slot appended from now on starts at: 1, or one above the highest version a
  // slot cut off the end of the table had reached, so that no key to a cut slot names the
  // object a later slot of the same index holds.
  std::uint32_t fresh_version = 1;
  // Values and keys looked at by the marking in progress; the sweep paces the next collection
  // by it.
  std::uint64_t mark_work = 0;
  // Whether an entry stored with a cached hash may be missing from its intern table: the next
  // sweep then rebuilds the tables from the survivors rather than dropping the dead from them.
  bool unrecorded_entries = false;
  // The count of storage bytes made (storage_bytes_made) at which a collection is due by bytes.
  std::uint64_t byte_deadline = storage_bytes_made() + kByteFloor;
};

// The empty heap: the sentinel slot only, threshold 1024.
inline Heap heap_new() {
  return Heap();
}

// Asks the walk monitor, and starts the count to the next question over.
bool poll_walk_monitor(const Heap& h);

// Counts one step of a long walk over the heap's data (an element compared, hashed, printed or
// copied): true when the walk must stop, which it reports as ValueFault::Interrupted. Cheap: the
// monitor is asked every kWalkPollInterval steps.
inline bool walk_interrupted(const Heap& h) {
  if (--h.walk_countdown != 0) [[likely]]
    return false;
  return poll_walk_monitor(h);
}

// ---------------------------------------------------------------------------------------------
// Lookup. The pointers returned stay valid until the next insertion or collection.

// Inlined where they are called: the run loop reads fields and atoms through them, and as calls
// out of it they cost as much as the read itself.
[[gnu::always_inline]] inline const HeapSlot* live_slot(const Heap& h, HeapKey k) {
  if (k.index >= h.slots.size()) return nullptr;
  const HeapSlot& s = h.slots[k.index];
  return (s.version == k.version && (k.version & 1) != 0) ? &s : nullptr;
}

inline bool heap_is_live(const Heap& h, HeapKey k) {
  return live_slot(h, k) != nullptr;
}

inline const HeapEntry* heap_entry(const Heap& h, HeapKey k) {
  const HeapSlot* s = live_slot(h, k);
  return s != nullptr ? &s->entry : nullptr;
}

// The object behind a live key, else nullptr.
[[gnu::always_inline]] inline const HeapObject* heap_get(const Heap& h, HeapKey k) {
  const HeapSlot* s = live_slot(h, k);
  return s != nullptr ? &s->entry.object : nullptr;
}
inline HeapObject* heap_get_mut(Heap& h, HeapKey k) {
  return const_cast<HeapObject*>(heap_get(h, k));
}

// The payload behind a live key when the object has that kind, else nullptr.
template <class T> [[gnu::always_inline]] inline const T* heap_get_as(const Heap& h, HeapKey k) {
  static_assert(kIsPayload<T>);
  const HeapObject* o = heap_get(h, k);
  return o != nullptr ? o->get_if<T>() : nullptr;
}
template <class T>
[[gnu::always_inline]] inline const T* heap_get_as(const Heap& h, const Value& v) {
  return v.tag == Tag::Object ? heap_get_as<T>(h, v.as.key) : nullptr;
}
template <class T> T* heap_get_mut_as(Heap& h, HeapKey k) {
  return const_cast<T*>(heap_get_as<T>(h, k));
}

// The kind of the object behind v, when v is an Object with a live key.
inline std::optional<ObjectKind> object_kind(const Heap& h, const Value& v) {
  if (v.tag != Tag::Object) return std::nullopt;
  const HeapObject* o = heap_get(h, v.as.key);
  if (o == nullptr) return std::nullopt;
  return o->kind();
}

// ---------------------------------------------------------------------------------------------
// Insertion and allocation.

// Stores the object without any collection check; no cached hash, mark clear.
HeapKey heap_insert(Heap& h, HeapObject object);
// Stores a whole entry as it is (cached hash and all): used to move objects between heaps. What
// it stores with a hash the next sweep records, from the survivors' slots.
HeapKey heap_insert_entry(Heap& h, HeapEntry entry);
// Stores an entry that its kind's intern table records (a cached hash, not InternRecord::Never)
// and records it there. The caller has made room in the table.
HeapKey heap_insert_recorded(Heap& h, HeapEntry entry);
// Collects first when a collection is due (the object's own references are roots during it),
// then inserts.
HeapKey heap_alloc(Heap& h, HeapObject object);
// heap_alloc of a list or vector object holding `items` (moved from).
HeapKey heap_alloc_seq(Heap& h, ValueVector&& items, bool is_vector);
// heap_alloc of a map object holding `map` (moved from).
HeapKey heap_alloc_map(Heap& h, ValueMap&& map);
// heap_alloc of a vector object holding `from` with `x` pushed at the back. `from` may be the
// items of a live object of this heap and `x` a value stack slot: both are read before anything
// that could collect or move slots, and `from`'s object and `x` must be roots, as they are
// while on the value stack.
HeapKey heap_alloc_vector_pushed(Heap& h, const ValueVector& from, const Value& x);
// heap_alloc of a list (or a vector, `is_vector`) of all but the first `n` elements of `from`,
// which is read as heap_alloc_vector_pushed reads it.
HeapKey heap_alloc_seq_dropped(Heap& h, const ValueVector& from, std::size_t n, bool is_vector);
// heap_alloc of a vector object holding `from` with the element at index pairs[2k] set to
// pairs[2k + 1] for each k < count, in order; `from` is read as heap_alloc_vector_pushed reads it
// and the pairs likewise (value stack slots). Every index must be an integer inside `from`.
HeapKey heap_alloc_vector_set(Heap& h, const ValueVector& from, const Value* pairs,
                              std::size_t count);
// Frees the object behind a live key at once, as a sweep would, for an owner that knows no key
// to it is left anywhere: every key to it becomes stale and its slot is reused before any vacant
// slot above it (most often next: allocation has taken every vacant slot below the ones it made).
// A stale key or a hash-consed object is left alone. A continuation's record stays in the
// vacant slot; its owner empties its arrays first.
void heap_free(Heap& h, HeapKey k);

// Out of memory. Where a collection may run, heap_alloc answers a slot table that cannot grow
// with a full collection and a second try. A collection that itself runs out of memory while
// marking undoes its marks and throws std::bad_alloc, leaving every object as it was.

// ---------------------------------------------------------------------------------------------
// Collection.

// Whether the objects or the storage made since the last collection call for the next one.
inline bool pace_reached(const Heap& h) {
  return h.live_count >= h.gc_threshold || storage_bytes_made() >= h.byte_deadline;
}

// Whether an allocation now would collect.
inline bool collection_due(const Heap& h) {
  if (h.native_depth != 0 || h.root_source == nullptr) return false;
  return h.stress || pace_reached(h);
}

// A new continuation object whose record the caller fills: the record a freed continuation left
// in the slot this allocation takes (its fields as they were left, its arrays empty), or a new
// one. May collect first, before anything is inserted: what the caller will copy into the record
// must be roots until then (on the machine's stacks).
HeapKey heap_alloc_new_continuation(Heap& h);

// Takes `s`, the lowest slot free for reuse (at `index`), for the object its caller
// has left or put there: no cached hash, mark clear, found by hash only if hashed later.
// Points free_head at the lowest slot free for reuse from `from` on.
void seek_free_head(Heap& h, std::size_t from);

// Takes the slot free_head names (at `index`) out of reuse and moves free_head to the next slot
// free for reuse, most often within the same word.
[[gnu::always_inline]] inline void take_free_head(Heap& h, std::uint32_t index) {
  const std::uint64_t bit = std::uint64_t{1} << (index & 63);
  const std::uint64_t above = *h.free_word & ~(bit | (bit - 1));
  *h.free_word &= ~bit;
  if (above != 0) [[likely]] {
    h.free_head =
        (index & ~std::uint32_t{63}) + static_cast<std::uint32_t>(std::countr_zero(above));
    return;
  }
  seek_free_head(h, (std::size_t{index} | 63) + 1);
}

[[gnu::always_inline]] inline HeapKey claim_free_head(Heap& h, HeapSlot& s, std::uint32_t index) {
  take_free_head(h, index);
  s.version |= 1;
  s.entry.cached_hash.reset();
  s.entry.record = InternRecord::ByHash;
  ++h.live_count;
  return HeapKey{index, s.version};
}

// Gives back the live slot `s` at `index`, its object already emptied or left as heap_free leaves
// it: every key to it becomes stale and it is taken before any vacant slot above it. A hashed
// object stays.
[[gnu::always_inline]] inline void vacate_slot(Heap& h, HeapSlot& s, std::uint32_t index) {
  if (s.entry.cached_hash) return;
  ++s.version;
  h.slots.set_vacant(index);
  if (index < h.free_head) {
    h.free_head = index;
    h.free_word = h.slots.vacancy_word(index);
  }
  --h.live_count;
}

// The slot of a live continuation and its record (`record`), else nullptr.
[[gnu::always_inline]] inline HeapSlot* live_continuation(Heap& h, HeapKey k,
                                                         Continuation*& record) {
  if (k.index >= h.slots.size()) return nullptr;
  HeapSlot& s = h.slots[k.index];
  if (s.version != k.version || (k.version & 1) == 0) return nullptr;
  Continuation* live = s.entry.object.get_if<Continuation>();
  if (live == nullptr) return nullptr;
  record = live;
  return &s;
}

// `record` receives the record, found without a second look at the slot table.
[[gnu::always_inline]] inline HeapKey heap_alloc_continuation(Heap& h, Continuation*& record) {
  if (!collection_due(h) && h.free_head < h.slots.size()) {
    const std::uint32_t index = h.free_head;
    HeapSlot& s = h.slots[index];
    if (Continuation* vacant = s.entry.object.get_if<Continuation>()) {
      record = vacant;
      return claim_free_head(h, s, index);
    }
  }
  const HeapKey key = heap_alloc_new_continuation(h);
  record = const_cast<Continuation*>(heap_get_as<Continuation>(h, key));
  return key;
}

// Collects when due, with the root source's roots, the temporary roots and the references of
// `pending` (an object about to be inserted). Answers whether it collected.
bool collect_if_due(Heap& h, const HeapObject* pending = nullptr);

// Brings the next collection closer by `weight` allocations, for memory an object owns beyond its
// slot that its allocation alone does not weigh: a continuation's copy of a deep stack counts as
// many small objects as it has elements, so that a program dropping one such copy after another
// never piles up a thousand of them between collections.
inline void heap_charge(Heap& h, std::size_t weight) {
  const std::uint32_t room = h.gc_threshold > h.live_count ? h.gc_threshold - h.live_count : 0;
  h.gc_threshold -= static_cast<std::uint32_t>(std::min<std::size_t>(weight, room));
}

// Takes a charge back when its owner freed those buffers itself: a continuation resumed at once
// must not make every capture a collection.
inline void heap_refund(Heap& h, std::size_t weight) {
  h.gc_threshold = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{h.gc_threshold} + weight, 0xFFFFFFFFu));
}

// Collects when the pace is reached: the test made once a native function, a host function or a
// host effect handler has returned, for what it allocated with collection held off. The stress
// build does not force this one: it already collects at every allocation where that is allowed,
// and a collection at every native return would trace a growing structure once per element added
// to it.
inline bool collect_if_threshold_reached(Heap& h) {
  if (!pace_reached(h)) return false;
  return collect_if_due(h);
}

// Whether a collection may run now: no native function in progress, and roots to collect from.
inline bool collection_allowed(const Heap& h) {
  return h.native_depth == 0 && h.root_source != nullptr;
}

// A full collection now, from the root source's roots and the temporary roots, when one is
// allowed; answers whether it ran. For a caller that ran out of memory: the free blocks that
// this thread's block pool lists keep go back to operator delete before and after it.
bool heap_collect_now(Heap& h);

// Runs `op`; when an allocation inside it fails where a collection is allowed, collects and runs
// it once more, and a second failure goes to the caller. Only for operations that nobody can see
// until they have finished (a conversion, a read): whatever the failed attempt made is garbage
// by then, and what the operation works from must be reachable from the roots.
//
// The first run is inlined where the operation is; the second is out of the way, so that the
// retry costs the operation nothing while memory lasts.
template <class Op>
[[gnu::noinline, gnu::cold]] auto run_again_after_collection(Heap& h, Op& op) -> decltype(op()) {
  heap_collect_now(h);
  return op();
}
template <class Op>
[[gnu::always_inline]] inline auto retry_after_collection(Heap& h, Op&& op) -> decltype(op()) {
  try {
    return op();
  } catch (const std::bad_alloc&) {
    if (!collection_allowed(h)) throw;
  }
  // Out of the handler, so that the failed attempt's exception is gone before the collection.
  return run_again_after_collection(h, op);
}

// A full collection from exactly `roots` plus the temporary roots.
void heap_collect(Heap& h, std::vector<HeapKey> roots);
// Marks from the work list (consumed).
void heap_mark(Heap& h, std::vector<HeapKey>& work);
// Appends the keys the object refers to, in the order of its kind (elements of a persistent
// collection in iteration order), without checking them.
void trace_object(const HeapObject& object, std::vector<HeapKey>& work);
// Frees every unmarked object, drops the freed ones from the intern tables, clears the marks,
// resets the threshold.
void heap_sweep(Heap& h);
// Refills the five intern tables from the cached hashes of the occupied slots, in index order.
void rebuild_intern_tables(Heap& h);
// Records the object `key` names, whose entry is `e`, in its kind's intern table when it entered
// through hash-consing and is to be found by it.
void record_interned(Heap& h, HeapKey key, const HeapEntry& e);
// The intern table of a kind that hash-consing records (strings, sequences, sets, maps, variants);
// null for every other kind.
InternTable* intern_table_of(Heap& h, ObjectKind kind);

// Keeps keys alive across calls that may collect, for as long as the scope lives. Scopes nest
// (LIFO); the keys live in the heap itself, so a scope costs no allocation in the steady state.
class RootScope {
public:
  explicit RootScope(Heap& h) : heap_(h), mark_(h.temp_roots.size()) {}
  ~RootScope() {
    heap_.temp_roots.resize(mark_);
    if (mark_ < heap_.temp_roots_low) heap_.temp_roots_low = mark_;
  }
  RootScope(const RootScope&) = delete;
  RootScope& operator=(const RootScope&) = delete;

  void add(HeapKey k) { heap_.temp_roots.push_back(k); }
  void add(const Value& v) {
    if (v.tag == Tag::Object) heap_.temp_roots.push_back(v.as.key);
  }
  void add(std::span<const Value> vs) {
    for (const Value& v : vs)
      add(v);
  }

private:
  Heap& heap_;
  std::size_t mark_;
};

// A full collection now with `held` rooted as well, when one is allowed; answers whether it ran.
bool heap_collect_holding(Heap& h, std::span<const Value> held);

// As retry_after_collection, for an operation that holds `held` outside the roots while it runs
// (a value about to be pushed, a callee already popped off the stack): they are rooted for the
// collection. The operation must change nothing before its allocation can fail.
template <class Op>
auto retry_holding(Heap& h, std::span<const Value> held, Op&& op) -> decltype(op()) {
  try {
    return op();
  } catch (const std::bad_alloc&) {
    if (!collection_allowed(h)) throw;
  }
  heap_collect_holding(h, held);
  return op();
}

// Marks a native function call in progress: no collection runs while one exists.
class NativeCallScope {
public:
  explicit NativeCallScope(Heap& h) : heap_(h) { ++heap_.native_depth; }
  ~NativeCallScope() {
    if (heap_.native_depth > 0) --heap_.native_depth;
  }
  NativeCallScope(const NativeCallScope&) = delete;
  NativeCallScope& operator=(const NativeCallScope&) = delete;

private:
  Heap& heap_;
};

// Lets collections run again inside a native function, for the duration of a callback into the
// language: the natives in progress have rooted what they hold.
class CollectionAllowed {
public:
  explicit CollectionAllowed(Heap& h) : heap_(h), held_(h.native_depth) { heap_.native_depth = 0; }
  ~CollectionAllowed() { heap_.native_depth = held_; }
  CollectionAllowed(const CollectionAllowed&) = delete;
  CollectionAllowed& operator=(const CollectionAllowed&) = delete;

private:
  Heap& heap_;
  std::uint32_t held_;
};

// The one walk over the keys an object holds, in the order of its kind (elements of a persistent
// collection in iteration order). On a const object it only reads: `on_key(const HeapKey&)` sees
// each key, some of them more than once, but a continuation's run of frames of one closure only
// once (tracing). On a mutable object `on_key(HeapKey&)` may rewrite each key in place
// (remapping handles); sets and maps are then rebuilt with fresh hash keys, since their
// elements' identities change, and a vector's element is replaced only when its key changed.
template <class Object, class F> void for_each_reference(Object& object, F&& on_key) {
  static_assert(std::is_same_v<std::remove_const_t<Object>, HeapObject>);
  constexpr bool kRewrites = !std::is_const_v<Object>;
  auto on_value = [&](auto& v) {
    if (v.tag == Tag::Object) on_key(v.as.key);
  };
  auto on_optional = [&](auto& k) {
    if (k) on_key(*k);
  };
  switch (object.kind()) {
  case ObjectKind::String:
  case ObjectKind::ClosureTemplate:
  case ObjectKind::Regex:
  case ObjectKind::Effect:
    return;
  case ObjectKind::Seq: {
    auto& items = object.template get_if<SeqObject>()->items;
    if constexpr (kRewrites) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        const Value v = items[i];
        if (v.tag != Tag::Object) continue;
        Value w = v;
        on_key(w.as.key);
        if (!(w.as.key == v.as.key)) items.set_mut(i, w);
      }
    } else {
      // Leaf by leaf: a long vector of numbers is traced at the speed of a scan.
      items.for_each(on_value);
    }
    return;
  }
  case ObjectKind::Set: {
    auto& set = object.template get_if<SetObject>()->set;
    if constexpr (kRewrites) {
      ValueSet rebuilt(next_random_keys());
      for (const Value& v : set) {
        Value w = v;
        on_value(w);
        rebuilt.insert_mut(w);
      }
      set = std::move(rebuilt);
    } else {
      for (const Value& v : set)
        on_value(v);
    }
    return;
  }
  case ObjectKind::Map: {
    auto& map = object.template get_if<MapObject>()->map;
    if constexpr (kRewrites) {
      ValueMap rebuilt(next_random_keys());
      for (const auto& entry : map) {
        Value k = entry.first;
        Value v = entry.second;
        on_value(k);
        on_value(v);
        rebuilt.insert_mut(k, v);
      }
      map = std::move(rebuilt);
    } else {
      for (const auto& entry : map) {
        on_value(entry.first);
        on_value(entry.second);
      }
    }
    return;
  }
  case ObjectKind::Closure:
    for (auto& v : object.template get_if<Closure>()->captures)
      on_value(v);
    return;
  case ObjectKind::Continuation: {
    auto& c = *object.template get_if<Continuation>();
    for (auto& v : c.values)
      on_value(v);
    // A recursion saves one closure in frame after frame. A walk that only reads (the
    // collector's trace) sees it once per run of them, as the machine's own frames are listed
    // as roots, so that a collection at the edge of memory needs no room for a deep copy.
    HeapKey last{};
    for (auto& f : c.frames) {
      if (f.has_closure() && (kRewrites || !(f.closure == last))) on_key(f.closure);
      last = f.closure;
      if (f.abort_to.present()) on_key(f.abort_to.continuation);
    }
    if (c.handler_frame_closure.version != 0) on_key(c.handler_frame_closure);
    for (auto& e : c.handlers) {
      on_optional(e.closure);
      on_optional(e.dispatch_map);
    }
    return;
  }
  case ObjectKind::Atom:
    on_value(object.template get_if<Atom>()->value);
    return;
  case ObjectKind::Optic:
    std::visit(
        [&](auto& p) {
          using P = std::remove_cvref_t<decltype(p)>;
          if constexpr (std::is_same_v<P, OpticKind::Key> || std::is_same_v<P, OpticKind::NotKey>) {
            on_key(p.key_box);
          } else if constexpr (std::is_same_v<P, OpticKind::Filtered> ||
                               std::is_same_v<P, OpticKind::When>) {
            on_key(p.predicate);
          } else if constexpr (std::is_same_v<P, OpticKind::First>) {
            on_key(p.inner);
          } else if constexpr (std::is_same_v<P, OpticKind::Compose>) {
            for (auto& k : p.steps)
              on_key(k);
          } else if constexpr (std::is_same_v<P, OpticKind::Lens>) {
            on_key(p.getter);
            on_key(p.setter);
          } else if constexpr (std::is_same_v<P, OpticKind::KeyCompare>) {
            on_key(p.key_box);
            on_value(p.literal);
          }
        },
        object.template get_if<Optic>()->kind.data);
    return;
  case ObjectKind::KeyBox:
    on_value(object.template get_if<KeyBox>()->value);
    return;
  case ObjectKind::Variant:
    for (auto& v : object.template get_if<Variant>()->fields)
      on_value(v);
    return;
  }
}

// Rewrites every key the object holds through `remap`, which answers the replacement or nullopt
// to keep a key.
template <class F> void remap_object_handles(HeapObject& object, F&& remap) {
  for_each_reference(object, [&](HeapKey& k) {
    if (std::optional<HeapKey> n = remap(k)) k = *n;
  });
}

} // namespace quorvex
