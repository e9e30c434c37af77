/*
 * Converts text between UTF-8 and UTF-16 one code point at a time: a decoder turns input units
 * into a char32_t, an encoder turns that into output units, and one shared loop deals with length,
 * room, truncation and the final NUL for both directions. The decoders move their pointer only on
 * success, so a strict conversion can fail as a whole while OsUtf8Next steps over the bad byte and
 * goes on. Nothing is allocated and no state is kept between calls.
 */
#include "framework/platform/os_wstring.h"

#include <cstring>

namespace {

// Lies above 0x10FFFF, so no decoded character can equal it; U+FFFD could not serve here because
// it is valid text.
constexpr char32_t kBad = 0xFFFFFFFF;

// One character from [*p, end); kBad for malformed input (p then unchanged).
char32_t DecodeUtf8(const unsigned char*& p, const unsigned char* end) noexcept {
    // This byte is read before any bounds check, so callers must pass p < end.
    unsigned char b = *p;
    if (b < 0x80) {
        ++p;
        return b;
    }
    int n;
    char32_t c, min;
    if ((b & 0xE0) == 0xC0) {
        n = 1, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        n = 2, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        n = 3, c = b & 0x07, min = 0x10000;
    } else {
        return kBad;
    }
    // The lead byte and its n continuation bytes need n + 1 bytes; a sequence cut off by the end
    // is malformed.
    if (end - p <= n) return kBad;
    for (int i = 1; i <= n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return kBad;
        c = (c << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms, values past Unicode and surrogates: C0 80 decodes to 0, below its
    // min of 0x80, and ED A0 80 decodes to 0xD800.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kBad;
    p += n + 1;
    return c;
}

// One character from [*p, end) of UTF-16; kBad for an unpaired surrogate.
char32_t DecodeWide(const char16_t*& p, const char16_t* end) noexcept {
    char32_t u = *p;
    if (u < 0xD800 || u > 0xDFFF) {
        ++p;
        return u;
    }
    // The order matters: p[1] is read only once two units are known to be there.
    if (u > 0xDBFF || end - p < 2 || p[1] < 0xDC00 || p[1] > 0xDFFF) return kBad;
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    char32_t c = 0x10000 + ((u - 0xD800) << 10) + (p[1] - 0xDC00);
    p += 2;
    return c;
}

size_t Utf8Encode(char32_t c, char* out) noexcept {
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

// Shared driver: decode with D from [in, end), encode with E into out.
template <class In, class Out, class Decode, class Encode>
ptrdiff_t Convert(const In* in, size_t length, Out* out, size_t outCount, bool truncate, bool terminate,
                  Decode decode, Encode encode) noexcept {
    // One unit is kept back for the NUL; an outCount of 0 gives room 0 instead of wrapping.
    const size_t room = terminate ? (outCount > 0 ? outCount - 1 : 0) : outCount;
    // Done before the null check, so a failed call with null input still leaves an empty string.
    if (out && outCount > 0 && terminate) out[0] = 0;
    if (!in) return OS_CONV_FAILED;
    const In* end = in;
    if (length == OS_TEXT_TO_NUL) {
        while (*end) ++end;
    } else {
        end = in + length;
    }
    size_t written = 0;
    // Four units hold the longest character: four UTF-8 bytes, or two UTF-16 units.
    Out unit[4];
    while (in < end) {
        char32_t c = decode(in, end);
        if (c == kBad) {
            if (out && outCount > 0 && terminate) out[0] = 0;
            return OS_CONV_FAILED;
        }
        size_t n = encode(c, unit);
        if (out) {
            // A character goes in whole or not at all. With room 3, "a" followed by a three-byte
            // character needs 4, so truncation keeps just "a".
            if (written + n > room) {
                if (!truncate) {
                    if (outCount > 0 && terminate) out[0] = 0;
                    return OS_CONV_FAILED;
                }
                break;
            }
            std::memcpy(out + written, unit, n * sizeof(Out));
        }
        written += n;
    }
    if (out && outCount > 0 && terminate) out[written] = 0;
    return static_cast<ptrdiff_t>(written);
}

}  // namespace

size_t OsWideLength(const char16_t* text) noexcept {
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

size_t OsWideLengthBounded(const char16_t* text, size_t max) noexcept {
    size_t n = 0;
    if (text)
        while (n < max && text[n]) ++n;
    return n;
}

size_t OsWideEncode(char32_t c, char16_t* out) noexcept {
    if (c < 0x10000) {
        out[0] = static_cast<char16_t>(c);
        return 1;
    }
    // Leaves 20 bits, ten for each surrogate: 0x1F600 becomes 0xF600, giving D83D and DE00.
    c -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (c >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    return 2;
}

char32_t OsUtf8Next(const char** p, const char* end) noexcept {
    auto* u = reinterpret_cast<const unsigned char*>(*p);
    char32_t c = DecodeUtf8(u, reinterpret_cast<const unsigned char*>(end));
    if (c == kBad) {
        // Skips a single byte, so a valid character right after a broken lead byte is still found.
        ++*p;
        return 0xFFFD;
    }
    *p = reinterpret_cast<const char*>(u);
    return c;
}

ptrdiff_t OsUtf8ToWide(const char* in, size_t length, char16_t* out, size_t outCount, bool truncate,
                       bool terminate) noexcept {
    return Convert(
        reinterpret_cast<const unsigned char*>(in), length, out, outCount, truncate, terminate,
        [](const unsigned char*& p, const unsigned char* e) { return DecodeUtf8(p, e); },
        [](char32_t c, char16_t* u) { return OsWideEncode(c, u); });
}

ptrdiff_t OsWideToUtf8(const char16_t* in, size_t length, char* out, size_t outSize, bool truncate,
                       bool terminate) noexcept {
    return Convert(
        in, length, out, outSize, truncate, terminate, [](const char16_t*& p, const char16_t* e) { return DecodeWide(p, e); },
        [](char32_t c, char* u) { return Utf8Encode(c, u); });
}
