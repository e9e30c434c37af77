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

// Pairs each module case with a bare struct that repeats the step's arithmetic on the same inputs,
// computed from the cycle index i. A case supplies its Module, a Setup that returns false when a
// parameter is refused, a Feed that writes the inputs and, for some, a Time that stretches the
// clock. A static initializer registers each case with its bare loop before main runs. The steady
// check then drives the same cases, and the summary finds its rows by the names given at
// registration, so the two name lists must agree.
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

// Each case below is a module with its parameters and the inputs of cycle i
// (qxbench::CaseRig). With one input an edge comes every other cycle; with two
// the ON edges on input 1 and the OFF edges on input 2 take turns.
double Level(uint64_t i) { return (i & 1) ? 2.0 : 0.0; }
// ON is high in cycles 1, 5, 9 and OFF in cycles 3, 7, 11. In the even cycles both are 0, so each
// input is back below the threshold before its next edge, and an ON phase and an OFF phase each
// last two cycles.
double OnLevel(uint64_t i) { return (i & 3) == 1 ? 2.0 : 0.0; }
double OffLevel(uint64_t i) { return (i & 3) == 3 ? 2.0 : 0.0; }

// For cases whose module runs without parameters. The calls are static, not virtual: a derived
// case that declares its own Setup, as TimerModeCase does, simply hides this one.
template <class M>
struct Defaults {
    using Module = M;
    static bool Setup(ModuleRig<M>&) { return true; }
};

struct EdgeCase : Defaults<CQxOrvEdgeCounter_1Ch> {
    static void Feed(ModuleRig<Module>& rig, uint64_t i) { rig.SetValue(0, Level(i)); }
};
// Serves both two-input modules, the ON/OFF edge counter and the event timing analysis, so their
// timings rest on the same edge pattern.
template <class M>
struct OnOffFeed : Defaults<M> {
    static void Feed(ModuleRig<M>& rig, uint64_t i) {
        rig.SetValue(0, OnLevel(i));
        rig.SetValue(1, OffLevel(i));
    }
};
using OnOffCase = OnOffFeed<CQxOrvEdgeCounterOnOff_2Ch>;
// A short interval.
struct PieceCase {
    using Module = CQxOrvContinuousPieceCounter_1Ch;
    static bool Setup(ModuleRig<Module>& rig) { return rig.Set(kParaIntervalLength, kPieceLength); }
    static void Feed(ModuleRig<Module>& rig, uint64_t i) { rig.SetValue(0, Level(i)); }
};
// Time only, Saturday 22 h to Sunday 6 h.
struct ClockCase {
    using Module = CQxOrvTimeClock_1Ch;
    static bool Setup(ModuleRig<Module>& rig) {
        // The times are 79,200 s and 21,600 s after midnight. Switch-off lies below switch-on, so
        // the on phase runs past midnight into the next day. Mask 64 is bit 6 alone, the day index
        // that BareClock also treats as its on day.
        return rig.Set(kParaSwitchOnTime, uint64_t{79'200'000'000'000}) &&
               rig.Set(kParaSwitchOffTime, uint64_t{21'600'000'000'000}) && rig.Set(kParaDayMask, uint16_t{64});
    }
    // Nothing to write: the clock's result depends on the time alone, which Time supplies.
    static void Feed(ModuleRig<Module>&, uint64_t) {}
    // 10^6 steady cycles reach 2.5 x 10^18 ns, which fits in 64 bits even when signed. A larger
    // step or more cycles has to keep that product in range.
    static uint64_t Time(uint64_t i) { return i * kTimeStep; }
};
struct IntervalCase : Defaults<CQxOrvProductivityInterval_1Ch> {
    static void Feed(ModuleRig<Module>& rig, uint64_t i) {
        rig.SetValue(0, Level(i));
        // The window bounds are int64 nanoseconds, so they go in directly at byte offsets 8 and 16
        // instead of as doubles. They are rewritten every cycle although they stay the same.
        rig.producer.Write(0, 8, kWindowStart);
        rig.producer.Write(0, 16, kWindowEnd);
    }
    static uint64_t Time(uint64_t i) { return i * kTimeStep; }
};
// 10 ns per piece; running but one cycle in 50, a piece starts and ends every four cycles.
struct DiagnosisCase {
    using Module = CQxOrvProductivityDiagnosis_3Ch;
    // Cycle 0 and every 50th after it are stopped, so each running phase covers 49 cycles: 1 to
    // 49, 51 to 99 and so on. Starting with a stopped cycle means the first phase begins with a
    // visible change.
    static double Running(uint64_t i) { return i % 50 ? 1.0 : 0.0; }
    static double Piece(uint64_t i) { return (i & 3) == 1 ? 1.0 : 0.0; }
    static bool Setup(ModuleRig<Module>& rig) { return rig.Set(kParaReferenceInterval, uint64_t{10}); }
    static void Feed(ModuleRig<Module>& rig, uint64_t i) {
        rig.SetValue(0, Running(i));
        rig.SetValue(1, Piece(i));
        rig.SetValue(2, Piece(i));
    }
};

// ---------------------------------------------------------------------------
// Bare loops: the steps' arithmetic written out, their state in memory as a
// module's is.
// ---------------------------------------------------------------------------
struct BareEdge {
    double previous = 0.0;
    uint64_t count = 0, lastEdge = 0;
    bool Step(double v, uint64_t t) {
        // Only the step from below 1.0 to 1.0 or more is an edge; a level that stays high counts
        // once. previous starts at 0, so a high first value is an edge. A NaN fails both
        // comparisons, so neither the NaN cycle nor a high value right after it counts.
        const bool edge = v >= 1.0 && 1.0 > previous;
        if (edge) {
            ++count;
            lastEdge = t;
        }
        previous = v;
        return edge;
    }
};

// Counts ON and OFF edges only in turn: a second ON without an OFF between them is ignored. While
// first is set, either kind may open the sequence.
struct BareOnOff {
    BareEdge on, off;
    uint8_t state = 0, first = 1;
    uint64_t onCount = 0, offCount = 0, lastEdge = 0;
    void Step(double v1, double v2, uint64_t t) {
        // Both edge detectors must run every cycle, even when the edge will be ignored, because
        // each keeps its own previous value.
        const bool isOn = on.Step(v1, t), isOff = off.Step(v2, t);
        // When both edges fall in one cycle the ON edge is dropped, so at most one of the two
        // branches runs per step.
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

// Counts edges per interval of kPieceLength and keeps the last, smallest and largest count. With
// an edge in each odd cycle, the interval from 0 to 100 closes at cycle 100 with 50 pieces, and so
// does each one after it.
struct BarePiece {
    BareEdge edge;
    uint64_t start = 0, elapsed = 0, running = 0, last = 0, closed = 0, minimum = 0, maximum = 0;
    bool held = false;
    void Step(double v, uint64_t t) {
        // The edge is added before the interval test, so a piece arriving in the closing cycle
        // belongs to the interval that closes.
        if (edge.Step(v, t)) ++running;
        elapsed = t > start ? t - start : 0;
        // The first comparison keeps the unsigned difference from wrapping when the time lies
        // before start.
        if (t >= start && t - start >= kPieceLength) {
            // held tells a real minimum from the initial 0; without it the minimum would stay 0
            // for good.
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
    // The index serves twice, as the phase of the input and as the time in ns, so one cycle is one
    // nanosecond here.
    qxbench::BareCycles(state, bare, [](BareEdge& b, uint64_t i) { b.Step(Level(i), i); });
}

void BM_OnOffBare(benchmark::State& state) {
    BareOnOff bare;
    qxbench::BareCycles(state, bare, [](BareOnOff& b, uint64_t i) { b.Step(OnLevel(i), OffLevel(i), i); });
}

void BM_PieceBare(benchmark::State& state) {
    BarePiece bare;
    qxbench::BareCycles(state, bare, [](BarePiece& b, uint64_t i) { b.Step(Level(i), i); });
}


// Weekday clock, Saturday 22 h to Sunday 6 h, with its days to the next on
// and free day per weekday.
struct BareClock {
    static constexpr uint64_t kDay = 86'400'000'000'000, kOn = 79'200'000'000'000, kOff = 21'600'000'000'000;
    // kFollowing marks the day after an on day: 64 shifted left by one is 128, bit 7, which wraps
    // to day 0, hence 128 + 1 = 129. The weekday stays within 0 to 6, so bit 0 is the one that
    // gets read. Changing kMask means changing this too.
    static constexpr uint16_t kMask = 64, kFollowing = 129;
    uint8_t nextOn[7], state = 0;
    uint64_t toNext = 0;
    BareClock() {
        // Counting k down from 7 lets the nearest on day write last. With only day 6 on, nextOn[5]
        // becomes 1, nextOn[0] becomes 6 and nextOn[6] becomes 7, a full week. An empty mask would
        // leave the array unset.
        for (uint32_t w = 0; w < 7; ++w)
            for (uint8_t k = 7; k >= 1; --k)
                if (kMask >> ((w + k) % 7) & 1) nextOn[w] = k;
    }
    void Step(uint64_t timestamp) {
        const uint64_t t = timestamp % kDay;
        // Day 0 of the time scale gets index 6, the Saturday; day 1 gives (1 + 6) % 7 = 0, the
        // Sunday.
        const uint32_t w = static_cast<uint32_t>((timestamp / kDay + 6) % 7);
        const bool onDay = kMask >> w & 1;
        // On either in the early part of the day after an on day, or in the late part of the on
        // day itself.
        state = ((kFollowing >> w & 1) && t < kOff) || (onDay && t >= kOn);
        // On Saturday at 23 h the next switch is 24 - 23 + 6 = 7 h away; on Sunday at 5 h it is 1
        // h. When off on Friday at 20 h, nextOn is 1 and the result is 24 - 20 + 22 = 26 h. An on
        // day that is still off has t below kOn, so the unsigned subtraction cannot wrap.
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
        // The window is half open: a cycle exactly at the start is inside, one exactly at the end
        // is already outside.
        const bool in = s <= tod && tod < e;
        elapsed = remaining = 0;
        if (in) {
            elapsed = tod - s;
            remaining = length - elapsed;
            // Entering the window starts a fresh count. lastTime goes back to 0, which means "no
            // piece yet", so the first piece gets duration 0 instead of one that reaches back into
            // the previous window.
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
            // Extrapolates the pace so far to the whole window. Two hours into the 8 h window with
            // 3 pieces this gives 8 / 2 x 3 / 100 x 100 = 12 percent. In the window's very first
            // instant elapsed is 0 and the result is 0 instead of a division by zero.
            projected = elapsed > 0 ? double(length) / double(elapsed) * (double(count) / kTarget) * 100.0 : 0.0;
            // Extrapolates from the last piece's duration instead. With 21,600 s left and a last
            // piece of 5,000 s, the integer division lets 4 more whole pieces fit; with 3 already
            // made the result is 7 percent. Until a duration is known it falls back to projected.
            byLast = count && lastDuration > 0 ? (double(remaining / lastDuration) + double(count)) / kTarget * 100.0
                                               : projected;
        } else {
            // wasIn limits this to the first cycle after the window, so the final percentage is
            // taken once and then held.
            if (wasIn && valid) window = double(count) / kTarget * 100.0;
            valid = false;
            // The projections survive until the next entry, so a nonzero one shows that a window
            // with pieces has passed and elapsed reports its full length. Otherwise it reports 0.
            elapsed = projected != 0.0 || byLast != 0.0 ? length : 0;
        }
        wasIn = in;
        // Updated outside the window too, so an input that is already high on entry does not count
        // as a new edge.
        previous = v;
    }
};

// Productivity diagnosis with the default conditions, 10 ns per piece.
struct BareDiagnosis {
    static constexpr uint64_t kTarget = 10;
    uint64_t phaseStart = 0, pieceStart = 0, count = 0, duration = 0;
    bool active = false, havePrevious = false, wasRunning = false;
    double previous2 = 0.0, previous3 = 0.0, phase = 0.0, last = 0.0, current = 0.0;
    // Called only while a piece is active. A piece becomes active after this call within a step,
    // so with a growing time t lies beyond pieceStart here and the division has a nonzero divisor.
    void EndPiece(bool ends, uint64_t t) {
        if (!ends) return;
        ++count;
        active = false;
        last = double(kTarget) / double(t - pieceStart) * 100.0;
    }
    void Step(double v1, double v2, double v3, uint64_t t) {
        // A piece ends either when input 3 falls or when the next piece starts. With the feed used
        // here, a piece that starts in cycle 5 ends in cycle 6.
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
            // A separate test, not an else: when a start edge has just ended one piece, active is
            // clear again and the same edge opens the next piece in the same cycle. havePrevious
            // keeps the very first step from taking a high input for an edge.
            if (!active && havePrevious && startEdge) {
                active = true;
                pieceStart = t;
                // Pieces that should be done by now. At cycle 5, with the phase started at 1 and
                // one piece finished, x is 4 / 10 = 0.4 and current becomes 1 / 0.4 x 100 = 250
                // percent.
                const double x = double(t - phaseStart) / kTarget;
                current = x > 0.0 ? double(count) / x * 100.0 : 0.0;
            }
            wasRunning = true;
            duration = t - phaseStart;
        } else {
            if (wasRunning) {
                if (active) EndPiece(ends, t);
                const uint64_t e = t - phaseStart;
                // A phase shorter than one piece time uses the real quotient, because the integer
                // one would be 0 and divide by zero. Longer phases count whole piece times: cycles
                // 1 to 50 give 13 pieces in 49 ns, 49 / 10 = 4, so 325 percent.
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
    qxbench::BareCycles(state, bare, [](BareClock& b, uint64_t i) { b.Step(i * kTimeStep); });
}

void BM_IntervalBare(benchmark::State& state) {
    BareInterval bare;
    qxbench::BareCycles(state, bare, [](BareInterval& b, uint64_t i) {
        b.Step(Level(i), kWindowStart, kWindowEnd, i * kTimeStep);
    });
}

void BM_DiagnosisBare(benchmark::State& state) {
    BareDiagnosis bare;
    qxbench::BareCycles(state, bare, [](BareDiagnosis& b, uint64_t i) {
        const double piece = DiagnosisCase::Piece(i);
        b.Step(DiagnosisCase::Running(i), piece, piece, i);
    });
}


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

template <uint32_t N>
struct LogicCase {
    using Module = Logic;
    qxtest::Producer values{std::vector<uint32_t>{N * 8}};  // outlives the rig's module
    // Not static like the other cases' Setup, because it registers this object's own producer with
    // the server.
    bool Setup(ModuleRig<Logic>& r) {
        if (!r.com) return false;
        r.host.server.AddObject(kValueProducerId, static_cast<IQxComObject*>(&values));
        std::string doc = "<DynamicDataPointers><Inputs>";
        // Input i reads the 8 bytes at offset 8 x i of the producer. The offset is printed in
        // decimal: input index 3 gets 0x80000018, written as 2147483672.
        for (uint32_t i = 0; i < N; ++i)
            doc += "<Input><IdxGrp>" + std::to_string(kValueProducerId) + "</IdxGrp><IdxOffs>" +
                   std::to_string(0x80000000u + 8 * i) + "</IdxOffs></Input>";
        doc += "</Inputs></DynamicDataPointers>";
        std::array<uint16_t, N> types;
        types.fill(kTypeFloat64);
        // Pairs of area number and size in bytes. Area 2 holds 8 bytes per input, so its size has
        // to follow N.
        const std::array<uint32_t, 6> areas = {0, 16, 1, 24, 2, N * 8};
        return r.Set(kParaLogicInputs, N) && r.Set(kParaTypeCode1, types) && r.Set(kParaAreaSizeList, areas) &&
               r.com->QxSetObjPara(kParaDynamicDataPointers, static_cast<uint32_t>(doc.size()), doc.data(), 0) == S_OK;
    }
    void Feed(ModuleRig<Logic>&, uint64_t i) { values.Write(0, 0, Level(i)); }
};

template <uint32_t N>
struct TimerCase {
    using Module = SecTimer;
    // 37 shares no factor with 5, 18 or 258, so N + 2 cycles visit each of the N + 2 bands once.
    // For N = 3 the values run -0.5, 1.5, 3.5, 0.5, 2.5. A new N should keep this property.
    static double Value(uint64_t i) { return static_cast<double>((i * 37) % (N + 2)) - 0.5; }
    static bool Setup(ModuleRig<SecTimer>& r) {
        std::array<double, N> limits;
        for (uint32_t i = 0; i < N; ++i) limits[i] = i + 1.0;
        // Area 3 takes N + 2 times: one per section, plus one for values below and one for values
        // above all sections.
        const std::array<uint32_t, 6> areas = {0, 24, 1, 8, 3, (N + 2) * 8};
        return r.Set(kParaSectionCount, N) && r.Set(kParaSectionLimits, limits) && r.Set(kParaAreaSizeList, areas);
    }
    static void Feed(ModuleRig<SecTimer>& r, uint64_t i) { r.SetValue(0, Value(i)); }
};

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
        // Runs over all inputs before anything is stored, so a single NaN leaves the states, the
        // count and last as they were.
        for (uint32_t k = 0; k < N; ++k)
            if (std::isnan(v[k])) return;
        bool any = false;
        for (uint32_t k = 0; k < N; ++k) {
            states[k] = v[k] >= thresholds[k];
            any = any || states[k];
        }
        // Only the change from false to true counts. With input 1 high in odd cycles, that is one
        // count every second cycle.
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
    qxbench::BareCycles(state, bare, [](BareLogic<N>& b, uint64_t i) {
        const double v = Level(i);
        std::memcpy(&b.raw[0], &v, 8);
        b.Step(i);
    });
}

template <uint32_t N>
struct BareSections {
    double borders[N + 1];
    uint64_t times[N + 2] = {}, area[N + 2] = {};
    uint64_t last = 0;
    uint32_t band = 0;
    BareSections() {
        // Borders 0 to N: the module's limits 1 to N with the lower border 0 in front.
        for (uint32_t k = 0; k <= N; ++k) borders[k] = k;
    }
    void Step(uint64_t raw, uint64_t t) {
        double v;
        std::memcpy(&v, &raw, 8);
        // Leaving before last is updated means the next valid value credits the whole gap to the
        // old band.
        if (std::isnan(v)) return;
        // The band is the number of borders not above v, so a value on a border belongs to the
        // band above it. With N = 3, -0.5 gives 0, 1.5 gives 2 and 3.5 gives 4.
        const uint32_t now = static_cast<uint32_t>(std::upper_bound(borders, borders + N + 1, v) - borders);
        // The elapsed time goes to the band of the previous cycle, so band may change only
        // afterwards. A last of 0 means no earlier cycle; as cycle 0 has time 0, the first credit
        // comes in cycle 2.
        if (last != 0 && last < t) times[band] += t - last;
        last = t;
        band = now;
        std::memcpy(area, times, sizeof times);
    }
};

template <uint32_t N>
void BM_SectionsBare(benchmark::State& state) {
    BareSections<N> bare;
    qxbench::BareCycles(state, bare, [](BareSections<N>& b, uint64_t i) {
        const double v = TimerCase<N>::Value(i);
        uint64_t raw;
        std::memcpy(&raw, &v, 8);
        b.Step(raw, i);
    });
}

// ---------------------------------------------------------------------------
// Timing modules: the timing analysis, the timer in each mode and the 2Ch
// event timing analysis, each with a phase change every few cycles.
// ---------------------------------------------------------------------------
constexpr uint64_t kTimerPreset = 3;  // ns: Q rises and falls within the input's period

// One input: 4 cycles true, 4 false.
double PhaseLevel(uint64_t i) { return (i & 4) ? 2.0 : 0.0; }

template <class M>
struct PhaseFeed : Defaults<M> {
    static void Feed(ModuleRig<M>& rig, uint64_t i) { rig.SetValue(0, PhaseLevel(i)); }
};
using TimingCase = PhaseFeed<CQxOrvTimingAnalysis_1Ch>;
// The counters' ON and OFF edges.
using EventsCase = OnOffFeed<CQxOrvEventTimingAnalysis_2Ch>;
template <int16_t kMode>  // 1 on-delay, 2 off-delay, 3 pulse
struct TimerModeCase : PhaseFeed<CQxOrvTimer_1Ch> {
    static bool Setup(ModuleRig<CQxOrvTimer_1Ch>& rig) {
        return rig.Set(kParaTimerMode, kMode) && rig.Set(kParaTimerPreset, kTimerPreset);
    }
};

// Adds up on and off time over alternating phases. The totals grow only when a phase ends; the
// outputs add the part of the phase still running.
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
        // A phase change sets current to 0, so the time just added to a total is not counted
        // twice. At cycle 6, with the input high since cycle 4, outOn is 0 + 2 and outOff is 4 +
        // 0, together the 6 ns elapsed.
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
        // On-delay: with the input high from cycle 4, elapsed reaches the preset of 3 at cycle 7
        // and q rises, then drops with the input at cycle 8. Once q is set, elapsed stands still.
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
            // Off-delay: q follows the input up at once. When the input falls at cycle 8 the time
            // starts, and q drops at cycle 11. The test of q stops the time from running on after
            // that.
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
            // Pulse: a rise at cycle 4 sets q until cycle 7, whatever the input does meanwhile. A
            // new pulse needs a fresh rise after q has dropped, so an input that stays high gives
            // just one.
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
    // Books a finished phase of length d that began at s; k is 0 for off phases and 1 for on
    // phases. A minimum of 0 means none yet, and on equal lengths the later phase's start is kept.
    // count must be at least 1, which the callers' tests for a nonzero start time ensure.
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
        // While idle both blocks are open, so either edge may come first. An ON edge taken here
        // also passes through the second block in the same cycle, which sets current to 0 for the
        // new phase.
        if (!state || idle) {
            current = idle ? 0 : static_cast<int64_t>(t - offStart);
            if (on && !off) {
                onStart = t;
                ++onCount;
                idle = 0;
                state = 1;
                // A start time of 0 means no off phase has begun, so the first ON edge books
                // nothing. With ON at 1, OFF at 3 and ON at 5, an on phase of 2 ns is booked at 3
                // and an off phase of 2 ns at 5.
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

template <class Bare>
void BM_TimingBare(benchmark::State& state) {
    Bare bare;
    qxbench::BareCycles(state, bare, [](Bare& b, uint64_t i) {
        // Only BareEvents has a Step with two values; the constexpr test drops the call that would
        // not compile for the other type.
        if constexpr (std::is_same_v<Bare, BareEvents>)
            b.Step(OnLevel(i), OffLevel(i), i);
        else
            b.Step(PhaseLevel(i), i);
    });
}

// In the order they run.
[[maybe_unused]] const bool kRegistered = [] {
    // Each line pairs a case with its bare loop by hand, so the sizes and modes in the template
    // arguments must match for the difference between them to mean anything.
    qxbench::CaseBenchmarks<EdgeCase>("EdgeCounter", BM_EdgeBare);
    qxbench::CaseBenchmarks<OnOffCase>("OnOff2Ch", BM_OnOffBare);
    qxbench::CaseBenchmarks<PieceCase>("PieceCounter", BM_PieceBare);
    qxbench::CaseBenchmarks<ClockCase>("WeekdayClock", BM_ClockBare);
    qxbench::CaseBenchmarks<IntervalCase>("ProductivityInterval", BM_IntervalBare);
    qxbench::CaseBenchmarks<DiagnosisCase>("ProductivityDiagnosis", BM_DiagnosisBare);
    qxbench::CaseBenchmarks<LogicCase<2>>("LogicCounter/2", BM_LogicBare<2>);
    qxbench::CaseBenchmarks<LogicCase<8>>("LogicCounter/8", BM_LogicBare<8>);
    qxbench::CaseBenchmarks<LogicCase<64>>("LogicCounter/64", BM_LogicBare<64>);
    qxbench::CaseBenchmarks<TimerCase<3>>("SectionTimer/3", BM_SectionsBare<3>);
    qxbench::CaseBenchmarks<TimerCase<16>>("SectionTimer/16", BM_SectionsBare<16>);
    qxbench::CaseBenchmarks<TimerCase<256>>("SectionTimer/256", BM_SectionsBare<256>);
    qxbench::CaseBenchmarks<TimingCase>("TimingAnalysis", BM_TimingBare<BareTiming>);
    qxbench::CaseBenchmarks<TimerModeCase<1>>("TimerOnDelay", BM_TimingBare<BareTimer<1>>);
    qxbench::CaseBenchmarks<TimerModeCase<2>>("TimerOffDelay", BM_TimingBare<BareTimer<2>>);
    qxbench::CaseBenchmarks<TimerModeCase<3>>("TimerPulse", BM_TimingBare<BareTimer<3>>);
    qxbench::CaseBenchmarks<EventsCase>("EventTiming2Ch", BM_TimingBare<BareEvents>);
    return true;
}();

// ---------------------------------------------------------------------------
// Steady cycles through the task: no allocation, no lock, no message.
// ---------------------------------------------------------------------------
bool SteadyCyclesAreClean() {
    using qxbench::CaseCyclesAreClean;
    bool clean = CaseCyclesAreClean<EdgeCase>("edge counter", kSteadyCycles);
    // The call stands left of && so that each case still runs and reports after an earlier one has
    // failed; the other way round, the first failure would skip the rest.
    clean = CaseCyclesAreClean<OnOffCase>("ON/OFF edge counter, 2 ch", kSteadyCycles) && clean;
    clean = CaseCyclesAreClean<PieceCase>("continuous piece counter", kSteadyCycles) && clean;
    clean = CaseCyclesAreClean<TimingCase>("timing analysis", kSteadyCycles) && clean;
    clean = CaseCyclesAreClean<TimerModeCase<1>>("timer, on-delay", kSteadyCycles) && clean;
    clean = CaseCyclesAreClean<TimerModeCase<2>>("timer, off-delay", kSteadyCycles) && clean;
    clean = CaseCyclesAreClean<TimerModeCase<3>>("timer, pulse", kSteadyCycles) && clean;
    clean = CaseCyclesAreClean<EventsCase>("event timing analysis, 2 ch", kSteadyCycles) && clean;
    // Of the sizes timed above, only the largest runs here, as it does the most work per cycle.
    clean = CaseCyclesAreClean<LogicCase<64>>("logic operation counter, 64 inputs", kSteadyCycles) && clean;
    clean = CaseCyclesAreClean<TimerCase<256>>("section timer, 256 sections", kSteadyCycles) && clean;
    clean = CaseCyclesAreClean<ClockCase>("weekday time clock", kSteadyCycles) && clean;
    clean = CaseCyclesAreClean<IntervalCase>("productivity interval", kSteadyCycles) && clean;
    return CaseCyclesAreClean<DiagnosisCase>("productivity diagnosis", kSteadyCycles) && clean;
}

// The baselines beside each module: one link, or the three value links of the
// ON/OFF pairs and the productivity modules.
void PrintSummary(const qxbench::Results& r) {
    {
        // The inner block ends this table's lifetime before the one for the timing modules is
        // created.
        qxbench::CycleTable table("bench_counting", r);
        for (const auto& [module, links] :
             {std::pair<const char*, uint32_t>{"EdgeCounter", 1}, {"OnOff2Ch", 3}, {"PieceCounter", 1},
              {"LogicCounter/2", 1}, {"LogicCounter/8", 1}, {"LogicCounter/64", 1}, {"SectionTimer/3", 1},
              {"SectionTimer/16", 1}, {"SectionTimer/256", 1}, {"WeekdayClock", 1}, {"ProductivityInterval", 3},
              {"ProductivityDiagnosis", 3}})
            qxbench::StepRows(table, r, module, links, 4.0);
    }
    qxbench::CycleTable table("bench_counting (timing modules)", r);
    for (const char* module : {"TimingAnalysis", "TimerOnDelay", "TimerOffDelay", "TimerPulse"})
        qxbench::StepRows(table, r, module, 1, 4.0);
    qxbench::StepRows(table, r, "EventTiming2Ch", 3, 4.0);
}

}  // namespace

int main(int argc, char** argv) {
    return qxbench::RunProgram(
        argc, argv, {.steady = SteadyCyclesAreClean, .summary = PrintSummary, .failure = qxbench::kCaseFailure});
}
