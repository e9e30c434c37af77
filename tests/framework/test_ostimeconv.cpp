/*
 * Checks conversions between Unix seconds, file times in 100-nanosecond steps from 1601, signed
 * nanoseconds from 2000, calendar fields and ISO text. Fixed dates pin down the epochs, the
 * rounding and the results for bad input. Seeded random values are then turned into calendar
 * fields or text and must come back unchanged. The functions with UnixNanoseconds in their names
 * count from 2000, not 1970, just like those with Ns2000. The tests share only constants and small
 * formatting helpers, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "framework/timeconv.h"

namespace {

constexpr int64_t kNs = 1000000000;

// ns counts from 2000 and may be negative. A refused format is reported here, in the helper, and
// does not stop the calling test.
std::string IsoFromNs(int64_t ns) {
    char buf[40];
    EXPECT_TRUE(FormatIsoDateTimeFromUnixNanoseconds(ns, buf, sizeof buf));
    return buf;
}

std::string IsoFromFileTime(uint64_t t) {
    char buf[40];
    EXPECT_TRUE(FormatIsoDateTimeFromFileTime(t, buf, sizeof buf));
    return buf;
}

}  // namespace

TEST(OsTimeConversion, EpochConversions) {
    // One second before 2000 gives 0 rather than -kNs: earlier Unix times are clamped to the
    // epoch.
    EXPECT_EQ(UnixToNs2000(946684799u), 0);
    EXPECT_EQ(UnixToNs2000(946684801u), kNs);
    EXPECT_EQ(UnixToFileTime(0), QX_FILETIME_1970);
    EXPECT_EQ(UnixToFileTime(946684800u), QX_FILETIME_2000);
    EXPECT_EQ(Ns2000ToUnix(0), 946684800u);
    EXPECT_EQ(Ns2000ToUnix(-1), 946684800u) << "towards zero";
    EXPECT_EQ(Ns2000ToUnix(-kNs), 946684799u);
    EXPECT_EQ(Ns2000ToFileTime(0), QX_FILETIME_2000);
    // -150 ns is one and a half steps of 100 ns. Division drops the half towards zero, giving -1
    // and not -2.
    EXPECT_EQ(Ns2000ToFileTime(-150), QX_FILETIME_2000 - 1);
    // Times before 1970 have no unsigned Unix value and become 0.
    EXPECT_EQ(FileTimeToUnix(QX_FILETIME_1970 - 1), 0u);
    // 25,000,000 steps are 2.5 seconds; the half is cut off.
    EXPECT_EQ(FileTimeToUnix(QX_FILETIME_1970 + 25000000), 2u);
    EXPECT_EQ(FileTimeToNs2000(QX_FILETIME_2000), 0);
    EXPECT_EQ(FileTimeToNs2000(QX_FILETIME_2000 - 1), -100);
    // File time 0 lies further before 2000 than a signed 64-bit count of nanoseconds can reach, so
    // the result wraps round to a positive number.
    EXPECT_EQ(FileTimeToNs2000(0), 5855585673709551616) << "2^64 - 12,591,158,400,000,000,000";
}

TEST(OsTimeConversion, CalendarRules) {
    // The day argument counts from 0, while the month counts from 1, so 0, 1 means 1 January.
    // Results run from 0 for Sunday to 6 for Saturday.
    EXPECT_EQ(DayOfWeek(0, 1, 2000), 6) << "1 January 2000 was a Saturday";
    EXPECT_EQ(DayOfWeek(0, 1, 1601), 1) << "1 January 1601 was a Monday";
    EXPECT_EQ(DayOfWeek(28, 2, 2024), 4) << "29 February 2024 was a Thursday";
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_TRUE(IsLeapYear(2024));
    EXPECT_FALSE(IsLeapYear(1900));
    EXPECT_FALSE(IsLeapYear(2023));
    EXPECT_EQ(DaysInYear(1900), 365);
    EXPECT_EQ(DaysInYear(2000), 366);
    const int days2023[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int m = 1; m <= 12; ++m) EXPECT_EQ(DaysInMonth(2023, m), days2023[m - 1]) << m;
    EXPECT_EQ(DaysInMonth(2024, 2), 29);
    EXPECT_EQ(DaysInMonth(2024, 13), 30) << "every other month number";
}

TEST(OsTimeConversion, FileTimeAndCalendar) {
    QxCalendar c{};
    FileTimeToCalendar(0, &c);
    EXPECT_EQ(c.year, 1601);
    EXPECT_EQ(c.month, 1);
    EXPECT_EQ(c.day, 1);
    EXPECT_EQ(c.dayOfWeek, 1);

    // The third field, the weekday, is deliberately 0 although the date is a Thursday. The 4 read
    // back below shows that the conversion ignores it and works the weekday out from the date.
    const QxCalendar leapDay{2024, 2, 0, 29, 12, 34, 56, 789};
    uint64_t t = CalendarToFileTime(&leapDay);
    FileTimeToCalendar(t, &c);
    EXPECT_EQ(c.year, 2024);
    EXPECT_EQ(c.month, 2);
    EXPECT_EQ(c.day, 29);
    EXPECT_EQ(c.dayOfWeek, 4);
    EXPECT_EQ(c.hour, 12);
    EXPECT_EQ(c.minute, 34);
    EXPECT_EQ(c.second, 56);
    EXPECT_EQ(c.milliseconds, 789);

    uint32_t low = 0, high = 0;
    CalendarToFileTime(&leapDay, &low, &high);
    EXPECT_EQ((static_cast<uint64_t>(high) << 32) | low, t);
    QxCalendar halves{};
    FileTimeToCalendar(low, high, &halves);
    EXPECT_EQ(halves.day, 29);

    // Whole milliseconds round-trip over four centuries either side of 2000.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 2000; ++i) {
        // 146097 days are 400 Gregorian years, so the range runs from 1601 to 2401. Calendar
        // fields stop at milliseconds, hence the multiplication by 10000: finer steps would be
        // lost on the way back.
        uint64_t ms = rng() % (QX_FILETIME_DAY / 10000 * 146097 * 2);
        uint64_t ft = ms * 10000;
        FileTimeToCalendar(ft, &c);
        ASSERT_EQ(CalendarToFileTime(&c), ft) << ft;
    }
}

TEST(OsTimeConversion, FormatIsoText) {
    char buf[40];
    // The size limit is fixed and not taken from the text: 23 bytes are refused although this text
    // and its NUL need only 20.
    EXPECT_FALSE(FormatIsoDateTimeFromUnixSeconds(0, buf, 23));
    ASSERT_TRUE(FormatIsoDateTimeFromUnixSeconds(0, buf, 24));
    EXPECT_STREQ(buf, "1970-01-01T00:00:00");

    // Trailing zeros of the fraction are dropped, and a zero fraction loses its point as well.
    EXPECT_EQ(IsoFromNs(500000000), "2000-01-01T00:00:00.5");
    EXPECT_EQ(IsoFromNs(0), "2000-01-01T00:00:00");
    EXPECT_EQ(IsoFromNs(86400 * kNs + 1), "2000-01-02T00:00:00.000000001");
    EXPECT_EQ(IsoFromNs(-1), "1999-12-31T23:59:59.999999999") << "before 2000 the fraction still counts up";
    EXPECT_FALSE(FormatIsoDateTimeFromUnixNanoseconds(0, buf, 31));

    // 1000 steps of 100 ns are 0.0001 seconds. File times carry at most seven decimals,
    // nanoseconds nine.
    EXPECT_EQ(IsoFromFileTime(QX_FILETIME_2000 + 1000), "2000-01-01T00:00:00.0001");
    EXPECT_EQ(IsoFromFileTime(QX_FILETIME_2000 + 9999999), "2000-01-01T00:00:00.9999999");
    EXPECT_FALSE(FormatIsoDateTimeFromFileTime(0, buf, 31));
    // The largest file time is in year 60056 and still fits the 32 bytes.
    ASSERT_TRUE(FormatIsoDateTimeFromFileTime(~0ull, buf, 32));
    EXPECT_EQ(std::string(buf).substr(0, 6), "60056-");
}

TEST(OsTimeConversion, ParseIsoText) {
    // Digits count by their place, so .05 is 50,000,000 ns and the leading zero matters.
    EXPECT_EQ(ParseIsoDateTimeToUnixNanoseconds("2000-01-01T00:00:00.05"), 50000000);
    EXPECT_EQ(ParseIsoDateTimeToUnixNanoseconds("2000-01-01T00:00:00"), 0);
    EXPECT_EQ(ParseIsoDateTimeToUnixNanoseconds("2000-01-01T00:00:01.abc"), kNs) << "no digit: no fraction";
    EXPECT_EQ(ParseIsoDateTimeToUnixNanoseconds("2000-01-01T00:00:00.123456789987654321"), 123456789)
        << "digits past nanoseconds are cut";
    EXPECT_EQ(ParseIsoDateTimeToUnixNanoseconds("2000-01-01T00:00:00.99999999999999999999999"), 999999999);
    // 123,456,789 ns become 1,234,567 file time steps; the last two digits are cut, not rounded.
    EXPECT_EQ(ParseIsoDateTimeToFileTime("2000-01-01T00:00:00.123456789"), QX_FILETIME_2000 + 1234567);
    EXPECT_EQ(ParseIsoDateTimeToFileTime("1601-01-01T00:00:00.0000001"), 1u);

    // 0 is the right answer here and also the result for unreadable text below, so a caller that
    // must tell them apart needs IsIsoDateTime.
    EXPECT_EQ(ParseIsoDateTimeToUnixSeconds("1970-01-01T00:00:00"), 0u);
    EXPECT_EQ(ParseIsoDateTimeToUnixSeconds("2001-09-09T01:46:40"), 1000000000u);
    EXPECT_EQ(ParseIsoDateTimeToUnixSeconds("2001-09-09T01:46"), 1000000000u - 40) << "a missing second is 0";
    EXPECT_EQ(ParseIsoDateTimeToUnixSeconds("2001-09-09"), 0u) << "only the date";
    EXPECT_EQ(ParseIsoDateTimeToUnixSeconds("2001-09-09T01"), 0u);
    EXPECT_EQ(ParseIsoDateTimeToUnixSeconds(nullptr), 0u);
    EXPECT_EQ(ParseIsoDateTimeToUnixSeconds("99999999999-01-01T00:00:00"), 0u) << "a field beyond int";

    // Single-digit fields and a missing second are accepted, but the T between date and time is
    // required.
    EXPECT_TRUE(IsIsoDateTime("2024-2-29T1:2"));
    EXPECT_FALSE(IsIsoDateTime("2024-02-29 01:02:03"));
    EXPECT_FALSE(IsIsoDateTime(""));
}

TEST(OsTimeConversion, ParseReadsItsOwnOutput) {
    std::mt19937_64 rng(2024);
    // System nanoseconds from about 1710 to 2290.
    for (int i = 0; i < 10000; ++i) {
        int64_t ns = static_cast<int64_t>(rng());
        // The division brings these values to within about 107 days of 2000, on both sides of the
        // epoch.
        if (i % 3 == 0) ns /= 1000;  // many whole microseconds
        std::string text = IsoFromNs(ns);
        ASSERT_EQ(ParseIsoDateTimeToUnixNanoseconds(text.c_str()), ns) << text;
    }
    for (int i = 0; i < 10000; ++i) {
        // Twenty times the 399 years from 1601 to 2000 ends near the year 9581, so the years keep
        // four digits.
        uint64_t t = rng() % (QX_FILETIME_2000 * 20);
        std::string text = IsoFromFileTime(t);
        ASSERT_EQ(ParseIsoDateTimeToFileTime(text.c_str()), t) << text;
    }
    for (int i = 0; i < 1000; ++i) {
        uint32_t s = static_cast<uint32_t>(rng());
        char buf[24];
        ASSERT_TRUE(FormatIsoDateTimeFromUnixSeconds(s, buf, sizeof buf));
        ASSERT_EQ(ParseIsoDateTimeToUnixSeconds(buf), s) << buf;
    }
}

TEST(OsTimeConversion, TimeOfDayAndWeekdayOfTimestamps) {
    constexpr uint64_t kHour = 3600 * static_cast<uint64_t>(kNs);
    static_assert(QX_NS_PER_DAY == 24 * kHour);
    const uint64_t monday = 757382400000000000ull;  // 2024-01-01 00:00
    // 757,382,400 seconds / 86,400 = 8766 days. Day 0 was a Saturday, 6, and (6 + 8766) % 7 = 1, a
    // Monday.
    EXPECT_EQ(Ns2000DayNumber(monday), 8766u);
    EXPECT_EQ(Ns2000Weekday(monday), 1u);
    EXPECT_EQ(Ns2000TimeOfDay(monday), 0u);
    EXPECT_EQ(ParseIsoDateTimeToUnixNanoseconds("2024-01-01T00:00:00"), static_cast<int64_t>(monday));
    const uint64_t friday = 757785600000000000ull;  // 2024-01-05 16:00
    EXPECT_EQ(Ns2000TimeOfDay(friday), 57600000000000u);
    EXPECT_EQ(Ns2000Weekday(friday), 5u);
    EXPECT_EQ(Ns2000Weekday(0), 6u) << "2000-01-01 was a Saturday";
    // One nanosecond before midnight belongs to the previous day: the last instant of Sunday,
    // weekday 0.
    EXPECT_EQ(Ns2000TimeOfDay(monday - 1), QX_NS_PER_DAY - 1);
    EXPECT_EQ(Ns2000Weekday(monday - 1), 0u);
    // Agrees with the calendar over a few years of days.
    for (uint64_t day = 0; day < 3000; day += 7 * 13 + 1) {
        QxCalendar c{};
        FileTimeToCalendar(QX_FILETIME_2000 + day * QX_FILETIME_DAY, &c);
        // Five hours into the day, the weekday must still be that of its midnight.
        EXPECT_EQ(Ns2000Weekday(day * QX_NS_PER_DAY + 5 * kHour), c.dayOfWeek) << day;
    }
}
