// Python's operators on numbers and pandas objects, for the analysis modules:
// element-wise comparisons, powers and lengths with the interpreter's own
// types, rounding and errors.
#pragma once

#include "support/python.hpp"

namespace mq {

// `left <op> right` as an object (a boolean Series for a Series); op is Py_LT, ...
py::object compare(py::handle left, py::handle right, int op);

// bool(left <op> right) for numbers; a comparison with NaN is false.
bool holds(py::handle left, py::handle right, int op);

// base ** exponent
py::object power(py::handle base, py::handle exponent);

// len(value)
Py_ssize_t length(py::handle value);

// float(value): the number as a C++ double.
double as_double(py::handle value);

}  // namespace mq
