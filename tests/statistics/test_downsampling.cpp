// Downsampling: every n-th sample with its time and unit on both roads
// (method calls, and cycles of the test host's task with value, time, enable
// and reset linked to a producer), restarts of the count, NaN samples, the
// factor parameter and the codes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvdownsampling.h"
#include "tests/statistics/onechannel.h"

namespace {

using namespace qxonech;
using qxprobe::SetPara;
using Down = CQxOrvDownsampling_1Ch;

constexpr uint32_t kProducerId = 0x01020081, kTaskId = 0x02010081, kFirstModuleId = 0x01010800;

// A published sample and its flag.
struct Out {
    // Result code of the call or cycle that filled the other fields; a refused call can leave
    // those at zero.
    HRESULT hr;
    // A byte, not a bool, so that the flag in the cyclic output area and the bool from Call
    // compare against the same 0 or 1.
    uint8_t flag;
    double value;
    uint64_t time;
    int32_t exponent;
    uint32_t unit;
};

// Drives one module by either road and returns an Out from both, so a test can compare them field
// by field. Step is one sample by method calls, Cycle is one sample through the task, and Results
// reads the kept sample without counting.
class DownsamplingTest : public OneChannelTest<Down> {
protected:
    DownsamplingTest() : OneChannelTest(kProducerId, kTaskId, kFirstModuleId, "downsampling") {}

    // Configure has to succeed before a sample is passed in: an unconfigured module answers
    // setChannelValue and Call with ORV_E_NOTCONFIGURED.
    Down* MakeMethod(uint32_t n) {
        Down* m = Make();
        EXPECT_EQ(m->Configure(n), S_OK);
        return m;
    }
    // The factor configures the module when it registers.
    Down* MakeCyclic(uint32_t n) {
        // The width of n matters: the parameter takes 4 bytes, and a 2-byte write is refused with
        // QX_E_INVALIDSIZE.
        return OneChannelTest::MakeCyclic(
            [n](IQxComObject* com) { EXPECT_EQ(SetPara(com, kParaDownsamplingFactor, n), S_OK); });
    }
    // The outputs are read from area 1 after the cycle has run. A cycle that changes nothing
    // therefore returns the outputs of an earlier one, flag included.
    Out Cycle(Down* m, double x, uint64_t t) {
        const HRESULT hr = OneChannelTest::Cycle(x, t);
        const DownsamplingOutputs& o = qxprobe::Area1<DownsamplingOutputs>(m);
        return Out{hr, o.newValue, o.value, o.time, o.exponent, o.unitWord};
    }
    // Stores the sample with its unit first, then lets Call count it and decide whether it is
    // published.
    static Out Step(Down* m, double x, uint64_t t, int32_t exponent = 0, uint32_t unit = 0) {
        EXPECT_EQ(m->setChannelValueUnit(&x, 8, kTypeFloat64, exponent, unit), S_OK);
        Out o{};
        // Starts as true so that a Call which publishes nothing has to clear it; a flag left
        // untouched would show up as a false publication.
        bool flag = true;
        o.hr = m->Call(t, &flag, &o.value, &o.time, &o.exponent, &o.unit);
        o.flag = flag ? 1 : 0;
        return o;
    }
    // getResults has no flag output, so flag stays 0 here and tells nothing about publication.
    static Out Results(Down* m) {
        Out o{};
        o.hr = m->getResults(&o.value, &o.time, &o.exponent, &o.unit);
        return o;
    }
};

TEST_F(DownsamplingTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvDownsampling_1Ch;
    const auto slot = [](auto method) { return Slot(method); };
    // The interface's own methods take slots 3 to 8 in this order. Callers reach them by slot, so
    // moving or inserting a virtual method breaks those built against the old layout.
    EXPECT_EQ((std::vector<size_t>{slot(&I::Reset), slot(&I::setChannelValue), slot(&I::setChannelValueUnit),
                                   slot(&I::Call), slot(&I::getResults), slot(&I::Configure)}),
              (std::vector<size_t>{3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(I::kIid == (GUID{0x02040122, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(Down::kClassId == CLSID_CQxOrvDownsampling_1Ch);
    Down* m = Make();
    // A null pointer asks for the size alone. Areas 0 and 1 exist; area 2 is refused, and its size
    // reads 0.
    for (uint32_t area : {0u, 1u, 2u}) {
        uint32_t size = 0;
        EXPECT_EQ(m->GetDataArea(area, 0, &size, nullptr, 0), area < 2 ? S_OK : QX_E_INVALIDPARAM);
        EXPECT_EQ(size, area == 0 ? 24u : area == 1 ? 32u : 0u);
    }
    // A module nobody has configured already reports factor 1. The caller supplies the buffer
    // here: data points at factor, and length gives its 4 bytes.
    uint32_t factor = 0, length = 4;
    void* data = &factor;
    ASSERT_EQ(Com(m)->QxGetObjPara(kParaDownsamplingFactor, &length, &data, 0), S_OK);
    EXPECT_EQ(factor, 1u);
}

TEST_F(DownsamplingTest, EveryNthSampleOnBothRoads) {
    // Expected state after each sample: values holds the kept sample, so it repeats between
    // publications. With n = 3, sample 10 is published, 11 and 12 leave 10 standing, and 13
    // replaces it.
    struct Case {
        const char* what;
        uint32_t n;
        std::vector<double> samples;
        std::vector<uint8_t> flags;
        std::vector<double> values;
    } cases[] = {
        {"n = 3", 3, {10, 11, 12, 13, 14, 15, 16}, {1, 0, 0, 1, 0, 0, 1}, {10, 10, 10, 13, 13, 13, 16}},
        {"n = 1: every sample", 1, {10, 11, 12}, {1, 1, 1}, {10, 11, 12}},
        {"n = 2", 2, {10, 11, 12, 13}, {1, 0, 1, 0}, {10, 10, 12, 12}},
        {"a NaN is not counted", 3, {10, kNaN, 11, 12, 13}, {1, 0, 0, 0, 1}, {10, 10, 10, 10, 13}},
        {"an infinity is a sample",
         2,
         {1, 2, std::numeric_limits<double>::infinity()},
         {1, 0, 1},
         {1, 1, std::numeric_limits<double>::infinity()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two separate modules get the same samples, so neither road can disturb the other's
        // count.
        Down* method = MakeMethod(c.n);
        Down* cyclic = MakeCyclic(c.n);
        uint64_t published = 0;
        for (size_t i = 0; i < c.samples.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "sample " << i + 1);
            // Starts above zero and grows with each sample: the cyclic road ignores a cycle whose
            // time has not grown.
            const uint64_t t = 1000 * (i + 1);
            const Out m = Step(method, c.samples[i], t);
            const Out y = Cycle(cyclic, c.samples[i], t);
            EXPECT_EQ(m.hr, S_OK);
            EXPECT_EQ(y.hr, S_OK);
            EXPECT_EQ(m.flag, c.flags[i]);
            EXPECT_EQ(y.flag, c.flags[i]);
            // Remembers when the kept value was taken. In the NaN case samples 2 to 4 must still
            // report 1000, and sample 5 moves it to 5000.
            if (m.flag) published = t;
            EXPECT_EQ(m.value, c.values[i]);
            EXPECT_EQ(m.time, published) << "the published sample's time";
            // Compares the bytes, which is stricter than ==: zeros of different sign would count
            // as a difference.
            EXPECT_EQ(std::memcmp(&m.value, &y.value, 8), 0) << "roads differ";
            EXPECT_EQ(y.time, m.time);
        }
        // Takes this case's cyclic module back to SAFEOP before the next case makes another on the
        // same fixture.
        ASSERT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

TEST_F(DownsamplingTest, UnitTravelsWithThePublishedSample) {
    Down* m = MakeMethod(2);
    const Out first = Step(m, 5, 100, -3, 0x1);
    EXPECT_EQ(first.exponent, -3);
    EXPECT_EQ(first.unit, 0x1u);
    // With n = 2 this sample is skipped. Its exponent and unit go in with the input, but the
    // outputs keep those of the first sample until the third is published.
    const Out second = Step(m, 6, 200, 2, 0xF01);
    EXPECT_EQ(second.flag, 0);
    EXPECT_EQ(second.exponent, -3) << "kept with the published sample";
    const Out third = Step(m, 7, 300, 2, 0xF01);
    EXPECT_EQ(third.exponent, 2);
    EXPECT_EQ(third.unit, 0xF01u);
    // The unit is stored whatever the conversion answered.
    const double v = 8;
    // The refused type code 16 still replaces the stored input: the value becomes 0.0, with
    // exponent 4 and unit 0x2.
    EXPECT_EQ(m->setChannelValueUnit(&v, 8, 16, 4, 0x2), ORV_E_TYPENOTSUPPORTED);
    bool flag = false;
    Out o{};
    // Fourth count with n = 2, so it is skipped; samples 1 and 3 were the published ones.
    ASSERT_EQ(m->Call(400, &flag, &o.value, &o.time, &o.exponent, &o.unit), S_OK);
    EXPECT_FALSE(flag);
    // No new sample is set before this Call. It counts the stored input once more, as the fifth,
    // and so publishes the 0.0 left by the refused conversion.
    ASSERT_EQ(m->Call(500, &flag, &o.value, &o.time, &o.exponent, &o.unit), S_OK);
    EXPECT_TRUE(flag);
    EXPECT_EQ(o.value, 0.0) << "an unknown type stores 0.0";
    EXPECT_EQ(o.exponent, 4);
    EXPECT_EQ(o.unit, 0x2u);
}

TEST_F(DownsamplingTest, RestartsOfTheCount) {
    {
        SCOPED_TRACE("Reset: the next sample at once; before it the old value with time 0");
        Down* m = MakeMethod(3);
        Step(m, 10, 100);
        Step(m, 11, 200);
        // Only 10 has been published so far, since 11 was the second of three. Reset clears the
        // time and the count but leaves that value readable.
        EXPECT_EQ(m->Reset(), S_OK);
        const Out held = Results(m);
        EXPECT_EQ(held.hr, S_OK);
        EXPECT_EQ(held.value, 10.0);
        EXPECT_EQ(held.time, 0u);
        const Out next = Step(m, 12, 300);
        EXPECT_EQ(next.flag, 1);
        EXPECT_EQ(next.value, 12.0);
        SCOPED_TRACE("Call with a smaller time steps normally");
        // Sample 12 opened a new group of three, so 13 and 14 are skipped and 15 is published.
        // Falling times do not matter on the method road, unlike in cycles, and 30 is passed on as
        // given.
        EXPECT_EQ(Step(m, 13, 50).flag, 0);
        const Out back = Step(m, 14, 40);
        EXPECT_EQ(back.flag, 0);
        const Out again = Step(m, 15, 30);
        EXPECT_EQ(again.flag, 1);
        EXPECT_EQ(again.time, 30u);
    }
    {
        SCOPED_TRACE("a factor write restarts the count and configures the algorithm alone");
        Down* m = Make();
        EXPECT_EQ(Results(m).hr, ORV_E_NOTCONFIGURED);
        // Two configurations are involved: getResults is content with the algorithm's, which this
        // write provides, while Call also needs the module's own, which comes from Configure.
        ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaDownsamplingFactor, 2), S_OK);
        EXPECT_EQ(Results(m).hr, S_OK);
        bool flag = true;
        Out o{};
        EXPECT_EQ(m->Call(1, &flag, &o.value, &o.time, &o.exponent, &o.unit), ORV_E_NOTCONFIGURED);
        EXPECT_FALSE(flag);
        ASSERT_EQ(m->Configure(2), S_OK);
        Step(m, 1, 1);
        // With factor 2 the sample after 1 would be skipped. It is published below because the
        // write sets the count back to its start.
        ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaDownsamplingFactor, 4), S_OK);
        EXPECT_EQ(Step(m, 2, 2).flag, 1) << "published at once";
        EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaDownsamplingFactor, 0), ORV_E_WINDOWRANGE);
        uint32_t factor = 0, length = 4;
        void* data = &factor;
        ASSERT_EQ(Com(m)->QxGetObjPara(kParaDownsamplingFactor, &length, &data, 0), S_OK);
        EXPECT_EQ(factor, 4u) << "the old factor kept";
        // The refused 0 left the count alone as well as the factor: 2 was the first of four, so 3,
        // 4 and 5 are skipped and 6 is published.
        EXPECT_EQ(Step(m, 3, 3).flag, 0);
        EXPECT_EQ(Step(m, 4, 4).flag, 0);
        EXPECT_EQ(Step(m, 5, 5).flag, 0);
        EXPECT_EQ(Step(m, 6, 6).flag, 1);
    }
    {
        SCOPED_TRACE("Configure(0) unconfigures");
        Down* m = MakeMethod(2);
        // A refused Configure drops the working factor 2, so both Call and getResults stop
        // answering. A refused parameter write, by contrast, keeps the old factor in use.
        EXPECT_EQ(m->Configure(0), ORV_E_WINDOWRANGE);
        bool flag = true;
        Out o{};
        EXPECT_EQ(m->Call(1, &flag, &o.value, &o.time, &o.exponent, &o.unit), ORV_E_NOTCONFIGURED);
        EXPECT_FALSE(flag);
        EXPECT_EQ(Results(m).hr, ORV_E_NOTCONFIGURED);
    }
}

TEST_F(DownsamplingTest, CyclicRoad) {
    Down* m = MakeCyclic(3);
    EXPECT_EQ(Cycle(m, 10, 1).flag, 1);
    {
        SCOPED_TRACE("a time that has not grown changes nothing, the flag included");
        // Time 1 was already used by the first cycle, so the outputs stay as that cycle left them.
        // The flag of 1 is the old publication, not a new one.
        const Out o = Cycle(m, 99, 1);
        EXPECT_EQ(o.flag, 1);
        EXPECT_EQ(o.value, 10.0);
        EXPECT_EQ(Cycle(m, 11, 2).flag, 0) << "99 was not counted";
        EXPECT_EQ(Cycle(m, 12, 3).flag, 0);
    }
    {
        SCOPED_TRACE("disabled: the kept sample again with flag 0, not counted");
        // After 10, 11 and 12 the next sample is due for publication. The disabled cycle does not
        // use up that turn, so 13 is published once enable returns.
        producer.Write<uint8_t>(0, kAtEnable, 0);
        const Out o = Cycle(m, 50, 4);
        EXPECT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.flag, 0);
        EXPECT_EQ(o.value, 10.0);
        EXPECT_EQ(o.time, 1u);
        producer.Write<uint8_t>(0, kAtEnable, 1);
        EXPECT_EQ(Cycle(m, 13, 5).flag, 1);
    }
    {
        SCOPED_TRACE("the reset input publishes every sample");
        producer.Write<uint8_t>(0, kAtReset, 1);
        // The input is held, so the count restarts in each of these cycles and every sample is the
        // first of its group.
        for (uint64_t t = 6; t < 9; ++t) EXPECT_EQ(Cycle(m, static_cast<double>(t), t).flag, 1);
        producer.Write<uint8_t>(0, kAtReset, 0);
        // Sample 8, from the last cycle with reset on, counted as the first of three, so 9 is the
        // second and is skipped.
        EXPECT_EQ(Cycle(m, 9, 9).flag, 0);
    }
    {
        SCOPED_TRACE("while registered only Reset and Configure run");
        const double v = 1;
        Out o{};
        bool flag = true;
        EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), ORV_E_INCYCLICMODE);
        EXPECT_EQ(m->setChannelValueUnit(&v, 8, kTypeFloat64, 0, 0), ORV_E_INCYCLICMODE);
        EXPECT_EQ(m->Call(1, &flag, &o.value, &o.time, &o.exponent, &o.unit), ORV_E_INCYCLICMODE);
        EXPECT_EQ(Results(m).hr, ORV_E_INCYCLICMODE);
        // The next cycle repeats time 9, which would normally be ignored; it runs because
        // Configure forgets the last time.
        EXPECT_EQ(m->Configure(1), S_OK);
        EXPECT_EQ(Cycle(m, 20, 9).flag, 1) << "Configure cleared the last input time";
    }
}

TEST_F(DownsamplingTest, Codes) {
    const double v = 1;
    Out o{};
    bool flag = true;
    struct Case {
        const char* what;
        // Gets a fresh module without a factor set. Cases that call Configure(1) first do so to
        // get past ORV_E_NOTCONFIGURED; the comma drops that result and returns the second call's.
        std::function<HRESULT(Down*)> run;
        HRESULT want;
    } cases[] = {
        {"setChannelValue before Configure", [&](Down* m) { return m->setChannelValue(&v, 8, 14); },
         ORV_E_NOTCONFIGURED},
        {"null value", [&](Down* m) { return m->Configure(1), m->setChannelValue(nullptr, 8, 14); }, ORV_E_NULLARG},
        {"null value with a unit",
         [&](Down* m) { return m->Configure(1), m->setChannelValueUnit(nullptr, 8, 14, 0, 0); }, ORV_E_NULLARG},
        {"bad type code", [&](Down* m) { return m->Configure(1), m->setChannelValue(&v, 8, 0); },
         ORV_E_TYPENOTSUPPORTED},
        {"Call, null value time",
         [&](Down* m) { return m->Configure(1), m->Call(1, &flag, &o.value, nullptr, &o.exponent, &o.unit); },
         ORV_E_NULLARG},
        {"getResults, null unit word",
         [&](Down* m) { return m->Configure(1), m->getResults(&o.value, &o.time, &o.exponent, nullptr); },
         ORV_E_NULLARG},
        {"type-code parameter 16", [](Down* m) { return SetPara<uint16_t>(Com(m), kParaTypeCode1, 16); },
         ORV_E_TYPECODE},
        {"a factor of 2 bytes", [](Down* m) { return SetPara<uint16_t>(Com(m), kParaDownsamplingFactor, 2); },
         QX_E_INVALIDSIZE},
        {"0x02040002 is kept", [](Down* m) { return SetPara<uint8_t>(Com(m), 0x02040002, 1); }, S_OK},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.run(Make()), k.want);
    }
    {
        SCOPED_TRACE("a null output writes nothing and counts nothing");
        Down* m = MakeMethod(2);
        Step(m, 1, 1);
        const double x = 2;
        ASSERT_EQ(m->setChannelValue(&x, 8, kTypeFloat64), S_OK);
        double value = -1;
        // The null exponent is found before any output is written, which is why value keeps its
        // -1.
        EXPECT_EQ(m->Call(2, &flag, &value, &o.time, nullptr, &o.unit), ORV_E_NULLARG);
        EXPECT_EQ(value, -1);
        // Sample 1 was the first of two, so 3 is the second and is skipped. Had the refused call
        // counted, 3 would have been published here.
        EXPECT_EQ(Step(m, 3, 3).flag, 0) << "the refused call did not count";
        EXPECT_EQ(Step(m, 4, 4).flag, 1);
    }
}

}  // namespace
