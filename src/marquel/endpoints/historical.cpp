// Full daily OHLCV history of a symbol, downloaded month by month.
//
// The portal's history page answers a form POST (month, year, symbol) with an HTML
// table of that month's trading days. get_historical_data lists the calendar months of
// the requested range, fetches them on a small thread pool through the shared,
// throttled session (fetch_post), parses each answer on its worker thread and joins the
// months in calendar order. The result holds whole months; it is not cut to the dates.
//
// Threads: a new concurrent.futures.ThreadPoolExecutor per call, shut down on every
// path out of the call, so no thread outlives it. The calling thread waits through the
// futures' own waits, which release the GIL. Workers run _download_data, which touches
// only pandas and numpy (imported at load) and interned names, whose first creation
// holds the GIL throughout, so no thread can block inside a static's initialisation.
#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/logging.hpp"

#include <datetime.h>

#include <iterator>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace py::literals;

namespace {

mq::Logger module_log;

PyObject* pandas = nullptr;
PyObject* numpy = nullptr;

constexpr const char* kHeaders[] = {"TIME", "OPEN", "HIGH", "LOW", "CLOSE", "VOLUME"};
constexpr size_t kCells = std::size(kHeaders);
constexpr double kMonthTimeout = 30.0;

py::object new_frame() { return mq::vcall(mq::attr(pandas, MQ_NAME("DataFrame"))); }

// ---------------------------------------------------------------- arguments

// A date argument: text must read "%Y-%m-%d" (the strptime error reaches the caller)
// and becomes its date; anything else (None, a date, any object with year and month)
// is taken as it is.
py::object date_argument(const mq::Call& call, py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    py::object parsed = mq::vcall_method(call.global(MQ_NAME("datetime")), MQ_NAME("strptime"),
                                         value, MQ_NAME("%Y-%m-%d"));
    return mq::vcall_method(parsed, MQ_NAME("date"));
}

// The pool's own check, made before any date is read or any request is sent.
void check_workers(py::handle max_workers) {
    int below_one = PyObject_RichCompareBool(max_workers.ptr(), py::int_(1).ptr(), Py_LT);
    if (below_one < 0) throw py::error_already_set();
    if (below_one) mq::raise(PyExc_ValueError, "max_workers must be greater than 0");
}

// ---------------------------------------------------------------- month list

const mq::Param kRange[] = {{"start", mq::Kind::Any, {}, "date"},
                            {"end", mq::Kind::Any, {}, "date"}};

py::object generate_date_range(const mq::Call& call) {
    py::handle date_type = reinterpret_cast<PyObject*>(PyDateTimeAPI->DateType);
    py::int_ first(1);
    auto month_start = [&](py::handle day) {
        py::object year = mq::attr(day, MQ_NAME("year"));  // read before month, as date() would
        py::object month = mq::attr(day, MQ_NAME("month"));
        return mq::vcall(date_type, year, month, first);
    };
    py::object current = month_start(call[0]);
    py::object last = month_start(call[1]);
    int year = PyDateTime_GET_YEAR(current.ptr());
    int month = PyDateTime_GET_MONTH(current.ptr());
    const int end_year = PyDateTime_GET_YEAR(last.ptr());
    const int end_month = PyDateTime_GET_MONTH(last.ptr());

    py::list months;
    while (year < end_year || (year == end_year && month <= end_month)) {
        months.append(mq::steal_or_throw(PyDate_FromDate(year, month, 1)));
        if (++month > 12) {
            month = 1;
            ++year;
        }
    }
    return std::move(months);
}

// ---------------------------------------------------------------- one month

const mq::Param kSoup[] = {{"soup", mq::Kind::Any, {}, "BeautifulSoup"}};

// The text of a cell for pd.to_numeric, without thousands separators.
py::object number_text(py::handle cell_text) {
    std::string text = mq::to_utf8(cell_text);
    if (text.find(',') == std::string::npos) return py::reinterpret_borrow<py::object>(cell_text);
    std::string plain;
    plain.reserve(text.size());
    for (char c : text)
        if (c != ',') plain += c;
    return mq::to_str(plain);
}

py::object parse_html_table(const mq::Call& call) {
    py::object rows = mq::vcall_method(call[0], MQ_NAME("select"), MQ_NAME("tr"));
    if (py::len(rows) == 0) return new_frame();

    py::list columns[kCells];
    size_t records = 0;
    for (py::handle row : rows) {
        py::object cells = mq::vcall_method(row, MQ_NAME("select"), MQ_NAME("td"));
        if (py::len(cells) < kCells) continue;  // heading rows and short rows
        for (size_t i = 0; i < kCells; ++i) {
            py::object cell = cells[py::int_(i)];
            py::object text = mq::stripped_text(cell);
            columns[i].append(i == 0 ? text : number_text(text));
        }
        ++records;
    }
    if (records == 0) return new_frame();

    py::handle pd = pandas;
    // A row whose date does not read is dropped rather than kept under NaT.
    py::object times = pd.attr("to_datetime")(columns[0], "errors"_a = "coerce");
    py::object dated = times.attr("notna")();
    py::dict data;
    for (size_t i = 1; i < kCells; ++i) {
        py::object texts = py::handle(numpy).attr("asarray")(columns[i], "dtype"_a = "object");
        data[kHeaders[i]] = pd.attr("to_numeric")(texts[dated], "errors"_a = "coerce");
    }
    py::object index = times[dated].attr("rename")(kHeaders[0]);
    py::object frame = pd.attr("DataFrame")(data, "index"_a = index);
    return frame.attr("sort_index")("kind"_a = "stable");
}

const mq::Param kMonth[] = {{"symbol", mq::Kind::Text}, {"date", mq::Kind::Any, {}, "date"}};

// Where the month that a worker thread is downloading keeps its failure, so that a
// download in which every month failed can say why. Set only around the pool's own
// tasks (run_month); a download called on its own records nothing.
struct MonthSlot {
    PyObject* failures;  // a list with one slot per month (borrowed: the caller holds it)
    Py_ssize_t position;
};
thread_local const MonthSlot* current_month = nullptr;

py::object download_data(const mq::Call& call) {
    py::handle symbol = call[0];
    py::object month = mq::attr(call[1], MQ_NAME("month"));
    py::object year = mq::attr(call[1], MQ_NAME("year"));
    py::dict form;
    form["month"] = month;
    form["year"] = year;
    form["symbol"] = symbol;

    py::object frame, failure;
    bool fetched = mq::guard(
        [&] {
            py::object text = call.global(MQ_NAME("fetch_post"))(
                call.global(MQ_NAME("HISTORICAL_URL")), "data"_a = form, "kind"_a = "text",
                "timeout"_a = kMonthTimeout, "ttl"_a = py::none());
            py::object soup = call.global(MQ_NAME("BeautifulSoup"))(text, "html.parser");
            frame = mq::vcall(call.global(MQ_NAME("_parse_html_table")), soup);
        },
        failure);
    if (fetched) return frame;

    if (const MonthSlot* slot = current_month)
        if (PyList_SetItem(slot->failures, slot->position, failure.inc_ref().ptr()) < 0)
            throw py::error_already_set();
    bool http = false;
    mq::while_handling(failure, [&] { http = mq::is_error(failure, call.global(MQ_NAME("PSXHTTPError"))); });
    module_log.warning(std::string(http ? "HTTP error fetching " : "Error fetching ") +
                       mq::to_utf8(symbol) + " for " + mq::to_utf8(month) + "/" + mq::to_utf8(year) +
                       ": " + mq::exception_text(failure));
    return new_frame();
}

// A task of the pool: download(symbol, month) with the month's failure slot set;
// `self` is the download's list of failures, args are download, symbol, month and
// the month's position.
PyObject* run_month(PyObject* failures, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 4) {
        PyErr_SetString(PyExc_TypeError, "_run_month() takes 4 positional arguments");
        return nullptr;
    }
    Py_ssize_t position = PyLong_AsSsize_t(args[3]);
    if (position == -1 && PyErr_Occurred()) return nullptr;
    MonthSlot slot{failures, position};
    const MonthSlot* outer = current_month;
    current_month = &slot;
    PyObject* frame = PyObject_Vectorcall(args[0], args + 1, 2, nullptr);
    current_month = outer;
    return frame;
}

PyMethodDef run_month_def = {"_run_month",
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run_month)),
                             METH_FASTCALL, nullptr};

// ---------------------------------------------------------------- joining

const mq::Param kFrames[] = {{"data", mq::Kind::List, {}, "List[pd.DataFrame]"}};

py::object preprocess_data(const mq::Call& call) {
    py::list non_empty;
    for (py::handle frame : call[0])
        if (!mq::is_empty(frame)) non_empty.append(frame);
    if (non_empty.empty()) return new_frame();

    py::object combined = py::handle(pandas).attr("concat")(non_empty, "axis"_a = 0);
    py::object repeated = combined.attr("index").attr("duplicated")("keep"_a = "last");
    combined = combined[repeated.attr("__invert__")()];
    return combined.attr("sort_index")();
}

// ---------------------------------------------------------------- one symbol

// Runs one download per month on a fresh pool; returns the month frames in calendar
// order, and in `failures` each month's failure (None for a month that did not fail).
// The pool is shut down on every path out; when the caller is left by an exception,
// the months not yet started are cancelled rather than fetched for nothing.
std::vector<py::object> fetch_months(const mq::Call& call, py::handle symbol, py::handle months,
                                     py::handle max_workers, bool show_progress, py::list& failures) {
    py::object pool = call.global(MQ_NAME("ThreadPoolExecutor"))(
        "max_workers"_a = max_workers, "thread_name_prefix"_a = "marquel-history");
    std::vector<py::object> tasks, frames;
    py::object interrupted = mq::failure_of([&] {
        py::object download = call.global(MQ_NAME("_download_data"));
        failures = mq::repeated(py::none(), py::len(months));
        py::object task_of_month = mq::steal_or_throw(PyCFunction_New(&run_month_def, failures.ptr()));
        py::dict position;  // task -> index of its month
        for (py::handle month : months) {
            py::object task = mq::vcall_method(pool, MQ_NAME("submit"), task_of_month, download, symbol,
                                               month, py::int_(tasks.size()));
            position[task] = py::int_(tasks.size());
            tasks.push_back(std::move(task));
        }
        frames.resize(tasks.size());
        py::object finished = mq::vcall(call.global(MQ_NAME("as_completed")), position);
        if (show_progress) {
            py::str description = py::str(symbol) + py::str(" months");
            finished = call.global(MQ_NAME("tqdm"))(finished, "total"_a = tasks.size(),
                                                    "desc"_a = description);
        }
        for (py::handle task : finished) {
            py::object frame = mq::vcall_method(task, MQ_NAME("result"));
            // The places are the dictionary's, which a replaced as_completed can change.
            size_t place = position[task].cast<size_t>();
            if (place >= frames.size()) throw py::index_error("list assignment index out of range");
            frames[place] = std::move(frame);
        }
        // A replaced progress wrapper (or as_completed) may stop before the last task.
        for (size_t i = 0; i < tasks.size(); ++i)
            if (!frames[i]) frames[i] = mq::vcall_method(tasks[i], MQ_NAME("result"));
    });
    if (interrupted)
        mq::raise_after(interrupted, [&] { pool.attr("shutdown")("wait"_a = true, "cancel_futures"_a = true); });
    pool.attr("shutdown")("wait"_a = true);
    return frames;
}

const mq::Param kHistory[] = {
    {"symbol", mq::Kind::Text},
    {"start_date", mq::Kind::Any, mq::none(), "Optional[Union[date, str]]"},
    {"end_date", mq::Kind::Any, mq::none(), "Optional[Union[date, str]]"},
    {"max_workers", mq::Kind::Int, mq::integer(5)},
    {"show_progress", mq::Kind::Flag, mq::yes()},
};

py::object get_historical_data(const mq::Call& call) {
    py::handle symbol = call[0];
    check_workers(call[3]);
    py::object end = date_argument(call, call[2]);
    py::object start = date_argument(call, call[1]);
    if (end.is_none()) end = mq::vcall_method(call.global(MQ_NAME("date")), MQ_NAME("today"));
    if (start.is_none())
        start = end - call.global(MQ_NAME("timedelta"))("days"_a = 30);

    py::object months = mq::vcall(call.global(MQ_NAME("_generate_date_range")), start, end);
    size_t count = py::len(months);
    std::string name = mq::to_utf8(symbol);
    if (count == 0) {
        module_log.warning("No date range generated for " + name);
        return new_frame();
    }
    module_log.info("Fetching historical data for " + name + " (" + std::to_string(count) +
                    " months)");

    py::list monthly_data, failures;
    for (py::object& frame : fetch_months(call, symbol, months, call[3], call.flag(4), failures))
        if (!mq::is_empty(frame)) monthly_data.append(frame);

    py::object df = mq::vcall(call.global(MQ_NAME("_preprocess_data")), monthly_data);
    if (mq::is_empty(df)) {
        // Months that failed say why nothing came back (the network down, say); months
        // that came back without rows leave the error as it is (an unknown symbol).
        py::object not_found = call.global(MQ_NAME("PSXNotFoundError"));
        std::string message = "No historical data found for " + name;
        for (size_t i = failures.size(); i-- > 0;)
            if (!failures[i].is_none()) mq::raise_from(not_found, message, failures[i]);
        mq::raise(not_found, message);
    }
    module_log.info("Successfully fetched " + mq::count_of(df) + " rows for " + name);
    return df;
}

// ---------------------------------------------------------------- several symbols

const mq::Param kSymbols[] = {
    {"symbols", mq::Kind::List, {}, "List[str]"},
    {"start_date", mq::Kind::Any, mq::none(), "Optional[Union[date, str]]"},
    {"end_date", mq::Kind::Any, mq::none(), "Optional[Union[date, str]]"},
    {"max_workers", mq::Kind::Int, mq::integer(5)},
    {"show_progress", mq::Kind::Flag, mq::yes()},
};

// Prints the summary of failed symbols; a console that cannot show its characters gets
// them replaced, and a console that fails otherwise does not cost the caller the result
// (each failure has its warning line already).
void print_failures(py::handle failed) {
    py::str text = py::str("\n\u26a0\ufe0f  {} symbol(s) failed: {}")
                       .format(py::len(failed), py::repr(failed));
    std::string unprintable;
    mq::guard(
        [&] {
            py::object print = py::module_::import("builtins").attr("print");
            py::object failure;
            if (mq::guard([&] { print(text); }, failure)) return;
            if (!mq::is_error(failure, PyExc_UnicodeEncodeError)) mq::raise_again(failure);
            py::object out = py::module_::import("sys").attr("stdout");
            py::object encoding = py::getattr(out, "encoding", py::none());
            if (encoding.is_none()) encoding = py::str("ascii");
            print(text.attr("encode")(encoding, "replace").attr("decode")(encoding));
        },
        unprintable);
}

py::object get_multiple_symbols(const mq::Call& call) {
    py::handle symbols = call[0];
    // Arguments that would fail every symbol alike are refused before any request.
    check_workers(call[3]);
    date_argument(call, call[2]);
    date_argument(call, call[1]);

    bool show_progress = call.flag(4);
    py::object fetch = call.global(MQ_NAME("get_historical_data"));
    py::list results, failed;
    py::object visited = py::reinterpret_borrow<py::object>(symbols);
    if (show_progress)
        visited = call.global(MQ_NAME("tqdm"))(symbols, "desc"_a = "Fetching symbols");
    for (py::handle symbol : visited) {
        py::object failure;
        bool fetched = mq::guard(
            [&] {
                py::object df = fetch(symbol, call[1], call[2], call[3], "show_progress"_a = false);
                if (mq::is_empty(df)) return;  // the range holds no month
                mq::set_column(df, "Symbol", symbol);
                df = df.attr("set_index")("Symbol", "append"_a = true).attr("swaplevel")();
                results.append(df);
            },
            failure);
        if (fetched) continue;
        failed.append(symbol);
        module_log.warning("Error fetching data for " + mq::to_utf8(symbol) + ": " +
                           mq::exception_text(failure));
    }
    if (show_progress && !failed.empty()) print_failures(failed);
    if (results.empty()) return new_frame();
    return py::handle(pandas).attr("concat")(results, "axis"_a = 0).attr("sort_index")();
}

// ---------------------------------------------------------------- progress fallback

// Stands in for tqdm(iterable, **options) when tqdm is not installed: the loop runs
// over the plain iterable.
PyObject* plain_progress(PyObject*, PyObject* args, PyObject* kwargs) {
    Py_ssize_t given = PyTuple_GET_SIZE(args);
    PyObject* named = kwargs ? PyDict_GetItemString(kwargs, "x") : nullptr;  // borrowed
    if (given > 1) {
        PyErr_Format(PyExc_TypeError, "tqdm() takes 1 positional argument but %zd were given",
                     given);
        return nullptr;
    }
    if (given == 1 && named) {
        PyErr_SetString(PyExc_TypeError, "tqdm() got multiple values for argument 'x'");
        return nullptr;
    }
    if (given == 0 && !named) {
        PyErr_SetString(PyExc_TypeError, "tqdm() missing 1 required positional argument: 'x'");
        return nullptr;
    }
    PyObject* x = given ? PyTuple_GET_ITEM(args, 0) : named;
    Py_INCREF(x);
    return x;
}

PyMethodDef plain_progress_def = {
    "tqdm", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&plain_progress)),
    METH_VARARGS | METH_KEYWORDS,
    "tqdm(x, **kwargs)\n--\n\nStand-in for the progress bar when tqdm is not installed: returns "
    "x unchanged and ignores the options."};

void bind_progress(py::module_& m) {
    std::string missing;
    if (mq::guard([&] { mq::bind_from(m, "tqdm", {"tqdm"}); }, missing)) return;
    m.attr("tqdm") =
        mq::steal_or_throw(PyCFunction_NewEx(&plain_progress_def, m.ptr(), m.attr("__name__").ptr()));
}

}  // namespace

PYBIND11_MODULE(historical, m) {
    m.doc() = "Full daily OHLCV history of PSX symbols, downloaded month by month from the "
              "portal's history page.";
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    pandas = mq::import("pandas").release().ptr();
    numpy = mq::import("numpy").release().ptr();

    m.attr("pd") = py::handle(pandas);
    mq::bind_from(m, "typing", {"List", "Optional", "Union"});
    mq::bind_from(m, "datetime", {"date", "datetime", "timedelta"});
    mq::bind_from(m, "concurrent.futures", {"ThreadPoolExecutor", "as_completed"});
    bind_progress(m);
    mq::bind_from(m, "bs4", {"BeautifulSoup"});
    module_log.use_loguru_quietly(m);
    mq::bind_from(m, "marquel.core.fetchers", {"fetch_post"});
    mq::bind_from(m, "marquel.core.errors", {"PSXHTTPError", "PSXNotFoundError"});
    mq::bind_from(m, "marquel.endpoints.constants", {"HISTORICAL_URL"});

    py::list headers;
    for (const char* name : kHeaders) headers.append(name);
    m.attr("HEADERS") = headers;

    mq::def<generate_date_range>(
        m, "_generate_date_range", kRange,
        "The first day of every calendar month from start's month to end's month, both "
        "included.",
        mq::Returns::Any, "List[date]");
    mq::def<download_data>(
        m, "_download_data", kMonth,
        "One month of a symbol's daily prices from the portal's history page; an empty frame "
        "(after a warning) when the request or the parsing fails.",
        mq::Returns::Any, "");
    mq::def<parse_html_table>(
        m, "_parse_html_table", kSoup,
        "The daily rows of a history page as a frame indexed by TIME with OPEN, HIGH, LOW, "
        "CLOSE and VOLUME; rows whose date does not read are dropped.",
        mq::Returns::Any, "");
    mq::def<preprocess_data>(
        m, "_preprocess_data", kFrames,
        "Monthly frames joined, one row per time stamp (the last one given wins), sorted by "
        "time.",
        mq::Returns::Any, "");
    mq::def<get_historical_data>(
        m, "get_historical_data", kHistory,
        "Daily OPEN, HIGH, LOW, CLOSE and VOLUME of a symbol, indexed by TIME, for every month "
        "that the range from start_date to end_date touches (dates as date objects or "
        "'YYYY-MM-DD' text; by default the 30 days up to today). The months are fetched on up "
        "to max_workers threads; whole months are returned. Raises PSXNotFoundError when no "
        "month holds a row.",
        mq::Returns::Any, "pd.DataFrame");
    mq::def<get_multiple_symbols>(
        m, "get_multiple_symbols", kSymbols,
        "The daily history of several symbols, one after the other, indexed by (Symbol, TIME). "
        "A symbol whose download fails is skipped with a warning; with show_progress the "
        "failed symbols are also listed on standard output.",
        mq::Returns::Any, "pd.DataFrame");
}
