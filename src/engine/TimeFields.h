// Calendar fields of the two kinds of record time.
#pragma once
#include <ctime>
#include <cstdint>

struct CivilTime {
    int64_t year = 0;
    unsigned month = 0;   // 1..12
    unsigned day = 0;     // 1..31
    unsigned secondOfDay = 0;
};

// A FILETIME (100 ns ticks since 1601-01-01, no time-zone change). False for ticks above
// 0x7FFFFFFFFFFFFFFF, which no calendar date stands for.
bool FileTimeFields(uint64_t ticks, CivilTime *out);
// The fields of a DOS date and time (not checked): year 1980 + date bits 9-15, month bits 5-8,
// day bits 0-4; hour time bits 11-15, minute bits 5-10, second bits 0-4 in steps of two. exFAT
// adds 10 ms steps (0..199) past the second and a UTC offset.
struct DosTime {
    unsigned year = 1980;
    unsigned month = 0;
    unsigned day = 0;
    unsigned hour = 0;
    unsigned minute = 0;
    unsigned second = 0;
    unsigned tenMs = 0;
    bool hasUtcOffset = false;
    int utcOffsetMinutes = 0;   // seven bits, signed, in steps of 15 minutes
};
DosTime DosTimeFields(uint16_t date, uint16_t time);
// The DOS date and time words of a calendar time, as DosTimeFields reads them (years 1980 to
// 2107, seconds in steps of 2).
uint16_t DosDateWord(int year, int month, int day);
uint16_t DosTimeWord(int hour, int minute, int second);
// An exFAT time as its records keep it: low = date, 10 ms (bits 16-23) and UTC offset byte
// (bits 24-31, bit 7 set when the offset is valid); high = time.
DosTime ExFatTimeFields(uint32_t low, uint32_t high);
// A DOS date word's year, month and day (secondOfDay 0).
CivilTime DosDateFields(uint16_t date);
// A DOS time as a calendar time: the date's fields with the time's second of the day.
CivilTime DosCivilTime(const DosTime &t);
// A DOS time's fields in a std::tm (not checked; tm_isdst -1, for mktime to decide).
std::tm DosTm(const DosTime &t);
// An exFAT time with a valid UTC offset in UTC, its 10 ms steps' whole seconds added; false when
// the offset is not valid.
bool ExFatUtcFields(const DosTime &t, CivilTime *out);
// An exFAT time as stored (its zone unknown), its 10 ms steps' whole seconds added.
CivilTime ExFatStoredFields(const DosTime &t);
