// Market-watch data endpoint: fetches market-wide overview data, the portal's
// Market Watch page with one row per listed symbol.
//
// get_quote_sheet returns the frame exactly as parse_quote_sheet_html builds it
// (not beautified: the market facade reads the portal's own headings from it);
// get_symbol_quote picks one symbol's row. The page is cached for 30 seconds.
// Every failure gives None, without a log line.
#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"

#include <string>

namespace py = pybind11;
using namespace py::literals;

namespace {

// Serves the market-wide quote table, and single rows of it, to Python. get_symbol_quote gets the
// table from get_quote_sheet, found by name through call.global, so both take the same fetching
// and parsing path. Each body runs inside mq::guard with a `result` that starts as None and is
// assigned as the last step, so an early return or a failure leaves None. parse_quote_sheet_data
// stands apart: it builds a frame from rows already in hand and needs the pandas pointer that
// module initialisation fills.
constexpr double kTimeout = 30.0;
constexpr double kTtl = 30.0;

// Owns one reference, released to it at module initialisation and not given back, so no static
// destructor touches Python at exit. It is null until the module is initialised.
PyObject* pandas = nullptr;

// An entry's position is its index on the call: format is call[0] here, but call[1] in
// get_symbol_quote, whose list puts symbol first.
const mq::Param kQuoteSheet[] = {{"format", mq::Kind::Text, mq::text("dataframe")}};

py::object get_quote_sheet(const mq::Call& call) {
    py::object result = py::none();
    std::string ignored;
    mq::guard(
        [&] {
            py::object html = call.global(MQ_NAME("fetch_html"))(
                call.global(MQ_NAME("QUOTE_SHEET_URL")), "timeout"_a = kTimeout, "ttl"_a = kTtl);
            py::object df = mq::vcall(call.global(MQ_NAME("parse_quote_sheet_html")), html);
            // Stops before delivery, so a sheet without rows gives None in the json format too,
            // not an empty list.
            if (mq::is_missing_or_empty(df)) return;
            result = mq::deliver(call, df, call[0]);
        },
        ignored);
    return result;
}

const mq::Param kSymbolQuote[] = {
    {"symbol", mq::Kind::Text},
    {"format", mq::Kind::Text, mq::text("dataframe")},
};

py::object get_symbol_quote(const mq::Call& call) {
    py::object result = py::none();
    std::string ignored;
    mq::guard(
        [&] {
            // Asks for a frame whatever the caller's format is, since the row is picked from a
            // frame; call[1] is applied to the picked row only.
            py::object market = mq::vcall(call.global(MQ_NAME("get_quote_sheet")), MQ_NAME("dataframe"));
            if (mq::is_missing_or_empty(market)) return;
            py::object rows = mq::rows_of_symbol(market, call[0]);
            if (mq::is_empty(rows)) return;
            result = mq::deliver(call, rows, call[1]);
        },
        ignored);
    return result;
}

const mq::Param kQuoteData[] = {{"data", mq::Kind::Dict, {}, "Dict[str, Any]"}};

// A quote-sheet frame from {"data": rows}, indexed by SYMBOL, with at least the
// columns CURRENT, OPEN, HIGH, LOW and VOLUME (None where the rows lack them).
py::object parse_quote_sheet_data(const mq::Call& call) {
    py::object result = py::none();
    std::string ignored;
    mq::guard(
        [&] {
            py::object rows = mq::data_entry(call[0]);
            // This tests for a null handle, not for Python truth.
            if (!rows) return;
            py::object df = mq::vcall(mq::attr(pandas, MQ_NAME("DataFrame")), rows);
            // Must come before set_index, which raises when SYMBOL is not a column. Rows holding
            // only SYMBOL and CURRENT gain OPEN, HIGH, LOW and VOLUME.
            mq::add_empty_columns(
                df, mq::missing_columns(df, {"SYMBOL", "CURRENT", "OPEN", "HIGH", "LOW", "VOLUME"}));
            result = mq::vcall_method(df, MQ_NAME("set_index"), MQ_NAME("SYMBOL"));
        },
        ignored);
    return result;
}

}  // namespace

PYBIND11_MODULE(quote_sheet, m) {
    m.doc() = "Market-watch data endpoint of marquel: fetches market-wide overview data from "
              "the PSX Market Watch page.";
    py::object pd = mq::import("pandas");
    pandas = pd.release().ptr();
    m.attr("pd") = py::handle(pandas);
    mq::bind_from(m, "typing", {"Any", "Dict", "Optional", "Union"});
    // The functions look these names up when called, so the spelling must match their MQ_NAME
    // text.
    mq::bind_from(m, "marquel.core.fetchers", {"fetch_html"});
    mq::bind_from(m, "marquel.core.parsers", {"parse_quote_sheet_html"});
    mq::bind_from(m, "marquel.endpoints.constants", {"QUOTE_SHEET_URL"});
    mq::bind_from(m, "marquel.format.record_codec", {"to_json"});
    mq::bind_from(m, "marquel.core.utils", {"get_sector_code_to_name_map"});

    // get_symbol_quote finds this function by its Python name, so renaming it here means changing
    // the lookup too.
    mq::def<get_quote_sheet>(
        m, "get_quote_sheet", kQuoteSheet,
        "The market-wide quote sheet of the Market Watch page, indexed by the symbol as the "
        "page shows it (OGDC, or OGDCXD with its XD, XR or NC tag), with the portal's own "
        "columns Sector, Listed In, LDCP, Open, High, Low, Current, Change, Change % and "
        "Volume; no fields are made up. Records with format=\"json\" (without the symbol); "
        "None when the page cannot be fetched or holds no rows.",
        mq::Returns::Any, mq::kFrameOrRecords);
    mq::def<get_symbol_quote>(
        m, "get_symbol_quote", kSymbolQuote,
        "One symbol's row of the quote sheet (the upper-cased symbol must equal the label "
        "exactly, a trailing XD, XR or NC included), as a DataFrame or, with format=\"json\", "
        "records; None when it is not on the sheet or the sheet cannot be had.",
        mq::Returns::Any, mq::kFrameOrRecords);
    mq::def<parse_quote_sheet_data>(
        m, "_parse_quote_sheet_data", kQuoteData,
        "A quote-sheet frame from a JSON-shaped {\"data\": rows}, indexed by SYMBOL; None when "
        "there is no \"data\" entry or the rows cannot be read.",
        mq::Returns::Any, "Optional[pd.DataFrame]");

    for (const char* name : {"get_quote_sheet", "get_symbol_quote"}) mq::declare_frame_or_records(m, name);
}
