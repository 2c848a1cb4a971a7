// Higher-order builtins: the ones that call a function argument back for the elements of a
// collection. Every application answers what call_value_from_native would (RepeatedCall), so
// closures, builtins, host functions, keywords and sets are all accepted; the first error a
// callback returns ends the builtin unchanged.
//
// A collection may run inside a callback. So each builtin here keeps rooted, for the whole
// loop, the collection it walks and everything it has made that nothing else reaches (mapped
// results, sort keys, the [key value] vectors of a map), and iterates a local copy of the
// collection's persistent payload, never the heap's slot table.
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "util/internal_error.hpp"
#include "value/equality.hpp"
#include "value/heap.hpp"
#include "value/keys.hpp"
#include "vm/natives/handlers.hpp"
#include "vm/natives/support.hpp"
#include "vm/natives/walks.hpp"
#include "vm/vm.hpp"

namespace quorvex {

namespace {

// The elements of nil or a live list or vector; none for anything else.
std::optional<ValueVector> sequence_elements(const Heap& heap, const Value& coll) {
  if (coll.is_nil()) return ValueVector();
  if (const SeqObject* seq = heap_get_as<SeqObject>(heap, coll)) return seq->items;
  return std::nullopt;
}

bool is_vector_seq(const Heap& heap, const Value& coll) {
  const SeqObject* seq = heap_get_as<SeqObject>(heap, coll);
  return seq != nullptr && seq->is_vector;
}

// The elements `sort` and `sort-by` accept: nil, a list or vector, or a set in iteration order.
std::optional<ValueVector> sortable_elements(const Heap& heap, const Value& coll) {
  if (std::optional<ValueVector> items = sequence_elements(heap, coll)) return items;
  if (const SetObject* set = heap_get_as<SetObject>(heap, coll)) {
    ValueVector items;
    for (const Value& v : set->set)
      items.push_back_mut(v);
    return items;
  }
  return std::nullopt;
}

// The natural order: integers and floats by numeric value (NaN below nothing and above
// nothing); every other pair is unordered, so only numbers ever move.
bool natural_less(const Value& a, const Value& b) {
  if (a.is_int() && b.is_int()) return a.as.integer < b.as.integer;
  if ((a.is_int() || a.is_float()) && (b.is_int() || b.is_float())) {
    const double x = a.is_int() ? static_cast<double>(a.as.integer) : a.as.floating;
    const double y = b.is_int() ? static_cast<double>(b.as.integer) : b.as.floating;
    return x < y;
  }
  return false;
}

// Polls the interrupt hook once per `every` steps of a native walk that counts its steps in
// batches.
struct BatchPoll {
  Vm& vm;
  std::size_t every;
  std::size_t since = 0;
  std::optional<VmError> operator()(std::size_t steps) {
    since += steps;
    if (since < every) return std::nullopt;
    since = 0;
    // One counted step stands for the whole batch: the next step polls the hook.
    poll_interrupt_after(vm, 1);
    return count_native_step(vm);
  }
};

// A stable merge sort that only ever moves elements between its two buffers, so whatever `less`
// answers (inconsistent, random, failing) the result is a permutation of the input and every
// read stays in bounds. Runs of kRun are first sorted by insertion, which only shifts elements.
// `less` answers an optional error through `stop`; the sort then returns it at once (used for
// interrupts, not for comparator errors, which the comparator records and the sort outlives).
template <class T, class Less>
std::optional<VmError> merge_sort(Vm& vm, std::vector<T>& data, Less&& less) {
  constexpr std::size_t kRun = 16;
  constexpr std::size_t kPollEvery = 4096;
  const std::size_t n = data.size();
  if (n < 2) return std::nullopt;
  BatchPoll poll{vm, kPollEvery};
  for (std::size_t lo = 0; lo < n; lo += kRun) {
    const std::size_t hi = std::min(n, lo + kRun);
    for (std::size_t i = lo + 1; i < hi; ++i) {
      T moving = std::move(data[i]);
      std::size_t j = i;
      while (j > lo && less(moving, data[j - 1])) {
        data[j] = std::move(data[j - 1]);
        --j;
      }
      data[j] = std::move(moving);
    }
    if (auto stop = poll(hi - lo)) return stop;
  }
  std::vector<T> other(n);
  std::vector<T>* src = &data;
  std::vector<T>* dst = &other;
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width);
      const std::size_t hi = std::min(n, lo + 2 * width);
      std::size_t i = lo;
      std::size_t j = mid;
      std::size_t k = lo;
      // The right element goes first only when strictly less: equal elements keep their order.
      while (i < mid && j < hi) {
        if (less((*src)[j], (*src)[i])) {
          (*dst)[k++] = std::move((*src)[j++]);
        } else {
          (*dst)[k++] = std::move((*src)[i++]);
        }
      }
      while (i < mid)
        (*dst)[k++] = std::move((*src)[i++]);
      while (j < hi)
        (*dst)[k++] = std::move((*src)[j++]);
      if (auto stop = poll(hi - lo)) return stop;
    }
    std::swap(src, dst);
  }
  if (src != &data) data = std::move(*src);
  return std::nullopt;
}

// Sorts n keys at `a` by the bits [low, low + span) with least-significant-digit passes of at
// most kDigitBits, `b` being as long a scratch area. Answers where the sorted keys are: a or b.
std::uint64_t* lsd_radix(std::uint64_t* a, std::uint64_t* b, std::size_t n, unsigned low,
                         unsigned span, std::vector<std::size_t>& count) {
  constexpr unsigned kDigitBits = 11;
  if (span == 0) return a;
  const unsigned passes = (span + kDigitBits - 1) / kDigitBits;
  const unsigned width = (span + passes - 1) / passes;
  const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
  count.resize((std::size_t{1} << width) + 1);
  for (unsigned pass = 0; pass < passes; ++pass) {
    const unsigned shift = low + pass * width;
    std::fill(count.begin(), count.begin() + static_cast<std::ptrdiff_t>(mask + 2), 0);
    for (std::size_t i = 0; i < n; ++i)
      ++count[((a[i] >> shift) & mask) + 1];
    for (std::size_t d = 1; d <= mask + 1; ++d)
      count[d] += count[d - 1];
    for (std::size_t i = 0; i < n; ++i)
      b[count[(a[i] >> shift) & mask]++] = a[i];
    std::swap(a, b);
  }
  return a;
}

// Sorts integers by their value with a radix sort: linear in the count, where a comparison sort
// of a million values spends most of its time waiting on the cache. Equal integers are the same
// value, so no order among them can show. The keys are the integers with the sign bit flipped
// (so that they order as unsigned numbers); `varying` has the bits on which they differ, and
// only their span is sorted. A long array is first split by its top byte into 256 buckets, so
// that the passes over the lower bits each stay inside a bucket small enough for the caches; a
// short one is sorted by least-significant digits alone. Polls for interrupts as the merge sort
// does, once per kPollEvery elements moved.
std::optional<VmError> radix_sort_keys(Vm& vm, std::vector<std::uint64_t>& keys,
                                       std::uint64_t varying) {
  constexpr std::size_t kPollEvery = 1 << 16;
  constexpr std::size_t kSplitFrom = 1 << 16;
  constexpr unsigned kTopBits = 8;
  if (varying == 0) return std::nullopt;
  const std::size_t n = keys.size();
  BatchPoll poll{vm, kPollEvery};
  const unsigned low = static_cast<unsigned>(std::countr_zero(varying));
  const unsigned span = 64 - static_cast<unsigned>(std::countl_zero(varying)) - low;
  std::vector<std::uint64_t> other(n);
  std::vector<std::size_t> count;
  if (n < kSplitFrom || span <= kTopBits) {
    if (lsd_radix(keys.data(), other.data(), n, low, span, count) != keys.data()) keys.swap(other);
    return poll(n);
  }
  const unsigned top_shift = low + span - kTopBits;
  constexpr std::size_t kBuckets = std::size_t{1} << kTopBits;
  std::vector<std::size_t> start(kBuckets + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    ++start[((keys[i] >> top_shift) & (kBuckets - 1)) + 1];
  for (std::size_t d = 1; d <= kBuckets; ++d)
    start[d] += start[d - 1];
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      other[next[(keys[i] >> top_shift) & (kBuckets - 1)]++] = keys[i];
  }
  if (auto stop = poll(2 * n)) return stop;
  // Each bucket is sorted where it lies in `other`, with its stretch of `keys` as scratch; the
  // result of every bucket is brought to `other`.
  for (std::size_t d = 0; d < kBuckets; ++d) {
    const std::size_t from = start[d];
    const std::size_t len = start[d + 1] - from;
    if (len < 2) continue;
    std::uint64_t* sorted =
        lsd_radix(other.data() + from, keys.data() + from, len, low, span - kTopBits, count);
    if (sorted != other.data() + from) std::copy(sorted, sorted + len, other.data() + from);
    if (auto stop = poll(2 * len)) return stop;
  }
  keys.swap(other);
  return std::nullopt;
}

// Flipping the sign bit orders the two's complement integers as unsigned numbers.
constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;

struct IntegerKeys {
  std::vector<std::uint64_t> keys;
  std::uint64_t varying = 0; // the bits on which the keys differ
};

// The sort keys of the elements when every one is an integer; none as soon as one is not.
// Polls like the sort.
std::optional<std::expected<IntegerKeys, VmError>> integer_keys(Vm& vm, const ValueVector& items) {
  constexpr std::size_t kPollEvery = 1 << 16;
  IntegerKeys out;
  out.keys.reserve(items.size());
  std::uint64_t all_and = ~std::uint64_t{0};
  std::uint64_t all_or = 0;
  for (const Value& v : items) {
    if (!v.is_int()) return std::nullopt;
    const std::uint64_t k = static_cast<std::uint64_t>(v.as.integer) ^ kSignBit;
    out.keys.push_back(k);
    all_and &= k;
    all_or |= k;
    if (out.keys.size() % kPollEvery == 0) {
      poll_interrupt_after(vm, 1);
      if (auto stop = count_native_step(vm)) return std::unexpected(std::move(*stop));
    }
  }
  out.varying = all_and ^ all_or;
  return out;
}

Value list_of(Vm& vm, const std::vector<Value>& values) {
  return alloc_seq_object(vm.heap, ValueVector::from_range(values.begin(), values.end()), false);
}

// ---- Reading ahead ----
//
// A callback that reads its element (a record's field) waits first for the element's slot, then
// for the storage the slot points to: two misses one after the other, for every element, when
// the elements lie scattered (a group of records picked out of a larger table). Asked for a few
// elements ahead, both loads overlap the calls in between: the slot of the element 2 * kAhead
// on, and, that slot arrived by then, the first line of the storage of the element kAhead on.
// Only prefetches, which never fault: what is kept across a call is keys, looked up again.
constexpr std::size_t kAhead = 4;

void fetch_slot(const Heap& h, const Value& v) {
  if (v.tag != Tag::Object || v.as.key.index >= h.slots.size()) return;
  const char* slot = reinterpret_cast<const char*>(&h.slots[v.as.key.index]);
  __builtin_prefetch(slot);
  __builtin_prefetch(slot + sizeof(HeapSlot) - 1);
}

void fetch_storage(const Heap& h, HeapKey key) {
  const HeapObject* o = heap_get(h, key);
  if (o == nullptr) return;
  const void* storage = nullptr;
  if (const MapObject* map = o->get_if<MapObject>()) {
    storage = map->map.root_address();
  } else if (const SetObject* set = o->get_if<SetObject>()) {
    storage = set->set.root_address();
  } else if (const Variant* variant = o->get_if<Variant>()) {
    storage = variant->fields.data();
  }
  if (storage != nullptr) __builtin_prefetch(storage);
}

// For a walk that takes the elements of `items` in order, one step before each call.
class FetchAhead {
public:
  FetchAhead(const Heap& h, const ValueVector& items, std::size_t from = 0)
      : heap_(h), far_(items.begin()), left_(items.size() > from ? items.size() - from : 0),
        on_(from < items.size() && items[from].tag == Tag::Object) {
    for (std::size_t i = 0; i < from + 2 * kAhead && i < items.size(); ++i)
      ++far_;
    left_ = left_ > 2 * kAhead ? left_ - 2 * kAhead : 0;
  }

  [[gnu::always_inline]] void step() {
    if (on_) fetch();
  }

private:
  [[gnu::noinline]] void fetch() {
    HeapKey& slot = coming_[at_];
    if (slot.index != 0) fetch_storage(heap_, slot);
    slot = HeapKey{};
    if (left_ != 0) {
      const Value& v = *far_;
      ++far_;
      --left_;
      fetch_slot(heap_, v);
      if (v.tag == Tag::Object) slot = v.as.key;
    }
    at_ = (at_ + 1) % kAhead;
  }

  const Heap& heap_;
  ValueVector::const_iterator far_;
  std::size_t left_;
  // The elements of a walk are mostly of one kind: one that starts with no object (numbers,
  // keywords) has nothing to wait for, and its steps cost only this test.
  bool on_;
  // The elements whose slots were asked for, kAhead steps before their storage is.
  HeapKey coming_[kAhead] = {};
  unsigned at_ = 0;
};

// ---- Walks on the machine's stacks (start_walk) ----
//
// Slot 3 holds the elements walked (the collection itself, or a private vector of them), slot 4
// the position of the next call, slot 5 what the walk builds, slot 7 the number of calls; slot 6
// is each kind's own.
constexpr std::size_t kElements = 3;
constexpr std::size_t kNext = 4;
constexpr std::size_t kBuilt = 5;
constexpr std::size_t kOwn = 6;
constexpr std::size_t kCount = 7;

// A vector the walk builds in place: an object that only its walk frame names until the walk
// ends, so growing it in place cannot show. A resumption carries the frame and the key along,
// never a copy; continuations being one-shot, one frame at a time uses it.
Value private_vector(Vm& vm, ValueVector items = ValueVector()) {
  return Value::object(heap_alloc(vm.heap, HeapObject(SeqObject{std::move(items), true})));
}

ValueVector& private_items(Vm& vm, const Value& v) {
  SeqObject* seq = heap_get_mut_as<SeqObject>(vm.heap, v.as.key);
  if (seq == nullptr) throw InternalError("a walk's vector is gone");
  return seq->items;
}

// The element at `i` of the walked elements (held by the walk frame).
[[gnu::always_inline]] inline Value walked_element(Vm& vm, const Value& elements, std::int64_t i) {
  const SeqObject* seq = heap_get_as<SeqObject>(vm.heap, elements);
  if (seq == nullptr || i < 0 || static_cast<std::size_t>(i) >= seq->items.size())
    throw InternalError("a walk's position lies outside its elements");
  return seq->items[static_cast<std::size_t>(i)];
}

// Starts the walk of `kind` with `callee` and the builtin's slots from 3 on; the builtin answers
// what this answers, which the call drops.
NativeResult begin_walk(Vm& vm, WalkKind kind, const Value& callee, std::span<const Value> own) {
  std::array<Value, kWalkSlots> slots{};
  slots[0] = Value::from_int(static_cast<std::int64_t>(kind));
  slots[1] = callee;
  if (own.size() > kWalkSlots - 3) throw InternalError("a walk with more state than its slots");
  std::copy(own.begin(), own.end(), slots.begin() + 3);
  std::expected<void, VmError> started = start_walk(vm, slots);
  if (!started) return std::unexpected(std::move(started.error()));
  return Value::nil();
}

NativeResult begin_walk(Vm& vm, WalkKind kind, const Value& callee,
                        std::initializer_list<Value> own) {
  return begin_walk(vm, kind, callee, std::span<const Value>(own.begin(), own.size()));
}

WalkAnswer call_with(Vm& vm, std::span<Value, kWalkSlots> s, std::initializer_list<Value> args) {
  for (const Value& v : args)
    vm.stack.push_back(v);
  s[kNext] = Value::from_int(s[kNext].as.integer + 1);
  return WalkAnswer{false, static_cast<std::uint32_t>(args.size()), Value::nil()};
}

WalkAnswer done_with(Value v) { return WalkAnswer{true, 0, v}; }

bool walk_over(const std::span<Value, kWalkSlots> s) {
  return s[kNext].as.integer >= s[kCount].as.integer;
}

// The vector a walk built, as the builtin's answer: a list, or a vector when `is_vector`.
Value finish_private(Vm& vm, const Value& built, bool is_vector) {
  ValueVector items = std::move(private_items(vm, built));
  return alloc_seq_object(vm.heap, std::move(items), is_vector);
}

std::expected<WalkAnswer, VmError> map_step(Vm& vm, std::span<Value, kWalkSlots> s,
                                            const Value* answer) {
  if (answer != nullptr) private_items(vm, s[kBuilt]).push_back_mut(*answer);
  if (walk_over(s)) return done_with(finish_private(vm, s[kBuilt], s[kOwn].as.boolean != 0));
  return call_with(vm, s, {walked_element(vm, s[kElements], s[kNext].as.integer)});
}

std::expected<WalkAnswer, VmError> filter_step(Vm& vm, std::span<Value, kWalkSlots> s,
                                               const Value* answer) {
  if (answer != nullptr && is_truthy(*answer)) {
    private_items(vm, s[kBuilt])
        .push_back_mut(walked_element(vm, s[kElements], s[kNext].as.integer - 1));
  }
  if (walk_over(s)) return done_with(finish_private(vm, s[kBuilt], s[kOwn].as.boolean != 0));
  return call_with(vm, s, {walked_element(vm, s[kElements], s[kNext].as.integer)});
}

// kBuilt is the accumulator; kOwn is set when the reduction is the call of f with no arguments
// (two arguments and nothing to walk).
std::expected<WalkAnswer, VmError> reduce_step(Vm& vm, std::span<Value, kWalkSlots> s,
                                               const Value* answer) {
  const bool no_arguments = s[kOwn].as.boolean != 0;
  if (no_arguments) {
    if (answer != nullptr) return done_with(*answer);
    return WalkAnswer{false, 0, Value::nil()};
  }
  if (answer != nullptr) {
    s[kBuilt] = *answer;
    if (const std::optional<VariantTag> reduced = vm.reduce_signal_type) {
      const Variant* variant = heap_get_as<Variant>(vm.heap, *answer);
      if (variant != nullptr && variant->tag == *reduced)
        return done_with(variant->fields.empty() ? Value::nil() : variant->fields[0]);
    }
  }
  if (walk_over(s)) return done_with(s[kBuilt]);
  return call_with(vm, s, {s[kBuilt], walked_element(vm, s[kElements], s[kNext].as.integer)});
}

// kBuilt collects the keys, one per element.
std::expected<WalkAnswer, VmError> sort_by_step(Vm& vm, std::span<Value, kWalkSlots> s,
                                                const Value* answer) {
  if (answer != nullptr) private_items(vm, s[kBuilt]).push_back_mut(*answer);
  if (!walk_over(s))
    return call_with(vm, s, {walked_element(vm, s[kElements], s[kNext].as.integer)});
  struct Keyed {
    Value key;
    Value element;
  };
  const ValueVector keys = private_items(vm, s[kBuilt]);
  const SeqObject* elements = heap_get_as<SeqObject>(vm.heap, s[kElements]);
  if (elements == nullptr || elements->items.size() != keys.size())
    throw InternalError("a sort-by walk lost its elements");
  const ValueVector items = elements->items;
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    keyed.push_back(Keyed{keys[i], items[i]});
  auto less = [](const Keyed& a, const Keyed& b) { return natural_less(a.key, b.key); };
  if (auto stop = merge_sort(vm, keyed, less)) return std::unexpected(std::move(*stop));
  ValueVector sorted;
  for (const Keyed& k : keyed)
    sorted.push_back_mut(k.element);
  return done_with(alloc_seq_object(vm.heap, std::move(sorted), false));
}

// `sort` with a comparator: merge_sort's own steps, in the same order and with the same calls,
// as a machine that stops wherever the comparator is asked. Slot 3 holds the elements being
// sorted, slot 4 the scratch vector (both private), slot 5 the element being inserted, slot 6
// the flags below, then the positions of the insertion runs (lo, i, j) and of the merges (lo,
// i, j, k, width, mid, hi, sharing lo, i and j).
constexpr std::size_t kSortData = 3;
constexpr std::size_t kSortScratch = 4;
constexpr std::size_t kSortMoving = 5;
constexpr std::size_t kSortFlags = 6;
constexpr std::size_t kSortLo = 7;
constexpr std::size_t kSortI = 8;
constexpr std::size_t kSortJ = 9;
constexpr std::size_t kSortK = 10;
constexpr std::size_t kSortWidth = 11;
constexpr std::size_t kSortMid = 12;
constexpr std::size_t kSortHi = 13;
// Flags: merging (else inserting), merged runs read from the scratch vector, the comparator's
// second question (b before a?) is out, its first one is out.
constexpr std::int64_t kSortMerging = 1;
constexpr std::int64_t kSortFromScratch = 2;
constexpr std::int64_t kSortAskedAgain = 4;
constexpr std::int64_t kSortAsked = 8;
constexpr std::size_t kSortRun = 16;

// The state of a sort that has not compared anything yet: the first insertion run, at its
// second element.
std::array<Value, 11> sort_walk_start(Vm& vm, ValueVector elements, ValueVector scratch) {
  const Value first = elements.size() > 1 ? elements[1] : Value::nil();
  return {private_vector(vm, std::move(elements)), private_vector(vm, std::move(scratch)), first,
          Value::from_int(0),  Value::from_int(0), Value::from_int(1), Value::from_int(1),
          Value::from_int(0),  Value::from_int(static_cast<std::int64_t>(kSortRun)),
          Value::from_int(0),  Value::from_int(0)};
}

std::expected<WalkAnswer, VmError> sort_step(Vm& vm, std::span<Value, kWalkSlots> s,
                                             const Value* answer) {
  std::int64_t& flags = s[kSortFlags].as.integer;
  std::int64_t& lo = s[kSortLo].as.integer;
  std::int64_t& i = s[kSortI].as.integer;
  std::int64_t& j = s[kSortJ].as.integer;
  std::int64_t& k = s[kSortK].as.integer;
  std::int64_t& width = s[kSortWidth].as.integer;
  std::int64_t& mid = s[kSortMid].as.integer;
  std::int64_t& hi = s[kSortHi].as.integer;
  // No allocation until the answer is made: the references stay valid.
  ValueVector& data = private_items(vm, s[kSortData]);
  ValueVector& scratch = private_items(vm, s[kSortScratch]);
  const auto n = static_cast<std::int64_t>(data.size());
  ValueVector* src = (flags & kSortFromScratch) != 0 ? &scratch : &data;
  ValueVector* dst = (flags & kSortFromScratch) != 0 ? &data : &scratch;
  auto at = [](const ValueVector& v, std::int64_t x) { return v[static_cast<std::size_t>(x)]; };
  auto put = [](ValueVector& v, std::int64_t x, Value e) {
    v.set_mut(static_cast<std::size_t>(x), e);
  };
  // The pair the comparator is asked about: less(a, b).
  auto pair = [&]() -> std::pair<Value, Value> {
    if ((flags & kSortMerging) == 0) return {s[kSortMoving], at(data, j - 1)};
    return {at(*src, j), at(*src, i)};
  };
  auto ask = [&](bool again) {
    const auto [a, b] = pair();
    flags = (flags & ~(kSortAsked | kSortAskedAgain)) | (again ? kSortAskedAgain : kSortAsked);
    vm.stack.push_back(again ? b : a);
    vm.stack.push_back(again ? a : b);
    return WalkAnswer{false, 2, Value::nil()};
  };
  // The comparator answers a number (negative: before) or a boolean (true: before; false asks
  // again the other way round, a positive number then meaning before).
  std::optional<bool> less;
  if (answer != nullptr) {
    if ((flags & kSortAskedAgain) != 0) {
      less = answer->is_int() && answer->as.integer >= 1;
    } else if (answer->is_int()) {
      less = answer->as.integer < 0;
    } else if (!answer->is_bool()) {
      less = false;
    } else if (answer->as.boolean != 0) {
      less = true;
    } else {
      return ask(true);
    }
    flags &= ~(kSortAsked | kSortAskedAgain);
  }
  auto start_merge = [&] {
    mid = std::min(n, lo + width);
    hi = std::min(n, lo + 2 * width);
    i = lo;
    j = mid;
    k = lo;
  };
  while ((flags & kSortMerging) == 0) {
    // Insertion of element i (held in its slot) into the sorted run [lo, i), the hole at j.
    if (lo >= n) {
      flags |= kSortMerging;
      width = static_cast<std::int64_t>(kSortRun);
      lo = 0;
      start_merge();
      break;
    }
    const std::int64_t run_end = std::min(n, lo + static_cast<std::int64_t>(kSortRun));
    if (i >= run_end) {
      lo += static_cast<std::int64_t>(kSortRun);
      i = lo + 1;
      j = i;
      if (i < n) s[kSortMoving] = at(data, i);
      continue;
    }
    if (less) {
      const bool moves = *less;
      less.reset();
      if (moves) {
        put(data, j, at(data, j - 1));
        --j;
        if (j > lo) return ask(false);
      }
    } else if (j > lo) {
      return ask(false);
    }
    put(data, j, s[kSortMoving]);
    ++i;
    j = i;
    if (i < run_end) s[kSortMoving] = at(data, i);
  }
  for (;;) {
    if (width >= n) break;
    if (lo >= n) {
      flags ^= kSortFromScratch;
      std::swap(src, dst);
      width *= 2;
      lo = 0;
      start_merge();
      continue;
    }
    if (less) {
      if (*less) {
        put(*dst, k++, at(*src, j++));
      } else {
        put(*dst, k++, at(*src, i++));
      }
      less.reset();
    }
    if (i < mid && j < hi) return ask(false);
    while (i < mid)
      put(*dst, k++, at(*src, i++));
    while (j < hi)
      put(*dst, k++, at(*src, j++));
    lo += 2 * width;
    start_merge();
  }
  ValueVector sorted = std::move(*src);
  return done_with(alloc_seq_object(vm.heap, std::move(sorted), false));
}

} // namespace

NativeResult builtin_map(Vm& vm, const Value* args, std::size_t) {
  const Value f = args[0];
  std::optional<ValueVector> items = sequence_elements(vm.heap, args[1]);
  if (!items) return type_error("map requires a sequence");
  const bool is_vector = is_vector_seq(vm.heap, args[1]);
  if (!items->empty() && can_start_walk(vm, args, f)) {
    return begin_walk(vm, WalkKind::Map, f,
                      {args[1], Value::from_int(0), private_vector(vm), Value::from_bool(is_vector),
                       Value::from_int(static_cast<std::int64_t>(items->size()))});
  }
  RootScope roots(vm.heap);
  roots.add(std::span(args, 2));
  RepeatedCall call(vm, f);
  ValueVector results;
  auto it = items->begin();
  FetchAhead ahead(vm.heap, *items);
  std::optional<VmError> stop = call.each(
      items->size(),
      [&](std::size_t) {
        ahead.step();
        return std::span<const Value>(&*it++, 1);
      },
      [&](std::size_t, Value r) -> std::expected<bool, VmError> {
        if (!call.answers_held()) roots.add(r);
        results.push_back_mut(r);
        return true;
      });
  if (stop) return std::unexpected(std::move(*stop));
  return alloc_seq_object(vm.heap, std::move(results), is_vector);
}

NativeResult builtin_filter(Vm& vm, const Value* args, std::size_t) {
  const Value pred = args[0];
  std::optional<ValueVector> items = sequence_elements(vm.heap, args[1]);
  if (!items) return type_error("filter requires a sequence");
  const bool is_vector = is_vector_seq(vm.heap, args[1]);
  if (!items->empty() && can_start_walk(vm, args, pred)) {
    return begin_walk(vm, WalkKind::Filter, pred,
                      {args[1], Value::from_int(0), private_vector(vm), Value::from_bool(is_vector),
                       Value::from_int(static_cast<std::int64_t>(items->size()))});
  }
  RootScope roots(vm.heap);
  roots.add(std::span(args, 2));
  RepeatedCall call(vm, pred);
  ValueVector kept;
  auto it = items->begin();
  FetchAhead ahead(vm.heap, *items);
  std::optional<VmError> stop = call.each(
      items->size(),
      [&](std::size_t) {
        ahead.step();
        return std::span<const Value>(&*it, 1);
      },
      [&](std::size_t, Value r) -> std::expected<bool, VmError> {
        if (is_truthy(r)) kept.push_back_mut(*it);
        ++it;
        return true;
      });
  if (stop) return std::unexpected(std::move(*stop));
  return alloc_seq_object(vm.heap, std::move(kept), is_vector);
}

namespace {

// The elements `reduce` walks, in its order: a sequence's, a set's, or a map's entries as fresh
// [key value] vectors (rooted in `roots`).
std::expected<ValueVector, VmError> reduce_elements(Vm& vm, const Value& coll, RootScope& roots) {
  if (std::optional<ValueVector> items = sequence_elements(vm.heap, coll)) return *items;
  if (const SetObject* set = heap_get_as<SetObject>(vm.heap, coll)) {
    ValueVector elements;
    for (const Value& v : set->set)
      elements.push_back_mut(v);
    return elements;
  }
  if (const MapObject* map = heap_get_as<MapObject>(vm.heap, coll)) {
    auto pairs = map_entry_vectors(vm, map->map);
    if (!pairs) return std::unexpected(std::move(pairs.error()));
    for (const Value& pair : *pairs)
      roots.add(pair);
    return pairs;
  }
  return std::unexpected(VmError::type_error("reduce requires a sequence"));
}

// The distinct keys of a map being built, in order of first appearance, each with its position.
// The finished map is what inserting the keys one by one into the starting map would give: a
// key equal to an earlier one (key_equal) names the earlier one's position.
//
// Floats go through a map of their own, so that their equality (NaN equal to nothing, 0.0 equal
// to -0.0 only where the trie happens to compare them) is the map's own; every other kind of key
// is equal exactly when its tag and payload are, which a flat table answers without hashing
// through the trie. Keys of different kinds are never equal, so the two never meet.
class KeyIndex {
public:
  explicit KeyIndex(ValueMap start) : floats_(std::move(start)) {
    const SipKeys seed = thread_random_seed();
    mix_ = seed.k0 | 1;
  }

  std::size_t find_or_add(const Value& key) {
    if (key.tag == Tag::Float) {
      if (const Value* seen = floats_.find(key)) return static_cast<std::size_t>(seen->as.integer);
      floats_.insert_mut(key, Value::from_int(static_cast<std::int64_t>(keys_.size())));
      keys_.push_back(key);
      return keys_.size() - 1;
    }
    const Slot probe = slot_of(key);
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(probe) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.position == kEmpty) {
        s = probe;
        s.position = static_cast<std::uint32_t>(keys_.size());
        ++used_;
        keys_.push_back(key);
        return keys_.size() - 1;
      }
      if (s.tag == probe.tag && s.a == probe.a && s.b == probe.b) return s.position;
    }
  }

  // Whether a key equal to `key` (key_equal) was added.
  bool contains(const Value& key) const {
    if (key.tag == Tag::Float) return floats_.find(key) != nullptr;
    if (slots_.empty()) return false;
    const Slot probe = slot_of(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(probe) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.position == kEmpty) return false;
      if (s.tag == probe.tag && s.a == probe.a && s.b == probe.b) return true;
    }
  }

  std::size_t size() const { return keys_.size(); }
  const Value& key(std::size_t i) const { return keys_[i]; }

  // The map of every key to values[position]; consumes the index.
  // Built as that insertion would, in the order of first appearance: a small map keeps its
  // entries in the order they came.
  ValueMap finish(const std::vector<Value>& values) && {
    std::vector<std::pair<Value, Value>> entries;
    entries.reserve(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i)
      entries.emplace_back(keys_[i], values[i]);
    return ValueMap::from_moved_distinct(floats_.keys(), entries.data(), entries.size());
  }

private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    Tag tag = Tag::Nil;
    std::uint32_t position = kEmpty;
  };

  // The payload key_equal compares, and nothing else of the value's bytes.
  static Slot slot_of(const Value& v) {
    Slot s;
    s.tag = v.tag;
    switch (v.tag) {
    case Tag::Nil:
    case Tag::Float:
      break;
    case Tag::Bool:
      s.a = v.as.boolean;
      break;
    case Tag::Int:
      s.a = static_cast<std::uint64_t>(v.as.integer);
      break;
    case Tag::Ratio:
      s.a = static_cast<std::uint64_t>(v.as.ratio.num);
      s.b = static_cast<std::uint64_t>(v.as.ratio.den);
      break;
    case Tag::Symbol:
    case Tag::Keyword:
      s.a = v.as.spur;
      break;
    case Tag::Object:
      s.a = (std::uint64_t{v.as.key.index} << 32) | v.as.key.version;
      break;
    case Tag::NativeFn:
      s.a = v.as.native;
      break;
    }
    return s;
  }

  // Seeded per thread, so that chosen keys cannot pile up on one probe sequence.
  std::size_t hash(const Slot& s) const {
    std::uint64_t h =
        (s.a ^ (s.b * 0x9E3779B97F4A7C15ull) ^ static_cast<std::uint64_t>(s.tag)) * mix_;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h);
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.position == kEmpty) continue;
      std::size_t i = hash(s) & mask;
      while (slots_[i].position != kEmpty)
        i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  ValueMap floats_;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::vector<Value> keys_;
  std::uint64_t mix_ = 1;
};

const MapObject* empty_map_arg(const Heap& heap, const Value& v) {
  const MapObject* map = heap_get_as<MapObject>(heap, v);
  return map != nullptr && map->map.empty() ? map : nullptr;
}

} // namespace

// The accumulator needs no root of its own: between two steps it is an argument of the next
// call, which holds it on the machine's stack, and nothing runs after the last step.
NativeResult builtin_reduce(Vm& vm, const Value* args, std::size_t argc) {
  const Value f = args[0];
  const Value coll = args[argc - 1];
  RootScope roots(vm.heap);
  roots.add(std::span(args, argc));
  std::expected<ValueVector, VmError> walked = reduce_elements(vm, coll, roots);
  if (!walked) return std::unexpected(std::move(walked.error()));
  ValueVector elements = std::move(*walked);
  if (can_start_walk(vm, args, f)) {
    const bool no_arguments = argc == 2 && elements.empty();
    const bool from_first = argc == 2 && !elements.empty();
    const Value start = from_first ? elements[0] : argc == 2 ? Value::nil() : args[1];
    const auto count = static_cast<std::int64_t>(elements.size());
    const Value held = heap_get_as<SeqObject>(vm.heap, coll) != nullptr
                           ? coll
                           : private_vector(vm, std::move(elements));
    return begin_walk(vm, WalkKind::Reduce, f,
                      {held, Value::from_int(from_first ? 1 : 0), start,
                       Value::from_bool(no_arguments), Value::from_int(count)});
  }

  Value acc;
  auto it = elements.begin();
  if (argc == 2) {
    if (elements.empty()) return call_value_from_native(vm, f, {});
    acc = *it;
    ++it;
  } else {
    acc = args[1];
  }
  const std::optional<VariantTag> reduced = vm.reduce_signal_type;
  RepeatedCall call(vm, f);
  Value pair[2];
  FetchAhead ahead(vm.heap, elements, argc == 2 ? 1 : 0);
  std::optional<VmError> stop = call.each(
      elements.size() - (argc == 2 ? 1 : 0),
      [&](std::size_t) {
        ahead.step();
        pair[0] = acc;
        pair[1] = *it++;
        return std::span<const Value>(pair, 2);
      },
      [&](std::size_t, Value r) -> std::expected<bool, VmError> {
        acc = r;
        if (reduced) {
          const Variant* variant = heap_get_as<Variant>(vm.heap, acc);
          if (variant != nullptr && variant->tag == *reduced) {
            acc = variant->fields.empty() ? Value::nil() : variant->fields[0];
            return false;
          }
        }
        return true;
      });
  if (stop) return std::unexpected(std::move(*stop));
  return acc;
}

// (__frequencies {} coll): the prelude's `frequencies`, which was
//   (reduce (fn [acc x] (assoc acc x (+ 1 (get acc x 0)))) {} coll)
// and answers the same map: the same elements in the same order, each counted under its
// canonical key in a map that starts from the given empty map (so it hashes under the same keys
// as the map the reduction built). The map is private until it is returned, so the counts are
// updated in place instead of through one new map per element.
NativeResult builtin_frequencies(Vm& vm, const Value* args, std::size_t) {
  const MapObject* start = empty_map_arg(vm.heap, args[0]);
  if (start == nullptr) return type_error("__frequencies requires an empty map");
  KeyIndex index(start->map);
  RootScope roots(vm.heap);
  roots.add(std::span(args, 2));
  std::expected<ValueVector, VmError> walked = reduce_elements(vm, args[1], roots);
  if (!walked) return std::unexpected(std::move(walked.error()));
  // The reduction answered its initial map itself when there was nothing to count.
  if (walked->empty()) return args[0];
  std::vector<Value> counts;
  for (const Value& x : *walked) {
    if (auto stop = count_native_step(vm)) return std::unexpected(std::move(*stop));
    Guarded<Value> key = canonical_key(vm.heap, x);
    if (!key) return std::unexpected(to_vm_error(key.error()));
    const std::size_t at = index.find_or_add(*key);
    if (at == counts.size()) {
      counts.push_back(Value::from_int(1));
    } else {
      counts[at].as.integer += 1;
    }
  }
  ValueMap done = std::move(index).finish(counts);
  return Value::object(heap_alloc(vm.heap, HeapObject(MapObject{std::move(done)})));
}

// (__group-by {} f coll): the prelude's `group-by`, which was
//   (reduce (fn [acc x] (let [k (f x)] (assoc acc k (conj (get acc k []) x)))) {} coll)
// and answers the same map: f is called once per element in the same order, and each group is a
// vector of its elements in order, under the canonical key of f's answer. The groups are built in
// place and become vectors at the end.
NativeResult builtin_group_by(Vm& vm, const Value* args, std::size_t) {
  const MapObject* start = empty_map_arg(vm.heap, args[0]);
  if (start == nullptr) return type_error("__group-by requires an empty map");
  KeyIndex index(start->map);
  const Value f = args[1];
  RootScope roots(vm.heap);
  roots.add(std::span(args, 3));
  std::expected<ValueVector, VmError> walked = reduce_elements(vm, args[2], roots);
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (walked->empty()) return args[0];
  if (can_start_walk(vm, args, f)) {
    const auto count = static_cast<std::int64_t>(walked->size());
    const Value held = heap_get_as<SeqObject>(vm.heap, args[2]) != nullptr
                           ? args[2]
                           : private_vector(vm, std::move(*walked));
    return begin_walk(vm, WalkKind::GroupBy, f,
                      {held, Value::from_int(0), private_vector(vm), args[0],
                       Value::from_int(count)});
  }
  // The elements are rooted as elements of the collection (or as its rooted entry vectors), each
  // new key as it comes.
  std::vector<ValueVector> groups;
  RepeatedCall call(vm, f);
  auto it = walked->begin();
  FetchAhead ahead(vm.heap, *walked);
  std::optional<VmError> stop = call.each(
      walked->size(),
      [&](std::size_t) {
        ahead.step();
        return std::span<const Value>(&*it, 1);
      },
      [&](std::size_t, Value k) -> std::expected<bool, VmError> {
        Guarded<Value> key = canonical_key(vm.heap, k);
        if (!key) return std::unexpected(to_vm_error(key.error()));
        const std::size_t at = index.find_or_add(*key);
        if (at == groups.size()) {
          roots.add(*key);
          groups.emplace_back();
        }
        groups[at].push_back_mut(*it);
        ++it;
        return true;
      });
  if (stop) return std::unexpected(std::move(*stop));
  // Nothing collects from here on: no callback runs.
  std::vector<Value> vectors;
  vectors.reserve(groups.size());
  for (ValueVector& group : groups)
    vectors.push_back(alloc_seq_object(vm.heap, std::move(group), true));
  ValueMap done = std::move(index).finish(vectors);
  return Value::object(heap_alloc(vm.heap, HeapObject(MapObject{std::move(done)})));
}

// (__distinct v): the prelude's `distinct` over the vector v, which was a loop keeping each
// element unless `contains?` found an equal one in the set of those kept before (conj'd onto
// it). The same elements are kept in the same order: membership is the same lookup of every
// form an equal element can take, then the same scan by equality where lookups cannot tell, over
// an index of the kept elements' canonical keys that the loop alone sees.
NativeResult builtin_distinct(Vm& vm, const Value* args, std::size_t) {
  const SeqObject* seq = heap_get_as<SeqObject>(vm.heap, args[0]);
  if (seq == nullptr) return type_error("__distinct requires a vector");
  const ValueVector items = seq->items;
  // No collection runs and nothing calls back until the result is made: the canonical keys made
  // here need no roots.
  KeyIndex seen{ValueMap(next_random_keys())};
  ValueVector kept;
  for (const Value& x : items) {
    if (auto stop = count_native_step(vm)) return std::unexpected(std::move(*stop));
    std::optional<bool> found =
        lookup_equal_forms(vm.heap, x, [&](const Value& key) { return seen.contains(key); });
    if (!found) {
      found = false;
      for (std::size_t i = 0; i < seen.size() && !*found; ++i) {
        if (auto stop = count_native_step(vm)) return std::unexpected(std::move(*stop));
        Guarded<bool> same = values_equal(vm.heap, seen.key(i), x);
        if (!same) return std::unexpected(to_vm_error(same.error()));
        found = *same;
      }
    }
    if (*found) continue;
    Guarded<Value> key = canonical_key(vm.heap, x);
    if (!key) return std::unexpected(to_vm_error(key.error()));
    seen.find_or_add(*key);
    kept.push_back_mut(x);
  }
  return alloc_seq_object(vm.heap, std::move(kept), true);
}

NativeResult builtin_apply(Vm& vm, const Value* args, std::size_t argc) {
  std::optional<ValueVector> spread = sequence_elements(vm.heap, args[argc - 1]);
  if (!spread) return type_error("apply requires a sequence as last argument");
  RootScope roots(vm.heap);
  roots.add(std::span(args, argc));
  if (spread->size() > kMaxCopiedElements) return too_large_error();
  std::vector<Value> call_args(args + 1, args + argc - 1);
  call_args.reserve(call_args.size() + spread->size());
  for (const Value& v : *spread) {
    if (auto stop = count_native_step(vm)) return std::unexpected(std::move(*stop));
    call_args.push_back(v);
  }
  if (args[0].tag == Tag::Object && can_start_walk(vm, args, args[0])) {
    std::expected<void, VmError> called = call_in_place_of_native(vm, args[0].as.key, call_args);
    if (!called) return std::unexpected(std::move(called.error()));
    return Value::nil();
  }
  // A builtin applied where `apply` itself could have walked may walk in its place.
  if (args[0].tag == Tag::NativeFn && !call_args.empty())
    pass_walk_site(vm, args, call_args.data());
  return call_value_from_native(vm, args[0], call_args);
}

// (sort coll) in natural order, (sort cmp coll) by a comparator answering a number (negative:
// before) or a boolean (true: before; false asks again the other way round).
NativeResult builtin_sort(Vm& vm, const Value* args, std::size_t argc) {
  const Value coll = args[argc - 1];
  std::optional<ValueVector> items = sortable_elements(vm.heap, coll);
  if (!items) return type_error("sort requires a collection");
  if (items->size() > kMaxCopiedElements) return too_large_error();
  // A handful of integers is sorted as quickly by insertion in the merge sort's first runs.
  // Integers go from the collection to their keys and back straight into the result.
  constexpr std::size_t kRadixFrom = 256;
  if (argc == 1 && items->size() >= kRadixFrom) {
    if (auto keyed = integer_keys(vm, *items)) {
      if (!*keyed) return std::unexpected(std::move(keyed->error()));
      std::vector<std::uint64_t>& keys = (*keyed)->keys;
      if (auto stop = radix_sort_keys(vm, keys, (*keyed)->varying))
        return std::unexpected(std::move(*stop));
      ValueVector sorted;
      for (const std::uint64_t k : keys)
        sorted.push_back_mut(Value::from_int(static_cast<std::int64_t>(k ^ kSignBit)));
      return alloc_seq_object(vm.heap, std::move(sorted), false);
    }
  }
  std::vector<Value> data;
  data.reserve(items->size());
  for (const Value& v : *items) {
    if (auto stop = count_native_step(vm)) return std::unexpected(std::move(*stop));
    data.push_back(v);
  }
  if (argc == 1) {
    if (auto stop = merge_sort(vm, data, natural_less)) return std::unexpected(std::move(*stop));
    return list_of(vm, data);
  }

  const Value cmp = args[0];
  if (can_start_walk(vm, args, cmp)) {
    ValueVector elements = ValueVector::from_range(data.begin(), data.end());
    ValueVector scratch;
    for (std::size_t i = 0; i < data.size(); ++i)
      scratch.push_back_mut(Value::nil());
    const std::array<Value, 11> start =
        sort_walk_start(vm, std::move(elements), std::move(scratch));
    return begin_walk(vm, WalkKind::Sort, cmp, start);
  }
  RootScope roots(vm.heap);
  roots.add(std::span(args, argc));
  std::optional<VmError> failure;
  RepeatedCall call(vm, cmp);
  auto less = [&](const Value& a, const Value& b) {
    if (failure) return false;
    NativeResult first = call(a, b);
    if (!first) {
      failure = std::move(first.error());
      return false;
    }
    if (first->is_int()) return first->as.integer < 0;
    if (!first->is_bool()) return false;
    if (first->as.boolean != 0) return true;
    NativeResult second = call(b, a);
    if (!second) {
      failure = std::move(second.error());
      return false;
    }
    return second->is_int() && second->as.integer >= 1;
  };
  if (auto stop = merge_sort(vm, data, less)) return std::unexpected(std::move(*stop));
  if (failure) return std::unexpected(std::move(*failure));
  return list_of(vm, data);
}

NativeResult builtin_sort_by(Vm& vm, const Value* args, std::size_t) {
  const Value keyfn = args[0];
  std::optional<ValueVector> items = sortable_elements(vm.heap, args[1]);
  if (!items) return type_error("sort-by requires a collection");
  RootScope roots(vm.heap);
  roots.add(std::span(args, 2));
  struct Keyed {
    Value key;
    Value element;
  };
  if (items->size() > kMaxCopiedElements) return too_large_error();
  if (!items->empty() && can_start_walk(vm, args, keyfn)) {
    const auto count = static_cast<std::int64_t>(items->size());
    const Value held = heap_get_as<SeqObject>(vm.heap, args[1]) != nullptr
                           ? args[1]
                           : private_vector(vm, std::move(*items));
    return begin_walk(vm, WalkKind::SortBy, keyfn,
                      {held, Value::from_int(0), private_vector(vm), Value::nil(),
                       Value::from_int(count)});
  }
  std::vector<Keyed> keyed;
  keyed.reserve(items->size());
  RepeatedCall call(vm, keyfn);
  auto it = items->begin();
  std::optional<VmError> stop = call.each(
      items->size(), [&](std::size_t) { return std::span<const Value>(&*it, 1); },
      [&](std::size_t, Value key) -> std::expected<bool, VmError> {
        roots.add(key);
        keyed.push_back(Keyed{key, *it});
        ++it;
        return true;
      });
  if (stop) return std::unexpected(std::move(*stop));
  auto less = [](const Keyed& a, const Keyed& b) { return natural_less(a.key, b.key); };
  if (auto stop = merge_sort(vm, keyed, less)) return std::unexpected(std::move(*stop));
  ValueVector sorted;
  for (const Keyed& k : keyed)
    sorted.push_back_mut(k.element);
  return alloc_seq_object(vm.heap, std::move(sorted), false);
}

namespace {

// kBuilt collects the canonical keys of f's answers, one per element; kOwn is the empty map the
// groups start from.
std::expected<WalkAnswer, VmError> group_by_step(Vm& vm, std::span<Value, kWalkSlots> s,
                                                 const Value* answer) {
  if (answer != nullptr) {
    Guarded<Value> key = canonical_key(vm.heap, *answer);
    if (!key) return std::unexpected(to_vm_error(key.error()));
    private_items(vm, s[kBuilt]).push_back_mut(*key);
  }
  if (!walk_over(s))
    return call_with(vm, s, {walked_element(vm, s[kElements], s[kNext].as.integer)});
  const MapObject* start = empty_map_arg(vm.heap, s[kOwn]);
  const SeqObject* elements = heap_get_as<SeqObject>(vm.heap, s[kElements]);
  const ValueVector keys = private_items(vm, s[kBuilt]);
  if (start == nullptr || elements == nullptr || elements->items.size() != keys.size())
    throw InternalError("a group-by walk lost its state");
  KeyIndex index(start->map);
  const ValueVector items = elements->items;
  std::vector<ValueVector> groups;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::size_t at = index.find_or_add(keys[i]);
    if (at == groups.size()) groups.emplace_back();
    groups[at].push_back_mut(items[i]);
  }
  std::vector<Value> vectors;
  vectors.reserve(groups.size());
  for (ValueVector& group : groups)
    vectors.push_back(alloc_seq_object(vm.heap, std::move(group), true));
  ValueMap done = std::move(index).finish(vectors);
  return done_with(Value::object(heap_alloc(vm.heap, HeapObject(MapObject{std::move(done)}))));
}

} // namespace

namespace {

bool take_step(std::expected<WalkAnswer, VmError>&& step, WalkAnswer& next, VmError& error) {
  if (!step) [[unlikely]] {
    error = std::move(step.error());
    return false;
  }
  next = *step;
  return true;
}

} // namespace

bool walk_step(Vm& vm, std::span<Value, kWalkSlots> slots, const Value* answer, WalkAnswer& next,
               VmError& error) {
  switch (static_cast<WalkKind>(slots[0].as.integer)) {
  case WalkKind::Map:
    return take_step(map_step(vm, slots, answer), next, error);
  case WalkKind::Filter:
    return take_step(filter_step(vm, slots, answer), next, error);
  case WalkKind::Reduce:
    return take_step(reduce_step(vm, slots, answer), next, error);
  case WalkKind::SortBy:
    return take_step(sort_by_step(vm, slots, answer), next, error);
  case WalkKind::GroupBy:
    return take_step(group_by_step(vm, slots, answer), next, error);
  case WalkKind::Swap:
    return take_step(swap_walk_step(vm, slots, answer), next, error);
  case WalkKind::Sort:
    return take_step(sort_step(vm, slots, answer), next, error);
  case WalkKind::Optic:
    // Optic walks step through the machine's own optic_walk_step.
    break;
  }
  throw InternalError("a walk frame of no known kind");
}

} // namespace quorvex
