// The technical indicators as single passes over a price array: no Python,
// no allocation. Every function writes `n` values to its outputs; a value
// that the data cannot give yet (the first rows of a window) is NaN, and a NaN
// price makes the values that depend on it NaN.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace indicator_kernels {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The position of the first missing price, or n when none is missing.
inline size_t first_missing(const double* prices, size_t n) {
    size_t i = 0;
    while (i < n && !std::isnan(prices[i])) ++i;
    return i;
}

// Missing prices filled as the statistics module fills them before taking
// returns: forward from the last known price, then backward from the first.
// Writes the n filled prices to `filled`; an all-missing column stays all NaN.
inline void fill_gaps(const double* prices, size_t n, double* filled) {
    double last = kNaN;
    for (size_t i = 0; i < n; ++i) {
        if (!std::isnan(prices[i])) last = prices[i];
        filled[i] = last;
    }
    size_t first_known = 0;
    while (first_known < n && std::isnan(filled[first_known])) ++first_known;
    if (first_known < n) std::fill(filled, filled + first_known, filled[first_known]);
}

// Relative strength index with Wilder's smoothing: the average gain and loss
// start as the simple means of the first `window` changes and then move by
// avg = (avg * (window - 1) + change) / window. NaN on the first `window`
// rows; 100 without losses, 0 without gains, 50 when the price never moved.
inline void rsi(const double* prices, size_t n, size_t window, double* out) {
    const size_t warm = std::min(n, window);
    std::fill(out, out + warm, kNaN);
    if (n <= window) return;

    auto value = [](double gain, double loss) {
        double both = gain + loss;
        return both == 0.0 ? 50.0 : 100.0 * (gain / both);
    };
    // Gain and loss of a change as (|c| + c) / 2 and (|c| - c) / 2: exact, free
    // of branches (prices move both ways at random), and NaN for a NaN change,
    // so the averages after a NaN stay NaN.
    double gain = 0.0, loss = 0.0;
    for (size_t i = 1; i <= window; ++i) {
        const double change = prices[i] - prices[i - 1], size = std::fabs(change);
        gain += (size + change) * 0.5;
        loss += (size - change) * 0.5;
    }
    const double w = static_cast<double>(window);
    gain /= w;
    loss /= w;
    out[window] = value(gain, loss);
    const double keep = (w - 1.0) / w, half_take = 0.5 / w;
    for (size_t i = window + 1; i < n; ++i) {
        const double change = prices[i] - prices[i - 1], size = std::fabs(change);
        gain = gain * keep + (size + change) * half_take;
        loss = loss * keep + (size - change) * half_take;
        out[i] = value(gain, loss);
    }
}

// Exponential moving average with alpha = 2 / (span + 1), started at the first
// price (no adjustment for the short history of the first rows).
inline void ema(const double* values, size_t n, size_t span, double* out) {
    if (n == 0) return;
    const double alpha = 2.0 / (static_cast<double>(span) + 1.0), keep = 1.0 - alpha;
    double average = values[0];
    out[0] = average;
    for (size_t i = 1; i < n; ++i) {
        average = keep * average + alpha * values[i];
        out[i] = average;
    }
}

// MACD line (fast EMA - slow EMA), its signal line (EMA of the line) and the
// histogram (line - signal), in one pass.
inline void macd(const double* prices, size_t n, size_t fast, size_t slow, size_t signal, double* line,
                 double* signal_line, double* histogram) {
    if (n == 0) return;
    auto alpha = [](size_t span) { return 2.0 / (static_cast<double>(span) + 1.0); };
    const double a_fast = alpha(fast), k_fast = 1.0 - a_fast;
    const double a_slow = alpha(slow), k_slow = 1.0 - a_slow;
    const double a_signal = alpha(signal), k_signal = 1.0 - a_signal;
    double e_fast = prices[0], e_slow = prices[0], e_signal = 0.0;
    line[0] = e_fast - e_slow;
    e_signal = line[0];
    signal_line[0] = e_signal;
    histogram[0] = line[0] - e_signal;
    for (size_t i = 1; i < n; ++i) {
        e_fast = k_fast * e_fast + a_fast * prices[i];
        e_slow = k_slow * e_slow + a_slow * prices[i];
        const double value = e_fast - e_slow;
        e_signal = k_signal * e_signal + a_signal * value;
        line[i] = value;
        signal_line[i] = e_signal;
        histogram[i] = value - e_signal;
    }
}

// The bits of a value: equal bits are equal values, compared without a branch.
inline uint64_t bits_of(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Slides a window of `window` values over the series and hands
// emit(i, mean, population variance) for every full window, from
// i = window - 1 on. The window's sum and its sum of squared deviations
// (Welford) move by one update per row and are recomputed from the window
// itself every max(window, 1024) rows, so rounding cannot pile up over a long
// series, and whenever an update cancels most of them: a value far larger than
// the rest left the window (a bad tick of 1e12 among prices of 100 would
// otherwise leave its rounding behind), or they stopped being finite. A window
// of equal values gives exactly that value and 0.
template <bool WithVariance, class Emit>
inline void rolling(const double* values, size_t n, size_t window, Emit&& emit) {
    if (n < window) return;
    const double inv_w = 1.0 / static_cast<double>(window);
    const size_t refresh = std::max<size_t>(window, 1024);
    constexpr double kFar = 4096.0;  // a departing value this many times the window's sum
    constexpr double kDrop = 1e-6;   // a sum of squares that fell to this share of itself
    double sum = 0.0, mean = 0.0, m2 = 0.0;

    auto recompute = [&](size_t last) {
        const double* start = values + last + 1 - window;
        sum = 0.0;
        for (size_t k = 0; k < window; ++k) sum += start[k];
        mean = sum * inv_w;
        m2 = 0.0;
        if (WithVariance)
            for (size_t k = 0; k < window; ++k) m2 += (start[k] - mean) * (start[k] - mean);
    };

    size_t equal_run = 1;
    for (size_t i = 1; i < window; ++i) equal_run = bits_of(values[i]) == bits_of(values[i - 1]) ? equal_run + 1 : 1;
    uint64_t last_bits = bits_of(values[window - 1]);
    recompute(window - 1);
    size_t until_refresh = refresh;
    for (size_t i = window - 1;;) {
        if (equal_run >= window)
            emit(i, values[i], 0.0);
        else
            emit(i, mean, std::max(m2, 0.0) * inv_w);
        if (++i == n) break;
        const double in = values[i], out = values[i - window];
        const uint64_t in_bits = bits_of(in);
        equal_run = in_bits == last_bits ? equal_run + 1 : 1;
        last_bits = in_bits;
        const double old_mean = mean, old_m2 = m2;
        sum += in - out;
        mean = sum * inv_w;
        // Comparisons written so that NaN and infinities take the exact path too.
        bool exact = --until_refresh == 0;
        if (WithVariance) {
            m2 += (in - out) * (in - mean + out - old_mean);
            exact |= !(m2 >= old_m2 * kDrop);  // a collapse of the squares also flags a cancelled sum
        } else {
            exact |= !(std::fabs(out) <= kFar * std::fabs(sum));
        }
        if (exact) {
            until_refresh = refresh;
            recompute(i);
        }
    }
}

// Simple moving average over `window` values; NaN until the window is full.
inline void moving_average(const double* values, size_t n, size_t window, double* out) {
    std::fill(out, out + std::min(n, window - 1), kNaN);
    rolling<false>(values, n, window, [&](size_t i, double mean, double) { out[i] = mean; });
}

// Bollinger bands: the rolling mean over `window` prices and the mean plus
// and minus `num_std` population standard deviations; NaN until the window is
// full.
inline void bollinger(const double* prices, size_t n, size_t window, double num_std, double* middle,
                      double* upper, double* lower) {
    const size_t warm = std::min(n, window - 1);
    std::fill(middle, middle + warm, kNaN);
    std::fill(upper, upper + warm, kNaN);
    std::fill(lower, lower + warm, kNaN);
    rolling<true>(prices, n, window, [&](size_t i, double mean, double variance) {
        const double spread = num_std * std::sqrt(variance);
        middle[i] = mean;
        upper[i] = mean + spread;
        lower[i] = mean - spread;
    });
}

}  // namespace indicator_kernels
