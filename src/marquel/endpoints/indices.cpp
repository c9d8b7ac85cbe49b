// Index constituents endpoint: the constituents of one index, or of every
// index live on the portal, as DataFrames or records.
//
// Which codes are accepted is never fixed here: each call asks
// get_psx_gauge_strip_codes() for the codes live at that moment and refuses
// any other code without a request. A live code's page is read through the
// shared access layer (30-second time-out, cached for 300 seconds) and parsed
// by the package's constituents parser. _parse_basket_roll_html and
// _parse_basket_roll_data are standalone parsers that the endpoints do not use.
#include "support/declarations.hpp"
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

// Answers each request by passing a code through a chain of Python helpers: live codes, page
// address, fetch, parse, tidy, and delivery in the asked format. The helpers are looked up with
// call.global at call time, so the names bound in PYBIND11_MODULE must match those spellings.
// get_all_indices goes through the module's get_index in the same way, once per live code. Errors
// caught in the guarded bodies are logged and leave None, or a dictionary with the entries stored
// so far. The underscore parsers turn a soup document or a JSON dictionary into a frame without
// fetching anything.
mq::Logger module_log;

constexpr double kTimeout = 30.0;
constexpr int kPageTtl = 300;

// ---------------------------------------------------------------- endpoints

const mq::Param kIndex[] = {
    {"index_name", mq::Kind::Text, mq::text("KSE100")},
    {"format", mq::Kind::Text, mq::text("dataframe")},
};

py::object get_index(const mq::Call& call) {
    // The code is turned into text for the log outside the guard, while everything that can end in
    // None happens inside it. The result starts as None and is replaced only by the last step, so
    // an early return or a caught error needs no clean-up.
    py::handle code = call[0];
    std::string name = mq::to_utf8(code);
    py::object result = py::none();
    std::string error;
    bool done = mq::guard(
        [&] {
            py::object live = mq::vcall(call.global(MQ_NAME("get_psx_gauge_strip_codes")));
            // The caller's text is compared as it stands: "kse100" is refused when the live key is
            // "KSE100". The test has to come before the address is built, or an unknown code would
            // cost a request.
            if (!mq::contains(mq::vcall_method(live, MQ_NAME("keys")), code)) {
                module_log.warning("Index " + name + " not in PSX indices snapshot.");
                return;
            }
            module_log.info("Fetching index constituents data for " + name);
            py::object url = mq::vcall(call.global(MQ_NAME("get_index_url")), code);
            py::object html = call.global(MQ_NAME("fetch_html"))(url, "timeout"_a = kTimeout, "ttl"_a = kPageTtl);
            // This is the parser bound from marquel.core.parsers, not the C++ function of the same
            // name below, which Python sees only with a leading underscore.
            py::object df = mq::vcall(call.global(MQ_NAME("parse_basket_roll_html")), html);
            // A parser that gives None and one that gives an empty frame are treated alike, so the
            // tidying step and the delivery work on a frame that has content.
            if (mq::is_missing_or_empty(df)) {
                module_log.warning("No index data parsed for " + name);
                return;
            }
            df = mq::vcall(call.global(MQ_NAME("beautify_dataframe")), df);
            module_log.info("Successfully fetched index constituents data for " + name + ": " + mq::count_of(df) +
                            " constituents");
            // Assigned last, so an exception while converting to the asked format still leaves
            // None and no half-finished value.
            result = mq::deliver(call, df, call[1]);
        },
        error);
    if (!done) module_log.error("Error fetching index constituents data for " + name + ": " + error);
    return result;
}

const mq::Param kAllIndices[] = {{"format", mq::Kind::Text, mq::text("dataframe")}};

py::object get_all_indices(const mq::Call& call) {
    // The dictionary lives outside the guard so that entries already stored survive an error that
    // ends the loop.
    py::dict result;
    std::string error;
    bool done = mq::guard(
        [&] {
            py::object live = mq::vcall(call.global(MQ_NAME("get_psx_gauge_strip_codes")));
            // Each get_index call reads the live codes again, so ten codes mean eleven reads of
            // the snapshot. A code that drops out between this read and its own lookup gets None
            // like any refused code.
            for (py::handle code : mq::vcall_method(live, MQ_NAME("keys"))) {
                py::object value = py::none();
                std::string failure;
                // get_index already turns its ordinary failures into None. This inner guard holds
                // back whatever still escapes it, so one code's error costs that entry and the
                // loop goes on.
                if (!mq::guard([&] { value = mq::vcall(call.global(MQ_NAME("get_index")), code, call[0]); },
                               failure)) {
                    module_log.error("Error fetching data for " + mq::to_utf8(code) + ": " + failure);
                    value = py::none();
                }
                result[code] = value;
            }
        },
        error);
    // Reached when the live codes cannot be read or walked. The caller still gets a dictionary,
    // possibly empty, and not None.
    if (!done) module_log.error("Error fetching list of indices: " + error);
    return std::move(result);
}

// ---------------------------------------------------------------- standalone parsers

struct NumericColumn {
    // The label must be spelled as heading_map leaves it, since the table is consulted after the
    // renaming.
    const char* label;
    std::initializer_list<const char*> removed;  // characters dropped before the conversion
    // Chooses the type of the fill value only; it does not round or convert the numbers that were
    // read.
    bool whole;                                 // filled with 0 rather than 0.0
};

// Serves both as the conversion list and as the set of columns a parsed frame is sure to have,
// because a label the page lacks is added with its fill value. Adding an entry here therefore adds
// a column to each result.
const NumericColumn kNumericColumns[] = {
    {"LDCP", {}, false},
    {"CURRENT", {}, false},
    {"CHANGE", {}, false},
    {"%CHANGE", {"%", " "}, false},
    {"IDX_WTG", {"%", " "}, false},
    {"IDX_POINT", {}, false},
    {"VOLUME", {",", " "}, true},
    {"FREE_FLOAT", {",", " "}, true},
    {"MARKET_CAP", {",", " "}, false},
};

// The frame's names for the page's headings (upper-cased and stripped); the
// percentage change in any of the spellings the portal's pages use.
py::dict heading_map(py::handle df) {
    py::dict mapping;
    // The percentage heading is matched by a test and not by a fixed key, so the frame's own label
    // becomes the key to rename. Labels that are not text are passed over, as the conversion needs
    // a string.
    for (py::handle label : mq::attr(df, MQ_NAME("columns")))
        if (PyUnicode_Check(label.ptr()) && page_tables::is_percent_change(mq::to_utf8(label)))
            mapping[label] = "%CHANGE";
    // These keys go in whether or not the page has them, because pandas' rename ignores keys that
    // match no column. Two page layouts lead to the same names: "IDX WTG (%)" and "WEIGHT (%)"
    // both become IDX_WTG.
    for (auto [from, to] : {std::pair{"IDX WTG (%)", "IDX_WTG"},
                            {"IDX POINT", "IDX_POINT"}, {"FREEFLOAT (M)", "FREE_FLOAT"},
                            {"MARKET CAP (M)", "MARKET_CAP"}, {"WEIGHT (%)", "IDX_WTG"},
                            {"CONTRIBUTION", "IDX_POINT"}})
        mapping[from] = to;
    return mapping;
}

// The symbols of the table's rows after the first, read from each row's first
// cell ("" for a row without one).
py::list row_symbols(py::handle table) {
    py::object parse_symbol = mq::attr(mq::import("marquel.core.code_reader"), MQ_NAME("parse_symbol_from_td"));
    std::vector<py::object> rows = mq::held_items(mq::vcall_method(table, MQ_NAME("find_all"), MQ_NAME("tr")));
    py::list symbols;
    // Row 0 is taken to be the heading row. A table with one heading row and 30 rows below it
    // gives 30 symbols, the length the caller compares with the frame.
    for (size_t i = 1; i < rows.size(); ++i) {
        // A row without a data cell still gets an entry, so that later symbols keep the position
        // of their own row.
        py::object cell = mq::vcall_method(rows[i], MQ_NAME("find"), MQ_NAME("td"));
        if (cell.is_none())
            symbols.append(py::str(""));
        else
            symbols.append(mq::vcall(parse_symbol, cell)[py::str("symbol")]);
    }
    return symbols;
}

// The SYMBOL column as read, without a trailing status tag, stripped and upper-cased.
py::object cleaned_symbols(py::handle df) {
    py::object text = mq::column(df, MQ_NAME("SYMBOL")).attr("astype")(py::str("str")).attr("str");
    // The tag is matched at the end of the text in either case, and stripping follows because a
    // space may be left behind: "abc XD" becomes "abc ", then "abc", then "ABC".
    py::object untagged = text.attr("replace")("(XD|XR|NC|DC)$", "", "regex"_a = true, "case"_a = false);
    return untagged.attr("str").attr("strip")().attr("str").attr("upper")();
}

void convert_numeric_columns(py::handle df, py::handle pd) {
    py::object to_numeric = mq::attr(pd, MQ_NAME("to_numeric"));
    // First of two passes, both changing the frame in place: this one turns text into numbers and
    // leaves NaN where it cannot. A VOLUME of "1,200" loses its comma and becomes 1200, while "-"
    // becomes NaN and is filled with 0 by the second pass.
    for (const NumericColumn& numeric : kNumericColumns) {
        py::str label(numeric.label);
        if (!mq::has_column(df, label)) continue;
        py::object values = numeric.removed.size() ? mq::without_characters(df, label, numeric.removed)
                                                   : mq::column(df, label);
        // Coercing gives NaN for an unreadable cell; without it one such cell would raise and lose
        // the whole table.
        mq::set_column(df, label, to_numeric(values, "errors"_a = "coerce"));
    }
    for (const NumericColumn& numeric : kNumericColumns) {
        py::str label(numeric.label);
        // An added whole column holds integers. A column that had NaN is already floating point
        // and stays so after being filled with integer 0.
        py::object fill = numeric.whole ? py::object(py::int_(0)) : py::object(py::float_(0.0));
        if (mq::has_column(df, label))
            mq::set_column(df, label, mq::vcall_method(mq::column(df, label), MQ_NAME("fillna"), fill));
        else
            mq::set_column(df, label, fill);
    }
}

const mq::Param kParseHtml[] = {{"soup"}, {"index_name", mq::Kind::Text}};

py::object parse_basket_roll_html(const mq::Call& call) {
    py::object result = py::none();
    std::string error;
    bool parsed = mq::guard(
        [&] {
            std::vector<py::object> tables =
                mq::held_items(mq::vcall_method(call[0], MQ_NAME("find_all"), MQ_NAME("table")));
            // With find_all on the whole document, tables come in page order and only the first is
            // read; any others are ignored.
            if (tables.empty()) {
                module_log.warning("No tables found in index constituents HTML");
                return;
            }
            py::object table = tables[0];
            py::object pd = mq::import("pandas");
            // The table is written back to markup and wrapped in a stream, so that read_html gets
            // a file-like object holding this one table and not the whole page.
            py::object stream = mq::vcall(mq::attr(mq::import("io"), MQ_NAME("StringIO")), py::str(table));
            py::list frames = mq::vcall_method(pd, MQ_NAME("read_html"), stream);
            if (frames.empty()) {
                module_log.warning("No data extracted from index constituents table");
                return;
            }
            py::object df = frames[0];
            if (mq::is_empty(df)) {
                module_log.warning("Empty DataFrame extracted from index constituents table");
                return;
            }
            // Headings must be normalised before the renaming, because heading_map's keys and the
            // column lookups below are upper-case.
            mq::strip_upper_headings(df);
            df = df.attr("rename")("columns"_a = heading_map(df));
            if (mq::has_column(df, MQ_NAME("SYMBOL"))) {
                py::list symbols = row_symbols(table);
                // The symbols read from the cells are trusted only if they match the frame row for
                // row. With 31 frame rows and 30 symbols there is no telling which row lacks one,
                // so the text pandas read is cleaned instead.
                if (!symbols.empty() && symbols.size() == py::len(df))
                    mq::set_column(df, MQ_NAME("SYMBOL"), symbols);
                else
                    mq::set_column(df, MQ_NAME("SYMBOL"), cleaned_symbols(df));
                // Comes after the symbols are set, since SYMBOL stops being a column here. A table
                // without that heading keeps its default index and still goes on to the numeric
                // conversion.
                df = mq::vcall_method(df, MQ_NAME("set_index"), MQ_NAME("SYMBOL"));
            }
            convert_numeric_columns(df, pd);
            module_log.info("Successfully parsed index constituents HTML for " + mq::to_utf8(call[1]) + ": " +
                            mq::count_of(df) + " stocks");
            result = df;
        },
        error);
    if (!parsed) module_log.error("Error parsing index constituents HTML: " + error);
    return result;
}

const mq::Param kParseData[] = {{"data", mq::Kind::Dict, {}, "Dict[str, Any]"},
                                {"index_name", mq::Kind::Text}};

py::object parse_basket_roll_data(const mq::Call& call) {
    py::object result = py::none();
    std::string error;
    bool parsed = mq::guard(
        [&] {
            py::object rows = mq::data_entry(call[0]);
            // This tests for a null handle, which is how a missing entry is signalled, and not for
            // Python's None.
            if (!rows) {
                module_log.warning("No 'data' key found in index constituents response");
                return;
            }
            py::object df = mq::vcall(mq::attr(call.global(MQ_NAME("pd")), MQ_NAME("DataFrame")), rows);
            // The single name is spread over all rows. It is set before the check for missing
            // columns, so INDEX_NAME is not reported as one of them.
            mq::set_column(df, MQ_NAME("INDEX_NAME"), call[1]);
            py::list missing = mq::missing_columns(df, {"SYMBOL", "INDEX_NAME", "WEIGHT", "CONTRIBUTION"});
            if (!missing.empty()) {
                module_log.warning("Missing columns in index data: " + mq::to_utf8(py::repr(missing)));
                mq::add_empty_columns(df, missing);
            }
            // Relies on the step above having added SYMBOL when the rows lacked it.
            if (mq::has_column(df, MQ_NAME("SYMBOL"))) df = mq::vcall_method(df, MQ_NAME("set_index"), MQ_NAME("SYMBOL"));
            result = df;
        },
        error);
    if (!parsed) module_log.error("Error parsing index constituents data: " + error);
    return result;
}

}  // namespace

PYBIND11_MODULE(indices, m) {
    m.doc() = "Index constituents endpoint of marquel: the constituents of one live PSX index, "
              "or of every live index.";
    // Needed at run time too: parse_basket_roll_data finds pandas through this attribute.
    m.attr("pd") = mq::import("pandas");
    mq::bind_from(m, "typing", {"Optional", "Dict", "Any", "Union"});
    module_log.use_loguru_quietly(m);
    mq::bind_from(m, "marquel.core.fetchers", {"fetch_html", "fetch_json"});
    mq::bind_from(m, "marquel.core.parsers", {"parse_basket_roll_html"});
    mq::bind_from(m, "marquel.endpoints.constants", {"get_index_url"});
    mq::bind_from(m, "marquel.core.utils", {"beautify_dataframe", "get_psx_gauge_strip_codes"});
    mq::bind_from(m, "marquel.format.record_codec", {"to_json"});

    mq::def<get_index>(
        m, "get_index", kIndex,
        "The constituents of one index (such as \"KSE100\" or \"KMI30\") as a DataFrame indexed "
        "by SYMBOL, or records with format=\"json\".\n\n"
        "The index must exist in the current PSX snapshot: the code is checked, case and all, "
        "against the codes live on the portal at the moment of the call; no hard-coded list of "
        "codes is used. None for a code that is not live or when nothing can be fetched or "
        "parsed. The page is cached for 300 seconds.", mq::Returns::Any, "");
    mq::def<get_all_indices>(
        m, "get_all_indices", kAllIndices,
        "{code: get_index(code, format)} for every index live on the portal, in the portal's "
        "order; None under a code whose lookup failed.", mq::Returns::Any, "");
    // The leading underscore keeps this apart from the package parser bound above as
    // parse_basket_roll_html; under the same name it would take that parser's place in get_index.
    mq::def<parse_basket_roll_html>(
        m, "_parse_basket_roll_html", kParseHtml,
        "Parse the first table of a constituents page (a Beautiful Soup document) into a frame "
        "indexed by SYMBOL with numeric LDCP, CURRENT, CHANGE, %CHANGE, IDX_WTG, IDX_POINT, "
        "VOLUME, FREE_FLOAT and MARKET_CAP (missing values and columns filled with 0); None on "
        "failure.", mq::Returns::Any, "");
    mq::def<parse_basket_roll_data>(
        m, "_parse_basket_roll_data", kParseData,
        "Parse a constituents JSON document {\"data\": rows} into a frame indexed by SYMBOL with "
        "INDEX_NAME set to index_name (SYMBOL, WEIGHT and CONTRIBUTION added empty when "
        "missing); None when there is no \"data\" entry or on failure.", mq::Returns::Any, "");

    mq::declare_frame_or_records(m, "get_index");
    mq::declare_stub_results(m, "get_all_indices", "format",
                             {{"dataframe", "Dict[str, Optional[pd.DataFrame]]"},
                              {"json", "Dict[str, Optional[List[Dict[str, Any]]]]"},
                              {nullptr, "Dict[str, Optional[pd.DataFrame]]"}});
}
