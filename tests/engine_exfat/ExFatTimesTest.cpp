// exFAT record times as calendar times: UTC where the entry's offset is valid, else as stored;
// the 10 ms field's whole seconds counted either way, as the saved files get them.
#include "engine/FileSystemTable.h"
#include "engine/Records.h"
#include "engine/TimeFields.h"

#include <gtest/gtest.h>

TEST(ExFatTimes, CivilTimesCountTheTenMillisecondFieldWithOrWithoutAnOffset)
{
    struct Case {
        const char *what;
        int hour, minute, second;
        unsigned tenMs;
        uint8_t utcByte;  // bit 7: valid; low 7 bits: signed 15-minute steps east of UTC
        bool utc;
        unsigned day, secondOfDay;
    } cases[] = {
        {"offset +01:00", 10, 0, 0, 150, 0x84, true, 1, 9 * 3600 + 1},
        {"offset -00:30 across midnight", 23, 59, 58, 199, 0x80 | 0x7E, true, 2, 30 * 60 - 1},
        {"no offset", 10, 0, 0, 150, 0x00, false, 1, 10 * 3600 + 1},
        {"no offset, under a second", 10, 0, 0, 99, 0x00, false, 1, 10 * 3600},
        {"no offset, a field out of range", 10, 0, 0, 250, 0x00, false, 1, 10 * 3600},
    };
    for (const Case &c : cases) {
        RecordTime t;
        t.low = DosDateWord(2020, 1, 1) | uint32_t(c.tenMs) << 16 | uint32_t(c.utcByte) << 24;
        t.high = DosTimeWord(c.hour, c.minute, c.second);
        CivilTime out;
        bool utc = !c.utc;
        ASSERT_TRUE(FileSystemRowOf(FileSystemKind::ExFat).civilTime(t, &out, &utc)) << c.what;
        EXPECT_EQ(utc, c.utc) << c.what;
        EXPECT_EQ(out.year, 2020) << c.what;
        EXPECT_EQ(out.month, 1u) << c.what;
        EXPECT_EQ(out.day, c.day) << c.what;
        EXPECT_EQ(out.secondOfDay, c.secondOfDay) << c.what;
    }
}
