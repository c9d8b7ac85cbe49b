// Small helpers over the Python object API shared by every marquel module:
// interned names, imports, module globals read at call time, vectorcall and
// raising Python exceptions from C++.
#pragma once

#include "support/references.hpp"

#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <string_view>

namespace mq {

namespace py = pybind11;

// An interned str that lives for the whole process (never released, so it is
// safe to keep in a function-local static).
PyObject* intern(const char* text);

}  // namespace mq

// The interned name object for a literal, created once per call site.
#define MQ_NAME(text)                                          \
    ([]() -> ::pybind11::handle {                              \
        static PyObject* const interned = ::mq::intern(text);  \
        return interned;                                       \
    }())

namespace mq {

// Throws py::error_already_set when the Python error indicator is set and
// `result` is null; otherwise wraps the new reference.
py::object steal_or_throw(PyObject* result);

// `getattr(owner, name)`.
py::object attr(py::handle owner, py::handle name);

// A module global read at call time, so `monkeypatch.setattr(module, name, x)`
// is honoured exactly as a Python module would honour it.
// The module's own dictionary answers first (the attribute lookup of a module
// object would go through its type before reaching it); a name it lacks is
// looked up as an attribute, which raises the usual AttributeError.
inline py::object global(py::handle module, py::handle name) {
    if (PyModule_Check(module.ptr())) {
        PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name.ptr());
        if (value) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return attr(module, name);
}

// `import module_name`
py::object import(const char* module_name);

// `from module_name import name`: the module's attribute; a missing one
// raises the ImportError the interpreter raises ("cannot import name ...").
py::object import_from(const char* module_name, const char* name);

// Binds `from module_name import name` for each name as attributes of `into`
// (and records the import among its declarations, for the type stubs).
void bind_from(py::module_& into, const char* module_name,
               std::initializer_list<const char*> names);

// callable(*args) through vectorcall; every argument is borrowed.
template <class... Args>
py::object vcall(py::handle callable, Args... args) {
    PyObject* argv[sizeof...(Args) + 1] = {nullptr, py::handle(args).ptr()...};
    return steal_or_throw(PyObject_Vectorcall(
        callable.ptr(), argv + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// owner.name(*args) through vectorcall.
template <class... Args>
py::object vcall_method(py::handle owner, py::handle name, Args... args) {
    PyObject* argv[sizeof...(Args) + 1] = {owner.ptr(), py::handle(args).ptr()...};
    return steal_or_throw(PyObject_VectorcallMethod(
        name.ptr(), argv, (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A tuple of interned keyword names, made once per call site and kept:
//   vcall_keywords(f, MQ_KEYWORDS("period", "format"), symbol, period, format)
// calls f(symbol, period=period, format=format).
#define MQ_KEYWORDS(...)                                                      \
    ([]() -> ::pybind11::handle {                                             \
        static PyObject* const names = ::mq::keyword_names({__VA_ARGS__});   \
        return names;                                                         \
    }())

PyObject* keyword_names(std::initializer_list<const char*> names);

// callable(*positional, **keywords) through vectorcall: the last len(names)
// arguments are the values of the keywords `names` (MQ_KEYWORDS).
template <class... Args>
py::object vcall_keywords(py::handle callable, py::handle names, Args... args) {
    PyObject* argv[sizeof...(Args) + 1] = {nullptr, py::handle(args).ptr()...};
    size_t positional = sizeof...(Args) - static_cast<size_t>(PyTuple_GET_SIZE(names.ptr()));
    return steal_or_throw(PyObject_Vectorcall(callable.ptr(), argv + 1,
                                              positional | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

// owner.name(*positional, **keywords) through vectorcall, as vcall_keywords.
template <class... Args>
py::object vcall_method_keywords(py::handle owner, py::handle name, py::handle names, Args... args) {
    PyObject* argv[sizeof...(Args) + 1] = {owner.ptr(), py::handle(args).ptr()...};
    size_t positional = sizeof...(Args) + 1 - static_cast<size_t>(PyTuple_GET_SIZE(names.ptr()));
    return steal_or_throw(PyObject_VectorcallMethod(name.ptr(), argv,
                                                    positional | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

// str(value) as UTF-8 (lone surrogates kept as surrogatepass bytes, so that
// to_str() of the result gives the same text back).
std::string to_utf8(py::handle value);
py::str to_str(std::string_view utf8);

// Raises `type(message)` as `raise type(message)` does.
[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] void raise(py::handle type, std::string_view message);

// Raises an exception object as `raise error` does: the exception the thread
// handles becomes its __context__ (mq::raise_again re-raises one unchanged).
[[noreturn]] void raise_object(py::handle error);

// Raises `type(message)` as a `raise` inside an `except` clause that caught
// `context` would: made and raised while `context` is handled (no __cause__).
// The context (or cause, below) must be an exception: any other object, such
// as one that code outside the package put in its place, raises a TypeError.
[[noreturn]] void raise_in_context(py::handle type, py::handle message, py::handle context);
[[noreturn]] void raise_in_context(py::handle type, std::string_view message, py::handle context);

// Raises `type(message) from cause`, as inside a clause that caught `cause`.
[[noreturn]] void raise_from(py::handle type, py::handle message, py::handle cause);
[[noreturn]] void raise_from(py::handle type, std::string_view message, py::handle cause);

// Inside a catch block: the exception being handled as a Python exception
// object with its traceback (a C++ exception becomes the Python exception it
// would raise at the module boundary). Runs no Python code, so that the block
// can take the exception and leave the Python work for after it.
py::object caught_exception();

// Runs a block of pure C++, which touches no Python object, with the GIL let
// go. A plain call rather than a guard object such as py::gil_scoped_release:
// a daemon thread that the interpreter ends at exit is ended as it takes the
// GIL back, and a destructor left that way aborts the process. For the same
// reason the GIL is taken back after the catch block, never inside it.
template <class Body>
void without_gil(Body&& body) {
    PyThreadState* thread = PyEval_SaveThread();
    std::exception_ptr failure;
    try {
        body();
    } catch (ForcedUnwind&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    PyEval_RestoreThread(thread);
    if (failure) std::rethrow_exception(failure);
}

// The pending Python error as one exception object, its traceback attached;
// clears the error indicator.
py::object pending_error();

// Raises a Python exception object again, traceback and chain kept.
[[noreturn]] void raise_again(py::handle error);

// Whether a Python exception object is an instance of `type`.
bool is_error(py::handle error, PyObject* type);
bool is_error(py::handle error, py::handle type);

// Whether a value is text (a str or a str subclass) that reads exactly `ascii`;
// any other value is not. Reads the text itself, so it runs no Python code.
inline bool is_text(py::handle value, const char* ascii) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), ascii) == 0;
}

// The interpreter's type name of a value, as `type(value).__name__` shows it
// for built-in types.
inline const char* type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// PyUnicode_FromFormat over objects (%S, %R, %U): a new str. A %U operand is
// read as text unchecked, so it must be checked text; for a value that may be
// anything, PyUnicode_Concat raises the TypeError of Python's str + instead.
template <class... Args>
py::object formatted(const char* pattern, Args... args) {
    return steal_or_throw(PyUnicode_FromFormat(pattern, py::handle(args).ptr()...));
}

}  // namespace mq
