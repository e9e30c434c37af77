// Cost of the correlation function per cycle in each window mode, for 1
// channel x 11 lags and 8 channels x 21 lags, against the empty-module cycle E
// and a bare loop B of plain running sums of the same pairs: shifted,
// compensated updates (removals in the moving window, the evaluation where
// the module evaluates every step). The module keeps centred moments instead
// (merged in the moving window); B is the simplest arithmetic over the pairs.
// Before the timings, 10^6 steady cycles of each configuration run under the
// usage meter; the reference playback's steady cycles are those without a
// file read. The playback's longest cycle at a block read is reported.
//
// The moving window's worst single cycle as one outlier (1e8) and a burst of
// ten enter and leave the reference and every channel, at windows 10^3, 10^4
// and 10^5 with 1 and 8 channels and lags -10..10, against 4 times its steady
// cycle (worstcycle.h; these stretches run under the meter too); and the
// coefficient (type 5) over 8 channels and lags -10..10 with a window of 10^4
// on a series made to leave a residue at every step, against a third of its
// clean throughput.
#define QX_PROBE_NO_GTEST

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/benchsupport.h"
#include "bench/worstcycle.h"
#include "qxorvantakernel/base/learneddatapaths.h"
#include "qxorvantakernel/learning/learnedset.h"
#include "qxorvantakernel/statistics/orvcorrelation.h"
#include "qxorvantakernel/statistics/orvcorrelationreference.h"

QX_BENCH_COUNTING_HEAP()

namespace {

using namespace QxOrvantaKernelQxCom;
using Rig = qxbench::ModuleRig<CQxOrvCorrelationFunction>;

constexpr uint64_t kSteadyCycles = 1'000'000;
constexpr uint32_t kWindow = 100;
constexpr size_t kDataMask = qxbench::kSampleMask;

const std::vector<double>& Data() {
    static const std::vector<double> data = qxbench::NormalSamples(5, 50.0, 1.0);
    return data;
}

struct Shape {
    uint32_t channels;
    int32_t minLag, maxLag;
    uint32_t Lags() const { return static_cast<uint32_t>(maxLag - minLag + 1); }
};
constexpr Shape kShapes[] = {{1, 0, 10}, {8, -10, 10}};

// The module in cyclic mode, its reference on the producer, its channels in
// area 2; the samples from `data` (mask + 1 of them).
struct CorrelationRig {
    std::unique_ptr<Rig> rig = std::make_unique<Rig>();
    qxtest::TestHost& host = rig->host;
    double* raw = nullptr;
    uint32_t channels = 1;
    uint64_t next = 0, time = 0;
    const double* data = Data().data();
    size_t mask = kDataMask;

    bool Start(const Shape& s, uint16_t mode, uint32_t window = kWindow, uint16_t type = 2) {
        channels = s.channels;
        const uint32_t n = s.channels, lags = s.Lags();
        const uint32_t sizes[16] = {0, 24, 1, 1, 2, 8 * n, 3, 8 * n * lags, 4, 8 * n, 5, 8 * n, 6, 4 * n, 7, 4 * n};
        const std::vector<uint16_t> types(n, kTypeFloat64);
        bool ok = rig->ok && rig->Set(kParaCorrChannels, n) && rig->Set(kParaCorrWindow, window) &&
                  rig->Set(kParaCorrMinLag, s.minLag) && rig->Set(kParaCorrMaxLag, s.maxLag) &&
                  rig->Set<uint16_t>(kParaCorrMode, mode) && rig->Set<uint16_t>(kParaCorrType, type) &&
                  rig->com->QxSetObjPara(kParaAreaSizeList, sizeof sizes, sizes, 0) == S_OK &&
                  rig->com->QxSetObjPara(kParaCorrChannelTypes, 2 * n, types.data(), 0) == S_OK && rig->Start();
        if (!ok) return false;
        uint32_t length = 8 * n;
        void* p = nullptr;
        if (rig->module->GetDataArea(2, 0, &length, &p, 0) != S_OK) return false;
        raw = static_cast<double*>(p);
        for (uint32_t i = 0; i < 3 * window; ++i) Cycle();
        return true;
    }
    // With `forced` not NaN, the reference and every channel get it instead.
    void Feed(double forced = __builtin_nan("")) {
        const bool f = forced == forced;
        for (uint32_t c = 0; c < channels; ++c) raw[c] = f ? forced : data[(next + 7 * c + 3) & mask];
        rig->SetValue(0, f ? forced : data[next & mask]);
        rig->SetTime(++time);
        ++next;
    }
    HRESULT Cycle(double forced = __builtin_nan("")) {
        Feed(forced);
        return rig->TaskCycle();
    }
};

std::unique_ptr<CorrelationRig> MakeRig(const Shape& s, uint16_t mode, uint32_t window = kWindow, uint16_t type = 2,
                                        const std::vector<double>* series = nullptr) {
    auto r = std::make_unique<CorrelationRig>();
    if (series) {
        r->data = series->data();
        r->mask = series->size() - 1;
    }
    return r->Start(s, mode, window, type) ? std::move(r) : nullptr;
}

// ---------------------------------------------------------------------------
// Bare loop: per lag the reference sums, per channel and lag the channel and
// product sums about their shifts, the histories as rings; removals in the
// moving window; type 2 evaluated where the module evaluates.
// ---------------------------------------------------------------------------
struct Sums {
    double shift = 0.0, n = 0.0, s1 = 0.0, s2 = 0.0, c1 = 0.0, c2 = 0.0;
    bool set = false;
    double Add(double x) {
        if (!set) {
            shift = x;
            set = true;
        }
        const double d = x - shift;
        n += 1.0;
        double y = d - c1, t = s1 + y;
        c1 = (t - s1) - y;
        s1 = t;
        y = d * d - c2;
        t = s2 + y;
        c2 = (t - s2) - y;
        s2 = t;
        return d;
    }
    double Remove(double x) {
        const double d = x - shift;
        n -= 1.0;
        double y = d + c1, t = s1;
        c1 = ((t - y) - t) + y;
        s1 = t - y;
        y = d * d + c2;
        t = s2;
        c2 = ((t - y) - t) + y;
        s2 = t - y;
        return d;
    }
    void Clear() { *this = Sums(); }
};
struct Product {
    double n = 0.0, s = 0.0, c = 0.0;
    void Add(double p) {
        n += 1.0;
        const double y = p - c, t = s + y;
        c = (t - s) - y;
        s = t;
    }
    void Remove(double p) {
        n -= 1.0;
        const double y = p + c, t = s;
        c = ((t - y) - t) + y;
        s = t - y;
    }
};

struct Bare {
    Shape shape;
    uint16_t mode;
    uint32_t lags, neg, cap;
    std::vector<double> refRing, chRing;  // chRing: channel-major
    uint32_t head = 0;
    uint64_t total = 0, batch = 0;
    std::vector<Sums> ref, ch;
    std::vector<Product> prod;
    std::vector<double> out;

    Bare(const Shape& s, uint16_t m)
        : shape(s),
          mode(m),
          lags(s.Lags()),
          neg(static_cast<uint32_t>(-s.minLag)),
          cap(kWindow + 21),
          refRing(cap),
          chRing(size_t(cap) * s.channels),
          ref(lags),
          ch(size_t(lags) * s.channels),
          prod(size_t(lags) * s.channels),
          out(size_t(lags) * s.channels) {}
    double Back(const double* ring, uint32_t d) const { return ring[(head + cap - d) % cap]; }
    void Pair(uint32_t k, uint32_t c, double x, double r, bool remove) {
        Sums& xs = ch[size_t(c) * lags + k];
        const double b = ref[k].shift;
        if (remove) {
            prod[size_t(c) * lags + k].Remove((x - xs.shift) * (r - b));
            xs.Remove(x);
        } else {
            const double dx = xs.Add(x);
            prod[size_t(c) * lags + k].Add(dx * (r - b));
        }
    }
    void Step(double r, const double* x) {
        const uint32_t n = shape.channels;
        if (mode == 2 && batch >= kWindow) {
            for (auto& s : ref) s.Clear();
            for (auto& s : ch) s.Clear();
            for (auto& p : prod) p = Product();
            batch = 0;
        }
        for (uint32_t k = 0; k < lags; ++k) {
            const int32_t lag = shape.minLag + int32_t(k);
            const uint32_t d = static_cast<uint32_t>(lag < 0 ? -lag : lag);
            if (total < d) continue;
            const double rr = lag > 0 ? Back(refRing.data(), d) : r;
            ref[k].Add(rr);
            for (uint32_t c = 0; c < n; ++c) Pair(k, c, lag < 0 ? Back(&chRing[size_t(c) * cap], d) : x[c], rr, false);
        }
        if (mode == 1 && total >= kWindow) {
            for (uint32_t k = 0; k < lags; ++k) {
                const int32_t lag = shape.minLag + int32_t(k);
                const uint32_t d = static_cast<uint32_t>(lag < 0 ? -lag : lag);
                if (total < kWindow + d) continue;
                const double rr = Back(refRing.data(), kWindow + (lag > 0 ? d : 0));
                for (uint32_t c = 0; c < n; ++c)
                    Pair(k, c, Back(&chRing[size_t(c) * cap], kWindow + (lag < 0 ? d : 0)), rr, true);
                ref[k].Remove(rr);
            }
        }
        refRing[head] = r;
        for (uint32_t c = 0; c < n; ++c) chRing[size_t(c) * cap + head] = x[c];
        head = (head + 1) % cap;
        ++total;
        ++batch;
        if (mode != 2 || batch >= kWindow) {
            for (uint32_t c = 0; c < n; ++c)
                for (uint32_t k = 0; k < lags; ++k) {
                    const size_t i = size_t(c) * lags + k;
                    const Product& p = prod[i];
                    const double mx = ch[i].s1 / ch[i].n, mr = ref[k].s1 / ref[k].n;
                    const double v = p.s / p.n + ref[k].shift * mx + ch[i].shift * mr + ch[i].shift * ref[k].shift;
                    out[i] = std::isnan(v) ? 0.0 : v;
                }
        }
    }
};

// ---------------------------------------------------------------------------
// Benchmarks
// ---------------------------------------------------------------------------
void BM_CorrelationCycle(benchmark::State& state) {
    auto r = MakeRig(kShapes[state.range(0)], static_cast<uint16_t>(state.range(1)));
    if (!r) return state.SkipWithError("set-up failed");
    for (auto _ : state) {
        r->Feed();
        benchmark::DoNotOptimize(r->rig->DirectCycle());
    }
}

void BM_CorrelationBare(benchmark::State& state) {
    const Shape& s = kShapes[state.range(0)];
    Bare bare(s, static_cast<uint16_t>(state.range(1)));
    const double* d = Data().data();
    std::vector<double> x(s.channels);
    uint64_t next = 0;
    for (auto _ : state) {
        for (uint32_t c = 0; c < s.channels; ++c) x[c] = d[(next + 7 * c + 3) & kDataMask];
        bare.Step(d[next & kDataMask], x.data());
        ++next;
        benchmark::DoNotOptimize(bare.out.data());
        benchmark::ClobberMemory();
    }
}

// The coefficient over 8 channels and lags -10..10 with a window of 10^4,
// on clean samples (series 0) or on the series made to leave a residue at
// every step (series 1).
constexpr uint32_t kSeriesWindow = 10'000;
constexpr Shape kSeriesShape = {8, -10, 10};
const std::vector<double>& Series(int which) {
    static const std::vector<double> series[2] = {qxworst::Series(0, Data().data(), kDataMask, kSeriesWindow),
                                                  qxworst::Series(1, Data().data(), kDataMask, kSeriesWindow)};
    return series[which];
}

void BM_CorrelationSeries(benchmark::State& state) {
    auto r = MakeRig(kSeriesShape, 1, kSeriesWindow, 5, &Series(static_cast<int>(state.range(0))));
    if (!r) return state.SkipWithError("set-up failed");
    for (auto _ : state) {
        r->Feed();
        benchmark::DoNotOptimize(r->rig->DirectCycle());
    }
}
BENCHMARK(BM_CorrelationSeries)->ArgName("series")->Arg(0)->Arg(1);

// The coefficient over 8 channels and lags -10..10 with a window of 32 (its
// lags read from their pairs where the moments fail), on clean samples
// (reference 0) or with the reference holding one value (reference 1), as a
// stuck sensor does: each lag's coefficient is 0 then; the ...Channels row has
// every channel hold one value instead.
void ShortWindow(benchmark::State& state, bool reference, bool channels) {
    auto r = MakeRig(kSeriesShape, 1, 32, 5);
    if (!r) return state.SkipWithError("set-up failed");
    auto feed = [&] {
        r->Feed();
        if (reference) r->rig->SetValue(0, 5.0);
        if (channels)
            for (uint32_t c = 0; c < r->channels; ++c) r->raw[c] = -2.0;
    };
    for (int i = 0; i < 64; ++i) {
        feed();
        r->rig->DirectCycle();
    }
    for (auto _ : state) {
        feed();
        benchmark::DoNotOptimize(r->rig->DirectCycle());
    }
}
void BM_CorrelationShortWindow(benchmark::State& state) { ShortWindow(state, state.range(0) != 0, false); }
void BM_CorrelationShortWindowChannels(benchmark::State& state) { ShortWindow(state, false, true); }
BENCHMARK(BM_CorrelationShortWindow)->ArgName("reference")->Arg(0)->Arg(1);
BENCHMARK(BM_CorrelationShortWindowChannels);

void Args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"shape", "mode"});
    for (int64_t shape : {0, 1})
        for (int64_t mode : {1, 2, 3}) b->Args({shape, mode});
}
BENCHMARK(BM_CorrelationCycle)->Apply(Args);
BENCHMARK(BM_CorrelationBare)->Apply(Args);

// A held reset input: Reset() and one Step() of the algorithm every cycle,
// moving window of 10^5 over 8 channels, lags -L..L. The reset writes the
// histories and O(N L) values; the parts are emptied by their generation.
void BM_CorrelationResetCycle(benchmark::State& state) {
    using QxOrvantaLibrary::Correlation;
    const int32_t lag = static_cast<int32_t>(state.range(0));
    QxOrvantaLibrary::CorrelationSettings s;
    s.minLag = -lag;
    s.maxLag = lag;
    s.channels = 8;
    s.type = 2;
    s.mode = Correlation::kMoving;
    s.window = 100'000;
    auto corr = std::make_unique<Correlation>();
    if (corr->Configure(s, true) != S_OK) return state.SkipWithError("set-up failed");
    const size_t lags = 2 * size_t(lag) + 1;
    std::vector<double> values(lags * 8), lo(8), hi(8), x(8);
    std::vector<int32_t> loLag(8), hiLag(8);
    const Correlation::Outputs out{values.data(), values.size(), lo.data(), loLag.data(), hi.data(), hiLag.data(), 8};
    const double* d = Data().data();
    uint64_t next = 0;
    uint8_t flag = 0;
    auto step = [&] {
        for (uint32_t c = 0; c < 8; ++c) x[c] = d[(next + 7 * c + 3) & kDataMask];
        const HRESULT hr = corr->Step(d[next & kDataMask], x.data(), 8, &flag, out, false, false);
        ++next;
        return hr;
    };
    for (int i = 0; i < 3000; ++i) step();
    for (auto _ : state) {
        corr->Reset();
        benchmark::DoNotOptimize(step());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CorrelationResetCycle)->ArgName("lags")->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Reference playback: a recording of 10^4 values, buffer 400, mode 2.
// ---------------------------------------------------------------------------
struct ReferenceRig {
    using RefRig = qxbench::ModuleRig<CQxOrvCorrelationFunctionReference>;
    std::unique_ptr<RefRig> rig = std::make_unique<RefRig>();
    std::string root;
    double* raw = nullptr;
    uint64_t time = 0, next = 0;

    ~ReferenceRig() {
        rig.reset();
        QxOrvantaKernelFileIo::SetLearnedDataRoot(nullptr);
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
    bool Start() {
        char pattern[] = "/tmp/qxbenchcorrXXXXXX";
        if (!mkdtemp(pattern)) return false;
        root = pattern;
        QxOrvantaKernelFileIo::SetLearnedDataRoot(root.c_str());
        const std::string path = root + "/ref.tas";
        QxOrvantaKernelFileIo::LearnedSetWriter w;
        QxOrvantaKernelFileIo::TeachMetadata meta;
        meta.valid = true;
        meta.teachMode = 1;
        meta.numValues = meta.numCycles = 10000;
        std::vector<double> values(10000);
        for (size_t i = 0; i < values.size(); ++i) values[i] = Data()[i & kDataMask];
        if (w.Configure(path.c_str()) != S_OK || w.Start("Reference", meta) != S_OK ||
            w.WriteRecords(0, values.data(), values.data() + values.size()) != S_OK || w.Commit(1, meta) != S_OK)
            return false;
        char text[256] = {};
        std::strncpy(text, path.c_str(), 255);
        const uint32_t sizes[16] = {0, 16, 1, 16, 2, 8, 3, 88, 4, 8, 5, 8, 6, 4, 7, 4};
        bool ok = rig->ok && rig->com->QxSetObjPara(kParaCorrSetPath, 256, text, 0) == S_OK &&
                  rig->Set<uint16_t>(kParaCorrChannelTypes, kTypeFloat64) &&
                  rig->com->QxSetObjPara(kParaAreaSizeList, sizeof sizes, sizes, 0) == S_OK && rig->Start();
        uint32_t length = 8;
        void* p = nullptr;
        ok = ok && rig->module->GetDataArea(2, 0, &length, &p, 0) == S_OK;
        raw = static_cast<double*>(p);
        return ok && rig->module->FileStatus();
    }
    HRESULT Cycle() {
        *raw = Data()[(next++ + 3) & kDataMask];
        rig->SetTime(++time);
        return rig->TaskCycle();
    }
};

bool PlaybackSteadyAndBlockReads() {
    ReferenceRig r;
    if (!r.Start()) {
        std::printf("reference playback: set-up failed\n");
        return false;
    }
    for (int i = 0; i < 20000; ++i) r.Cycle();
    // Steady cycles: those without a block read, metered one at a time.
    qxbench::UsageMeter meter(r.rig->host);
    qxbench::Usage total{};
    uint64_t metered = 0;
    double worstRead = 0.0, worstOther = 0.0;
    HRESULT worst = S_OK;
    for (uint64_t i = 0; i < kSteadyCycles; ++i) {
        const uint64_t before = r.rig->module->Playback().Reads();
        meter.Start();
        const auto t0 = std::chrono::steady_clock::now();
        const HRESULT hr = r.Cycle();
        const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        const qxbench::Usage u = meter.Stop();
        if (hr != S_OK) worst = hr;
        if (r.rig->module->Playback().Reads() != before) {
            worstRead = std::max(worstRead, ns);
            continue;
        }
        worstOther = std::max(worstOther, ns);
        total.frameworkAllocations += u.frameworkAllocations;
        total.heapCalls += u.heapCalls;
        total.lockCalls += u.lockCalls;
        ++metered;
    }
    qxbench::PrintUsage("reference playback, cycles without a file read", metered, total);
    std::printf("reference playback: longest cycle with a block read %.0f ns, without %.0f ns\n", worstRead,
                worstOther);
    return total.Clean() && worst == S_OK;
}

// The moving window's worst cycles, run with the steady cycles (before the
// timings), printed with the summary.
std::vector<qxworst::Row> g_worst;

bool WorstCycles() {
    for (uint32_t window : {1'000u, 10'000u, 100'000u})
        for (uint32_t channels : {1u, 8u})
            for (const qxworst::Event& event : qxworst::kEvents) {
                const Shape shape{channels, -10, 10};
                const qxworst::Outcome o = qxworst::WorstCycle(
                    [&] { return MakeRig(shape, 1, window); },
                    [](CorrelationRig& rig, double value) { return rig.Cycle(value); }, 1e8, event.count,
                    window < 20'000 ? window : 20'000, window + window / 4 + 32);
                g_worst.push_back({"W " + std::to_string(window) + " " + std::to_string(channels) + " x 21, " +
                                       event.name,
                                   o});
            }
    return qxworst::AllClean(g_worst);
}

void PrintSummary(const qxbench::Results& r) {
    qxbench::CycleTable table("bench_correlation", r);
    const char* names[] = {"1 x 11", "8 x 21"};
    for (int shape : {0, 1})
        for (int mode : {1, 2, 3}) {
            const std::string args = "/shape:" + std::to_string(shape) + "/mode:" + std::to_string(mode);
            const double cycle = r.Ns("BM_CorrelationCycle" + args), bare = r.Ns("BM_CorrelationBare" + args);
            table.Row(std::string(names[shape]) + " mode " + std::to_string(mode), cycle, 1, bare, -1.0,
                      {qxbench::CycleWithinEPlusB(cycle, r.E(1), 3, bare)});
        }
    qxbench::BaselineTable series("bench_correlation",
                                  "ns per cycle, coefficient, 8 x 21, moving window 10^4, against clean samples", r);
    series.Row("residue at every step", "BM_CorrelationSeries/series:1", "BM_CorrelationSeries/series:0",
               {qxbench::WithinTimes("cycle <= 3 clean", r.Ns("BM_CorrelationSeries/series:1"), 3.0,
                                     r.Ns("BM_CorrelationSeries/series:0"))});
    qxbench::BaselineTable shortWindow("bench_correlation",
                                       "ns per cycle, coefficient, 8 x 21, moving window 32, against clean samples", r);
    shortWindow.Row("a reference of one value", "BM_CorrelationShortWindow/reference:1",
                    "BM_CorrelationShortWindow/reference:0",
                    {qxbench::WithinTimes("cycle <= 3 clean", r.Ns("BM_CorrelationShortWindow/reference:1"), 3.0,
                                          r.Ns("BM_CorrelationShortWindow/reference:0"))});
    shortWindow.Row("channels of one value", "BM_CorrelationShortWindowChannels", "BM_CorrelationShortWindow/reference:0",
                    {qxbench::WithinTimes("cycle <= 3 clean", r.Ns("BM_CorrelationShortWindowChannels"), 3.0,
                                          r.Ns("BM_CorrelationShortWindow/reference:0"))});
    qxworst::PrintWorstCycles("bench_correlation", g_worst);
}

bool SteadyCyclesAreClean() {
    bool clean = true;
    for (int shape : {0, 1})
        for (uint16_t mode = 1; mode <= 3; ++mode) {
            auto r = MakeRig(kShapes[shape], mode);
            const std::string what = "correlation shape " + std::to_string(shape) + ", mode " + std::to_string(mode);
            if (!r) {
                std::printf("%s: set-up failed\n", what.c_str());
                clean = false;
                continue;
            }
            clean = qxbench::CleanSteadyCycles(what.c_str(), r->rig->host, kSteadyCycles, [&] { return r->Cycle(); }) &&
                    clean;
        }
    return PlaybackSteadyAndBlockReads() && clean;
}

}  // namespace

int main(int argc, char** argv) {
    return qxbench::RunProgram(argc, argv, {.steady =
                                                [] {
                                                    const bool worst = WorstCycles();
                                                    return SteadyCyclesAreClean() && worst;
                                                },
                                            .summary = PrintSummary});
}
