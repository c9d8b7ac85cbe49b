// The access layer to the data portal: one shared requests session, a
// throttle that spaces the requests sent through it, and cached GET/POST of
// HTML and JSON.
//
// Every request is sent with stream=True and its body read through
// mq::read_bounded: at most _MAX_RESPONSE_BYTES decoded bytes (read at each
// call), and the time-out as a deadline for the whole response.
//
// Everything the functions use (requests, HTTPAdapter, time, random, the
// cache functions, the exceptions, _throttle_request, _get_session and the
// three state globals) is read from the module at call time, so an
// application or a test may replace any of them.
//
// Threads: the history download posts from a pool of workers. Two locks, one
// job each. The throttle's lock is held through its read, wait and stamp, so
// requests are released at least the interval apart. The session's lock
// guards the session's creation and _reset_session(), so only one session is
// ever built and a reset waits only for a build under way. A thread that has
// passed the throttle thus waits for no other thread's throttle turn before
// its request leaves. A thread never waits for a lock while it holds the GIL:
// the thread that holds it may need the GIL back (the throttle sleeps through
// `time.sleep`, which lets it go) and must always be able to get it. Ctrl-C
// ends the wait, and a forked child finds each lock free, or held by the
// thread that forked when that thread held it (support/lock.hpp).
#include "support/bounded_response.hpp"
#include "support/browser_get.hpp"
#include "support/cache_keys.hpp"
#include "support/declarations.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/lock.hpp"

#include <algorithm>
#include <mutex>

namespace py = pybind11;

namespace {

constexpr double kMinRequestInterval = 0.5;
constexpr double kMaxJitter = 0.1;
constexpr long long kMaxResponseBytes = 64 * 1024 * 1024;

// The session's default headers, in the order they are set. Referer is added
// from the portal's home page address at load.
constexpr const char* kHeaders[][2] = {
    {"User-Agent",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
     "Chrome/120.0.0.0 Safari/537.36"},
    {"Accept",
     "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,image/apng,*/*;q=0.8"},
    {"Accept-Language", "en-US,en;q=0.9"},
    {"Accept-Encoding", "gzip, deflate, br"},
    {"DNT", "1"},
    {"Connection", "close"},
    {"Upgrade-Insecure-Requests", "1"},
    {"Referer", nullptr},
    {"Sec-Fetch-Dest", "document"},
    {"Sec-Fetch-Mode", "navigate"},
    {"Sec-Fetch-Site", "same-origin"},
};

// Built at load and kept for the process (leaked on purpose).
PyObject* session_headers = nullptr;

// Made at load.
mq::Lock* throttle_lock;  // the throttle's read, wait and stamp
mq::Lock* session_lock;   // the session's creation and reset

double as_double(py::handle value) {
    double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

// ---- session and throttle --------------------------------------------------

py::object build_session(const mq::Call& call) {
    py::object requests = call.global(MQ_NAME("requests"));
    py::object session = mq::vcall(mq::attr(requests, MQ_NAME("Session")));
    py::object adapter = call.global(MQ_NAME("HTTPAdapter"))(
        py::arg("max_retries") = 0, py::arg("pool_connections") = 10,
        py::arg("pool_maxsize") = 10);
    mq::vcall_method(session, MQ_NAME("mount"), py::str("http://"), adapter);
    mq::vcall_method(session, MQ_NAME("mount"), py::str("https://"), adapter);
    mq::vcall_method(mq::attr(session, MQ_NAME("headers")), MQ_NAME("update"),
                     py::handle(session_headers));
    return session;
}

py::object get_session(const mq::Call& call) {
    py::object session = call.global(MQ_NAME("_SESSION"));
    if (!session.is_none()) return session;
    std::lock_guard<mq::Lock> held(*session_lock);
    session = call.global(MQ_NAME("_SESSION"));
    if (!session.is_none()) return session;  // another thread built it meanwhile
    session = build_session(call);
    mq::set_attr(call.module(), MQ_NAME("_SESSION"), session);
    return session;
}

py::object reset_session(const mq::Call& call) {
    std::lock_guard<mq::Lock> held(*session_lock);
    py::object session = call.global(MQ_NAME("_SESSION"));
    if (mq::truth(session)) {
        std::string ignored;
        mq::guard([&] { mq::vcall_method(session, MQ_NAME("close")); }, ignored);
    }
    mq::set_attr(call.module(), MQ_NAME("_SESSION"), py::none());
    return py::none();
}

py::object throttle_request(const mq::Call& call) {
    std::lock_guard<mq::Lock> held(*throttle_lock);
    py::object clock = call.global(MQ_NAME("time"));
    py::object last = call.global(MQ_NAME("_LAST_REQUEST_TIME"));
    if (!last.is_none()) {
        double interval = as_double(call.global(MQ_NAME("_MIN_REQUEST_INTERVAL")));
        double now = as_double(mq::vcall_method(clock, MQ_NAME("time")));
        double elapsed = now - as_double(last);
        if (elapsed < interval) {
            // A wall clock set back makes `elapsed` negative; the wait never
            // grows beyond the interval itself.
            double wait = std::max(0.0, std::min(interval - elapsed, interval));
            static PyObject* const low = PyLong_FromLong(0);
            static PyObject* const high = PyFloat_FromDouble(kMaxJitter);
            double jitter = as_double(mq::vcall_method(call.global(MQ_NAME("random")),
                                                       MQ_NAME("uniform"), low, high));
            mq::vcall_method(clock, MQ_NAME("sleep"), py::float_(wait + jitter));
        }
    }
    mq::set_attr(call.module(), MQ_NAME("_LAST_REQUEST_TIME"),
                 mq::vcall_method(clock, MQ_NAME("time")));
    return py::none();
}

// ---- access functions ------------------------------------------------------

long long response_cap(const mq::Call& call) {
    py::object cap = call.global(MQ_NAME("_MAX_RESPONSE_BYTES"));
    long long value = PyLong_AsLongLong(cap.ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    return value;
}

struct Request {
    py::handle url;
    py::handle timeout;  // a float
    py::handle ttl;      // None or a float
    bool use_cache;
    py::handle data;     // the form of a POST; null for a GET
    bool json;
    bool plain_errors;   // fetch_html passes the library's message on alone
};

Request request_of(const mq::Call& call) {
    Request request{call[0], call[1], call[2], !call.is_none(2) && call.real(2) > 0.0,
                    py::handle(), false, false};
    return request;
}

py::object send(const mq::Call& call, const Request& request) {
    py::object session = mq::vcall(call.global(MQ_NAME("_get_session")));
    PyObject* result;
    if (request.data) {
        static PyObject* const keywords = PyTuple_Pack(
            3, MQ_NAME("data").ptr(), MQ_NAME("timeout").ptr(), MQ_NAME("stream").ptr());
        PyObject* args[] = {session.ptr(), request.url.ptr(), request.data.ptr(),
                            request.timeout.ptr(), Py_True};
        result = PyObject_VectorcallMethod(MQ_NAME("post").ptr(), args, 2, keywords);
    } else {
        static PyObject* const keywords =
            PyTuple_Pack(2, MQ_NAME("timeout").ptr(), MQ_NAME("stream").ptr());
        PyObject* args[] = {session.ptr(), request.url.ptr(), request.timeout.ptr(), Py_True};
        result = PyObject_VectorcallMethod(MQ_NAME("get").ptr(), args, 2, keywords);
    }
    return mq::steal_or_throw(result);
}

// Raises the library's exception for a failure of the request library;
// returns when the failure is of another kind, to be re-raised unchanged.
void map_request_error(const mq::Call& call, const Request& request, py::handle error) {
    py::object exceptions = mq::attr(call.global(MQ_NAME("requests")), MQ_NAME("exceptions"));
    py::object http_error = call.global(MQ_NAME("PSXHTTPError"));
    if (mq::is_instance(error, mq::attr(exceptions, MQ_NAME("Timeout")))) {
        py::object message =
            request.plain_errors
                ? mq::formatted("%S", error)
                : mq::formatted("PSX API request timed out after %S seconds: %U",
                                request.timeout, request.url);
        mq::raise_in_context(call.global(MQ_NAME("PSXTimeoutError")), message, error);
    }
    if (mq::is_instance(error, mq::attr(exceptions, MQ_NAME("ConnectionError"))))
        mq::raise_in_context(http_error,
                             request.plain_errors ? mq::formatted("%S", error)
                                                  : mq::formatted("PSX API connection error: %S", error),
                             error);
    if (mq::is_instance(error, mq::attr(exceptions, MQ_NAME("RequestException"))))
        mq::raise_in_context(http_error,
                             request.plain_errors ? mq::formatted("%S", error)
                                                  : mq::formatted("PSX API request failed: %S", error),
                             error);
}

py::object decode_json(py::handle response, py::handle url) {
    py::object value, failure;
    if (mq::guard([&] { value = mq::vcall_method(response, MQ_NAME("json")); }, failure)) return value;
    // Nesting deeper than the decoder's recursion limit is invalid input too.
    if (!mq::is_error(failure, PyExc_ValueError) && !mq::is_error(failure, PyExc_RecursionError))
        mq::raise_again(failure);
    py::object message;
    mq::while_handling(failure, [&] { message = mq::formatted("Invalid JSON response from %U: %S", url, failure); });
    mq::raise_in_context(PyExc_ValueError, message, failure);
}

py::object fetch(const mq::Call& call, const Request& request, py::handle key) {
    if (request.use_cache) {
        py::object cached = mq::vcall(call.global(MQ_NAME("cache_get")), key);
        if (!cached.is_none()) return cached;
    }

    mq::vcall(call.global(MQ_NAME("_throttle_request")));

    long long max_bytes = response_cap(call);
    mq::Deadline deadline = mq::Deadline::after(as_double(request.timeout));
    py::object response, failure;
    if (!mq::guard([&] { response = send(call, request); }, failure)) {
        mq::while_handling(failure, [&] { map_request_error(call, request, failure); });
        mq::raise_again(failure);
    }

    // The body of an error answer is not wanted: the response is closed unread.
    static PyObject* const first_error_status = PyLong_FromLong(400);
    py::object status = mq::attr(response, MQ_NAME("status_code"));
    int failed = PyObject_RichCompareBool(status.ptr(), first_error_status, Py_GE);
    if (failed != 0) mq::close_response(response);
    if (failed < 0) throw py::error_already_set();
    if (failed)
        mq::raise(call.global(MQ_NAME("PSXHTTPError")),
                  "HTTP " + mq::to_utf8(status) + " for " + mq::to_utf8(request.url));

    if (!mq::guard([&] { mq::read_bounded(call.module(), response, request.url, deadline, max_bytes); },
                   failure)) {
        mq::while_handling(failure, [&] { map_request_error(call, request, failure); });
        mq::raise_again(failure);
    }

    py::object value = request.json ? decode_json(response, request.url)
                                    : mq::attr(response, MQ_NAME("text"));
    if (request.use_cache) mq::vcall(call.global(MQ_NAME("cache_set")), key, value, request.ttl);
    return value;
}

const mq::Param kGet[] = {
    {"url", mq::Kind::Text},
    {"timeout", mq::Kind::Float, mq::real(5.0)},
    {"ttl", mq::Kind::OptFloat, mq::none()},
};

const mq::Param kPost[] = {
    {"url", mq::Kind::Text},
    {"data", mq::Kind::Dict},
    {"timeout", mq::Kind::Float, mq::real(5.0)},
    {"ttl", mq::Kind::OptFloat, mq::none()},
    {"kind", mq::Kind::Text, mq::text("text")},
};

py::object fetch_html(const mq::Call& call) {
    Request request = request_of(call);
    request.plain_errors = true;
    return fetch(call, request, mq::html_cache_key(request.url));
}

py::object fetch_json(const mq::Call& call) {
    Request request = request_of(call);
    request.json = true;
    return fetch(call, request, mq::json_cache_key(request.url));
}

py::object fetch_post(const mq::Call& call) {
    py::handle url = call[0], data = call[1], kind = call[4];
    // The form's part of the key is str(sorted(data.items())); keys that do
    // not order against each other raise here, before anything is sent.
    py::object items = mq::steal_or_throw(PyDict_Items(data.ptr()));
    if (PyList_Sort(items.ptr()) < 0) throw py::error_already_set();
    py::object key = mq::formatted("POST::%U::%U::%S", kind, url, items);

    Request request{url, call[2], call[3], !call.is_none(3) && call.real(3) > 0.0, data,
                    PyUnicode_CompareWithASCIIString(kind.ptr(), "json") == 0, false};
    return fetch(call, request, key);
}

const mq::Param kBrowserGet[] = {
    {"url", mq::Kind::Text},
    {"timeout", mq::Kind::Any, mq::integer(15), "float"},
};

py::object browser_get(const mq::Call& call) {
    return mq::browser_get(call.module(), call[0], call[1]);
}

py::object header_table(py::handle referer) {
    py::dict headers;
    for (const auto& header : kHeaders)
        headers[header[0]] = header[1] ? py::str(header[1]) : py::reinterpret_borrow<py::str>(referer);
    return std::move(headers);
}

}  // namespace

PYBIND11_MODULE(fetchers, m) {
    m.doc() = "Shared HTTP access to the PSX data portal: session, throttle and cached fetches.";
    throttle_lock = &mq::Lock::make();
    session_lock = &mq::Lock::make();

    m.attr("requests") = mq::import("requests");
    mq::bind_from(m, "requests.adapters", {"HTTPAdapter"});
    mq::bind_from(m, "typing", {"Optional"});
    m.attr("time") = mq::import("time");
    m.attr("random") = mq::import("random");
    mq::bind_from(m, "marquel.core.cache", {"cache_get", "cache_set"});
    mq::bind_from(m, "marquel.core.errors", {"PSXHTTPError", "PSXTimeoutError"});

    py::object home = mq::import("marquel.endpoints.constants").attr("HOME_URL");
    session_headers = header_table(home).release().ptr();

    m.attr("_SESSION") = py::none();
    m.attr("_LAST_REQUEST_TIME") = py::none();
    m.attr("_MIN_REQUEST_INTERVAL") = kMinRequestInterval;
    m.attr("_MAX_RESPONSE_BYTES") = kMaxResponseBytes;

    mq::def<throttle_request>(
        m, "_throttle_request",
        "Wait until _MIN_REQUEST_INTERVAL seconds (plus up to 0.1 s of jitter when waiting) "
        "have passed since the last request was released, then stamp _LAST_REQUEST_TIME.",
        mq::Returns::Any, "");
    mq::def<reset_session>(m, "_reset_session",
                           "Close and drop the shared session; the next request builds a new one.",
                           mq::Returns::Any, "");
    mq::def<get_session>(m, "_get_session",
                         "The shared requests Session, built on first use.", mq::Returns::Any, "");
    mq::def<fetch_html>(m, "fetch_html", kGet,
                        "GET url and return the body as text; with ttl > 0 the answer is "
                        "cached for ttl seconds.",
                        mq::Returns::Text);
    mq::def<fetch_json>(m, "fetch_json", kGet,
                        "GET url and return the decoded JSON body; with ttl > 0 the answer is "
                        "cached for ttl seconds.",
                        mq::Returns::Any, "");
    mq::def<fetch_post>(m, "fetch_post", kPost,
                        "POST the form data to url and return the body as text, or decoded "
                        "JSON when kind is \"json\"; with ttl > 0 the answer is cached.",
                        mq::Returns::Any, "");
    mq::def<browser_get>(m, "_browser_get", kBrowserGet,
                         "GET url with the fixed browser headers, outside the shared session, "
                         "throttle and cache; the body is read within _MAX_RESPONSE_BYTES and "
                         "timeout seconds. Returns the response, its status unchecked.",
                         mq::Returns::Any, "requests.Response");

    mq::declare_stub_result(m, "fetch_json", "Any");
    mq::declare_stub_results(m, "fetch_post", "kind", {{"text", "str"}, {"json", "Any"}, {nullptr, "str"}});
    mq::declare_stub_parameters(m, "fetch_post", {{"data", "Dict[str, Any]"}});
    for (const char* name : {"_throttle_request", "_reset_session"}) mq::declare_stub_result(m, name, "None");
    mq::declare_stub_result(m, "_get_session", "requests.Session");
}
