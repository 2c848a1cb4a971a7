#include "machine_conversion.hpp"

#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/depth_guard.hpp"
#include "value/hash_cons.hpp"
#include "value/keys.hpp"
#include "value/strings.hpp"
#include "value/walk_memo.hpp"

namespace quorvex {

namespace {

class ValueToData {
public:
  ValueToData(const Heap& heap, const Interner& names, std::vector<DataValue>* unfinished)
      : heap_(heap), names_(names), unfinished_(unfinished) {}
  ValueToData(const ValueToData&) = delete;
  ValueToData& operator=(const ValueToData&) = delete;
  ~ValueToData() {
    for (auto& [spur, text] : name_texts_)
      text->release();
  }

  Guarded<DataValue> convert(const Value& v) {
    switch (v.tag) {
    case Tag::Nil:
      return DataValue();
    case Tag::Bool:
      return DataValue::boolean((v.as.boolean & 1) != 0);
    case Tag::Int:
      return DataValue::integer(v.as.integer);
    case Tag::Float:
      return DataValue::floating(v.as.floating);
    case Tag::Ratio:
      return DataValue::ratio(v.as.ratio.num, v.as.ratio.den);
    case Tag::Symbol:
      return DataValue::share_text(DataKind::Symbol, name_text(v.as.spur));
    case Tag::Keyword:
      return DataValue::share_text(DataKind::Keyword, name_text(v.as.spur));
    case Tag::NativeFn:
      return DataValue::opaque("native-fn");
    case Tag::Object:
      return convert_object(v.as.key);
    }
    return DataValue();
  }

private:
  // A program names the same keywords over and over (the keys of its maps): one shared text per
  // name and conversion.
  const DataText& name_text(Spur spur) {
    auto [it, fresh] = name_texts_.try_emplace(spur, nullptr);
    if (fresh) it->second = DataText::make(names_.resolve(spur));
    return *it->second;
  }

  Guarded<DataValue> convert_object(HeapKey key) {
    const HeapObject* object = heap_get(heap_, key);
    if (object == nullptr) return DataValue();
    switch (object->kind()) {
    case ObjectKind::String:
      return convert_string(key, object->get_if<StringObject>()->text.view());
    case ObjectKind::Seq:
    case ObjectKind::Set:
    case ObjectKind::Map: {
      const std::uint64_t mark = done_.enter();
      if (const DataValue* known = done_.find(key)) return *known;
      Guarded<DataValue> d = convert_collection(*object);
      if (d) done_.keep(key, mark, *d);
      return d;
    }
    case ObjectKind::Closure:
    case ObjectKind::ClosureTemplate:
      return DataValue::opaque("closure");
    case ObjectKind::Continuation:
      return DataValue::opaque("continuation");
    case ObjectKind::Atom:
      return DataValue::opaque("atom");
    case ObjectKind::Optic:
      return DataValue::opaque("optic");
    case ObjectKind::KeyBox:
      return DataValue::opaque("keybox");
    case ObjectKind::Regex:
      return DataValue::regex(object->get_if<RegexObject>()->regex);
    case ObjectKind::Effect:
      return DataValue::opaque("effect");
    case ObjectKind::Variant:
      return DataValue::opaque(
          "variant(tag=" + std::to_string(object->get_if<Variant>()->tag.word) + ")");
    }
    return DataValue();
  }

  // A long text held in many places (a vector of one string repeated) is copied once.
  Guarded<DataValue> convert_string(HeapKey key, std::string_view text) {
    if (text.size() < kSharedTextSize) return DataValue::string(text);
    auto [it, fresh] = long_texts_.try_emplace(key);
    if (fresh) it->second = DataValue::string(text);
    return it->second;
  }

  Guarded<DataValue> convert_collection(const HeapObject& object) {
    switch (object.kind()) {
    case ObjectKind::Seq: {
      const SeqObject& seq = *object.get_if<SeqObject>();
      return convert_seq(seq.items, seq.is_vector);
    }
    case ObjectKind::Set:
      return convert_set(object.get_if<SetObject>()->set);
    default:
      return convert_map(object.get_if<MapObject>()->map);
    }
  }

  // What a stopped conversion made so far goes to the caller, who may drop it a piece at a time
  // (see value_to_data). Where even that list cannot grow (the conversion may have stopped for
  // want of memory), the part is dropped at once: a bad_alloc from here would take the place of
  // the fault being reported.
  template <class Builder>
  std::unexpected<ValueFault> give_up(Builder& partial, DataKind kind, ValueFault fault) {
    keep_unfinished(partial.finish(kind));
    return std::unexpected(fault);
  }
  void keep_unfinished(DataValue&& part) noexcept {
    if (unfinished_ == nullptr) return;
    try {
      unfinished_->push_back(std::move(part));
    } catch (const std::bad_alloc&) {
    }
  }

  // Nothing here allocates in the heap, so the payloads read below stay where they are.
  Guarded<DataValue> convert_seq(const ValueVector& items, bool is_vector) {
    DepthGuard guard;
    if (!guard) return std::unexpected(ValueFault::TooDeep);
    const DataKind kind = is_vector ? DataKind::Vector : DataKind::List;
    DataSeqBuilder seq(items.size());
    for (const Value& item : items) {
      if (walk_interrupted(heap_)) return give_up(seq, kind, ValueFault::Interrupted);
      Guarded<DataValue> v = convert(item);
      if (!v) return give_up(seq, kind, v.error());
      seq.push_back(std::move(*v));
    }
    return seq.finish(kind);
  }

  Guarded<DataValue> convert_set(const ValueSet& set) {
    DepthGuard guard;
    if (!guard) return std::unexpected(ValueFault::TooDeep);
    DataTableBuilder table(set.size());
    for (const Value& element : set) {
      if (walk_interrupted(heap_)) return give_up(table, DataKind::Set, ValueFault::Interrupted);
      Guarded<DataValue> e = convert(element);
      if (!e) return give_up(table, DataKind::Set, e.error());
      table.insert(std::move(*e));
    }
    return table.finish(DataKind::Set);
  }

  Guarded<DataValue> convert_map(const ValueMap& map) {
    DepthGuard guard;
    if (!guard) return std::unexpected(ValueFault::TooDeep);
    DataTableBuilder table(map.size());
    for (const auto& entry : map) {
      if (walk_interrupted(heap_)) return give_up(table, DataKind::Map, ValueFault::Interrupted);
      Guarded<DataValue> k = convert(entry.first);
      if (!k) return give_up(table, DataKind::Map, k.error());
      Guarded<DataValue> v = convert(entry.second);
      if (!v) {
        keep_unfinished(std::move(*k));
        return give_up(table, DataKind::Map, v.error());
      }
      table.insert(std::move(*k), std::move(*v));
    }
    return table.finish(DataKind::Map);
  }

  // Texts at least this long are made once per string object and conversion.
  static constexpr std::size_t kSharedTextSize = 256;

  const Heap& heap_;
  const Interner& names_;
  std::vector<DataValue>* unfinished_;
  std::unordered_map<Spur, const DataText*> name_texts_;
  // The data of the collections converted so far, by key (see WalkMemo): a value that shares
  // its parts ([v v] nested sixty times) becomes data that shares them too, with one node per
  // object rather than one per path. Data is immutable, so the sharing is not observable.
  WalkMemo<HeapKey, DataValue, HeapKeyHash> done_;
  std::unordered_map<HeapKey, DataValue, HeapKeyHash> long_texts_;
};

class DataToValue {
public:
  DataToValue(Heap& heap, Interner& names) : heap_(heap), names_(names) {}

  Guarded<Value> convert(const DataValue& d) {
    if (std::optional<Value> v = immediate_value(d)) return *v;
    switch (d.kind()) {
    case DataKind::Nil:
    case DataKind::Bool:
    case DataKind::Int:
    case DataKind::Float:
      break; // answered above
    case DataKind::Opaque:
      return Value::nil();
    case DataKind::Ratio:
      // Data ratios are reduced with a denominator above 1, the runtime's own invariant.
      return Value::from_ratio_unchecked(d.numerator(), d.denominator());
    case DataKind::String:
      return alloc_string(heap_, d.text().view());
    case DataKind::Keyword:
      return Value::keyword(names_.get_or_intern(d.text().view()));
    case DataKind::Symbol:
      return Value::symbol(names_.get_or_intern(d.text().view()));
    case DataKind::List:
    case DataKind::Vector:
      return convert_seq(d.seq(), d.kind() == DataKind::Vector);
    case DataKind::Map:
      return convert_map(d.table());
    case DataKind::Set:
      return convert_set(d.table());
    case DataKind::Regex:
      return Value::object(heap_insert(heap_, HeapObject(RegexObject{d.as_regex().compiled()})));
    }
    return Value::nil();
  }

private:
  Guarded<Value> convert_seq(const DataSeq& seq, bool is_vector) {
    DepthGuard guard;
    if (!guard) return std::unexpected(ValueFault::TooDeep);
    ValueVector items;
    for (const DataValue& e : seq) {
      if (walk_interrupted(heap_)) return std::unexpected(ValueFault::Interrupted);
      Guarded<Value> v = convert(e);
      if (!v) return v;
      items.push_back_mut(*v);
    }
    return alloc_seq(heap_, std::move(items), is_vector);
  }

  // A string key or element goes straight to its canonical object, which the map or set would
  // make of it anyway: no string object is made only to be looked up and dropped.
  Guarded<Value> convert_key(const DataValue& d) {
    if (d.kind() != DataKind::String) return convert(d);
    Guarded<SmallString> text = SmallString::from(d.text().view());
    if (!text) return std::unexpected(text.error());
    return Value::object(intern_string(heap_, std::move(*text)));
  }

  Guarded<Value> convert_map(const DataTable& table) {
    DepthGuard guard;
    if (!guard) return std::unexpected(ValueFault::TooDeep);
    std::vector<Value> pairs;
    pairs.reserve(table.size() * 2);
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (walk_interrupted(heap_)) return std::unexpected(ValueFault::Interrupted);
      Guarded<Value> k = convert_key(table.key(i));
      if (!k) return k;
      pairs.push_back(*k);
      Guarded<Value> v = convert(table.value(i));
      if (!v) return v;
      pairs.push_back(*v);
    }
    Guarded<ValueMap> map = build_map_from_pairs(heap_, pairs);
    if (!map) return std::unexpected(map.error());
    return alloc_map(heap_, std::move(*map));
  }

  Guarded<Value> convert_set(const DataTable& table) {
    DepthGuard guard;
    if (!guard) return std::unexpected(ValueFault::TooDeep);
    std::vector<Value> elements;
    elements.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (walk_interrupted(heap_)) return std::unexpected(ValueFault::Interrupted);
      Guarded<Value> e = convert_key(table.key(i));
      if (!e) return e;
      elements.push_back(*e);
    }
    Guarded<ValueSet> set = build_set_from_values(heap_, elements);
    if (!set) return std::unexpected(set.error());
    return alloc_set(heap_, std::move(*set));
  }

  Heap& heap_;
  Interner& names_;
};

} // namespace

Guarded<DataValue> value_to_data(const Heap& heap, const Interner& names, const Value& value,
                                 std::vector<DataValue>* unfinished) {
  ValueToData conversion(heap, names, unfinished);
  return conversion.convert(value);
}

Guarded<Value> data_to_value(Heap& heap, Interner& names, const DataValue& data) {
  // Held for the whole conversion, on every way out.
  NativeCallScope no_collection(heap);
  DataToValue conversion(heap, names);
  return conversion.convert(data);
}

} // namespace quorvex
