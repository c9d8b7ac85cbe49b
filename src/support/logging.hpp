// Logging through loguru under the calling module's own name.
//
// loguru names a record after the `__name__` of the Python frame that called
// it, and a C++ function has no frame of its own; so each module gets a
// two-line Python function compiled with that module's globals name, and
// every line is emitted through it. `logger.disable("marquel")` then works.
// The module global `logger` is read at every call, so an application (or a
// test) may replace it.
#pragma once

#include "support/python.hpp"

namespace mq {

class Logger {
public:
    // `from loguru import logger`; loading fails without loguru.
    void use_loguru(py::module_& module);
    // loguru with its default stderr handler removed (the library is silent
    // unless the application adds a handler); falls back to the null logger
    // `_N` when loguru cannot be imported or set up.
    void use_loguru_quietly(py::module_& module);

    void debug(std::string_view message) const;
    void info(std::string_view message) const;
    void warning(std::string_view message) const;
    void error(std::string_view message) const;

private:
    void emit(py::handle level, std::string_view message) const;
    void prepare(py::module_& module);
    void use_null_logger(py::module_& module);

    PyObject* module_ = nullptr;  // borrowed: modules live for the process
    PyObject* emit_ = nullptr;    // leaked on purpose, like the module itself
};

}  // namespace mq
