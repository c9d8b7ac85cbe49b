// The page fetch of the company information: get_html(url) sends a GET
// through the access layer's shared, throttled session and hands back the
// page parsed by Beautiful Soup's "html.parser", or None when the page cannot
// be had (the request fails or times out, the status is 400 or more, the
// body is too large); a warning line then says why.
//
// The session, the throttle and the size cap are those of
// marquel.core.fetchers, read from it at every call, so the fetch shares the
// session's headers, brotli/gzip decoding and TLS verification and is spaced
// like every other request. The body is read within the cap and with the
// time-out (_TIMEOUT, read at every call) as a deadline for the whole
// response. The session's Referer and Sec-Fetch-Site headers name the portal,
// so they go only to the portal's own host: a request to another site (the
// dividend pages) is sent without them.
//
// A page whose Content-Type names no charset is given to Beautiful Soup as
// bytes, so the page's own <meta charset> (or detection) decides, instead of
// the ISO-8859-1 that HTTP assumes for text without one.
#include "support/bounded_response.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/logging.hpp"

#include <string>

namespace py = pybind11;
using namespace py::literals;

namespace {

mq::Logger module_log;

constexpr double kTimeout = 30.0;

// Whether the URL's host is the portal's.
bool is_portal_host(const mq::Call& call, py::handle url) {
    py::object split = call.global(MQ_NAME("urlsplit"));
    try {
        py::object host = mq::attr(mq::vcall(split, url), MQ_NAME("hostname"));
        py::object portal = mq::attr(mq::vcall(split, call.global(MQ_NAME("BASE_URL"))), MQ_NAME("hostname"));
        return !host.is_none() && host.equal(portal);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;  // an address urlsplit cannot read
        return false;
    }
}

// session.get(url, timeout=..., stream=True): the body is read afterwards,
// within bounds. Requests to other hosts than the portal's go without the
// session's Referer and Sec-Fetch-Site (a None value drops a session header).
py::object send(const mq::Call& call, py::handle session, py::handle url, py::handle timeout) {
    py::dict options;
    options["timeout"] = timeout;
    options["stream"] = true;
    if (!is_portal_host(call, url)) {
        py::dict headers;
        headers["Referer"] = py::none();
        headers["Sec-Fetch-Site"] = py::none();
        options["headers"] = headers;
    }
    return mq::attr(session, MQ_NAME("get"))(url, **options);
}

bool names_charset(py::handle response) {
    py::object type = mq::vcall_method(mq::attr(response, MQ_NAME("headers")), MQ_NAME("get"),
                                       MQ_NAME("Content-Type"), MQ_NAME(""));
    if (!PyUnicode_Check(type.ptr())) return false;
    return mq::contains(mq::vcall_method(type, MQ_NAME("lower")), MQ_NAME("charset="));
}

const mq::Param kGetHtml[] = {{"url", mq::Kind::Text}};

py::object get_html(const mq::Call& call) {
    py::handle url = call[0];
    std::string address = mq::to_utf8(url);
    py::object timeout = call.global(MQ_NAME("_TIMEOUT"));
    py::object response, failure;
    bool refused = false;  // answered with an error status
    bool fetched = mq::guard(
        [&] {
            py::object fetchers = call.global(MQ_NAME("fetchers"));
            py::object session = mq::vcall(mq::attr(fetchers, MQ_NAME("_get_session")));
            mq::vcall(mq::attr(fetchers, MQ_NAME("_throttle_request")));
            mq::Deadline deadline = mq::Deadline::after(timeout.cast<double>());
            response = send(call, session, url, timeout);
            // The body of an error answer is not wanted: the response is closed unread.
            py::object status = mq::attr(response, MQ_NAME("status_code"));
            int failed = PyObject_RichCompareBool(status.ptr(), py::int_(400).ptr(), Py_GE);
            if (failed != 0) mq::close_response(response);
            if (failed < 0) throw py::error_already_set();
            if (failed) {
                module_log.warning("Failed to fetch page " + address + ": HTTP " + mq::to_utf8(status));
                refused = true;
                return;
            }
            mq::read_bounded(call.module(), response, url, deadline, mq::max_response_bytes());
        },
        failure);
    if (!fetched) {
        if (!mq::is_request_failure(call.module(), failure)) mq::raise_again(failure);
        module_log.warning("Failed to fetch page " + address + ": " + mq::exception_text(failure));
        return py::none();
    }
    if (refused) return py::none();
    py::object markup = mq::attr(response, names_charset(response) ? MQ_NAME("text") : MQ_NAME("content"));
    return mq::vcall(call.global(MQ_NAME("BeautifulSoup")), markup, MQ_NAME("html.parser"));
}

}  // namespace

PYBIND11_MODULE(fetch, m) {
    m.doc() = "Fetching a web page for the company information: a throttled GET through marquel's "
              "shared session, parsed with Beautiful Soup.";
    m.attr("requests") = mq::import("requests");
    mq::bind_from(m, "urllib.parse", {"urlsplit"});
    mq::bind_from(m, "bs4", {"BeautifulSoup"});
    mq::bind_from(m, "typing", {"Optional"});
    module_log.use_loguru_quietly(m);
    m.attr("fetchers") = mq::import("marquel.core.fetchers");
    mq::bind_from(m, "marquel.core.errors", {"PSXHTTPError", "PSXTimeoutError"});
    mq::bind_from(m, "marquel.endpoints.constants", {"BASE_URL"});
    m.attr("_TIMEOUT") = kTimeout;

    mq::def<get_html>(
        m, "get_html", kGetHtml,
        "GET url through marquel's shared, throttled session and return the page parsed by\n"
        "Beautiful Soup (\"html.parser\"); None when the request fails or times out (_TIMEOUT\n"
        "seconds for the whole response), the status is 400 or more, or the body is larger\n"
        "than the access layer's cap. The portal's Referer and Sec-Fetch-Site headers are sent\n"
        "only to the portal's host.",
        mq::Returns::Any, "Optional[BeautifulSoup]");
}
