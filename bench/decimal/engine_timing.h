// Timing shared by the decimal engine's benchmarks: the engine and its baseline alternate in
// short rounds (the order swapping every round) so that a burst of machine load reaches both
// alike; a figure is the median of the per-round ratios with their range.  Each figure is
// printed for a reader and once more as a tab-separated `figure` line (name, target, each round's ratio) for
// bench/decimal/engine.py.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace engine_timing {

struct Timing {
    double engine, base;        // median time per call of each side, seconds
    double ratio, lo, hi;       // median, least and largest per-round ratio engine/base
    std::vector<double> rounds; // the per-round ratios, for bench/decimal/engine.py's interval
};

// Calls per round for about `slice` seconds of fn (at least one).
inline long calibrate(const std::function<void()> &fn, double slice) {
    using clk = std::chrono::steady_clock;
    long n = 1;
    for (;;) {
        auto t0 = clk::now();
        for (long i = 0; i < n; i++)
            fn();
        if (std::chrono::duration<double>(clk::now() - t0).count() > slice)
            return n;
        n *= 2;
    }
}

inline double per_call_once(const std::function<void()> &fn, long n) {
    using clk = std::chrono::steady_clock;
    auto t0 = clk::now();
    for (long i = 0; i < n; i++)
        fn();
    return std::chrono::duration<double>(clk::now() - t0).count() / (double)n;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// `rounds` alternating rounds of about budget / (2 * rounds) seconds a side.
inline Timing measure(const std::function<void()> &engine, const std::function<void()> &base,
                      double budget, int rounds = 41) {
    const double slice = budget / (2 * rounds);
    const long ne = calibrate(engine, slice), nb = calibrate(base, slice);
    std::vector<double> te, tb, ratio;
    for (int r = 0; r < rounds; r++) {
        double e, b;
        if (r % 2) {
            b = per_call_once(base, nb);
            e = per_call_once(engine, ne);
        } else {
            e = per_call_once(engine, ne);
            b = per_call_once(base, nb);
        }
        te.push_back(e);
        tb.push_back(b);
        ratio.push_back(e / b);
    }
    return {median(te),
            median(tb),
            median(ratio),
            *std::min_element(ratio.begin(), ratio.end()),
            *std::max_element(ratio.begin(), ratio.end()),
            ratio};
}

// Prints the figure; true when its median meets the target (engine/base at most `limit`).
inline bool report(const char *what, const Timing &t, double limit) {
    const bool ok = t.ratio <= limit;
    std::printf("%-44s engine %12.1f ns  baseline %12.1f ns  ratio %6.2f  [%.2f-%.2f]  "
                "(target <= %g)%s\n",
                what, t.engine * 1e9, t.base * 1e9, t.ratio, t.lo, t.hi, limit,
                ok ? "" : "  MISSED");
    std::printf("figure\t%s\t%g", what, limit);
    for (double r : t.rounds)
        std::printf("\t%.6f", r);
    std::printf("\n");
    std::fflush(stdout);
    return ok;
}

} // namespace engine_timing
