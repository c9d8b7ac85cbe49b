// Runs a block and turns an exception of the standard `Exception` family into
// its message (or its exception object); KeyboardInterrupt, SystemExit and
// other BaseExceptions pass, and so does a thread's forced unwind.
//
//   std::string error;
//   if (!mq::guard([&] { result = fetch(); }, error)) log.error("Error fetching: " + error);
#pragma once

#include "support/python.hpp"

namespace mq {

// The exception object of a failed guard, or a BaseException that is no
// `Exception` raised again.
py::object exception_of(py::handle error);

// str(failure) of a caught exception, as UTF-8, made as in the `except`
// clause that caught it (while_handling).
std::string exception_text(py::handle failure);

// Runs a block; the exception object of whatever it raised (a C++ exception
// translated first), or a null object. For clean-up that must run whatever was
// raised: clean up after the call, with mq::raise_after on a failure. The catch
// block only takes the exception: a block that ran Python could be where a
// thread is ended at exit (support/references.hpp).
template <class Body>
py::object failure_of(Body&& body) {
    try {
        body();
    } catch (ForcedUnwind&) {
        throw;
    } catch (...) {
        return caught_exception();
    }
    return py::object();
}

// What start_handling replaced, for stop_handling to give back.
struct Handling {
    _PyErr_StackItem* item;
    PyObject* before;
};

// Makes `failure` the exception this thread handles, as entering an `except`
// clause that caught it does, until stop_handling.
Handling start_handling(py::handle failure);
void stop_handling(const Handling& handling) noexcept;

// Runs a block as the body of an `except` clause that caught `failure`: every
// exception raised in it, from Python or from C, is chained by CPython as in
// that clause. A thread ended at exit leaves the block by a forced unwind,
// which passes failure_of and leaves its thread state alone.
template <class Body>
void while_handling(py::handle failure, Body&& body) {
    Handling handling = start_handling(failure);
    py::object raised = failure_of(std::forward<Body>(body));
    stop_handling(handling);
    if (raised) raise_again(raised);
}

// Runs clean-up after a failure, as a `finally` clause runs while the failure
// passes through it, then raises the failure again.
template <class Cleanup>
[[noreturn]] void raise_after(py::handle failure, Cleanup&& cleanup) {
    while_handling(failure, std::forward<Cleanup>(cleanup));
    raise_again(failure);
}

// `failure` is the exception object of an `Exception`.
template <class Body>
bool guard(Body&& body, py::object& failure) {
    failure = failure_of(std::forward<Body>(body));
    if (!failure) return true;
    failure = exception_of(failure);
    return false;
}

template <class Body>
bool guard(Body&& body, std::string& error) {
    py::object failure;
    if (guard(std::forward<Body>(body), failure)) return true;
    error = exception_text(failure);
    return false;
}

}  // namespace mq
