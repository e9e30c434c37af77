// Protocol codes: the two conversions, the texts and the name tables.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "framework/protocol/kepcodes.h"

namespace {

// Feeds fixed tables through the protocol code lookups and compares exact answers. Codes become
// failure results and come back; the other tests look up texts for both forms, then names by index
// in a narrow and a wide table. Each table mixes ordinary rows with the edges: zero, successes,
// unlisted codes, gaps and indexes out of range.
TEST(KepCodes, ConversionsBothWays) {
    struct ToResult {
        uint32_t code;
        uint32_t result;
    };
    // Zero stays success. Other codes get the upper half 0x9811, so 0x706 becomes 0x98110706,
    // while a value with its top bit set passes through unchanged.
    const ToResult toResult[] = {
        {0, 0},
        {0x706, 0x98110706},
        {0x700, 0x98110700},
        {0x741, 0x98110741},
        {0xFFFF, 0x9811FFFF},
        // Already a result code: a failure must stay a failure.
        {0x9811070C, 0x9811070C},
        {0x80004005, 0x80004005},
    };
    for (const ToResult& c : toResult)
        EXPECT_EQ(static_cast<uint32_t>(KepCodeToResult(c.code)), c.result) << std::hex << c.code;

    struct ToCode {
        uint32_t result;
        uint32_t code;
    };
    // Without the top bit the answer is 0, even when the low half holds a code, as in 0x1811070C.
    // A failure under 0x9811 gives its low 16 bits; one under another upper half, such as
    // 0x9851000A, gives the generic 0x700.
    const ToCode toCode[] = {
        {0x98110706, 0x706}, {0x80004005, 0x700}, {1, 0},          {0, 0},
        {0x1811070C, 0},     {0x9851000A, 0x700}, {0xA2043007, 0x700}, {0x9811FFFF, 0xFFFF},
    };
    for (const ToCode& c : toCode)
        EXPECT_EQ(KepResultToCode(static_cast<HRESULT>(c.result)), c.code) << std::hex << c.result;

    // Every server code survives the round trip.
    for (uint32_t code = 0x700; code <= 0x741; ++code) EXPECT_EQ(KepResultToCode(KepCodeToResult(code)), code);
}

TEST(KepCodes, TextsOfCodesAndResults) {
    struct Text {
        uint32_t code;
        const char* text;
    };
    const Text codes[] = {
        {0x706, "invalid parameter value(s)"},
        {0x70B, "invalid parameter value(s)"},
        {0x700, "generic error"},
        {0x70D, "syntax error in comand or file"},
        {0x717, "size for watch to big"},
        {0x736, "wrong platform level"},
        {0, ""},
        {0x737, ""},
        {0x741, ""},
        {0x724, ""},
    };
    for (const Text& c : codes) {
        const char* text = KepCodeText(c.code);
        // Codes with no text must answer an empty string, not null.
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text) << std::hex << c.code;
    }
    EXPECT_STREQ(KepResultText(QX_HR(0x80004005)), "E_FAIL: Unspecified error");
    EXPECT_STREQ(KepResultText(QX_HR(0x8007000E)), "E_OUTOFMEMORY: Ran out of memory");
    EXPECT_STREQ(KepResultText(QX_HR(0x80070005)), "E_ACCESSDENIED: General access denied error");
    EXPECT_STREQ(KepResultText(S_OK), "");
    EXPECT_STREQ(KepResultText(QX_HR(0x18110706)), "");  // success with a code is no row
}

std::string Narrow(const char16_t* w) {
    // Keeps the low byte of each unit, which is enough for ASCII names. The pointer must not be
    // null.
    std::string s;
    for (; *w; ++w) s += static_cast<char>(*w);
    return s;
}

struct Name {
    int32_t index;
    const char* name;  // null: no name
};

// Both widths of a table give the same names.
void ExpectNames(const char* (*narrow)(int32_t), const char16_t* (*wide)(int32_t), std::initializer_list<Name> cases) {
    for (const Name& c : cases) {
        const char* n = narrow(c.index);
        const char16_t* w = wide(c.index);
        // Null and the empty string are different answers: transmission mode 7 has an empty name,
        // mode 11 has none.
        if (!c.name) {
            EXPECT_EQ(n, nullptr) << c.index;
            EXPECT_EQ(w, nullptr) << c.index;
            continue;
        }
        // A fatal assertion leaves this function, so Narrow is not reached with a null pointer.
        ASSERT_NE(n, nullptr) << c.index;
        ASSERT_NE(w, nullptr) << c.index;
        EXPECT_STREQ(n, c.name);
        EXPECT_EQ(Narrow(w), c.name);
    }
}

TEST(KepCodes, NameTablesInBothWidths) {
    // Indexes 17 and 19 are gaps that answer null, while -1, 20 and 25 fall back to "INVALID".
    ExpectNames(KepDeviceStateName, KepDeviceStateNameW,
                {{5, "RUN"}, {0, "INVALID"}, {16, "RECONFIG"}, {17, nullptr}, {19, nullptr}, {20, "INVALID"},
                 {25, "INVALID"}, {-1, "INVALID"}});
    ExpectNames(KepTransModeName, KepTransModeNameW,
                {{7, ""}, {5, ""}, {9, ""}, {10, "CLIENT1REQ"}, {4, "SERVERONCHANGE"}, {11, nullptr}, {12, nullptr},
                 {31, nullptr}, {40, "NOTRANS"}, {-3, "NOTRANS"}});
}

}  // namespace
