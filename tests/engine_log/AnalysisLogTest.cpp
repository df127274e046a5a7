#include "engine/AnalysisLog.h"
#include "support/RecorderPage.h"
#include "engine/Analysis.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QDir>

namespace {

class AnalysisLogTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        SourceSelection.SelectedDiskModel = QStringLiteral("QEMU HARDDISK");
        SourceSelection.CurrentDiskIndex = 3;
        SourceSelection.SelectedDriveLetter = 0;
        SourceSelection.SectorSize = 512;
        SourceSelection.SelectedDiskNumber = 3;
        SourceSelection.SelectedPartitionIndex = 1;
        SourceSelection.FileSystem = FileSystemKind::Ntfs;
        SourceSelection.SelectedPartitionText = QStringLiteral("Partition 1");
        SourceSelection.PartitionStartLba = 2048;
        SourceSelection.PartitionLastLba = 264192;
        SelectedGeometry = VolumeGeometry{2, 8, 4096, 8, 8, 0, 0, 0, 0, 2048, 0, 0};
        WorkingGeometry = SelectedGeometry;
        WorkingFileSystem = FileSystemKind::Ntfs;
        RecordTimes t{};
        t.t1 = {0x11111111, 0x01D00000};
        t.t2 = {0x22222222, 0x01D00001};
        t.t3 = {0x33333333, 0x01D00002};
        AddFolderRecord("", u"Documents", 'n', 5, 64, 0, t, 0);
        AddFolderRecord("OLDDIR", u"", 'y', 64, 65, 0, t, 0);
        AddFileRecord("", u"r\u00e9sum\u00e9.txt", 'n', 1234, 64, 70, 9000, t);
        AddFileRecord("DELETED.BIN", u"", 'y', 0x100000000ULL, 65, 71, 0, t);
    }
    QString logPath() { return TempPath(QStringLiteral("CASE1.kvtl")); }
    QByteArray writeLog(uint16_t kind)
    {
        QString error;
        EXPECT_TRUE(WriteAnalysisLog(logPath(), CaptureAnalysisLogHeader(kind, 0), &error)) << error.toStdString();
        return ReadFileBytes(logPath());
    }
    bool parse(const QByteArray &b, AnalysisLogHeader *h, AnalysisLogLayout *l, QString *error)
    {
        return ParseAnalysisLog(reinterpret_cast<const uint8_t *>(b.constData()), size_t(b.size()), h, l, error);
    }
};

uint32_t le32(const QByteArray &b, int at)
{
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

TEST_F(AnalysisLogTest, HeaderFieldsSitAtTheirOffsets)
{
    const QByteArray b = writeLog(0);
    // Caption, zero-padded to 62 bytes, then the kind.
    EXPECT_EQ(QString::fromUtf16(reinterpret_cast<const char16_t *>(b.constData())), QStringLiteral("Norvane Salvadrix"));
    EXPECT_EQ(b.mid(34, 28), QByteArray(28, '\0'));
    EXPECT_EQ(uint8_t(b[62]), 0);
    EXPECT_EQ(uint8_t(b[63]), 0);
    const int n = int(le32(b, 64));
    ASSERT_EQ(n, 13);
    EXPECT_EQ(QString::fromUtf16(reinterpret_cast<const char16_t *>(b.constData() + 68), n), QStringLiteral("QEMU HARDDISK"));
    const int at = 68 + 2 * n;
    EXPECT_EQ(uint8_t(b[at]), 3);          // disk index
    EXPECT_EQ(uint8_t(b[at + 1]), 0);      // drive letter
    EXPECT_EQ(le32(b, at + 2), 512u);      // sector size
    EXPECT_EQ(uint8_t(b[at + 6]), 3);      // disk number
    EXPECT_EQ(uint8_t(b[at + 7]), 1);      // partition index
    EXPECT_EQ(uint8_t(b[at + 8]), 4);      // "NTFS"
    int p = at + 9 + 8;
    EXPECT_EQ(uint8_t(b[p]), 11);          // "Partition 1"
    p += 1 + 22;
    EXPECT_EQ(le32(b, p), 2048u);          // start, low half
    p += 16;
    // Geometry order: FAT sectors, sectors per cluster, root sectors, root start, reserved,
    // cluster 0, FAT1, FAT2, $MFT, $MFTMirr, sectors per MFT record, per index record.
    const uint32_t expected[12] = {0, 8, 0, 0, 0, 2048, 0, 0, 4096, 8, 2, 8};
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(le32(b, p + 4 * i), expected[i]) << i;
    p += 96;
    EXPECT_EQ(uint8_t(b[p]), 4);   // working name
    p += 9;
    p += 16;                       // four mode values, no partition rows
    EXPECT_EQ(le32(b, p), 2u);     // folder records
    AnalysisLogHeader h;
    AnalysisLogLayout l;
    QString error;
    ASSERT_TRUE(parse(b, &h, &l, &error)) << error.toStdString();
    EXPECT_EQ(l.listOffset, size_t(p));
    EXPECT_EQ(l.folderRecords, 2u);
    EXPECT_EQ(l.fileRecords, 2u);
    // First folder row: 50 fixed bytes, the UTF-16 name, an empty ANSI name.
    const int row = p + 4;
    EXPECT_EQ(le32(b, row + 32), 5u);    // parent
    EXPECT_EQ(le32(b, row + 44), 64u);   // id
    EXPECT_EQ(b[row + 48], 'D');
    EXPECT_EQ(b[row + 49], 'n');
    EXPECT_EQ(uint8_t(b[row + 50]), 9);
    EXPECT_EQ(uint8_t(b[row + 50 + 1 + 18]), 0);
    // Second folder row: an empty UTF-16 name, then the ANSI name.
    const int row2 = row + 50 + 1 + 18 + 1;
    EXPECT_EQ(uint8_t(b[row2 + 50]), 0);
    EXPECT_EQ(uint8_t(b[row2 + 51]), 6);
    EXPECT_EQ(b.mid(row2 + 52, 6), QByteArray("OLDDIR"));
}

TEST_F(AnalysisLogTest, ResultsRoundTrip)
{
    writeLog(0);
    AnalysisLogHeader h;
    AnalysisLogLayout l;
    QString error;
    ASSERT_TRUE(ReadAnalysisLogHeader(logPath(), &h, &l, &error)) << error.toStdString();
    FreeFolderRecords();
    FreeFileRecords();
    ResetSharedState();
    RestoreAnalysisLogHeader(h);
    EXPECT_EQ(SourceSelection.PartitionStartLba, 2048u);
    EXPECT_EQ(SourceSelection.FileSystem, FileSystemKind::Ntfs);
    EXPECT_EQ(WorkingGeometry.MftLba, 4096u);
    EXPECT_EQ(WizardModes.RangeMode, 0);
    EXPECT_STREQ(SourceSelection.DeviceNameTable[0], "\\\\.\\PhysicalDrive0");
    ASSERT_TRUE(ReadAnalysisLogLists(logPath(), &error)) << error.toStdString();
    ASSERT_EQ(FolderRecordCount(), 2u);
    ASSERT_EQ(FileRecordCount(), 2u);
    const FolderRecord *docs = FindFolder(64, 0);
    ASSERT_NE(docs, nullptr);
    EXPECT_EQ(docs->name.Text(), QStringLiteral("Documents"));
    EXPECT_EQ(docs->ParentId(), 5u);
    EXPECT_EQ(docs->times.t2.low, 0x22222222u);
    const FolderRecord *old = FindFolder(65, 0);
    ASSERT_NE(old, nullptr);
    EXPECT_TRUE(old->name.IsAnsi());
    EXPECT_EQ(old->deleted, 'y');
    const FileRecord *file = FirstFileOfParent(64);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->name.Text(), QString::fromUtf16(u"r\u00e9sum\u00e9.txt"));
    EXPECT_EQ(file->size, 1234u);
    EXPECT_EQ(file->recordSector, 9000u);
    EXPECT_EQ(file->times.t3.high, 0x01D00002u);
    EXPECT_EQ(FirstFileOfParent(65)->size, 0x100000000ULL);
    EXPECT_EQ(FoundFileBytes.load(), 1234u + 0x100000000ULL);
}

TEST_F(AnalysisLogTest, PartitionSearchRoundTrip)
{
    WizardModes.PartitionMode = 1;
    PartitionRecord p;
    p.SetFileSystemName(u"FAT32");
    p.firstSector = 63;
    p.endSector = 1000000;
    p.sectorsPerCluster = 8;
    p.fatSectors = 100;
    p.cluster0Sector = 263;
    AddPartitionRecord(p);
    PartitionRecordCount = 1;
    RecordTimes t{};
    AddFolderCandidate(u"Photos", 'y', 2, 3, 4096, t, 0, 0);
    AddFileCandidate(u"a.jpg", 'y', 777, 3, 9, 5000, t);
    const QByteArray b = writeLog(1);
    FreePartitionRecords();
    FreeFolderCandidates();
    FreeFileCandidates();
    FolderCandidateCount = FileCandidateCount = 0;
    AnalysisLogHeader h;
    AnalysisLogLayout l;
    QString error;
    ASSERT_TRUE(parse(b, &h, &l, &error)) << error.toStdString();
    ASSERT_EQ(h.partitions.size(), 1u);
    EXPECT_EQ(h.partitions[0].FileSystemName(), QStringLiteral("FAT32"));
    EXPECT_EQ(h.partitions[0].endSector, 1000000u);
    EXPECT_EQ(h.partitions[0].cluster0Sector, 263u);
    EXPECT_EQ(l.folderCandidates, 1u);
    EXPECT_EQ(l.fileCandidates, 1u);
    RestoreAnalysisLogHeader(h);
    EXPECT_EQ(PartitionRecordCount, 1);
    EXPECT_EQ(WizardModes.RangeMode, 1);
    ASSERT_TRUE(ReadAnalysisLogLists(logPath(), &error));
    ASSERT_NE(FolderCandidateList.head, nullptr);
    EXPECT_EQ(FolderCandidateList.head->name.Text(), QStringLiteral("Photos"));
    EXPECT_EQ(FolderCandidateList.head->sector, 4096u);
    ASSERT_NE(FileCandidateList.head, nullptr);
    EXPECT_EQ(FileCandidateList.head->size, 777u);
    EXPECT_EQ(FileCandidateList.head->own, 9u);
    // A kind 1 log's records are read too (a second pass turns the candidates into records).
    EXPECT_EQ(FileRecordCount(), 4u);
}

TEST_F(AnalysisLogTest, MalformedLogsAreRefusedWhole)
{
    const QByteArray good = writeLog(0);
    AnalysisLogHeader h;
    AnalysisLogLayout l;
    QString error;
    ASSERT_TRUE(parse(good, &h, &l, &error));
    // Truncated at every byte.
    for (int cut = 0; cut < good.size(); ++cut)
        ASSERT_FALSE(parse(good.left(cut), &h, &l, &error)) << cut;
    // Wrong kind, foreign caption.
    QByteArray b = good;
    b[62] = 2;
    EXPECT_FALSE(parse(b, &h, &l, &error));
    b = good;
    b[0] = 'X';
    EXPECT_FALSE(parse(b, &h, &l, &error));
    // Each count made too large.
    const int countAt[] = {64, int(l.listOffset)};
    for (int at : countAt) {
        b = good;
        b[at + 3] = char(0x7F);
        EXPECT_FALSE(parse(b, &h, &l, &error)) << at;
    }
    // A name count past the end.
    b = good;
    b[int(l.listOffset) + 4 + 50] = char(0xFF);
    EXPECT_FALSE(parse(b, &h, &l, &error));
    // Nothing of a damaged file is added.
    FreeFolderRecords();
    FreeFileRecords();
    QByteArray cut = good.left(good.size() - 3);
    ASSERT_TRUE(WriteFileBytes(logPath(), cut));
    EXPECT_FALSE(ReadAnalysisLogLists(logPath(), &error));
    EXPECT_EQ(FolderRecordCount(), 0u);
    EXPECT_EQ(FileRecordCount(), 0u);
    EXPECT_FALSE(ReadAnalysisLogHeader(TempPath(QStringLiteral("missing.kvtl")), &h, &l, &error));
    EXPECT_EQ(error, QStringLiteral("Error found while opening log file. Please try again."));
}

TEST_F(AnalysisLogTest, AFailedWriteLeavesNoLogBehind)
{
    QString error;
    const QString path = TempPath(QStringLiteral("nofolder/LOG.kvtl"));
    EXPECT_FALSE(WriteAnalysisLog(path, CaptureAnalysisLogHeader(0, 0), &error));
    EXPECT_FALSE(QFile::exists(path));
    // A value a log cannot hold is refused, and an older log of that name stays as it was.
    ASSERT_TRUE(WriteFileBytes(logPath(), "old"));
    AddFileRecord("BIG.BIN", u"", 'n', 1, 64, 72, 0x100000000ULL, RecordTimes{});
    EXPECT_FALSE(WriteAnalysisLog(logPath(), CaptureAnalysisLogHeader(0, 0), &error));
    EXPECT_EQ(ReadFileBytes(logPath()), QByteArray("old"));
    EXPECT_TRUE(QDir(QFileInfo(logPath()).path()).entryList(QDir::Files).size() == 1);
}

TEST_F(AnalysisLogTest, StoppingEndsTheListsAfterTheCurrentRow)
{
    writeLog(0);
    FreeFolderRecords();
    FreeFileRecords();
    QString error;
    int rows = 0;
    ASSERT_TRUE(ReadAnalysisLogLists(logPath(), &error, [&](const QString &, uint64_t offset, uint64_t size, LogRowKind) {
        EXPECT_LE(offset, size);
        return ++rows < 1;
    }));
    EXPECT_EQ(FolderRecordCount(), 1u);
    EXPECT_EQ(FileRecordCount(), 0u);
}

TEST_F(AnalysisLogTest, TheWorkersReaderStopsAtStopAndClearsTheModes)
{
    const struct {
        const char *what;
        uint16_t kind;
        bool stop;
        uint32_t folders, files;
        int loadLogModeAfter;
    } rows[] = {
        {"results log", 0, false, 2, 2, 1},
        {"results log, Stop", 0, true, 1, 0, 1},
        // Written over what the stopped reading left: one folder.
        {"partition-search log", 1, false, 1, 0, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        writeLog(r.kind);
        FreeFolderRecords();
        FreeFileRecords();
        LogFilePath = logPath();
        WizardModes.RangeMode = r.kind;
        WizardModes.LoadLogMode = 1;
        RecorderPage page;
        page.StopRequested = r.stop ? 1 : 0;
        EXPECT_TRUE(ReadAnalysisLogLists(&page));
        EXPECT_EQ(FolderRecordCount(), r.folders);
        EXPECT_EQ(FileRecordCount(), r.files);
        EXPECT_EQ(page.StopRequested.load(), 0);
        EXPECT_EQ(WizardModes.LoadLogMode, r.loadLogModeAfter);
    }
    // A log that is gone: reported, nothing added.
    QString shown;
    UiHooks().information = [&](const QString &text) { shown = text; };
    LogFilePath = TempPath(QStringLiteral("GONE.kvtl"));
    WizardModes.RangeMode = 0;
    RecorderPage page;
    EXPECT_FALSE(ReadAnalysisLogLists(&page));
    EXPECT_EQ(shown, QStringLiteral("Unable to open file."));
}

} // namespace

namespace {
TEST(AnalysisLogPathTest, OnlyTheFileNameIsUpperCased)
{
    EXPECT_EQ(AnalysisLogSavePath(QStringLiteral("/home/ann/Logs/case1")), QStringLiteral("/home/ann/Logs/CASE1.kvtl"));
    EXPECT_EQ(AnalysisLogSavePath(QStringLiteral("/tmp/old.kvtl")), QStringLiteral("/tmp/OLD.KVTL.kvtl"));
    EXPECT_EQ(AnalysisLogSavePath(QStringLiteral("rel")), QStringLiteral("REL.kvtl"));
}
} // namespace

// The sector size at 70 + 2 x the model's units: only the sizes a disk has are read, and only
// on a disk of the same size; a log with any other is refused as not valid.
TEST_F(AnalysisLogTest, ALogOfAnotherSectorSizeIsRefused)
{
    const QByteArray good = writeLog(0);
    const int at = 70 + 2 * int(SourceSelection.SelectedDiskModel.size());
    ASSERT_EQ(le32(good, at), 512u);
    const struct {
        uint32_t stored;
        bool parses;
        bool fitsA512Disk;
        bool fitsA4096Disk;
    } rows[] = {
        {3, false, false, false},          {513, false, false, false},
        {8192, false, false, false},       {65536, false, false, false},
        {0x7FFFFFFF, false, false, false}, {512, true, true, false},
        {1024, true, false, false},        {2048, true, false, false},
        {4096, true, false, true},         {0, true, true, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.stored);
        QByteArray b = good;
        for (int i = 0; i < 4; ++i)
            b[at + i] = char(row.stored >> (8 * i));
        AnalysisLogHeader h;
        AnalysisLogLayout l;
        QString error;
        EXPECT_EQ(parse(b, &h, &l, &error), row.parses);
        if (!row.parses) {
            EXPECT_EQ(error, QStringLiteral("Log file is not valid. Invalid seeking. ."));
            h.sectorSize = int32_t(row.stored);
        }
        error.clear();
        EXPECT_EQ(AnalysisLogFitsSource(h, 512, &error), row.fitsA512Disk);
        EXPECT_EQ(AnalysisLogFitsSource(h, 4096, &error), row.fitsA4096Disk);
        if (!row.fitsA512Disk)
            EXPECT_EQ(error, QStringLiteral("Log file is not valid. Invalid seeking. ."));
    }
}

// A loaded log's range ends with the disk it is loaded onto, as a partition's does: scans never
// read past the disk. A disk of unknown size leaves the range as the log has it.
TEST_F(AnalysisLogTest, ALoadedRangeEndsWithItsDisk)
{
    writeLog(0);
    AnalysisLogHeader h;
    AnalysisLogLayout l;
    QString error;
    ASSERT_TRUE(ReadAnalysisLogHeader(logPath(), &h, &l, &error)) << error.toStdString();
    const QString disk = TempPath(QStringLiteral("disk.img"));
    struct Case {
        const char *name;
        qint64 diskSectors;   // -1: no device
        uint64_t last;
    } cases[] = {
        {"the range runs past the disk", 100000, 100000},
        {"the range lies inside the disk", 300000, 264192},
        {"the range starts past the disk", 1000, 2048},
        {"a disk of unknown size", -1, 264192},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearDeviceOverrides();
        QFile::remove(disk);
        if (c.diskSectors >= 0) {
            QFile f(disk);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_TRUE(f.resize(c.diskSectors * 512));
            f.close();
        }
        // The log's disk index (3) names the device its scans read.
        SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive3"), c.diskSectors >= 0 ? disk : QString());
        RestoreAnalysisLogHeader(h);
        EXPECT_STREQ(SourceSelection.CurrentDevicePath(), "\\\\.\\PhysicalDrive3");
        EXPECT_EQ(SourceSelection.PartitionStartLba, 2048u);
        EXPECT_EQ(SourceSelection.PartitionLastLba, c.last);
    }
    ClearDeviceOverrides();
}

// A file record larger than the volume's range makes the log not valid where the file system
// cannot hold such a file; on NTFS a sparse file may be larger than its volume.
TEST_F(AnalysisLogTest, AFileLargerThanItsVolumeRefusesTheLog)
{
    const uint64_t rangeBytes = (264192ull - 2048ull) * 512;
    const struct {
        FileSystemKind kind;
        uint64_t size;
        bool read;
    } cases[] = {
        {FileSystemKind::Fat32, uint64_t(1) << 40, false},
        {FileSystemKind::Fat32, rangeBytes + 1, false},
        {FileSystemKind::ExFat, uint64_t(1) << 40, false},
        {FileSystemKind::Fat16, rangeBytes, true},
        {FileSystemKind::Ntfs, uint64_t(1) << 40, true},
    };
    for (const auto &c : cases) {
        FreeFileRecords();
        SourceSelection.FileSystem = c.kind;
        WorkingFileSystem = c.kind;
        AddFileRecord("BIG.BIN", u"", 'n', c.size, 64, 72, 0, RecordTimes{});
        writeLog(0);
        FreeFolderRecords();
        FreeFileRecords();
        QString error;
        EXPECT_EQ(ReadAnalysisLogLists(logPath(), &error), c.read) << c.size;
        EXPECT_EQ(FileRecordCount(), c.read ? 1u : 0u) << c.size;
        if (!c.read)
            EXPECT_EQ(error, QStringLiteral("Log file is not valid. Invalid seeking. ."));
        FreeFolderRecords();
        AddFolderRecord("", u"Documents", 'n', 5, 64, 0, RecordTimes{}, 0);
    }
}

// Named NTFS streams go into a block of their own after the lists, so that the lists hold what
// they held before; the block restores them as streams, and a damaged block refuses the log.
TEST_F(AnalysisLogTest, StreamsRoundTripInABlockAfterTheLists)
{
    const QByteArray plain = writeLog(0);
    EXPECT_FALSE(plain.contains(QByteArray(kLogStreamTag, 4)));
    RecordTimes t{};
    t.t1 = {0x44444444, 0x01D00003};
    const std::u16string longName = u"r\u00e9sum\u00e9.txt:" + std::u16string(200, u'z');
    AddFileRecord("", u"r\u00e9sum\u00e9.txt:Zone.Identifier", 'n', 26, 64, 70, 9000, t)->kind = kNtfsStreamFileKind;
    AddFileRecord("", QStringView(longName.data(), qsizetype(longName.size())), 'y', 0x10000, 64, 70, 9000, t)->kind =
        kNtfsStreamFileKind;
    const QByteArray withStreams = writeLog(0);
    // The lists are those of the log without streams; the block follows them.
    ASSERT_TRUE(withStreams.startsWith(plain));
    EXPECT_TRUE(withStreams.mid(plain.size()).startsWith(QByteArray(kLogStreamTag, 4)));
    AnalysisLogHeader h;
    AnalysisLogLayout l;
    QString error;
    ASSERT_TRUE(parse(withStreams, &h, &l, &error)) << error.toStdString();
    EXPECT_EQ(l.fileRecords, 2u);
    EXPECT_EQ(l.streamRecords, 2u);
    FreeFolderRecords();
    FreeFileRecords();
    FoundFileBytes = 0;
    ASSERT_TRUE(ReadAnalysisLogLists(logPath(), &error)) << error.toStdString();
    ASSERT_EQ(FileRecordCount(), 4u);
    int streams = 0;
    for (const FileRecord &f : FileRecordList) {
        if (f.kind != kNtfsStreamFileKind)
            continue;
        ++streams;
        EXPECT_EQ(f.ParentId(), 64u);
        EXPECT_EQ(f.Id(), 70u);
        EXPECT_EQ(f.recordSector, 9000u);
        EXPECT_EQ(f.times.t1.low, 0x44444444u);
        if (f.deleted == 'y') {
            EXPECT_EQ(f.name.Text(), QString::fromStdU16String(longName));
            EXPECT_EQ(f.size, 0x10000u);
        } else {
            EXPECT_EQ(f.name.Text(), QString::fromUtf16(u"r\u00e9sum\u00e9.txt:Zone.Identifier"));
            EXPECT_EQ(f.size, 26u);
        }
    }
    EXPECT_EQ(streams, 2);
    EXPECT_EQ(FoundFileBytes.load(), 1234u + 0x100000000ULL + 26u + 0x10000u);
    // Cut inside the block, or a row without its ':': not valid, and nothing is added.
    for (qsizetype cut = plain.size() + 4; cut < withStreams.size(); ++cut)
        ASSERT_FALSE(parse(withStreams.left(cut), &h, &l, &error)) << cut;
    QByteArray b = withStreams;
    const qsizetype colon = b.lastIndexOf(QByteArray(":\0", 2));
    ASSERT_GT(colon, plain.size());
    b[colon] = 'x';
    EXPECT_FALSE(parse(b, &h, &l, &error));
}

// The mark of a file found by its content whose format holds no check is kept through a log, in
// a block after the others; a log without the block reads as before, and a broken block
// refuses the log.
TEST_F(AnalysisLogTest, UncheckedContentMarksRoundTripInABlockAfterTheOthers)
{
    const QByteArray plain = writeLog(0);
    EXPECT_FALSE(plain.contains(QByteArray(kLogUnverifiedTag, 4)));
    RecordTimes t{};
    FileRecord *checked = AddFileRecord("f100.png", QStringView(), 'n', 4000, 64, 0, 100, t);
    FileRecord *unchecked = AddFileRecord("f200.bmp", QStringView(), 'n', 9000, 64, 0, 200, t);
    AddFileRecord("", u"r\u00e9sum\u00e9.txt:Zone.Identifier", 'n', 26, 64, 70, 9000, t)->kind = kNtfsStreamFileKind;
    FileRecord *last = AddFileRecord("f300.wav", QStringView(), 'n', 5000, 64, 0, 300, t);
    checked->kind = unchecked->kind = last->kind = kCarvedFileKind;
    unchecked->contentUnverified = last->contentUnverified = true;
    const QByteArray marked = writeLog(0);
    const qsizetype tag = marked.indexOf(QByteArray(kLogUnverifiedTag, 4));
    ASSERT_GT(tag, plain.size());
    // Its count, then the ordinals of the two among the lists' file records (by parent, the
    // streams left out).
    EXPECT_EQ(marked.size(), tag + 4 + 4 * 3);
    EXPECT_EQ(le32(marked, int(tag) + 4), 2u);
    EXPECT_EQ(le32(marked, int(tag) + 8), 2u);
    EXPECT_EQ(le32(marked, int(tag) + 12), 3u);
    AnalysisLogHeader h;
    AnalysisLogLayout l;
    QString error;
    ASSERT_TRUE(parse(marked, &h, &l, &error)) << error.toStdString();
    EXPECT_EQ(l.unverifiedOffset, size_t(tag));
    FreeFolderRecords();
    FreeFileRecords();
    ASSERT_TRUE(ReadAnalysisLogLists(logPath(), &error)) << error.toStdString();
    QStringList unverified;
    for (const FileRecord &f : FileRecordList)
        if (f.contentUnverified)
            unverified << f.name.Text();
    EXPECT_EQ(unverified, QStringList({QStringLiteral("f200.bmp"), QStringLiteral("f300.wav")}));
    // Without the block: read as before, no file marked.
    const QByteArray older = marked.left(tag);
    ASSERT_TRUE(parse(older, &h, &l, &error)) << error.toStdString();
    EXPECT_EQ(l.unverifiedOffset, 0u);
    // Cut inside it, an ordinal past the records or out of order: not valid.
    for (qsizetype cut = tag + 4; cut < marked.size(); ++cut)
        EXPECT_FALSE(parse(marked.left(cut), &h, &l, &error)) << cut;
    QByteArray past = marked;
    past[int(tag) + 12] = char(9);
    EXPECT_FALSE(parse(past, &h, &l, &error));
    QByteArray backwards = marked;
    backwards[int(tag) + 12] = char(1);
    EXPECT_FALSE(parse(backwards, &h, &l, &error));
}

// A file found by its content in two runs is kept in a block after the serial block, which the
// lists leave out (a reader without the block would take it as one run): read back, it keeps
// both runs; cut inside the block, the log is not valid.
TEST_F(AnalysisLogTest, CarvedFilesInTwoRunsRoundTripInABlockAfterTheLists)
{
    FileRecord *one = AddFileRecord("f4096.jpg", u"", 'n', 70000, 0x0FFFFFF0, 0, 4096, RecordTimes{});
    one->kind = kCarvedFileKind;
    const QByteArray plain = writeLog(0);
    EXPECT_FALSE(plain.contains(QByteArray(kLogCarvedRunsTag, 4)));
    RecordTimes t{};
    t.t1 = {0x5555, 0x6666};
    FileRecord *two = AddFileRecord("f8192.jpg", u"", 'n', 300001, 0x0FFFFFF0, 0, 8192, t);
    two->kind = kCarvedFileKind;
    two->headSectors = 56;
    two->gapSectors = 512;
    const QByteArray withRuns = writeLog(0);
    ASSERT_TRUE(withRuns.startsWith(plain));
    EXPECT_TRUE(withRuns.mid(plain.size()).startsWith(QByteArray(kLogCarvedRunsTag, 4)));
    AnalysisLogHeader h;
    AnalysisLogLayout l;
    QString error;
    ASSERT_TRUE(parse(withRuns, &h, &l, &error)) << error.toStdString();
    EXPECT_EQ(l.carvedRunsRecords, 1u);
    FreeFolderRecords();
    FreeFileRecords();
    FoundFileBytes = 0;
    ASSERT_TRUE(ReadAnalysisLogLists(logPath(), &error)) << error.toStdString();
    const FileRecord *read = nullptr;
    for (const FileRecord &f : FileRecordList)
        if (f.name.Text() == QLatin1String("f8192.jpg"))
            read = &f;
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->kind, kCarvedFileKind);
    EXPECT_EQ(read->size, 300001u);
    EXPECT_EQ(read->recordSector, 8192u);
    EXPECT_EQ(read->headSectors, 56u);
    EXPECT_EQ(read->gapSectors, 512u);
    EXPECT_EQ(read->ParentId(), 0x0FFFFFF0u);
    EXPECT_EQ(read->times.t1.low, 0x5555u);
    EXPECT_EQ(FoundFileBytes.load(), 1234u + 0x100000000ULL + 70000u + 300001u);
    for (qsizetype cut = plain.size() + 4; cut < withRuns.size(); ++cut)
        ASSERT_FALSE(parse(withRuns.left(cut), &h, &l, &error)) << cut;
    // A first run as long as the file is no second run.
    QByteArray b = withRuns;
    const qsizetype head = plain.size() + 4 + 4 + 24 + 8 + 4 + 4 + 8;
    b[head] = char(0xFF);
    b[head + 1] = char(0xFF);
    EXPECT_FALSE(parse(b, &h, &l, &error));
}
