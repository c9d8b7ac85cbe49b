// Dividend figures of a PSX company, from its dividend page on an independent
// stock-analysis website (the portal publishes none): a one-row summary of
// six key figures from the page's summary cards, and the table of past
// dividends.
//
// History rows of uneven length are kept: the frame is as wide as the longest
// row (at most the four named columns), longer rows are cut and shorter ones
// padded with None.
#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/logging.hpp"

#include "marquel/core/parsing/soup_view.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

mq::Logger module_log;

using soup_view::Element;
using soup_view::Page;
using soup_view::Selector;

const Selector kCards(".grid div");
const Selector kTable("table");
const Selector kRows("tbody tr");
const Selector kCells("td");

const char* const kSummaryLabels[] = {"Dividend Yield", "Annual Dividend", "Ex-Dividend Date",
                                      "Payout Frequency", "Payout Ratio", "Dividend Growth"};

const char* const kHistoryColumns[] = {"Ex-Dividend Date", "Cash Amount", "Record Date", "Pay Date"};

const mq::Param kEndpoint[] = {
    {"symbol", mq::Kind::Text},
    {"format", mq::Kind::Text, mq::text("dataframe")},
};

// The road both endpoints take: validate the symbol, fetch its page, read it
// with `read(page, name)` (a frame, or null after its own log line), beautify
// and deliver; any failure gives None after "Error fetching dividend {what}".
template <class Read>
py::object dividend_endpoint(const mq::Call& call, const char* what, Read&& read) {
    std::string caller = mq::to_utf8(call[0]);
    py::object result = py::none();
    std::string error;
    bool done = mq::guard(
        [&] {
            py::object valid = mq::vcall(call.global(MQ_NAME("validate_symbol")), call[0]);
            py::object text = py::str(valid);
            std::string name = mq::to_utf8(text);
            module_log.info(std::string("Fetching dividend ") + what + " for " + name);
            py::object url = mq::vcall(call.global(MQ_NAME("get_dividend_url")), text);
            py::object soup = mq::vcall(call.global(MQ_NAME("get_html")), url);
            if (!mq::truth(soup)) {
                module_log.error("Failed to fetch dividend page for " + name);
                return;
            }
            py::object df = read(Page(soup), name);
            if (!df) return;
            df = mq::vcall(call.global(MQ_NAME("beautify_dataframe")), df, valid);
            result = mq::deliver(call, df, call[1]);
        },
        error);
    if (!done) module_log.error(std::string("Error fetching dividend ") + what + " for " + caller + ": " + error);
    return result;
}

// The value of the first card text that starts with `label`: the text with
// every occurrence of the label removed, stripped. Null when none starts so.
py::object card_value(const py::list& cards, py::handle label) {
    for (py::handle card : cards) {
        Py_ssize_t starts = PyUnicode_Tailmatch(card.ptr(), label.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (starts < 0) throw py::error_already_set();
        if (!starts) continue;
        py::object rest = mq::steal_or_throw(PyUnicode_Replace(card.ptr(), label.ptr(), MQ_NAME("").ptr(), -1));
        return mq::vcall_method(rest, MQ_NAME("strip"));
    }
    return py::object();
}

// One row: each label's value from the first summary card that starts with it.
py::object read_summary(const mq::Call& call, const Page& page, const std::string& name) {
    py::list cards;
    for (const Element& card : page.select(page.document(), kCards)) {
        py::object text = Page::text(card);
        if (mq::truth(text)) cards.append(text);
    }
    py::dict summary;
    for (const char* label : kSummaryLabels) {
        py::str key(label);
        py::object value = card_value(cards, key);
        if (!value) continue;
        py::list one_row;
        one_row.append(value);
        summary[key] = one_row;
    }
    if (summary.empty()) {
        module_log.warning("No dividend summary parsed for " + name);
        return py::object();
    }
    return mq::vcall(mq::attr(call.global(MQ_NAME("pd")), MQ_NAME("DataFrame")), summary);
}

// The rows of the first table's body, as wide as the longest row (at most the
// four named columns), shorter rows padded with None.
py::object read_history(const mq::Call& call, const Page& page, const std::string& name) {
    std::vector<py::list> rows;
    if (Element table = page.select_one(page.document(), kTable)) {
        for (const Element& row : page.select(table, kRows)) {
            py::list cells;
            for (const Element& cell : page.select(row, kCells)) cells.append(Page::text(cell));
            if (!cells.empty()) rows.push_back(std::move(cells));
        }
    }
    if (rows.empty()) {
        module_log.warning("No dividend history found for " + name);
        return py::object();
    }
    size_t width = 0;
    for (const py::list& row : rows) width = std::max(width, row.size());
    width = std::min(width, std::size(kHistoryColumns));
    py::dict columns;
    for (size_t c = 0; c < width; ++c) {
        py::list column;
        for (const py::list& row : rows) column.append(c < row.size() ? py::object(row[c]) : py::none());
        columns[kHistoryColumns[c]] = column;
    }
    return mq::vcall(mq::attr(call.global(MQ_NAME("pd")), MQ_NAME("DataFrame")), columns);
}

py::object get_dividend_info(const mq::Call& call) {
    return dividend_endpoint(call, "summary",
                             [&](const Page& page, const std::string& name) { return read_summary(call, page, name); });
}

py::object get_dividend_history(const mq::Call& call) {
    return dividend_endpoint(call, "history",
                             [&](const Page& page, const std::string& name) { return read_history(call, page, name); });
}

}  // namespace

PYBIND11_MODULE(dividends, m) {
    m.doc() =
        "Dividend data of PSX companies.\n\n"
        "Warning: the PSX data portal offers no dividends endpoint, so this module reads an\n"
        "external data source, the dividend pages of an independent stock-analysis website\n"
        "(stockanalysis.com). It is a fallback: do not use it where only the portal's own data\n"
        "may be used.";
    m.attr("pd") = mq::import("pandas");
    mq::bind_from(m, "typing", {"Optional", "Dict", "Any", "Union", "List"});
    module_log.use_loguru(m);
    mq::bind_from(m, "marquel.core.fetch", {"get_html"});
    mq::bind_from(m, "marquel.core.utils", {"validate_symbol", "beautify_dataframe"});
    mq::bind_from(m, "marquel.format.record_codec", {"to_json"});
    mq::bind_from(m, "marquel.endpoints.constants", {"get_dividend_url"});
    m.attr("__all__") = mq::text_list({"get_dividend_info", "get_dividend_history"});
    soup_view::detail::load_types();

    mq::def<get_dividend_info>(
        m, "get_dividend_info", kEndpoint,
        "Get dividend summary information for a stock symbol.\n\n"
        "One row with the figures that the dividend page's summary cards show, in this order\n"
        "where found: Dividend Yield, Annual Dividend, Ex-Dividend Date, Payout Frequency, Payout\n"
        "Ratio, Dividend Growth (texts, as shown). Records with format=\"json\"; None when the\n"
        "page cannot be fetched or shows none of them.", mq::Returns::Any, mq::kFrameOrRecords);
    mq::def<get_dividend_history>(
        m, "get_dividend_history", kEndpoint,
        "Get dividend history table for a stock symbol.\n\n"
        "One row per past dividend with the texts of its Ex-Dividend Date, Cash Amount, Record\n"
        "Date and Pay Date (as many of these columns as the widest row fills). Records with\n"
        "format=\"json\"; None when the page cannot be fetched or holds no history.",
        mq::Returns::Any, mq::kFrameOrRecords);

    for (const char* name : {"get_dividend_info", "get_dividend_history"})
        mq::declare_frame_or_records(m, name);
}
