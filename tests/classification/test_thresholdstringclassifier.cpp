// Threshold string classifier: when the class text is written (a change of
// class, after Configure or Reset, a NaN), the time of the last change, the
// cyclic road's output area, and the bounds of the class texts.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "qxorvantakernel/classification/orvthresholdstringclassifier.h"
#include "tests/classification/classifierfixture.h"

namespace {

using namespace qxclassify;
using StringClassifier = CQxOrvThresholdStringClassifier_1Ch;
using Out = ThresholdStringClassifierOutputs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A caller's 256-byte buffer, prefilled so that an untouched buffer shows.
struct TextBuffer {
    // Holds and Untouched tell apart a text that was written from one that was not. Both look at
    // the whole field, so a write that left part of the 'X' fill behind satisfies neither.
    char bytes[kTextFieldBytes];
    TextBuffer() { std::memset(bytes, 'X', sizeof bytes); }
    bool Untouched() const {
        for (char c : bytes)
            if (c != 'X') return false;
        return true;
    }
    // The text and NUL fill to the end of the field.
    bool Holds(const std::string& text) const {
        // A text must leave room for a NUL, so 255 characters are the longest that can be held.
        // The size is tested first, which keeps memcmp inside the field.
        if (text.size() >= kTextFieldBytes || std::memcmp(bytes, text.data(), text.size()) != 0) return false;
        for (size_t i = text.size(); i < kTextFieldBytes; ++i)
            if (bytes[i] != '\0') return false;
        return true;
    }
};

std::string ReadText(IQxComObject* com, uint32_t id) {
    char field[kTextFieldBytes] = {};
    uint32_t length = sizeof field;
    void* data = field;
    EXPECT_EQ(com->QxGetObjPara(id, &length, &data, 0), S_OK);
    EXPECT_EQ(length, kTextFieldBytes);
    // strnlen stops at the end of the field, so a text given out without a NUL would come back as
    // 256 characters and fail the comparison instead of being read past.
    return std::string(field, strnlen(field, sizeof field));
}

// Provides a configured module for the method road, with the thresholds 10 and 20 and the texts
// "low", "mid" and "high". Call sends one sample and returns all outputs, each started at a value
// that shows whether the module wrote it.
class StringClassifierTest : public ClassifierTest {
protected:
    StringClassifier* MakeMethod() {
        StringClassifier* m = Make<StringClassifier>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(m->Configure(10, 20, "low", "mid", "high"), S_OK);
        return m;
    }
    struct Step {
        HRESULT hr;
        bool newResult;
        TextBuffer text;
        uint64_t changed;
    };
    static Step Call(StringClassifier* m, double v, uint64_t t) {
        EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), S_OK);
        // The empty braces run TextBuffer's constructor, so each call gets a buffer full of 'X'.
        // The 99 does the same for the time of the last change, which the tests expect as 0 or a
        // sample's time.
        Step s{};
        s.newResult = false;
        s.changed = 99;
        s.hr = m->Call(t, &s.newResult, s.text.bytes, &s.changed);
        return s;
    }
};

TEST_F(StringClassifierTest, TextsAreWrittenOnChangeAndAfterConfigureOrReset) {
    StringClassifier* m = MakeMethod();
    TextBuffer before;
    uint64_t changed = 99;
    // Before any sample the held text is the placeholder, filled up with NULs, and the time of the
    // last change is 0.
    ASSERT_EQ(m->getResults(before.bytes, &changed), S_OK);
    EXPECT_TRUE(before.Holds("##NotSet##"));
    EXPECT_EQ(changed, 0u);

    // Configure at time 5 makes the next sample write its text again but keeps the change time 3,
    // as the class is still 3. Reset also clears that time: at time 10 "low" is written with 0
    // although the sample before was class 1 as well. The next change, at time 12, stamps again.
    struct Case {
        const char* before;  // "configure" (the same texts again), "reset" or nothing
        double v;
        uint64_t t;
        const char* text;  // nullptr: the caller's buffer is left as it was
        uint64_t changed;
        bool newResult;
    } cases[] = {
        {"", 5, 1, "low", 0, true},          // the first sample stamps no time
        {"", 15, 2, "mid", 2, true},
        {"", 25, 3, "high", 3, true},
        {"", 26, 4, nullptr, 3, true},       // same class
        {"configure", 27, 5, "high", 3, true},
        {"", 28, 6, nullptr, 3, true},
        {"", kNaN, 7, "high", 3, false},     // a NaN gives the held text
        {"", 29, 8, nullptr, 3, true},
        {"", 5, 9, "low", 9, true},          // a change into class 1 stamps too
        {"reset", 6, 10, "low", 0, true},
        {"", 7, 11, nullptr, 0, true},
        {"", 21, 12, "high", 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "t = " << c.t);
        if (std::strcmp(c.before, "configure") == 0) {
            ASSERT_EQ(m->Configure(10, 20, "low", "mid", "high"), S_OK);
        }
        if (std::strcmp(c.before, "reset") == 0) {
            ASSERT_EQ(m->Reset(), S_OK);
        }
        const Step s = Call(m, c.v, c.t);
        EXPECT_EQ(s.hr, S_OK);
        // The untouched buffer has no NUL, so the message takes a fixed 20 bytes of it.
        EXPECT_TRUE(c.text ? s.text.Holds(c.text) : s.text.Untouched()) << std::string(s.text.bytes, 20);
        EXPECT_EQ(s.changed, c.changed);
        EXPECT_EQ(s.newResult, c.newResult);
    }
}

TEST_F(StringClassifierTest, DescendingThresholdsAndNullTexts) {
    StringClassifier* m = MakeMethod();
    // Descending thresholds swap the ends: the first text belongs to values above 20, the last to
    // values of 10 and less, so 10 itself reads "below".
    ASSERT_EQ(m->Configure(20, 10, "above", "between", "below"), S_OK);
    EXPECT_TRUE(Call(m, 25, 1).text.Holds("above"));
    EXPECT_TRUE(Call(m, 15, 2).text.Holds("between"));
    EXPECT_TRUE(Call(m, 10, 3).text.Holds("below"));

    const size_t sent = host.logger.Sent().size();
    // The missing third text is found before anything is stored. Both thresholds, all three texts
    // and the configured flag keep their old values, and 25 is still "above" 20, where the refused
    // thresholds 1 / 2 would have given the third class.
    EXPECT_EQ(m->Configure(1, 2, "a", "b", nullptr), ORV_E_MISSINGARG);
    EXPECT_GT(host.logger.Sent().size(), sent) << "a failing Configure reports";
    EXPECT_EQ(GetPara<double>(Com(m), kParaFirstThreshold), 20.0);
    EXPECT_EQ(GetPara<double>(Com(m), kParaSecondThreshold), 10.0);
    EXPECT_EQ(ReadText(Com(m), kParaClassText1), "above");
    EXPECT_EQ(ReadText(Com(m), kParaClassText1 + 1), "between");
    EXPECT_EQ(ReadText(Com(m), kParaClassText1 + 2), "below");
    EXPECT_EQ(GetPara<uint8_t>(Com(m), 0x02040011), 1) << "the configured flag stays";
    EXPECT_TRUE(Call(m, 25, 4).text.Holds("above")) << "the old configuration classifies";
}

TEST_F(StringClassifierTest, CyclicRoadWritesTheOutputArea) {
    StringClassifier* m = MakeCyclic<StringClassifier>();
    const Out& out = Area1<Out>(m);
    // Looks at the area byte by byte, so that the text field's tail and any padding are covered
    // too.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&out);
    bool allZero = true;
    for (size_t i = 0; i < sizeof(Out); ++i) allZero = allZero && bytes[i] == 0;
    EXPECT_TRUE(allZero) << "entering OP clears all of area 1, no \"##NotSet##\" yet";

    SetEnable(0);
    EXPECT_EQ(Cycle(1, 15), S_OK);
    EXPECT_STREQ(out.text, "##NotSet##") << "a disabled cycle writes the held text";
    EXPECT_EQ(out.newValue, 0);
    SetEnable(1);

    // Texts set in OP reconfigure at once.
    for (uint32_t c = 0; c < 3; ++c) {
        // The parameter takes the full field, so the array is zeroed first and the short text ends
        // in NULs.
        char text[kTextFieldBytes] = {};
        std::snprintf(text, sizeof text, "class %u", c + 1);
        ASSERT_EQ(Com(m)->QxSetObjPara(kParaClassText1 + c, sizeof text, text, 0), S_OK);
    }
    // The disabled cycle classified nothing, so the sample at time 2 is the first one and stamps
    // no change time. A repeated time leaves the whole area as it was, and the 25 takes effect at
    // time 3. The NaN keeps text and time and clears the flag.
    struct Case {
        uint64_t t;
        double v;
        const char* text;
        uint64_t changed;
        uint8_t newResult;
    } cases[] = {
        {2, 15, "class 2", 0, 1},
        {2, 25, "class 2", 0, 1},  // same time: no step
        {3, 25, "class 3", 3, 1},
        {4, kNaN, "class 3", 3, 0},
        {5, 5, "class 1", 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "t = " << c.t);
        EXPECT_EQ(Cycle(c.t, c.v), S_OK);
        EXPECT_STREQ(out.text, c.text);
        EXPECT_EQ(out.changed, c.changed);
        EXPECT_EQ(out.newValue, c.newResult);
    }
}

TEST_F(StringClassifierTest, InvertFlagIsStoredButNotApplied) {
    StringClassifier* m = MakeCyclic<StringClassifier>([](IQxComObject* com) {
        EXPECT_EQ(SetPara<uint16_t>(com, kParaTypeCode1, kTypeBits8), S_OK);
        EXPECT_EQ(SetPara<uint8_t>(com, kParaInvert1, 1), S_OK);
        char text[kTextFieldBytes] = "low";
        EXPECT_EQ(com->QxSetObjPara(kParaClassText1, sizeof text, text, 0), S_OK);
    });
    EXPECT_EQ(GetPara<uint8_t>(Com(m), kParaInvert1), 1);
    // With the default thresholds 5 is class 1, the one class whose text was set above. An
    // inverted 250 would fall into another class and show another text.
    producer.Write<uint64_t>(0, 0, 5);  // inverted it would read 250
    producer.Write<uint64_t>(0, kAtTime, 1);
    ASSERT_EQ(task.RunCycle(), S_OK);
    EXPECT_STREQ(Area1<Out>(m).text, "low");
}

TEST_F(StringClassifierTest, ClassTextsAreBounded) {
    StringClassifier* m = MakeMethod();
    IQxComObject* com = Com(m);
    char field[kTextFieldBytes];
    std::memset(field, 'A', sizeof field);
    // A field one byte short is refused as a whole and not taken as a shorter text.
    EXPECT_EQ(com->QxSetObjPara(kParaClassText1 + 1, 255, field, 0), QX_E_INVALIDSIZE);
    EXPECT_EQ(ReadText(com, kParaClassText1 + 1), "mid") << "refused: the old text stays";
    {
        char shortBuffer[255];
        uint32_t length = sizeof shortBuffer;
        void* data = shortBuffer;
        EXPECT_EQ(com->QxGetObjPara(kParaClassText1 + 1, &length, &data, 0), QX_E_INVALIDSIZE);
        EXPECT_EQ(length, kTextFieldBytes);
    }

    // 256 characters without a NUL: kept as 255 and a NUL, and given out so.
    const std::string kept(kTextMaxChars, 'A');
    // The last of the 256 characters gives way to the NUL, so the stored text is 255 times 'A' and
    // fits the field on every way out.
    ASSERT_EQ(com->QxSetObjPara(kParaClassText1 + 1, sizeof field, field, 0), S_OK);
    EXPECT_EQ(ReadText(com, kParaClassText1 + 1), kept);
    EXPECT_TRUE(Call(m, 15, 1).text.Holds(kept));

    // Configure copies at most 255 characters of a longer text.
    const std::string longText(300, 'B');
    ASSERT_EQ(m->Configure(10, 20, "low", longText.c_str(), "high"), S_OK);
    EXPECT_EQ(ReadText(com, kParaClassText1 + 1), std::string(kTextMaxChars, 'B'));
    // 15 and 16 are both class 2, so without the Configure in between this call would not have
    // written the text.
    EXPECT_TRUE(Call(m, 16, 2).text.Holds(std::string(kTextMaxChars, 'B')));

    // An equal text reconfigures nothing; a new one refreshes the next sample.
    char mid[kTextFieldBytes] = {};
    // Only the first 255 characters count, and these equal the stored ones. The write succeeds
    // without reconfiguring, so 17, still class 2, leaves the caller's buffer alone.
    std::memcpy(mid, longText.data(), kTextMaxChars);
    mid[kTextMaxChars] = 'Z';  // past the bound: not part of the text
    EXPECT_EQ(com->QxSetObjPara(kParaClassText1 + 1, sizeof mid, mid, 0), S_OK);
    EXPECT_TRUE(Call(m, 17, 3).text.Untouched());
    char other[kTextFieldBytes] = "middle";
    // This text differs, so the write reconfigures the algorithm, and the next sample writes its
    // text although the class is unchanged.
    EXPECT_EQ(com->QxSetObjPara(kParaClassText1 + 1, sizeof other, other, 0), S_OK);
    EXPECT_TRUE(Call(m, 18, 4).text.Holds("middle"));
}

}  // namespace
