// Snapshot endpoint: the statistics of a company page's quote panels, tab by
// tab ("REG", "FUT", ...), as the page shows them: open, high, low, volume,
// circuit breaker, day and 52-week ranges, bid and ask, LDCP, VAR, haircut,
// P/E ratio, 1-year and year-to-date change.
//
// The page is the one the company endpoints read, fetched here as text with a
// 60-second time-to-live so a ticker's repeated snapshot reads share it.
// Every failure gives {} with an error line.
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/logging.hpp"

#include <string>

namespace py = pybind11;

namespace {

constexpr double kTimeout = 30.0;
constexpr int kTtl = 60;

mq::Logger module_log;

const mq::Param kSnapshot[] = {
    {"symbol", mq::Kind::Text},
    {"format", mq::Kind::Text, mq::text("dict")},
};

py::object get_snapshot(const mq::Call& call) {
    std::string name = mq::to_utf8(call[0]);
    py::object result = py::dict();
    std::string error;
    bool done = mq::guard(
        [&] {
            py::object symbol = mq::vcall(call.global(MQ_NAME("validate_symbol")), call[0]);
            py::object url = mq::vcall(call.global(MQ_NAME("get_company_url")), symbol);
            py::object html = mq::vcall_keywords(call.global(MQ_NAME("fetch_html")), MQ_KEYWORDS("timeout", "ttl"),
                                                 url, py::float_(kTimeout), py::int_(kTtl));
            py::object tabs = mq::vcall(call.global(MQ_NAME("parse_snapshot_html")), html);
            if (!PyDict_CheckExact(tabs.ptr())) mq::raise(PyExc_TypeError, "the snapshot reader gave no dict");
            if (PyDict_GET_SIZE(tabs.ptr()) == 0) module_log.warning("No snapshot data found for " + name);
            result = std::move(tabs);
        },
        error);
    if (!done) module_log.error("Error fetching snapshot data for " + name + ": " + error);
    return result;
}

}  // namespace

PYBIND11_MODULE(snapshot, m) {
    m.doc() = "Snapshot endpoint of marquel: the quote panels of a company's page on the PSX "
              "data portal, tab by tab.";
    mq::bind_from(m, "typing", {"Any", "Dict"});
    module_log.use_loguru_quietly(m);
    mq::bind_from(m, "marquel.core.fetchers", {"fetch_html"});
    mq::bind_from(m, "marquel.core.parsers", {"parse_snapshot_html"});
    mq::bind_from(m, "marquel.core.utils", {"validate_symbol"});
    mq::bind_from(m, "marquel.endpoints.constants", {"get_company_url"});

    mq::def<get_snapshot>(
        m, "get_snapshot", kSnapshot,
        "The statistics of a company page's quote panels: {tab: {label: value}}, such as\n"
        "{\"REG\": {\"Open\": \"198.25\", \"LDCP\": \"198.01\", ...}, \"FUT\": {...}}, values as the\n"
        "page shows them. The page is cached for 60 seconds. Every format gives this dict; {}\n"
        "when the symbol is refused, the page cannot be had or it holds no panels.",
        mq::Returns::Dict, "Dict[str, Dict[str, str]]");
}
