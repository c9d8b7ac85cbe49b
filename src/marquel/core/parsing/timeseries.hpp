// Parsers of the portal's two JSON series of one symbol.
//
// The portal answers {"status": 1, "message": "", "data": [[...], ...]} with
//   /timeseries/int/{SYMBOL}  rows [time stamp, price, volume], the ticks of the last days;
//   /timeseries/eod/{SYMBOL}  rows [time stamp, close, volume, open], one per trading day.
// Time stamps count seconds since 1970-01-01 UTC, or milliseconds when the first one is
// greater than 10^12. Ticks come back in the exchange's wall-clock time (Asia/Karachi,
// naive); end-of-day rows under the exchange's trading day at midnight, which is the
// right day whether the portal stamps a day at midnight UTC or at midnight in Karachi.
//
// Both frames carry the time twice: as the index, and as the TIMESTAMP column, so that
// records made from the frame (which leave the index out) keep it. Rows are sorted by
// time. Rows that are not lists, or lack a readable time stamp (one that is no number,
// or lies beyond the dates that pandas holds: 2**63, 1e19, Infinity), are dropped;
// other values that are not numbers become missing values.
#pragma once

#include "support/function.hpp"

#include <array>

namespace timeseries_parsers {

namespace py = pybind11;
using namespace py::literals;

// pandas, imported when the parsers are registered (never lazily: a worker thread
// waiting on a static's first initialisation while holding the GIL could deadlock).
inline PyObject* pandas = nullptr;

constexpr double kMillisecondsAbove = 1e12;
// Time stamps at least this far from 0 do not fit the 64-bit count that pandas
// converts them to, and pd.to_datetime raises OverflowError for them even with
// errors="coerce", instead of giving NaT.
constexpr double kStampLimit = 9.2e18;
constexpr const char* kExchangeZone = "Asia/Karachi";

struct Series {
    const char* index_name;
    std::array<const char*, 3> columns;  // the values after the time stamp, in row order
    size_t width;                        // how many of them a row holds
    bool whole_days;
};

constexpr Series kIntraday = {"DATETIME", {"PRICE", "VOLUME", nullptr}, 2, false};
constexpr Series kEndOfDay = {"DATE", {"CLOSE", "VOLUME", "OPEN"}, 3, true};

// A number or a text; anything else (true/false, a nested list, a dictionary) reads as
// missing.
inline bool is_scalar(PyObject* value) {
    return (PyLong_Check(value) && !PyBool_Check(value)) || PyFloat_Check(value) ||
           PyUnicode_Check(value);
}

// The exchange's wall-clock time of each time stamp (NaT where it cannot be read).
inline py::object exchange_times(py::handle pd, py::object stamps, bool whole_days) {
    py::object fits = mq::steal_or_throw(PyObject_RichCompare(
        stamps.attr("abs")().ptr(), py::float_(kStampLimit).ptr(), Py_LT));
    stamps = stamps.attr("where")(fits);
    py::object valid = stamps.attr("dropna")();
    const char* unit = "s";
    if (py::len(valid) > 0 && valid.attr("iloc")[py::int_(0)].cast<double>() > kMillisecondsAbove)
        unit = "ms";
    py::object times = pd.attr("to_datetime")(stamps, "unit"_a = unit, "utc"_a = true,
                                              "errors"_a = "coerce");
    times = pd.attr("DatetimeIndex")(times)
                .attr("tz_convert")(kExchangeZone)
                .attr("tz_localize")(py::none());
    return whole_days ? times.attr("normalize")() : times;
}

inline py::object parse_series(py::handle document, const Series& series) {
    if (!PyDict_Check(document.ptr())) return py::none();
    PyObject* rows = PyDict_GetItemWithError(document.ptr(), MQ_NAME("data").ptr());
    if (!rows) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    if (!PyList_Check(rows)) return py::none();

    // Column lists of the raw values, rows that are not lists left out.
    std::array<py::list, 4> raw;
    Py_ssize_t count = PyList_GET_SIZE(rows);
    for (Py_ssize_t r = 0; r < count; ++r) {
        PyObject* row = PyList_GET_ITEM(rows, r);
        if (!PyList_Check(row) && !PyTuple_Check(row)) continue;
        Py_ssize_t size = PySequence_Fast_GET_SIZE(row);
        if (size == 0) continue;
        PyObject** items = PySequence_Fast_ITEMS(row);
        for (size_t c = 0; c <= series.width; ++c) {
            PyObject* value = static_cast<Py_ssize_t>(c) < size ? items[c] : Py_None;
            raw[c].append(is_scalar(value) ? value : Py_None);
        }
    }

    py::handle pd = pandas;
    py::object to_numeric = pd.attr("to_numeric");
    py::object stamps = pd.attr("Series")(to_numeric(raw[0], "errors"_a = "coerce"),
                                          "dtype"_a = "float64");
    py::object times = exchange_times(pd, stamps, series.whole_days);
    py::object readable = times.attr("notna")();
    times = times[readable];

    // Values are converted after the unreadable rows are gone, so that a column of
    // whole numbers stays integer.
    py::dict columns;
    columns["TIMESTAMP"] = times;
    for (size_t c = 0; c < series.width; ++c) {
        py::object values = pd.attr("Series")(raw[c + 1], "dtype"_a = "object")[readable];
        columns[series.columns[c]] =
            to_numeric(values, "errors"_a = "coerce").attr("to_numpy")();
    }
    py::object index = times.attr("rename")(series.index_name);
    return pd.attr("DataFrame")(columns, "index"_a = index).attr("sort_index")("kind"_a = "stable");
}

inline py::object parse_timeseries_intraday_json(const mq::Call& call) {
    return parse_series(call[0], kIntraday);
}

inline py::object parse_timeseries_eod_json(const mq::Call& call) {
    return parse_series(call[0], kEndOfDay);
}

inline const mq::Param kDocument[] = {{"data", mq::Kind::Any, {}, "Any"}};

inline void register_timeseries_parsers(py::module_& m) {
    pandas = mq::import("pandas").release().ptr();
    mq::def<parse_timeseries_intraday_json>(
        m, "parse_timeseries_intraday_json", kDocument,
        "The intraday ticks of the portal's JSON series as a frame indexed by DATETIME (the "
        "exchange's wall-clock time) with TIMESTAMP, PRICE and VOLUME, sorted by time; None "
        "for a document without a list of rows under \"data\".",
        mq::Returns::Any, "Optional[pd.DataFrame]");
    mq::def<parse_timeseries_eod_json>(
        m, "parse_timeseries_eod_json", kDocument,
        "The end-of-day series of the portal's JSON as a frame indexed by DATE (the trading "
        "day) with TIMESTAMP, CLOSE, VOLUME and OPEN, sorted by date; None for a document "
        "without a list of rows under \"data\".",
        mq::Returns::Any, "Optional[pd.DataFrame]");
}

}  // namespace timeseries_parsers

using timeseries_parsers::register_timeseries_parsers;
