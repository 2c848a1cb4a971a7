/*
 * Builds Python objects straight from a machine value: None and the booleans are borrowed;
 * integers, floats, ratios, keywords, texts, lists, dicts and frozensets are made new. ValueToPy
 * recurses through convert and convert_object. Where the general path might answer differently, it
 * declines: it sets declined_ and returns null with no exception set. A failure that is not an
 * ordinary Exception, or a stop seen by the signal poll, ends the walk with its exception left
 * set. Each container it had begun goes to release_later, and value_to_py turns the flag and any
 * pending exception into the caller's answer.
 */
#include "out_of_machine.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "deferred_release.hpp"
#include "into_walk.hpp"
#include "value/strings.hpp"

namespace quorvex {

namespace {

// The context text given to every NestingScope, so a nesting failure names this conversion.
constexpr const char* kOutOfMachine = " while converting data to Python";

class ValueToPy {
public:
  ValueToPy(const Heap& heap, const Interner& names) : heap_(heap), names_(names) {}

  bool declined() const { return declined_; }

  // Null: declined (no exception) or stopped (exception set).
  PyRef convert(const Value& v, bool as_key = false) {
    switch (v.tag) {
    case Tag::Nil:
      return PyRef::borrow(Py_None);
    case Tag::Bool:
      return PyRef::borrow((v.as.boolean & 1) != 0 ? Py_True : Py_False);
    case Tag::Int:
      return made(PyRef::steal(PyLong_FromLongLong(v.as.integer)));
    case Tag::Float:
      // Only a NaN compares unequal to itself, so a NaN map key declines: as data, keys merge by
      // content.
      if (as_key && v.as.floating != v.as.floating) return decline();
      return made(PyRef::steal(PyFloat_FromDouble(v.as.floating)));
    case Tag::Ratio:
      return made(make_.ratio(v.as.ratio.num, v.as.ratio.den));
    case Tag::Symbol:
      return text(names_.resolve(v.as.spur), as_key);
    case Tag::Keyword:
      return made(make_.keyword(names_.resolve(v.as.spur)));
    case Tag::NativeFn:
      // A native function is the text "native-fn" as a value, but as a key it declines.
      return as_key ? decline() : text("native-fn", false);
    case Tag::Object:
      return convert_object(v.as.key, as_key);
    }
    return decline();
  }

private:
  PyRef convert_object(HeapKey key, bool as_key) {
    const HeapObject* object = heap_get(heap_, key);
    // A stale key with no object becomes None, as value_to_data makes it nil.
    if (object == nullptr) return PyRef::borrow(Py_None);
    const ObjectKind kind = object->kind();
    if (kind == ObjectKind::String) return text(object->get_if<StringObject>()->text.view(), as_key);
    // Keys of these kinds are merged by content as data; regexes are compiled by Python's code.
    if (as_key || kind == ObjectKind::Regex) return decline();
    switch (kind) {
    case ObjectKind::Seq:
      return convert_seq(object->get_if<SeqObject>()->items);
    case ObjectKind::Map:
      return convert_map(object->get_if<MapObject>()->map);
    case ObjectKind::Set:
      return convert_set(object->get_if<SetObject>()->set);
    case ObjectKind::Closure:
    case ObjectKind::ClosureTemplate:
      return text("closure", false);
    case ObjectKind::Continuation:
      return text("continuation", false);
    case ObjectKind::Atom:
      return text("atom", false);
    case ObjectKind::Optic:
      return text("optic", false);
    case ObjectKind::KeyBox:
      return text("keybox", false);
    case ObjectKind::Effect:
      return text("effect", false);
    case ObjectKind::Variant: {
      const std::string opaque =
          "variant(tag=" + std::to_string(object->get_if<Variant>()->tag.word) + ")";
      return made(make_.str(opaque));
    }
    default:
      return decline();
    }
  }

  // `text` outlives the conversion: the heap and the interner do not change while it runs.
  PyRef text(std::string_view text, bool as_key) {
    return made(as_key ? make_.key_str(text) : make_.str(text));
  }

  PyRef decline() {
    declined_ = true;
    return PyRef();
  }

  // An object made, or the failure of making it: an ordinary error is declined (the general
  // conversion decides whether it stands), anything else stops the conversion.
  PyRef made(PyRef obj) {
    // Only Exception subclasses are cleared and declined. A KeyboardInterrupt is not an Exception
    // subclass, so it stays set and stops the whole conversion.
    if (!obj && PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_Exception)) {
      PyErr_Clear();
      return decline();
    }
    return obj;
  }

  // What a container had made goes to be freed later, whether the conversion stopped or declined.
  static PyRef give_up(PyRef partial) {
    release_later(partial.release());
    return PyRef();
  }

  PyRef convert_seq(const ValueVector& items) {
    NestingScope scope(kOutOfMachine);
    // Passing the scope's failure through made clears and declines an ordinary error, so the
    // general path can report its own limit.
    if (!scope.ok()) return made(PyRef());
    PyRef list = made(PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size()))));
    if (!list) return list;
    Py_ssize_t i = 0;
    for (const Value& item : items) {
      if (!signals_.ok()) return give_up(std::move(list));
      PyRef obj = convert(item);
      if (!obj) return give_up(std::move(list));
      // PyList_SetItem takes the reference even when it fails, so obj is released into the call
      // before the result is checked.
      if (PyList_SetItem(list.get(), i++, obj.release()) < 0) return give_up(std::move(list));
    }
    return list;
  }

  PyRef convert_map(const ValueMap& map) {
    NestingScope scope(kOutOfMachine);
    if (!scope.ok()) return made(PyRef());
    PyRef dict = made(PyRef::steal(PyDict_New()));
    if (!dict) return dict;
    for (const auto& entry : map) {
      if (!signals_.ok()) return give_up(std::move(dict));
      PyRef key = convert(entry.first, true);
      if (!key) return give_up(std::move(dict));
      PyRef value = convert(entry.second);
      if (!value) return give_up(std::move(dict));
      // The int status is wrapped as None or null, so that made can sort a failed insertion into
      // declined or stopped like any other failure.
      if (!made(PyRef::steal(PyDict_SetItem(dict.get(), key.get(), value.get()) < 0
                                 ? nullptr
                                 : Py_NewRef(Py_None)))) {
        return give_up(std::move(dict));
      }
    }
    return dict;
  }

  PyRef convert_set(const ValueSet& set) {
    NestingScope scope(kOutOfMachine);
    if (!scope.ok()) return made(PyRef());
    PyRef frozen = made(PyRef::steal(PyFrozenSet_New(nullptr)));
    if (!frozen) return frozen;
    for (const Value& element : set) {
      if (!signals_.ok()) return give_up(std::move(frozen));
      // Elements merge by content as data, as keys do: only those whose content is their
      // identity are made here.
      if (element.tag == Tag::Float && element.as.floating != element.as.floating) {
        // Set declined_ first: give_up only frees the partial set and returns null without marking
        // anything.
        decline();
        return give_up(std::move(frozen));
      }
      if (element.tag == Tag::Object) {
        const HeapObject* o = heap_get(heap_, element.as.key);
        if (o != nullptr && o->kind() != ObjectKind::String) {
          decline();
          return give_up(std::move(frozen));
        }
      }
      PyRef obj = convert(element);
      if (!obj) return give_up(std::move(frozen));
      if (!made(PyRef::steal(PySet_Add(frozen.get(), obj.get()) < 0 ? nullptr
                                                                     : Py_NewRef(Py_None)))) {
        return give_up(std::move(frozen));
      }
    }
    return frozen;
  }

  const Heap& heap_;
  const Interner& names_;
  PyMaker make_;
  SignalPoll signals_;
  bool declined_ = false;
};

} // namespace

PyRef value_to_py(const Heap& heap, const Interner& names, const Value& value, bool& declined) {
  ValueToPy conversion(heap, names);
  PyRef out = conversion.convert(value);
  // The flag counts only when nothing came out; an earlier part may have declined and its caller
  // still gone on.
  declined = !out && conversion.declined();
  if (declined && PyErr_Occurred() != nullptr) {
    // A stop request met after an earlier part declined: it stands.
    declined = false;
  }
  // Any null result, declined or stopped, lets part of the queued partial containers be freed now,
  // before the caller goes on.
  if (!out) release_a_slice_now();
  return out;
}

} // namespace quorvex
