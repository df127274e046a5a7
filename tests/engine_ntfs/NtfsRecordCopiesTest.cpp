#include "engine/ntfs/NtfsRecordCopies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

namespace {

struct Copy {
    uint64_t sector;
    uint32_t number;
    uint16_t sequence;
    uint16_t usn;
    uint32_t volume;
};

struct Case {
    const char *what;
    std::vector<Copy> copies;
    std::vector<uint64_t> elsewhere;   // sectors in the clusters of the volume's own copies
    std::vector<int> gone;             // indexes into copies
};

TEST(NtfsRecordCopiesTest, AllButTheBestCopyOfANumberOnAVolumeGo)
{
    // Volumes 0 and 1 start at sector 0, volume 2 at 1000: 0 and 1 are one volume.
    const std::vector<uint64_t> starts{0, 0, 1000};
    const Case cases[] = {
        {"one copy each", {{10, 64, 1, 1, 0}, {12, 65, 1, 1, 0}}, {}, {}},
        {"higher sequence holds", {{10, 64, 1, 9, 0}, {500, 64, 2, 1, 0}}, {}, {0}},
        {"then higher update sequence number", {{10, 64, 3, 4, 0}, {500, 64, 3, 5, 0}}, {}, {0}},
        {"then the lower sector", {{500, 64, 3, 5, 0}, {10, 64, 3, 5, 0}}, {}, {0}},
        {"other volume keeps its own", {{10, 64, 1, 1, 0}, {1010, 64, 2, 1, 2}}, {}, {}},
        {"equal starts are one volume", {{10, 64, 1, 1, 0}, {20, 64, 2, 1, 1}}, {}, {0}},
        {"a copy elsewhere goes, even the best", {{10, 64, 1, 1, 0}, {30, 64, 9, 9, 0}}, {30}, {1}},
        {"three copies: two go", {{10, 70, 1, 1, 0}, {20, 70, 5, 1, 0}, {30, 70, 2, 1, 0}, {40, 71, 1, 1, 0}}, {}, {0, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> ids(c.copies.size());
        std::deque<NtfsRecordCopy> copies;
        for (size_t i = 0; i < c.copies.size(); ++i) {
            const Copy &k = c.copies[i];
            copies.push_back(NtfsRecordCopy{k.sector, &ids[i], k.number, 1, 0, k.sequence, k.usn, k.volume});
        }
        auto elsewhere = [&](uint64_t sector) {
            return std::find(c.elsewhere.begin(), c.elsewhere.end(), sector) != c.elsewhere.end();
        };
        const std::vector<const void *> gone = NtfsCopiesThatGo(copies, starts, elsewhere);
        std::vector<const void *> expected;
        for (int i : c.gone)
            expected.push_back(&ids[size_t(i)]);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(gone, expected);
        EXPECT_EQ(copies.size(), c.copies.size());
    }
}

} // namespace
