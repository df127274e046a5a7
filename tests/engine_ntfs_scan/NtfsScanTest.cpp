#include "support/NtfsTestSupport.h"
#include "support/RecorderPage.h"
#include "diskio/SectorReader.h"
#include "engine/Analysis.h"
#include "engine/Geometry.h"
#include "engine/ntfs/NtfsDeletedScan.h"
#include "engine/ntfs/NtfsRecord.h"
#include "engine/ntfs/NtfsRuns.h"
#include "engine/Records.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"

#include <QFile>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <vector>

using namespace AnalysisControl;

namespace {

// The manifests give $STANDARD_INFORMATION times; where those are 0 ($MFT of these images) the
// $FILE_NAME times are taken, which mkntfs sets to the Unix epoch.
uint64_t NameTimeIfZero(uint64_t t)
{
    return t ? t : 116444736000000000ull;
}

uint64_t Joined(const RecordTime &t)
{
    return uint64_t(t.low) | (uint64_t(t.high) << 32);
}

// One record of the lists.
struct Listed {
    bool folder = false;
    uint32_t id = 0;
    uint32_t parent = 0;
    char deleted = 'n';
    uint64_t size = 0;
    RecordTimes times;
};

// The path of a folder through the parents of the lists; "?" when a parent is missing or the
// parents loop.
QString FolderPath(uint32_t id)
{
    QStringList parts;
    for (int depth = 0; id != 5; ++depth) {
        const FolderRecord *f = FindFolder(id, 0);
        if (!f || depth > 1000)
            return QStringLiteral("?");
        parts.prepend(f->name.Text());
        id = f->ParentId();
    }
    return QLatin1Char('/') + parts.join(QLatin1Char('/'));
}

QString ChildPath(uint32_t parent, const QString &name)
{
    const QString dir = FolderPath(parent);
    if (dir == QLatin1String("/"))
        return dir + name;
    return dir + QLatin1Char('/') + name;
}

// Both lists by path; paths met twice go into duplicates.
std::map<QString, Listed> ListedByPath(QStringList *duplicates = nullptr)
{
    std::map<QString, Listed> out;
    auto put = [&](const QString &path, const Listed &l) {
        if (!out.emplace(path, l).second && duplicates)
            duplicates->append(path);
    };
    for (const FolderRecord &f : FolderRecordList) {
        Listed l;
        l.folder = true;
        l.id = f.Id();
        l.parent = f.ParentId();
        l.deleted = f.deleted;
        l.times = f.times;
        put(ChildPath(f.ParentId(), f.name.Text()), l);
    }
    for (const FileRecord &f : FileRecordList) {
        Listed l;
        l.id = f.Id();
        l.parent = f.ParentId();
        l.deleted = f.deleted;
        l.size = f.size;
        l.times = f.times;
        put(ChildPath(f.ParentId(), f.name.Text()), l);
    }
    return out;
}

int NamespaceRank(const FixtureEntry &e)
{
    switch (e.notes.value(QStringLiteral("ns")).toInt()) {
    case 0: return 0;
    case 1: return 1;
    case 3: return 2;
    default: return 3;
    }
}

// What the scan lists of the MFT records of a manifest: every name of a record outside the DOS
// namespace (a DOS name only when the record has no other), each in its own folder, under the
// number of its base record; what lay below a folder whose record is gone is found under "Lost".
struct Expected {
    QString path;
    uint32_t id;
    const FixtureEntry *entry;
};

std::vector<Expected> ExpectedListing(const FixtureManifest &m, const std::set<uint32_t> &leftOut = {})
{
    std::map<uint32_t, std::vector<const FixtureEntry *>> byId;
    QStringList goneFolders;
    for (const FixtureEntry &e : m.entries) {
        if (e.notes.contains(QStringLiteral("orphan")) && !goneFolders.contains(e.ParentPath()))
            goneFolders.append(e.ParentPath());
        const uint32_t base = e.notes.value(QStringLiteral("base")).toUInt();
        const uint32_t id = base ? base : e.id;
        // View indexes are metadata, never listed.
        if (id == 5 || leftOut.count(id) ||
            (e.notes.value(QStringLiteral("flags")).toUInt(nullptr, 16) & kNtfsRecordViewIndex))
            continue;
        byId[id].push_back(&e);
    }
    std::vector<Expected> out;
    for (const auto &[id, names] : byId) {
        const bool onlyDos = std::all_of(names.begin(), names.end(), [](const FixtureEntry *e) { return NamespaceRank(*e) == 3; });
        for (const FixtureEntry *e : names) {
            if (NamespaceRank(*e) == 3 && !onlyDos)
                continue;
            QString path = e->path;
            for (const QString &gone : goneFolders)
                if (path.startsWith(gone + QLatin1Char('/')))
                    path = QStringLiteral("/Lost") + path.mid(gone.size());
            out.push_back(Expected{path, id, e});
            if (onlyDos || e->kind == QLatin1String("d"))
                break;
        }
    }
    // Each named stream beside every name of its host.
    const size_t hosts = out.size();
    for (const FixtureEntry &s : m.streams)
        for (size_t i = 0; i < hosts; ++i)
            if (out[i].entry->path == s.path.section(QLatin1Char(':'), 0, 0) && out[i].entry->kind == QLatin1String("f"))
                out.push_back(Expected{out[i].path + QLatin1Char(':') + s.notes.value(QStringLiteral("stream")), out[i].id,
                                       &s});
    return out;
}

// The lists hold exactly the expected names (and "Lost"), each once, with their records, kinds,
// deleted marks, sizes and times.
void ExpectListing(const std::vector<Expected> &expected)
{
    QStringList duplicates;
    const std::map<QString, Listed> listed = ListedByPath(&duplicates);
    EXPECT_TRUE(duplicates.isEmpty()) << qPrintable(duplicates.join(QStringLiteral(", ")));
    for (const auto &[path, l] : listed)
        EXPECT_FALSE(path.startsWith(QLatin1Char('?'))) << qPrintable(path) << " cannot be reached";
    uint32_t folders = 0, files = 0;
    for (const Expected &x : expected) {
        const FixtureEntry &e = *x.entry;
        SCOPED_TRACE(qPrintable(QStringLiteral("record %1: %2").arg(x.id).arg(x.path)));
        const bool folder = e.kind == QLatin1String("d");
        ++(folder ? folders : files);
        auto it = listed.find(x.path);
        if (it == listed.end()) {
            ADD_FAILURE() << "not listed";
            continue;
        }
        const Listed &l = it->second;
        EXPECT_EQ(l.id, x.id);
        EXPECT_EQ(l.folder, folder);
        EXPECT_EQ(l.deleted, e.deleted ? 'y' : 'n');
        if (!folder) {
            EXPECT_EQ(l.size, uint64_t(e.size));
        }
        EXPECT_EQ(Joined(l.times.t1), NameTimeIfZero(FileTimeFromText(e.mtime)));
        EXPECT_EQ(Joined(l.times.t2), NameTimeIfZero(FileTimeFromText(e.notes.value(QStringLiteral("created")))));
        EXPECT_EQ(Joined(l.times.t3), NameTimeIfZero(FileTimeFromText(e.notes.value(QStringLiteral("accessed")))));
    }
    EXPECT_EQ(FolderRecordCount(), folders + 1);
    EXPECT_EQ(FileRecordCount(), files);
}

// A record of the lists by its MFT record number.
const Listed *ListedById(const std::map<QString, Listed> &listed, uint32_t id, QString *path = nullptr)
{
    for (const auto &[p, l] : listed)
        if (l.id == id) {
            if (path)
                *path = p;
            return &l;
        }
    return nullptr;
}

Bytes ListEntry(uint32_t type, uint32_t record)
{
    Bytes e(0x20, 0);
    Put32(e, 0, type);
    Put16(e, 4, 0x20);
    e[7] = 0x1A;
    Put64(e, 0x10, record | (uint64_t(1) << 48));
    return e;
}

Bytes AttributeList(const std::vector<std::pair<uint32_t, uint32_t>> &entries)
{
    Bytes out;
    for (const auto &[type, record] : entries) {
        const Bytes e = ListEntry(type, record);
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

uint64_t Time(int i)
{
    return 132000000000000000ull + uint64_t(i) * 864000000000ull;
}

class NtfsScanTest : public StateTest {
protected:
    void TearDown() override
    {
        SetSectorIoFaultForTesting({});
        StateTest::TearDown();
    }

    // Points the source at an image and loads the $MFT runs, as the page does before the scan.
    void UseImage(const QString &image)
    {
        NtfsVolume v;
        ASSERT_TRUE(ReadBootGeometry(image, 0, v)) << qPrintable(image);
        UseNtfsVolume(v);
        LoadMftRunList(WorkingGeometry.ClusterBaseLba, SourceSelection.CurrentDevicePath(), WorkingGeometry.MftLba,
                       WorkingGeometry.SectorsPerCluster);
        ASSERT_FALSE(MftRunList.Empty());
    }

    // Runs the scan on a worker thread and waits for its finishing signal.
    void RunScan()
    {
        const int repaints = page.repaints;
        WorkerThread worker;
        worker.Start([this] { RunAnalysisWorker(AnalysisWorkerKind::NtfsDeletedScan, &page); });
        ASSERT_TRUE(WaitForWorkerHeard(worker, [&] { return page.repaints > repaints; }));
        EXPECT_EQ(page.StopRequested.load(), 1);
    }

    FixtureManifest Manifest(const QString &image)
    {
        FixtureManifest m;
        EXPECT_TRUE(ReadFixtureManifest(FixturePath(image + QStringLiteral(".manifest.tsv")), m));
        return m;
    }

    QString CopyFixture(const QString &name)
    {
        const QString copy = TempPath(name);
        EXPECT_TRUE(QFile::copy(FixturePath(name), copy));
        return copy;
    }

    // Byte offset of MFT record n in an image whose first $MFT run holds it.
    static qint64 RecordOffset(const FixtureManifest &m, uint32_t n)
    {
        const uint64_t cluster = m.geo.value(QStringLiteral("bytes_per_cluster")).toULongLong();
        const uint64_t size = m.geo.value(QStringLiteral("mft_record_size")).toULongLong();
        const QString first = m.geo.value(QStringLiteral("mft_runs")).section(QLatin1Char(','), 0, 0);
        const uint64_t lcn = first.section(QLatin1Char('+'), 0, 0).toULongLong();
        const uint64_t clusters = first.section(QLatin1Char('+'), 1, 1).toULongLong();
        EXPECT_LE((n + 1) * size, clusters * cluster);
        return qint64(lcn * cluster + n * size);
    }

    // Changes MFT record n of an image as stored (update sequence and all).
    static void PatchRecord(const QString &image, const FixtureManifest &m, uint32_t n,
                            const std::function<void(Bytes &)> &change)
    {
        const qint64 size = m.geo.value(QStringLiteral("mft_record_size")).toLongLong();
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const qint64 at = RecordOffset(m, n);
        ASSERT_TRUE(f.seek(at));
        const QByteArray raw = f.read(size);
        ASSERT_EQ(raw.size(), size);
        Bytes b(raw.begin(), raw.end());
        change(b);
        ASSERT_TRUE(f.seek(at));
        ASSERT_EQ(f.write(reinterpret_cast<const char *>(b.data()), qint64(b.size())), size);
    }

    // The first attribute of a type in a stored record (read through a fixed-up copy).
    static NtfsAttribute AttributeOf(const Bytes &stored, uint32_t type)
    {
        Bytes b = stored;
        ApplyNtfsFixup(b.data(), b.size());
        NtfsAttributeWalk walk(b.data(), uint32_t(b.size()));
        NtfsAttribute a;
        while (walk.Next(a))
            if (a.type == type)
                return a;
        ADD_FAILURE() << "no attribute " << type;
        return NtfsAttribute();
    }

    // A volume whose MFT holds the given records (others zero), two sectors each from sector 16.
    void UseSyntheticMft(const std::map<uint32_t, Bytes> &records, uint32_t count)
    {
        QByteArray image(int((16 + count * 2 + 16) * 512), '\0');
        for (const auto &[n, rec] : records) {
            ASSERT_EQ(rec.size(), 1024u);
            std::copy(rec.begin(), rec.end(), image.begin() + (16 + n * 2) * 512);
        }
        const QString path = TempPath(QStringLiteral("synthetic.img"));
        ASSERT_TRUE(WriteFileBytes(path, image));
        NtfsVolume v;
        v.image = path;
        v.sectorsPerCluster = 8;
        v.sectorsPerMftRecord = 2;
        v.mftLcn = 2;
        UseNtfsVolume(v);
        MftRunList = NtfsRunList();
        ASSERT_EQ(AppendRun(MftRunList, 16, uint64_t(count) * 2, false), 1);
    }

    static Bytes FolderRecordBytes(uint32_t n, uint16_t flags, const std::u16string &name, uint32_t parent, int t)
    {
        RecordBuilder r(1024, flags, n);
        r.StandardInfo(Time(t), Time(t) + 1, Time(t) + 2);
        r.FileName(name, parent, kNtfsNamespaceWin32);
        return r.FinishProtected();
    }

    static Bytes FileRecordBytes(uint32_t n, uint16_t flags, const std::u16string &name, uint32_t parent, int t,
                                 uint32_t size)
    {
        RecordBuilder r(1024, flags, n);
        r.StandardInfo(Time(t), Time(t) + 1, Time(t) + 2);
        r.FileName(name, parent, kNtfsNamespaceWin32);
        r.Resident(kNtfsAttrData, Bytes(size, 0x41));
        return r.FinishProtected();
    }

    RecorderPage page;
};

} // namespace

TEST_F(NtfsScanTest, ListsTheMainVolumeAsItsManifestSays)
{
    NV_REQUIRE_FIXTURE("ntfs-main.img");
    UseImage(FixturePath(QStringLiteral("ntfs-main.img")));
    RunScan();
    const FixtureManifest m = Manifest(QStringLiteral("ntfs-main.img"));
    ExpectListing(ExpectedListing(m));

    // Deleted folders with what they held, and a name outside the BMP.
    const std::map<QString, Listed> listed = ListedByPath();
    for (const char *path : {"/Trash", "/Trash/Sub", "/Trash/a.txt", "/Trash/Sub/b.bin", "/deleted.txt"}) {
        ASSERT_TRUE(listed.count(QString::fromUtf8(path))) << path;
        EXPECT_EQ(listed.at(QString::fromUtf8(path)).deleted, 'y') << path;
    }
    const QString party = QString::fromUtf8("\xF0\x9F\x8E\x89 party.txt");
    EXPECT_EQ(party.size(), 12);
    EXPECT_TRUE(listed.count(QStringLiteral("/Unicode/") + party));

    // The bar ends at 100; the lost-folder pass counted the folders below other folders.
    ASSERT_FALSE(page.bars.empty());
    EXPECT_EQ(page.bars.back(), 100);
    uint32_t below = 0;
    for (const FolderRecord &f : FolderRecordList)
        below += f.ParentId() != 5;
    EXPECT_EQ(page.texts[StepText], QStringLiteral("Searching lost directories. Please Wait...  "));
    EXPECT_EQ(page.texts[StatusLine],
              QStringLiteral("Assigning Lost Folders : %1/%2").arg(below).arg(FolderRecordCount()));
    EXPECT_FALSE(page.visible[StepText]);
    EXPECT_FALSE(page.visible[StatusLine]);
    EXPECT_EQ(page.repaints, 1);
    EXPECT_EQ(FoundFileBytes.load(), [] {
        uint64_t sum = 0;
        for (const FileRecord &f : FileRecordList)
            sum += f.size;
        return sum;
    }());
}

// Files whose $DATA runs and name lie in extension records named by a non-resident
// $ATTRIBUTE_LIST, live and deleted (the deleted one's extension records are free too), and
// compressed files: each is listed once, under its base record, with its size.
TEST_F(NtfsScanTest, ListsFilesWhoseDataAndNameLieInExtensionRecords)
{
    NV_REQUIRE_FIXTURE("ntfs-extents.img");
    UseImage(FixturePath(QStringLiteral("ntfs-extents.img")));
    RunScan();
    FixtureManifest m = Manifest(QStringLiteral("ntfs-extents.img"));
    // A name held by an extension record stands for its base record when the base has none.
    int moved = 0;
    for (FixtureEntry &e : m.entries) {
        const uint32_t base = e.notes.value(QStringLiteral("base")).toUInt();
        if (base && std::none_of(m.entries.begin(), m.entries.end(), [&](const FixtureEntry &o) { return o.id == base; })) {
            e.id = base;
            ++moved;
        }
    }
    EXPECT_EQ(moved, 2);
    ExpectListing(ExpectedListing(m));
    const std::map<QString, Listed> listed = ListedByPath();
    ASSERT_TRUE(listed.count(QStringLiteral("/Lists/every-other-deleted.bin")));
    EXPECT_EQ(listed.at(QStringLiteral("/Lists/every-other-deleted.bin")).deleted, 'y');
}

TEST_F(NtfsScanTest, ListsOrphansUnderLostAndNamesFromExtensionRecords)
{
    NV_REQUIRE_FIXTURE("ntfs-edit.img");
    UseImage(FixturePath(QStringLiteral("ntfs-edit.img")));
    RunScan();
    const FixtureManifest m = Manifest(QStringLiteral("ntfs-edit.img"));
    ExpectListing(ExpectedListing(m));

    const std::map<QString, Listed> listed = ListedByPath();
    // The folder and the files whose parent record was zeroed, and what the folder holds.
    const struct {
        const char *path;
        bool folder;
        char deleted;
    } orphans[] = {
        {"/Lost/Child", true, 'n'},
        {"/Lost/lost.txt", false, 'n'},
        {"/Lost/lost deleted.txt", false, 'y'},
        {"/Lost/Child/in child.txt", false, 'n'},
    };
    for (const auto &o : orphans) {
        SCOPED_TRACE(o.path);
        ASSERT_TRUE(listed.count(QString::fromUtf8(o.path)));
        const Listed &l = listed.at(QString::fromUtf8(o.path));
        EXPECT_EQ(l.folder, o.folder);
        EXPECT_EQ(l.deleted, o.deleted);
    }
    EXPECT_EQ(listed.at(QStringLiteral("/Lost/lost.txt")).parent, kLostFolderId);

    // Every name of a hard-linked file, in its base record or an extension record, is a file of
    // the base record with its times and size; the extension records are no files of their own.
    const struct {
        uint32_t base;
        int names;
    } linked[] = {{82, 13}, {86, 7}};
    for (const auto &k : linked) {
        SCOPED_TRACE(k.base);
        int names = 0;
        for (const FixtureEntry &e : m.entries) {
            const uint32_t base = e.notes.value(QStringLiteral("base")).toUInt();
            if ((base ? base : e.id) != k.base)
                continue;
            ++names;
            ASSERT_TRUE(listed.count(e.path)) << qPrintable(e.path);
            const Listed &l = listed.at(e.path);
            EXPECT_EQ(l.id, k.base);
            EXPECT_FALSE(l.folder);
            EXPECT_EQ(l.size, uint64_t(e.size));
            EXPECT_NE(l.size, 0u);
            EXPECT_EQ(Joined(l.times.t1), NameTimeIfZero(FileTimeFromText(e.mtime)));
        }
        EXPECT_EQ(names, k.names);
    }
    for (const FileRecord &f : FileRecordList)
        EXPECT_TRUE(f.Id() != 83 && f.Id() != 84 && f.Id() != 85 && f.Id() != 87) << qPrintable(f.name.Text());
}

TEST_F(NtfsScanTest, TheDirectoryBitMakesAFolderAndViewIndexesAreNoFiles)
{
    NV_REQUIRE_FIXTURE("ntfs-main.img");
    const FixtureManifest m = Manifest(QStringLiteral("ntfs-main.img"));
    const QString image = CopyFixture(QStringLiteral("ntfs-main.img"));
    const struct {
        uint32_t record;
        uint16_t flags;
    } patches[] = {{68, 0x7}, {407, 0x6}, {69, 0xB}};
    for (const auto &p : patches)
        PatchRecord(image, m, p.record, [&](Bytes &b) { Put16(b, 0x16, p.flags); });
    UseImage(image);
    RunScan();
    const std::map<QString, Listed> listed = ListedByPath();
    const struct {
        const char *path;
        bool listed;
        bool folder;
        char deleted;
    } cases[] = {
        {"/Docs/Reports", true, true, 'n'},
        {"/Trash", true, true, 'y'},
        {"/Trash/a.txt", true, false, 'y'},
        {"/Docs/Reports/2021", false, false, 'n'},
        {"/Lost/Deep", true, true, 'n'},
        {"/$Secure", false, false, 'n'},
        {"/$Extend", true, true, 'n'},
        {"/$Extend/$Quota", false, false, 'n'},
        {"/$Extend/$ObjId", false, false, 'n'},
        {"/$Extend/$Reparse", false, false, 'n'},
        {"/$MFT", true, false, 'n'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const auto it = listed.find(QString::fromUtf8(c.path));
        ASSERT_EQ(it != listed.end(), c.listed);
        if (!c.listed)
            continue;
        EXPECT_EQ(it->second.folder, c.folder);
        EXPECT_EQ(it->second.deleted, c.deleted);
    }
}

TEST_F(NtfsScanTest, FoldersWhoseParentsLoopHangUnderLost)
{
    NV_REQUIRE_FIXTURE("ntfs-edit.img");
    const FixtureManifest m = Manifest(QStringLiteral("ntfs-edit.img"));
    const QString image = CopyFixture(QStringLiteral("ntfs-edit.img"));
    // /Projects/Beta (66) gets its own sub-folder Deeper (67) as parent.
    PatchRecord(image, m, 66, [](Bytes &b) {
        const NtfsAttribute a = AttributeOf(b, kNtfsAttrFileName);
        ASSERT_LT(a.valueOffset % 512, 506u);  // clear of the update sequence words
        ASSERT_EQ(Get32(b.data() + a.valueOffset), 64u);
        Put32(b, a.valueOffset, 67);
    });
    UseImage(image);
    RunScan();
    const std::map<QString, Listed> listed = ListedByPath();
    for (const auto &[path, l] : listed)
        EXPECT_FALSE(path.startsWith(QLatin1Char('?'))) << qPrintable(path);
    const struct {
        const char *path;
        uint32_t id;
    } rows[] = {
        {"/Lost/Deeper", 67},
        {"/Lost/Deeper/Beta", 66},
        {"/Lost/Deeper/x.bin", 77},
        {"/Lost/Deeper/Beta/notes.txt", 76},
        {"/Projects/Alpha", 65},
    };
    for (const auto &r : rows) {
        ASSERT_TRUE(listed.count(QString::fromUtf8(r.path))) << r.path;
        EXPECT_EQ(listed.at(QString::fromUtf8(r.path)).id, r.id) << r.path;
    }
    EXPECT_EQ(FindFolder(67, 0)->ParentId(), kLostFolderId);
}

TEST_F(NtfsScanTest, DamagedRecordsInTheMiddleDoNotStopTheScan)
{
    NV_REQUIRE_FIXTURE("ntfs-main.img");
    const FixtureManifest m = Manifest(QStringLiteral("ntfs-main.img"));
    const QString image = CopyFixture(QStringLiteral("ntfs-main.img"));
    const std::function<void(Bytes &)> damages[] = {
        // garbage after the signature
        [](Bytes &b) { std::fill(b.begin() + 4, b.end(), uint8_t(0xEE)); },
        // first attribute beyond the record
        [](Bytes &b) { Put16(b, 0x14, 0xFFF0); },
        // first attribute longer than the record
        [](Bytes &b) { Put32(b, Get16(b.data() + 0x14) + 4, 0xFFFFFFF0u); },
        // a name longer than its value
        [](Bytes &b) { b[AttributeOf(b, kNtfsAttrFileName).valueOffset + 0x40] = 255; },
        // a $FILE_NAME of length 0
        [](Bytes &b) { Put32(b, AttributeOf(b, kNtfsAttrFileName).offset + 4, 0); },
    };
    std::set<uint32_t> damaged;
    int k = 0;
    for (const auto &damage : damages) {
        const FixtureEntry *e = m.Find(QStringLiteral("/Many/file_%1.txt").arg(100 + 20 * k++, 3, 10, QLatin1Char('0')));
        ASSERT_TRUE(e);
        damaged.insert(e->id);
        PatchRecord(image, m, e->id, damage);
    }
    UseImage(image);
    RunScan();
    ExpectListing(ExpectedListing(m, damaged));
}

TEST_F(NtfsScanTest, UnreadableRecordsAreSkipped)
{
    NV_REQUIRE_FIXTURE("ntfs-main.img");
    const FixtureManifest m = Manifest(QStringLiteral("ntfs-main.img"));
    const QString image = FixturePath(QStringLiteral("ntfs-main.img"));
    UseImage(image);
    // Records 200 to 219: forty sectors from the start of the MFT's only run.
    ASSERT_EQ(m.geo.value(QStringLiteral("mft_runs")).count(QLatin1Char(',')), 0);
    std::set<uint32_t> unreadable;
    for (uint32_t n = 200; n < 220; ++n)
        unreadable.insert(n);
    const qint64 from = RecordOffset(m, 200);
    const qint64 to = RecordOffset(m, 220);
    SetSectorIoFaultForTesting([=](const QString &, uint64_t offset, size_t length, bool write) {
        return !write && qint64(offset) < to && qint64(offset + length) > from;
    });
    int questions = 0;
    UiHooks().badSectorQuestion = [&questions] {
        ++questions;
        return 3;  // Skip All
    };
    DropSectorCache();
    RunScan();
    EXPECT_GE(questions, 1);
    ExpectListing(ExpectedListing(m, unreadable));
}

TEST_F(NtfsScanTest, OrphansOrderAndExtensionRecordsOfASyntheticMft)
{
    std::map<uint32_t, Bytes> recs;
    recs[5] = FolderRecordBytes(5, 3, u".", 5, 5);
    recs[16] = FileRecordBytes(16, 1, u"early.txt", 20, 16, 10);      // before its folder
    recs[17] = FileRecordBytes(17, 1, u"orphan.txt", 300, 17, 11);    // no such record
    recs[18] = FileRecordBytes(18, 1, u"parent-is-file.txt", 16, 18, 12);
    recs[20] = FolderRecordBytes(20, 3, u"Late", 5, 20);
    recs[21] = FileRecordBytes(21, 1, u"after.txt", 20, 21, 13);
    {
        // A base record without a name of its own; the name lives in record 23.
        RecordBuilder r(1024, 1, 22);
        r.StandardInfo(Time(22), Time(22) + 1, Time(22) + 2);
        r.Resident(kNtfsAttrAttributeList, AttributeList({{0x10, 22}, {0x30, 23}, {0x80, 22}}));
        r.Resident(kNtfsAttrData, Bytes(77, 1));
        recs[22] = r.FinishProtected();
        RecordBuilder x(1024, 1, 23);
        Put64(x.Raw(), 0x20, 22 | (uint64_t(1) << 48));
        x.FileName(u"from-extension.txt", 5, kNtfsNamespaceWin32);
        recs[23] = x.FinishProtected();
    }
    {
        // A base with its own name whose data and second name live in record 25.
        RecordBuilder r(1024, 1, 24);
        r.StandardInfo(Time(24), Time(24) + 1, Time(24) + 2);
        r.Resident(kNtfsAttrAttributeList, AttributeList({{0x10, 24}, {0x30, 24}, {0x30, 25}, {0x80, 25}}));
        r.FileName(u"own.txt", 5, kNtfsNamespaceWin32);
        recs[24] = r.FinishProtected();
        RecordBuilder x(1024, 1, 25);
        Put64(x.Raw(), 0x20, 24 | (uint64_t(1) << 48));
        x.FileName(u"second name.txt", 5, kNtfsNamespaceWin32);
        x.Resident(kNtfsAttrData, Bytes(99, 2));
        recs[25] = x.FinishProtected();
    }
    recs[26] = FolderRecordBytes(26, 3, u"LoopA", 27, 26);
    recs[27] = FolderRecordBytes(27, 3, u"LoopB", 26, 27);
    recs[28] = FolderRecordBytes(28, 3, u"Self", 28, 28);
    {
        // An extension record whose base was reused by another file (sequence 5, not 1): no
        // file of its own.
        RecordBuilder x(1024, 1, 29);
        Put64(x.Raw(), 0x20, 40 | (uint64_t(1) << 48));
        x.FileName(u"stale-link.txt", 5, kNtfsNamespaceWin32);
        recs[29] = x.FinishProtected();
    }
    recs[30] = FolderRecordBytes(30, 2, u"GoneDir", 5, 30);
    recs[31] = FileRecordBytes(31, 0, u"gone.txt", 30, 31, 5);
    {
        // A deleted file whose base record was freed (its sequence number moved on by one).
        RecordBuilder r(1024, 0, 32);
        r.StandardInfo(Time(32), Time(32) + 1, Time(32) + 2);
        r.Resident(kNtfsAttrAttributeList, AttributeList({{0x10, 32}, {0x30, 32}, {0x30, 33}, {0x80, 32}}));
        r.FileName(u"deleted base.txt", 5, kNtfsNamespaceWin32);
        r.Resident(kNtfsAttrData, Bytes(7, 0x41));
        recs[32] = r.FinishProtected();
        Put16(recs[32], 0x10, 2);
        RecordBuilder x(1024, 0, 33);
        Put64(x.Raw(), 0x20, 32 | (uint64_t(1) << 48));
        x.FileName(u"deleted link.txt", 5, kNtfsNamespaceWin32);
        recs[33] = x.FinishProtected();
    }
    {
        // A long name with its DOS twin, and a second name in another folder.
        RecordBuilder r(1024, 1, 34);
        r.StandardInfo(Time(34), Time(34) + 1, Time(34) + 2);
        r.FileName(u"Long File Name.txt", 5, kNtfsNamespaceWin32);
        r.FileName(u"LONGFI~1.TXT", 5, kNtfsNamespaceDos);
        r.FileName(u"in Late.txt", 20, kNtfsNamespacePosix);
        r.Resident(kNtfsAttrData, Bytes(3, 0x42));
        recs[34] = r.FinishProtected();
        RecordBuilder d(1024, 1, 35);
        d.StandardInfo(Time(35), Time(35) + 1, Time(35) + 2);
        d.FileName(u"ONLYDOS.TXT", 5, kNtfsNamespaceDos);
        d.Resident(kNtfsAttrData, Bytes(4, 0x43));
        recs[35] = d.FinishProtected();
    }
    recs[40] = FileRecordBytes(40, 1, u"reused.txt", 5, 40, 6);
    Put16(recs[40], 0x10, 5);
    UseSyntheticMft(recs, 48);
    RunScan();

    const std::map<QString, Listed> listed = ListedByPath();
    const struct {
        const char *path;
        uint32_t id;
        bool folder;
        char deleted;
        uint64_t size;
        int times;  // index of the times, -1 none
    } rows[] = {
        {"/Lost", kLostFolderId, true, 'n', 0, -1},
        {"/Late", 20, true, 'n', 0, 20},
        {"/Late/early.txt", 16, false, 'n', 10, 16},
        {"/Late/after.txt", 21, false, 'n', 13, 21},
        {"/Lost/orphan.txt", 17, false, 'n', 11, 17},
        {"/Lost/parent-is-file.txt", 18, false, 'n', 12, 18},
        {"/from-extension.txt", 22, false, 'n', 77, 22},
        {"/own.txt", 24, false, 'n', 99, 24},
        {"/second name.txt", 24, false, 'n', 99, 24},
        {"/Lost/LoopB", 27, true, 'n', 0, 27},
        {"/Lost/LoopB/LoopA", 26, true, 'n', 0, 26},
        {"/Lost/Self", 28, true, 'n', 0, 28},
        {"/GoneDir", 30, true, 'y', 0, 30},
        {"/GoneDir/gone.txt", 31, false, 'y', 5, 31},
        {"/deleted base.txt", 32, false, 'y', 7, 32},
        {"/deleted link.txt", 32, false, 'y', 7, 32},
        {"/reused.txt", 40, false, 'n', 6, 40},
        {"/Long File Name.txt", 34, false, 'n', 3, 34},
        {"/Late/in Late.txt", 34, false, 'n', 3, 34},
        {"/ONLYDOS.TXT", 35, false, 'n', 4, 35},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.path);
        ASSERT_TRUE(listed.count(QString::fromUtf8(r.path)));
        const Listed &l = listed.at(QString::fromUtf8(r.path));
        EXPECT_EQ(l.id, r.id);
        EXPECT_EQ(l.folder, r.folder);
        EXPECT_EQ(l.deleted, r.deleted);
        EXPECT_EQ(l.size, r.size);
        const uint64_t t = r.times < 0 ? 0 : Time(r.times);
        EXPECT_EQ(Joined(l.times.t2), t);
        EXPECT_EQ(Joined(l.times.t1), r.times < 0 ? 0 : t + 1);
        EXPECT_EQ(Joined(l.times.t3), r.times < 0 ? 0 : t + 2);
    }
    EXPECT_EQ(listed.size(), std::size(rows));
    EXPECT_EQ(FolderRecordCount(), 6u);
    EXPECT_EQ(FileRecordCount(), 14u);

    // The files of one folder keep the order of their records, whenever the folder was found.
    const FileRecord *first = FirstFileOfParent(20);
    ASSERT_TRUE(first && first->Next());
    EXPECT_EQ(first->name.Text(), QStringLiteral("early.txt"));
    EXPECT_EQ(first->Next()->name.Text(), QStringLiteral("after.txt"));
    ASSERT_TRUE(first->Next()->Next());
    EXPECT_EQ(first->Next()->Next()->name.Text(), QStringLiteral("in Late.txt"));
    const FileRecord *lost = FirstFileOfParent(kLostFolderId);
    ASSERT_TRUE(lost && lost->Next());
    EXPECT_EQ(lost->name.Text(), QStringLiteral("orphan.txt"));
    EXPECT_EQ(lost->Next()->name.Text(), QStringLiteral("parent-is-file.txt"));
    EXPECT_EQ(FoundFileBytes.load(), 10u + 13 + 11 + 12 + 77 + 99 + 99 + 5 + 7 + 7 + 6 + 3 + 3 + 4);
}

TEST_F(NtfsScanTest, StopDuringTheFirstLostFolderPassLeavesTheRestUnchecked)
{
    std::map<uint32_t, Bytes> recs;
    recs[16] = FolderRecordBytes(16, 3, u"first", 6, 16);   // examined first: its parent is the smallest
    recs[17] = FolderRecordBytes(17, 3, u"second", 300, 17);
    recs[18] = FileRecordBytes(18, 1, u"f.txt", 5, 18, 3);
    UseSyntheticMft(recs, 24);
    page.StopRequested = 1;  // set while the walk runs, which does not look at it
    RunScan();
    // The pass stopped after one folder; the second pass still hung that one under "Lost".
    EXPECT_EQ(page.texts[StatusLine], QStringLiteral("Assigning Lost Folders : 1/3"));
    EXPECT_EQ(FindFolder(16, 0)->ParentId(), kLostFolderId);
    EXPECT_EQ(FindFolder(17, 0)->ParentId(), 300u);
    EXPECT_FALSE(page.visible[StatusLine]);
    EXPECT_EQ(page.repaints, 1);
}

TEST_F(NtfsScanTest, NothingFoundGoesOnToTheSignatureScan)
{
    const struct {
        const char *what;
        bool runs;
        bool log;
    } rows[] = {
        {"no $MFT runs", false, false},
        {"only unnamed records", true, false},
        {"a log being loaded", true, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        ResetSharedState();
        page.StopRequested = 0;
        page.ScanDone = 0;
        page.repaints = 0;
        QStringList boxes;
        UiHooks().information = [&](const QString &text) { boxes << text; };
        std::map<uint32_t, Bytes> recs;
        RecordBuilder unnamed(1024, 1, 16);
        unnamed.StandardInfo(Time(1), Time(2), Time(3));
        recs[16] = unnamed.FinishProtected();
        recs[17] = FileRecordBytes(17, 1, u"only in a log run", 5, 17, 1);
        UseSyntheticMft(recs, r.runs ? (r.log ? 24 : 17) : 24);
        if (!r.runs)
            MftRunList = NtfsRunList();
        WizardModes.LoadLogMode = r.log ? 1 : 0;
        WorkerThread worker;
        worker.Start([this] { RunAnalysisWorker(AnalysisWorkerKind::NtfsDeletedScan, &page); });
        ASSERT_TRUE(WaitForWorkerHeard(worker, [this] { return page.repaints > 0; }));
        EXPECT_EQ(page.repaints, 1);
        if (r.log) {
            EXPECT_EQ(page.StopRequested.load(), 1);
            // No hand-over: the lists come from the log (here there is none to read).
            EXPECT_FALSE(boxes.join(QLatin1Char('|')).contains(QLatin1String("Switching")));
            EXPECT_EQ(FolderRecordCount(), 0u);
            EXPECT_EQ(FileRecordCount(), 0u);
            continue;
        }
        EXPECT_EQ(boxes, QStringList{QStringLiteral("Switching to Formatted data recovery for Lost files & folders. "
                                                    "This will take long time.")});
        EXPECT_EQ(WizardModes.FormattedMode, 1);
        EXPECT_EQ(page.StopRequested.load(), 0);
        EXPECT_EQ(page.ScanDone.load(), 1);
        EXPECT_EQ(page.texts[SizeLabel], QStringLiteral("Total Size                   "));
        // The signature scan's "Lost" file leads the files; what the range holds follows.
        ASSERT_NE(FileRecordList.Head(), nullptr);
        EXPECT_EQ(FirstFileOfParent(5)->name.Text(), QStringLiteral("Lost"));
    }
}

// $MFT's record 0 names an extension record whose extent repeats the whole volume hundreds of
// times: the run list stays within $MFT's allocated size and the volume, the repeats read nothing,
// and every file is listed once.
TEST_F(NtfsScanTest, AnAmplifiedMftRunListStaysWithinTheVolume)
{
    constexpr uint64_t kVolumeSectors = 32768;  // 16 MiB, 4096 clusters of 8 sectors
    constexpr uint32_t kRecords = 64;           // the real $MFT: clusters 4..19
    const struct {
        const char *what;
        uint64_t dataSize;
        uint64_t totalSectors;
    } rows[] = {
        {"true sizes", kRecords * 1024, kRecords * 2},
        {"sizes claiming 1 TiB", uint64_t(1) << 40, kVolumeSectors},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        ResetSharedState();
        page.StopRequested = 0;
        page.repaints = 0;
        QByteArray image(int(kVolumeSectors * 512), '\0');
        const auto put = [&](uint32_t n, const Bytes &rec) {
            std::copy(rec.begin(), rec.end(), image.begin() + (32 + n * 2) * 512);
        };
        RecordBuilder r0(1024, 1, 0);
        r0.StandardInfo(Time(1), Time(1), Time(1));
        r0.FileName(u"$MFT", 5, kNtfsNamespaceWin32AndDos);
        Bytes list;
        for (const Bytes &e : {AttributeListEntry(0x10, 0), AttributeListEntry(0x30, 0), AttributeListEntry(0x80, 0, 0),
                               AttributeListEntry(0x80, 3, kRecords / 4)})
            list.insert(list.end(), e.begin(), e.end());
        r0.Resident(kNtfsAttrAttributeList, list);
        r0.NonResident(kNtfsAttrData, {0x11, uint8_t(kRecords / 4), 0x04, 0x00}, 0, kRecords / 4 - 1,
                       row.dataSize);
        put(0, r0.FinishProtected());
        // Record 3: runs of the whole volume, again and again.
        Bytes pairs = {0x12, 0x00, 0x10, 0x00};
        while (pairs.size() + 4 < 800)
            pairs.insert(pairs.end(), {0x12, 0x00, 0x10, 0x00});
        pairs.push_back(0);
        RecordBuilder r3(1024, 1, 3);
        r3.NonResident(kNtfsAttrData, pairs, kRecords / 4, UINT32_MAX, 0);
        Bytes holder = r3.Finish();
        Put64(holder, 0x20, 0);
        Protect(holder, 0x30, 2, 7);
        put(3, holder);
        put(5, FolderRecordBytes(5, 3, u".", 5, 5));
        put(16, FolderRecordBytes(16, 3, u"Docs", 5, 16));
        put(17, FileRecordBytes(17, 1, u"a.txt", 16, 17, 10));
        put(18, FileRecordBytes(18, 1, u"b.txt", 5, 18, 20));
        const QString path = TempPath(QStringLiteral("amplified.img"));
        ASSERT_TRUE(WriteFileBytes(path, image));
        NtfsVolume v;
        v.image = path;
        v.last = kVolumeSectors;
        v.mftLcn = 4;
        UseNtfsVolume(v);

        std::atomic<uint64_t> readBytes{0};
        SetSectorIoFaultForTesting([&readBytes](const QString &, uint64_t, size_t length, bool write) {
            if (!write)
                readBytes += length;
            return false;
        });
        LoadMftRunList(0, SourceSelection.CurrentDevicePath(), WorkingGeometry.MftLba, 8);
        EXPECT_EQ(MftRunList.totalSectors, row.totalSectors);
        RunScan();
        SetSectorIoFaultForTesting({});
        EXPECT_LE(readBytes.load(), kVolumeSectors * 512);

        const std::map<QString, Listed> listed = ListedByPath();
        for (const char *p : {"/Docs", "/Docs/a.txt", "/b.txt", "/$MFT"})
            EXPECT_TRUE(listed.count(QString::fromUtf8(p))) << p;
        EXPECT_EQ(FolderRecordCount(), 2u);  // Docs and Lost
        EXPECT_EQ(FileRecordCount(), 2u + 1u);
    }
}

// Stop in the middle of the walk: the browser is shown while the worker is held, and the
// page first has the files added that waited for a folder not listed yet.
TEST_F(NtfsScanTest, StopDuringTheWalkListsEveryFileReadSoFar)
{
    constexpr uint32_t kBatch = 8192;  // records read at a time (8 MiB of 1 KiB records)
    std::map<uint32_t, Bytes> recs;
    recs[16] = FileRecordBytes(16, 1, u"early.txt", 20, 16, 10);       // before its folder
    recs[17] = FileRecordBytes(17, 1, u"orphan.txt", 300, 17, 11);     // no such record
    recs[18] = FileRecordBytes(18, 0, u"waits.txt", kBatch + 50, 18, 12);  // its folder is not read
    recs[20] = FolderRecordBytes(20, 3, u"Folder", 5, 20);
    recs[21] = FileRecordBytes(21, 1, u"after.txt", 20, 21, 13);       // after its folder, behind early.txt
    recs[22] = FileRecordBytes(22, 1, u"root.txt", 5, 22, 14);
    recs[24] = FolderRecordBytes(24, 3, u"Sub", kBatch + 60, 25);          // its parent is not read
    recs[25] = FileRecordBytes(25, 1, u"inner.txt", 24, 26, 16);
    recs[kBatch] = FileRecordBytes(kBatch, 1, u"next.txt", 5, 23, 15);  // first of the second read
    recs[kBatch + 50] = FolderRecordBytes(kBatch + 50, 3, u"Late", 5, 24);
    UseSyntheticMft(recs, kBatch + 64);
    // The hook holds the scan's own thread, which then reads every block itself.
    NtfsDeletedScanHelpers = 0;
    // The worker is held once the second read of the MFT has begun.
    const uint64_t secondRead = (16 + uint64_t(kBatch) * 2) * 512;
    std::atomic<bool> held{false};
    SetSectorIoFaultForTesting([&](const QString &, uint64_t at, size_t, bool write) {
        if (!write && at >= secondRead && !held.exchange(true))
            CurrentWorkerControl()->Pause();
        return false;
    });
    WorkerThread worker;
    worker.Start([this] { RunAnalysisWorker(AnalysisWorkerKind::NtfsDeletedScan, &page); });
    ASSERT_TRUE(WaitUntil([&] { return worker.Control().IsParked(); }, 60000));
    SetSectorIoFaultForTesting({});
    // What the page does on Stop before it shows the browser.
    RunHeldListsStep();
    const auto names = [](uint32_t parent) {
        QStringList l;
        for (const FileRecord *r = FirstFileOfParent(parent); r && r->ParentId() == parent; r = r->Next())
            l << r->name.Text();
        return l;
    };
    EXPECT_EQ(names(20), (QStringList{"early.txt", "after.txt"}));
    EXPECT_EQ(names(kLostFolderId), (QStringList{"orphan.txt", "waits.txt"}));
    EXPECT_EQ(names(5), (QStringList{"root.txt", "next.txt"}));
    EXPECT_EQ(names(24), (QStringList{"inner.txt"}));
    // A folder whose parent was never read is reached through "Lost".
    const FolderRecord *sub = FindFolder(24, 0);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->ParentId(), kLostFolderId);
    EXPECT_EQ(FindFolder(20, 0)->ParentId(), 5u);
    EXPECT_EQ(FileRecordCount(), 7u);
    EXPECT_EQ(FindFolder(kBatch + 50, 0), nullptr);
    EXPECT_EQ(FoundFileBytes.load(), 10u + 11 + 12 + 13 + 14 + 15 + 16);
    // The step runs once; the worker's end adds nothing twice.
    RunHeldListsStep();
    worker.Control().RequestStop();
    ASSERT_TRUE(WaitForWorker(worker, 60000));
    EXPECT_EQ(FileRecordCount(), 7u);
    EXPECT_EQ(page.repaints, 0);
}

namespace {

// Every record of the lists in list order, with all that the scan gives it.
QStringList FullListing()
{
    QStringList out;
    auto times = [](const RecordTimes &t) {
        return QStringLiteral("%1/%2/%3").arg(Joined(t.t1)).arg(Joined(t.t2)).arg(Joined(t.t3));
    };
    for (const FolderRecord &f : FolderRecordList)
        out << QStringLiteral("d %1 %2 %3 %4 %5").arg(f.Id()).arg(f.ParentId()).arg(QChar(f.deleted))
                   .arg(times(f.times), f.name.Text());
    for (const FileRecord &f : FileRecordList)
        out << QStringLiteral("f %1 %2 %3 %4 %5 %6 %7").arg(f.Id()).arg(f.ParentId()).arg(QChar(f.deleted))
                   .arg(f.size).arg(QChar(f.kind)).arg(times(f.times), f.name.Text());
    return out;
}

// Records over several blocks of the helpers' reads: folders read before and after their files,
// deleted records, hard links, extension records, damaged and empty slots.
std::map<uint32_t, Bytes> ManyBlocksOfRecords(uint32_t count)
{
    std::map<uint32_t, Bytes> recs;
    for (uint32_t n = 16; n < count; ++n) {
        const uint16_t inUse = n % 5 ? 1 : 0;
        if (n % 97 == 0) {
            RecordBuilder r(1024, uint16_t(inUse | kNtfsRecordDirectory), n);
            r.StandardInfo(Time(int(n % 50)), Time(1), Time(2));
            r.FileName(u"Folder " + std::u16string(1, char16_t(u'A' + n % 26)), n > 500 ? n - 400 - n % 97 : 5,
                       kNtfsNamespaceWin32);
            recs[n] = r.FinishProtected();
        } else if (n % 13 == 0) {
            continue;  // never used
        } else if (n % 211 == 0) {
            Bytes b(1024, 0x5A);  // not a record
            recs[n] = b;
        } else {
            RecordBuilder r(1024, inUse, n);
            r.StandardInfo(Time(int(n % 40)), Time(3), Time(4));
            const uint32_t parent = n % 3 ? 5 : (n / 97 + 3) * 97;  // a folder read before or after
            r.FileName(u"file " + QString::number(n).toStdU16String() + u".txt", parent, kNtfsNamespaceWin32);
            if (n % 31 == 0)
                r.FileName(u"link " + QString::number(n).toStdU16String(), 5, kNtfsNamespacePosix);
            r.Resident(kNtfsAttrData, Bytes(n % 64, 0x41));
            recs[n] = r.FinishProtected();
            if (n % 101 == 0)
                Put32(recs[n], 0x20, n - 1);  // an extension record of the one before
        }
    }
    return recs;
}

} // namespace

// Helpers reading and parsing ahead give the listing of the scan alone, in the same order.
TEST_F(NtfsScanTest, HelpersListWhatTheScanAloneLists)
{
    constexpr uint32_t kRecords = 5000;  // several blocks of the helpers' reads
    UseSyntheticMft(ManyBlocksOfRecords(kRecords), kRecords);
    NtfsDeletedScanHelpers = 0;
    RunScan();
    EXPECT_EQ(NtfsDeletedScanHelpersRan.load(), 0u);
    const QStringList alone = FullListing();
    ASSERT_GT(FileRecordCount(), 3000u);
    for (const int helpers : {1, 2, 3, 8}) {
        SCOPED_TRACE(helpers);
        NtfsDeletedScanHelpers = helpers;
        page.StopRequested = 0;
        RunScan();
        EXPECT_EQ(NtfsDeletedScanHelpersRan.load(), unsigned(helpers));
        EXPECT_EQ(FullListing(), alone);
    }
}

// The same on volumes mkntfs and ntfs-3g made.
TEST_F(NtfsScanTest, HelpersListTheFixtureVolumesAsTheScanAlone)
{
    for (const char *image : {"ntfs-main.img", "ntfs-extents.img", "ntfs-edit.img", "ntfs-gap.img"}) {
        SCOPED_TRACE(image);
        NV_REQUIRE_FIXTURE(QString::fromLatin1(image));
        UseImage(FixturePath(QString::fromLatin1(image)));
        NtfsDeletedScanHelpers = 0;
        page.StopRequested = 0;
        RunScan();
        const QStringList alone = FullListing();
        EXPECT_GT(alone.size(), 1);
        NtfsDeletedScanHelpers = 3;
        page.StopRequested = 0;
        RunScan();
        EXPECT_GT(NtfsDeletedScanHelpersRan.load(), 0u);
        EXPECT_EQ(FullListing(), alone);
    }
}

// A Stop while helpers are blocks ahead ends the worker; what was listed is the start of the
// listing of a whole walk.
TEST_F(NtfsScanTest, StopWhileHelpersReadAheadEndsCleanly)
{
    constexpr uint32_t kRecords = 8192;
    std::map<uint32_t, Bytes> recs;
    for (uint32_t n = 16; n < kRecords; ++n)
        recs[n] = FileRecordBytes(n, 1, u"f" + QString::number(n).toStdU16String(), 5, int(n % 30), 1);
    UseSyntheticMft(recs, kRecords);
    NtfsDeletedScanHelpers = 0;
    RunScan();
    const QStringList whole = FullListing();
    ASSERT_EQ(whole.size(), int(kRecords - 16 + 1));  // and "Lost"

    NtfsDeletedScanHelpers = 3;
    page.StopRequested = 0;
    WorkerThread worker;
    // A helper's read from record 3072 on asks for the Stop.
    const uint64_t later = (16 + 3072 * 2) * 512;
    std::atomic<bool> asked{false};
    SetSectorIoFaultForTesting([&](const QString &, uint64_t at, size_t, bool write) {
        if (!write && at >= later && !asked.exchange(true))
            worker.Control().RequestStop();
        return false;
    });
    worker.Start([this] { RunAnalysisWorker(AnalysisWorkerKind::NtfsDeletedScan, &page); });
    ASSERT_TRUE(WaitForWorker(worker, 60000));
    SetSectorIoFaultForTesting({});
    EXPECT_TRUE(asked.load());
    const QStringList listed = FullListing();
    ASSERT_LT(listed.size(), whole.size());
    EXPECT_EQ(listed, whole.mid(0, listed.size()));
}

// Sectors skipped in a later read of the MFT hold no records: not those an earlier read left in
// the buffer, listed again under other numbers.
TEST_F(NtfsScanTest, SkippedSectorsOfALaterReadListNoRecordsOfAnEarlierOne)
{
    constexpr uint32_t kFrame = 8192;  // records a walk without helpers reads at a time
    std::map<uint32_t, Bytes> recs;
    for (uint32_t n = 100; n < 120; ++n)
        recs[n] = FileRecordBytes(n, 1, u"a" + QString::number(n).toStdU16String(), 5, int(n % 30), 1);
    recs[kFrame + 10] = FileRecordBytes(kFrame + 10, 1, u"b.txt", 5, 3, 1);
    UseSyntheticMft(recs, kFrame + 1024);
    // The twenty records at 100 of the second read, forty sectors, cannot be read.
    const uint64_t from = (16 + uint64_t(kFrame + 100) * 2) * 512, to = from + 40 * 512;
    for (const int helpers : {0, 3}) {
        SCOPED_TRACE(helpers);
        SetSectorIoFaultForTesting([=](const QString &, uint64_t offset, size_t length, bool write) {
            return !write && offset < to && offset + length > from;
        });
        int questions = 0;
        UiHooks().badSectorQuestion = [&questions] {
            ++questions;
            return 3;  // Skip All
        };
        BadSectorChoice = 0;
        DropSectorCache();
        NtfsDeletedScanHelpers = helpers;
        page.StopRequested = 0;
        RunScan();
        EXPECT_EQ(questions, 1);
        QStringList ids;
        for (const FileRecord &f : FileRecordList)
            ids << QString::number(f.Id());
        QStringList expected;
        for (uint32_t n = 100; n < 120; ++n)
            expected << QString::number(n);
        expected << QString::number(kFrame + 10);
        EXPECT_EQ(ids, expected);
    }
}
