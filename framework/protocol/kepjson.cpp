/*
 * Turns values of described types into JSON and JSON text back into value bytes, guided by packed
 * type entries. ValueWriter recurses from arrays and members down to scalars and calls an
 * IQxJsonSaxWriter. In the other direction CKepJsonValueReader hands texts to KepJsonLevels, a
 * stack whose top level holds the type and the byte slot that the next value fills. Both look type
 * names up in a KepDatatypeIndex as they go, so the index has to outlive them. The layout
 * accessors do no bounds checks and rely on entries whose lengths agree with their contents. The
 * operations at the end find a type by name, compare sizes and return a KEPERR code.
 */
#include "framework/protocol/kepjson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/keptypeindex.h"
#include "framework/qxmem.h"
#include "framework/textenc.h"

namespace {

constexpr HRESULT kBufferTooSmall = QX_HR(0x98110705);
constexpr int kMaxNesting = 32;            // deeper types contain themselves
constexpr uint32_t kMaxVisits = 0x1000000;  // a type holding itself twice over would take for ever
// Includes the NUL of the path that AttributeExport builds.
constexpr size_t kPathBytes = 255;
constexpr uint32_t kPropertyItem = 0x40;  // item flag: served by "__get<name>" / "__set<name>"

// ---- entry layout ----

const char* NameOf(const uint8_t* e) noexcept { return reinterpret_cast<const char*>(e + KEP_TYPE_HEAD_BYTES); }
// The stored text lengths leave out the NUL, hence the + 1 in each accessor that steps over a
// text. With a name of 2 characters the type name starts 3 bytes behind the head.
uint16_t NameLength(const uint8_t* e) noexcept { return KepEntryU16(e + 32); }
const char* TypeNameOf(const uint8_t* e) noexcept { return NameOf(e) + NameLength(e) + 1; }
uint16_t TypeNameLength(const uint8_t* e) noexcept { return KepEntryU16(e + 34); }
const char* CommentOf(const uint8_t* e) noexcept { return TypeNameOf(e) + TypeNameLength(e) + 1; }
uint16_t CommentLength(const uint8_t* e) noexcept { return KepEntryU16(e + 36); }
uint32_t SizeOf(const uint8_t* e) noexcept { return KepEntryU32(e + 16); }
uint32_t IdOf(const uint8_t* e) noexcept { return KepEntryU32(e + 24); }
uint32_t FlagsOf(const uint8_t* e) noexcept { return KepEntryU32(e + 28); }
uint16_t DimCount(const uint8_t* e) noexcept { return KepEntryU16(e + 38); }
uint16_t ItemCount(const uint8_t* e) noexcept { return KepEntryU16(e + 40); }
// A dimension takes 8 bytes, the lower bound and then the number of elements. Passing d equal to
// DimCount gives the first byte behind the dimensions, which is how FirstItem finds its place.
const uint8_t* Dimension(const uint8_t* e, uint16_t d) noexcept {
    return reinterpret_cast<const uint8_t*>(CommentOf(e) + CommentLength(e) + 1) + size_t{d} * 8;
}
const uint8_t* FirstItem(const uint8_t* e) noexcept { return Dimension(e, DimCount(e)); }
// Items differ in length, so the end is found only by stepping from one to the next.
const uint8_t* AfterItems(const uint8_t* e) noexcept {
    const uint8_t* at = FirstItem(e);
    for (uint16_t i = 0; i < ItemCount(e); ++i) at += KepEntryU32(at);
    return at;
}
const uint8_t* GuidOf(const uint8_t* e) noexcept {
    return (FlagsOf(e) & KEP_TYPEFLAG_GUID) ? AfterItems(e) : nullptr;
}
// The attribute area (u16 count first), then the enumeration area.
const uint8_t* AttributeArea(const uint8_t* e) noexcept {
    // The optional areas follow the items in a fixed order: GUID, copy mask, methods, attributes,
    // enumeration. An area left out here would shift the start of those behind it. The copy mask
    // is as long as the value itself.
    const uint32_t flags = FlagsOf(e);
    const uint8_t* at = AfterItems(e);
    if (flags & KEP_TYPEFLAG_GUID) at += 16;
    if (flags & KEP_TYPEFLAG_COPYMASK) at += SizeOf(e);
    if (flags & KEP_TYPEFLAG_METHODS) {
        const uint16_t n = KepEntryU16(at);
        at += 2;
        // The length of a method record includes its own length field, so adding it leads straight
        // to the next record.
        for (uint16_t i = 0; i < n; ++i) at += KepEntryU32(at);
    }
    return at;
}
const uint8_t* EnumArea(const uint8_t* e) noexcept {
    const uint8_t* at = AttributeArea(e);
    if (FlagsOf(e) & KEP_TYPEFLAG_ATTRIBUTES) {
        const uint16_t n = KepEntryU16(at);
        at += 2;
        // Both length bytes come first, then the two texts with their NULs. A name of 4 with an
        // empty value takes 2 + 5 + 1 = 8 bytes.
        for (uint16_t i = 0; i < n; ++i) at += 2 + at[0] + 1 + at[1] + 1;
    }
    return at;
}

// Attributes as {name, length, value}, walked in entry order.
struct Attribute {
    const char* name;
    uint8_t nameLength;
    const char* value;
    uint8_t valueLength;
};
// The callback returns false to end the walk early. Name and value point into the entry and live
// no longer than it does.
template <class F>
void ForEachAttributeIn(const uint8_t* at, F&& f) {
    const uint16_t n = KepEntryU16(at);
    at += 2;
    for (uint16_t i = 0; i < n; ++i) {
        const Attribute a{reinterpret_cast<const char*>(at + 2), at[0],
                          reinterpret_cast<const char*>(at + 2 + at[0] + 1), at[1]};
        at += 2 + a.nameLength + 1 + a.valueLength + 1;
        if (!f(a)) return;
    }
}
template <class F>
void ForEachAttribute(const uint8_t* e, F&& f) {
    if (FlagsOf(e) & KEP_TYPEFLAG_ATTRIBUTES) ForEachAttributeIn(AttributeArea(e), f);
}

// Symbol entries: 30-byte head, texts, the type's GUID (flag 0x8), attributes (flag 0x1000).
uint16_t SymbolFlags(const uint8_t* s) noexcept { return KepEntryU16(s + 20); }
// The comment is the third text of a symbol entry, behind the name and the type name with a NUL
// each.
const char* SymbolCommentOf(const uint8_t* s) noexcept {
    return reinterpret_cast<const char*>(s + KEP_SYMBOL_HEAD_BYTES) + KepEntryU16(s + 24) + 1 +
           KepEntryU16(s + 26) + 1;
}
template <class F>
void ForEachSymbolAttribute(const uint8_t* s, F&& f) {
    if (!(SymbolFlags(s) & KEP_SYMFLAG_ATTRIBUTES)) return;
    const uint8_t* at = reinterpret_cast<const uint8_t*>(SymbolCommentOf(s)) + KepEntryU16(s + 28) + 1;
    // The type's GUID lies between the texts and the attributes, so it is stepped over when
    // present.
    if (SymbolFlags(s) & KEP_SYMFLAG_GUID) at += 16;
    ForEachAttributeIn(at, f);
}

// An entry without a type name counts as naming no type; the index is not asked for an empty name.
const uint8_t* FindType(const KepDatatypeIndex& types, const char* name, size_t length) noexcept {
    return length ? types.Find(name, length) : nullptr;
}
const uint8_t* TypeNamed(const KepDatatypeIndex& types, const uint8_t* e) noexcept {
    return FindType(types, TypeNameOf(e), TypeNameLength(e));
}

// A pointer or a reference, also under an alias name: its own bytes are an
// address, written and read as an unsigned number of its size, never as
// its target's value.
bool NamesIndirect(const char* s, size_t n) noexcept {
    constexpr char kPointer[] = "POINTER TO ", kReference[] = "REFERENCE TO ";
    return (n >= sizeof kPointer - 1 && std::memcmp(s, kPointer, sizeof kPointer - 1) == 0) ||
           (n >= sizeof kReference - 1 && std::memcmp(s, kReference, sizeof kReference - 1) == 0);
}
bool IsIndirect(const uint8_t* e) noexcept {
    // Arrays and structures are ruled out first. An array of pointers carries the pointer's name
    // as its type name but must still be taken apart element by element.
    return e && !DimCount(e) && !ItemCount(e) &&
           (NamesIndirect(NameOf(e), NameLength(e)) || NamesIndirect(TypeNameOf(e), TypeNameLength(e)));
}

// Zero alone is success. The JSON writer refuses a call with 1, which a test for negative results
// would let pass.
bool Ok(HRESULT hr) noexcept { return hr == 0; }

// ---- date texts ----

// A count of units since a base day, held in an integer of width bytes.
struct TimeBase {
    int64_t epoch;  // seconds from 1970-01-01 to the base day
    int64_t unit;   // counts a second
    int digits;     // fraction digits of one count
    // The smallest and largest count the stored integer can hold; ParseTime refuses dates outside
    // them.
    int64_t lo, hi;
    uint32_t width;
};
constexpr TimeBase kUnixSeconds{0, 1, 0, 0, 0xFFFFFFFFll, 4};
constexpr TimeBase kUnixNanoseconds{0, 1000000000, 9, INT64_MIN, INT64_MAX, 8};
// Counts of 100 ns from 1601-01-01, which lies 11644473600 seconds before 1970. Negative counts,
// dates before 1601, are within the range.
constexpr TimeBase kFileTime{-11644473600ll, 10000000, 7, INT64_MIN, INT64_MAX, 8};
constexpr size_t kTimeText = 48;

// Null tells the caller that the base type holds no date.
const TimeBase* TimeBaseOf(uint8_t code) noexcept {
    switch (code) {
        case 76:
        case 77: return &kUnixSeconds;
        case 71: return &kUnixNanoseconds;
        case 70: return &kFileTime;
        default: return nullptr;
    }
}

// Rounds down where C++ rounds toward zero: -1 / 86400 is 0 with a remainder of -1, so the result
// is -1. b must be positive.
int64_t FloorDiv(int64_t a, int64_t b) noexcept { return a / b - (a % b < 0 ? 1 : 0); }

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) noexcept {
    // January and February count as the end of the year before, which puts the leap day last and
    // makes the month formula regular.
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    // For 1970-01-01 the year is 1969, giving era 4, year 369 of the era and day 306. That is
    // 584388 + 134685 + 92 - 3 + 306 - 719468 = 0.
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}
void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) noexcept {
    // Undoes DaysFromCivil by the same shift to a year that starts in March. Day 0 becomes 719468,
    // era 4 and day 135080 of the era, then year 369 and day 306, which is month index 10 and so 1
    // January. The year is raised by one for January and February.
    z += 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}
bool LeapYear(int64_t y) noexcept { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
// m must be 1 to 12, as it indexes the table; ParseTime tests the month before it calls this.
int64_t MonthDays(int64_t y, int64_t m) noexcept {
    static const int8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && LeapYear(y) ? 29 : days[m - 1];
}

// "%04d-%02d-%02dT%02d:%02d:%02d" and, for a fraction, "." and its digits
// without trailing zeros; seconds since the base day, fraction in counts.
void FormatTime(int64_t seconds, int64_t fraction, const TimeBase& b, char (&text)[kTimeText]) noexcept {
    const int64_t s = seconds + b.epoch;
    // Rounding down keeps second within 0 to 86399 before 1970 as well: -1 becomes day -1 and
    // second 86399, printed as 1969-12-31T23:59:59.
    const int64_t days = FloorDiv(s, 86400), second = s - days * 86400;
    int64_t year;
    int month, day;
    CivilFromDays(days, &year, &month, &day);
    int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(year), month, day,
                          static_cast<int>(second / 3600), static_cast<int>(second / 60 % 60),
                          static_cast<int>(second % 60));
    if (fraction == 0 || n < 0) return;
    // The fraction is padded to the full number of digits first, because its leading zeros carry
    // weight: 5000000 of 7 digits gives ".5000000" and then ".5". As it is not 0, the loop below
    // meets another digit before the point.
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ".%0*lld", b.digits,
                       static_cast<long long>(fraction));
    while (text[n - 1] == '0') text[--n] = 0;
}
// The same of a signed count.
void FormatCount(int64_t count, const TimeBase& b, char (&text)[kTimeText]) noexcept {
    // The fraction has to be positive for printing, so a negative remainder borrows one second. A
    // count of -1 ns becomes second -1 with the fraction 999999999.
    const int64_t r = count % b.unit;
    FormatTime(count / b.unit - (r < 0 ? 1 : 0), r < 0 ? r + b.unit : r, b, text);
}

// sscanf's "%d": white space, a sign, digits, within int.
bool ScanField(const char*& p, int64_t* out) noexcept {
    // Works on a copy of the position, so p stays where it was when no number is found.
    const char* q = p;
    while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
    const bool negative = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    if (*q < '0' || *q > '9') return false;
    int64_t v = 0;
    for (; *q >= '0' && *q <= '9'; ++q) {
        v = v * 10 + (*q - '0');
        // One above INT32_MAX is let through for now because -2147483648 is an int; the test after
        // the sign is applied refuses the positive one. Stopping here also keeps v from
        // overflowing on long digit runs.
        if (v > int64_t{INT32_MAX} + 1) return false;
    }
    v = negative ? -v : v;
    if (v > INT32_MAX) return false;
    *out = v;
    p = q;
    return true;
}

// "%d-%d-%dT%d:%d", then ":%d" and "." with digits when they follow. Fewer
// than the five fields: not a date text.
struct DateText {
    int fields = 0;
    int64_t v[6] = {};
    const char* fraction = nullptr;  // its digits
};
DateText ScanDate(const char* text) noexcept {
    static const char kSeparators[] = "--T::";
    DateText r;
    const char* p = text;
    for (int i = 0; i < 6; ++i) {
        // The separator in front of a field must match exactly, and the loop ends at the first
        // mismatch. "2024-01-02T10:20" yields 5 fields, with the seconds left at 0.
        if (i > 0 && *p++ != kSeparators[i - 1]) break;
        if (!ScanField(p, &r.v[i])) break;
        r.fields = i + 1;
    }
    // A fraction counts only behind the seconds and only with a digit after the point.
    if (r.fields == 6 && p[0] == '.' && p[1] >= '0' && p[1] <= '9') r.fraction = p + 1;
    return r;
}

// The count a date text names in the base, when it is a real date and the
// count fits the base's integer; digits finer than a count are cut.
bool ParseTime(const DateText& t, const TimeBase& b, int64_t* count) noexcept {
    const int64_t year = t.v[0], month = t.v[1], day = t.v[2], hour = t.v[3], minute = t.v[4], second = t.v[5];
    // The month is tested before the day, since MonthDays may only be asked for a month from 1 to
    // 12.
    if (month < 1 || month > 12 || day < 1 || day > MonthDays(year, month) || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59)
        return false;
    int64_t fraction = 0;
    const char* f = t.fraction;
    // Takes exactly as many digits as the base has and fills up with zeros: ".5" becomes 5000000
    // with 7 digits. A base of whole seconds takes none, and the fraction stays 0.
    for (int k = 0; k < b.digits; ++k) fraction = fraction * 10 + (f && *f >= '0' && *f <= '9' ? *f++ - '0' : 0);
    const int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - b.epoch;
    // seconds * unit + fraction within [lo, hi], never computed outside it.
    const int64_t hiSeconds = FloorDiv(b.hi, b.unit), hiRest = b.hi - hiSeconds * b.unit;
    // The limits are split into whole seconds and a positive rest, as the date is. For INT64_MIN
    // in nanoseconds that is second -9223372037 and rest 145224192. That second times the unit
    // would already lie below INT64_MIN, so the count is then built from the following second and
    // the difference taken off.
    const int64_t loSeconds = FloorDiv(b.lo, b.unit);
    const int64_t loRest = b.lo % b.unit < 0 ? b.lo % b.unit + b.unit : b.lo % b.unit;
    if (seconds > hiSeconds || (seconds == hiSeconds && fraction > hiRest)) return false;
    if (seconds < loSeconds || (seconds == loSeconds && fraction < loRest)) return false;
    *count = seconds == loSeconds ? (seconds + 1) * b.unit + (fraction - b.unit) : seconds * b.unit + fraction;
    return true;
}

// Reads width bytes as a little-endian value; false when the value is shorter.
template <class T>
bool Read(const uint8_t* data, uint32_t size, T* out) noexcept {
    // A value longer than T is accepted, and its first sizeof(T) bytes are the ones read.
    if (size < sizeof(T)) return false;
    std::memcpy(out, data, sizeof(T));
    return true;
}

}  // namespace

// ---- text and writer ----

namespace kepjson {

TextStream::~TextStream() { MemFree(text_); }

bool TextStream::Replace(size_t at, size_t length, const char* text, size_t n) noexcept {
    // Written without at + length, which could wrap. The new text must not point into this buffer,
    // since growing may move it and the tail is shifted before the copy.
    if (failed_ || at > length_ || length > length_ - at || (n && !text)) return false;
    const size_t total = length_ - length + n;
    // Catches a wrap of the new length before it is used as a size.
    if (total < length_ - length) return false;
    // Equality grows as well, so at least one byte stays spare behind the text.
    while (total >= capacity_) {
        if (!Grow()) return false;
    }
    std::memmove(text_ + at + n, text_ + at + length, length_ - at - length);
    if (n) std::memcpy(text_ + at, text, n);
    length_ = total;
    return true;
}

bool TextStream::Grow() noexcept {
    if (failed_) return false;
    if (capacity_ >= limit_) {
        // The second flag sets reaching the limit apart from running out of memory. After either
        // failure further calls to Replace and Grow are refused.
        failed_ = overflowed_ = true;
        return false;
    }
    // Starts at 256 and doubles. Above half of the limit it goes straight to the limit, so the
    // doubling cannot wrap.
    size_t next = capacity_ == 0 ? 256 : capacity_ > limit_ / 2 ? limit_ : capacity_ * 2;
    if (next > limit_) next = limit_;
    // The result goes to a local first: on failure text_ still holds the old block for the
    // destructor to free.
    auto* grown = static_cast<char*>(MemRealloc(text_, next));
    if (!grown) {
        failed_ = true;
        return false;
    }
    text_ = grown;
    capacity_ = next;
    return true;
}

Number ReadNumber(const char* text, size_t length) noexcept {
    // The reader has checked the form: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    const char* end = text + length;
    const char* p = text;
    const bool minus = p < end && *p == '-';
    if (minus) ++p;
    const char* digits = p;
    uint64_t v = 0;
    bool wide = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        const auto d = static_cast<unsigned>(*p - '0');
        // Tests before multiplying whether v * 10 + d still fits. With v at 1844674407370955161 a
        // further 5 gives exactly UINT64_MAX, while a 6 sets wide. A number that is too wide is
        // read as a double below.
        if (v > (UINT64_MAX - d) / 10) wide = true;
        if (!wide) v = v * 10 + d;
    }
    const size_t integerDigits = static_cast<size_t>(p - digits);
    // An integer goes to the narrowest event that holds it, as the reader's own would.
    if (p == end && !wide && integerDigits) {
        if (!minus) return {v <= UINT32_MAX ? Number::Kind::Uint : Number::Kind::Uint64, 0, v, 0};
        // The negative range reaches one further than the positive one, so 2147483648 behind a
        // minus is still an Int.
        if (v <= uint64_t{1} << 31) return {Number::Kind::Int, -static_cast<int64_t>(v), 0, 0};
        // 2^63 is returned as INT64_MIN directly, because it has no positive int64_t that could be
        // negated.
        if (v <= uint64_t{1} << 63)
            return {Number::Kind::Int64, v == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(v), 0, 0};
    }
    double d = 0;
    const std::from_chars_result r = std::from_chars(text, end, d);
    // The whole text has to be used up; a rest behind the number makes it invalid.
    if (r.ptr != end) return {Number::Kind::Invalid, 0, 0, 0};
    if (r.ec == std::errc::result_out_of_range) {
        // Too small for a double: zero; too large: no number. The decimal
        // exponent of the first digit that is not 0 tells which.
        int64_t first = -1, at = 0;
        // Finds the position of the first digit other than 0, with the point not counted.
        // "0.001e-400" has 1 integer digit and first 3, so its magnitude is 1 - 1 - 3 - 400 = -403
        // and it becomes zero. "1e400" has magnitude 400 and is invalid.
        const char* q = digits;
        for (; q < end && *q != 'e' && *q != 'E'; ++q) {
            if (*q == '.') continue;
            if (*q != '0' && first < 0) first = at;
            ++at;
        }
        int64_t exponent = 0;
        bool negative = false;
        if (q < end) {
            ++q;
            if (q < end && (*q == '+' || *q == '-')) negative = *q++ == '-';
            // The exponent stops growing once it reaches 100000000, so a long run of digits cannot
            // overflow it; the sign of the magnitude is settled long before that.
            for (; q < end && exponent < 100000000; ++q) exponent = exponent * 10 + (*q - '0');
        }
        const int64_t magnitude = static_cast<int64_t>(integerDigits) - 1 - first + (negative ? -exponent : exponent);
        if (first < 0 || magnitude >= 0) return {Number::Kind::Invalid, 0, 0, 0};
        // The sign survives even when the value rounds to zero.
        d = minus ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
        return {Number::Kind::Invalid, 0, 0, 0};
    }
    return {Number::Kind::Double, 0, 0, d};
}

bool TextWriter::CanValue() const noexcept {
    // Outside any level only one root value is allowed. In an object keys and values are counted
    // alike, so an odd count means that a key waits for its value. RapidJSON treats a call out of
    // place as a programming error, so the helper asks here first.
    if (level_stack_.Empty()) return !hasRoot_;
    const Level* top = level_stack_.template Top<Level>();
    return top->inArray || top->valueCount % 2 == 1;
}

// Inside a level a string fits at any time: in an object it is either the next key or the value of
// the last one.
bool TextWriter::CanString() const noexcept { return level_stack_.Empty() ? !hasRoot_ : true; }

bool TextWriter::CanClose(bool array) const noexcept {
    if (level_stack_.Empty()) return false;
    const Level* top = level_stack_.template Top<Level>();
    // The kind of bracket must match, and an object with a key still waiting for its value cannot
    // be closed.
    return top->inArray == array && (array || top->valueCount % 2 == 0);
}

}  // namespace kepjson

CJsonWriterHelper::CJsonWriterHelper() noexcept : writer_(text_, &arena_) {}

HRESULT CJsonWriterHelper::QueryInterface(const GUID*, void** out) noexcept {
    if (out) *out = nullptr;
    return E_FAIL;
}

// A call that does not fit the current position returns 1 and writes nothing; this holds for the
// value methods below too.
HRESULT CJsonWriterHelper::StartObject() noexcept { return writer_.CanOpen() ? Done(writer_.StartObject()) : 1; }
HRESULT CJsonWriterHelper::EndObject() noexcept { return writer_.CanClose(false) ? Done(writer_.EndObject()) : 1; }
HRESULT CJsonWriterHelper::StartArray() noexcept { return writer_.CanOpen() ? Done(writer_.StartArray()) : 1; }
HRESULT CJsonWriterHelper::EndArray() noexcept { return writer_.CanClose(true) ? Done(writer_.EndArray()) : 1; }

HRESULT CJsonWriterHelper::Text(const char* text) noexcept {
    // Keys and strings share this path: inside an object the writer tells them apart by position
    // alone, so Key where a value is due writes a value.
    if (!text || !writer_.CanString()) return 1;
    const size_t n = std::strlen(text);
    if (n > 0xFFFFFFFFu) return 1;
    return Done(writer_.String(text, static_cast<rapidjson::SizeType>(n)));
}
HRESULT CJsonWriterHelper::Key(const char* text) noexcept { return Text(text); }
HRESULT CJsonWriterHelper::String(const char* text) noexcept { return Text(text); }
HRESULT CJsonWriterHelper::Int(int32_t value) noexcept { return writer_.CanValue() ? Done(writer_.Int(value)) : 1; }
HRESULT CJsonWriterHelper::Uint(uint32_t value) noexcept { return writer_.CanValue() ? Done(writer_.Uint(value)) : 1; }
HRESULT CJsonWriterHelper::Int64(int64_t value) noexcept {
    return writer_.CanValue() ? Done(writer_.Int64(value)) : 1;
}
HRESULT CJsonWriterHelper::Uint64(uint64_t value) noexcept {
    return writer_.CanValue() ? Done(writer_.Uint64(value)) : 1;
}
HRESULT CJsonWriterHelper::Float(float value) noexcept { return Double(static_cast<double>(value)); }
// JSON has no NaN or infinity: refused before anything is written.
HRESULT CJsonWriterHelper::Double(double value) noexcept {
    return std::isfinite(value) && writer_.CanValue() ? Done(writer_.Double(value)) : 1;
}
HRESULT CJsonWriterHelper::Bool(uint8_t value) noexcept {
    return writer_.CanValue() ? Done(writer_.Bool(value != 0)) : 1;
}
HRESULT CJsonWriterHelper::Null() noexcept { return writer_.CanValue() ? Done(writer_.Null()) : 1; }

HRESULT CJsonWriterHelper::DateTime(uint32_t secondsSince1970) noexcept {
    char text[kTimeText];
    FormatTime(secondsSince1970, 0, kUnixSeconds, text);
    return Text(text);
}

HRESULT CJsonWriterHelper::DateTimeNs(int64_t nsSince1970) noexcept {
    char text[kTimeText];
    FormatCount(nsSince1970, kUnixNanoseconds, text);
    return Text(text);
}

HRESULT CJsonWriterHelper::FileTime(uint64_t ticksSince1601) noexcept {
    char text[kTimeText];
    // Split while still unsigned, so that ticks above INT64_MAX do not turn negative. This is why
    // FormatCount, which takes a signed count, is not used here.
    const auto unit = static_cast<uint64_t>(kFileTime.unit);
    FormatTime(static_cast<int64_t>(ticksSince1601 / unit), static_cast<int64_t>(ticksSince1601 % unit), kFileTime,
               text);
    return Text(text);
}

HRESULT CJsonWriterHelper::RawObject(const char* text) noexcept {
    // Only the place is checked. The text goes in as it stands and counts as one value, so the
    // caller must pass exactly one object.
    if (!text || !writer_.CanValue()) return 1;
    return Done(writer_.RawValue(text, std::strlen(text), rapidjson::kObjectType));
}
HRESULT CJsonWriterHelper::RawArray(const char* text) noexcept {
    if (!text || !writer_.CanValue()) return 1;
    return Done(writer_.RawValue(text, std::strlen(text), rapidjson::kArrayType));
}

HRESULT CJsonWriterHelper::KeyString(const char* key, const char* text) noexcept {
    // When the value is refused, the key is already written. The object then cannot be closed
    // until some value follows, for instance a Null after a refused NaN in KeyDouble.
    return Key(key) ? 1 : String(text);
}
HRESULT CJsonWriterHelper::KeyInt(const char* key, int32_t value) noexcept { return Key(key) ? 1 : Int(value); }
HRESULT CJsonWriterHelper::KeyDouble(const char* key, double value) noexcept {
    return Key(key) ? 1 : Double(value);
}
HRESULT CJsonWriterHelper::KeyBool(const char* key, uint8_t value) noexcept { return Key(key) ? 1 : Bool(value); }
HRESULT CJsonWriterHelper::KeyNull(const char* key) noexcept { return Key(key) ? 1 : Null(); }
HRESULT CJsonWriterHelper::KeyDateTime(const char* key, uint32_t secondsSince1970) noexcept {
    return Key(key) ? 1 : DateTime(secondsSince1970);
}
HRESULT CJsonWriterHelper::KeyDateTimeNs(const char* key, int64_t nsSince1970) noexcept {
    return Key(key) ? 1 : DateTimeNs(nsSince1970);
}
HRESULT CJsonWriterHelper::KeyFileTime(const char* key, uint64_t ticksSince1601) noexcept {
    return Key(key) ? 1 : FileTime(ticksSince1601);
}

HRESULT CJsonWriterHelper::GetJson(char* buffer, uint32_t* size) noexcept {
    // The size counts the NUL, so an empty text needs 1. A null buffer just asks for the size; a
    // buffer that is too small leaves *size unchanged.
    if (!size) return E_POINTER;
    if (text_.Failed()) return E_OUTOFMEMORY;
    const uint32_t needed = static_cast<uint32_t>(text_.Length() + 1);
    if (buffer) {
        if (*size < needed) return kBufferTooSmall;
        if (text_.Length()) std::memcpy(buffer, text_.Text(), text_.Length());
        buffer[text_.Length()] = 0;
    }
    *size = needed;
    return 0;
}

HRESULT CJsonWriterHelper::Reset() noexcept {
    text_.Clear();
    // The writer keeps its own nesting state, so clearing the text alone would leave it inside the
    // old document.
    writer_.Reset(text_);
    return 0;
}

// ---- entries ----

KepEntryGuidCode KepDatatypeGuidCode(const uint8_t* entry) noexcept {
    const uint8_t* guid = entry ? GuidOf(entry) : nullptr;
    // A base type is recognised by the mark in the first 4 bytes of its GUID; the last byte then
    // carries its code.
    if (!guid || KepEntryU32(guid) != KEP_BASETYPE_GUID_MARK) return {false, 0};
    return {true, guid[15]};
}

namespace {

uint8_t BaseCode(const uint8_t* e) noexcept {
    const KepEntryGuidCode c = KepDatatypeGuidCode(e);
    // Code 0 stands for no base type and matches none of the date codes in TimeBaseOf.
    return c.baseType ? c.code : 0;
}

// An enumeration value of size bytes read by the type's id.
bool EnumValue(IQxJsonSaxWriter* w, uint32_t id, const uint8_t* v, uint32_t size) noexcept {
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    // The key is already written when this is called, so an id without a case or a value that is
    // too short gives null to complete the pair.
    switch (id) {
        case 2: return Read(v, size, &i16) ? Ok(w->Int(i16)) : Ok(w->Null());
        case 3: return Read(v, size, &i32) ? Ok(w->Int(i32)) : Ok(w->Null());
        case 16: return Read(v, size, &i8) ? Ok(w->Int(i8)) : Ok(w->Null());
        case 17: return Read(v, size, &u8) ? Ok(w->Uint(u8)) : Ok(w->Null());
        case 18: return Read(v, size, &u16) ? Ok(w->Uint(u16)) : Ok(w->Null());
        case 19: return Read(v, size, &u32) ? Ok(w->Uint(u32)) : Ok(w->Null());
        case 20: return Read(v, size, &i64) ? Ok(w->Int64(i64)) : Ok(w->Null());
        case 21: return Read(v, size, &u64) ? Ok(w->Uint64(u64)) : Ok(w->Null());
        case 33: return Read(v, size, &u8) ? Ok(w->Bool(u8 > 0)) : Ok(w->Null());
        default: return Ok(w->Null());
    }
}

}  // namespace

const char* KepEnumNameOf(const uint8_t* type, const void* value, uint32_t size) noexcept {
    // A larger value is accepted, but only the type's own size is compared.
    if (!type || !value || !(FlagsOf(type) & KEP_TYPEFLAG_ENUMS) || size < SizeOf(type)) return nullptr;
    const uint8_t* at = EnumArea(type);
    const uint16_t n = KepEntryU16(at);
    at += 2;
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t nameLength = at[0];
        // A record is a length byte, the name, its NUL and the raw value: "On" in a 2-byte type
        // takes 1 + 2 + 1 + 2 = 6 bytes. Values are compared as bytes, and the first match wins
        // when several names share one. The result points into the entry.
        if (std::memcmp(at + 1 + nameLength + 1, value, SizeOf(type)) == 0) return reinterpret_cast<const char*>(at + 1);
        at += 1 + nameLength + 1 + SizeOf(type);
    }
    return nullptr;
}

bool WriteEntryInfoJson(IQxJsonSaxWriter* w, const uint8_t* e, bool symbolEntry) noexcept {
    if (!w || !e) return false;
    const char* comment = symbolEntry ? SymbolCommentOf(e) : CommentOf(e);
    const uint16_t commentLength = symbolEntry ? KepEntryU16(e + 28) : CommentLength(e);
    bool ok = Ok(w->StartObject()) && (commentLength == 0 || Ok(w->KeyString("comment", comment))) &&
              Ok(w->KeyInt("size", static_cast<int32_t>(KepEntryU32(e + (symbolEntry ? 12 : 16)))));
    // The array is opened by the first attribute met, so an entry without attributes gets no
    // "attributes" key at all.
    bool any = false;
    const auto attribute = [&](const Attribute& a) {
        if (!any) ok = ok && Ok(w->Key("attributes")) && Ok(w->StartArray());
        any = true;
        ok = ok && Ok(w->StartObject()) && Ok(w->KeyString("name", a.name)) &&
             (a.valueLength == 0 || Ok(w->KeyString("value", a.value))) && Ok(w->EndObject());
        return ok;
    };
    if (symbolEntry)
        ForEachSymbolAttribute(e, attribute);
    else
        ForEachAttribute(e, attribute);
    if (any) ok = ok && Ok(w->EndArray());
    return ok && Ok(w->EndObject());
}

bool WriteDatatypeJson(IQxJsonSaxWriter* w, const uint8_t* e) noexcept {
    if (!w || !e) return false;
    bool ok = Ok(w->StartObject()) && Ok(w->KeyString("name", NameOf(e)));
    // Empty type names and comments are left out instead of being written as empty strings.
    if (ok && TypeNameLength(e)) ok = Ok(w->KeyString("type", TypeNameOf(e)));
    if (ok && CommentLength(e)) ok = Ok(w->KeyString("comment", CommentOf(e)));
    if (ok && DimCount(e)) {
        ok = Ok(w->Key("array")) && Ok(w->StartArray());
        for (uint16_t d = 0; ok && d < DimCount(e); ++d) {
            const uint8_t* dim = Dimension(e, d);
            ok = Ok(w->StartObject()) && Ok(w->KeyInt("lBound", static_cast<int32_t>(KepEntryU32(dim)))) &&
                 Ok(w->KeyInt("elements", static_cast<int32_t>(KepEntryU32(dim + 4)))) && Ok(w->EndObject());
        }
        ok = ok && Ok(w->EndArray());
    }
    if (ok && ItemCount(e)) {
        ok = Ok(w->Key("items")) && Ok(w->StartArray());
        const uint8_t* item = FirstItem(e);
        // Members are listed one level deep, with their types by name; a reader looks those types
        // up separately. The step to the next item reads the length of the current one.
        for (uint16_t i = 0; ok && i < ItemCount(e); ++i, item += KepEntryU32(item)) {
            ok = Ok(w->StartObject()) && Ok(w->KeyString("name", NameOf(item))) &&
                 Ok(w->KeyString("type", TypeNameOf(item))) &&
                 Ok(w->KeyInt("offs", static_cast<int32_t>(KepEntryU32(item + 20)))) &&
                 Ok(w->KeyInt("size", static_cast<int32_t>(SizeOf(item)))) && Ok(w->EndObject());
        }
        ok = ok && Ok(w->EndArray());
    }
    if (ok && (FlagsOf(e) & KEP_TYPEFLAG_ENUMS)) {
        ok = Ok(w->Key("enums")) && Ok(w->StartObject());
        const uint8_t* at = EnumArea(e);
        const uint16_t n = KepEntryU16(at);
        at += 2;
        // Each name becomes a key with its number as the value, read by the type's id and size.
        for (uint16_t i = 0; ok && i < n; ++i) {
            const uint8_t nameLength = at[0];
            ok = Ok(w->Key(reinterpret_cast<const char*>(at + 1))) &&
                 EnumValue(w, IdOf(e), at + 1 + nameLength + 1, SizeOf(e));
            at += 1 + nameLength + 1 + SizeOf(e);
        }
        ok = ok && Ok(w->EndObject());
    }
    ok = ok && Ok(w->KeyInt("size", static_cast<int32_t>(SizeOf(e))));
    // Goes by the flag and not by the count, so a set flag with no attributes behind it gives an
    // empty array.
    if (ok && (FlagsOf(e) & KEP_TYPEFLAG_ATTRIBUTES)) {
        ok = Ok(w->Key("attributes")) && Ok(w->StartArray());
        ForEachAttribute(e, [&](const Attribute& a) {
            ok = Ok(w->StartObject()) && Ok(w->KeyString("name", a.name)) &&
                 (a.valueLength == 0 || Ok(w->KeyString("value", a.value))) && Ok(w->EndObject());
            return ok;
        });
        ok = ok && Ok(w->EndArray());
    }
    return ok && Ok(w->EndObject());
}

// ---- values ----

namespace {

// Writes one value with all that it contains. The visit count and the path buffer are shared by
// the whole recursion, so an object of this class serves a single run. A false result ends the run
// and leaves the JSON incomplete.
class ValueWriter {
public:
    ValueWriter(IQxJsonSaxWriter* w, const KepDatatypeIndex& types, bool request) noexcept
        : w_(w), types_(types), request_(request) {}

    // Property members are asked from properties by their path below the value's name.
    void Follow(const char* name, size_t length, KepJsonPropertyReader* properties) noexcept {
        properties_ = properties;
        pathLength_ = 0;
        // A name that does not fit with its NUL switches the path off, and property members are
        // then written as null.
        pathOk_ = name && length < sizeof path_;
        if (pathOk_) {
            std::memcpy(path_, name, length);
            pathLength_ = length;
        }
        path_[pathLength_] = 0;
    }

    bool Write(const uint8_t* e, const uint8_t* data, uint32_t size, uint16_t dimension, int depth) noexcept {
        // Counts every value, array elements included, so a very large array uses up visits as
        // well as a type that contains itself.
        if (!e || depth > kMaxNesting || ++visits_ > kMaxVisits) return false;
        if (!data) return Ok(w_->Null());
        // dimension tells how many dimensions are already unrolled. The order of the tests
        // matters: an array of structures is taken apart by dimension before its items are looked
        // at, and a pointer is caught before its name could be followed.
        if (DimCount(e) > dimension) return Array(e, data, size, dimension, depth);
        if (ItemCount(e)) return Struct(e, data, size, depth);
        if (IsIndirect(e)) return Address(data, size);
        const uint8_t* named = TypeNamed(types_, e);
        // An alias of an array has no dimensions of its own, so it is followed here, before Scalar
        // would choose by the alias's id.
        if (named && DimCount(named)) return Write(named, data, size, 0, depth + 1);
        return Scalar(e, named, data, size, depth);
    }

private:
    bool Array(const uint8_t* e, const uint8_t* data, uint32_t size, uint16_t dimension, int depth) noexcept {
        const uint32_t elements = KepEntryU32(Dimension(e, dimension) + 4);
        // Each dimension divides the size it was given. For 2 by 3 elements of 2 bytes, size is
        // 12, the outer step is 6 and the inner one 2. With no elements the result is an empty
        // array and nothing is divided.
        const uint32_t elementSize = elements ? size / elements : 0;
        if (!Ok(w_->StartArray())) return false;
        const size_t at = pathLength_;
        const bool ok = pathOk_;
        const int32_t lower = static_cast<int32_t>(KepEntryU32(Dimension(e, dimension)));
        const bool last = dimension + 1 == DimCount(e);
        for (uint32_t i = 0; i < elements; ++i) {
            // The index text is built only when properties are asked for. The first dimension
            // opens the bracket, the others add a comma and the last one closes it, so two
            // dimensions give "[1,2]". Extend cuts back to at, which replaces the index of the
            // element before.
            if (properties_) {
                char index[16];
                std::snprintf(index, sizeof index, "%c%d%s", dimension ? ',' : '[',
                              static_cast<int32_t>(lower + static_cast<int32_t>(i)), last ? "]" : "");
                Extend(at, index, std::strlen(index));
            }
            if (!Write(e, data + size_t{i} * elementSize, elementSize, static_cast<uint16_t>(dimension + 1),
                       depth + 1))
                return false;
        }
        Restore(at, ok);
        return Ok(w_->EndArray());
    }

    bool Struct(const uint8_t* e, const uint8_t* data, uint32_t size, int depth) noexcept {
        if (!Ok(w_->StartObject())) return false;
        const uint8_t* item = FirstItem(e);
        for (uint16_t i = 0; i < ItemCount(e); ++i, item += KepEntryU32(item)) {
            const uint8_t* type = TypeNamed(types_, item);
            // A member whose type is not in the index makes the whole value fail, as its bytes
            // could not be read.
            if (!type || !Ok(w_->Key(NameOf(item)))) return false;
            const uint32_t offset = KepEntryU32(item + 20), itemSize = SizeOf(item);
            // In a request a property member is fetched through the reader; its offset and the
            // data are not used.
            if (request_ && (FlagsOf(item) & kPropertyItem)) {
                if (!Property(item, type, itemSize)) return false;
                continue;
            }
            if (FlagsOf(item) & KEP_TYPEFLAG_BITITEM) {
                // Offset in bits: the bit itself.
                if (offset / 8 >= size || !Ok(w_->Bool((data[offset / 8] >> (offset % 8)) & 1))) return false;
                continue;
            }
            // A member must lie inside the value it belongs to.
            if (offset > size || itemSize > size - offset) return false;
            // Length and flag are kept together, so that a member whose path grew too long does
            // not affect the ones behind it.
            const size_t at = pathLength_;
            const bool ok = pathOk_;
            if (properties_) Member(at, item);
            const bool written = Write(type, data + offset, itemSize, 0, depth + 1);
            Restore(at, ok);
            if (!written) return false;
        }
        return Ok(w_->EndObject());
    }

    bool Property(const uint8_t* item, const uint8_t* type, uint32_t size) noexcept {
        // Without a reader or a usable path the member still gets a value, since its key is
        // already written.
        if (!properties_ || !pathOk_) return Ok(w_->Null());
        const size_t at = pathLength_;
        Member(at, item);
        const bool written = pathOk_ ? properties_->WriteProperty(w_, path_, type, size) : Ok(w_->Null());
        Restore(at, true);
        return written;
    }

    void Member(size_t at, const uint8_t* item) noexcept {
        // The first call cuts the path back to at, and the second writes the name behind the
        // point.
        Extend(at, ".", 1);
        Extend(at + 1, NameOf(item), NameLength(item));
    }
    // The path is cut back to at and text appended; too long a path asks for no property.
    void Extend(size_t at, const char* text, size_t length) noexcept {
        // Reaching the full size is refused too, because the NUL needs the last byte.
        if (!pathOk_ || at + length >= sizeof path_) {
            pathOk_ = false;
            return;
        }
        std::memcpy(path_ + at, text, length);
        pathLength_ = at + length;
        path_[pathLength_] = 0;
    }
    void Restore(size_t at, bool ok) noexcept {
        pathLength_ = at;
        pathOk_ = ok;
        path_[at] = 0;
    }

    bool Scalar(const uint8_t* e, const uint8_t* named, const uint8_t* data, uint32_t size, int depth) noexcept {
        int8_t i8;
        int16_t i16;
        int32_t i32;
        int64_t i64;
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
        float f;
        double d;
        // The id decides how the bytes are read. An id without a case follows the type name one
        // step further, and a type that names nothing known is written as Base64 of its raw bytes.
        switch (IdOf(e)) {
            case 0: return Ok(w_->Null());
            case 2: return Read(data, size, &i16) && Ok(w_->Int(i16));
            case 3: return Read(data, size, &i32) && Ok(w_->Int(i32));
            // JSON has no number for NaN and the infinities: null, and the rest of the answer stands.
            case 4:
                return Read(data, size, &f) && Ok(std::isfinite(f) ? w_->Double(static_cast<double>(f)) : w_->Null());
            case 5: return Read(data, size, &d) && Ok(std::isfinite(d) ? w_->Double(d) : w_->Null());
            case 16: return Read(data, size, &i8) && Ok(w_->Int(i8));
            case 17: return Read(data, size, &u8) && Ok(w_->Uint(u8));
            case 18: return Read(data, size, &u16) && Ok(w_->Uint(u16));
            case 19: {
                if (!Read(data, size, &u32)) return false;
                // Date types share the id of the plain 32-bit number and differ from it only in
                // the base code.
                const uint8_t code = BaseCode(e);
                return Ok(code == 76 || code == 77 ? w_->DateTime(u32) : w_->Uint(u32));
            }
            case 20: {
                if (!Read(data, size, &i64)) return false;
                // The same 64-bit id covers two kinds of dates with different base days, so the
                // code must be looked at before the value is written as a number.
                const uint8_t code = BaseCode(e);
                if (code == 71) return Ok(w_->DateTimeNs(i64));
                if (code == 70 && i64 >= 0) return Ok(w_->FileTime(static_cast<uint64_t>(i64)));
                if (code == 70) {
                    // Before 1601: the writer's ticks are unsigned.
                    char text[kTimeText];
                    FormatCount(i64, kFileTime, text);
                    return Ok(w_->String(text));
                }
                return Ok(w_->Int64(i64));
            }
            case 21: return Read(data, size, &u64) && Ok(w_->Uint64(u64));
            case 30: return Text(data, size);
            case 33: return Read(data, size, &u8) && Ok(w_->Bool(u8 != 0));
            default:
                if (named) return Write(named, data, size, 0, depth + 1);
                return Base64(data, size);
        }
    }

    bool Address(const uint8_t* data, uint32_t size) noexcept {
        // Up to 8 bytes are copied into a zeroed integer, so a 4-byte address keeps its value on a
        // little-endian machine. Other sizes do not fit and go out as raw bytes.
        if (size == 0 || size > 8) return Base64(data, size);
        uint64_t v = 0;
        std::memcpy(&v, data, size);
        return Ok(w_->Uint64(v));
    }

    // Text up to its NUL, never past the value.
    bool Text(const uint8_t* data, uint32_t size) noexcept {
        const auto* text = reinterpret_cast<const char*>(data);
        // The writer reads up to a NUL. A value filled to its last byte has none, so it is copied
        // with one added.
        if (std::memchr(text, 0, size)) return Ok(w_->String(text));
        auto* copy = static_cast<char*>(MemAlloc(size_t{size} + 1));
        if (!copy) return false;
        std::memcpy(copy, text, size);
        copy[size] = 0;
        const bool ok = Ok(w_->String(copy));
        MemFree(copy);
        return ok;
    }

    bool Base64(const uint8_t* data, uint32_t size) noexcept {
        char small[33];
        const size_t needed = Base64EncodedLength(size, false);
        char* text = needed > sizeof small ? static_cast<char*>(MemAlloc(needed)) : small;
        bool ok;
        // A result of 0 from the encoder is taken as failure and gives null. An empty value skips
        // the encoder and becomes an empty string.
        if (!text || (size && Base64Encode(data, size, text, needed, false, false) == 0)) {
            ok = Ok(w_->Null());
        } else {
            if (!size) text[0] = 0;
            ok = Ok(w_->String(text));
        }
        if (text != small) MemFree(text);
        return ok;
    }

    IQxJsonSaxWriter* w_;
    const KepDatatypeIndex& types_;
    bool request_;
    uint32_t visits_ = 0;
    KepJsonPropertyReader* properties_ = nullptr;
    char path_[512];
    size_t pathLength_ = 0;
    bool pathOk_ = false;
};

}  // namespace

bool WriteRequestValueJson(IQxJsonSaxWriter* writer, const KepDatatypeIndex& types, const uint8_t* entry,
                           const void* data, uint32_t size, const char* path, size_t pathLength,
                           KepJsonPropertyReader* properties) noexcept {
    if (!writer) return false;
    // Request mode: property members are asked from properties, or written as null when there is
    // no reader.
    ValueWriter w(writer, types, true);
    if (properties) w.Follow(path, pathLength, properties);
    return w.Write(entry, static_cast<const uint8_t*>(data), size, 0, 0);
}

bool WriteValueJson(IQxJsonSaxWriter* writer, const KepDatatypeIndex& types, const uint8_t* entry, const void* data,
                    uint32_t size, uint16_t dimension) noexcept {
    if (!writer) return false;
    // Property members are read from their bytes like any other member here. A dimension above 0
    // says that data starts inside an array whose outer dimensions are already taken.
    ValueWriter w(writer, types, false);
    return w.Write(entry, static_cast<const uint8_t*>(data), size, dimension, 0);
}

// ---- attributes ----

namespace {

// Writes one flat object: the listed attributes of the type itself stand at the root, and those of
// a member stand in an object whose key is the member's path. The root is opened by the first
// match.
class AttributeExport {
public:
    AttributeExport(IQxJsonSaxWriter* w, const KepDatatypeIndex& types, const char* list) noexcept
        : w_(w), types_(types), list_(list) {}

    uint32_t Run(const uint8_t* e) noexcept {
        ForEachAttribute(e, [&](const Attribute& a) {
            if (!Listed(a)) return true;
            Root();
            w_->KeyString(a.name, a.value);
            return true;
        });
        char path[kPathBytes] = "";
        const uint32_t code = Walk(e, nullptr, path, 0, 0);
        if (code) return code;
        // No match at all gives null, not an empty object.
        if (started_)
            w_->EndObject();
        else
            w_->Null();
        return 0;
    }

private:
    uint32_t Walk(const uint8_t* type, const uint8_t* item, char* path, size_t length, int depth) noexcept {
        if (depth > kMaxNesting || ++visits_ > kMaxVisits) return KEPERR_INVALIDDATA;
        // item is set only when a member is entered. Array elements pass null, so the member's
        // attributes are not written again under the indexed path.
        if (item) Item(item, path);
        if (DimCount(type) == 0) {
            const uint8_t* sub = FirstItem(type);
            for (uint16_t i = 0; i < ItemCount(type); ++i, sub += KepEntryU32(sub)) {
                const uint8_t* subType = TypeNamed(types_, sub);
                const size_t nameLength = NameLength(sub);
                // Leaves room for a point, the name and the NUL. An unknown type or a path that is
                // too long ends the whole walk.
                if (!subType || length + 2 + nameLength > kPathBytes) return KEPERR_INVALIDDATA;
                size_t at = length;
                // At the top there is no parent name, so the path starts without a point.
                if (at) path[at++] = '.';
                std::memcpy(path + at, NameOf(sub), nameLength);
                path[at + nameLength] = 0;
                const uint32_t code = Walk(subType, sub, path, at + nameLength, depth + 1);
                // All levels share one buffer, so each one cuts the path back to the length it was
                // given before its caller goes on.
                path[length] = 0;
                if (code) return code;
            }
            return 0;
        }
        // The elements have one type in common, so it is walked once for the whole range. A lower
        // bound of 1 with 10 elements appears as "[1..10]", and the type behind the array is then
        // walked under that path.
        size_t at = length;
        for (uint16_t d = 0; d < DimCount(type); ++d) {
            if (at + 23 > kPathBytes) return KEPERR_INVALIDDATA;
            const uint8_t* dim = Dimension(type, d);
            const uint32_t lower = KepEntryU32(dim);
            at += static_cast<size_t>(std::snprintf(path + at, kPathBytes - at, "%c%d..%d", d ? ',' : '[',
                                                    static_cast<int32_t>(lower),
                                                    static_cast<int32_t>(lower + KepEntryU32(dim + 4) - 1)));
        }
        path[at++] = ']';
        path[at] = 0;
        const uint8_t* element = TypeNamed(types_, type);
        const uint32_t code = element ? Walk(element, nullptr, path, at, depth + 1) : KEPERR_INVALIDDATA;
        path[length] = 0;
        return code;
    }

    // The item's listed attributes, as an object under its path.
    void Item(const uint8_t* item, const char* path) noexcept {
        bool open = false;
        ForEachAttribute(item, [&](const Attribute& a) {
            if (!Listed(a)) return true;
            // The object is opened by the first listed attribute, so members without a match leave
            // no empty entry.
            if (!open) {
                Root();
                w_->Key(path);
                w_->StartObject();
                open = true;
            }
            w_->KeyString(a.name, a.value);
            return true;
        });
        if (open) w_->EndObject();
    }

    void Root() noexcept {
        if (started_) return;
        w_->StartObject();
        started_ = true;
    }

    // Whole names of the "|"-separated list, case counting.
    bool Listed(const Attribute& a) const noexcept {
        // An empty list matches nothing. Comparing the length first keeps a listed "ab" from
        // matching an attribute "abc".
        for (const char* at = list_; *at;) {
            const char* bar = std::strchr(at, '|');
            const size_t n = bar ? static_cast<size_t>(bar - at) : std::strlen(at);
            if (n == a.nameLength && std::memcmp(at, a.name, n) == 0) return true;
            if (!bar) break;
            at = bar + 1;
        }
        return false;
    }

    IQxJsonSaxWriter* w_;
    const KepDatatypeIndex& types_;
    const char* list_;
    bool started_ = false;
    uint32_t visits_ = 0;
};

}  // namespace

uint32_t WriteAttributesJson(IQxJsonSaxWriter* writer, const KepDatatypeIndex& types, const uint8_t* entry,
                             const char* list) noexcept {
    if (!writer || !entry) return KEPERR_INVALIDPARM;
    // A missing list counts as an empty one: the call succeeds and writes null.
    AttributeExport e(writer, types, list ? list : "");
    return e.Run(entry);
}

// ---- levels ----

KepJsonLevels::KepJsonLevels(const KepDatatypeIndex* types, uint32_t embedded) noexcept
    : types_(types), capacity_(std::min<uint32_t>(std::max<uint32_t>(embedded, 2), 20)), levels_(embedded_) {
    // Level 0 is in use from the start, so levels_[depth_] is valid even before Set.
    levels_[0] = JsonLevel{};
}

KepJsonLevels::~KepJsonLevels() {
    if (levels_ != embedded_) MemFree(levels_);
}

void KepJsonLevels::Set(const uint8_t* type, uint8_t* data, uint32_t size) noexcept {
    // The whole target is one slot: it starts at 0, ends at size and is size bytes wide.
    levels_[depth_] = JsonLevel{type, data, 0, size, size, 0};
}

bool KepJsonLevels::Push() noexcept {
    if (depth_ >= KEP_JSON_MAX_DEPTH) return false;
    // An object in a value takes a slot like any other value: none past the end.
    const JsonLevel& parent = levels_[depth_];
    // A level with bytes whose position has reached its end has no slot left for a further object
    // or array.
    if (parent.base && parent.size && parent.at >= parent.end) return false;
    if (depth_ + 1 >= capacity_) {
        // The first growth moves away from the embedded array, which is never freed. References
        // into levels_ are no longer valid after this.
        const uint32_t grown = capacity_ * 3;
        auto* levels = static_cast<JsonLevel*>(MemAlloc(QxArrayBytes(grown, sizeof(JsonLevel))));
        if (!levels) return false;
        std::memcpy(levels, levels_, sizeof(JsonLevel) * (depth_ + 1));
        if (levels_ != embedded_) MemFree(levels_);
        levels_ = levels;
        capacity_ = grown;
    }
    levels_[++depth_] = JsonLevel{};
    return true;
}

const uint8_t* KepJsonLevels::Resolve(const uint8_t* type) const noexcept {
    // Follows alias names until an array, a structure, a pointer or a type that leads no further.
    // The bound stops aliases that name each other in a circle.
    for (int i = 0; type && types_ && i < kMaxNesting; ++i) {
        if (DimCount(type) || ItemCount(type) || IsIndirect(type)) return type;
        const uint8_t* named = TypeNamed(*types_, type);
        if (!named || named == type) return type;
        type = named;
    }
    return type;
}

bool KepJsonLevels::PushArray() noexcept {
    // Taken as a copy, because Push may move the levels to a new block.
    const JsonLevel parent = levels_[depth_];
    const uint8_t* type = Resolve(parent.type);
    if (!type || !types_ || (parent.size && parent.at >= parent.end)) return false;
    // An alias of an array starts at its first dimension.
    const uint16_t dimension = type == parent.type ? parent.dimension : 0;
    if (dimension >= DimCount(type)) return false;
    const uint32_t elements = KepEntryU32(Dimension(type, dimension) + 4);
    // Refused before Push, so there is nothing to undo, and the division below never meets 0.
    if (elements == 0 || !Push()) return false;
    const bool last = dimension + 1 == DimCount(type);
    // The new level starts where the parent stands and its slots are one element wide. For 2 by 3
    // elements of 2 bytes the outer level has slots of 6 and keeps the array type with dimension
    // 1. The next one has slots of 2 and the element type, with dimension back at 0.
    levels_[depth_] = JsonLevel{last ? TypeNamed(*types_, type) : type,
                                parent.base,
                                parent.at,
                                std::min(parent.end, parent.at + parent.size),
                                parent.size / elements,
                                static_cast<uint16_t>(last ? 0 : dimension + 1)};
    return true;
}

bool KepJsonLevels::Member(const char* name, size_t length) noexcept {
    if (depth_ == 0 || !types_) return false;
    // The object has a level of its own, and each key points that level at another member; the
    // structure itself is described by the level below.
    const JsonLevel& parent = levels_[depth_ - 1];
    const uint8_t* type = Resolve(parent.type);
    // Inside an array with dimensions still open there are no members to find.
    if (!type || (type == parent.type && parent.dimension)) return false;
    const KepDatatypeSlot* slot = types_->FindSlot(NameOf(type), NameLength(type));
    const uint8_t* item = slot ? KepDatatypeIndex::FindItem(*slot, name, length) : nullptr;
    if (!item) return false;
    const uint32_t offset = KepEntryU32(item + 20);
    if (FlagsOf(item) & KEP_TYPEFLAG_BITITEM) {
        // Offset in bits: the member is one bit of the byte that holds it,
        // which its neighbours share.
        const uint64_t at = parent.at + offset / 8;
        // The end is cut to the parent's slot as well as to the single byte. An offset of 11 gives
        // byte 1 with bit 3.
        const uint64_t end = std::min({parent.end, parent.at + parent.size, at + 1});
        levels_[depth_] =
            JsonLevel{TypeNamed(*types_, item), parent.base, at, end, 1, 0, static_cast<int8_t>(offset % 8)};
        return true;
    }
    const uint64_t at = parent.at + offset;
    // A member that reaches past its parent is not refused here. Its end is cut instead, and Room
    // turns the store down later.
    const uint64_t end = std::min({parent.end, parent.at + parent.size, at + SizeOf(item)});
    levels_[depth_] = JsonLevel{TypeNamed(*types_, item), parent.base, at, end, SizeOf(item), 0};
    return true;
}

bool KepJsonLevels::Pop() noexcept {
    if (depth_ == 0) return false;
    levels_[depth_] = JsonLevel{};
    --depth_;
    // The finished object or array was one slot of its parent, so the parent moves on to the next
    // one.
    levels_[depth_].at += levels_[depth_].size;
    return true;
}

bool KepJsonLevels::Room(uint64_t width) const noexcept {
    const JsonLevel& l = levels_[depth_];
    // at may lie past end for a member outside its parent, so this is tested before the
    // subtraction, which would wrap.
    return l.base && l.at <= l.end && width <= l.end - l.at;
}

KepJsonLevels::Store KepJsonLevels::Put(const void* value, uint32_t width) noexcept {
    JsonLevel& l = levels_[depth_];
    if (l.bit >= 0) {
        // Bit 0 of the value, as a write of the bit by handle takes it.
        if (width == 0 || !Room(1)) return Store::OutOfBounds;
        // Only the chosen bit changes. With bit 3 the mask is 8, and the other seven bits of the
        // byte keep their values.
        const auto mask = static_cast<uint8_t>(1u << l.bit);
        const bool set = (*static_cast<const uint8_t*>(value) & 1) != 0;
        l.base[l.at] = static_cast<uint8_t>(set ? l.base[l.at] | mask : l.base[l.at] & ~mask);
        l.at += l.size;
        return Store::Done;
    }
    if (!Room(width)) return Store::OutOfBounds;
    std::memcpy(l.base + l.at, value, width);
    // Moves by the slot and not by the bytes written, so the next array element is met even when
    // the value is narrower than its slot.
    l.at += l.size;
    return Store::Done;
}

KepJsonLevels::Store KepJsonLevels::Skip() noexcept {
    JsonLevel& l = levels_[depth_];
    // Asks for at least one byte, so a level of size 0 at its end is also out of bounds.
    if (!l.type || !Room(std::max<uint32_t>(l.size, 1))) return Store::OutOfBounds;
    l.at += l.size;
    return Store::Done;
}

// Nothing stored, the slot passed all the same: the next value goes to the
// next slot, and one too many finds none.
KepJsonLevels::Store KepJsonLevels::Pass() noexcept {
    JsonLevel& l = levels_[depth_];
    if (!l.base) return Store::Refused;  // a level without a place has no slots to count
    if (!Room(std::max<uint32_t>(l.size, 1))) return Store::OutOfBounds;
    l.at += l.size;
    return Store::Refused;
}

KepJsonLevels::Store KepJsonLevels::Nothing() noexcept { return Skip(); }

int64_t KepJsonLevels::TypeId() const noexcept {
    const uint8_t* t = levels_[depth_].type;
    // The wider result lets -1 stand apart from every 32-bit id.
    return t ? IdOf(t) : -1;  // no type takes nothing
}

bool KepJsonLevels::Indirect() const noexcept { return IsIndirect(levels_[depth_].type); }

KepJsonLevels::Store KepJsonLevels::Address(uint64_t v) noexcept {
    const uint32_t size = levels_[depth_].size;
    // A number too large for the address is not cut: 0x100000000 leaves 1 above a 4-byte slot and
    // is passed over. The size is tested first because shifting a 64-bit value by 64 is undefined.
    if (size == 0 || size > 8 || (size < 8 && (v >> (size * 8)) != 0)) return Pass();
    return Put(&v, size);
}

KepJsonLevels::Store KepJsonLevels::Integer(int64_t v) noexcept {
    if (Indirect()) return v < 0 ? Pass() : Address(static_cast<uint64_t>(v));
    // Signed and unsigned types of one width share a case, as their bytes are the same in two's
    // complement.
    switch (TypeId()) {
        case 2:
        case 18: return PutAs<uint16_t>(v);
        case 3:
        case 19: return PutAs<uint32_t>(v);
        case 4: return PutAs<float>(v);
        case 5: return PutAs<double>(v);
        case 16:
        case 17:
        case 33: return PutAs<uint8_t>(v);
        case 20:
        case 21: return PutAs<int64_t>(v);
        default: return Pass();
    }
}

KepJsonLevels::Store KepJsonLevels::Unsigned64(uint64_t v) noexcept {
    if (Indirect()) return Address(v);
    // Types narrower than 64 bits have no case here, so such a number is passed over and their
    // bytes stay as they were.
    switch (TypeId()) {
        case 4: return PutAs<float>(v);
        case 5: return PutAs<double>(v);
        // A signed 64-bit value above 2^32 arrives here too.
        case 20: return v <= static_cast<uint64_t>(INT64_MAX) ? PutAs<uint64_t>(v) : Pass();
        case 21: return PutAs<uint64_t>(v);
        default: return Pass();
    }
}

KepJsonLevels::Store KepJsonLevels::Real(double v) noexcept {
    if (Indirect()) return Pass();
    // Below this a double rounds to a finite float.
    constexpr double kFloatLimit = 0x1.ffffffp+127;
    switch (TypeId()) {
        // The limit lies half way between the largest float and 2^128, where rounding turns to
        // infinity. NaN fails the comparison and is passed over too.
        case 4: return std::fabs(v) < kFloatLimit ? PutAs<float>(v) : Pass();
        case 5: return PutAs<double>(v);
        // Integer types take no real number, not even one without a fraction.
        default: return Pass();
    }
}

KepJsonLevels::Store KepJsonLevels::Text(const char* text, size_t length) noexcept {
    JsonLevel& l = levels_[depth_];
    if (!l.type || Indirect()) return Pass();
    if (IdOf(l.type) == 30 && l.bit < 0) {
        // The text and its NUL, or nothing when it does not fit.
        if (length >= l.size) return Pass();
        if (!Room(length + 1)) return Store::OutOfBounds;
        std::memcpy(l.base + l.at, text, length);
        l.base[l.at + length] = 0;
        l.at += l.size;
        return Store::Done;
    }
    // Dates are tried before Base64, and a text with five date fields is not tried as Base64
    // afterwards.
    const DateText date = ScanDate(text);
    if (date.fields >= 5) {
        // Stored only as the date it names: one outside the type's range stores nothing.
        const TimeBase* base = TimeBaseOf(BaseCode(l.type));
        int64_t count = 0;
        // Refuses types that hold no date, slots narrower than the stored count, and dates that do
        // not exist or lie outside the base's range.
        if (!base || l.size < base->width || !ParseTime(date, *base, &count)) return Pass();
        if (base->width == 8) return Put(&count, 8);
        const auto seconds = static_cast<uint32_t>(count);
        return Put(&seconds, 4);
    }
    // The first call only measures. The decoded length must equal the slot exactly, so shorter or
    // longer data stores nothing.
    if (IsBase64(text, false) && Base64Decode(text, nullptr, 0, false) == l.size) {
        if (l.bit >= 0) {
            // Decoded into a separate byte, since writing straight to the slot would overwrite the
            // neighbouring bits.
            uint8_t byte = 0;
            Base64Decode(text, &byte, 1, false);
            return Put(&byte, 1);
        }
        if (!Room(l.size)) return Store::OutOfBounds;
        Base64Decode(text, l.base + l.at, l.size, false);
        l.at += l.size;
        return Store::Done;
    }
    return Pass();
}

// ---- reader ----

CKepJsonValueReader::CKepJsonValueReader(const KepDatatypeIndex& types, const uint8_t* type, void* target,
                                         uint32_t size) noexcept
    : levels_(&types, 20) {
    levels_.Set(type, static_cast<uint8_t*>(target), size);
}

bool CKepJsonValueReader::String(const char* text, rapidjson::SizeType length, bool) noexcept {
    return Value(levels_.Text(text, length));
}

// ---- server operations ----

uint32_t KepJsonResultToCode(HRESULT result) noexcept { return KepResultToCode(result); }

uint32_t KepValueToJsonWriter(const KepDatatypeIndex* types, IQxJsonSaxWriter* writer, const char* typeName,
                              uint32_t size, const void* data) noexcept {
    if (!writer) return KEPERR_INVALIDPARM;
    // Without an index every type counts as not found.
    const uint8_t* type = types ? types->Find(typeName) : nullptr;
    uint32_t code = 0;
    if (!type)
        code = KEPERR_NOTFOUND;
    else if (size != SizeOf(type))
        code = KEPERR_INVALIDWATCHSIZE;
    else if (!WriteValueJson(writer, *types, type, data, size, 0))
        code = KEPERR_INVALIDDATA;
    // After a failed lookup or a wrong size nothing has been written yet, so the document becomes
    // a plain null.
    if (code) writer->Null();
    return code;
}

uint32_t KepValueToJson(const KepDatatypeIndex* types, const char* typeName, uint32_t size, const void* data,
                        uint32_t* bufferSize, char* buffer) noexcept {
    if (!bufferSize) return KEPERR_INVALIDPARM;
    CJsonWriterHelper writer;
    const uint32_t code = KepValueToJsonWriter(types, &writer, typeName, size, data);
    // The buffer and its size are touched only after the value was written in full. Asking for the
    // size with a null buffer does the whole conversion, and so does the call that follows.
    return code ? code : KepJsonResultToCode(writer.GetJson(buffer, bufferSize));
}

uint32_t KepAttributesToJsonWriter(const KepDatatypeIndex* types, IQxJsonSaxWriter* writer, const char* typeName,
                                   const char* list) noexcept {
    if (!writer) return KEPERR_INVALIDPARM;
    const uint8_t* type = types ? types->Find(typeName) : nullptr;
    const uint32_t code = type ? WriteAttributesJson(writer, *types, type, list) : KEPERR_NOTFOUND;
    if (code) writer->Null();
    return code;
}

uint32_t KepAttributesToJson(const KepDatatypeIndex* types, const char* typeName, const char* list,
                             uint32_t* bufferSize, char* buffer) noexcept {
    if (!bufferSize) return KEPERR_INVALIDPARM;
    CJsonWriterHelper writer;
    const uint32_t code = KepAttributesToJsonWriter(types, &writer, typeName, list);
    // An error code is returned before the text is fetched, so the null written for it does not
    // reach the caller's buffer.
    return code ? code : KepJsonResultToCode(writer.GetJson(buffer, bufferSize));
}

uint32_t KepJsonToValue(const KepDatatypeIndex* types, char* text, const char* typeName, uint32_t size,
                        void* buffer) noexcept {
    if (!text || !buffer) return KEPERR_INVALIDPARM;
    const uint8_t* type = types ? types->Find(typeName) : nullptr;
    if (!type) return KEPERR_NOTFOUND;
    // The sizes must be equal, because the reader derives its slots from the type and its bounds
    // from size.
    if (size != SizeOf(type)) return KEPERR_INVALIDWATCHSIZE;
    // Parsed into a copy: a text that stops half way changes nothing.
    uint8_t small[32];
    uint8_t* copy = size <= sizeof small ? small : static_cast<uint8_t*>(MemAlloc(size));
    if (!copy) return KEPERR_NOMEMORY;
    // The copy starts with the current bytes, so members that the text does not name keep their
    // values when it is written back.
    std::memcpy(copy, buffer, size);
    CKepJsonValueReader reader(*types, type, copy, size);
    const uint32_t code = KepParseJson(text, reader);
    // The only write to the caller's buffer, made after the parse returned 0.
    if (code == 0) std::memcpy(buffer, copy, size);
    if (copy != small) MemFree(copy);
    return code;
}
