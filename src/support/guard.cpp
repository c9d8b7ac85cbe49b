#include "support/guard.hpp"

namespace mq {

std::string exception_text(py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw error;
    return to_utf8(error.value());
}

}  // namespace mq
