// FAT volumes as removable media, cards and floppies come: the deleted-data scan lists and the
// saving run writes every record of them, empty files and folder times included; boot values
// that would save wrong files are refused with their reason; looping chains end.
#include "support/ExtractTestSupport.h"
#include "diskio/SectorReader.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/fat/FatChain.h"
#include "platform/SharedState.h"
#include "saving/FatFileSaver.h"
#include "saving/SafeName.h"
#include "saving/SavingQuestions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <set>

namespace {

// One line of <image>.files.tsv.
struct MediaRecord {
    bool folder = false;
    bool deleted = false;
    uint64_t size = 0;
    QByteArray sha256;
    QString mtime;
    QString path;
};

// Reads the manifest kept beside the image: one record per line, with the fields kind, deleted,
// size, sha256, time and path separated by tabs. A line with any other number of fields is
// dropped, so a path that holds a tab drops its record.
std::vector<MediaRecord> ReadMediaRecords(const QString &image)
{
    std::vector<MediaRecord> out;
    const QStringList lines = QString::fromUtf8(ReadFileBytes(image + QStringLiteral(".files.tsv")))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines) {
        const QStringList f = line.split(QLatin1Char('\t'));
        if (f.size() != 6)
            continue;
        MediaRecord r;
        // Only "d" marks a folder; every other value in the first field reads as a file.
        r.folder = f[0] == QLatin1String("d");
        r.deleted = f[1] == QLatin1String("y");
        // A size that is not a number reads as 0.
        r.size = f[2].toULongLong();
        // The hash is kept as bytes so it compares directly with FileSha256 of the saved file.
        r.sha256 = f[3].toLatin1();
        r.mtime = f[4];
        r.path = f[5];
        out.push_back(r);
    }
    return out;
}

// The path of a record from the root: "/" between names.
QString RecordPath(uint32_t parent, const QString &name)
{
    // Climbs the parent links, putting each folder's name in front, until the root (parent 0).
    // Example: "a.txt" in folder 7 "Docs", whose parent is 0, gives "/a.txt" and then
    // "/Docs/a.txt". The cap of 100 levels ends a parent loop.
    QString path = QLatin1Char('/') + name;
    for (int depth = 0; parent != 0 && depth < 100; ++depth) {
        const FolderRecord *f = FindFolder(parent, 0);
        // A parent that is not among the folders found gives a "?" prefix, so the row can never
        // match a manifest path.
        if (!f)
            return QStringLiteral("?") + path;
        path = QLatin1Char('/') + f->name.Text() + path;
        parent = f->ParentId();
    }
    return path;
}

// "d"/"f", "*" when deleted, and the path of every record listed.
std::set<QString> ListedRows()
{
    // Rows take the form kind, "*" when deleted, a space, then the path, as in "f* /Gaps/x.bin".
    // The set folds duplicates, and each row is checked against Row.
    std::set<QString> rows;
    for (const FolderRecord &f : FolderRecordList)
        rows.insert(QStringLiteral("d%1 ").arg(f.deleted == 'y' ? "*" : "") + RecordPath(f.ParentId(), f.name.Text()));
    for (const FileRecord &f : FileRecordList)
        rows.insert(QStringLiteral("f%1 ").arg(f.deleted == 'y' ? "*" : "") + RecordPath(f.ParentId(), f.name.Text()));
    return rows;
}

QString Row(const MediaRecord &r)
{
    // Builds the same row form as ListedRows from a manifest record; the two-string arg fills %1
    // and %2 in one pass.
    return QStringLiteral("%1%2 ").arg(r.folder ? "d" : "f", r.deleted ? "*" : "") + r.path;
}

// The time stored in the directory entry, read in UTC (the tests run under UTC0).
int64_t StoredTime(const QString &text)
{
    // Under UTC0 the DOS wall clock read as local time equals UTC, so these seconds must equal the
    // saved file's modification time.
    return ManifestTime(text).tv_sec;
}

// Overwrites bytes of the image in place. It is false when the open, the seek or the full write
// fails, and the file closes when the QFile goes out of scope.
bool Patch(const QString &image, qint64 offset, const QByteArray &bytes)
{
    QFile f(image);
    return f.open(QIODevice::ReadWrite) && f.seek(offset) && f.write(bytes) == bytes.size();
}

// Little-endian encoding of value in the given number of bytes; Le(4096, 2) gives 0x00 0x10.
QByteArray Le(uint32_t value, int bytes)
{
    QByteArray out;
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xFF));
    return out;
}

// Reads little-endian from the highest byte down, shifting each in; bytes 00 02 give 0x0200 = 512.
// offset + bytes must lie within data.
uint32_t ReadLe(const QByteArray &data, int offset, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | uint8_t(data.at(offset + i));
    return v;
}

class FatMediaTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // The cases below set this again after each ResetSharedState.
        BadSectorChoice = 3;
    }
    void TearDown() override
    {
        // Frees the records of the last scan so the next test starts with empty lists.
        FreeFolderRecords();
        FreeFileRecords();
        StateTest::TearDown();
    }
    // A copy of a fixture image in the test's folder.
    QString Copy(const QString &fixture, const QString &name)
    {
        const QString path = TempPath(name);
        // QFile::copy does not replace an existing file, so any copy left by an earlier run is
        // removed first.
        QFile::remove(path);
        EXPECT_TRUE(QFile::copy(FixturePath(fixture), path));
        // The copy must be writable because Patch opens it read-write.
        QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        // The manifest goes beside the copy so ReadMediaRecords(copy) finds it; this copy is not
        // checked.
        QFile::copy(FixturePath(fixture) + QStringLiteral(".files.tsv"), path + QStringLiteral(".files.tsv"));
        return path;
    }
    // Saves every record found into destination: the end messages.
    QStringList SaveAll(const QString &destination)
    {
        SelectAllFiles();
        // The selection starts at folder id 0, the FAT root.
        const ResultsSelection selection = SelectionOfRecords(0);
        CountSelection(selection);
        // Names found twice in a folder go under free names.
        ConflictChoice = 5;
        QStringList messages;
        EXPECT_TRUE(RunSaving(SavingInputFor(destination, selection), nullptr, &messages));
        return messages;
    }
};

} // namespace

// Each volume: every record of its list is found, and saved with its bytes and its time; the
// folders get their own times.
TEST_F(FatMediaTest, EveryRecordOfEachMediaVolumeIsListedAndSavedWithItsTime)
{
    enum class Damage { None, Fat2, Fat1 };
    struct Case {
        const char *image, *fileSystem;
        Damage damage;
    } cases[] = {
        {"fat16-media.img", "FAT16", Damage::None},   // media byte 0xF0
        {"fat16-media.img", "FAT16", Damage::Fat2},   // FAT2's first sector gone
        {"fat16-rootonly.img", "FAT16", Damage::None},
        {"fat12.img", "FAT12", Damage::None},
        {"fat32-media.img", "FAT32", Damage::None},
        // FAT2's first sector gone, and the backup boot sector names the same FATs.
        {"fat32-media.img", "FAT32", Damage::Fat2},
    };
    ScopedTimeZone zone("UTC0");
    int n = 0;
    for (const Case &c : cases) {
        // The trace names the image and the damage, since the same image appears twice.
        SCOPED_TRACE(std::string(c.image) + (c.damage == Damage::Fat2 ? " FAT2 damaged" : ""));
        NV_REQUIRE_FIXTURE(QString::fromLatin1(c.image));
        ResetSharedState();
        BadSectorChoice = 3;
        const QString image = Copy(QString::fromLatin1(c.image), QStringLiteral("case%1.img").arg(++n));
        const std::vector<MediaRecord> records = ReadMediaRecords(image);
        ASSERT_FALSE(records.empty());
        if (c.damage == Damage::Fat2) {
            const QByteArray boot = ReadFileBytes(image).left(512);
            // The FAT size comes from the 16-bit field at 0x16. When that field is 0 (FAT32), it
            // comes from the 32-bit field at 0x24.
            const uint32_t fatSize = ReadLe(boot, 0x16, 2) ? ReadLe(boot, 0x16, 2) : ReadLe(boot, 0x24, 4);
            // FAT1 begins after the reserved sectors given at 0x0E, and FAT2 follows it. With 4
            // reserved sectors and a FAT of 32 sectors, FAT2 begins at sector 36, byte 18432 of
            // 512-byte sectors.
            const uint32_t fat2 = ReadLe(boot, 0x0E, 2) + fatSize;
            // Filling FAT2's first sector with 0x5A means it no longer begins with the media byte,
            // so only FAT1 can serve.
            ASSERT_TRUE(Patch(image, qint64(fat2) * 512, QByteArray(512, '\x5A')));
        }
        // On refusal, the failure message carries the reason.
        ASSERT_TRUE(UseVolumeImage(image, QString::fromLatin1(c.fileSystem))) << qPrintable(FileSystemGeometryRefusal());
        ASSERT_TRUE(RunDeletedScan());

        const std::set<QString> listed = ListedRows();
        // Every manifest row must be listed; rows listed beyond the manifest do not fail the test.
        for (const MediaRecord &r : records)
            EXPECT_TRUE(listed.count(Row(r))) << qPrintable(Row(r));

        const QString dest = TempPath(QStringLiteral("out%1").arg(n));
        const QStringList messages = SaveAll(dest);
        EXPECT_EQ(SavingRun.failedFiles.load(), 0u);
        EXPECT_EQ(SavingRun.unreadableFiles.load(), 0u);
        for (const MediaRecord &r : records) {
            SCOPED_TRACE(qPrintable(r.path));
            // Manifest paths begin with "/", so this yields the saved file under the destination.
            const QString saved = dest + r.path;
            const QFileInfo info(saved);
            // Folders and empty files must exist too, not only files with data.
            ASSERT_TRUE(r.folder ? info.isDir() : info.isFile());
            if (!r.folder) {
                EXPECT_EQ(uint64_t(info.size()), r.size);
                EXPECT_EQ(FileSha256(saved), r.sha256);
            }
            const std::optional<timespec> modified = FileModified(saved);
            ASSERT_TRUE(modified.has_value());
            // Folders are checked as well: their time must be the one stored in their directory
            // entry.
            EXPECT_EQ(int64_t(modified->tv_sec), StoredTime(r.mtime));
        }
        EXPECT_EQ(messages, QStringList{"Saving completed successfully."});
    }
}

// Boot values a FAT volume cannot have are refused, each with its reason; the volume as made
// loads.
TEST_F(FatMediaTest, BootValuesThatWouldSaveWrongFilesAreRefusedWithTheirReason)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat16-media.img"));
    struct Case {
        const char *label;
        qint64 offset;
        QByteArray bytes;
        const char *reason;
    } cases[] = {
        {"as made", 0, QByteArray(), ""},
        {"4096 bytes per sector", 0x0B, Le(4096, 2),
         "The volume has 4096-byte sectors and the source is read in 512-byte sectors."},
        {"1024 bytes per sector", 0x0B, Le(1024, 2),
         "The volume has 1024-byte sectors and the source is read in 512-byte sectors."},
        {"768 bytes per sector", 0x0B, Le(768, 2),
         "Its boot sector gives 768 bytes per sector; a FAT volume has 512, 1024, 2048 or 4096."},
        {"3 sectors per cluster", 0x0D, Le(3, 1),
         "Its boot sector gives 3 sectors per cluster; a FAT volume has 1, 2, 4, 8, 16, 32, 64 or 128."},
        {"255 sectors per cluster", 0x0D, Le(255, 1),
         "Its boot sector gives 255 sectors per cluster; a FAT volume has 1, 2, 4, 8, 16, 32, 64 or 128."},
        {"0 sectors per cluster", 0x0D, Le(0, 1),
         "Its boot sector gives 0 sectors per cluster; a FAT volume has 1, 2, 4, 8, 16, 32, 64 or 128."},
        {"root of 0xFFFF entries", 0x11, Le(0xFFFF, 2),
         "Its root folder of 65535 entries does not fit before the data area of the volume."},
        {"root of 0 entries", 0x11, Le(0, 2),
         "Its root folder of 0 entries does not fit before the data area of the volume."},
        {"root past the volume's end", 0x13, Le(100, 2),
         "Its root folder of 512 entries does not fit before the data area of the volume."},
        {"both FATs damaged", -1, QByteArray(), "Neither of its FATs begins with the media byte of its boot sector."},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ResetSharedState();
        const QString image = Copy(QStringLiteral("fat16-media.img"), QStringLiteral("boot%1.img").arg(++n));
        // Offset 0 leaves the image as made. A negative offset zeroes the first 4 bytes of both
        // FATs, so neither begins with the media byte.
        if (c.offset > 0) {
            ASSERT_TRUE(Patch(image, c.offset, c.bytes));
        } else if (c.offset < 0) {
            const QByteArray boot = ReadFileBytes(image).left(512);
            // Only the 16-bit FAT size at 0x16 is read, since this image is FAT16.
            const uint32_t fat1 = ReadLe(boot, 0x0E, 2), fat2 = fat1 + ReadLe(boot, 0x16, 2);
            ASSERT_TRUE(Patch(image, qint64(fat1) * 512, QByteArray(4, '\0')));
            ASSERT_TRUE(Patch(image, qint64(fat2) * 512, QByteArray(4, '\0')));
        }
        // An empty reason means the volume must load, and the refusal text must then be empty too.
        const bool ok = *c.reason == 0;
        EXPECT_EQ(UseVolumeImage(image, QStringLiteral("FAT16")), ok);
        EXPECT_EQ(FileSystemGeometryRefusal(), QString::fromLatin1(c.reason));
        if (!ok) {
            // A refused volume leaves the selected geometry with 0 sectors per cluster.
            EXPECT_EQ(SelectedGeometry.SectorsPerCluster, 0u);
        }
    }
}

// A live file whose chain comes back to itself: what the chain holds is written, up to the size,
// and the file is counted as damaged; nothing past the chain is written.
TEST_F(FatMediaTest, ALoopingChainIsSavedUpToItsFirstRepeatAndCountedAsDamaged)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat16-media.img"));
    ScopedTimeZone zone("UTC0");
    const QString image = Copy(QStringLiteral("fat16-media.img"), QStringLiteral("loop.img"));
    const QByteArray whole = ReadFileBytes(image);
    // Finds BIG.BIN by its padded 11-byte short name; the first match is taken.
    const qint64 entry = whole.indexOf(QByteArray("BIG     BIN"));
    ASSERT_GT(entry, 0);
    // The first cluster is the 16-bit field at 0x1A of the entry, and the size is at 0x1C.
    const uint32_t first = ReadLe(whole, int(entry) + 0x1A, 2);
    const QByteArray boot = whole.left(512);
    const uint32_t fat1 = ReadLe(boot, 0x0E, 2), fat2 = fat1 + ReadLe(boot, 0x16, 2);
    // Cluster bytes are 512 times the sectors-per-cluster byte at 0x0D; 4 sectors give 2048.
    const uint32_t clusterBytes = 512 * uint32_t(uint8_t(boot.at(0x0D)));
    ASSERT_EQ(ReadLe(whole, int(entry) + 0x1C, 4), 20000u);
    // first -> first + 1 -> first in both FATs.
    for (uint32_t fat : {fat1, fat2})
        ASSERT_TRUE(Patch(image, qint64(fat) * 512 + qint64(first + 1) * 2, Le(first, 2)));

    struct Case {
        const char *label;
        uint32_t size;
    } cases[] = {{"size as stored", 20000}, {"size 0xFFFFFFFF", 0xFFFFFFFFu}};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // The FAT loop stays from above, and only the size changes. A size of 0xFFFFFFFF must
        // still write no more than the chain holds.
        ASSERT_TRUE(Patch(image, entry + 0x1C, Le(c.size, 4)));
        ResetSharedState();
        BadSectorChoice = 3;
        ASSERT_TRUE(UseVolumeImage(image, QStringLiteral("FAT16")));
        ASSERT_TRUE(RunDeletedScan());
        const QString dest = TempPath(QStringLiteral("loop%1").arg(++n));
        const QStringList messages = SaveAll(dest);
        const QString saved = dest + QStringLiteral("/big.bin");
        ASSERT_TRUE(QFileInfo(saved).isFile());
        // The two clusters of the loop, as the file's first bytes.
        const MediaRecord *big = nullptr;
        const std::vector<MediaRecord> records = ReadMediaRecords(image);
        // big points into records, which lives until the end of this iteration.
        for (const MediaRecord &r : records)
            if (r.path == QLatin1String("/big.bin"))
                big = &r;
        ASSERT_NE(big, nullptr);
        const QByteArray bytes = ReadFileBytes(saved);
        // Two clusters and no more: the chain ends at its first repeat, whatever the size.
        EXPECT_EQ(uint32_t(bytes.size()), 2 * clusterBytes);
        EXPECT_EQ(SavingRun.unreadableFiles.load(), 1u);
        EXPECT_EQ(SavingRun.failedFiles.load(), 0u);
        // The end message gives the count, then the path of each damaged file.
        EXPECT_EQ(messages, (QStringList{"Saving not completed successfully.\n1 file had sectors that could not be read.\n" + saved}));
        const QString clean = TempPath(QStringLiteral("clean%1").arg(n));
        {
            // The same file from the fixture as made.
            ResetSharedState();
            // The fixture itself, not the patched copy, gives the intact chain. The next case
            // reloads the copy after its own ResetSharedState.
            ASSERT_TRUE(UseVolumeImage(FixturePath(QStringLiteral("fat16-media.img")), QStringLiteral("FAT16")));
            const TargetFolder folder = TargetFolder::OpenDestination(clean);
            // Saves BIG.BIN by its first cluster with time and date 0. Its hash must match the
            // manifest, and the looped file must equal its first two clusters.
            const ExtractResult r = SaveFatFile(folder, QStringLiteral("big.bin"), 20000, first, 0, 0, ExtractOptions());
            EXPECT_EQ(FileSha256(r.path), big->sha256);
            EXPECT_EQ(bytes, ReadFileBytes(r.path).left(int(2 * clusterBytes)));
        }
    }
}
