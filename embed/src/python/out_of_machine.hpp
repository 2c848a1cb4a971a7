// A machine's values straight into Python objects, with no DataValue tree in between.
//
// The common results (scalars, texts, names, opaque objects, and lists, vectors, maps and sets of
// them) are made here exactly as value_to_data followed by data_to_py makes them. Whatever those
// two would treat in a way of their own is declined instead, and the caller converts the value
// the general way: a value nested deeper than the room either leaves (their errors differ by
// which limit is met first), a regex, a map key or set element that is a collection, a NaN or
// an opaque object (as data such keys merge by content), and any failure that is an ordinary
// error (data_to_py's rules decide which failures stand). A request to stop (Ctrl-C) is not
// declined: the conversion ends with it, leaving what it made to be freed a slice at a time.
#pragma once

#include <Python.h>

#include "py_ref.hpp"
#include "util/interner.hpp"
#include "value/heap.hpp"

namespace quorvex {

// The Python object of `value` (a new reference). Null with `declined` set and no exception:
// convert it the general way. Null without `declined`: the exception that stopped it is set.
// Reads the heap and the interner without changing them; the caller keeps the engine borrowed,
// so that no Python code the conversion runs can change them either.
PyRef value_to_py(const Heap& heap, const Interner& names, const Value& value, bool& declined);

} // namespace quorvex
