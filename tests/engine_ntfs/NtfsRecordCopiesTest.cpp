#include "engine/ntfs/NtfsRecordCopies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

struct Copy {
    uint64_t sector;
    uint32_t number;
    uint16_t sequence;
    uint16_t usn;
    uint32_t volume;
    bool ranked = true;
};

struct Case {
    const char *what;
    std::vector<Copy> copies;
    std::vector<uint64_t> elsewhere;   // sectors in the clusters of the volume's own copies
    std::vector<uint64_t> gone;        // sectors
};

TEST(NtfsRecordCopiesTest, AllButTheBestCopyOfANumberOnAVolumeGo)
{
    // Volumes 0 and 1 start at sector 0, volume 2 at 1000: 0 and 1 are one volume.
    const std::vector<uint64_t> starts{0, 0, 1000};
    const Case cases[] = {
        {"one copy each", {{10, 64, 1, 1, 0}, {12, 65, 1, 1, 0}}, {}, {}},
        {"higher sequence holds", {{10, 64, 1, 9, 0}, {500, 64, 2, 1, 0}}, {}, {10}},
        {"then higher update sequence number", {{10, 64, 3, 4, 0}, {500, 64, 3, 5, 0}}, {}, {10}},
        {"then the lower sector", {{10, 64, 3, 5, 0}, {500, 64, 3, 5, 0}}, {}, {500}},
        {"other volume keeps its own", {{10, 64, 1, 1, 0}, {1010, 64, 2, 1, 2}}, {}, {}},
        {"equal starts are one volume", {{10, 64, 1, 1, 0}, {20, 64, 2, 1, 1}}, {}, {10}},
        {"a copy elsewhere goes, even the best", {{10, 64, 1, 1, 0}, {30, 64, 9, 9, 0}}, {30}, {30}},
        {"three copies: two go", {{10, 70, 1, 1, 0}, {20, 70, 5, 1, 0}, {30, 70, 2, 1, 0}, {40, 71, 1, 1, 0}}, {}, {10, 30}},
        {"a record not ranked neither goes nor outranks",
         {{10, 64, 1, 1, 0}, {20, 64, 9, 9, 0, false}, {30, 64, 2, 2, 0, false}}, {30}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<NtfsRecordCopy> copies;
        for (const Copy &k : c.copies)
            copies.push_back(NtfsRecordCopy{k.number, k.sequence, k.usn, k.sector, k.ranked});
        auto volumeStart = [&](uint64_t sector) {
            for (const Copy &k : c.copies)
                if (k.sector == sector)
                    return starts[k.volume];
            ADD_FAILURE() << "no copy at " << sector;
            return uint64_t(0);
        };
        auto elsewhere = [&](uint64_t sector) {
            return std::find(c.elsewhere.begin(), c.elsewhere.end(), sector) != c.elsewhere.end();
        };
        EXPECT_EQ(NtfsCopiesThatGo(copies, volumeStart, elsewhere), c.gone);
    }
}

} // namespace
