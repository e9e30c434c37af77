// Cost of the counting modules per cycle. Each module runs in cyclic mode on
// the test host's task with its inputs on a producer; "step" cycles give it a
// growing time (its step runs, an edge every other cycle), "frame" cycles
// repeat the time (the frame's road alone). A module's step cost is the
// difference, set against a bare loop of the step's arithmetic. Before the
// timings, 10^6 steady cycles of each module run under the usage meter; the
// program exits with 1 when any of them allocated, took a lock, created a
// message or failed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchsupport.h"
#include "qxorvantakernel/counting/orvcontinuouspiececounter.h"
#include "qxorvantakernel/counting/orvedgecounter.h"
#include "qxorvantakernel/counting/orvedgecounteronoff.h"
#include "qxorvantakernel/counting/orveventtiming.h"
#include "qxorvantakernel/counting/orvtiminganalysis.h"
#include "qxorvantakernel/counting/orvtimer.h"
#include "qxorvantakernel/counting/orvlogicoperationcounter.h"
#include "qxorvantakernel/counting/orvsectiontimer.h"
#include "qxorvantakernel/counting/orvproductivitydiagnosis.h"
#include "qxorvantakernel/counting/orvproductivityinterval.h"
#include "qxorvantakernel/counting/orvtimeclock.h"

QX_BENCH_COUNTING_HEAP()

namespace {

using namespace QxOrvantaKernelQxCom;
using qxbench::ModuleRig;

constexpr uint64_t kSteadyCycles = 1'000'000;
constexpr uint64_t kPieceLength = 100;  // ns: an interval closes every 100 cycles
// The time clock and the productivity modules take cycle i at i x kTimeStep
// ns: about four weeks over 10^6 cycles, every weekday and window position.
constexpr uint64_t kTimeStep = 2'500'000'000'000;  // 41 min 40 s
constexpr int64_t kWindowStart = 6 * 3'600'000'000'000, kWindowEnd = 14 * 3'600'000'000'000;

// The inputs of cycle i: an edge every other cycle; with two inputs the ON
// edges on input 1 and the OFF edges on input 2 take turns.
template <class M>
void Feed(ModuleRig<M>& rig, uint64_t i) {
    if constexpr (std::is_same_v<M, CQxOrvTimeClock_1Ch>) {
        // time only
    } else if constexpr (std::is_same_v<M, CQxOrvProductivityInterval_1Ch>) {
        rig.SetValue(0, (i & 1) ? 2.0 : 0.0);
        rig.producer.Write(0, 8, kWindowStart);
        rig.producer.Write(0, 16, kWindowEnd);
    } else if constexpr (std::is_same_v<M, CQxOrvProductivityDiagnosis_3Ch>) {
        // Running but one cycle in 50; a piece starts and ends every four cycles.
        rig.SetValue(0, i % 50 ? 1.0 : 0.0);
        rig.SetValue(1, (i & 3) == 1 ? 1.0 : 0.0);
        rig.SetValue(2, (i & 3) == 1 ? 1.0 : 0.0);
    } else if constexpr (M::kValues == 2) {
        rig.SetValue(0, (i & 3) == 1 ? 2.0 : 0.0);
        rig.SetValue(1, (i & 3) == 3 ? 2.0 : 0.0);
    } else {
        rig.SetValue(0, (i & 1) ? 2.0 : 0.0);
    }
}

// The time of cycle i.
template <class M>
constexpr uint64_t TimeOf(uint64_t i) {
    if constexpr (std::is_same_v<M, CQxOrvTimeClock_1Ch> || std::is_same_v<M, CQxOrvProductivityInterval_1Ch>)
        return i * kTimeStep;
    return i;
}

// The module in OP with its defaults (the piece counter with a short
// interval), past its first cycles; null when any of that failed.
template <class M>
std::unique_ptr<ModuleRig<M>> ReadyRig() {
    auto rig = std::make_unique<ModuleRig<M>>();
    if constexpr (std::is_same_v<M, CQxOrvContinuousPieceCounter_1Ch>)
        rig->ok = rig->ok && rig->Set(kParaIntervalLength, kPieceLength);
    if constexpr (std::is_same_v<M, CQxOrvTimeClock_1Ch>)  // Saturday 22 h to Sunday 6 h
        rig->ok = rig->ok && rig->Set(kParaSwitchOnTime, uint64_t{79'200'000'000'000}) &&
                  rig->Set(kParaSwitchOffTime, uint64_t{21'600'000'000'000}) && rig->Set(kParaDayMask, uint16_t{64});
    if constexpr (std::is_same_v<M, CQxOrvProductivityDiagnosis_3Ch>)  // 10 ns per piece
        rig->ok = rig->ok && rig->Set(kParaReferenceInterval, uint64_t{10});
    if (!rig->Start()) return nullptr;
    for (uint64_t i = 1; i <= 1000; ++i) {
        Feed(*rig, i);
        rig->SetTime(TimeOf<M>(i));
        if (rig->DirectCycle() != S_OK) return nullptr;
    }
    return rig;
}

// kStep: the time grows every cycle; else it stays (the frame alone).
template <class M, bool kStep>
void BM_Cycle(benchmark::State& state) {
    auto rig = ReadyRig<M>();
    if (!rig) return state.SkipWithError("set-up failed");
    uint64_t i = 1000;
    for (auto _ : state) {
        ++i;
        Feed(*rig, i);
        rig->SetTime(TimeOf<M>(kStep ? i : 1000));
        benchmark::DoNotOptimize(rig->DirectCycle());
    }
}

// ---------------------------------------------------------------------------
// Bare loops: the steps' arithmetic written out, their state in memory as a
// module's is.
// ---------------------------------------------------------------------------
struct BareEdge {
    double previous = 0.0;
    uint64_t count = 0, lastEdge = 0;
    bool Step(double v, uint64_t t) {
        const bool edge = v >= 1.0 && 1.0 > previous;
        if (edge) {
            ++count;
            lastEdge = t;
        }
        previous = v;
        return edge;
    }
};

struct BareOnOff {
    BareEdge on, off;
    uint8_t state = 0, first = 1;
    uint64_t onCount = 0, offCount = 0, lastEdge = 0;
    void Step(double v1, double v2, uint64_t t) {
        const bool isOn = on.Step(v1, t), isOff = off.Step(v2, t);
        if (isOn && !isOff && (state == 0 || first)) {
            ++onCount;
            lastEdge = t;
            state = 1;
            first = 0;
        }
        if (isOff && (state == 1 || first)) {
            ++offCount;
            lastEdge = t;
            state = 0;
            first = 0;
        }
    }
};

struct BarePiece {
    BareEdge edge;
    uint64_t start = 0, elapsed = 0, running = 0, last = 0, closed = 0, minimum = 0, maximum = 0;
    bool held = false;
    void Step(double v, uint64_t t) {
        if (edge.Step(v, t)) ++running;
        elapsed = t > start ? t - start : 0;
        if (t >= start && t - start >= kPieceLength) {
            if (!held || running <= minimum) minimum = running;
            if (!held || running >= maximum) maximum = running;
            held = true;
            last = running;
            running = 0;
            start = t;
            ++closed;
        }
    }
};

void BM_EdgeBare(benchmark::State& state) {
    BareEdge bare;
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        bare.Step((i & 1) ? 2.0 : 0.0, i);
        benchmark::DoNotOptimize(bare);
        benchmark::ClobberMemory();
    }
}

void BM_OnOffBare(benchmark::State& state) {
    BareOnOff bare;
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        bare.Step((i & 3) == 1 ? 2.0 : 0.0, (i & 3) == 3 ? 2.0 : 0.0, i);
        benchmark::DoNotOptimize(bare);
        benchmark::ClobberMemory();
    }
}

void BM_PieceBare(benchmark::State& state) {
    BarePiece bare;
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        bare.Step((i & 1) ? 2.0 : 0.0, i);
        benchmark::DoNotOptimize(bare);
        benchmark::ClobberMemory();
    }
}

// Weekday clock, Saturday 22 h to Sunday 6 h, with its days to the next on
// and free day per weekday.
struct BareClock {
    static constexpr uint64_t kDay = 86'400'000'000'000, kOn = 79'200'000'000'000, kOff = 21'600'000'000'000;
    static constexpr uint16_t kMask = 64, kFollowing = 129;
    uint8_t nextOn[7], state = 0;
    uint64_t toNext = 0;
    BareClock() {
        for (uint32_t w = 0; w < 7; ++w)
            for (uint8_t k = 7; k >= 1; --k)
                if (kMask >> ((w + k) % 7) & 1) nextOn[w] = k;
    }
    void Step(uint64_t timestamp) {
        const uint64_t t = timestamp % kDay;
        const uint32_t w = static_cast<uint32_t>((timestamp / kDay + 6) % 7);
        const bool onDay = kMask >> w & 1;
        state = ((kFollowing >> w & 1) && t < kOff) || (onDay && t >= kOn);
        if (state)
            toNext = t <= kOff ? kOff - t : kDay - t + kOff;
        else
            toNext = onDay ? kOn - t : nextOn[w] * kDay - t + kOn;
    }
};

// Productivity interval, a window that stays where it is, target 100.
struct BareInterval {
    static constexpr int64_t kDay = 86'400'000'000'000;
    static constexpr uint64_t kTarget = 100;
    double previous = 0.0, projected = 0.0, byLast = 0.0, window = 0.0;
    uint64_t count = 0, lastTime = 0;
    int64_t lastDuration = 0, length = 0, elapsed = 0, remaining = 0;
    bool wasIn = false, valid = false;
    void Step(double v, int64_t s, int64_t e, uint64_t t) {
        const int64_t tod = static_cast<int64_t>(t % kDay);
        length = e - s;
        const bool in = s <= tod && tod < e;
        elapsed = remaining = 0;
        if (in) {
            elapsed = tod - s;
            remaining = length - elapsed;
            if (!wasIn) {
                valid = true;
                count = lastTime = 0;
                lastDuration = 0;
                projected = byLast = 0.0;
            }
            if (v >= 1.0 && 1.0 > previous) {
                lastDuration = lastTime != 0 && lastTime < t ? static_cast<int64_t>(t - lastTime) : 0;
                ++count;
                lastTime = t;
            }
            projected = elapsed > 0 ? double(length) / double(elapsed) * (double(count) / kTarget) * 100.0 : 0.0;
            byLast = count && lastDuration > 0 ? (double(remaining / lastDuration) + double(count)) / kTarget * 100.0
                                               : projected;
        } else {
            if (wasIn && valid) window = double(count) / kTarget * 100.0;
            valid = false;
            elapsed = projected != 0.0 || byLast != 0.0 ? length : 0;
        }
        wasIn = in;
        previous = v;
    }
};

// Productivity diagnosis with the default conditions, 10 ns per piece.
struct BareDiagnosis {
    static constexpr uint64_t kTarget = 10;
    uint64_t phaseStart = 0, pieceStart = 0, count = 0, duration = 0;
    bool active = false, havePrevious = false, wasRunning = false;
    double previous2 = 0.0, previous3 = 0.0, phase = 0.0, last = 0.0, current = 0.0;
    void EndPiece(bool ends, uint64_t t) {
        if (!ends) return;
        ++count;
        active = false;
        last = double(kTarget) / double(t - pieceStart) * 100.0;
    }
    void Step(double v1, double v2, double v3, uint64_t t) {
        const bool startEdge = v2 >= 1.0 && 1.0 > previous2, ends = startEdge || (1.0 > v3 && previous3 >= 1.0);
        if (v1 >= 1.0) {
            if (!wasRunning) {
                active = false;
                phaseStart = pieceStart = t;
                count = 0;
                current = last = 0.0;
            } else if (active) {
                EndPiece(ends, t);
            }
            if (!active && havePrevious && startEdge) {
                active = true;
                pieceStart = t;
                const double x = double(t - phaseStart) / kTarget;
                current = x > 0.0 ? double(count) / x * 100.0 : 0.0;
            }
            wasRunning = true;
            duration = t - phaseStart;
        } else {
            if (wasRunning) {
                if (active) EndPiece(ends, t);
                const uint64_t e = t - phaseStart;
                phase = e < kTarget ? double(count) / (double(e) / kTarget) * 100.0
                                    : double(count) / double(e / kTarget) * 100.0;
                wasRunning = false;
                duration = e;
            }
            current = phase;
        }
        previous2 = v2;
        previous3 = v3;
        havePrevious = true;
    }
};

void BM_ClockBare(benchmark::State& state) {
    BareClock bare;
    uint64_t i = 0;
    for (auto _ : state) {
        bare.Step(++i * kTimeStep);
        benchmark::DoNotOptimize(bare);
        benchmark::ClobberMemory();
    }
}

void BM_IntervalBare(benchmark::State& state) {
    BareInterval bare;
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        bare.Step((i & 1) ? 2.0 : 0.0, kWindowStart, kWindowEnd, i * kTimeStep);
        benchmark::DoNotOptimize(bare);
        benchmark::ClobberMemory();
    }
}

void BM_DiagnosisBare(benchmark::State& state) {
    BareDiagnosis bare;
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        const double piece = (i & 3) == 1 ? 1.0 : 0.0;
        bare.Step(i % 50 ? 1.0 : 0.0, piece, piece, i);
        benchmark::DoNotOptimize(bare);
        benchmark::ClobberMemory();
    }
}

BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvEdgeCounter_1Ch, true)->Name("EdgeCounter/step");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvEdgeCounter_1Ch, false)->Name("EdgeCounter/frame");
BENCHMARK(BM_EdgeBare)->Name("EdgeCounter/bare");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvEdgeCounterOnOff_2Ch, true)->Name("OnOff2Ch/step");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvEdgeCounterOnOff_2Ch, false)->Name("OnOff2Ch/frame");
BENCHMARK(BM_OnOffBare)->Name("OnOff2Ch/bare");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvContinuousPieceCounter_1Ch, true)->Name("PieceCounter/step");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvContinuousPieceCounter_1Ch, false)->Name("PieceCounter/frame");
BENCHMARK(BM_PieceBare)->Name("PieceCounter/bare");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvTimeClock_1Ch, true)->Name("WeekdayClock/step");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvTimeClock_1Ch, false)->Name("WeekdayClock/frame");
BENCHMARK(BM_ClockBare)->Name("WeekdayClock/bare");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvProductivityInterval_1Ch, true)->Name("ProductivityInterval/step");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvProductivityInterval_1Ch, false)->Name("ProductivityInterval/frame");
BENCHMARK(BM_IntervalBare)->Name("ProductivityInterval/bare");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvProductivityDiagnosis_3Ch, true)->Name("ProductivityDiagnosis/step");
BENCHMARK_TEMPLATE(BM_Cycle, CQxOrvProductivityDiagnosis_3Ch, false)->Name("ProductivityDiagnosis/frame");
BENCHMARK(BM_DiagnosisBare)->Name("ProductivityDiagnosis/bare");

// ---------------------------------------------------------------------------
// Logic operation counter with N inputs on a value producer, bound through
// the links document (input 1 toggles, the rest stay 0: an Or that changes
// every cycle), and section timer with N sections whose value walks through
// the bands. Their bare loops: the f64 conversions, the threshold tests and
// the Or with the count on change; the conversion, the band's binary search,
// the credit and the copy of the N + 2 times into area 3.
// ---------------------------------------------------------------------------
using Logic = CQxOrvLogicOperationCounter;
using SecTimer = CQxOrvSectionTimer_1Ch;
constexpr uint32_t kValueProducerId = 0x010200A0;

// In OP past 1000 cycles; null when any of that failed.
template <class B>
std::unique_ptr<B> Warmed(std::unique_ptr<B> b) {
    if (!b->rig->Start()) return nullptr;
    for (uint64_t i = 1; i <= 1000; ++i) {
        b->Feed(*b->rig, i);
        b->rig->SetTime(i);
        if (b->rig->DirectCycle() != S_OK) return nullptr;
    }
    return b;
}

template <uint32_t N>
struct LogicBench {
    qxtest::Producer values{std::vector<uint32_t>{N * 8}};  // outlives the rig's module
    std::unique_ptr<ModuleRig<Logic>> rig;
    void Feed(ModuleRig<Logic>&, uint64_t i) { values.Write(0, 0, (i & 1) ? 2.0 : 0.0); }
};

template <uint32_t N>
std::unique_ptr<LogicBench<N>> ReadyLogic() {
    auto b = std::make_unique<LogicBench<N>>();
    b->rig = std::make_unique<ModuleRig<Logic>>();
    ModuleRig<Logic>& r = *b->rig;
    if (!r.com) return nullptr;
    r.host.server.AddObject(kValueProducerId, static_cast<IQxComObject*>(&b->values));
    std::string doc = "<DynamicDataPointers><Inputs>";
    for (uint32_t i = 0; i < N; ++i)
        doc += "<Input><IdxGrp>" + std::to_string(kValueProducerId) + "</IdxGrp><IdxOffs>" +
               std::to_string(0x80000000u + 8 * i) + "</IdxOffs></Input>";
    doc += "</Inputs></DynamicDataPointers>";
    std::array<uint16_t, N> types;
    types.fill(kTypeFloat64);
    const std::array<uint32_t, 6> areas = {0, 16, 1, 24, 2, N * 8};
    r.ok = r.ok && r.Set(kParaLogicInputs, N) && r.Set(kParaTypeCode1, types) && r.Set(kParaAreaSizeList, areas) &&
           r.com->QxSetObjPara(kParaDynamicDataPointers, static_cast<uint32_t>(doc.size()), doc.data(), 0) == S_OK;
    return Warmed(std::move(b));
}

template <uint32_t N>
struct TimerBench {
    std::unique_ptr<ModuleRig<SecTimer>> rig;
    void Feed(ModuleRig<SecTimer>& r, uint64_t i) { r.SetValue(0, static_cast<double>((i * 37) % (N + 2)) - 0.5); }
};

template <uint32_t N>
std::unique_ptr<TimerBench<N>> ReadyTimer() {
    auto b = std::make_unique<TimerBench<N>>();
    b->rig = std::make_unique<ModuleRig<SecTimer>>();
    ModuleRig<SecTimer>& r = *b->rig;
    std::array<double, N> limits;
    for (uint32_t i = 0; i < N; ++i) limits[i] = i + 1.0;
    const std::array<uint32_t, 6> areas = {0, 24, 1, 8, 3, (N + 2) * 8};
    r.ok = r.ok && r.Set(kParaSectionCount, N) && r.Set(kParaSectionLimits, limits) && r.Set(kParaAreaSizeList, areas);
    return Warmed(std::move(b));
}

template <class Bench, std::unique_ptr<Bench> (*Ready)(), bool kStep>
void BM_SizedCycle(benchmark::State& state) {
    auto b = Ready();
    if (!b) return state.SkipWithError("set-up failed");
    uint64_t i = 1000;
    for (auto _ : state) {
        ++i;
        b->Feed(*b->rig, i);
        b->rig->SetTime(kStep ? i : 1000);
        benchmark::DoNotOptimize(b->rig->DirectCycle());
    }
}

template <uint32_t N>
struct BareLogic {
    uint64_t raw[N] = {};
    double thresholds[N];
    uint8_t states[N] = {};
    uint8_t last = 0;
    uint64_t count = 0, lastEdge = 0;
    BareLogic() {
        for (double& t : thresholds) t = 1.0;
    }
    void Step(uint64_t t) {
        double v[N];
        for (uint32_t k = 0; k < N; ++k) std::memcpy(&v[k], &raw[k], 8);
        for (uint32_t k = 0; k < N; ++k)
            if (std::isnan(v[k])) return;
        bool any = false;
        for (uint32_t k = 0; k < N; ++k) {
            states[k] = v[k] >= thresholds[k];
            any = any || states[k];
        }
        if (any && !last) {
            ++count;
            lastEdge = t;
        }
        last = any;
    }
};

template <uint32_t N>
void BM_LogicBare(benchmark::State& state) {
    BareLogic<N> bare;
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        const double v = (i & 1) ? 2.0 : 0.0;
        std::memcpy(&bare.raw[0], &v, 8);
        bare.Step(i);
        benchmark::DoNotOptimize(bare);
        benchmark::ClobberMemory();
    }
}

template <uint32_t N>
struct BareSections {
    double borders[N + 1];
    uint64_t times[N + 2] = {}, area[N + 2] = {};
    uint64_t last = 0;
    uint32_t band = 0;
    BareSections() {
        for (uint32_t k = 0; k <= N; ++k) borders[k] = k;
    }
    void Step(uint64_t raw, uint64_t t) {
        double v;
        std::memcpy(&v, &raw, 8);
        if (std::isnan(v)) return;
        const uint32_t now = static_cast<uint32_t>(std::upper_bound(borders, borders + N + 1, v) - borders);
        if (last != 0 && last < t) times[band] += t - last;
        last = t;
        band = now;
        std::memcpy(area, times, sizeof times);
    }
};

template <uint32_t N>
void BM_SectionsBare(benchmark::State& state) {
    BareSections<N> bare;
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        const double v = static_cast<double>((i * 37) % (N + 2)) - 0.5;
        uint64_t raw;
        std::memcpy(&raw, &v, 8);
        bare.Step(raw, i);
        benchmark::DoNotOptimize(bare);
        benchmark::ClobberMemory();
    }
}

#define QX_BENCH_SIZED(Kind, Bench, Ready, Bare, N)                                                         \
    BENCHMARK_TEMPLATE(BM_SizedCycle, Bench<N>, Ready<N>, true)->Name(#Kind "/" #N "/step");        \
    BENCHMARK_TEMPLATE(BM_SizedCycle, Bench<N>, Ready<N>, false)->Name(#Kind "/" #N "/frame");      \
    BENCHMARK_TEMPLATE(Bare, N)->Name(#Kind "/" #N "/bare");
QX_BENCH_SIZED(LogicCounter, LogicBench, ReadyLogic, BM_LogicBare, 2)
QX_BENCH_SIZED(LogicCounter, LogicBench, ReadyLogic, BM_LogicBare, 8)
QX_BENCH_SIZED(LogicCounter, LogicBench, ReadyLogic, BM_LogicBare, 64)
QX_BENCH_SIZED(SectionTimer, TimerBench, ReadyTimer, BM_SectionsBare, 3)
QX_BENCH_SIZED(SectionTimer, TimerBench, ReadyTimer, BM_SectionsBare, 16)
QX_BENCH_SIZED(SectionTimer, TimerBench, ReadyTimer, BM_SectionsBare, 256)
#undef QX_BENCH_SIZED

// ---------------------------------------------------------------------------
// Steady cycles through the task: no allocation, no lock, no message.
// ---------------------------------------------------------------------------
// `feed(rig, i)` writes the inputs of cycle i.
template <class M, class FeedFn>
bool CyclesAreClean(std::unique_ptr<ModuleRig<M>> rig, FeedFn feed, const char* what) {
    if (!rig) {
        std::printf("%s: set-up failed\n", what);
        return false;
    }
    qxbench::UsageMeter meter(rig->host);
    const size_t messages = rig->host.logger.Created().size();
    HRESULT worst = S_OK;
    meter.Start();
    for (uint64_t i = 1001; i <= 1000 + kSteadyCycles; ++i) {
        feed(*rig, i);
        rig->SetTime(TimeOf<M>(i));
        const HRESULT hr = rig->TaskCycle();
        if (hr != S_OK) worst = hr;
    }
    const qxbench::Usage usage = meter.Stop();
    qxbench::PrintUsage(what, kSteadyCycles, usage);
    const size_t created = rig->host.logger.Created().size() - messages;
    if (created) std::printf("%s: %zu messages created\n", what, created);
    if (worst != S_OK) std::printf("%s: a cycle answered 0x%08X\n", what, static_cast<unsigned>(worst));
    return usage.Clean() && created == 0 && worst == S_OK;
}

template <class M>
bool SteadyCyclesAreClean(const char* what) {
    return CyclesAreClean(ReadyRig<M>(), [](ModuleRig<M>& rig, uint64_t i) { Feed(rig, i); }, what);
}

template <class Bench, std::unique_ptr<Bench> (*Ready)()>
bool SizedSteadyCyclesAreClean(const char* what) {
    auto b = Ready();  // owns what must outlive the rig
    return CyclesAreClean(b ? std::move(b->rig) : nullptr, [&](auto& rig, uint64_t i) { b->Feed(rig, i); }, what);
}

void PrintSummary(const qxbench::Results& r) {
    qxbench::SummaryTable table("bench_counting", r);
    for (const char* module : {"EdgeCounter", "OnOff2Ch", "PieceCounter"}) {
        const std::string m = module;
        const double step = r.Ns(m + "/step"), frame = r.Ns(m + "/frame"), bare = r.Ns(m + "/bare");
        table.Row(m + " step", step, m == "OnOff2Ch" ? 3 : 1, bare, -1.0,
                  {qxbench::StepWithinKBare(step, frame, 4.0, bare)});
        table.Row(m + " frame", frame, m == "OnOff2Ch" ? 3 : 1, -1.0, -1.0, {});
    }
    // The baselines beside them: one link, or the three value links of the productivity modules.
    for (const auto& [module, links] :
         {std::pair<const char*, uint32_t>{"LogicCounter/2", 1}, {"LogicCounter/8", 1}, {"LogicCounter/64", 1},
          {"SectionTimer/3", 1}, {"SectionTimer/16", 1}, {"SectionTimer/256", 1}, {"WeekdayClock", 1},
          {"ProductivityInterval", 3}, {"ProductivityDiagnosis", 3}}) {
        const std::string m = module;
        const double step = r.Ns(m + "/step"), frame = r.Ns(m + "/frame"), bare = r.Ns(m + "/bare");
        table.Row(m + " step", step, links, bare, -1.0, {qxbench::StepWithinKBare(step, frame, 4.0, bare)});
        table.Row(m + " frame", frame, links, -1.0, -1.0, {});
    }
}


// ---------------------------------------------------------------------------
// Timing modules: the timing analysis, the timer in each mode and the 2Ch
// event timing analysis, each with a phase change every few cycles.
// ---------------------------------------------------------------------------
constexpr uint64_t kTimerPreset = 3;  // ns: Q rises and falls within the input's period

enum class TimingCase { kAnalysis, kOnDelay, kOffDelay, kPulse, kEvents2Ch };

template <TimingCase C>
using TimingModule = std::conditional_t<
    C == TimingCase::kAnalysis, CQxOrvTimingAnalysis_1Ch,
    std::conditional_t<C == TimingCase::kEvents2Ch, CQxOrvEventTimingAnalysis_2Ch, CQxOrvTimer_1Ch>>;

// One input: 4 cycles true, 4 false. Two inputs: the counters' ON and OFF edges.
template <TimingCase C>
void FeedTiming(ModuleRig<TimingModule<C>>& rig, uint64_t i) {
    if constexpr (C == TimingCase::kEvents2Ch)
        Feed(rig, i);
    else
        rig.SetValue(0, (i & 4) ? 2.0 : 0.0);
}

template <TimingCase C>
std::unique_ptr<ModuleRig<TimingModule<C>>> TimingRig() {
    auto rig = std::make_unique<ModuleRig<TimingModule<C>>>();
    if constexpr (std::is_same_v<TimingModule<C>, CQxOrvTimer_1Ch>) {
        const int16_t mode = C == TimingCase::kOnDelay ? 1 : C == TimingCase::kOffDelay ? 2 : 3;
        rig->ok = rig->ok && rig->Set(kParaTimerMode, mode) && rig->Set(kParaTimerPreset, kTimerPreset);
    }
    if (!rig->Start()) return nullptr;
    for (uint64_t i = 1; i <= 1000; ++i) {
        FeedTiming<C>(*rig, i);
        rig->SetTime(i);
        if (rig->DirectCycle() != S_OK) return nullptr;
    }
    return rig;
}

template <TimingCase C, bool kStep>
void BM_TimingCycle(benchmark::State& state) {
    auto rig = TimingRig<C>();
    if (!rig) return state.SkipWithError("set-up failed");
    uint64_t i = 1000;
    for (auto _ : state) {
        ++i;
        FeedTiming<C>(*rig, i);
        rig->SetTime(kStep ? i : 1000);
        benchmark::DoNotOptimize(rig->DirectCycle());
    }
}

struct BareTiming {
    uint8_t state = 0;
    uint64_t onStart = 0, offStart = 0, totalOn = 0, totalOff = 0, onCount = 0, outOn = 0, outOff = 0;
    int64_t current = 0;
    void Step(double v, uint64_t t) {
        const bool on = v >= 1.0;
        if (on && !state) {
            totalOff += t - offStart;
            ++onCount;
            state = 1;
            onStart = t;
            current = 0;
        } else if (!on && state) {
            totalOn += t - onStart;
            state = 0;
            offStart = t;
            current = 0;
        } else {
            current = static_cast<int64_t>(t - (state ? onStart : offStart));
        }
        outOn = totalOn + (state ? current : 0);
        outOff = totalOff + (state ? 0 : current);
    }
};

template <int kMode>
struct BareTimer {
    uint64_t start = 0;
    int64_t elapsed = 0;
    uint8_t last = 0, q = 0;
    int64_t Since(uint64_t t) const { return t > start ? static_cast<int64_t>(t - start) : 0; }
    void Step(double v, uint64_t t) {
        const bool in = v > 0.0;
        const int64_t preset = kTimerPreset;
        if constexpr (kMode == 1) {
            if (!in) {
                q = 0;
                elapsed = 0;
            } else {
                if (!last) start = t;
                if (!q) elapsed = Since(t);
                q = elapsed >= preset;
            }
        } else if constexpr (kMode == 2) {
            if (in) {
                q = 1;
                elapsed = 0;
            } else {
                if (last) start = t;
                if (q) {
                    elapsed = Since(t);
                    if (elapsed >= preset) q = 0;
                }
            }
        } else {
            if (in && !last && !q) {
                start = t;
                q = 1;
            }
            if (q) {
                elapsed = Since(t);
                if (elapsed >= preset) q = 0;
            }
        }
        last = in;
    }
};

// Two edges and, at each phase end, minimum, maximum, mean and total.
struct BareEvents {
    double previous1 = 0.0, previous2 = 0.0;
    uint8_t state = 0, idle = 1;
    uint64_t onStart = 0, offStart = 0, onCount = 0, offCount = 0, totals[2] = {}, means[2] = {}, at[2][2] = {};
    int64_t current = 0, minimum[2] = {}, maximum[2] = {};
    void End(int k, int64_t d, uint64_t s, uint64_t count) {
        totals[k] += static_cast<uint64_t>(d);
        if (d <= minimum[k] || minimum[k] == 0) {
            minimum[k] = d;
            at[k][0] = s;
        }
        if (d >= maximum[k]) {
            maximum[k] = d;
            at[k][1] = s;
        }
        means[k] = totals[k] / count;
    }
    void Step(double v1, double v2, uint64_t t) {
        const bool on = v1 >= 1.0 && 1.0 > previous1, off = v2 >= 1.0 && 1.0 > previous2;
        if (!state || idle) {
            current = idle ? 0 : static_cast<int64_t>(t - offStart);
            if (on && !off) {
                onStart = t;
                ++onCount;
                idle = 0;
                state = 1;
                if (offStart) End(0, static_cast<int64_t>(onStart - offStart), offStart, offCount);
            }
        }
        if (state || idle) {
            current = idle ? 0 : static_cast<int64_t>(t - onStart);
            if (off) {
                offStart = t;
                ++offCount;
                idle = 0;
                state = 0;
                if (onStart) End(1, static_cast<int64_t>(offStart - onStart), onStart, onCount);
            }
        }
        previous1 = v1;
        previous2 = v2;
    }
};

template <class Bare, TimingCase C>
void BM_TimingBare(benchmark::State& state) {
    Bare bare;
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        if constexpr (C == TimingCase::kEvents2Ch)
            bare.Step((i & 3) == 1 ? 2.0 : 0.0, (i & 3) == 3 ? 2.0 : 0.0, i);
        else
            bare.Step((i & 4) ? 2.0 : 0.0, i);
        benchmark::DoNotOptimize(bare);
        benchmark::ClobberMemory();
    }
}

#define QX_TIMING_BENCH(C, Bare, name)                                                \
    BENCHMARK_TEMPLATE(BM_TimingCycle, TimingCase::C, true)->Name(name "/step");    \
    BENCHMARK_TEMPLATE(BM_TimingCycle, TimingCase::C, false)->Name(name "/frame");  \
    BENCHMARK_TEMPLATE(BM_TimingBare, Bare, TimingCase::C)->Name(name "/bare");

QX_TIMING_BENCH(kAnalysis, BareTiming, "TimingAnalysis")
QX_TIMING_BENCH(kOnDelay, BareTimer<1>, "TimerOnDelay")
QX_TIMING_BENCH(kOffDelay, BareTimer<2>, "TimerOffDelay")
QX_TIMING_BENCH(kPulse, BareTimer<3>, "TimerPulse")
QX_TIMING_BENCH(kEvents2Ch, BareEvents, "EventTiming2Ch")

struct TimingCaseName {
    const char* bench;
    const char* what;
};
constexpr TimingCaseName kTimingCases[] = {{"TimingAnalysis", "timing analysis"},
                                           {"TimerOnDelay", "timer, on-delay"},
                                           {"TimerOffDelay", "timer, off-delay"},
                                           {"TimerPulse", "timer, pulse"},
                                           {"EventTiming2Ch", "event timing analysis, 2 ch"}};

template <TimingCase C>
bool TimingCyclesAreClean() {
    return CyclesAreClean(
        TimingRig<C>(), [](ModuleRig<TimingModule<C>>& rig, uint64_t i) { FeedTiming<C>(rig, i); },
        kTimingCases[static_cast<int>(C)].what);
}

bool TimingModulesAreClean() {
    bool clean = TimingCyclesAreClean<TimingCase::kAnalysis>();
    clean = TimingCyclesAreClean<TimingCase::kOnDelay>() && clean;
    clean = TimingCyclesAreClean<TimingCase::kOffDelay>() && clean;
    clean = TimingCyclesAreClean<TimingCase::kPulse>() && clean;
    return TimingCyclesAreClean<TimingCase::kEvents2Ch>() && clean;
}

void PrintTimingSummary(const qxbench::Results& r) {
    qxbench::SummaryTable table("bench_counting (timing modules)", r);
    for (const TimingCaseName& c : kTimingCases) {
        const std::string m = c.bench;
        const uint32_t links = m == "EventTiming2Ch" ? 3 : 1;
        const double step = r.Ns(m + "/step"), frame = r.Ns(m + "/frame"), bare = r.Ns(m + "/bare");
        table.Row(m + " step", step, links, bare, -1.0, {qxbench::StepWithinKBare(step, frame, 4.0, bare)});
        table.Row(m + " frame", frame, links, -1.0, -1.0, {});
    }
}
}  // namespace

int main(int argc, char** argv) {
    if (!qxbench::MeterSeesAllocationsAndLocks()) {
        std::printf("FAILED: the usage meter does not count\n");
        return 1;
    }
    bool clean = SteadyCyclesAreClean<CQxOrvEdgeCounter_1Ch>("edge counter");
    clean = SteadyCyclesAreClean<CQxOrvEdgeCounterOnOff_2Ch>("ON/OFF edge counter, 2 ch") && clean;
    clean = SteadyCyclesAreClean<CQxOrvContinuousPieceCounter_1Ch>("continuous piece counter") && clean;
    clean = TimingModulesAreClean() && clean;
    clean = SizedSteadyCyclesAreClean<LogicBench<64>, ReadyLogic<64>>("logic operation counter, 64 inputs") && clean;
    clean = SizedSteadyCyclesAreClean<TimerBench<256>, ReadyTimer<256>>("section timer, 256 sections") && clean;
    clean = SteadyCyclesAreClean<CQxOrvTimeClock_1Ch>("weekday time clock") && clean;
    clean = SteadyCyclesAreClean<CQxOrvProductivityInterval_1Ch>("productivity interval") && clean;
    clean = SteadyCyclesAreClean<CQxOrvProductivityDiagnosis_3Ch>("productivity diagnosis") && clean;

    benchmark::Initialize(&argc, argv);
    qxbench::RegisterBaselines();
    qxbench::Results results;
    benchmark::RunSpecifiedBenchmarks(&results);
    benchmark::Shutdown();
    if (!results.Empty()) {
        PrintSummary(results);
        PrintTimingSummary(results);
    }
    if (!clean) std::printf("FAILED: steady cycles allocated, locked, created a message or failed\n");
    return clean ? 0 : 1;
}
