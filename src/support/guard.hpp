// Runs a block and turns an exception of the standard `Exception` family into
// its message; KeyboardInterrupt, SystemExit and other BaseExceptions pass.
//
//   std::string error;
//   if (!mq::guard([&] { result = fetch(); }, error)) log.error("Error fetching: " + error);
#pragma once

#include "support/python.hpp"

#include <pybind11/detail/common.h>

namespace mq {

// The message of the Python exception currently being handled by a catch
// block, if it belongs to the `Exception` family; rethrows anything else.
std::string exception_text(py::error_already_set& error);

template <class Body>
bool guard(Body&& body, std::string& error) {
    try {
        body();
        return true;
    } catch (py::error_already_set& raised) {
        error = exception_text(raised);
    } catch (...) {
        // A C++ exception (pybind11's, std::bad_alloc, ...) becomes the Python
        // exception it would raise at the module boundary.
        py::detail::try_translate_exceptions();
        py::error_already_set translated;
        error = exception_text(translated);
    }
    return false;
}

}  // namespace mq
