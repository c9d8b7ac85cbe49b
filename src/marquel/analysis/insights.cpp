// The insight engine: plain-language findings for one stock and for a
// portfolio, chart patterns, trading signals and a market sentiment, read
// from price frames through the statistics, performance and indicator
// modules.
//
// The names of those modules are bound here at load and looked up at call
// time, so tests and users can replace them. Figures are kept as the services
// return them (NumPy scalars, NaN); comparisons are Python comparisons, strict,
// and false for NaN.
#include "support/arithmetic.hpp"
#include "support/declarations.hpp"
#include "support/endpoint.hpp"
#include "support/frames.hpp"
#include "support/function.hpp"
#include "support/guard.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------- small steps

using mq::length;

// Turns figures from the statistics, performance and indicator services into sentences, votes and
// result dicts. For one stock, figures are gathered first and then matched against ordered
// families of limits. The portfolio function calls the single-stock one for each holding and then
// ranks and averages the usable ones, and the market function tallies the trading signals of its
// stocks. Work on a single stock runs inside a guard, so a failure there becomes an error result
// or a left-out stock. No state is kept between calls except the service names bound in the module
// at load, which must exist before a function runs.
bool has_values(py::handle series) { return length(series) > 0; }

// series.iloc[-1] and series.iloc[-2]
py::object at_end(py::handle series, int from_end) {
    // iloc raises IndexError when the series has fewer rows than `from_end`, so callers check for
    // values before they ask for the last one.
    return mq::attr(series, MQ_NAME("iloc"))[py::int_(-from_end)];
}
py::object latest(py::handle series) { return at_end(series, 1); }
// Needs two rows, while has_values proves only one. Its callers work on frames of at least five
// rows, and the indicators return one value per row.
py::object previous(py::handle series) { return at_end(series, 2); }

// Strict, and false for NaN, so a value that is not above a limit need not be at or below it. A
// volatility of exactly 0.03 is not above 0.03.
bool above(py::handle value, double limit) { return mq::holds(value, py::float_(limit), Py_GT); }
bool below(py::handle value, double limit) { return mq::holds(value, py::float_(limit), Py_LT); }

// Arithmetic goes through Python's number protocol instead of C doubles, so NumPy scalars stay
// NumPy scalars in the results.
py::object subtract(py::handle a, py::handle b) { return mq::steal_or_throw(PyNumber_Subtract(a.ptr(), b.ptr())); }
// Dividing Python floats by zero raises, while NumPy scalars give inf or NaN, so a divisor that
// may be zero is better tested before the call.
py::object divide(py::handle a, py::handle b) { return mq::steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
py::object times(py::handle a, double factor) {
    return mq::steal_or_throw(PyNumber_Multiply(a.ptr(), py::float_(factor).ptr()));
}

// a, b, c = value, with the interpreter's errors for another number of items.
std::array<py::object, 3> unpack_three(py::handle value) {
    std::array<py::object, 3> items;
    py::iterator it = py::iter(value);
    size_t got = 0;
    for (; it != py::iterator::sentinel(); ++it) {
        // Raised on the fourth item without reading further, so a long or endless iterable is not
        // consumed.
        if (got == 3) mq::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
        // The item needs a reference of its own because the iterator drops its current value when
        // it moves on.
        items[got++] = py::reinterpret_borrow<py::object>(*it);
    }
    if (got < 3)
        mq::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(got) + ")");
    return items;
}

// df[_get_price_column(df)].iloc[-1]
py::object latest_price(const mq::Call& call, py::handle df) {
    // This price is read without gap filling. When the last row has no price the result is NaN,
    // although the indicators have carried the last known price forward.
    py::object label = mq::vcall(call.global(MQ_NAME("_get_price_column")), df);
    return latest(mq::column(df, label));
}

// Only the frame is passed, so each service works with its own defaults: 14 for the RSI window,
// 12, 26 and 9 for MACD, 20 prices and 2 deviations for the Bollinger bands.
py::object call_service(const mq::Call& call, py::handle name, py::handle df) {
    return mq::vcall(call.global(name), df);
}

py::str text(const std::string& utf8) { return mq::to_str(utf8); }

// A new dict of the pairs, in order.
py::dict dict_of(std::initializer_list<std::pair<const char*, py::object>> pairs) {
    py::dict result;
    for (const auto& [key, value] : pairs) result[key] = value;
    return result;
}

py::list one_line(const char* line) { return mq::text_list({line}); }

// ---------------------------------------------------------------- one stock

const char* const kAnalysisFailed = "Error in analysis - insufficient data or calculation error";

// The "error" key is what interpret_portfolio looks for to tell this result from a full reading;
// "insights" is present in both, so a reader can show it without checking first.
py::dict stock_error(py::handle symbol, py::object error, const char* line) {
    return dict_of({{"symbol", py::reinterpret_borrow<py::object>(symbol)}, {"error", std::move(error)},
                    {"insights", one_line(line)}});
}

void say(py::list& lines, const char* sentence) { lines.append(py::str(sentence)); }

// One rule of a family: `value <op> limit` (Py_GT or Py_LT); kOtherwise holds
// always and ends a family that always says something.
struct Rule {
    int op;
    double limit;
    const char* sentence;
};
// Python's comparison codes run from 0 to 5, so -1 cannot be taken for one of them.
constexpr int kOtherwise = -1;

// The sentence of the first rule that holds for the value, if any; the rules
// are tried in order and a comparison with NaN is false.
void say_first(py::list& lines, py::handle value, std::initializer_list<Rule> family) {
    // The order of a family carries its meaning. A Sharpe ratio of 1.4 is above both 1 and 0.5 and
    // must meet the higher limit first. NaN passes every comparison by and ends at the kOtherwise
    // rule, or says nothing in a family without one.
    for (const Rule& rule : family) {
        if (rule.op == kOtherwise || mq::holds(value, py::float_(rule.limit), rule.op)) {
            say(lines, rule.sentence);
            return;
        }
    }
}

struct Momentum {
    // Between the oversold limit of 30 and the overbought limit of 70, so a missing RSI claims
    // neither.
    py::object rsi = py::int_(50);
    // Equal values, so neither MACD sentence can fire and the histogram is not looked at.
    py::object macd = py::int_(0), signal = py::int_(0);
    // Null until read_momentum sets it; both its success and its failure path do, and nothing may
    // read the field earlier.
    py::object histogram;
    // The middle of the bands, between the limits 0.2 and 0.8, which gives no sentence.
    py::object bollinger_position = py::float_(0.5);
};

// The latest RSI, MACD and Bollinger readings, each with its fall-back when
// its indicator fails.
Momentum read_momentum(const mq::Call& call, py::handle df) {
    Momentum m;
    std::string ignored;
    // The three indicators have separate guards so that one failing leaves the readings of the
    // others in place. The messages are dropped because the fall-back value stands in for the
    // failed figure.
    mq::guard(
        [&] {
            py::object values = call_service(call, MQ_NAME("rsi"), df);
            if (has_values(values)) m.rsi = latest(values);
        },
        ignored);
    bool macd_read = mq::guard(
        [&] {
            auto [line, signal, histogram] = unpack_three(call_service(call, MQ_NAME("macd"), df));
            // An empty series leaves the zero in place and is not a failure.
            py::object line_value = py::int_(0), signal_value = py::int_(0);
            if (has_values(line)) line_value = latest(line);
            if (has_values(signal)) signal_value = latest(signal);
            m.macd = line_value;
            m.signal = signal_value;
            // The whole series is kept, not its last value, so an empty histogram matters only if
            // a later comparison really needs it.
            m.histogram = histogram;
        },
        ignored);
    // On failure all three fields go back to a matching neutral set. The histogram becomes a
    // series with a single 0, so taking its last value still works.
    if (!macd_read) {
        m.macd = py::int_(0);
        m.signal = py::int_(0);
        m.histogram = call.global(MQ_NAME("pd")).attr("Series")(py::make_tuple(0));
    }
    mq::guard(
        [&] {
            auto [middle, upper, lower] = unpack_three(call_service(call, MQ_NAME("bollinger_bands"), df));
            py::object price = latest_price(call, df);
            // Leaves only the lambda, so the position keeps its default of 0.5.
            if (!has_values(upper) || !has_values(lower)) return;
            py::object top = latest(upper), bottom = latest(lower);
            py::object width = subtract(top, bottom);
            // Bands of no width (a flat price) leave the price in the middle.
            if (mq::holds(width, py::int_(0), Py_EQ)) return;
            // 0 is the lower band and 1 the upper, with values outside that range for a price
            // beyond the bands: a price of 105 between 100 and 110 gives 0.5. With fewer rows than
            // the band window the bands are NaN, the width is not equal to 0, and the position
            // becomes NaN, which matches no rule.
            m.bollinger_position = divide(subtract(price, bottom), width);
        },
        ignored);
    return m;
}

// The annotations are written as strings ('pd.DataFrame'), as the module declares them.
const mq::Param kInterpretStock[] = {
    {"df", mq::Kind::Any, {}, "'pd.DataFrame'"},
    {"symbol", mq::Kind::Text, mq::none(), "'Optional[str]'"},
    {"risk_free_rate", mq::Kind::Float, mq::real(0.08), "'float'"},
};

// Works in two stages, all figures first and sentences after, and has two kinds of early result:
// one for no data and one for a frame of fewer than five rows. Neither calls a service.
py::object interpret_stock(const mq::Call& call) {
    py::handle df = call[0], symbol = call[1], rate = call[2];
    // Must come before the row count, since None has no length.
    if (mq::is_missing_or_empty(df))
        return stock_error(symbol, py::str("No data available"), "Insufficient data for analysis");
    Py_ssize_t rows = length(df);
    if (rows < 5) {
        std::string need = "Need at least 5 data points, got " + std::to_string(rows);
        return stock_error(symbol, py::str("Insufficient data points"), need.c_str());
    }

    py::object result;
    std::string error;
    bool done = mq::guard(
        [&] {
            // The figures from here to the annualized volatility have no guard of their own, so
            // one that raises turns the whole reading into an error result. The momentum readings
            // differ: they fall back to neutral values.
            py::object volatility = call_service(call, MQ_NAME("volatility"), df).attr("mean")();
            py::object total_return = latest(call_service(call, MQ_NAME("cumulative_returns"), df));
            py::object sharpe = mq::vcall(call.global(MQ_NAME("sharpe_ratio")), df, rate);
            py::object sortino = mq::vcall(call.global(MQ_NAME("sortino_ratio")), df, rate);
            py::object drawdown = call_service(call, MQ_NAME("max_drawdown"), df);
            py::object wins = call_service(call, MQ_NAME("win_rate"), df);
            py::object annual_return = call_service(call, MQ_NAME("annualized_return"), df);
            py::object annual_volatility = call_service(call, MQ_NAME("annualized_volatility"), df);
            Momentum m = read_momentum(call, df);

            py::list lines;
            // The limits themselves belong to the middle band: 0.015 and 0.03 both count as
            // moderate.
            say_first(lines, volatility,
                      {{Py_GT, 0.03, "High volatility — price fluctuates significantly."},
                       {Py_LT, 0.015, "Low volatility — relatively stable price movement."},
                       {kOtherwise, 0, "Moderate volatility — balanced price movement."}});
            // Losses are sorted out first, then the two upper limits in falling order, which
            // leaves 0 to 0.5 inclusive for the last sentence.
            say_first(lines, sharpe,
                      {{Py_LT, 0, "Negative Sharpe ratio — poor risk-adjusted returns."},
                       {Py_GT, 1, "Strong Sharpe ratio — outperforming on risk-adjusted basis."},
                       {Py_GT, 0.5, "Good Sharpe ratio — decent risk-adjusted performance."},
                       {kOtherwise, 0, "Weak Sharpe ratio — underperforming on risk-adjusted basis."}});
            // A return of 0.15 fails the first limit and meets the second. On the way down -0.07
            // is not below -0.1 but is below -0.05, so it reads as mild. Everything from -0.05 to
            // 0.1 inclusive is sideways.
            say_first(lines, total_return,
                      {{Py_GT, 0.2, "Strong uptrend — over 20% cumulative gain during period."},
                       {Py_GT, 0.1, "Moderate uptrend — positive performance observed."},
                       {Py_LT, -0.1, "Significant downtrend — substantial losses during period."},
                       {Py_LT, -0.05, "Mild downtrend — slight negative performance."},
                       {kOtherwise, 0, "Sideways movement — minimal price change."}});
            // The limits expect the drawdown as a negative fraction, -0.25 for a fall of a quarter
            // from the peak.
            say_first(lines, drawdown,
                      {{Py_LT, -0.2, "High drawdown risk — significant peak-to-trough losses."},
                       {Py_LT, -0.1, "Moderate drawdown risk — notable peak-to-trough losses."},
                       {kOtherwise, 0, "Low drawdown risk — relatively stable performance."}});
            say_first(lines, wins,
                      {{Py_GT, 0.6, "High win rate — majority of trading days are positive."},
                       {Py_LT, 0.4, "Low win rate — majority of trading days are negative."},
                       {kOtherwise, 0, "Balanced win rate — mixed daily performance."}});
            // The extremes are tested before the midpoint: 75 also lies above 50 and would
            // otherwise read as plain bullish momentum. Exactly 70 is not overbought and gets the
            // bullish sentence.
            say_first(lines, m.rsi,
                      {{Py_GT, 70, "Overbought conditions — RSI suggests potential reversal."},
                       {Py_LT, 30, "Oversold conditions — RSI suggests potential bounce."},
                       {Py_GT, 50, "Bullish momentum — RSI indicates upward pressure."},
                       {kOtherwise, 0, "Bearish momentum — RSI indicates downward pressure."}});
            // The histogram is read only once the line and the signal differ.
            if (mq::holds(m.macd, m.signal, Py_GT) && above(latest(m.histogram), 0))
                say(lines, "Bullish MACD signal — momentum turning positive.");
            else if (mq::holds(m.macd, m.signal, Py_LT) && below(latest(m.histogram), 0))
                say(lines, "Bearish MACD signal — momentum turning negative.");
            // This family has no closing rule, so a price well inside the bands adds nothing. The
            // same holds for the Sortino family below.
            say_first(lines, m.bollinger_position,
                      {{Py_GT, 0.8, "Near upper Bollinger Band — potential resistance level."},
                       {Py_LT, 0.2, "Near lower Bollinger Band — potential support level."}});
            say_first(lines, sortino,
                      {{Py_GT, 1, "Excellent downside risk management — strong Sortino ratio."},
                       {Py_GT, 0.5, "Good downside risk management — decent Sortino ratio."}});

            // The six families with a closing rule give one sentence each, and MACD, the bands and
            // Sortino give at most one more each, hence 6 to 9 lines. The MACD histogram is used
            // for the sentences but is not part of the result.
            result = dict_of({{"symbol", py::reinterpret_borrow<py::object>(symbol)},
                              {"volatility", volatility},
                              {"total_return", total_return},
                              {"annualized_return", annual_return},
                              {"annualized_volatility", annual_volatility},
                              {"sharpe_ratio", sharpe},
                              {"sortino_ratio", sortino},
                              {"max_drawdown", drawdown},
                              {"win_rate", wins},
                              {"rsi", m.rsi},
                              {"macd", m.macd},
                              {"macd_signal", m.signal},
                              {"bollinger_position", m.bollinger_position},
                              {"insights", lines}});
        },
        error);
    // `result` is assigned as the last step of the guarded body, so it is set exactly when `done`
    // is true.
    if (!done) return stock_error(symbol, text(error), kAnalysisFailed);
    return result;
}

// ---------------------------------------------------------------- portfolio

struct Holding {
    // Owned references, so the key and the frame stay valid after the iteration over the portfolio
    // has ended.
    py::object key, frame, insight;
    bool failed = false;  // its analysis raised
};

// A holding whose figures could all be read. The Sharpe ratio is a C double because it is ranked
// here; the volatility stays a Python object because it goes to NumPy's mean and into the result.
struct Figures {
    py::object key, frame, volatility;
    double sharpe;
};

const mq::Param kInterpretPortfolio[] = {
    {"portfolio_data", mq::Kind::Dict, {}, "'Dict[str, pd.DataFrame]'"},
    {"risk_free_rate", mq::Kind::Float, mq::real(0.08), "'float'"},
};

// Makes two passes: the first reads every holding on its own, the second collects the figures of
// those that can enter the totals. Correlation, ranking and averages then use only the second
// group, while individual_insights covers every holding.
py::object interpret_portfolio(const mq::Call& call) {
    py::handle portfolio = call[0], rate = call[1];
    if (!mq::truth(portfolio)) return dict_of({{"error", py::str("No portfolio data provided")}});

    // Taken from the module by name, so a replaced interpret_stock is honoured; one lookup serves
    // all holdings of the call.
    py::object interpret = call.global(MQ_NAME("interpret_stock"));
    std::vector<Holding> holdings;
    py::dict individual;
    for (py::handle item : mq::vcall_method(portfolio, MQ_NAME("items"))) {
        py::tuple pair(py::reinterpret_borrow<py::object>(item));
        // None holds the place of the insight until the analysis below fills it; `failed` keeps
        // its default of false.
        Holding holding{pair[0], pair[1], py::none()};
        // A key that cannot name a stock is the caller's mistake, not the holding's.
        if (!holding.key.is_none() && !PyUnicode_CheckExact(holding.key.ptr()))
            mq::raise_argument_type("symbol", "str", holding.key);
        // The key check above lies outside this guard on purpose of its effect: a wrong key ends
        // the whole call, while a failing analysis only marks its holding.
        std::string error;
        holding.failed = !mq::guard([&] { holding.insight = mq::vcall(interpret, holding.frame, holding.key, rate); },
                                    error);
        if (holding.failed) holding.insight = stock_error(holding.key, text(error), kAnalysisFailed);
        // Stored for failed holdings too, in the order of the input.
        individual[holding.key] = holding.insight;
        holdings.push_back(std::move(holding));
    }

    // Holdings with data whose analysis raised (not a frame, no price column,
    // a figure that cannot be taken) are left out of the figures instead of
    // failing the portfolio.
    std::vector<Figures> usable;
    py::list excluded;
    for (Holding& holding : holdings) {
        // The holding already has its error result, so its figures are not tried again.
        if (holding.failed) {
            excluded.append(holding.key);
            continue;
        }
        std::string error;
        // An early return inside the body still counts as read. A holding without data is
        // therefore neither usable nor listed as excluded, and keeps only its entry in
        // individual_insights.
        bool read = mq::guard(
            [&] {
                // No data: not part of the portfolio. A short frame still is, although
                // its own reading is the short-data error result.
                if (mq::is_missing_or_empty(holding.frame)) return;
                // The returns are not used further; a holding whose returns cannot be taken is left out.
                call_service(call, MQ_NAME("returns"), holding.frame);
                py::object volatility = call_service(call, MQ_NAME("volatility"), holding.frame).attr("mean")();
                // A result that cannot become a double raises inside the guard and excludes the
                // holding; a NaN is accepted here and dealt with in the ranking.
                double sharpe = mq::as_double(mq::vcall(call.global(MQ_NAME("sharpe_ratio")), holding.frame, rate));
                // Added only after all its figures were read, so a failure part way leaves no
                // incomplete entry.
                usable.push_back({holding.key, holding.frame, volatility, sharpe});
            },
            error);
        if (!read) {
            excluded.append(holding.key);
            // Keep the stock's own error result (no price column, ...) when it gave one.
            bool has_error = PyDict_Check(holding.insight.ptr()) && mq::contains(holding.insight, MQ_NAME("error"));
            // Replaces an insight that reads as a success although the figures failed here. An
            // error result of the stock's own is more specific and stays.
            if (!has_error) individual[holding.key] = stock_error(holding.key, text(error), kAnalysisFailed);
        }
    }

    // The key appears only when something was excluded, so its absence means that no holding was
    // dropped for a failure.
    auto with_exclusions = [&](py::dict result) {
        if (!excluded.empty()) result["excluded_holdings"] = excluded;
        return result;
    };
    // Has to precede the ranking, which takes usable[0] as its starting point.
    if (usable.empty())
        return with_exclusions(dict_of({{"individual_insights", individual},
                                        {"portfolio_insights", one_line("No valid data for portfolio analysis")},
                                        {"error", py::str("Insufficient data for portfolio analysis")}}));

    py::object mean = call.global(MQ_NAME("np")).attr("mean");
    py::list lines;
    // Stays 0 in the metrics when there is only one usable holding or when no pair gives a number.
    py::object average_correlation = py::int_(0);
    if (usable.size() >= 2) {
        py::object correlation = call.global(MQ_NAME("correlation"));
        py::list kept;
        // Starting j after i takes each pair once and no holding with itself: 4 holdings need 6
        // correlations.
        for (size_t i = 0; i < usable.size(); ++i)
            for (size_t j = i + 1; j < usable.size(); ++j) {
                double value = mq::as_double(mq::vcall(correlation, usable[i].frame, usable[j].frame));
                // The sign is dropped so that opposite relations do not cancel: 0.8 and -0.8
                // average to 0.8, not 0. A NaN is left out because it would make the whole mean
                // NaN.
                if (!std::isnan(value)) kept.append(std::fabs(value));
            }
        // NumPy's mean of an empty list is NaN with a warning, so the call is made only when a
        // pair was kept.
        if (!kept.empty()) average_correlation = mean(kept);
        say_first(lines, average_correlation,
                  {{Py_LT, 0.3, "Well-diversified portfolio — low correlation between holdings."},
                   {Py_GT, 0.7, "Concentrated portfolio — high correlation between holdings."},
                   {kOtherwise, 0, "Moderately diversified portfolio — balanced correlation structure."}});
    }

    // Best and worst by Sharpe ratio; NaN ranks last for both, ties go to the first.
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    // Two mappings are needed because NaN must lose both contests: it becomes the lowest value
    // when the highest is sought and the highest when the lowest is sought.
    auto rank_high = [&](const Figures& f) { return std::isnan(f.sharpe) ? -kInfinity : f.sharpe; };
    auto rank_low = [&](const Figures& f) { return std::isnan(f.sharpe) ? kInfinity : f.sharpe; };
    // These point into `usable`, which must not grow or shrink from here on.
    const Figures *best = &usable[0], *worst = &usable[0];
    double best_sharpe = rank_high(usable[0]), worst_sharpe = rank_low(usable[0]);
    // With the ratios 0.4, NaN and 1.2 the best is the third and the worst the first. The strict
    // comparisons keep the earlier holding on a tie.
    for (const Figures& figures : usable) {
        if (rank_high(figures) > best_sharpe) best = &figures, best_sharpe = rank_high(figures);
        if (rank_low(figures) < worst_sharpe) worst = &figures, worst_sharpe = rank_low(figures);
    }
    std::string best_name = mq::to_utf8(best->key), worst_name = mq::to_utf8(worst->key);
    // When every ratio is NaN the best is minus infinity and the worst plus infinity, so neither
    // this test nor the one for the underperformer adds a line.
    if (best_sharpe > 1)
        lines.append(text("Best performer: " + best_name + " with strong risk-adjusted returns."));
    else if (best_sharpe > 0)
        lines.append(text("Best performer: " + best_name + " with positive risk-adjusted returns."));
    // Independent of the best-performer lines: one portfolio can have both. With a single holding,
    // best and worst are the same stock, and its sign lets at most one of the lines appear.
    if (worst_sharpe < 0)
        lines.append(text("Underperformer: " + worst_name + " showing negative risk-adjusted returns."));

    py::list volatilities;
    for (const Figures& figures : usable) volatilities.append(figures.volatility);
    // One NaN volatility makes this mean NaN, and the family below then adds no sentence.
    py::object average_volatility = mean(volatilities);
    say_first(lines, average_volatility,
              {{Py_GT, 0.03, "High portfolio volatility — consider risk management strategies."},
               {Py_LT, 0.015, "Low portfolio volatility — conservative risk profile."}});

    // An infinite rank means that no holding had a finite Sharpe ratio to offer for that place,
    // and the performer is given as None.
    py::dict metrics = dict_of({{"avg_correlation", average_correlation},
                                {"avg_volatility", average_volatility},
                                {"best_performer", best_sharpe > -kInfinity ? best->key : py::none()},
                                {"worst_performer", worst_sharpe < kInfinity ? worst->key : py::none()}});
    return with_exclusions(dict_of({{"individual_insights", individual},
                                    {"portfolio_insights", lines},
                                    {"portfolio_metrics", metrics}}));
}

// ---------------------------------------------------------------- patterns

// The row count of a short frame for the messages: len(df), 0 for None.
std::string row_count(py::handle df) { return df.is_none() ? "0" : std::to_string(length(df)); }

// The order of the tests matters: length is asked only after None has been ruled out.
bool is_short(py::handle df) { return mq::is_missing_or_empty(df) || length(df) < 5; }

const mq::Param kSymbolOnly[] = {
    {"df", mq::Kind::Any, {}, "'pd.DataFrame'"},
    {"symbol", mq::Kind::Text, mq::none(), "'Optional[str]'"},
};

// The frame's volume column, VOLUME or Volume, or a null handle.
py::handle volume_label(py::handle df) {
    // VOLUME wins when a frame has both columns. The null handle returned for neither tests as
    // false, which is how detect_patterns skips its volume rules.
    if (mq::has_column(df, MQ_NAME("VOLUME"))) return MQ_NAME("VOLUME");
    if (mq::has_column(df, MQ_NAME("Volume"))) return MQ_NAME("Volume");
    return py::handle();
}

// Compares each value with 0 and stops at the first that fails. A zero or NaN fails both Py_GT and
// Py_LT, and an empty input gives true, so the caller checks the number of values first.
bool every(py::handle values, int op) {
    py::object zero = py::int_(0);
    for (py::handle value : values)
        if (!mq::holds(value, zero, op)) return false;
    return true;
}

// Collects at most one sentence from each group of rules, in a fixed order: average crosses,
// bands, RSI, MACD cross, volume, streak. The groups are independent of each other, but all share
// one guard, so a failing service discards the sentences found before it.
py::object detect_patterns(const mq::Call& call) {
    py::handle df = call[0], symbol = call[1];
    // Gives all results the same first two keys; the last pair is "analysis_period" on success and
    // "error" otherwise.
    auto with_symbol = [&](py::object patterns, std::pair<const char*, py::object> last) {
        return dict_of({{"symbol", py::reinterpret_borrow<py::object>(symbol)}, {"patterns", std::move(patterns)}, last});
    };
    if (is_short(df))
        return with_symbol(one_line("Insufficient data for pattern detection"),
                           {"error", text("Need at least 5 data points for pattern analysis, got " + row_count(df))});

    py::object result;
    std::string error;
    bool done = mq::guard(
        [&] {
            py::list lines;
            Py_ssize_t rows = length(df);
            // The tail supplies only the price and the period text: 12 rows give "Last 12 days".
            // The indicators are computed on the whole frame, since a longer history is needed for
            // their windows.
            py::object recent = mq::vcall_method(df, MQ_NAME("tail"), py::int_(std::min<Py_ssize_t>(rows, 20)));
            py::object label = mq::vcall(call.global(MQ_NAME("_get_price_column")), df);
            py::object price = latest(mq::column(recent, label));

            py::object moving_average = call.global(MQ_NAME("moving_average"));
            py::object ma_20 = mq::vcall(moving_average, df, py::int_(20));
            // At exactly 50 rows the 50-day average has its first value and none on the row
            // before, and comparisons with NaN are false, so a cross can first be reported with 51
            // rows.
            if (rows > 49) {
                py::object ma_50 = mq::vcall(moving_average, df, py::int_(50));
                if (has_values(ma_20) && has_values(ma_50)) {
                    py::object now_20 = latest(ma_20), now_50 = latest(ma_50);
                    // A cross is a change between the last two rows: 99.8 against 100.0 before and
                    // 100.3 against 100.1 now is a golden cross. Equality counts on the earlier
                    // row only, so averages that touch and then part are reported once, on the day
                    // they part.
                    if (mq::holds(now_20, now_50, Py_GT) && mq::holds(previous(ma_20), previous(ma_50), Py_LE))
                        say(lines, "Golden Cross — 20-day MA crossed above 50-day MA (bullish signal)");
                    else if (mq::holds(now_20, now_50, Py_LT) && mq::holds(previous(ma_20), previous(ma_50), Py_GE))
                        say(lines, "Death Cross — 20-day MA crossed below 50-day MA (bearish signal)");
                }
            }

            auto [middle, upper, lower] = unpack_three(call_service(call, MQ_NAME("bollinger_bands"), df));
            if (has_values(upper) && has_values(lower)) {
                py::object top = latest(upper), bottom = latest(lower);
                // Taken relative to the middle band, so the limit of 0.1 works at any price level:
                // bands at 104 and 96 around 100 give 0.08, a squeeze.
                py::object width = divide(subtract(top, bottom), latest(middle));
                // The squeeze is tested first and hides the other two, so a price outside very
                // narrow bands is reported as a squeeze. With fewer rows than the band window all
                // three comparisons meet NaN and nothing is said.
                if (below(width, 0.1))
                    say(lines, "Bollinger Squeeze — low volatility, potential breakout ahead");
                else if (mq::holds(price, top, Py_GT))
                    say(lines, "Above Upper Bollinger Band — potential overbought condition");
                else if (mq::holds(price, bottom, Py_LT))
                    say(lines, "Below Lower Bollinger Band — potential oversold condition");
            }

            py::object rsi = call_service(call, MQ_NAME("rsi"), df);
            // The extreme limits stand before the wider zones; an RSI of 85 would also satisfy the
            // limit of 70.
            if (has_values(rsi))
                say_first(lines, latest(rsi),
                          {{Py_GT, 80, "Extreme Overbought — RSI above 80, strong reversal risk"},
                           {Py_LT, 20, "Extreme Oversold — RSI below 20, strong bounce potential"},
                           {Py_GT, 70, "Overbought Territory — RSI above 70, caution advised"},
                           {Py_LT, 30, "Oversold Territory — RSI below 30, potential buying opportunity"}});

            auto [line, signal, histogram] = unpack_three(call_service(call, MQ_NAME("macd"), df));
            if (has_values(line) && has_values(signal)) {
                py::object now_line = latest(line), now_signal = latest(signal);
                // The same rule as for the moving averages: the strict side now, equality allowed
                // one row earlier.
                if (mq::holds(now_line, now_signal, Py_GT) && mq::holds(previous(line), previous(signal), Py_LE))
                    say(lines, "MACD Bullish Crossover — momentum turning positive");
                else if (mq::holds(now_line, now_signal, Py_LT) && mq::holds(previous(line), previous(signal), Py_GE))
                    say(lines, "MACD Bearish Crossover — momentum turning negative");
            }

            if (py::handle volume_column = volume_label(df)) {
                py::object volume = mq::column(df, volume_column);
                // The average is NaN until 20 volumes are there, and its window includes the day
                // it is compared with.
                py::object average = mq::vcall_method(volume, MQ_NAME("rolling"), py::int_(20)).attr("mean")();
                if (has_values(average)) {
                    py::object now = latest(volume), usual = latest(average);
                    py::object notna = call.global(MQ_NAME("pd")).attr("notna");
                    // The notna tests must come first: a nullable column can hold <NA>, whose
                    // comparison has no truth value and would raise. An average of 0 gives no
                    // usual level to compare with.
                    if (mq::truth(notna(now)) && mq::truth(notna(usual)) && above(usual, 0)) {
                        // With a usual volume of 200,000, more than 300,000 is high and less than
                        // 100,000 is low.
                        if (mq::holds(now, times(usual, 1.5), Py_GT))
                            say(lines, "High Volume — unusual trading activity detected");
                        else if (mq::holds(now, times(usual, 0.5), Py_LT))
                            say(lines, "Low Volume — reduced trading interest");
                    }
                }
            }

            py::object last_five = mq::vcall_method(call_service(call, MQ_NAME("returns"), df), MQ_NAME("tail"),
                                                    py::int_(5));
            // Fewer than five returns make no five-day streak, even if all of them have the same
            // sign.
            if (length(last_five) == 5) {
                if (every(last_five, Py_GT))
                    say(lines, "5-Day Winning Streak — consecutive positive days");
                else if (every(last_five, Py_LT))
                    say(lines, "5-Day Losing Streak — consecutive negative days");
            }

            // Keeps the list from being empty, so a reader can always show its first line.
            if (lines.empty()) say(lines, "No significant patterns detected in current data");
            result = with_symbol(lines, {"analysis_period", text("Last " + std::to_string(length(recent)) + " days")});
        },
        error);
    // `lines` belongs to the guarded body, so the caller sees only this one line and the error
    // text.
    if (!done) return with_symbol(one_line("Error in pattern detection"), {"error", text(error)});
    return result;
}

// ---------------------------------------------------------------- signals

py::dict signal_failure(py::handle symbol, const char* line, py::object error) {
    // Carries primary_signal and confidence like a full result, so market_sentiment_analysis can
    // read it the same way and counts the stock as HOLD with confidence 0. The two vote counts are
    // absent.
    return dict_of({{"symbol", py::reinterpret_borrow<py::object>(symbol)},
                    {"primary_signal", py::str("HOLD")},
                    {"confidence", py::int_(0)},
                    {"signals", one_line(line)},
                    {"error", std::move(error)}});
}

// Each vote adds one sentence and one count together, so the list length equals bullish plus
// bearish, and that sum is what the confidence is taken from.
struct Votes {
    py::list signals;
    int bullish = 0, bearish = 0;
    void buy(const char* sentence) { signals.append(py::str(sentence)), ++bullish; }
    void sell(const char* sentence) { signals.append(py::str(sentence)), ++bearish; }
};

// Four rules, on RSI, MACD, the 20-day average and the bands, each cast at most one vote. They are
// evaluated without regard to each other, and the majority decides.
py::object generate_trading_signals(const mq::Call& call) {
    py::handle df = call[0], symbol = call[1];
    if (is_short(df))
        return signal_failure(symbol, "Insufficient data for signal generation",
                              text("Need at least 5 data points for signal analysis, got " + row_count(df)));

    // Declared outside the guard because the counts are needed after it; votes cast before a
    // failure are not used.
    Votes votes;
    std::string error;
    bool done = mq::guard(
        [&] {
            py::object rsi = call_service(call, MQ_NAME("rsi"), df);
            if (has_values(rsi)) {
                py::object value = latest(rsi);
                // From 30 to 70 inclusive, and for NaN, there is no vote.
                if (below(value, 30))
                    votes.buy("RSI Oversold — BUY signal");
                else if (above(value, 70))
                    votes.sell("RSI Overbought — SELL signal");
            }

            auto [line, signal, histogram] = unpack_three(call_service(call, MQ_NAME("macd"), df));
            if (has_values(line) && has_values(signal)) {
                py::object now_line = latest(line), now_signal = latest(signal);
                // This looks at the present state, not at a cross as detect_patterns does, so the
                // vote repeats on each day the line stays above its signal. The histogram has to
                // agree in sign.
                if (mq::holds(now_line, now_signal, Py_GT) && above(latest(histogram), 0))
                    votes.buy("MACD Bullish — BUY signal");
                else if (mq::holds(now_line, now_signal, Py_LT) && below(latest(histogram), 0))
                    votes.sell("MACD Bearish — SELL signal");
            }

            py::object average = mq::vcall(call.global(MQ_NAME("moving_average")), df, py::int_(20));
            if (has_values(average)) {
                py::object price = latest_price(call, df), usual = latest(average);
                // Without a price or an average there is nothing to compare: no vote.
                py::object notna = call.global(MQ_NAME("pd")).attr("notna");
                // The else branch below takes everything that is not above the average, NaN
                // included. Without this test a frame of fewer than 20 rows, whose average is NaN,
                // would cast a sell vote.
                if (mq::truth(notna(price)) && mq::truth(notna(usual))) {
                    if (mq::holds(price, usual, Py_GT))
                        votes.buy("Price above 20-day MA — BUY signal");
                    else
                        votes.sell("Price below 20-day MA — SELL signal");
                }
            }

            auto [middle, upper, lower] = unpack_three(call_service(call, MQ_NAME("bollinger_bands"), df));
            if (has_values(upper) && has_values(lower)) {
                py::object price = latest_price(call, df);
                // With the default windows the band's middle is the same 20-day average as above,
                // so a price under the lower band votes buy here after voting sell there, and the
                // two cancel. A NaN band gives no vote.
                if (mq::holds(price, latest(lower), Py_LT))
                    votes.buy("Price below Lower BB — BUY signal");
                else if (mq::holds(price, latest(upper), Py_GT))
                    votes.sell("Price above Upper BB — SELL signal");
            }
        },
        error);
    if (!done) return signal_failure(symbol, "Error in signal generation", text(error));

    // The number of voting rules above; a rule added or removed changes this number as well.
    constexpr double kRules = 4.0;
    const int total = votes.bullish + votes.bearish;
    const char* call_word = "HOLD";
    double confidence = 0.0;
    // No votes keep HOLD and 0, and the branch also keeps the divisions by `total` from being
    // reached with 0.
    if (total == 0) {
    } else if (votes.bullish > votes.bearish) {
        call_word = "BUY";
        // The first term is the share of the votes cast, the second the share of all four rules.
        // Two buys against one sell give max(0.67, 0.5) = 0.67, and a single unopposed buy gives
        // 1.0. Since at most four votes are cast, the first term is never the smaller.
        confidence = std::max(votes.bullish / double(total), votes.bullish / kRules);
    } else if (votes.bearish > votes.bullish) {
        call_word = "SELL";
        confidence = std::max(votes.bearish / double(total), votes.bearish / kRules);
    } else {
        // On a tie the confidence tells how many rules spoke: two against two gives 0.5, one
        // against one 0.25, both with HOLD.
        confidence = votes.bullish / kRules;
    }
    confidence = std::max(0.0, std::min(1.0, confidence));
    return dict_of({{"symbol", py::reinterpret_borrow<py::object>(symbol)},
                    {"primary_signal", py::str(call_word)},
                    {"confidence", py::float_(confidence)},
                    {"bullish_signals", py::int_(votes.bullish)},
                    {"bearish_signals", py::int_(votes.bearish)},
                    {"signals", votes.signals}});
}

// ---------------------------------------------------------------- market sentiment

const mq::Param kMarketData[] = {{"market_data", mq::Kind::Dict, {}, "'Dict[str, pd.DataFrame]'"}};

// Asks for the trading signals of each stock, counts the three possible answers and derives the
// overall word from their shares. Stocks that are skipped or fail take no part in the shares.
py::object market_sentiment_analysis(const mq::Call& call) {
    py::handle market = call[0];
    // The macro does no type check; it relies on the parameter being declared as a dict.
    if (PyDict_GET_SIZE(market.ptr()) == 0) return dict_of({{"error", py::str("No market data provided")}});

    int bullish = 0, bearish = 0, neutral = 0;
    py::dict individual;
    // Looked up in the module instead of called directly, so a replaced signal function also
    // changes the sentiment.
    py::object signals_of = call.global(MQ_NAME("generate_trading_signals"));
    for (py::handle item : mq::vcall_method(market, MQ_NAME("items"))) {
        py::tuple pair(py::reinterpret_borrow<py::object>(item));
        py::object symbol = pair[0], frame = pair[1];
        // A missing or empty frame is not counted at all. A frame of one to four rows is: its
        // signal result says HOLD, which adds to the neutral stocks.
        if (mq::is_missing_or_empty(frame)) continue;
        std::string ignored;
        // A stock whose signals raise is passed over, and the others are still counted.
        mq::guard(
            [&] {
                py::object result = mq::vcall(signals_of, frame, symbol);
                py::object get = mq::attr(result, MQ_NAME("get"));
                // Read with defaults, so a result dict without these keys counts as HOLD with
                // confidence 0.
                py::object signal = mq::vcall(get, MQ_NAME("primary_signal"), MQ_NAME("HOLD"));
                py::object confidence = mq::vcall(get, MQ_NAME("confidence"), py::int_(0));
                individual[symbol] = dict_of({{"signal", signal}, {"confidence", confidence}});
                // Anything other than BUY or SELL lands in the neutral count.
                if (mq::holds(signal, MQ_NAME("BUY"), Py_EQ))
                    ++bullish;
                else if (mq::holds(signal, MQ_NAME("SELL"), Py_EQ))
                    ++bearish;
                else
                    ++neutral;
            },
            ignored);
    }
    const int total = bullish + bearish + neutral;
    // Must precede the ratios, which divide by this total. It is reached when every frame was
    // empty or every signal call failed.
    if (total == 0) return dict_of({{"error", py::str("No valid data for sentiment analysis")}});

    const double bullish_ratio = bullish / double(total), bearish_ratio = bearish / double(total);
    const char *overall = "NEUTRAL", *strength = "Mixed";
    // The shares include neutral stocks. With 10 stocks, 5 buys and 2 sells give 0.5 and a
    // moderate bullish market, while 4 buys and 3 sells exceed no limit and stay neutral and
    // mixed.
    if (bullish_ratio > 0.6)
        overall = "BULLISH", strength = "Strong";
    else if (bullish_ratio > 0.4)
        overall = "BULLISH", strength = "Moderate";
    else if (bearish_ratio > 0.6)
        overall = "BEARISH", strength = "Strong";
    else if (bearish_ratio > 0.4)
        overall = "BEARISH", strength = "Moderate";
    std::string lower_strength = strength;
    // The cast matters because tolower is undefined for negative values, which a plain char may
    // hold. "Moderate" becomes "moderate" for the summary sentence.
    for (char& c : lower_strength) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return dict_of({{"overall_sentiment", py::str(overall)},
                    {"sentiment_strength", py::str(strength)},
                    {"bullish_stocks", py::int_(bullish)},
                    {"bearish_stocks", py::int_(bearish)},
                    {"neutral_stocks", py::int_(neutral)},
                    {"bullish_ratio", py::float_(bullish_ratio)},
                    {"bearish_ratio", py::float_(bearish_ratio)},
                    {"individual_sentiments", individual},
                    {"analysis_summary",
                     text(std::string(overall) + " market sentiment with " + lower_strength + " conviction")}});
}

}  // namespace

PYBIND11_MODULE(insights, m) {
    m.doc() = "Automated analysis and natural-language insights from stock data: interprets technical "
              "patterns, performance metrics and market behaviour of price DataFrames.";
    // The functions reach pandas and NumPy through these module attributes at call time, not
    // through C++ globals.
    m.attr("pd") = mq::import("pandas");
    m.attr("np") = mq::import("numpy");
    mq::bind_from(m, "typing", {"Dict", "List", "Optional", "Tuple", "Union"});
    // Every service called by name above has to be in one of these three lists; a name missing
    // here would show only when a function first looks it up.
    mq::bind_from(m, "marquel.analysis.stats",
                  {"returns", "volatility", "correlation", "beta", "skewness", "kurtosis", "_get_price_column"});
    mq::bind_from(m, "marquel.analysis.indicators",
                  {"rsi", "macd", "bollinger_bands", "moving_average", "exponential_moving_average"});
    mq::bind_from(m, "marquel.analysis.performance",
                  {"sharpe_ratio", "sortino_ratio", "calmar_ratio", "cumulative_returns", "max_drawdown", "win_rate",
                   "profit_loss_ratio", "annualized_return", "annualized_volatility", "performance_summary"});

    mq::def<interpret_stock>(
        m, "interpret_stock", kInterpretStock,
        "Generate comprehensive insights for a single stock.\n\n"
        "Args:\n"
        "    df: price DataFrame (at least 5 rows with a price column).\n"
        "    symbol: the stock's symbol, copied into the result.\n"
        "    risk_free_rate: annual risk-free rate for the Sharpe and Sortino ratios.\n\n"
        "Returns:\n"
        "    dict with symbol, volatility, total_return, annualized_return, annualized_volatility, "
        "sharpe_ratio, sortino_ratio, max_drawdown, win_rate, rsi, macd, macd_signal, bollinger_position "
        "and insights (6 to 9 sentences); or symbol, error and insights when the data do not allow an "
        "analysis.\n\n"
        "Example:\n"
        "    interpret_stock(df, \"OGDC\")[\"insights\"]",
        mq::Returns::Dict, "'Dict'");
    mq::def<interpret_portfolio>(
        m, "interpret_portfolio", kInterpretPortfolio,
        "Generate insights for a portfolio of stocks.\n\n"
        "Args:\n"
        "    portfolio_data: dict of symbol -> price DataFrame.\n"
        "    risk_free_rate: annual risk-free rate for the Sharpe ratios.\n\n"
        "Returns:\n"
        "    dict with individual_insights (interpret_stock of every holding), portfolio_insights "
        "(sentences on diversification, best and worst performers and volatility) and portfolio_metrics "
        "(avg_correlation, avg_volatility, best_performer, worst_performer). Holdings with data whose "
        "analysis fails are left out of the figures and listed under excluded_holdings.\n\n"
        "Example:\n"
        "    interpret_portfolio({\"OGDC\": ogdc, \"PPL\": ppl})[\"portfolio_metrics\"]",
        mq::Returns::Dict, "'Dict'");
    mq::def<detect_patterns>(
        m, "detect_patterns", kSymbolOnly,
        "Detect common technical patterns in stock data.\n\n"
        "Args:\n"
        "    df: price DataFrame (at least 5 rows; VOLUME or Volume for the volume patterns).\n"
        "    symbol: the stock's symbol, copied into the result.\n\n"
        "Returns:\n"
        "    dict with symbol, patterns (moving-average and MACD crosses, Bollinger squeeze and breaks, RSI "
        "zones, volume extremes, five-day streaks) and analysis_period.\n\n"
        "Example:\n"
        "    detect_patterns(df, \"OGDC\")[\"patterns\"]",
        mq::Returns::Dict, "'Dict'");
    mq::def<generate_trading_signals>(
        m, "generate_trading_signals", kSymbolOnly,
        "Generate trading signals based on technical analysis.\n\n"
        "Args:\n"
        "    df: price DataFrame (at least 5 rows).\n"
        "    symbol: the stock's symbol, copied into the result.\n\n"
        "Returns:\n"
        "    dict with symbol, primary_signal (BUY, SELL or HOLD), confidence (0 to 1), bullish_signals, "
        "bearish_signals and signals (the RSI, MACD, 20-day moving average and Bollinger rules that fired).\n\n"
        "Example:\n"
        "    generate_trading_signals(df, \"OGDC\")[\"primary_signal\"]",
        mq::Returns::Dict, "'Dict'");
    mq::def<market_sentiment_analysis>(
        m, "market_sentiment_analysis", kMarketData,
        "Analyze overall market sentiment from multiple stocks.\n\n"
        "Args:\n"
        "    market_data: dict of symbol -> price DataFrame.\n\n"
        "Returns:\n"
        "    dict with overall_sentiment (BULLISH, BEARISH or NEUTRAL), sentiment_strength, the counts and "
        "ratios of bullish, bearish and neutral stocks, individual_sentiments and analysis_summary.\n\n"
        "Example:\n"
        "    market_sentiment_analysis({\"OGDC\": ogdc, \"PPL\": ppl})[\"overall_sentiment\"]",
        mq::Returns::Dict, "'Dict'");

    for (const char* name : {"interpret_stock", "interpret_portfolio", "detect_patterns", "generate_trading_signals",
                             "market_sentiment_analysis"})
        mq::declare_stub_result(m, name, "Dict[str, Any]");
}
