// Top performers endpoint: the most active symbols, the top advancers and the
// top decliners of the portal's performers page, as DataFrames or records.
//
// All three categories read the same page, cached for 30 seconds, through the
// package's page parser. _parse_performers_html and _parse_performers_data are
// a standalone reading of the page (parsed by Beautiful Soup) and of a JSON
// document that the endpoint does not use.
#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/logging.hpp"

#include <pybind11/stl.h>

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;
using namespace py::literals;

namespace {

// Picks one category out of the performers page and delivers it as a frame or as records.
// get_performers checks the category, fetches, parses with the package parser, tidies and
// delivers; the three shortcuts only call it through the module with a fixed category. The local
// HTML parser chooses a table by position and splits change texts such as "1.20 (0.85%)" into two
// numeric columns, while the JSON parser builds its frame from a dictionary. Both rely on the
// Python objects stored in the pointers below, which module initialisation must fill before a
// function is called.
mq::Logger module_log;

// Plain pointers holding references that are not given back, so no destructor touches Python
// objects while the process is shutting down.
PyObject* pandas = nullptr;
PyObject* string_io = nullptr;
PyObject* change_pattern = nullptr;   // ^([+-]?\d+\.?\d*)
PyObject* percent_pattern = nullptr;  // \(([+-]?\d+\.?\d*)%\)

constexpr double kFetchTimeout = 30.0;
constexpr int kPageTtl = 30;

struct Category {
    const char* name;
    const char* key;       // of parse_performers_html's dictionary
    // Zero-based, counted over all tables of the document in page order.
    int table_position;    // of _parse_performers_html
};

// One row ties together the caller's word, the key in the package parser's result and the table's
// place on the page. A new category also needs its word in kValidCategories, which is written out
// by hand for the error text.
constexpr Category kCategories[] = {
    {"active", "top_active", 0},
    {"advancers", "top_advancers", 1},
    {"decliners", "top_decliners", 2},
};
constexpr const char* kValidCategories = "['active', 'advancers', 'decliners']";

const Category* find_category(py::handle name) {
    // The comparison is exact, so "Active" does not match, and it requires a Python string object.
    // The pointer returned refers to the static table and needs no release.
    for (const Category& category : kCategories)
        if (PyUnicode_CompareWithASCIIString(name.ptr(), category.name) == 0) return &category;
    return nullptr;
}

std::string text_of(py::handle value) { return mq::to_utf8(value); }

// Runs body; on an exception of the Exception family, sets its text and
// whether it is a ValueError, and returns false. Others pass.
template <class Body>
bool attempt(Body&& body, std::string& error, bool& value_error) {
    py::object failure;
    // The two output arguments are written only on failure, so callers must give them starting
    // values.
    if (mq::guard(std::forward<Body>(body), failure)) return true;
    value_error = mq::is_error(failure, PyExc_ValueError);
    error = mq::exception_text(failure);
    return false;
}

// ---------------------------------------------------------------- endpoints

const mq::Param kPerformers[] = {
    {"category", mq::Kind::Text, mq::text("active")},
    {"format", mq::Kind::Text, mq::text("dataframe")},
};
const mq::Param kFormat[] = {{"format", mq::Kind::Text, mq::text("dataframe")}};

py::object get_performers(const mq::Call& call) {
    py::handle category = call[0];
    std::string name = text_of(category);
    py::object result = py::none();
    std::string error;
    bool value_error = false;
    bool done = attempt(
        [&] {
            // Checked before the fetch, so an unknown category costs no request. The exception
            // raised here does not reach the caller: the surrounding attempt catches it, and it
            // ends as a log line and None.
            const Category* chosen = find_category(category);
            if (!chosen)
                mq::raise(PyExc_ValueError, "Invalid category: " + name + ". Use one of: " + kValidCategories);
            module_log.info("Fetching top performers data for category: " + name);
            py::object html = call.global(MQ_NAME("fetch_html"))(
                call.global(MQ_NAME("PERFORMERS_URL")), "timeout"_a = kFetchTimeout, "ttl"_a = kPageTtl);
            py::object parsed = mq::vcall(call.global(MQ_NAME("parse_performers_html")), html);
            // Serves as the default of the dictionary lookup, so a page that yields no entry for
            // the category takes the warning branch below and does not fail on a missing key.
            py::object empty = mq::vcall(py::handle(pandas).attr("DataFrame"));
            py::object df = mq::vcall_method(parsed, MQ_NAME("get"), py::str(chosen->key), empty);
            if (mq::is_missing_or_empty(df)) {
                module_log.warning("No performers data parsed for category " + name);
                return;
            }
            df = mq::vcall(call.global(MQ_NAME("beautify_dataframe")), df);
            module_log.info("Successfully fetched performers data for " + name + ": " + mq::count_of(df) + " stocks");
            result = mq::deliver(call, df, call[1]);
        },
        error, value_error);
    // The kind of exception decides only the wording of the log line; the caller gets None both
    // ways.
    if (!done) {
        if (value_error)
            module_log.error("Invalid category " + name + ": " + error);
        else
            module_log.error("Error fetching performers data for " + name + ": " + error);
        return py::none();
    }
    return result;
}

// A string literal cannot be a template argument, but the address of a static array can, which is
// why each word below sits in an array of one element. Each instantiation is a separate function
// with the plain signature mq::def takes, and passes its format argument on.
template <const char* const* Name>
py::object get_category(const mq::Call& call) {
    return mq::vcall(call.global(MQ_NAME("get_performers")), py::str(*Name), call[0]);
}

constexpr const char* const kAdvancers[] = {"advancers"};
constexpr const char* const kDecliners[] = {"decliners"};
constexpr const char* const kActive[] = {"active"};

// ---------------------------------------------------------------- change cells

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The end of [+-]?\d+\.?\d* starting at `at`, or npos.
size_t number_end(std::string_view text, size_t at) {
    // The sign is optional. From position 0, "+1.25 (2%)" ends at 5 and "7." ends at 2, while "+"
    // alone gives npos.
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    size_t digits_start = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    // At least one digit must stand before the point, so ".5" is not a number here, just as in the
    // pattern.
    if (at == digits_start) return std::string_view::npos;
    if (at < text.size() && text[at] == '.') ++at;
    while (at < text.size() && is_digit(text[at])) ++at;
    return at;
}

// float() of a matched number text.
double to_double(std::string_view number) {
    bool negative = !number.empty() && number[0] == '-';
    // std::from_chars does not accept a leading plus sign, so the sign is taken off here and a
    // minus is applied at the end: "-0.75" is read as 0.75 and returned as -0.75.
    if (!number.empty() && (number[0] == '-' || number[0] == '+')) number.remove_prefix(1);
    double value = 0.0;
    std::from_chars(number.data(), number.data() + number.size(), value);
    return negative ? -value : value;
}

// Both parts start at zero, so a part that is not found in the text counts as no change.
struct ChangeCell {
    double change = 0.0;
    double percent = 0.0;
};

// The two patterns searched in an ASCII change text: the change at its start
// and the first "(<number>%)" anywhere. The number part cannot take in "%",
// so its longest match is the only one that can be followed by "%)".
void read_ascii_change(std::string_view text, ChangeCell& cell) {
    // Traced on "-2.10 (-1.35%)": the first number ends at 5, giving -2.1. The bracket is at 6,
    // the number after it ends at 12 where "%)" follows, and the five characters from 7 give
    // -1.35.
    size_t end = number_end(text, 0);
    if (end != std::string_view::npos) cell.change = to_double(text.substr(0, end));
    // A bracket that does not hold a percentage is passed over and the search resumes after it, so
    // "1.5 (new) (2%)" still gives 2.
    for (size_t open = text.find('('); open != std::string_view::npos; open = text.find('(', open + 1)) {
        size_t stop = number_end(text, open + 1);
        // number_end returns at most the text's length, so the comparison stays in range; a text
        // that stops short of "%)" simply compares unequal.
        if (stop != std::string_view::npos && text.compare(stop, 2, "%)") == 0) {
            cell.percent = to_double(text.substr(open + 1, stop - open - 1));
            return;
        }
    }
}

// The same with the compiled patterns, for text that is not ASCII (\d takes
// every Unicode digit).
void read_unicode_change(py::handle text, ChangeCell& cell) {
    // Python's float is used because it understands the non-ASCII digits that \d can match, which
    // std::from_chars does not.
    py::handle builtins_float = reinterpret_cast<PyObject*>(&PyFloat_Type);
    py::object match = mq::vcall_method(change_pattern, MQ_NAME("search"), text);
    if (!match.is_none())
        cell.change = mq::vcall(builtins_float, mq::vcall_method(match, MQ_NAME("group"), py::int_(1))).cast<double>();
    match = mq::vcall_method(percent_pattern, MQ_NAME("search"), text);
    if (!match.is_none())
        cell.percent = mq::vcall(builtins_float, mq::vcall_method(match, MQ_NAME("group"), py::int_(1))).cast<double>();
}

// Expects text already stripped. The word "nan" is listed because a missing float reads that way
// once turned into text; such a cell keeps zero for both parts and logs no warning.
bool is_no_value(py::handle stripped) {
    py::object lowered = mq::vcall_method(stripped, MQ_NAME("lower"));
    for (const char* word : {"", "nan", "none", "n/a"})
        if (mq::is_text(lowered, word)) return true;
    return false;
}

// Splits CHANGE into CHANGE and %CHANGE, through the temporary CHANGE_ORIG.
void split_change(py::handle df) {
    py::handle pd = pandas;
    // The text must be saved first, because the next lines overwrite CHANGE. The caller drops this
    // temporary column afterwards.
    mq::set_column(df, MQ_NAME("CHANGE_ORIG"), mq::column(df, MQ_NAME("CHANGE")).attr("astype")(py::str("str")));
    mq::set_column(df, MQ_NAME("CHANGE"), py::float_(0.0));
    // A percentage column the page may already have is replaced here; from now on the figures come
    // from the bracketed part of CHANGE.
    mq::set_column(df, MQ_NAME("%CHANGE"), py::float_(0.0));
    py::list texts = mq::column(df, MQ_NAME("CHANGE_ORIG")).attr("tolist")();
    // One slot per row, so a row that cannot be read keeps its place and the values stay in step
    // with the frame.
    std::vector<double> changes(texts.size(), 0.0), percents(texts.size(), 0.0);
    for (size_t row = 0; row < texts.size(); ++row) {
        py::object text = mq::vcall_method(texts[row], MQ_NAME("strip"));
        ChangeCell cell;
        std::string error;
        // Guarded row by row, so a bad cell costs a warning and not the table. If the change was
        // read before the percentage failed, the change is kept.
        bool read = mq::guard(
            [&] {
                if (is_no_value(text)) return;
                // ASCII text, which the hand-written reader covers fully, avoids the calls into
                // Python's pattern matching; other text needs the patterns for its digits.
                if (PyUnicode_Check(text.ptr()) && PyUnicode_IS_ASCII(text.ptr()))
                    read_ascii_change(mq::to_utf8(text), cell);
                else
                    read_unicode_change(text, cell);
            },
            error);
        if (!read)
            module_log.warning("Error parsing change value '" + mq::to_utf8(text) + "': " + error);
        changes[row] = cell.change;
        percents[row] = cell.percent;
    }
    py::object index = mq::attr(df, MQ_NAME("index"));
    // pandas aligns an assigned Series by label, so it is given the frame's own index. With a
    // default index, rows labelled differently would receive NaN.
    mq::set_column(df, MQ_NAME("CHANGE"), pd.attr("Series")(py::cast(changes), "index"_a = index, "dtype"_a = "float64"));
    mq::set_column(df, MQ_NAME("%CHANGE"), pd.attr("Series")(py::cast(percents), "index"_a = index, "dtype"_a = "float64"));
}

py::object to_numeric(py::handle values) {
    return py::handle(pandas).attr("to_numeric")(values, "errors"_a = "coerce");
}

// Drops the marker rows and the rows without a price.
py::object drop_rows_without_company(py::object df) {
    py::list markers = mq::text_list({"XD", "EX", "XR", "XRD", "EXD", "NC"});
    // The labels are taken from the index, so SYMBOL must already have been moved there. The whole
    // label is compared after trimming and upper-casing: " xd " is dropped, "ABCXD" stays.
    py::object labels = mq::attr(df, MQ_NAME("index")).attr("astype")(py::str("str")).attr("str").attr("strip")();
    py::object is_marker = labels.attr("str").attr("upper")().attr("isin")(markers);
    py::object keep = is_marker.attr("__invert__")();
    // The price mask is turned into a plain array so that the two masks combine by position and
    // not by label. Without a PRICE column no row counts as priced, and the result has no rows.
    if (mq::has_column(df, MQ_NAME("PRICE")))
        keep = keep & mq::column(df, MQ_NAME("PRICE")).attr("notna")().attr("to_numpy")();
    else
        keep = keep & py::bool_(false);
    // The copy makes the selection a frame of its own, so the column assignments that follow do
    // not act on a slice of the old one.
    return mq::steal_or_throw(PyObject_GetItem(df.ptr(), keep.ptr())).attr("copy")();
}

const mq::Param kHtmlParser[] = {{"soup"}, {"category", mq::Kind::Text}};

py::object parse_performers_html_local(const mq::Call& call) {
    py::object result = py::none();
    std::string error;
    bool parsed = mq::guard(
        [&] {
            py::handle pd = pandas;
            std::string name = text_of(call[1]);
            py::object tables = mq::vcall_method(call[0], MQ_NAME("find_all"), MQ_NAME("table"));
            size_t count = py::len(tables);
            if (count == 0) {
                module_log.warning("No tables found in performers HTML");
                return;
            }
            const Category* category = find_category(call[1]);
            // A word that find_category does not know reads the table at position 1, the
            // advancers' one; unlike get_performers, this parser raises no error for it.
            size_t position = category ? category->table_position : 1;
            // Position 2 needs at least three tables; a shorter page ends here with a warning,
            // before the lookup could raise.
            if (position >= count) {
                module_log.warning("Table index " + std::to_string(position) + " not found for category " + name);
                return;
            }
            py::object table = tables[py::int_(position)];
            py::object stream = mq::vcall(string_io, py::str(table));
            py::list frames = pd.attr("read_html")(stream);
            if (frames.empty()) {
                module_log.warning("No data extracted from performers table");
                return;
            }
            py::object df = frames[0];
            if (mq::is_empty(df)) {
                module_log.warning("Empty DataFrame extracted from performers table");
                return;
            }
            mq::strip_upper_headings(df);

            // The split has to precede the conversion below, as a text like "1.20 (0.85%)" would
            // be coerced to NaN and filled with zero.
            if (mq::has_column(df, MQ_NAME("CHANGE"))) {
                split_change(df);
                df = df.attr("drop")("columns"_a = "CHANGE_ORIG");
            }
            // Matters for a table with its own percentage column and no CHANGE, where "3.5%"
            // becomes 3.5; after a split the column already holds numbers.
            if (mq::has_column(df, MQ_NAME("%CHANGE"))) {
                py::object text = mq::without_characters(df, MQ_NAME("%CHANGE"), {"%"}).attr("str").attr("strip")();
                mq::set_column(df, MQ_NAME("%CHANGE"), to_numeric(text));
            }
            // Must come before the filter, which looks for the marker words in the index.
            if (mq::has_column(df, MQ_NAME("SYMBOL"))) df = df.attr("set_index")("SYMBOL");
            std::string ignored;  // a filter that fails leaves the rows as they are
            // The frame is reassigned only if the filter succeeds, and the filter returns a new
            // frame, so a failure part way leaves nothing half removed.
            mq::guard([&] { df = drop_rows_without_company(df); }, ignored);

            // Missing values are filled only now, after the filter. Filled earlier, a missing
            // price would read 0.0, pass the test for a present price and keep its row.
            for (const char* label : {"PRICE", "CHANGE", "%CHANGE"}) {
                py::str column(label);
                if (!mq::has_column(df, column))
                    mq::set_column(df, column, py::float_(0.0));
                else
                    mq::set_column(df, column, to_numeric(mq::column(df, column)).attr("fillna")(0.0));
            }
            // Volumes carry thousands separators, so "1,234,500" is cleaned to 1234500 first; an
            // unreadable volume becomes 0.
            if (!mq::has_column(df, MQ_NAME("VOLUME")))
                mq::set_column(df, MQ_NAME("VOLUME"), py::int_(0));
            else
                mq::set_column(df, MQ_NAME("VOLUME"),
                               to_numeric(mq::without_characters(df, MQ_NAME("VOLUME"), {",", " "})).attr("fillna")(0));
            module_log.info("Successfully parsed performers HTML for " + name + ": " + mq::count_of(df) + " stocks");
            result = df;
        },
        error);
    if (!parsed) module_log.error("Error parsing performers HTML: " + error);
    return result;
}

const mq::Param kDataParser[] = {{"data", mq::Kind::Dict, {}, "Dict[str, Any]"},
                                 {"category", mq::Kind::Text}};

py::object parse_performers_data(const mq::Call& call) {
    py::object result = py::none();
    std::string error;
    bool parsed = mq::guard(
        [&] {
            py::handle category = call[1];
            py::object value = mq::data_entry(call[0]);
            if (!value) {
                module_log.warning("No 'data' key found in performers response");
                return;
            }
            // Accepts two shapes of "data": a dictionary keyed by category, as in {"active":
            // [...]}, is narrowed to the asked category, and anything else goes to the frame
            // whole, including a dictionary without that key.
            if (PyDict_Check(value.ptr()) && mq::contains(value, category))
                value = mq::steal_or_throw(PyObject_GetItem(value.ptr(), category.ptr()));
            py::object df = mq::vcall(py::handle(pandas).attr("DataFrame"), value);
            // Adding what is missing first lets set_index below find SYMBOL even when the rows
            // have none.
            py::list missing = mq::missing_columns(df, {"SYMBOL", "PRICE", "CHANGE", "VOLUME"});
            if (!missing.empty()) {
                module_log.warning("Missing columns in performers data: " + mq::to_utf8(py::repr(missing)));
                mq::add_empty_columns(df, missing);
            }
            // Written after the frame is complete, so each row carries the category as the caller
            // spelled it.
            mq::set_column(df, MQ_NAME("CATEGORY"), category);
            result = df.attr("set_index")("SYMBOL");
        },
        error);
    if (!parsed) module_log.error("Error parsing performers data: " + error);
    return result;
}

}  // namespace

PYBIND11_MODULE(performers, m) {
    m.doc() = "Top performers endpoint of marquel: the most active, advancing and declining "
              "symbols of the PSX data portal.";
    // The pointer keeps its own reference for the C++ code, while the module attribute holds
    // another, so rebinding pd from Python does not change what the parsers here use.
    pandas = mq::import("pandas").release().ptr();
    m.attr("pd") = py::handle(pandas);
    mq::bind_from(m, "typing", {"Any", "Dict", "Optional", "Union"});
    string_io = py::object(mq::import("io").attr("StringIO")).release().ptr();
    py::object re = mq::import("re");
    // Both patterns must accept the same form of number as number_end, or ASCII and non-ASCII
    // cells would be read by different rules.
    change_pattern = py::object(re.attr("compile")("^([+-]?\\d+\\.?\\d*)")).release().ptr();
    percent_pattern = py::object(re.attr("compile")("\\(([+-]?\\d+\\.?\\d*)%\\)")).release().ptr();
    module_log.use_loguru(m);
    mq::bind_from(m, "marquel.core.fetchers", {"fetch_html", "fetch_json"});
    mq::bind_from(m, "marquel.core.parsers", {"parse_performers_html", "parse_performers_json"});
    mq::bind_from(m, "marquel.endpoints.constants", {"PERFORMERS_URL"});
    mq::bind_from(m, "marquel.core.utils", {"beautify_dataframe"});
    mq::bind_from(m, "marquel.format.record_codec", {"to_json"});

    mq::def<get_performers>(
        m, "get_performers", kPerformers,
        "Top performers of one category: \"active\" (most active), \"advancers\" (top gainers) "
        "or \"decliners\" (top losers), as a DataFrame indexed by SYMBOL with PRICE, CHANGE, "
        "%CHANGE and VOLUME, or records with format=\"json\"; None for another category or when "
        "nothing can be fetched or parsed. The page is cached for 30 seconds.",
        mq::Returns::Any, mq::kFrameOrRecords);
    // The Python name speaks of gainers while the category word is "advancers"; the same holds for
    // losers and "decliners".
    mq::def<get_category<kAdvancers>>(m, "get_top_gainers", kFormat,
                                      "get_performers(\"advancers\", format): the top gainers.",
                                      mq::Returns::Any, mq::kFrameOrRecords);
    mq::def<get_category<kDecliners>>(m, "get_top_losers", kFormat,
                                      "get_performers(\"decliners\", format): the top losers.",
                                      mq::Returns::Any, mq::kFrameOrRecords);
    mq::def<get_category<kActive>>(m, "get_most_active", kFormat,
                                   "get_performers(\"active\", format): the most active symbols.",
                                   mq::Returns::Any, mq::kFrameOrRecords);
    // Registered with a leading underscore so that parse_performers_html goes on naming the
    // package parser that get_performers looks up.
    mq::def<parse_performers_html_local>(
        m, "_parse_performers_html", kHtmlParser,
        "Parse one category's table of the performers page (a Beautiful Soup document) into a "
        "frame with numeric PRICE, CHANGE, %CHANGE and VOLUME; None on failure.",
        mq::Returns::Any, "Optional[pd.DataFrame]");
    mq::def<parse_performers_data>(
        m, "_parse_performers_data", kDataParser,
        "Parse a performers JSON document {\"data\": ...} for one category into a frame "
        "indexed by SYMBOL; None on failure.",
        mq::Returns::Any, "Optional[pd.DataFrame]");

    for (const char* name : {"get_performers", "get_top_gainers", "get_top_losers", "get_most_active"})
        mq::declare_frame_or_records(m, name);
}
