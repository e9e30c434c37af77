/*
 * Turns bytes into Base64, hexadecimal or hex-dump text, reads the first two back, and prints
 * formatted UTF-16 text. Base64Encode and HexDump write through NarrowOut, which refuses the first
 * character that does not fit; both then answer 0. FormatWideV walks the format once, gathers each
 * conversion in a Spec and sends the result to a WideOut, which goes on counting after the buffer
 * is full. Numbers are formatted by snprintf and widened, strings go to the output directly. No
 * state outlives a call.
 */
#include "framework/textenc.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/platform/os_wstring.h"

namespace {

// A character's position is its 6-bit value. The two alphabets differ at 62 and 63 only, and
// Base64CharValue has to stay their exact inverse.
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kHex[] = "0123456789abcdef";

// Reads both letter cases although kHex writes lower case. Callers must test for -1 before they
// shift the result.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends characters to a buffer of size bytes, keeping room for the NUL.
struct NarrowOut {
    char* out;
    size_t size;
    size_t pos = 0;
    bool Put(char c) {
        // Keeps out[pos] free for the terminator, which the callers store themselves. A size of 1
        // therefore takes no character at all.
        if (pos + 1 >= size) return false;
        out[pos++] = c;
        return true;
    }
    // Characters before the one that does not fit stay in the buffer, so a failed call can leave
    // part of s behind.
    bool Put(const char* s) {
        for (; *s; ++s)
            if (!Put(*s)) return false;
        return true;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Base64
// ---------------------------------------------------------------------------
size_t Base64EncodedLength(size_t n, bool urlSafe) noexcept {
    size_t groups = n / 3, rest = n % 3;
    // 4 * groups + 5 has to fit size_t; a wrapped result would ask for a far too small buffer.
    if (groups > (static_cast<size_t>(-1) - 8) / 4) return 0;
    // For n = 4, one group and one byte over give 4 + 1 + 2 = 7 here and 4 + 5 = 9 in the padded
    // case below.
    if (urlSafe) return 4 * groups + 1 + (rest == 1 ? 2 : rest == 2 ? 3 : 0);
    return 4 * groups + (rest ? 5 : 1);
}

// A null text counts as empty, so the answer is 1, the NUL alone.
size_t Base64EncodedLengthOfString(const char* text, bool urlSafe) noexcept {
    return Base64EncodedLength(text ? std::strlen(text) : 0, urlSafe);
}

// NUL and "=" both give 64, which is what ends the scans in Base64Decode and IsBase64.
uint32_t Base64CharValue(char c, bool urlSafe) noexcept {
    if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 52);
    if (c == (urlSafe ? '-' : '+')) return 62;
    if (c == (urlSafe ? '_' : '/')) return 63;
    return 64;
}

// Packs up to three bytes into the low 24 bits of v and cuts them into 6-bit indexes from the top.
// The two bytes "Ma" give v = 0x4D6100 and the indexes 19, 22 and 4, so "TWE" and then one "="
// unless noPadding is set. Empty input also answers 0, with an empty text in out.
size_t Base64Encode(const void* bytes, size_t n, char* out, size_t outSize, bool noPadding, bool urlSafe) noexcept {
    if (!out || outSize == 0 || (!bytes && n > 0)) return 0;
    const char* alphabet = urlSafe ? kUrl : kStd;
    const auto* in = static_cast<const uint8_t*>(bytes);
    NarrowOut w{out, outSize};
    for (size_t i = 0; i < n; i += 3) {
        size_t k = n - i < 3 ? n - i : 3;
        uint32_t v = static_cast<uint32_t>(in[i]) << 16;
        if (k > 1) v |= static_cast<uint32_t>(in[i + 1]) << 8;
        if (k > 2) v |= in[i + 2];
        // k bytes need k + 1 characters; the unused low bits of the last one are zero because v
        // starts with the missing bytes cleared.
        for (size_t c = 0; c < k + 1; ++c) {
            if (!w.Put(alphabet[(v >> (18 - 6 * c)) & 0x3F])) {
                // The part that fitted stays in out as a terminated text, but the answer is 0, so
                // callers must not take its length from the result.
                out[w.pos] = 0;
                return 0;
            }
        }
        for (size_t c = k + 1; c < 4 && !noPadding; ++c) {
            if (!w.Put('=')) {
                out[w.pos] = 0;
                return 0;
            }
        }
    }
    out[w.pos] = 0;
    return w.pos;
}

// Shifts 6 bits per character into acc and takes a byte out as soon as 8 are there. Bits left at
// the end are dropped: "TWE" carries 18 bits, which make 2 bytes and 2 spare bits, and a lone
// character makes no byte.
size_t Base64Decode(const char* text, void* out, size_t outSize, bool urlSafe) noexcept {
    if (!text) return 0;
    auto* dst = static_cast<uint8_t*>(out);
    uint32_t acc = 0;
    int bits = 0;
    size_t count = 0;
    for (const char* p = text; *p; ++p) {
        uint32_t v = Base64CharValue(*p, urlSafe);
        if (v >= 64) break;  // "=" or a character outside the alphabet
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            if (dst) {
                // Bytes already stored stay in out when the room runs out. This test is skipped
                // for a null out, so a counting call may pass any outSize.
                if (count >= outSize) return 0;
                dst[count] = static_cast<uint8_t>(acc >> bits);
            }
            // Keeps only the bits not yet written. Over four characters bits goes 6, 4, 2, 0, so
            // acc never holds more than 12 bits.
            acc &= (1u << bits) - 1;
            ++count;
        }
    }
    if (dst && count < outSize) dst[count] = 0;
    return count;
}

// Neither the length nor the number of "=" is checked, so a text accepted here can still decode to
// zero bytes.
bool IsBase64(const char* text, bool urlSafe) noexcept {
    if (!text) return false;
    const char* p = text;
    while (*p && Base64CharValue(*p, urlSafe) < 64) ++p;
    while (*p == '=') ++p;
    return *p == 0;
}

// ---------------------------------------------------------------------------
// Hexadecimal text
// ---------------------------------------------------------------------------
size_t HexEncode(const void* bytes, size_t n, char* out, size_t outSize) noexcept {
    // The bound on n stands before 2 * n is computed, as the product could wrap and pass the size
    // test. outSize must exceed 2 * n by at least the NUL.
    if (!out || (!bytes && n > 0) || n > (static_cast<size_t>(-1) - 1) / 2 || outSize <= 2 * n) return 0;
    const auto* in = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kHex[in[i] >> 4];
        out[2 * i + 1] = kHex[in[i] & 0x0F];
    }
    out[2 * n] = 0;
    return 2 * n;
}

size_t HexDecode(const char* text, void* out, size_t outSize) noexcept {
    if (!text) return 0;
    size_t length = std::strlen(text);
    // A null out is accepted for an empty text only. No NUL is added, so outSize may equal length
    // / 2 exactly. An empty text answers 0 just as a failure does; IsHex tells them apart.
    if (length % 2 != 0 || outSize < length / 2 || (!out && length > 0)) return 0;
    auto* dst = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < length / 2; ++i) {
        int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
        // Tested before the shift, because hi or lo may be -1 here.
        if (hi < 0 || lo < 0) return 0;
        dst[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return length / 2;
}

// An empty text passes, since zero digits are an even number.
bool IsHex(const char* text) noexcept {
    if (!text) return false;
    size_t n = 0;
    for (; text[n]; ++n)
        if (HexValue(text[n]) < 0) return false;
    return n % 2 == 0;
}

// Rounds an odd length down and does not look at the digits: "abc" gives 1, while HexDecode
// refuses it.
size_t HexDecodedLength(const char* text) noexcept { return text ? std::strlen(text) / 2 : 0; }

// A full line takes 16 * 3 + 2 + 3 + 16 + 1 = 70 characters. With n = 20 the second line has 4
// bytes and takes 48 + 3 + 4 + 1 = 56, so outSize must be at least 127. Once a Put fails, ok stops
// both inner loops and the outer one.
size_t HexDump(const void* bytes, size_t n, char* out, size_t outSize) noexcept {
    if (!out || outSize == 0 || (!bytes && n > 0)) return 0;
    const auto* in = static_cast<const uint8_t*>(bytes);
    NarrowOut w{out, outSize};
    bool ok = true;
    for (size_t line = 0; line < n && ok; line += 16) {
        size_t k = n - line < 16 ? n - line : 16;
        for (size_t i = 0; i < 16 && ok; ++i) {
            // A line of 8 bytes or fewer gets no gap, so its text part starts two columns further
            // left than on a full line.
            if (i == 8 && i < k) ok = w.Put("  ");
            if (!ok) break;
            if (i < k) {
                char cell[4] = {kHex[in[line + i] >> 4], kHex[in[line + i] & 0x0F], ' ', 0};
                ok = w.Put(cell);
            } else {
                ok = w.Put("   ");
            }
        }
        ok = ok && w.Put(" - ");
        for (size_t i = 0; i < k && ok; ++i) {
            uint8_t c = in[line + i];
            ok = w.Put(c >= 48 && c <= 126 ? static_cast<char>(c) : '.');
        }
        ok = ok && w.Put('\n');
    }
    // w.pos is always below outSize, so the NUL has room even after a failed Put; out then holds
    // the part that fitted.
    out[w.pos] = 0;
    return ok ? w.pos : 0;
}

// ---------------------------------------------------------------------------
// Wide formatted print
// ---------------------------------------------------------------------------
namespace {

// Bounded UTF-16 output. pos is the length of the whole text, not of the stored part, and runs
// past cap once cut is set. Don't index buf with it without a bound.
struct WideOut {
    char16_t* buf;
    size_t cap;
    size_t pos = 0;
    bool cut = false;
    void Put(char16_t c) {
        // The last unit of buf is held back for the terminator that FormatWideV stores at the end.
        if (pos + 1 < cap)
            buf[pos] = c;
        else
            cut = true;
        ++pos;
    }
    void Pad(size_t n) {
        for (size_t i = 0; i < n; ++i) Put(u' ');
    }
};

// One parsed conversion. A width or precision of -1 means that none was given, which differs from
// 0: "%.0f" sets a precision and "%f" does not. "-" is kept in left, outside flags, because string
// padding needs it as well.
struct Spec {
    bool left = false;
    char flags[8] = {};
    int nflags = 0;
    long width = -1;
    long precision = -1;
    enum Length { None, HH, H, L, LL, BigL, Z, J, T, I, I32, I64, W } length = None;
};

// A narrow conversion of one argument through snprintf, widened.
template <class V>
bool PutNarrow(WideOut& w, const Spec& s, const char* lengthMod, char conv, V value) {
    // The format is rebuilt with stars in place of the numbers. "%-8.3d" becomes "%-*.*lld" with 8
    // and 3 passed as arguments, so its length does not depend on the size of the numbers.
    char fmt[48];
    int f = 0;
    fmt[f++] = '%';
    for (int i = 0; i < s.nflags; ++i) fmt[f++] = s.flags[i];
    if (s.left) fmt[f++] = '-';
    fmt[f] = 0;
    char tail[32];
    std::snprintf(tail, sizeof tail, "%s%s%s%c", s.width >= 0 ? "*" : "", s.precision >= 0 ? ".*" : "", lengthMod,
                  conv);
    std::strncat(fmt, tail, sizeof fmt - std::strlen(fmt) - 1);
    int width = static_cast<int>(s.width), prec = static_cast<int>(s.precision);
    // The arguments must match the stars in fmt, hence one call for each mix of width and
    // precision.
    auto run = [&](char* out, size_t size) {
        if (s.width >= 0 && s.precision >= 0) return std::snprintf(out, size, fmt, width, prec, value);
        if (s.width >= 0) return std::snprintf(out, size, fmt, width, value);
        if (s.precision >= 0) return std::snprintf(out, size, fmt, prec, value);
        return std::snprintf(out, size, fmt, value);
    };
    char small[512];
    int n = run(small, sizeof small);
    if (n < 0) return false;
    char* text = small;
    // n is the full length without the NUL, even when small was too short. Equality already means
    // a lost last character, so the text is then printed again into a block of n + 1.
    if (static_cast<size_t>(n) >= sizeof small) {
        text = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
        if (!text) return false;
        run(text, static_cast<size_t>(n) + 1);
    }
    // The step through unsigned char stops bytes from 0x80 up from being sign-extended to 0xFFxx.
    for (int i = 0; i < n; ++i) w.Put(static_cast<char16_t>(static_cast<unsigned char>(text[i])));
    if (text != small) std::free(text);
    return true;
}

// Width and precision count UTF-16 units, so a surrogate pair takes two columns.
void PutWideString(WideOut& w, const Spec& s, const char16_t* str) {
    if (!str) str = u"(null)";
    size_t n = s.precision >= 0 ? OsWideLengthBounded(str, static_cast<size_t>(s.precision)) : OsWideLength(str);
    size_t pad = s.width > 0 && static_cast<size_t>(s.width) > n ? static_cast<size_t>(s.width) - n : 0;
    if (!s.left) w.Pad(pad);
    for (size_t i = 0; i < n; ++i) w.Put(str[i]);
    if (s.left) w.Pad(pad);
}

// Decodes the text twice, since right alignment needs the padding before the first character is
// written. str must be NUL-terminated even with a precision, as its whole length is taken first.
void PutNarrowString(WideOut& w, const Spec& s, const char* str) {
    if (!str) str = "(null)";
    const char* end = str + std::strlen(str);
    size_t limit = s.precision >= 0 ? static_cast<size_t>(s.precision) : static_cast<size_t>(-1);
    // First pass: units that fit the precision.
    size_t n = 0;
    for (const char* p = str; p < end;) {
        char16_t u[2];
        size_t k = OsWideEncode(OsUtf8Next(&p, end), u);
        // Stops before a character whose units would pass the limit, so a precision never splits a
        // pair: with one unit left, a two-unit character is left out.
        if (n + k > limit) break;
        n += k;
    }
    size_t pad = s.width > 0 && static_cast<size_t>(s.width) > n ? static_cast<size_t>(s.width) - n : 0;
    if (!s.left) w.Pad(pad);
    size_t done = 0;
    // Repeats the decoding of the first pass, so done lands exactly on n.
    for (const char* p = str; p < end && done < n;) {
        char16_t u[2];
        size_t k = OsWideEncode(OsUtf8Next(&p, end), u);
        for (size_t i = 0; i < k; ++i) w.Put(u[i]);
        done += k;
    }
    if (s.left) w.Pad(pad);
}

// "hh" or "ll", else the single letter; advances past it.
Spec::Length Doubled(const char16_t*& f, Spec::Length twice, Spec::Length once) {
    // f[0] is a letter here, so f[1] is at worst the terminator.
    if (f[1] == f[0]) {
        f += 2;
        return twice;
    }
    ++f;
    return once;
}

// Length modifier at f; advances past it.
Spec::Length ReadLength(const char16_t*& f) {
    switch (*f) {
        case u'h': return Doubled(f, Spec::HH, Spec::H);
        case u'l': return Doubled(f, Spec::LL, Spec::L);
        case u'L': ++f; return Spec::BigL;
        case u'z': ++f; return Spec::Z;
        case u'j': ++f; return Spec::J;
        case u't': ++f; return Spec::T;
        case u'w': ++f; return Spec::W;
        case u'I':
            // The tests run left to right, so f[2] is read only after f[1] has matched. A bare "I"
            // falls through to the pointer-sized type.
            if (f[1] == u'6' && f[2] == u'4') {
                f += 3;
                return Spec::I64;
            }
            if (f[1] == u'3' && f[2] == u'2') {
                f += 3;
                return Spec::I32;
            }
            ++f;
            return Spec::I;
        default: return Spec::None;
    }
}

// No digits at all give 0 and true, which makes "%.f" mean a precision of 0. On failure the output
// value is left alone.
bool ReadNumber(const char16_t*& f, long* out) {
    long v = 0;
    while (*f >= u'0' && *f <= u'9') {
        // Checked before the multiplication so that v stays within int even where long has 32
        // bits. With a 32-bit int the limit is 214748363, and the largest number read is
        // 2147483639.
        if (v > (INT_MAX - 9) / 10) return false;
        v = v * 10 + (*f++ - u'0');
    }
    *out = v;
    return true;
}

}  // namespace

// Reads each argument with the type its conversion names, so the arguments must match the format.
// After an error buffer keeps the text printed so far, terminated. args is used up here; the
// caller still owns va_end.
int FormatWideV(char16_t* buffer, size_t count, const char16_t* format, va_list args) noexcept {
    if (!buffer || count == 0) return -1;
    buffer[0] = 0;
    if (!format) return -1;
    WideOut w{buffer, count};
    bool bad = false;
    for (const char16_t* f = format; *f && !bad; ++f) {
        if (*f != u'%') {
            w.Put(*f);
            continue;
        }
        ++f;
        if (*f == u'%') {
            w.Put(u'%');
            continue;
        }
        Spec s;
        // Takes flags in any order. "0" counts as a flag here, so a width never starts with one.
        for (;; ++f) {
            if (*f == u'-') {
                s.left = true;
            } else if (*f == u'+' || *f == u' ' || *f == u'#' || *f == u'0') {
                // Further flags are read but not stored, which keeps fmt in PutNarrow within its
                // size.
                if (s.nflags < 6) s.flags[s.nflags++] = static_cast<char>(*f);
            } else {
                break;
            }
        }
        if (*f == u'*') {
            int v = va_arg(args, int);
            if (v < 0) s.left = true;
            // As in printf, a negative width argument means left alignment with the absolute
            // value: -8 acts like "%-8".
            s.width = v < 0 ? -static_cast<long>(v) : v;
            ++f;
        } else if (*f >= u'0' && *f <= u'9') {
            if (!ReadNumber(f, &s.width)) bad = true;
        }
        if (*f == u'.') {
            ++f;
            if (*f == u'*') {
                int v = va_arg(args, int);
                // A negative precision argument counts as none given.
                s.precision = v < 0 ? -1 : v;
                ++f;
            } else if (!ReadNumber(f, &s.precision)) {
                bad = true;
            }
        }
        // PutNarrow hands the width to snprintf as int, so a larger one is refused before any
        // argument is converted.
        if (s.width > INT_MAX || bad) {
            bad = true;
            break;
        }
        s.length = ReadLength(f);
        char16_t conv = *f;
        switch (conv) {
            case u'd':
            case u'i': {
                long long v;
                switch (s.length) {
                    // Small types arrive promoted to int and are cut back first: 300 with "%hhd"
                    // prints 44. Every case then widens to long long, so one "ll" print serves
                    // them all.
                    case Spec::HH: v = static_cast<signed char>(va_arg(args, int)); break;
                    case Spec::H: v = static_cast<short>(va_arg(args, int)); break;
                    case Spec::L: v = va_arg(args, long); break;
                    case Spec::LL:
                    case Spec::I64: v = va_arg(args, long long); break;
                    case Spec::Z:
                    case Spec::T:
                    case Spec::I: v = va_arg(args, ptrdiff_t); break;
                    case Spec::J: v = va_arg(args, intmax_t); break;
                    default: v = va_arg(args, int); break;
                }
                bad = !PutNarrow(w, s, "ll", 'd', v);
                break;
            }
            case u'u':
            case u'o':
            case u'x':
            case u'X': {
                unsigned long long v;
                switch (s.length) {
                    case Spec::HH: v = static_cast<unsigned char>(va_arg(args, unsigned)); break;
                    case Spec::H: v = static_cast<unsigned short>(va_arg(args, unsigned)); break;
                    case Spec::L: v = va_arg(args, unsigned long); break;
                    case Spec::LL:
                    case Spec::I64: v = va_arg(args, unsigned long long); break;
                    case Spec::Z:
                    case Spec::T:
                    case Spec::I: v = va_arg(args, size_t); break;
                    case Spec::J: v = va_arg(args, uintmax_t); break;
                    // Reading as unsigned before widening keeps an int of -1 at 0xffffffff instead
                    // of sixteen digits.
                    default: v = va_arg(args, unsigned); break;
                }
                bad = !PutNarrow(w, s, "ll", static_cast<char>(conv), v);
                break;
            }
            case u'e':
            case u'E':
            case u'f':
            case u'F':
            case u'g':
            case u'G':
            case u'a':
            case u'A':
                if (s.length == Spec::BigL)
                    bad = !PutNarrow(w, s, "L", static_cast<char>(conv), va_arg(args, long double));
                else
                    bad = !PutNarrow(w, s, "", static_cast<char>(conv), va_arg(args, double));
                break;
            case u'p':
                bad = !PutNarrow(w, s, "", 'p', va_arg(args, void*));
                break;
            case u'c':
            case u'C': {
                bool narrow = conv == u'C' || s.length == Spec::H;
                int v = va_arg(args, int);
                char16_t c = narrow ? static_cast<char16_t>(static_cast<unsigned char>(v)) : static_cast<char16_t>(v);
                char16_t text[2] = {c, 0};
                // A character ignores the precision; otherwise "%.0c" would print nothing.
                s.precision = -1;
                PutWideString(w, s, text);
                break;
            }
            case u's':
            case u'S': {
                // %s is wide unless "h" is given; %S is narrow unless "l" or "w" is given.
                bool narrow = conv == u'S' ? s.length != Spec::L && s.length != Spec::W : s.length == Spec::H;
                if (narrow)
                    PutNarrowString(w, s, va_arg(args, const char*));
                else
                    PutWideString(w, s, va_arg(args, const char16_t*));
                break;
            }
            default:  // %n, unknown conversions and a format ending in "%"
                bad = true;
                break;
        }
        // A format ending inside a conversion leaves f on the terminator, and the loop's ++f would
        // step past it.
        if (!*f) break;
    }
    if (w.pos > static_cast<size_t>(INT_MAX)) bad = true;
    // For count = 5 and "abcdef", four units are stored, w.pos is 6 and end becomes 4.
    size_t end = w.pos < count ? w.pos : count - 1;
    // A cut ends before a character, never between the two halves of a pair.
    if (w.cut && end > 0 && buffer[end - 1] >= 0xD800 && buffer[end - 1] <= 0xDBFF) --end;
    buffer[end] = 0;
    if (bad || w.cut) return -1;
    return static_cast<int>(w.pos);
}

int FormatWide(char16_t* buffer, size_t count, const char16_t* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    int n = FormatWideV(buffer, count, format, args);
    va_end(args);
    return n;
}
