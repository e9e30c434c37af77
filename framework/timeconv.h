// Conversions between the system's time bases and ISO-8601 date-time text.
//   Unix seconds: u32 seconds since 1970-01-01.
//   System nanoseconds: i64 nanoseconds since 2000-01-01 (the timestamps' base).
//   File time: u64 100-ns ticks since 1601-01-01.
// No time zone is read or written.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t QX_UNIX_TO_2000_S = 946684800u;
constexpr uint64_t QX_1601_TO_1970_S = 11644473600ull;
constexpr uint64_t QX_FILETIME_1970 = 116444736000000000ull;
constexpr uint64_t QX_FILETIME_2000 = 125911584000000000ull;  // 145,731 days
constexpr uint64_t QX_FILETIME_DAY = 864000000000ull;
constexpr uint64_t QX_NS_PER_DAY = 86400000000000ull;

// Calendar parts of a u64 timestamp in ns since 2000-01-01 00:00 (a
// Saturday), without time zone.
constexpr uint64_t Ns2000TimeOfDay(uint64_t t) noexcept { return t % QX_NS_PER_DAY; }
constexpr uint64_t Ns2000DayNumber(uint64_t t) noexcept { return t / QX_NS_PER_DAY; }
// 0 Sunday .. 6 Saturday.
constexpr uint32_t Ns2000Weekday(uint64_t t) noexcept {
    return static_cast<uint32_t>((Ns2000DayNumber(t) + 6) % 7);
}

// Calendar record (u16 fields in this order).
struct QxCalendar {
    uint16_t year;
    uint16_t month;      // 1-12
    uint16_t dayOfWeek;  // 0 Sunday .. 6 Saturday
    uint16_t day;        // 1-31
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
};
static_assert(sizeof(QxCalendar) == 16);

int64_t UnixToNs2000(uint32_t seconds) noexcept;  // 0 before 2000
uint64_t UnixToFileTime(uint32_t seconds) noexcept;
uint32_t Ns2000ToUnix(int64_t ns) noexcept;        // towards zero
uint64_t Ns2000ToFileTime(int64_t ns) noexcept;    // towards zero
uint32_t FileTimeToUnix(uint64_t t) noexcept;      // 0 before 1970
int64_t FileTimeToNs2000(uint64_t t) noexcept;     // modulo 2^64

void FileTimeToCalendar(uint64_t t, QxCalendar* out) noexcept;
void FileTimeToCalendar(uint32_t low, uint32_t high, QxCalendar* out) noexcept;
// Fields are not checked; the day of week is ignored.
uint64_t CalendarToFileTime(const QxCalendar* calendar) noexcept;
void CalendarToFileTime(const QxCalendar* calendar, uint32_t* low, uint32_t* high) noexcept;

// dayIndex counts from 0; answers 0 Sunday .. 6 Saturday.
int DayOfWeek(int dayIndex, int month, int year) noexcept;
int DaysInMonth(int year, int month) noexcept;
int DaysInYear(int year) noexcept;
bool IsLeapYear(int year) noexcept;

// "YYYY-MM-DDThh:mm:ss", then for the two finer bases "." and the fraction
// without trailing zeros (nothing for whole seconds). false when size is below
// 24 (seconds) or 32 (the others).
bool FormatIsoDateTimeFromUnixSeconds(uint32_t seconds, char* buffer, size_t size) noexcept;
bool FormatIsoDateTimeFromUnixNanoseconds(int64_t ns2000, char* buffer, size_t size) noexcept;
bool FormatIsoDateTimeFromFileTime(uint64_t t, char* buffer, size_t size) noexcept;

// "Y-M-DTh:m[:s[.fraction]]"; 0 when fewer than the five fields up to the
// minute are read. Fraction digits beyond the base's resolution are cut.
uint32_t ParseIsoDateTimeToUnixSeconds(const char* text) noexcept;
int64_t ParseIsoDateTimeToUnixNanoseconds(const char* text) noexcept;
uint64_t ParseIsoDateTimeToFileTime(const char* text) noexcept;
bool IsIsoDateTime(const char* text) noexcept;
