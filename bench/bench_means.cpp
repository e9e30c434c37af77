// Cost of the RMS, MinMaxAvg, per-interval MinMaxAvg and moving-average
// modules per cycle, on random input and on a falling ramp, against the
// baselines of the same run: E (the frame's empty cycle of one value input)
// and B (a bare loop of the same arithmetic, written out), and, for the
// moving average, the plain rescanning window on the ramp. Before the
// timings, 10^6 steady cycles of each configuration run under the usage
// meter, then 10^6 cycles are timed one by one for the median and the
// 99.9th percentile. The program exits with 1 when a steady stretch
// allocated, took a lock or failed.
//
// The moving average's worst single cycle (worstcycle.h) at windows 10^3,
// 10^4 and 10^5 on the inputs that would cost a queue of candidates a pass
// over the window: a rising ramp a window long, then one value below it; a saw
// tooth of the window's period.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/benchsupport.h"
#include "bench/worstcycle.h"
#include "qxorvantakernel/statistics/orvminmaxavg.h"
#include "qxorvantakernel/statistics/orvminmaxavginterval.h"
#include "qxorvantakernel/statistics/orvmovingavg.h"
#include "qxorvantakernel/statistics/orvrms.h"

// Runs one list of configurations through three stages that share it by order and by name. The
// steady stage comes first and fills g_worst and g_spreads, the registered benchmarks then time
// each module and its bare loop, and PrintSummary joins the spreads by index with the timings by
// name. Build and Runner set up and feed the real modules, while the Bare structs and BM_Bare
// functions carry the same arithmetic by hand. ForModule turns a configuration's run-time kind
// into the module type that the templates need.
QX_BENCH_COUNTING_HEAP()

namespace {

using namespace QxOrvantaKernelQxCom;
using qxbench::ModuleRig;

constexpr uint64_t kCycles = 1'000'000;
// The ramp loses one per sample and stays positive for 10^9 samples; whole numbers of this size
// are exact in a double.
constexpr double kRampTop = 1e9;

const std::vector<double>& RandomData() {
    static const std::vector<double> data = qxbench::UniformSamples(5, -100.0, 100.0);
    return data;
}

// On the ramp each sample is a new minimum and the oldest one in a window is its maximum, so an
// extreme leaves at every step. Random input seldom does that to a long window.
double Input(bool ramp, uint64_t i) {
    return ramp ? kRampTop - static_cast<double>(i) : RandomData()[i & qxbench::kSampleMask];
}

// ---------------------------------------------------------------------------
// Configurations
// ---------------------------------------------------------------------------
struct Config {
    std::string name;
    int kind;  // 0 RMS 1 window, 1 RMS 3 windows, 2 MinMaxAvg, 3 interval, 4 moving average
    // Left at 0 for the kinds without a moving window.
    uint32_t n;  // moving window
    bool ramp;
};

// Gives null when the rig, a parameter or Start fails. M selects the parameters, and kind matters
// here only to tell the two RMS set-ups apart; MinMaxAvg starts with none set.
template <class M>
std::unique_ptr<ModuleRig<M>> Build(const Config& c) {
    auto rig = std::make_unique<ModuleRig<M>>();
    if (!rig->ok) return nullptr;
    IQxComObject* com = rig->com;
    bool ok = true;
    if constexpr (std::is_same_v<M, CQxOrvRMS_1Ch>) {
        const std::vector<uint64_t> lengths =
            c.kind == 0 ? std::vector<uint64_t>{1'000'000'000}
                        : std::vector<uint64_t>{1'000'000'000, 10'000'000'000, 60'000'000'000};
        const auto count = static_cast<uint32_t>(lengths.size());
        // Pairs of area number and size in bytes; with three windows this reads 0:24, 1:8, 3:24,
        // 5:3. Area 3 gets as many bytes as the list of lengths.
        const uint32_t sizes[8] = {0, 24, 1, 8, 3, 8 * count, 5, count};
        ok = rig->Set(kParaRmsWindowCount, count) && rig->template Set<uint16_t>(kParaRmsStartMode, 1) &&
             com->QxSetObjPara(kParaRmsLengths, 8 * count, lengths.data(), 0) == S_OK &&
             com->QxSetObjPara(kParaAreaSizeList, sizeof sizes, sizes, 0) == S_OK;
    } else if constexpr (std::is_same_v<M, CQxOrvMinMaxAvgInterval_1Ch>) {
        // Runner's time grows by one per cycle, so an interval closes every 1000 cycles, as in
        // BM_BareInterval.
        ok = rig->template Set<uint64_t>(kParaIntervalLength, 1000);
    } else if constexpr (std::is_same_v<M, CQxOrvMovingAvg_1Ch>) {
        ok = rig->template Set<uint16_t>(kParaStartMode, 4) && rig->Set(kParaMovingAvgWindow, c.n);
    }
    if (!ok || !rig->Start()) return nullptr;
    return rig;
}

// One module fed sample after sample with a time that grows by one.
template <class M>
struct Runner {
    // The 5000 cycles exceed the longest moving window in Configs, 1000, and several intervals of
    // 1000. When Build failed, the loop is skipped and rig stays null, so callers must test rig
    // before they call Cycle.
    explicit Runner(const Config& c) : rig(Build<M>(c)), ramp(c.ramp) {
        for (int k = 0; rig && k < 5000; ++k) Cycle();  // past the first blocks and windows
    }
    // The first sample has index 0 but time 1, because t is raised before use.
    HRESULT Cycle() {
        rig->SetValue(0, Input(ramp, i++));
        rig->SetTime(++t);
        return rig->DirectCycle();
    }
    std::unique_ptr<ModuleRig<M>> rig;
    bool ramp;
    uint64_t i = 0, t = 0;
};

template <class M>
void BM_Module(benchmark::State& state, Config c) {
    Runner<M> r(c);
    if (!r.rig) return state.SkipWithError("set-up failed");
    for (auto _ : state) benchmark::DoNotOptimize(r.Cycle());
}

// ---------------------------------------------------------------------------
// Bare loops: the same arithmetic written out, state in memory.
// ---------------------------------------------------------------------------
struct BareMean {  // six levels of 500
    double sums[6] = {}, counts[6] = {}, means[6] = {};
    size_t top = 0;
    // Samples gather in level 0. When a level holds 500, its mean moves up as one value and the
    // level is cleared, so six levels cover a long run without one ever-growing sum. The first
    // carry comes at 500 samples, the second level's at 250,000.
    double Add(double x) {
        sums[0] += x;
        counts[0] += 1;
        means[0] = sums[0] / counts[0];
        for (size_t k = 0; k < 5 && counts[k] >= 500; ++k) {
            sums[k + 1] += means[k];
            counts[k + 1] += 1;
            sums[k] = counts[k] = means[k] = 0;
            means[k + 1] = sums[k + 1] / counts[k + 1];
            // Only ever grows until Reset, so the loop that joins the levels skips those not
            // reached yet.
            top = std::max(top, k + 1);
        }
        double m = counts[0] > 0 ? sums[0] / counts[0] : 0, w = counts[0];
        for (size_t k = 1; k <= top; ++k) {
            if (w > 0) {
                // Restates the weight so far in units of this level, where one entry stands for
                // 500 below. After 750 samples level 1 has one mean a and level 0 has 250 samples
                // of mean b: w becomes 0.5 and the result (a + 0.5 * b) / 1.5.
                w /= 500;
                if (counts[k] > 0) {
                    m = (counts[k] * means[k] + w * m) / (counts[k] + w);
                    w += counts[k];
                }
            } else {
                // Nothing lies below, as right after a carry, so this level's mean is taken as it
                // is; the formula above has no weight to work with.
                m = means[k];
                w = counts[k];
            }
        }
        return m;
    }
    void Reset() { *this = BareMean(); }
};

struct BareNeumaier {
    double s = 0, c = 0;
    // c gathers what each addition rounds away, so the sum is s + c and not s alone. Adding 1 to
    // 1e16 leaves s unchanged, and c takes the lost 1. The larger operand has to come first in the
    // difference, or the lost part is not recovered. Compiler options that reorder floating-point
    // arithmetic would cancel the correction.
    void Add(double x) {
        const double t = s + x;
        c += std::fabs(s) >= std::fabs(x) ? (s - t) + x : (x - t) + s;
        s = t;
    }
};

// The moving sum with its lap sum, and the extremes of the ring's two halves:
// what the last lap left of the half being written (suffix extremes, formed a
// slot a step while the other half filled), the other half, this half so far.
struct BareMoving {
    struct Range {
        double lo, hi;
    };
    // The neutral range: joined with any other by Newer, it gives the other back.
    static constexpr Range kNone{HUGE_VAL, -HUGE_VAL};
    // n must be at least 1. With an odd n the second half is one slot longer: 11 splits into 5 and
    // 6.
    explicit BareMoving(uint32_t n) : ring(n), suffix(n, Range{0, 0}), n(n), half(n / 2) {}
    std::vector<double> ring;
    std::vector<Range> suffix;
    Range run = kNone, done = kNone;
    // After a step pos lies between 1 and n; the wrap to 0 waits until the next step, so pos == n
    // marks a finished lap.
    uint32_t pos = 0, n, half, formFrom = 0, toForm = 0;
    bool full = false;
    BareNeumaier sum, lap;
    double out[3] = {};
    static Range Newer(Range a, Range b) { return {b.lo <= a.lo ? b.lo : a.lo, b.hi >= a.hi ? b.hi : a.hi}; }
    void Step(double x) {
        if (pos == n) pos = 0;
        // The leaving value has to be taken off before its slot is overwritten on the next line.
        if (full) sum.Add(-ring[pos]);
        ring[pos] = x;
        sum.Add(x);
        lap.Add(x);
        run = Newer(run, {x, x});
        // A half is complete. With n = 10 and pos = 5, suffix[4] is seeded, formFrom is 0 and
        // toForm is 4; slot 3 is formed in this step and slots 2, 1 and 0 in the next three. That
        // is done before the writer returns to this half, so its ring values are still unchanged
        // when read.
        if (++pos == half || pos == n) {
            done = run;
            run = kNone;
            suffix[pos - 1] = {x, x};
            formFrom = pos == half ? 0 : half;
            toForm = pos - 1 - formFrom;
        }
        if (toForm) {
            // Goes downwards, because each entry extends the one above it.
            const uint32_t i = formFrom + --toForm;
            const double v = ring[i];
            const Range r = suffix[i + 1];
            suffix[i] = {v < r.lo ? v : r.lo, v > r.hi ? v : r.hi};
        }
        // The lap sum holds exactly the n values now in the ring and was built without
        // subtractions, so taking it over drops the rounding error that adding and removing left
        // in sum.
        if (pos == n) {
            sum = lap;
            lap = BareNeumaier();
            full = true;
        }
        // Three pieces cover the window. With n = 10 and pos = 7 they are slots 7 to 9 of the last
        // lap (suffix[7]), slots 0 to 4 (done) and slots 5 and 6 (run). At pos = 10 the oldest
        // slot is 0, hence the switch to suffix[0]. Before the first full lap there is no old
        // part.
        const Range e = Newer(Newer(full ? suffix[pos == n ? 0 : pos] : kNone, done), run);
        out[0] = (sum.s + sum.c) / (full ? n : pos);
        out[1] = e.lo;
        out[2] = e.hi;
    }
};

// The plain window: an uncompensated sum and a rescan when an extreme leaves.
struct RescanMoving {
    explicit RescanMoving(uint32_t n) : ring(n), n(n) {}
    std::vector<double> ring;
    uint32_t pos = 0, n;
    bool full = false;
    double sum = 0, mn = 0, mx = 0, avg = 0;
    void Step(double x) {
        if (pos == n) pos = 0;
        if (!full) {
            ring[pos++] = x;
            sum += x;
            mn = pos == 1 ? x : std::min(mn, x);
            mx = pos == 1 ? x : std::max(mx, x);
            full = pos == n;
            avg = sum / pos;
            return;
        }
        const double d = ring[pos];
        ring[pos++] = x;
        // One rounded update per step, with no correction, so errors build up over a long run,
        // unlike in BareMoving.
        sum += x - d;
        avg = sum / n;
        // A new extreme replaces the old one without a search. Only when the leaving value was the
        // extreme is the whole ring scanned, after x has been stored in it. On the falling ramp
        // that happens for the maximum at each step, so the cost grows with n.
        if (x <= mn)
            mn = x;
        else if (d == mn)
            mn = *std::min_element(ring.begin(), ring.end());
        if (x >= mx)
            mx = x;
        else if (d == mx)
            mx = *std::max_element(ring.begin(), ring.end());
    }
};

void BM_BareRms(benchmark::State& state, Config c) {
    BareMean mean;
    uint64_t count = 0, i = 0;
    double value = 0;
    // The cascades: each block's value into rings of 10 and 6 squares.
    BareMoving c1(10), c2(6);
    uint32_t feed = 0;
    for (auto _ : state) {
        const double x = Input(c.ramp, i++);
        const double m = mean.Add(x * x);
        // A block is 1000 samples; between blocks value keeps the last result.
        if (++count >= 1000) {
            value = m > 0 ? std::sqrt(m) : 0;
            count = 0;
            mean.Reset();
            if (c.kind == 1) {
                c1.Step(value * value);
                // c2 takes the mean of ten whole blocks once per ten, so its six slots span 60
                // blocks, or 60,000 samples.
                if (++feed >= 10) {
                    feed = 0;
                    c2.Step(c1.out[0]);
                }
            }
        }
        benchmark::DoNotOptimize(value);
    }
}

void BM_BareMinMaxAvg(benchmark::State& state, Config c) {
    BareMean mean;
    alignas(8) QxOrvantaLibrary::MinMaxAvgBlock block{};
    bool has = false;
    uint64_t i = 0, t = 0;
    double avg = 0;
    for (auto _ : state) {
        const double x = Input(c.ramp, i++);
        ++t;
        if (!has) {
            has = true;
            block.minimum = block.maximum = x;
            block.minimumTime = block.maximumTime = t;
        } else {
            // Equality counts, so a repeated extreme moves its time to the latest occurrence.
            if (x <= block.minimum) block.minimum = x, block.minimumTime = t;
            if (x >= block.maximum) block.maximum = x, block.maximumTime = t;
        }
        avg = mean.Add(x);
        std::memcpy(block.sums, mean.sums, sizeof block.sums);
        std::memcpy(block.counts, mean.counts, sizeof block.counts);
        // Rounding in the joined levels can push the mean slightly past an extreme; the clamp
        // keeps minimum <= average <= maximum.
        avg = std::min(std::max(avg, block.minimum), block.maximum);
        benchmark::DoNotOptimize(avg);
        benchmark::ClobberMemory();
    }
}

void BM_BareInterval(benchmark::State& state, Config c) {
    BareMean mean;
    uint64_t i = 0, t = 0, start = 0, elapsed = 0;
    double mn = 0, mx = 0, avg = 0, last[3] = {};
    bool has = false;
    for (auto _ : state) {
        const double x = Input(c.ramp, i++);
        ++t;
        // 0 means not started, which works because t is at least 1 here. The first interval starts
        // at 1 and closes at t = 1001; that sample already belongs to the next one, so an interval
        // holds 1000 samples.
        if (start == 0) start = t;
        if (start + 1000 <= t) {
            // The results are handed over before the state is cleared and before x is counted.
            last[0] = mn, last[1] = mx, last[2] = avg;
            has = false;
            mean.Reset();
            start = t;
        }
        if (!has) {
            has = true;
            mn = mx = x;
        } else {
            mn = std::min(mn, x);
            mx = std::max(mx, x);
        }
        avg = mean.Add(x);
        elapsed = t - start;
        benchmark::DoNotOptimize(elapsed);
        benchmark::DoNotOptimize(last);
    }
}

// A moving window W over the inputs, what it hands out kept.
template <class W>
void BM_Window(benchmark::State& state, Config c) {
    W w(c.n);
    uint64_t i = 0;
    for (auto _ : state) {
        w.Step(Input(c.ramp, i++));
        if constexpr (std::is_same_v<W, BareMoving>) {
            benchmark::DoNotOptimize(w.out);
        } else {
            benchmark::DoNotOptimize(w.avg);
            benchmark::DoNotOptimize(w.mn);
        }
    }
}

// ---------------------------------------------------------------------------
// Steady cycles under the meter, then per-cycle timing.
// ---------------------------------------------------------------------------
struct Spread {
    // -1 stands for not measured and remains when no tick rate is known.
    double median = -1, p999 = -1;
};

using qxworst::Stamp;
using qxworst::StampOverhead;
using qxworst::TicksPerNs;

// Two stretches on one warmed-up module: the first under the meter without time stamps, the second
// stamped cycle by cycle. The tick buffer is allocated after meter.Stop, so it does not count as
// use by the module.
template <class M>
bool SteadyAndSpread(const Config& c, double ticksPerNs, Spread* spread) {
    Runner<M> r(c);
    if (!r.rig) {
        std::printf("%s: set-up failed\n", c.name.c_str());
        return false;
    }
    qxbench::UsageMeter meter(r.rig->host);
    HRESULT worst = S_OK;
    meter.Start();
    for (uint64_t k = 0; k < kCycles; ++k)
        if (const HRESULT hr = r.Cycle(); hr != S_OK) worst = hr;
    const qxbench::Usage usage = meter.Stop();
    qxbench::PrintUsage(c.name.c_str(), kCycles, usage);
    if (worst != S_OK) std::printf("%s: a cycle answered 0x%08X\n", c.name.c_str(), static_cast<unsigned>(worst));

    std::vector<uint64_t> ticks(kCycles);
    const uint64_t overhead = StampOverhead();
    for (uint64_t k = 0; k < kCycles; ++k) {
        const uint64_t a = Stamp();
        r.Cycle();
        const uint64_t b = Stamp() - a;
        // The overhead is an estimate and may exceed a short reading; the unsigned difference
        // would then wrap, so it is held at 0.
        ticks[k] = b > overhead ? b - overhead : 0;
    }
    if (ticksPerNs > 0) {
        std::nth_element(ticks.begin(), ticks.begin() + kCycles / 2, ticks.end());
        spread->median = static_cast<double>(ticks[kCycles / 2]) / ticksPerNs;
        // Index 999,000 of 1,000,000, so 1000 readings lie at or after it. nth_element places just
        // the element asked for, hence one call per figure.
        const size_t p = kCycles - kCycles / 1000;
        std::nth_element(ticks.begin(), ticks.begin() + p, ticks.end());
        spread->p999 = static_cast<double>(ticks[p]) / ticksPerNs;
    }
    return usage.Clean() && worst == S_OK;
}

// The names serve as keys: Enroll puts cycle/, bare/ or rescan/ before them and PrintSummary looks
// them up again, one of them, moving1000/random, as a literal.
std::vector<Config> Configs() {
    std::vector<Config> v;
    for (bool ramp : {false, true}) {
        const std::string in = ramp ? "/ramp" : "/random";
        v.push_back({"rms1" + in, 0, 0, ramp});
        v.push_back({"rms3" + in, 1, 0, ramp});
        v.push_back({"minmaxavg" + in, 2, 0, ramp});
        v.push_back({"interval" + in, 3, 0, ramp});
        v.push_back({"moving10" + in, 4, 10, ramp});
        v.push_back({"moving1000" + in, 4, 1000, ramp});
    }
    return v;
}

// The null pointer carries only a type: f may use decltype on it but must not dereference it.
template <class F>
void ForModule(const Config& c, F&& f) {
    switch (c.kind) {
    case 0:
    case 1: f(static_cast<CQxOrvRMS_1Ch*>(nullptr)); break;
    case 2: f(static_cast<CQxOrvMinMaxAvg_1Ch*>(nullptr)); break;
    case 3: f(static_cast<CQxOrvMinMaxAvgInterval_1Ch*>(nullptr)); break;
    default: f(static_cast<CQxOrvMovingAvg_1Ch*>(nullptr)); break;
    }
}

// One list for the whole run, since g_spreads is matched to it by index.
const std::vector<Config>& AllConfigs() {
    static const std::vector<Config> configs = Configs();
    return configs;
}
std::vector<Spread> g_spreads;

bool SteadyAndSpreads() {
    const std::vector<Config>& configs = AllConfigs();
    const double ticksPerNs = TicksPerNs();
    bool clean = true;
    g_spreads.assign(configs.size(), Spread{});
    for (size_t k = 0; k < configs.size(); ++k)
        ForModule(configs[k], [&](auto* tag) {
            using M = std::remove_pointer_t<decltype(tag)>;
            // The call stands first, so a failure earlier in the list does not skip the remaining
            // configurations, whose spreads the summary prints.
            clean = SteadyAndSpread<M>(configs[k], ticksPerNs, &g_spreads[k]) && clean;
        });
    return clean;
}

void Enroll() {
    for (const Config& c : AllConfigs()) {
        ForModule(c, [&](auto* tag) {
            using M = std::remove_pointer_t<decltype(tag)>;
            benchmark::RegisterBenchmark(("cycle/" + c.name).c_str(), BM_Module<M>, c);
        });
        switch (c.kind) {
        case 0:
        case 1: benchmark::RegisterBenchmark(("bare/" + c.name).c_str(), BM_BareRms, c); break;
        case 2: benchmark::RegisterBenchmark(("bare/" + c.name).c_str(), BM_BareMinMaxAvg, c); break;
        case 3: benchmark::RegisterBenchmark(("bare/" + c.name).c_str(), BM_BareInterval, c); break;
        default:
            benchmark::RegisterBenchmark(("bare/" + c.name).c_str(), BM_Window<BareMoving>, c);
            // Registered for the ramp alone, so PrintSummary finds no such figure for the other
            // rows and leaves that part out.
            if (c.ramp) benchmark::RegisterBenchmark(("rescan/" + c.name).c_str(), BM_Window<RescanMoving>, c);
        }
    }
}

// ---------------------------------------------------------------------------
// The moving average's worst cycles, run with the steady cycles (before the
// timings), printed with the summary.
// ---------------------------------------------------------------------------
std::vector<qxworst::Row> g_worst;

bool WorstCycles() {
    using M = CQxOrvMovingAvg_1Ch;
    for (uint32_t window : {1'000u, 10'000u, 100'000u})
        for (bool saw : {false, true}) {
            // Kept outside the feed so that the set-up below can reset both; each new rig then
            // sees the input from the same phase.
            uint64_t i = 0, t = 0;
            // The ramp (or the saw tooth) unless `value` is given.
            auto feed = [&](ModuleRig<M>& rig, double value) {
                // The saw tooth restarts at 0 every window samples, and the plain ramp keeps
                // rising. NaN as the value asks for this input; both forms are at least 0, so the
                // -1.0 passed below undercuts everything in the window.
                const double ramp = static_cast<double>(saw ? i % window : i);
                ++i;
                rig.SetValue(0, std::isnan(value) ? ramp : value);
                rig.SetTime(++t);
                return rig.DirectCycle();
            };
            const qxworst::Outcome o = qxworst::WorstCycle(
                [&] {
                    i = t = 0;
                    auto rig = Build<M>({"", 4, window, false});
                    // Two windows of samples fill the ring and go once more around it before
                    // anything is measured.
                    for (uint32_t k = 0; rig && k < 2 * window; ++k) feed(*rig, NAN);
                    return rig;
                },
                feed, -1.0, saw ? 0 : 1, window < 20'000 ? window : 20'000, window + window / 4 + 16);
            g_worst.push_back({"moving W " + std::to_string(window) + (saw ? ", saw tooth" : ", ramp, low"), o});
        }
    return qxworst::AllClean(g_worst);
}

void PrintSummary(const qxbench::Results& results) {
    const std::vector<Config>& configs = AllConfigs();
    qxbench::CycleTable table("bench_means", results);
    for (size_t k = 0; k < configs.size(); ++k) {
        const Config& c = configs[k];
        const Spread& spread = g_spreads[k];
        const double cycle = results.Ns("cycle/" + c.name), bare = results.Ns("bare/" + c.name);
        std::vector<qxbench::Target> targets{qxbench::CycleWithinEPlusB(cycle, results.E(1), 3, bare)};
        targets.push_back({"p99.9 <= 3 median", spread.p999, 3 * spread.median});
        // Falling input may cost at most half as much again as random input, checked at the window
        // of 1000 only.
        if (c.kind == 4 && c.n == 1000 && c.ramp)
            targets.push_back({"ramp <= 1.5 random", cycle, 1.5 * results.Ns("cycle/moving1000/random")});
        table.Row(c.name, cycle, 1, bare, -1, targets);
        std::printf("    median %.1f ns, p99.9 %.1f ns per timed cycle", spread.median, spread.p999);
        // Negative when no benchmark of that name ran.
        const double rescan = results.Ns("rescan/" + c.name);
        if (rescan >= 0) std::printf("; the rescanning window %.1f ns", rescan);
        std::printf("\n");
    }
    qxworst::PrintWorstCycles("bench_means", g_worst,
                              "worst single cycle (ns) of the moving average on a rising ramp a window long then one "
                              "low value, and on a saw tooth of the window's period");
}

}  // namespace

int main(int argc, char** argv) {
    return qxbench::RunProgram(argc, argv, {.steady =
                                                [] {
                                                    // Kept in a variable so that both parts run whatever
                                                    // the first one finds; the summary needs the rows of
                                                    // both.
                                                    const bool worst = WorstCycles();
                                                    return SteadyAndSpreads() && worst;
                                                },
                                            .summary = PrintSummary,
                                            .enroll = Enroll});
}
