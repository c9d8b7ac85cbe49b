#include "support/guard.hpp"

namespace mq {

py::object exception_of(py::handle error) {
    if (!is_error(error, PyExc_Exception)) raise_again(error);
    return py::reinterpret_borrow<py::object>(error);
}

std::string exception_text(py::handle error) { return to_utf8(error); }

}  // namespace mq
