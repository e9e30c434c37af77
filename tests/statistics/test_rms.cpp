// RMS module: the block RMS and its cascades on both roads (method calls, and
// cycles of the test host's task with areas 3 and 5 announced by the size
// list); huge and infinite blocks leaving the cascades; NaN, units and
// exponents; the window-length, rate, count and mode rules and their codes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iomanip>
#include <numbers>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvrms.h"
#include "tests/statistics/onechannel.h"

namespace {

using namespace qxonech;
using qxprobe::SetPara;
using Rms = CQxOrvRMS_1Ch;

// Outputs and flags after one sample.
struct Out {
    // Keeps the code of the call or of the cycle, so one Out serves both roads.
    HRESULT hr = S_OK;
    // Index k is the window in the order of the lengths, with the block RMS at 0.
    std::vector<double> values;
    // 1 on the sample at which the window reports and 0 in between; the tests preset 7, so a flag
    // the module did not write stands out.
    std::vector<uint8_t> flags;
};

// The size passed is in bytes, 8 per length. The module compares it with the window count already
// set, so a test that changes the number of windows has to set kParaRmsWindowCount first, or it
// gets QX_E_INVALIDSIZE.
HRESULT SetLengths(IQxComObject* com, const std::vector<uint64_t>& lengths) {
    return com->QxSetObjPara(kParaRmsLengths, static_cast<uint32_t>(8 * lengths.size()), lengths.data(), 0);
}

// Lengths are whole nanoseconds: 1.5 becomes 1,500,000,000. The cast cuts off any fraction of a
// nanosecond.
std::vector<uint64_t> Seconds(std::initializer_list<double> s) {
    std::vector<uint64_t> v;
    for (double x : s) v.push_back(static_cast<uint64_t>(x * kSecond));
    return v;
}

// Builds the RMS module for either road and gives both the same Out, so a test can compare them
// sample by sample. Setup serves both; the cyclic road also needs the size list before it can
// reach SAFEOP.
class RmsTest : public OneChannelTest<Rms> {
protected:
    RmsTest() : OneChannelTest(0x01020064, 0x02010064, 0x01010290) {}

    // Count, start mode and lengths through the parameters (in INIT).
    static void Setup(IQxComObject* com, uint16_t mode, const std::vector<uint64_t>& lengths) {
        // The count goes first because the lengths are checked against it: three lengths written
        // while the count is still 1 would be refused for their size.
        EXPECT_EQ(SetPara(com, kParaRmsWindowCount, static_cast<uint32_t>(lengths.size())), S_OK);
        EXPECT_EQ(SetPara(com, kParaRmsStartMode, mode), S_OK);
        EXPECT_EQ(SetLengths(com, lengths), S_OK);
    }
    static void SizeList(IQxComObject* com, uint32_t outputs, uint32_t flags) {
        // Pairs of area number and size in bytes. Areas 3 and 5 carry the results: for three
        // windows they are 24 bytes of doubles and 3 bytes of flags.
        const uint32_t sizes[8] = {0, 24, 1, 8, 3, outputs, 5, flags};
        EXPECT_EQ(com->QxSetObjPara(kParaAreaSizeList, sizeof sizes, sizes, 0), S_OK);
    }
    Rms* MakeMethod(uint16_t mode, const std::vector<uint64_t>& lengths) {
        Rms* m = Make();
        Setup(Com(m), mode, lengths);
        return m;
    }
    Rms* MakeCyclicRms(uint16_t mode, const std::vector<uint64_t>& lengths) {
        const auto n = static_cast<uint32_t>(lengths.size());
        // Parameters and size list are written in the callback, which MakeCyclic runs on the
        // module it builds; the list is judged on the way to SAFEOP, so it has to be in place by
        // then.
        return MakeCyclic([&](IQxComObject* com) {
            Setup(com, mode, lengths);
            SizeList(com, 8 * n, n);
        });
    }
    // The caller's arrays start as `before` (as a caller keeps them), else marked.
    static Out Step(Rms* m, double x, size_t windows, int32_t e = 0, uint32_t u = 0, const Out* before = nullptr) {
        Value(m, x, e, u);
        Out o;
        // -1 cannot be an RMS and 7 is no flag value, so an output that is left alone can be told
        // from one written as 0.
        o.values.assign(windows, -1.0);
        o.flags.assign(windows, 7);
        // Replaces the marks by the previous outputs. A NaN sample leaves the values unwritten,
        // and the caller then still sees the last ones, as a reader of the cyclic areas does.
        if (before) o = *before;
        o.hr = m->Call(0, o.values.data(), static_cast<uint32_t>(8 * windows), o.flags.data(),
                       static_cast<uint32_t>(windows), nullptr, nullptr);
        return o;
    }
    Out CycleOut(Rms* m, double x, size_t windows) {
        Out o;
        // The cycle has to run before the areas are fetched, as they hold the results of the
        // latest one.
        o.hr = Cycle(x);
        o.values.assign(windows, -1.0);
        o.flags.assign(windows, 7);
        void* p = nullptr;
        uint32_t length = static_cast<uint32_t>(8 * windows);
        EXPECT_EQ(m->GetDataArea(3, 0, &length, &p, 0), S_OK);
        // Copied out at once, so that the Out keeps this cycle's values when later cycles write
        // the area again. Without a pointer the marks stay and the comparison fails.
        if (p) std::memcpy(o.values.data(), p, 8 * windows);
        length = static_cast<uint32_t>(windows);
        EXPECT_EQ(m->GetDataArea(5, 0, &length, &p, 0), S_OK);
        if (p) std::memcpy(o.flags.data(), p, windows);
        return o;
    }
    // Runs `samples` through a method module and a cyclic one, checks that
    // both roads agree after every sample and hands every method result to `look`.
    void BothRoads(uint16_t mode, const std::vector<uint64_t>& lengths, size_t samples,
                   const std::function<double(size_t)>& x,
                   const std::function<void(size_t, const Out&)>& look) {
        // Two modules with the same settings get the same samples, one by Call and one by cycles.
        // The result of the method road is carried from step to step, while the cyclic road reads
        // its areas afresh after each cycle.
        Rms* method = MakeMethod(mode, lengths);
        Rms* cyclic = MakeCyclicRms(mode, lengths);
        const size_t w = lengths.size();
        size_t differ = 0;
        // Starts at 0, which is also what a window reads before its first report.
        Out m{S_OK, std::vector<double>(w, 0.0), std::vector<uint8_t>(w, 0)};
        for (size_t i = 0; i < samples; ++i) {
            m = Step(method, x(i), w, 0, 0, &m);
            const Out y = CycleOut(cyclic, x(i), w);
            ASSERT_EQ(m.hr, S_OK) << "sample " << i + 1;
            ASSERT_EQ(y.hr, S_OK) << "sample " << i + 1;
            bool same = m.flags == y.flags;
            for (size_t k = 0; k < w; ++k) same = same && Same(m.values[k], y.values[k]);
            // The counter moves on for each differing sample, but the first three alone are
            // printed; a fault lasting 80,000 samples would otherwise flood the log.
            if (!same && differ++ < 3)
                ADD_FAILURE() << "roads differ at sample " << i + 1 << ": " << m.values[0] << "/" << y.values[0]
                              << " " << int(m.flags[0]) << "/" << int(y.flags[0]) << " " << m.values.back() << "/"
                              << y.values.back() << " " << int(m.flags.back()) << "/" << int(y.flags.back());
            // Samples are numbered from 1 here, so a block of 1000 ends at sample 1000 and not at
            // 999.
            look(i + 1, m);
        }
        // A test may call BothRoads several times, so the cyclic module is taken down to SAFEOP
        // before the next call builds another.
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
};

TEST_F(RmsTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvRMS_1Ch;
    // Callers reach these methods by their position in the virtual table. Adding a method ahead of
    // them or changing their order would make existing binaries call the wrong one.
    EXPECT_EQ(Slot(&I::Call), 6u);
    EXPECT_EQ(Slot(&I::Configure), 7u);
    EXPECT_EQ(Slot(&I::checkOutputSize), 8u);
    EXPECT_EQ(Slot(&I::setCascades), 9u);
    ExpectShape<I>(0x02040405, CLSID_CQxOrvRMS_1Ch, 8);
}

// ---------------------------------------------------------------------------
// The block RMS
// ---------------------------------------------------------------------------
TEST_F(RmsTest, DefaultModuleGivesOneBlockPerSecond) {
    // The sine has 20 samples a period, so a block of 1000 holds 50 whole periods and its RMS is 2
    // / sqrt(2) = 1.41421356 whatever the phase. The constant has to come out exactly, hence its
    // tolerance of 0.
    struct Case {
        const char* what;
        std::function<double(size_t)> x;
        double want;  // at samples 1000 and 2000
        double tolerance;
    } cases[] = {
        {"constant 2.0", [](size_t) { return 2.0; }, 2.0, 0.0},
        {"50 Hz sine of amplitude 2",
         [](size_t i) { return 2.0 * std::sin(2.0 * std::numbers::pi * 50.0 * static_cast<double>(i) / 1000.0); },
         1.414213562373095, 1e-12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rms* m = Make();  // defaults: 1000 per second, one window of 1 s
        // What the output has to read between reports: 0 before the first block ends, then the RMS
        // of the last full block.
        double held = 0.0;
        for (size_t i = 1; i <= 2000; ++i) {
            // No earlier outputs are passed, so the array holds -1 before the call. Finding the
            // held value afterwards shows that the module writes it on every sample and not just
            // when a block ends.
            const Out o = Step(m, c.x(i - 1), 1);
            ASSERT_EQ(o.hr, S_OK);
            if (i == 1000 || i == 2000) {
                EXPECT_EQ(o.flags[0], 1) << i;
                EXPECT_NEAR(o.values[0], c.want, c.tolerance) << i;
                held = o.values[0];
            } else if (o.flags[0] != 0 || o.values[0] != held) {
                ADD_FAILURE() << "sample " << i << ": " << o.values[0] << " flag " << int(o.flags[0]);
                break;
            }
        }
    }
}

TEST_F(RmsTest, NaNUnitsAndExponents) {
    Rms* m = Make();
    // 4 samples a second and a length of 1 s give the block of 4; the lengths are written after
    // the rate.
    ASSERT_EQ(SetPara(Com(m), kParaRmsRate, 4.0), S_OK);  // blocks of 4 samples
    ASSERT_EQ(SetLengths(Com(m), {kSecond}), S_OK);
    // Fills exactly one block, so 1000 is the held result and the next block is empty when the NaN
    // comes.
    for (int i = 0; i < 4; ++i) Step(m, 1000, 1, -3, 0x1);
    {
        SCOPED_TRACE("NaN: flags 0, outputs kept, nothing counted");
        const Out o = Step(m, kNaN, 1, -3, 0x1);
        EXPECT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.flags[0], 0);
        EXPECT_EQ(o.values[0], -1.0) << "not written";
    }
    {
        SCOPED_TRACE("exponent -3 to 0: the held 1000 becomes 1, the squares follow");
        Out o = Step(m, 1, 1, 0, 0x1);
        EXPECT_EQ(o.flags[0], 0);
        EXPECT_EQ(o.values[0], 1.0);
        // With the sample before, these make 4 and end the block. Had the NaN been counted, the
        // block would have ended one sample earlier and the flag would be 0 here.
        for (int i = 0; i < 3; ++i) o = Step(m, 1, 1, 0, 0x1);
        EXPECT_EQ(o.flags[0], 1);
        EXPECT_EQ(o.values[0], 1.0);
        // Two samples of 2 leave the block half full, for the change of unit to drop.
        Step(m, 2, 1, 0, 0x1);
        Step(m, 2, 1, 0, 0x1);
    }
    {
        SCOPED_TRACE("a new unit word restarts the block");
        Out o;
        // A full block of 3 is needed after the restart. Had the two samples of 2 been kept, the
        // block would have ended on the second 3 with sqrt((4 + 4 + 9 + 9) / 4) = 2.55, and the
        // fourth would carry flag 0.
        for (int i = 0; i < 4; ++i) o = Step(m, 3, 1, 0, 0x2);
        EXPECT_EQ(o.flags[0], 1);
        EXPECT_EQ(o.values[0], 3.0) << "the two samples of 2 were dropped";
    }
}

// ---------------------------------------------------------------------------
// Cascades
// ---------------------------------------------------------------------------
TEST_F(RmsTest, CascadesReportOnTheirScheduleInBothStartModes) {
    // {1 s, 10 s, 60 s} at 1000 per second, the constant 3: blocks every 1000 samples.
    for (uint16_t mode : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "start mode " << mode);
        // Sample numbers start at 1, so 0 in first means that the window has not reported yet.
        std::vector<size_t> first(3, 0), count(3, 0);
        BothRoads(mode, Seconds({1, 10, 60}), 80'000, [](size_t) { return 3.0; }, [&](size_t i, const Out& o) {
            for (size_t k = 0; k < 3; ++k) {
                if (!o.flags[k]) continue;
                if (!first[k]) first[k] = i;
                ++count[k];
                // Holds in mode 2 as well, where a window reports before it is full: the RMS of
                // any number of threes is 3.
                EXPECT_EQ(o.values[k], 3.0) << "window " << k << " at sample " << i;
            }
            // In mode 1 a window that is not full reads 0; it gives no partial result, flagged or
            // not.
            if (mode == 1 && i < 60'000 && o.values[2] != 0.0) ADD_FAILURE() << "window 2 reports before full";
        });
        if (mode == 1) {
            // Window 1 takes a value each second and reports at 10, 11, ... 80 s, 71 times. Window
            // 2 is fed by window 1 once every 10 s and reports at 60, 70 and 80 s.
            EXPECT_EQ(first, (std::vector<size_t>{1000, 10'000, 60'000}));
            EXPECT_EQ(count, (std::vector<size_t>{80, 71, 3})) << "every 1 s, every 1 s from 10 s, every 10 s from 60 s";
        } else {
            EXPECT_EQ(first, (std::vector<size_t>{1000, 1000, 1000})) << "each follows the stage below";
            // Window 2 reports at each of the first 60 blocks, then at 70 and 80 s: 60 + 2 = 62.
            EXPECT_EQ(count, (std::vector<size_t>{80, 80, 62})) << "window 2 follows every block until full at 60 s";
        }
    }
}

TEST_F(RmsTest, HugeAndInfiniteBlocksLeaveTheCascade) {
    // The second window holds three block values. At second 3 it has 1e10, 1 and 1, so sqrt((1e20
    // + 2) / 3) = 5773502691.9. A plain running sum would lose the ones beside 1e20 and read
    // sqrt(1 / 3) = 0.577 at second 4; with an infinity, taking it out again would give NaN. Both
    // have to read 1 as soon as the first block has left.
    struct Case {
        const char* what;
        std::function<double(size_t)> x;
        std::vector<double> want;  // output 1 at seconds 3 to 8
    } cases[] = {
        {"a first second of 1e10",
         [](size_t i) { return i < 1000 ? 1e10 : 1.0; },
         {5773502691.896234, 1, 1, 1, 1, 1}},
        {"one infinity in the first second",
         [](size_t i) { return i == 500 ? kInf : 1.0; },
         {kInf, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> got;
        BothRoads(1, Seconds({1, 3}), 8000, c.x, [&](size_t i, const Out& o) {
            // The window is full from second 3 on, so this collects six values, for seconds 3 to
            // 8.
            if (i % 1000 == 0 && i >= 3000) got.push_back(o.values[1]);
        });
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t k = 0; k < got.size(); ++k) {
            // Infinity needs the equality test, since the difference of two infinities is NaN and
            // EXPECT_NEAR would fail on it.
            if (std::isinf(c.want[k]))
                EXPECT_EQ(got[k], c.want[k]) << "second " << k + 3;
            else
                EXPECT_NEAR(got[k], c.want[k], 1e-15 * c.want[k]) << "second " << k + 3 << ": " << std::setprecision(17) << got[k];
        }
    }
}

// Two values of 1.2e154 among ones: their squares are finite, their sum is
// not. While they are inside, the moving RMS reads what the sum gives, +inf,
// on the short ring (summed again from it) and the guarded one alike, never a
// finite value; once they left, the RMS of the ones again.
TEST(MovingRmsRange, SquaresSummingPastTheRangeReadInfinite) {
    for (const uint32_t window : {10u, 32u, 40u}) {
        SCOPED_TRACE(testing::Message() << "window " << window);
        QxOrvantaLibrary::MovingRms rms;
        ASSERT_EQ(rms.SetWindow(window), S_OK);
        // The window has long been full of ones when the large pair enters, and the 5 windows of
        // rows leave nearly one more window of ones after it has gone.
        const size_t at = 3 * window;
        for (size_t i = 0; i < 5 * window; ++i) {
            // 1.2e154 squared is 1.44e308, below the largest double of about 1.8e308, but two of
            // them make 2.88e308.
            const double x = i == at || i == at + 1 ? 1.2e154 : 1.0;
            double value = -1.0;
            uint8_t flag = 0;
            ASSERT_EQ(rms.Step(x, &value, &flag), S_OK);
            if (i + 1 < window) continue;
            ASSERT_EQ(flag, 1) << "row " << i;
            // For a window of 10 the pair is at rows 30 and 31, and both are inside at rows 31 to
            // 39. At rows 30 and 40 just one of them is, the sum is finite and the RMS is about
            // 3.8e153; those two rows are not compared.
            if (i > at && i < at + window) {
                EXPECT_EQ(value, kInf) << "row " << i;
            } else if (i < at || i > at + window) {
                EXPECT_DOUBLE_EQ(value, 1.0) << "row " << i;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Codes
// ---------------------------------------------------------------------------
TEST_F(RmsTest, LengthRateCountAndModeCodes) {
    // Unless a row changes them, the settings are the defaults: 1000 samples a second and one
    // window of 1 s. A length of 0.5 ms is then half a sample. The highest rate accepted here,
    // 1e9, makes a sample last one nanosecond, the unit of the lengths.
    struct Case {
        const char* what;
        std::function<HRESULT(Rms*)> run;
        HRESULT want;
    } cases[] = {
        {"lengths {1 s, 1.5 s}",
         [](Rms* m) {
             // 1.5 s is a whole number of samples but not of 1 s blocks, and the second window is
             // fed with blocks.
             SetPara<uint32_t>(Com(m), kParaRmsWindowCount, 2);
             return SetLengths(Com(m), Seconds({1, 1.5}));
         },
         ORV_E_INTERVAL},
        {"lengths {2 s, 1 s}",
         [](Rms* m) {
             // 1 s is no multiple of 2 s either; the code for the order is the one that comes
             // back.
             SetPara<uint32_t>(Com(m), kParaRmsWindowCount, 2);
             return SetLengths(Com(m), Seconds({2, 1}));
         },
         ORV_E_NOTASCENDING},
        {"a first length of 0.5 ms", [](Rms* m) { return SetLengths(Com(m), {500'000}); }, ORV_E_INTERVAL},
        {"lengths of the wrong count", [](Rms* m) { return SetLengths(Com(m), Seconds({1, 2})); }, QX_E_INVALIDSIZE},
        {"a cascade window beyond the ring bound",
         [](Rms* m) {
             // The ratio of the lengths is the number of values the second window would have to
             // hold, here 2^29 = 536,870,912.
             SetPara<uint32_t>(Com(m), kParaRmsWindowCount, 2);
             return SetLengths(Com(m), {1'000'000, 1'000'000ull << 29});
         },
         ORV_E_WINDOWZERO},
        {"rate 0", [](Rms* m) { return SetPara(Com(m), kParaRmsRate, 0.0); }, ORV_E_PERIOD},
        {"rate NaN", [](Rms* m) { return SetPara(Com(m), kParaRmsRate, kNaN); }, ORV_E_PERIOD},
        {"rate +inf", [](Rms* m) { return SetPara(Com(m), kParaRmsRate, kInf); }, ORV_E_PERIOD},
        {"rate 2e9", [](Rms* m) { return SetPara(Com(m), kParaRmsRate, 2e9); }, ORV_E_PERIOD},
        {"rate 1e9", [](Rms* m) { return SetPara(Com(m), kParaRmsRate, 1e9); }, S_OK},
        {"Configure with rate 2e9", [](Rms* m) { return m->Configure(1, 2e9, 2); }, ORV_E_PERIOD},
        {"count 0", [](Rms* m) { return SetPara<uint32_t>(Com(m), kParaRmsWindowCount, 0); }, ORV_E_MODULOLENGTH},
        {"count 2 with mode 3",
         [](Rms* m) {
             // The result of writing the mode is left unchecked; the row is about the code that
             // the count returns after it.
             SetPara<uint16_t>(Com(m), kParaRmsStartMode, 3);
             return SetPara<uint32_t>(Com(m), kParaRmsWindowCount, 2);
         },
         ORV_E_STARTMODE},
        {"Call after Configure without lengths",
         [](Rms* m) {
             // Configure sets count, rate and start mode but no lengths, and Call is refused until
             // setCascades has supplied them. Step uses two windows so that the output sizes fit.
             EXPECT_EQ(m->Configure(2, 1000, 1), S_OK);
             return Step(m, 1, 2).hr;
         },
         ORV_E_NOTCONFIGURED},
        {"checkOutputSize one byte short",
         [](Rms* m) {
             EXPECT_EQ(m->checkOutputSize(8), S_OK);
             return m->checkOutputSize(7);
         },
         ORV_E_OUTPUTSIZE},
        {"Call with one output too many", [](Rms* m) { return Step(m, 1, 2).hr; }, ORV_E_OUTPUTSIZE},
        {"Call with null outputs",
         [](Rms* m) {
             uint8_t flag = 0;
             return m->Call(0, nullptr, 8, &flag, 1, nullptr, nullptr);
         },
         ORV_E_NULLARG},
        {"Configure with a new count keeps the lengths readable",
         [](Rms* m) {
             // Raises the count from 1 to 3: the length of 1 s stays and the two new entries are
             // 0. The array starts at 9, so an entry that was not written would show.
             EXPECT_EQ(m->Configure(3, 1000, 1), S_OK);
             uint64_t lengths[3] = {9, 9, 9};
             uint32_t size = sizeof lengths;
             void* data = lengths;
             EXPECT_EQ(Com(m)->QxGetObjPara(kParaRmsLengths, &size, &data, 0), S_OK);
             EXPECT_EQ(lengths[0], kSecond);
             EXPECT_EQ(lengths[2], 0u) << "new entries 0";
             // 24 bytes is the right size for three windows, so the refusal comes from the missing
             // lengths.
             return m->checkOutputSize(24);
         },
         ORV_E_NOTCONFIGURED},
        {"setCascades without lengths", [](Rms* m) { return m->setCascades(nullptr, 8); }, ORV_E_MISSINGARG},
        {"setCascades after a failed Configure",
         [](Rms* m) {
             // A failed Configure also closes the way to setCascades: the length given next is
             // valid, yet refused.
             EXPECT_EQ(m->Configure(0, 1000, 1), ORV_E_MODULOLENGTH);
             const uint64_t l = kSecond;
             return m->setCascades(&l, 8);
         },
         ORV_E_NOTINITIALIZED},
        {"setCascades applies lengths",
         [](Rms* m) {
             // The full order for the method road: Configure, then setCascades with the size in
             // bytes, then Call.
             EXPECT_EQ(m->Configure(2, 1000, 1), S_OK);
             const std::vector<uint64_t> l = Seconds({1, 2});
             EXPECT_EQ(m->setCascades(l.data(), 16), S_OK);
             return Step(m, 1, 2).hr;
         },
         S_OK},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each row gets a module of its own, as many of them leave theirs with refused or
        // half-made settings.
        EXPECT_EQ(k.run(Make()), k.want);
    }
}

TEST_F(RmsTest, SettingsByStateAndTheRepairedLengths) {
    Rms* m = Make();
    ASSERT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
    {
        SCOPED_TRACE("count 3 in PREOP with {1 s}: {1 s, 1 s, 1 s}");
        // Unlike Configure, which leaves new entries 0, raising the count by parameter in PREOP
        // fills them with the last length, so the module can run at once.
        ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaRmsWindowCount, 3), S_OK);
        // One entry more than the count, to show that the size returned is that of the three
        // lengths and not of the buffer.
        uint64_t lengths[4] = {};
        uint32_t size = sizeof lengths;
        void* data = lengths;
        ASSERT_EQ(Com(m)->QxGetObjPara(kParaRmsLengths, &size, &data, 0), S_OK);
        EXPECT_EQ(size, 24u) << "exactly the count's lengths";
        EXPECT_EQ(lengths[0], kSecond);
        EXPECT_EQ(lengths[1], kSecond);
        EXPECT_EQ(lengths[2], kSecond);
        Out o;
        // Only the result of sample 1000 is kept, where the first block ends. The upper windows
        // have a length ratio of 1, hold one value and report on the same sample.
        for (int i = 0; i < 1000; ++i) o = Step(m, 2, 3);
        EXPECT_EQ(o.flags, (std::vector<uint8_t>{1, 1, 1})) << "windows of one value repeat the block";
        EXPECT_EQ(o.values, (std::vector<double>{2, 2, 2}));
    }
    {
        SCOPED_TRACE("the rate in SAFEOP is ignored");
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        // The write returns S_OK although it has no effect, so the rate has to be read back to see
        // that it is still 1000.
        EXPECT_EQ(SetPara(Com(m), kParaRmsRate, 10.0), S_OK);
        double rate = 0;
        uint32_t size = 8;
        void* data = &rate;
        ASSERT_EQ(Com(m)->QxGetObjPara(kParaRmsRate, &size, &data, 0), S_OK);
        EXPECT_EQ(rate, 1000.0);
    }
}

TEST_F(RmsTest, SizeListAtSafeop) {
    struct Case {
        const char* what;
        // Area number and bytes in turn. 12 bytes are one and a half doubles, which is why that
        // row gets a mismatch and not a malformed list.
        std::vector<uint32_t> pairs;
        HRESULT want;
    } cases[] = {
        {"none", {}, ORV_E_AREASIZELIST},
        {"three pairs", {0, 24, 1, 8, 3, 8}, ORV_E_AREASIZELIST},
        {"the fourth not area 5", {0, 24, 1, 8, 3, 8, 4, 1}, ORV_E_AREASIZELIST},
        {"area 3 not whole doubles", {0, 24, 1, 8, 3, 12, 5, 1}, ORV_E_AREASIZEMISMATCH},
        {"fine", {0, 24, 1, 8, 3, 8, 5, 1}, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rms* m = Make();
        ASSERT_EQ(SetPara<uint8_t>(Com(m), 0x02040001, 1), S_OK);
        // For the first row no list is written at all, which is a different thing from writing an
        // empty one.
        if (!c.pairs.empty()) {
            // The write accepts the faulty lists too; they are judged on the way to SAFEOP, when
            // the areas are needed.
            ASSERT_EQ(Com(m)->QxSetObjPara(kParaAreaSizeList, static_cast<uint32_t>(4 * c.pairs.size()),
                                           c.pairs.data(), 0),
                      S_OK);
        }
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), c.want);
    }
}

TEST_F(RmsTest, RegisteredDisabledAndResetCycles) {
    // 1 ms at 1000 samples a second is one sample, so each cycle ends a block and the output is
    // the size of that sample.
    Rms* m = MakeCyclicRms(2, {1'000'000});  // one sample a block
    ASSERT_EQ(CycleOut(m, 3, 1).values[0], 3);
    const double v = 1;
    EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), ORV_E_INCYCLICMODE);
    double out = 0;
    uint8_t flag = 0;
    EXPECT_EQ(m->Call(0, &out, 8, &flag, 1, nullptr, nullptr), ORV_E_INCYCLICMODE);
    // On a module in method use, missing lengths give ORV_E_MISSINGARG; here the check for cyclic
    // use comes first.
    EXPECT_EQ(m->setCascades(nullptr, 0), ORV_E_INCYCLICMODE);
    EXPECT_EQ(m->checkOutputSize(8), S_OK) << "not refused";
    producer.Write<uint8_t>(0, kAtEnable, 0);
    const Out d = CycleOut(m, 5, 1);
    EXPECT_EQ(d.flags[0], 0);
    // While disabled the cycle does not take the 5: the flag drops to 0 and the last result stays
    // in the area.
    EXPECT_EQ(d.values[0], 3);
    producer.Write<uint8_t>(0, kAtEnable, 1);
    // Enabled again, the very next cycle reports, and its result is the 4 alone without a trace of
    // the 5.
    EXPECT_EQ(CycleOut(m, 4, 1).values[0], 4);
}

}  // namespace
