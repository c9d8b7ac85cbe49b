/*
 * Wraps CPython's number and object protocols so that a failed call becomes a C++ exception
 * carrying the pending Python error, and new references are owned by the returned object.
 */
#include "support/arithmetic.hpp"

namespace mq {

py::object compare(py::handle left, py::handle right, int op) {
    return steal_or_throw(PyObject_RichCompare(left.ptr(), right.ptr(), op));
}

bool holds(py::handle left, py::handle right, int op) {
    int result = PyObject_RichCompareBool(left.ptr(), right.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

py::object power(py::handle base, py::handle exponent) {
    return steal_or_throw(PyNumber_Power(base.ptr(), exponent.ptr(), Py_None));
}

Py_ssize_t length(py::handle value) {
    Py_ssize_t size = PyObject_Length(value.ptr());
    if (size < 0) throw py::error_already_set();
    return size;
}

// -1.0 is both a valid number and the failure value, so the error indicator decides: float(-1)
// passes through.
double as_double(py::handle value) {
    double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

}  // namespace mq
