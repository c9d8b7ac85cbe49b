// Detailed index snapshot endpoint: comprehensive index data from the PSX
// main page, with the detailed stats, the price information and all available
// metrics of one index, and of several indices side by side.
//
// get_gauge_depth sends its own GET of the portal's main page with the
// browser header set and a 15-second time-out, outside the shared session,
// throttle and cache (mq::browser_get: the body read within the library's
// size cap, the time-out a deadline for the whole response), and reads the
// detail panel of one index into a frame indexed by METRIC with the columns
// VALUE, LOW, HIGH and CURRENT.
#include "support/bounded_response.hpp"
#include "support/browser_get.hpp"
#include "support/declarations.hpp"
#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/logging.hpp"

#include "marquel/core/parsing/index_panels.hpp"
#include "marquel/core/parsing/soup_view.hpp"

#include <string>

namespace py = pybind11;
using namespace py::literals;

namespace {

// Reads index figures by scraping one HTML panel into a dictionary and turning that into a metric
// table. get_gauge_depth runs the whole chain for one code: fetch, parse, find the panel, extract,
// build the frame, deliver. The two multi-index endpoints call get_gauge_depth once per code and
// stack or pivot its frames, so each code costs its own page fetch. The steps find each other and
// pandas as names in the Python module, which the module's initialisation must have bound.
// Failures inside the guards end as a log line and None or an empty dictionary.
mq::Logger module_log;

// In seconds, and counted per fetch: the five-code sweep fetches one page after another, so it can
// wait about 5 x 15 = 75 seconds in the worst case.
constexpr long kTimeout = 15;

// ---------------------------------------------------------------- panel dictionary

const mq::Param kExtractIndexData[] = {{"panel"}, {"index_name", mq::Kind::Text}};

// Fills the dictionary in reading order, which Python keeps as the key order. A failure discards
// what was gathered so far and gives a fresh empty dictionary, which panel_frame recognises by its
// being false.
py::object extract_index_data(const mq::Call& call) {
    py::handle panel = call[0];
    py::dict data;
    // Set before anything is read, so a successful extraction is never empty, even for a panel
    // with no figures. An empty result therefore means failure.
    data["Index"] = call[1];
    std::string error;
    bool done = mq::guard(
        [&] {
            index_panels::read_price(panel, data);
            index_panels::read_date(panel, data);
            for (py::handle item : index_panels::select(panel, MQ_NAME(".stats_item"))) {
                index_panels::StatsItem stats;
                // An item that cannot be read as a stat is passed over, and the remaining items
                // are still read.
                if (!index_panels::read_stats_item(item, stats)) continue;
                index_panels::put(data, stats.label, stats.value);
                index_panels::read_range_attributes(item, stats.label, data);
                // The value text goes to the range parser only when it holds a dash. Other values
                // keep just their plain entry and whatever range the item's attributes gave.
                if (!index_panels::holds_dash(stats.value)) continue;
                py::object range = mq::vcall(call.global(MQ_NAME("_extract_range_from_text")), stats.value);
                if (!range.is_none()) index_panels::put_range(data, stats.label, range);
            }
            // Comes last, once the price, date and stats are in place. It handles its own errors,
            // so a failure in this extra step does not cost the entries already stored.
            mq::vcall(call.global(MQ_NAME("_extract_additional_data")), panel, data);
        },
        error);
    if (done) return std::move(data);
    module_log.error("Error extracting data from panel: " + error);
    // A new dictionary rather than the half-filled one, so no caller mistakes partial figures for
    // a complete panel.
    return py::dict();
}

const mq::Param kRangeText[] = {{"text", mq::Kind::Text}};

// An error and a text without a range both give None, so one odd value does not stop
// extract_index_data from reading the other stats.
py::object extract_range_from_text(const mq::Call& call) {
    py::object range = py::none();
    std::string error;
    if (mq::guard([&] { range = index_panels::range_of_text(call[0]); }, error)) return range;
    module_log.warning("Error extracting range from text '" + mq::to_utf8(call[0]) + "': " + error);
    return py::none();
}

const mq::Param kAdditionalData[] = {{"panel"}, {"data", mq::Kind::Dict, {}, "Dict[str, Any]"}};

// Works on the caller's own dictionary and returns None either way. Entries written before an
// error stay there, as nothing is rolled back.
py::object extract_additional_data(const mq::Call& call) {
    std::string error;
    if (!mq::guard([&] { index_panels::read_additional(call[0], call[1]); }, error))
        module_log.warning("Error extracting additional data: " + error);
    return py::none();
}

// ---------------------------------------------------------------- metric frame

const mq::Param kCreateFrame[] = {{"data", mq::Kind::Dict, {}, "Dict[str, Any]"},
                                  {"index_name", mq::Kind::Text}};

py::object create_index_dataframe(const mq::Call& call) {
    // PyDict_GET_SIZE does no type check, so this line relies on the argument being a real dict,
    // as kCreateFrame declares it. Empty input gives None without a log line.
    if (PyDict_GET_SIZE(call[0].ptr()) == 0) return py::none();
    py::object frame;
    std::string error;
    if (!mq::guard([&] { frame = index_panels::metric_frame(call.global(MQ_NAME("pd")), call[0]); }, error)) {
        module_log.error("Error creating DataFrame: " + error);
        return py::none();
    }
    // A null object means that no frame was built. It must become None here, because a null handle
    // is not a valid Python return value.
    return frame ? frame : py::none();
}

// ---------------------------------------------------------------- one index

// The text of the portal's main page; an error status raises requests' HTTPError.
py::object main_page(const mq::Call& call) {
    // The address is read from the module at call time, so rebinding BASE_URL there changes the
    // page that is fetched.
    py::object response = mq::browser_get(call.module(), call.global(MQ_NAME("BASE_URL")), py::int_(kTimeout));
    // Must precede the reading of the text: otherwise an error page would be parsed and reported
    // as a missing index instead of a failed request.
    mq::vcall_method(response, MQ_NAME("raise_for_status"));
    return mq::attr(response, MQ_NAME("text"));
}

// Stops just inside the opening quote; find_panel appends the code and the closing quote and
// bracket. For KSE100 the end reads [data-name="KSE100"].
constexpr std::string_view kPanelSelector = ".tabs__panel.marketIndices__details[data-name=\"";

// A code that stands in the selector's quotes as it is: printable ASCII
// without a quote or backslash (which CSS would read as an escape).
bool is_plain_code(const std::string& code) {
    if (code.empty()) return false;
    // Non-ASCII codes fail this test whether char is signed or not: a UTF-8 byte such as 0xC3 is
    // either negative, so below 0x20, or 195, so above 0x7E. A space is 0x20 and passes.
    for (char c : code)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    return true;
}

// soup.select_one('.tabs__panel.marketIndices__details[data-name="CODE"]'),
// the code as given. The whole document is searched, so a plain code is looked
// up in the page's mirror; any other code (one holding a quote makes the
// selector invalid) goes to Beautiful Soup itself.
py::object find_panel(py::handle soup, const std::string& name) {
    std::string selector = std::string(kPanelSelector) + name + "\"]";
    if (is_plain_code(name)) {
        soup_view::Page page(soup);
        // Without a mirror of the page even a plain code falls through to Beautiful Soup below, so
        // both routes must give the same answer for it.
        if (page.mirrored()) {
            soup_view::Element panel = page.select_one(page.document(), soup_view::Selector(selector.c_str()));
            // A missing panel becomes None, which is also what Beautiful Soup's select_one gives,
            // so panel_frame needs one test for both routes.
            return panel ? panel.object : py::none();
        }
    }
    // An invalid selector raises here; the exception passes through panel_frame and is logged by
    // get_gauge_depth, which then returns None.
    return mq::vcall_method(soup, MQ_NAME("select_one"), mq::to_str(selector));
}

// Has three quiet exits, for no panel, no data and no frame, each with its own log line and None.
// Exceptions are not caught here but left to get_gauge_depth, which words its message by their
// kind.
py::object panel_frame(const mq::Call& call, py::handle index_name, const std::string& name) {
    py::object soup = mq::vcall(call.global(MQ_NAME("BeautifulSoup")), main_page(call), MQ_NAME("html.parser"));
    py::object panel = find_panel(soup, name);
    if (panel.is_none()) {
        module_log.error("No data found for index: " + name);
        return py::none();
    }
    py::object data = mq::vcall(call.global(MQ_NAME("_extract_index_data")), panel, index_name);
    // Catches the empty dictionary of a failed extraction. A panel that yielded only its Index
    // entry passes this test and is left to the frame step.
    if (!mq::truth(data)) {
        module_log.warning("No data extracted for index " + name);
        return py::none();
    }
    py::object df = mq::vcall(call.global(MQ_NAME("_create_index_dataframe")), data, index_name);
    if (mq::is_missing_or_empty(df)) {
        module_log.warning("Failed to create DataFrame for index " + name);
        return py::none();
    }
    df = mq::vcall(call.global(MQ_NAME("beautify_dataframe")), df);
    module_log.info("Successfully fetched detailed index snapshot for " + name + ": " + mq::count_of(df) +
                    " metrics");
    return df;
}

const mq::Param kGaugeDepth[] = {
    {"index_name", mq::Kind::Text, mq::text("KSE100")},
    {"format", mq::Kind::Text, mq::text("dataframe")},
};

py::object get_gauge_depth(const mq::Call& call) {
    py::handle index_name = call[0];
    // Converted ahead of the guard because the messages written after a failure need the name too.
    std::string name = mq::to_utf8(index_name);
    py::object result = py::none();
    // Kept as the exception object, not just its text, because its type decides which message is
    // logged below.
    py::object failure;
    bool done = mq::guard(
        [&] {
            module_log.info("Fetching detailed index snapshot for " + name);
            py::object df = panel_frame(call, index_name, name);
            // None skips delivery, since there is no frame to convert; the log line was already
            // written in panel_frame.
            if (!df.is_none()) result = mq::deliver(call, df, call[1]);
        },
        failure);
    if (done) return result;
    std::string error = mq::exception_text(failure);
    // The distinction affects only the log wording. The caller receives None in both cases.
    if (mq::is_request_failure(call.module(), failure))
        module_log.error("Request failed for index " + name + ": " + error);
    else
        module_log.error("Error fetching detailed index snapshot for " + name + ": " + error);
    return py::none();
}

// ---------------------------------------------------------------- several indices

// The detail frame of one code, or None (the warning written) when that code
// fails outside get_gauge_depth's own handling.
py::object frame_of_code(const mq::Call& call, py::handle code, const char* warning) {
    py::object df = py::none();
    std::string error;
    if (!mq::guard(
            [&] {
                // Asks for a frame whatever format the endpoint's own caller wants, because the
                // results are still to be combined. The requested format is applied once, at the
                // final delivery.
                df = mq::vcall(call.global(MQ_NAME("get_gauge_depth")), code, MQ_NAME("dataframe"));
                // Folds an empty frame into None, so the callers have a single case to skip.
                if (!df.is_none() && mq::is_empty(df)) df = py::none();
            },
            error)) {
        module_log.warning(std::string(warning) + mq::to_utf8(code) + ": " + error);
        return py::none();
    }
    return df;
}

const mq::Param kFormat[] = {{"format", mq::Kind::Text, mq::text("dataframe")}};

// The fixed list names the all-share index by its portal code.
constexpr const char* kDetailedCodes[] = {"KSE100", "KMI30", "KSE30", "ALLSHR", "KMIALLSHR"};

// Codes without data are left out instead of failing the whole call. If three of the five succeed,
// the frame holds those three and the log line counts 3.
py::object get_all_gauge_strip_detailed(const mq::Call& call) {
    py::object result = py::none();
    std::string error;
    bool done = mq::guard(
        [&] {
            module_log.info("Fetching detailed snapshot for all indices");
            py::list frames;
            for (const char* code : kDetailedCodes) {
                py::str index_code(code);
                py::object df = frame_of_code(call, index_code, "Failed to get data for ");
                if (df.is_none()) continue;
                // Its METRIC labels become a column, the code a column beside them.
                df = mq::vcall_method(df, MQ_NAME("reset_index"));
                mq::set_column(df, MQ_NAME("INDEX"), index_code);
                frames.append(df);
            }
            // pandas raises ValueError when asked to concatenate an empty list, so this case
            // leaves early with None.
            if (frames.empty()) {
                module_log.warning("No detailed index data retrieved");
                return;
            }
            py::object pd = call.global(MQ_NAME("pd"));
            // Each frame's rows are numbered from 0 after reset_index. Ignoring those numbers
            // avoids repeated labels and loses nothing, as the code and metric are ordinary
            // columns by now.
            py::object df = mq::attr(pd, MQ_NAME("concat"))(frames, "ignore_index"_a = true);
            // reset_index yields a METRIC column only if the frame's index bore that name. If
            // either column is absent, the flat frame is still delivered, after a warning.
            if (mq::has_column(df, MQ_NAME("INDEX")) && mq::has_column(df, MQ_NAME("METRIC")))
                df = mq::vcall_method(df, MQ_NAME("set_index"), mq::text_list({"INDEX", "METRIC"}));
            else
                module_log.warning("Missing required columns for multi-index setup");
            module_log.info("Successfully fetched detailed snapshot for " + std::to_string(frames.size()) +
                            " indices");
            result = mq::deliver(call, df, call[0]);
        },
        error);
    if (!done) module_log.error("Error fetching detailed snapshot for all indices: " + error);
    return result;
}

const mq::Param kComparison[] = {
    {"indices", mq::Kind::List, mq::none(), "list"},
    {"format", mq::Kind::Text, mq::text("dataframe")},
};

// Turns each code's metric column into one row. Only VALUE is taken, so LOW, HIGH and CURRENT do
// not appear in the comparison.
py::object get_index_comparison(const mq::Call& call) {
    py::object result = py::none();
    std::string error;
    bool done = mq::guard(
        [&] {
            // Only None selects the default codes. An empty list is kept as given, runs no fetch
            // and ends in the warning and None below.
            py::object codes = call.is_none(0) ? py::object(mq::text_list({"KSE100", "KMI30", "KSE30"}))
                                               : py::reinterpret_borrow<py::object>(call[0]);
            module_log.info("Getting comparison data for indices: " + mq::to_utf8(py::repr(codes)));
            py::list rows;
            // Codes are taken in the given order and not deduplicated: a code listed twice is
            // fetched twice and can give two rows.
            for (py::handle code : codes) {
                py::object df = frame_of_code(call, code, "Failed to get comparison data for ");
                if (df.is_none()) continue;
                py::dict row;
                py::list labels = mq::vcall_method(mq::attr(df, MQ_NAME("index")), MQ_NAME("tolist"));
                py::list values = mq::vcall_method(mq::column(df, MQ_NAME("VALUE")), MQ_NAME("tolist"));
                // Both lists come from the same frame, so position i pairs a metric with its
                // value. Should a label occur twice, the later value wins.
                for (size_t i = 0; i < labels.size(); ++i) row[labels[i]] = values[i];
                // Written after the metrics, so the code prevails over any metric that is itself
                // labelled INDEX.
                row["INDEX"] = code;
                rows.append(row);
            }
            if (rows.empty()) {
                module_log.warning("No comparison data retrieved");
                return;
            }
            // pandas takes the union of the rows' keys as columns. If one index has metrics A and
            // B and another only A, the second row holds a missing value under B.
            py::object df = mq::vcall(mq::attr(call.global(MQ_NAME("pd")), MQ_NAME("DataFrame")), rows);
            df = mq::vcall_method(df, MQ_NAME("set_index"), MQ_NAME("INDEX"));
            module_log.info("Successfully created comparison for " + mq::count_of(df) + " indices");
            result = mq::deliver(call, df, call[1]);
        },
        error);
    if (!done) module_log.error("Error creating index comparison: " + error);
    return result;
}

}  // namespace

// The attributes set here are what call.global looks up when an endpoint runs, so dropping or
// renaming one breaks calls later, not the import of this module.
PYBIND11_MODULE(gauge_depth, m) {
    m.doc() = "Detailed index snapshot endpoint of marquel: comprehensive index data from the PSX "
              "main page, with the detailed stats, the price information and all available metrics "
              "of an index.";
    m.attr("pd") = mq::import("pandas");
    mq::bind_from(m, "typing", {"Optional", "Dict", "Any", "Union"});
    module_log.use_loguru(m);
    m.attr("requests") = mq::import("requests");
    mq::bind_from(m, "bs4", {"BeautifulSoup"});
    mq::bind_from(m, "marquel.core.utils", {"beautify_dataframe"});
    mq::bind_from(m, "marquel.format.record_codec", {"to_json"});
    mq::bind_from(m, "marquel.endpoints.constants", {"BASE_URL"});
    mq::bind_from(m, "marquel.core.errors", {"PSXHTTPError", "PSXTimeoutError"});

    mq::def<get_gauge_depth>(
        m, "get_gauge_depth", kGaugeDepth,
        "The detail panel of one index (such as \"KSE100\"; the code must match the portal's "
        "exactly) from the portal's main page, as a DataFrame indexed by METRIC with VALUE, LOW, "
        "HIGH and CURRENT, or records with format=\"json\". Each call fetches the page anew "
        "(15-second time-out, not cached). None when the panel is not found or nothing can be "
        "fetched.", mq::Returns::Any, mq::kFrameOrRecords);
    mq::def<get_all_gauge_strip_detailed>(
        m, "get_all_gauge_strip_detailed", kFormat,
        "The detail panels of KSE100, KMI30, KSE30, ALLSHR and KMIALLSHR stacked into one frame "
        "indexed by (INDEX, METRIC), or records with format=\"json\"; indices without data are "
        "left out, None when none has any.", mq::Returns::Any, mq::kFrameOrRecords);
    // The underscore names are part of the working chain: panel_frame and extract_index_data reach
    // these functions through the module, not by a direct C++ call, so their Python names must
    // match the lookups.
    mq::def<extract_index_data>(
        m, "_extract_index_data", kExtractIndexData,
        "The ordered dictionary of one detail panel: Index, Price, Change, Date, every stats "
        "item with its range (\"<label> low\", \"high\", \"current\"), then further metric "
        "elements and two-cell table rows. An empty dictionary when reading fails.",
        mq::Returns::Any, "Dict[str, Any]");
    mq::def<extract_range_from_text>(
        m, "_extract_range_from_text", kRangeText,
        "{\"low\", \"high\", \"current\"} of a value text that shows a range (two numbers "
        "joined by an em dash, a hyphen or \"to\"; a third number is the current point), else "
        "None.", mq::Returns::Any, "Optional[Dict[str, Any]]");
    mq::def<extract_additional_data>(
        m, "_extract_additional_data", kAdditionalData,
        "Add the panel's further metric elements and two-cell table rows to data, in place.",
        mq::Returns::Any, "None");
    mq::def<create_index_dataframe>(
        m, "_create_index_dataframe", kCreateFrame,
        "The panel dictionary as a frame indexed by METRIC (one row per key but Index) with "
        "VALUE and the LOW, HIGH and CURRENT of each key's range keys; None when there is no "
        "metric.", mq::Returns::Any, "Optional[pd.DataFrame]");
    mq::def<get_index_comparison>(
        m, "get_index_comparison", kComparison,
        "The VALUE of every metric of several indices side by side, one row per index "
        "(default KSE100, KMI30 and KSE30), indexed by INDEX, or records with format=\"json\"; "
        "None when no index has data.", mq::Returns::Any, mq::kFrameOrRecords);

    for (const char* name : {"get_gauge_depth", "get_all_gauge_strip_detailed", "get_index_comparison"})
        mq::declare_frame_or_records(m, name);
    // The parameter table says plain list, though None is accepted as well; this gives the type
    // stub the more exact form.
    mq::declare_stub_parameters(m, "get_index_comparison", {{"indices", "Optional[List[str]]"}});
}
