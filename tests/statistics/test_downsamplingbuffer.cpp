// Downsampling buffer module: rolling and block buffers of every n-th sample
// on both roads (method calls, and cycles of the test host's task with value,
// time, enable and reset linked to a producer), a long run against a plain
// model of the buffer, counters past 32 bits, the codes and the size list.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvdownsamplingbuffer.h"
#include "tests/base/probemodule.h"
#include "tests/statistics/windowrig.h"

namespace {

using namespace QxOrvantaKernelQxCom;
using qxprobe::CreateModule;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;
using namespace qxwindow;
using Buffer = CQxOrvDownsamplingBuffer_1Ch;
using Values = std::vector<double>;

constexpr uint32_t kProducerId = 0x01020072, kTaskId = 0x02010072, kFirstModuleId = 0x01010400;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// State after one sample on either road. The buffer is a copy, so later samples do not change a
// Step already taken.
struct Step {
    HRESULT hr;
    uint8_t flag;
    Values buffer;
};

class BufferTest : public WindowRigTest<Buffer> {
protected:
    BufferTest() : WindowRigTest(kProducerId, kTaskId, kFirstModuleId) {}

    // With n = 0 the module is left without Init and Configure. It then has room for one value,
    // since area 3 is 8 bytes, and Configure works on it even without Init.
    Buffer* Make(uint32_t n = 0, uint32_t factor = 0, uint16_t mode = 0) {
        Buffer* m = OneChannelTest::Make();
        if (n) {
            EXPECT_EQ(m->Init(n), S_OK);
            EXPECT_EQ(m->Configure(factor, mode), S_OK);
        }
        return m;
    }
    Buffer* MakeCyclic(uint32_t n, uint32_t factor, uint16_t mode) {
        // The lambda captures the arguments by reference, so it has to run before this function
        // returns. Length and factor are 4-byte parameters, the mode a 2-byte one.
        return MakeCyclicWindow(Make(), n, [&](IQxComObject* com) {
            EXPECT_EQ(SetPara(com, kParaBufferLength, n), S_OK);
            EXPECT_EQ(SetPara(com, kParaBufferFactor, factor), S_OK);
            EXPECT_EQ(SetPara(com, kParaBufferMode, mode), S_OK);
        });
    }
    // Asks for the size first, then for the address. The pointer leads into the module's own
    // memory, so its contents change with the samples that follow; n receives the count of
    // doubles.
    static const double* Area3(Buffer* m, uint32_t* n) {
        uint32_t size = 0;
        EXPECT_EQ(m->GetDataArea(3, 0, &size, nullptr, 0), S_OK);
        void* p = nullptr;
        EXPECT_EQ(m->GetDataArea(3, 0, &size, &p, 0), S_OK);
        *n = size / 8;
        return static_cast<const double*>(p);
    }
    // Copies the values out, for callers that keep a buffer across samples.
    static Values Area3(Buffer* m) {
        uint32_t n = 0;
        const double* p = Area3(m, &n);
        return Values(p, p + n);
    }
    // Asks for just the first byte of area 1, where the flag lies.
    static uint8_t Flag(Buffer* m) {
        void* p = nullptr;
        uint32_t length = 1;
        EXPECT_EQ(m->GetDataArea(1, 0, &length, &p, 0), S_OK);
        return *static_cast<uint8_t*>(p);
    }
    static Step Method(Buffer* m, double x) {
        EXPECT_EQ(m->setChannelValue(&x, 8, kTypeFloat64), S_OK);
        // Starts as true so that a Call which completes nothing has to clear it.
        bool flag = true;
        const HRESULT hr = m->Call(&flag);
        // The method road's buffer is read from area 3 too, so both roads are checked on the same
        // memory.
        return Step{hr, static_cast<uint8_t>(flag ? 1 : 0), Area3(m)};
    }
    Step Cycle(Buffer* m, double x) {
        const HRESULT hr = OneChannelTest::Cycle(x);
        return Step{hr, Flag(m), Area3(m)};
    }
};

TEST_F(BufferTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvDownsamplingBuffer_1Ch;
    const size_t slots[] = {Slot(&I::Reset),         Slot(&I::setChannelValue), Slot(&I::setChannelValueUnit),
                            Slot(&I::getChannelOutputValue), Slot(&I::Call), Slot(&I::Init), Slot(&I::Configure)};
    // The seven methods sit in slots 3 to 9 in the order listed; a change of order breaks callers
    // that go by slot.
    for (size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 3);
    EXPECT_TRUE(I::kIid == (GUID{0x02040118, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(Buffer::kClassId == CLSID_CQxOrvDownsamplingBuffer_1Ch);
    Buffer* m = Make();
    const uint32_t sizes[] = {24, 12, 0, 8};
    // Area 2 is refused although area 3 exists, so code walking the areas cannot stop at the first
    // refusal. Area 3 starts with one double, hence 8 bytes.
    for (uint32_t area = 0; area < 4; ++area) {
        uint32_t size = 0;
        EXPECT_EQ(m->GetDataArea(area, 0, &size, nullptr, 0), area == 2 ? QX_E_INVALIDPARAM : S_OK);
        EXPECT_EQ(size, sizes[area]) << "area " << area;
    }
}

TEST_F(BufferTest, BuffersOnBothRoads) {
    struct Case {
        const char* what;
        // N counts taken samples, not inputs: a buffer of 3 with factor 2 spans inputs 1, 3 and 5.
        uint32_t n, factor;
        // 1 is rolling, where each taken sample shows at once; 2 is block, where the old contents
        // stay until N new ones are complete.
        uint16_t mode;
        Values samples;
        // One buffer per input, newest value first. In block mode with N = 2 and factor 2, input 1
        // is held back unseen, {3, 1} appears with input 3, and {7, 5} with input 7.
        std::vector<Values> buffers;
        // Rolling sets the flag on each taken sample once N are held; block sets it only on the
        // sample that completes a block. Skipped inputs give 0.
        std::vector<uint8_t> flags;
    } cases[] = {
        {"factor 2, rolling: 1, 3 and 5 are taken",
         3, 2, 1, {1, 2, 3, 4, 5, 6},
         {{1, 0, 0}, {1, 0, 0}, {3, 1, 0}, {3, 1, 0}, {5, 3, 1}, {5, 3, 1}}, {0, 0, 0, 0, 1, 0}},
        {"factor 1, block", 3, 1, 2, {1, 2, 3, 4, 5, 6},
         {{0, 0, 0}, {0, 0, 0}, {3, 2, 1}, {3, 2, 1}, {3, 2, 1}, {6, 5, 4}}, {0, 0, 1, 0, 0, 1}},
        {"factor 2, block: blocks of taken samples", 2, 2, 2, {1, 2, 3, 4, 5, 6, 7},
         {{0, 0}, {0, 0}, {3, 1}, {3, 1}, {3, 1}, {3, 1}, {7, 5}}, {0, 0, 1, 0, 0, 0, 1}},
        {"N = 1, rolling: every taken sample is new", 1, 2, 1, {1, 2, 3}, {{1}, {1}, {3}}, {1, 0, 1}},
        {"a NaN moves neither the counter nor the buffer", 3, 2, 1, {1, kNaN, 2, 3},
         {{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {3, 1, 0}}, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Buffer* method = Make(c.n, c.factor, c.mode);
        Buffer* cyclic = MakeCyclic(c.n, c.factor, c.mode);
        for (size_t i = 0; i < c.samples.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "sample " << i + 1);
            const Step a = Method(method, c.samples[i]);
            const Step b = Cycle(cyclic, c.samples[i]);
            EXPECT_EQ(a.hr, S_OK);
            EXPECT_EQ(b.hr, S_OK);
            EXPECT_EQ(a.buffer, c.buffers[i]);
            EXPECT_EQ(b.buffer, c.buffers[i]);
            EXPECT_EQ(a.flag, c.flags[i]);
            EXPECT_EQ(b.flag, c.flags[i]);
        }
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

// The buffer as the plain rules give it, against the module over a long run.
TEST_F(BufferTest, LongRunsAgreeWithAPlainModel) {
    constexpr uint32_t kN = 1000, kFactor = 100, kSamples = 30000;
    for (uint16_t mode : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        Buffer* m = MakeCyclic(kN, kFactor, mode);
        Values model(kN, 0.0), block(kN, 0.0);
        uint64_t counter = 0;
        uint32_t blockCount = 0;
        for (uint32_t i = 0; i < kSamples; ++i) {
            // Multiples of one half are exact in a double, so the model and the module can be
            // compared byte for byte.
            const double x = 0.5 * i - 7.0;
            uint8_t flag = 0;
            // The counter is the number of samples before this one, so the first is taken and then
            // each hundredth after it: i = 0, 100, 200.
            if (counter % kFactor == 0) {
                if (mode == 1) {
                    model.insert(model.begin(), x);
                    model.pop_back();
                    // The Nth taken sample has counter (N - 1) x factor. With N = 3 and factor 2
                    // that is 4, the fifth input. The cast makes the product 64 bits wide.
                    flag = counter >= static_cast<uint64_t>(kN - 1) * kFactor;
                } else {
                    // Fills from the back so that the newest ends up at index 0. With N = 3 the
                    // samples would go to indexes 2, 1 and 0.
                    block[kN - ++blockCount] = x;
                    if (blockCount == kN) {
                        // The block becomes visible only as a whole. It needs no clearing, because
                        // the next N samples overwrite every place.
                        model = block;
                        blockCount = 0;
                        flag = 1;
                    }
                }
            }
            ++counter;
            // Writes the inputs directly instead of using Cycle, which would copy the whole buffer
            // for each sample.
            producer.Write(0, kAtValue, x);
            producer.Write(0, kAtTime, ++time);
            ASSERT_EQ(task.RunCycle(), S_OK);
            uint32_t n = 0;
            const double* area = Area3(m, &n);
            ASSERT_EQ(n, kN);
            // Checks all N values after every sample, skipped ones included. The assert stops at
            // the first difference instead of reporting thousands.
            ASSERT_EQ(std::memcmp(area, model.data(), 8 * kN), 0) << "sample " << i;
            ASSERT_EQ(Flag(m), flag) << "sample " << i;
        }
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    }
}

TEST_F(BufferTest, AFactorNearTwoToTheThirtyTwoDoesNotWrap) {
    // (3 - 1) x 0x80000000 is 2^32, which is 0 in 32 bits. A threshold computed that way would be
    // met by the first sample and set the flag at once.
    Buffer* m = Make(3, 0x80000000u, 1);
    EXPECT_EQ(Method(m, 1).flag, 0) << "(N - 1) x factor is 2^32: the first taken sample is not the third";
    EXPECT_EQ(Method(m, 2).buffer, (Values{1, 0, 0})) << "the next is not taken";
}

TEST_F(BufferTest, Codes) {
    const double x = 1.0;
    double out = 0;
    bool flag = true;
    struct Case {
        const char* what;
        // Gets a fresh module with room for one value. The length case 0x20000000 is refused
        // because that many doubles need 2^32 bytes, one more than a 32-bit size can express.
        std::function<HRESULT(Buffer*)> run;
        HRESULT want;
    } cases[] = {
        {"Configure with factor 0", [](Buffer* m) { return m->Configure(0, 1); }, ORV_E_WINDOWRANGE},
        {"Configure with mode 3", [](Buffer* m) { return m->Configure(1, 3); }, ORV_E_MODE12},
        {"factor 0 by parameter", [](Buffer* m) { return SetPara<uint32_t>(Com(m), kParaBufferFactor, 0); },
         ORV_E_WINDOWRANGE},
        {"mode 3 by parameter", [](Buffer* m) { return SetPara<uint16_t>(Com(m), kParaBufferMode, 3); },
         ORV_E_MODE12},
        {"mode 2 while the factor is 0",
         [](Buffer* m) {
             // The refused Configure leaves factor 0 behind. A parameter write is checked together
             // with the other stored setting, so a valid mode 2 still fails on the factor.
             EXPECT_EQ(m->Configure(0, 1), ORV_E_WINDOWRANGE);
             return SetPara<uint16_t>(Com(m), kParaBufferMode, 2);
         },
         ORV_E_WINDOWRANGE},
        {"a factor while the mode is 3",
         [](Buffer* m) {
             // The same in the other direction: the stored mode 3 makes the valid factor 4 fail.
             EXPECT_EQ(m->Configure(1, 3), ORV_E_MODE12);
             return SetPara<uint32_t>(Com(m), kParaBufferFactor, 4);
         },
         ORV_E_MODE12},
        {"Init with N 0", [](Buffer* m) { return m->Init(0); }, ORV_E_INVALIDVALUE},
        {"buffer length past 32 bits", [](Buffer* m) { return SetPara<uint32_t>(Com(m), kParaBufferLength, 0x20000000); },
         ORV_E_INVALIDVALUE},
        {"Configure after a failed Init",
         [](Buffer* m) {
             // A failed Init takes away even what a fresh module has, since Configure(1, 1)
             // succeeds on one that never saw Init.
             EXPECT_EQ(m->Init(0), ORV_E_INVALIDVALUE);
             return m->Configure(1, 1);
         },
         ORV_E_NOTINITIALIZED},
        {"Call before Configure", [&](Buffer* m) { return m->Call(&flag); }, ORV_E_NOTCONFIGURED},
        {"Call with null", [&](Buffer* m) {
             // Configured first, so that the null pointer is what gets refused and not the missing
             // configuration.
             m->Configure(1, 1);
             return m->Call(nullptr);
         }, ORV_E_NULLARG},
        {"a factor write configures the algorithm, not the module",
         [&](Buffer* m) {
             EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaBufferFactor, 3), S_OK);
             return m->setChannelValue(&x, 8, kTypeFloat64);
         },
         ORV_E_NOTCONFIGURED},
        {"getChannelOutputValue of N + 1",
         [&](Buffer* m) {
             // Indexes run from 1 to N, and N is 1 here, so 2 is the first one outside.
             m->Configure(1, 1);
             return m->getChannelOutputValue(2, &out, 8, kTypeFloat64);
         },
         ORV_E_OUTPUTCHANNEL},
        {"getChannelOutputValue with null",
         [&](Buffer* m) {
             m->Configure(1, 1);
             return m->getChannelOutputValue(1, nullptr, 8, kTypeFloat64);
         },
         ORV_E_NULLARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(Make()), c.want);
    }
    {
        SCOPED_TRACE("a refused mode is not stored; the buffer length is taken only before SAFEOP");
        Buffer* m = Make();
        IQxComObject* com = Com(m);
        ASSERT_EQ(m->Configure(0, 1), ORV_E_WINDOWRANGE);
        // A refused parameter write keeps the old mode, so the read below gives 1.
        ASSERT_EQ(SetPara<uint16_t>(com, kParaBufferMode, 2), ORV_E_WINDOWRANGE);
        uint16_t mode = 0;
        uint32_t length = 2;
        void* data = &mode;
        ASSERT_EQ(com->QxGetObjPara(kParaBufferMode, &length, &data, 0), S_OK);
        EXPECT_EQ(mode, 1);
        ASSERT_EQ(SetPara<uint32_t>(com, kParaBufferLength, 4), S_OK);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        // Answered with S_OK although the module is in OP, but the buffer in use keeps its four
        // values.
        EXPECT_EQ(SetPara<uint32_t>(com, kParaBufferLength, 6), S_OK);
        EXPECT_EQ(Area3(m).size(), 4u);
    }
    {
        SCOPED_TRACE("the newest is index 1");
        Buffer* m = Make(3, 1, 1);
        Method(m, 4);
        Method(m, 5);
        // Indexes count from 1, so index 1 is the first double of area 3, which now holds {5, 4,
        // 0}.
        EXPECT_EQ(m->getChannelOutputValue(1, &out, 8, kTypeFloat64), S_OK);
        EXPECT_EQ(out, 5);
        EXPECT_EQ(m->getChannelOutputValue(2, &out, 8, kTypeFloat64), S_OK);
        EXPECT_EQ(out, 4);
    }
}

TEST_F(BufferTest, SizeListAtSafeop) {
    struct Case {
        const char* what;
        // Area number and byte size in turn. Areas 0, 1 and 3 have to be named, and area 3 must
        // match the length: 3 values x 8 bytes = 24.
        std::vector<uint32_t> pairs;
        HRESULT want;
    } cases[] = {
        {"two entries", {0, 24, 1, 12}, ORV_E_AREASIZELIST},
        {"the third names area 2", {0, 24, 1, 12, 2, 24}, ORV_E_AREASIZELIST},
        {"area 3 of N x 8 + 8", {0, 24, 1, 12, 3, 32}, ORV_E_AREASIZEMISMATCH},
        {"area 3 of N x 8", {0, 24, 1, 12, 3, 24}, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Buffer* m = Make();
        ASSERT_EQ(SetPara<uint8_t>(Com(m), kParaCyclic, 1), S_OK);
        ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaBufferLength, 3), S_OK);
        ASSERT_EQ(SizeList(m, c.pairs), S_OK);
        // Writing the list succeeds even when it is wrong; it is compared with the areas only on
        // the way to SAFEOP.
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), c.want);
    }
}

TEST_F(BufferTest, CyclesDisabledOrInReset) {
    Buffer* m = MakeCyclic(3, 1, 1);
    Cycle(m, 1);
    ASSERT_EQ(Cycle(m, 2).buffer, (Values{2, 1, 0}));
    producer.Write<uint8_t>(0, kAtEnable, 0);
    // With factor 1 the 9 would have been taken. Disabled, it is dropped and the buffer stays as
    // it was.
    const Step d = Cycle(m, 9);
    EXPECT_EQ(d.hr, S_OK);
    EXPECT_EQ(d.flag, 0);
    EXPECT_EQ(d.buffer, (Values{2, 1, 0}));
    producer.Write<uint8_t>(0, kAtEnable, 1);
    producer.Write<uint8_t>(0, kAtReset, 1);
    // Each cycle with reset on empties the buffer and then takes its own sample, so 10 is gone by
    // the time 20 is in.
    for (double x : {10.0, 20.0}) EXPECT_EQ(Cycle(m, x).buffer, (Values{x, 0, 0}));
    producer.Write<uint8_t>(0, kAtReset, 0);
    // The 20 from the last reset cycle stays as the first sample of the new run, and 30 goes in
    // ahead of it.
    EXPECT_EQ(Cycle(m, 30).buffer, (Values{30, 20, 0}));
    bool flag = false;
    EXPECT_EQ(m->Call(&flag), ORV_E_INCYCLICMODE);
}

}  // namespace
