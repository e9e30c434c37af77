// String compare, one and two channels: defaults, modes on bound texts read
// in place, reset keeping the result, the reference text's parameter and
// configuration codes, and texts without a NUL in their 256 bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qxorvantakernel/classification/orvstringcomparemodule.h"
#include "tests/classification/comparefixture.h"

namespace {

using namespace qxcompare;
using Str1 = CQxOrvStringCompare_1Ch;
using Str2 = CQxOrvStringCompare_2Ch;

// Adds the 256-byte text field to the fixture: Field builds it, SetReference and Reference move it
// through the reference text's parameter, and CycleText runs one cyclic comparison. The tests use
// both roads, bound texts with Cycle and texts handed over by setChannelValue with CallAt.
class StringCompareModuleTest : public CompareTest {
protected:
    // The zero fill ends a shorter text with a NUL. The copy is not bounded here, so a caller must
    // pass at most 256 characters, and at 256 no NUL is left.
    static std::vector<char> Field(const std::string& text) {
        std::vector<char> f(256, 0);
        std::memcpy(f.data(), text.data(), text.size());
        return f;
    }
    HRESULT SetReference(IQxComObject* com, const std::string& text) {
        const std::vector<char> f = Field(text);
        return com->QxSetObjPara(kParaReferenceText, 256, f.data(), 0);
    }
    std::string Reference(IQxComObject* com) {
        // The string built below ends at the first NUL, which the read itself has to supply,
        // because the buffer starts out full of 'x'.
        std::vector<char> f(256, 'x');
        uint32_t length = 256;
        void* data = f.data();
        EXPECT_EQ(com->QxGetObjPara(kParaReferenceText, &length, &data, 0), S_OK);
        return std::string(f.data());
    }
    // One cycle on the 1Ch's bound text: its result.
    bool CycleText(Str1* m, const std::string& text, uint64_t t) {
        // The text has to be in the producer before the cycle runs, since the module reads it in
        // place during that cycle.
        SetText(0, text);
        EXPECT_EQ(Cycle(t), S_OK);
        return Area1<CompareOutputs>(m).result != 0;
    }
};

TEST_F(StringCompareModuleTest, OneChannelDefaultsAndBeginsWith) {
    Str1* m = MakeCyclic<Str1>();
    EXPECT_TRUE(CycleText(m, "EmptyString", 1)) << "equal to the default reference, case-sensitively";
    EXPECT_FALSE(CycleText(m, "emptystring", 2));
    EXPECT_FALSE(CycleText(m, "", 3));
    uint32_t length = 256;
    void* p = nullptr;
    ASSERT_EQ(m->GetDataArea(0, 0, &length, &p, 0), S_OK);
    // Three texts have been compared by now. Had the cyclic road copied them into area 0, its 256
    // bytes would no longer all be zero.
    EXPECT_EQ(std::memcmp(p, std::vector<uint8_t>(256, 0).data(), 256), 0)
        << "bound texts are read in place: area 0 keeps what entering OP left";

    // Mode 2 asks whether the text begins with the reference: "abc" begins with "ab", while "xab"
    // merely contains it. An empty reference matches nothing, not even an empty text, and "AB"
    // against "abc" fails because the comparison is case-sensitive.
    struct Case {
        std::string reference, text;
        bool expected;
    } cases[] = {
        {"ab", "abc", true}, {"ab", "ab", true}, {"ab", "a", false}, {"ab", "xab", false},
        {"", "abc", false},  {"", "", false},    {"AB", "abc", false},
    };
    Str1* begins = MakeMethod<Str1>();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference + " / " + c.text);
        // Configure has to come before setChannelValue, because it clears the text set on the
        // method road.
        ASSERT_EQ(begins->Configure(c.reference.c_str(), 2, 1, true), S_OK);
        ASSERT_EQ(begins->setChannelValue(c.text.c_str(), 0), S_OK);
        EXPECT_EQ(CallAt(begins, 1).result, c.expected);
    }
}

TEST_F(StringCompareModuleTest, TwoChannelsContainsAndAnUnboundText) {
    // Mode 3 with case ignored: the first channel's text has to contain the second's, so "xxHELLO"
    // matches "hello".
    Str2* m = MakeCyclic<Str2>([](IQxComObject* com) {
        EXPECT_EQ(SetPara<uint16_t>(com, kParaStringMode, 3), S_OK);
        EXPECT_EQ(SetPara<uint8_t>(com, kParaCaseSensitive, 0), S_OK);
    });
    const CompareOutputs& out = Area1<CompareOutputs>(m);
    SetText(0, "xxHELLO");
    SetText(1, "hello");
    ASSERT_EQ(Cycle(1), S_OK);
    EXPECT_EQ(Outputs(out), (Sample{S_OK, true, true, 1, 1}));
    SetText(1, "world");
    ASSERT_EQ(Cycle(2), S_OK);
    // The failed comparison at time 2 changes the result and leaves count and time at 1 and 1, the
    // values of the match in the first cycle.
    EXPECT_EQ(Outputs(out), (Sample{S_OK, true, false, 1, 1}));

    // Writing the second channel's link while the module runs gives its pointer back without
    // taking a new one, so the number lent out falls by exactly one.
    const long lent = producer.OutstandingPointers();
    EXPECT_EQ(SetLinkPara(Com(m), kParaValueLink1 + 1, kProducerId, 0, kAtText2), S_OK);
    EXPECT_EQ(producer.OutstandingPointers(), lent - 1) << "the pointer is given back";
    // "xxHELLO" contains this text, so a processed sample would turn the result to true. It stays
    // false, which shows that both cycles skip the comparison.
    SetText(1, "HELLO");
    for (uint64_t t = 3; t <= 4; ++t) {
        EXPECT_EQ(Cycle(t), S_OK);
        EXPECT_EQ(Outputs(out), (Sample{S_OK, true, false, 1, 1})) << "no sample processed: area 1 as it was";
    }

    Str2* method = MakeMethod<Str2>();
    ASSERT_EQ(method->Configure(3, 2, false), S_OK);
    ASSERT_EQ(method->setChannelValue(1, "xxHELLO", 0), S_OK);
    ASSERT_EQ(method->setChannelValue(2, "hello", 0), S_OK);
    // Channels count from 1, so 3 is out of range. Neither this refusal nor the one for the null
    // text disturbs the two texts already set, as the next call still finds a match.
    EXPECT_EQ(method->setChannelValue(3, "hello", 0), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(method->setChannelValue(1, nullptr, 0), ORV_E_NULLARG);
    EXPECT_TRUE(CallAt(method, 1).result);
    ASSERT_EQ(method->Configure(3, 2, true), S_OK) << "clears the method-road texts";
    EXPECT_FALSE(CallAt(method, 2).result) << "two empty texts contain nothing";
}

TEST_F(StringCompareModuleTest, ResetKeepsTheResult) {
    Str1* m = MakeCyclic<Str1>([](IQxComObject* com) { EXPECT_EQ(SetPara<uint16_t>(com, kParaCountMode, 1), S_OK); });
    const CompareOutputs& out = Area1<CompareOutputs>(m);
    EXPECT_TRUE(CycleText(m, "x", 1) == false);
    EXPECT_TRUE(CycleText(m, "EmptyString", 2));
    ASSERT_EQ(Outputs(out), (Sample{S_OK, true, true, 1, 2}));
    // Reset and disable act in the same cycle. Count and time fall from 1 and 2 to 0, the result
    // stays true, and the new-result flag reads false.
    SetReset(1);
    SetEnable(0);  // the disabled cycle shows the algorithm's results
    ASSERT_EQ(Cycle(3), S_OK);
    EXPECT_EQ(Outputs(out), (Sample{S_OK, false, true, 0, 0}));

    Str1* method = MakeMethod<Str1>();
    ASSERT_EQ(method->Configure("a", 1, 2, true), S_OK);
    ASSERT_EQ(method->setChannelValue("a", 0), S_OK);
    ASSERT_EQ(CallAt(method, 5), (Sample{S_OK, true, true, 1, 5}));
    EXPECT_EQ(method->Reset(), S_OK);
    bool r = false;
    // The nines show that getResults really writes the zeros and does not just leave the variables
    // alone.
    uint64_t count = 9, time = 9;
    ASSERT_EQ(method->getResults(&r, &count, &time), S_OK);
    EXPECT_TRUE(r);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(time, 0u);
    // The call now compares an empty text with "a" for equality, so the result that Reset had kept
    // turns false.
    EXPECT_FALSE(CallAt(method, 6).result) << "Reset cleared the method-road text";
}

TEST_F(StringCompareModuleTest, ReferenceTextAndConfigurationCodes) {
    Str1* m = MakeMethod<Str1>();
    IQxComObject* com = Com(m);
    EXPECT_EQ(Reference(com), "EmptyString");
    EXPECT_EQ(SetReference(com, "EmptyString"), S_OK) << "the stored text";
    // Mode 4 is refused, yet Configure has already stored its arguments: the mode reads back as 4
    // and the reference as "x".
    EXPECT_EQ(m->Configure("x", 4, 2, true), ORV_E_STRINGMODE);
    EXPECT_EQ(GetPara<uint16_t>(com, kParaStringMode), 4);
    EXPECT_EQ(Reference(com), "x");
    // Writing a different reference checks the whole stored configuration, and the mode is still
    // 4. The write fails with the mode's code and "y" is not stored.
    EXPECT_EQ(SetReference(com, "y"), ORV_E_STRINGMODE);
    EXPECT_EQ(Reference(com), "x");
    EXPECT_EQ(CallAt(m, 1).hr, ORV_E_NOTCONFIGURED);

    ASSERT_EQ(m->Configure("x", 1, 2, true), S_OK);
    // Unlike Configure, a refused parameter write leaves the stored value and the configuration in
    // force, so the reference written next is accepted and compared.
    EXPECT_EQ(SetPara<uint16_t>(com, kParaStringMode, 4), ORV_E_STRINGMODE);
    EXPECT_EQ(GetPara<uint16_t>(com, kParaStringMode), 1) << "nothing stored";
    EXPECT_EQ(SetPara<uint16_t>(com, kParaCountMode, 0), ORV_E_COUNTMODE);
    EXPECT_EQ(SetReference(com, "y"), S_OK);
    ASSERT_EQ(m->setChannelValue("y", 0), S_OK);
    EXPECT_TRUE(CallAt(m, 2).result) << "the written reference is compared";

    EXPECT_EQ(m->Configure(nullptr, 1, 2, true), ORV_E_MISSINGARG);
    // Makes an allocation inside Configure fail. Configure reports it as an invalid value and
    // leaves the module unconfigured, so the configured flag reads 0 and the next call is refused.
    // The setting is taken back before anything else runs.
    host.allocator.FailNth(1);
    EXPECT_EQ(m->Configure("abcdefghij", 1, 2, true), ORV_E_INVALIDVALUE);
    host.allocator.FailNth(0);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 0);
    EXPECT_EQ(CallAt(m, 3).hr, ORV_E_NOTCONFIGURED);

    const std::vector<char> f = Field("abc");
    // The field's size is fixed: one byte less is refused for writing and for reading. The refused
    // read also hands back the size it needs, 256, through the length.
    EXPECT_EQ(com->QxSetObjPara(kParaReferenceText, 255, f.data(), 0), QX_E_INVALIDSIZE);
    std::vector<char> buffer(255);
    uint32_t length = 255;
    void* data = buffer.data();
    EXPECT_EQ(com->QxGetObjPara(kParaReferenceText, &length, &data, 0), QX_E_INVALIDSIZE);
    EXPECT_EQ(length, 256u);
}

// Texts of 256 bytes without a NUL, at the very end of their memory (the
// sanitizer build sees any read beyond): compared as their first 255 characters.
TEST_F(StringCompareModuleTest, TextsWithoutNulReadAsTheirFirst255Characters) {
    const std::string a255(255, 'a');
    Str1* bound = MakeCyclic<Str1>([&](IQxComObject* com) {
        EXPECT_EQ(SetReference(com, a255), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaValueLink1, kProducerId, 1, 0), S_OK);  // area 1: 256 bytes
    });
    // All 256 bytes are 'a' while the reference has 255 of them. The two are equal only if the
    // last byte is left out of the comparison.
    std::memset(producer.Area(1), 'a', 256);
    ASSERT_EQ(Cycle(1), S_OK);
    EXPECT_EQ(Area1<CompareOutputs>(bound).result, 1);

    Str1* method = MakeMethod<Str1>();
    ASSERT_EQ(method->Configure(a255.c_str(), 1, 2, true), S_OK);
    // The block is exactly 256 bytes long, so a search for the NUL that went one byte too far
    // would leave the allocation.
    auto text = std::make_unique<char[]>(256);
    std::memset(text.get(), 'a', 256);
    ASSERT_EQ(method->setChannelValue(text.get(), 0), S_OK);
    EXPECT_TRUE(CallAt(method, 1).result);
    ASSERT_EQ(method->Configure(text.get(), 3, 2, false), S_OK) << "a reference without NUL, too";
    EXPECT_FALSE(CallAt(method, 2).result) << "Configure cleared the method-road text: it contains nothing";
    ASSERT_EQ(method->setChannelValue(text.get(), 0), S_OK);
    EXPECT_TRUE(CallAt(method, 3).result);
}

}  // namespace
