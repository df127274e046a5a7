// The partition search over volumes whose structures were wiped.
#include "diskio/SectorReader.h"
#include "engine/Analysis.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"
#include "support/FatTestSupport.h"
#include "support/RecorderPage.h"

#include <QFile>
#include <QStandardPaths>

namespace {

class WipedSearchTest : public StateTest {
protected:
    // Points the source at the whole image with the given file system chosen, then sets the
    // recovery and partition modes the search runs under; each test builds its image before
    // calling this.
    void UseDisk(const QString &image, const QString &fileSystem)
    {
        UseWholeImageAsDisk(image, fileSystem);
        WizardModes.SelectedRecoveryMode = 3;
        WizardModes.PartitionMode = 1;
    }
    // The first pass of the search, as the analysis page runs it.
    void RunFirstPass(AnalysisWorkerKind kind = AnalysisWorkerKind::FatPartitionScan)
    {
        // The working geometry and file system are set before the worker starts, as the analysis
        // page does, so the pass starts from the geometry that matches the chosen file system.
        WorkingGeometry = WorkingGeometryFor(SelectedGeometry, WorkingGeometry, SourceSelection.FileSystem);
        WorkingFileSystem = SourceSelection.FileSystem;
        RecorderPage page;
        // Pass 0 is the search itself; PartitionPassDone below counts that this pass ended.
        page.PartitionPassAtStart = 0;
        WorkerThread worker;
        worker.Start([&] { RunAnalysisWorker(kind, &page); });
        // An ASSERT failing here returns only from this helper, so the calling test goes on to its
        // own checks.
        ASSERT_TRUE(WaitForWorkerHeard(worker, [&] { return page.repaints > 0; }));
        EXPECT_EQ(page.PartitionPassDone.load(), 1);
    }
};

} // namespace

// A FAT32 whose boot sector, FATs and root are zeroed is no volume to list: only its folders'
// clusters are left, which no FAT or size explains.
TEST_F(WipedSearchTest, AWipedFat32IsNoVolume)
{
    // mkfs.fat, mmd and mcopy must all be on PATH to build the volume; any one missing skips the
    // test.
    for (const char *tool : {"mkfs.fat", "mmd", "mcopy"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    const QString image = TempPath(QStringLiteral("wiped32.img"));
    {
        QFile f(image);
        // qint64(70) << 20 is 73,400,320 bytes, a 70 MiB image.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(qint64(70) << 20));
    }
    ASSERT_TRUE(RunTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-F"), QStringLiteral("32"), QStringLiteral("-s"),
                                                      QStringLiteral("1"), image}).Ok());
    for (const char *folder : {"::/A", "::/B", "::/A/C"})
        ASSERT_TRUE(RunTool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QString::fromLatin1(folder)}).Ok());
    const QString file = TempPath(QStringLiteral("f.bin"));
    ASSERT_TRUE(WriteFileBytes(file, QByteArray(20000, 'x')));
    for (const char *folder : {"::/A/", "::/A/C/", "::/B/"})
        ASSERT_TRUE(RunTool(QStringLiteral("mcopy"), {QStringLiteral("-i"), image, file, QString::fromLatin1(folder)}).Ok());
    QByteArray bytes = ReadFileBytes(image);
    // Reads width bytes little-endian, from the highest byte down to the lowest.
    const auto le = [&](int at, int width) {
        uint32_t v = 0;
        for (int i = width - 1; i >= 0; --i)
            v = (v << 8) | uint8_t(bytes[at + i]);
        return v;
    };
    // Boot sector fields: reserved sectors at 0x0E, sectors per FAT at 0x24, sectors per cluster
    // at 0x0D, root cluster at 0x2C.
    const uint32_t reserved = le(0x0E, 2), fatSectors = le(0x24, 4), spc = uint8_t(bytes[0x0D]), root = le(0x2C, 4);
    // Bytes before cluster 2: with 32 reserved and 1,000 per FAT, (32 + 2,000) × 512 = 1,040,384
    // bytes, boot sector included, are zeroed.
    const qsizetype data = qsizetype(reserved + 2 * fatSectors) * 512;
    bytes.replace(0, data, QByteArray(data, '\0'));
    // Cluster r starts at data + (r − 2) × spc × 512; only the root's first cluster is zeroed, so
    // the folders A, B and C keep their own clusters.
    bytes.replace(data + qsizetype(root - 2) * spc * 512, qsizetype(spc) * 512, QByteArray(qsizetype(spc) * 512, '\0'));
    ASSERT_TRUE(WriteFileBytes(image, bytes));
    UseDisk(image, QStringLiteral("FAT32"));
    RunFirstPass();
    // Those folder clusters alone, with no FAT before them, must not make a volume.
    EXPECT_EQ(PartitionRecordCount, 0);
    EXPECT_EQ(PartitionRecordList.head, nullptr);
}

// An NTFS whose $MFT and $MFTMirr are zeroed keeps its boot sector: it is listed from it, with
// no records, once (its backup boot sector is no second volume).
TEST_F(WipedSearchTest, AnNtfsWithoutItsMftIsListedFromItsBootSector)
{
    if (!ToolExists(QStringLiteral("mkntfs")))
        GTEST_SKIP() << "mkntfs is not installed";
    const QString volume = TempPath(QStringLiteral("ntfs.img"));
    {
        QFile f(volume);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.resize(qint64(40) << 20));
    }
    ASSERT_TRUE(RunTool(QStringLiteral("mkntfs"), {QStringLiteral("-F"), QStringLiteral("-Q"), QStringLiteral("-q"),
                                                    QStringLiteral("-s"), QStringLiteral("512"), QStringLiteral("-c"),
                                                    QStringLiteral("4096"), volume})
                    .Ok());
    QByteArray bytes = ReadFileBytes(volume);
    const auto le64 = [&](int at) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | uint8_t(bytes[at + i]);
        return v;
    };
    const uint32_t spc = uint8_t(bytes[0x0D]);
    // The $MFT cluster number is at 0x30 and the $MFTMirr one at 0x38; four clusters are zeroed at
    // each, from byte lcn × spc × 512.
    for (uint64_t lcn : {le64(0x30), le64(0x38)})
        bytes.replace(qsizetype(lcn * spc * 512), qsizetype(spc) * 512 * 4, QByteArray(qsizetype(spc) * 512 * 4, '\0'));
    const uint64_t start = 2048;
    const QString disk = TempPath(QStringLiteral("ntfs-disk.img"));
    // 2,048 zero sectors before the volume and 64 after it, so the whole volume lies inside the
    // disk.
    ASSERT_TRUE(WriteFileBytes(disk, QByteArray(qsizetype(start) * 512, '\0') + bytes + QByteArray(64 * 512, '\0')));
    UseDisk(disk, QStringLiteral("NTFS"));
    RunFirstPass(AnalysisWorkerKind::NtfsCarving);
    ASSERT_EQ(PartitionRecordCount, 1);
    const PartitionRecord *r = PartitionRecordList.head;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->FileSystemName(), QStringLiteral("NTFS"));
    EXPECT_EQ(r->firstSector, start);
    EXPECT_EQ(r->sectorsPerCluster, spc);
    // GE with the −1 lets the found end fall one sector short of the volume image's end.
    EXPECT_GE(r->endSector, start + uint64_t(bytes.size() / 512) - 1);
}
