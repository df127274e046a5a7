// Saving from crafted FAT volumes: a folder chain far deeper than any real volume holds.
#include "support/ExtractTestSupport.h"
#include "diskio/SectorReader.h"
#include "engine/Records.h"
#include "platform/SharedState.h"
#include "saving/SavingQuestions.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void Put16(QByteArray &b, qsizetype at, uint16_t v)
{
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}
void Put32(QByteArray &b, qsizetype at, uint32_t v)
{
    Put16(b, at, uint16_t(v));
    Put16(b, at + 2, uint16_t(v >> 16));
}

// A 32-byte short directory entry.
void PutEntry(QByteArray &b, qsizetype at, const char name11[11], uint8_t attributes, uint16_t cluster, uint32_t size)
{
    std::memcpy(b.data() + at, name11, 11);
    b[at + 11] = char(attributes);
    Put16(b, at + 22, 0x6000);            // 12:00
    Put16(b, at + 24, (44 << 9) | (3 << 5) | 14);   // 2024-03-14
    Put16(b, at + 26, cluster);
    Put32(b, at + 28, size);
}

struct ChainVolume {
    QString image;
    QByteArray text;   // what each level's file holds
};

// A FAT16 volume of mkfs.fat with one-sector clusters, its root and data area rewritten into a
// chain of folders "D" depth levels deep, each holding the file "F.TXT" (one cluster) and, but
// for the deepest, an empty folder "E" besides its child.
bool MakeFolderChain(const QString &image, int depth, ChainVolume &out)
{
    QFile::remove(image);
    {
        QFile f(image);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(qint64(32) << 20))
            return false;
    }
    if (!RunProgram(QStringLiteral("mkfs.fat"), {"-F", "16", "-s", "1", "-S", "512", "-n", "CHAIN", image}).Ok())
        return false;
    QByteArray v = ReadFileBytes(image);
    if (v.size() != (qint64(32) << 20))
        return false;
    auto u16 = [&](qsizetype at) { return uint16_t(uint8_t(v[at]) | uint8_t(v[at + 1]) << 8); };
    const uint32_t reserved = u16(0x0E), fats = uint8_t(v[0x10]), rootEntries = u16(0x11), fatSectors = u16(0x16);
    const uint32_t rootSector = reserved + fats * fatSectors;
    const uint32_t dataSector = rootSector + (rootEntries * 32 + 511) / 512;
    if (uint8_t(v[0x0D]) != 1 || dataSector + 3u * uint32_t(depth) + 2 > uint32_t(v.size() / 512))
        return false;
    out.image = image;
    out.text = QByteArrayLiteral("level file\n");
    const uint32_t fileSize = uint32_t(out.text.size());
    auto clusterAt = [&](uint32_t cluster) { return qsizetype(dataSector + cluster - 2) * 512; };
    auto setFat = [&](uint32_t cluster, uint16_t value) {
        for (uint32_t k = 0; k < fats; ++k)
            Put16(v, qsizetype(reserved + k * fatSectors) * 512 + qsizetype(cluster) * 2, value);
    };
    // Level k (from 1) is the folder at cluster k + 1; its file at cluster depth + k + 1.
    PutEntry(v, qsizetype(rootSector) * 512, "D          ", 0x10, 2, 0);
    for (uint32_t k = 1; k <= uint32_t(depth); ++k) {
        const uint32_t self = k + 1, parent = k == 1 ? 0 : k, file = uint32_t(depth) + k + 1;
        const qsizetype at = clusterAt(self);
        PutEntry(v, at, ".          ", 0x10, uint16_t(self), 0);
        PutEntry(v, at + 32, "..         ", 0x10, uint16_t(parent), 0);
        PutEntry(v, at + 64, "F       TXT", 0x20, uint16_t(file), fileSize);
        if (k < uint32_t(depth))
            PutEntry(v, at + 96, "D          ", 0x10, uint16_t(self + 1), 0);
        std::memcpy(v.data() + clusterAt(file), out.text.constData(), size_t(fileSize));
        setFat(self, 0xFFFF);
        setFat(file, 0xFFFF);
        if (k == uint32_t(depth))
            continue;
        const uint32_t side = 2 * uint32_t(depth) + k + 1;
        PutEntry(v, at + 128, "E          ", 0x10, uint16_t(side), 0);
        PutEntry(v, clusterAt(side), ".          ", 0x10, uint16_t(side), 0);
        PutEntry(v, clusterAt(side) + 32, "..         ", 0x10, uint16_t(self), 0);
        setFat(side, 0xFFFF);
    }
    return WriteFileBytes(image, v);
}

class CraftedSavingTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        BadSectorChoice = 3;
    }
    void TearDown() override
    {
        FreeFolderRecords();
        FreeFileRecords();
        StateTest::TearDown();
    }
};

// The results tree of a chain in tree order: the root, each "D" below the one before, then on
// the way back up the "E" of each level, the deepest first.
ResultsSelection ChainSelection()
{
    ResultsSelection s;
    s.Add(-1, QStringLiteral("This PC"), true, false, 0);
    uint32_t parentId = 0;
    int32_t parentIndex = 0;
    std::vector<std::pair<int32_t, const FolderRecord *>> sides;
    for (;;) {
        const FolderRecord *child = nullptr;
        for (FolderRecord *f = FirstFolderOfParent(parentId); f && f->ParentId() == parentId; f = f->Next()) {
            if (f->Id() == parentId)
                continue;
            if (f->name.Text() == QLatin1String("D"))
                child = f;
            else
                sides.emplace_back(parentIndex, f);
        }
        if (!child)
            break;
        parentIndex = s.Add(parentIndex, child->name.Text(), true, true, child->Id());
        parentId = child->Id();
    }
    for (auto side = sides.rbegin(); side != sides.rend(); ++side)
        s.Add(side->first, side->second->name.Text(), true, true, side->second->Id());
    s.Finish();
    return s;
}

}  // namespace

// Ten thousand levels, one file and one side folder each: every file is saved at its level,
// the source is read about once, and each folder of the destination is opened a bounded number
// of times (a walk that opened each level again from the top on its way back would open the
// chain again for every few levels).
TEST_F(CraftedSavingTest, AFolderChainTenThousandDeepIsSavedInOnePass)
{
    constexpr int kDepth = 10000;
    ChainVolume chain;
    ASSERT_TRUE(MakeFolderChain(TempPath(QStringLiteral("chain.img")), kDepth, chain));
    ASSERT_TRUE(UseVolumeImage(chain.image, QStringLiteral("FAT16")));
    ASSERT_TRUE(RunDeletedScan());
    ASSERT_EQ(FileRecordCount(), size_t(kDepth));
    SelectAllFiles();
    const ResultsSelection selection = ChainSelection();
    ASSERT_EQ(selection.items.size(), 2 * size_t(kDepth));
    CountSelection(selection);

    std::atomic<uint64_t> sectorsRead{0};
    SetSectorIoFaultForTesting([&](const QString &, uint64_t, size_t length, bool write) {
        if (!write)
            sectorsRead += (length + 511) / 512;
        return false;
    });
    QTemporaryDir inMemory(QStringLiteral("/dev/shm/nv-chain-XXXXXX"));
    const QString dest = inMemory.isValid() ? inMemory.filePath(QStringLiteral("chain")) : TempPath(QStringLiteral("chain"));
    QStringList messages;
    const uint64_t opensBefore = SavingWalkFolderOpensForTesting();
    const uint64_t pathsBefore = SavingTargetPathsMadeForTesting();
    ASSERT_TRUE(RunSaving(SavingInputFor(dest, selection), nullptr, &messages));
    SetSectorIoFaultForTesting({});
    // Each level made twice ("D", "E") and opened once more on the way back.
    EXPECT_LE(SavingWalkFolderOpensForTesting() - opensBefore, uint64_t(kDepth) * 4);
    // Nothing was shown or asked about: no file's full path (as long as the chain is deep) was made.
    EXPECT_EQ(SavingTargetPathsMadeForTesting() - pathsBefore, 0u);
    EXPECT_EQ(messages, QStringList{"Saving completed successfully."});
    // The file of each level and the FAT sectors around it, a few times over at most.
    EXPECT_LT(sectorsRead.load(), uint64_t(kDepth) * 16);

    int fd = ::open(QFile::encodeName(dest).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int levels = 0;
    for (int k = 1; k <= kDepth && fd >= 0; ++k) {
        const int next = ::openat(fd, "D", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0) << k;
        const int file = ::openat(fd, "F.TXT", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(file, 0) << k;
        char bytes[64] = {};
        const ssize_t n = ::read(file, bytes, sizeof bytes);
        ::close(file);
        ASSERT_EQ(QByteArray(bytes, int(n)), chain.text) << k;
        struct stat st {};
        ASSERT_EQ(::fstatat(fd, "E", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode), k < kDepth) << k;
        ++levels;
    }
    if (fd >= 0)
        ::close(fd);
    EXPECT_EQ(levels, kDepth);
    RunProgram(QStringLiteral("rm"), {QStringLiteral("-rf"), dest});
}
