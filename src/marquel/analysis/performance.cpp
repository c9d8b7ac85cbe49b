// Financial performance metrics of price frames: risk-adjusted returns
// (Sharpe, Sortino, Calmar, information and Treynor ratios, Jensen's alpha),
// cumulative and annualised returns, drawdowns, trade statistics and a
// performance summary.
//
// `returns` and `_get_price_column` are bound from the statistics module at
// load and, like every other name a function uses (`drawdown`,
// `cumulative_returns`, the metrics of the summary and, for a dictionary of
// frames, the public function itself), read from this module at call time.
// `beta` is taken from the statistics module afresh at every call of the
// Treynor ratio and Jensen's alpha. The arithmetic is pandas' and NumPy's, so
// results carry their rounding and scalar types.
#include "support/analysis.hpp"
#include "support/arithmetic.hpp"
#include "support/declarations.hpp"
#include "support/function.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <iterator>

namespace py = pybind11;
using namespace py::literals;

namespace {

// Looked up once at load and kept for the process.
PyObject* pandas = nullptr;
// The pointer holds a reference given up by its owner at load and never dropped, so `missing()`
// can lend it out for as long as the process runs. Nothing that uses either pointer may run before
// the module body has set them.
PyObject* numpy_nan = nullptr;

// Default of `periods_per_year` where a metric takes that argument, and the fixed year length of
// `calmar_ratio`, which has no such argument.
constexpr int kTradingDays = 252;

// Borrowing adds a reference for the caller while the global keeps its own. Stealing here would
// use up the one reference held and leave the pointer dangling after enough NaN results. Callers
// get NumPy's own `nan` object, not a new float.
py::object missing() { return py::reinterpret_borrow<py::object>(numpy_nan); }

// The whole drawdown series of one frame, shared by `calmar_ratio`, `max_drawdown` and
// `drawdown_duration`. The column is passed on unchanged, None included, so that the choice of
// column is left to `drawdown`.
py::object drawdown_of(const mq::Call& call, py::handle df, py::handle column) {
    return mq::vcall(call.global(MQ_NAME("drawdown")), df, column);
}

// 1 + rets: the growth factor of each period.
py::object growth(py::handle rets) { return py::int_(1) + rets; }

// `PyNumber_Absolute` returns a new reference, or null with a Python error set, so its result has
// to be stolen and checked, not borrowed.
py::object absolute(py::handle value) { return mq::steal_or_throw(PyNumber_Absolute(value.ptr())); }

py::object method(py::handle owner, py::handle name) { return mq::vcall_method(owner, name); }

// np.isclose(value, 0) with NumPy's default tolerance: a standard deviation
// this small comes from rounding (equal returns), not from the data.
bool is_zero_up_to_rounding(py::handle value) { return std::fabs(mq::as_double(value)) <= 1e-8; }

bool is_nan(py::handle value) { return std::isnan(mq::as_double(value)); }

// An exact test, without the tolerance of `is_zero_up_to_rounding`. NaN does not equal 0, so a NaN
// passes as non-zero and a caller that divides by it gets NaN.
bool is_zero(py::handle value) { return mq::holds(value, py::int_(0), Py_EQ); }

// ---------------------------------------------------------------- Sharpe and Sortino

const mq::Param kExcessRatio[] = {
    {"df", mq::Kind::Any, {}, mq::kFrames},
    {"risk_free_rate", mq::Kind::Float, mq::real(0.08)},
    {"column", mq::Kind::Text, mq::none(), "str"},
    {"periods_per_year", mq::Kind::Int, mq::integer(kTradingDays)},
};

// rets - risk_free_rate / periods_per_year, or a null object with fewer than 2 returns.
py::object excess_returns(const mq::Call& call) {
    // Positions follow `kExcessRatio`: 1 is the rate, 2 the column and 3 the periods. The other
    // parameter tables order them differently, so an index cannot be copied from one metric to
    // another.
    py::object rets = mq::returns_of(call, call[0], call[2]);
    // The sample standard deviation of pandas divides by n - 1 and needs two values. The null
    // object is a signal inside C++ only: both callers test it and turn it into NaN before
    // anything reaches Python.
    if (mq::length(rets) < 2) return py::object();
    // The annual rate is divided, not compounded down: 0.08 over 252 periods takes about 0.000317
    // off each return.
    return rets - call[1] / call[3];
}

// mean(excess) / deviation * periods_per_year ** 0.5
py::object annualised_ratio(const mq::Call& call, py::handle excess, py::handle deviation) {
    // Evaluated from left to right, so the root scales the finished ratio. A mean of 0.001 over a
    // deviation of 0.02 is 0.05, and times sqrt(252), about 15.87, gives 0.79. The caller must
    // have ruled out a zero deviation.
    return method(excess, MQ_NAME("mean")) / deviation * mq::power(call[3], py::float_(0.5));
}

py::object sharpe_ratio(const mq::Call& call) {
    // A non-null result is the complete answer for a dictionary of frames; a null one means a
    // single frame, which the code below handles. The name and the table size belong to this
    // function's registration at the end of the file and have to change together with it. The
    // other mapped metrics open in the same way.
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("sharpe_ratio"), std::size(kExcessRatio)))
        return mapped;
    py::object excess = excess_returns(call);
    if (!excess) return missing();
    // Taking a constant off every return leaves the spread as it was, so this is also the
    // deviation of the plain returns.
    py::object deviation = method(excess, MQ_NAME("std"));
    // Without this test, equal returns could leave a deviation of rounding noise and a huge,
    // meaningless ratio. A NaN deviation is not caught here, since NaN <= 1e-8 is false, but the
    // division then gives NaN as well.
    if (is_zero_up_to_rounding(deviation)) return missing();
    return annualised_ratio(call, excess, deviation);
}

// Differs from `sharpe_ratio` in the divisor alone: the mean still runs over all excess returns,
// while the deviation comes from the negative ones.
py::object sortino_ratio(const mq::Call& call) {
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("sortino_ratio"), std::size(kExcessRatio)))
        return mapped;
    py::object excess = excess_returns(call);
    if (!excess) return missing();
    // A boolean mask picks the periods strictly below 0. The comparison is made after the
    // risk-free rate is taken off, so a small positive return can count as downside: 0.0002 less
    // 0.000317 is negative.
    py::object downside = excess[mq::compare(excess, py::int_(0), Py_LT)];
    if (mq::length(downside) == 0) return missing();
    // The spread is measured around the mean of the negative excess returns, not around 0: -0.01
    // and -0.03 give about 0.0141, while two equal values give 0 and so NaN. A single negative
    // value has a NaN deviation, which passes the next test and makes the ratio NaN.
    py::object deviation = method(downside, MQ_NAME("std"));
    if (is_zero_up_to_rounding(deviation)) return missing();
    return annualised_ratio(call, excess, deviation);
}

// ---------------------------------------------------------------- returns and drawdowns

const mq::Param kOneFrame[] = {{"df", mq::Kind::Any, {}, mq::kFrames}, {"column", mq::Kind::Text, mq::none(), "str"}};

// Here the column is argument 1 and the periods argument 2, so the summary can call these metrics
// with just a frame and a column.
const mq::Param kAnnualised[] = {
    {"df", mq::Kind::Any, {}, mq::kFrames},
    {"column", mq::Kind::Text, mq::none(), "str"},
    {"periods_per_year", mq::Kind::Int, mq::integer(kTradingDays)},
};

// (1 + rets).prod() ** exponent - 1
py::object compounded(py::handle rets, py::handle exponent) {
    // The product is the total growth over the whole series, and the exponent is periods per year
    // over number of returns. Growth of 1.1 over 126 returns has the exponent 252 / 126 = 2, so
    // 1.1 ** 2 - 1 = 0.21 a year.
    return mq::power(method(growth(rets), MQ_NAME("prod")), exponent) - py::int_(1);
}

py::object calmar_ratio(const mq::Call& call) {
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("calmar_ratio"), std::size(kOneFrame)))
        return mapped;
    py::object rets = mq::returns_of(call, call[0], call[1]);
    Py_ssize_t n = mq::length(rets);
    // Also keeps n from being 0 in the division that follows.
    if (n < 2) return missing();
    // Both operands are cast to double because integer division would cut the exponent down: 252 /
    // 500 would become 0, and every such series would show a return of 0.
    py::object annual_return = compounded(rets, py::float_(double(kTradingDays) / double(n)));
    // Drawdowns are 0 or negative, so the minimum is the deepest one. Its absolute value lets the
    // ratio keep the sign of the annual return: 0.1 a year against a drawdown of -0.2 gives 0.5.
    py::object max_dd = absolute(method(drawdown_of(call, call[0], call[1]), MQ_NAME("min")));
    // An exact test is enough: where wealth equals its peak, the difference is exactly 0, so a
    // series that never falls has a minimum of exactly 0.
    if (is_zero(max_dd)) return missing();
    return annual_return / max_dd;
}

py::object cumulative_returns(const mq::Call& call) {
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("cumulative_returns"), std::size(kOneFrame)))
        return mapped;
    py::object rets = mq::returns_of(call, call[0], call[1]);
    // Returns of 0.1 and -0.1 become growth factors 1.1 and 0.9, running products 1.1 and 0.99,
    // and cumulative returns 0.1 and -0.01. There is no minimum length: an empty series gives an
    // empty series, which `last_cumulative_return` checks for.
    return method(growth(rets), MQ_NAME("cumprod")) - py::int_(1);
}

py::object annualized_return(const mq::Call& call) {
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("annualized_return"), std::size(kAnnualised)))
        return mapped;
    py::object rets = mq::returns_of(call, call[0], call[1]);
    Py_ssize_t n = mq::length(rets);
    if (n < 2) return missing();
    // Division of Python objects is true division, so 252 / 500 stays 0.504 without the casts
    // `calmar_ratio` needs.
    return compounded(rets, call[2] / py::int_(n));
}

py::object annualized_volatility(const mq::Call& call) {
    if (py::object mapped =
            mq::map_per_symbol(call, MQ_NAME("annualized_volatility"), std::size(kAnnualised)))
        return mapped;
    py::object rets = mq::returns_of(call, call[0], call[1]);
    if (mq::length(rets) < 2) return missing();
    // Variance grows with the number of periods, hence deviation with its root: 0.01 per period is
    // about 0.159 a year at 252 periods. The deviation is multiplied and never divided by, so
    // equal returns need no special case and give a volatility of about 0.
    return method(rets, MQ_NAME("std")) * mq::power(call[2], py::float_(0.5));
}

// The loss from the highest value reached so far, the starting price
// included: the running maximum of the wealth index starts at 1.0, so a fall
// in the first period is a drawdown like any other.
py::object drawdown(const mq::Call& call) {
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("drawdown"), std::size(kOneFrame)))
        return mapped;
    py::object wealth = method(growth(mq::returns_of(call, call[0], call[1])), MQ_NAME("cumprod"));
    // Returns of -0.1 and 0.05 give wealth 0.9 and 0.945. The bare running maximum would be 0.9
    // and 0.945, showing no loss at all; clipped to at least 1.0 it yields drawdowns of -0.1 and
    // -0.055.
    py::object peak = method(wealth, MQ_NAME("cummax")).attr("clip")("lower"_a = 1.0);
    // The peak is at least 1.0 after the clip, so this never divides by 0, and wealth never
    // exceeds it, so no result is positive.
    return (wealth - peak) / peak;
}

py::object max_drawdown(const mq::Call& call) {
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("max_drawdown"), std::size(kOneFrame)))
        return mapped;
    // The sign is kept, unlike in the ratios, which take the absolute value themselves.
    return method(drawdown_of(call, call[0], call[1]), MQ_NAME("min"));
}

// For each period, the number of consecutive periods ending there whose
// drawdown is below 0 (NaN is not); a period at its running maximum resets it.
py::object drawdown_duration(const mq::Call& call) {
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("drawdown_duration"), std::size(kOneFrame)))
        return mapped;
    py::object dd = drawdown_of(call, call[0], call[1]);
    // Converts to doubles where the series holds another type. The array may share memory with
    // `dd`, so it is only read, and the counts go into an array of their own.
    py::array_t<double, py::array::forcecast> depths(dd);
    py::ssize_t size = depths.size();
    py::array_t<double> duration(size);
    // `unchecked<1>` checks once that the array has one dimension and then skips the bounds check
    // of each access, so the loop must stay within `size`.
    auto in = depths.unchecked<1>();
    auto out = duration.mutable_unchecked<1>();
    double current = 0.0;
    for (py::ssize_t i = 0; i < size; ++i) {
        // Drawdowns of 0, -0.1, -0.05, 0 and -0.2 give 0, 1, 2, 0 and 1. The depth plays no part,
        // only whether it is below 0.
        current = in(i) < 0.0 ? current + 1.0 : 0.0;
        out(i) = current;
    }
    // The plain array has lost its row labels, so the index of the drawdown series is put back and
    // each count lines up with its period again.
    return py::handle(pandas).attr("Series")(duration, "index"_a = mq::attr(dd, MQ_NAME("index")));
}

// ---------------------------------------------------------------- against a benchmark

const mq::Param kInformationRatio[] = {
    {"df_stock", mq::Kind::Any, {}, "pd.DataFrame"},
    {"df_benchmark", mq::Kind::Any, {}, "pd.DataFrame"},
    {"column", mq::Kind::Text, mq::none(), "str"},
};

// Takes two single frames and has no per-symbol mapping, as do the other two benchmark metrics.
py::object information_ratio(const mq::Call& call) {
    py::object aligned = mq::aligned_returns(call, pandas, call[0], call[1], call[2]);
    if (mq::length(aligned) < 2) return missing();
    // The columns are read by position, stock first and benchmark second, in the order in which
    // the frames were passed.
    py::object active = mq::column_at(aligned, 0) - mq::column_at(aligned, 1);
    py::object tracking_error = method(active, MQ_NAME("std"));
    // Comparing a frame with itself leaves active returns of 0 throughout, so there is no tracking
    // error and the answer is NaN.
    if (is_zero_up_to_rounding(tracking_error)) return missing();
    // Stays a per-period figure, with no scaling by the root of the year as in `annualised_ratio`:
    // a mean of 0.0002 over 0.004 is 0.05.
    return method(active, MQ_NAME("mean")) / tracking_error;
}

// With two frames in front, the rate is argument 2, the column 3 and the periods 4.
const mq::Param kAgainstMarket[] = {
    {"df_stock", mq::Kind::Any, {}, "pd.DataFrame"},
    {"df_market", mq::Kind::Any, {}, "pd.DataFrame"},
    {"risk_free_rate", mq::Kind::Float, mq::real(0.08)},
    {"column", mq::Kind::Text, mq::none(), "str"},
    {"periods_per_year", mq::Kind::Int, mq::integer(kTradingDays)},
};

// Passes both frames and the column, so that beta is asked for on the same price column as the
// aligned returns. The `beta` handle is borrowed; the caller's object keeps the function alive
// during the call.
py::object stock_beta(const mq::Call& call, py::handle beta) {
    return mq::vcall(beta, call[0], call[1], call[3]);
}

py::object treynor_ratio(const mq::Call& call) {
    py::object beta = mq::import_from("marquel.analysis.stats", "beta");  // at call time
    py::object aligned = mq::aligned_returns(call, pandas, call[0], call[1], call[3]);
    if (mq::length(aligned) < 2) return missing();
    // Per period on both sides: a mean return of 0.001 less 0.08 / 252 leaves about 0.000683. With
    // a beta of 1.25 the ratio is about 0.000546, and it is not annualised.
    py::object excess_return = method(mq::column_at(aligned, 0), MQ_NAME("mean")) - call[2] / call[4];
    py::object market_beta = stock_beta(call, beta);
    // Only exactly 0 and NaN are turned away. A negative beta goes through and flips the sign of
    // the ratio.
    if (is_zero(market_beta) || is_nan(market_beta)) return missing();
    return excess_return / market_beta;
}

py::object jensen_alpha(const mq::Call& call) {
    py::object beta = mq::import_from("marquel.analysis.stats", "beta");  // at call time
    py::object aligned = mq::aligned_returns(call, pandas, call[0], call[1], call[3]);
    if (mq::length(aligned) < 2) return missing();
    // Turned into a Python float whatever number type the division returns. The quotient is a
    // temporary that lives until the end of this statement, so its pointer is valid for the
    // conversion.
    py::object risk_free = mq::steal_or_throw(PyNumber_Float((call[2] / call[4]).ptr()));
    py::object market_beta = stock_beta(call, beta);
    // A beta of 0 is allowed here, unlike in `treynor_ratio`, because nothing is divided by it:
    // the expected return is then just the risk-free rate.
    if (is_nan(market_beta)) return missing();
    py::object market_mean = method(mq::column_at(aligned, 1), MQ_NAME("mean"));
    // With a risk-free rate of 0.0003, a beta of 1.2 and a market mean of 0.0008 the expected
    // return is 0.0003 + 1.2 * 0.0005 = 0.0009. A stock mean of 0.001 then has an alpha of 0.0001
    // per period.
    py::object expected = risk_free + market_beta * (market_mean - risk_free);
    return method(mq::column_at(aligned, 0), MQ_NAME("mean")) - expected;
}

// ---------------------------------------------------------------- trade statistics

py::object win_rate(const mq::Call& call) {
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("win_rate"), std::size(kOneFrame)))
        return mapped;
    py::object rets = mq::returns_of(call, call[0], call[1]);
    if (mq::length(rets) == 0) return missing();
    // The mean of a boolean series is its share of true values: 0.01, 0, -0.02 and 0.03 give 2 / 4
    // = 0.5. The flat period still counts in the divisor, so win rate and loss rate need not add
    // up to 1.
    return method(mq::compare(rets, py::int_(0), Py_GT), MQ_NAME("mean"));
}

py::object profit_loss_ratio(const mq::Call& call) {
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("profit_loss_ratio"), std::size(kOneFrame)))
        return mapped;
    py::object rets = mq::returns_of(call, call[0], call[1]);
    if (mq::length(rets) == 0) return missing();
    // Both masks are strict, so flat periods enter neither average.
    py::object gains = rets[mq::compare(rets, py::int_(0), Py_GT)];
    py::object losses = rets[mq::compare(rets, py::int_(0), Py_LT)];
    // Either side being empty leaves one average undefined, so a series with gains alone gives
    // NaN, not infinity.
    if (mq::length(gains) == 0 || mq::length(losses) == 0) return missing();
    py::object average_gain = method(gains, MQ_NAME("mean"));
    // The sign is dropped so that the ratio is positive: an average gain of 0.03 against an
    // average loss of -0.015 gives 2.
    py::object average_loss = absolute(method(losses, MQ_NAME("mean")));
    if (is_zero(average_loss)) return missing();
    return average_gain / average_loss;
}

// The last cumulative return; a null object for a frame without rows.
py::object last_cumulative_return(const mq::Call& call, py::handle column) {
    py::object cumulative = mq::vcall(call.global(MQ_NAME("cumulative_returns")), call[0], column);
    // `iloc[-1]` raises an IndexError on an empty series, so this check has to come first.
    if (mq::length(cumulative) == 0) return py::object();
    // `iloc` counts by position, which finds the last row whatever labels, such as dates, the
    // index holds.
    return mq::attr(cumulative, MQ_NAME("iloc"))[py::int_(-1)];
}

// Uses the total return where `calmar_ratio` uses the annualised one, so it depends on the length
// of the history and a single return is enough. A total of 0.3 against a drawdown of -0.15 gives
// 2.
py::object recovery_factor(const mq::Call& call) {
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("recovery_factor"), std::size(kOneFrame)))
        return mapped;
    py::object total = last_cumulative_return(call, call[1]);
    if (!total) return missing();
    py::object max_dd = absolute(mq::vcall(call.global(MQ_NAME("max_drawdown")), call[0], call[1]));
    if (is_zero(max_dd)) return missing();
    return total / max_dd;
}

// There is no `periods_per_year` here, so the metrics called by the summary fall back on their own
// defaults.
const mq::Param kSummary[] = {
    {"df", mq::Kind::Any, {}, mq::kFrames},
    {"risk_free_rate", mq::Kind::Float, mq::real(0.08)},
    {"column", mq::Kind::Text, mq::none(), "str"},
};

py::object performance_summary(const mq::Call& call) {
    if (py::object mapped = mq::map_per_symbol(call, MQ_NAME("performance_summary"), std::size(kSummary)))
        return mapped;
    // Handles borrow from `call`, which outlives them and the two lambdas that capture them.
    py::handle df = call[0], rate = call[1], column = call[2];
    // Passes the column as second argument, which suits the metrics whose tables put it there. The
    // Sharpe and Sortino ratios expect the rate in that place and must go through `excess_ratio`;
    // mixing the two up would pass a column as a rate.
    auto metric = [&](py::handle name) { return mq::vcall(call.global(name), df, column); };
    auto excess_ratio = [&](py::handle name) { return mq::vcall(call.global(name), df, rate, column); };
    py::dict summary;
    py::object total = last_cumulative_return(call, column);
    // A null object must not be stored in the dictionary, so a frame without rows gets NaN here.
    // The keys keep the order in which they are inserted.
    summary["total_return"] = total ? total : missing();
    summary["annualized_return"] = metric(MQ_NAME("annualized_return"));
    summary["annualized_volatility"] = metric(MQ_NAME("annualized_volatility"));
    summary["sharpe_ratio"] = excess_ratio(MQ_NAME("sharpe_ratio"));
    summary["sortino_ratio"] = excess_ratio(MQ_NAME("sortino_ratio"));
    summary["calmar_ratio"] = metric(MQ_NAME("calmar_ratio"));
    summary["max_drawdown"] = metric(MQ_NAME("max_drawdown"));
    summary["win_rate"] = metric(MQ_NAME("win_rate"));
    summary["profit_loss_ratio"] = metric(MQ_NAME("profit_loss_ratio"));
    summary["recovery_factor"] = metric(MQ_NAME("recovery_factor"));
    // The local is a `py::dict` and the return type `py::object`; moving hands the reference over
    // without touching its count.
    return std::move(summary);
}

}  // namespace

PYBIND11_MODULE(performance, m) {
    m.doc() =
        "Financial performance metrics of marquel's analysis package: risk-adjusted returns, "
        "drawdown analysis and comparative performance analytics of price DataFrames.";
    py::object pd = mq::import("pandas");
    py::object np = mq::import("numpy");
    // `release` gives up ownership without lowering the count, so the raw pointer stays valid
    // after `pd` goes out of scope.
    pandas = pd.release().ptr();
    numpy_nan = py::object(np.attr("nan")).release().ptr();
    // The module attribute takes a reference of its own. Replacing `pd` on the module from Python
    // therefore does not alter the pointer that the functions above use.
    m.attr("pd") = py::handle(pandas);
    m.attr("np") = np;
    mq::bind_from(m, "typing", {"Union", "Dict", "Optional", "Tuple"});
    mq::bind_from(m, "marquel.analysis.stats", {"returns", "_get_price_column"});

    // The parameter table fixes what each `call[i]` means in the function, so reordering it means
    // changing the indices there too. The Python name is also what other metrics look up through
    // `call.global`, and a rename has to reach those places.
    mq::def<sharpe_ratio>(m, "sharpe_ratio", kExcessRatio,
                          R"(Calculate Sharpe ratio (risk-adjusted return).

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    risk_free_rate: Annual risk-free rate as a fraction, spread evenly over the periods.
    column: Price column; chosen automatically by default.
    periods_per_year: Return periods in a year (252 trading days).

Returns:
    Mean excess return over its standard deviation, annualised with
    sqrt(periods_per_year); NaN with fewer than 2 returns or no spread; or a
    dict of them.

Example:
    >>> sharpe_ratio(df, risk_free_rate=0.1))",
                          mq::Returns::Any, mq::kFloatResult);
    mq::def<sortino_ratio>(m, "sortino_ratio", kExcessRatio,
                           R"(Calculate Sortino ratio (downside risk-adjusted return).

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    risk_free_rate: Annual risk-free rate as a fraction, spread evenly over the periods.
    column: Price column; chosen automatically by default.
    periods_per_year: Return periods in a year (252 trading days).

Returns:
    Mean excess return over the standard deviation of the negative excess
    returns, annualised with sqrt(periods_per_year); NaN with fewer than 2
    returns or 2 negative excess returns, or no spread among them; or a dict.

Example:
    >>> sortino_ratio(df))",
                           mq::Returns::Any, mq::kFloatResult);
    // `kOneFrame` offers no way to set the year length, in line with the constant used in the
    // function.
    mq::def<calmar_ratio>(m, "calmar_ratio", kOneFrame,
                          R"(Calculate Calmar ratio (annual return / maximum drawdown).

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    column: Price column; chosen automatically by default.

Returns:
    Annualised return (252 periods a year) over the depth of the maximum
    drawdown; NaN with fewer than 2 returns or no drawdown; or a dict of them.

Example:
    >>> calmar_ratio(df))",
                          mq::Returns::Any, mq::kFloatResult);
    mq::def<cumulative_returns>(m, "cumulative_returns", kOneFrame,
                                R"(Calculate cumulative returns.

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    column: Price column; chosen automatically by default.

Returns:
    Series of the total growth up to each period as a fraction, or a dict of them.

Example:
    >>> cumulative_returns(df).iloc[-1])",
                                mq::Returns::Any, mq::kSeriesResult);
    mq::def<annualized_return>(m, "annualized_return", kAnnualised,
                               R"(Calculate annualized return.

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    column: Price column; chosen automatically by default.
    periods_per_year: Return periods in a year (252 trading days).

Returns:
    Geometric annual return as a fraction; NaN with fewer than 2 returns; or a dict.

Example:
    >>> annualized_return(df))",
                               mq::Returns::Any, mq::kFloatResult);
    mq::def<annualized_volatility>(m, "annualized_volatility", kAnnualised,
                                   R"(Calculate annualized volatility.

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    column: Price column; chosen automatically by default.
    periods_per_year: Return periods in a year (252 trading days).

Returns:
    Standard deviation of the returns times sqrt(periods_per_year); NaN with
    fewer than 2 returns; or a dict of them.

Example:
    >>> annualized_volatility(df))",
                                   mq::Returns::Any, mq::kFloatResult);
    mq::def<drawdown>(m, "drawdown", kOneFrame,
                      R"(Calculate drawdown series.

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    column: Price column; chosen automatically by default.

Returns:
    Series of the loss from the highest value so far (the first price
    included) as a fraction, 0 at a new high; or a dict of them.

Example:
    >>> drawdown(df).min())",
                      mq::Returns::Any, mq::kSeriesResult);
    mq::def<max_drawdown>(m, "max_drawdown", kOneFrame,
                          R"(Calculate maximum drawdown.

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    column: Price column; chosen automatically by default.

Returns:
    The deepest drawdown as a fraction (-0.25 for a fall of a quarter), or a dict.

Example:
    >>> max_drawdown(df))",
                          mq::Returns::Any, mq::kFloatResult);
    mq::def<drawdown_duration>(m, "drawdown_duration", kOneFrame,
                               R"(Calculate drawdown duration (days in drawdown).

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    column: Price column; chosen automatically by default.

Returns:
    Series of the number of consecutive periods in drawdown up to each period
    (0 at a high), or a dict of them.

Example:
    >>> drawdown_duration(df).max())",
                               mq::Returns::Any, mq::kSeriesResult);
    // Annotated as a plain float, not with `kFloatResult` like the mapped metrics, because no
    // dictionary of frames is accepted. The same goes for the Treynor ratio and Jensen's alpha.
    mq::def<information_ratio>(m, "information_ratio", kInformationRatio,
                               R"(Calculate information ratio (active return / tracking error).

Args:
    df_stock: Price DataFrame of the stock.
    df_benchmark: Price DataFrame of the benchmark (an index).
    column: Price column of both; chosen per frame by default.

Returns:
    Mean active return per period over its standard deviation, on the dates
    both frames hold; NaN with fewer than 2 such dates or no tracking error.

Example:
    >>> information_ratio(ogdc, kse100))",
                               mq::Returns::Any, "float");
    mq::def<treynor_ratio>(m, "treynor_ratio", kAgainstMarket,
                           R"(Calculate Treynor ratio (excess return / beta).

Args:
    df_stock: Price DataFrame of the stock.
    df_market: Price DataFrame of the market (an index).
    risk_free_rate: Annual risk-free rate as a fraction, spread evenly over the periods.
    column: Price column of both; chosen per frame by default.
    periods_per_year: Return periods in a year (252 trading days).

Returns:
    Mean excess return per period over the stock's beta; NaN with fewer than 2
    common dates or a beta of 0 or NaN.

Example:
    >>> treynor_ratio(ogdc, kse100))",
                           mq::Returns::Any, "float");
    mq::def<jensen_alpha>(m, "jensen_alpha", kAgainstMarket,
                          R"(Calculate Jensen's alpha (CAPM alpha).

Args:
    df_stock: Price DataFrame of the stock.
    df_market: Price DataFrame of the market (an index).
    risk_free_rate: Annual risk-free rate as a fraction, spread evenly over the periods.
    column: Price column of both; chosen per frame by default.
    periods_per_year: Return periods in a year (252 trading days).

Returns:
    Mean return per period above the CAPM expectation; NaN with fewer than 2
    common dates or a NaN beta.

Example:
    >>> jensen_alpha(ogdc, kse100))",
                          mq::Returns::Any, "float");
    mq::def<win_rate>(m, "win_rate", kOneFrame,
                      R"(Calculate win rate (percentage of positive return days).

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    column: Price column; chosen automatically by default.

Returns:
    Fraction of the returns above 0 (flat periods are no wins); NaN without
    returns; or a dict of them.

Example:
    >>> win_rate(df))",
                      mq::Returns::Any, mq::kFloatResult);
    mq::def<profit_loss_ratio>(m, "profit_loss_ratio", kOneFrame,
                               R"(Calculate profit/loss ratio (average gain / average loss).

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    column: Price column; chosen automatically by default.

Returns:
    Mean positive return over the size of the mean negative return; NaN
    without gains or losses; or a dict of them.

Example:
    >>> profit_loss_ratio(df))",
                               mq::Returns::Any, mq::kFloatResult);
    mq::def<recovery_factor>(m, "recovery_factor", kOneFrame,
                             R"(Calculate recovery factor (total return / maximum drawdown).

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    column: Price column; chosen automatically by default.

Returns:
    Total return over the depth of the maximum drawdown; NaN without rows or
    without a drawdown; or a dict of them.

Example:
    >>> recovery_factor(df))",
                             mq::Returns::Any, mq::kFloatResult);
    mq::def<performance_summary>(m, "performance_summary", kSummary,
                                 R"(Calculate comprehensive performance summary.

Args:
    df: Price DataFrame, or a dict of them keyed by symbol.
    risk_free_rate: Annual risk-free rate of the Sharpe and Sortino ratios.
    column: Price column; chosen automatically by default.

Returns:
    Dict of total_return, annualized_return, annualized_volatility,
    sharpe_ratio, sortino_ratio, calmar_ratio, max_drawdown, win_rate,
    profit_loss_ratio and recovery_factor (252 periods a year), or a dict of
    such dicts for a dict of frames.

Example:
    >>> performance_summary(df)["sharpe_ratio"])",
                                 mq::Returns::Any, "Union[Dict, Dict[str, Dict]]");

    // The names are those registered above with `kSeriesResult`; a further metric that returns a
    // series belongs in both places.
    for (const char* name : {"cumulative_returns", "drawdown", "drawdown_duration"})
        mq::declare_stub_result(m, name, mq::kSeriesStubResult);
    // More precise than the annotation given at registration: it also states that the values of
    // each summary are floats.
    mq::declare_stub_result(m, "performance_summary", "Union[Dict[str, float], Dict[str, Dict[str, float]]]");
}
