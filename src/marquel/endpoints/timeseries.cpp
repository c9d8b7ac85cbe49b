// Time-series data endpoint: a symbol's end-of-day chart series and its intraday
// ticks from the portal's JSON, as DataFrames or records.
//
// get_history and get_intraday fetch through the shared access layer (cached for an
// hour and a minute), parse with the package's series parsers and beautify. Every
// failure gives None. _parse_intraday_data and _parse_historical_data are a second,
// standalone reading of the same JSON that the endpoints do not use.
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

PyObject* pandas = nullptr;

constexpr double kFetchTimeout = 10.0;
constexpr double kIntradayTtl = 60.0;
constexpr double kHistoryTtl = 3600.0;
constexpr const char* kExchangeZone = "Asia/Karachi";

py::object fetch_series(const mq::Call& call, py::handle url_builder, double ttl) {
    py::object symbol = mq::vcall(call.global(MQ_NAME("validate_symbol")), call[0]);
    py::object url = mq::vcall(call.global(url_builder), symbol);
    return call.global(MQ_NAME("fetch_json"))(url, "timeout"_a = kFetchTimeout, "ttl"_a = ttl);
}

// The frame beautified, or its records when format is exactly "json".
py::object deliver_beautified(const mq::Call& call, py::handle frame, py::handle format) {
    py::object df = mq::vcall(call.global(MQ_NAME("beautify_dataframe")), frame);
    return mq::deliver(call, df, format);
}

// A symbol's series: fetched, parsed, handed to `cut` (which may narrow it) and
// delivered beautified; None on any failure, without a log line.
template <class Cut>
py::object series_of(const mq::Call& call, py::handle url_builder, double ttl, py::handle parser,
                     py::handle format, Cut&& cut) {
    py::object result = py::none();
    std::string ignored;
    mq::guard(
        [&] {
            py::object data = fetch_series(call, url_builder, ttl);
            py::object df = mq::vcall(call.global(parser), data);
            if (mq::is_missing_or_empty(df)) return;
            cut(df);
            result = deliver_beautified(call, df, format);
        },
        ignored);
    return result;
}

// ---------------------------------------------------------------- endpoints

const mq::Param kIntraday[] = {
    {"symbol", mq::Kind::Text},
    {"format", mq::Kind::Text, mq::text("dataframe")},
    {"show_progress", mq::Kind::Flag, mq::no()},
};

py::object get_intraday(const mq::Call& call) {
    return series_of(call, MQ_NAME("get_timeseries_intraday_url"), kIntradayTtl,
                     MQ_NAME("parse_timeseries_intraday_json"), call[1], [](py::object&) {});
}

py::object compare(py::handle left, py::handle right, int op) {
    return mq::steal_or_throw(PyObject_RichCompare(left.ptr(), right.ptr(), op));
}

// The rows of `df` whose index lies in [from, to].
py::object between(py::handle df, py::handle from, py::handle to) {
    py::object index = df.attr("index");
    py::object inside = compare(index, from, Py_GE) & compare(index, to, Py_LE);
    return df.attr("loc")[inside];
}

// Cuts the series to the period's window; when the window holds no row, to a window of
// the same length that ends at the newest row, else to its last rows. `df` keeps what
// was done to it (the DATE index) when a step fails.
void cut_to_period(const mq::Call& call, py::object& df, py::handle period) {
    py::object window = mq::vcall(call.global(MQ_NAME("format_period")), period);
    py::object bounds = py::module_::import("builtins").attr("tuple")(window);
    if (py::len(bounds) != 2) mq::raise(PyExc_ValueError, "a period gives a start and an end");
    py::object start = bounds[py::int_(0)], end = bounds[py::int_(1)];

    py::handle pd = pandas;
    py::object is_dated = pd.attr("api").attr("types").attr("is_datetime64_any_dtype");
    if (!mq::truth(is_dated(df.attr("index"))) && mq::has_column(df, MQ_NAME("DATE"))) {
        mq::set_column(df, "DATE", pd.attr("to_datetime")(df["DATE"]));
        df = df.attr("set_index")("DATE");
    }

    py::object sliced = between(df, start, end);
    if (mq::is_empty(sliced)) {
        py::object duration = end - start;
        py::object data_end = df.attr("index").attr("max")();
        sliced = between(df, data_end - duration, data_end);
        if (mq::is_empty(sliced)) {
            long long days = py::int_(duration.attr("days")).cast<long long>();
            long long rows = static_cast<long long>(py::len(df));
            sliced = df.attr("tail")(std::min(std::max(days, 1LL), rows));
        }
    }
    df = sliced;
}

const mq::Param kHistory[] = {
    {"symbol", mq::Kind::Text},
    {"period", mq::Kind::Text, mq::text("1y")},
    {"format", mq::Kind::Text, mq::text("dataframe")},
    {"show_progress", mq::Kind::Flag, mq::no()},
};

py::object get_history(const mq::Call& call) {
    return series_of(call, MQ_NAME("get_timeseries_eod_url"), kHistoryTtl,
                     MQ_NAME("parse_timeseries_eod_json"), call[2], [&](py::object& df) {
                         std::string window_error;  // a period that cannot be cut keeps the whole series
                         mq::guard([&] { cut_to_period(call, df, call[1]); }, window_error);
                     });
}

// ---------------------------------------------------------------- standalone parsers

// What the document holds under "data" (bound to `series`): nothing; a list of rows
// whose first row is not a list of at least three values (refused); a list of rows; or
// anything else (a dictionary of columns, an empty list), which pandas reads as it can.
enum class Shape { Absent, Refused, Rows, Other };

Shape series_shape(py::handle data, py::object& series) {
    PyObject* found = PyDict_GetItemWithError(data.ptr(), MQ_NAME("data").ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return Shape::Absent;
    }
    series = py::reinterpret_borrow<py::object>(found);
    if (!PyList_Check(found) || PyList_GET_SIZE(found) == 0) return Shape::Other;
    PyObject* first = PyList_GET_ITEM(found, 0);
    if (!PyList_Check(first) || PyList_GET_SIZE(first) < 3) return Shape::Refused;
    return Shape::Rows;
}

// Time stamps in seconds since 1970 UTC as the exchange's naive wall-clock time.
py::object karachi_times(py::handle stamps) {
    py::object utc = py::handle(pandas).attr("to_datetime")(stamps, "unit"_a = "s", "utc"_a = true);
    py::object local = utc.attr("dt").attr("tz_convert")(kExchangeZone);
    return local.attr("dt").attr("tz_localize")(py::none());
}

const mq::Param kIntradayData[] = {{"data", mq::Kind::Dict, {}, "Dict[str, Any]"},
                                   {"symbol", mq::Kind::Text}};

py::object parse_intraday_data(const mq::Call& call) {
    py::object result = py::none();
    std::string error;
    bool parsed = mq::guard(
        [&] {
            py::object series;
            Shape shape = series_shape(call[0], series);
            if (shape == Shape::Absent || shape == Shape::Refused) return;
            py::handle pd = pandas;
            py::object df;
            if (shape == Shape::Rows) {
                df = pd.attr("DataFrame")(series,
                                          "columns"_a = mq::text_list({"TIMESTAMP", "PRICE", "VOLUME"}));
            } else {
                df = pd.attr("DataFrame")(series);
                mq::add_empty_columns(df, mq::missing_columns(df, {"TIMESTAMP", "PRICE", "VOLUME"}));
            }
            mq::set_column(df, "DATETIME", karachi_times(df["TIMESTAMP"]));
            df = df.attr("set_index")("DATETIME");
            if (shape == Shape::Rows) df = df[mq::text_list({"PRICE", "VOLUME"})];
            mq::set_column(df, "SYMBOL", call[1]);
            df = df.attr("sort_index")();
            std::string outside_index;  // an index that is not dated stays unfiltered
            mq::guard([&] { df = df.attr("between_time")("09:15", "16:00"); }, outside_index);
            result = df;
        },
        error);
    if (!parsed) module_log.error("Error parsing intraday data: " + error);
    return result;
}

const mq::Param kHistoricalData[] = {{"data", mq::Kind::Dict, {}, "Dict[str, Any]"},
                                     {"symbol", mq::Kind::Text},
                                     {"period", mq::Kind::Text}};

// "ms" when the first time stamp is beyond 10^12, else "s".
const char* stamp_unit(py::handle stamps) {
    double first = 0.0;
    std::string unreadable;
    mq::guard([&] { first = py::float_(stamps.attr("iloc")[py::int_(0)]).cast<double>(); },
              unreadable);
    return first > 1e12 ? "ms" : "s";
}

py::object parse_historical_data(const mq::Call& call) {
    py::object result = py::none();
    std::string ignored;
    mq::guard(
        [&] {
            py::object series;
            Shape shape = series_shape(call[0], series);
            if (shape == Shape::Absent || shape == Shape::Refused) return;
            py::handle pd = pandas;
            py::object df;
            if (shape == Shape::Rows) {
                df = pd.attr("DataFrame")(
                    series, "columns"_a = mq::text_list({"TIMESTAMP", "CLOSE", "VOLUME", "HIGH"}));
                py::object stamps = df["TIMESTAMP"];
                mq::set_column(df, "DATE",
                           pd.attr("to_datetime")(stamps, "unit"_a = stamp_unit(stamps)));
                df = df.attr("set_index")("DATE");
                mq::set_column(df, "OPEN", df["CLOSE"]);
                mq::set_column(df, "LOW", df["CLOSE"]);
                df = df[mq::text_list({"OPEN", "HIGH", "LOW", "CLOSE", "VOLUME"})];
            } else {
                df = pd.attr("DataFrame")(series);
                mq::add_empty_columns(
                    df, mq::missing_columns(df, {"DATE", "OPEN", "HIGH", "LOW", "CLOSE", "VOLUME"}));
                mq::set_column(df, "DATE", pd.attr("to_datetime")(df["DATE"]));
                df = df.attr("set_index")("DATE");
            }
            mq::set_column(df, "SYMBOL", call[1]);
            result = df.attr("sort_index")();
        },
        ignored);
    return result;
}

}  // namespace

PYBIND11_MODULE(timeseries, m) {
    m.doc() = "Time-series data endpoint of marquel: end-of-day series and intraday ticks of "
              "PSX symbols.";
    pandas = mq::import("pandas").release().ptr();
    m.attr("pd") = py::handle(pandas);
    mq::bind_from(m, "datetime", {"datetime", "timedelta"});
    mq::bind_from(m, "typing", {"Any", "Dict", "Optional", "Union"});
    module_log.use_loguru_quietly(m);
    mq::bind_from(m, "marquel.core.fetchers", {"fetch_json"});
    mq::bind_from(m, "marquel.core.parsers",
                  {"parse_timeseries_intraday_json", "parse_timeseries_eod_json"});
    mq::bind_from(m, "marquel.endpoints.constants",
                  {"get_timeseries_intraday_url", "get_timeseries_eod_url"});
    mq::bind_from(m, "marquel.core.utils",
                  {"beautify_dataframe", "format_period", "validate_symbol", "progress"});
    mq::bind_from(m, "marquel.format.record_codec", {"to_json"});

    mq::def<get_intraday>(
        m, "get_intraday", kIntraday,
        "A symbol's intraday ticks (time stamp, price and volume) of the last two days, as a "
        "DataFrame, or records with format=\"json\"; None when nothing can be fetched or "
        "parsed. show_progress has no effect.",
        mq::Returns::Any, mq::kFrameOrRecords);
    mq::def<get_history>(
        m, "get_history", kHistory,
        "A symbol's end-of-day chart series for a period (\"1d\", \"5d\", \"1mo\", \"3mo\", "
        "\"6mo\", \"1y\", \"2y\", \"5y\"), as a DataFrame, or records with format=\"json\"; None "
        "when nothing can be fetched or parsed. This is a charting series (time stamp, close, "
        "volume and open per day), not full OHLCV data: use get_historical_data of "
        "marquel.endpoints.historical for that. The portal returns up to five years of days. "
        "show_progress has no effect.",
        mq::Returns::Any, mq::kFrameOrRecords);
    mq::def<parse_intraday_data>(
        m, "_parse_intraday_data", kIntradayData,
        "Parse intraday JSON data into a DataFrame (ticks in trading hours, Karachi time); "
        "None on failure.",
        mq::Returns::Any, "Optional[pd.DataFrame]");
    mq::def<parse_historical_data>(
        m, "_parse_historical_data", kHistoricalData,
        "Parse historical JSON data into a DataFrame; None on failure.",
        mq::Returns::Any, "Optional[pd.DataFrame]");

    for (const char* name : {"get_intraday", "get_history"}) mq::declare_frame_or_records(m, name);
}
