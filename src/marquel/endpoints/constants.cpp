// Addresses of the data portal's pages and JSON series, all built on one base.
//
// The builders percent-encode their argument as urllib.parse.quote(arg,
// safe="") does, so a symbol or code can never add a path segment, a query or
// a fragment to the address. "." and ".." are refused, encoded or not: the
// HTTP library turns %2E back into a dot, and a server that resolves dot
// segments would answer with another page (/indices/.. is the home page). An
// empty argument is refused too: it names no page below the prefix.
#include "support/function.hpp"

#include <string>
#include <string_view>

namespace py = pybind11;

namespace {

constexpr std::string_view kBaseUrl = "https://dps.psx.com.pk";
// The portal publishes no dividends; they come from this independent site.
constexpr std::string_view kDividendSiteUrl = "https://stockanalysis.com";

std::string portal_url(std::string_view path) {
    std::string url(kBaseUrl);
    url += path;
    return url;
}

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-' || c == '~';
}

// Appends the UTF-8 text with every byte outside the unreserved set as %XX.
void append_quoted(std::string& out, std::string_view utf8) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : utf8) {
        if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
}

std::string_view utf8_of(py::handle text) {
    Py_ssize_t size = 0;
    // Raises UnicodeEncodeError for lone surrogates, as str.encode("utf-8") does.
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return {data, static_cast<size_t>(size)};
}

// base + prefix + the quoted segment + suffix; `name` is the argument's name,
// for the error.
py::object url_with_segment(std::string_view prefix, const char* name, py::handle segment,
                            std::string_view base = kBaseUrl, std::string_view suffix = {}) {
    std::string_view text = utf8_of(segment);
    if (text.empty() || text == "." || text == "..")
        mq::raise(PyExc_ValueError, std::string("Invalid ") + name + " for a portal address: " +
                                        mq::to_utf8(py::repr(segment)));
    std::string url;
    url.reserve(base.size() + prefix.size() + text.size() * 3 + suffix.size());
    url += base;
    url += prefix;
    append_quoted(url, text);
    url += suffix;
    return mq::to_str(url);
}

const mq::Param kCode[] = {{"code", mq::Kind::Text}};
const mq::Param kSymbol[] = {{"symbol", mq::Kind::Text}};

py::object get_index_url(const mq::Call& call) { return url_with_segment("/indices/", "code", call[0]); }

py::object get_timeseries_intraday_url(const mq::Call& call) {
    return url_with_segment("/timeseries/int/", "symbol", call[0]);
}

py::object get_timeseries_eod_url(const mq::Call& call) {
    return url_with_segment("/timeseries/eod/", "symbol", call[0]);
}

py::object get_company_url(const mq::Call& call) { return url_with_segment("/company/", "symbol", call[0]); }

py::object get_dividend_url(const mq::Call& call) {
    return url_with_segment("/quote/psx/", "symbol", call[0], kDividendSiteUrl, "/dividend/");
}

}  // namespace

PYBIND11_MODULE(constants, m) {
    m.doc() = "Addresses of the PSX data portal's pages and JSON series.";

    m.attr("BASE_URL") = std::string(kBaseUrl);
    m.attr("HOME_URL") = portal_url("/");
    m.attr("QUOTE_SHEET_URL") = portal_url("/market-watch");
    m.attr("BID_LADDER_URL") = portal_url("/trading-board/REG/main");
    m.attr("PERFORMERS_URL") = portal_url("/performers");
    m.attr("SECTOR_SUMMARY_URL") = portal_url("/sector-summary/sectorwise");
    m.attr("INDICES_OVERVIEW_URL") = portal_url("/indices");
    m.attr("HISTORICAL_URL") = portal_url("/historical");
    m.attr("LISTINGS_NC_URL") = portal_url("/listings-table/main/nc");
    m.attr("LISTINGS_DC_URL") = portal_url("/listings-table/main/dc");
    m.attr("DIVIDEND_SITE_URL") = std::string(kDividendSiteUrl);

    mq::def<get_index_url>(m, "get_index_url", kCode,
                           "The portal page that holds the constituents table of an index.",
                           mq::Returns::Any, "str");
    mq::def<get_timeseries_intraday_url>(m, "get_timeseries_intraday_url", kSymbol,
                                         "The JSON series of a symbol's intraday ticks.",
                                         mq::Returns::Any, "str");
    mq::def<get_timeseries_eod_url>(m, "get_timeseries_eod_url", kSymbol,
                                    "The JSON series of a symbol's end-of-day prices.",
                                    mq::Returns::Any, "str");
    mq::def<get_company_url>(m, "get_company_url", kSymbol, "A company's page on the portal.",
                             mq::Returns::Any, "str");
    mq::def<get_dividend_url>(m, "get_dividend_url", kSymbol,
                              "A PSX company's dividend page on the stock-analysis website.",
                              mq::Returns::Any, "str");
}
