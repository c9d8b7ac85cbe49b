// How the package's pybind11 handles give their references back. Included by
// support/python.hpp ahead of pybind11, so that every handle follows it.
//
// At exit, Python (3.11 to 3.13) ends a daemon thread that asks for the GIL
// back with pthread_exit(). Its forced unwind (abi::__forced_unwind) runs the
// destructors of our frames on a thread that has neither a thread state nor the
// GIL, while the main thread is finalizing the interpreter: a reference given
// back there races with it, and a last one frees its object without the GIL. A
// handle destroyed without a thread state while the interpreter finalizes
// therefore keeps its reference, and the object is left to the ending process.
// Otherwise Py_XDECREF is the usual one: every thread holding the GIL has a thread
// state, and the finalizing flag, one load, spares the look-up of the thread
// state on every other release.
//
// A reference given back can also be where the unwind starts: the last one runs
// the object's finalizer (a __del__, a weakref callback), which may let the GIL
// go and be ended as it takes it back. The forced unwind may not leave the
// destructor that gave the reference back (destructors are noexcept, and
// unwinding out of one aborts the process), so that thread is left waiting
// instead, as Python 3.14 leaves every such thread, and the process ends with
// the main thread's exit code. While the interpreter runs nothing changes.
//
// The rest of that path is kept by the code: a catch-all rethrows the forced
// unwind first (`catch (mq::ForcedUnwind&) { throw; }`), and no catch block calls
// Python, since code that runs Python is where the unwind can start and the
// exception being handled would then be destroyed on the way out (pybind11's
// error_already_set takes the GIL to die). See mq::caught_exception().
#pragma once

#include <Python.h>

#include <exception>  // under libstdc++, defines __GLIBCXX__
#if defined(__GLIBCXX__)
#include <cxxabi.h>
#include <unistd.h>
#endif

#ifdef PYBIND11_VERSION_MAJOR
#error "support/references.hpp must come before pybind11: include a support header first"
#endif

namespace mq {

// Whether this thread runs with its thread state: false on a thread that the
// interpreter is ending at exit.
inline bool has_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    // Python 3.11 keeps one current thread state for the whole process, that of
    // the thread holding the GIL, not one per thread: on a thread ended at exit
    // it is the finalizing main thread's. This thread's own state comes from a
    // thread-specific key (null once the interpreter has dropped that key), and
    // the thread runs with it only when it is the current one. Pointers are
    // compared, never read: the main thread may be freeing the other states.
    // (A thread running with a second state of its own, as made for a
    // subinterpreter, reads as without one; is_ended_at_exit() asks only while
    // the interpreter finalizes.)
    PyThreadState* current = _PyThreadState_UncheckedGet();
    return current && current == PyGILState_GetThisThreadState();
#endif
}

inline bool is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Whether this thread is being ended by the finalizing interpreter: its
// destructors leave Python alone.
inline bool is_ended_at_exit() noexcept { return is_finalizing() && !has_thread_state(); }

#if defined(__GLIBCXX__)
// The forced unwind of a thread that the interpreter ends at exit: a catch-all
// lets it through first, with `catch (mq::ForcedUnwind&) { throw; }`.
using ForcedUnwind = abi::__forced_unwind;
#else
struct ForcedUnwind {};  // no forced unwind through C++ frames here
#endif

#if defined(__GLIBCXX__)
// Where a thread that the interpreter ends at exit cannot be unwound, it sleeps
// until the process is gone.
[[noreturn]] inline void wait_for_process_exit() noexcept {
    for (;;) pause();
}
#endif

inline void release_reference(PyObject* object) noexcept {
    if (!object || is_ended_at_exit()) return;
#if defined(__GLIBCXX__)
    try {
        Py_DECREF(object);
    } catch (ForcedUnwind&) {
        if (is_finalizing()) wait_for_process_exit();
        std::terminate();  // not the interpreter's doing: as without this handler
    }
#else
    Py_DECREF(object);
#endif
}

}  // namespace mq

// pybind11's handle::dec_ref(), which every handle's destructor calls, gives its
// reference back through this macro.
#undef Py_XDECREF
#define Py_XDECREF(object) ::mq::release_reference(_PyObject_CAST(object))
