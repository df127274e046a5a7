/*
 * Converts FILETIME ticks, DOS date and time words, and exFAT timestamps into calendar fields.
 * civilFromDays and daysFromCivil map between days since 1970-01-01 and proleptic Gregorian dates
 * in 400-year eras of 146097 days. exFAT times can add their 10 ms seconds and subtract their UTC
 * offset through shiftedExFatFields.
 */
#include "engine/TimeFields.h"

namespace {
// Days since 1970-01-01 to year, month, day (proleptic Gregorian calendar).
void civilFromDays(int64_t z, int64_t &y, unsigned &m, unsigned &d)
{
    // Counts from 0000-03-01, 719468 days before 1970-01-01, so that the leap day falls at the end
    // of each counted year.
    z += 719468;
    // Rounds the era down for negative day counts.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March; m maps it back to 1 to 12, and January and February then belong
    // to the next year.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += (m <= 2);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}
} // namespace

bool FileTimeFields(uint64_t ticks, CivilTime *out)
{
    // Tick counts above the largest signed 64-bit value are rejected.
    if (ticks > 0x7FFFFFFFFFFFFFFFull)
        return false;
    const uint64_t seconds = ticks / 10000000u;
    CivilTime t;
    t.secondOfDay = unsigned(seconds % 86400u);
    // 1601-01-01 is 134,774 days before 1970-01-01.
    civilFromDays(int64_t(seconds / 86400u) - 134774, t.year, t.month, t.day);
    *out = t;
    return true;
}

DosTime DosTimeFields(uint16_t date, uint16_t time)
{
    DosTime t;
    // The date word holds the year since 1980 in bits 9 to 15, the month in bits 5 to 8 and the
    // day in bits 0 to 4. The time word holds hour, minute and 2-second steps.
    t.year = 1980 + (date >> 9);
    t.month = (date >> 5) & 0x0F;
    t.day = date & 0x1F;
    t.hour = time >> 11;
    t.minute = (time >> 5) & 0x3F;
    t.second = (time & 0x1F) * 2;
    return t;
}

uint16_t DosDateWord(int year, int month, int day)
{
    // The fields are packed without range checks.
    return uint16_t((year - 1980) << 9 | month << 5 | day);
}

uint16_t DosTimeWord(int hour, int minute, int second)
{
    return uint16_t(hour << 11 | minute << 5 | second / 2);
}

std::tm DosTm(const DosTime &t)
{
    std::tm tm{};
    tm.tm_year = int(t.year) - 1900;
    tm.tm_mon = int(t.month) - 1;
    tm.tm_mday = int(t.day);
    tm.tm_hour = int(t.hour);
    tm.tm_min = int(t.minute);
    tm.tm_sec = int(t.second);
    // -1 leaves daylight saving time for mktime to work out.
    tm.tm_isdst = -1;
    return tm;
}

DosTime ExFatTimeFields(uint32_t low, uint32_t high)
{
    DosTime t = DosTimeFields(uint16_t(low), uint16_t(high));
    t.tenMs = (low >> 16) & 0xFF;
    const uint8_t utc = uint8_t(low >> 24);
    t.hasUtcOffset = (utc & 0x80) != 0;
    // Bit 7 of the top byte marks a valid offset, and its low 7 bits are a signed count of
    // 15-minute steps. For example, 0xF8 gives 120 - 128 = -8, or -120 minutes.
    t.utcOffsetMinutes = ((utc & 0x40) ? int(utc & 0x7F) - 128 : int(utc & 0x7F)) * 15;
    return t;
}

CivilTime DosDateFields(uint16_t date)
{
    const DosTime d = DosTimeFields(date, 0);
    CivilTime t;
    t.year = d.year;
    t.month = d.month;
    t.day = d.day;
    return t;
}

CivilTime DosCivilTime(const DosTime &d)
{
    CivilTime t;
    t.year = d.year;
    t.month = d.month;
    t.day = d.day;
    t.secondOfDay = d.hour * 3600 + d.minute * 60 + d.second;
    return t;
}

namespace {
// The time's fields moved by its 10 ms steps' whole seconds and offsetMinutes west, carried
// into the date.
CivilTime shiftedExFatFields(const DosTime &d, int64_t offsetMinutes)
{
    const int64_t seconds = daysFromCivil(int64_t(d.year), d.month, d.day) * 86400 + int64_t(d.hour) * 3600
        + int64_t(d.minute) * 60 + d.second + (d.tenMs <= 199 ? d.tenMs / 100 : 0) - offsetMinutes * 60;
    // Floor division, so a time before the epoch still gets a secondOfDay between 0 and 86399.
    const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    CivilTime t;
    t.secondOfDay = unsigned(seconds - days * 86400);
    civilFromDays(days, t.year, t.month, t.day);
    return t;
}
}  // namespace

bool ExFatUtcFields(const DosTime &d, CivilTime *out)
{
    if (!d.hasUtcOffset || d.month < 1 || d.month > 12)
        return false;
    *out = shiftedExFatFields(d, d.utcOffsetMinutes);
    return true;
}

CivilTime ExFatStoredFields(const DosTime &d)
{
    // Without valid 10 ms steps of 100 to 199, the stored fields are used as they are. Otherwise
    // one second is added; for example, 12:00:58 with 150 becomes secondOfDay 43259.
    if (d.month < 1 || d.month > 12 || d.tenMs < 100 || d.tenMs > 199)
        return DosCivilTime(d);
    return shiftedExFatFields(d, 0);
}
