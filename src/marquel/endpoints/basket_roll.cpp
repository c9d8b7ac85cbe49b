// Index constituents endpoint with its own time-to-live and a forced refresh.
//
// get_basket_roll reads an index's constituents page (the same page and cache
// entry as marquel.endpoints.indices.get_index) for any code, without asking
// which indices are live. The page is cached for BASKET_ROLL_TTL seconds, a
// module constant read at every call; force_refresh drops the cached page and
// fetches without storing the fresh one.
#include "support/cache_keys.hpp"
#include "support/declarations.hpp"
#include "support/endpoint.hpp"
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
constexpr int kDefaultTtl = 60;

PyObject* real_type = nullptr;  // numbers.Real, kept for the process

// BASKET_ROLL_TTL as the time-to-live to fetch with: None and integers as
// they are, other real numbers truncated to an integer; anything else raises
// "Expected int, got <type>".
py::object fetch_ttl(const mq::Call& call) {
    py::object ttl = call.global(MQ_NAME("BASKET_ROLL_TTL"));
    if (ttl.is_none() || PyLong_Check(ttl.ptr())) return ttl;
    if (PyFloat_Check(ttl.ptr()) || mq::is_instance(ttl, real_type))
        return mq::steal_or_throw(PyNumber_Long(ttl.ptr()));
    mq::raise(PyExc_TypeError, std::string("Expected int, got ") + mq::type_name(ttl));
}

const mq::Param kBasketRoll[] = {
    {"index_code", mq::Kind::Text},
    {"format", mq::Kind::Text, mq::text("dataframe")},
    {"force_refresh", mq::Kind::Flag, mq::no()},
};

py::object get_basket_roll(const mq::Call& call) {
    py::handle code = call[0], format = call[1];
    py::object result = py::none();
    std::string error;
    bool done = mq::guard(
        [&] {
            py::object url = mq::vcall(call.global(MQ_NAME("get_index_url")), code);
            py::object key = mq::html_cache_key(url);
            py::object ttl = fetch_ttl(call);
            if (call.flag(2)) {
                mq::vcall(call.global(MQ_NAME("cache_delete")), key);
                ttl = py::none();
            }
            py::object html = call.global(MQ_NAME("fetch_html"))(url, "timeout"_a = kTimeout, "ttl"_a = ttl);
            py::object df = mq::vcall(call.global(MQ_NAME("parse_basket_roll_html")), html);
            if (mq::is_missing_or_empty(df)) {
                module_log.error("Failed to parse constituents for " + mq::to_utf8(code));
                return;
            }
            df = mq::vcall(call.global(MQ_NAME("beautify_dataframe")), df);
            if (PyUnicode_CompareWithASCIIString(format.ptr(), "dataframe") == 0)
                result = df;
            else
                result = mq::vcall(call.global(MQ_NAME("to_json")), df);
        },
        error);
    if (!done) module_log.error("Error getting constituents for " + mq::to_utf8(code) + ": " + error);
    return result;
}

}  // namespace

PYBIND11_MODULE(basket_roll, m) {
    m.doc() = "Index constituents endpoint of marquel: the constituents table of one index, "
              "with its own cache time-to-live and a forced refresh.";
    real_type = mq::attr(mq::import("numbers"), MQ_NAME("Real")).release().ptr();
    m.attr("pd") = mq::import("pandas");
    mq::bind_from(m, "typing", {"Optional", "Dict", "Any", "Union"});
    mq::bind_from(m, "io", {"StringIO"});
    module_log.use_loguru(m);
    mq::bind_from(m, "marquel.core.fetchers", {"fetch_html"});
    mq::bind_from(m, "marquel.core.cache", {"cache_delete"});
    mq::bind_from(m, "marquel.core.parsers", {"parse_basket_roll_html"});
    mq::bind_from(m, "marquel.endpoints.constants", {"get_index_url"});
    mq::bind_from(m, "marquel.core.utils", {"beautify_dataframe"});
    mq::bind_from(m, "marquel.format.record_codec", {"to_json"});
    mq::bind_from(m, "bs4", {"BeautifulSoup"});
    m.attr("BASKET_ROLL_TTL") = kDefaultTtl;
    mq::declare_stub_setting(m, "BASKET_ROLL_TTL", "Optional[float]");  // as fetch_ttl() reads it

    mq::def<get_basket_roll>(
        m, "get_basket_roll", kBasketRoll,
        "The constituents of an index (such as \"KSE100\" or \"KMI30\") as a DataFrame when "
        "format is \"dataframe\", else as records (format=\"json\").\n\n"
        "The frame is indexed by SYMBOL, with NAME (company name), LDCP (last day's closing "
        "price), CURRENT (current price), CHANGE (price change), %CHANGE (percentage change), "
        "IDX_WTG (index weight, percent), IDX_POINT (index points contributed), VOLUME (traded "
        "volume), FREE_FLOAT (free-float shares, millions) and MARKET_CAP (market "
        "capitalisation, millions).\n\n"
        "The page is cached for BASKET_ROLL_TTL seconds (read at each call); "
        "force_refresh=True drops the cached page and fetches it anew without storing it. "
        "None when nothing can be fetched or parsed.", mq::Returns::Any, "");

    // Any format but "dataframe" gives the records.
    mq::declare_stub_results(m, "get_basket_roll", "format",
                             {{"dataframe", "Optional[pd.DataFrame]"},
                              {"json", "Optional[List[Dict[str, Any]]]"},
                              {nullptr, "Optional[List[Dict[str, Any]]]"}});
}
