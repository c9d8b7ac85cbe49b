// Indices snapshot endpoint: the portal's indices overview table (high, low,
// current value, change and percentage change of each index), the row of one
// index, and the strip of top indices on the home page.
//
// The overview is restricted to the codes live at the moment of the call
// (get_psx_gauge_strip_codes); the home-page strip keeps every item it shows.
// Both pages are read through the shared access layer, the overview cached
// for 300 seconds and the home page for 60.
#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/logging.hpp"

#include "marquel/core/parsing/home_strip.hpp"
#include "marquel/core/parsing/indices_overview.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using namespace py::literals;

namespace {

// Shared by the functions below; the module init attaches it before it registers any of them.
mq::Logger module_log;

constexpr double kTimeout = 30.0;
constexpr int kOverviewTtl = 300;
constexpr int kHomeTtl = 60;

// The parser class is looked up through the call under the name the module init binds, so that
// binding and this name must stay equal.
py::object soup_of(const mq::Call& call, py::handle html) {
    return mq::vcall(call.global(MQ_NAME("BeautifulSoup")), html, MQ_NAME("html.parser"));
}

// ---------------------------------------------------------------- overview

// The number in the cell's "data-order" attribute: None when it is missing or
// empty, or when, without its points and minus signs, it is not all digits;
// raises the float conversion's ValueError for digits, points and signs that
// make no number (1.2.3, 1-2).
py::object numeric_value(py::handle cell) {
    py::object order = mq::vcall_method(cell, MQ_NAME("get"), MQ_NAME("data-order"));
    // Beautiful Soup's get gives None for an absent attribute, which the type check catches before
    // the length is read.
    if (!PyUnicode_Check(order.ptr()) || PyUnicode_GET_LENGTH(order.ptr()) == 0) return py::none();
    code_points::Text text(order);
    Py_ssize_t digits = 0;
    for (Py_ssize_t i = 0; i < text.size(); ++i) {
        Py_UCS4 c = text[i];
        // Points and signs are skipped wherever they stand: "1-2" passes this loop with two digits
        // and is refused by the float conversion at the end. A comma or a plus sign is not
        // skipped, so "1,234" gives None.
        if (c == '.' || c == '-') continue;
        if (!Py_UNICODE_ISDIGIT(c)) return py::none();
        ++digits;
    }
    // Text such as "-" or "." would make the float conversion raise and cost the caller its whole
    // row; None costs one number.
    if (digits == 0) return py::none();
    // The conversion reads the original text, not the counted digits, so sign and point count:
    // "-12.5" has three digits and gives -12.5.
    return mq::steal_or_throw(PyFloat_FromString(order.ptr()));
}

// The order is that of the page's cells: name i belongs to cell i + 1, since cell 0 holds the
// code. Reordering the names alone would put numbers under the wrong heading.
const char* const kOverviewColumns[] = {"HIGH", "LOW", "CURRENT", "CHANGE", "PERCENTAGE_CHANGE"};

const mq::Param kSoup[] = {{"soup"}};

// Collects the rows into parallel lists and builds the frame from them in one go. Failures are
// caught at two levels: one inside a row skips that row, one outside the rows logs an error and
// gives None.
py::object parse_gauge_strip_html(const mq::Call& call) {
    py::object result = py::none();
    std::string error;
    bool parsed = mq::guard(
        [&] {
            std::vector<py::object> rows = indices_overview::body_rows(call[0]);
            if (rows.empty()) {
                module_log.warning("No indices table found in HTML");
                return;
            }
            // The six lists grow in step: entry n of each belongs to the same row.
            py::list codes, numbers[5];
            for (py::handle row : rows) {
                std::string failure;
                bool read = mq::guard(
                    [&] {
                        std::vector<py::object> cells = indices_overview::cells_of(row);
                        // The bound must cover cells[5], the highest cell read below. A shorter
                        // row is skipped without a warning.
                        if (cells.size() < indices_overview::kRowCells) return;
                        py::object code = indices_overview::code_of(cells[0]);
                        // Leaves the lambda, not the loop: the row counts as read, so a row
                        // without a code is passed over silently.
                        if (code.is_none() || !mq::truth(code)) return;
                        py::object values[5];
                        // The five numbers are converted before anything is appended. If the third
                        // cell holds "1.2.3", the exception leaves the lists as they were;
                        // appending along the way would leave them with unequal lengths, which
                        // pandas refuses, and one bad row would cost the whole table.
                        for (size_t i = 0; i < 5; ++i) values[i] = numeric_value(cells[i + 1]);
                        codes.append(code);
                        for (size_t i = 0; i < 5; ++i) numbers[i].append(values[i]);
                    },
                    failure);
                if (!read) module_log.warning("Error parsing indices row: " + failure);
            }
            // Reached when the table has rows but none gave a code, which the log keeps apart from
            // a page without a table.
            if (codes.empty()) {
                module_log.warning("No valid indices data extracted");
                return;
            }
            py::dict data;
            data["INDEX"] = codes;
            // Insertion order becomes column order. A None among numbers turns into NaN in the
            // frame.
            for (size_t i = 0; i < 5; ++i) data[kOverviewColumns[i]] = numbers[i];
            py::object df = mq::vcall(mq::attr(call.global(MQ_NAME("pd")), MQ_NAME("DataFrame")), data);
            // set_index does not check for duplicates, so a code shown twice gives two rows with
            // one label; get_index_overview has to deal with that.
            df = mq::vcall_method(df, MQ_NAME("set_index"), MQ_NAME("INDEX"));
            module_log.info("Successfully parsed indices snapshot HTML: " + mq::count_of(df) + " indices");
            result = df;
        },
        error);
    if (!parsed) module_log.error("Error parsing indices snapshot HTML: " + error);
    return result;
}

const mq::Param kFormat[] = {{"format", mq::Kind::Text, mq::text("dataframe")}};

// The set of the index codes live now (get_psx_gauge_strip_codes).
py::object live_code_set(const mq::Call& call) {
    py::object codes = mq::vcall(call.global(MQ_NAME("get_psx_gauge_strip_codes")));
    // The codes must come as an object with a keys method; only its keys are used.
    return mq::steal_or_throw(PySet_New(mq::vcall_method(codes, MQ_NAME("keys")).ptr()));
}

// Fetches, parses, filters and formats in that order. The result is assigned in the last guarded
// step, so an early return or an exception leaves None, and the caller learns the cause from the
// log alone.
py::object get_gauge_strip(const mq::Call& call) {
    py::object result = py::none();
    std::string error;
    bool done = mq::guard(
        [&] {
            module_log.info("Fetching indices snapshot data");
            py::object live = live_code_set(call);  // before the request: no codes, no request
            py::object html = call.global(MQ_NAME("fetch_html"))(call.global(MQ_NAME("INDICES_OVERVIEW_URL")),
                                                                 "timeout"_a = kTimeout, "ttl"_a = kOverviewTtl);
            if (!mq::truth(html)) {
                module_log.error("Failed to fetch indices snapshot data");
                return;
            }
            py::object df = mq::vcall(call.global(MQ_NAME("_parse_gauge_strip_html")), soup_of(call, html));
            if (mq::is_missing_or_empty(df)) {
                module_log.warning("No indices snapshot data parsed");
                return;
            }
            // The mask holds one boolean per row, and indexing with it keeps the page's order.
            // With rows KSE100, ABC, KMI30 and live codes KSE100 and KMI30 it is true, false,
            // true. The match is exact, so case counts here.
            py::object mask = mq::vcall_method(mq::attr(df, MQ_NAME("index")), MQ_NAME("isin"), live);
            df = mq::steal_or_throw(PyObject_GetItem(df.ptr(), mask.ptr()));
            df = mq::vcall(call.global(MQ_NAME("beautify_dataframe")), df);
            module_log.info("Successfully fetched indices snapshot data: " + mq::count_of(df) + " indices");
            result = mq::deliver(call, df, call[0]);
        },
        error);
    if (!done) module_log.error("Error fetching indices snapshot data: " + error);
    return result;
}

// The positions of the text labels equal to `wanted`, or, with `by_upper_case`,
// whose upper case is `wanted`.
std::vector<size_t> positions_of(py::handle labels, py::handle wanted, bool by_upper_case) {
    std::vector<size_t> found;
    size_t position = 0;
    for (py::handle label : labels) {
        if (PyUnicode_Check(label.ptr())) {
            py::object spelling = by_upper_case ? mq::vcall_method(label, MQ_NAME("upper"))
                                                : py::reinterpret_borrow<py::object>(label);
            if (spelling.equal(wanted)) found.push_back(position);
        }
        // Labels that are not text are counted too, so the positions stay valid for iloc.
        ++position;
    }
    return found;
}

const mq::Param kOverview[] = {
    {"index_name", mq::Kind::Text},
    {"format", mq::Kind::Text, mq::text("dataframe")},
};

py::object get_index_overview(const mq::Call& call) {
    // Converted outside the guard because the error line after it needs the name; a failure here
    // reaches the caller.
    std::string name = mq::to_utf8(call[0]);
    py::object result = py::none();
    std::string error;
    bool done = mq::guard(
        [&] {
            // A frame is requested whatever format the caller chose, as the lookup needs index and
            // iloc; the chosen format is applied at the end.
            py::object df = call.global(MQ_NAME("get_gauge_strip"))("format"_a = "dataframe");
            if (mq::is_missing_or_empty(df)) return;
            // The portal spells some codes in mixed case (BKTi), so a label is
            // also matched by its upper case, but only when no label is spelled
            // exactly as asked: a page may show both BKTi and BKTI.
            py::object labels = mq::attr(df, MQ_NAME("index"));
            py::object wanted = py::reinterpret_borrow<py::object>(call[0]);
            std::vector<size_t> found = positions_of(labels, wanted, false);
            // With BKTi alone on the page, "bkti" fails the exact pass and matches here as BKTI.
            // With both BKTi and BKTI, "BKTI" finds one row exactly, while "bkti" finds two.
            if (found.empty()) {
                wanted = mq::vcall_method(call[0], MQ_NAME("upper"));
                found = positions_of(labels, wanted, true);
            }
            if (found.empty()) {
                module_log.warning("Index " + name + " not found in snapshot");
                return;
            }
            // Raised inside the guard, so the caller gets None and the ValueError's text goes to
            // the log.
            if (found.size() > 1)
                mq::raise(PyExc_ValueError,
                          std::to_string(found.size()) + " rows of the snapshot are labelled " + mq::to_utf8(wanted));
            // Taken by position, since the label may be spelled differently from the code asked
            // for.
            py::object row = mq::steal_or_throw(
                PyObject_GetItem(mq::attr(df, MQ_NAME("iloc")).ptr(), py::int_(found[0]).ptr()));
            // A single row comes out of iloc as a Series; to_frame makes it a column and T turns
            // it back into a row, labelled with the portal's own spelling.
            py::object frame = mq::attr(mq::vcall_method(row, MQ_NAME("to_frame")), MQ_NAME("T"));
            result = mq::deliver(call, frame, call[1]);
        },
        error);
    if (!done) module_log.error("Error fetching index overview for " + name + ": " + error);
    return result;
}

// ---------------------------------------------------------------- home-page strip

py::object get_homepage_gauge_strip(const mq::Call& call) {
    py::object result = py::none();
    std::string error;
    bool done = mq::guard(
        [&] {
            module_log.info("Fetching homepage indices snapshot");
            py::object html = call.global(MQ_NAME("fetch_html"))(call.global(MQ_NAME("HOME_URL")),
                                                                 "timeout"_a = kTimeout, "ttl"_a = kHomeTtl);
            if (!mq::truth(html)) {
                module_log.error("Failed to fetch homepage");
                return;
            }
            home_strip::Columns columns;
            for (py::handle item : home_strip::items_of(soup_of(call, html))) {
                std::string failure;
                // An item that fails costs a warning, and the loop goes on with the next.
                if (!mq::guard([&] { columns.add(item); }, failure))
                    module_log.warning("Error parsing index item: " + failure);
            }
            // Covers both a page without items and one whose items all failed.
            if (columns.size() == 0) {
                module_log.warning("No homepage indices data extracted");
                return;
            }
            py::object df = columns.frame(call.global(MQ_NAME("pd")));
            df = mq::vcall(call.global(MQ_NAME("beautify_dataframe")), df);
            module_log.info("Successfully fetched homepage indices snapshot: " + mq::count_of(df) + " indices");
            result = mq::deliver(call, df, call[0]);
        },
        error);
    if (!done) module_log.error("Error fetching homepage indices snapshot: " + error);
    return result;
}

}  // namespace

// Binds the names that the functions look up through their call, then registers the functions. A
// name left out here would show up only when a function asks for it.
PYBIND11_MODULE(gauge_strip, m) {
    m.doc() = "Indices snapshot endpoint of marquel: the indices overview of the PSX data portal "
              "and the strip of top indices on its home page.";
    m.attr("pd") = mq::import("pandas");
    mq::bind_from(m, "typing", {"Optional", "Dict", "Any", "Union"});
    module_log.use_loguru_quietly(m);
    mq::bind_from(m, "marquel.core.fetchers", {"fetch_html"});
    mq::bind_from(m, "marquel.core.utils", {"beautify_dataframe", "get_psx_gauge_strip_codes"});
    mq::bind_from(m, "marquel.endpoints.constants", {"INDICES_OVERVIEW_URL", "HOME_URL"});
    mq::bind_from(m, "marquel.format.record_codec", {"to_json"});
    mq::bind_from(m, "bs4", {"BeautifulSoup"});
    m.attr("re") = mq::import("re");

    mq::def<get_gauge_strip>(
        m, "get_gauge_strip", kFormat,
        "The indices overview: HIGH, LOW, CURRENT, CHANGE and PERCENTAGE_CHANGE of each index, "
        "indexed by INDEX, or records with format=\"json\". Only indices listed live on the "
        "portal's indices page are returned. None when the page cannot be fetched or parsed; "
        "the page is cached for 300 seconds.", mq::Returns::Any, "");
    mq::def<get_index_overview>(
        m, "get_index_overview", kOverview,
        "The overview row of one index (such as \"KSE100\" or \"KMI30\"; the case of the code "
        "does not matter) as a one-row DataFrame, or records with format=\"json\"; None when "
        "the index is not in the snapshot.", mq::Returns::Any, "");
    // get_gauge_strip finds the parser under this registered name, so the two must be changed
    // together.
    mq::def<parse_gauge_strip_html>(
        m, "_parse_gauge_strip_html", kSoup,
        "Parse the indices overview page (a Beautiful Soup document) into a frame indexed by "
        "INDEX, the numbers read from the cells' data-order attributes; None when it holds no "
        "index.", mq::Returns::Any, "");
    mq::def<get_homepage_gauge_strip>(
        m, "get_homepage_gauge_strip", kFormat,
        "The strip of top indices on the portal's home page: VALUE, CHANGE and CHANGE_PERCENT "
        "with the texts they were read from (VALUE_RAW, CHANGE_RAW, CHANGE_PERCENT_RAW) and "
        "DATE, indexed by NAME, or records with format=\"json\". None when the page shows no "
        "index; the page is cached for 60 seconds.", mq::Returns::Any, "");

    // The parser is left out: it takes no format and returns a frame or None.
    for (const char* name : {"get_gauge_strip", "get_index_overview", "get_homepage_gauge_strip"})
        mq::declare_frame_or_records(m, name);
}
