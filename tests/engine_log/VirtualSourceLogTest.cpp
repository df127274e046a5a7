// The analysis log of a virtual disk file: the file is kept after the lists, and loading the log
// opens it again as the source, so that the results are saved from it.
#include "diskio/GeometryCache.h"
#include "diskio/SectorReader.h"
#include "diskio/VirtualSource.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "engine/AnalysisLog.h"
#include "engine/PartitionTable.h"
#include "engine/Records.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "saving/HeadlessRun.h"
#include "support/TestSupport.h"
#include "support/VirtualImages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

class VirtualSourceLogTest : public StateTest {
protected:
    bool parse(const QByteArray &b, AnalysisLogHeader *h, QString *error)
    {
        AnalysisLogLayout l;
        return ParseAnalysisLog(reinterpret_cast<const uint8_t *>(b.constData()), size_t(b.size()), h, &l, error);
    }
    // Partition n of the selected disk slot as the selection, as the source tree selects it.
    void SelectPartition(int slot, int n)
    {
        ASSERT_EQ(ReadPartitionTable(slot, 0, 0), 1);
        ASSERT_GT(DiskPartitionTable[slot].PartitionCount, uint32_t(n));
        const DiskPartitionEntry &e = DiskPartitionTable[slot].Partitions[n];
        SourceSelection.CurrentDiskIndex = int16_t(slot);
        SourceSelection.SelectedDiskNumber = uint16_t(slot);
        SourceSelection.SelectedPartitionIndex = int16_t(n);
        SourceSelection.PartitionStartLba = e.StartSector;
        SourceSelection.PartitionLastLba = e.EndSector;
        SourceSelection.FileSystem = FileSystemKindOf(DiskPartitionTable[slot].FileSystemNames[n]);
        DropSectorCache();
    }
    // Scans the selection for deleted data and saves every file found into folder.
    void ScanAndSave(const QString &folder)
    {
        HeadlessAnalysisPage page;
        QString error;
        ASSERT_TRUE(RunHeadlessScan(HeadlessScan::Deleted, page, &error)) << qPrintable(error);
        ASSERT_GT(FileRecordCount(), 0u);
        SaveFound(folder);
    }
    void SaveFound(const QString &folder)
    {
        HeadlessSavingSink sink;
        RunHeadlessSaving(WholeResultsTree(FoundRootId(WorkingFileSystem)), folder, &sink);
    }
};

TEST_F(VirtualSourceLogTest, TheSourceBlockFollowsTheListsAndOlderLogsHaveNone)
{
    SourceSelection.SelectedDiskModel = QStringLiteral("model");
    SourceSelection.FileSystem = FileSystemKind::Fat16;
    RecordTimes t{};
    AddFileRecord("A.TXT", u"", 'y', 10, 0, 3, 0, t);
    AnalysisLogHeader h = CaptureAnalysisLogHeader(0, 0);
    EXPECT_TRUE(h.virtualFile.isEmpty());
    QString error;
    const QString plainPath = TempPath(QStringLiteral("PLAIN.kvtl"));
    ASSERT_TRUE(WriteAnalysisLog(plainPath, h, &error)) << qPrintable(error);
    const QByteArray plain = ReadFileBytes(plainPath);
    h.virtualFile = QStringLiteral("/data/vm/disk \u00e9.qcow2");
    h.virtualKind = 'C';
    const QString virtualPath = TempPath(QStringLiteral("VIRTUAL.kvtl"));
    ASSERT_TRUE(WriteAnalysisLog(virtualPath, h, &error)) << qPrintable(error);
    const QByteArray withBlock = ReadFileBytes(virtualPath);
    // Everything before the block is the log as it was.
    ASSERT_TRUE(withBlock.startsWith(plain));
    QByteArray block = withBlock.mid(plain.size());
    EXPECT_EQ(block.left(5), QByteArray("VDSKC"));
    AnalysisLogHeader read;
    ASSERT_TRUE(parse(withBlock, &read, &error));
    EXPECT_EQ(read.virtualFile, h.virtualFile);
    EXPECT_EQ(read.virtualKind, 'C');
    ASSERT_TRUE(parse(plain, &read, &error));
    EXPECT_TRUE(read.virtualFile.isEmpty());

    struct Case {
        QByteArray tail;
        bool valid;
        bool virtualSource;
    };
    const Case cases[] = {
        {QByteArray(), true, false},
        {QByteArray("junk after the lists"), true, false},   // left alone, as before
        {block, true, true},
        {block.left(block.size() - 1), false, false},        // path cut short
        {block.left(7), false, false},                        // count cut short
        {QByteArray("VDSK"), false, false},
        {QByteArray("VDSK\0", 5) + block.mid(5), false, false},   // no kind letter
        {QByteArray("VDSKC\0\0\0\0", 9), false, false},           // empty path
        {QByteArray("VDSKC\x01\x10\0\0", 9) + QByteArray(0x1001 * 2, 'a'), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tail.left(12).toHex().toStdString());
        AnalysisLogHeader got;
        EXPECT_EQ(parse(plain + c.tail, &got, &error), c.valid);
        if (c.valid)
            EXPECT_EQ(!got.virtualFile.isEmpty(), c.virtualSource);
    }
}

// A partition of a virtual disk scanned, its log saved; in a fresh state the log alone opens the
// file again, and the files saved from it are the files saved from the raw disk.
TEST_F(VirtualSourceLogTest, ALoadedLogOpensItsVirtualDiskAgainAndSavesTheSameFiles)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/mbr.qcow2"));
    const QString file = VirtualFixture("mbr.qcow2");
    const QString fromRaw = TempPath(QStringLiteral("raw"));
    const QString fromDisk = TempPath(QStringLiteral("virtual"));
    const QString fromLog = TempPath(QStringLiteral("log"));
    const QString log = TempPath(QStringLiteral("VM.kvtl"));

    UseWholeImageAsDisk(FixturePath(QStringLiteral("disk-mbr.img")), QString());
    SelectPartition(0, 0);
    ScanAndSave(fromRaw);
    FreeFolderRecords();
    FreeFileRecords();
    ResetSharedState();

    // The file opened as the virtual path dialog and the source tree open it.
    char kind = 0;
    QString reason;
    SectorSource *disk = OpenVirtualDiskFile(file, &kind, &reason);
    ASSERT_NE(disk, nullptr) << qPrintable(reason);
    const int slot = RegisterVirtualDiskSlot(int64_t(disk->SectorCount() * 512), file);
    ASSERT_GE(slot, 0);
    SourceSelection.IsVirtualDisk = 1;
    SourceSelection.VirtualDiskKind = kind;
    SourceSelection.SectorSize = 512;
    SelectPartition(slot, 0);
    ScanAndSave(fromDisk);
    QString error;
    ASSERT_TRUE(SaveHeadlessLog(log, &error)) << qPrintable(error);
    FreeFolderRecords();
    FreeFileRecords();
    ResetSharedState();
    ASSERT_EQ(SourceSelection.IsVirtualDisk, 0);
    ASSERT_TRUE(VirtualFilePath.isEmpty());

    ASSERT_TRUE(LoadHeadlessLog(log, QString(), &error)) << qPrintable(error);
    EXPECT_EQ(SourceSelection.IsVirtualDisk, 1);
    EXPECT_EQ(SourceSelection.VirtualDiskKind, 'C');
    EXPECT_EQ(VirtualFilePath, file);
    EXPECT_EQ(ReadGeometryValue(GeometryValue::MediaType, SourceSelection.CurrentDiskIndex),
              QStringLiteral("Virtual File"));
    EXPECT_EQ(ReadGeometryValue(GeometryValue::Model, SourceSelection.CurrentDiskIndex), file);
    ASSERT_GT(FileRecordCount(), 0u);
    SaveFound(fromLog);
    EXPECT_FALSE(TreeBelow(fromRaw).isEmpty());
    EXPECT_EQ(FolderDifferences(fromRaw, fromDisk), QStringList());
    EXPECT_EQ(FolderDifferences(fromRaw, fromLog), QStringList());

    // The file gone: the log is refused naming it, and the source is left as it was.
    FreeFolderRecords();
    FreeFileRecords();
    ResetSharedState();
    const QString moved = TempPath(QStringLiteral("mbr.qcow2"));
    ASSERT_TRUE(QFile::copy(file, moved));
    AnalysisLogHeader header;
    AnalysisLogLayout layout;
    ASSERT_TRUE(ReadAnalysisLogHeader(log, &header, &layout, &error));
    header.virtualFile = moved;
    const QString movedLog = TempPath(QStringLiteral("MOVED.kvtl"));
    ASSERT_TRUE(WriteAnalysisLog(movedLog, header, &error)) << qPrintable(error);
    QFile::remove(moved);
    EXPECT_FALSE(LoadHeadlessLog(movedLog, QString(), &error));
    EXPECT_TRUE(error.contains(moved)) << qPrintable(error);
    EXPECT_EQ(SourceSelection.IsVirtualDisk, 0);
}

}  // namespace

// The log names the file the selected disk is read from, whatever an earlier run left in the
// geometry cache: the command line opens its source without a disk slot of its own.
TEST_F(VirtualSourceLogTest, TheLogNamesTheFileBeingReadNotAnEarlierRunsSlot)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("virtual/mbr.qcow2"));
    const QString file = VirtualFixture("mbr.qcow2");
    // A slot 0 of another file, as an earlier run of the source page or Load Log leaves it.
    ASSERT_EQ(RegisterVirtualDiskSlot(1 << 20, QStringLiteral("/elsewhere/old.qcow2")), 0);
    QString message;
    ASSERT_EQ(UseVirtualDisk(file, &message), VirtualUse::Opened) << qPrintable(message);
    ASSERT_EQ(SourceSelection.CurrentDiskIndex, 0);
    const AnalysisLogHeader h = CaptureAnalysisLogHeader(0, 0);
    EXPECT_EQ(h.virtualFile, QFileInfo(file).absoluteFilePath());
}
