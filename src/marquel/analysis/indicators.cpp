// Technical indicators over price frames: RSI, MACD, Bollinger bands and
// simple and exponential moving averages.
//
// Each function reads the frame's price column (the one `column` names, else
// the one the statistics module's `_get_price_column` picks: LDCP, CURRENT,
// CLOSE, Close, close), fills missing prices as the statistics module does
// before it takes returns (forward, then backward), runs one pass in C++ over
// the values and gives Series on the frame's index. A dict of frames gives a
// dict of results, key by key, as the statistics functions do.
#include "support/analysis.hpp"
#include "support/declarations.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"

#include "marquel/analysis/indicator_kernels.hpp"

#include <pybind11/numpy.h>

#include <string>
#include <vector>

namespace py = pybind11;
using namespace py::literals;
namespace kernels = indicator_kernels;

namespace {

// Turns the price column of a frame into indicator Series by running the array kernels over it
// outside the interpreter lock. Each entry point checks its length arguments, offers the call to
// map_per_symbol, and only when that returns nothing reads the prices, allocates the output, runs
// one kernel and wraps the result on the frame's index. Indicators of one line share a path that
// takes the kernel as a function pointer; those of three lines write into the rows of one block.
// The three pointers below are shared by all calls and are set while the module loads, before an
// indicator can run.
PyObject* pandas = nullptr;
PyObject* numpy = nullptr;
PyObject* float64 = nullptr;

using Array = py::array_t<double, py::array::c_style>;

// The result annotation of the indicators that give three lines.
constexpr const char* kThreeLinesResult =
    "Union[Tuple[pd.Series, pd.Series, pd.Series], Dict[str, Tuple[pd.Series, pd.Series, pd.Series]]]";
// The same shape as the annotation above with the element type added, so a change to one result
// type belongs in both strings.
constexpr const char* kThreeLinesStubResult =
    "Union[Tuple[pd.Series[float], pd.Series[float], pd.Series[float]], "
    "Dict[str, Tuple[pd.Series[float], pd.Series[float], pd.Series[float]]]]";

// ---------------------------------------------------------------- arguments

// A window, span or period: a whole number of at least 1.
size_t length_argument(const mq::Call& call, size_t index, const char* name) {
    // -1 is both a possible argument and the error return, so only the pending exception tells
    // them apart. A real -1 goes on to the range check and is reported as "got -1"; an integer too
    // large for Py_ssize_t raises here.
    Py_ssize_t value = PyLong_AsSsize_t(call[index].ptr());
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    // The kernels count on this bound: they compute window - 1 in size_t, which would wrap to a
    // huge number for 0, and they divide by the window.
    if (value < 1)
        mq::raise(PyExc_ValueError, std::string(name) + " must be at least 1, got " + std::to_string(value));
    return static_cast<size_t>(value);
}

// ---------------------------------------------------------------- prices

struct Prices {
    // Every Series built from these prices gets this one index object, so the three lines of an
    // indicator share their labels.
    py::object index;
    Array values;                // the column as float64
    std::vector<double> filled;  // the gap-filled copy, made only when a price is missing
    // Points into `values`, or into `filled` once a gap was found, so the struct must outlive the
    // kernel call. A copy of the struct would still point at the buffers of the source, which is
    // why it is filled in place and passed by reference.
    const double* data = nullptr;
    size_t size = 0;
};

// The frame's price column as contiguous float64 values with its gaps filled.
void read_prices(const mq::Call& call, py::handle df, py::handle column, Prices& prices) {
    // `column` may be None, the declared default; the helper is given it as it is and returns the
    // label to read.
    py::object label = mq::vcall(call.global(MQ_NAME("_get_price_column")), df, column);
    py::object series = mq::column(df, label);
    prices.index = mq::attr(df, MQ_NAME("index"));
    py::object raw = mq::vcall_method(series, MQ_NAME("to_numpy"));
    // The array test has to come first because reinterpret_borrow checks nothing. The dtype
    // comparison is by identity, so float32 or integer data take the conversion below.
    bool is_float64 = py::isinstance<py::array>(raw) &&
                      py::reinterpret_borrow<py::array>(raw).dtype().is(py::dtype::of<double>());
    if (!is_float64) {
        // Integers, objects and nullable columns; <NA> and None become NaN, text raises.
        raw = series.attr("to_numpy")("dtype"_a = py::handle(float64),
                                      "na_value"_a = py::handle(numpy).attr("nan"));
    }
    // The kernels step through memory one double at a time. c_style makes ensure copy a strided
    // column, such as one taken out of a two-dimensional block, into contiguous memory.
    prices.values = Array::ensure(raw);
    if (!prices.values) throw py::error_already_set();
    prices.size = static_cast<size_t>(prices.values.size());
    prices.data = prices.values.data();
    // The block works on raw pointers and a C++ vector and touches no Python object, which is what
    // lets it run without the lock.
    mq::without_gil([&] {
        // first_missing returns the size when there is no gap, so a complete or empty column costs
        // one scan and no copy.
        if (kernels::first_missing(prices.data, prices.size) < prices.size) {
            prices.filled.resize(prices.size);
            // The prices NaN, 10, NaN, 12 become 10, 10, 10, 12. The result goes to a separate
            // buffer because `values` may share memory with the caller's frame.
            kernels::fill_gaps(prices.data, prices.size, prices.filled.data());
            prices.data = prices.filled.data();
        }
    });
}

// The memory is not initialised; this is enough because the kernels write all n values, NaN rows
// included.
Array new_array(size_t size) { return Array(static_cast<py::ssize_t>(size)); }

// With copy=False pandas can use the buffer the kernel filled, so nothing may write to `values`
// once the Series exists.
py::object series(const Prices& prices, Array& values, py::handle name) {
    return py::handle(pandas).attr("Series")(values, "index"_a = prices.index, "name"_a = name,
                                             "copy"_a = false);
}

py::object series(const Prices& prices, Array& values, const std::string& name) {
    return series(prices, values, mq::to_str(name));
}

// The three lines of an indicator in one (3, n) block: one allocation whose
// fresh pages are touched once, handed out as three row views.
struct ThreeLines {
    // The initialiser of `block` reads the parameter `size`, not the member of that name, which is
    // declared later and not yet set at that point.
    explicit ThreeLines(size_t size)
        : block({py::ssize_t(3), static_cast<py::ssize_t>(size)}), size(size) {}
    // Valid because the block is stored row by row: with 100 prices, row 1 starts at element 100
    // and row 2 at element 200.
    double* row(size_t k) { return block.mutable_data() + k * size; }
    // Indexing the array gives a view that holds a reference to the block, so the memory lives
    // until the last of the three Series is gone. The leading :: reaches the free function, which
    // this member's name hides.
    py::object series(const Prices& prices, size_t k, py::handle name) {
        Array view = py::reinterpret_borrow<Array>(block[py::int_(k)]);
        return ::series(prices, view, name);
    }
    // The names are matched to the rows by position and must follow the order in which the caller
    // handed rows 0, 1 and 2 to the kernel.
    py::tuple tuple(const Prices& prices, const char* const (&names)[3]) {
        return py::make_tuple(series(prices, 0, py::str(names[0])), series(prices, 1, py::str(names[1])),
                              series(prices, 2, py::str(names[2])));
    }

    py::array_t<double, py::array::c_style> block;
    size_t size;
};

// ---------------------------------------------------------------- indicators

const mq::Param kRsi[] = {
    {"df", mq::Kind::Any, {}, mq::kFrames},
    {"window", mq::Kind::Int, mq::integer(14)},
    {"column", mq::Kind::Text, mq::none()},
};

using LineKernel = void (*)(const double*, size_t, size_t, double*);

// An indicator of one line over (df, <length>, column): the dict rule, the
// prices, one pass of `kernel` with the length, and a Series named `label`
// (with the length appended when `numbered`).
py::object one_line(const mq::Call& call, py::handle function_name, const char* parameter, LineKernel kernel,
                    const char* label, bool numbered) {
    // Checked before the dict rule, so a bad length raises whether `df` is a frame or a dict of
    // frames.
    size_t length = length_argument(call, 1, parameter);
    // A non-null object is the finished result for a dict. The 3 equals the number of parameters
    // these indicators declare; macd passes 5 and bollinger_bands 4 for their own tables.
    if (py::object mapped = mq::map_per_symbol(call, function_name, 3)) return mapped;
    Prices prices;
    read_prices(call, call[0], call[2], prices);
    Array out = new_array(prices.size);
    // The pointer is taken while the lock is still held, leaving only raw memory for the kernel.
    double* values = out.mutable_data();
    mq::without_gil([&] { kernel(prices.data, prices.size, length, values); });
    // A length of 50 with the label "MA_" gives the name MA_50, while RSI keeps its plain name for
    // every window.
    return series(prices, out, numbered ? std::string(label) + std::to_string(length) : std::string(label));
}

// The kernels for RSI, the simple and the exponential average share the signature (values, n,
// length, out), which one_line relies on when it calls through the pointer.
py::object rsi(const mq::Call& call) { return one_line(call, MQ_NAME("rsi"), "window", kernels::rsi, "RSI", false); }

// The position in the table is the index macd() reads: fast 1, slow 2, signal 3 and column 4.
const mq::Param kMacd[] = {
    {"df", mq::Kind::Any, {}, mq::kFrames},
    {"fast", mq::Kind::Int, mq::integer(12)},
    {"slow", mq::Kind::Int, mq::integer(26)},
    {"signal", mq::Kind::Int, mq::integer(9)},
    {"column", mq::Kind::Text, mq::none()},
};

// The spans need not be in order: swapping fast and slow only changes the sign of the three lines.
py::object macd(const mq::Call& call) {
    size_t fast = length_argument(call, 1, "fast");
    size_t slow = length_argument(call, 2, "slow");
    size_t signal = length_argument(call, 3, "signal");
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("macd"), 5)) return mapped;
    Prices prices;
    read_prices(call, call[0], call[4], prices);
    ThreeLines lines(prices.size);
    double *line = lines.row(0), *signal_line = lines.row(1), *histogram = lines.row(2);
    mq::without_gil([&] { kernels::macd(prices.data, prices.size, fast, slow, signal, line, signal_line, histogram); });
    return lines.tuple(prices, {"MACD", "MACD_SIGNAL", "MACD_HISTOGRAM"});
}

const mq::Param kBollinger[] = {
    {"df", mq::Kind::Any, {}, mq::kFrames},
    {"window", mq::Kind::Int, mq::integer(20)},
    {"num_std", mq::Kind::Float, mq::real(2.0)},
    {"column", mq::Kind::Text, mq::none()},
};

py::object bollinger_bands(const mq::Call& call) {
    size_t window = length_argument(call, 1, "window");
    double num_std = call.real(2);
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("bollinger_bands"), 4)) return mapped;
    Prices prices;
    read_prices(call, call[0], call[3], prices);
    ThreeLines bands(prices.size);
    double *middle = bands.row(0), *upper = bands.row(1), *lower = bands.row(2);
    // A frame shorter than the window is not an error: 10 prices with a window of 20 give three
    // Series of 10 NaN values.
    mq::without_gil([&] { kernels::bollinger(prices.data, prices.size, window, num_std, middle, upper, lower); });
    return bands.tuple(prices, {"BB_MIDDLE", "BB_UPPER", "BB_LOWER"});
}

const mq::Param kMovingAverage[] = {
    {"df", mq::Kind::Any, {}, mq::kFrames},
    {"window", mq::Kind::Int, mq::integer(20)},
    {"column", mq::Kind::Text, mq::none()},
};

py::object moving_average(const mq::Call& call) {
    return one_line(call, MQ_NAME("moving_average"), "window", kernels::moving_average, "MA_", true);
}

const mq::Param kExponential[] = {
    {"df", mq::Kind::Any, {}, mq::kFrames},
    {"span", mq::Kind::Int, mq::integer(20)},
    {"column", mq::Kind::Text, mq::none()},
};

// Unlike the simple average this one has a value from the first row on. A span of 20 gives alpha =
// 2 / 21, and a span of 1 gives alpha = 1, which returns the prices themselves.
py::object exponential_moving_average(const mq::Call& call) {
    return one_line(call, MQ_NAME("exponential_moving_average"), "span", kernels::ema, "EMA_", true);
}

}  // namespace

PYBIND11_MODULE(indicators, m) {
    m.doc() = "Technical indicators of marquel: RSI, MACD, Bollinger bands and simple and exponential "
              "moving averages over price DataFrames.";
    // release() gives up ownership without dropping the reference, so these objects are kept for
    // the life of the process and no static destructor touches Python after the interpreter has
    // shut down.
    pandas = mq::import("pandas").release().ptr();
    numpy = mq::import("numpy").release().ptr();
    float64 = py::object(py::handle(numpy).attr("float64")).release().ptr();
    m.attr("pd") = py::handle(pandas);
    m.attr("np") = py::handle(numpy);
    // The result annotations are strings written with these names and with `pd`, so the module has
    // to hold them.
    mq::bind_from(m, "typing", {"Dict", "Optional", "Tuple", "Union"});
    // read_prices looks the helper up under this exact name on each call.
    mq::bind_from(m, "marquel.analysis.stats", {"_get_price_column"});

    mq::def<rsi>(m, "rsi", kRsi,
                 "Relative strength index (0 to 100) of the price column, with Wilder's smoothing over "
                 "`window` changes: the averages of gains and losses start as the simple means of the first "
                 "`window` changes. A Series named RSI on the frame's index, NaN on the first `window` rows; "
                 "100 when there were no losses, 0 when there were no gains, 50 when the price did not move. "
                 "A dict of frames gives a dict of Series.\n\n"
                 "Example: rsi(df).iloc[-1] > 70 reads as overbought.",
                 mq::Returns::Any, mq::kSeriesResult);
    mq::def<macd>(m, "macd", kMacd,
                  "Moving average convergence/divergence of the price column: the MACD line (EMA over `fast` "
                  "minus EMA over `slow` prices), its signal line (EMA of the line over `signal` values) and "
                  "the histogram (line minus signal), each started at the first price without adjustment. A "
                  "tuple of three Series (MACD, MACD_SIGNAL, MACD_HISTOGRAM) on the frame's index; a dict of "
                  "frames gives a dict of tuples.\n\n"
                  "Example: line, signal, histogram = macd(df)",
                  mq::Returns::Any, kThreeLinesResult);
    mq::def<bollinger_bands>(
        m, "bollinger_bands", kBollinger,
        "Bollinger bands of the price column: the rolling mean over `window` prices and the mean plus and "
        "minus `num_std` population standard deviations of the same prices. A tuple of three Series "
        "(BB_MIDDLE, BB_UPPER, BB_LOWER) on the frame's index, NaN until the window is full; a dict of frames "
        "gives a dict of tuples.\n\n"
        "Example: middle, upper, lower = bollinger_bands(df)",
        mq::Returns::Any, kThreeLinesResult);
    mq::def<moving_average>(m, "moving_average", kMovingAverage,
                            "Simple moving average of the price column over `window` prices: a Series named "
                            "MA_<window> on the frame's index, NaN until the window is full. A dict of frames "
                            "gives a dict of Series.\n\n"
                            "Example: moving_average(df, 50)",
                            mq::Returns::Any, mq::kSeriesResult);
    mq::def<exponential_moving_average>(
        m, "exponential_moving_average", kExponential,
        "Exponential moving average of the price column with alpha = 2 / (span + 1), started at the first "
        "price without adjustment: a Series named EMA_<span> on the frame's index. A dict of frames gives a "
        "dict of Series.\n\n"
        "Example: exponential_moving_average(df, 12)",
        mq::Returns::Any, mq::kSeriesResult);

    // The stub types follow the two result shapes: one Series here, a tuple of three in the loop
    // below.
    for (const char* name : {"rsi", "moving_average", "exponential_moving_average"})
        mq::declare_stub_result(m, name, mq::kSeriesStubResult);
    for (const char* name : {"macd", "bollinger_bands"}) mq::declare_stub_result(m, name, kThreeLinesStubResult);
}
