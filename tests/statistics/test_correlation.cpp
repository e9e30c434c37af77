// Correlation function module: the five forms, sums far from zero, lag
// curves in every window mode on both roads (method calls, and the test
// host's task with the reference on a producer and the channels in area 2),
// batches, infinities leaving a moving window, NaN, the lag grid and the codes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvcorrelation.h"
#include "tests/statistics/recordedsignal.h"
#include "tests/statistics/windowrig.h"

namespace {

using namespace QxOrvantaKernelQxCom;
using namespace qxwindow;
using qxonech::kInf;
using qxonech::kNaN;
using qxprobe::AreaOf;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;
using Corr = CQxOrvCorrelationFunction;

constexpr uint32_t kProducerId = 0x01020041, kTaskId = 0x02010041, kFirstModuleId = 0x01010400;
constexpr uint32_t kAtRef = kAtValue;  // the reference, in the producer's area 0

struct Settings {
    int32_t minLag = 0;
    int32_t maxLag = 1;
    uint32_t step = 1;
    uint32_t channels = 1;
    uint16_t type = 5;
    uint16_t mode = 3;
    uint32_t window = 4;
    uint32_t Lags() const { return static_cast<uint32_t>((maxLag - minLag) / int32_t(step) + 1); }
};

struct Sample {
    double r;
    std::vector<double> x;
};

// Per step: the answer, the new-value flag and the L x N values.
struct Trace {
    std::vector<HRESULT> codes;
    std::vector<uint8_t> flags;
    std::vector<std::vector<double>> values;
};

std::vector<Sample> Pairs(const std::vector<double>& r, const std::vector<double>& x) {
    std::vector<Sample> s;
    for (size_t i = 0; i < r.size(); ++i) s.push_back({r[i], {x[i]}});
    return s;
}

class CorrelationTest : public WindowRigTest<Corr> {
protected:
    CorrelationTest() : WindowRigTest(kProducerId, kTaskId, kFirstModuleId, "corr") {}

    static std::vector<uint32_t> GoodSizes(uint32_t n, uint32_t lags) {
        return {0, 24, 1, 1, 2, 8 * n, 3, 8 * n * lags, 4, 8 * n, 5, 8 * n, 6, 4 * n, 7, 4 * n};
    }
    // Everything by parameter, cyclic mode on the task; Init runs on registering.
    Corr* MakeCyclic(const Settings& s) {
        Corr* m = Make();
        IQxComObject* com = Com(m);
        if (s.channels != 1) {
            EXPECT_EQ(SetPara(com, kParaCorrChannels, s.channels), S_OK);
        }
        EXPECT_EQ(SetPara(com, kParaCorrWindow, s.window), S_OK);
        EXPECT_EQ(SetPara(com, kParaCorrLagStep, s.step), S_OK);
        EXPECT_EQ(SetPara(com, kParaCorrMinLag, s.minLag), S_OK);
        EXPECT_EQ(SetPara(com, kParaCorrMaxLag, s.maxLag), S_OK);
        EXPECT_EQ(SetPara(com, kParaCorrType, s.type), S_OK);
        EXPECT_EQ(SetPara(com, kParaCorrMode, s.mode), S_OK);
        const std::vector<uint16_t> types(s.channels, kTypeFloat64);
        EXPECT_EQ(com->QxSetObjPara(kParaCorrChannelTypes, 2 * s.channels, types.data(), 0), S_OK);
        EXPECT_EQ(SetPara<uint16_t>(com, kParaTypeCode1, kTypeFloat64), S_OK);
        ToTask(com);
        EXPECT_EQ(SizeList(m, GoodSizes(s.channels, s.Lags())), S_OK);
        Link(com, kParaValueLink1, kAtRef);
        LinkFrame(com);
        EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        EXPECT_EQ(task.CyclicModules(), 1u);
        return m;
    }
    HRESULT Cycle(Corr* m, const Sample& s) {
        std::memcpy(AreaOf(m, 2, 8 * static_cast<uint32_t>(s.x.size())), s.x.data(), 8 * s.x.size());
        producer.Write(0, kAtRef, s.r);
        producer.Write(0, kAtTime, ++time);
        return task.RunCycle();
    }
    static std::vector<double> AreaValues(Corr* m, uint32_t cells) {
        std::vector<double> v(cells);
        std::memcpy(v.data(), AreaOf(m, 3, 8 * cells), 8 * cells);
        return v;
    }
    static std::vector<double> MethodValues(Corr* m, const Settings& s) {
        std::vector<double> v(s.Lags() * s.channels);
        for (uint32_t c = 0; c < s.channels; ++c)
            EXPECT_EQ(m->getChannelOutputArray(c + 1, reinterpret_cast<uint8_t*>(&v[c * s.Lags()]), 8 * s.Lags()),
                      S_OK);
        return v;
    }
    static HRESULT InitWith(Corr* m, const Settings& s) {
        return m->Init(s.minLag, s.maxLag, s.step, s.channels, s.type, s.mode, s.window);
    }

    Trace MethodRoad(const Settings& s, const std::vector<Sample>& samples, Corr** out = nullptr) {
        Corr* m = Make();
        EXPECT_EQ(InitWith(m, s), S_OK);
        Trace t;
        for (const Sample& step : samples) {
            EXPECT_EQ(m->setChannelValue(0, &step.r, 8, kTypeFloat64), S_OK);
            for (uint32_t c = 0; c < step.x.size(); ++c)
                EXPECT_EQ(m->setChannelValue(c + 1, &step.x[c], 8, kTypeFloat64), S_OK);
            uint8_t flag = 0xFF;
            t.codes.push_back(m->Call(&flag));
            t.flags.push_back(flag);
            t.values.push_back(MethodValues(m, s));
        }
        if (out) *out = m;
        return t;
    }
    Trace CyclicRoad(const Settings& s, const std::vector<Sample>& samples) {
        Corr* m = MakeCyclic(s);
        Trace t;
        uint64_t allocations = 0;
        for (const Sample& step : samples) {
            const uint64_t before = host.allocator.Allocations();
            t.codes.push_back(Cycle(m, step));
            allocations += host.allocator.Allocations() - before;
            t.flags.push_back(AreaOf(m, 1, 1)[0]);
            t.values.push_back(AreaValues(m, s.Lags() * s.channels));
        }
        EXPECT_EQ(allocations, 0u) << "a step allocates nothing";
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        return t;
    }
    // Both roads; they must agree bit for bit.
    Trace BothRoads(const Settings& s, const std::vector<Sample>& samples) {
        const Trace a = MethodRoad(s, samples);
        const Trace b = CyclicRoad(s, samples);
        EXPECT_EQ(a.codes, b.codes);
        EXPECT_EQ(a.flags, b.flags);
        EXPECT_EQ(a.values, b.values);
        return a;
    }

};

void ExpectNear(const std::vector<double>& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << "lag index " << i;
}

TEST_F(CorrelationTest, FormsOfTheFiveTypes) {
    struct Case {
        uint16_t type;
        double lag0, lag1;
    } cases[] = {{1, 28, 16}, {2, 28.0 / 3, 8}, {3, 4.0 / 3, 0.5}, {4, 2, 1}, {5, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Settings s;
        s.type = c.type;
        const Trace t = BothRoads(s, Pairs({1, 2, 3}, {2, 4, 6}));
        ExpectNear(t.values.back(), {c.lag0, c.lag1}, 1e-9);
        EXPECT_EQ(t.flags, (std::vector<uint8_t>{1, 1, 1}));
    }
}

TEST_F(CorrelationTest, LargeOffsetsKeepTheirSpread) {
    struct Case {
        uint16_t type;
        double want, tol;
    } cases[] = {{3, 4.0 / 3, 1e-9}, {5, 1.0, 1e-9}, {1, 30000001800000028.0, 30000001800000028.0 * 1e-15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        Settings s;
        s.maxLag = 0;
        s.type = c.type;
        const Trace t = BothRoads(s, Pairs({1e8 + 1, 1e8 + 2, 1e8 + 3}, {1e8 + 2, 1e8 + 4, 1e8 + 6}));
        EXPECT_NEAR(t.values.back()[0], c.want, c.tol);
    }
}

TEST_F(CorrelationTest, LagCurveFindsTheDelay) {
    const std::vector<double> r = {1, 5, 2, 8, 3, 9, 4, 7, 6, 10};
    std::vector<double> x(r.size(), 0.0);
    for (size_t i = 2; i < r.size(); ++i) x[i] = r[i - 2];
    struct Case {
        uint16_t mode;
        std::vector<double> curve;
        int32_t maxLag, minLag;
    } cases[] = {
        {3,
         {0.681596031133, -0.055612799832, 0.833234819207, -0.101036297108, 1.0, -0.585485820637, 0.871486059445},
         2,
         3},
        {1,
         {0.892208516007, -0.679366220487, 0.665750285936, -0.959448277639, 1.0, -0.945693625229, 0.913385917493},
         2,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Settings s{-2, 4, 1, 1, 5, c.mode, 4};
        Corr* m = nullptr;
        const Trace t = MethodRoad(s, Pairs(r, x), &m);
        ExpectNear(t.values.back(), c.curve, 1e-9);
        double lo, hi;
        int32_t loLag, hiLag;
        ASSERT_EQ(m->getChannelOutputs(1, &lo, &loLag, &hi, &hiLag), S_OK);
        EXPECT_EQ(hiLag, c.maxLag);
        EXPECT_EQ(loLag, c.minLag);
        EXPECT_NEAR(hi, 1.0, 1e-9);
        const Trace cyclic = CyclicRoad(s, Pairs(r, x));
        EXPECT_EQ(cyclic.values, t.values);
    }
}

// Two channels and a negative lag grid with step 2: the cyclic road against
// the method road, and each channel against a run of its own.
TEST_F(CorrelationTest, ChannelsAreIndependent) {
    std::vector<Sample> both;
    std::vector<double> r, x1, x2;
    for (int i = 0; i < 30; ++i) {
        r.push_back(std::sin(0.7 * i) * 3 + 1e6);
        x1.push_back(std::sin(0.7 * (i - 4)) + 5);
        x2.push_back(std::cos(0.3 * i) * i);
        both.push_back({r.back(), {x1.back(), x2.back()}});
    }
    for (uint16_t mode : {1, 2, 3}) {
        SCOPED_TRACE(mode);
        Settings s{-6, 8, 2, 2, 5, mode, 6};
        const Trace t = BothRoads(s, both);
        Settings one = s;
        one.channels = 1;
        const Trace a = MethodRoad(one, Pairs(r, x1));
        const Trace b = MethodRoad(one, Pairs(r, x2));
        const uint32_t lags = s.Lags();
        ASSERT_EQ(lags, 8u);
        for (size_t i = 0; i < both.size(); ++i) {
            EXPECT_EQ(std::vector<double>(t.values[i].begin(), t.values[i].begin() + lags), a.values[i]);
            EXPECT_EQ(std::vector<double>(t.values[i].begin() + lags, t.values[i].end()), b.values[i]);
            EXPECT_EQ(t.flags[i], a.flags[i]);
        }
    }
}

TEST_F(CorrelationTest, BatchesEvaluateAtTheirEnd) {
    // Lag +1 on sample 5 pairs x5 with r4 (the histories outlive the batch).
    std::vector<double> r, x;
    for (int i = 1; i <= 12; ++i) {
        r.push_back(i * i % 7);
        x.push_back(i % 3 + 0.5 * i);
    }
    Settings s{0, 1, 1, 1, 1, 2, 4};
    const Trace t = BothRoads(s, Pairs(r, x));
    for (size_t i = 0; i < t.flags.size(); ++i) EXPECT_EQ(t.flags[i], (i + 1) % 4 == 0 ? 1 : 0) << i;
    // Batch 5..8: lag 0 sums x_i r_i, lag 1 sums x_i r_{i-1} for i = 5..8.
    double lag0 = 0, lag1 = 0;
    for (int i = 4; i < 8; ++i) {
        lag0 += x[i] * r[i];
        lag1 += x[i] * r[i - 1];
    }
    ExpectNear(t.values[7], {lag0, lag1}, 1e-9);
    EXPECT_EQ(t.values[8], t.values[7]) << "held until the next batch ends";
    EXPECT_EQ(t.values[10], t.values[7]);
}

TEST_F(CorrelationTest, EmptyConstantAndSinglePairGiveZero) {
    struct Case {
        uint16_t type;
        std::vector<double> r, x;
        std::vector<double> want;  // lags 0 and 1 after the last sample
        uint16_t mode = 3;
        uint32_t window = 4;
    } cases[] = {
        {5, {1, 2, 3}, {4, 4, 4}, {0, 0}},           // constant channel: 0 / 0
        {4, {2}, {3}, {0, 0}},                       // one pair: 0 x inf; lag 1 empty
        {1, {2}, {3}, {6, 0}},                       // lag 1 has no pair yet
        {1, {1, 2, 3}, {4, 5, 6}, {18, 12}, 1, 1},  // a moving window of one pair
        {4, {1, 2, 3}, {4, 5, 6}, {0, 0}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", mode " << c.mode);
        Settings s;
        s.type = c.type;
        s.mode = c.mode;
        s.window = c.window;
        const Trace t = BothRoads(s, Pairs(c.r, c.x));
        ExpectNear(t.values.back(), c.want, 0.0);
    }
}

// Also a finite value whose square overflows: the sums are not finite
// either while it is inside, where the short window reads the coefficient of
// its pairs (an infinity leaves none: 0); exact again from the step it left.
TEST_F(CorrelationTest, InfinityLeavesTheMovingWindow) {
    for (double bad : {kInf, 1e200}) {
        SCOPED_TRACE(bad);
        std::vector<double> r, x;
        for (int i = 1; i <= 12; ++i) {
            r.push_back(i == 3 ? bad : i);
            x.push_back(2.0 * i);
        }
        Settings s{0, 1, 1, 1, 5, 1, 4};
        const Trace t = BothRoads(s, Pairs(r, x));
        // The coefficient of lag `lag`'s pairs up to `sample`, in long double.
        const auto inside = [&](int sample, int lag) {
            if (std::isinf(bad)) return 0.0;
            std::vector<double> px, pr;
            for (int j = std::max(sample - 4, lag); j < sample; ++j) {
                px.push_back(x[j]);
                pr.push_back(r[j - lag]);
            }
            const qxrecorded::PairMoments m = qxrecorded::TwoPassPairs(px.data(), pr.data(), px.size());
            return m.cov / (m.sx * m.sr);
        };
        for (size_t i = 0; i < t.values.size(); ++i) {
            const int sample = static_cast<int>(i) + 1;
            SCOPED_TRACE(sample);
            if (sample >= 7) {
                EXPECT_NEAR(t.values[i][0], 1.0, 1e-12);
            } else if (sample >= 3) {
                EXPECT_NEAR(t.values[i][0], inside(sample, 0), 1e-12);
            }
            if (sample >= 8) {
                EXPECT_NEAR(t.values[i][1], 1.0, 1e-12);
            } else if (sample >= 4) {
                EXPECT_NEAR(t.values[i][1], inside(sample, 1), 1e-12);
            }
        }
    }
}

TEST_F(CorrelationTest, NaNTakesNothing) {
    const std::vector<Sample> samples = {{1, {2}}, {2, {4}}, {kNaN, {1}}, {3, {kNaN}}, {3, {6}}};
    Settings s;
    s.type = 1;
    Corr* m = nullptr;
    const Trace t = MethodRoad(s, samples, &m);
    EXPECT_EQ(t.flags, (std::vector<uint8_t>{1, 1, 0, 0, 1}));
    EXPECT_EQ(t.values[2], t.values[1]);
    EXPECT_EQ(t.values[3], t.values[1]);
    EXPECT_EQ(m->Algorithm().TotalCount(), 3u);
    ExpectNear(t.values[4], {28, 16}, 1e-12);
    const Trace c = CyclicRoad(s, samples);
    EXPECT_EQ(c.values, t.values);
    EXPECT_EQ(c.flags, t.flags);
}

TEST_F(CorrelationTest, LagGridAndSettingsCodes) {
    Corr* m = Make();
    ASSERT_EQ(m->Init(-7, 10, 3, 1, 2, 2, 400), S_OK);
    int32_t lo = 0, hi = 0;
    uint32_t len = 4;
    void* p = &lo;
    ASSERT_EQ(Com(m)->QxGetObjPara(kParaCorrMinLag, &len, &p, 0), S_OK);
    p = &hi;
    ASSERT_EQ(Com(m)->QxGetObjPara(kParaCorrMaxLag, &len, &p, 0), S_OK);
    EXPECT_EQ(lo, -9);
    EXPECT_EQ(hi, 12);
    EXPECT_EQ(m->Algorithm().Lags(), 8u);
    uint8_t buffer[64];
    EXPECT_EQ(m->getChannelOutputArray(1, buffer, 63), ORV_E_OUTPUTSIZE);
    EXPECT_EQ(m->getChannelOutputArray(1, buffer, 64), S_OK);
    EXPECT_EQ(m->getChannelOutputArray(0, buffer, 64), ORV_E_OUTPUTCHANNEL);
    EXPECT_EQ(m->getChannelOutputArray(2, buffer, 64), ORV_E_OUTPUTCHANNEL);
    EXPECT_EQ(m->getChannelOutputArray(1, nullptr, 64), ORV_E_NULLARG);
    double d = 0;
    int32_t l = 0;
    EXPECT_EQ(m->getChannelOutputs(1, nullptr, &l, &d, &l), ORV_E_NULLARG);
    const double one = 1.0;
    EXPECT_EQ(m->setChannelValue(2, &one, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);
    uint8_t flag = 7;
    EXPECT_EQ(m->Call(nullptr), ORV_E_NULLARG);

    struct Case {
        int32_t minLag, maxLag;
        uint32_t step, channels;
        uint16_t type, mode;
        uint32_t window;
        HRESULT want;
    } cases[] = {
        {1, 4, 1, 1, 2, 2, 4, ORV_E_INVALIDVALUE},
        {0, -1, 1, 1, 2, 2, 4, ORV_E_INVALIDVALUE},
        {0, 4, 0, 1, 2, 2, 4, ORV_E_INVALIDVALUE},
        {0, 4, 0x80000000u, 1, 2, 2, 4, ORV_E_INVALIDVALUE},
        // Widened to -2^31 and accepted; a history of 2^31 samples is more
        // than the allocator hands out.
        {INT32_MIN + 1, 0, 1u << 30, 1, 2, 2, 4, ORV_E_NOMEMORY},
        {0, INT32_MAX, 1u << 30, 1, 2, 2, 4, ORV_E_INVALIDVALUE},
        {0, 4, 1, 1, 6, 2, 4, ORV_E_CORRELATIONSETTING},
        {0, 4, 1, 1, 2, 4, 4, ORV_E_MODE13},
        {0, 4, 1, 0, 2, 2, 4, ORV_E_CHANNELCOUNT},
        {0, 2, 1, 1, 2, 1, 0, ORV_E_WINDOWZERO},
        {-1, 1, 1, 1, 2, 1, 0, ORV_E_WINDOWZERO},
        {-100000, 100000, 1, 40000, 2, 3, 0, ORV_E_CHANNELCOUNT},  // L x N x 8 past 32 bits
        {0, 1, 1, 1, 2, 1, 0xFFFFFFFFu, ORV_E_WINDOWZERO},          // history past 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.minLag << " " << c.maxLag << " " << c.step);
        EXPECT_EQ(m->Init(c.minLag, c.maxLag, c.step, c.channels, c.type, c.mode, c.window), c.want);
        if (c.want == ORV_E_NOMEMORY) {
            len = 4;
            p = &lo;
            ASSERT_EQ(Com(m)->QxGetObjPara(kParaCorrMinLag, &len, &p, 0), S_OK);
            EXPECT_EQ(lo, INT32_MIN);
            EXPECT_EQ(m->getChannelOutputArray(1, buffer, 64), S_OK) << "readers keep to the areas held";
        }
    }
    len = 4;
    p = &lo;
    ASSERT_EQ(Com(m)->QxGetObjPara(kParaCorrMinLag, &len, &p, 0), S_OK);
    EXPECT_EQ(lo, 0);
    // Not configured after the last failure; Configure before any Init.
    EXPECT_EQ(m->Call(&flag), ORV_E_NOTCONFIGURED);
    EXPECT_EQ(flag, 0);
    Corr* fresh = Make();
    EXPECT_EQ(fresh->Configure(2), ORV_E_NOTINITIALIZED);
    ASSERT_EQ(fresh->Init(0, 2, 1, 1, 2, 2, 4), S_OK);
    EXPECT_EQ(fresh->Configure(6), ORV_E_CORRELATIONSETTING);
    EXPECT_EQ(fresh->Configure(5), S_OK);
}

// The moving window's parts take 32 (N + 1) L bytes some 3.5 sqrt(W) times:
// a set-up past what a host block holds, and one whose allocations fail each
// in turn, answer 0xA2042001 and leave the module unconfigured until a set-up
// succeeds, which then reads right.
TEST_F(CorrelationTest, MovingPartsWithoutMemoryAnswerNoMemory) {
    Corr* m = Make();
    uint8_t flag = 0;
    EXPECT_EQ(m->Init(-600000, 600000, 1, 1, 5, 1, 1000), ORV_E_NOMEMORY) << "117 sets of 1.2e6 lags: 4.5 GB";
    EXPECT_EQ(m->Call(&flag), ORV_E_NOTCONFIGURED);
    const Settings s{.minLag = -3, .maxLag = 3, .channels = 2, .type = 5, .mode = 1, .window = 40};
    HRESULT hr = E_FAIL;
    for (uint64_t n = 1; n < 80 && hr != S_OK; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
        host.allocator.FailNth(n);
        hr = InitWith(m, s);
        host.allocator.FailNth(0);
        if (hr == S_OK) break;
        EXPECT_EQ(hr, ORV_E_NOMEMORY);
        EXPECT_EQ(m->Call(&flag), ORV_E_NOTCONFIGURED);
    }
    ASSERT_EQ(hr, S_OK);
    for (int i = 0; i < 50; ++i) {
        const double r = (i * i) % 7, x[2] = {2.0 * r, -r};
        ASSERT_EQ(m->setChannelValue(0, &r, 8, kTypeFloat64), S_OK);
        for (uint32_t c = 0; c < 2; ++c) ASSERT_EQ(m->setChannelValue(c + 1, &x[c], 8, kTypeFloat64), S_OK);
        ASSERT_EQ(m->Call(&flag), S_OK);
    }
    const std::vector<double> v = MethodValues(m, s);
    EXPECT_NEAR(v[3], 1.0, 1e-12) << "lag 0 of the channel twice the reference";
    EXPECT_NEAR(v[s.Lags() + 3], -1.0, 1e-12);
}

TEST_F(CorrelationTest, ParameterWrites) {
    Corr* m = Make();
    IQxComObject* com = Com(m);
    EXPECT_EQ(SetPara(com, kParaCorrChannels, 0u), ORV_E_CHANNELCOUNT);
    EXPECT_EQ(SetPara<int32_t>(com, kParaCorrMinLag, 1), ORV_E_INVALIDVALUE);
    EXPECT_EQ(SetPara<uint32_t>(com, kParaCorrLagStep, 0x80000000u), ORV_E_INVALIDVALUE);
    EXPECT_EQ(SetPara<int32_t>(com, kParaCorrMinLag, -5), S_OK);
    EXPECT_EQ(SetPara<uint32_t>(com, kParaCorrLagStep, 4), S_OK);  // widened to -8 .. 12
    EXPECT_EQ(m->Algorithm().Lags(), 6u);
    EXPECT_EQ(SetPara<uint16_t>(com, kParaCorrType, 6), ORV_E_CORRELATIONSETTING);
    EXPECT_EQ(SetPara<uint16_t>(com, kParaCorrMode, 4), ORV_E_MODE13);
    EXPECT_EQ(SetPara<uint32_t>(com, kParaCorrWindow, 0), S_OK);       // fine in mode 2
    EXPECT_EQ(SetPara<uint16_t>(com, kParaCorrMode, 1), ORV_E_WINDOWZERO);  // not with window 0
    EXPECT_EQ(SetPara<uint32_t>(com, kParaCorrWindow, 3), S_OK);
    EXPECT_EQ(SetPara<uint16_t>(com, kParaCorrMode, 1), S_OK);
    EXPECT_EQ(SetPara(com, kParaCorrChannels, 3u), S_OK);
    uint8_t flag = 0;
    EXPECT_EQ(m->Call(&flag), S_OK) << "configured";
    uint8_t area3[8 * 6 * 3];
    void* p = nullptr;
    uint32_t len = sizeof area3;
    EXPECT_EQ(m->GetDataArea(3, 0, &len, &p, 0), S_OK);
    // A cyclic module whose size list does not fit: 8 pairs, then area 3 off by 8.
    Corr* c = Make();
    ASSERT_EQ(SetPara<uint8_t>(Com(c), 0x02040001, 1), S_OK);
    std::vector<uint32_t> seven = GoodSizes(1, 11);
    seven.resize(14);
    ASSERT_EQ(SizeList(c, seven), S_OK);
    EXPECT_EQ(GoTo(c, QX_STATE_SAFEOP), ORV_E_AREASIZELIST);
    Corr* d = Make();
    ASSERT_EQ(SetPara<uint8_t>(Com(d), 0x02040001, 1), S_OK);
    std::vector<uint32_t> off = GoodSizes(1, 11);
    off[7] += 8;
    ASSERT_EQ(SizeList(d, off), S_OK);
    EXPECT_EQ(GoTo(d, QX_STATE_SAFEOP), ORV_E_AREASIZEMISMATCH);
}

TEST_F(CorrelationTest, RefusalsWhileRegisteredAndLentAreas) {
    Settings s{0, 2, 1, 1, 5, 3, 4};
    Corr* m = MakeCyclic(s);
    const double one = 1.0;
    uint8_t flag = 0;
    uint8_t buffer[24];
    EXPECT_EQ(m->setChannelValue(1, &one, 8, kTypeFloat64), ORV_E_INCYCLICMODE);
    EXPECT_EQ(m->Call(&flag), ORV_E_INCYCLICMODE);
    EXPECT_EQ(m->getChannelOutputArray(1, buffer, 24), ORV_E_INCYCLICMODE);
    // Another module's link into area 3 keeps it where it is.
    Corr* reader = Make();
    ASSERT_EQ(SetLinkPara(Com(reader), kParaValueLink1, kFirstModuleId + 1, 3, 0), S_OK);
    ASSERT_EQ(SetLinkPara(Com(reader), kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
    ASSERT_EQ(SetPara<uint8_t>(Com(reader), kParaCyclic, 1), S_OK);
    ASSERT_EQ(SizeList(reader, GoodSizes(1, 11)), S_OK);
    ASSERT_EQ(GoTo(reader, QX_STATE_OP), S_OK);
    ASSERT_EQ(m->AreaLent(3), 1u);
    EXPECT_EQ(m->Init(0, 2, 1, 2, 5, 3, 4), QX_E_INVALIDSTATE);
    EXPECT_EQ(m->Algorithm().Channels(), 1u) << "nothing changed";
    EXPECT_EQ(m->Init(0, 2, 1, 1, 1, 3, 4), S_OK) << "the same shape may be set up again";
    EXPECT_EQ(GoTo(reader, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(m->Init(0, 2, 1, 2, 5, 3, 4), S_OK);
}


// ---------------------------------------------------------------------------
// Memory held after a configure, and the part store's generations
// ---------------------------------------------------------------------------
using QxOrvantaLibrary::Correlation;
using QxOrvantaLibrary::CorrelationSettings;

// The README's sizes: the parts 32 (N + 1) L bytes (3.5 sqrt(W) + 3) times
// in the moving mode (once otherwise), the histories 12 (N + 1) (W + the
// longest lag) bytes (8 a slot in the batch mode).
double FormulaBytes(const CorrelationSettings& s) {
    const double n = s.channels, l = double(s.Lags());
    const bool moving = s.mode == Correlation::kMoving;
    const double w = moving ? s.window : 0.0, longest = std::max(-double(s.minLag), double(s.maxLag));
    const double sets = moving ? 3.5 * std::sqrt(w) + 3.0 : 1.0;
    return 32.0 * (n + 1) * l * sets + 12.0 * (n + 1) * (w + longest);
}

// Resident bytes of the process; 0 where /proc is not there.
double Resident() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0.0;
    unsigned long size = 0, resident = 0;
    const bool read = std::fscanf(f, "%lu %lu", &size, &resident) == 2;
    std::fclose(f);
    return read ? double(resident) * double(sysconf(_SC_PAGESIZE)) : 0.0;
}

// A configure holds what its settings need: a smaller one gives the larger
// store back (the heap's count and the resident memory), a failed one holds
// nothing, whichever allocation failed; a type or mode that keeps the sizes
// allocates nothing and still starts empty.
TEST_F(CorrelationTest, ConfigureHoldsWhatItsSettingsNeed) {
    qxtest::CountingAllocator& heap = host.allocator;
    auto corr = std::make_unique<Correlation>();
    const double before = double(heap.LiveBytes());
    auto held = [&] { return double(heap.LiveBytes()) - before; };
    const CorrelationSettings big{.minLag = -500, .maxLag = 500, .channels = 1, .type = 2, .mode = 1, .window = 100000};
    const CorrelationSettings small{.minLag = -5, .maxLag = 5, .channels = 2, .type = 2, .mode = 1, .window = 100};
#if defined(__SANITIZE_ADDRESS__)
    const bool rss = false;  // the sanitizer keeps freed blocks in its quarantine
#else
    const bool rss = Resident() > 0.0;
#endif
    const double rss0 = Resident();
    ASSERT_EQ(corr->Configure(big, true), S_OK);
    EXPECT_NEAR(held(), FormulaBytes(big), 0.02 * FormulaBytes(big)) << "72 MB";
    const double rssBig = Resident();
    if (rss) {
        EXPECT_GT(rssBig - rss0, 0.95 * FormulaBytes(big)) << "the store is written once at the configure";
    }

    ASSERT_EQ(corr->Configure(small, true), S_OK);
    EXPECT_NEAR(held(), FormulaBytes(small), 0.02 * FormulaBytes(small) + 4096);
    if (rss) {
        EXPECT_LT(Resident() - rss0, 8e6) << "the large store went back to the system";
    } else {
        std::printf("resident memory not checked: no /proc/self/statm, or the sanitizer's quarantine holds freed blocks\n");
    }

    // Same sizes: the type, and the moving mode's type and window kept.
    const uint64_t allocations = heap.Allocations();
    uint8_t flag = 0;
    std::vector<double> values(2 * small.Lags()), lo(2), hi(2);
    std::vector<int32_t> loLag(2), hiLag(2);
    const Correlation::Outputs out{values.data(), values.size(), lo.data(), loLag.data(), hi.data(), hiLag.data(), 2};
    const double x[2] = {1.0, -2.0};
    for (int i = 0; i < 3; ++i) ASSERT_EQ(corr->Step(3.0, x, 2, &flag, out, false, false), S_OK);
    CorrelationSettings retyped = small;
    retyped.type = 3;
    ASSERT_EQ(corr->Configure(retyped, true), S_OK);
    ASSERT_EQ(corr->SetType(1), S_OK);
    EXPECT_EQ(heap.Allocations(), allocations) << "nothing rebuilt";
    EXPECT_EQ(corr->TotalCount(), 0u);
    ASSERT_EQ(corr->Step(2.0, x, 2, &flag, out, false, false), S_OK);
    EXPECT_EQ(corr->Value(0, 5), 2.0) << "lag 0 holds the one pair since: 1 x 2";
    EXPECT_EQ(corr->Value(1, 5), -4.0);
    EXPECT_EQ(corr->Value(0, 6), 0.0) << "no pair of lag 1 since";
    // Batch and cumulative mode hold the same: one set, histories of the lags.
    CorrelationSettings batch = small;
    batch.mode = Correlation::kBatch;
    ASSERT_EQ(corr->Configure(batch, true), S_OK);
    EXPECT_NEAR(held(), FormulaBytes(batch), 0.1 * FormulaBytes(batch) + 1024);
    const uint64_t batchAllocations = heap.Allocations();
    batch.mode = Correlation::kCumulative;
    batch.window = 7;
    ASSERT_EQ(corr->Configure(batch, true), S_OK);
    EXPECT_EQ(heap.Allocations(), batchAllocations);

    // Failures hold nothing: a store past what the host hands out, and each
    // allocation of the large set-up failing in turn.
    const CorrelationSettings huge{.minLag = -600000, .maxLag = 600000, .channels = 1, .type = 5, .mode = 1,
                                   .window = 1000};
    EXPECT_EQ(corr->Configure(huge, true), ORV_E_NOMEMORY);
    EXPECT_EQ(held(), 0.0);
    EXPECT_FALSE(corr->IsConfigured());
    HRESULT hr = E_FAIL;
    for (uint64_t n = 1; n < 40 && hr != S_OK; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
        ASSERT_EQ(corr->Configure(small, true), S_OK);
        heap.FailNth(n);
        hr = corr->Configure(big, true);
        heap.FailNth(0);
        if (hr != S_OK) {
            EXPECT_EQ(hr, ORV_E_NOMEMORY);
            EXPECT_EQ(held(), 0.0);
            // Nothing half-written is reached: the cyclic calls and a reset
            // answer unconfigured, and a type change does not configure it.
            EXPECT_FALSE(corr->IsConfigured());
            EXPECT_EQ(corr->Step(1.0, x, 2, &flag, out, false, false), ORV_E_NOTCONFIGURED);
            EXPECT_EQ(corr->Evaluate(), ORV_E_NOTCONFIGURED);
            EXPECT_NE(corr->Reset(), S_OK);
            EXPECT_NE(corr->SetType(3), S_OK);
            EXPECT_FALSE(corr->IsConfigured());
        }
    }
    EXPECT_EQ(hr, S_OK);
    // The set-up that came through after all those failures reads its pairs.
    const double one[1] = {4.0};
    std::vector<double> bigValues(big.Lags()), bigLo(1), bigHi(1);
    std::vector<int32_t> bigLoLag(1), bigHiLag(1);
    const Correlation::Outputs bigOut{bigValues.data(), bigValues.size(), bigLo.data(), bigLoLag.data(),
                                      bigHi.data(), bigHiLag.data(), 1};
    ASSERT_EQ(corr->Step(0.5, one, 1, &flag, bigOut, false, false), S_OK);
    EXPECT_EQ(corr->Value(0, 500), 2.0) << "lag 0: 4 x 0.5";
    corr.reset();
    EXPECT_LE(held(), 0.0);
}

// A reset empties every set by one step of the generation; where the counter
// wraps, the stamps are cleared so no set written a lap of the counter ago
// reads as current.
TEST(CorrelationParts, GenerationWrapLeavesNoStaleSetCurrent) {
    QxOrvantaLibrary::PartStore store;
    ASSERT_TRUE(store.Allocate(3, 2, 1));
    store.Initialise();
    EXPECT_FALSE(store.Current(0));
    store.Stamp(0);
    EXPECT_TRUE(store.Current(0));
    store.EmptyAll();
    EXPECT_FALSE(store.Current(0));
    store.SetGeneration(UINT32_MAX);
    store.Stamp(1);
    store.EmptyAll();
    EXPECT_EQ(store.Generation(), 1u);
    for (size_t s = 0; s < 3; ++s) EXPECT_FALSE(store.Current(s)) << "set " << s;
    store.Stamp(2);
    store.MarkEmpty(2);
    EXPECT_FALSE(store.Current(2));
}

// Types 1 and 2 read the sum and the mean of products over the whole range:
// where the covariance and the means' product pass it while their sum does
// not (the pairs (2e154, 0), (0, -2e154) in every mode), where every
// deviation product is far below the smallest normal double, and with tiny
// and huge values mixed. The reference sums the products of each sequence
// scaled by a power of two to about 1, so it holds them exactly enough at
// any level; a sum below the normal range may differ by a few of its units a
// pair. The moments are centred, so the rounding is that of the means'
// product and the deviations' products, n |mean x| |mean r| and their sum
// at most 4 sum|x| sum|r| / n: where tiny and huge values mix, a small
// sum of products reads only the digits these leave.
TEST(CorrelationRange, ProductsAcrossTheRange) {
    struct Run {
        uint16_t type, mode;
        uint32_t window;
    };
    auto scaleOf = [](const std::vector<double>& v) {
        int e = 0, top = INT32_MIN;
        for (double a : v)
            if (a != 0.0) top = std::max(top, (std::frexp(a, &e), e));
        return top == INT32_MIN ? 0 : -top;
    };
    auto check = [&](const CorrelationSettings& s, const std::vector<double>& r, const std::vector<double>& x) {
        Correlation corr;
        ASSERT_EQ(corr.Configure(s, true), S_OK);
        const int er = scaleOf(r), ex = scaleOf(x), e = er + ex;
        const uint32_t lags = static_cast<uint32_t>(s.Lags());
        std::vector<double> values(lags), lo(1), hi(1);
        std::vector<int32_t> loLag(1), hiLag(1);
        const Correlation::Outputs out{values.data(), lags, lo.data(), loLag.data(), hi.data(), hiLag.data(), 1};
        size_t batchStart = 0;
        for (size_t i = 0; i < r.size(); ++i) {
            uint8_t flag = 0;
            if (s.mode == Correlation::kBatch && i % s.window == 0) batchStart = i;
            ASSERT_EQ(corr.Step(r[i], &x[i], 1, &flag, out, false, false), S_OK);
            if (s.mode == Correlation::kBatch && !flag) continue;
            for (uint32_t k = 0; k < lags; ++k) {
                const int64_t t = s.minLag + int64_t(k);
                const size_t d = size_t(t < 0 ? -t : t);
                size_t first = s.mode == Correlation::kMoving && i + 1 > s.window ? i + 1 - s.window : 0;
                if (s.mode == Correlation::kBatch) first = batchStart;
                double sum = 0.0, size = 0.0, pairs = 0.0, sx = 0.0, sr = 0.0;
                for (size_t j = std::max(first, d); j <= i; ++j) {
                    const double xs = std::ldexp(t >= 0 ? x[j] : x[j - d], ex);
                    const double rs = std::ldexp(t >= 0 ? r[j - d] : r[j], er);
                    sum += xs * rs;
                    sx += std::fabs(xs);
                    sr += std::fabs(rs);
                    pairs += 1.0;
                }
                if (pairs == 0.0) continue;
                size = 4.0 * sx * sr / pairs;
                if (s.type == 2) {
                    sum /= pairs;
                    size /= pairs;
                }
                if (!(std::fabs(std::ldexp(sum, -e)) < 0.999 * DBL_MAX)) continue;  // past the range: not asked
                SCOPED_TRACE(testing::Message() << "type " << s.type << " mode " << s.mode << " step " << i << " lag "
                                                << t << " exact " << std::ldexp(sum, -e));
                ASSERT_TRUE(std::isfinite(values[k])) << values[k];
                const double subnormalUnits = std::ldexp(8.0 * (pairs + 1.0) * 0x1p-1074, e);
                EXPECT_NEAR(std::ldexp(values[k], e), sum, 1e-9 * size + subnormalUnits) << values[k];
            }
        }
    };
    const Run runs[] = {{1, 1, 2}, {2, 1, 2}, {1, 1, 5}, {2, 1, 5}, {1, 2, 2}, {2, 2, 2}, {1, 3, 0}, {2, 3, 0}};
    for (const Run& run : runs) {
        const CorrelationSettings pairs{.minLag = 0, .maxLag = 0, .type = run.type, .mode = run.mode,
                                        .window = run.window};
        check(pairs, {0.0, -2e154}, {2e154, 0.0});
        check(pairs, {-2e154, 0.0}, {0.0, 2e154});
    }
    // Levels of the reference and the channel: a value is +-level x [0.3, 1.3),
    // or (mixed) one of two levels at random.
    struct Levels {
        double r, x, rOther, xOther;
    };
    const Levels levels[] = {
        {1e154, 1e154, 0, 0},        // the terms pass the range
        {1e-150, 1e-150, 0, 0},      // products near 1e-300
        {1e-160, 1e-140, 0, 0},      // products near 1e-300, levels apart
        {1e-160, 1e-160, 0, 0},      // products below the normal range
        {1e-160, 1e150, 0, 0},       // tiny reference, huge channel
        {1e-155, 1e-150, 1e150, 1e150},  // tiny and huge in both
    };
    std::mt19937_64 rng(97);
    std::uniform_real_distribution<double> level(0.3, 1.3);
    for (size_t l = 0; l < std::size(levels); ++l) {
        const Levels& lv = levels[l];
        auto value = [&](double a, double b) {
            const double at = b != 0.0 && (rng() & 1) ? b : a;
            return (rng() & 1 ? at : -at) * level(rng);
        };
        for (int trial = 0; trial < 16; ++trial) {
            const Run& run = runs[trial % 8];
            const CorrelationSettings s{.minLag = -2, .maxLag = 2, .type = run.type, .mode = run.mode,
                                        .window = std::max<uint32_t>(run.window * 2, 3)};
            std::vector<double> r(24), x(24);
            for (size_t i = 0; i < r.size(); ++i) {
                r[i] = value(lv.r, lv.rOther);
                x[i] = value(lv.x, lv.xOther);
            }
            SCOPED_TRACE(testing::Message() << "levels " << l << " trial " << trial);
            check(s, r, x);
        }
    }
}

}  // namespace
