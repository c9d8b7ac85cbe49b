#include "support/bounded_response.hpp"

#include "support/frames.hpp"
#include "support/guard.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cxxabi.h>
#include <memory>

namespace mq {

namespace {

// Decoded bytes asked for at a time.
constexpr long long kPiece = 64 * 1024;

double now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// getattr(owner, name, None)
py::object optional_attr(py::handle owner, py::handle name) {
    PyObject* value = PyObject_GetAttr(owner.ptr(), name.ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

// The calling module's exception class of that name, else marquel.core.errors'.
py::object psx_error(py::handle module, py::handle name) {
    py::object own = optional_attr(module, name);
    if (!own.is_none()) return own;
    return attr(import("marquel.core.errors"), name);
}

Py_ssize_t size_of(py::handle value) {
    Py_ssize_t size = PyObject_Length(value.ptr());
    if (size < 0) throw py::error_already_set();
    return size;
}

py::object deadline_message(py::handle url, const Deadline& deadline) {
    py::float_ seconds(deadline.seconds());
    return formatted("Reading the response from %S took longer than %S seconds", url.ptr(),
                  seconds.ptr());
}

// What a bounded read needs to name and raise its failures.
struct Limits {
    py::handle module;
    py::handle url;
    const Deadline& deadline;
    long long max_bytes;

    [[noreturn]] void too_large() const {
        raise(psx_error(module, MQ_NAME("PSXHTTPError")),
              "Response from " + to_utf8(url) + " is larger than " + std::to_string(max_bytes) +
                  " bytes");
    }

    py::object too_slow_message() const { return deadline_message(url, deadline); }
};

// The raw body, one socket read at a time, each allowed only the time left.
class Wire {
public:
    Wire(py::object raw, py::object module, py::object url, const Deadline& deadline)
        : raw_(std::move(raw)), module_(std::move(module)), url_(std::move(url)),
          deadline_(deadline) {
        socket_ = socket_of(raw_);
    }

    // At most `size` raw bytes (b"" at the end of the body).
    py::object read(py::handle size) {
        double left = deadline_.remaining();
        if (left <= 0.0)
            raise(psx_error(module_, MQ_NAME("PSXTimeoutError")),
                  to_utf8(deadline_message(url_, deadline_)));
        if (!socket_.is_none() && std::isfinite(left) && is_open(socket_)) {
            py::float_ seconds(left);
            vcall_method(socket_, MQ_NAME("settimeout"), seconds);
        }
        // raw.read1(size, decode_content=False): one read from the socket.
        static PyObject* const keywords = PyTuple_Pack(1, MQ_NAME("decode_content").ptr());
        PyObject* args[] = {raw_.ptr(), size.ptr(), Py_False};
        return steal_or_throw(
            PyObject_VectorcallMethod(MQ_NAME("read1").ptr(), args, 2, keywords));
    }

private:
    // The socket the body arrives on, or None (a stand-in such as the
    // `responses` mock has none, and nothing there can block). urllib3 keeps
    // the connection of a streamed response, but http.client takes the socket
    // away from a connection that the server closes after this answer; the
    // response's buffered reader then holds the only reference.
    static py::object socket_of(py::handle raw) {
        py::object connection = optional_attr(raw, MQ_NAME("connection"));
        if (!connection.is_none()) {
            py::object sock = optional_attr(connection, MQ_NAME("sock"));
            if (!sock.is_none()) return sock;
        }
        // raw._fp.fp.raw._sock: http.client response, BufferedReader, SocketIO, socket.
        static PyObject* const steps[] = {intern("fp"), intern("raw"), intern("_sock")};
        py::object reader = optional_attr(raw, MQ_NAME("_fp"));
        for (PyObject* step : steps) {
            if (reader.is_none()) break;
            reader = optional_attr(reader, step);
        }
        return reader;
    }

    // http.client closes the socket when the body is complete; the read
    // after that only learns the end (b"").
    static bool is_open(py::handle socket) {
        py::object fd = vcall_method(socket, MQ_NAME("fileno"));
        long number = PyLong_AsLong(fd.ptr());
        if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
        return number >= 0;
    }

    py::object raw_, module_, url_;
    Deadline deadline_;
    py::object socket_;
};

// A urllib3 response that decodes what the wire gives, by the named content
// coding, in pieces of the size asked for (urllib3 bounds each decoding step
// by it). Its body is a plain object whose read/read1 pull from the wire.
py::object decoder_over(const std::shared_ptr<Wire>& wire, py::handle encoding) {
    py::cpp_function read([wire](py::object size) {
        return wire->read(size.is_none() ? py::int_(kPiece) : size);
    });
    py::cpp_function close([]() {});
    py::object source = attr(import("types"), MQ_NAME("SimpleNamespace"))(
        py::arg("read") = read, py::arg("read1") = read, py::arg("close") = close,
        py::arg("closed") = false);
    py::dict headers;
    headers["content-encoding"] = encoding;
    return attr(import("urllib3.response"), MQ_NAME("HTTPResponse"))(
        py::arg("body") = source, py::arg("headers") = headers,
        py::arg("preload_content") = false, py::arg("decode_content") = true,
        py::arg("enforce_content_length") = false);
}

// Raises what a failed read of the body means; returns for other errors, to
// be re-raised unchanged.
void map_read_error(const Limits& limits, py::handle error) {
    py::object urllib3 = import("urllib3.exceptions");
    if (is_instance(error, attr(urllib3, MQ_NAME("ReadTimeoutError"))) ||
        is_error(error, PyExc_TimeoutError))
        raise_in_context(psx_error(limits.module, MQ_NAME("PSXTimeoutError")),
                         limits.too_slow_message(), error);
    // As requests maps them when it reads a body itself.
    py::object requests = import("requests.exceptions");
    py::object requests_error;
    if (is_instance(error, attr(urllib3, MQ_NAME("ProtocolError"))))
        requests_error = attr(requests, MQ_NAME("ChunkedEncodingError"));
    else if (is_instance(error, attr(urllib3, MQ_NAME("DecodeError"))))
        requests_error = attr(requests, MQ_NAME("ContentDecodingError"));
    else if (is_instance(error, attr(urllib3, MQ_NAME("SSLError"))))
        requests_error = attr(requests, MQ_NAME("SSLError"));
    if (requests_error) raise_in_context(requests_error, error, error);
    // Any other socket failure (such as setting the time-out of a socket that
    // another thread has just closed) is a broken connection, as urllib3
    // reports one inside its own reads.
    if (is_error(error, PyExc_OSError) && !is_error(error, attr(requests, MQ_NAME("RequestException"))))
        raise_in_context(attr(requests, MQ_NAME("ChunkedEncodingError")),
                         formatted("Connection broken: %R", error.ptr()), error);
}

py::object read_body(const Limits& limits, py::handle response) {
    py::object raw = attr(response, MQ_NAME("raw"));
    auto wire = std::make_shared<Wire>(raw, py::reinterpret_borrow<py::object>(limits.module),
                                       py::reinterpret_borrow<py::object>(limits.url),
                                       limits.deadline);
    py::object headers = attr(response, MQ_NAME("headers"));
    py::object encoding = vcall_method(headers, MQ_NAME("get"), py::str("Content-Encoding"),
                                       py::str(""));
    py::object decoder;
    if (truth(encoding)) decoder = decoder_over(wire, encoding);

    py::list pieces;
    long long total = 0;
    py::object failure;
    bool read = guard(
        [&] {
            for (;;) {
                // One byte more than the cap may hold tells that it is exceeded.
                py::int_ size(std::min(kPiece, limits.max_bytes - total + 1));
                py::object piece = decoder ? vcall_method(decoder, MQ_NAME("read"), size)
                                           : wire->read(size);
                Py_ssize_t got = size_of(piece);
                if (got == 0) break;
                total += got;
                if (total > limits.max_bytes) limits.too_large();
                pieces.append(piece);
            }
        },
        failure);
    if (!read) {
        while_handling(failure, [&] { map_read_error(limits, failure); });
        raise_again(failure);
    }
    static PyObject* const empty = PyBytes_FromStringAndSize(nullptr, 0);
    return vcall_method(empty, MQ_NAME("join"), pieces);
}

}  // namespace

Deadline Deadline::after(double seconds) {
    double at = std::isnan(seconds) ? HUGE_VAL : now() + seconds;
    return Deadline(at, seconds);
}

double Deadline::remaining() const { return at_ - now(); }

long long max_response_bytes() {
    py::object cap = attr(import("marquel.core.fetchers"), MQ_NAME("_MAX_RESPONSE_BYTES"));
    long long value = PyLong_AsLongLong(cap.ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

void close_response(py::handle response) {
    std::string ignored;
    guard([&] { vcall_method(response, MQ_NAME("close")); }, ignored);
}

void read_bounded(py::handle module, py::handle response, py::handle url,
                  const Deadline& deadline, long long max_bytes) {
    Limits limits{module, url, deadline, max_bytes};
    py::object failure = failure_of([&] {
        // A stand-in that is no requests Response (a test's fake) has nothing to read.
        py::object content = optional_attr(response, MQ_NAME("_content"));
        if (content.ptr() != Py_False) {
            // Read already (a response built in memory): only the cap applies.
            if (!content.is_none() && size_of(content) > max_bytes) limits.too_large();
        } else if (!attr(response, MQ_NAME("raw")).is_none()) {
            py::object body = read_body(limits, response);
            set_attr(response, MQ_NAME("_content"), body);
            set_attr(response, MQ_NAME("_content_consumed"), py::bool_(true));
        }
    });
    if (failure) raise_after(failure, [&] { close_response(response); });
    close_response(response);
}

bool is_request_failure(py::handle module, py::handle failure) {
    bool request_failure = false;
    while_handling(failure, [&] {  // as an except clause reads the classes it names
        py::object exceptions = attr(global(module, MQ_NAME("requests")), MQ_NAME("exceptions"));
        request_failure = is_error(failure, attr(exceptions, MQ_NAME("RequestException"))) ||
                          is_error(failure, global(module, MQ_NAME("PSXHTTPError")));
    });
    return request_failure;
}

}  // namespace mq
