// BatchNShift module: moving and batched windows on both roads (method calls,
// and cycles of the test host's task with value, time, enable and reset
// linked to a producer), units, NaN, the codes, the data-area size list, and
// area 3 lent to another module while the window length would change.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvbatchnshift.h"
#include "tests/base/probemodule.h"
#include "tests/statistics/windowrig.h"

namespace {

using namespace QxOrvantaKernelQxCom;
using qxprobe::CreateModule;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;
using namespace qxwindow;
using Batch = CQxOrvBatchNShift_1Ch;
using Window = std::vector<double>;

// Modules made through the rig are numbered upwards from kFirstModuleId, so the first one in a
// test is kFirstModuleId + 1. The lending test relies on this when it links to the batch module's
// area 3 by that id.
constexpr uint32_t kProducerId = 0x01020071, kTaskId = 0x02010071, kFirstModuleId = 0x01010300;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Two different unit words. The tests need no more than that they differ, since a change of word
// is what restarts a window.
constexpr uint32_t kMetre = 0x1, kSecond = 0x100;

// The defaults let a bare {x} stand for a value with exponent 0 and unit word 0, as the tests that
// do not deal with units write it.
struct Sample {
    double x;
    int32_t exponent = 0;
    uint32_t unit = 0;
};
// What one step handed out.
struct Step {
    // Kept here instead of being asserted in the helpers, so a test can expect an error code from
    // the step.
    HRESULT hr;
    // A byte on both roads: Method turns the bool of Call into 0 or 1, and Cycle copies the
    // newValue byte of area 1. The two can then be compared with the same expected number.
    uint8_t flag;
    // A copy of area 3, newest value first, so later steps cannot change what an earlier Step
    // holds.
    Window window;
    int32_t exponent;
    uint32_t unit;
};

// Drives the same module in two ways and reports both as a Step. Method feeds one value and calls
// the module directly; Cycle lets the host's task run it and then reads areas 1 and 3, because
// Call and the readers are refused while the module is registered on the task.
class BatchTest : public WindowRigTest<Batch> {
protected:
    BatchTest() : WindowRigTest(kProducerId, kTaskId, kFirstModuleId) {}

    Batch* Make() {
        Batch* m = OneChannelTest::Make();
        Com(m)->SetObjectName("batch");
        return m;
    }
    // Cyclic on the task, f64 value and the links on the producer, n and mode by parameter.
    Batch* MakeCyclic(uint32_t n, uint16_t mode) {
        // Length and mode are written inside the callback, on the way to OP, because a length
        // written once the module runs is answered S_OK but not taken.
        return MakeCyclicWindow(Make(), n, [&](IQxComObject* com) {
            EXPECT_EQ(SetPara(com, kParaBatchLength, n), S_OK);
            EXPECT_EQ(SetPara(com, kParaBatchMode, mode), S_OK);
        });
    }
    static Window Area3(Batch* m) {
        uint32_t size = 0;
        // The first request passes no pointer and learns only the size; the second fetches the
        // address. The vector is sized from the answer, 8 bytes a value, so 24 bytes give three
        // values.
        EXPECT_EQ(m->GetDataArea(3, 0, &size, nullptr, 0), S_OK);
        Window w(size / 8);
        void* p = nullptr;
        if (size != 0 && m->GetDataArea(3, 0, &size, &p, 0) == S_OK) std::memcpy(w.data(), p, size);
        return w;
    }
    static BatchNShiftOutputs Area1(Batch* m) {
        void* p = nullptr;
        uint32_t length = sizeof(BatchNShiftOutputs);
        EXPECT_EQ(m->GetDataArea(1, 0, &length, &p, 0), S_OK);
        BatchNShiftOutputs o;
        std::memcpy(&o, p, sizeof o);
        return o;
    }
    static Step Method(Batch* m, const Sample& s) {
        EXPECT_EQ(m->setChannelValueUnit(&s.x, 8, kTypeFloat64, s.exponent, s.unit), S_OK);
        Step st{};
        // Starts as true, so a Call that left the flag untouched would show up as 1 where a test
        // expects 0.
        bool flag = true;
        st.hr = m->Call(&flag, &st.exponent, &st.unit);
        st.flag = flag ? 1 : 0;
        st.window = Area3(m);
        return st;
    }
    // With t left at 0 the rig moves the time on by itself, so the sample counts as new. Passing
    // the fixture's `time` repeats the time of the cycle before.
    Step Cycle(Batch* m, double x, uint64_t t = 0) {
        Step st{};
        st.hr = OneChannelTest::Cycle(x, t);
        const BatchNShiftOutputs o = Area1(m);
        st.flag = o.newValue;
        st.exponent = o.exponent;
        st.unit = o.unit;
        st.window = Area3(m);
        return st;
    }
};

TEST_F(BatchTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvBatchNShift_1Ch;
    // Listed in the order of the interface's function table. Callers bind to these positions, so
    // moving or inserting a method breaks them even though the code still compiles.
    const size_t slots[] = {Slot(&I::Reset), Slot(&I::setChannelValue), Slot(&I::setChannelValueUnit),
                            Slot(&I::Call), Slot(&I::getChannelOutputValue), Slot(&I::getOutputArray),
                            Slot(&I::checkOutputSize), Slot(&I::Init), Slot(&I::Configure)};
    // The first three slots belong to QueryInterface, AddRef and Release, so Reset sits in slot 3
    // and Configure, the ninth entry, in slot 11.
    for (size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 3);
    EXPECT_TRUE(I::kIid == (GUID{0x02040123, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(Batch::kClassId == CLSID_CQxOrvBatchNShift_1Ch);
    Batch* m = Make();
    void* itf = nullptr;
    ASSERT_EQ(Com(m)->QueryInterface(&I::kIid, &itf), S_OK);
    EXPECT_EQ(itf, static_cast<I*>(m));
    // Gives back the reference that the successful QueryInterface added.
    static_cast<I*>(itf)->Release();
    // Sizes before any Init. Area 3 has 8 bytes, one double, so a new module starts with a window
    // of length 1. Area 2 is refused and leaves the size at the 0 it was set to.
    const uint32_t sizes[] = {24, 12, 0, 8};
    for (uint32_t area = 0; area < 4; ++area) {
        uint32_t size = 0;
        EXPECT_EQ(m->GetDataArea(area, 0, &size, nullptr, 0), area == 2 ? QX_E_INVALIDPARAM : S_OK);
        EXPECT_EQ(size, sizes[area]) << "area " << area;
    }
    ASSERT_EQ(m->Init(5), S_OK);
    EXPECT_EQ(Area3(m).size(), 5u);
}

// ---------------------------------------------------------------------------
// Windows
// ---------------------------------------------------------------------------
TEST_F(BatchTest, WindowsOnBothRoads) {
    struct Case {
        const char* what;
        uint16_t mode;
        std::vector<double> samples;
        // One expected window per sample, newest first. In mode 1 with length 3, sample 3 gives
        // {3, 2, 1} and sample 4 pushes the 1 out, giving {4, 3, 2}. In mode 2 the window stays as
        // it was until a batch is full.
        std::vector<Window> windows;
        // In mode 1 the flag is 1 from the step that fills the window onwards. In mode 2 it is 1
        // just on the step that ends a batch: samples 3 and 6 of six, while 4 and 5 still show {3,
        // 2, 1} with flag 0.
        std::vector<uint8_t> flags;
    } cases[] = {
        {"mode 1", 1, {1, 2, 3, 4}, {{1, 0, 0}, {2, 1, 0}, {3, 2, 1}, {4, 3, 2}}, {0, 0, 1, 1}},
        {"mode 2",
         2,
         {1, 2, 3, 4, 5, 6},
         {{0, 0, 0}, {0, 0, 0}, {3, 2, 1}, {3, 2, 1}, {3, 2, 1}, {6, 5, 4}},
         {0, 0, 1, 0, 0, 1}},
        {"mode 1, a NaN changes nothing", 1, {1, kNaN, 2}, {{1, 0, 0}, {1, 0, 0}, {2, 1, 0}}, {0, 0, 0}},
        {"mode 2, a NaN is not counted", 2, {1, 2, kNaN, 3}, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {3, 2, 1}},
         {0, 0, 0, 1}},
        {"mode 1, an infinity is a value", 1, {HUGE_VAL}, {{HUGE_VAL, 0, 0}}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Batch* method = Make();
        ASSERT_EQ(method->Init(3), S_OK);
        ASSERT_EQ(method->Configure(c.mode), S_OK);
        Batch* cyclic = MakeCyclic(3, c.mode);
        for (size_t i = 0; i < c.samples.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "sample " << i + 1);
            const Step a = Method(method, {c.samples[i]});
            // The same sample goes to both modules in the same pass, so a difference between the
            // roads is reported at the sample where it first appears.
            const Step b = Cycle(cyclic, c.samples[i]);
            EXPECT_EQ(a.hr, S_OK);
            EXPECT_EQ(b.hr, S_OK);
            EXPECT_EQ(a.window, c.windows[i]);
            EXPECT_EQ(b.window, c.windows[i]);
            EXPECT_EQ(a.flag, c.flags[i]);
            EXPECT_EQ(b.flag, c.flags[i]);
        }
        // Takes this case's module out of OP before the next case puts its own module on the same
        // task.
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

TEST_F(BatchTest, UnitsRescaleOrRestartTheWindow) {
    struct Case {
        const char* what;
        uint16_t mode;
        std::vector<Sample> samples;
        Window window;
        uint8_t flag;
        // The exponent of the published window, which need not be that of the last sample. In the
        // fifth case the last sample has exponent -3, but it only opens the next batch, so 0 is
        // expected.
        int32_t exponent;
        uint32_t unit;
    } cases[] = {
        {"mode 1: exponent -3 to 0 divides the kept values by 1000",
         1, {{1000, -3, kMetre}, {2000, -3, kMetre}, {3, 0, kMetre}}, {3, 2, 1}, 1, 0, kMetre},
        {"mode 1: exponent 0 to -3 multiplies", 1, {{1, 0, kMetre}, {2000, -3, kMetre}}, {2000, 1000, 0}, 0, -3,
         kMetre},
        {"mode 1: a new unit word restarts", 1, {{1, 0, kMetre}, {2, 0, kMetre}, {3, 0, kMetre}, {7, 0, kSecond}},
         {7, 0, 0}, 0, 0, kSecond},
        {"mode 2: each batch value is rescaled as it arrives",
         2, {{1000, -3, kMetre}, {2, 0, kMetre}, {3, 0, kMetre}}, {3, 2, 1}, 1, 0, kMetre},
        {"mode 2: the published batch keeps its exponent until the next",
         2, {{1, 0, kMetre}, {2, 0, kMetre}, {3, 0, kMetre}, {4000, -3, kMetre}}, {3, 2, 1}, 0, 0, kMetre},
        {"mode 2: a new unit word drops the batch collected so far",
         2, {{1, 0, kMetre}, {2, 0, kMetre}, {3, 0, kSecond}, {4, 0, kSecond}, {5, 0, kSecond}}, {5, 4, 3}, 1, 0,
         kSecond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Batch* m = Make();
        ASSERT_EQ(m->Init(3), S_OK);
        ASSERT_EQ(m->Configure(c.mode), S_OK);
        Step st{};
        // Only the last step is kept and checked. In the last case the values 1 and 2 in metres
        // are dropped at the first value in seconds, so the batch ends at the fifth sample with
        // {5, 4, 3}; without the drop it would have ended at the third.
        for (const Sample& s : c.samples) st = Method(m, s);
        EXPECT_EQ(st.hr, S_OK);
        ASSERT_EQ(st.window.size(), c.window.size());
        // Compared within a few units in the last place, because rescaling by a power of ten can
        // round.
        for (size_t i = 0; i < c.window.size(); ++i) EXPECT_DOUBLE_EQ(st.window[i], c.window[i]) << i;
        EXPECT_EQ(st.flag, c.flag);
        EXPECT_EQ(st.exponent, c.exponent);
        EXPECT_EQ(st.unit, c.unit);
        // Filled with -1, a value no case expects, so an element that getOutputArray failed to
        // write would be noticed.
        Window array(3, -1);
        ASSERT_EQ(m->getOutputArray(array.data(), 24), S_OK);
        EXPECT_EQ(array, st.window) << "the algorithm's window and area 3 agree";
    }
}

TEST_F(BatchTest, ResetConfigureAndReaders) {
    Batch* m = Make();
    ASSERT_EQ(m->Init(3), S_OK);
    ASSERT_EQ(m->Configure(1), S_OK);
    for (double x : {1.0, 2.0, 3.0}) Method(m, {x});
    double v = 0;
    EXPECT_EQ(m->getChannelOutputValue(1, &v, 8, kTypeFloat64), S_OK);
    EXPECT_EQ(v, 3.0) << "index 1 is the newest";
    // Indices run from 1 to n, so index 3 of a window of three is the oldest value.
    EXPECT_EQ(m->getChannelOutputValue(3, &v, 8, kTypeFloat64), S_OK);
    EXPECT_EQ(v, 1.0);
    EXPECT_EQ(m->Reset(), S_OK);
    EXPECT_EQ(Area3(m), (Window{0, 0, 0}));
    EXPECT_EQ(Method(m, {9}).window, (Window{9, 0, 0})) << "counting starts again";
    ASSERT_EQ(m->Configure(2), S_OK);
    // The 9 from before Configure is gone, and the 4 is the first of three batch values. Mode 2
    // shows nothing until the third arrives, hence the zeros.
    EXPECT_EQ(Method(m, {4}).window, (Window{0, 0, 0})) << "Configure cleared the window; the batch is open";
}

// ---------------------------------------------------------------------------
// Codes
// ---------------------------------------------------------------------------
TEST_F(BatchTest, Codes) {
    // These variables are captured by reference and shared by the cases below, so a case that
    // depends on a starting value has to set it itself.
    const double x = 1.0;
    double out = 0;
    int32_t e = 5;
    uint32_t u = 5;
    bool flag = true;
    double buffer[4] = {};
    struct Case {
        const char* what;
        // Gets a new module each time, with window length 1 unless the case calls Init. The length
        // 0x20000000 used below is the first whose area, at 8 bytes a value, reaches 2^32 bytes
        // and no longer fits a 32-bit size.
        std::function<HRESULT(Batch*)> run;
        HRESULT want;
    } cases[] = {
        {"Configure with mode 3", [](Batch* m) { return m->Configure(3); }, ORV_E_MODE12},
        {"mode 3 by parameter", [](Batch* m) { return SetPara<uint16_t>(Com(m), kParaBatchMode, 3); }, ORV_E_MODE12},
        {"Init with n 0", [](Batch* m) { return m->Init(0); }, ORV_E_INVALIDVALUE},
        {"Init with an area past 32 bits", [](Batch* m) { return m->Init(0x20000000); }, ORV_E_INVALIDVALUE},
        {"window length 0 by parameter", [](Batch* m) { return SetPara<uint32_t>(Com(m), kParaBatchLength, 0); },
         ORV_E_INVALIDVALUE},
        {"window length past 32 bits by parameter",
         [](Batch* m) { return SetPara<uint32_t>(Com(m), kParaBatchLength, 0x20000000); }, ORV_E_INVALIDVALUE},
        {"Configure after a failed Init",
         [](Batch* m) {
             // A new module accepts Configure without any Init, as other cases here show. A failed
             // Init takes that away, so Configure is refused until an Init succeeds.
             EXPECT_EQ(m->Init(0), ORV_E_INVALIDVALUE);
             return m->Configure(1);
         },
         ORV_E_NOTINITIALIZED},
        {"Call before Configure clears the flag",
         [&](Batch* m) {
             const HRESULT hr = m->Call(&flag, &e, &u);
             EXPECT_FALSE(flag);
             return hr;
         },
         ORV_E_NOTCONFIGURED},
        {"a mode write configures the algorithm, not the module",
         [&](Batch* m) {
             EXPECT_EQ(SetPara<uint16_t>(Com(m), kParaBatchMode, 2), S_OK);
             // Succeeds because the mode write was enough to set up the algorithm with its one
             // value of 8 bytes. Call still wants the module's own Configure.
             EXPECT_EQ(m->checkOutputSize(8), S_OK);
             return m->Call(&flag, &e, &u);
         },
         ORV_E_NOTCONFIGURED},
        {"Call with a null output writes nothing",
         [&](Batch* m) {
             m->Configure(1);
             // Set again because the earlier cases left it false. Only from true can the check
             // below tell that the refused Call did not clear it.
             flag = true;
             const HRESULT hr = m->Call(&flag, nullptr, &u);
             EXPECT_TRUE(flag);
             return hr;
         },
         ORV_E_NULLARG},
        {"setChannelValue with null data",
         [&](Batch* m) {
             m->Configure(1);
             return m->setChannelValue(nullptr, 8, kTypeFloat64);
         },
         ORV_E_NULLARG},
        {"setChannelValue of an unknown type",
         [&](Batch* m) {
             m->Configure(1);
             return m->setChannelValue(&x, 8, 16);
         },
         ORV_E_TYPENOTSUPPORTED},
        {"getChannelOutputValue of index n + 1",
         [&](Batch* m) {
             m->Configure(1);
             // The window has length 1 here, so index 2 is the first one past its end.
             return m->getChannelOutputValue(2, &out, 8, kTypeFloat64);
         },
         ORV_E_OUTPUTCHANNEL},
        {"getChannelOutputValue of index 0",
         [&](Batch* m) {
             m->Configure(1);
             return m->getChannelOutputValue(0, &out, 8, kTypeFloat64);
         },
         ORV_E_OUTPUTCHANNEL},
        {"getChannelOutputValue into 4 bytes",
         [&](Batch* m) {
             m->Configure(1);
             return m->getChannelOutputValue(1, &out, 4, kTypeFloat64);
         },
         ORV_E_OUTPUTSIZE},
        {"getChannelOutputValue as f32",
         [&](Batch* m) {
             m->Configure(1);
             return m->getChannelOutputValue(1, &out, 8, kTypeFloat32);
         },
         ORV_E_TYPENOTSUPPORTED},
        {"getOutputArray into a short buffer",
         [&](Batch* m) {
             m->Init(4);
             m->Configure(1);
             // Four values need 32 bytes; 31 is the largest size that must be refused.
             return m->getOutputArray(buffer, 31);
         },
         ORV_E_OUTPUTSIZE},
        {"getOutputArray into null",
         [&](Batch* m) {
             m->Configure(1);
             // The size of 8 would be enough for the one value, so the null pointer is the sole
             // reason for the refusal.
             return m->getOutputArray(nullptr, 8);
         },
         ORV_E_NULLARG},
        {"checkOutputSize below n x 8",
         [&](Batch* m) {
             m->Init(4);
             m->Configure(1);
             return m->checkOutputSize(31);
         },
         ORV_E_OUTPUTSIZE},
        {"type code 16 stays stored", [](Batch* m) { return SetPara<uint16_t>(Com(m), kParaTypeCode1, 16); },
         ORV_E_TYPECODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(Make()), c.want);
    }
    {
        SCOPED_TRACE("refused settings are not stored; the window length is taken only before SAFEOP");
        Batch* m = Make();
        IQxComObject* com = Com(m);
        ASSERT_EQ(SetPara<uint16_t>(com, kParaBatchMode, 2), S_OK);
        ASSERT_EQ(SetPara<uint16_t>(com, kParaBatchMode, 3), ORV_E_MODE12);
        ASSERT_EQ(SetPara<uint32_t>(com, kParaBatchLength, 4), S_OK);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        EXPECT_EQ(SetPara<uint32_t>(com, kParaBatchLength, 6), S_OK);
        // A length of 0 is refused before SAFEOP but answered S_OK here, because in OP the write
        // is ignored rather than checked. The reads below show that the stored 4 and the area size
        // stay.
        EXPECT_EQ(SetPara<uint32_t>(com, kParaBatchLength, 0), S_OK);
        uint32_t n = 0, length = 4;
        // QxGetObjPara takes the address of a pointer to the caller's buffer, with the buffer's
        // size in bytes in `length`.
        void* data = &n;
        ASSERT_EQ(com->QxGetObjPara(kParaBatchLength, &length, &data, 0), S_OK);
        EXPECT_EQ(n, 4u);
        uint16_t mode = 0;
        length = 2;
        data = &mode;
        ASSERT_EQ(com->QxGetObjPara(kParaBatchMode, &length, &data, 0), S_OK);
        EXPECT_EQ(mode, 2);
        EXPECT_EQ(Area3(m).size(), 4u);
    }
}

TEST_F(BatchTest, SizeListAtSafeop) {
    struct Case {
        const char* what;
        // Area number and size in bytes, alternating. A fitting list has exactly three pairs: area
        // 0 with 24, area 1 with 12 and area 3 with 8 times the window length, here 3 x 8 = 24.
        std::vector<uint32_t> pairs;
        HRESULT want;
    } cases[] = {
        {"two entries", {0, 24, 1, 12}, ORV_E_AREASIZELIST},
        {"four entries", {0, 24, 1, 12, 3, 24, 4, 8}, ORV_E_AREASIZELIST},
        {"the third names area 2", {0, 24, 1, 12, 2, 24}, ORV_E_AREASIZELIST},
        {"area 3 one value too large", {0, 24, 1, 12, 3, 32}, ORV_E_AREASIZEMISMATCH},
        {"area 3 of n x 8", {0, 24, 1, 12, 3, 24}, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Batch* m = Make();
        ASSERT_EQ(SetPara<uint8_t>(Com(m), kParaCyclic, 1), S_OK);
        ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaBatchLength, 3), S_OK);
        // Writing the list succeeds even when it does not fit. It is checked against the module's
        // areas on the way to SAFEOP, and a refusal leaves the module in PREOP.
        ASSERT_EQ(SizeList(m, c.pairs), S_OK);
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), c.want);
        uint32_t state = 0;
        Com(m)->GetObjState(&state);
        EXPECT_EQ(state, c.want == S_OK ? QX_STATE_SAFEOP : QX_STATE_PREOP);
    }
}

// ---------------------------------------------------------------------------
// The cyclic road
// ---------------------------------------------------------------------------
TEST_F(BatchTest, CyclesWithoutGrownTimeDisabledOrInReset) {
    Batch* m = MakeCyclic(3, 1);
    Cycle(m, 1);
    Cycle(m, 2);
    ASSERT_EQ(Cycle(m, 3).window, (Window{3, 2, 1}));
    {
        SCOPED_TRACE("the same time changes nothing, not even the flag");
        // The time does not grow, so the 50 is not taken and the flag keeps the 1 of the cycle
        // before.
        const Step s = Cycle(m, 50, time);
        EXPECT_EQ(s.flag, 1);
        EXPECT_EQ(s.window, (Window{3, 2, 1}));
    }
    {
        SCOPED_TRACE("disabled: the window again, flag 0, the time still advances");
        producer.Write<uint8_t>(0, kAtEnable, 0);
        const Step s = Cycle(m, 50);
        EXPECT_EQ(s.hr, S_OK);
        EXPECT_EQ(s.flag, 0);
        EXPECT_EQ(s.window, (Window{3, 2, 1}));
        producer.Write<uint8_t>(0, kAtEnable, 1);
        // `time` is still that of the disabled cycle. Had that cycle not taken its time, this one
        // would count as new and the 4 would enter the window.
        EXPECT_EQ(Cycle(m, 4, time).window, (Window{3, 2, 1})) << "the disabled cycle's time was taken";
    }
    {
        SCOPED_TRACE("reset in every cycle: the window holds only that cycle's sample");
        producer.Write<uint8_t>(0, kAtReset, 1);
        for (double x : {10.0, 20.0}) {
            const Step s = Cycle(m, x);
            // The reset empties the window before the cycle's sample goes in, so one value remains
            // and the flag stays 0 with a length of 3.
            EXPECT_EQ(s.window, (Window{x, 0, 0}));
            EXPECT_EQ(s.flag, 0);
        }
        producer.Write<uint8_t>(0, kAtReset, 0);
        // The 20 of the last reset cycle was kept, so counting goes on from there once reset is 0.
        EXPECT_EQ(Cycle(m, 30).window, (Window{30, 20, 0}));
    }
    {
        SCOPED_TRACE("while registered: inputs, Call and readers refused; Init, Configure and Reset run");
        const double x = 1.0;
        bool flag = false;
        int32_t e = 0;
        uint32_t u = 0;
        double buffer[3];
        EXPECT_EQ(m->setChannelValue(&x, 8, kTypeFloat64), ORV_E_INCYCLICMODE);
        EXPECT_EQ(m->Call(&flag, &e, &u), ORV_E_INCYCLICMODE);
        EXPECT_EQ(m->getChannelOutputValue(1, buffer, 8, kTypeFloat64), ORV_E_INCYCLICMODE);
        EXPECT_EQ(m->getOutputArray(buffer, 24), ORV_E_INCYCLICMODE);
        EXPECT_EQ(m->checkOutputSize(24), S_OK);
        EXPECT_EQ(m->Configure(2), S_OK);
        EXPECT_EQ(m->Init(3), S_OK);
        // The 1 passed here must not count. If it did, the batch after the next Configure would
        // end as {2, 1, 1} instead of {3, 2, 1}.
        EXPECT_EQ(Cycle(m, 1).hr, ORV_E_NOTCONFIGURED) << "Init leaves the module to be configured";
        EXPECT_EQ(m->Configure(2), S_OK);
        for (double v : {1.0, 2.0}) Cycle(m, v);
        EXPECT_EQ(Cycle(m, 3).window, (Window{3, 2, 1}));
    }
}

TEST_F(BatchTest, AreaThreeDoesNotMoveWhileAConsumerHoldsIt) {
    using Consumer = qxprobe::RoadProbe1;
    Batch* batch = MakeCyclic(3, 1);
    Consumer* consumer = CreateModule<Consumer>();
    ASSERT_NE(consumer, nullptr);
    IQxComObject* com = static_cast<IQxComObject*>(consumer);
    made.push_back(com);
    // Set by hand, because this module does not come from the rig's Make; 99 keeps it clear of the
    // ids handed out in sequence.
    com->SetObjectId(kFirstModuleId + 99);
    ASSERT_EQ(SetPara<uint8_t>(com, kParaCyclic, 1), S_OK);
    ASSERT_EQ(SetPara(com, kParaTask, kTaskId), S_OK);
    ASSERT_EQ(SetPara<uint16_t>(com, kParaTypeCode1, kTypeFloat64), S_OK);
    ASSERT_EQ(consumer->Configure(1, 1), S_OK);
    // Byte 16 of area 3 is its third double, the oldest of a window of three.
    ASSERT_EQ(SetLinkPara(com, kParaValueLink1, kFirstModuleId + 1, 3, 16), S_OK);  // the oldest
    ASSERT_EQ(SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
    ASSERT_EQ(com->QxSetObjState(QX_STATE_OP, &host.server, nullptr), S_OK);
    // The area counts as lent once the linking module has reached OP, and is given back when that
    // module returns to SAFEOP, as the end of this test checks.
    EXPECT_EQ(batch->AreaLent(3), 1u);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> cycles{0};
    std::thread taskThread([&] {
        // Written and read by the task thread alone. It grows by one per pass, so the time rises
        // each cycle, and the value sent is one less than the time sent with it.
        uint64_t t = 1000;
        while (!stop) {
            producer.Write(0, kAtValue, static_cast<double>(t));
            producer.Write(0, kAtTime, ++t);
            task.RunCycle();
            ++cycles;
        }
    });
    while (cycles < 100) std::this_thread::yield();
    // Length 6 would need 48 bytes instead of 24 and so a different block, while the consumer
    // still reads from the old one in the running task.
    EXPECT_EQ(batch->Init(6), QX_E_INVALIDSTATE);
    EXPECT_EQ(batch->Init(3), S_OK) << "the same size moves nothing";
    // Needed after the successful Init, which leaves the module unconfigured. Cycles that fall in
    // between answer an error, which the task thread ignores.
    EXPECT_EQ(batch->Configure(1), S_OK);
    // Waiting for another 100 cycles lets the emptied window of three fill again before it is
    // compared.
    const uint64_t seen = cycles;
    while (cycles < seen + 100) std::this_thread::yield();
    stop = true;
    // The areas and the consumer's output are read from this thread below, so the task thread must
    // have ended first.
    taskThread.join();
    EXPECT_EQ(Area3(batch).size(), 3u);
    EXPECT_EQ(consumer->Out().sum, Area3(batch)[2]) << "the consumer reads the oldest value in place";

    ASSERT_EQ(com->QxSetObjState(QX_STATE_SAFEOP, &host.server, nullptr), S_OK);
    EXPECT_EQ(batch->AreaLent(3), 0u);
    EXPECT_EQ(batch->Init(6), S_OK);
    EXPECT_EQ(Area3(batch).size(), 6u);
}

TEST_F(BatchTest, FailedAllocationAnswersNoMemory) {
    Batch* m = Make();
    ASSERT_EQ(m->Init(2), S_OK);
    ASSERT_EQ(m->Configure(1), S_OK);
    // Makes the next allocation fail; FailNth(0) switches the failure off again.
    host.allocator.FailNth(1);
    EXPECT_EQ(m->Init(1000), ORV_E_NOMEMORY);
    host.allocator.FailNth(0);
    // The failed Init does not fall back to the window of 2 set up before it. The module stays
    // unusable until an Init succeeds.
    EXPECT_EQ(m->Configure(1), ORV_E_NOTINITIALIZED);
    ASSERT_EQ(m->Init(1000), S_OK);
    ASSERT_EQ(m->Configure(1), S_OK);
    EXPECT_EQ(Method(m, {5}).window[0], 5.0);
}

}  // namespace
