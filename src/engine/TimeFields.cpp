#include "engine/TimeFields.h"

namespace {
// Days since 1970-01-01 to year, month, day (proleptic Gregorian calendar).
void civilFromDays(int64_t z, int64_t &y, unsigned &m, unsigned &d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += (m <= 2);
}
} // namespace

bool FileTimeFields(uint64_t ticks, CivilTime *out)
{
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

CivilTime DosDateFields(uint16_t date)
{
    CivilTime t;
    t.year = 1980 + (date >> 9);
    t.month = (date >> 5) & 0x0F;
    t.day = date & 0x1F;
    return t;
}
