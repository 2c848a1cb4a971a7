// What a heap slot holds: the thirteen kinds of heap object and their payloads.
//
// The kind numbers are fixed (the printers, equality, hashing and the `type` builtin dispatch on
// them) and equal the position of the payload in HeapPayloads. Payloads own what they
// hold: a string its text reference, a closure its captures and its share of the function
// record, a continuation its saved stacks, a Compose optic its step list, a regex its share of
// the compiled expression. Values inside payloads own nothing; the collector keeps their objects
// alive by tracing (trace_object in value/heap.hpp follows exactly the keys listed per kind).
//
// Names: String, Seq, Set, Map and Regex payloads carry an `Object` suffix because the plain
// words name other things (std::string, the compiled Regex, and the reader's collections).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "collections/phashmap.hpp"
#include "collections/phashset.hpp"
#include "collections/pvector.hpp"
#include "util/hash.hpp"
#include "value/function.hpp"
#include "value/small_string.hpp"
#include "value/value.hpp"
#include "value/vm_error.hpp"

namespace quorvex {

class Regex;

// ---------------------------------------------------------------------------------------------
// Key hash and key equality of the persistent maps and sets of the language.
//
// Keys are compared by kind and payload, objects by their HeapKey: content semantics come from
// canonical_key (value/keys.hpp), which turns every string and immutable collection into the one
// hash-consed object with its content before it becomes a key.

// The tag as a 32-bit word, then the payload: nothing for nil, the bool byte, the 64-bit integer,
// the 64 bits of the double, numerator then denominator, the 32-bit name id, index then version
// of a key, the 16-bit native index.
inline void hash_value(const Value& v, SipHasher13& h) {
  h.write_u32(static_cast<std::uint32_t>(v.tag));
  switch (v.tag) {
  case Tag::Nil:
    return;
  case Tag::Bool:
    h.write_u8(v.as.boolean);
    return;
  case Tag::Int:
    h.write_i64(v.as.integer);
    return;
  case Tag::Float:
    h.write_u64(std::bit_cast<std::uint64_t>(v.as.floating));
    return;
  case Tag::Ratio:
    h.write_i64(v.as.ratio.num);
    h.write_i64(v.as.ratio.den);
    return;
  case Tag::Symbol:
  case Tag::Keyword:
    h.write_u32(v.as.spur);
    return;
  case Tag::Object:
    h.write_u32(v.as.key.index);
    h.write_u32(v.as.key.version);
    return;
  case Tag::NativeFn: {
    const unsigned char b[2] = {static_cast<unsigned char>(v.as.native & 0xFF),
                                static_cast<unsigned char>(v.as.native >> 8)};
    h.write(b, 2);
    return;
  }
  }
}

// Same tag and same payload; floats by IEEE comparison, so a NaN key never matches (0.0 and -0.0
// compare equal here but hash apart, so a lookup of one does not find the other).
inline bool key_equal(const Value& a, const Value& b) {
  return a.tag == b.tag && same_tag_payload_equal(a, b);
}

// Whether a and b are the same key with the same position under any hash keys: key_equal, and for
// floats the same bits as well (0.0 and -0.0 are key_equal but sit apart, and a NaN matches
// nothing). What a flat map compares, without computing positions.
inline bool exact_key_match(const Value& a, const Value& b) {
  if (a.tag != b.tag) return false;
  if (a.tag == Tag::Float) {
    return std::bit_cast<std::uint64_t>(a.as.floating) ==
               std::bit_cast<std::uint64_t>(b.as.floating) &&
           a.as.floating == a.as.floating;
  }
  return same_tag_payload_equal(a, b);
}

// The position of a key in a map's or set's trie under the collection's own keys.
//
// Every payload but a ratio's fits one 64-bit word (a heap key's index and version together),
// and within one tag the position is a bijection of that word: the word is masked with the
// first key, offset by the tag times the second, then mixed by an invertible finalizer. Two
// distinct keys of one tag therefore never share a full position, whatever the keys or the
// words: chosen collisions, which would pile entries into one collision node, cannot be made,
// not even by someone who knew the keys; at most one key per tag meets at a position. Shared
// prefixes only deepen a path, never past the thirteen levels of a 64-bit position. The keys
// still differ per collection (the thread's pair, the first half stepped per collection), so
// equal collections order their entries differently. Ratios, whose payload is two words, are
// hashed with SipHash-1-3 under the collection's keys.
//
// Keys enter maps in canonical form (value/keys.hpp), so a string or collection key is placed
// by its identity: its position costs the same few instructions as a keyword's.
inline std::uint64_t key_position(SipKeys keys, const Value& v) {
  std::uint64_t word = 0;
  switch (v.tag) {
  case Tag::Nil:
    break;
  case Tag::Bool:
    word = v.as.boolean;
    break;
  case Tag::Int:
    word = static_cast<std::uint64_t>(v.as.integer);
    break;
  case Tag::Float:
    word = std::bit_cast<std::uint64_t>(v.as.floating);
    break;
  case Tag::Ratio: {
    SipHasher13 h(keys);
    hash_value(v, h);
    return h.finish();
  }
  case Tag::Symbol:
  case Tag::Keyword:
    word = v.as.spur;
    break;
  case Tag::Object:
    word = std::uint64_t{v.as.key.index} | (std::uint64_t{v.as.key.version} << 32);
    break;
  case Tag::NativeFn:
    word = v.as.native;
    break;
  }
  std::uint64_t x = (word ^ keys.k0) + (static_cast<std::uint64_t>(v.tag) + 1) * (keys.k1 | 1);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

struct ValueKeyHash {
  void operator()(SipHasher13& h, const Value& v) const { hash_value(v, h); }
  static std::uint64_t position(SipKeys keys, const Value& v) { return key_position(keys, v); }
  static bool exact_match(const Value& a, const Value& b) { return exact_key_match(a, b); }

  // The first of `count` entries whose key (key_of) exact_match finds equal to k, or count. The
  // comparison is chosen once by k's kind rather than per key: a field of a record (a keyword, a
  // string or other canonical object, an integer) then costs two compares per key passed over.
  // The entry at `hint` is tried first, with the same compare.
  template <class E, class KeyOf>
  [[gnu::always_inline]] static unsigned find_exact(const E* entries, unsigned count, const Value& k, KeyOf key_of,
                             unsigned hint) {
    switch (k.tag) {
    case Tag::Symbol:
    case Tag::Keyword: {
      const Tag tag = k.tag;
      const Spur spur = k.as.spur;
      return search(entries, count, key_of, hint,
                    [=](const Value& x) { return x.tag == tag && x.as.spur == spur; });
    }
    case Tag::Object: {
      const HeapKey key = k.as.key;
      return search(entries, count, key_of, hint,
                    [=](const Value& x) { return x.tag == Tag::Object && x.as.key == key; });
    }
    case Tag::Int: {
      const std::int64_t n = k.as.integer;
      return search(entries, count, key_of, hint,
                    [=](const Value& x) { return x.tag == Tag::Int && x.as.integer == n; });
    }
    default:
      return search(entries, count, key_of, hint,
                    [&](const Value& x) { return exact_key_match(x, k); });
    }
  }

private:
  template <class E, class KeyOf, class Match>
  [[gnu::always_inline]] static unsigned search(const E* entries, unsigned count, KeyOf key_of,
                                                unsigned hint, Match matches) {
    if (hint < count && matches(key_of(entries[hint]))) return hint;
    for (unsigned i = 0; i < count; ++i) {
      if (matches(key_of(entries[i]))) return i;
    }
    return count;
  }
};
// Where a flat map last held each key, by a few bits of the key (see champ.hpp): the fields of
// records made alike sit at one position, whatever the record. Two keys that share bits share a
// hint, which then costs a compare where it misses.
class FlatHints {
public:
  champ_detail::FlatHint& operator[](const Value& k) {
    std::uint64_t bits = 0;
    switch (k.tag) {
    case Tag::Symbol:
    case Tag::Keyword:
      bits = k.as.spur;
      break;
    case Tag::Object:
      bits = k.as.key.index;
      break;
    case Tag::Int:
      bits = static_cast<std::uint64_t>(k.as.integer);
      break;
    default:
      break;
    }
    return at_[bits & (kSize - 1)];
  }

private:
  static constexpr std::size_t kSize = 512;
  std::array<champ_detail::FlatHint, kSize> at_{};
};

struct ValueKeyEq {
  bool operator()(const Value& a, const Value& b) const { return key_equal(a, b); }
};

using ValueVector = PVector<Value>;
using ValueSet = PHashSet<Value, ValueKeyHash, ValueKeyEq>;
using ValueMap = PHashMap<Value, Value, ValueKeyHash, ValueKeyEq>;

// ---------------------------------------------------------------------------------------------
// Payloads.

enum class ObjectKind : std::uint32_t {
  String = 0,
  Seq = 1,
  Set = 2,
  Map = 3,
  Closure = 4,
  ClosureTemplate = 5,
  Continuation = 6,
  Atom = 7,
  Optic = 8,
  KeyBox = 9,
  Regex = 10,
  Effect = 11,
  Variant = 12,
};
inline constexpr std::size_t kObjectKindCount = 13;

struct StringObject {
  SmallString text;
};

// Lists and vectors share one representation; only the flag tells them apart.
// The flag sits in the vector's tail padding, so that the largest payload, and with it every
// heap slot, stays eight bytes smaller.
struct SeqObject {
  [[no_unique_address]] ValueVector items;
  bool is_vector = false;
};
static_assert(sizeof(SeqObject) == sizeof(ValueVector));

struct SetObject {
  ValueSet set;
};

struct MapObject {
  ValueMap map;
};

struct Closure {
  FunctionRef function;
  std::vector<Value> captures;
};

// A function made by the compiler whose closures share one record (multi-clause functions,
// `match` clause functions, data-type predicates). The adoption of a compilation rebases it.
struct ClosureTemplate {
  FunctionRef function;
};

// Where a handler clause's frame returns to when the clause finishes: the continuation its
// perform captured (version 0: no target) and the handler frame's heights and resume point.
struct AbortTarget {
  HeapKey continuation{};
  std::uint32_t stack_height = 0;
  std::uint32_t frame_count = 0;
  std::uint32_t resume_ip = 0;

  bool present() const { return continuation.version != 0; }
};

// Marks an absent index or height in the frame and handler records.
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

enum class FrameKind : std::uint8_t {
  Normal = 0,
  // Pushed by resuming a continuation: ends its run when ip reaches stop_ip.
  Boundary = 1,
  // A handler clause that resumes in tail position, run in place above the perform it handles:
  // nothing was captured or cut, its handler index names the busy entry, and its Resume ends it
  // with the value of the perform. Its return (or its exit word) without resuming cuts the
  // suspended computation below it and ends the entry's `with-handler` form (leave_in_place).
  InPlace = 2,
  // A handler clause that never names its continuation: the perform captured nothing but cut the
  // stacks as usual. Its handler index names its entry and its abort target (with no
  // continuation) says where its value goes, as for any clause.
  AbortOnly = 3,
  // A builtin's walk over a collection, run on the machine's stacks rather than in a nested run:
  // its locals hold the walk's whole state, and each callback it starts returns into it (see
  // start_walk in vm/vm.hpp). Captured and resumed like any frame.
  Walk = 4,
};

// One activation. Its locals and operands are the values of the value stack from `base` up. The
// machine's frame stack and the frames a continuation saves are the same record: a saved one has
// its heights and bases relative to the capturing entry's heights (but see kBaseKept), and its
// handler index follows Continuation::kSavedEntryFlag.
struct CallFrame {
  // On a saved frame: its base is the machine's own, not relative. A frame whose locals lie below
  // the capturing entry's height (a boundary frame that shares a handler frame's locals) finds
  // them in that handler frame, which may have moved by the time of the resumption: the
  // resumption asks the frame's entry where it stands (kBaseOfCapturer, Continuation::kept_bases)
  // and keeps the base as it is only for locals of no entry.
  static constexpr std::uint16_t kBaseKept = 1;
  // With kBaseKept: the locals are the capturing entry's handler frame's, and the resumption takes
  // that entry's frame_base as it stands then (see Continuation::kept_bases for other frames).
  static constexpr std::uint16_t kBaseOfCapturer = 2;

  FrameKind kind = FrameKind::Normal;
  std::uint8_t arg_count = 0;
  // Saved frames only: kBaseKept, possibly with kBaseOfCapturer, or 0.
  std::uint16_t saved_flags = 0;
  std::uint32_t stop_ip = 0;
  // Boundary frames: the value-stack height the boundary return cuts back to (kNoIndex: base).
  std::uint32_t saved_height = kNoIndex;
  // A handler entry whose `active` flag is set again when this frame is left (kNoIndex: none).
  std::uint32_t handler_index = kNoIndex;
  std::uint32_t ip = 0;
  std::uint32_t base = 0;
  std::uint32_t prototype = 0;
  // The running closure (version 0: none, as for top-level prototypes).
  HeapKey closure{};
  // Set only on the frame of a handler clause.
  AbortTarget abort_to{};
  // On the root frame of a run: that run's id (RunRecord::root_frame); 0 on every other frame
  // and on every saved one. A tail call that reuses the frame keeps it.
  std::uint64_t run_root = 0;

  bool has_closure() const { return closure.version != 0; }
  bool has_saved_height() const { return saved_height != kNoIndex; }
  bool has_handler_index() const { return handler_index != kNoIndex; }
};
// A power of two keeps indexing and counting frames cheap.
static_assert(sizeof(CallFrame) == 64);

// One entry of the machine's handler stack. The machine's live entries and the entries a
// continuation saves are the same record: a saved one holds the entries above the capturing
// entry, with heights relative to it.
struct SavedHandlerEntry {
  EffectId effect_id = 0;
  std::optional<HeapKey> closure;
  std::optional<HeapKey> dispatch_map;
  std::uint32_t reserved = 0; // always 0
  std::uint32_t handler_prototype = 0;
  // Heights from which a perform handled by this entry captures.
  std::uint32_t stack_height = 0;
  std::uint32_t frame_count = 0;
  // Copies of the heights at installation.
  std::uint32_t installed_height = 0;
  std::uint32_t installed_frame_count = 0;
  // Code index just past the PopHandler that closes the `with-handler` in the handler frame.
  std::uint32_t resume_ip = 0;
  // The handler frame's base: where a resumption finds its locals. It moves with the frame when a
  // capture by an entry below takes the frame along and puts it back higher or lower; a
  // continuation cannot know that, so it asks its entry.
  std::uint32_t frame_base = 0;
  // 1 while a clause of this entry runs; a perform never selects an active entry.
  std::uint8_t active = 0;
  // On a saved entry: `frame_base` is the machine's own, as CallFrame::kBaseKept says for frames;
  // 2 when it is the capturing entry's, as CallFrame::kBaseOfCapturer says.
  std::uint8_t frame_base_kept = 0;
  // 1 once a perform to this entry was captured for by perform_capturing: its clause (the
  // closure, or the dispatch map's cached one) never runs in place, so the next performs go
  // straight to the capture. Cleared when the cached clause changes.
  std::uint8_t clause_captures = 0;
  // Tells this entry from every other one ever installed: a continuation resumes the entry that
  // captured it, wherever that entry stands on the stack by then.
  std::uint64_t serial = 0;
  // The clause the dispatch map gave for the operation last performed to this entry (version 0:
  // none yet). The map never changes, and it keeps the clause alive.
  Spur cached_operation = 0;
  HeapKey cached_clause{};
  // The effect object the entry was installed for, when a global or a constant named it: a
  // perform naming a global that still holds that object finds the effect without looking at it.
  HeapKey effect_key{};
  // The clause last examined for a start in place for this entry (version 0: none yet), with the
  // argument count it took, its body and its local count (0: it cannot run in place). Closures
  // never change, so it is examined once.
  HeapKey in_place_clause{};
  std::uint32_t in_place_prototype = 0;
  std::uint32_t in_place_locals = 0;
  std::uint32_t in_place_argc = 0;
  // For that same clause: its local count when a perform captures for it as a generator's
  // (perform_capturing), 0 when it cannot or has not been examined for that.
  std::uint32_t captured_locals = 0;
};

// The computation between a `with-handler` and a perform it handles, resumable once. Once it can
// no longer run (resumed, or its entry gone) its copies are emptied: from then on only the flags
// and the entry serial are read.
struct Continuation {
  // On a saved boundary frame's handler index: a position among `handlers` rather than an index
  // of the machine's handler stack below the saved entries.
  static constexpr std::uint32_t kSavedEntryFlag = 0x80000000u;

  std::vector<Value> values;
  std::vector<CallFrame> frames;
  std::vector<SavedHandlerEntry> handlers;
  std::uint32_t perform_ip = 0;
  std::uint32_t perform_prototype = 0;
  std::uint32_t base_height = 0;
  std::uint32_t base_frame_count = 0;
  std::uint32_t handler_frame_prototype = 0;
  std::uint32_t handler_frame_ip = 0;
  std::uint32_t stop_ip = 0;
  std::uint8_t resumed = 0;
  // Set when the captured frames reach below a run of the machine that native code started: the
  // native's own state is not part of the capture, so the continuation cannot be resumed.
  std::uint8_t crosses_native = 0;
  // Set when it copied nothing at all (a perform made right in the `with-handler`'s body with no
  // value between the entry's height and its arguments, as a generator's yield): its arrays have
  // no storage, and its resumption puts back nothing but the boundary frame and the value.
  std::uint8_t bare = 0;
  // The handler frame's closure, which the resumed code needs for its captured variables.
  HeapKey handler_frame_closure{};
  // The serial of the handler entry that captured it.
  std::uint64_t entry_serial = 0;
  // Entries below the saved ones whose resumption is part of the capture (a saved boundary frame
  // names them), as they were when captured, heights relative like the frames'. While the
  // resumption is suspended they are busy, as the clause that resumed them is; resuming this
  // continuation gives them their state back.
  struct OuterEntry {
    std::uint64_t serial = 0;
    std::uint32_t index = 0;
    std::uint32_t stack_height = 0;
    std::uint32_t frame_count = 0;
    std::uint8_t active = 0;
  };
  std::vector<OuterEntry> outer_entries;
  // The saved frames and entries whose base is kept (CallFrame::kBaseKept, frame_base_kept) and
  // is not the capturing entry's: each names, by serial, an entry left on the machine whose
  // handler frame has those locals. That frame moves when a capture by an entry below it takes
  // it along and puts it back elsewhere before this continuation is resumed; its entry's
  // frame_base follows it, so the resumption reads the base there rather than the one recorded
  // at the capture.
  struct KeptBase {
    // A position in `frames`, or kSavedEntryFlag | a position in `handlers`.
    std::uint32_t position = 0;
    std::uint64_t serial = 0;
  };
  std::vector<KeptBase> kept_bases;
};

// A mutable cell; `reset!` and `swap!` replace the value in place.
struct Atom {
  Value value;
};

// The operator of a KeyCompare optic.
enum class CompareOp : std::uint8_t { Gt = 0, Lt = 1, Ge = 2, Le = 3, Eq = 4, Ne = 5 };

enum class OpticTag : std::uint8_t {
  Key = 0,
  Index = 1,
  Slice = 2,
  Each = 3,
  Vals = 4,
  Keys = 5,
  Deep = 6,
  Some = 7,
  Compose = 8,
  Filtered = 9,
  When = 10,
  First = 11,
  Lens = 12,
  NotKey = 13,
  KeyCompare = 14,
};

// One optic: a tag and the payload of that tag. Everything beyond numbers is held through heap
// keys (keys and native predicates boxed in a KeyBox) so that the collector can follow them.
struct OpticKind {
  struct Key {
    HeapKey key_box;
  };
  struct Index {
    std::int64_t index = 0;
  };
  struct Slice {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
  };
  struct Each {};
  struct Vals {};
  struct Keys {};
  struct Deep {};
  struct Some {};
  struct Compose {
    std::vector<HeapKey> steps;
  };
  struct Filtered {
    HeapKey predicate;
  };
  struct When {
    HeapKey predicate;
  };
  struct First {
    HeapKey inner;
  };
  struct Lens {
    HeapKey getter;
    HeapKey setter;
  };
  struct NotKey {
    HeapKey key_box;
  };
  struct KeyCompare {
    CompareOp op = CompareOp::Eq;
    HeapKey key_box;
    Value literal;
  };

  // Alternative positions equal the OpticTag numbers.
  std::variant<Key, Index, Slice, Each, Vals, Keys, Deep, Some, Compose, Filtered, When, First,
               Lens, NotKey, KeyCompare>
      data;

  OpticTag tag() const { return static_cast<OpticTag>(data.index()); }
};

struct Optic {
  OpticKind kind;
};

// A key or native predicate boxed so that an optic can hold it by handle.
struct KeyBox {
  Value value;
};

// A compiled regular expression, shared between copies; its pattern text is the expression's
// own (Regex::pattern), which is what equality compares.
struct RegexObject {
  std::shared_ptr<const Regex> regex;
};

struct EffectOp {
  Spur name = 0;
  // The declared parameter count, low 8 bits; informational only.
  std::uint8_t arity = 0;
};

struct Effect {
  std::vector<EffectOp> operations;
  EffectId id = 0;
  // The name of the first global the effect was bound to; 0 while unset.
  Spur name = 0;
};

// The identity of a variant: variant index in bits 0-7, type id in bits 8-23, bits 24-31 zero.
// Hashing and equality use the whole word.
struct VariantTag {
  std::uint32_t word = 0;

  static constexpr VariantTag make(std::uint32_t type_id, std::uint32_t variant_index) {
    return VariantTag{((type_id & 0xFFFF) << 8) | (variant_index & 0xFF)};
  }
  // A word from elsewhere (a pattern, an operand), masked to its 24 meaningful bits.
  static constexpr VariantTag from_word(std::uint32_t w) { return VariantTag{w & 0xFFFFFF}; }
  constexpr std::uint32_t type_id() const { return (word >> 8) & 0xFFFF; }
  constexpr std::uint32_t variant_index() const { return word & 0xFF; }

  friend constexpr bool operator==(VariantTag, VariantTag) = default;
};

struct Variant {
  std::vector<Value> fields;
  VariantTag tag;
};

// ---------------------------------------------------------------------------------------------
// HeapObject: one of the payloads above. Move-only (a continuation is boxed to keep slots small).
// A default-constructed object is the empty string, which is what a vacant slot holds unless a
// dead sequence left it an empty sequence.
//
// A tagged union rather than a std::variant: the payload's 48 bytes, then the kind byte, and
// nothing else. What follows the kind up to the object's size is tail padding that a slot lays
// its own fields into (see HeapSlot in value/heap.hpp); the object's constructors, moves and
// destructor write the payload and the kind only, never those bytes. As with a variant, an object
// moved from keeps its kind and holds that payload in its moved-from state.

// The type stored for each kind, at the kind's number.
using HeapPayloads =
    std::tuple<StringObject, SeqObject, SetObject, MapObject, Closure, ClosureTemplate,
               std::unique_ptr<Continuation>, Atom, Optic, KeyBox, RegexObject, Effect, Variant>;
static_assert(std::tuple_size_v<HeapPayloads> == kObjectKindCount);

template <class T, std::size_t K = 0> consteval std::size_t heap_payload_index() {
  if constexpr (K == kObjectKindCount) {
    return K;
  } else if constexpr (std::is_same_v<T, std::tuple_element_t<K, HeapPayloads>>) {
    return K;
  } else {
    return heap_payload_index<T, K + 1>();
  }
}

class HeapObject {
public:
  static constexpr std::size_t kPayloadBytes = 48;

  // Calls f with the payload as its stored type (a continuation as its box) and answers what f
  // answers, which must be one type for every kind.
  template <class F> decltype(auto) visit(F&& f) { return dispatch(*this, f); }
  template <class F> decltype(auto) visit(F&& f) const { return dispatch(*this, f); }

private:
  template <class T> T& as() { return *std::launder(reinterpret_cast<T*>(payload_)); }
  template <class T> const T& as() const {
    return *std::launder(reinterpret_cast<const T*>(payload_));
  }

  template <std::size_t K, class Self, class F> static decltype(auto) call_at(Self& self, F& f) {
    return f(self.template as<std::tuple_element_t<K, HeapPayloads>>());
  }
  template <class Self, class F> static decltype(auto) dispatch(Self& self, F& f) {
    switch (self.kind_) {
    case 0: return call_at<0>(self, f);
    case 1: return call_at<1>(self, f);
    case 2: return call_at<2>(self, f);
    case 3: return call_at<3>(self, f);
    case 4: return call_at<4>(self, f);
    case 5: return call_at<5>(self, f);
    case 6: return call_at<6>(self, f);
    case 7: return call_at<7>(self, f);
    case 8: return call_at<8>(self, f);
    case 9: return call_at<9>(self, f);
    case 10: return call_at<10>(self, f);
    case 11: return call_at<11>(self, f);
    default: return call_at<12>(self, f);
    }
  }
  static_assert(kObjectKindCount == 13, "dispatch has a case per kind");

  // Only ever on storage that holds no payload: a fresh object, or one just destroyed.
  template <class T, class... A> void construct(A&&... args) {
    static_assert(heap_payload_index<T>() < kObjectKindCount);
    static_assert(sizeof(T) <= kPayloadBytes && alignof(T) <= alignof(std::uint64_t));
    static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_destructible_v<T>);
    ::new (static_cast<void*>(payload_)) T(std::forward<A>(args)...);
    kind_ = static_cast<std::uint8_t>(heap_payload_index<T>());
  }

  void destroy() noexcept {
    visit([]<class T>(T& p) { std::destroy_at(&p); });
  }

public:
  HeapObject() noexcept { construct<StringObject>(); }
  HeapObject(StringObject p) noexcept { construct<StringObject>(std::move(p)); }
  HeapObject(SeqObject p) noexcept { construct<SeqObject>(std::move(p)); }
  HeapObject(SetObject p) noexcept { construct<SetObject>(std::move(p)); }
  HeapObject(MapObject p) noexcept { construct<MapObject>(std::move(p)); }
  HeapObject(Closure p) noexcept { construct<Closure>(std::move(p)); }
  HeapObject(ClosureTemplate p) noexcept { construct<ClosureTemplate>(std::move(p)); }
  HeapObject(Continuation p) {
    construct<std::unique_ptr<Continuation>>(std::make_unique<Continuation>(std::move(p)));
  }
  HeapObject(Atom p) noexcept { construct<Atom>(std::move(p)); }
  HeapObject(Optic p) noexcept { construct<Optic>(std::move(p)); }
  HeapObject(KeyBox p) noexcept { construct<KeyBox>(std::move(p)); }
  HeapObject(RegexObject p) noexcept { construct<RegexObject>(std::move(p)); }
  HeapObject(Effect p) noexcept { construct<Effect>(std::move(p)); }
  HeapObject(Variant p) noexcept { construct<Variant>(std::move(p)); }

  HeapObject(HeapObject&& other) noexcept {
    other.visit([&]<class T>(T& p) { construct<T>(std::move(p)); });
  }
  HeapObject& operator=(HeapObject&& other) noexcept {
    if (this == &other) return *this;
    if (kind_ == other.kind_) {
      other.visit([&]<class T>(T& p) { as<T>() = std::move(p); });
    } else {
      destroy();
      other.visit([&]<class T>(T& p) { construct<T>(std::move(p)); });
    }
    return *this;
  }
  HeapObject(const HeapObject&) = delete;
  HeapObject& operator=(const HeapObject&) = delete;
  ~HeapObject() { destroy(); }

  ObjectKind kind() const { return static_cast<ObjectKind>(kind_); }

  // The payload when the object is of that kind, else nullptr.
  template <class T> const T* get_if() const {
    static_assert(heap_payload_index<T>() < kObjectKindCount || std::is_same_v<T, Continuation>);
    if constexpr (std::is_same_v<T, Continuation>) {
      auto* box = get_if<std::unique_ptr<Continuation>>();
      return box != nullptr ? box->get() : nullptr;
    } else {
      return kind_ == heap_payload_index<T>() ? &as<T>() : nullptr;
    }
  }
  template <class T> T* get_if() {
    return const_cast<T*>(static_cast<const HeapObject*>(this)->get_if<T>());
  }

  // Replaces the payload by a T made from `args`, whatever the kind was. A T that could fail
  // to be made is made first, so that a failure leaves the old payload in place.
  template <class T, class... A> T& emplace(A&&... args) {
    if constexpr (std::is_nothrow_constructible_v<T, A...>) {
      destroy();
      construct<T>(std::forward<A>(args)...);
    } else {
      T made(std::forward<A>(args)...);
      destroy();
      construct<T>(std::move(made));
    }
    return as<T>();
  }

private:
  alignas(std::uint64_t) std::byte payload_[kPayloadBytes];
  std::uint8_t kind_;
};
static_assert(sizeof(HeapObject) == 56 && alignof(HeapObject) == 8);

// The payload type of each kind, for heap_get_as.
template <class T>
inline constexpr bool kIsPayload =
    std::is_same_v<T, StringObject> || std::is_same_v<T, SeqObject> ||
    std::is_same_v<T, SetObject> || std::is_same_v<T, MapObject> || std::is_same_v<T, Closure> ||
    std::is_same_v<T, ClosureTemplate> || std::is_same_v<T, Continuation> ||
    std::is_same_v<T, Atom> || std::is_same_v<T, Optic> || std::is_same_v<T, KeyBox> ||
    std::is_same_v<T, RegexObject> || std::is_same_v<T, Effect> || std::is_same_v<T, Variant>;

} // namespace quorvex
