/*
 * Tests two parts of carved NTFS record handling. NtfsCopiesThatGo picks, among copies of one
 * record number on one volume, those to drop. CarvedRecordIndex::Seal orders added copies by
 * number, then sector. The copy cases supply each copy's volume start and an "elsewhere" flag
 * through callbacks. The index cases add copies in several orders and compare the sealed list with
 * a plain sort.
 */
#include "engine/ntfs/NtfsRecordCopies.h"
#include "engine/ntfs/NtfsRuns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// One carved copy as the cases write it; volume indexes starts, and ranked false marks a copy that
// takes no part in ranking.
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
    // As the cases show: higher sequence wins, then higher update sequence number, then the lower
    // sector; a copy flagged elsewhere goes even when best; an unranked copy never goes and never
    // outranks.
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
        // Maps a sector back to its copy's volume start; a sector no copy has is reported as a
        // test error.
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
        // The sectors that go must match exactly, in the order each case lists them.
        EXPECT_EQ(NtfsCopiesThatGo(copies, volumeStart, elsewhere), c.gone);
    }
}

} // namespace

// Sealing sorts the copies by number, then sector, however the scan added them: in order, as
// the MFTs of a few volumes one after another, or scattered.
TEST(CarvedRecordIndexTest, SealSortsByNumberThenSector)
{
    struct SealCase {
        const char *what;
        size_t runs;   // runs of ascending numbers, each at higher sectors than the one before
        bool scattered;
    };
    const SealCase cases[] = {
        {"one MFT", 1, false}, {"two MFTs", 2, false}, {"five MFTs", 5, false},
        {"more MFTs than are merged", 200, false}, {"scattered", 1, true},
    };
    for (const SealCase &c : cases) {
        CarvedRecordIndex index;
        index.Clear("disk");
        std::vector<NtfsRecordCopy> added;
        uint64_t sector = 100;
        uint32_t seed = 7;
        // Run r steps numbers by 1, 2 or 3 and keeps raising the sector, so each run is sorted but
        // several runs together are not.
        for (size_t r = 0; r < c.runs; ++r)
            for (uint32_t n = 0; n < 300; n += 1 + uint32_t(r % 3)) {
                seed = seed * 1103515245u + 12345u;
                // Scattered numbers come from a linear congruential step, reduced to 0 to 499.
                const uint32_t number = c.scattered ? (seed >> 8) % 500 : n;
                added.push_back(NtfsRecordCopy{number, uint16_t(r), 0, sector, 1});
                sector += 2;
            }
        for (const NtfsRecordCopy &x : added)
            index.Add(x);
        index.Seal();
        std::sort(added.begin(), added.end(), [](const NtfsRecordCopy &x, const NtfsRecordCopy &y) {
            return x.number != y.number ? x.number < y.number : x.sector < y.sector;
        });
        ASSERT_EQ(index.Records().size(), added.size()) << c.what;
        for (size_t i = 0; i < added.size(); ++i) {
            EXPECT_EQ(index.Records()[i].number, added[i].number) << c.what << " " << i;
            EXPECT_EQ(uint64_t(index.Records()[i].sector), uint64_t(added[i].sector)) << c.what << " " << i;
        }
        // The sectors for number 12 on "disk" are empty exactly when no added copy has number 12.
        const std::vector<uint64_t> twelve = index.Sectors("disk", 12, 0);
        EXPECT_EQ(twelve.empty(), std::none_of(added.begin(), added.end(), [](const NtfsRecordCopy &x) {
                      return x.number == 12;
                  })) << c.what;
    }
}
