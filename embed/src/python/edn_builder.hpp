// The object builder of parse_edn: Python objects made as a reader finds each value, for both
// routes that read text (the general reader's BasicReader and the data route).
//
// Compiled only as part of edn.cpp (see edn_memos.hpp).
#pragma once

#ifndef QUORVEX_EDN_UNIT
#error "only edn.cpp includes this header: a second copy would have memos and classes of its own"
#endif

#include <Python.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "convert.hpp"
#include "deferred_release.hpp"
#include "edn.hpp"
#include "edn_forms.hpp"
#include "edn_memos.hpp"
#include "keyword.hpp"
#include "py_ref.hpp"
#include "reader/basic_reader.hpp"
#include "regex/regex.hpp"

namespace quorvex {

namespace {

// The str of a piece of the source text. A source that is all ASCII is its own UTF-8, and the
// piece is copied from there. Otherwise the piece is cut from the source str itself, as a slice
// is, which copies code units of the str's own width instead of decoding UTF-8 again; its
// position in code points is counted as the reading moves forward (pieces come in text order).
class SourceSlices {
public:
  SourceSlices(PyObject* src, std::string_view utf8)
      : src_(src), utf8_(utf8),
        ascii_(src == nullptr || PyUnicode_GetLength(src) == static_cast<Py_ssize_t>(utf8.size())) {
  }

  // `text` must lie inside the source's UTF-8.
  PyRef slice(std::string_view text) {
    if (src_ == nullptr || text.empty()) {
      return PyRef::steal(
          PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    }
    const auto begin = static_cast<std::size_t>(text.data() - utf8_.data());
    if (ascii_) {
      // Code points are bytes, and a slice of an ASCII str copies them without a look at each.
      return PyRef::steal(PyUnicode_Substring(src_, static_cast<Py_ssize_t>(begin),
                                              static_cast<Py_ssize_t>(begin + text.size())));
    }
    if (begin < counted_bytes_) counted_bytes_ = counted_chars_ = 0;
    counted_chars_ += code_points(utf8_.data() + counted_bytes_, begin - counted_bytes_);
    const std::size_t first = counted_chars_;
    counted_chars_ += code_points(text.data(), text.size());
    counted_bytes_ = begin + text.size();
    return PyRef::steal(PyUnicode_Substring(src_, static_cast<Py_ssize_t>(first),
                                            static_cast<Py_ssize_t>(counted_chars_)));
  }

private:
  // Code points of well-formed UTF-8: the bytes that are not continuation bytes (10xxxxxx).
  static std::size_t code_points(const char* p, std::size_t n) {
    std::size_t continuation = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // As signed bytes, the continuation bytes are exactly those below -64.
    const __m128i below = _mm_set1_epi8(-64);
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      continuation += static_cast<std::size_t>(
          std::popcount(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, below)))));
    }
#endif
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      continuation +=
          static_cast<std::size_t>(std::popcount(w & ~(w << 1) & 0x8080808080808080ULL));
    }
    for (; i < n; ++i)
      continuation += (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80;
    return n - continuation;
  }

  PyObject* src_;
  std::string_view utf8_;
  bool ascii_;
  std::size_t counted_bytes_ = 0;
  std::size_t counted_chars_ = 0;
};

// The builder that makes Python objects as the reader finds each value, with no form in
// between (see reader/basic_reader.hpp for what a builder does).
//
// A Python failure while building (an unhashable key, a pattern that re rejects, the recursion
// limit) must not end the reading: a later read error takes precedence, and only the last
// top-level form is converted at all. Nor may it end the collection it is in: inside a map's
// value, a later entry of the map may replace it. So a failure becomes a value of its own, its
// exception object (see is_failure), which a collection holding it becomes in turn, and a map
// only where the failure's key keeps it; the first in the text wins. A collection that is too
// deep for the recursion limit is such a failure, its contents read without making objects. A
// request to stop (KeyboardInterrupt raised by Python code that the building runs) ends the
// making of objects for the rest of the text, and goes out once the reading ends. Discarded
// forms (#_) are read without making objects.
class PyBuild {
public:
  using Node = PyRef;

  static constexpr bool kSpans = false;

  // `untracked` is lent for the builder's life; the builder leaves it empty.
  PyBuild(PyObject* src, std::string_view utf8, std::vector<PyRef>& untracked)
      : slices_(src, utf8), untracked_(untracked) {}
  ~PyBuild() {
    untracked_.clear();
    for (; entered_ > 0; --entered_)
      Py_LeaveRecursiveCall();
  }
  PyBuild(const PyBuild&) = delete;
  PyBuild& operator=(const PyBuild&) = delete;

  // One level of nesting, counted against the interpreter's recursion limit as json.loads does.
  // The native stack is the reader's own depth guard's concern.
  //
  // The interpreter's count is raised once per level, the first time the reading goes that deep,
  // and lowered when the builder ends: a reading that is as deep as it ever was holds exactly the
  // levels it would hold with one count per collection, so the limit falls where it did, but a
  // document of many collections no longer makes two calls into the interpreter for each.
  // (Python code that runs meanwhile, a finalizer that the cyclic collector calls, has the
  // deepest level's room rather than the current one's.)
  class Nest {
  public:
    explicit Nest(PyBuild& build) : build_(build) {
      if (build.idle()) {
        // Inside a collection too deep to make: levels are counted to tell its own end.
        if ((build.idle_ & kTooDeep) != 0) {
          inside_too_deep_ = true;
          ++build.inside_too_deep_;
        }
        return;
      }
      counted_ = true;
      if (++build.depth_ <= build.entered_) return;
      if (Py_EnterRecursiveCall(kEdnWhere) == 0) {
        ++build.entered_;
      } else {
        build.too_deep();
      }
    }
    ~Nest() {
      if (counted_) --build_.depth_;
      if (inside_too_deep_) --build_.inside_too_deep_;
    }
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

  private:
    PyBuild& build_;
    bool counted_ = false;
    bool inside_too_deep_ = false;
  };

  class Quiet {
  public:
    explicit Quiet(PyBuild& build) : build_(build) { build_.idle_ += kQuietLevel; }
    ~Quiet() { build_.idle_ -= kQuietLevel; }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

  private:
    PyBuild& build_;
  };

  struct Start {};

  // A new top-level form: whatever failed in an earlier one no longer matters, and the earlier
  // one, `previous`, is dropped (see drop_form).
  void begin_form(PyRef& previous) {
    carrying_ = false;
    drop_form(previous);
  }

  // Drops a form the reading made and no longer answers, with what it made hidden from the
  // collector (nothing can have formed a cycle through it). A form of fewer values than the
  // readings read between two questions about Ctrl-C goes at once; a larger one may take about
  // half as long to free as it took to read, so it goes a slice at a time (deferred_release.hpp)
  // with Ctrl-C asked between slices, and what a stop leaves goes after the exception.
  void drop_form(PyRef& form) {
    if (polls_ == 0) {
      untracked_.clear();
      form.reset();
      return;
    }
    hand_over(form);
    while (release_waiting() && !check_signals())
      release_a_slice_now();
    polls_ = 0;
  }

  // The end of a reading whose last form is `last`: the result, or null with the exception set
  // (a stop, or the last form's failure).
  //
  // The collector may see the lists and dicts now. Showing it millions of them takes a while, so
  // Ctrl-C is asked as the readings ask (and once more when the reading's storage is gone: see
  // parse_edn_object).
  PyRef finish(PyRef& last) {
    if (raise_failure_of(last)) return PyRef();
    std::uint32_t countdown = kTrackPoll;
    bool stopped = false;
    for (PyRef& held : untracked_) {
      if (--countdown == 0) {
        countdown = kTrackPoll;
        stopped = check_signals();
        if (stopped) break;
      }
      // The reference held here is dropped at once: the result holds the object (a map value
      // that a later entry replaced goes now).
      PyObject* obj = held.release();
      PyObject_GC_Track(obj);
      Py_DECREF(obj);
    }
    if (!stopped) {
      untracked_.clear();
      return std::move(last);
    }
    raise_failure_of(last);
    return PyRef();
  }

  // Whether the reading was asked to stop; if so, that is the current exception, and `last`
  // and what the reading made are handed over to be freed after it.
  bool raise_stop(PyRef& last) {
    if (!stop_.pending()) return false;
    hand_over(last);
    stop_.restore();
    return true;
  }

  // Whether the reading was asked to stop, or its last form is a failure; if so, that is the
  // current exception.
  bool raise_failure_of(PyRef& last) {
    if (raise_stop(last)) return true;
    if (carrying_ && last && is_failure(last.get())) {
      raise_failure(last.get());
      return true;
    }
    return false;
  }
  bool stopping() const { return stop_.pending(); }

  // Ctrl-C: runs Python's signal handlers, which the readings ask for now and then. True, with
  // the handler's exception kept as a request to stop, when one raised (or one did before).
  bool check_signals() {
    if (stop_.pending()) return true;
    ++polls_;
    if (PyErr_CheckSignals() == 0) return false;
    stop_.keep_current();
    idle_ |= kStopping;
    return true;
  }

  PyRef atom(const TokenValue& atom, bool key) {
    if (idle()) return none();
    switch (atom.kind) {
    case TokenValue::Kind::Nil:
      return none();
    case TokenValue::Kind::Bool:
      return PyRef::borrow(atom.boolean ? Py_True : Py_False);
    case TokenValue::Kind::Int:
      return check(PyLong_FromLongLong(atom.integer));
    case TokenValue::Kind::Ratio:
      return check(make_.ratio(atom.integer, atom.denominator));
    case TokenValue::Kind::Float:
      return check(PyFloat_FromDouble(atom.floating));
    case TokenValue::Kind::Symbol:
      break;
    }
    // The whole token: namespaces stay ("foo/bar"), as the machine's symbols keep them.
    return check(key && !atom.name.ns ? make_.key_str(atom.token) : make_.str(atom.token));
  }

  PyRef integer(std::int64_t value) {
    if (idle()) return none();
    return check(PyLong_FromLongLong(value));
  }

  PyRef floating(double value) {
    if (idle()) return none();
    return check(PyFloat_FromDouble(value));
  }

  [[gnu::always_inline]] PyRef string(std::string_view text, bool escaped, bool key) {
    if (idle()) return none();
    // An escaped text lives in the reader's buffer: neither a slice of the source nor a text
    // the key memo may keep.
    if (escaped) return check(make_.str(text));
    if (!key) {
      if (text.size() <= ValueSharing::kLongest && g_value_sharing.asks()) {
        return shared_value(text);
      }
      return check(slices_.slice(text));
    }
    if (PyObject* known = make_.known_key(text)) return PyRef::borrow(known);
    PyRef made = slices_.slice(text);
    if (!made) return fail_now();
    make_.remember_key(text, made.get());
    return made;
  }

  PyRef keyword(std::string_view token, const SplitName&) {
    if (idle()) return none();
    return check(make_.keyword(token));
  }

  PyRef synthetic_symbol(const SharedText& name) {
    if (idle()) return none();
    return check(make_.key_str(name.view()));
  }

  PyRef sequence(SeqKind, PyRef* items, std::size_t n) {
    if (idle()) return finish_idle();
    if (carrying_) {
      if (PyObject* failure = first_failure(items, n)) return PyRef::borrow(failure);
    }
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!list) return fail_now();
    for (std::size_t i = 0; i < n; ++i) {
      if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), items[i].release()) < 0) {
        return fail_now();
      }
    }
    hold_untracked(list.get());
    return list;
  }

  Start map_start() { return {}; }

  // Entries go in in text order: for keys equal in Python (1 and 1.0), the first key stays with
  // the last value, as in a dict display.
  PyRef map(Start, std::pair<PyRef, PyRef>* entries, std::size_t n) {
    if (idle()) return finish_idle();
    if (carrying_ && holds_failure(entries, n)) {
      PyRef made = dict_with_failures(entries, n);
      if (!made) return fail_now();
      if (!is_failure(made.get())) hold_untracked(made.get(), true);
      return made;
    }
    const bool shaped = DictShapes::fits(n);
    const std::uint64_t sig = shaped ? DictShapes::signature(entries, n) : 0;
    DictShapes::Shape* found = shaped ? g_dict_shapes.find(entries, n, sig) : nullptr;
    // Held across the copy: making the new dict may set off a collection whose finalizers
    // read another document, which may put a new template in this one's place.
    PyRef shape = PyRef::borrow(found != nullptr ? found->dict : nullptr);
    PyRef dict = PyRef::steal(shape ? PyDict_Copy(shape.get()) : PyDict_New());
    if (!dict) return fail_now();
    // The values the copy already holds, while its template is still the one in its set (the
    // held reference keeps a replacement from taking its address). Setting entries runs no
    // Python code: every key is found by identity, every value replaced is held by the template.
    DictShapes::Shape* held = found != nullptr && found->dict == shape.get() ? found : nullptr;
    bool set_any = false;
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* value = entries[i].second.get();
      if (held != nullptr && held->values[i] == value) continue;
      if (PyDict_SetItem(dict.get(), entries[i].first.get(), value) < 0) return fail_now();
      set_any = true;
    }
    if (held != nullptr && set_any) g_dict_shapes.refresh(*held, entries, n);
    // Keys equal in Python fold into one entry; such a map has no shape of its own.
    if (shaped && !shape && static_cast<std::size_t>(PyDict_Size(dict.get())) == n) {
      g_dict_shapes.learn(entries, n, sig);
    }
    // A dict of scalars is not tracked at all; one that holds containers is, and waits too.
    hold_untracked(dict.get(), true);
    return dict;
  }

  Start set_start() { return {}; }

  PyRef set(Start, PyRef* items, std::size_t n) {
    if (idle()) return finish_idle();
    if (carrying_) {
      if (PyObject* failure = first_failure(items, n)) return PyRef::borrow(failure);
    }
    PyRef frozen = PyRef::steal(PyFrozenSet_New(nullptr));
    if (!frozen) return fail_now();
    for (std::size_t i = 0; i < n; ++i) {
      if (PySet_Add(frozen.get(), items[i].get()) < 0) return fail_now();
    }
    return frozen;
  }

  PyRef regex(std::shared_ptr<const Regex> re) {
    if (idle()) return none();
    return check(make_.regex(re->pattern()));
  }

  PyRef from_form(Form&& form, bool key) {
    if (idle()) return none();
    // The conversion counts its own levels from this one, as the route through forms does: the
    // levels held for deeper collections read before are given back first (see Nest), or an
    // anonymous function after a deep form would have the room that form left.
    for (; entered_ > depth_; --entered_)
      Py_LeaveRecursiveCall();
    // A maker of its own: its memos keep views of the form's texts, which die with the form,
    // while the builder's keep views of the source.
    PyMaker make;
    FormToPy conversion(make);
    return check(conversion.convert(form, key));
  }

  // Hands the references on a reading's stack, from `from` on, over to the sliced freeing
  // without touching the objects: on the way out of a stopped reading, millions of them.
  static void hand_over_items(std::vector<PyRef>& stack, std::size_t from) {
    if (from == 0) {
      release_later(stack);
      return;
    }
    for (std::size_t i = from; i < stack.size(); ++i)
      release_later(stack[i].release());
  }
  static void hand_over_items(std::vector<std::pair<PyRef, PyRef>>& stack, std::size_t from) {
    for (std::size_t i = from; i < stack.size(); ++i) {
      release_later(stack[i].first.release());
      release_later(stack[i].second.release());
    }
  }

private:
  // The containers held hidden from the collector, then `form`, which may hold them too: an
  // object handed over twice goes when the second of its references is taken.
  void hand_over(PyRef& form) {
    release_later(untracked_);
    release_later(form.release());
  }

  // One word to test on the path of every value, where a failure kept and the discarded forms
  // were two, each read again after every call into Python.
  bool idle() const { return idle_ != 0; }

  // A collection finished while objects are not made: the failure of the one that was too deep
  // to make, at its own end; None for the rest.
  PyRef finish_idle() {
    if (idle_ == kTooDeep && inside_too_deep_ == 0) {
      idle_ = 0;
      return std::move(too_deep_);
    }
    return none();
  }

  void too_deep() {
    PyRef failure = fail_now();
    if (idle()) return; // a request to stop
    too_deep_ = std::move(failure);
    inside_too_deep_ = 0;
    idle_ |= kTooDeep;
  }

  static PyObject* first_failure(PyRef* items, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (is_failure(items[i].get())) return items[i].get();
    }
    return nullptr;
  }
  static bool holds_failure(const std::pair<PyRef, PyRef>* entries, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (is_failure(entries[i].first.get()) || is_failure(entries[i].second.get())) return true;
    }
    return false;
  }

  PyRef shared_value(std::string_view text) {
    const std::uint64_t h = text_hash(text);
    if (PyObject* known = g_shared_values.find(text, h)) {
      g_value_sharing.hit();
      return PyRef::borrow(known);
    }
    g_value_sharing.miss();
    PyRef made = slices_.slice(text);
    if (!made) return fail_now();
    g_shared_values.remember(text, h, made.get());
    return made;
  }

  // Lists and dicts stay hidden from the cyclic collector while the document is read, as
  // nothing outside the reading can reach them yet and they form no cycle: each collection that
  // the allocations set off would otherwise walk every container read so far, several times
  // over for a large document. They are tracked again once the result is complete. The held
  // reference keeps each one alive until then (a map entry replaced by a later one drops its
  // value), so that tracking never touches a freed object.
  //
  // The first few stay seen: a collection over a handful of containers costs next to nothing,
  // less than hiding and showing them again would on every small document. A dict of scalars is
  // not tracked at all, and is not hidden (`maybe_tracked`: whether to ask).
  void hold_untracked(PyObject* obj, bool maybe_tracked = false) {
    if (++containers_ <= kSeenContainers) return;
    if (maybe_tracked && !PyObject_GC_IsTracked(obj)) return;
    PyObject_GC_UnTrack(obj);
    untracked_.push_back(PyRef::borrow(obj));
  }
  static PyRef none() { return PyRef::borrow(Py_None); }

  // Without a PyRef parameter: a moved-from one would still be destroyed, by a call, on the
  // path of every value.
  PyRef check(PyObject* made) {
    if (made == nullptr) return fail_now();
    return PyRef::steal(made);
  }
  PyRef check(PyRef&& made) { return check(made.release()); }

  // The current exception as a failure (see the class's comment); a request to stop is kept
  // aside instead, and no more objects are made.
  PyRef fail_now() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
      stop_.keep_current();
      idle_ |= kStopping;
      return none();
    }
    carrying_ = true;
    PyRef failure = take_failure();
    if (!failure) return none();
    return failure;
  }

  PyMaker make_;
  SourceSlices slices_;
  static constexpr std::size_t kSeenContainers = 32;
  // Containers shown to the collector between two questions about Ctrl-C.
  static constexpr std::uint32_t kTrackPoll = 4096;
  // Questions about Ctrl-C since the current form began: whether it may be large.
  std::size_t polls_ = 0;
  std::vector<PyRef>& untracked_;
  std::size_t containers_ = 0;
  // Whether the current top-level form made a failure: only then do collections look for one
  // among their items.
  bool carrying_ = false;
  KeptException stop_;
  // The failure of the collection too deep to make, until its end, and the levels read inside it.
  PyRef too_deep_;
  int inside_too_deep_ = 0;
  // kStopping once asked to stop, kTooDeep inside a collection too deep to make, plus
  // kQuietLevel per discarded form being read.
  static constexpr unsigned kStopping = 1;
  static constexpr unsigned kTooDeep = 2;
  static constexpr unsigned kQuietLevel = 4;
  unsigned idle_ = 0;
  // Levels of nesting now, and levels counted by the interpreter for this builder (see Nest).
  int depth_ = 0;
  int entered_ = 0;
};

} // namespace

} // namespace quorvex
