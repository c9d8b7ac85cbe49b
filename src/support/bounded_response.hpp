// Reading the body of an HTTP response with two bounds: a cap on its decoded
// size and a deadline for the whole response.
//
// A `requests` call reads the body inside `get`/`post`, with the time-out
// applied to each socket read and no limit on what the content decoding
// produces: a few hundred bytes of brotli can decode to hundreds of
// megabytes, and a server dripping one byte per second keeps a 1-second
// time-out from ever firing. So every request of the library is sent with
// `stream=True` and its body is read here instead:
//
//   mq::Deadline deadline = mq::Deadline::after(timeout);   // before sending
//   py::object response = requests.get(url, ..., timeout=timeout, stream=True);
//   mq::read_bounded(call.module(), response, url, deadline, mq::max_response_bytes());
//   // response.text, .json(), .content, .status_code, .raise_for_status() as usual
//
// What read_bounded does:
// - Reads the raw body one socket read at a time, each read allowed only the
//   time left before the deadline, and decodes it (gzip, deflate, brotli: what
//   the response's Content-Encoding names, with urllib3's own decoders) in
//   pieces, so at most `max_bytes` + 1 decoded bytes are ever produced.
// - On success stores the decoded bytes where requests keeps a read body
//   (`response._content`), so the response then behaves as a non-streamed
//   one. A response whose body was already read (`_content` set) is only
//   checked against the cap; an object without `_content` (a test's stand-in
//   for a response) is left as it is.
// - Closes the response on every path (errors of the close itself are
//   dropped).
//
// What it raises (the PSX classes are the calling module's globals
// `PSXHTTPError` / `PSXTimeoutError` when it has them, else those of
// marquel.core.errors, looked up at call time):
// - more than `max_bytes` decoded bytes: PSXHTTPError
//     "Response from {url} is larger than {max_bytes} bytes"
// - the deadline passes before the body is complete (also when a socket read
//   times out, as each read is given only the time left):
//   PSXTimeoutError "Reading the response from {url} took longer than
//   {timeout} seconds"
// - a broken body, as requests itself would while reading it:
//   requests' ChunkedEncodingError (connection reset, incomplete body, any
//   other socket failure: "Connection broken: {error!r}"),
//   ContentDecodingError (undecodable content) or SSLError, raised while the
//   urllib3 error is handled (it becomes their context);
// - anything else unchanged.
//
// The caller checks the status before or after, as it likes: a response with
// an error status is read like any other (or closed with close_response when
// its body is not wanted).
#pragma once

#include "support/python.hpp"

namespace mq {

// The time by which a whole response must have been read, on a monotonic
// clock: start it just before the request is sent.
class Deadline {
public:
    // `seconds` from now; infinity for no deadline.
    static Deadline after(double seconds);
    // Seconds left (negative once passed).
    double remaining() const;
    // The time-out it was made from, for messages.
    double seconds() const { return seconds_; }

private:
    Deadline(double at, double seconds) : at_(at), seconds_(seconds) {}
    double at_;
    double seconds_;
};

// The library's cap on a decoded response body: the module constant
// marquel.core.fetchers._MAX_RESPONSE_BYTES, read at every call so that it
// can be changed at run time.
long long max_response_bytes();

// Reads the body of `response` (sent with stream=True) within `max_bytes`
// decoded bytes and the deadline; see above. `url` names the request in
// messages as str(url) shows it (requests sends a URL given as bytes too);
// `module` is the calling module, whose PSX exception classes are used when
// it has them.
void read_bounded(py::handle module, py::handle response, py::handle url,
                  const Deadline& deadline, long long max_bytes);

// response.close(), with an error of the `Exception` family dropped; for a
// response whose body is not read (an error status, a failed step).
void close_response(py::handle response);

// Whether a caught failure is a failed request rather than a fault: one of
// requests' own errors (requests.exceptions.RequestException) or a
// PSXHTTPError, which read_bounded raises over the cap or past the deadline
// (a PSXTimeoutError is one). `requests` and `PSXHTTPError` are the calling
// module's globals, read at call time in the failure's handler.
bool is_request_failure(py::handle module, py::handle failure);

}  // namespace mq
