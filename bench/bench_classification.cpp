// Cost of the classification modules per cycle. Each module runs in cyclic
// mode on the test host's task with its inputs on a producer; "step" cycles
// give it a growing time (its step runs), "frame" cycles repeat the time (the
// frame's road alone, the conversion included). A module's step cost is the
// difference, set against a bare loop of the same conversion and test. Before
// the timings, 10^6 steady cycles of each module run under the usage meter;
// the program exits with 1 when any of them allocated, took a lock, created a
// message or failed.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench/benchsupport.h"
#include "qxorvantakernel/classification/orvdetectstringchange.h"
#include "qxorvantakernel/classification/orvnumericalcompare.h"
#include "qxorvantakernel/classification/orvstringcomparemodule.h"
#include "qxorvantakernel/classification/orvbandwidthclassifier.h"
#include "qxorvantakernel/classification/orvintervalpiececounter.h"
#include "qxorvantakernel/classification/orvmovingintervalcounter.h"
#include "qxorvantakernel/classification/orvthresholdclassifier.h"
#include "qxorvantakernel/classification/orvthresholdstringclassifier.h"
#include "qxorvantakernel/classification/orvxygatemonitor.h"
#include "qxorvantakernel/classification/orvxyshapemonitor.h"

QX_BENCH_COUNTING_HEAP()

namespace {

using namespace QxOrvantaKernelQxCom;
using qxbench::ModuleRig;
using Gate = CQxOrvXyGateMonitor_2Ch;
using Circle = CQxOrvXyShapeMonitor_Circle_2Ch;
using Rect = CQxOrvXyShapeMonitor_Rectangle_2Ch;
using Tri = CQxOrvXyShapeMonitor_Triangle_2Ch;
using Threshold = CQxOrvThresholdClassifier_1Ch;
using Band1 = CQxOrvBandwidthClassifier_1Ch;
using Band3 = CQxOrvBandwidthClassifier_3Ch;
using TextClass = CQxOrvThresholdStringClassifier_1Ch;
using Piece = CQxOrvIntervalPieceCounter_1Ch;
using MovingCounter = CQxOrvMovingIntervalCounter_1Ch;
using Num1 = CQxOrvNumericalCompare_1Ch;
using Num2 = CQxOrvNumericalCompare_2Ch;
using Str1 = CQxOrvStringCompare_1Ch;
using Change = CQxOrvDetectStringChange_1Ch;

constexpr uint64_t kSteadyCycles = 1'000'000;

// ---------------------------------------------------------------------------
// XY monitors. The point alternates between two positions: a gate crossing
// (or a figure entry) every other sample, since a crossing has a direction.
// ---------------------------------------------------------------------------
struct Vertical {};  // gate (0,0) to (0,10): the point goes (1,5), (-1,5)
struct Sloped {};    // gate (0,0) to (2,2): the point goes (2,1), (0,1)

template <class M, class Variant>
struct XyCase;
template <class V>
struct XyCase<CQxOrvXyGateMonitor_2Ch, V> {
    static constexpr bool kSloped = std::is_same_v<V, Sloped>;
    static bool Setup(ModuleRig<CQxOrvXyGateMonitor_2Ch>& rig) {
        return rig.Set<uint16_t>(kParaGateMode, 5) && rig.Set(kParaFigure1, 0.0) && rig.Set(kParaFigure1 + 1, 0.0) &&
               rig.Set(kParaFigure1 + 2, kSloped ? 2.0 : 0.0) && rig.Set(kParaFigure1 + 3, kSloped ? 2.0 : 10.0);
    }
    static void Feed(ModuleRig<CQxOrvXyGateMonitor_2Ch>& rig, uint64_t i) {
        rig.SetFlag(0, 1);
        if (kSloped) {
            rig.SetValue(0, (i & 1) ? 2.0 : 0.0);
            rig.SetValue(1, 1.0);
        } else {
            rig.SetValue(0, (i & 1) ? 1.0 : -1.0);
            rig.SetValue(1, 5.0);
        }
    }
};
template <class Shape>
struct XyShapeCase {
    static bool Setup(ModuleRig<Shape>&) { return true; }  // the default figures
    // Inside every other sample for each default figure: (0,0)-(2,2)-(3,3) triangle,
    // unit circle at 0, 2x2 rectangle at 0.
    static void Feed(ModuleRig<Shape>& rig, uint64_t i) {
        const bool in = i & 1;
        if constexpr (std::is_same_v<Shape, CQxOrvXyShapeMonitor_Triangle_2Ch>) {
            rig.SetValue(0, 2.0);
            rig.SetValue(1, in ? 2.0 : 2.5);
        } else {
            rig.SetValue(0, in ? 0.5 : 5.0);
            rig.SetValue(1, 0.5);
        }
    }
};
template <class V>
struct XyCase<CQxOrvXyShapeMonitor_Circle_2Ch, V> : XyShapeCase<CQxOrvXyShapeMonitor_Circle_2Ch> {};
template <class V>
struct XyCase<CQxOrvXyShapeMonitor_Rectangle_2Ch, V> : XyShapeCase<CQxOrvXyShapeMonitor_Rectangle_2Ch> {};
template <class V>
struct XyCase<CQxOrvXyShapeMonitor_Triangle_2Ch, V> : XyShapeCase<CQxOrvXyShapeMonitor_Triangle_2Ch> {};

// A case of the step-against-frame rig: the module and its XyCase.
template <class M, class V>
struct Case : XyCase<M, V> {
    using Module = M;
};

// The cases in the order they run: each with the k of its "step <= k B" and
// its steady cycles under the meter.
struct Registered {
    const char* name;
    double k;
    const char* what;
    bool (*clean)(const char*, uint64_t);
};
std::vector<Registered> g_cases;

template <class M, class V>
void Register(const char* name, void (*bare)(benchmark::State&), const char* what, double k = 4.0) {
    qxbench::CaseBenchmarks<Case<M, V>>(name, bare);
    g_cases.push_back({name, k, what, qxbench::CaseCyclesAreClean<Case<M, V>>});
}

// Bare loops: the raw inputs converted as f64 and the same test written out,
// the state in memory as a module's is.
struct BareInputs {
    uint64_t raw[2];
    void Set(double x, double y) {
        std::memcpy(&raw[0], &x, 8);
        std::memcpy(&raw[1], &y, 8);
    }
    double X() const { return ConvertCyclicValue(&raw[0], kTypeFloat64, 0); }
    double Y() const { return ConvertCyclicValue(&raw[1], kTypeFloat64, 0); }
};

struct BareGate {
    double px = 0, py = 0, lastX = 0, lastY = 0;
    uint64_t gates = 0, projections = 0, last = 0;
    uint16_t state = 0;
    bool sloped = false;
    void Step(double x, double y, uint64_t t) {
        bool crossing;
        double h, low, high;
        if (!sloped) {
            crossing = px > 0 && x <= 0;
            h = y == py ? y : y - x / ((x - px) / (y - py));
            low = 0, high = 10;
        } else {
            const double m = 1.0, k = (y - py) / (x - px);
            h = y == py ? y / m : (py - px * k) / (m - k);
            crossing = x <= h && h < px;
            low = 0, high = 2;
        }
        if (crossing) {
            const bool in = low <= h && h <= high;
            gates += in;
            projections += !in;
            state = 1;
            lastX = x, lastY = y, last = t;
        }
        px = x, py = y;
    }
};

template <class V>
void BM_GateBare(benchmark::State& state) {
    BareInputs in;
    BareGate bare;
    bare.sloped = std::is_same_v<V, Sloped>;
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        if (bare.sloped)
            in.Set((i & 1) ? 2.0 : 0.0, 1.0);
        else
            in.Set((i & 1) ? 1.0 : -1.0, 5.0);
        benchmark::DoNotOptimize(in);
        bare.Step(in.X(), in.Y(), i);
        benchmark::DoNotOptimize(bare);
        benchmark::ClobberMemory();
    }
}

template <class Shape>
void BM_ShapeBare(benchmark::State& state) {
    BareInputs in;
    uint64_t count = 0, last = 0;
    uint8_t previousInside = 0;
    double previous[2] = {0, 0};
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        const bool odd = i & 1;
        if constexpr (std::is_same_v<Shape, CQxOrvXyShapeMonitor_Triangle_2Ch>)
            in.Set(2.0, odd ? 2.0 : 2.5);
        else
            in.Set(odd ? 0.5 : 5.0, 0.5);
        benchmark::DoNotOptimize(in);
        const double x = in.X(), y = in.Y();
        bool inside, wasOutside = !previousInside;
        if constexpr (std::is_same_v<Shape, CQxOrvXyShapeMonitor_Circle_2Ch>) {
            inside = 1.0 >= std::sqrt(y * y + x * x);
            wasOutside = std::sqrt(previous[1] * previous[1] + previous[0] * previous[0]) > 1.0;
            previous[0] = x, previous[1] = y;
        } else if constexpr (std::is_same_v<Shape, CQxOrvXyShapeMonitor_Rectangle_2Ch>) {
            inside = x >= 0 && 2.0 >= x && y >= 0 && 2.0 >= y;
        } else {
            // Edges of (1,1), (2,2), (3,3): all three on y = x, signs clear.
            const double e1 = 1 * y + -1 * x + 0, e2 = 1 * y + -1 * x + 0, e3 = -2 * y + 2 * x + 0;
            inside = !(e1 > 0) && !(e2 > 0) && !(e3 > 0);
        }
        if (inside && wasOutside) ++count, last = i;
        previousInside = inside;
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(last);
        benchmark::ClobberMemory();
    }
}


// ---------------------------------------------------------------------------
// Classifiers, on the rig templates above (their XyCase is each module's
// set-up and feed). "Changing" moves the sample to another class every cycle;
// the string classifier also runs "Steady", where no text is copied.
// ---------------------------------------------------------------------------
struct Changing {};
struct Steady {};

constexpr double kThresholdValues[3] = {5.0, 15.0, 25.0};  // classes 1, 2, 3 of 10 / 20
constexpr double kBandValues[3] = {0.5, -1.0, 2.0};        // classes 1, 2, 3 of [0, 1]

template <class V>
struct XyCase<CQxOrvThresholdClassifier_1Ch, V> {
    static bool Setup(ModuleRig<CQxOrvThresholdClassifier_1Ch>&) { return true; }  // 10 / 20
    static void Feed(ModuleRig<CQxOrvThresholdClassifier_1Ch>& rig, uint64_t i) {
        rig.SetValue(0, kThresholdValues[i % 3]);
    }
};
template <class V>
struct XyCase<CQxOrvBandwidthClassifier_1Ch, V> {
    static bool Setup(ModuleRig<CQxOrvBandwidthClassifier_1Ch>&) { return true; }  // [0, 1]
    static void Feed(ModuleRig<CQxOrvBandwidthClassifier_1Ch>& rig, uint64_t i) { rig.SetValue(0, kBandValues[i % 3]); }
};
template <class V>
struct XyCase<CQxOrvBandwidthClassifier_3Ch, V> {
    static bool Setup(ModuleRig<CQxOrvBandwidthClassifier_3Ch>&) { return true; }
    static void Feed(ModuleRig<CQxOrvBandwidthClassifier_3Ch>& rig, uint64_t i) {
        rig.SetValue(0, kBandValues[i % 3]);
        rig.SetValue(1, 0.0);
        rig.SetValue(2, 1.0);
    }
};
template <class V>
struct XyCase<CQxOrvThresholdStringClassifier_1Ch, V> {
    static bool Setup(ModuleRig<CQxOrvThresholdStringClassifier_1Ch>& rig) {
        // Texts of full length: a change copies the whole field.
        char text[kTextFieldBytes];
        for (uint32_t c = 0; c < 3; ++c) {
            std::memset(text, 'a' + c, kTextMaxChars);
            text[kTextMaxChars] = '\0';
            if (rig.com->QxSetObjPara(kParaClassText1 + c, sizeof text, text, 0) != S_OK) return false;
        }
        return true;
    }
    static void Feed(ModuleRig<CQxOrvThresholdStringClassifier_1Ch>& rig, uint64_t i) {
        rig.SetValue(0, std::is_same_v<V, Steady> ? 15.0 : kThresholdValues[i % 3]);
    }
};

// Bare loops: the raw input converted as f64, the module's tests written out
// on state kept in memory, and for the texts the same bounded copy.
struct BareThreshold {
    uint16_t cls = 0, previous = 0;
    uint64_t time2 = 0, time3 = 0;
    bool hasPrevious = false;
    void Step(double v, uint64_t t) {
        cls = v >= 20.0 ? 3 : v >= 10.0 ? 2 : v < 10.0 ? 1 : 0;
        if (hasPrevious && cls != previous) {
            if (cls == 3) time3 = t;
            if (cls == 2) time2 = t;
        }
        previous = cls;
        hasPrevious = true;
    }
};

template <class M, class V>
void BM_ClassifierBare(benchmark::State& state) {
    constexpr bool kBand = !std::is_same_v<M, CQxOrvThresholdClassifier_1Ch> &&
                           !std::is_same_v<M, CQxOrvThresholdStringClassifier_1Ch>;
    constexpr bool kText = std::is_same_v<M, CQxOrvThresholdStringClassifier_1Ch>;
    constexpr bool kSteady = std::is_same_v<V, Steady>;
    uint64_t raw[3] = {};
    BareThreshold th;
    uint16_t band = 0, bandPrevious = 0;
    uint64_t bandChanged = 0;
    char texts[3][kTextFieldBytes];
    for (uint32_t c = 0; c < 3; ++c) {
        std::memset(texts[c], 'a' + c, kTextMaxChars);
        texts[c][kTextMaxChars] = '\0';
    }
    char out[kTextFieldBytes] = {};
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        const double given = kBand ? kBandValues[i % 3] : kSteady ? 15.0 : kThresholdValues[i % 3];
        std::memcpy(&raw[0], &given, 8);
        benchmark::DoNotOptimize(raw);
        const double v = ConvertCyclicValue(&raw[0], kTypeFloat64, 0);
        if constexpr (kBand) {
            double lower = 0.0, upper = 1.0;
            if constexpr (std::is_same_v<M, CQxOrvBandwidthClassifier_3Ch>) {
                lower = ConvertCyclicValue(&raw[1], kTypeFloat64, 0);
                upper = ConvertCyclicValue(&raw[2], kTypeFloat64, 0) + 1.0;
            }
            band = lower <= v && v <= upper ? 1 : v < lower ? 2 : v > upper ? 3 : 0;
            if (band != bandPrevious) bandChanged = i;
            bandPrevious = band;
            benchmark::DoNotOptimize(band);
            benchmark::DoNotOptimize(bandChanged);
        } else {
            const uint16_t before = th.previous;
            th.Step(v, i);
            if constexpr (kText)
                if (th.cls != before) QxCopyText(out, texts[th.cls - 1]);
            benchmark::DoNotOptimize(th);
            benchmark::DoNotOptimize(out);
        }
        benchmark::ClobberMemory();
    }
}


// ---------------------------------------------------------------------------
// Interval counters. The piece counter runs inside one long interval; the
// moving interval counter sees an event every other sample in a list kept
// full (a window that never ends), so every event drops the oldest.
// ---------------------------------------------------------------------------
struct Ring20 {};
struct Ring1M {};

template <class V>
struct XyCase<CQxOrvIntervalPieceCounter_1Ch, V> {
    static bool Setup(ModuleRig<CQxOrvIntervalPieceCounter_1Ch>&) { return true; }  // >= 0.0, 1 s
    static void Feed(ModuleRig<CQxOrvIntervalPieceCounter_1Ch>& rig, uint64_t i) {
        rig.SetFlag(0, 1);
        rig.SetValue(0, (i & 1) ? 1.0 : -1.0);
    }
};
template <class V>
struct XyCase<CQxOrvMovingIntervalCounter_1Ch, V> {
    static constexpr uint32_t kCapacity = std::is_same_v<V, Ring1M> ? 1'000'000 : 20;
    static constexpr uint64_t kWarm = 2 * uint64_t{kCapacity} + 1000;  // full before it is timed
    static bool Setup(ModuleRig<CQxOrvMovingIntervalCounter_1Ch>& rig) {
        return rig.Set<uint32_t>(kParaEventCapacity, kCapacity) && rig.Set<uint64_t>(kParaWindowLength, UINT64_MAX);
    }
    static void Feed(ModuleRig<CQxOrvMovingIntervalCounter_1Ch>& rig, uint64_t i) { rig.SetValue(0, double(i & 1)); }
};

void BM_PieceBare(benchmark::State& state) {
    uint64_t raw = 0, count = 0, closed = 0, elapsed = 0, i = 0;
    const uint64_t start = 1;
    double previous = -1.0;
    for (auto _ : state) {
        ++i;
        const double given = (i & 1) ? 1.0 : -1.0;
        std::memcpy(&raw, &given, 8);
        benchmark::DoNotOptimize(raw);
        const double v = ConvertCyclicValue(&raw, kTypeFloat64, 0);
        if (v >= 0.0 && !(previous >= 0.0)) ++count;
        elapsed = i > start ? i - start : 0;
        if (QxOrvantaLibrary::ElapsedAtLeast(start, 1'000'000'000, i)) {
            ++closed;
            count = 0;
        }
        previous = v;
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(elapsed);
        benchmark::DoNotOptimize(closed);
        benchmark::ClobberMemory();
    }
}

// A full ring: the window test on the oldest, the edge, drop and push.
template <class V>
void BM_RingBare(benchmark::State& state) {
    constexpr uint32_t kCapacity = XyCase<CQxOrvMovingIntervalCounter_1Ch, V>::kCapacity;
    std::vector<uint64_t> slots(kCapacity);
    uint32_t head = 0, count = kCapacity;
    uint8_t overflow = 0;
    uint64_t raw = 0, i = 0;
    double previous = 0.0;
    for (auto _ : state) {
        ++i;
        const double given = double(i & 1);
        std::memcpy(&raw, &given, 8);
        benchmark::DoNotOptimize(raw);
        const double v = ConvertCyclicValue(&raw, kTypeFloat64, 0);
        while (count && QxOrvantaLibrary::ElapsedMoreThan(slots[head], UINT64_MAX, i)) {
            head = head + 1 == kCapacity ? 0 : head + 1;
            --count;
        }
        if (v >= 1.0 && !(previous >= 1.0)) {
            overflow = 0;
            if (count == kCapacity) {
                head = head + 1 == kCapacity ? 0 : head + 1;
                --count;
                overflow = 1;
            }
            const uint64_t k = uint64_t{head} + count;
            slots[k >= kCapacity ? k - kCapacity : k] = i;
            ++count;
        }
        previous = v;
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(overflow);
        benchmark::DoNotOptimize(slots[head]);
        benchmark::ClobberMemory();
    }
}


// ---------------------------------------------------------------------------
// Steady cycles through the task: no allocation, no lock, no message.
// ---------------------------------------------------------------------------
// ---------------------------------------------------------------------------
// Compare modules, on the same rig (their cases are XyCase specialisations).
// Numerical: the result changes on every sample, counted cyclically. String
// Equals and string change: one byte of the text flips on every sample.
// Contains: its worst case, a 255-'a' text against 127 'a' then 'b', case
// ignored, on every sample.
// ---------------------------------------------------------------------------
struct Equals {};
struct ContainsWorst {};

using TextField = std::array<char, 256>;
TextField Repeated(char c, size_t n, char last = 0) {
    TextField t{};
    std::memset(t.data(), c, n);
    if (last) t[n] = last;
    return t;
}
constexpr char kEqualsText[] = "EmptyString";  // the 1Ch's default reference

template <class V>
struct XyCase<Num1, V> {
    static bool Setup(ModuleRig<Num1>& rig) { return rig.Set(kParaReference, 5.0) && rig.Set<uint16_t>(kParaCountMode, 1); }
    static void Feed(ModuleRig<Num1>& rig, uint64_t i) { rig.SetValue(0, (i & 1) ? 6.0 : 4.0); }
};
template <class V>
struct XyCase<Num2, V> {
    static bool Setup(ModuleRig<Num2>& rig) { return rig.Set<uint16_t>(kParaCountMode, 1); }
    static void Feed(ModuleRig<Num2>& rig, uint64_t i) {
        rig.SetValue(0, (i & 1) ? 3.0 : 1.0);
        rig.SetValue(1, 2.0);
    }
};
template <>
struct XyCase<Str1, Equals> {
    static bool Setup(ModuleRig<Str1>& rig) {
        std::memcpy(rig.producer.Area(0), kEqualsText, sizeof kEqualsText);
        return rig.Set<uint16_t>(kParaCountMode, 1);
    }
    static void Feed(ModuleRig<Str1>& rig, uint64_t i) { rig.producer.Area(0)[10] = (i & 1) ? 'g' : 'G'; }
};
template <>
struct XyCase<Str1, ContainsWorst> {
    static bool Setup(ModuleRig<Str1>& rig) {
        const TextField text = Repeated('a', 255);
        std::memcpy(rig.producer.Area(0), text.data(), text.size());
        return rig.Set(kParaReferenceText, Repeated('a', 127, 'b')) && rig.Set<uint16_t>(kParaStringMode, 3) &&
               rig.Set<uint8_t>(kParaCaseSensitive, 0);
    }
    static void Feed(ModuleRig<Str1>&, uint64_t) {}
};
template <>
struct XyCase<Change, Equals> {
    static bool Setup(ModuleRig<Change>& rig) {
        std::memcpy(rig.producer.Area(0), kEqualsText, sizeof kEqualsText);
        return true;
    }
    static void Feed(ModuleRig<Change>& rig, uint64_t i) { rig.producer.Area(0)[0] = (i & 1) ? 'E' : 'e'; }
};

// Bare loops: the same conversion and compare, or the same search, with the
// counting written out and the state in memory as a module's is.
struct BareCount {
    uint64_t count = 0, time = 0;
    bool last = false;
    void Cyclic(bool r, uint64_t t) {
        if (r) {
            ++count;
            if (!last) time = t;
        }
        last = r;
    }
};

template <uint32_t N>
void BM_NumericalBare(benchmark::State& state) {
    BareInputs in;
    BareCount c;
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        in.Set(N == 1 ? ((i & 1) ? 6.0 : 4.0) : ((i & 1) ? 3.0 : 1.0), 2.0);
        benchmark::DoNotOptimize(in);
        const double a = in.X(), b = N == 1 ? 5.0 : in.Y();
        if (!IsNaN(a) && !IsNaN(b)) c.Cyclic(a >= b, i);
        benchmark::DoNotOptimize(c);
        benchmark::ClobberMemory();
    }
}

void BM_EqualsBare(benchmark::State& state) {
    TextField text{}, reference{};
    std::memcpy(text.data(), kEqualsText, sizeof kEqualsText);
    std::memcpy(reference.data(), kEqualsText, sizeof kEqualsText);
    BareCount c;
    uint64_t i = 0;
    for (auto _ : state) {
        ++i;
        text[10] = (i & 1) ? 'g' : 'G';
        benchmark::DoNotOptimize(text);
        c.Cyclic(QxTextEquals(text.data(), reference.data()), i);
        benchmark::DoNotOptimize(c);
        benchmark::ClobberMemory();
    }
}

// Copy both texts, fold both, search from every start position.
void BM_ContainsBare(benchmark::State& state) {
    const TextField text = Repeated('a', 255), reference = Repeated('a', 127, 'b');
    char a[256], b[256];
    BareCount c;
    uint64_t i = 0;
    auto fold = [](char* s, size_t n) {
        for (size_t k = 0; k < n; ++k)
            if (s[k] >= 'A' && s[k] <= 'Z') s[k] = static_cast<char>(s[k] - 'A' + 'a');
    };
    for (auto _ : state) {
        ++i;
        benchmark::DoNotOptimize(text);
        const size_t la = QxTextLength(text.data()), lb = QxTextLength(reference.data());
        std::memcpy(a, text.data(), la);
        std::memcpy(b, reference.data(), lb);
        bool found = false;
        if (la && lb && la >= lb) {
            fold(a, la);
            fold(b, lb);
            for (size_t p = 0; p + lb <= la && !found; ++p) found = std::memcmp(a + p, b, lb) == 0;
        }
        c.Cyclic(found, i);
        benchmark::DoNotOptimize(c);
        benchmark::ClobberMemory();
    }
}

void BM_ChangeBare(benchmark::State& state) {
    TextField text{}, previous{};
    std::memcpy(text.data(), kEqualsText, sizeof kEqualsText);
    uint64_t count = 0, time = 0, i = 0;
    for (auto _ : state) {
        ++i;
        text[0] = (i & 1) ? 'E' : 'e';
        benchmark::DoNotOptimize(text);
        if (!QxTextEquals(text.data(), previous.data())) {
            QxCopyText(previous.data(), text.data());
            ++count;
            time = i;
        }
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(time);
        benchmark::ClobberMemory();
    }
}


// Every case with its bare loop: k = 4 as the counting family, 1.5 for the
// worst-case search.
[[maybe_unused]] const bool kRegistered = [] {
    Register<Gate, Vertical>("GateVertical", BM_GateBare<Vertical>, "XY gate, vertical");
    Register<Gate, Sloped>("GateSloped", BM_GateBare<Sloped>, "XY gate, sloped");
    Register<Circle, Vertical>("Circle", BM_ShapeBare<Circle>, "XY circle");
    Register<Rect, Vertical>("Rectangle", BM_ShapeBare<Rect>, "XY rectangle");
    Register<Tri, Vertical>("Triangle", BM_ShapeBare<Tri>, "XY triangle");
    Register<Threshold, Changing>("Threshold", BM_ClassifierBare<Threshold, Changing>, "threshold classifier");
    Register<Band1, Changing>("Bandwidth1Ch", BM_ClassifierBare<Band1, Changing>, "bandwidth classifier 1Ch");
    Register<Band3, Changing>("Bandwidth3Ch", BM_ClassifierBare<Band3, Changing>, "bandwidth classifier 3Ch");
    Register<TextClass, Steady>("StringSteady", BM_ClassifierBare<TextClass, Steady>,
                                "threshold string classifier, steady");
    Register<TextClass, Changing>("StringChanging", BM_ClassifierBare<TextClass, Changing>,
                                  "threshold string classifier, changing");
    Register<Piece, Changing>("PieceCounter", BM_PieceBare, "interval piece counter");
    Register<MovingCounter, Ring20>("MovingRing20", BM_RingBare<Ring20>, "moving interval counter, 20 events");
    Register<MovingCounter, Ring1M>("MovingRing1M", BM_RingBare<Ring1M>, "moving interval counter, 10^6 events");
    Register<Num1, Equals>("NumericalCompare1Ch", BM_NumericalBare<1>, "numerical compare 1Ch");
    Register<Num2, Equals>("NumericalCompare2Ch", BM_NumericalBare<2>, "numerical compare 2Ch");
    Register<Str1, Equals>("StringEquals", BM_EqualsBare, "string compare, equals");
    Register<Str1, ContainsWorst>("StringContainsWorst", BM_ContainsBare, "string compare, contains (worst)", 1.5);
    Register<Change, Equals>("StringChange", BM_ChangeBare, "string change");
    return true;
}();

bool SteadyCyclesAreClean() {
    bool clean = true;
    for (const Registered& c : g_cases) clean = c.clean(c.what, kSteadyCycles) && clean;
    return clean;
}

void PrintSummary(const qxbench::Results& r) {
    qxbench::CycleTable table("bench_classification", r);
    for (const Registered& c : g_cases) qxbench::StepRows(table, r, c.name, 3, c.k);
    // A list a hundred thousand times longer costs the same per event.
    const double ring20 = r.Ns("MovingRing20/step"), ring1M = r.Ns("MovingRing1M/step");
    table.Row("MovingRing1M vs 20", ring1M, 3, -1.0, -1.0,
              {qxbench::Target{"cycle <= 1.2 x ring 20", ring1M, ring20 >= 0.0 ? 1.2 * ring20 : -1.0}});
}

}  // namespace

int main(int argc, char** argv) {
    return qxbench::RunProgram(
        argc, argv, {.steady = SteadyCyclesAreClean, .summary = PrintSummary, .failure = qxbench::kCaseFailure});
}
