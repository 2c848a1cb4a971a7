// Python objects straight into a machine's heap, with no DataValue tree in between.
//
// The rules are py_to_data's (convert.hpp), walked by the same code (into_walk.hpp): the result
// is the value data_to_value would make of py_to_data's data, up to what a program cannot
// observe. Collections are not hash-consed here (the machine's own builders do not hash-cons
// either; a collection used as a key is made canonical when it is used), and a str object met
// again in one conversion becomes the same string object: strings are immutable, so sharing one
// is as good as copying it. Map keys and set elements are canonical, as everywhere.
#pragma once

#include <Python.h>

#include "util/interner.hpp"
#include "value/fault.hpp"
#include "value/heap.hpp"

namespace quorvex {

// Converts `obj` into `out`, allocated in `heap` (with collection held off throughout: what is
// made is reachable from nowhere until the caller roots `out`) and `names`. True on success;
// false with a Python exception set; a fault (StringTooLong, TooDeep or Interrupted from a
// key's hashing or a long text's copy) with no Python exception set. `plain` is left as
// py_to_data leaves it: true when only exact built-in types were met, so that a conversion that
// ran out of memory may be made again without any object's own code running twice. Out of
// memory, std::bad_alloc; what was made is then garbage.
Guarded<bool> py_to_value(Heap& heap, Interner& names, PyObject* obj, Value& out, bool& plain);

} // namespace quorvex
