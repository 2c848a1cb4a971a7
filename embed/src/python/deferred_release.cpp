#include "deferred_release.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "py_ref.hpp"

namespace quorvex {

namespace {

// Objects and data nodes per slice: a fraction of a millisecond of freeing. The interpreter runs
// up to 32 pending calls in a row, and each slice asks for the next at once.
constexpr std::size_t kSlice = std::size_t{1} << 12;

struct Waiting {
  // Strong references.
  std::vector<PyObject*> objects;
  // Stacks of references handed over whole, taken from once `objects` is empty (null ones too).
  std::vector<std::vector<PyRef>> batches;
  std::vector<DataValue> data;
  bool scheduled = false;

  bool empty() const { return objects.empty() && batches.empty() && data.empty(); }
};

// In static storage and never destroyed: what waits at exit stays with the process, whose
// interpreter may be gone. Not on the heap: the first hand-over may come when memory has run out
// (a conversion that gave up for that very reason), and making the queue must not fail then.
Waiting& waiting() noexcept {
  alignas(Waiting) static unsigned char storage[sizeof(Waiting)];
  static Waiting* const w = new (storage) Waiting;
  return *w;
}

// Frees `obj` one level at a time when it is a list or dict that nothing else holds: its items
// wait in turn, up to `budget` of them, so a long list takes several slices. Answers the work
// done. Nothing is held across a call that may run Python code: freeing the leaves of a
// conversion runs none, but anything else dropped here might.
std::size_t release_object(Waiting& w, PyObject* obj, std::size_t budget) noexcept {
  const bool ours = Py_REFCNT(obj) == 1;
  if (ours && PyList_CheckExact(obj)) {
    const Py_ssize_t n = PyList_Size(obj);
    const Py_ssize_t k = std::min<Py_ssize_t>(n, static_cast<Py_ssize_t>(budget));
    try {
      w.objects.reserve(w.objects.size() + static_cast<std::size_t>(k) + 1);
    } catch (const std::bad_alloc&) {
      Py_DECREF(obj);
      return static_cast<std::size_t>(n) + 1;
    }
    const std::size_t below = w.objects.size();
    // The list stays below its items, which are freed first: the work list grows with the
    // depth, not with the width.
    if (k < n) w.objects.push_back(obj);
    for (Py_ssize_t i = n - k; i < n; ++i) {
      // Unfilled slots of a list that was being made are null.
      if (PyObject* item = PyList_GetItem(obj, i)) {
        Py_INCREF(item);
        w.objects.push_back(item);
      }
    }
    // The items deleted lose the references taken above, never their last one.
    if (k > 0 && PyList_SetSlice(obj, n - k, n, nullptr) < 0) {
      // Out of memory for the deletion: the list would come back with the same items again and
      // again. It goes now, whole, and the references taken above with it.
      PyErr_Clear();
      while (w.objects.size() > below) {
        PyObject* taken = w.objects.back();
        w.objects.pop_back();
        if (taken != obj) Py_DECREF(taken);
      }
      Py_DECREF(obj);
      return static_cast<std::size_t>(n) + 1;
    }
    if (k == n) Py_DECREF(obj);
    return static_cast<std::size_t>(k) + 1;
  }
  if (ours && PyDict_CheckExact(obj)) {
    // The values keep the depth (keys of converted maps are hashable leaves): they move to a
    // list, which the slices then take apart.
    PyObject* values = PyDict_Values(obj);
    if (values == nullptr) {
      PyErr_Clear();
    } else {
      PyDict_Clear(obj);
      try {
        w.objects.push_back(values);
      } catch (const std::bad_alloc&) {
        Py_DECREF(values);
      }
    }
    Py_DECREF(obj);
    return 1;
  }
  Py_DECREF(obj);
  return 1;
}

bool is_container(const DataValue& v) noexcept {
  switch (v.kind()) {
  case DataKind::List:
  case DataKind::Vector:
  case DataKind::Map:
  case DataKind::Set:
    return true;
  default:
    return false;
  }
}

// Frees the node of `v` when nothing else holds it, its nested containers waiting in turn.
std::size_t release_data(Waiting& w, DataValue v) noexcept {
  std::size_t work = 1;
  try {
    if (v.kind() == DataKind::List || v.kind() == DataKind::Vector) {
      const DataSeq& seq = v.seq();
      if (seq.refs == 1) {
        for (const DataValue& item : seq)
          if (is_container(item)) w.data.push_back(item);
        work += seq.size();
      }
    } else if (v.kind() == DataKind::Map || v.kind() == DataKind::Set) {
      const DataTable& table = v.table();
      if (table.refs == 1) {
        for (std::size_t i = 0; i < table.size(); ++i) {
          if (is_container(table.key(i))) w.data.push_back(table.key(i));
          if (is_container(table.value(i))) w.data.push_back(table.value(i));
        }
        work += table.size();
      }
    }
  } catch (const std::bad_alloc&) {
    // What could not wait is freed with the node, at once.
  }
  return work;
}

void release_slice(Waiting& w) noexcept {
  std::size_t budget = kSlice;
  while (budget > 0 && !(w.objects.empty() && w.batches.empty())) {
    PyObject* obj;
    if (!w.objects.empty()) {
      obj = w.objects.back();
      w.objects.pop_back();
    } else {
      std::vector<PyRef>& batch = w.batches.back();
      obj = batch.empty() ? nullptr : batch.back().release();
      if (batch.empty()) {
        w.batches.pop_back();
      } else {
        batch.pop_back();
      }
      if (obj == nullptr) {
        --budget;
        continue;
      }
    }
    const std::size_t work = release_object(w, obj, budget);
    budget -= std::min(work, budget);
  }
  while (budget > 0 && !w.data.empty()) {
    DataValue v = std::move(w.data.back());
    w.data.pop_back();
    const std::size_t work = release_data(w, std::move(v));
    budget -= std::min(work, budget);
  }
}

void schedule(Waiting& w) noexcept;

// Called by the interpreter, which C++ exceptions must not reach: nothing here throws.
int release_pending(void*) noexcept {
  Waiting& w = waiting();
  w.scheduled = false;
  release_slice(w);
  schedule(w);
  return 0;
}

void schedule(Waiting& w) noexcept {
  if (w.scheduled || w.empty()) return;
  // A full queue of pending calls refuses: the next hand-over or slice asks again.
  w.scheduled = Py_AddPendingCall(release_pending, nullptr) == 0;
}

} // namespace

void release_later(PyObject* obj) noexcept {
  if (obj == nullptr) return;
  Waiting& w = waiting();
  try {
    w.objects.push_back(obj);
  } catch (const std::bad_alloc&) {
    Py_DECREF(obj);
    return;
  }
  schedule(w);
}

void release_later(std::vector<PyRef>& refs) noexcept {
  std::vector<PyRef> taken;
  taken.swap(refs);
  if (taken.empty()) return;
  Waiting& w = waiting();
  try {
    w.batches.push_back(std::move(taken));
  } catch (const std::bad_alloc&) {
    // No room to wait: they go now, as they would have without the signal.
    return;
  }
  schedule(w);
}

void release_later(DataValue value) noexcept {
  if (!is_container(value)) return;
  Waiting& w = waiting();
  try {
    w.data.push_back(std::move(value));
  } catch (const std::bad_alloc&) {
    return;
  }
  schedule(w);
}

void release_later(std::vector<DataValue>& values) noexcept {
  for (DataValue& v : values)
    release_later(std::move(v));
  values.clear();
}

bool release_waiting() noexcept { return !waiting().empty(); }

void release_a_slice_now() noexcept {
  Waiting& w = waiting();
  {
    ExceptionSetAside kept;
    release_slice(w);
  }
  schedule(w);
}

} // namespace quorvex
