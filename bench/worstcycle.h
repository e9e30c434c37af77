// Cycles timed one by one (also bench_means); the worst single cycle of a
// module with a moving window while values that could leave a residue in
// running sums enter and leave it, against the steady cycle of the same
// configuration; and the series made to leave a residue at every step.
//
// Each cycle of a stretch is timed on its own (time-stamp counter). The same
// stretch runs several times on fresh rigs with the same inputs, so that a
// cycle's work is the same each time: per cycle the fastest time counts
// (what the machine added is not the module's), the steady cycle is the
// median of the clean stretch before the values enter, the worst cycle the
// slowest of the stretch from their entry until they have left. The stretch
// runs under the usage meter: the exact road allocates nothing and locks
// nothing either.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "bench/benchsupport.h"

namespace qxworst {

inline uint64_t Stamp() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned aux;
    return __rdtscp(&aux);
#else
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// The cheapest empty pair of stamps.
inline uint64_t StampOverhead() {
    uint64_t overhead = UINT64_MAX;
    for (int k = 0; k < 1000; ++k) {
        const uint64_t a = Stamp();
        overhead = std::min(overhead, Stamp() - a);
    }
    return overhead;
}

// Ticks of Stamp per ns, against the steady clock.
inline double TicksPerNs() {
    static const double ticks = [] {
        const auto t0 = std::chrono::steady_clock::now();
        const uint64_t c0 = Stamp();
        while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(50)) {
        }
        const uint64_t c1 = Stamp();
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        return static_cast<double>(c1 - c0) / ns;
    }();
    return ticks;
}

// The values that enter: one, or ten in a row.
struct Event {
    const char* name;
    size_t count;
};
inline constexpr Event kEvents[] = {{"one outlier", 1}, {"a burst of ten", 10}};

struct Outcome {
    double steady = -1.0;  // ns
    double worst = -1.0;   // ns
    bool clean = true;     // no allocation, no lock, every cycle answered 0
};

// `make()` gives a fresh rig past its warm-up (null on failure) with a
// TestHost `host`; `cycle(rig, value)` feeds the next sample, the value of
// every input replaced by `value` when it is not NaN, and runs the task's
// cycle, answering its code. `clean` clean cycles are timed before the event
// enters, `span` cycles from its entry.
template <class Make, class Cycle>
Outcome WorstCycle(Make make, Cycle cycle, double outlier, size_t count, size_t clean, size_t span, int runs = 3) {
    const double nan = __builtin_nan("");
    std::vector<uint64_t> best(clean + span, UINT64_MAX);
    const uint64_t overhead = StampOverhead();
    Outcome o;
    for (int run = 0; run < runs; ++run) {
        auto rig = make();
        if (!rig) return Outcome{};
        qxbench::UsageMeter meter(rig->host);
        meter.Start();
        for (size_t i = 0; i < clean + span; ++i) {
            const bool in = i >= clean && i < clean + count;
            const uint64_t a = Stamp();
            const HRESULT hr = cycle(*rig, in ? outlier : nan);
            const uint64_t t = Stamp() - a;
            best[i] = std::min(best[i], t > overhead ? t - overhead : 0);
            o.clean = o.clean && hr == S_OK;
        }
        o.clean = meter.Stop().Clean() && o.clean;
    }
    const double tpn = TicksPerNs();
    std::vector<uint64_t> steady(best.begin(), best.begin() + static_cast<ptrdiff_t>(clean));
    std::nth_element(steady.begin(), steady.begin() + static_cast<ptrdiff_t>(clean / 2), steady.end());
    o.steady = static_cast<double>(steady[clean / 2]) / tpn;
    const auto worstAt = std::max_element(best.begin() + static_cast<ptrdiff_t>(clean), best.end());
    o.worst = static_cast<double>(*worstAt) / tpn;
    // QX_WORST_DEBUG set: the six slowest cycles of the stretch (index from
    // the entry) on one line, to find the step that costs.
    if (std::getenv("QX_WORST_DEBUG")) {
        std::vector<std::pair<uint64_t, size_t>> top;
        for (size_t i = clean; i < best.size(); ++i) top.push_back({best[i], i - clean});
        std::sort(top.rbegin(), top.rend());
        for (size_t k = 0; k < 6 && k < top.size(); ++k) std::printf("  [%zu] %.0f ns", top[k].second, top[k].first / tpn);
        std::printf("  steady %.0f\n", o.steady);
    }
    return o;
}

// One row of the worst cycles' table and its target.
struct Row {
    std::string label;
    Outcome outcome;
};

// The table: each event's worst cycle against 4 times the steady cycle.
inline void PrintWorstCycles(
    const char* program, const std::vector<Row>& rows,
    const char* legend = "worst single cycle (ns) while values that could leave a residue enter and leave") {
    qxbench::SummaryTable table(program, legend, {{"worst", 10}, {"steady", 9}, {"x steady", 8, "%.2f"}});
    for (const Row& r : rows) {
        const Outcome& o = r.outcome;
        table.Row(r.label, {o.worst, o.steady, o.steady > 0.0 ? o.worst / o.steady : -1.0},
                  {qxbench::WithinTimes("worst <= 4 steady", o.worst, 4.0, o.steady)});
    }
}

// 1e150 x 0.24^k down to 1e-150, then a window of zeros, over and over: as
// each value leaves, what remains is a sixteenth of it and less.
inline std::vector<double> ResidueSeries(size_t count, size_t window) {
    std::vector<double> s;
    s.reserve(count);
    while (s.size() < count) {
        for (double v = 1e150; v > 1e-150 && s.size() < count; v *= 0.24) s.push_back(v);
        for (size_t i = 0; i < window && s.size() < count; ++i) s.push_back(0.0);
    }
    return s;
}

// Series 0: `data` (mask + 1 samples) repeated to 2^15 samples; series 1: the
// series made to leave a residue at every step in a window of `window`.
inline std::vector<double> Series(int which, const double* data, size_t mask, size_t window) {
    constexpr size_t kLength = size_t(1) << 15;
    if (which == 1) return ResidueSeries(kLength, window);
    std::vector<double> v(kLength);
    for (size_t i = 0; i < kLength; ++i) v[i] = data[i & mask];
    return v;
}

// Whether a program's worst-cycle stretches all ran clean.
inline bool AllClean(const std::vector<Row>& rows) {
    bool clean = true;
    for (const Row& r : rows)
        if (!r.outcome.clean) {
            std::printf("%s: a cycle of the stretch allocated, locked or failed\n", r.label.c_str());
            clean = false;
        }
    return clean;
}

}  // namespace qxworst
