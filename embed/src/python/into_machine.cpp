#include "into_machine.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "data_value.hpp"
#include "into_walk.hpp"
#include "keyword.hpp"
#include "machine_conversion.hpp"
#include "value/hash_cons.hpp"
#include "value/keys.hpp"
#include "value/strings.hpp"

namespace quorvex {

namespace {

// The values made of Python objects met earlier in this conversion, by object: a dict's keys, and
// the texts a table of records repeats in a column, are a handful of str objects met once per
// row. Each entry holds a reference to its object, so that no other object can take its address
// while the entry stands (Python code may run during a conversion and free the objects it
// drops). Four ways to a set: an object met for the first time takes the last way, and moves to
// the front of the other three when it is met again, so that a column of texts met once each
// (names, ids) churns the last way only and cannot push out the texts every row repeats. With
// two ways, two repeated texts in one set took turns in the churned way and both missed at
// every row: a record's ten keys and a dozen column texts share a set of 128 so about every
// other conversion (objects lie where the allocator put them), and each miss made the row's
// text anew, not the canonical one. Three kept ways hold it unless four of them meet in one
// set. A miss costs what converting the object costs anyway, and a conversion that meets only a
// few objects never touches the entries it does not use.
class ObjectMemo {
public:
  ObjectMemo() noexcept {}
  ~ObjectMemo() {
    for (unsigned way = 0; way < kWays; ++way) {
      for (unsigned word = 0; word < kWords; ++word) {
        for (std::uint64_t used = used_[way][word]; used != 0; used &= used - 1)
          Py_DECREF(sets_[word * 64 + std::countr_zero(used)][way].obj);
      }
    }
  }
  ObjectMemo(const ObjectMemo&) = delete;
  ObjectMemo& operator=(const ObjectMemo&) = delete;

  // The value remembered for `obj`, or null. `again` is set when this is the object's second
  // meeting since it was remembered: it has just moved to the front.
  Value* find(PyObject* obj, bool& again) {
    const unsigned i = index_of(obj);
    Entry* set = sets_[i];
    again = false;
    for (unsigned way = 0; way < kKept; ++way) {
      if (holds(way, i) && set[way].obj == obj) return &set[way].value;
    }
    if (!holds(kNew, i) || set[kNew].obj != obj) return nullptr;
    // Each reference moves with its entry: the last kept one, when all are used, takes the
    // place the met object leaves.
    const Entry met = set[kNew];
    const bool full = holds(kKept - 1, i);
    const Entry last = full ? set[kKept - 1] : Entry{};
    for (unsigned way = kKept - 1; way > 0; --way) {
      const bool used = holds(way - 1, i);
      if (used) set[way] = set[way - 1];
      mark(way, i, used);
    }
    set[0] = met;
    mark(0, i, true);
    if (full) {
      set[kNew] = last;
    } else {
      mark(kNew, i, false);
    }
    again = true;
    return &set[0].value;
  }
  Value* find(PyObject* obj) {
    bool again = false;
    return find(obj, again);
  }
  void remember(PyObject* obj, const Value& value) {
    const unsigned i = index_of(obj);
    Entry& e = sets_[i][kNew];
    Py_INCREF(obj);
    // Only exact str and Keyword objects are remembered: dropping one runs no Python code.
    if (holds(kNew, i)) Py_DECREF(e.obj);
    mark(kNew, i, true);
    e = Entry{obj, value};
  }

private:
  static constexpr unsigned kSetBits = 7;
  static constexpr unsigned kSets = 1u << kSetBits;
  static constexpr unsigned kWords = kSets / 64;
  static constexpr unsigned kWays = 4;
  static constexpr unsigned kKept = kWays - 1;
  static constexpr unsigned kNew = kWays - 1;
  static unsigned index_of(PyObject* obj) {
    const auto p = reinterpret_cast<std::uintptr_t>(obj);
    return static_cast<unsigned>((p * 0x9E3779B97F4A7C15ULL) >> (64 - kSetBits));
  }
  bool holds(unsigned way, unsigned set) const {
    return (used_[way][set / 64] >> (set % 64) & 1u) != 0;
  }
  void mark(unsigned way, unsigned set, bool used) {
    const std::uint64_t bit = std::uint64_t{1} << (set % 64);
    used_[way][set / 64] = used ? used_[way][set / 64] | bit : used_[way][set / 64] & ~bit;
  }
  struct Entry {
    PyObject* obj; // a strong reference while its bit in used_ is set
    Value value;
  };
  // A bit per set for each way.
  std::uint64_t used_[kWays][kWords] = {};
  // Left unwritten until used: a conversion of one small value does not clear 12 KB first.
  Entry sets_[kSets][kWays];
};

// Whether data equality and the identity of canonical keys may disagree on this key, so that
// the map must merge it by its data as py_to_data's tables do: a collection (two vectors holding
// distinct NaNs are one key as data, two canonical objects) or a NaN itself.
bool needs_data_merge(const Heap& heap, const Value& key) {
  if (key.tag == Tag::Float) return key.as.floating != key.as.floating;
  if (key.tag != Tag::Object) return false;
  const std::optional<ObjectKind> kind = object_kind(heap, key);
  return kind && *kind != ObjectKind::String;
}

// The walk's results as the machine's values. Containers are staged on stacks of the sink's own,
// one stretch per container under construction: an inner container is finished and popped
// before its outer one takes its next element.
class MachineSink {
public:
  using Item = Value;
  // Where a container's elements begin on its stack.
  struct Seq {
    std::size_t base;
  };
  struct Table {
    std::size_t base;
    // The keys that needs_data_merge picks out, as data, with their entries' positions.
    std::vector<std::pair<DataValue, std::size_t>> by_data;
  };

  MachineSink(Heap& heap, Interner& names) : heap_(heap), names_(names) {}

  const std::optional<ValueFault>& fault() const { return fault_; }

  static Value nil() { return Value::nil(); }
  static Value boolean(bool b) { return Value::from_bool(b); }
  static Value integer(std::int64_t i) { return Value::from_int(i); }
  static Value floating(double d) { return Value::from_float(d); }

  bool str(PyObject* s, bool exact, Value& out) {
    if (exact) {
      bool again = false;
      if (Value* known = strings_.find(s, again)) {
        // A text met again is likely a column's: its one object becomes the canonical one, so
        // that grouping or counting by the column finds every row's key made already.
        if (again && needs_canonical_copy(heap_, *known)) {
          Guarded<HeapKey> canonical = intern_copy_of(heap_, known->as.key);
          if (!canonical) return failed(canonical.error());
          *known = Value::object(*canonical);
        }
        out = *known;
        return true;
      }
    }
    std::string_view view;
    if (!utf8_of(s, view) || !made(alloc_string(heap_, view), out)) return false;
    if (exact) strings_.remember(s, out);
    return true;
  }

  bool key_str(PyObject* s, Value& out) {
    if (const Value* known = keys_.find(s)) {
      out = *known;
      return true;
    }
    std::string_view view;
    if (!utf8_of(s, view)) return false;
    Guarded<SmallString> text = SmallString::from(view);
    if (!text) return failed(text.error());
    out = Value::object(intern_string(heap_, std::move(*text)));
    keys_.remember(s, out);
    return true;
  }

  bool key(Value& v) {
    if (v.tag != Tag::Object) return true;
    return made(canonical_key(heap_, v), v);
  }

  bool keyword(PyObject* kw, Value& out) {
    if (const Value* known = keys_.find(kw)) {
      out = *known;
      return true;
    }
    out = Value::keyword(names_.get_or_intern(keyword_name(kw).view()));
    keys_.remember(kw, out);
    return true;
  }

  bool text(std::string_view text, Value& out) { return made(alloc_string(heap_, text), out); }

  static bool ratio(const DataValue& reduced, Value& out) {
    out = reduced.kind() == DataKind::Int
              ? Value::from_int(reduced.as_int())
              : Value::from_ratio_unchecked(reduced.numerator(), reduced.denominator());
    return true;
  }

  Seq seq(std::size_t capacity) {
    make_room(items_, capacity);
    return Seq{items_.size()};
  }
  bool push(Seq&, Value&& v) {
    items_.push_back(v);
    return true;
  }
  bool finish(Seq& seq, Value& out) {
    Value* first = items_.data() + seq.base;
    ValueVector items = ValueVector::from_range(first, items_.data() + items_.size());
    items_.resize(seq.base);
    out = Value::object(heap_alloc(heap_, HeapObject(SeqObject{std::move(items), true})));
    return true;
  }

  Table table(std::size_t capacity) {
    make_room(entries_, capacity);
    return Table{entries_.size(), {}};
  }
  // A text key is a canonical string, which data equality and identity agree on. Inline: a
  // table of records puts every field of every row through here.
  [[gnu::always_inline]] bool put(Table& table, Value&& k, Value&& v, bool text) {
    if (!text && needs_data_merge(heap_, k)) [[unlikely]]
      return put_merging(table, k, v);
    entries_.emplace_back(k, v);
    return true;
  }
  bool add(Table& table, Value&& e, bool text) {
    return put(table, std::move(e), Value::nil(), text);
  }
  bool finish_map(Table& table, Value& out, bool distinct) {
    std::pair<Value, Value>* first = entries_.data() + table.base;
    const std::size_t n = entries_.size() - table.base;
    ValueMap map = distinct ? ValueMap::from_moved_distinct(next_random_keys(), first, n)
                            : ValueMap::from_moved(next_random_keys(), first, n);
    entries_.resize(table.base);
    out = Value::object(heap_alloc(heap_, HeapObject(MapObject{std::move(map)})));
    return true;
  }
  bool finish_set(Table& table, Value& out) {
    // The elements move to the value stack's twin for the set's builder.
    const std::size_t base = items_.size();
    for (std::size_t i = table.base; i < entries_.size(); ++i)
      items_.push_back(entries_[i].first);
    entries_.resize(table.base);
    ValueSet set = ValueSet::from_moved(next_random_keys(), items_.data() + base,
                                        items_.size() - base);
    items_.resize(base);
    out = Value::object(heap_alloc(heap_, HeapObject(SetObject{std::move(set)})));
    return true;
  }

private:
  // Room for a container's elements above those of the containers around it. Geometric: an
  // exact reserve per container would copy the whole stack for each of many small inner
  // containers once the outer ones had filled it.
  template <class T> static void make_room(std::vector<T>& stack, std::size_t more) {
    const std::size_t need = stack.size() + more;
    if (need > stack.capacity()) stack.reserve(std::max(need, 2 * stack.capacity()));
  }

  static bool utf8_of(PyObject* s, std::string_view& view) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(s, &size);
    if (text == nullptr) return false;
    view = std::string_view(text, static_cast<std::size_t>(size));
    return true;
  }

  bool failed(ValueFault fault) {
    fault_ = fault;
    return false;
  }
  bool made(const Guarded<Value>& v, Value& out) {
    if (!v) return failed(v.error());
    out = *v;
    return true;
  }

  [[gnu::noinline]] bool put_merging(Table& table, const Value& k, const Value& v) {
    std::optional<std::size_t> same;
    if (!find_by_data(table, k, same)) return false;
    if (same) {
      entries_[*same].second = v;
      return true;
    }
    entries_.emplace_back(k, v);
    return true;
  }

  // The position of an entry of `table` whose key equals `k` as data, if any; `k` joins the
  // keys compared when it has none.
  bool find_by_data(Table& table, const Value& k, std::optional<std::size_t>& same) {
    Guarded<DataValue> d = value_to_data(heap_, names_, k);
    if (!d) return failed(d.error());
    for (const auto& [known, at] : table.by_data) {
      if (data_value_eq(known, *d)) {
        same = at;
        return true;
      }
    }
    table.by_data.emplace_back(*std::move(d), entries_.size());
    return true;
  }

  Heap& heap_;
  Interner& names_;
  std::optional<ValueFault> fault_;
  ObjectMemo strings_;
  ObjectMemo keys_; // canonical strings and keywords
  std::vector<Value> items_;
  std::vector<std::pair<Value, Value>> entries_;
};

} // namespace

Guarded<bool> py_to_value(Heap& heap, Interner& names, PyObject* obj, Value& out, bool& plain) {
  // Held for the whole conversion, on every way out.
  NativeCallScope no_collection(heap);
  MachineSink sink(heap, names);
  IntoWalk<MachineSink> walk(sink);
  // Told however the conversion ends, an exception included.
  struct Report {
    IntoWalk<MachineSink>& walk;
    bool& plain;
    ~Report() { plain = walk.plain(); }
  } report{walk, plain};
  if (walk.convert(obj, out)) return true;
  if (sink.fault()) return std::unexpected(*sink.fault());
  return false;
}

} // namespace quorvex
