// Typed input values and units.
//
// Inputs arrive as raw values of the controller's data types, selected by a
// 16-bit channel type code (`ChannelDataType`), and are turned into doubles or
// booleans by one set of rules. Values with a physical unit carry a decimal
// exponent (value x 10^exponent) and a unit word of eight signed 4-bit base-unit
// exponents.
//
// Everything here runs on the cyclic road: no allocation, no lock, no I/O.
// Raw data pointers must be non-null and point to at least TypeCodeWidth(code)
// bytes (8 for an input slot); module methods check null arguments first.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "framework/qxhost.h"
#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaKernelQxCom {

static_assert(std::endian::native == std::endian::little, "raw values are read little-endian");

// Channel type codes.
enum ChannelDataType : uint16_t {
    kTypeBit = 1,        // bit 0 of a byte
    kTypeBits8 = 2,      // bit strings (invertible)
    kTypeBits16 = 3,
    kTypeBits32 = 4,
    kTypeInt8 = 5,
    kTypeUInt8 = 6,
    kTypeInt16 = 7,
    kTypeUInt16 = 8,
    kTypeInt32 = 9,
    kTypeUInt32 = 10,
    kTypeInt64 = 11,
    kTypeUInt64 = 12,
    kTypeFloat32 = 13,
    kTypeFloat64 = 14,
    kTypeBits64 = 15,    // invertible
};

// The NaN every f64 NaN input becomes: sign clear, exponent all ones, top fraction bit only.
inline constexpr uint64_t kQuietNaNBits = 0x7FF8000000000000ull;
inline constexpr double kTwoToThe64 = 18446744073709551616.0;

// Bytes read for a type code; 0 for a code outside 1..15.
constexpr uint32_t TypeCodeWidth(uint16_t code) noexcept {
    switch (code) {
        case 1: case 2: case 5: case 6: return 1;
        case 3: case 7: case 8: return 2;
        case 4: case 9: case 10: case 13: return 4;
        case 11: case 12: case 14: case 15: return 8;
        default: return 0;
    }
}

// Codes 1-4 and 15 honour the inversion flag; all others ignore it.
constexpr bool TypeCodeInvertible(uint16_t code) noexcept {
    return (code >= 1 && code <= 4) || code == 15;
}

// 0 for 1..15, else 0xA2042003.
constexpr HRESULT CheckTypeCode(uint16_t code) noexcept {
    return (code >= 1 && code <= 15) ? S_OK : ORV_E_TYPECODE;
}

// NaN: all eleven exponent bits set and a non-zero fraction. Infinities are numbers.
constexpr bool IsNaN(double value) noexcept {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    return (bits & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (bits & 0x000FFFFFFFFFFFFFull) != 0;
}

// Not NaN and not infinite.
constexpr bool IsFinite(double value) noexcept {
    return (std::bit_cast<uint64_t>(value) & 0x7FF0000000000000ull) != 0x7FF0000000000000ull;
}

// Settings a module compares its samples with (hystereses, figure points,
// periods): a NaN or an infinity among them would leave every comparison
// false, and the module would stop its work without a word, so they are
// refused like a bad finite value of the same setting.
constexpr bool AllFinite(std::span<const double> settings) noexcept {
    for (const double v : settings)
        if (!IsFinite(v)) return false;
    return true;
}

namespace typedvalue_detail {

// The raw value of its code's width zero-extended to 64 bits, complemented
// within that width for an invertible code with the flag set; false (nothing
// read) for an unknown code.
inline bool ReadRaw(const void* raw, uint16_t code, uint8_t invert, uint64_t* v) noexcept {
    const uint32_t width = TypeCodeWidth(code);
    if (width == 0) return false;
    *v = 0;
    std::memcpy(v, raw, width);
    if (invert != 0 && TypeCodeInvertible(code)) *v = ~*v & (width == 8 ? ~0ull : ((1ull << (8 * width)) - 1));
    return true;
}

// Codes 12 and 15: through the signed reading, corrected by 2^64 when negative.
inline double UnsignedRule(uint64_t v) noexcept {
    const int64_t s = static_cast<int64_t>(v);
    double d = static_cast<double>(s);
    if (s < 0) d += kTwoToThe64;
    return d;
}

}  // namespace typedvalue_detail

// Raw value -> double with the channel's inversion flag. Unknown code: 0.0 and
// 0xA2043011. f64 NaN: the quiet NaN and 0xA2043016. Otherwise 0.
inline HRESULT ConvertTypedValueInverted(const void* raw, uint16_t code, uint8_t invert, double* out) noexcept {
    using namespace typedvalue_detail;
    uint64_t v;
    if (!ReadRaw(raw, code, invert, &v)) {
        *out = 0.0;
        return ORV_E_TYPENOTSUPPORTED;
    }
    switch (code) {
        case kTypeBit: *out = static_cast<double>(v & 1u); break;
        case kTypeBits8: case kTypeBits16: case kTypeBits32:
        case kTypeUInt8: case kTypeUInt16: case kTypeUInt32: *out = static_cast<double>(v); break;
        case kTypeInt8: *out = static_cast<double>(static_cast<int8_t>(v)); break;
        case kTypeInt16: *out = static_cast<double>(static_cast<int16_t>(v)); break;
        case kTypeInt32: *out = static_cast<double>(static_cast<int32_t>(v)); break;
        case kTypeInt64: *out = static_cast<double>(static_cast<int64_t>(v)); break;
        case kTypeUInt64: case kTypeBits64: *out = UnsignedRule(v); break;
        case kTypeFloat32: *out = static_cast<double>(std::bit_cast<float>(static_cast<uint32_t>(v))); break;
        default: {  // kTypeFloat64
            const double d = std::bit_cast<double>(v);
            if (IsNaN(d)) {
                *out = std::bit_cast<double>(kQuietNaNBits);
                return ORV_E_NAN;
            }
            *out = d;
            break;
        }
    }
    return S_OK;
}

// The same without inversion (method-mode setters).
inline HRESULT ConvertTypedValue(const void* raw, uint16_t code, double* out) noexcept {
    return ConvertTypedValueInverted(raw, code, 0, out);
}

// Cyclic form whose status nobody looks at: unknown code 0.0, f64 NaN the quiet NaN.
inline double ConvertTypedValueInverted(const void* raw, uint16_t code, uint8_t invert) noexcept {
    double d;
    ConvertTypedValueInverted(raw, code, invert, &d);
    return d;
}

// The cyclic road's conversion: f64, the common code, needs neither width nor
// inversion and is read in place; every other code takes the general path.
inline double ConvertCyclicValue(const void* raw, uint16_t code, uint8_t invert) noexcept {
    if (code == kTypeFloat64) [[likely]] {
        double d;
        std::memcpy(&d, raw, sizeof d);
        return IsNaN(d) ? std::bit_cast<double>(kQuietNaNBits) : d;
    }
    return ConvertTypedValueInverted(raw, code, invert);
}

// Raw value -> boolean. Bit strings after inversion: bit 0 (code 1) or non-zero;
// integers: non-zero; f32: only +-0 is false (NaN is true); f64: +-0 false, NaN
// false with 0xA2043016; unknown code: false with 0xA2043011.
inline HRESULT ConvertTypedValueToBool(const void* raw, uint16_t code, uint8_t invert, uint8_t* out) noexcept {
    uint64_t v;
    if (!typedvalue_detail::ReadRaw(raw, code, invert, &v)) {
        *out = 0;
        return ORV_E_TYPENOTSUPPORTED;
    }
    switch (code) {
        case kTypeBit: *out = static_cast<uint8_t>(v & 1u); break;
        case kTypeFloat32: *out = std::bit_cast<float>(static_cast<uint32_t>(v)) != 0.0f; break;
        case kTypeFloat64: {
            const double d = std::bit_cast<double>(v);
            if (IsNaN(d)) {
                *out = 0;
                return ORV_E_NAN;
            }
            *out = d != 0.0;
            break;
        }
        default: *out = v != 0; break;
    }
    return S_OK;
}

inline bool ConvertTypedValueToBool(const void* raw, uint16_t code, uint8_t invert) noexcept {
    uint8_t b;
    ConvertTypedValueToBool(raw, code, invert, &b);
    return b != 0;
}

// A caller-given size fits a type code unless it is non-zero and smaller than
// the code's width (a size of 0 means "not given").
constexpr bool TypedValueSizeFits(uint16_t code, uint32_t size) noexcept {
    return size == 0 || size >= TypeCodeWidth(code);
}

// ConvertTypedValue for a buffer of a caller-given size: a size that does not fit
// answers sizeCode (the module's own code) and reads nothing, leaving *out as it is.
inline HRESULT ConvertTypedValueSized(const void* raw, uint32_t size, uint16_t code, double* out,
                                      HRESULT sizeCode) noexcept {
    if (!TypedValueSizeFits(code, size)) return sizeCode;
    return ConvertTypedValue(raw, code, out);
}

// Rescales *value given with decimal exponent `from` to exponent `to` and answers
// the new exponent: multiplies by 10 (from - to) times in sequence, or divides
// once by 10^(to - from) built the same way. A zero value is left alone and
// answers exponent 0. The step count is clamped to kMaxScaleSteps, beyond which
// every result is already +-inf, 0 or NaN, so the clamp changes no answer.
inline constexpr int64_t kMaxScaleSteps = 640;
int32_t ScaleByPowerOfTen(double* value, int32_t from, int32_t to) noexcept;

// ---------------------------------------------------------------------------
// Unit word: eight signed 4-bit exponents, field k in bits 4k..4k+3 as two's
// complement (-8..7). Field 0 is the metre, field 2 the second.
// ---------------------------------------------------------------------------
inline constexpr unsigned kUnitFields = 8;
inline constexpr unsigned kUnitFieldMetre = 0;
inline constexpr unsigned kUnitFieldSecond = 2;
inline constexpr uint32_t kUnitSecond = 0x00000100;  // +1 in the second's field

constexpr int UnitField(uint32_t word, unsigned field) noexcept {
    const int v = static_cast<int>((word >> (4 * field)) & 0xFu);
    return v >= 8 ? v - 16 : v;
}

constexpr uint32_t WithUnitField(uint32_t word, unsigned field, int value) noexcept {
    const uint32_t shift = 4 * field;
    return (word & ~(0xFu << shift)) | ((static_cast<uint32_t>(value) & 0xFu) << shift);
}

namespace typedvalue_detail {
template <int Sign>
constexpr uint32_t UnitWordCombine(uint32_t a, uint32_t b) noexcept {
    uint32_t r = 0;
    for (unsigned k = 0; k < kUnitFields; ++k) {
        const int v = UnitField(a, k) + Sign * UnitField(b, k);
        r = WithUnitField(r, k, (v < -8 || v > 7) ? 0 : v);
    }
    return r;
}
}  // namespace typedvalue_detail

// Field-wise sum (product of units) and difference (quotient of units); a field
// whose result leaves -8..7 becomes 0.
constexpr uint32_t UnitWordSum(uint32_t a, uint32_t b) noexcept { return typedvalue_detail::UnitWordCombine<1>(a, b); }
constexpr uint32_t UnitWordDifference(uint32_t a, uint32_t b) noexcept {
    return typedvalue_detail::UnitWordCombine<-1>(a, b);
}

}  // namespace QxOrvantaKernelQxCom
