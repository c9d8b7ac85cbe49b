// The library's exceptions. Each takes one message and gives it back as its
// text. PSXTimeoutError is a PSXHTTPError, so code that skips failed requests
// skips time-outs too.
#include "support/python.hpp"

namespace py = pybind11;

namespace {

py::object new_exception(py::module_& m, const char* name, PyObject* base, const char* doc) {
    std::string qualified = std::string("marquel.core.errors.") + name;
    py::object type = mq::steal_or_throw(
        PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr));
    m.attr(name) = type;
    return type;
}

}  // namespace

PYBIND11_MODULE(errors, m) {
    m.doc() = "Exceptions raised by marquel.";
    py::object http = new_exception(
        m, "PSXHTTPError", PyExc_Exception,
        "A request to the portal failed: an HTTP status of 400 or more, or a connection "
        "or request error.");
    new_exception(m, "PSXTimeoutError", http.ptr(), "A request to the portal timed out.");
    new_exception(m, "PSXNotFoundError", PyExc_Exception,
                  "The portal has no data for the request, or the symbol was not found.");
    new_exception(m, "PSXScopeError", PyExc_Exception,
                  "The request does not apply to this symbol or interval.");
}
