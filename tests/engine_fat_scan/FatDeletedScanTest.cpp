/*
 * Runs the FAT deleted-entry scan on real and hand-patched volume images and checks the folder and
 * file records it leaves in FolderRecordList and FileRecordList. Images come from checked-in
 * fixtures with a manifest, or are built with mkfs.fat and mtools. They are then edited byte by
 * byte with PatchFile and the fixture's FAT helpers to plant deleted, looping, freed or unreadable
 * directory data. UseVolume must run before any helper that turns a cluster into an offset, since
 * those helpers read the geometry it loads. RunScan then runs the scan on a worker thread and
 * waits for the page's repaint. Records are compared as text rows or name keys, so a failure
 * prints the entry that differs.
 */
#include "engine/Analysis.h"
#include "support/RecorderPage.h"
#include "diskio/SectorReader.h"
#include "engine/AnalysisProgress.h"
#include "engine/fat/FatChain.h"
#include "engine/fat/FatEntries.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "support/FatTestSupport.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace AnalysisControl;

namespace {

// Renders a packed DOS date and time as text: year is 1980 plus bits 9-15, month bits 5-8, day
// bits 0-4; hour is bits 11-15, minute bits 5-10, and bits 0-4 count two-second units.
// ShortEntry's default stamp, date 0x5264 and time 0x6A2F, gives 1980+41, month 3, day 4 and 13,
// 17, 15*2, that is "2021-03-04 13:17:30".
QString DosText(uint32_t date, uint32_t time)
{
    return QStringLiteral("%1-%2-%3 %4:%5:%6")
        .arg(1980 + (date >> 9))
        .arg((date >> 5) & 15, 2, 10, QLatin1Char('0'))
        .arg(date & 31, 2, 10, QLatin1Char('0'))
        .arg(time >> 11, 2, 10, QLatin1Char('0'))
        .arg((time >> 5) & 63, 2, 10, QLatin1Char('0'))
        .arg((time & 31) * 2, 2, 10, QLatin1Char('0'));
}

// How a record's name is compared: the 8-bit bytes of a short name, or the UTF-16 text.
QString NameKey(const RecordName &name)
{
    // The A: and W: prefixes keep a short name and a long name with the same characters apart.
    // Short bytes go through hex, so bytes above 0x7F compare exactly with no code page involved.
    if (name.IsAnsi())
        return QStringLiteral("A:") + QString::fromLatin1(name.Ansi().toByteArray().toHex());
    return QStringLiteral("W:") + name.Text();
}

// One line per record, holding every field the manifest can check: kind letter, parent id, name
// key, deleted mark, size, id and the three stamps. For the access stamp only the date is kept
// (the first 10 characters of DosText with time 0), and t3.high is printed raw; ExpectedRows
// always writes 0 there.
QString Row(char kind, uint32_t parent, const QString &name, char deleted, uint64_t size, uint32_t id,
            const RecordTimes &t)
{
    return QStringLiteral("%1 parent=%2 %3 deleted=%4 size=%5 id=%6 m=%7 c=%8 a=%9/%10")
        .arg(QLatin1Char(kind))
        .arg(parent)
        .arg(name)
        .arg(QLatin1Char(deleted))
        .arg(size)
        .arg(id)
        .arg(DosText(t.t1.low, t.t1.high), DosText(t.t2.low, t.t2.high), DosText(t.t3.low, 0).left(10))
        .arg(t.t3.high);
}

// Every folder record (size 0) and every file record as a Row. The result is a multiset, so two
// records that format alike are counted twice rather than merged.
std::multiset<QString> FoundRows()
{
    std::multiset<QString> rows;
    for (const FolderRecord &f : FolderRecordList)
        rows.insert(Row('d', f.ParentId(), NameKey(f.name), f.deleted, 0, f.Id(), f.times));
    for (const FileRecord &f : FileRecordList)
        rows.insert(Row('f', f.ParentId(), NameKey(f.name), f.deleted, f.size, f.Id(), f.times));
    return rows;
}

// Every entry of the manifest that the scan lists (entries with a first cluster, and empty
// files), as a row.
std::multiset<QString> ExpectedRows(const Manifest &m)
{
    // Maps each manifest path to its id, so a child's parent id can be looked up. ids.at throws if
    // an entry's parent path is not in the manifest.
    std::map<QString, uint32_t> ids;
    for (const ManifestEntry &e : m.entries)
        ids[e.path] = e.id;
    std::multiset<QString> rows;
    for (const ManifestEntry &e : m.entries) {
        // Skipped: the root itself, and entries with id 0 that are folders or have bytes, since
        // they name no first cluster. An empty file with id 0 is kept, because the scan lists it.
        if (e.path == QLatin1String("/") || (e.id == 0 && (e.kind == QLatin1String("d") || e.size != 0)))
            continue;
        const int slash = e.path.lastIndexOf(QLatin1Char('/'));
        // The parent path is everything before the last slash. For "/Docs", slash is 0, so the
        // parent is the root, whose id is 0.
        const QString parentPath = slash == 0 ? QStringLiteral("/") : e.path.left(slash);
        const uint32_t parent = parentPath == QLatin1String("/") ? 0 : ids.at(parentPath);
        // A name flagged as long is compared as its UTF-16 text. Otherwise the stored short-name
        // bytes and case flags, both hex in the notes, become the dotted short name through
        // ShortNameOf and are hex-encoded, the same form NameKey builds.
        const QString name = e.notes.value(QStringLiteral("lfn")).toInt() > 0
            ? QStringLiteral("W:") + e.path.mid(slash + 1)
            : QStringLiteral("A:")
                + QString::fromLatin1(ShortNameOf(QByteArray::fromHex(e.notes.value(QStringLiteral("short")).toLatin1()),
                                                  uint8_t(e.notes.value(QStringLiteral("case")).toUInt(nullptr, 16)))
                                          .toHex());
        const QString created = e.notes.value(QStringLiteral("created"));
        const QString accessed = e.notes.value(QStringLiteral("accessed"));
        // Same layout as Row, but the manifest's own time texts are used and a fixed /0 follows
        // the access date.
        rows.insert(QStringLiteral("%1 parent=%2 %3 deleted=%4 size=%5 id=%6 m=%7 c=%8 a=%9/0")
                        .arg(e.kind, QString::number(parent), name, QLatin1String(e.deleted ? "y" : "n"))
                        .arg(e.size)
                        .arg(e.id)
                        .arg(e.mtime, created, accessed));
    }
    return rows;
}

// Returns the first folder with this parent id and text name, or nullptr.
FolderRecord *FolderNamed(uint32_t parent, const QString &name)
{
    for (FolderRecord &f : FolderRecordList)
        if (f.ParentId() == parent && f.name.Text() == name)
            return &f;
    return nullptr;
}

// Pointers into FileRecordList, in list order, to every file whose parent id matches; parent 0 is
// the root.
std::vector<const FileRecord *> FilesOf(uint32_t parent)
{
    std::vector<const FileRecord *> out;
    for (const FileRecord &f : FileRecordList)
        if (f.ParentId() == parent)
            out.push_back(&f);
    return out;
}

// A 32-byte short entry.
QByteArray ShortEntry(const QByteArray &name11, uint8_t attributes, uint32_t cluster, uint32_t size,
                      uint16_t date = 0x5264, uint16_t time = 0x6A2F)
{
    // Short-entry layout: 11 name bytes padded with spaces, then attribute at 11, creation time
    // and date at 14 and 16, access date at 18, high cluster word at 20, write time and date at 22
    // and 24, low cluster word at 26 and size at 28. Both cluster halves are written, so on FAT16
    // bytes 20-21 hold 0 for any cluster below 65536.
    QByteArray e(32, '\0');
    e.replace(0, 11, name11.left(11).leftJustified(11, ' '));
    e[11] = char(attributes);
    PutLe16(e, 14, time);
    PutLe16(e, 16, date);
    PutLe16(e, 18, date);
    PutLe16(e, 20, uint16_t(cluster >> 16));
    PutLe16(e, 22, time);
    PutLe16(e, 24, date);
    PutLe16(e, 26, uint16_t(cluster));
    PutLe32(e, 28, size);
    return e;
}

// The long-name entries (in disk order) of name for the short entry.
QByteArray LongEntries(const QString &name, const QByteArray &shortEntry)
{
    // Byte offsets of the 13 UTF-16 characters that each long-name entry holds. They are split
    // into three runs around the ordinal, attribute, checksum and cluster fields.
    static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    const uint8_t sum = FatShortNameChecksum(reinterpret_cast<const uint8_t *>(shortEntry.constData()));
    // Entries needed, rounded up: 9 characters give (9+12)/13 = 1 entry, and 27 characters give 3.
    const int count = int((name.size() + 12) / 13);
    QByteArray out;
    // Entries are built from the highest sequence number down, which is disk order. The first one
    // built carries the 0x40 last-entry flag.
    for (int n = count; n >= 1; --n) {
        QByteArray e(32, '\0');
        e[0] = char(n | (n == count ? 0x40 : 0));
        e[11] = char(FatAttrLongName);
        e[13] = char(sum);
        for (int k = 0; k < 13; ++k) {
            const int at = (n - 1) * 13 + k;
            // Positions past the name get one 0x0000 terminator, then 0xFFFF padding. A name that
            // exactly fills its last entry gets neither, for example 13 characters in one entry.
            const uint16_t c = at < name.size() ? name[at].unicode() : at == name.size() ? 0 : 0xFFFF;
            PutLe16(e, offsets[k], c);
        }
        out += e;
    }
    return out;
}

// Fixture with a scratch home folder for tool runs, helpers to build, patch and read images, and
// RunScan. Every helper takes the image path explicitly, while cluster and FAT positions come from
// WorkingGeometry as set by UseVolume.
class FatScanTest : public StateTest {
protected:
    void SetUp() override
    {
        // The base setup runs first. home_ is then the working folder for every tool run.
        StateTest::SetUp();
        home_ = TempPath(QStringLiteral("home"));
        QDir().mkpath(home_);
    }

    bool HaveTools()
    {
        // Tests that build images skip when any of these three tools is missing.
        for (const char *tool : {"mkfs.fat", "mcopy", "mmd"})
            if (!ToolExists(QString::fromLatin1(tool)))
                return false;
        return true;
    }

    // Points the source and the working geometry at a volume image.
    bool UseVolume(const QString &image, const QString &fileSystem)
    {
        // The source covers the whole image from sector 0, counted in 512-byte sectors.
        // FoundFileBytes is cleared, so the total a test reads covers only scans after this call.
        UseImageSource(image, 0, uint64_t(QFileInfo(image).size() / 512), fileSystem);
        FoundFileBytes = 0;
        if (LoadFileSystemGeometry() != 1)
            return false;
        // The offset helpers below read WorkingGeometry, so it is set from the geometry just
        // loaded. A load that does not return 1 makes the call fail before anything is copied.
        WorkingGeometry = SelectedGeometry;
        WorkingFileSystem = FileSystemKindOf(fileSystem);
        return true;
    }

    QString MakeVolume(const QString &name, int bits, int mib, int sectorsPerCluster)
    {
        const QString image = TempPath(name);
        QFile f(image);
        // The file is first sized to mib MiB, which is the size mkfs.fat formats. Any failure
        // returns an empty path, which every caller asserts against.
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || !f.resize(qint64(mib) << 20))
            return QString();
        f.close();
        // -F picks FAT16 or FAT32 and -s the sectors per cluster. -n writes a volume label into
        // the root, so root entry 0 is taken before any file is copied.
        const ToolResult r = RunTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-F"), QString::number(bits),
                                                                  QStringLiteral("-s"), QString::number(sectorsPerCluster),
                                                                  QStringLiteral("-n"), QStringLiteral("SCAN"), image});
        return r.Ok() ? image : QString();
    }

    bool Tool(const QString &program, const QStringList &args)
    {
        // Tools run in home_. A failure is reported with its error output, and the bool is
        // returned so the caller can ASSERT on it.
        const ToolResult r = RunTool(program, args, home_);
        EXPECT_TRUE(r.Ok()) << qPrintable(program) << ": " << r.err.constData();
        return r.Ok();
    }

    // Copies files of the given names and contents into a folder of the image in one call.
    bool CopyFiles(const QString &image, const QStringList &names, const QByteArray &data, const QString &target)
    {
        // Each call gets a fresh stage folder numbered by stages_, so it never overwrites or
        // reuses the source files of an earlier call.
        const QString stage = TempPath(QStringLiteral("stage%1").arg(++stages_));
        QDir().mkpath(stage);
        // -i names the image, then come the sources and last the ::/ target. All names therefore
        // go in one mcopy run, in the order given.
        QStringList args = {QStringLiteral("-i"), image};
        for (const QString &n : names) {
            const QString src = stage + QLatin1Char('/') + n;
            if (!WriteFileBytes(src, data))
                return false;
            args << src;
        }
        args << target;
        return Tool(QStringLiteral("mcopy"), args);
    }

    qint64 ClusterOffset(uint32_t cluster) const
    {
        // No 2 is subtracted from cluster, so ClusterBaseLba is treated as the sector where
        // cluster 0 would lie. Sectors are 512 bytes throughout these tests.
        return qint64(WorkingGeometry.ClusterBaseLba + uint64_t(cluster) * WorkingGeometry.SectorsPerCluster) * 512;
    }
    qint64 ClusterBytes() const { return qint64(WorkingGeometry.SectorsPerCluster) * 512; }

    // Byte offset of the short entry named name11 in bytes of the image from offset on, or -1.
    static qint64 FindEntry(const QString &image, qint64 offset, qint64 bytes, const QByteArray &name11)
    {
        // The span is read once and walked in 32-byte steps, so only entry-aligned matches count,
        // and long-name entries are skipped by their attribute. A match returns an offset into the
        // image, not into the span.
        const QByteArray span = ReadFileAt(image, offset, bytes);
        for (qint64 pos = 0; pos + 32 <= span.size(); pos += 32)
            if (span.mid(pos, 11) == name11 && uint8_t(span[pos + 11]) != FatAttrLongName)
                return offset + pos;
        return -1;
    }
    static uint32_t EntryCluster(const QString &image, qint64 at, bool fat32)
    {
        const QByteArray e = ReadFileAt(image, at, 32);
        // The low cluster word is at bytes 26-27. The high word at 20-21 is used only on FAT32.
        const uint32_t low = uint8_t(e[26]) | (uint8_t(e[27]) << 8);
        const uint32_t high = fat32 ? (uint8_t(e[20]) | (uint8_t(e[21]) << 8)) : 0;
        return (high << 16) | low;
    }
    // Sets a cluster's entry in both FATs.
    bool SetFatEntry(const QString &image, uint32_t cluster, uint32_t value, bool fat32)
    {
        // FAT16 entries are 2 bytes and FAT32 entries 4. The value is written whole, including the
        // top 4 bits on FAT32.
        QByteArray v(fat32 ? 4 : 2, '\0');
        if (fat32)
            PutLe32(v, 0, value);
        else
            PutLe16(v, 0, uint16_t(value));
        // Both FAT copies are patched at fat*512 + cluster*width so they agree. A failed patch
        // returns false before the second copy is touched.
        for (uint64_t fat : {WorkingGeometry.Fat1Lba, WorkingGeometry.Fat2Lba})
            if (!PatchFile(image, qint64(fat * 512 + uint64_t(cluster) * uint64_t(v.size())), v))
                return false;
        return true;
    }
    uint32_t FatEntry(const QString &image, uint32_t cluster, bool fat32)
    {
        const int width = fat32 ? 4 : 2;
        // Only the first FAT is read. Its bytes are assembled little-endian from the highest byte
        // down, and on FAT32 the reserved top 4 bits are masked off.
        const QByteArray v = ReadFileAt(image, qint64(WorkingGeometry.Fat1Lba * 512) + qint64(cluster) * width, width);
        uint32_t value = 0;
        for (int i = width - 1; i >= 0; --i)
            value = (value << 8) | uint8_t(v[i]);
        return fat32 ? value & 0x0FFFFFFF : value;
    }
    std::vector<uint32_t> ChainOf(const QString &image, uint32_t cluster, bool fat32)
    {
        std::vector<uint32_t> chain;
        // The chain is followed until a value below 2 (free or reserved), an end mark (0xFFF8 and
        // up, or 0x0FFFFFF8 on FAT32), or 1000 clusters, which ends a looping chain.
        while (cluster >= 2 && cluster < (fat32 ? 0x0FFFFFF8u : 0xFFF8u) && chain.size() < 1000) {
            chain.push_back(cluster);
            cluster = FatEntry(image, cluster, fat32);
        }
        return chain;
    }

    // Runs the scan on a worker thread, reading the image as it is now.
    int RunScan()
    {
        // Cached sectors and FAT entries are dropped so the scan sees every patch made since the
        // last run.
        DropSectorCache();
        DropFatCache();
        // rc stays -1 if the worker never sets it.
        int rc = -1;
        // The scan counts as ended once the page repaints past this count. Repaints accumulate
        // across runs, so the baseline is taken fresh each time.
        const int repaints = page.repaints;
        WorkerThread worker;
        worker.Start([&] { rc = RunAnalysisWorker(AnalysisWorkerKind::FatDeletedScan, &page); });
        // A timeout fails the test, but RunScan still returns whatever rc holds.
        EXPECT_TRUE(WaitForWorkerHeard(worker, [&] { return page.repaints > repaints; })) << "the scan did not end";
        return rc;
    }

    // Recording page handed to the worker. Its StopRequested, repaint count and timer commands
    // carry over between runs unless a test clears them.
    RecorderPage page;
    QString home_;
    // Counter that numbers CopyFiles' stage folders.
    int stages_ = 0;
};

} // namespace

TEST_F(FatScanTest, FixturesListWhatTheirManifestsHold)
{
    // Each fixture image comes with a .manifest.tsv of its entries. If either is missing, the rest
    // of the test is skipped.
    for (const char *file : {"fat16.img", "fat16-large.img", "fat32.img"}) {
        SCOPED_TRACE(file);
        const QString image = FixturePath(QString::fromLatin1(file));
        Manifest m;
        if (!QFile::exists(image) || !ReadManifest(image + QStringLiteral(".manifest.tsv"), m))
            GTEST_SKIP() << "fixture missing: " << file;
        ASSERT_TRUE(UseVolume(image, m.fileSystem));
        // Page state is reset for each fixture, so the checks below describe one scan.
        page.StopRequested = 0;
        page.repaints = 0;
        page.timers.clear();
        // A finished deleted-entry scan is expected to return 1, set StopRequested, repaint and
        // issue a single StartCycle timer command.
        EXPECT_EQ(RunScan(), 1);
        EXPECT_EQ(page.StopRequested.load(), 1);
        EXPECT_GE(page.repaints, 1);
        ASSERT_EQ(page.timers.size(), 1u);
        EXPECT_EQ(page.timers[0], AnalysisTimerCommand::StartCycle);

        const std::multiset<QString> found = FoundRows(), expected = ExpectedRows(m);
        // Rows are counted in both directions, so a missing row, an extra row or a duplicate shows
        // up with its text.
        for (const QString &row : expected)
            EXPECT_EQ(found.count(row), expected.count(row)) << "expected: " << qPrintable(row);
        for (const QString &row : found)
            EXPECT_EQ(expected.count(row), found.count(row)) << "found: " << qPrintable(row);
        // FoundFileBytes must equal the summed sizes of the manifest files that have a first
        // cluster, i.e. id not 0.
        uint64_t bytes = 0;
        for (const ManifestEntry &e : m.entries)
            if (e.kind == QLatin1String("f") && e.id != 0)
                bytes += uint64_t(e.size);
        EXPECT_EQ(FoundFileBytes.load(), bytes);

        // What the volume is made for, said once more.
        FolderRecord *trash = FolderNamed(0, QStringLiteral("Trash"));
        ASSERT_NE(trash, nullptr);
        // Depth-first walk down from Trash over folder and file records. Everything under it must
        // be marked deleted, 5 records in all.
        std::vector<uint32_t> pending = {trash->Id()};
        int inside = 0;
        while (!pending.empty()) {
            const uint32_t id = pending.back();
            pending.pop_back();
            for (const FolderRecord &f : FolderRecordList)
                if (f.ParentId() == id) {
                    EXPECT_EQ(f.deleted, 'y') << qPrintable(f.name.Text());
                    pending.push_back(f.Id());
                    ++inside;
                }
            for (const FileRecord *f : FilesOf(id)) {
                EXPECT_EQ(f->deleted, 'y') << qPrintable(f->name.Text());
                ++inside;
            }
        }
        EXPECT_EQ(inside, 5);

        FolderRecord *deep = FolderNamed(FolderNamed(FolderNamed(FolderNamed(0, "Docs")->Id(), "Reports")->Id(), "2021")->Id(),
                                         QStringLiteral("Deep"));
        ASSERT_NE(deep, nullptr);
        FolderRecord *low = FolderNamed(deep->Id(), QStringLiteral("Low"));
        ASSERT_NE(low, nullptr);
        // Low's first cluster lies before its parent's, and it must still be found under Deep with
        // both of its files.
        EXPECT_LT(low->Id(), deep->Id());
        EXPECT_EQ(FilesOf(low->Id()).size(), 2u);

        FolderRecord *many = FolderNamed(0, QStringLiteral("Many"));
        ASSERT_NE(many, nullptr);
        std::set<QString> names;
        for (const FileRecord *f : FilesOf(many->Id()))
            names.insert(f->name.Text());
        // All 30 long names, numbered with two digits, must appear exactly once in Many.
        for (int i = 1; i <= 30; ++i)
            EXPECT_EQ(names.count(QStringLiteral("Long file name number %1 with some padding.txt").arg(i, 2, 10, QLatin1Char('0'))), 1u) << i;

        // Short names from the root and from Docs/Reports/2021 are gathered as raw bytes, so their
        // 8-bit characters are checked without a code page.
        std::set<QByteArray> shortNames;
        for (const FileRecord *f : FilesOf(0))
            if (f->name.IsAnsi())
                shortNames.insert(f->name.Ansi().toByteArray());
        for (const FileRecord *f : FilesOf(FolderNamed(FolderNamed(FolderNamed(0, "Docs")->Id(), "Reports")->Id(), "2021")->Id()))
            if (f->name.IsAnsi())
                shortNames.insert(f->name.Ansi().toByteArray());
        EXPECT_EQ(shortNames.count(QByteArray("caf\x90.txt")), 1u);   // "café.txt", lower-case flags
        EXPECT_EQ(shortNames.count(QByteArray("\xA5" "AND\xE9.TXT")), 1u);
        EXPECT_EQ(shortNames.count(QByteArray("_OWSPACE.BIN")), 1u);
    }
}

TEST_F(FatScanTest, EntriesAsTheyStand)
{
    if (!HaveTools())
        GTEST_SKIP() << "mkfs.fat or mtools missing";
    // A 16 MiB FAT16 volume with 4 sectors per cluster. Its root sits RootDirStart sectors in,
    // outside the cluster area.
    const QString image = MakeVolume(QStringLiteral("entries.img"), 16, 16, 4);
    ASSERT_FALSE(image.isEmpty());
    ASSERT_TRUE(UseVolume(image, QStringLiteral("FAT16")));
    const uint64_t root = WorkingGeometry.RootDirStart * 512;
    // A deleted folder at cluster 20 (its FAT entry free) holding a live file and a live folder.
    const uint32_t dir = 20;
    // The short entry that the long name "what?.txt" belongs to. LongEntries stores its checksum
    // in every long entry.
    const QByteArray badShort = ShortEntry("QMARK~1 TXT", 0x20, 14, 3);
    struct Case {
        QByteArray entry;
        const char *found;  // name key, or null when nothing is listed
        // The mark the listed record must carry: 'y' deleted, 'n' live.
        char deleted;
    } cases[] = {
        {ShortEntry("\xE5" "README TXT", 0x20, 10, 5), "A:_README.TXT", 'y'},
        {ShortEntry("A B     TXT", 0x20, 11, 5), "A:AB.TXT", 'n'},
        {ShortEntry("NOEXT      ", 0x20, 12, 5), "A:NOEXT", 'n'},
        {ShortEntry("EMPTY   TXT", 0x20, 0, 0), "A:EMPTY.TXT", 'n'},   // an empty file names no cluster
        {ShortEntry("STRAY   TXT", 0x20, 0, 5), nullptr, 0},           // bytes but no cluster
        {ShortEntry("BAD?    TXT", 0x20, 13, 5), nullptr, 0},
        // A long name of its short entry is kept whatever it holds; the saving walk makes it safe.
        {LongEntries(QStringLiteral("what?.txt"), badShort) + badShort, "W:what?.txt", 'n'},
        {ShortEntry("CAF\x90    TXT", 0x20, 15, 5), "A:CAF\x90.TXT", 'n'},
        {ShortEntry("\xE5" "ELDIR     ", 0x10, dir, 0), "A:_ELDIR", 'y'},
    };
    // The cases are written back to back from the root's first entry, in array order.
    QByteArray rootBytes;
    for (const Case &c : cases)
        rootBytes += c.entry;
    ASSERT_TRUE(PatchFile(image, qint64(root), rootBytes));
    // Cluster 20 gets dot entries, a live file and a live folder at cluster 31. Cluster 20's FAT
    // entry stays free, as after a deletion.
    const QByteArray inside = ShortEntry(".          ", 0x10, dir, 0) + ShortEntry("..         ", 0x10, 0, 0)
        + ShortEntry("LIVE    TXT", 0x20, 30, 7) + ShortEntry("SUB        ", 0x10, 31, 0);
    ASSERT_TRUE(PatchFile(image, ClusterOffset(dir), inside));
    ASSERT_TRUE(PatchFile(image, ClusterOffset(31), ShortEntry(".          ", 0x10, 31, 0)
                                                    + ShortEntry("..         ", 0x10, dir, 0)
                                                    + ShortEntry("DEEPER  TXT", 0x20, 32, 9)));
    // Only SUB's cluster gets an end mark, so SUB is a live chain inside a deleted parent.
    ASSERT_TRUE(SetFatEntry(image, 31, 0xFFFF, false));

    EXPECT_EQ(RunScan(), 1);
    // Files and folders share one map from name key to deleted mark.
    std::map<QString, char> found;
    for (const FileRecord &f : FileRecordList)
        found[NameKey(f.name)] = f.deleted;
    for (const FolderRecord &f : FolderRecordList)
        found[NameKey(f.name)] = f.deleted;
    // Turns a case's expected name into a NameKey: W: names stay as text, and A: names have their
    // bytes after the prefix hex-encoded.
    auto key = [](const char *name) {
        if (name[0] == 'W')
            return QString::fromLatin1(name);
        const QByteArray bytes(name + 2);
        return QStringLiteral("A:") + QString::fromLatin1(bytes.toHex());
    };
    size_t listed = 0;
    for (const Case &c : cases) {
        if (!c.found)
            continue;
        ++listed;
        ASSERT_EQ(found.count(key(c.found)), 1u) << c.found;
        EXPECT_EQ(found[key(c.found)], c.deleted) << c.found;
    }
    // LIVE, SUB and DEEPER are not marked deleted in their own entries, yet they must come out
    // deleted because a folder above them is.
    for (const char *name : {"A:LIVE.TXT", "A:SUB", "A:DEEPER.TXT"}) {
        ASSERT_EQ(found.count(key(name)), 1u) << name;
        EXPECT_EQ(found[key(name)], 'y') << name << " lies inside a deleted folder";
    }
    // Nothing else may be listed: not the dot entries, STRAY, BAD?, or the short entry behind
    // what?.txt on its own.
    EXPECT_EQ(found.size(), listed + 3);
    const std::vector<const FileRecord *> live = FilesOf(dir);
    ASSERT_EQ(live.size(), 1u);
    // LIVE keeps its size and its write stamp, which is the ShortEntry default.
    EXPECT_EQ(live[0]->size, 7u);
    EXPECT_EQ(DosText(live[0]->times.t1.low, live[0]->times.t1.high), QStringLiteral("2021-03-04 13:17:30"));
}

// Long names whose entries cross the end of a root sector or cluster, made by mtools after the
// volume label: the FAT32 root's second cluster lies behind the files' clusters. A folder made
// after the deletion takes the first free entries, the long-name entries of the first deleted
// file: that file keeps only its short name, and no other file's name is taken for it.
TEST_F(FatScanTest, LongNamesAcrossRootSectorsAndClusters)
{
    if (!HaveTools())
        GTEST_SKIP() << "mkfs.fat or mtools missing";
    // After the label (entry 0): 4 + 4 + 4 entries, then 5 from entry 13 (the fourth long-name
    // entry is entry 16, the first of the next sector), then 3 from entry 18.
    const QStringList names = {
        QStringLiteral("name one with twenty-seven c.txt"), QStringLiteral("name two with twenty-seven c.txt"),
        QStringLiteral("name three with twenty-sev.txt"),
        QStringLiteral("a long name that takes five entries in all of them.txt"),
        QStringLiteral("after the boundary.txt")};
    // Each file system is tried with live files, with deleted files, and with deleted files plus a
    // folder made afterwards.
    const struct {
        int bits, mib;
        bool deleted, folderAfter;
    } cases[] = {
        {32, 40, false, false}, {32, 40, true, false}, {32, 40, true, true},
        {16, 16, false, false}, {16, 16, true, false}, {16, 16, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QStringLiteral("FAT%1 deleted=%2 folder after=%3").arg(c.bits).arg(c.deleted).arg(c.folderAfter).toStdString());
        // One sector per cluster, so a FAT32 root cluster holds 16 entries and the long names
        // cross its end.
        const QString image = MakeVolume(QStringLiteral("across%1.img").arg(c.bits), c.bits, c.mib, 1);
        ASSERT_FALSE(image.isEmpty());
        for (const QString &name : names)
            ASSERT_TRUE(CopyFiles(image, {name}, QByteArray("data of ") + name.toUtf8(), QStringLiteral("::/")));
        if (c.deleted)
            for (const QString &name : names)
                ASSERT_TRUE(Tool(QStringLiteral("mdel"), {QStringLiteral("-i"), image, QStringLiteral("::/") + name}));
        if (c.folderAfter)
            ASSERT_TRUE(Tool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/Albums")}));
        ASSERT_TRUE(UseVolume(image, QStringLiteral("FAT%1").arg(c.bits)));
        if (c.bits == 32)
            ASSERT_GT(ChainOf(image, uint32_t(WorkingGeometry.RootDirStart), true).size(), 1u);
        EXPECT_EQ(RunScan(), 1);

        // "long" or "short", the name, the deleted mark.
        QStringList found, expected;
        for (const FileRecord *f : FilesOf(0))
            found << QStringLiteral("%1 %2 %3").arg(f->name.IsAnsi() ? "short" : "long", f->name.Text(), QChar(f->deleted));
        for (int i = 0; i < names.size(); ++i)
            expected << QStringLiteral("long %1 %2").arg(names[i], c.deleted ? "y" : "n");
        // The replaced row belongs to the first name. Both lists are sorted before joining, so
        // where it lands does not matter.
        if (c.folderAfter)
            expected[0] = QStringLiteral("short _AMEON~1.TXT y");
        found.sort();
        expected.sort();
        EXPECT_EQ(found.join(u'|').toStdString(), expected.join(u'|').toStdString());
    }
}

TEST_F(FatScanTest, ALoopOfDirectoriesEnds)
{
    if (!HaveTools())
        GTEST_SKIP() << "mkfs.fat or mtools missing";
    for (const int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        const bool fat32 = bits == 32;
        // FAT32 is made at 40 MiB with one-sector clusters, FAT16 at 16 MiB with four.
        const QString image = MakeVolume(QStringLiteral("loop%1.img").arg(bits), bits, fat32 ? 40 : 16, fat32 ? 1 : 4);
        ASSERT_FALSE(image.isEmpty());
        ASSERT_TRUE(Tool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/A"), QStringLiteral("::/A/B")}));
        ASSERT_TRUE(CopyFiles(image, {QStringLiteral("ROOT.TXT")}, "r", QStringLiteral("::/")));
        ASSERT_TRUE(CopyFiles(image, {QStringLiteral("INA.TXT")}, "a", QStringLiteral("::/A/")));
        ASSERT_TRUE(UseVolume(image, fat32 ? QStringLiteral("FAT32") : QStringLiteral("FAT16")));
        const qint64 rootAt = fat32 ? ClusterOffset(uint32_t(WorkingGeometry.RootDirStart)) : qint64(WorkingGeometry.RootDirStart * 512);
        // The FAT16 root is searched over 16384 bytes, 512 entries, and the FAT32 root over its
        // first cluster.
        const qint64 aEntry = FindEntry(image, rootAt, fat32 ? ClusterBytes() : 16384, "A          ");
        ASSERT_GE(aEntry, 0);
        const uint32_t a = EntryCluster(image, aEntry, fat32);
        const qint64 bEntry = FindEntry(image, ClusterOffset(a), ClusterBytes(), "B          ");
        ASSERT_GE(bEntry, 0);
        const uint32_t b = EntryCluster(image, bEntry, fat32);
        // B lists its parent, itself and, on FAT32, the root's cluster as folders.
        QByteArray loops = ShortEntry("UP         ", 0x10, a, 0) + ShortEntry("SELF       ", 0x10, b, 0);
        if (fat32)
            loops += ShortEntry("TOROOT     ", 0x10, uint32_t(WorkingGeometry.RootDirStart), 0);
        // Written at byte 64 of B's cluster, just after its dot and dot-dot entries.
        ASSERT_TRUE(PatchFile(image, ClusterOffset(b) + 64, loops));

        EXPECT_EQ(RunScan(), 1);
        EXPECT_EQ(page.StopRequested.load(), 1);
        std::multiset<QString> folders, files;
        for (const FolderRecord &f : FolderRecordList)
            folders.insert(f.name.Text() + QLatin1Char('@') + QString::number(f.ParentId()));
        for (const FileRecord &f : FileRecordList)
            files.insert(f.name.Text() + QLatin1Char('@') + QString::number(f.ParentId()));
        // A and B are each listed once, while UP and SELF, which name folders already being read,
        // are not. On FAT32, TOROOT names the root's cluster and is listed as a folder, but the
        // root's files are not listed again under it.
        std::multiset<QString> expectedFolders = {QStringLiteral("A@0"), QStringLiteral("B@%1").arg(a)};
        if (fat32)
            expectedFolders.insert(QStringLiteral("TOROOT@%1").arg(b));
        EXPECT_EQ(folders, expectedFolders);
        EXPECT_EQ(files, (std::multiset<QString>{QStringLiteral("ROOT.TXT@0"), QStringLiteral("INA.TXT@%1").arg(a)}));
        // Cleared for the next file system's pass.
        page.StopRequested = 0;
    }
}

// One chain of clusters each of which begins as a folder and names the next as a subfolder:
// every subfolder's chain is the tail of its parent's. Each cluster is read once, so each entry
// of the volume is listed once, not once for every folder whose chain passes over it.
TEST_F(FatScanTest, FoldersWhoseChainsShareClustersListEachEntryOnce)
{
    if (!HaveTools())
        GTEST_SKIP() << "mkfs.fat or mtools missing";
    const QString image = MakeVolume(QStringLiteral("nested.img"), 16, 16, 4);
    ASSERT_FALSE(image.isEmpty());
    ASSERT_TRUE(UseVolume(image, QStringLiteral("FAT16")));
    // Clusters of 64 entries, filled: no end mark stops a folder within its first cluster.
    constexpr uint32_t first = 200, clusters = 40, filesPerCluster = 61;
    // TOP goes in root entry 1, leaving entry 0, the label, in place.
    ASSERT_TRUE(PatchFile(image, qint64(WorkingGeometry.RootDirStart * 512) + 32, ShortEntry("TOP        ", 0x10, first, 0)));
    for (uint32_t c = first; c < first + clusters; ++c) {
        // Each cluster c names c+1 as NEXT. Since the FAT also chains c to c+1, NEXT's chain is
        // the tail of c's.
        QByteArray entries = ShortEntry(".          ", 0x10, c, 0) + ShortEntry("..         ", 0x10, c == first ? 0 : c - 1, 0);
        entries += ShortEntry("NEXT       ", 0x10, c + 1, 0);
        for (uint32_t i = 0; i < filesPerCluster; ++i)
            entries += ShortEntry(QStringLiteral("C%1F%2  TXT").arg(c).arg(i, 2, 10, QLatin1Char('0')).toLatin1(), 0x20,
                                  5000 + c * 64 + i, 1);
        ASSERT_TRUE(PatchFile(image, ClusterOffset(c), entries));
        // Cluster 239, the last, gets the end mark.
        ASSERT_TRUE(SetFatEntry(image, c, c + 1 < first + clusters ? c + 1 : 0xFFFF, false));
    }

    const auto eachFileOnce = [&] {
        // 40 clusters × 61 files gives 2440 records, and all their ids must be distinct.
        EXPECT_EQ(FileRecordCount(), clusters * filesPerCluster);
        std::set<uint32_t> ids;
        for (const FileRecord &f : FileRecordList)
            ids.insert(f.Id());
        EXPECT_EQ(ids.size(), FileRecordCount());
    };
    EXPECT_EQ(RunScan(), 1);
    eachFileOnce();
    // TOP and the folders its entries name (the last one past the chain).
    EXPECT_EQ(FolderRecordCount(), clusters + 1);

    // The formatted scan finds every cluster as a folder and reads each along the chain.
    SCOPED_TRACE("formatted scan");
    const int repaints = page.repaints;
    WorkerThread worker;
    // The formatted scan is started directly on a worker, with the same page and the same repaint
    // wait as RunScan.
    worker.Start([&] { FatFormattedScanThreadProc(&page); });
    ASSERT_TRUE(WaitForWorkerHeard(worker, [&] { return page.repaints > repaints; }));
    eachFileOnce();
}

TEST_F(FatScanTest, AFreedFolderIsReadFromTheClustersAfterItsFirst)
{
    if (!HaveTools())
        GTEST_SKIP() << "mkfs.fat or mtools missing";
    const QString image = MakeVolume(QStringLiteral("freed.img"), 32, 40, 1);
    ASSERT_FALSE(image.isEmpty());
    ASSERT_TRUE(Tool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/BIG")}));
    // Empty files take no clusters, so the folder's clusters follow each other.
    QStringList names;
    for (int i = 0; i < 40; ++i)
        names << QStringLiteral("F%1.TXT").arg(i, 2, 10, QLatin1Char('0'));
    // With dot and dot-dot, the 42 entries fill three 16-entry clusters.
    ASSERT_TRUE(CopyFiles(image, names, QByteArray(), QStringLiteral("::/BIG/")));
    ASSERT_TRUE(CopyFiles(image, {QStringLiteral("AFTER.TXT")}, "x", QStringLiteral("::/")));
    ASSERT_TRUE(UseVolume(image, QStringLiteral("FAT32")));
    const uint32_t rootCluster = uint32_t(WorkingGeometry.RootDirStart);
    const qint64 bigEntry = FindEntry(image, ClusterOffset(rootCluster), ClusterBytes(), "BIG        ");
    ASSERT_GE(bigEntry, 0);
    const uint32_t big = EntryCluster(image, bigEntry, true);
    const std::vector<uint32_t> chain = ChainOf(image, big, true);
    ASSERT_EQ(chain.size(), 3u);
    ASSERT_EQ(chain.back(), big + 2);
    // Give each file a cluster and a size, then delete the folder: its entry marked, its chain
    // freed, its entries left as they were.
    for (int i = 0; i < 40; ++i) {
        // Each file is found within the folder's three clusters, then given cluster 5000+i at byte
        // 26 and size 100+i at byte 28.
        const qint64 at = FindEntry(image, ClusterOffset(big), 3 * ClusterBytes(),
                                    QStringLiteral("F%1     TXT").arg(i, 2, 10, QLatin1Char('0')).toLatin1());
        ASSERT_GE(at, 0) << i;
        QByteArray fields(6, '\0');
        PutLe16(fields, 0, uint16_t(5000 + i));
        PutLe32(fields, 2, uint32_t(100 + i));
        ASSERT_TRUE(PatchFile(image, at + 26, fields));
    }
    // 0xE5 over the name's first byte marks BIG deleted. Every cluster of its chain is then freed
    // in both FATs.
    ASSERT_TRUE(PatchFile(image, bigEntry, QByteArray(1, char(0xE5))));
    for (uint32_t c : chain)
        ASSERT_TRUE(SetFatEntry(image, c, 0, true));
    // The geometry is loaded again from the edited image.
    ASSERT_TRUE(UseVolume(image, QStringLiteral("FAT32")));

    EXPECT_EQ(RunScan(), 1);
    // A deleted short name is listed with '_' as its first character.
    FolderRecord *folder = FolderNamed(0, QStringLiteral("_IG"));
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->deleted, 'y');
    // The files must still be found under big, the freed folder's id, in entry order with the
    // planted ids and sizes. That requires all three free clusters to be read.
    const std::vector<const FileRecord *> files = FilesOf(big);
    ASSERT_EQ(files.size(), 40u);
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(files[i]->name.Text(), names[int(i)]);
        EXPECT_EQ(files[i]->deleted, 'y');
        EXPECT_EQ(files[i]->Id(), 5000 + i);
        EXPECT_EQ(files[i]->size, 100 + i);
    }
    // Only AFTER.TXT is in the root.
    EXPECT_EQ(FilesOf(0).size(), 1u);
}

// A freed folder larger than the short walk of a deleted directory is read to the end of its
// run of free clusters.
TEST_F(FatScanTest, ALargeFreedFolderIsReadWhole)
{
    if (!HaveTools())
        GTEST_SKIP() << "mkfs.fat or mtools missing";
    const QString image = MakeVolume(QStringLiteral("large.img"), 32, 40, 1);
    ASSERT_FALSE(image.isEmpty());
    ASSERT_TRUE(Tool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/BIG")}));
    QStringList names;
    for (int i = 0; i < 500; ++i)
        names << QStringLiteral("F%1.TXT").arg(i, 3, 10, QLatin1Char('0'));
    ASSERT_TRUE(CopyFiles(image, names, QByteArray(), QStringLiteral("::/BIG/")));
    ASSERT_TRUE(CopyFiles(image, {QStringLiteral("AFTER.TXT")}, "x", QStringLiteral("::/")));
    ASSERT_TRUE(UseVolume(image, QStringLiteral("FAT32")));
    const uint32_t rootCluster = uint32_t(WorkingGeometry.RootDirStart);
    const qint64 bigEntry = FindEntry(image, ClusterOffset(rootCluster), ClusterBytes(), "BIG        ");
    ASSERT_GE(bigEntry, 0);
    const uint32_t big = EntryCluster(image, bigEntry, true);
    const std::vector<uint32_t> chain = ChainOf(image, big, true);
    // 502 entries, 16 to a cluster, in one run.
    ASSERT_EQ(chain.size(), 32u);
    ASSERT_EQ(chain.back(), big + 31);
    // BIG is marked deleted and all 32 clusters of its chain are freed.
    ASSERT_TRUE(PatchFile(image, bigEntry, QByteArray(1, char(0xE5))));
    for (uint32_t c : chain)
        ASSERT_TRUE(SetFatEntry(image, c, 0, true));
    ASSERT_TRUE(UseVolume(image, QStringLiteral("FAT32")));

    EXPECT_EQ(RunScan(), 1);
    ASSERT_NE(FolderNamed(0, QStringLiteral("_IG")), nullptr);
    const std::vector<const FileRecord *> files = FilesOf(big);
    // All 500 names must come back in order, which takes every one of the 32 free clusters.
    ASSERT_EQ(files.size(), 500u);
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(files[i]->name.Text(), names[int(i)]);
    EXPECT_EQ(FilesOf(0).size(), 1u);
}

// A deleted folder whose first cluster now holds another folder is listed, deleted and empty;
// the other folder keeps its place and its files.
TEST_F(FatScanTest, ADeletedFolderWhoseClusterHoldsAnotherFolderIsListedEmpty)
{
    if (!HaveTools())
        GTEST_SKIP() << "mkfs.fat or mtools missing";
    const QString image = MakeVolume(QStringLiteral("reused.img"), 32, 40, 1);
    ASSERT_FALSE(image.isEmpty());
    ASSERT_TRUE(Tool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/OLD")}));
    ASSERT_TRUE(CopyFiles(image, {QStringLiteral("GONE.TXT")}, "gone", QStringLiteral("::/OLD/")));
    ASSERT_TRUE(Tool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/SUB")}));
    ASSERT_TRUE(UseVolume(image, QStringLiteral("FAT32")));
    const uint32_t rootCluster = uint32_t(WorkingGeometry.RootDirStart);
    const qint64 oldEntry = FindEntry(image, ClusterOffset(rootCluster), ClusterBytes(), "OLD        ");
    ASSERT_GE(oldEntry, 0);
    // old is OLD's first cluster, which the new folder below is made to reuse.
    const uint32_t old = EntryCluster(image, oldEntry, true);
    // OLD deleted with its chain; a new folder under SUB takes its first cluster.
    ASSERT_TRUE(PatchFile(image, oldEntry, QByteArray(1, char(0xE5))));
    for (uint32_t c : ChainOf(image, old, true))
        ASSERT_TRUE(SetFatEntry(image, c, 0, true));
    // The FSInfo sector's hint, the last cluster given out, sends the next allocation there.
    QByteArray hint(4, '\0');
    PutLe32(hint, 0, old - 1);
    // FSInfo sits in sector 1 here. 0x1EC is its next-free hint field, set to old-1.
    ASSERT_TRUE(PatchFile(image, 512 + 0x1EC, hint));
    ASSERT_TRUE(Tool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/SUB/NEW")}));
    ASSERT_TRUE(CopyFiles(image, {QStringLiteral("KEEP.TXT")}, "keep", QStringLiteral("::/SUB/NEW/")));
    ASSERT_TRUE(UseVolume(image, QStringLiteral("FAT32")));
    const qint64 subEntry = FindEntry(image, ClusterOffset(rootCluster), ClusterBytes(), "SUB        ");
    ASSERT_GE(subEntry, 0);
    const uint32_t sub = EntryCluster(image, subEntry, true);
    const qint64 newEntry = FindEntry(image, ClusterOffset(sub), ClusterBytes(), "NEW        ");
    ASSERT_GE(newEntry, 0);
    // The test only means something if NEW really took old.
    ASSERT_EQ(EntryCluster(image, newEntry, true), old);

    EXPECT_EQ(RunScan(), 1);
    const FolderRecord *gone = FolderNamed(0, QStringLiteral("_LD"));
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->deleted, 'y');
    // The deleted OLD record gets an id other than old, since old now belongs to NEW, and it holds
    // no files or folders.
    EXPECT_NE(gone->Id(), old);
    EXPECT_TRUE(FilesOf(gone->Id()).empty());
    EXPECT_EQ(FirstFolderOfParent(gone->Id()), nullptr);
    const FolderRecord *kept = FolderNamed(sub, QStringLiteral("NEW"));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->deleted, 'n');
    EXPECT_EQ(kept->Id(), old);
    const std::vector<const FileRecord *> files = FilesOf(old);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]->name.Text(), QStringLiteral("KEEP.TXT"));
    EXPECT_EQ(files[0]->deleted, 'n');
}

// A root folder sector that cannot be read is counted: its entries are missing from the lists.
TEST_F(FatScanTest, AnUnreadableRootSectorIsCounted)
{
    if (!HaveTools())
        GTEST_SKIP() << "mkfs.fat or mtools missing";
    const QString image = MakeVolume(QStringLiteral("eio.img"), 32, 40, 1);
    ASSERT_FALSE(image.isEmpty());
    QStringList names;
    for (int i = 0; i < 40; ++i)
        names << QStringLiteral("R%1.TXT").arg(i, 2, 10, QLatin1Char('0'));
    ASSERT_TRUE(CopyFiles(image, names, "data", QStringLiteral("::/")));
    ASSERT_TRUE(UseVolume(image, QStringLiteral("FAT32")));
    const std::vector<uint32_t> root = ChainOf(image, uint32_t(WorkingGeometry.RootDirStart), true);
    // 40 files plus the label make 41 entries, so the root spans at least three one-sector
    // clusters.
    ASSERT_GE(root.size(), 3u);
    // bad is the sector of the root's second cluster.
    const uint64_t bad = uint64_t(ClusterOffset(root[1]) / 512);
    // Retry All: a failed read is read again sector by sector, the bad one zeroed.
    UiHooks().badSectorQuestion = [] { return 2; };
    // The fault hook fails every read that overlaps sector bad. Writes are never failed.
    SetSectorIoFaultForTesting([bad](const QString &, uint64_t off, size_t len, bool write) {
        return !write && off < (bad + 1) * 512 && off + len > bad * 512;
    });
    UnreadFolderSectors = 0;
    EXPECT_EQ(RunScan(), 1);
    SetSectorIoFaultForTesting(nullptr);
    // Exactly one sector is counted as unread.
    EXPECT_EQ(UnreadFolderSectors.load(), 1u);
    // The 16 entries of that sector are missing.
    EXPECT_EQ(FilesOf(0).size(), 40u - 16u);

    UnreadFolderSectors = 0;
    // With the hook removed, a rescan reads the whole root and counts nothing.
    EXPECT_EQ(RunScan(), 1);
    EXPECT_EQ(UnreadFolderSectors.load(), 0u);
    EXPECT_EQ(FilesOf(0).size(), 40u);
}

// A folder cluster that cannot be read, whether the answer retries or skips, is passed over:
// the entries of the folder's later clusters are listed, and the sector is counted.
TEST_F(FatScanTest, AnUnreadableFolderClusterIsPassedOver)
{
    if (!HaveTools())
        GTEST_SKIP() << "mkfs.fat or mtools missing";
    const QString image = MakeVolume(QStringLiteral("folder-eio.img"), 32, 40, 1);
    ASSERT_FALSE(image.isEmpty());
    ASSERT_TRUE(Tool(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/SUB")}));
    // 62 files in batches that each take a new cluster of the folder, a root file between: the
    // folder's clusters lie apart, each read on its own.
    for (int batch = 0; batch < 4; ++batch) {
        QStringList names;
        // Batch 0 copies F00-F13, which with dot and dot-dot fills the first cluster. Batches 1-3
        // copy 16 files each (14-29, 30-45, 46-61), one cluster per batch, 62 files in all.
        for (int i = batch ? 16 * batch - 2 : 0; i < 16 * batch + 14; ++i)
            names << QStringLiteral("F%1.TXT").arg(i, 2, 10, QLatin1Char('0'));
        ASSERT_TRUE(CopyFiles(image, names, "data", QStringLiteral("::/SUB")));
        // A 2048-byte root file between batches takes four clusters, so the folder's next cluster
        // is not adjacent to its last.
        ASSERT_TRUE(CopyFiles(image, {QStringLiteral("GAP%1.BIN").arg(batch)}, QByteArray(2048, 'g'), QStringLiteral("::/")));
    }
    ASSERT_TRUE(UseVolume(image, QStringLiteral("FAT32")));
    const qint64 subEntry = FindEntry(image, ClusterOffset(uint32_t(WorkingGeometry.RootDirStart)), ClusterBytes(),
                                      "SUB        ");
    ASSERT_GE(subEntry, 0);
    const uint32_t sub = EntryCluster(image, subEntry, true);
    const std::vector<uint32_t> chain = ChainOf(image, sub, true);
    ASSERT_EQ(chain.size(), 4u);
    ASSERT_NE(chain[1] + 1, chain[2]);
    ASSERT_NE(chain[0] + 1, chain[1]);
    const uint64_t bad = uint64_t(ClusterOffset(chain[1]) / 512);
    // inBad counts the live short entries in the sector that will fail. The folder should then
    // list 62 minus inBad files.
    const QByteArray lost = ReadFileAt(image, ClusterOffset(chain[1]), 512);
    size_t inBad = 0;
    for (int slot = 0; slot < 16; ++slot)
        inBad += lost[slot * 32] != '\0' && uint8_t(lost[slot * 32 + 11]) != FatAttrLongName;
    ASSERT_GT(inBad, 10u);
    // Retry All and Skip All: the sector is zeroed, or left unread.
    for (const int answer : {2, 3}) {
        SCOPED_TRACE(answer);
        // BadSectorChoice is cleared before each answer and after the loop, so no choice from one
        // pass is still in place for the next.
        BadSectorChoice = 0;
        UiHooks().badSectorQuestion = [answer] { return answer; };
        SetSectorIoFaultForTesting([bad](const QString &, uint64_t off, size_t len, bool write) {
            return !write && off < (bad + 1) * 512 && off + len > bad * 512;
        });
        UnreadFolderSectors = 0;
        EXPECT_EQ(RunScan(), 1);
        SetSectorIoFaultForTesting(nullptr);
        EXPECT_EQ(UnreadFolderSectors.load(), 1u);
        const FolderRecord *folder = FolderNamed(0, QStringLiteral("SUB"));
        ASSERT_NE(folder, nullptr);
        // The entries of that sector are missing.
        EXPECT_EQ(FilesOf(folder->Id()).size(), 62u - inBad);
    }
    BadSectorChoice = 0;
}

TEST_F(FatScanTest, AnEndMarkInTheFat32RootEndsItsSectorOnly)
{
    if (!HaveTools())
        GTEST_SKIP() << "mkfs.fat or mtools missing";
    const QString image = MakeVolume(QStringLiteral("root.img"), 32, 40, 1);
    ASSERT_FALSE(image.isEmpty());
    QStringList names;
    for (int i = 0; i < 40; ++i)
        names << QStringLiteral("R%1.TXT").arg(i, 2, 10, QLatin1Char('0'));
    ASSERT_TRUE(CopyFiles(image, names, "r", QStringLiteral("::/")));
    ASSERT_TRUE(UseVolume(image, QStringLiteral("FAT32")));
    const std::vector<uint32_t> chain = ChainOf(image, uint32_t(WorkingGeometry.RootDirStart), true);
    // 40 files plus the label make 41 entries, in three one-sector clusters.
    ASSERT_EQ(chain.size(), 3u);
    // The first cluster (one sector) ends after its fourth entry.
    std::set<QString> hidden;
    const QByteArray first = ReadFileAt(image, ClusterOffset(chain[0]), 512);
    // Slots 4-15 of the first cluster hold the names the end mark will hide.
    for (int slot = 4; slot < 16; ++slot)
        hidden.insert(QString::fromLatin1(ShortNameOf(first.mid(slot * 32, 11))));
    // A 0 byte at entry 4 is an end mark. The entries after it in that sector are not listed, but
    // those of the second and third clusters still are.
    ASSERT_TRUE(PatchFile(image, ClusterOffset(chain[0]) + 4 * 32, QByteArray(1, '\0')));
    ASSERT_TRUE(UseVolume(image, QStringLiteral("FAT32")));

    EXPECT_EQ(RunScan(), 1);
    std::set<QString> found;
    for (const FileRecord *f : FilesOf(0))
        found.insert(f->name.Text());
    std::set<QString> expected;
    for (const QString &n : names)
        if (!hidden.count(n))
            expected.insert(n);
    // 12 names are hidden and the other 28 must be found.
    EXPECT_EQ(hidden.size(), 12u);
    EXPECT_EQ(found, expected);
}

TEST_F(FatScanTest, ProgressAndTheFinish)
{
    if (!HaveTools())
        GTEST_SKIP() << "mkfs.fat or mtools missing";
    const QString image = MakeVolume(QStringLiteral("many.img"), 16, 16, 4);
    ASSERT_FALSE(image.isEmpty());
    ASSERT_TRUE(UseVolume(image, QStringLiteral("FAT16")));
    // A folder of 1,500 files at clusters 100 to 123.
    const uint32_t lots = 100;
    ASSERT_TRUE(PatchFile(image, qint64(WorkingGeometry.RootDirStart * 512) + 32, ShortEntry("LOTS       ", 0x10, lots, 0)));
    QByteArray entries = ShortEntry(".          ", 0x10, lots, 0) + ShortEntry("..         ", 0x10, 0, 0);
    QStringList names;
    for (int i = 0; i < 1500; ++i) {
        names << QStringLiteral("F%1.DAT").arg(i, 4, 10, QLatin1Char('0'));
        entries += ShortEntry(QStringLiteral("F%1   DAT").arg(i, 4, 10, QLatin1Char('0')).toLatin1(), 0x20, 5000 + i, 1);
    }
    ASSERT_TRUE(PatchFile(image, ClusterOffset(lots), entries));
    // 1502 entries × 32 bytes = 48064 bytes; over 2048-byte clusters that rounds up to 24
    // clusters, chained 100 to 123.
    const uint32_t clusters = uint32_t((entries.size() + ClusterBytes() - 1) / ClusterBytes());
    for (uint32_t c = lots; c < lots + clusters; ++c)
        ASSERT_TRUE(SetFatEntry(image, c, c + 1 < lots + clusters ? c + 1 : 0xFFFF, false));

    EXPECT_EQ(RunScan(), 1);
    EXPECT_EQ(page.StopRequested.load(), 1);
    // One repaint and one StartCycle, with nothing else issued.
    EXPECT_EQ(page.repaints, 1);
    EXPECT_EQ(page.timers, std::vector<AnalysisTimerCommand>{AnalysisTimerCommand::StartCycle});
    EXPECT_EQ(FileRecordCount(), 1500u);
    EXPECT_EQ(FolderRecordCount(), 1u);
    // Each of the 1500 files has size 1.
    EXPECT_EQ(FoundFileBytes.load(), 1500u);
    // The report refreshed once, at the 1,000th listed entry (the folder and 999 files).
    EXPECT_EQ(page.texts[FolderValue], QStringLiteral("1"));
    EXPECT_EQ(page.texts[FileValue], QStringLiteral("999"));
    EXPECT_EQ(page.texts[SizeValue], QStringLiteral("0.001 MB"));
    // The name shown is the 999th file, F0998.DAT.
    EXPECT_EQ(page.texts[NameValue], names[998]);
}

TEST_F(FatScanTest, AnEmptyVolumeGoesOnToTheFormattedScanAndALoadedLogReadsNothing)
{
    if (!HaveTools())
        GTEST_SKIP() << "mkfs.fat or mtools missing";
    const QString image = MakeVolume(QStringLiteral("empty.img"), 16, 16, 4);
    ASSERT_FALSE(image.isEmpty());
    ASSERT_TRUE(UseVolume(image, QStringLiteral("FAT16")));
    QStringList boxes;
    UiHooks().information = [&](const QString &text) { boxes << text; };
    // With nothing deleted to find, the scan shows this one message box and goes on to the
    // formatted scan.
    EXPECT_EQ(RunScan(), 1);
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Switching to Formatted data recovery for Lost files & folders. This "
                                                "will take long time.")});
    // The formatted scan finishes on the same thread, with nothing found: no empty "Lost" either.
    EXPECT_EQ(page.StopRequested.load(), 0);
    EXPECT_EQ(page.ScanDone.load(), 1);
    EXPECT_EQ(page.repaints, 1);
    // StartCycle, then HandOver.
    ASSERT_EQ(page.timers.size(), 2u);
    EXPECT_EQ(page.timers[1], AnalysisTimerCommand::HandOver);
    EXPECT_EQ(WizardModes.FormattedMode, 0);
    EXPECT_EQ(FolderRecordCount(), 0u);
    EXPECT_EQ(FileRecordCount(), 0u);
    // Cleared before the log run below.
    page.ScanDone = 0;

    // A loaded log: nothing is read and the lists stay as the log left them.
    page.StopRequested = 0;
    page.timers.clear();
    // A record put in place as if a log had been loaded.
    AddFileRecord("LOGGED.TXT", {}, 'n', 1, 0, 5, 0, RecordTimes{});
    WizardModes.LoadLogMode = 1;
    // In log mode the scan returns 0 and only repaints. repaints counts from the first run, so 2
    // means one more. The record count is left unchanged.
    EXPECT_EQ(RunScan(), 0);
    EXPECT_EQ(page.StopRequested.load(), 1);
    EXPECT_EQ(page.repaints, 2);
    EXPECT_TRUE(page.timers.empty());
    EXPECT_EQ(FileRecordCount(), 1u);
}
