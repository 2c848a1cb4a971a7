// The walk over a Python object that converts it into the system.
//
// Which Python types become what, in which order the rules are tried, how long containers poll
// for Ctrl-C, how deep they may nest and what a container changed under the walk raises: all of
// it lives here once, for both results a conversion may build. A Sink makes the results:
// DataValues (convert.cpp, for the callers that want data) or a machine's values straight in its
// heap (machine_conversion.hpp's py_to_value, for Engine.define). The rules are convert.hpp's.
//
// A Sink provides:
//   using Item;                    what one converted object is
//   Item nil(), boolean(bool), integer(int64_t), floating(double)
//   bool str(PyObject* s, bool exact, Item&)    a str (exact: of the exact type)
//   bool key_str(PyObject* s, Item&)            an exact str that is a map key or set element
//   bool key(Item&)                             a converted map key or set element made a key
//   bool keyword(PyObject* kw, Item&)
//   bool text(std::string_view, Item&)          a string made of other text (str(obj))
//   bool ratio(DataValue reduced, Item&)        a reduced ratio (an Int when it reduced to one)
//   Seq seq(size_t); bool push(Seq&, Item&&); bool finish(Seq&, Item&)
//   Table table(size_t); bool put(Table&, Item&& key, Item&& value, bool text);
//   bool add(Table&, Item&&, bool text)   text: the key or element came from key_str
//   bool finish_map(Table&, Item&, bool distinct); bool finish_set(Table&, Item&)
//                                  distinct: the keys were exact strs of a dict no code could touch
// Each answers false with a Python exception set, or with a failure of its own that it reports
// to its caller when the walk is over (then no Python exception is set).
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "convert.hpp"
#include "data_value.hpp"
#include "errors.hpp"
#include "keyword.hpp"
#include "py_ref.hpp"

namespace quorvex {

inline constexpr const char* kIntoData = " while converting a Python object";

// Long copies between Python objects and data poll Python's signal handlers now and then, so
// that Ctrl-C stops them: false with the handler's exception set.
class SignalPoll {
public:
  bool ok() {
    if (--left_ != 0) [[likely]]
      return true;
    left_ = kInterval;
    ++polls_;
    return PyErr_CheckSignals() == 0;
  }
  // How many times signal handlers (Python code) may have run.
  std::uint64_t polls() const { return polls_; }

private:
  static constexpr std::uint32_t kInterval = 4096;
  std::uint32_t left_ = kInterval;
  std::uint64_t polls_ = 0;
};

inline bool int64_of(PyObject* obj, std::int64_t& out) {
  const long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// One conversion into the system. Holds what the conversion looked up once (the Fraction class),
// so that a large structure imports `fractions` at most once.
template <class Sink> class IntoWalk {
public:
  using Item = typename Sink::Item;

  explicit IntoWalk(Sink& sink) : sink_(sink) {}
  IntoWalk(const IntoWalk&) = delete;
  IntoWalk& operator=(const IntoWalk&) = delete;

  bool convert(PyObject* obj, Item& out) {
    PyTypeObject* type = Py_TYPE(obj);
    // Exact types first: each matches exactly one rule, so the order among them does not matter.
    if (type == &PyUnicode_Type) return sink_.str(obj, true, out);
    if (type == &PyLong_Type) return convert_int(obj, out);
    if (obj == Py_None) {
      out = sink_.nil();
      return true;
    }
    if (type == &PyBool_Type) {
      out = sink_.boolean(obj == Py_True);
      return true;
    }
    if (type == &PyFloat_Type) {
      out = sink_.floating(PyFloat_AsDouble(obj));
      return true;
    }
    if (is_keyword(obj)) return sink_.keyword(obj, out);
    if (type == &PyList_Type) return convert_list(obj, out);
    if (type == &PyDict_Type) return convert_dict(obj, out);
    if (type == &PyTuple_Type) return convert_tuple(obj, out);
    if (type == &PySet_Type || type == &PyFrozenSet_Type) return convert_set(obj, out);
    // Subclasses, in the order of the rules: their own code may run from here on.
    plain_ = false;
    ++stirs_;
    if (PyLong_Check(obj)) return convert_int(obj, out);
    if (PyFloat_Check(obj)) {
      const double d = PyFloat_AsDouble(obj);
      if (d == -1.0 && PyErr_Occurred()) return false;
      out = sink_.floating(d);
      return true;
    }
    if (PyUnicode_Check(obj)) return sink_.str(obj, false, out);
    if (PyList_Check(obj)) return convert_list(obj, out);
    if (PyTuple_Check(obj)) return convert_tuple(obj, out);
    if (PyDict_Check(obj)) return convert_dict(obj, out);
    if (PyAnySet_Check(obj)) return convert_set(obj, out);
    const int fraction = is_fraction(obj);
    if (fraction < 0) return false;
    if (fraction > 0) return convert_fraction(obj, out);
    return convert_other(obj, out);
  }

  // Whether every object met so far was of an exact built-in type.
  bool plain() const { return plain_; }

private:
  // A map key or set element: converted as any object, then made a key. `text` tells an exact
  // str, which key_str made.
  bool convert_key(PyObject* obj, Item& out, bool& text) {
    text = Py_TYPE(obj) == &PyUnicode_Type;
    if (text) return sink_.key_str(obj, out);
    return convert(obj, out) && sink_.key(out);
  }

  bool convert_int(PyObject* obj, Item& out) {
    std::int64_t i = 0;
    if (!int64_of(obj, i)) return false;
    out = sink_.integer(i);
    return true;
  }

  bool convert_list(PyObject* list, Item& out) {
    NestingScope scope(kIntoData);
    if (!scope.ok()) return false;
    const Py_ssize_t size = PyList_Size(list);
    typename Sink::Seq items = sink_.seq(static_cast<std::size_t>(size));
    // Item code may shrink the list while we convert (a __str__ with side effects): the length is
    // read again at each step, and each item is held while it is converted. Item code that
    // appends to it could keep the conversion going for ever.
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
      if (i == size) {
        PyErr_SetString(PyExc_RuntimeError, "list changed size during iteration");
        return false;
      }
      if (!signals_.ok()) return false;
      PyRef item = PyRef::borrow(PyList_GetItem(list, i));
      if (!item) return false;
      Item v;
      if (!convert(item.get(), v) || !sink_.push(items, std::move(v))) return false;
    }
    return sink_.finish(items, out);
  }

  bool convert_tuple(PyObject* tuple, Item& out) {
    NestingScope scope(kIntoData);
    if (!scope.ok()) return false;
    const Py_ssize_t n = PyTuple_Size(tuple);
    typename Sink::Seq items = sink_.seq(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!signals_.ok()) return false;
      // A tuple keeps its items alive for as long as we keep the tuple.
      PyObject* item = PyTuple_GetItem(tuple, i);
      if (item == nullptr) return false;
      Item v;
      if (!convert(item, v) || !sink_.push(items, std::move(v))) return false;
    }
    return sink_.finish(items, out);
  }

  // Keys that are exact strs are distinct texts, so distinct keys, as long as no code ran that
  // could have changed the dict under the walk (removed a key and put it back, which its size
  // does not tell).
  bool convert_dict(PyObject* dict, Item& out) {
    NestingScope scope(kIntoData);
    if (!scope.ok()) return false;
    const Py_ssize_t size = PyDict_Size(dict);
    typename Sink::Table entries = sink_.table(static_cast<std::size_t>(size));
    const std::uint64_t calm = stirs();
    bool all_text = true;
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(dict, &pos, &k, &v)) {
      if (!signals_.ok()) return false;
      PyRef key = PyRef::borrow(k);
      PyRef value = PyRef::borrow(v);
      Item dk;
      Item dv;
      bool text = false;
      if (!convert_key(key.get(), dk, text) || !convert(value.get(), dv)) return false;
      // Only Python code can change the dict's size, and none ran while the count of stirs
      // stood still.
      if (stirs() != calm && PyDict_Size(dict) != size) {
        PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
        return false;
      }
      if (!sink_.put(entries, std::move(dk), std::move(dv), text)) return false;
      all_text = all_text && text;
    }
    return sink_.finish_map(entries, out, all_text && stirs() == calm);
  }

  // How many times code of Python's may have run during the walk: a subclass's or a handler's.
  std::uint64_t stirs() const { return stirs_ + signals_.polls(); }

  bool convert_set(PyObject* set, Item& out) {
    NestingScope scope(kIntoData);
    if (!scope.ok()) return false;
    const Py_ssize_t size = PySet_Size(set);
    typename Sink::Table elements = sink_.table(static_cast<std::size_t>(size));
    // A subclass's own __iter__ may yield anything, without end: no more than the set holds.
    Py_ssize_t left = size;
    PyRef iter = PyRef::steal(call_into_python([&] { return PyObject_GetIter(set); }));
    if (!iter) return false;
    while (PyRef item = PyRef::steal(call_into_python([&] { return PyIter_Next(iter.get()); }))) {
      if (left-- == 0) {
        PyErr_SetString(PyExc_RuntimeError, "Set changed size during iteration");
        return false;
      }
      if (!signals_.ok()) return false;
      Item v;
      bool text = false;
      if (!convert_key(item.get(), v, text) || !sink_.add(elements, std::move(v), text))
        return false;
    }
    if (PyErr_Occurred()) return false;
    return sink_.finish_set(elements, out);
  }

  // 1 for a fraction, 0 for anything else, -1 with the exception set. An error while finding out
  // (no `fractions`, a failing instance test) counts as "not a fraction"; Ctrl-C or sys.exit()
  // while the test runs Python code (__class__, __instancecheck__) stops the conversion.
  int is_fraction(PyObject* obj) {
    if (!fraction_looked_up_) {
      fraction_looked_up_ = true;
      PyRef module =
          PyRef::steal(call_into_python([] { return PyImport_ImportModule("fractions"); }));
      if (module) fraction_class_ = attribute(module.get(), "Fraction");
      if (!fraction_class_ && !discard_error()) return -1;
    }
    if (!fraction_class_) return 0;
    const int r = call_into_python([&] { return PyObject_IsInstance(obj, fraction_class_.get()); });
    if (r < 0) return discard_error() ? 0 : -1;
    return r;
  }

  // Clears the current exception when it is an ordinary error; a stop request stays set.
  static bool discard_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
  }

  static PyRef attribute(PyObject* obj, const char* name) {
    return PyRef::steal(call_into_python([&] { return PyObject_GetAttrString(obj, name); }));
  }

  bool convert_fraction(PyObject* obj, Item& out) {
    PyRef num = attribute(obj, "numerator");
    if (!num) return false;
    std::int64_t n = 0;
    if (!int64_of(num.get(), n)) return false;
    PyRef den = attribute(obj, "denominator");
    if (!den) return false;
    std::int64_t d = 0;
    if (!int64_of(den.get(), d)) return false;
    if (d == 0) {
      // Only a Fraction subclass that lies about its denominator gets here.
      PyErr_Format(PyExc_ZeroDivisionError, "Fraction(%lld, 0)", static_cast<long long>(n));
      return false;
    }
    std::optional<DataValue> ratio = DataValue::checked_ratio(n, d);
    if (!ratio) {
      // Only a subclass reporting parts that no reduced 64-bit ratio has (INT64_MIN over -1).
      PyErr_SetString(PyExc_OverflowError, "ratio overflow");
      return false;
    }
    return sink_.ratio(*std::move(ratio), out);
  }

  bool convert_other(PyObject* obj, Item& out) {
    PyRef str = PyRef::steal(call_into_python([&] { return PyObject_Str(obj); }));
    if (!str) return false;
    std::string_view text;
    PyRef holder = lossy_utf8(str.get(), text);
    if (!holder) return false;
    return sink_.text(text, out);
  }

  Sink& sink_;
  PyRef fraction_class_;
  bool fraction_looked_up_ = false;
  SignalPoll signals_;
  bool plain_ = true;
  std::uint64_t stirs_ = 0;
};

} // namespace quorvex
