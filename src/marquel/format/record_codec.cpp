// DataFrames as plain JSON-ready data: lists, dictionaries, text, numbers,
// booleans and None.
//
// to_json goes through pandas' own JSON writer and json.loads, so every value
// is what the writer makes of it (missing values null, floats with at most ten
// decimals); date-time columns and a DatetimeIndex are written as
// "%Y-%m-%d %H:%M:%S" text first.
#include "support/declarations.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"
#include "support/logging.hpp"

#include <cstdint>

#if defined(__GLIBC__)
#include <pthread.h>
#endif

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// Turns pandas frames and nested Python values into data that JSON can carry. to_json does the
// frame conversion; to_json_string and format_json_for_api call it through the module's globals
// and wrap its answer as text or as a response envelope. These three run their conversion under
// mq::guard, and on failure they log to module_log and return a fallback. clean_json_data stands
// apart: it walks dictionaries and lists by calling itself through the same globals, with a stack
// check at each level, and has no guard of its own.
mq::Logger module_log;

constexpr const char* kDateTimeFormat = "%Y-%m-%d %H:%M:%S";

// The answer for a frame that is empty or cannot be converted.
py::object empty_result(py::handle orient) {
    // The match is exact, so "records" gives [] while "index", "table" or "Records" gives {}. The
    // container is new on each call.
    bool records = PyUnicode_Compare(orient.ptr(), MQ_NAME("records").ptr()) == 0;
    return records ? py::object(py::list()) : py::object(py::dict());
}

// Throws on any failure; to_json runs it under a guard and supplies the fallback.
py::object converted_records(const mq::Call& call, py::handle df, py::handle orient) {
    py::object pd = call.global(MQ_NAME("pd"));
    py::object json = call.global(MQ_NAME("json"));
    py::object format = py::str(kDateTimeFormat);

    // The date columns and the index are overwritten below, so the work is done on a copy and the
    // caller's frame keeps its date-times.
    py::object frame = mq::vcall_method(df, MQ_NAME("copy"));
    py::object is_datetime = mq::attr(mq::attr(mq::attr(pd, MQ_NAME("api")), MQ_NAME("types")),
                                      MQ_NAME("is_datetime64_any_dtype"));
    for (py::handle label : mq::attr(frame, MQ_NAME("columns"))) {
        py::object values = mq::column(frame, label);
        // The .dt accessor used next raises on columns that are not date-times, so those are left
        // to the JSON writer.
        if (!mq::truth(mq::vcall(is_datetime, values))) continue;
        // The format has no place for fractions of a second or a UTC offset: 2024-03-05
        // 09:15:30.250 becomes "2024-03-05 09:15:30".
        mq::set_column(frame, label, mq::vcall_method(mq::attr(values, MQ_NAME("dt")),
                                                      MQ_NAME("strftime"), format));
    }
    py::object index = mq::attr(frame, MQ_NAME("index"));
    // The index is not among the columns, so the loop above has not touched it. It matters for
    // orientations that write the index, such as "index".
    if (mq::is_instance(index, mq::attr(pd, MQ_NAME("DatetimeIndex"))))
        mq::set_attr(frame, MQ_NAME("index"), mq::vcall_method(index, MQ_NAME("strftime"), format));
    // The date-time columns are text by now, so "iso" governs only dates the loop did not convert,
    // such as date objects in an object column. The "table" orientation accepts no other date
    // format.
    py::object text = frame.attr(MQ_NAME("to_json"))("orient"_a = orient, "date_format"_a = "iso");
    // Reading the text back leaves plain Python objects, with no numpy scalars or pandas types
    // among them.
    return mq::vcall(mq::attr(json, MQ_NAME("loads")), text);
}

// The order of the entries fixes the positions read from the call: df is call[0] and orient is
// call[1].
const mq::Param kToJson[] = {{"df", mq::Kind::Any, {}, "pd.DataFrame"},
                             {"orient", mq::Kind::Text, mq::text("records")}};

py::object to_json(const mq::Call& call) {
    py::handle df = call[0];
    py::handle orient = call[1];
    // An empty frame is an ordinary answer, so it leaves before the guard and nothing is logged.
    if (mq::is_empty(df)) return empty_result(orient);

    py::object result;
    std::string error;
    if (mq::guard([&] { result = converted_records(call, df, orient); }, error)) return result;
    module_log.error("Error converting DataFrame to JSON: " + error);
    return empty_result(orient);
}

const mq::Param kToJsonString[] = {{"df"},
                                   {"orient", mq::Kind::Text, mq::text("records")},
                                   {"indent", mq::Kind::Int, mq::integer(2)}};

py::object to_json_string(const mq::Call& call) {
    py::object text;
    std::string error;
    bool done = mq::guard(
        [&] {
            // to_json handles its own conversion failures, so a frame it cannot convert arrives
            // here as [] or {} and is written as that text. The "{}" at the end is for errors
            // raised in this block, such as dumps meeting a value it cannot write.
            py::object data = mq::vcall(call.global(MQ_NAME("to_json")), call[0], call[1]);
            py::object dumps = mq::attr(call.global(MQ_NAME("json")), MQ_NAME("dumps"));
            text = dumps(data, "indent"_a = call[2], "ensure_ascii"_a = false);
        },
        error);
    if (done) return text;
    module_log.error("Error converting DataFrame to JSON string: " + error);
    return py::str("{}");
}

// now() is called without a time zone, so the text is local time with no offset.
py::object now_isoformat(const mq::Call& call) {
    py::object now = mq::vcall_method(call.global(MQ_NAME("datetime")), MQ_NAME("now"));
    return mq::vcall_method(now, MQ_NAME("isoformat"));
}

Py_ssize_t length(py::handle value) {
    Py_ssize_t size = PyObject_Length(value.ptr());
    // A negative size means that Python has already set an exception, which is rethrown here.
    if (size < 0) throw py::error_already_set();
    return size;
}

const mq::Param kFrame[] = {{"df"}};

py::object format_json_for_api(const mq::Call& call) {
    py::handle df = call[0];
    py::dict envelope;
    std::string error;
    bool done = mq::guard(
        [&] {
            // An empty frame gives an empty list, hence status "success" with count 0.
            py::object records = call.global(MQ_NAME("to_json"))(df, "orient"_a = "records");
            envelope["status"] = "success";
            envelope["data"] = records;
            envelope["count"] = py::int_(length(records));
            envelope["timestamp"] = now_isoformat(call);
            // A df without attrs is accepted and the envelope then has no "metadata" key. Any
            // other error while reading the attribute leads to the error envelope.
            PyObject* attrs = PyObject_GetAttr(df.ptr(), MQ_NAME("attrs").ptr());
            if (attrs) {
                // PyObject_GetAttr returns a new reference, so it is stolen; borrowing it would
                // leak one reference per call.
                envelope["metadata"] = py::reinterpret_steal<py::object>(attrs);
            } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                // The pending AttributeError must be cleared before control returns to Python,
                // which would otherwise see a result with an exception set.
                PyErr_Clear();
            } else {
                throw py::error_already_set();
            }
        },
        error);
    if (done) return std::move(envelope);

    module_log.error("Error formatting DataFrame for API: " + error);
    // A new dictionary is used because envelope may already hold "success" and the data when a
    // later step fails.
    py::dict failure;
    failure["status"] = "error";
    failure["message"] = mq::to_str(error);
    failure["data"] = py::list();
    failure["count"] = 0;
    failure["timestamp"] = now_isoformat(call);
    return std::move(failure);
}

const mq::Param kData[] = {{"data"}};

// clean_json_data through the module global, as a recursive call of a Python
// function would find it.
py::object clean_item(const mq::Call& call, py::handle item) {
    return mq::vcall(call.global(MQ_NAME("clean_json_data")), item);
}

// `key, value = pair`
std::pair<py::object, py::object> key_and_value(py::handle pair) {
    // Any iterable is accepted as a pair, as in Python's own unpacking. One item raises "not
    // enough values to unpack (expected 2, got 1)", three raise "too many values to unpack
    // (expected 2)".
    py::tuple items = mq::steal_or_throw(PySequence_Tuple(pair.ptr()));
    if (items.size() != 2)
        mq::raise(PyExc_ValueError, items.size() < 2 ? "not enough values to unpack (expected 2, got " +
                                                           std::to_string(items.size()) + ")"
                                                     : "too many values to unpack (expected 2)");
    return {items[0], items[1]};
}

// The lowest usable address of the calling thread's stack, or 0 where it
// cannot be told.
uintptr_t stack_floor() {
#if defined(__GLIBC__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* low = nullptr;
    size_t size = 0;
    int failed = pthread_attr_getstack(&attributes, &low, &size);
    // Destroyed before the outcome is looked at, so the attributes are released whether or not the
    // stack query worked.
    pthread_attr_destroy(&attributes);
    return failed ? 0 : reinterpret_cast<uintptr_t>(low);
#else
    // Zero switches the stack check off, leaving the interpreter's recursion limit as the only
    // bound.
    return 0;
#endif
}

// Stack kept free below a level for the value checks (pandas, date-times)
// that run at the deepest level.
constexpr uintptr_t kStackReserve = 16 * 1024;

bool stack_nearly_full() {
    // Looked up once per thread and then kept, since each thread has its own stack and the check
    // runs at every level.
    thread_local const uintptr_t floor = stack_floor();
    char here;
    auto position = reinterpret_cast<uintptr_t>(&here);
    // The address of a local variable stands for the current depth, on a stack that grows
    // downwards. With the floor at 0x10000, a position of 0x13000 leaves 12288 bytes and counts as
    // nearly full; 0x15000 leaves 20480 and does not.
    return floor && position - floor < kStackReserve;
}

// One level of the C recursion of clean_json_data, counted against the
// interpreter's recursion limit: a list that holds itself, or nesting too
// deep for the thread's stack, raises RecursionError instead of crashing.
// The interpreter's limit alone is not enough: it allows more levels than a
// small thread stack (threading.stack_size) holds, so the stack left is
// checked too.
class RecursionLevel {
public:
    RecursionLevel() {
        if (Py_EnterRecursiveCall(" in clean_json_data")) throw py::error_already_set();
        if (stack_nearly_full()) {
            // The destructor does not run when a constructor throws, so the level just entered has
            // to be given back by hand.
            Py_LeaveRecursiveCall();
            mq::raise(PyExc_RecursionError, "maximum recursion depth exceeded in clean_json_data");
        }
    }
    // Not on a thread that the interpreter ends at exit, which has no thread state
    // (support/references.hpp).
    ~RecursionLevel() {
        if (!mq::is_ended_at_exit()) Py_LeaveRecursiveCall();
    }
    // A copy would leave the recursion level twice for a single entry.
    RecursionLevel(const RecursionLevel&) = delete;
    RecursionLevel& operator=(const RecursionLevel&) = delete;
};

py::object clean_json_data(const mq::Call& call) {
    // Declared first so that the level is held for the whole call, including the nested calls made
    // for items.
    RecursionLevel level;
    py::handle data = call[0];
    if (PyDict_Check(data.ptr())) {
        py::dict cleaned;
        // Only values are cleaned; keys go over as they are. For example, {"a": [nan, 1]} becomes
        // {"a": [None, 1]}. A dict subclass comes back as a plain dict.
        for (py::handle pair : mq::vcall_method(data, MQ_NAME("items"))) {
            auto [key, value] = key_and_value(pair);
            // PyDict_SetItem takes its own references, so the temporary from clean_item may be
            // released right after.
            if (PyDict_SetItem(cleaned.ptr(), key.ptr(), clean_item(call, value).ptr()) < 0)
                throw py::error_already_set();
        }
        return std::move(cleaned);
    }
    if (PyList_Check(data.ptr())) {
        py::list cleaned;
        for (py::handle item : data) cleaned.append(clean_item(call, item));
        return std::move(cleaned);
    }
    py::object pd = call.global(MQ_NAME("pd"));
    // Lists must be dealt with before this point, because isna answers a list with an array
    // instead of one truth value. The test must also precede the date check: NaT passes as a
    // datetime and would come out as the text "NaT".
    if (mq::truth(mq::vcall(mq::attr(pd, MQ_NAME("isna")), data))) return py::none();
    // pandas Timestamps derive from datetime and are covered too. The text has a "T" between date
    // and time, as in "2024-03-05T09:15:00", where to_json writes a blank.
    if (mq::is_instance(data, call.global(MQ_NAME("datetime"))) ||
        mq::is_instance(data, call.global(MQ_NAME("date"))))
        return mq::vcall_method(data, MQ_NAME("isoformat"));
    return py::reinterpret_borrow<py::object>(data);
}

}  // namespace

// The functions look up pd, json, datetime, date and each other in this module's globals at call
// time, so these names must stay bound here; replacing one changes what later calls use.
PYBIND11_MODULE(record_codec, m) {
    m.doc() = "DataFrames as JSON-ready records, JSON text and API response envelopes.";
    m.attr("pd") = mq::import("pandas");
    m.attr("json") = mq::import("json");
    py::object datetime = mq::import("datetime");
    // This binds the datetime class, not the module of the same name: now_isoformat calls now() on
    // it and clean_json_data uses it in a type test.
    m.attr("datetime") = datetime.attr("datetime");
    m.attr("date") = datetime.attr("date");
    py::object typing = mq::import("typing");
    for (const char* name : {"Any", "Union", "Dict", "Optional"}) m.attr(name) = typing.attr(name);
    module_log.use_loguru(m);

    mq::def<to_json>(
        m, "to_json", kToJson,
        "The frame as JSON-ready data through pandas' JSON writer.\n\n"
        "orient is the writer's orientation: \"records\" (a list of row dictionaries keyed by\n"
        "column; the index is left out), \"index\", \"values\" or \"table\". Missing values become\n"
        "None and date-time columns \"%Y-%m-%d %H:%M:%S\" text. An empty frame, or one that\n"
        "cannot be converted (logged), gives [] for \"records\" and {} otherwise.",
        mq::Returns::Any, "Union[Dict[str, Any], list]");
    mq::def<to_json_string>(
        m, "to_json_string", kToJsonString,
        "to_json(df, orient) as JSON text indented by indent blanks, non-ASCII characters\n"
        "kept; \"{}\" when the conversion fails (logged).",
        mq::Returns::Text);
    mq::def<format_json_for_api>(
        m, "format_json_for_api", kFrame,
        "The frame's records in a response envelope: status, data, count, timestamp and\n"
        "metadata (the frame's attrs); on failure (logged) an error envelope with the message.",
        mq::Returns::Any, "Dict[str, Any]");
    mq::def<clean_json_data>(
        m, "clean_json_data", kData,
        "data with dictionaries and lists rebuilt recursively, missing values as None and\n"
        "dates and date-times as ISO text; other values unchanged.",
        mq::Returns::Any, "Any");

    mq::declare_stub_results(m, "to_json", "orient",
                             {{"records", "List[Dict[str, Any]]"}, {nullptr, "Union[Dict[str, Any], List[Any]]"}});
    // The parameter tables of these three functions give no type for df or data, so the stub types
    // are declared separately.
    mq::declare_stub_parameters(m, "to_json_string", {{"df", "pd.DataFrame"}});
    mq::declare_stub_parameters(m, "format_json_for_api", {{"df", "pd.DataFrame"}});
    mq::declare_stub_parameters(m, "clean_json_data", {{"data", "Any"}});
}
