/*
 * Wraps the CPython C API so that results are owned by py::object and failures travel as C++
 * exceptions. steal_or_throw is the base of most calls: a null result means a Python error is
 * pending, and it is thrown as error_already_set. Raising with a message runs through
 * exception_made_by and then raise_object. In the other direction, caught_exception and
 * pending_error turn an error into an ordinary value, which raise_again can make pending once
 * more.
 */
#include "support/python.hpp"

#include "support/declarations.hpp"
#include "support/guard.hpp"

#include <pybind11/detail/common.h>

namespace mq {

PyObject* intern(const char* text) {
    PyObject* name = PyUnicode_InternFromString(text);
    if (!name) throw py::error_already_set();
    return name;
}

PyObject* keyword_names(std::initializer_list<const char*> names) {
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!tuple) throw py::error_already_set();
    Py_ssize_t at = 0;
    // PyTuple_SET_ITEM takes over the reference from Py_NewRef; the one that intern returned is
    // kept besides, so the name outlives the tuple.
    for (const char* name : names) PyTuple_SET_ITEM(tuple, at++, Py_NewRef(intern(name)));
    return tuple;
}

py::object steal_or_throw(PyObject* result) {
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

py::object attr(py::handle owner, py::handle name) {
    return steal_or_throw(PyObject_GetAttr(owner.ptr(), name.ptr()));
}

py::object import(const char* module_name) {
    return steal_or_throw(PyImport_ImportModule(module_name));
}

namespace {

py::object name_from(py::handle source, const char* module_name, const char* name) {
    py::str key(name);
    PyObject* found = PyObject_GetAttr(source.ptr(), key.ptr());
    if (found) return py::reinterpret_steal<py::object>(found);
    // Only a missing attribute becomes an ImportError; any other error, such as one raised by a
    // module's own __getattr__, goes on unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    py::str package(module_name);
    py::object path = py::reinterpret_steal<py::object>(PyModule_GetFilenameObject(source.ptr()));
    // A module without a file makes the lookup fail; that error is dropped, and the message says
    // "unknown location" instead.
    if (!path) PyErr_Clear();
    py::object message = steal_or_throw(
        path ? PyUnicode_FromFormat("cannot import name %R from %R (%S)", key.ptr(), package.ptr(), path.ptr())
             : PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", key.ptr(), package.ptr()));
    PyErr_SetImportError(message.ptr(), package.ptr(), path ? path.ptr() : nullptr);
    throw py::error_already_set();
}

}  // namespace

py::object import_from(const char* module_name, const char* name) {
    return name_from(import(module_name), module_name, name);
}

void bind_from(py::module_& into, const char* module_name,
               std::initializer_list<const char*> names) {
    py::object source = import(module_name);
    for (const char* name : names) {
        // Bound name by name, so if a later name is missing, the earlier ones are already set and
        // recorded.
        into.attr(name) = name_from(source, module_name, name);
        record_declaration(into, py::make_tuple("import", module_name, name));
    }
}

std::string to_utf8(py::handle value) {
    py::object text = steal_or_throw(PyObject_Str(value.ptr()));
    // The length is carried along, so text with a NUL character inside is not cut short.
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size))
        return std::string(data, static_cast<size_t>(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    // A lone surrogate: keep it, so that to_str() gives the same text back.
    PyErr_Clear();
    // U+D800, for example, becomes the three bytes ED A0 80, which strict UTF-8 refuses.
    py::object bytes = steal_or_throw(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

py::str to_str(std::string_view utf8) {
    // Only encoded surrogates get past the decoder's checks; other malformed bytes raise
    // UnicodeDecodeError.
    return py::reinterpret_steal<py::str>(
        steal_or_throw(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()),
                                            "surrogatepass"))
            .release());
}

namespace {

// The exception that `raise type(message)` raises: a type replaced by
// something that gives no exception raises the TypeError that `raise` gives,
// and one that gives an exception class, an instance of that class.
py::object exception_made_by(py::handle type, py::handle message) {
    py::object made = vcall(type, message);
    if (PyExceptionInstance_Check(made.ptr())) return made;
    if (!PyExceptionClass_Check(made.ptr())) raise(PyExc_TypeError, "exceptions must derive from BaseException");
    // The class is called without arguments, so the message does not reach this exception.
    py::object instance = vcall(made);
    if (!PyExceptionInstance_Check(instance.ptr()))
        raise(PyExc_TypeError,
              to_utf8(formatted("calling %R should have returned an instance of BaseException, not %R", made,
                                reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())))));
    return instance;
}

}  // namespace

void raise(PyObject* type, std::string_view message) { raise(py::handle(type), message); }

void raise(py::handle type, std::string_view message) { raise_object(exception_made_by(type, to_str(message))); }

void raise_object(py::handle error) {
    // PyErr_SetObject also links the exception being handled as __context__. The calls in
    // raise_again do not, so an error raised again keeps the context it had.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

py::object pending_error() {
#if PY_VERSION_HEX >= 0x030C0000
    // Taking the error also clears it; with none pending the result is a null object.
    return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    // The fetched value may not be an exception instance yet. Normalizing makes it one, which has
    // to happen before the traceback can be attached; the value's reference then passes to the
    // returned object.
    PyErr_NormalizeException(&type, &value, &trace);
    if (value && trace) PyException_SetTraceback(value, trace);
    Py_XDECREF(type);
    Py_XDECREF(trace);
    return py::reinterpret_steal<py::object>(value);
#endif
}

py::object caught_exception() {
    try {
        // Rethrows the exception in flight to sort it by type, so this may only be called from
        // inside a catch block; elsewhere the bare throw ends the process.
        throw;
    } catch (py::error_already_set& error) {
        py::object value = error.value();
        if (error.trace()) PyException_SetTraceback(value.ptr(), error.trace().ptr());
        return value;
    } catch (ForcedUnwind&) {
        // Has to stand before the catch-all: a forced unwind, as when a thread is ended at exit,
        // must go on, and glibc aborts the process if a handler swallows it.
        throw;
    } catch (...) {
        // pybind11's translators make the C++ exception a pending Python error, std::out_of_range
        // an IndexError for instance, and pending_error then picks it up.
        py::detail::try_translate_exceptions();
        return pending_error();
    }
}

void raise_again(py::handle error) {
#if PY_VERSION_HEX >= 0x030C0000
    // The call takes over a reference while the handle only borrows one, hence the inc_ref; the
    // older branch needs the same for the type and the value.
    PyErr_SetRaisedException(error.inc_ref().ptr());
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
    Py_INCREF(type);
    PyErr_Restore(type, error.inc_ref().ptr(), PyException_GetTraceback(error.ptr()));
#endif
    throw py::error_already_set();
}

bool is_error(py::handle error, PyObject* type) {
    // Subclasses match too, so FileNotFoundError counts as OSError, and type may be a tuple of
    // classes.
    return PyErr_GivenExceptionMatches(error.ptr(), type) != 0;
}

bool is_error(py::handle error, py::handle type) { return is_error(error, type.ptr()); }

namespace {

[[noreturn]] void raise_chained(py::handle type, py::handle message, py::handle context,
                                bool as_cause) {
    if (!PyExceptionInstance_Check(context.ptr())) {
        // The result is dropped, but if making it fails, that error is the one raised and not the
        // TypeError below.
        exception_made_by(type, message);  // first, as `raise ... from` makes it
        raise(PyExc_TypeError, as_cause ? "exception causes must derive from BaseException"
                                        : "exception context must derive from BaseException");
    }
    // The new exception is also made inside the block, so an error from its constructor is raised
    // there as well.
    while_handling(context, [&] {
        py::object error = exception_made_by(type, message);
        // The call takes over the added reference and also sets __suppress_context__, so a printed
        // traceback shows the cause and not the context.
        if (as_cause) PyException_SetCause(error.ptr(), context.inc_ref().ptr());
        raise_object(error);
    });
    std::terminate();  // not reached: the block always raises
}

}  // namespace

void raise_in_context(py::handle type, py::handle message, py::handle context) {
    raise_chained(type, message, context, false);
}

void raise_in_context(py::handle type, std::string_view message, py::handle context) {
    // The text is decoded before the chaining starts, so malformed UTF-8 raises its own error
    // without this context; the text form of raise_from behaves alike.
    raise_chained(type, to_str(message), context, false);
}

void raise_from(py::handle type, py::handle message, py::handle cause) {
    raise_chained(type, message, cause, true);
}

void raise_from(py::handle type, std::string_view message, py::handle cause) {
    raise_chained(type, to_str(message), cause, true);
}

}  // namespace mq
