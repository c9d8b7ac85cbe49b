/*
 * Fetches one page with fixed browser headers and returns the response with its body already read.
 * The time-out is converted and the size cap read first, so an error in either stops the call
 * before anything is sent; then the deadline starts, the request goes out and read_bounded reads
 * the body.
 */
#include "support/browser_get.hpp"

#include "support/bounded_response.hpp"

namespace mq {

namespace {

constexpr const char* kBrowserHeaders[][2] = {
    {"User-Agent",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/129.0.0.0 Safari/537.36"},
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8"},
    {"Accept-Language", "en-US,en;q=0.5"},
    {"Accept-Encoding", "gzip, deflate"},
    {"Connection", "keep-alive"},
    {"Upgrade-Insecure-Requests", "1"},
};

py::dict browser_headers() {
    py::dict headers;
    for (const auto& header : kBrowserHeaders) headers[header[0]] = header[1];
    return headers;
}

}  // namespace

py::object browser_get(py::handle module, py::handle url, py::handle timeout) {
    double seconds = PyFloat_AsDouble(timeout.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    long long max_bytes = max_response_bytes();
    py::dict headers = browser_headers();

    // Started before the request, so time spent connecting and waiting for headers counts against
    // the body's reading time too.
    Deadline deadline = Deadline::after(seconds);
    py::object get = attr(global(module, MQ_NAME("requests")), MQ_NAME("get"));
    static PyObject* const keywords = PyTuple_Pack(
        3, MQ_NAME("headers").ptr(), MQ_NAME("timeout").ptr(), MQ_NAME("stream").ptr());
    // Slot 0 is the callee's scratch space. One positional argument, url, follows, then the
    // keyword values in the same order as the names in keywords.
    PyObject* args[] = {nullptr, url.ptr(), headers.ptr(), timeout.ptr(), Py_True};
    py::object response = steal_or_throw(PyObject_Vectorcall(
        get.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));

    read_bounded(module, response, url, deadline, max_bytes);
    return response;
}

}  // namespace mq
