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
    void UseDisk(const QString &image, const QString &fileSystem)
    {
        UseWholeImageAsDisk(image, fileSystem);
        WizardModes.SelectedRecoveryMode = 3;
        WizardModes.PartitionMode = 1;
    }
    // The first pass of the search, as the analysis page runs it.
    void RunFirstPass()
    {
        WorkingGeometry = WorkingGeometryFor(SelectedGeometry, WorkingGeometry, SourceSelection.FileSystem);
        WorkingFileSystem = SourceSelection.FileSystem;
        RecorderPage page;
        page.PartitionPassAtStart = 0;
        WorkerThread worker;
        worker.Start([&] { RunAnalysisWorker(AnalysisWorkerKind::FatPartitionScan, &page); });
        ASSERT_TRUE(WaitForWorkerHeard(worker, [&] { return page.repaints > 0; }));
        EXPECT_EQ(page.PartitionPassDone.load(), 1);
    }
};

} // namespace

// A FAT32 whose boot sector, FATs and root are zeroed is no volume to list: only its folders'
// clusters are left, which no FAT or size explains.
TEST_F(WipedSearchTest, AWipedFat32IsNoVolume)
{
    for (const char *tool : {"mkfs.fat", "mmd", "mcopy"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    const QString image = TempPath(QStringLiteral("wiped32.img"));
    {
        QFile f(image);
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
    const auto le = [&](int at, int width) {
        uint32_t v = 0;
        for (int i = width - 1; i >= 0; --i)
            v = (v << 8) | uint8_t(bytes[at + i]);
        return v;
    };
    const uint32_t reserved = le(0x0E, 2), fatSectors = le(0x24, 4), spc = uint8_t(bytes[0x0D]), root = le(0x2C, 4);
    const qsizetype data = qsizetype(reserved + 2 * fatSectors) * 512;
    bytes.replace(0, data, QByteArray(data, '\0'));
    bytes.replace(data + qsizetype(root - 2) * spc * 512, qsizetype(spc) * 512, QByteArray(qsizetype(spc) * 512, '\0'));
    ASSERT_TRUE(WriteFileBytes(image, bytes));
    UseDisk(image, QStringLiteral("FAT32"));
    RunFirstPass();
    EXPECT_EQ(PartitionRecordCount, 0);
    EXPECT_EQ(PartitionRecordList.head, nullptr);
}
