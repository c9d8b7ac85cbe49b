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

// Bollinger bands take their square roots two at a time with SSE2, and four at
// a time on processors that have AVX (a variant chosen at run time).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define INDICATOR_KERNELS_AVX 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace indicator_kernels {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The position of the first missing price, or n when none is missing.
inline size_t first_missing(const double* prices, size_t n) {
    // Sixteen prices at a time with one branch: most columns have no gap.
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        bool gap = false;
        for (size_t k = 0; k < 16; ++k) gap |= std::isnan(prices[i + k]);
        if (gap) break;
    }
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

// A window of `window` values sliding over a series of at least that many,
// from the first full window (its last value at row window - 1) on: `next`
// writes the means of the following windows and, with WithVariance, their
// sums of squared deviations (the population variance is that times
// 1 / window). The window's sum and its sum of squared deviations (Welford)
// move by one update per row and are recomputed from the window itself every
// max(window, 1024) rows, so rounding cannot pile up over a long series, and
// whenever an update cancels most of them: a value far larger than the rest
// left the window (a bad tick of 1e12 among prices of 100 would otherwise
// leave its rounding behind), or they stopped being finite. A window of equal
// values gives exactly that value and 0.
template <bool WithVariance>
class Rolling {
public:
    Rolling(const double* values, size_t window)
        : window_(window), inv_w_(1.0 / static_cast<double>(window)), refresh_(std::max<size_t>(window, 1024)) {
        state_.last = values + window - 1;
        state_.until_refresh = refresh_;
        for (size_t i = 1; i < window; ++i)
            state_.equal_run = bits_of(values[i]) == bits_of(values[i - 1]) ? state_.equal_run + 1 : 1;
        state_.last_bits = bits_of(values[window - 1]);
        recompute(state_);
    }

    void next(size_t count, double* means, double* squares) {
        State s = state_;  // a copy the compiler keeps in registers: the outputs could alias a member
        auto write = [&](size_t k) {
            const bool flat = s.equal_run >= window_;
            means[k] = flat ? *s.last : s.mean;
            if (WithVariance) squares[k] = flat ? 0.0 : s.m2;
        };
        size_t k = 0;
        if (!started_ && count > 0) {
            write(k++);
            started_ = true;
        }
        while (k < count) {
            // The steps before the next scheduled recomputation, each of which
            // may find its update cancelled; no countdown in the loop itself.
            const size_t stop = std::min(count, k + s.until_refresh - 1), start = k;
            bool cancelled = false;
            for (; k < stop; ++k) {
                cancelled = !step(s);
                if (cancelled) break;
                write(k);
            }
            s.until_refresh -= k - start;
            if (k == count) break;
            if (!cancelled) step(s);  // the scheduled one, summed anew below
            s.until_refresh = refresh_;
            recompute(s);
            write(k++);
        }
        state_ = s;
    }

    double inverse_window() const { return inv_w_; }

private:
    static constexpr double kFar = 4096.0;  // a departing value this many times the window's sum
    static constexpr double kDrop = 1e-6;   // a sum of squares that fell to this share of itself

    struct State {
        const double* last;    // the window's last value
        size_t until_refresh;  // steps until the window is summed anew
        size_t equal_run = 1;  // equal values (bit for bit) ending at `last`
        uint64_t last_bits = 0;
        double sum = 0.0, mean = 0.0, m2 = 0.0;
    };

    void recompute(State& s) const {
        const double* start = s.last + 1 - window_;
        s.sum = 0.0;
        for (size_t k = 0; k < window_; ++k) s.sum += start[k];
        s.mean = s.sum * inv_w_;
        s.m2 = 0.0;
        if (WithVariance)
            for (size_t k = 0; k < window_; ++k) s.m2 += (start[k] - s.mean) * (start[k] - s.mean);
    }

    // Moves the window one value on; false when the update cancelled most of
    // the sums, which must then be recomputed. Comparisons written so that NaN
    // and infinities give false too.
    bool step(State& s) const {
        ++s.last;
        const double in = *s.last, out = *(s.last - window_);
        const uint64_t in_bits = bits_of(in);
        s.equal_run = in_bits == s.last_bits ? s.equal_run + 1 : 1;
        s.last_bits = in_bits;
        const double old_mean = s.mean, old_m2 = s.m2;
        s.sum += in - out;
        s.mean = s.sum * inv_w_;
        if (WithVariance) {
            s.m2 += (in - out) * (in - s.mean + out - old_mean);
            return s.m2 >= old_m2 * kDrop;  // a collapse of the squares also flags a cancelled sum
        }
        return std::fabs(out) <= kFar * std::fabs(s.sum);
    }

    size_t window_;
    double inv_w_;
    size_t refresh_;
    State state_;
    bool started_ = false;
};

// Simple moving average over `window` values; NaN until the window is full.
inline void moving_average(const double* values, size_t n, size_t window, double* out) {
    std::fill(out, out + std::min(n, window - 1), kNaN);
    if (n < window) return;
    Rolling<false>(values, window).next(n - (window - 1), out + window - 1, nullptr);
}

// The bands of `count` rows from their means and sums of squared deviations:
// the mean plus and minus `num_std` population standard deviations. The
// vector variants do the arithmetic of the last loop lane by lane, so they
// give the same numbers; _mm_max_pd(0, m2) keeps a NaN, as std::max(m2, 0.0)
// does.
#ifdef INDICATOR_KERNELS_AVX
// AVX only, not FMA: a fused multiply-add would round differently.
__attribute__((target("avx"))) inline size_t bands_avx(const double* means, const double* squares, size_t count,
                                                       double inv_w, double num_std, double* upper, double* lower) {
    const __m256d zero = _mm256_setzero_pd(), inverse = _mm256_set1_pd(inv_w), factor = _mm256_set1_pd(num_std);
    size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m256d variance = _mm256_mul_pd(_mm256_max_pd(zero, _mm256_loadu_pd(squares + k)), inverse);
        const __m256d spread = _mm256_mul_pd(_mm256_sqrt_pd(variance), factor);
        const __m256d mean = _mm256_loadu_pd(means + k);
        _mm256_storeu_pd(upper + k, _mm256_add_pd(mean, spread));
        _mm256_storeu_pd(lower + k, _mm256_sub_pd(mean, spread));
    }
    return k;
}

inline bool has_avx() { return __builtin_cpu_supports("avx"); }
#else
inline bool has_avx() { return false; }
#endif

inline void bands(const double* means, const double* squares, size_t count, double inv_w, double num_std,
                  bool avx, double* upper, double* lower) {
    size_t k = 0;
#ifdef INDICATOR_KERNELS_AVX
    if (avx) k = bands_avx(means, squares, count, inv_w, num_std, upper, lower);
#endif
#ifdef __SSE2__
    const __m128d zero = _mm_setzero_pd(), inverse = _mm_set1_pd(inv_w), factor = _mm_set1_pd(num_std);
    for (; k + 2 <= count; k += 2) {
        const __m128d variance = _mm_mul_pd(_mm_max_pd(zero, _mm_loadu_pd(squares + k)), inverse);
        const __m128d spread = _mm_mul_pd(_mm_sqrt_pd(variance), factor);
        const __m128d mean = _mm_loadu_pd(means + k);
        _mm_storeu_pd(upper + k, _mm_add_pd(mean, spread));
        _mm_storeu_pd(lower + k, _mm_sub_pd(mean, spread));
    }
#endif
    for (; k < count; ++k) {
        const double spread = num_std * std::sqrt(std::max(squares[k], 0.0) * inv_w);
        upper[k] = means[k] + spread;
        lower[k] = means[k] - spread;
    }
}

// Bollinger bands: the rolling mean over `window` prices and the mean plus
// and minus `num_std` population standard deviations; NaN until the window is
// full. The sliding window leaves a block of means in `middle` and their sums
// of squares in a buffer that stays in the cache; the block then becomes
// bands, its square roots taken together.
inline void bollinger(const double* prices, size_t n, size_t window, double num_std, double* middle,
                      double* upper, double* lower) {
    const size_t warm = std::min(n, window - 1);
    std::fill(middle, middle + warm, kNaN);
    std::fill(upper, upper + warm, kNaN);
    std::fill(lower, lower + warm, kNaN);
    if (n < window) return;
    constexpr size_t kBlock = 512;
    double squares[kBlock];
    const bool avx = has_avx();
    Rolling<true> windows(prices, window);
    for (size_t first = warm; first < n; first += kBlock) {
        const size_t count = std::min(kBlock, n - first);
        windows.next(count, middle + first, squares);
        bands(middle + first, squares, count, windows.inverse_window(), num_std, avx, upper + first, lower + first);
    }
}

}  // namespace indicator_kernels
