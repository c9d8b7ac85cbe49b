#include "support/guard.hpp"

#include <unordered_set>

namespace mq {

py::object exception_of(py::handle error) {
    if (!is_error(error, PyExc_Exception)) raise_again(error);
    return py::reinterpret_borrow<py::object>(error);
}

std::string exception_text(py::handle error) { return to_utf8(error); }

namespace {

// Cuts `failure`'s chain where it comes back to one of `links`, as CPython
// does before it gives an exception raised in an `except` clause its context,
// so that the new link makes no loop.
void cut_where_it_reaches(py::handle failure, const std::unordered_set<PyObject*>& links) {
    std::unordered_set<PyObject*> walked;  // a loop made by hand ends the walk
    for (PyObject* link = failure.ptr(); walked.insert(link).second;) {
        py::object context = py::reinterpret_steal<py::object>(PyException_GetContext(link));
        if (!context) return;
        if (links.count(context.ptr())) {
            PyException_SetContext(link, nullptr);
            return;
        }
        link = context.ptr();  // held by the link before it
    }
}

}  // namespace

// Python gives an exception raised in an `except` clause the exception being
// handled as its __context__; from C the block ran outside any clause, so
// what it raised got the thread's outer handled exception, or none. That
// link, the first in the chain whose context is the outer one or none (the
// raised exception itself, or one that code deeper down handled while it
// raised it), is pointed at `failure`. The thread's handled exception is not
// set instead: from C that reaches only the innermost frame state, which a
// generator running the call would keep.
void chain_to_handled(py::handle raised, py::handle failure) {
    py::object outer = py::reinterpret_steal<py::object>(PyErr_GetHandledException());
    std::unordered_set<PyObject*> seen;  // the links walked, down to the one given `failure`
    for (PyObject* link = raised.ptr(); link != failure.ptr() && seen.insert(link).second;) {
        py::object context = py::reinterpret_steal<py::object>(PyException_GetContext(link));
        if (!context || context.ptr() == outer.ptr()) {
            cut_where_it_reaches(failure, seen);
            PyException_SetContext(link, failure.inc_ref().ptr());
            return;
        }
        link = context.ptr();  // held by the link before it
    }
}

void give_handled(py::handle raised, py::handle failure) {
    if (raised.ptr() == failure.ptr()) return;
    cut_where_it_reaches(failure, {raised.ptr()});
    PyException_SetContext(raised.ptr(), failure.inc_ref().ptr());
}

}  // namespace mq
