// The process-wide memos of parse_edn's object builder: dict shapes (templates that records of
// the same keys are copied from), the sharing of short string values, and the scratch room that
// one reading at a time borrows. All are used with the interpreter lock held; the key and keyword
// memos they sit beside are convert.hpp's.
//
// Compiled only as part of edn.cpp, the one file that includes it: the routes, the builder, its
// memos and the forms route make one translation unit with internal linkage, which compiles to
// the same code as when they were one file. As units of their own, the compiler inlined the
// builder differently into each reader, and the data route ran some percent slower.
#pragma once

#ifndef QUORVEX_EDN_UNIT
#error "only edn.cpp includes this header: a second copy would have memos and classes of its own"
#endif

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "keyword.hpp"
#include "py_ref.hpp"
#include "shared_memo.hpp"

namespace quorvex {

namespace {

// Dicts of the same keys in the same order, as the records of a document have, are made by
// copying a dict of those keys and then setting the values: CPython copies a
// dict's table whole, so no key is hashed and placed one by one, and the table is not grown on
// the way (a dict of six or more keys otherwise outgrows its first table once). A shape is the
// sequence of the key objects themselves, so only keys that are the same object from map to map
// match: those the key memo shares, and singletons such as None, booleans and small ints. The
// result is the dict the entries would have made one by one, in the same order. A shape becomes
// a template the second time it is seen in a row of its set, so maps that never repeat cost a
// signature each and nothing else.
//
// Process-wide and bounded (kSets templates of at most kMaxKeys keys), used with the interpreter
// lock held. Only keys whose hashing and comparison are C code go into a template, so using one
// runs no Python code; but making a dict may set off a collection, whose finalizers may read
// another document and replace a template meanwhile, so the caller holds the template it copies.
// Each template owns its keys, so a key pointer recorded beside it names a live object.
//
// A template's values are those of the map it was learned from where a later map can hold the
// very same object (None, booleans, small ints, short strs and keywords, which CPython and the
// memos share), None elsewhere: a value that is the one the template holds at its place needs no
// setting, and a record's flags, nulls and tags repeat from one record to the next. An entry set
// on the copied table is a look-up of its key all over again, the largest cost of the map.
class DictShapes {
public:
  static constexpr std::size_t kMinKeys = 6;
  static constexpr std::size_t kMaxKeys = 24;

  struct Shape {
    std::uint64_t candidate; // the signature last seen here without a template of its own
    std::uint64_t signature; // of the template
    std::size_t size;
    PyObject* dict;             // the template (a strong reference), or null
    PyObject* keys[kMaxKeys];   // the template's keys, in order (it owns them)
    PyObject* values[kMaxKeys]; // the template's values, in order (it owns them)
    unsigned copies;            // copies of the template that needed entries set
  };

  static bool fits(std::size_t n) { return n >= kMinKeys && n <= kMaxKeys; }

  static std::uint64_t signature(const std::pair<PyRef, PyRef>* entries, std::size_t n) {
    std::uint64_t h = n * 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < n; ++i) {
      h = (h ^ reinterpret_cast<std::uintptr_t>(entries[i].first.get())) * 0xC2B2AE3D27D4EB4FULL;
      h ^= h >> 29;
    }
    return h;
  }

  // The shape whose template has exactly these keys, or null. Requires fits(n).
  Shape* find(const std::pair<PyRef, PyRef>* entries, std::size_t n, std::uint64_t sig) {
    Shape& s = shapes_[sig % kSets];
    if (s.dict == nullptr || s.signature != sig || s.size != n) return nullptr;
    for (std::size_t i = 0; i < n; ++i) {
      if (s.keys[i] != entries[i].first.get()) return nullptr;
    }
    return &s;
  }

  // Called after a dict was made one by one from entries with n distinct keys: remembers the
  // shape, and makes it a template when its set saw the same signature last. A failure to make
  // the template leaves no exception set and changes nothing. Requires fits(n).
  void learn(const std::pair<PyRef, PyRef>* entries, std::size_t n, std::uint64_t sig) {
    Shape& s = shapes_[sig % kSets];
    if (s.candidate != sig) {
      s.candidate = sig;
      return;
    }
    // Only keys whose hashing and comparison run no Python code, so that a template is only
    // ever used and made by C code.
    for (std::size_t i = 0; i < n; ++i) {
      if (!plain_key(entries[i].first.get())) return;
    }
    make(s, entries, n, sig);
  }

  // Called after a copy of s's template needed entries set: one such copy in 256 has its values
  // compared with those the template keeps, and if a value that may be kept differs, the
  // template is made again from that map. The template learned from a shape's second map
  // otherwise keeps that map's values for good, while the later maps may come to share others.
  // A failure leaves no exception set and changes nothing.
  void refresh(Shape& s, const std::pair<PyRef, PyRef>* entries, std::size_t n) {
    if ((++s.copies & 255u) != 0) return;
    std::size_t i = 0;
    while (i < n && kept_value(entries[i].second.get()) == s.values[i])
      ++i;
    if (i < n) make(s, entries, n, s.signature);
  }

private:
  // Makes s the template of these entries, whose keys are all plain_key ones.
  void make(Shape& s, const std::pair<PyRef, PyRef>* entries, std::size_t n, std::uint64_t sig) {
    PyRef made = PyRef::steal(PyDict_New());
    if (!made) {
      PyErr_Clear();
      return;
    }
    PyObject* values[kMaxKeys];
    for (std::size_t i = 0; i < n; ++i) {
      values[i] = kept_value(entries[i].second.get());
      if (PyDict_SetItem(made.get(), entries[i].first.get(), values[i]) < 0) {
        PyErr_Clear();
        return;
      }
    }
    PyObject* old = s.dict;
    s.dict = made.release();
    s.signature = sig;
    s.size = n;
    for (std::size_t i = 0; i < n; ++i) {
      s.keys[i] = entries[i].first.get();
      s.values[i] = values[i];
    }
    Py_XDECREF(old);
  }

  static bool plain_key(PyObject* key) {
    return PyUnicode_CheckExact(key) || is_keyword(key) || key == Py_None || PyBool_Check(key) ||
           PyLong_CheckExact(key);
  }

  // The value a template keeps at an entry's place: the entry's own where a later map may hold
  // the same object, small enough that keeping it costs nothing (and releasing it runs no Python
  // code), else None.
  static PyObject* kept_value(PyObject* value);

  static constexpr std::size_t kSets = 16;
  Shape shapes_[kSets];
};

// Zero-initialised: no constructor runs at load, and no set holds a template.
DictShapes g_dict_shapes;

// Short string values are shared from one reading to the next as keys are, through a memo of
// their own so that values never push keys out: data repeats its short values (tags, states,
// names of places) nearly as often as its keys, and a value found there costs a hash and a
// comparison instead of a new str and, later, its release. Values that do not repeat make each
// look-up a miss that remembers the new str too, at about half of what a hit saves; so the memo
// is asked only while hits keep up (a hit earns two, a miss costs one, within bounds), and once
// out of credit one short value in 64 still asks, so that data whose values come to repeat
// wins it back. Process-wide, used with the interpreter lock held, as the key memo is.
class ValueSharing {
public:
  static constexpr std::size_t kLongest = 16;

  bool asks() {
    if (credit_ > kFloor) return true;
    return (++skipped_ & 63u) == 0;
  }
  void hit() { credit_ = credit_ < kCeiling - 2 ? credit_ + 2 : kCeiling; }
  void miss() { credit_ = credit_ > kFloor ? credit_ - 1 : kFloor; }

private:
  static constexpr int kFloor = -32;
  static constexpr int kCeiling = 32;
  int credit_;
  unsigned skipped_;
};

static_assert(ValueSharing::kLongest <= SharedMemo::kMaxText, "a shared value fits the memo");

// Ints are shared by CPython only when small, strs by the value memo only when short.
PyObject* DictShapes::kept_value(PyObject* value) {
  if (value == Py_None || PyBool_Check(value)) return value;
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long x = PyLong_AsLongAndOverflow(value, &overflow);
    return overflow == 0 && x >= -5 && x <= 256 ? value : Py_None;
  }
  if (PyUnicode_CheckExact(value)) {
    const bool short_text =
        PyUnicode_GetLength(value) <= static_cast<Py_ssize_t>(ValueSharing::kLongest);
    return short_text ? value : Py_None;
  }
  if (is_keyword(value) && keyword_name(value).size() <= SharedMemo::kMaxText) return value;
  return Py_None;
}

// Zero-initialised, as the memos are: the first readings ask.
SharedMemo g_shared_values;
ValueSharing g_value_sharing;

// Room that a reading borrows instead of allocating its own: the stacks of the fast route's
// collections and the builder's untracked containers. One set is kept for the process, lent to
// one reading at a time under the interpreter lock (nothing between looking at the slot and
// taking the set releases it); a reading that starts while another holds it (a finalizer that
// reads a document while a collection is made, or another thread meanwhile) makes a set of its
// own. Sets come back empty, so that the one kept holds no Python object; one grown large by a
// big document is not kept. The kept set is never freed, as the module's classes are not: a
// thread still reading when the process ends may give its set back after static destructors.
struct Scratch {
  std::vector<PyRef> items;
  std::vector<std::pair<PyRef, PyRef>> entries;
  std::vector<PyRef> untracked;
};

Scratch* g_spare_scratch = nullptr;

class ScratchLoan {
public:
  ScratchLoan() : scratch_(std::exchange(g_spare_scratch, nullptr)) {
    if (!scratch_) scratch_ = std::make_unique<Scratch>();
  }
  // The readings leave the stacks empty; a set that is not empty is not kept either.
  ~ScratchLoan() {
    constexpr std::size_t kKeep = 4096;
    if (g_spare_scratch != nullptr || !scratch_->items.empty() || !scratch_->entries.empty() ||
        !scratch_->untracked.empty() || scratch_->items.capacity() > kKeep ||
        scratch_->entries.capacity() > kKeep || scratch_->untracked.capacity() > kKeep) {
      return;
    }
    g_spare_scratch = scratch_.release();
  }
  ScratchLoan(const ScratchLoan&) = delete;
  ScratchLoan& operator=(const ScratchLoan&) = delete;

  Scratch& operator*() const { return *scratch_; }
  Scratch* operator->() const { return scratch_.get(); }

private:
  std::unique_ptr<Scratch> scratch_;
};

} // namespace

} // namespace quorvex
