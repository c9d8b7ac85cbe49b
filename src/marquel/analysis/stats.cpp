// Core statistics of price frames: the price column, period returns and the
// risk statistics built on them (rolling volatility, correlation, beta,
// skewness, kurtosis, value at risk and autocorrelation).
//
// Every function reads the module's own names at call time (`returns`, `var`,
// `_get_price_column` and, for a dictionary of frames, the public function
// itself), so replacing one of them on the module changes what the others see.
// The arithmetic is pandas' and NumPy's, so results carry their rounding and
// their scalar types.
#include "support/analysis.hpp"
#include "support/arithmetic.hpp"
#include "support/declarations.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <iterator>
#include <string>

namespace py = pybind11;
using namespace py::literals;

namespace {

// Looked up once at load and kept for the process.
PyObject* pandas = nullptr;
PyObject* numpy = nullptr;
// One reference to NumPy's own nan object is held here, so every "not enough data" result is that
// same object.
PyObject* numpy_nan = nullptr;

// Borrowing adds a reference for the caller. Stealing instead would let each dropped result use up
// the reference kept for the process.
py::object missing() { return py::reinterpret_borrow<py::object>(numpy_nan); }

// ---------------------------------------------------------------- price column and returns

// The preferred labels, the portal's last-day close and current price first.
const char* const kPsxColumns[] = {"LDCP", "CURRENT", "CLOSE", "Close"};
// Searched only after kPsxColumns has failed, so CLOSE and Close cannot match at this stage and
// lower-case close is the one label left to find.
const char* const kStandardColumns[] = {"CLOSE", "Close", "close"};

// The labels are copied into a Python list first, so the message shows a plain list rather than
// the printed form of a pandas Index.
std::string printed_labels(py::handle columns) {
    return mq::to_utf8(mq::steal_or_throw(PySequence_List(columns.ptr())));
}

// Builds the text in search order: ['LDCP', 'CURRENT', 'CLOSE', 'Close', 'CLOSE', 'Close',
// 'close']. CLOSE and Close stand twice because both lists hold them.
std::string expected_labels() {
    std::string printed;
    auto add = [&](const char* label) {
        // An empty string marks the first label, which opens the bracket; later labels open with a
        // comma.
        printed += printed.empty() ? "['" : ", '";
        printed += label;
        printed += "'";
    };
    for (const char* label : kPsxColumns) add(label);
    for (const char* label : kStandardColumns) add(label);
    return printed + "]";
}

// The order of entries is the order in which the function reads its arguments: df is call[0] and
// column is call[1]. The same holds for each parameter table below, so moving an entry means
// changing the indexes too.
const mq::Param kPriceColumn[] = {
    {"df", mq::Kind::Any, {}, "pd.DataFrame"},
    {"column", mq::Kind::Text, mq::none(), "str"},
};

py::object get_price_column(const mq::Call& call) {
    py::handle column = call[1];
    py::object columns = mq::attr(call[0], MQ_NAME("columns"));
    // A column asked for by name is either returned as given or reported as an error. It never
    // falls back to the preferred labels, which could silently compute on another price.
    if (!column.is_none()) {
        if (mq::contains(columns, column)) return py::reinterpret_borrow<py::object>(column);
        mq::raise(PyExc_ValueError, "Column '" + mq::to_utf8(column) +
                                        "' not found in DataFrame. Available columns: " +
                                        printed_labels(columns));
    }
    // The order of the list decides, not the order of the frame: a frame with columns Close, LDCP
    // gives LDCP.
    for (const char* label : kPsxColumns)
        if (mq::contains(columns, mq::intern(label))) return py::str(label);
    for (const char* label : kStandardColumns)
        if (mq::contains(columns, mq::intern(label))) return py::str(label);
    mq::raise(PyExc_ValueError, "No close price column found. Available columns: " +
                                    printed_labels(columns) + ". Expected one of: " +
                                    expected_labels());
}

// Whether a price column may hold gaps: a float64 column with a NaN, or a
// column of any kind but integers (which hold none). Filling a column without
// gaps gives it back unchanged, so the two fills are skipped for it. A label
// that stands twice gives a frame, which is always filled.
bool may_have_gaps(py::handle prices) {
    py::object values = mq::attr(prices, MQ_NAME("values"));
    // Pandas extension columns do not give a plain NumPy array here, so they take the slower path
    // and are filled.
    if (!py::isinstance<py::array>(values)) return true;
    auto array = py::reinterpret_borrow<py::array>(values);
    // A repeated label gives a two-dimensional array. Leaving here also guards the one-dimensional
    // view taken below.
    if (array.ndim() != 1) return true;
    char kind = array.dtype().kind();
    if (kind == 'i' || kind == 'u') return false;
    // The check is on the exact element type, without conversion, so float32 and object columns
    // count as possibly having gaps.
    if (!py::isinstance<py::array_t<double>>(values)) return true;
    // The view reads the column's memory in place and without bounds checks, which is why the
    // dimension and element type are settled first.
    auto numbers = py::reinterpret_borrow<py::array_t<double>>(values).unchecked<1>();
    for (py::ssize_t i = 0; i < numbers.shape(0); ++i)
        if (std::isnan(numbers(i))) return true;
    // An empty float64 column also ends here, as does one holding infinities, since only NaN
    // counts as a gap.
    return false;
}

const mq::Param kReturns[] = {{"df", mq::Kind::Any, {}, mq::kFrames}, {"column", mq::Kind::Text, mq::none(), "str"}};

py::object returns(const mq::Call& call) {
    // A null object means the argument was not handled as a dictionary of frames, and the code
    // below then treats it as a single frame. The other functions that start with this call follow
    // the same pattern.
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("returns"), std::size(kReturns)))
        return mapped;
    py::handle df = call[0];
    py::object label = mq::vcall(call.global(MQ_NAME("_get_price_column")), df, call[1]);
    py::object prices = mq::column(df, label);
    // The order of the fills matters. Forward first gives an inner gap the last known price, and
    // backward then only closes gaps at the start: NaN, 100, NaN, 110 becomes 100, 100, 100, 110.
    // Backward first would put 110 in the inner gap and move that gain one row too early.
    if (may_have_gaps(prices))
        prices = mq::vcall_method(mq::vcall_method(prices, MQ_NAME("ffill")), MQ_NAME("bfill"));
    // Nothing is left to fill: the gaps are closed above.
    py::object changes = prices.attr("pct_change")("fill_method"_a = py::none());
    // The first row has no earlier price, so 100, 110, 99 gives NaN, 0.10, -0.10 and two returns
    // are kept. Only missing values go: a rise from a price of 0 is infinite and stays.
    py::object kept = mq::vcall_method(changes, MQ_NAME("dropna"));
    // If dropping leaves nothing, the undropped column is returned, so a one-row frame gives a
    // single NaN rather than an empty series. Callers that count rows count such NaN rows as well.
    if (mq::length(kept) == 0 && mq::length(changes) > 0) return changes;
    return kept;
}

// ---------------------------------------------------------------- risk statistics

const mq::Param kVolatility[] = {
    {"df", mq::Kind::Any, {}, mq::kFrames},
    {"window", mq::Kind::Int, mq::integer(30)},
    {"column", mq::Kind::Text, mq::none(), "str"},
};

py::object volatility(const mq::Call& call) {
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("volatility"), std::size(kVolatility)))
        return mapped;
    py::object rets = mq::returns_of(call, call[0], call[2]);
    // A window of 3 over five returns leaves the first two rows NaN and fills the other three. The
    // result keeps the index of the returns.
    py::object rolling = mq::vcall_method(rets, MQ_NAME("rolling"), call[1]);
    // The deviation uses divisor N - 1, so a window of 1 has none and gives 0 throughout. A 0 can
    // therefore mean an unfilled window as well as unchanging returns.
    return mq::vcall_method(mq::vcall_method(rolling, MQ_NAME("std")), MQ_NAME("fillna"), py::int_(0));
}

const mq::Param kCorrelation[] = {
    {"df1", mq::Kind::Any, {}, "pd.DataFrame"},
    {"df2", mq::Kind::Any, {}, "pd.DataFrame"},
    {"column", mq::Kind::Text, mq::none(), "str"},
};

py::object correlation(const mq::Call& call) {
    py::object aligned = mq::aligned_returns(call, pandas, call[0], call[1], call[2]);
    // One shared row has no spread to correlate. With two rows the result is 1 or -1 up to
    // rounding, or NaN if either side is flat.
    if (mq::length(aligned) < 2) return missing();
    return mq::vcall_method(mq::column_at(aligned, 0), MQ_NAME("corr"), mq::column_at(aligned, 1));
}

const mq::Param kCorrelationMatrix[] = {
    {"df_dict", mq::Kind::Dict, {}, "Dict[str, pd.DataFrame]"},
    {"column", mq::Kind::Text, mq::none(), "str"},
};

py::object correlation_matrix(const mq::Call& call) {
    py::handle frames = call[0];
    // PyDict_GET_SIZE does not check its argument, so this relies on the parameter being declared
    // as Kind::Dict in the table above.
    if (PyDict_GET_SIZE(frames.ptr()) < 2)
        mq::raise(PyExc_ValueError, "Need at least 2 stocks to calculate correlation matrix");
    py::dict series;
    // Calling the Python method respects a dict subclass that overrides items.
    py::object items = mq::vcall_method(frames, MQ_NAME("items"));
    for (py::handle item : items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        // The dictionary key becomes the column label, which keeps series apart even when all are
        // named after the same price column.
        series[pair[0]] = mq::returns_of(call, pair[1], call[1]);
    }
    // Pandas lines the series up on the union of their dates and leaves NaN where one has no
    // return. The corr call then skips gaps pair by pair, so cells may rest on different dates:
    // with days 1 to 10 and 5 to 14, that pair uses days 5 to 10.
    py::object table = mq::vcall(py::handle(pandas).attr("DataFrame"), series);
    return mq::vcall_method(table, MQ_NAME("corr"));
}

const mq::Param kBeta[] = {
    {"df_stock", mq::Kind::Any, {}, "pd.DataFrame"},
    {"df_market", mq::Kind::Any, {}, "pd.DataFrame"},
    {"column", mq::Kind::Text, mq::none(), "str"},
};

// Covariance over market variance, both from one covariance matrix (divisor
// N - 1), so a series measured against itself has a beta of exactly 1.
py::object beta(const mq::Call& call) {
    // Column 0 is taken as the stock and column 1 as the market, so swapping the arguments changes
    // the result, unlike in correlation.
    py::object aligned = mq::aligned_returns(call, pandas, call[0], call[1], call[2]);
    if (mq::length(aligned) < 2) return missing();
    py::object matrix = mq::vcall(py::handle(numpy).attr("cov"), mq::column_at(aligned, 0),
                                  mq::column_at(aligned, 1));
    // The matrix holds variances on its diagonal and the covariance off it. Stock returns 0.02,
    // -0.02 against market returns 0.01, -0.01 give a covariance of 0.0004 and a market variance
    // of 0.0002, so a beta of 2.
    py::object covariance = matrix[py::make_tuple(0, 1)];
    py::object market_variance = matrix[py::make_tuple(1, 1)];
    // Tested before dividing, since NumPy would otherwise warn and give an infinity or NaN. The
    // test is exact: a tiny variance still divides, and a NaN variance passes through to a NaN
    // result.
    if (mq::holds(market_variance, py::int_(0), Py_EQ)) return missing();
    return covariance / market_variance;
}

// The returns of a frame when there are at least `minimum` of them; a null
// object otherwise.
py::object enough_returns(const mq::Call& call, py::handle column, Py_ssize_t minimum) {
    // The column is passed in because its position differs between callers: call[1] with kShape,
    // call[2] with kTail.
    py::object rets = mq::returns_of(call, call[0], column);
    // A null object, unlike NaN, can be tested directly by the caller, which then chooses what to
    // return.
    if (mq::length(rets) < minimum) return py::object();
    return rets;
}

const mq::Param kShape[] = {{"df", mq::Kind::Any, {}, mq::kFrames}, {"column", mq::Kind::Text, mq::none(), "str"}};

py::object skewness(const mq::Call& call) {
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("skewness"), std::size(kShape)))
        return mapped;
    // The bias-corrected skewness divides by N - 2, so three returns are the fewest that give a
    // value.
    py::object rets = enough_returns(call, call[1], 3);
    return rets ? mq::vcall_method(rets, MQ_NAME("skew")) : missing();
}

py::object kurtosis(const mq::Call& call) {
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("kurtosis"), std::size(kShape)))
        return mapped;
    // The bias-corrected kurtosis also divides by N - 3, so it needs one return more than
    // skewness.
    py::object rets = enough_returns(call, call[1], 4);
    return rets ? mq::vcall_method(rets, MQ_NAME("kurtosis")) : missing();
}

// Shared by var and cvar so that both turn to NaN at the same point: nine returns give NaN, ten
// give a figure.
constexpr Py_ssize_t kTailMinimum = 10;

const mq::Param kTail[] = {
    {"df", mq::Kind::Any, {}, mq::kFrames},
    {"confidence_level", mq::Kind::Float, mq::real(0.05)},
    {"column", mq::Kind::Text, mq::none(), "str"},
};

py::object var(const mq::Call& call) {
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("var"), std::size(kTail))) return mapped;
    py::object rets = enough_returns(call, call[2], kTailMinimum);
    if (!rets) return missing();
    // NumPy counts percentiles from 0 to 100, so 0.05 becomes 5, and a level outside 0 to 1 makes
    // it raise. It interpolates between neighbours: with ten returns the 5th percentile lies at
    // position 0.05 * 9 = 0.45, so lowest returns of -0.05 and -0.03 give -0.041.
    return mq::vcall(py::handle(numpy).attr("percentile"), rets, py::float_(call.real(1) * 100.0));
}

py::object cvar(const mq::Call& call) {
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("cvar"), std::size(kTail))) return mapped;
    py::object rets = enough_returns(call, call[2], kTailMinimum);
    if (!rets) return missing();
    // The threshold comes from the module's var with the same three arguments, so it is taken from
    // the same frame, level and column as the returns averaged below.
    py::object threshold = mq::vcall(call.global(MQ_NAME("var")), call[0], call[1], call[2]);
    // Including equality keeps the tail from being empty when the threshold is itself the lowest
    // return, as at level 0. With a threshold of -0.041 and lowest returns of -0.05 and -0.03,
    // only -0.05 is averaged.
    py::object tail = rets[mq::compare(rets, threshold, Py_LE)];
    return mq::vcall_method(tail, MQ_NAME("mean"));
}

const mq::Param kAutocorrelation[] = {
    {"df", mq::Kind::Any, {}, mq::kFrames},
    {"lag", mq::Kind::Int, mq::integer(1)},
    {"column", mq::Kind::Text, mq::none(), "str"},
};

py::object autocorrelation(const mq::Call& call) {
    if (py::object mapped =
            mq::map_per_symbol(call, MQ_NAME("autocorrelation"), std::size(kAutocorrelation)))
        return mapped;
    py::handle lag = call[1];
    py::object rets = mq::returns_of(call, call[0], call[2]);
    // The sum and comparison are done on Python integers, so a huge lag cannot overflow. A lag of
    // 5 needs six returns; exactly six leave one overlapping pair, from which pandas gives NaN.
    if (mq::holds(py::int_(mq::length(rets)), lag + py::int_(1), Py_LT)) return missing();
    return rets.attr("autocorr")("lag"_a = lag);
}

}  // namespace

PYBIND11_MODULE(stats, m) {
    m.doc() =
        "Core statistical functions of marquel's analysis package: price-column choice, "
        "period returns and risk statistics (volatility, correlation, beta, skewness, "
        "kurtosis, value at risk, autocorrelation) of price DataFrames.";
    // Both imports are held by owning objects until they have succeeded, so a failure of the
    // second still releases the first.
    py::object pd = mq::import("pandas");
    py::object np = mq::import("numpy");
    // Releasing gives up ownership for good, so no destructor touches these objects after the
    // interpreter has shut down. The pointers must be set before any function of the module runs.
    pandas = pd.release().ptr();
    numpy = np.release().ptr();
    numpy_nan = py::object(py::handle(numpy).attr("nan")).release().ptr();
    // These names serve readers of the module and annotations such as pd.DataFrame. The functions
    // above use the static pointers, so rebinding pd or np on the module does not affect them,
    // while replacing an attribute such as cov on NumPy itself does.
    m.attr("pd") = py::handle(pandas);
    m.attr("np") = py::handle(numpy);
    // The annotation strings in the parameter tables use names such as Dict, which these bindings
    // make available in the module.
    mq::bind_from(m, "typing", {"Dict", "Optional", "Union"});

    // This name must match the one returns looks up at call time. The same goes for var, which
    // cvar looks up, and for the names given to map_per_symbol.
    mq::def<get_price_column>(m, "_get_price_column", kPriceColumn,
                              "Helper function to auto-detect price column.", mq::Returns::Text);
    mq::def<returns>(m, "returns", kReturns,
                     R"(Calculate daily percentage returns.

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    column: Price column; by default the first present of LDCP, CURRENT, CLOSE, Close, close.

Returns:
    Series of simple period returns named after the price column (rows without a
    return left out), or a dict of them for a dict of frames.

Example:
    >>> returns(df).tail())",
                     mq::Returns::Any, mq::kSeriesResult);
    mq::def<volatility>(m, "volatility", kVolatility,
                        R"(Calculate rolling volatility (standard deviation of returns).

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    window: Number of returns in each rolling window.
    column: Price column; chosen automatically by default.

Returns:
    Series of per-period rolling standard deviations, 0 where a window is not
    full, or a dict of them for a dict of frames.

Example:
    >>> volatility(df, window=20).iloc[-1])",
                        mq::Returns::Any, mq::kSeriesResult);
    mq::def<correlation>(m, "correlation", kCorrelation,
                         R"(Calculate correlation between two stock return series.

Args:
    df1: Price DataFrame of the first stock.
    df2: Price DataFrame of the second stock.
    column: Price column of both; chosen per frame by default.

Returns:
    Pearson correlation of the returns on the dates both frames hold; NaN with
    fewer than 2 such dates.

Example:
    >>> correlation(ogdc, ppl))",
                         mq::Returns::Any, "float");
    mq::def<correlation_matrix>(m, "correlation_matrix", kCorrelationMatrix,
                                R"(Calculate correlation matrix for multiple stocks.

Args:
    df_dict: Dict of price DataFrames keyed by symbol (at least 2).
    column: Price column; chosen per frame by default.

Returns:
    DataFrame of pairwise return correlations labelled by the dict's keys.

Example:
    >>> correlation_matrix({"OGDC": ogdc, "PPL": ppl, "MARI": mari}))",
                                mq::Returns::Any, "pd.DataFrame");
    mq::def<beta>(m, "beta", kBeta,
                  R"(Calculate beta (systematic risk) of a stock relative to market.

Args:
    df_stock: Price DataFrame of the stock.
    df_market: Price DataFrame of the market (an index).
    column: Price column of both; chosen per frame by default.

Returns:
    Covariance of stock and market returns over the market's variance, on the
    dates both frames hold; NaN with fewer than 2 such dates or a market
    variance of 0.

Example:
    >>> beta(ogdc, kse100))",
                  mq::Returns::Any, "float");
    mq::def<skewness>(m, "skewness", kShape,
                      R"(Calculate skewness of returns (measure of asymmetry).

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    column: Price column; chosen automatically by default.

Returns:
    Sample skewness of the returns (NaN with fewer than 3), or a dict of them.

Example:
    >>> skewness(df))",
                      mq::Returns::Any, mq::kFloatResult);
    mq::def<kurtosis>(m, "kurtosis", kShape,
                      R"(Calculate kurtosis of returns (measure of tail heaviness).

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    column: Price column; chosen automatically by default.

Returns:
    Excess kurtosis of the returns (NaN with fewer than 4), or a dict of them.

Example:
    >>> kurtosis(df))",
                      mq::Returns::Any, mq::kFloatResult);
    mq::def<var>(m, "var", kTail,
                 R"(Calculate Value at Risk (VaR) at specified confidence level.

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    confidence_level: Tail probability (0.05 gives the 5th percentile).
    column: Price column; chosen automatically by default.

Returns:
    Historical VaR as a return (a loss is negative); NaN with fewer than 10
    returns; or a dict of them.

Example:
    >>> var(df, 0.01))",
                 mq::Returns::Any, mq::kFloatResult);
    // Sharing kTail with var is what lets cvar hand its arguments on by position.
    mq::def<cvar>(m, "cvar", kTail,
                  R"(Calculate Conditional Value at Risk (CVaR) - expected loss beyond VaR.

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    confidence_level: Tail probability of the VaR threshold.
    column: Price column; chosen automatically by default.

Returns:
    Mean of the returns at or below the VaR; NaN with fewer than 10 returns; or
    a dict of them.

Example:
    >>> cvar(df))",
                  mq::Returns::Any, mq::kFloatResult);
    mq::def<autocorrelation>(m, "autocorrelation", kAutocorrelation,
                             R"(Calculate autocorrelation of returns at specified lag.

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    lag: Number of periods between the compared returns.
    column: Price column; chosen automatically by default.

Returns:
    Correlation of the returns with themselves shifted by lag; NaN with fewer
    than lag + 1 returns; or a dict of them.

Example:
    >>> autocorrelation(df, lag=5))",
                             mq::Returns::Any, mq::kFloatResult);

    // These are the two functions registered above with kSeriesResult; their stub result is
    // declared separately, once both exist.
    for (const char* name : {"returns", "volatility"}) mq::declare_stub_result(m, name, mq::kSeriesStubResult);
}
