// The fast entries of the builtin list (its QV_FAST lines): the common case of a builtin answered
// where the arguments lie, without the native call's copy of them, its root scope and its frame
// of bookkeeping. Each entry answers exactly what its handler answers for the arguments it takes
// and declines everything else (false, nothing changed): odd kinds, every error, anything that
// would call back or need more than one new object. The handler then runs on the same arguments,
// so what a program sees never depends on which of the two answered.
//
// The arguments point into the value stack. A Reads entry touches nothing but the heap's slots it
// reads; an Allocates entry reads everything it needs first and makes its one object last; a
// Writes entry (an atom's) stores into its atom after that, when it can no longer decline.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "value/keys.hpp"
#include "vm/natives/builtin_table.hpp"
#include "vm/natives/handlers.hpp"
#include "vm/natives/support.hpp"
#include "vm/vm.hpp"

namespace quorvex {

namespace {

// The live object behind a value, else none (a stale key too).
[[gnu::always_inline]] inline const HeapObject* object_of(const Vm& vm, const Value& v) {
  return v.is_object() ? heap_get(vm.heap, v.as.key) : nullptr;
}

// Whether a map finds `key` as it is: a key that is no object, or one hash-consed already (a
// literal string, a keyword's map key), is its own canonical form. Any other key is looked up
// through its canonical twin, which hashes the whole key and polls the interrupt hook on a long
// one: the handler's business, so that the hook sees each poll once.
bool found_as_is(const Vm& vm, const Value& key) {
  if (!key.is_object()) return true;
  const HeapEntry* entry = heap_entry(vm.heap, key.as.key);
  return entry != nullptr && entry->cached_hash;
}

// Whether a set holds an element equal to `key`, where hash lookups of the forms its equals take
// can tell (a scalar), or the key itself is there. None for the rest, which the handler scans or
// looks up through a canonical twin.
std::optional<bool> set_holds(const Vm& vm, const ValueSet& set, const Value& key) {
  if (key.is_object()) {
    if (set.contains(key)) return true;
    // A hash-consed string is the only form of its text a set can hold.
    const HeapEntry* entry = heap_entry(vm.heap, key.as.key);
    if (entry != nullptr && entry->cached_hash && entry->object.kind() == ObjectKind::String)
      return false;
    return std::nullopt;
  }
  return lookup_equal_forms(vm.heap, key, [&](const Value& k) { return set.contains(k); });
}

// All but the first n elements of a list or vector (or of nothing), made in the slot it takes.
bool drop_from(Vm& vm, std::uint64_t n, const Value& coll, Value& out) {
  if (coll.is_nil()) {
    out = alloc_seq_object(vm.heap, ValueVector(), false);
    return true;
  }
  const SeqObject* seq = arg_as<SeqObject>(vm.heap, coll);
  if (seq == nullptr) return false;
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(n, seq->items.size()));
  out = Value::object(heap_alloc_seq_dropped(vm.heap, seq->items, count, seq->is_vector));
  return true;
}

} // namespace

bool fast_nth(Vm& vm, const Value* args, std::size_t argc, Value& out) {
  if (!args[1].is_int()) return false;
  const std::int64_t index = args[1].as.integer;
  const Value fallback = argc >= 3 ? args[2] : Value::nil();
  if (args[0].is_nil()) {
    out = fallback;
    return true;
  }
  const SeqObject* seq = arg_as<SeqObject>(vm.heap, args[0]);
  if (seq == nullptr) return false;
  out = index < 0 || static_cast<std::uint64_t>(index) >= seq->items.size()
            ? fallback
            : seq->items[static_cast<std::size_t>(index)];
  return true;
}

bool fast_first(Vm& vm, const Value* args, std::size_t, Value& out) {
  if (args[0].is_nil()) {
    out = Value::nil();
    return true;
  }
  const SeqObject* seq = arg_as<SeqObject>(vm.heap, args[0]);
  if (seq == nullptr) return false;
  out = seq->items.empty() ? Value::nil() : seq->items.front();
  return true;
}

// A walk down a list or a vector with `rest` makes one view per step; without the native call
// around it, that view is most of what the step costs. So does a pattern with a rest (`drop`).
bool fast_rest(Vm& vm, const Value* args, std::size_t, Value& out) {
  return drop_from(vm, 1, args[0], out);
}

bool fast_drop(Vm& vm, const Value* args, std::size_t, Value& out) {
  if (!args[0].is_int()) return false;
  const std::int64_t n = args[0].as.integer;
  return drop_from(vm, n < 0 ? 0 : static_cast<std::uint64_t>(n), args[1], out);
}

// Onto a set, an element that is its own canonical key (a scalar, a hash-consed or an
// identity-only object): no key object is made. The slot is looked up once for both kinds: a
// vector built by `conj` in a loop pays the lookup per element.
bool fast_conj(Vm& vm, const Value* args, std::size_t, Value& out) {
  const HeapObject* object = object_of(vm, args[0]);
  if (object == nullptr) return false;
  if (const SeqObject* seq = object->get_if<SeqObject>()) {
    if (!seq->is_vector) return false;
    out = Value::object(heap_alloc_vector_pushed(vm.heap, seq->items, args[1]));
    return true;
  }
  if (const SetObject* source = object->get_if<SetObject>()) {
    if (needs_canonical_copy(vm.heap, args[1])) return false;
    const ValueSet set = source->set.insert(args[1]);
    out = Value::object(heap_alloc(vm.heap, HeapObject(SetObject{set})));
    return true;
  }
  return false;
}

// A string's count is its scalar count, which a long text computes and keeps at its first
// reading: the handler's business.
bool fast_count(Vm& vm, const Value* args, std::size_t, Value& out) {
  if (args[0].is_nil()) {
    out = Value::from_int(0);
    return true;
  }
  const HeapObject* object = object_of(vm, args[0]);
  if (object == nullptr) return false;
  std::size_t size = 0;
  switch (object->kind()) {
  case ObjectKind::Seq:
    size = object->get_if<SeqObject>()->items.size();
    break;
  case ObjectKind::Set:
    size = object->get_if<SetObject>()->set.size();
    break;
  case ObjectKind::Map:
    size = object->get_if<MapObject>()->map.size();
    break;
  default:
    return false;
  }
  out = Value::from_int(static_cast<std::int64_t>(size));
  return true;
}

bool fast_empty_p(Vm& vm, const Value* args, std::size_t, Value& out) {
  if (args[0].is_nil()) {
    out = Value::from_bool(true);
    return true;
  }
  const HeapObject* object = object_of(vm, args[0]);
  if (object == nullptr) return false;
  bool empty = false;
  switch (object->kind()) {
  case ObjectKind::String:
    empty = object->get_if<StringObject>()->text.empty();
    break;
  case ObjectKind::Seq:
    empty = object->get_if<SeqObject>()->items.empty();
    break;
  case ObjectKind::Set:
    empty = object->get_if<SetObject>()->set.size() == 0;
    break;
  case ObjectKind::Map:
    empty = object->get_if<MapObject>()->map.size() == 0;
    break;
  default:
    return false;
  }
  out = Value::from_bool(empty);
  return true;
}

namespace {

// fast_get of anything but a map, apart so that a record's field costs no more than its search.
[[gnu::noinline]] bool get_from_other(Vm& vm, const HeapObject* object, const Value* args,
                                      std::size_t argc, Value& out) {
  const Value& key = args[1];
  const Value fallback = argc >= 3 ? args[2] : Value::nil();
  if (object == nullptr) {
    out = fallback;
    return true;
  }
  switch (object->kind()) {
  case ObjectKind::Map:
    return false;
  case ObjectKind::Seq: {
    const ValueVector& items = object->get_if<SeqObject>()->items;
    out = key.is_int() && key.as.integer >= 0 &&
                  static_cast<std::uint64_t>(key.as.integer) < items.size()
              ? items[static_cast<std::size_t>(key.as.integer)]
              : fallback;
    return true;
  }
  case ObjectKind::Variant: {
    if (!key.is_keyword()) {
      out = fallback;
      return true;
    }
    const std::optional<FieldRef> field =
        variant_get_field(vm.types, *object->get_if<Variant>(), key.as.spur);
    out = field ? field->value : fallback;
    return true;
  }
  case ObjectKind::Set: {
    const std::optional<bool> held = set_holds(vm, object->get_if<SetObject>()->set, key);
    if (!held) return false;
    out = *held ? key : fallback;
    return true;
  }
  default:
    out = fallback;
    return true;
  }
}

} // namespace

// A set answers by the language's equality: what only a scan can tell is the handler's business.
bool fast_get(Vm& vm, const Value* args, std::size_t argc, Value& out) {
  const HeapObject* object = object_of(vm, args[0]);
  const MapObject* map = object != nullptr ? object->get_if<MapObject>() : nullptr;
  if (map == nullptr) return get_from_other(vm, object, args, argc, out);
  const Value& key = args[1];
  // A map holds its keys in canonical form and finds them by identity: a key found is the entry
  // sought whatever its form, and only a key not found must be its own canonical form for the
  // absence to hold (a field read finds its key without looking at the key's own slot).
  const Value* v = map->map.find(key, vm.flat_hints[key]);
  if (v != nullptr) {
    out = *v;
    return true;
  }
  if (!found_as_is(vm, key)) return false;
  out = argc >= 3 ? args[2] : Value::nil();
  return true;
}

// A record's fields set anew, a pair at a time as the handler sets them: a map under keys that
// are no objects (each its own canonical form, so no key object is made), or a vector's elements
// inside its bounds. The one object made is the result.
bool fast_assoc(Vm& vm, const Value* args, std::size_t argc, Value& out) {
  const HeapObject* object = object_of(vm, args[0]);
  if (object == nullptr) return false;
  // A last key without a value is ignored, as the handler ignores it.
  const std::size_t pairs = (argc - 1) / 2;
  if (const MapObject* source = object->get_if<MapObject>()) {
    for (std::size_t i = 0; i < pairs; ++i) {
      if (args[1 + 2 * i].is_object()) return false;
    }
    // The first insertion copies the shared node; the others change that copy in place.
    ValueMap map = source->map;
    for (std::size_t i = 0; i < pairs; ++i) {
      const Value& key = args[1 + 2 * i];
      map.insert_mut(key, args[2 + 2 * i], vm.flat_hints[key]);
    }
    out = Value::object(heap_alloc_map(vm.heap, std::move(map)));
    return true;
  }
  if (const SeqObject* seq = object->get_if<SeqObject>(); seq != nullptr && seq->is_vector) {
    for (std::size_t i = 0; i < pairs; ++i) {
      const Value& index = args[1 + 2 * i];
      if (!index.is_int() || index.as.integer < 0 ||
          static_cast<std::uint64_t>(index.as.integer) >= seq->items.size())
        return false;
    }
    out = Value::object(heap_alloc_vector_set(vm.heap, seq->items, args + 1, pairs));
    return true;
  }
  return false;
}

bool fast_contains_p(Vm& vm, const Value* args, std::size_t, Value& out) {
  const Value& key = args[1];
  if (args[0].is_nil()) {
    out = Value::from_bool(false);
    return true;
  }
  const HeapObject* object = object_of(vm, args[0]);
  if (object == nullptr) return false;
  if (const SeqObject* seq = object->get_if<SeqObject>()) {
    out = Value::from_bool(key.is_int() && key.as.integer >= 0 &&
                           static_cast<std::uint64_t>(key.as.integer) < seq->items.size());
    return true;
  }
  if (const MapObject* map = object->get_if<MapObject>()) {
    // As in fast_get.
    const bool found = map->map.find(key, vm.flat_hints[key]) != nullptr;
    if (!found && !found_as_is(vm, key)) return false;
    out = Value::from_bool(found);
    return true;
  }
  if (const SetObject* set = object->get_if<SetObject>()) {
    const std::optional<bool> held = set_holds(vm, set->set, key);
    if (!held) return false;
    out = Value::from_bool(*held);
    return true;
  }
  return false;
}

bool fast_deref(Vm& vm, const Value* args, std::size_t, Value& out) {
  const Atom* atom = arg_as<Atom>(vm.heap, args[0]);
  if (atom == nullptr) return false;
  out = atom->value;
  return true;
}

bool fast_reset(Vm& vm, const Value* args, std::size_t, Value& out) {
  Atom* atom = args[0].is_object() ? heap_get_mut_as<Atom>(vm.heap, args[0].as.key) : nullptr;
  if (atom == nullptr) return false;
  ++vm.native_effects;
  atom->value = args[1];
  out = args[1];
  return true;
}

// `(swap! a f x ...)` where f is a builtin with a fast entry for the count, as `(swap! a assoc :k
// v)`: f's entry answers on the atom's value and the extra arguments or declines, and only its
// answer is stored. Any other f (a closure, a keyword, a builtin without an entry) is the
// handler's, which calls it.
bool fast_swap(Vm& vm, const Value* args, std::size_t argc, Value& out) {
  const Atom* atom = arg_as<Atom>(vm.heap, args[0]);
  if (atom == nullptr || args[1].tag != Tag::NativeFn || args[1].as.native >= BUILTIN_COUNT)
    return false;
  const FastEntry& fast = FAST_ENTRIES[args[1].as.native];
  const std::size_t n = argc - 1;
  // swap! of swap! goes to the handler: no entry runs inside its own.
  if (fast.entry == nullptr || fast.entry == &fast_swap ||
      !fast.takes(static_cast<std::uint32_t>(n)))
    return false;
  // Only the arguments passed are written: clearing all nine slots cost a tenth of the swap!.
  constexpr std::size_t kMostArgs = 9;
  union Few {
    Few() {}
    Value v[kMostArgs];
  } call;
  if (n > kMostArgs) return false;
  std::construct_at(call.v, atom->value);
  std::uninitialized_copy(args + 2, args + argc, call.v + 1);
  Value answer;
  if (!fast.entry(vm, call.v, n, answer)) return false;
  // Looked up again: f's entry may have made an object, and the slot table may have moved.
  Atom* after = heap_get_mut_as<Atom>(vm.heap, args[0].as.key);
  if (after == nullptr) return false;
  ++vm.native_effects;
  after->value = answer;
  out = answer;
  return true;
}

namespace {

// Two integers whose sum or product fits: the handler's exact fold answers the same integer.
// Everything else (floats, ratios, an overflow that a wider fold must report) is the handler's.
[[gnu::always_inline]] inline bool fold_int_pair(const Value* args, bool product, Value& out) {
  if (args[0].tag != Tag::Int || args[1].tag != Tag::Int) return false;
  std::int64_t r;
  const std::int64_t a = args[0].as.integer;
  const std::int64_t b = args[1].as.integer;
  if (product ? __builtin_mul_overflow(a, b, &r) : __builtin_add_overflow(a, b, &r)) return false;
  out = Value::from_int(r);
  return true;
}

} // namespace

bool fast_add(Vm&, const Value* args, std::size_t, Value& out) {
  return fold_int_pair(args, false, out);
}

bool fast_multiply(Vm&, const Value* args, std::size_t, Value& out) {
  return fold_int_pair(args, true, out);
}

bool fast_is_nil(Vm&, const Value* args, std::size_t, Value& out) {
  out = Value::from_bool(args[0].is_nil());
  return true;
}

bool fast_is_vector(Vm& vm, const Value* args, std::size_t, Value& out) {
  const SeqObject* seq = arg_as<SeqObject>(vm.heap, args[0]);
  out = Value::from_bool(seq != nullptr && seq->is_vector);
  return true;
}

bool fast_is_map(Vm& vm, const Value* args, std::size_t, Value& out) {
  out = Value::from_bool(object_kind(vm.heap, args[0]) == ObjectKind::Map);
  return true;
}

} // namespace quorvex
