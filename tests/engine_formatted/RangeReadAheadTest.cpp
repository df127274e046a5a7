// The blocks of a pass read ahead on a helper: the bytes of reading each block on the scan's
// own thread, a short last block with zeros after it, and a block the helper could not read
// read again by the scan's thread (its questions, its tally).
#include "diskio/SectorReader.h"
#include "engine/RangeReadAhead.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "support/TestSupport.h"

#include <cstring>
#include <vector>

namespace {

class RangeReadAheadTest : public StateTest {
protected:
    void TearDown() override
    {
        SetSectorIoFaultForTesting({});
        StateTest::TearDown();
    }
    // An image of sectors whose bytes name their sector.
    QString MakeImage(uint32_t sectors)
    {
        QByteArray bytes(int(sectors) * 512, 0);
        for (uint32_t s = 0; s < sectors; ++s)
            for (int i = 0; i < 512; ++i)
                bytes[int(s) * 512 + i] = char((s * 7 + uint32_t(i)) & 0xFF);
        image_ = bytes;
        return WriteTemp(QStringLiteral("blocks.img"), bytes);
    }
    QByteArray image_;
};

TEST_F(RangeReadAheadTest, BlocksAreTheBytesOfTheRangeInOrder)
{
    UseWholeImageAsDisk(MakeImage(64 * 5 + 9), QString());
    struct Case {
        uint64_t first, end, block;
    };
    for (const Case c : {Case{3, 64 * 5 + 9, 64}, Case{0, 64 * 5 + 9, 64 * 5 + 9}, Case{10, 11, 64}, Case{7, 7, 64}}) {
        SCOPED_TRACE(c.first * 1000 + c.end);
        RangeReadAhead blocks(c.first, c.end, c.block, 512);
        ASSERT_TRUE(blocks.Usable());
        uint64_t expect = c.first, sector = 0;
        uint32_t count = 0;
        const uint8_t *data = nullptr;
        while (blocks.Next(sector, count, data)) {
            ASSERT_EQ(sector, expect);
            ASSERT_EQ(count, std::min<uint64_t>(c.block, c.end - sector));
            ASSERT_EQ(std::memcmp(data, image_.constData() + sector * 512, size_t(count) * 512), 0);
            // A short block has zeros after its sectors.
            const std::vector<uint8_t> zeros(size_t(c.block - count) * 512, 0);
            ASSERT_EQ(std::memcmp(data + size_t(count) * 512, zeros.data(), zeros.size()), 0);
            expect += count;
        }
        EXPECT_EQ(expect, std::max(c.first, c.end));
        EXPECT_FALSE(blocks.Next(sector, count, data));
    }
}

TEST_F(RangeReadAheadTest, ABlockTheHelperCannotReadIsReadAgainByTheCaller)
{
    UseWholeImageAsDisk(MakeImage(64 * 4), QString());
    // Sector 150 of block 2 cannot be read.
    SetSectorIoFaultForTesting([](const QString &, uint64_t offset, size_t length, bool write) {
        return !write && offset < 151 * 512 && offset + length > 150 * 512;
    });
    int questions = 0;
    UiHooks().badSectorQuestion = [&questions] {
        ++questions;
        return 1;  // Skip
    };
    // What the caller's own read of that block gives.
    std::vector<uint8_t> own(64 * 512, 0);
    EXPECT_EQ(ReadSourceSectors(128, 64, own.data()), 0);
    ASSERT_GE(questions, 1);
    questions = 0;
    const uint64_t unreadBefore = UnreadSectorTally();
    RangeReadAhead blocks(0, 64 * 4, 64, 512);
    ASSERT_TRUE(blocks.Usable());
    uint64_t sector = 0;
    uint32_t count = 0;
    const uint8_t *data = nullptr;
    int taken = 0;
    while (blocks.Next(sector, count, data)) {
        ++taken;
        ASSERT_EQ(count, 64u);
        if (sector == 128)
            EXPECT_EQ(std::memcmp(data, own.data(), own.size()), 0);
        else
            EXPECT_EQ(std::memcmp(data, image_.constData() + sector * 512, size_t(count) * 512), 0) << sector;
    }
    EXPECT_EQ(taken, 4);
    // Counted, and asked, on the caller's thread.
    EXPECT_GE(UnreadSectorTally() - unreadBefore, 1u);
    EXPECT_GE(questions, 1);
}

} // namespace
