// Reader forms into Python objects: the route of parse_edn_via_forms, and the builder's for the
// few values that the reader hands over as finished forms.
//
// Compiled only as part of edn.cpp (see edn_memos.hpp).
#pragma once

#ifndef QUORVEX_EDN_UNIT
#error "only edn.cpp includes this header: a second copy would have memos and classes of its own"
#endif

#include <Python.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "edn.hpp"
#include "py_ref.hpp"
#include "reader/form.hpp"

namespace quorvex {

namespace {

// A value that failed to become a Python object, inside a map's value, is not an error yet: a
// later entry of the map with an equal key may replace it, and the map then never holds it (as
// {:a #{[1]} :a 2} holds only 2). Such a failure is carried as a value of its own, its exception
// object, until the map is made. Only an ordinary error (an Exception) is carried so: anything
// else is a request to stop, which ends the reading at once. No value made from a text is an
// exception object, so one found among values is a failure (see is_failure in convert.hpp).

// The dict of the entries, in order, of which some keys or values are failures: the dict, or the
// failure that it would keep. A failed key keeps its failure, as does an entry whose key Python
// cannot take (an unhashable one); a failed value only if no later entry replaces it, which
// is found by leaving the failure itself in the dict as the entry's value. The failure kept is the
// first one in the map's order; the entries are read to the end all the same, since a later one
// may replace an earlier failed value.
PyRef dict_with_failures(const std::pair<PyRef, PyRef>* entries, std::size_t n) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return take_failure();
  std::size_t kept_at = n;
  PyRef kept;
  auto keep = [&](std::size_t i, PyRef failure) {
    if (i < kept_at) {
      kept_at = i;
      kept = std::move(failure);
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* key = entries[i].first.get();
    if (is_failure(key)) {
      keep(i, PyRef::borrow(key));
      continue;
    }
    if (PyDict_SetItem(dict.get(), key, entries[i].second.get()) < 0) {
      // Only an ordinary error is a failure; a stop request goes out as the current exception.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return PyRef();
      keep(i, take_failure());
    }
  }
  for (std::size_t i = 0; i < kept_at; ++i) {
    PyObject* value = entries[i].second.get();
    if (!is_failure(value) || is_failure(entries[i].first.get())) continue;
    PyObject* now = PyDict_GetItemWithError(dict.get(), entries[i].first.get());
    if (now == nullptr && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return PyRef();
      keep(i, take_failure());
    } else if (now == value) {
      keep(i, PyRef::borrow(value));
    }
  }
  if (kept) return kept;
  return dict;
}

// Forms straight into Python objects. Going through DataValue would give the same objects (keys
// equal as data are equal in Python too, and both paths keep the first key and the last value in
// the map's order), but would copy every text and hash every key once more on the way.
class FormToPy {
public:
  explicit FormToPy(PyMaker& make) : make_(make) {}
  PyRef convert(const Form& form, bool as_key = false) { return convert_peeled(form, as_key); }

private:
  PyRef convert_peeled(const Form& form, bool as_key) {
    const Form& f = form.peeled();
    switch (f.kind()) {
    case Form::Kind::Nil:
    case Form::Kind::Spanned:
      return PyRef::borrow(Py_None);
    case Form::Kind::Bool:
      return PyRef::borrow(f.as_bool() ? Py_True : Py_False);
    case Form::Kind::Int:
      return PyRef::steal(PyLong_FromLongLong(f.as_int()));
    case Form::Kind::Ratio: {
      // The reader keeps 4/2 as the ratio 2/1; the maker turns it into the integer 2.
      const FormRatio r = f.as_ratio();
      return make_.ratio(r.num, r.den);
    }
    case Form::Kind::Float:
      return PyRef::steal(PyFloat_FromDouble(f.as_float()));
    case Form::Kind::String:
      return as_key ? make_.key_str(f.as_string()) : make_.str(f.as_string());
    case Form::Kind::Symbol:
      if (!f.ns()) return as_key ? make_.key_str(f.name()) : make_.str(f.name());
      return make_.str(whole_name(f));
    case Form::Kind::Keyword:
      if (!f.ns()) return make_.keyword(f.name());
      return make_.keyword(whole_name(f), true);
    case Form::Kind::List:
    case Form::Kind::Vector:
      return convert_seq(f.items());
    case Form::Kind::Map:
      return convert_map(f.as_map());
    case Form::Kind::Set:
      return convert_set(f.as_set());
    case Form::Kind::Regex:
      return make_.regex(f.as_regex()->pattern());
    case Form::Kind::NativeFn:
      return make_.str("native-fn");
    case Form::Kind::Optic:
      return make_.str("optic");
    case Form::Kind::Effect:
      return make_.str("effect");
    case Form::Kind::Atom:
      return make_.str("atom");
    }
    return PyRef::borrow(Py_None);
  }

  // Namespaces stay: "foo/bar" is the whole name, as the machine's symbols and keywords are.
  std::string_view whole_name(const Form& f) {
    scratch_.assign(*f.ns());
    scratch_ += '/';
    scratch_ += f.name();
    return scratch_;
  }

  PyRef convert_seq(const FormVec& items) {
    NestingScope scope(kEdnWhere);
    if (!scope.ok()) return PyRef();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return list;
    Py_ssize_t i = 0;
    for (const Form& item : items) {
      PyRef obj = convert_peeled(item, false);
      if (!obj) return obj;
      if (PyList_SetItem(list.get(), i++, obj.release()) < 0) return PyRef();
    }
    return list;
  }

  PyRef convert_map(const FormMap& map) {
    NestingScope scope(kEdnWhere);
    if (!scope.ok()) return PyRef();
    // Keys and values first, each failure carried (see is_failure), then the dict.
    std::vector<std::pair<PyRef, PyRef>> entries;
    entries.reserve(map.size());
    bool failed = false;
    auto carried = [&](PyRef made) -> PyRef {
      if (made || !PyErr_ExceptionMatches(PyExc_Exception)) return made;
      failed = true;
      return take_failure();
    };
    for (const auto& entry : map) {
      PyRef key = carried(convert_peeled(entry.first, true));
      if (!key) return key;
      PyRef value = carried(convert_peeled(entry.second, false));
      if (!value) return value;
      entries.emplace_back(std::move(key), std::move(value));
    }
    if (!failed) {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return dict;
      std::size_t i = 0;
      for (; i < entries.size(); ++i) {
        if (PyDict_SetItem(dict.get(), entries[i].first.get(), entries[i].second.get()) < 0) break;
      }
      if (i == entries.size()) return dict;
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return PyRef();
      PyErr_Clear(); // met again below
    }
    PyRef made = dict_with_failures(entries.data(), entries.size());
    if (made && is_failure(made.get())) {
      raise_failure(made.get());
      return PyRef();
    }
    return made;
  }

  PyRef convert_set(const FormSet& set) {
    NestingScope scope(kEdnWhere);
    if (!scope.ok()) return PyRef();
    // All elements first, then the frozenset, as for data sets.
    std::vector<PyRef> elements;
    elements.reserve(set.size());
    for (const Form& element : set) {
      PyRef obj = convert_peeled(element, false);
      if (!obj) return obj;
      elements.push_back(std::move(obj));
    }
    PyRef frozen = PyRef::steal(PyFrozenSet_New(nullptr));
    if (!frozen) return frozen;
    for (const PyRef& e : elements) {
      if (PySet_Add(frozen.get(), e.get()) < 0) return PyRef();
    }
    return frozen;
  }

  PyMaker& make_;
  std::string scratch_;
};

} // namespace

} // namespace quorvex
