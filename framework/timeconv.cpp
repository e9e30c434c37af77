/*
 * Converts between Unix seconds, nanoseconds since 2000, file times and calendar fields, and
 * writes and reads ISO date-time text. File time is the hub: formatters turn their input into one
 * and split it with FileTimeToCalendar, while parsers fill a QxCalendar through ParseIso and join
 * it with CalendarToFileTime. Fractions of a second travel beside the calendar and are appended or
 * added last. Times before 2000 rely on unsigned arithmetic that wraps and comes out right after
 * the final addition.
 */
#include "framework/timeconv.h"

#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint64_t kTicksPerSecond = 10000000ull;
constexpr int64_t kNsPerSecond = 1000000000ll;
// Too large for int64_t, so the subtraction in FileTimeToNs2000 has to be unsigned.
constexpr uint64_t kNs1601To2000 = 12591158400000000000ull;
constexpr uint64_t kDaysTo2000 = 145731;
constexpr uint64_t kDaysPer400Years = 146097;

// "%04d-%02d-%02dT%02d:%02d:%02d" of a file time.
bool FormatFileTimeSeconds(uint64_t t, char* buffer, size_t size) {
    QxCalendar c;
    FileTimeToCalendar(t, &c);
    int n = std::snprintf(buffer, size, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute,
                          c.second);
    // snprintf answers the length it needed, so n >= size means the text was cut.
    return n > 0 && static_cast<size_t>(n) < size;
}

// "." and the digits of r (below one), without trailing zeros; nothing for 0.
bool AppendFraction(uint32_t r, uint32_t one, char* buffer, size_t size) {
    if (r == 0) return true;
    char digits[16];
    // Adding one puts a 1 in front and so keeps the leading zeros. For r = 250000 and one =
    // 10000000 this prints "10250000"; the 1 becomes "." and the zeros at the end go, leaving
    // ".025".
    std::snprintf(digits, sizeof digits, "%u", r + one);
    digits[0] = '.';
    size_t n = std::strlen(digits);
    while (n > 1 && digits[n - 1] == '0') digits[--n] = 0;
    size_t used = std::strlen(buffer);
    // On failure the whole seconds already in buffer stay as they are.
    if (used + n >= size) return false;
    std::memcpy(buffer + used, digits, n + 1);
    return true;
}

// sscanf's "%d": optional white space and sign, then digits. False when no
// digit follows or the value leaves the range of int.
bool ScanInt(const char*& p, int* out) {
    // Works on a copy, so p and the output value change only on success.
    const char* q = p;
    while (*q == ' ' || (*q >= '\t' && *q <= '\r')) ++q;
    bool negative = false;
    if (*q == '+' || *q == '-') negative = *q++ == '-';
    if (*q < '0' || *q > '9') return false;
    long long v = 0;
    while (*q >= '0' && *q <= '9') {
        v = v * 10 + (*q++ - '0');
        // Checked at each digit so that v cannot overflow. The one extra lets -2147483648 through;
        // a positive 2147483648 is refused below.
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    *out = static_cast<int>(v);
    p = q;
    return true;
}

struct ParsedIso {
    int fields = 0;  // date and time fields read, up to 6
    QxCalendar calendar{};
    uint32_t fraction = 0;  // the fraction's digits cut to `digits`, scaled to 10^digits
};

// "%d-%d-%dT%d:%d:%d.%s" with the fraction cut to `digits` digits.
ParsedIso ParseIso(const char* text, int digits) {
    ParsedIso r;
    if (!text) return r;
    static const char kSeparators[] = "--T::";
    int v[6] = {};
    const char* p = text;
    // Stops at the first missing separator or number; later fields stay 0. The separator is
    // consumed before ScanInt, which would otherwise take the "-" of a date for a sign.
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (*p != kSeparators[i - 1]) break;
            ++p;
        }
        if (!ScanInt(p, &v[i])) break;
        r.fields = i + 1;
    }
    QxCalendar& c = r.calendar;
    c.year = static_cast<uint16_t>(v[0]);
    c.month = static_cast<uint16_t>(v[1]);
    c.day = static_cast<uint16_t>(v[2]);
    c.hour = static_cast<uint16_t>(v[3]);
    c.minute = static_cast<uint16_t>(v[4]);
    c.second = static_cast<uint16_t>(r.fields >= 6 ? v[5] : 0);
    // c.milliseconds stays 0, so callers can add fraction without counting it twice.
    if (r.fields == 6 && *p == '.') {
        ++p;
        while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
        if (*p >= '0' && *p <= '9') {
            int k = 0;
            uint32_t value = 0;
            for (; k < digits && *p >= '0' && *p <= '9'; ++k, ++p) value = value * 10 + static_cast<uint32_t>(*p - '0');
            // Scales a short fraction up: ".025" with digits = 7 reads 25 and ends as 250000. With
            // digits = 0 neither loop runs and the value is 0.
            for (; k < digits; ++k) value *= 10;
            r.fraction = value;
        }
    }
    return r;
}

}  // namespace

int64_t UnixToNs2000(uint32_t seconds) noexcept {
    // The difference below is unsigned, so an earlier time would wrap to one far in the future.
    if (seconds < QX_UNIX_TO_2000_S) return 0;
    return static_cast<int64_t>(seconds - QX_UNIX_TO_2000_S) * kNsPerSecond;
}

// The 64-bit constant makes the sum 64 bits wide, so no value of seconds overflows.
uint64_t UnixToFileTime(uint32_t seconds) noexcept { return (seconds + QX_1601_TO_1970_S) * kTicksPerSecond; }

uint32_t Ns2000ToUnix(int64_t ns) noexcept {
    return static_cast<uint32_t>(ns / kNsPerSecond + QX_UNIX_TO_2000_S);
}

// A negative quotient wraps, and the addition brings it back: -100 ns gives QX_FILETIME_2000 - 1.
uint64_t Ns2000ToFileTime(int64_t ns) noexcept { return static_cast<uint64_t>(ns / 100) + QX_FILETIME_2000; }

uint32_t FileTimeToUnix(uint64_t t) noexcept {
    // Keeps the unsigned subtraction from wrapping. Times too late for 32 bits lose their upper
    // bits in the cast.
    if (t < QX_FILETIME_1970) return 0;
    return static_cast<uint32_t>((t - QX_FILETIME_1970) / kTicksPerSecond);
}

// One tick before 2000 gives -100. The result is exact as long as the true distance fits int64_t,
// even if t * 100 wraps.
int64_t FileTimeToNs2000(uint64_t t) noexcept { return static_cast<int64_t>(t * 100 - kNs1601To2000); }

bool IsLeapYear(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInYear(int year) noexcept { return IsLeapYear(year) ? 366 : 365; }

int DaysInMonth(int year, int month) noexcept {
    switch (month) {
        case 1: case 3: case 5: case 7: case 8: case 10: case 12: return 31;
        case 2: return IsLeapYear(year) ? 29 : 28;
        default: return 30;
    }
}

// Zeller's congruence. January and February count as months 13 and 14 of the year before, which
// puts the leap day at the end. For 2000-01-01 the sum is 1 + 36 + 1999 + 499 - 19 + 4 = 2520, so
// h = 0, Saturday, and the last line turns it into 6.
int DayOfWeek(int dayIndex, int month, int year) noexcept {
    long long m = month, y = year;
    if (m < 3) {
        m += 12;
        y -= 1;
    }
    long long h = (dayIndex + 1LL + (13 * (m + 1)) / 5 + y + y / 4 - y / 100 + y / 400) % 7;
    return static_cast<int>(((h + 6) % 7 + 7) % 7);
}

void FileTimeToCalendar(uint64_t t, QxCalendar* out) noexcept {
    if (!out) return;
    uint64_t secondOfDay = (t / kTicksPerSecond) % 86400;
    out->hour = static_cast<uint16_t>(secondOfDay / 3600);
    out->minute = static_cast<uint16_t>(secondOfDay / 60 % 60);
    out->second = static_cast<uint16_t>(secondOfDay % 60);
    out->milliseconds = static_cast<uint16_t>(t % kTicksPerSecond / 10000);
    uint64_t days = t / QX_FILETIME_DAY;
    int year = 1601;
    // Later dates start from 2000 to shorten the year loop. 2000-01-01 itself still counts up from
    // 1601 and gives the same result.
    if (days >= kDaysTo2000 + 1) {
        year = 2000;
        days -= kDaysTo2000;
    }
    // Both starting years begin a 400-year cycle of the calendar.
    year += static_cast<int>(days / kDaysPer400Years) * 400;
    // Leaves less than one cycle, so the year loop runs at most 399 times.
    days %= kDaysPer400Years;
    while (days >= static_cast<uint64_t>(DaysInYear(year))) days -= static_cast<uint64_t>(DaysInYear(year++));
    // days is now the index within the year. For 2000-03-01 it is 60; taking off 31 and 29 leaves
    // 0 in month 3, hence the + 1 for the day.
    int month = 1;
    while (days >= static_cast<uint64_t>(DaysInMonth(year, month))) days -= static_cast<uint64_t>(DaysInMonth(year, month++));
    out->year = static_cast<uint16_t>(year);
    out->month = static_cast<uint16_t>(month);
    out->day = static_cast<uint16_t>(days + 1);
    out->dayOfWeek = static_cast<uint16_t>(DayOfWeek(static_cast<int>(days), month, year));
}

void FileTimeToCalendar(uint32_t low, uint32_t high, QxCalendar* out) noexcept {
    FileTimeToCalendar(static_cast<uint64_t>(high) << 32 | low, out);
}

// A day of 0 wraps to minus one day and lands on the day before the month starts.
uint64_t CalendarToFileTime(const QxCalendar* c) noexcept {
    if (!c) return 0;
    // Unsigned arithmetic: fields are not checked, out-of-range ones wrap.
    uint64_t ticks = ((((static_cast<uint64_t>(c->day) - 1) * 24 + c->hour) * 60 + c->minute) * 60 + c->second) * 1000;
    ticks = (ticks + c->milliseconds) * 10000;
    // Months past 12 are not refused; each one beyond December counts 30 days.
    for (int m = 1; m < c->month; ++m) ticks += static_cast<uint64_t>(DaysInMonth(c->year, m)) * QX_FILETIME_DAY;
    // Years before 1601 add nothing and so count as 1601.
    if (c->year <= 2000) {
        for (int y = 1601; y < c->year; ++y) ticks += static_cast<uint64_t>(DaysInYear(y)) * QX_FILETIME_DAY;
    } else {
        for (int y = 2000; y < c->year; ++y) ticks += static_cast<uint64_t>(DaysInYear(y)) * QX_FILETIME_DAY;
        ticks += QX_FILETIME_2000;
    }
    return ticks;
}

// Either output may be null. A null calendar stores 0 in both.
void CalendarToFileTime(const QxCalendar* calendar, uint32_t* low, uint32_t* high) noexcept {
    uint64_t t = CalendarToFileTime(calendar);
    if (low) *low = static_cast<uint32_t>(t);
    if (high) *high = static_cast<uint32_t>(t >> 32);
}

bool FormatIsoDateTimeFromUnixSeconds(uint32_t seconds, char* buffer, size_t size) noexcept {
    if (!buffer || size < 24) return false;
    return FormatFileTimeSeconds(UnixToFileTime(seconds), buffer, size);
}

// ns counts from 2000, as the constant added to t shows. For -1 the remainder becomes 999999999
// and the seconds -1, which prints 1999-12-31T23:59:59.999999999.
bool FormatIsoDateTimeFromUnixNanoseconds(int64_t ns, char* buffer, size_t size) noexcept {
    if (!buffer || size < 32) return false;
    // Whole seconds rounded down, so a time before 2000 keeps a positive fraction.
    int64_t seconds = ns / kNsPerSecond;
    int64_t r = ns % kNsPerSecond;
    if (r < 0) {
        r += kNsPerSecond;
        --seconds;
    }
    uint64_t t = static_cast<uint64_t>(seconds) * kTicksPerSecond + QX_FILETIME_2000;
    return FormatFileTimeSeconds(t, buffer, size) &&
           AppendFraction(static_cast<uint32_t>(r), static_cast<uint32_t>(kNsPerSecond), buffer, size);
}

bool FormatIsoDateTimeFromFileTime(uint64_t t, char* buffer, size_t size) noexcept {
    if (!buffer || size < 32) return false;
    return FormatFileTimeSeconds(t, buffer, size) &&
           AppendFraction(static_cast<uint32_t>(t % kTicksPerSecond), static_cast<uint32_t>(kTicksPerSecond), buffer,
                          size);
}

// Answers 0 for times before 1970 as well as for unreadable text.
uint32_t ParseIsoDateTimeToUnixSeconds(const char* text) noexcept {
    ParsedIso p = ParseIso(text, 0);
    if (p.fields < 5) return 0;
    return FileTimeToUnix(CalendarToFileTime(&p.calendar));
}

// The answer counts from 2000, so 2000-01-01T00:00 gives 0 like a failed read; IsIsoDateTime tells
// them apart. The fraction is added forwards before 2000 too, which matches the rounding down in
// the formatter.
int64_t ParseIsoDateTimeToUnixNanoseconds(const char* text) noexcept {
    ParsedIso p = ParseIso(text, 9);
    if (p.fields < 5) return 0;
    return static_cast<int64_t>(static_cast<uint64_t>(FileTimeToNs2000(CalendarToFileTime(&p.calendar))) + p.fraction);
}

uint64_t ParseIsoDateTimeToFileTime(const char* text) noexcept {
    // Seven digits are exactly one tick, so the fraction is added unscaled.
    ParsedIso p = ParseIso(text, 7);
    if (p.fields < 5) return 0;
    return CalendarToFileTime(&p.calendar) + p.fraction;
}

// Counts fields only: ranges are not checked, and text after the last field read is ignored.
bool IsIsoDateTime(const char* text) noexcept { return ParseIso(text, 0).fields >= 5; }
