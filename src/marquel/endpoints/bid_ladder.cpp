// Trading board endpoint: the order book of every symbol, or of one, and the
// master list of symbols with their company names and status tags, both from
// the portal's trading board page.
//
// Caching: the order book reads the page through the shared cache entry of its
// URL with a 30-second time-to-live. The symbol list keeps its copy of the page
// for five minutes under a key of its own, so that a list fetched earlier never
// answers the order book with prices older than 30 seconds.
#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/logging.hpp"

#include "marquel/core/parsing/page_tables.hpp"

#include <string>

namespace py = pybind11;
using namespace py::literals;

namespace {

mq::Logger module_log;

PyObject* pandas = nullptr;

constexpr double kTimeout = 30.0;
constexpr double kOrderBookTtl = 30.0;
constexpr double kSymbolListTtl = 300.0;
constexpr const char* kSymbolListKeyPrefix = "symbol-list::";

// ---------------------------------------------------------------- order book

// The rows whose index label equals the upper-cased symbol; None (after the
// warning or the error line) when there are none or the selection fails with a
// value error.
py::object symbol_book(py::handle df, py::handle symbol) {
    std::string shown = mq::to_utf8(symbol);
    py::object rows, failure;
    if (!mq::guard([&] { rows = mq::rows_of_symbol(df, symbol); }, failure)) {
        if (!mq::is_error(failure, PyExc_ValueError)) mq::raise_again(failure);
        module_log.error("Invalid symbol " + shown + ": " + mq::exception_text(failure));
        return py::none();
    }
    if (mq::is_empty(rows)) {
        module_log.warning("No order book data found for symbol " + shown);
        return py::none();
    }
    return rows;
}

const mq::Param kOrderBook[] = {
    {"symbol", mq::Kind::Text, mq::none()},
    {"format", mq::Kind::Text, mq::text("dataframe")},
};

py::object get_orderbook(const mq::Call& call) {
    py::handle symbol = call[0], format = call[1];
    py::object result = py::none();
    std::string error;
    bool done = mq::guard(
        [&] {
            module_log.info("Fetching trading board data");
            py::object html = call.global(MQ_NAME("fetch_html"))(
                call.global(MQ_NAME("BID_LADDER_URL")), "timeout"_a = kTimeout,
                "ttl"_a = kOrderBookTtl);
            py::object df = mq::vcall(call.global(MQ_NAME("parse_bid_ladder_html")), html);
            if (mq::is_missing_or_empty(df)) {
                module_log.warning("No trading board data parsed");
                return;
            }
            if (mq::truth(symbol)) {
                df = symbol_book(df, symbol);
                if (df.is_none()) return;
            }
            df = mq::vcall(call.global(MQ_NAME("beautify_dataframe")), df);
            module_log.info("Successfully fetched trading board data: " + mq::count_of(df) +
                            " entries");
            result = mq::deliver(call, df, format);
        },
        error);
    if (!done) module_log.error("Error fetching trading board data: " + error);
    return result;
}

const mq::Param kSymbolOrderBook[] = {
    {"symbol", mq::Kind::Text},
    {"format", mq::Kind::Text, mq::text("dataframe")},
};

py::object get_symbol_orderbook(const mq::Call& call) {
    return mq::vcall(call.global(MQ_NAME("get_orderbook")), call[0], call[1]);
}

// ---------------------------------------------------------------- symbol list

py::object empty_symbol_list() {
    return py::handle(pandas).attr("DataFrame")("columns"_a = mq::text_list({"Symbol", "Name", "Tag"}));
}

// The page for the symbol list: its own copy while that is younger than five
// minutes, else a fetch through the order book's 30-second entry (which it may
// reuse), kept as the list's copy.
py::object symbol_list_page(const mq::Call& call) {
    py::object url = call.global(MQ_NAME("BID_LADDER_URL"));
    py::object key = mq::steal_or_throw(PyUnicode_Concat(MQ_NAME(kSymbolListKeyPrefix).ptr(), url.ptr()));
    py::object cached = mq::vcall(call.global(MQ_NAME("cache_get")), key);
    if (!cached.is_none()) return cached;
    py::object html = call.global(MQ_NAME("fetch_html"))(url, "timeout"_a = kTimeout,
                                                         "ttl"_a = kOrderBookTtl);
    mq::vcall(call.global(MQ_NAME("cache_set")), key, html, py::float_(kSymbolListTtl));
    return html;
}

// The first "a" of the symbol cell's data-title, stripped; else the second
// cell's stripped text.
py::object company_name(py::handle cells, py::handle symbol_cell) {
    py::object name = py::str("");
    py::object link = mq::vcall_method(symbol_cell, MQ_NAME("find"), MQ_NAME("a"));
    if (!link.is_none()) {
        py::object title = mq::vcall_method(link, MQ_NAME("get"), MQ_NAME("data-title"), name);
        name = mq::vcall_method(title, MQ_NAME("strip"));
    }
    if (!mq::truth(name) && py::len(cells) > 1) {
        py::object second = mq::steal_or_throw(PySequence_GetItem(cells.ptr(), 1));
        name = mq::stripped_text(second);
    }
    return name;
}

py::object symbols_from_page(const mq::Call& call, py::handle html) {
    py::object soup = mq::vcall(call.global(MQ_NAME("BeautifulSoup")), html, MQ_NAME("html.parser"));
    py::object table = mq::vcall_method(soup, MQ_NAME("find"), MQ_NAME("table"));
    if (table.is_none()) {
        module_log.warning("No table found in trading board HTML");
        return empty_symbol_list();
    }
    py::list rows = mq::vcall_method(table, MQ_NAME("find_all"), MQ_NAME("tr"));
    py::list records;
    for (size_t i = 1; i < rows.size(); ++i) {  // the first row is the header
        py::object cells = mq::vcall_method(rows[i], MQ_NAME("find_all"), MQ_NAME("td"));
        if (!mq::truth(cells)) continue;
        py::object td = mq::steal_or_throw(PySequence_GetItem(cells.ptr(), 0));
        // A first cell that spans columns holds a note ("No records found"), no symbol.
        if (page_tables::column_span(td) > 1) continue;
        py::object reader =
            mq::attr(mq::import("marquel.core.code_reader"), MQ_NAME("parse_symbol_from_td"));
        py::object cell = mq::vcall(reader, td);
        py::object tags = cell["tags"];
        py::dict record;
        record["Symbol"] = cell["symbol"];
        record["Name"] = company_name(cells, td);
        record["Tag"] = mq::truth(tags) ? py::str(",").attr("join")(tags) : py::str("");
        records.append(record);
    }
    py::object df = mq::vcall(mq::attr(pandas, MQ_NAME("DataFrame")), records);
    py::object stripped = mq::column(df, MQ_NAME("Symbol")).attr("str").attr("strip")();
    py::object kept = mq::steal_or_throw(PyObject_RichCompare(stripped.ptr(), py::str("").ptr(), Py_NE));
    df = mq::steal_or_throw(PyObject_GetItem(df.ptr(), kept.ptr()));
    module_log.info("Successfully extracted " + mq::count_of(df) + " symbols from trading board");
    return df;
}

py::object get_symbols(const mq::Call& call) {
    py::object result;
    std::string error;
    bool done = mq::guard([&] { result = symbols_from_page(call, symbol_list_page(call)); }, error);
    if (done) return result;
    module_log.error("Error fetching symbols from trading board: " + error);
    return empty_symbol_list();
}

}  // namespace

PYBIND11_MODULE(bid_ladder, m) {
    m.doc() = "Trading board endpoint of marquel: the order book of PSX symbols and the "
              "master list of symbols with their names and status tags.";
    pandas = mq::import("pandas").release().ptr();
    m.attr("pd") = py::handle(pandas);
    mq::bind_from(m, "bs4", {"BeautifulSoup"});
    module_log.use_loguru_quietly(m);
    mq::bind_from(m, "marquel.core.fetchers", {"fetch_html"});
    mq::bind_from(m, "marquel.core.parsers", {"parse_bid_ladder_html"});
    mq::bind_from(m, "marquel.endpoints.constants", {"BID_LADDER_URL"});
    mq::bind_from(m, "marquel.core.utils", {"beautify_dataframe"});
    mq::bind_from(m, "marquel.format.record_codec", {"to_json"});
    mq::bind_from(m, "marquel.core.cache", {"cache_get", "cache_set"});
    mq::bind_from(m, "typing", {"Any", "Dict", "Optional", "Union"});

    mq::def<get_orderbook>(
        m, "get_orderbook", kOrderBook,
        "The order book of the trading board (BID_PRICE, BID_VOLUME, ASK_PRICE, ASK_VOLUME and "
        "SPREAD per symbol, indexed by SYMBOL), of every symbol or of one; records with "
        "format=\"json\" (without the symbol). None when the board cannot be fetched or parsed "
        "or the symbol is not on it. The page is at most 30 seconds old.",
        mq::Returns::Any, mq::kFrameOrRecords);
    mq::def<get_symbol_orderbook>(
        m, "get_symbol_orderbook", kSymbolOrderBook,
        "The order book of one symbol: get_orderbook(symbol, format).",
        mq::Returns::Any, mq::kFrameOrRecords);
    mq::def<get_symbols>(
        m, "get_symbols",
        "The master list of symbols on the trading board: Symbol, Name and Tag (the status "
        "tags joined by \",\"), one row per row of the board's first table that has a symbol "
        "(the row index keeps the gaps of the rows left out). An empty list of these columns "
        "when the board cannot be fetched or read. The page is kept for five minutes.",
        mq::Returns::Any, "pd.DataFrame");

    for (const char* name : {"get_orderbook", "get_symbol_orderbook"}) mq::declare_frame_or_records(m, name);
}
