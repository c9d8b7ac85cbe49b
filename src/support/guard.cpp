#include "support/guard.hpp"

#include <unordered_set>

namespace mq {

py::object exception_of(py::handle error) {
    if (!is_error(error, PyExc_Exception)) raise_again(error);
    return py::reinterpret_borrow<py::object>(error);
}

std::string exception_text(py::handle error) { return to_utf8(error); }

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
    std::unordered_set<PyObject*> seen;  // a chain made into a loop by hand ends the walk
    for (PyObject* link = raised.ptr(); link != failure.ptr() && seen.insert(link).second;) {
        py::object context = py::reinterpret_steal<py::object>(PyException_GetContext(link));
        if (!context || context.ptr() == outer.ptr()) {
            PyException_SetContext(link, failure.inc_ref().ptr());
            return;
        }
        link = context.ptr();  // held by the link before it
    }
}

}  // namespace mq
