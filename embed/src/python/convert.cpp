/*
 * Converts between Python objects and DataValue trees in both directions. Into data, py_to_data
 * drives an IntoWalk over the object, and DataSink turns what the walk reports into values through
 * the sequence and table builders. Out of data, FromData recurses over the value and makes objects
 * through a PyMaker, which caches dict-key strs and keywords in its own two-way memos or in the
 * process-wide shared memos. Each nested container enters a NestingScope and asks signals_ before
 * each element. A stopped conversion hands its partial objects to release_later, and data_to_py
 * then frees a slice of them.
 */
#include "convert.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "deferred_release.hpp"
#include "errors.hpp"
#include "into_walk.hpp"
#include "keyword.hpp"
#include "util/depth_guard.hpp"

namespace quorvex {

namespace {

// Passed to Py_EnterRecursiveCall and appended to the native-depth message, giving "maximum
// recursion depth exceeded while converting data to Python".
constexpr const char* kFromData = " while converting data to Python";

// The walk's results as data.
class DataSink {
public:
  using Item = DataValue;
  using Seq = DataSeqBuilder;
  using Table = DataTableBuilder;

  static DataValue nil() { return DataValue(); }
  static DataValue boolean(bool b) { return DataValue::boolean(b); }
  static DataValue integer(std::int64_t i) { return DataValue::integer(i); }
  static DataValue floating(double d) { return DataValue::floating(d); }
  // Fails with the Python exception left set when the str has no UTF-8 form, such as a lone
  // surrogate; the exactness flag plays no part here.
  static bool str(PyObject* s, bool /*exact*/, DataValue& out) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(s, &size);
    if (text == nullptr) return false;
    out = DataValue::string(std::string_view(text, static_cast<std::size_t>(size)));
    return true;
  }
  static bool key_str(PyObject* s, DataValue& out) { return str(s, true, out); }
  static bool key(DataValue&) { return true; }
  static bool keyword(PyObject* kw, DataValue& out) {
    out = DataValue::share_text(DataKind::Keyword, keyword_name(kw));
    return true;
  }
  static bool text(std::string_view text, DataValue& out) {
    out = DataValue::string(text);
    return true;
  }
  static bool ratio(DataValue reduced, DataValue& out) {
    out = std::move(reduced);
    return true;
  }

  static DataSeqBuilder seq(std::size_t capacity) { return DataSeqBuilder(capacity); }
  static bool push(DataSeqBuilder& seq, DataValue&& v) {
    seq.push_back(std::move(v));
    return true;
  }
  static bool finish(DataSeqBuilder& seq, DataValue& out) {
    out = seq.finish(DataKind::Vector);
    return true;
  }
  static DataTableBuilder table(std::size_t capacity) { return DataTableBuilder(capacity); }
  // insert replaces the value of an equal key already present, so the later of two duplicate keys
  // wins.
  static bool put(DataTableBuilder& table, DataValue&& k, DataValue&& v, bool /*text*/) {
    table.insert(std::move(k), std::move(v));
    return true;
  }
  static bool add(DataTableBuilder& table, DataValue&& e, bool /*text*/) {
    table.insert(std::move(e));
    return true;
  }
  static bool finish_map(DataTableBuilder& table, DataValue& out, bool /*distinct*/) {
    out = table.finish(DataKind::Map);
    return true;
  }
  static bool finish_set(DataTableBuilder& table, DataValue& out) {
    out = table.finish(DataKind::Set);
    return true;
  }
};

// One conversion out of data.
class FromData {
public:
  // as_key only changes the string-like kinds, which then share one str per text; map keys pass
  // true, set elements false.
  PyRef convert(const DataValue& v, bool as_key = false) {
    switch (v.kind()) {
    case DataKind::Nil:
      return PyRef::borrow(Py_None);
    case DataKind::Bool:
      return PyRef::borrow(v.as_bool() ? Py_True : Py_False);
    case DataKind::Int:
      return PyRef::steal(PyLong_FromLongLong(v.as_int()));
    case DataKind::Float:
      return PyRef::steal(PyFloat_FromDouble(v.as_float()));
    case DataKind::Ratio:
      // Reduced again here, so a ratio such as 6/3 arrives in Python as the int 2.
      return make_.ratio(v.numerator(), v.denominator());
    case DataKind::String:
    case DataKind::Symbol:
    case DataKind::Opaque:
      // Symbols and opaque values become plain str, indistinguishable in Python from strings of
      // the same text.
      return as_key ? make_.key_str(v.text().view()) : make_.str(v.text().view());
    case DataKind::Keyword:
      return make_.keyword(v.text());
    case DataKind::List:
    case DataKind::Vector:
      return convert_seq(v.seq());
    case DataKind::Map:
      return convert_map(v.table());
    case DataKind::Set:
      return convert_set(v.table());
    case DataKind::Regex:
      return make_.regex(v.as_regex().pattern());
    }
    PyErr_SetString(PyExc_SystemError, "unknown data kind");
    return PyRef();
  }

private:
  // A stopped conversion leaves what it made to be freed later, a slice at a time
  // (deferred_release.hpp): the exception that stopped it goes out first.
  static PyRef give_up(PyRef partial) {
    release_later(partial.release());
    return PyRef();
  }

  PyRef convert_seq(const DataSeq& seq) {
    NestingScope scope(kFromData);
    if (!scope.ok()) return PyRef();
    // The list starts with empty slots; PyList_SetItem steals the item even when it fails, so
    // nothing leaks on either path.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(seq.size())));
    if (!list) return list;
    for (std::size_t i = 0; i < seq.size(); ++i) {
      // Asked before every element, so a long sequence can stop partway and give up what it has
      // built.
      if (!signals_.ok()) return give_up(std::move(list));
      PyRef item = convert(seq[i]);
      if (!item) return give_up(std::move(list));
      if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()) < 0) {
        return give_up(std::move(list));
      }
    }
    return list;
  }

  // A value that fails stays in the dict as its failure until every entry is in; the first one
  // that is still there then fails the map. Only an ordinary error (an Exception) waits so:
  // anything else is a request to stop.
  PyRef convert_map(const DataTable& table) {
    NestingScope scope(kFromData);
    if (!scope.ok()) return PyRef();
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return dict;
    // Key and failure of each entry whose value failed, in the map's order.
    std::vector<std::pair<PyRef, PyRef>> failed;
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (!signals_.ok()) return give_up(std::move(dict));
      PyRef key = convert(table.key(i), true);
      if (!key) return give_up(std::move(dict));
      PyRef value = convert(table.value(i));
      if (!value) {
        // KeyboardInterrupt and SystemExit derive from BaseException, not Exception, so they abort
        // at once instead of waiting in the dict.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return give_up(std::move(dict));
        value = take_failure();
        if (!value) return give_up(std::move(dict));
        try {
          // Holding its own references keeps the failure object alive even after a later equal key
          // drops it from the dict, so its address cannot be reused and match falsely at the
          // identity test below.
          failed.emplace_back(PyRef::borrow(key.get()), PyRef::borrow(value.get()));
        } catch (const std::bad_alloc&) {
          PyErr_NoMemory();
          return give_up(std::move(dict));
        }
      }
      // PyDict_SetItem does not steal, so the key and value are still owned here; on failure the
      // value is deferred like the partial dict.
      if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
        release_later(value.release());
        return give_up(std::move(dict));
      }
    }
    // Example: entries 1 → failing value, then 1.0 → 5. The second insertion replaces the value
    // under the equal key, the lookup returns 5, not the failure, and the map succeeds.
    for (const auto& [key, failure] : failed) {
      PyObject* kept = PyDict_GetItemWithError(dict.get(), key.get());
      if (kept == failure.get()) {
        raise_failure(kept);
        return give_up(std::move(dict));
      }
      // Null without an exception means the key is absent, which passes.
      if (kept == nullptr && PyErr_Occurred()) return give_up(std::move(dict));
    }
    return dict;
  }

  PyRef convert_set(const DataTable& table) {
    NestingScope scope(kFromData);
    if (!scope.ok()) return PyRef();
    std::vector<PyRef> elements;
    elements.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
      // emplace_back returns the stored PyRef, so a null conversion is caught after being stored
      // and is released with the others.
      if (!signals_.ok() || !elements.emplace_back(convert(table.key(i)))) {
        for (PyRef& made : elements)
          release_later(made.release());
        return PyRef();
      }
    }
    PyRef set = PyRef::steal(PyFrozenSet_New(nullptr));
    if (!set) return set;
    for (const PyRef& e : elements) {
      // A set holding a vector fails here, because the element became a list, which is unhashable
      // and raises TypeError. PySet_Add may fill a frozenset only while it is brand new.
      if (PySet_Add(set.get(), e.get()) < 0) return PyRef();
    }
    return set;
  }

  // The maker's long-text memos point into the value being converted, which outlives this
  // conversion object in data_to_py.
  PyMaker make_;
  SignalPoll signals_;
};

} // namespace

// The plain flag is computed and dropped.
bool py_to_data(PyObject* obj, DataValue& out) {
  bool plain = true;
  return py_to_data(obj, out, plain);
}

bool py_to_data(PyObject* obj, DataValue& out, bool& plain) {
  DataSink sink;
  IntoWalk<DataSink> conversion(sink);
  // Told however the conversion ends, an exception included.
  struct Report {
    IntoWalk<DataSink>& conversion;
    bool& plain;
    // report is declared after conversion, so it is destroyed first and reads plain() while the
    // walk still exists.
    ~Report() { plain = conversion.plain(); }
  } report{conversion, plain};
  return conversion.convert(obj, out);
}

PyRef data_to_py(const DataValue& value) {
  FromData conversion;
  PyRef out = conversion.convert(value);
  // Runs after the failure's exception is set, freeing part of what give_up deferred.
  if (!out) release_a_slice_now();
  return out;
}

PyRef take_failure() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalising turns a raw value into an exception instance; the traceback is attached to it so
  // raise_failure can restore it.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
}

void raise_failure(PyObject* failure) {
  // PyErr_Restore steals all three, hence the new references; PyException_GetTraceback already
  // returns one or null. The caller keeps its own reference to the failure.
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(failure))), Py_NewRef(failure),
                PyException_GetTraceback(failure));
}

// If Py_EnterRecursiveCall fails, it has already raised RecursionError. If it succeeds but the
// native DepthGuard refuses, the count is left again so the destructor does not unbalance it.
NestingScope::NestingScope(const char* where) : entered_(Py_EnterRecursiveCall(where) == 0) {
  if (entered_ && !guard_) {
    Py_LeaveRecursiveCall();
    entered_ = false;
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
  }
}

// Strict decoding: ill-formed UTF-8 raises UnicodeDecodeError.
PyRef PyMaker::str(std::string_view text) {
  return PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
}

// Zero-initialised storage: no constructor runs at load, and every way starts empty.
SharedMemo g_shared_keys;
// Kept apart from the key memo, so a keyword and a dict-key str of one text never meet.
SharedMemo g_shared_keywords;

void PyMaker::Memo::release() {
  // sets &= sets - 1 clears the lowest set bit each pass. For used_ = 0b1010, sets 1 and 3 are
  // released, which are entries 2–3 and 6–7.
  for (std::uint64_t sets = used_; sets != 0; sets &= sets - 1) {
    const Entry* set = &entries_[2 * static_cast<std::size_t>(std::countr_zero(sets))];
    Py_XDECREF(set[0].obj);
    Py_XDECREF(set[1].obj);
  }
}

PyObject* PyMaker::Memo::find(std::string_view text) const {
  const std::uint64_t h = text_hash(text);
  // The top six hash bits pick one of the 64 sets; an unused set's entries are unwritten and never
  // read.
  const std::size_t s = set_of(h);
  if (!in_use(s)) return nullptr;
  const Entry* set = &entries_[2 * s];
  for (int way = 0; way < 2; ++way) {
    const Entry& e = set[way];
    if (e.hash == h && e.obj != nullptr && std::string_view(e.data, e.size) == text) return e.obj;
  }
  return nullptr;
}

void PyMaker::Memo::remember(std::string_view text, PyObject* obj) {
  const std::uint64_t h = text_hash(text);
  const std::size_t s = set_of(h);
  Entry* set = &entries_[2 * s];
  if (!in_use(s)) {
    used_ |= std::uint64_t{1} << s;
    // First use of a set writes both ways empty, since the storage holds nothing meaningful
    // before.
    set[0] = Entry{0, nullptr, 0, nullptr};
    set[1] = Entry{0, nullptr, 0, nullptr};
  }
  // The newest goes first; the one it displaces moves to the second way, dropping what was there.
  Py_INCREF(obj);
  PyObject* dropped = set[1].obj;
  set[1] = set[0];
  // Only the pointer is stored, not the bytes, so the text must stay alive as long as the memo.
  set[0] = Entry{h, text.data(), text.size(), obj};
  Py_XDECREF(dropped);
}

void PyMaker::remember_key(std::string_view text, PyObject* obj) {
  if (SharedMemo::fits(text)) {
    g_shared_keys.remember(text, text_hash(text), obj);
  } else {
    key_memo_.remember(text, obj);
  }
}

PyRef PyMaker::key_str(std::string_view text) {
  // A failed str is returned as null and never remembered.
  if (PyObject* known = known_key(text)) return PyRef::borrow(known);
  PyRef made = str(text);
  if (made) remember_key(text, made.get());
  return made;
}

PyRef PyMaker::keyword(const DataText& name) {
  const std::string_view text = name.view();
  if (SharedMemo::fits(text)) {
    const std::uint64_t h = text_hash(text);
    if (PyObject* known = g_shared_keywords.find(text, h)) return PyRef::borrow(known);
    PyRef made = PyRef::steal(make_keyword(name));
    if (made) g_shared_keywords.remember(text, h, made.get());
    return made;
  }
  // Long names are remembered by a view into name, which belongs to the value being converted.
  if (PyObject* known = keyword_memo_.find(text)) return PyRef::borrow(known);
  PyRef made = PyRef::steal(make_keyword(name));
  if (made) keyword_memo_.remember(text, made.get());
  return made;
}

// A transient long name bypasses the maker's memo, since its text may not outlive the maker.
PyRef PyMaker::keyword(std::string_view name, bool transient) {
  // A short name is copied into the shared memo, so it is shared whether or not it outlives
  // the maker.
  const bool shared = SharedMemo::fits(name);
  const std::uint64_t h = shared ? text_hash(name) : 0;
  if (shared) {
    if (PyObject* known = g_shared_keywords.find(name, h)) return PyRef::borrow(known);
  } else if (!transient) {
    if (PyObject* known = keyword_memo_.find(name)) return PyRef::borrow(known);
  }
  // make_keyword needs a DataText, so a temporary node is built from the view and released once
  // the keyword exists.
  const DataText* text = DataText::make(name);
  PyRef made = PyRef::steal(make_keyword(*text));
  text->release();
  if (made) {
    if (shared) {
      g_shared_keywords.remember(name, h, made.get());
    } else if (!transient) {
      keyword_memo_.remember(name, made.get());
    }
  }
  return made;
}

namespace {

// module.name as a new reference, or null with the exception set. Plain pointers only: it runs
// inside call_into_python.
PyObject* imported(const char* module, const char* name) {
  PyObject* m = PyImport_ImportModule(module);
  if (m == nullptr) return nullptr;
  PyObject* attribute = PyObject_GetAttrString(m, name);
  Py_DECREF(m);
  return attribute;
}

} // namespace

PyRef PyMaker::ratio(std::int64_t num, std::int64_t den) {
  // Example: -6/4 reduces to -3/2 and becomes Fraction(-3, 2). INT64_MIN/-1 reduces to 2^63,
  // beyond int64, so it raises OverflowError.
  const std::optional<DataValue> checked = DataValue::checked_ratio(num, den);
  if (!checked) {
    PyErr_SetString(PyExc_OverflowError, "ratio overflow");
    return PyRef();
  }
  const DataValue& reduced = *checked;
  if (reduced.kind() == DataKind::Int) return PyRef::steal(PyLong_FromLongLong(reduced.as_int()));
  // Looked up on the first real fraction and kept for the maker's life; a failed lookup is not
  // kept, so the next ratio tries again.
  if (!fraction_class_) {
    fraction_class_ =
        PyRef::steal(call_into_python([] { return imported("fractions", "Fraction"); }));
    if (!fraction_class_) return PyRef();
  }
  PyRef n = PyRef::steal(PyLong_FromLongLong(reduced.numerator()));
  if (!n) return n;
  PyRef d = PyRef::steal(PyLong_FromLongLong(reduced.denominator()));
  if (!d) return d;
  return PyRef::steal(call_into_python([&] {
    return PyObject_CallFunctionObjArgs(fraction_class_.get(), n.get(), d.get(), nullptr);
  }));
}

PyRef PyMaker::regex(std::string_view pattern) {
  if (!re_compile_) {
    re_compile_ = PyRef::steal(call_into_python([] { return imported("re", "compile"); }));
    if (!re_compile_) return PyRef();
  }
  PyRef text = str(pattern);
  if (!text) return text;
  // A pattern that Python's re rejects raises re.error, failing the conversion.
  return PyRef::steal(call_into_python(
      [&] { return PyObject_CallFunctionObjArgs(re_compile_.get(), text.get(), nullptr); }));
}

// The returned reference owns the UTF-8 that out points into: the fast path returns the str
// itself, the slow path the cleaned copy. The caller must keep it while using out.
PyRef lossy_utf8(PyObject* str, std::string_view& out) {
  Py_ssize_t size = 0;
  if (const char* text = PyUnicode_AsUTF8AndSize(str, &size)) {
    out = std::string_view(text, static_cast<std::size_t>(size));
    return PyRef::borrow(str);
  }
  // Any failure other than an encoding one, such as a non-str argument, stays set and is returned
  // as null.
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return PyRef();
  PyErr_Clear();
  // Lone surrogates: encode them as they are, then decode with every ill-formed subsequence
  // replaced by U+FFFD.
  PyRef raw = PyRef::steal(PyUnicode_AsEncodedString(str, "utf-8", "surrogatepass"));
  if (!raw) return raw;
  char* bytes = nullptr;
  Py_ssize_t nbytes = 0;
  if (PyBytes_AsStringAndSize(raw.get(), &bytes, &nbytes) < 0) return PyRef();
  PyRef clean = PyRef::steal(PyUnicode_DecodeUTF8(bytes, nbytes, "replace"));
  if (!clean) return clean;
  const char* text = PyUnicode_AsUTF8AndSize(clean.get(), &size);
  if (text == nullptr) return PyRef();
  out = std::string_view(text, static_cast<std::size_t>(size));
  return clean;
}

} // namespace quorvex
