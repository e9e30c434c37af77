// Cost per cycle of the window and routing modules (BatchNShift, downsampling
// buffer, trend line, multiplexer, demultiplexer), each in cyclic mode on the
// test host's task, against the empty module of the same input shape (E), a
// bare memmove of the window (M) and a bare loop of the module's arithmetic
// (B). "cycle" is the module's full CycleUpdate after the host has written
// its inputs. Before the timings, 10^6 steady cycles of each module run under
// the usage meter; the program exits with 1 when any of them allocated, took
// a lock or failed.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchsupport.h"
#include "qxorvantakernel/statistics/orvbatchnshift.h"
#include "qxorvantakernel/statistics/orvdemultiplexer.h"
#include "qxorvantakernel/statistics/orvdownsamplingbuffer.h"
#include "qxorvantakernel/statistics/orvmultiplexer.h"
#include "qxorvantakernel/statistics/orvtrendline.h"

// Times each module by driving it through a prepared task and sets the result against hand-written
// loops that do comparable work on plain members. A builder function sets a module's parameters,
// starts it and warms it up. The resulting Driver then serves either a timed benchmark or the
// steady-cycle check, its Feed writing one cycle's inputs and moving the time on. The Bare structs
// get inputs of the same pattern, so the two timings can be compared. PrintSummary finds the
// timings by benchmark name, so names, arguments and table rows have to change together.
QX_BENCH_COUNTING_HEAP()

namespace {

using namespace QxOrvantaKernelQxCom;

constexpr uint64_t kSteadyCycles = 1'000'000;
constexpr uint32_t kRouted = 8;   // channels of the multiplexer and outputs of the demultiplexer
constexpr uint32_t kTrendChannels = 8;
constexpr uint32_t kSlowFactor = 100;  // buffer: 99 of 100 samples are not taken
constexpr size_t kDataMask = qxbench::kSampleMask;

// Built on the first call and then shared; drivers and loops keep a raw pointer into it, which the
// static lifetime allows. The values stay between 99 and 101, so no sample is NaN and the bare
// loops' early exits for NaN are not taken.
const std::vector<double>& Data() {
    static const std::vector<double> data =
        qxbench::MakeSamples([](size_t i) { return 100.0 + std::sin(0.01 * static_cast<double>(i)); });
    return data;
}

// ---------------------------------------------------------------------------
// Drivers: the module in OP on the task with its parameters; Feed writes the
// host's part of the next cycle.
// ---------------------------------------------------------------------------
template <class M>
struct Driver {
    std::unique_ptr<qxbench::ModuleRig<M>> rig = std::make_unique<qxbench::ModuleRig<M>>();
    const double* data = Data().data();
    uint64_t time = 1;
    uint64_t tick = 1;  // time between cycles
    size_t next = 0;
    // Stays null for a module that reports no area 2. Of the branches in Feed, just the trend
    // line's and the multiplexer's write through it.
    uint8_t* area2 = nullptr;
    uint8_t* inputs = nullptr;  // the producer's area 0, written in place as the host would

    // The list is flat: area number, byte size, area number, byte size. Each entry takes 4 bytes,
    // so {0, 24, 1, 12, 3, 80} is passed as 24 bytes.
    bool SizeList(std::vector<uint32_t> pairs) {
        return rig->com->QxSetObjPara(kParaAreaSizeList, static_cast<uint32_t>(4 * pairs.size()), pairs.data(), 0) ==
               S_OK;
    }
    // Returns false if an earlier parameter was refused, the rig does not start or a warm-up cycle
    // fails; the builders turn that into a null pointer. The warm-up runs the same Feed and task
    // cycle pair as later use, so windows and batches hold data before anything is measured.
    bool Start(uint32_t warmUp) {
        if (!rig->ok || !rig->Start()) return false;
        inputs = rig->producer.Area(0);
        uint32_t length = 0;
        void* p = nullptr;
        // The first call asks for the length alone; the pointer is fetched only when that length
        // is not zero.
        if (rig->module->GetDataArea(2, 0, &length, nullptr, 0) == S_OK && length != 0 &&
            rig->module->GetDataArea(2, 0, &length, &p, 0) == S_OK)
            area2 = static_cast<uint8_t*>(p);
        for (uint32_t i = 0; i < warmUp; ++i) {
            Feed();
            if (rig->TaskCycle() != S_OK) return false;
        }
        return true;
    }
    void SetValue(double v) { std::memcpy(inputs, &v, sizeof v); }
    // The index moves on before the channels are filled, so they read one sample further than x.
    // On the first call x is data[0], channel 0 gets data[1] and channel 7 gets data[8]. The mask
    // wraps the index at the end of the samples.
    void Feed() {
        const double x = data[next++ & kDataMask];
        if constexpr (std::is_same_v<M, CQxOrvTrendLine>) {
            for (uint32_t c = 0; c < kTrendChannels; ++c) std::memcpy(area2 + 8 * c, &data[(next + c) & kDataMask], 8);
        } else if constexpr (std::is_same_v<M, CQxOrvMultiplexer>) {
            for (uint32_t c = 0; c < kRouted; ++c) {
                // The shift holds a selection for 8 cycles and the modulo 9 adds a state with no
                // selector set. With next = 20, 20 >> 3 is 2, so c = 1 is selected; with next = 72
                // the quotient 9 gives 0 and no channel is.
                area2[c] = ((next >> 3) % (kRouted + 1)) == c + 1;  // the selection changes now and then
                // The 8 selector bytes come first, one per channel, so the values start at offset
                // 8.
                std::memcpy(area2 + 8 + 8 * c, &data[(next + c) & kDataMask], 8);
            }
            // Negated, so the value input lies near -100 and cannot be mistaken for a channel
            // value near +100.
            SetValue(-x);
        } else if constexpr (std::is_same_v<M, CQxOrvDemultiplexer>) {
            // Runs through 0 to 9, each held for 4 cycles. 9 is above the 8 outputs, so the
            // out-of-range case is part of the load as well.
            SetValue(static_cast<double>((next >> 2) % (kRouted + 2)));
        } else {
            SetValue(x);
        }
        // Advanced before it is written, so each cycle sees a later time than the one before.
        time += tick;
        std::memcpy(inputs + M::InputArea::kTimeAt, &time, sizeof time);
    }
};

template <class M>
using DriverPtr = std::unique_ptr<Driver<M>>;

DriverPtr<CQxOrvBatchNShift_1Ch> BatchDriver(uint32_t n, uint16_t mode) {
    auto d = std::make_unique<Driver<CQxOrvBatchNShift_1Ch>>();
    // The chain stops at the first refused parameter, and the result goes back into rig->ok, which
    // Start tests first. Area 3 holds the window of n doubles, 8000 bytes for n = 1000.
    d->rig->ok = d->rig->ok && d->SizeList({0, 24, 1, 12, 3, 8 * n}) && d->rig->Set(kParaBatchLength, n) &&
                 d->rig->Set(kParaBatchMode, mode);
    return d->Start(2 * n) ? std::move(d) : nullptr;
}

DriverPtr<CQxOrvDownsamplingBuffer_1Ch> BufferDriver(uint32_t n, uint32_t factor) {
    auto d = std::make_unique<Driver<CQxOrvDownsamplingBuffer_1Ch>>();
    d->rig->ok = d->rig->ok && d->SizeList({0, 24, 1, 12, 3, 8 * n}) && d->rig->Set(kParaBufferLength, n) &&
                 d->rig->Set(kParaBufferFactor, factor) && d->rig->Set<uint16_t>(kParaBufferMode, 1);
    // Enough cycles to take 2 n samples, but at most 100,000. For n = 10 and factor 100 that is
    // 2,000 cycles; n = 1000 and factor 100 would need 200,000 and is capped, which still spans
    // 1,000 taken samples, one full window.
    return d->Start(2 * n * factor < 100000 ? 2 * n * factor : 100000) ? std::move(d) : nullptr;
}

// tick: the time between cycles; 1 ns never reaches the next minute, a minute ticks every cycle.
DriverPtr<CQxOrvTrendLine> TrendDriver(uint64_t tick) {
    auto d = std::make_unique<Driver<CQxOrvTrendLine>>();
    const uint32_t c = kTrendChannels, l = CQxOrvTrendLine::kRingLength;
    const std::vector<uint16_t> types(c, kTypeFloat64);
    // Area 3 has room for one ring of l doubles per channel, hence 8 * c * l bytes; the type codes
    // take 2 bytes per channel.
    d->rig->ok = d->rig->ok && d->rig->Set(kParaTrendChannels, c) && d->SizeList({0, 16, 1, 16, 2, 8 * c, 3, 8 * c * l}) &&
                 d->rig->com->QxSetObjPara(kParaTypeCode1, 2 * c, types.data(), 0) == S_OK;
    d->tick = tick;
    // A whole number of minutes, so with a tick of 1 the next minute boundary is as far away as it
    // can be.
    d->time = 1000 * CQxOrvTrendLine::kMinute;
    return d->Start(10) ? std::move(d) : nullptr;
}

DriverPtr<CQxOrvMultiplexer> MuxDriver() {
    auto d = std::make_unique<Driver<CQxOrvMultiplexer>>();
    const std::vector<uint16_t> types(kRouted, kTypeFloat64);
    d->rig->ok = d->rig->ok && d->rig->Set(kParaMuxChannels, kRouted) &&
                 d->SizeList({0, 24, 1, 48, 2, static_cast<uint32_t>(CQxOrvMultiplexer::Area2Bytes(kRouted))}) &&
                 d->rig->com->QxSetObjPara(kParaMuxTypeCodes, 2 * kRouted, types.data(), 0) == S_OK &&
                 d->rig->Set<uint16_t>(kParaMuxDefaultType, kTypeFloat64);
    return d->Start(100) ? std::move(d) : nullptr;
}

DriverPtr<CQxOrvDemultiplexer> DemuxDriver() {
    auto d = std::make_unique<Driver<CQxOrvDemultiplexer>>();
    // Area 3 has one byte per output and one more for output 0, 9 in all, like the array in
    // BareDemux.
    d->rig->ok = d->rig->ok && d->rig->Set(kParaDemuxOutputs, kRouted) && d->SizeList({0, 24, 1, 24, 3, kRouted + 1});
    return d->Start(100) ? std::move(d) : nullptr;
}

// ---------------------------------------------------------------------------
// Bare loops: the same arithmetic, written out.
// ---------------------------------------------------------------------------
// A window moved by one: the shift and the copy out.
struct BareShift {
    std::vector<double> window, out;
    explicit BareShift(uint32_t n) : window(n), out(n) {}
    double Step(double x) {
        // The regions overlap, so this has to be memmove, and it must run before window[0] is
        // overwritten or the last newest value would be lost. With three values a, b, c and a new
        // x the window becomes x, a, b. The window needs at least one element, since size() - 1
        // would wrap for an empty one.
        std::memmove(window.data() + 1, window.data(), (window.size() - 1) * sizeof(double));
        window[0] = x;
        std::memcpy(out.data(), window.data(), window.size() * sizeof(double));
        return out[0];
    }
};

// A batch being filled; the n-th value publishes it. Flag and unit handed out every step.
struct BareBatch {
    std::vector<double> batch, window, out;
    uint32_t count = 0;
    int32_t exponent = 0;
    uint32_t unit = 0;
    BatchNShiftOutputs area1{};
    explicit BareBatch(uint32_t n) : batch(n), window(n), out(n) {}
    double Step(double x) {
        // Cleared before any exit, so the flag is 1 only after the step that completes a batch.
        area1.newValue = 0;
        if (std::isnan(x)) return out[0];
        const uint32_t n = static_cast<uint32_t>(batch.size());
        // Both members stay 0 here, so the branch is not taken; the test is there for its cost.
        if (unit != 0 || exponent != 0) return 0.0;
        // Filled from the back so that index 0 ends up newest, as in BareShift. For n = 10 the
        // first value goes to index 9 and the tenth to index 0. The reset of count below keeps n -
        // count from wrapping on the next step.
        batch[n - ++count] = x;
        if (count == n) {
            std::memcpy(window.data(), batch.data(), n * sizeof(double));
            std::memcpy(out.data(), window.data(), n * sizeof(double));
            count = 0;
            area1.newValue = 1;
        }
        area1.exponent = exponent;
        area1.unit = unit;
        return out[0];
    }
};

// Every factor-th sample taken into a window moved by one; the flag handed out every step.
struct BareDownsample {
    BareShift shift;
    uint32_t phase = 0, factor;
    uint64_t taken = 0;
    DownsamplingBufferOutputs area1{};
    BareDownsample(uint32_t n, uint32_t f) : shift(n), factor(f) {}
    double Step(double x) {
        area1.newValue = 0;
        // A NaN leaves the phase alone, so it does not count as one of the factor samples.
        if (std::isnan(x)) return shift.out[0];
        if (phase == 0) {
            shift.Step(x);
            // Set only once the window has been filled. With n = 10 and factor 100, samples 1,
            // 101, 201 and so on are taken, and the tenth, at step 901, is the first to raise the
            // flag.
            area1.newValue = ++taken >= shift.window.size();
        }
        // Wraps by comparison instead of a division. With factor 1 the phase stays 0 and every
        // sample that is not NaN is taken.
        phase = phase + 1 == factor ? 0 : phase + 1;
        return shift.out[0];
    }
};

// A cycle of the trend line without a tick: the channels converted, the NaN
// test, the time test.
struct BareTrend {
    double values[kTrendChannels] = {};
    uint64_t last = 1;
    double Step(const uint8_t* raw, uint64_t t) {
        for (uint32_t c = 0; c < kTrendChannels; ++c) values[c] = ConvertCyclicValue(raw + 8 * c, kTypeFloat64, 0);
        for (double v : values)
            if (std::isnan(v)) return 0.0;
        // The difference is unsigned, so t must not fall behind last, or it would wrap to a huge
        // value and count as a tick. BM_TrendBare raises t by 1 per step.
        if (t - last < CQxOrvTrendLine::kMinute) return values[0];
        last = t;
        return values[1];
    }
};

struct BareMux {
    uint8_t selectors[kRouted] = {};
    double values[kRouted] = {};
    double value = 0.0;
    uint32_t channel = 0, last = 0;
    uint64_t switches = 0, timeOfSwitch = 0;
    double Step(const uint8_t* raw, double defaultValue, uint64_t t) {
        // Only the lowest bit counts: 1 and 3 select, 2 does not.
        for (uint32_t k = 0; k < kRouted; ++k) selectors[k] = raw[k] & 1;
        for (uint32_t k = 0; k < kRouted; ++k) values[k] = ConvertCyclicValue(raw + 8 + 8 * k, kTypeFloat64, 0);
        // A NaN in any channel, selected or not, keeps the previous value and leaves the selection
        // and the switch count untouched.
        for (double v : values)
            if (std::isnan(v)) return value;
        // The default is set first and stays when no selector is set. Otherwise the break lets the
        // lowest selected channel win; channels count from 1, so 0 means the default.
        value = defaultValue;
        channel = 0;
        for (uint32_t k = 0; k < kRouted; ++k)
            if (selectors[k]) {
                value = values[k];
                channel = k + 1;
                break;
            }
        // Counts changes of channel, not of value. As last starts at 0, opening on the default is
        // no switch; BM_MuxBare makes its first one at next = 8, to channel 1.
        if (channel != last) {
            ++switches;
            timeOfSwitch = t;
            last = channel;
        }
        return value;
    }
};

// With its outputs as the module hands them out every step.
struct BareDemux {
    // Element 0 starts set to match selected = 0, so exactly one element is 1 between steps.
    uint8_t array[kRouted + 1] = {1};
    uint32_t selected = 0;
    uint64_t switches = 0, timeOfSwitch = 0;
    DemultiplexerOutputs out{};
    uint32_t Step(double x, uint64_t t) {
        out.newValue = 0;
        out.switched = 0;
        if (std::isnan(x)) return selected;
        // The fraction is cut off, so 2.9 gives 2. Going through int64_t keeps negative input
        // defined: -1 becomes 4294967295, which is above 8 and so ends as output 0, as 9 does.
        const uint32_t s = static_cast<uint32_t>(static_cast<int64_t>(x));
        const uint32_t output = s <= kRouted ? s : 0;
        if (output != selected) {
            ++switches;
            timeOfSwitch = t;
            out.switched = 1;
            selected = output;
        }
        // out.selected still holds the previous step's output here, so the old flag is cleared
        // before the new one is set. Assigning out.selected earlier would leave the old flag
        // standing; when the output is unchanged, the second write restores the 1.
        array[out.selected] = 0;
        array[selected] = 1;
        out.newValue = 1;
        out.selected = selected;
        out.switches = switches;
        out.timeOfSwitch = timeOfSwitch;
        return selected;
    }
};

// ---------------------------------------------------------------------------
// Benchmarks
// ---------------------------------------------------------------------------
using qxbench::DirectCycles;

void BM_BatchShiftCycle(benchmark::State& s) { DirectCycles(s, BatchDriver(static_cast<uint32_t>(s.range(0)), 1)); }
void BM_BatchFillCycle(benchmark::State& s) { DirectCycles(s, BatchDriver(static_cast<uint32_t>(s.range(0)), 2)); }
void BM_BufferEveryCycle(benchmark::State& s) { DirectCycles(s, BufferDriver(static_cast<uint32_t>(s.range(0)), 1)); }
void BM_BufferSlowCycle(benchmark::State& s) {
    DirectCycles(s, BufferDriver(static_cast<uint32_t>(s.range(0)), kSlowFactor));
}
void BM_TrendCycle(benchmark::State& s) { DirectCycles(s, TrendDriver(1)); }
void BM_TrendTickCycle(benchmark::State& s) { DirectCycles(s, TrendDriver(CQxOrvTrendLine::kMinute)); }
void BM_MuxCycle(benchmark::State& s) { DirectCycles(s, MuxDriver()); }
void BM_DemuxCycle(benchmark::State& s) { DirectCycles(s, DemuxDriver()); }

void BM_Memmove(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    // One element more than is moved, because the last of the n values lands at index n.
    std::vector<double> a(n + 1, 1.0);
    for (auto _ : state) {
        std::memmove(a.data() + 1, a.data(), n * sizeof(double));
        benchmark::ClobberMemory();
    }
}

template <class Bare>
void RunBare(benchmark::State& state, Bare& bare) {
    // DoNotOptimize keeps the returned value alive and ClobberMemory makes the compiler treat
    // memory as used between steps, so the work is not folded away.
    qxbench::SampleLoop(state, Data().data(), [&](double x) {
        benchmark::DoNotOptimize(bare.Step(x));
        benchmark::ClobberMemory();
    });
}
void BM_BatchFillBare(benchmark::State& s) {
    BareBatch bare(static_cast<uint32_t>(s.range(0)));
    RunBare(s, bare);
}
void BM_BufferSlowBare(benchmark::State& s) {
    BareDownsample bare(static_cast<uint32_t>(s.range(0)), kSlowFactor);
    RunBare(s, bare);
}
void BM_TrendBare(benchmark::State& state) {
    BareTrend bare;
    std::vector<uint8_t> raw(8 * kTrendChannels);
    const double* data = Data().data();
    uint64_t t = 1, next = 0;
    for (auto _ : state) {
        // Refilled inside the timed loop, so the bare figure includes these eight copies.
        for (uint32_t c = 0; c < kTrendChannels; ++c) std::memcpy(raw.data() + 8 * c, &data[(next + c) & kDataMask], 8);
        ++next;
        benchmark::DoNotOptimize(bare.Step(raw.data(), ++t));
        benchmark::ClobberMemory();
    }
}
void BM_MuxBare(benchmark::State& state) {
    BareMux bare;
    std::vector<uint8_t> raw(CQxOrvMultiplexer::Area2Bytes(kRouted));
    const double* data = Data().data();
    uint64_t t = 1, next = 0;
    for (auto _ : state) {
        ++next;
        for (uint32_t c = 0; c < kRouted; ++c) {
            // The same selection pattern as in Driver::Feed, so both versions switch channel
            // equally often.
            raw[c] = ((next >> 3) % (kRouted + 1)) == c + 1;
            std::memcpy(raw.data() + 8 + 8 * c, &data[(next + c) & kDataMask], 8);
        }
        benchmark::DoNotOptimize(bare.Step(raw.data(), -data[next & kDataMask], ++t));
        benchmark::ClobberMemory();
    }
}
void BM_DemuxBare(benchmark::State& state) {
    BareDemux bare;
    uint64_t t = 1, next = 0;
    for (auto _ : state) {
        ++next;
        // The same sequence as the demultiplexer's Feed, including the 9 that falls back to output
        // 0.
        benchmark::DoNotOptimize(bare.Step(static_cast<double>((next >> 2) % (kRouted + 2)), ++t));
        benchmark::ClobberMemory();
    }
}

// The arguments become part of the result names, such as BM_BatchShiftCycle/10. PrintSummary
// builds those names from its own list of 10 and 1000, so both places must agree.
BENCHMARK(BM_BatchShiftCycle)->Arg(10)->Arg(1000);
BENCHMARK(BM_BatchFillCycle)->Arg(10)->Arg(1000);
BENCHMARK(BM_BatchFillBare)->Arg(10)->Arg(1000);
BENCHMARK(BM_BufferEveryCycle)->Arg(10)->Arg(1000);
BENCHMARK(BM_BufferSlowCycle)->Arg(10)->Arg(1000);
BENCHMARK(BM_BufferSlowBare)->Arg(10)->Arg(1000);
BENCHMARK(BM_Memmove)->Arg(10)->Arg(1000);
BENCHMARK(BM_TrendCycle);
BENCHMARK(BM_TrendTickCycle);
BENCHMARK(BM_TrendBare);
BENCHMARK(BM_MuxCycle);
BENCHMARK(BM_MuxBare);
BENCHMARK(BM_DemuxCycle);
BENCHMARK(BM_DemuxBare);

// ---------------------------------------------------------------------------
// Steady cycles: no allocation, no lock, no failure.
// ---------------------------------------------------------------------------
template <class Make>
bool Clean(const char* what, Make make) {
    return qxbench::DriverCyclesAreClean(what, kSteadyCycles, make);
}

void PrintSummary(const qxbench::Results& r) {
    qxbench::CycleTable table("bench_buffers", r);
    const double e1 = r.E(1), e0 = r.E(0);
    for (uint32_t n : {10u, 1000u}) {
        const std::string arg = "/" + std::to_string(n);
        const double m = r.Ns("BM_Memmove" + arg);
        // Gives -1 as the limit when either baseline is missing. With E = 20 ns and M = 30 ns the
        // limit is 20 + 3 * 30 = 110 ns.
        auto withinM = [&](double cycle) {
            return qxbench::Target{"cycle <= E + 3 M", cycle, e1 >= 0.0 && m >= 0.0 ? e1 + 3.0 * m : -1.0};
        };
        const double shift = r.Ns("BM_BatchShiftCycle" + arg), every = r.Ns("BM_BufferEveryCycle" + arg);
        const double fill = r.Ns("BM_BatchFillCycle" + arg), fillBare = r.Ns("BM_BatchFillBare" + arg);
        const double slow = r.Ns("BM_BufferSlowCycle" + arg), slowBare = r.Ns("BM_BufferSlowBare" + arg);
        // Mode-1 rows show M, the bare memmove of the window, in the B column.
        table.Row("batch, mode 1, n = " + std::to_string(n), shift, 1, m, -1.0, {withinM(shift)});
        table.Row("batch, mode 2, n = " + std::to_string(n), fill, 1, fillBare, -1.0,
                  {qxbench::CycleWithinEPlusB(fill, e1, 3.0, fillBare)});
        table.Row("buffer, factor 1, N = " + std::to_string(n), every, 1, m, -1.0, {withinM(every)});
        table.Row("buffer, factor 100, N = " + std::to_string(n), slow, 1, slowBare, -1.0,
                  {qxbench::CycleWithinEPlusB(slow, e1, 3.0, slowBare)});
    }
    const double trend = r.Ns("BM_TrendCycle"), trendBare = r.Ns("BM_TrendBare");
    table.Row("trend line, C = 8, no tick", trend, 0, trendBare, -1.0,
              {qxbench::CycleWithinEPlusB(trend, e0, 3.0, trendBare)});
    const double tick = r.Ns("BM_TrendTickCycle");
    // The tick has no bare loop to compare with, so it is printed outside the table; 800 ns per
    // cycle would show as 100 ns per channel.
    if (tick >= 0.0) std::printf("trend line tick: %.1f ns per cycle, %.1f ns per channel\n", tick, tick / kTrendChannels);
    const double mux = r.Ns("BM_MuxCycle"), muxBare = r.Ns("BM_MuxBare");
    table.Row("multiplexer, N = 8", mux, 1, muxBare, -1.0, {qxbench::CycleWithinEPlusB(mux, e1, 3.0, muxBare)});
    const double demux = r.Ns("BM_DemuxCycle"), demuxBare = r.Ns("BM_DemuxBare");
    table.Row("demultiplexer, N = 8", demux, 1, demuxBare, -1.0,
              {qxbench::CycleWithinEPlusB(demux, e1, 3.0, demuxBare)});
}

bool SteadyCyclesAreClean() {
    bool clean = Clean("batch, mode 1, n = 1000", [] { return BatchDriver(1000, 1); });
    // The call stands left of &&, so every module is still run and reported after an earlier one
    // has failed; the other way round, the first failure would skip the rest.
    clean = Clean("batch, mode 2, n = 1000", [] { return BatchDriver(1000, 2); }) && clean;
    clean = Clean("buffer, factor 100, N = 1000", [] { return BufferDriver(1000, kSlowFactor); }) && clean;
    clean = Clean("trend line, C = 8", [] { return TrendDriver(1); }) && clean;
    clean = Clean("multiplexer, N = 8", [] { return MuxDriver(); }) && clean;
    return Clean("demultiplexer, N = 8", [] { return DemuxDriver(); }) && clean;
}

}  // namespace

// The trend line's shape has no value input: the time link alone decides (E without a value link).
int main(int argc, char** argv) {
    // The baselines must supply E for one value link and for none, since PrintSummary reads both.
    return qxbench::RunProgram(argc, argv,
                               {.steady = SteadyCyclesAreClean,
                                .summary = PrintSummary,
                                .baselines = qxbench::RegisterBaselinesWithLinklessE});
}
