/*
 * Checks the conversion of raw typed memory to double and bool, along with the helpers for type
 * codes, decimal exponents and packed unit words. Most tests run a table of rows through one
 * function and compare doubles by their bits, so that -0.0 and NaN patterns count as different
 * results. Outputs are preset to a value that no row expects, which shows whether a failing call
 * wrote to them or left them alone. The rows are independent and share no state.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "qxorvantakernel/base/typedvalue.h"

using namespace QxOrvantaKernelQxCom;

namespace {

// 2^64 as a double. The largest uint64, 2^64 - 1, has no exact double and rounds up to this value.
constexpr double kTwo64 = 18446744073709551616.0;
constexpr uint64_t kAllOnes = ~0ull;

uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }
uint64_t RawF64(double d) { return std::bit_cast<uint64_t>(d); }
// The float's 32 bits land in the low half of the slot and the upper half is zero, so on a
// little-endian machine the float sits at the slot's first byte.
uint64_t RawF32(float f) { return std::bit_cast<uint32_t>(f); }

struct ConversionCase {
    const char* what;
    uint64_t raw;  // the 8-byte slot, little-endian
    uint16_t code;
    uint8_t invert;
    // With == a NaN would never match and -0.0 would pass for 0.0, hence the comparison of bits.
    double expected;  // compared bit for bit
    HRESULT hr;
};

}  // namespace

// Raw slot -> double: every type code, inversion, the 2^64 rule and the NaN rule.
TEST(TypedValue, ConversionTable) {
    // The one NaN pattern that f64 input may produce: both NaN rows of code 14 carry a sign bit,
    // and one a different payload, yet both must come out as exactly these bits.
    const double qnan = std::bit_cast<double>(0x7FF8000000000000ull);
    // The row for 0x8000000000000401 pins a double rounding. Read as signed it is -(2^63 - 1025),
    // which rounds to -(2^63 - 1024); adding 2^64 gives 2^63 + 1024, halfway between two doubles,
    // and the tie goes to 2^63. A direct unsigned conversion of 2^63 + 1025 would give 2^63 +
    // 2048, so replacing the signed route with a plain cast breaks this row.
    const ConversionCase cases[] = {
        {"bits8 0x0F", 0x0F, 2, 0, 15.0, S_OK},
        {"bits8 0x0F inverted", 0x0F, 2, 1, 240.0, S_OK},
        {"int8 0xFF", 0xFF, 5, 0, -1.0, S_OK},
        {"uint8 0xFF", 0xFF, 6, 0, 255.0, S_OK},
        {"uint64 all ones", kAllOnes, 12, 0, kTwo64, S_OK},
        {"bits64 all ones", kAllOnes, 15, 0, kTwo64, S_OK},
        {"f64 NaN", 0xFFF0000000000001ull, 14, 0, qnan, ORV_E_NAN},
        {"code 16", 0x0F, 16, 0, 0.0, ORV_E_TYPENOTSUPPORTED},
        {"code 0", 0x0F, 0, 1, 0.0, ORV_E_TYPENOTSUPPORTED},
        {"bit 0x02", 0x02, 1, 0, 0.0, S_OK},
        {"bit 0x02 inverted", 0x02, 1, 1, 1.0, S_OK},
        {"bits16 0x000F inverted stays in 16 bits", 0x000F, 3, 1, 65520.0, S_OK},
        {"bits32 0 inverted", 0, 4, 1, 4294967295.0, S_OK},
        {"bits64 0 inverted", 0, 15, 1, kTwo64, S_OK},
        {"uint8 ignores inversion", 0x0F, 6, 1, 15.0, S_OK},
        {"int64 ignores inversion", 0, 11, 1, 0.0, S_OK},
        {"only the width is read", 0xAAAAAAAAAAAA000Full, 2, 0, 15.0, S_OK},
        {"int16 0x8000", 0x8000, 7, 0, -32768.0, S_OK},
        {"uint16 0x8000", 0x8000, 8, 0, 32768.0, S_OK},
        {"int32 min", 0x80000000, 9, 0, -2147483648.0, S_OK},
        {"uint32 max", 0xFFFFFFFF, 10, 0, 4294967295.0, S_OK},
        {"int64 -1", kAllOnes, 11, 0, -1.0, S_OK},
        {"int64 rounds to nearest", 0x7FFFFFFFFFFFFFFFull, 11, 0, 9223372036854775808.0, S_OK},
        // Through the signed reading: -(2^63 - 1024) + 2^64 ties to even at 2^63.
        {"uint64 via the signed rule", 0x8000000000000401ull, 12, 0, 9223372036854775808.0, S_OK},
        {"f32 widened exactly", RawF32(0.1f), 13, 0, static_cast<double>(0.1f), S_OK},
        {"f32 NaN passes without code", RawF32(std::numeric_limits<float>::quiet_NaN()), 13, 0,
         static_cast<double>(std::numeric_limits<float>::quiet_NaN()), S_OK},
        {"f64 +inf is a number", RawF64(HUGE_VAL), 14, 0, HUGE_VAL, S_OK},
        {"f64 negative NaN", 0xFFF8000000000000ull, 14, 1, qnan, ORV_E_NAN},
        {"f64 -0.0", RawF64(-0.0), 14, 0, -0.0, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A preset that no row expects: the output is written on failure too, with 0.0 for an
        // unsupported code and the quiet NaN for an f64 NaN.
        double out = 123.0;
        EXPECT_EQ(ConvertTypedValueInverted(&c.raw, c.code, c.invert, &out), c.hr);
        EXPECT_EQ(Bits(out), Bits(c.expected)) << out << " vs " << c.expected;
        // The overload without an output pointer returns the same value but drops the result code,
        // so its caller cannot tell an unsupported code from a real 0.0.
        EXPECT_EQ(Bits(ConvertTypedValueInverted(&c.raw, c.code, c.invert)), Bits(c.expected));
        // The plain conversion takes no inversion flag, so only the rows without inversion have a
        // matching result.
        if (c.invert == 0) {
            double plain = 123.0;
            EXPECT_EQ(ConvertTypedValue(&c.raw, c.code, &plain), c.hr);
            EXPECT_EQ(Bits(plain), Bits(c.expected));
        }
    }
}

TEST(TypedValue, BoolTable) {
    struct Case {
        const char* what;
        uint64_t raw;
        uint16_t code;
        uint8_t invert;
        bool expected;
        HRESULT hr;
    };
    // Truth means any set bit within the type's width, after inversion for the bit types; 0x10000
    // read as int16 is therefore false. Floats compare against zero, so -0.0 is false and a
    // denormal true. The two NaN rows differ: f32 NaN is true with S_OK, while f64 NaN is false
    // with ORV_E_NAN.
    const Case cases[] = {
        {"bit 0x02", 0x02, 1, 0, false, S_OK},
        {"bit 0x02 inverted", 0x02, 1, 1, true, S_OK},
        {"bits8 0xFF inverted", 0xFF, 2, 1, false, S_OK},
        {"bits64 0 inverted", 0, 15, 1, true, S_OK},
        {"int8 0x80", 0x80, 5, 0, true, S_OK},
        {"int16 reads only its width", 0x10000, 7, 0, false, S_OK},
        {"uint64 ignores inversion", 0, 12, 1, false, S_OK},
        {"f32 -0.0", RawF32(-0.0f), 13, 0, false, S_OK},
        {"f32 NaN is true", RawF32(std::numeric_limits<float>::quiet_NaN()), 13, 0, true, S_OK},
        {"f32 denormal", RawF32(std::numeric_limits<float>::denorm_min()), 13, 0, true, S_OK},
        {"f64 -0.0", RawF64(-0.0), 14, 0, false, S_OK},
        {"f64 NaN", RawF64(std::numeric_limits<double>::quiet_NaN()), 14, 0, false, ORV_E_NAN},
        {"f64 inf", RawF64(HUGE_VAL), 14, 0, true, S_OK},
        {"code 0", 0xFF, 0, 0, false, ORV_E_TYPENOTSUPPORTED},
        {"code 16", 0xFF, 16, 0, false, ORV_E_TYPENOTSUPPORTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 7 is neither 0 nor 1, so the check below also proves that failing rows store 0.
        uint8_t out = 7;
        EXPECT_EQ(ConvertTypedValueToBool(&c.raw, c.code, c.invert, &out), c.hr);
        EXPECT_EQ(out, c.expected ? 1 : 0);
        EXPECT_EQ(ConvertTypedValueToBool(&c.raw, c.code, c.invert), c.expected);
    }
}

TEST(TypedValue, CheckTypeCodeAndIsNaN) {
    // Valid codes run from 1 to 15; both neighbours of the range are tested.
    EXPECT_EQ(CheckTypeCode(0), ORV_E_TYPECODE);
    EXPECT_EQ(CheckTypeCode(1), S_OK);
    EXPECT_EQ(CheckTypeCode(15), S_OK);
    EXPECT_EQ(CheckTypeCode(16), ORV_E_TYPECODE);

    EXPECT_TRUE(IsNaN(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_TRUE(IsNaN(std::numeric_limits<double>::signaling_NaN()));
    // A NaN has all exponent bits set and a nonzero mantissa. This one has only the lowest
    // mantissa bit and the sign set; with that bit cleared it would be minus infinity, which must
    // not count.
    EXPECT_TRUE(IsNaN(std::bit_cast<double>(0xFFF0000000000001ull)));
    EXPECT_FALSE(IsNaN(HUGE_VAL));
    EXPECT_FALSE(IsNaN(-HUGE_VAL));
    EXPECT_FALSE(IsNaN(std::numeric_limits<double>::max()));
}

// A caller-given size below the type's width is refused without reading the
// buffer (the 4-byte heap block would trip the sanitizer otherwise).
TEST(TypedValue, SizedConversionRefusesShortBuffers) {
    // The caller chooses the code reported for a short buffer, so the test passes its own and
    // expects it back unchanged.
    constexpr HRESULT kSizeCode = QX_HR(0xA2043004);
    auto four = std::make_unique<uint8_t[]>(4);
    const float f = 2.5f;
    std::memcpy(four.get(), &f, 4);

    double out = 7.0;
    EXPECT_EQ(ConvertTypedValueSized(four.get(), 4, kTypeFloat64, &out, kSizeCode), kSizeCode);
    // A refused size leaves the output alone, unlike an unsupported type code, which stores 0.0
    // further down.
    EXPECT_EQ(out, 7.0);
    EXPECT_EQ(ConvertTypedValueSized(four.get(), 1, kTypeFloat32, &out, kSizeCode), kSizeCode);
    EXPECT_EQ(out, 7.0);

    EXPECT_EQ(ConvertTypedValueSized(four.get(), 4, kTypeFloat32, &out, kSizeCode), S_OK);
    EXPECT_EQ(out, 2.5);
    EXPECT_EQ(ConvertTypedValueSized(four.get(), 0, kTypeFloat32, &out, kSizeCode), S_OK);  // size not given
    // Code 0 gets past the size check even with a size of 1, so the answer is the type error and
    // not the caller's size code.
    EXPECT_EQ(ConvertTypedValueSized(four.get(), 1, 0, &out, kSizeCode), ORV_E_TYPENOTSUPPORTED);
    EXPECT_EQ(out, 0.0);

    for (uint16_t code = 1; code <= 15; ++code) {
        SCOPED_TRACE(code);
        const uint32_t w = TypeCodeWidth(code);
        EXPECT_TRUE(TypedValueSizeFits(code, w));
        // 8 bytes is the widest type, so a full slot fits every code.
        EXPECT_TRUE(TypedValueSizeFits(code, 8));
        EXPECT_EQ(TypedValueSizeFits(code, w - 1), w == 1);  // w - 1 == 0 means "not given"
    }
}

TEST(TypedValue, ScaleByPowerOfTen) {
    struct Case {
        double value;
        int32_t from, to;
        double expected;
        // The exponent that now belongs to the value; in each row it equals the target exponent.
        int32_t answer;
    };
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    // The value is multiplied by 10^(from - to): 1.5 from -3 to 0 gives 0.0015, and 2.0 from 0 to
    // -3 gives 2000. kMax - kMin is 2^32 - 1, which does not fit in int32_t, so the difference
    // needs a wider type. An infinity scaled that far down ends as NaN.
    const Case cases[] = {
        {1.5, -3, 0, 0.0015, 0},
        {0.0, -3, 0, 0.0, 0},  // a zero carries exponent 0
        {2.0, 0, -3, 2000.0, -3},
        {5.0, 2, 2, 5.0, 2},
        {0.0, 2, 2, 0.0, 2},
        {-1.0, 400, 0, -HUGE_VAL, 0},
        {1.0, 0, 400, 0.0, 400},
        // The step clamp changes no result: the smallest denormal needs 632 steps to overflow.
        {std::numeric_limits<double>::denorm_min(), 700, 0, HUGE_VAL, 0},
        // Far-apart exponents neither overflow the difference nor loop for long.
        {1.0, kMax, kMin, HUGE_VAL, kMin},
        {1.0, kMin, kMax, 0.0, kMax},
        {HUGE_VAL, kMin, kMax, std::numeric_limits<double>::quiet_NaN(), kMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " " << c.from << " -> " << c.to);
        double v = c.value;
        EXPECT_EQ(ScaleByPowerOfTen(&v, c.from, c.to), c.answer);
        // A NaN result may have any payload, so only its kind is checked; other results must match
        // to the bit.
        if (IsNaN(c.expected)) EXPECT_TRUE(IsNaN(v));
        else EXPECT_EQ(Bits(v), Bits(c.expected)) << v;
    }
}

TEST(TypedValue, UnitWordFields) {
    // A unit word packs eight signed 4-bit exponents, field 0 lowest. 0x00000F01 holds 1 for metre
    // in field 0 and 0xF, which is -1, for second in field 2: m/s.
    EXPECT_EQ(UnitField(0x00000F01, kUnitFieldMetre), 1);
    EXPECT_EQ(UnitField(0x00000F01, kUnitFieldSecond), -1);
    EXPECT_EQ(UnitField(0x80000000, 7), -8);
    EXPECT_EQ(UnitField(0x70000000, 7), 7);
    // Only bits 12 to 15 change; the neighbouring fields keep their ones.
    EXPECT_EQ(WithUnitField(0xFFFFFFFF, 3, 0), 0xFFFF0FFFu);
    EXPECT_EQ(WithUnitField(0, kUnitFieldSecond, -2), 0x00000E00u);

    struct Case {
        uint32_t a, b, sum, difference;
    };
    // Each field is added or subtracted alone, and a result outside -8 to 7 becomes 0 rather than
    // wrapping. In the last row 0 - 1 gives 0xF in field 0 without borrowing from the 7 beside it.
    const Case cases[] = {
        {0x00000F01, kUnitSecond, 0x00000001, 0x00000E01},  // m/s * s = m; m/s / s = m/s^2
        {0x00000001, 0x00000001, 0x00000002, 0x00000000},
        {kUnitSecond, kUnitSecond, 0x00000200, 0x00000000},
        {0xFFFFFFFF, 0x11111111, 0x00000000, 0xEEEEEEEE},  // no carry between fields
        {0xFFFFFFFF, 0xFFFFFFFF, 0xEEEEEEEE, 0x00000000},
        {0x00000007, 0x00000001, 0x00000000, 0x00000006},  // 8 leaves the field: 0
        {0x00000008, 0x00000001, 0x00000009, 0x00000000},  // -8 - 1 leaves the field: 0
        {0x70000000, 0x90000000, 0x00000000, 0x00000000},  // 7 + -7 = 0; 7 - -7 = 14 -> 0
        {0x12345670, 0x00000001, 0x12345671, 0x1234567F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.a << " " << c.b);
        EXPECT_EQ(UnitWordSum(c.a, c.b), c.sum);
        EXPECT_EQ(UnitWordDifference(c.a, c.b), c.difference);
    }
}
