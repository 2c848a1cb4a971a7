// Freeing, a slice at a time, what a stopped conversion had made.
//
// A conversion out of the system that Ctrl-C stops after seconds leaves millions of objects half
// built, and freeing them takes about half as long as making them did: freed on the way out, they
// would hold the KeyboardInterrupt back for as long. They are handed over here instead. The
// exception goes out at once, and the objects are freed in slices of bounded work from Python's
// pending calls, which the main thread runs between bytecodes, after it has handled the signals
// that came in: a second Ctrl-C is not held up either. All of it is freed as soon as the main
// thread runs Python code again; none of it is reachable from anywhere else.
//
// Everything here runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <vector>

#include "data_value.hpp"
#include "py_ref.hpp"

namespace quorvex {

// Takes over a strong reference (null is ignored).
void release_later(PyObject* obj) noexcept;
// Takes every reference over at once, leaving `refs` empty: a reading that Ctrl-C stopped hands
// millions of them over, and copying them would hold the exception back.
void release_later(std::vector<PyRef>& refs) noexcept;
void release_later(DataValue value) noexcept;
// Takes every value over, leaving `values` empty.
void release_later(std::vector<DataValue>& values) noexcept;

// Frees one slice of what is waiting now, leaving the current exception as it is: a small
// leftover (the usual case of a conversion that failed) goes at once, as if dropped in place.
void release_a_slice_now() noexcept;

// Whether anything waits to be freed.
bool release_waiting() noexcept;

} // namespace quorvex
