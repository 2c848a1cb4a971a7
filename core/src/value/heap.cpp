#include "value/heap.hpp"

#include <array>
#include <bit>
#include <cstdlib>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace quorvex {

// ---------------------------------------------------------------------------------------------
// InternTable

std::size_t InternTable::count(std::uint64_t hash) const {
  std::size_t n = 0;
  for_each(hash, [&n](HeapKey) {
    ++n;
    return false;
  });
  return n;
}

void InternTable::add(std::uint64_t hash, HeapKey key) {
  make_room();
  const std::size_t mask = entries_.size() - 1;
  std::size_t i = static_cast<std::size_t>(hash) & mask;
  while (entries_[i].key.index != 0)
    i = (i + 1) & mask;
  entries_[i] = Entry{hash, key};
  ++count_;
}

void InternTable::move_to(std::size_t size) {
  // The new array is made before the old one is touched: running out of memory here must not
  // lose the entries already recorded.
  std::vector<Entry> fresh(size, Entry{0, HeapKey{}});
  const std::size_t mask = size - 1;
  for (const Entry& e : entries_) {
    if (e.key.index == 0) continue;
    std::size_t i = static_cast<std::size_t>(e.hash) & mask;
    while (fresh[i].key.index != 0)
      i = (i + 1) & mask;
    fresh[i] = e;
  }
  entries_.swap(fresh);
}

void InternTable::grow() {
  move_to(entries_.empty() ? 16 : entries_.size() * 2);
}

void InternTable::erase_at(std::size_t hole) noexcept {
  const std::size_t mask = entries_.size() - 1;
  for (std::size_t j = (hole + 1) & mask; entries_[j].key.index != 0; j = (j + 1) & mask) {
    // An entry may fill the hole when the hole lies between its home and where it is.
    const std::size_t home = static_cast<std::size_t>(entries_[j].hash) & mask;
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      entries_[hole] = entries_[j];
      hole = j;
    }
  }
  entries_[hole] = Entry{0, HeapKey{}};
  --count_;
}

void InternTable::fit() noexcept {
  const std::size_t want = prepare_size(count_);
  if (entries_.size() <= want) return;
  try {
    move_to(want);
  } catch (const std::bad_alloc&) {
    // Too large is still correct.
  }
}

void InternTable::reset(std::size_t expected) {
  commit(prepare(expected));
}

std::size_t InternTable::prepare_size(std::size_t expected) const {
  // Keep a small table for reuse; give a large one back.
  if (expected == 0) return entries_.size() > 1024 ? 0 : entries_.size();
  return std::bit_ceil(std::max<std::size_t>(16, expected * 2));
}

InternTable::Prepared InternTable::prepare(std::size_t expected) const {
  Prepared p;
  p.want = prepare_size(expected);
  if (expected != 0 && entries_.size() != p.want) p.fresh.assign(p.want, Entry{0, HeapKey{}});
  return p;
}

void InternTable::commit(Prepared&& p) noexcept {
  if (entries_.size() == p.want) {
    std::fill(entries_.begin(), entries_.end(), Entry{0, HeapKey{}});
  } else {
    entries_.swap(p.fresh);
  }
  count_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Slots

// No sentinel yet: the first insertion puts it in (as after a move). The compiler makes a staging
// heap for every form, most of which stage nothing, and a first block of slots for each was most
// of what a small evaluation allocated.
bool gc_stress_mode() {
#if defined(QUORVEX_GC_STRESS) && QUORVEX_GC_STRESS
  return true;
#else
  static const bool on = [] {
    const char* value = std::getenv("QUORVEX_GC_STRESS");
    return value != nullptr && std::string_view(value) == "1";
  }();
  return on;
#endif
}

Heap::Heap() = default;

Heap::Heap(Heap&& other) noexcept {
  *this = std::move(other);
}

Heap& Heap::operator=(Heap&& other) noexcept {
  if (this == &other) return *this;
  slots = std::move(other.slots);
  free_head = std::exchange(other.free_head, 1);
  free_word = std::exchange(other.free_word, nullptr);
  live_count = std::exchange(other.live_count, 0);
  intern_seq = std::move(other.intern_seq);
  intern_set = std::move(other.intern_set);
  intern_map = std::move(other.intern_map);
  intern_variant = std::move(other.intern_variant);
  intern_string = std::move(other.intern_string);
  std::copy(std::begin(other.ascii_strings), std::end(other.ascii_strings), ascii_strings);
  std::fill(std::begin(other.ascii_strings), std::end(other.ascii_strings), HeapKey{});
  gc_threshold = std::exchange(other.gc_threshold, kInitialGcThreshold);
  stress = other.stress;
  native_depth = std::exchange(other.native_depth, 0);
  root_source = std::exchange(other.root_source, nullptr);
  temp_roots = std::move(other.temp_roots);
  walk_monitor = std::exchange(other.walk_monitor, nullptr);
  collections = std::exchange(other.collections, 0);
  fresh_version = std::exchange(other.fresh_version, 1);
  mark_work = std::exchange(other.mark_work, 0);
  unrecorded_entries = std::exchange(other.unrecorded_entries, false);
  byte_deadline = std::exchange(other.byte_deadline, storage_bytes_made() + kByteFloor);
  // The moved-from table has no sentinel; the next insertion puts one back.
  other.slots.clear();
  other.temp_roots.clear();
  return *this;
}

namespace {

std::size_t trace_once(const HeapObject& object, std::vector<HeapKey>& work,
                       std::unordered_set<const void*>& entered);
void collect_with(Heap& h, std::vector<HeapKey> roots, std::unordered_set<const void*>& entered);

// Stores an object with its cached hash, mark clear, in the slot the free list names or in a
// new one. The object is moved straight into the slot.
[[gnu::always_inline]] inline HeapKey insert_object(Heap& h, std::optional<std::uint64_t> hash,
                                                   HeapObject&& object,
                                                   InternRecord record = InternRecord::ByHash) {
  std::uint32_t index;
  std::uint32_t version;
  if (h.free_head < h.slots.size()) {
    index = h.free_head;
    HeapSlot& s = h.slots[index];
    take_free_head(h, index);
    s.version |= 1;
    s.entry.cached_hash = hash;
    s.entry.object = std::move(object);
    s.entry.record = record;
    version = s.version;
  } else {
    // A new or moved-from heap has no sentinel yet; slot 0 must never be handed out.
    if (h.slots.empty()) h.slots.emplace_back();
    // Index 0xFFFFFFFF is never handed out (it prints as "null" in debug text).
    if (h.slots.size() >= 0xFFFFFFFFu) throw std::bad_alloc();
    // The table grows before the object is moved: out of memory, the caller still has it.
    h.slots.reserve_next();
    h.slots.emplace_back(HeapEntry{hash, std::move(object), record}, h.fresh_version);
    index = static_cast<std::uint32_t>(h.slots.size() - 1);
    version = h.fresh_version;
    h.free_head = static_cast<std::uint32_t>(h.slots.size());
  }
  ++h.live_count;
  return HeapKey{index, version};
}

} // namespace

void seek_free_head(Heap& h, std::size_t from) {
  const std::size_t next = h.slots.next_vacant(from);
  h.free_head = static_cast<std::uint32_t>(next);
  h.free_word = next < h.slots.size() ? h.slots.vacancy_word(next) : nullptr;
}

HeapKey heap_insert_entry(Heap& h, HeapEntry entry) {
  if (entry.cached_hash && entry.record != InternRecord::Never &&
      intern_table_of(h, entry.object.kind()) != nullptr)
    h.unrecorded_entries = true;
  return insert_object(h, entry.cached_hash, std::move(entry.object), entry.record);
}

HeapKey heap_insert_recorded(Heap& h, HeapEntry entry) {
  InternTable* table = intern_table_of(h, entry.object.kind());
  const std::uint64_t hash = *entry.cached_hash;
  const HeapKey key = insert_object(h, hash, std::move(entry.object), entry.record);
  table->add(hash, key);
  return key;
}

HeapKey heap_insert(Heap& h, HeapObject object) {
  return insert_object(h, std::nullopt, std::move(object));
}

HeapKey heap_alloc_seq(Heap& h, ValueVector&& items, bool is_vector) {
  if (collection_due(h) || h.free_head >= h.slots.size()) {
    return heap_alloc(h, HeapObject(SeqObject{std::move(items), is_vector}));
  }
  // The common case, a vacant slot and no collection: the vector moves once, into the slot,
  // instead of through a HeapObject by value. Building a vector by conj pays this per element.
  const std::uint32_t index = h.free_head;
  HeapSlot& s = h.slots[index];
  take_free_head(h, index);
  s.version |= 1;
  s.entry.cached_hash.reset();
  if (SeqObject* seq = s.entry.object.get_if<SeqObject>()) {
    seq->items = std::move(items);
    seq->is_vector = is_vector;
  } else {
    s.entry.object.emplace<SeqObject>(std::move(items), is_vector);
  }
  s.entry.record = InternRecord::ByHash;
  ++h.live_count;
  return HeapKey{index, s.version};
}

HeapKey heap_alloc_map(Heap& h, ValueMap&& map) {
  if (collection_due(h) || h.free_head >= h.slots.size()) {
    return heap_alloc(h, HeapObject(MapObject{std::move(map)}));
  }
  // As for a sequence: `assoc` of a record's field pays this per update, and the map moves once,
  // into the vacant slot, rather than through a HeapObject by value twice.
  const std::uint32_t index = h.free_head;
  HeapSlot& s = h.slots[index];
  s.entry.object.emplace<MapObject>(std::move(map));
  return claim_free_head(h, s, index);
}

namespace {

// A new sequence object made from `from` by `edit`, which may allocate a chunk and so throw.
template <class Edit>
[[gnu::always_inline]] inline HeapKey alloc_seq_edited_once(Heap& h, const ValueVector& from,
                                                            bool is_vector, Edit&& edit) {
  if (collection_due(h) || h.free_head >= h.slots.size()) {
    // Copied out before the allocation that may collect or grow the table.
    ValueVector items = from;
    edit(items);
    return heap_alloc_seq(h, std::move(items), is_vector);
  }
  // `conj` or `rest` in a loop pays this per element: the new version is copied from the old one
  // straight into the vacant slot, most often one a dead version left as an empty sequence, and
  // changes there, with no vector in between to move and destroy. Neither step touches the slot
  // table, so `from` stays where it is.
  const std::uint32_t index = h.free_head;
  HeapSlot& s = h.slots[index];
  SeqObject* seq = s.entry.object.get_if<SeqObject>();
  if (seq != nullptr) {
    seq->items = from;
    seq->is_vector = is_vector;
  } else {
    seq = &s.entry.object.emplace<SeqObject>(from, is_vector);
  }
  try {
    edit(seq->items);
  } catch (...) {
    // Out of memory for a new chunk: the slot stays vacant, holding nothing.
    seq->items.reset();
    throw;
  }
  return claim_free_head(h, s, index);
}

// Growing shares the old version's tail chunk whenever the old version's view ends at the
// chunk's fill mark (the persistent vector's layout notes): the new element goes into a slot
// that no other version can see, so the old version, any other version branched from it
// (whose own push finds the mark moved and copies), a continuation's saved stack (it saves
// keys, never vectors) and a hash-consed twin (its view and so its hash are unchanged) all
// keep what they had. The collector traces each version through its own view only: a slot
// past every live view holds a key nothing reads, which keeps nothing alive. A machine copy
// rebuilds every vector from its elements, so no chunk of an origin is ever written.
[[gnu::always_inline]] inline HeapKey alloc_vector_pushed_once(Heap& h, const ValueVector& from,
                                                               const Value& x) {
  return alloc_seq_edited_once(h, from, true, [&x](ValueVector& items) { items.push_back_mut(x); });
}

} // namespace

HeapKey heap_alloc_vector_pushed(Heap& h, const ValueVector& from, const Value& x) {
  // Both are roots and a failed attempt leaves the slots as they were: where a collection may
  // run, one that finds no memory collects and tries again.
  return retry_after_collection(h, [&] { return alloc_vector_pushed_once(h, from, x); });
}

HeapKey heap_alloc_vector_set(Heap& h, const ValueVector& from, const Value* pairs,
                              std::size_t count) {
  // An update in a loop pays this per step, as `conj` does: the copy the path copy starts from is
  // made in the vacant slot, not in a vector moved there and destroyed after. The first write
  // copies the path the old version sees; a later one to the same leaf finds it this version's.
  return retry_after_collection(h, [&] {
    return alloc_seq_edited_once(h, from, true, [pairs, count](ValueVector& items) {
      for (std::size_t k = 0; k < count; ++k)
        items.set_mut(static_cast<std::size_t>(pairs[2 * k].as.integer), pairs[2 * k + 1]);
    });
  });
}

HeapKey heap_alloc_seq_dropped(Heap& h, const ValueVector& from, std::size_t n, bool is_vector) {
  // Dropping from the front changes the view only, and a tree's hidden prefix is cut off at most
  // once per so many steps: the copy's own nodes are all it may allocate.
  return retry_after_collection(h, [&] {
    return alloc_seq_edited_once(h, from, is_vector,
                                 [n](ValueVector& items) { items.drop_front_mut(n); });
  });
}

HeapKey heap_alloc(Heap& h, HeapObject object) {
  const bool collected = collect_if_due(h, &object);
  try {
    // Not through heap_insert, whose parameter would take the object before the table grows.
    return insert_object(h, std::nullopt, std::move(object));
  } catch (const std::bad_alloc&) {
    // Growing the slot table failed (the object itself is intact: insertion moves it only into
    // a slot it has). A collection frees slots, unless one just ran or none may run here.
    if (collected || h.native_depth != 0 || h.root_source == nullptr) throw;
  }
  block_pool::trim();
  std::vector<HeapKey> roots;
  h.root_source->append_roots(roots);
  std::unordered_set<const void*> entered;
  trace_once(object, roots, entered);
  collect_with(h, std::move(roots), entered);
  block_pool::trim();
  return insert_object(h, std::nullopt, std::move(object));
}

HeapKey heap_alloc_new_continuation(Heap& h) {
  return heap_alloc(h, HeapObject(Continuation{}));
}

void heap_free(Heap& h, HeapKey k) {
  // A stale key or a hash-consed object (which its table still names) is left to the sweep.
  if (k.index >= h.slots.size()) return;
  HeapSlot& s = h.slots[k.index];
  if (s.version != k.version || (k.version & 1) == 0 || s.entry.cached_hash) return;
  // A continuation's record stays for the next capture, which most often takes this very slot.
  if (s.entry.object.kind() != ObjectKind::Continuation)
    s.entry.object.emplace<StringObject>();
  vacate_slot(h, s, k.index);
}

bool poll_walk_monitor(const Heap& h) {
  h.walk_countdown = kWalkPollInterval;
  return h.walk_monitor != nullptr && h.walk_monitor->stop_walk();
}

// ---------------------------------------------------------------------------------------------
// Collector

namespace {

constexpr std::size_t kRecentKeys = 64;

// A long vector often holds a few objects many times over (the characters of a text, the tags of
// records): a key pushed a moment ago is not pushed again, which spares the marking loop a look
// at its mark for each repetition. Slots made one after another fall in consecutive entries.
// A key skipped still counts as the step its look would have been: the pace of collections
// stays what the vector's length makes it.
[[gnu::noinline]] std::size_t trace_long_vector(const ValueVector& items,
                                                std::vector<HeapKey>& work,
                                                std::unordered_set<const void*>& entered) {
  std::array<HeapKey, kRecentKeys> recent{};
  std::size_t skipped = 0;
  const std::size_t done = items.for_each_needed(
      [&entered](const void* node) { return entered.insert(node).second; },
      [](const Value& v) { return v.tag == Tag::Object; },
      [&work, &recent, &skipped](const Value& v) {
        HeapKey& r = recent[v.as.key.index % kRecentKeys];
        if (r == v.as.key) {
          ++skipped;
          return;
        }
        r = v.as.key;
        work.emplace_back(v.as.key);
      });
  return done + skipped;
}

// As trace_object, but a vector's storage shared with other versions is walked once per
// collection (PVector::for_each_needed): a vector concatenated with itself forty times costs its
// few distinct nodes, not its 2^40 elements, and storage already found to hold no reference is
// skipped. Answers the work it did, so that pacing counts the work done rather than the
// vector's length: a long vector of numbers that grows at the back costs little to trace again.
// The nodes of a map or set found to hold no reference are skipped too (Trie::for_each_needed),
// yet the collection's entries still count toward the pace (trace_width): the skip makes each
// collection cheaper rather than collections more frequent.
std::size_t trace_once(const HeapObject& object, std::vector<HeapKey>& work,
                       std::unordered_set<const void*>& entered) {
  const auto is_object = [](const Value& v) { return v.tag == Tag::Object; };
  const auto push = [&work](const Value& v) {
    if (v.tag == Tag::Object) work.emplace_back(v.as.key);
  };
  switch (object.kind()) {
  case ObjectKind::Seq: {
    const ValueVector& items = object.get_if<SeqObject>()->items;
    if (items.size() >= 2 * kRecentKeys) [[unlikely]]
      return trace_long_vector(items, work, entered);
    return items.for_each_needed(
        [&entered](const void* node) { return entered.insert(node).second; }, is_object,
        [&work](const Value& v) { work.emplace_back(v.as.key); });
  }
  case ObjectKind::Set:
    object.get_if<SetObject>()->set.for_each_needed(is_object, push);
    return 0;
  case ObjectKind::Map:
    object.get_if<MapObject>()->map.for_each_needed(
        [](const std::pair<Value, Value>& e) {
          return e.first.tag == Tag::Object || e.second.tag == Tag::Object;
        },
        [&push](const std::pair<Value, Value>& e) {
          push(e.first);
          push(e.second);
        });
    return 0;
  default:
    trace_object(object, work);
    return 0;
  }
}

void mark_once(Heap& h, std::vector<HeapKey>& work, std::unordered_set<const void*>& entered);

// Undoes the marks of a collection that could not finish.
void abandon_marks(Heap& h) noexcept {
  h.slots.clear_marks();
  h.mark_work = 0;
  if (h.root_source != nullptr) h.root_source->abandon_collection();
}

void collect_with(Heap& h, std::vector<HeapKey> roots, std::unordered_set<const void*>& entered) {
  try {
    roots.insert(roots.end(), h.temp_roots.begin(), h.temp_roots.end());
    if (h.root_source != nullptr) h.root_source->begin_collection(roots);
    mark_once(h, roots, entered);
  } catch (...) {
    abandon_marks(h);
    throw;
  }
  if (h.root_source != nullptr) h.root_source->end_collection();
  heap_sweep(h);
  ++h.collections;
}

} // namespace

bool collect_if_due(Heap& h, const HeapObject* pending) {
  if (!collection_due(h)) return false;
  std::vector<HeapKey> roots;
  h.root_source->append_roots(roots);
  std::unordered_set<const void*> entered;
  // The object about to enter is traced like a root, and counts toward the pace like one.
  if (pending != nullptr) h.mark_work += trace_once(*pending, roots, entered);
  collect_with(h, std::move(roots), entered);
  return true;
}

bool heap_collect_now(Heap& h) {
  if (!collection_allowed(h)) return false;
  // Its callers ran out of memory. The blocks a failed attempt gave back wait in this thread's
  // lists for blocks of their own sizes, out of reach of the collection's own allocations and of
  // everything else the retry makes: they go back to operator delete first, and so does the
  // garbage once it is swept.
  block_pool::trim();
  std::vector<HeapKey> roots;
  h.root_source->append_roots(roots);
  std::unordered_set<const void*> entered;
  collect_with(h, std::move(roots), entered);
  block_pool::trim();
  return true;
}

bool heap_collect_holding(Heap& h, std::span<const Value> held) {
  RootScope scope(h);
  scope.add(held);
  return heap_collect_now(h);
}

void heap_collect(Heap& h, std::vector<HeapKey> roots) {
  std::unordered_set<const void*> entered;
  collect_with(h, std::move(roots), entered);
}

namespace {

// How many values tracing the object looks at beyond the keys it pushes: a vector of a million
// numbers pushes nothing, yet costs a million steps to trace each time it is marked.
std::size_t trace_width(const HeapObject& object) {
  switch (object.kind()) {
  case ObjectKind::Seq: // counted by trace_once, which may skip shared storage
    return 0;
  case ObjectKind::Set:
    return object.get_if<SetObject>()->set.size();
  case ObjectKind::Map:
    return 2 * object.get_if<MapObject>()->map.size();
  case ObjectKind::Closure:
    return object.get_if<Closure>()->captures.size();
  case ObjectKind::Variant:
    return object.get_if<Variant>()->fields.size();
  case ObjectKind::Continuation: {
    const Continuation& c = *object.get_if<Continuation>();
    return c.values.size() + c.frames.size() + c.handlers.size();
  }
  default:
    return 0;
  }
}

// A vacant tail of the slot table is given back once it is at least this long and at least as
// long as the part that stays: a table that only breathes by a little keeps its blocks.
constexpr std::size_t kMinCut = 4096;

// The next collection waits for at least one allocation per this many steps the last one took
// (values traced, slots swept), so that a large live structure is not traced again every few
// allocations. The garbage this lets pile up stays in proportion to the live data's size.
constexpr std::uint64_t kWorkPerAllocation = 8;

// Between two collections the live count and the storage held may grow by this fraction of
// themselves (1 / kGrowthDivisor). A structure that dies whole is garbage until the collection
// after it, while the next one is built on top: the process's peak is the largest live data
// times one plus this fraction. A heap whose marking is dear is spaced out by its work instead.
constexpr std::uint64_t kGrowthDivisor = 2;
// A heap of up to this many live objects may still double: its garbage is a few megabytes
// whatever the fraction, and at a half it would mark its live data twice as often for them.
constexpr std::uint64_t kDoublingLive = 65536;

} // namespace

namespace {

// How many keys marking takes off the work list before it looks at the first of them.
constexpr std::size_t kMarkAhead = 8;

void mark_once(Heap& h, std::vector<HeapKey>& work, std::unordered_set<const void*>& entered) {
  std::uint64_t steps = 0;
  // Keys reach the work list in the order objects refer to them, which is no order in the slot
  // table: looking at each slot as it is popped waits on memory for nearly every key. Keys pass
  // through a short queue instead, their slots fetched as they enter it and looked at as they
  // leave, so that several fetches are under way at once. Marking order does not matter. The
  // slot table does not change while marking, so the queue may point into it.
  struct Ahead {
    HeapKey key;
    HeapSlot* slot;
    std::uint64_t* mark;
    std::uint64_t bit;
  };
  Ahead ahead[kMarkAhead];
  std::size_t first = 0; // the oldest key in `ahead`
  std::size_t queued = 0;
  for (;;) {
    while (queued < kMarkAhead && !work.empty()) {
      const HeapKey k = work.back();
      work.pop_back();
      if (k.index >= h.slots.size()) {
        ++steps;
        continue;
      }
      Ahead& a = ahead[(first + queued) % kMarkAhead];
      a.slot = &h.slots.with_mark(k.index, a.mark, a.bit);
      // Most keys met again name an object marked already: its mark says so without its slot.
      if ((*a.mark & a.bit) != 0) {
        ++steps;
        continue;
      }
      __builtin_prefetch(a.slot); // the one line of the whole slot
      a.key = k;
      ++queued;
    }
    if (queued == 0) break;
    const Ahead& a = ahead[first];
    first = (first + 1) % kMarkAhead;
    --queued;
    ++steps;
    HeapSlot& s = *a.slot;
    if (s.version != a.key.version || (a.key.version & 1) == 0 || (*a.mark & a.bit) != 0)
      continue;
    *a.mark |= a.bit;
    steps += trace_width(s.entry.object);
    steps += trace_once(s.entry.object, work, entered);
    switch (s.entry.object.kind()) {
    case ObjectKind::Closure:
    case ObjectKind::ClosureTemplate:
    case ObjectKind::Continuation:
      if (h.root_source != nullptr) h.root_source->trace_code(s.entry.object, work);
      break;
    default:
      break;
    }
  }
  h.mark_work += steps;
  std::vector<HeapKey>().swap(work);
}

} // namespace

void heap_mark(Heap& h, std::vector<HeapKey>& work) {
  std::unordered_set<const void*> entered;
  mark_once(h, work, entered);
}

void trace_object(const HeapObject& object, std::vector<HeapKey>& work) {
  for_each_reference(object, [&work](const HeapKey& k) { work.push_back(k); });
}

namespace {

// Survivors per intern table, in the order of intern_tables().
using InternCounts = std::array<std::size_t, 5>;

std::array<InternTable*, 5> intern_tables(Heap& h) {
  return {&h.intern_seq, &h.intern_set, &h.intern_map, &h.intern_variant, &h.intern_string};
}

int intern_table_index(ObjectKind kind) {
  switch (kind) {
  case ObjectKind::Seq:
    return 0;
  case ObjectKind::Set:
    return 1;
  case ObjectKind::Map:
    return 2;
  case ObjectKind::Variant:
    return 3;
  case ObjectKind::String:
    return 4;
  default:
    return -1;
  }
}

// Counts the entry when its table records it.
void count_recorded(InternCounts& counts, const HeapEntry& e) {
  if (!e.cached_hash || e.record == InternRecord::Never) return;
  const int t = intern_table_index(e.object.kind());
  if (t >= 0) ++counts[t];
}

// Every table's array is made before any table is emptied, each big enough for all its
// survivors, so refilling allocates nothing. Out of memory, every table stays as it was.
void refill_intern_tables(Heap& h, const InternCounts& counts) {
  const std::array<InternTable*, 5> tables = intern_tables(h);
  std::array<InternTable::Prepared, 5> ready;
  for (std::size_t t = 0; t < tables.size(); ++t)
    ready[t] = tables[t]->prepare(counts[t]);
  for (std::size_t t = 0; t < tables.size(); ++t)
    tables[t]->commit(std::move(ready[t]));
  h.slots.for_each_from(1, [&h](std::size_t i, const HeapSlot& s) {
    if ((s.version & 1) == 0) return;
    record_interned(h, HeapKey{static_cast<std::uint32_t>(i), s.version}, s.entry);
  });
}

} // namespace

void heap_sweep(Heap& h) {
  const std::size_t before = h.slots.size();
  // One past the highest survivor; the sentinel stays. The slots from there up are the vacant
  // end.
  const std::size_t top = std::max<std::size_t>(h.slots.marked_end(), 1);
  // While the marks still tell the survivors.
  if (!h.unrecorded_entries) {
    for (InternTable* t : intern_tables(h))
      t->retain([&h](HeapKey k) { return k.index < h.slots.size() && h.slots.is_marked(k.index); });
  }
  h.slots.sweep([&h](std::size_t, HeapSlot& s) {
    if ((s.version & 1) == 0) return; // vacant, not yet free for reuse
    // Dropping the payload releases what it owns; payloads hold no heap references that need
    // the heap, so nothing here reenters it. A sequence is emptied in place rather than
    // replaced: most objects that die young are versions of a vector that grows by `conj`, and
    // the next one the slot receives then needs no change of kind either.
    if (SeqObject* seq = s.entry.object.get_if<SeqObject>()) {
      seq->items.reset();
    } else {
      s.entry.object.emplace<StringObject>();
    }
    s.entry.cached_hash.reset();
    --h.live_count;
    ++s.version;
  });
  const std::uint64_t work = h.mark_work + before;
  h.mark_work = 0;
  const std::uint64_t live = h.live_count;
  const std::uint64_t growth = std::max(
      {live / kGrowthDivisor, std::min(live, kDoublingLive), work / kWorkPerAllocation});
  const std::uint64_t next = std::max<std::uint64_t>(kInitialGcThreshold, live + growth);
  h.gc_threshold = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, 0xFFFFFFFFu));
  h.byte_deadline =
      storage_bytes_made() + std::max(kByteFloor, storage_bytes_held() / kGrowthDivisor);
  // The free blocks this thread keeps for the next objects are bounded by what stays.
  block_pool::settle(storage_bytes_held());
  // The slots the live count may fill before the next collection stay: giving them back only to
  // fault them in again would cost more than it saves.
  const std::size_t keep = std::max<std::size_t>(top, std::size_t{h.gc_threshold} + 1);
  if (before > keep && before - keep >= kMinCut && before - keep >= keep) {
    std::uint32_t cut_version = 0;
    h.slots.for_each_from(keep, [&cut_version](std::size_t, const HeapSlot& s) {
      cut_version = std::max(cut_version, s.version);
    });
    h.fresh_version = std::max(h.fresh_version, cut_version + 1);
    h.slots.truncate(keep);
  }
  // The lowest slot free for reuse comes first: live objects gather at the low end and the
  // vacant end of the table can be given back.
  seek_free_head(h, 1);
  if (h.unrecorded_entries) {
    try {
      rebuild_intern_tables(h);
    } catch (const std::bad_alloc&) {
      // The old tables serve: they hold every object recorded before, and their entries for
      // the objects just freed read as stale. The flag stays, so the next sweep tries again.
    }
  }
}

void rebuild_intern_tables(Heap& h) {
  InternCounts counts{};
  h.slots.for_each_from(1, [&counts](std::size_t, const HeapSlot& s) {
    if ((s.version & 1) != 0) count_recorded(counts, s.entry);
  });
  refill_intern_tables(h, counts);
  h.unrecorded_entries = false;
}

void record_interned(Heap& h, HeapKey key, const HeapEntry& e) {
  if (!e.cached_hash || e.record == InternRecord::Never) return;
  if (InternTable* table = intern_table_of(h, e.object.kind())) table->add(*e.cached_hash, key);
}

InternTable* intern_table_of(Heap& h, ObjectKind kind) {
  switch (kind) {
  case ObjectKind::String:
    return &h.intern_string;
  case ObjectKind::Seq:
    return &h.intern_seq;
  case ObjectKind::Set:
    return &h.intern_set;
  case ObjectKind::Map:
    return &h.intern_map;
  case ObjectKind::Variant:
    return &h.intern_variant;
  default:
    return nullptr;
  }
}

} // namespace quorvex
