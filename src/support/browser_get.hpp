// A GET outside the shared session of marquel.core.fetchers, for the pages
// that the portal serves to a plain browser (the listings tables and the
// home page's index panels): no throttle, no cache, a fixed browser header
// set built anew at each call.
//
//   py::object response = mq::browser_get(call.module(), url, timeout);
//   then response.raise_for_status() or a test of response.status_code, and
//   response.text as usual.
//
// It sends `requests.get(url, headers=headers, timeout=timeout, stream=True)`,
// with `requests` read from the calling module's globals at call time (so a
// test's `monkeypatch.setattr(module, "requests", fake)` is honoured) and
// `timeout` passed on as given; TLS verification stays on and redirects are
// followed (the requests defaults). The body is then read through
// mq::read_bounded (bounded_response.hpp): at most the library's cap
// (marquel.core.fetchers._MAX_RESPONSE_BYTES) decoded bytes, and `timeout`
// seconds for the whole response.
//
// The response is returned with its status unchecked: the caller decides.
// Raises what requests.get raises (requests exceptions, unchanged), and what
// read_bounded raises (PSXHTTPError over the cap, PSXTimeoutError past the
// deadline, requests' errors for a broken body). A `timeout` that is not a
// real number raises the float conversion's TypeError before anything is
// sent.
#pragma once

#include "support/python.hpp"

namespace mq {

py::object browser_get(py::handle module, py::handle url, py::handle timeout);

}  // namespace mq
