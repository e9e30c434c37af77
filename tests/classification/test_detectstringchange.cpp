// String-change detection: changes counted on both roads, the case flag, the
// first text after a reset, and bound texts without a NUL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxorvantakernel/classification/orvdetectstringchange.h"
#include "tests/classification/comparefixture.h"

namespace {

using namespace qxcompare;
using Detect = CQxOrvDetectStringChange_1Ch;

class DetectStringChangeTest : public CompareTest {
protected:
    // On the method road Configure has to come before the first setChannelValue, which is refused
    // otherwise.
    Detect* MakeConfigured(bool caseSensitive = true) {
        Detect* m = MakeMethod<Detect>();
        EXPECT_EQ(m->Configure(caseSensitive), S_OK);
        return m;
    }
    // The counts after each text on the method road.
    static std::vector<uint64_t> Counts(Detect* m, const std::vector<std::string>& texts, uint64_t t0 = 1) {
        // Collects the running count after each text, not the number of changes in this call. A
        // second call on the same module therefore continues from the earlier count, and `t0` lets
        // its times continue too.
        std::vector<uint64_t> counts;
        for (const std::string& text : texts) {
            EXPECT_EQ(m->setChannelValue(text.c_str(), 7), S_OK);
            counts.push_back(CallAt(m, t0++).count);
        }
        return counts;
    }
};

TEST_F(DetectStringChangeTest, ChangesOnBothRoads) {
    // The first "A" has nothing to be compared with and is only remembered. "B" at time 3 is
    // change 1 and "A" at time 5 is change 2. Between changes the result flag falls back to false
    // while count and time are held.
    const char* texts[] = {"A", "A", "B", "B", "A"};
    const Sample expected[] = {
        {S_OK, false, false, 0, 0}, {S_OK, false, false, 0, 0}, {S_OK, true, true, 1, 3},
        {S_OK, false, false, 1, 3}, {S_OK, true, true, 2, 5},
    };
    // Both modules get the same texts at the same times, so one table covers both roads and any
    // difference between them shows.
    Detect* method = MakeConfigured();
    Detect* cyclic = MakeCyclic<Detect>();
    const CompareOutputs& out = Area1<CompareOutputs>(cyclic);
    for (uint64_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(texts[i]);
        ASSERT_EQ(method->setChannelValue(texts[i], 0), S_OK);
        EXPECT_EQ(CallAt(method, i + 1), expected[i]);
        SetText(0, texts[i]);
        ASSERT_EQ(Cycle(i + 1), S_OK);
        EXPECT_EQ(Outputs(out), expected[i]);
    }
    // "C" differs from the last "A" and would count as change 3. With enable at 0 the cycle clears
    // only the new-value flag; result, count 2 and time 5 stay.
    SetEnable(0);
    SetText(0, "C");
    ASSERT_EQ(Cycle(6), S_OK);
    EXPECT_EQ(Outputs(out), (Sample{S_OK, false, true, 2, 5})) << "disabled: the held results";
}

// 0xC4 and 0xE4 differ by 0x20, just as "A" and "a" do, so folding that went beyond ASCII letters
// would take them as equal and give a count of 0.
TEST_F(DetectStringChangeTest, CaseFlagEmptyTextsAndReset) {
    struct Case {
        const char* what;
        bool caseSensitive;
        std::vector<std::string> texts;
        std::vector<uint64_t> counts;
    } cases[] = {
        {"case-sensitive", true, {"abc", "ABC"}, {0, 1}},
        {"case ignored", false, {"abc", "ABC"}, {0, 0}},
        {"the empty text is a text", true, {"abc", "", "abc"}, {0, 1, 2}},
        {"bytes from 0x80 are not folded", false, {"\xC4", "\xE4"}, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Counts(MakeConfigured(c.caseSensitive), c.texts), c.counts);
    }

    Detect* m = MakeConfigured();
    EXPECT_EQ(Counts(m, {"abc", "ABC"}), (std::vector<uint64_t>{0, 1}));
    // With the case flag cleared, "abc" equals the remembered "ABC" and the count stays at 1;
    // "xyz" then makes it 2.
    EXPECT_EQ(SetPara<uint8_t>(Com(m), kParaCaseSensitive, 0), S_OK);
    EXPECT_EQ(Counts(m, {"abc", "xyz"}, 3), (std::vector<uint64_t>{1, 2})) << "previous text and count kept";
    // Configure keeps the state as well. The remembered "xyz" differs from "XYZ" once case matters
    // again, giving 3; had the text been dropped, "XYZ" would only be remembered and the count
    // would stay at 2.
    EXPECT_EQ(m->Configure(true), S_OK);
    EXPECT_EQ(Counts(m, {"XYZ"}, 5), (std::vector<uint64_t>{3}));

    EXPECT_EQ(m->Reset(), S_OK);
    EXPECT_EQ(Counts(m, {"other", "other", "next"}, 6), (std::vector<uint64_t>{0, 0, 1}))
        << "the first text after a reset is only remembered";
}

TEST_F(DetectStringChangeTest, MethodCodes) {
    Detect* m = MakeMethod<Detect>();
    // Both flags start as true, so finding them false below proves that the refused Call wrote
    // them.
    bool nr = true, changed = true;
    uint64_t count = 0, time = 0;
    EXPECT_EQ(m->setChannelValue("a", 0), ORV_E_NOTCONFIGURED);
    EXPECT_EQ(m->Call(1, &nr, &changed, &count, &time), ORV_E_NOTCONFIGURED);
    EXPECT_FALSE(nr);
    EXPECT_FALSE(changed) << "not configured clears the changed flag too";
    ASSERT_EQ(m->Configure(true), S_OK);
    EXPECT_EQ(m->setChannelValue(nullptr, 0), ORV_E_NULLARG);
    EXPECT_EQ(m->Call(1, &nr, nullptr, &count, &time), ORV_E_NULLARG);
    EXPECT_EQ(m->getResults(&changed, &count, nullptr), ORV_E_NULLARG);

    // A write of the case flag allocates a new comparator. If that allocation fails, the module is
    // left unconfigured instead of going on with the old one, and a new Configure is needed to
    // bring it back.
    host.allocator.FailNth(1);
    EXPECT_EQ(SetPara<uint8_t>(Com(m), kParaCaseSensitive, 0), ORV_E_NOMEMORY);
    host.allocator.FailNth(0);
    EXPECT_EQ(m->Call(2, &nr, &changed, &count, &time), ORV_E_NOTCONFIGURED) << "the algorithm lost its comparator";
    EXPECT_EQ(m->Configure(false), S_OK);
    EXPECT_EQ(m->Call(3, &nr, &changed, &count, &time), S_OK);
}

// A bound 256-byte text without NUL at the end of the producer's memory:
// its 256th byte is never read or compared.
TEST_F(DetectStringChangeTest, BoundTextWithoutNul) {
    // The setup runs before OP and points the text input at the start of area 1, which holds
    // exactly 256 bytes. A read past the field would leave the area.
    Detect* m = MakeCyclic<Detect>(
        [](IQxComObject* com) { EXPECT_EQ(SetLinkPara(com, kParaValueLink1, kProducerId, 1, 0), S_OK); });
    const CompareOutputs& out = Area1<CompareOutputs>(m);
    uint8_t* field = producer.Area(1);
    std::memset(field, 'a', 256);
    ASSERT_EQ(Cycle(1), S_OK);
    // Changing byte 255 gives no change, as only bytes 0 to 254 take part. The next step changes
    // byte 254, the last one compared, and the count becomes 1.
    field[255] = 'b';
    ASSERT_EQ(Cycle(2), S_OK);
    EXPECT_EQ(out.count, 0u);
    field[254] = 'b';
    ASSERT_EQ(Cycle(3), S_OK);
    EXPECT_EQ(out.count, 1u);
}

}  // namespace
