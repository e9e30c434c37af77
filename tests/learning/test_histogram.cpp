// Histogram: binning at the edges on both roads, the counts buffer, the
// configuration codes, the parameters by state, the cyclic inputs and the axis
// document of the parameter callback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/learning/orvhistogram.h"
#include "tests/learning/callbackcases.h"
#include "tests/learning/binsfixture.h"

namespace {

using namespace QxOrvantaKernelQxCom;
using namespace qxonech;
using qxprobe::SetPara;
using Hist = CQxOrvHistogram_1Ch;

using qxcallback::GetPara;

// One step's outcome in a form shared by the method road and the cyclic road, so a test can hold
// both against the same expectation. counts has B + 2 entries: below the range, the B bins, above
// the range.
struct Result {
    HRESULT hr;
    bool updated;
    uint64_t count;
    std::vector<uint64_t> counts;
};

// Eleven labels for 9 bins on 1..10, one per entry of the counts: below the minimum, nine lower
// edges, above the maximum. The angle brackets inside the text stand escaped, as XML needs.
const std::string kAxis9 =
    "<?xml version=\"1.0\"?><OutputProperties><AxisScale><X>&lt;1.00;&gt;=1.00;&gt;=2.00;&gt;=3.00;&gt;=4.00;"
    "&gt;=5.00;&gt;=6.00;&gt;=7.00;&gt;=8.00;&gt;=9.00;&gt;10.00</X></AxisScale></OutputProperties>";
const std::string kAxisEmpty = "<?xml version=\"1.0\"?><OutputProperties><AxisScale><X></X></AxisScale></OutputProperties>";

class HistogramTest : public qxbins::BinsTest<Hist, HistogramOutputs, &HistogramOutputs::count> {
protected:
    HistogramTest() : BinsTest(0x01020072, 0x02010072, 0x01010320) {}

    // Cyclic with B bins on 1..10 (area 3 sized for them).
    Hist* MakeCyclicHist(uint32_t bins = 9) {
        // The area size follows the bin count: the default 9 bins need 11 counts, 88 bytes.
        // Changing one without the other would leave area 3 at odds with the configuration.
        return MakeCyclic([&](IQxComObject* com) {
            EXPECT_EQ(SetPara(com, kParaHistBins, bins), S_OK);
            SetSizes(com, bins + 2);
        });
    }
    // Starts from updated true and count 99, so an output that a call leaves untouched does not
    // pass for a real answer. n is the room in counts, and 11 fits the default 9 bins.
    static Result Step(Hist* m, double x, size_t n = 11) { return CallInto(m, x, n, Result{S_OK, true, 99, {}}); }
    Result CycleOut(Hist* m, double x, size_t n = 11) { return CycleInto<Result>(m, x, n); }
    // The axis document into a buffer of `capacity` bytes (of 8192, '#' filled).
    static HRESULT Axis(Hist* m, uint32_t capacity, std::string* text, uint32_t* size, bool withBuffer = true) {
        // The buffer stays at 8192 bytes whatever capacity is stated, so a write past the stated
        // capacity lands in memory the test owns and shows as a lost '#'. Keep capacity at or
        // below 8192.
        std::vector<char> buffer(8192, '#');
        *size = capacity;
        // size works both ways: it carries the capacity in and, when the buffer is refused, the
        // needed size out.
        const HRESULT hr =
            m->getDynamicProperties(kHistAxisCallbackId, "GetAxisScale", withBuffer ? buffer.data() : nullptr, size);
        *text = std::string(buffer.data(), buffer.size());
        return hr;
    }
};

TEST_F(HistogramTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvHistogram_1Ch;
    // Slots 0 to 2 belong to IUnknown, so the interface's own methods begin at 3. Reordering or
    // inserting a virtual method shifts these numbers and breaks callers built against the old
    // layout.
    EXPECT_EQ(Slot(&I::Reset), 3u);
    EXPECT_EQ(Slot(&I::setChannelValue), 4u);
    EXPECT_EQ(Slot(&I::Call), 5u);
    EXPECT_EQ(Slot(&I::getResults), 6u);
    EXPECT_EQ(Slot(&I::checkOutputSize), 7u);
    EXPECT_EQ(Slot(&I::Configure), 8u);
    EXPECT_TRUE(I::kIid == (GUID{0x02040208, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(Hist::kClassId == CLSID_CQxOrvHistogram_1Ch);
    ExpectAreas(16);

    Hist* m = Make();
    void* callback = nullptr;
    ASSERT_EQ(Com(m)->QueryInterface(&IID_IQxOrvCallback, &callback), S_OK);
    // The cast matters: a base class subobject may lie at another address than m, and the void
    // pointer has to be exactly that of IQxOrvCallback for the casts below to be valid.
    EXPECT_EQ(callback, static_cast<IQxOrvCallback*>(m));
    EXPECT_EQ(static_cast<IQxOrvCallback*>(callback)->Reserved(), E_NOTIMPL);
    // Gives back the reference that QueryInterface added.
    static_cast<IQxOrvCallback*>(callback)->Release();
}

TEST_F(HistogramTest, BinsAtTheEdgesOnBothRoads) {
    // Constructed with 9 bins on 1..10.
    struct Case {
        double x;
        // Index into the counts. The bins are (10 - 1) / 9 = 1 wide, so 1.5 falls in bin 1 and
        // 9.999 in bin 9. The maximum itself belongs to the last bin: 10.0 goes to 9, while 10.001
        // goes to entry 10, above the range.
        size_t bin;  // 11: not counted
    } cases[] = {
        {1.0, 1}, {1.5, 1},     {2.0, 2},  {9.999, 9}, {10.0, 9}, {10.001, 10}, {kInf, 10},
        {1e300, 10}, {0.999, 0}, {-kInf, 0}, {-1e300, 0}, {kNaN, 11},
    };
    Hist* method = Make();
    Hist* cyclic = MakeCyclicHist();
    // Both modules keep counting from case to case, so the expectation accumulates too, and a
    // wrong bin early on makes the later cases fail as well.
    std::vector<uint64_t> want(11, 0);
    uint64_t samples = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        // NaN leaves counts and count as they were and clears updated, yet the step still answers
        // S_OK. Samples outside the range do count, so the 12 cases end at 11 samples.
        if (c.bin < 11) {
            ++want[c.bin];
            ++samples;
        }
        const Result a = Step(method, c.x);
        const Result b = CycleOut(cyclic, c.x);
        for (const Result& r : {a, b}) {
            EXPECT_EQ(r.hr, S_OK);
            EXPECT_EQ(r.updated, c.bin < 11);
            EXPECT_EQ(r.count, samples);
            EXPECT_EQ(r.counts, want);
        }
    }
}

TEST_F(HistogramTest, CountsBufferAndConfigureCodes) {
    Hist* m = Make();
    Step(m, 3.0);
    Result r = Step(m, 4.0, 10);  // (B + 2) x 8 - 1 bytes, rounded down here to 10 counts
    EXPECT_EQ(r.hr, ORV_E_OUTPUTSIZE);
    EXPECT_FALSE(r.updated);
    bool updated = true;
    uint64_t count = 0;
    // Filled with 7 so that getResults below has to overwrite the entries. Needed are 11 counts of
    // 8 bytes, 88 in all, which makes 87 the largest size refused.
    std::vector<uint64_t> counts(11, 7);
    EXPECT_EQ(m->Call(&updated, &count, counts.data(), 87), ORV_E_OUTPUTSIZE);
    EXPECT_EQ(m->Call(&updated, &count, nullptr, 88), ORV_E_NULLARG);
    EXPECT_EQ(m->Call(nullptr, &count, counts.data(), 88), ORV_E_NULLARG);
    EXPECT_EQ(m->getResults(&count, counts.data(), 88), S_OK);
    EXPECT_EQ(count, 1u) << "refused steps count nothing";
    EXPECT_EQ(counts[3], 1u);
    EXPECT_EQ(m->checkOutputSize(87), ORV_E_OUTPUTSIZE);
    EXPECT_EQ(m->checkOutputSize(4096), S_OK);

    struct Case {
        // The largest value below fails on size: 536870910 + 2 counts of 8 bytes are 4294967296
        // bytes, one more than 32 bits can express.
        uint32_t bins;
        double min, max;
        HRESULT want;
    } cases[] = {
        {9, 5, 5, ORV_E_DEGENERATE},
        {9, 6, 5, ORV_E_DEGENERATE},
        {0, 1, 10, ORV_E_HISTOGRAMSIZE},
        {536870910, 1, 10, ORV_E_HISTOGRAMSIZE},
        {9, 1, kNaN, QX_HR(0x98511800)},
        {9, kNaN, 1, QX_HR(0x98511800)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bins << " " << c.min << ".." << c.max);
        // A refused configuration also drops the one before: the module counted on 1..10 until
        // here, and afterwards steps and size checks answer that it is not configured.
        EXPECT_EQ(m->Configure(c.bins, c.min, c.max), c.want);
        // Set again on each pass, since the call clears it; without this the check below would
        // hold from the second case on even if the call left it alone.
        updated = true;
        EXPECT_EQ(m->Call(&updated, &count, counts.data(), 88), ORV_E_NOTCONFIGURED);
        EXPECT_FALSE(updated);
        EXPECT_EQ(m->checkOutputSize(4096), ORV_E_NOTCONFIGURED);
    }
    // A new configuration starts from zero counts.
    ASSERT_EQ(m->Configure(2, -1, 1), S_OK);
    // Two bins of width 1 on -1..1 need 4 counts. 0.0 sits on the inner edge and belongs to the
    // upper bin, entry 2.
    r = Step(m, 0.0, 4);
    EXPECT_EQ(r.counts, (std::vector<uint64_t>{0, 0, 1, 0}));
    EXPECT_EQ(r.count, 1u);
}

TEST_F(HistogramTest, ParametersByState) {
    Hist* m = Make();
    IQxComObject* com = Com(m);
    // INIT: min and max only stored (checked when the module configures).
    EXPECT_EQ(SetPara(com, kParaHistMin, 20.0), S_OK);
    // The 20.0 just accepted lies above the maximum of 10. It is replaced by a valid minimum
    // before anything configures with it.
    EXPECT_EQ(SetPara(com, kParaHistMin, 2.0), S_OK);
    EXPECT_EQ(SetPara(com, kParaHistBins, 0u), ORV_E_HISTOGRAMSIZE);
    EXPECT_EQ(SetPara(com, kParaHistBins, 536870910u), ORV_E_HISTOGRAMSIZE);
    EXPECT_EQ(SetPara(com, kParaHistBins, 4u), S_OK);
    EXPECT_EQ(m->checkOutputSize(6 * 8), S_OK) << "bins reconfigure in INIT";
    EXPECT_EQ(m->checkOutputSize(6 * 8 - 1), ORV_E_OUTPUTSIZE);
    ASSERT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
    // PREOP: checked against the other limit; a refusal keeps the old value.
    EXPECT_EQ(SetPara(com, kParaHistMin, 10.0), ORV_E_DEGENERATE);
    EXPECT_EQ(GetPara<double>(com, kParaHistMin), 2.0);
    EXPECT_EQ(SetPara(com, kParaHistMax, 2.0), ORV_E_DEGENERATE);
    // Gives four bins of width (6 - 2) / 4 = 1.
    EXPECT_EQ(SetPara(com, kParaHistMax, 6.0), S_OK);
    Result r = Step(m, 5.0, 6);
    EXPECT_EQ(r.counts, (std::vector<uint64_t>{0, 0, 0, 0, 1, 0})) << "4 bins on 2..6: 5 in [5, 6)";
    // A NaN limit leaves the histogram unconfigured, the module's flag as it was.
    EXPECT_EQ(SetPara(com, kParaHistMax, kNaN), QX_HR(0x98511800));
    EXPECT_EQ(Step(m, 5.0, 6).hr, ORV_E_NOTCONFIGURED);
    // A valid limit configures again at once, so the histogram recovers without a change of state.
    EXPECT_EQ(SetPara(com, kParaHistMax, 6.0), S_OK);
    EXPECT_EQ(Step(m, 5.0, 6).hr, S_OK);
    // SAFEOP: bins ignored, limits still reconfigure.
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    // The write answers S_OK although it has no effect, so the ignored value shows only when the
    // parameter is read back.
    EXPECT_EQ(SetPara(com, kParaHistBins, 9u), S_OK);
    EXPECT_EQ(GetPara<uint32_t>(com, kParaHistBins), 4u);
    EXPECT_EQ(m->checkOutputSize(6 * 8), S_OK);
    EXPECT_EQ(SetPara(com, kParaHistMin, 0.0), S_OK);
    // The bins are now 6 / 4 = 1.5 wide, which puts 1.4 in bin 1. The 5.0 counted before is gone
    // because the new minimum configured again.
    r = Step(m, 1.4, 6);
    EXPECT_EQ(r.counts, (std::vector<uint64_t>{0, 1, 0, 0, 0, 0})) << "4 bins on 0..6, counts cleared";
}

TEST_F(HistogramTest, MinWrittenInInitAppliesOnEnteringOp) {
    Hist* m = MakeCyclic([](IQxComObject* com) {
        EXPECT_EQ(SetPara(com, kParaHistMin, 5.0), S_OK);
        // Pairs of area number and size in bytes; area 3 holds the 11 counts, 11 x 8 = 88.
        const uint32_t sizes[6] = {0, 24, 1, 16, 3, 88};
        EXPECT_EQ(com->QxSetObjPara(kParaAreaSizeList, sizeof sizes, sizes, 0), S_OK);
    });
    // 9 bins on 5..10: 5.0 is bin 1, 4.0 below.
    Result r = CycleOut(m, 5.0);
    CycleOut(m, 4.0);
    // The width is 5 / 9, about 0.556, and (9 - 5) / 0.556 is 7.2, hence bin 8.
    r = CycleOut(m, 9.0);
    EXPECT_EQ(r.counts, (std::vector<uint64_t>{1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0}));
    std::string text;
    uint32_t size = 0;
    ASSERT_EQ(Axis(m, 4096, &text, &size), S_OK);
    // The labels begin at 53, behind the declaration (21 characters) and the opening tags (18 + 11
    // + 3). The second edge, 5 + 5 / 9, is rounded to 5.56.
    EXPECT_EQ(text.substr(0, text.find('#')).find("&lt;5.00;&gt;=5.00;&gt;=5.56;"), 53u);
    EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
}

TEST_F(HistogramTest, CyclicInputs) {
    Hist* m = MakeCyclicHist();
    CycleOut(m, 2.0);
    // Disabled: nothing counted, the held counts handed out.
    producer.Write<uint8_t>(0, kAtEnable, 0);
    Result r = CycleOut(m, 3.0);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_FALSE(r.updated);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.counts[2], 1u);
    EXPECT_EQ(r.counts[3], 0u);
    producer.Write<uint8_t>(0, kAtEnable, 1);
    // A time that does not grow steps nothing.
    r = CycleOut(m, 3.0);
    EXPECT_TRUE(r.updated);
    r = Result{Cycle(4.0, time), false, 0, {}};
    // Still the 2.0 and the second 3.0; the 4.0 was not counted. The count is read straight from
    // the output area.
    EXPECT_EQ(Area1<HistogramOutputs>(m).count, 2u);
    // Reset input active: cleared in every such cycle.
    producer.Write<uint8_t>(0, kAtReset, 1);
    // The input acts by level, not by edge: a cycle clears first and then counts its own sample,
    // so two cycles in a row both end at 1.
    r = CycleOut(m, 5.0);
    EXPECT_EQ(r.count, 1u);
    r = CycleOut(m, 5.0);
    EXPECT_EQ(r.count, 1u);
    EXPECT_EQ(r.counts[5], 1u);
    producer.Write<uint8_t>(0, kAtReset, 0);
    // Refused while registered.
    uint64_t count = 0;
    EXPECT_EQ(m->getResults(&count, r.counts.data(), 88), ORV_E_INCYCLICMODE);
    bool updated = false;
    EXPECT_EQ(m->Call(&updated, &count, r.counts.data(), 88), ORV_E_INCYCLICMODE);
    // Back in SAFEOP the method road counts again from a fresh configuration at the next entry.
    EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    r = CycleOut(m, 5.0);
    EXPECT_EQ(r.count, 1u) << "entering OP configures again, which clears the counts";
    EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
}

TEST_F(HistogramTest, SizeListChecks) {
    struct Case {
        const char* what;
        std::vector<uint32_t> pairs;
        HRESULT want;
        uint32_t area3;
    } cases[] = {
        {"two records", {0, 24, 1, 16}, ORV_E_AREASIZELIST, 0},
        {"the third not area 3", {0, 24, 1, 16, 4, 88}, ORV_E_AREASIZELIST, 0},
        {"area 3 of 20 bytes", {0, 24, 1, 16, 3, 20}, ORV_E_AREASIZEMISMATCH, 0},
        {"fine", {0, 24, 1, 16, 3, 88}, S_OK, 88},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new module per case, so that no area size of an earlier case can show in the next.
        Hist* m = Make();
        ASSERT_EQ(SetPara<uint8_t>(Com(m), 0x02040001, 1), S_OK);
        // The list is accepted as written even when it is wrong; its checks come with the step to
        // SAFEOP.
        ASSERT_EQ(Com(m)->QxSetObjPara(kParaAreaSizeList, static_cast<uint32_t>(4 * c.pairs.size()), c.pairs.data(), 0),
                  S_OK);
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), c.want);
        uint32_t size = 0;
        // Asking for the area succeeds after a refused step too, and then reports a size of 0.
        EXPECT_EQ(m->GetDataArea(3, 0, &size, nullptr, 0), S_OK);
        EXPECT_EQ(size, c.area3);
    }
}

TEST_F(HistogramTest, AxisDocument) {
    Hist* m = Make();
    std::string text;
    uint32_t size = 0;
    ASSERT_EQ(Axis(m, 4096, &text, &size), S_OK);
    EXPECT_EQ(text.substr(0, kAxis9.size()), kAxis9);
    EXPECT_EQ(kAxis9.size(), 196u);
    EXPECT_EQ(text.substr(196), std::string(8192 - 196, '#')) << "no terminating zero, nothing behind";
    EXPECT_EQ(size, 4096u) << "size keeps the caller's capacity";
    // Exactly the text's length is enough, as no room for a terminating zero is needed.
    ASSERT_EQ(Axis(m, 196, &text, &size), S_OK);
    EXPECT_EQ(size, 196u);

    // Too small, none, or no buffer: nothing written, the size needed reported.
    struct Case {
        uint32_t capacity;
        bool withBuffer;
        HRESULT want;
    } cases[] = {{195, true, ORV_E_OUTPUTSIZE}, {0, true, ORV_E_INVALIDSTATE}, {196, false, ORV_E_INVALIDSTATE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        EXPECT_EQ(Axis(m, c.capacity, &text, &size, c.withBuffer), c.want);
        EXPECT_EQ(size, 196u);
        EXPECT_EQ(text, std::string(8192, '#'));
    }

    // A label over 29 characters empties the whole text.
    ASSERT_EQ(m->Configure(9, -1e30, 0), S_OK);
    // With two decimals -1e30 takes 35 characters. The limits themselves are accepted and the call
    // succeeds; just the labels are missing.
    ASSERT_EQ(Axis(m, 4096, &text, &size), S_OK);
    EXPECT_EQ(text.substr(0, kAxisEmpty.size() + 1), kAxisEmpty + "#");
    EXPECT_EQ(kAxisEmpty.size(), 88u);
    // Not configured: empty too.
    EXPECT_EQ(m->Configure(9, 5, 5), ORV_E_DEGENERATE);
    ASSERT_EQ(Axis(m, 4096, &text, &size), S_OK);
    EXPECT_EQ(text.substr(0, kAxisEmpty.size() + 1), kAxisEmpty + "#");

    // 400 bins on 1..10 give a text pugixml hands over in several blocks: a
    // buffer holding only the first ones stays untouched.
    ASSERT_EQ(m->Configure(400, 1, 10), S_OK);
    EXPECT_EQ(Axis(m, 3000, &text, &size), ORV_E_OUTPUTSIZE);
    // The frame takes 88 characters, 400 edges such as "&gt;=9.98;" take 10 each, and the two
    // outer labels 9 each: 88 + 4000 + 18 = 4106.
    EXPECT_EQ(size, 4106u);
    EXPECT_EQ(text, std::string(8192, '#'));
    ASSERT_EQ(Axis(m, 4106, &text, &size), S_OK);
    EXPECT_EQ(text.substr(0, 62), "<?xml version=\"1.0\"?><OutputProperties><AxisScale><X>&lt;1.00;");
    // The last 55 characters of the text and one more, which has to be the untouched filling.
    EXPECT_EQ(text.substr(4106 - 55, 56), ";&gt;=9.98;&gt;10.00</X></AxisScale></OutputProperties>#");

    // No memory for the axis text.
    host.allocator.FailAll(true);
    EXPECT_EQ(Axis(m, 8192, &text, &size), ORV_E_NOMEMORY);
    // Allocation has to work again before the calls below and the fixture's cleanup.
    host.allocator.FailAll(false);
    EXPECT_EQ(text, std::string(8192, '#'));

    // Wrong id or name.
    char buffer[8] = {};
    size = sizeof buffer;
    EXPECT_EQ(m->getDynamicProperties(0x02042001, "GetAxisScale", buffer, &size), ORV_E_INVALIDVALUE);
    EXPECT_EQ(m->getDynamicProperties(kHistAxisCallbackId, nullptr, buffer, &size), ORV_E_MISSINGARG);
    // Names are compared with regard to case.
    EXPECT_EQ(m->getDynamicProperties(kHistAxisCallbackId, "getaxisscale", buffer, &size), ORV_E_INVALIDVALUE);
    EXPECT_EQ(m->getDynamicProperties(kHistAxisCallbackId, "GetAxisScale", buffer, nullptr), ORV_E_INVALIDSTATE);
}

TEST_F(HistogramTest, CallbackNames) {
    Hist* m = Make();
    // The name has 12 characters and, unlike the axis document, is handed out with its terminating
    // zero, hence 13 bytes. An unknown id or symbol is no error: it answers S_OK with size 0 and
    // an empty name.
    const qxcallback::NameCase cases[] = {
        {"id, 12 bytes", false, kHistAxisCallbackId, nullptr, 12, true, ORV_E_OUTPUTSIZE, 13, ""},
        {"id, 13 bytes", false, kHistAxisCallbackId, nullptr, 13, true, S_OK, 13, "GetAxisScale"},
        {"other id", false, 0x02040201, nullptr, 64, true, S_OK, 0, ""},
        {"no buffer", false, kHistAxisCallbackId, nullptr, 13, false, ORV_E_INVALIDSTATE, 13, ""},
        {"empty symbol", true, 0, "", 64, true, S_OK, 13, "GetAxisScale"},
        {"a symbol", true, 0, "hist.nBins", 64, true, S_OK, 0, ""},
        {"null symbol", true, 0, nullptr, 64, true, S_OK, 0, ""},
    };
    qxcallback::ExpectNames(m, cases);
    EXPECT_EQ(m->getCallbackName(kHistAxisCallbackId, nullptr, nullptr), ORV_E_INVALIDSTATE);
}

}  // namespace
