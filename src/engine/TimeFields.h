// Calendar fields of the two kinds of record time.
#pragma once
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
// A DOS date word: year 1980 + bits 9-15, month bits 5-8, day bits 0-4 (not checked).
CivilTime DosDateFields(uint16_t date);
