// How the package's pybind11 handles give their references back. Included by
// support/python.hpp ahead of pybind11, so that every handle follows it.
//
// At exit, Python (3.12 and before) ends a daemon thread that asks for the GIL
// back with pthread_exit(). Its forced unwind (abi::__forced_unwind) runs the
// destructors of our frames on a thread that has neither a thread state nor the
// GIL, while the main thread is finalizing the interpreter: a reference given
// back there races with it, and a last one frees its object without the GIL. A
// handle destroyed without a thread state while the interpreter finalizes
// therefore keeps its reference, and the object is left to the ending process.
// Otherwise Py_XDECREF is the usual one: every thread holding the GIL has a thread
// state, and the finalizing flag, one load, spares the thread-local look-up of
// the thread state on every other release.
//
// The rest of that path is kept by the code: a catch-all rethrows the forced
// unwind first (`catch (mq::ForcedUnwind&) { throw; }`), and no catch block calls
// Python, since code that runs Python is where the unwind can start and the
// exception being handled would then be destroyed on the way out (pybind11's
// error_already_set takes the GIL to die). See mq::caught_exception().
#pragma once

#include <Python.h>

#ifdef PYBIND11_VERSION_MAJOR
#error "support/references.hpp must come before pybind11: include a support header first"
#endif

namespace mq {

inline bool has_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    return _PyThreadState_UncheckedGet() != nullptr;
#endif
}

inline bool is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

inline void release_reference(PyObject* object) noexcept {
    if (object && (!is_finalizing() || has_thread_state())) Py_DECREF(object);
}

}  // namespace mq

// pybind11's handle::dec_ref(), which every handle's destructor calls, gives its
// reference back through this macro.
#undef Py_XDECREF
#define Py_XDECREF(object) ::mq::release_reference(_PyObject_CAST(object))
