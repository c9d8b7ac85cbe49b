#include "support/guard.hpp"

namespace mq {

py::object exception_of(py::handle error) {
    if (!is_error(error, PyExc_Exception)) raise_again(error);
    return py::reinterpret_borrow<py::object>(error);
}

std::string exception_text(py::handle failure) {
    std::string text;
    while_handling(failure, [&] { text = to_utf8(failure); });
    return text;
}

// The exception is set in the item of the thread's stack of handled
// exceptions that this call's `except` clauses would set (that of the
// generator or coroutine running the call, else the thread's own), and that
// item's own value is given back afterwards. PyErr_GetHandledException would
// not do to save it: it reads the nearest item that holds an exception,
// perhaps a caller's, which given back into this item would stay with a
// generator running the call after the caller's clause ended.
Handling start_handling(py::handle failure) {
    _PyErr_StackItem* item = PyThreadState_Get()->exc_info;
    Handling handling{item, item->exc_value};
    item->exc_value = failure.inc_ref().ptr();
    return handling;
}

void stop_handling(const Handling& handling) noexcept {
    PyObject* during = handling.item->exc_value;
    handling.item->exc_value = handling.before;
    Py_XDECREF(during);
}

}  // namespace mq
