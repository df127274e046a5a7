/*
 * Tests `SourceReadAhead`, which walks a sector range [first, end) in blocks of a given size,
 * optionally with helper threads reading ahead, and hands out each block through `Next`. The
 * fixture writes a 1000-sector file in which each sector's bytes are derived from its number, and
 * maps it as physical drive 0, so any misplaced, repeated or shifted block shows up in a byte
 * comparison. The tests check three things: that blocks come in order with the right sizes and
 * bytes for any number of helpers; that a failing sector leaves the same zeros and asks the same
 * number of questions with helpers as without; and that a reader dropped after its first block
 * still ends.
 */
#include "diskio/SourceReadAhead.h"
#include "diskio/SectorReader.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "support/TestSupport.h"

#include <QFile>
#include <atomic>
#include <cstring>

namespace {

// The device name that `SetDeviceOverride` maps to the test file in `SetUp`.
const char *kDrive0 = "\\\\.\\PhysicalDrive0";

// Sector lba holds its number, then bytes made from it.
QByteArray SectorBytes(uint64_t lba)
{
    QByteArray b(512, 0);
    for (int i = 0; i < 512; ++i)
        b[i] = char((lba * 131 + uint64_t(i) * 7) & 0xff);
    std::memcpy(b.data(), &lba, sizeof lba);
    return b;
}

// Concatenates sectors first to end-1; the result is empty when first >= end.
QByteArray Sectors(uint64_t first, uint64_t end)
{
    QByteArray all;
    for (uint64_t s = first; s < end; ++s)
        all += SectorBytes(s);
    return all;
}

struct Walk {
    QByteArray bytes;
    std::vector<std::pair<uint64_t, uint32_t>> blocks;
};

// Walks the whole range and records each block's start, its count, and count*512 bytes copied from
// `data`; the walk stops when `Next` returns false.
Walk WalkRange(uint64_t first, uint64_t end, uint32_t blockSectors, unsigned helpers)
{
    Walk w;
    SourceReadAhead reader(first, end, blockSectors, helpers);
    EXPECT_TRUE(reader.Usable());
    uint64_t lba = 0;
    uint32_t count = 0;
    const uint8_t *data = nullptr;
    while (reader.Next(lba, count, data)) {
        w.blocks.emplace_back(lba, count);
        w.bytes.append(reinterpret_cast<const char *>(data), qsizetype(count) * 512);
    }
    return w;
}

class SourceReadAheadTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        path_ = WriteTemp(QStringLiteral("disk.img"), Sectors(0, kSectors));
        SetDeviceOverride(kDrive0, path_);
        // Counts the questions; the counter is atomic because the reader may run threads of its
        // own.
        UiHooks().badSectorQuestion = [this] {
            ++asked_;
            return 1;  // Skip
        };
    }
    void TearDown() override
    {
        // Removes the read fault so that later tests read the file unharmed.
        SetSectorIoFaultForTesting(nullptr);
        StateTest::TearDown();
    }
    static constexpr uint64_t kSectors = 1000;
    QString path_;
    std::atomic<int> asked_{0};
};

TEST_F(SourceReadAheadTest, BlocksComeInOrderWithTheBytesOfThePlainReads)
{
    struct Case {
        uint64_t first, end;
        uint32_t block;
        unsigned helpers;
    };
    // The cases cover 0 to 3 helpers, an unaligned range (7..901 by 50, which is 894 sectors:
    // seventeen blocks of 50 and a last block of 44), a single sector, an empty range (10..10),
    // and blocks of one sector.
    const Case cases[] = {
        {0, kSectors, 64, 0}, {0, kSectors, 64, 1}, {0, kSectors, 64, 2}, {7, 901, 50, 2},
        {5, 6, 64, 2}, {10, 10, 64, 2}, {0, kSectors, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << ".." << c.end << " by " << c.block << ", " << c.helpers
                                        << " helpers");
        const Walk w = WalkRange(c.first, c.end, c.block, c.helpers);
        EXPECT_EQ(w.bytes, Sectors(c.first, c.end));
        uint64_t next = c.first;
        for (const auto &[lba, count] : w.blocks) {
            EXPECT_EQ(lba, next);
            // Every block is full except possibly the last: in 7..901 by 50, the block at 857 has
            // min(50, 901-857) = 44 sectors.
            EXPECT_EQ(count, uint32_t(std::min<uint64_t>(c.block, c.end - lba)));
            next = lba + count;
        }
        // An empty range yields no blocks, so `next` stays at `first`, which already equals `end`.
        EXPECT_EQ(next, c.end);
    }
}

// A block a helper cannot read is read again by the walking thread as a pass without helpers
// reads it: the question asked there once, the sectors that fail zeroed, the others kept.
TEST_F(SourceReadAheadTest, ABlockThatFailsIsReadAgainByTheWalkerAsAPlainPassReadsIt)
{
    const QString path = path_;
    // Only reads of the test file that overlap sector 300 (bytes 153600 to 154111) fail.
    SetSectorIoFaultForTesting([path](const QString &p, uint64_t off, size_t len, bool write) {
        return !write && p == path && off < 300 * 512 + 512 && 300 * 512 < off + len;
    });
    Walk plain;
    int plainAsked = 0;
    for (unsigned helpers : {0u, 2u}) {
        SCOPED_TRACE(testing::Message() << helpers << " helpers");
        asked_ = 0;
        // Clears a stored answer and cached sectors before each pass, so the pass with helpers
        // starts from the same state as the pass without.
        BadSectorChoice = 0;
        DropSectorCache();
        const uint64_t unreadBefore = UnreadSectorTally();
        const Walk w = WalkRange(0, kSectors, 128, helpers);
        EXPECT_GT(UnreadSectorTally(), unreadBefore);
        EXPECT_GE(asked_.load(), 1);
        QByteArray expected = Sectors(0, kSectors);
        // The 40-sector run of its block (256 on) holding sector 300 is what a plain read loses on Skip.
        EXPECT_EQ(w.bytes.mid(296 * 512, 40 * 512), QByteArray(40 * 512, 0));
        // Sector 300 lies in the block of 128 that starts at 256, within its third 40-sector run
        // (256, 296, 336), so sectors 296 to 335 become zeros and every other sector keeps its
        // bytes.
        expected.replace(296 * 512, 40 * 512, QByteArray(40 * 512, 0));
        EXPECT_EQ(w.bytes, expected);
        if (helpers == 0) {
            plain = w;
            plainAsked = asked_.load();
        } else {
            // The pass with helpers must match the plain pass both in bytes and in the number of
            // questions, so a helper's failure is never asked about a second time.
            EXPECT_EQ(w.bytes, plain.bytes);
            EXPECT_EQ(asked_.load(), plainAsked);
        }
    }
}

TEST_F(SourceReadAheadTest, AWalkLeftEarlyEnds)
{
    // Each reader takes one block and then goes out of scope while its helpers may still be
    // reading ahead; the test ends only if destroying the reader finishes.
    for (unsigned helpers : {1u, 2u, 4u}) {
        SourceReadAhead reader(0, kSectors, 16, helpers);
        uint64_t lba = 0;
        uint32_t count = 0;
        const uint8_t *data = nullptr;
        ASSERT_TRUE(reader.Next(lba, count, data));
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(data), 16 * 512), Sectors(0, 16));
    }
}

} // namespace
