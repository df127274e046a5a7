// The FAT formatted scan on re-made volumes whose folders lay in many pieces: each piece goes to
// its folder where the bytes show it (a long name across the cut, a subfolder's ".."), else
// under "Lost" as a folder of its own.
#include "diskio/SectorReader.h"
#include "engine/Analysis.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "engine/fat/FatChain.h"
#include "engine/fat/FatEntries.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"
#include "saving/FatFileSaver.h"
#include "support/ExtractTestSupport.h"
#include "support/RecorderPage.h"

#include <QFile>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace {

const QString kJoinStep = QStringLiteral("Step 4/5 :- Joining Folder Pieces. Please Wait...  ");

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

bool NameMatches(const RecordName &name, const ManifestEntry &e)
{
    if (e.notes.value(QStringLiteral("lfn")).toInt() > 0)
        return !name.IsAnsi() && name.Text() == e.path.section(QLatin1Char('/'), -1);
    return name.IsAnsi() &&
           name.Ansi().toByteArray() == ShortNameOf(QByteArray::fromHex(e.notes.value(QStringLiteral("short")).toLatin1()),
                                                    uint8_t(e.notes.value(QStringLiteral("case")).toUInt(nullptr, 16)));
}

QString ParentPath(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// Stops the scan once the page shows the joining step.
class StoppingPage : public RecorderPage {
public:
    bool stopAtJoin = false;

protected:
    void ApplyControlText(int id, const QString &text) override
    {
        RecorderPage::ApplyControlText(id, text);
        if (stopAtJoin && id == AnalysisControl::StepText && text == kJoinStep)
            StopRequested = 1;
    }
};

// Where each entry of a folder stored in pieces is to be found after the FAT is re-made: the
// pieces are the runs of consecutive clusters of its old chain; a piece whose first cluster
// begins with the rest of a live long-name set goes with the piece before; a group of pieces so
// joined belongs to the folder when it holds the first piece or a subfolder's entry, else it is
// a folder of its own under Lost, named by its first cluster.
class Placement {
public:
    Placement(const Manifest &m, uint64_t clusterBaseLba, uint32_t spc) : base_(clusterBaseLba), spc_(spc)
    {
        std::map<QString, const ManifestEntry *> folders;
        for (const ManifestEntry &e : m.entries)
            if (e.folder && e.path != QLatin1String("/") && e.extent != QLatin1String("-"))
                folders[e.path] = &e;
        for (const auto &[path, d] : folders)
            PlaceFolder(m, path, *d);
    }
    // The expected parent id of a non-root entry; 0 when its folder is not known.
    uint32_t ParentOf(const ManifestEntry &e) const
    {
        const auto it = parentByDirent_.find(Dirent(e));
        return it == parentByDirent_.end() ? 0 : it->second;
    }
    const std::set<uint32_t> &LostPieces() const { return lost_; }

private:
    static uint64_t Dirent(const ManifestEntry &e) { return e.notes.value(QStringLiteral("dirent")).toULongLong(); }
    uint32_t ClusterOf(uint64_t offset) const { return uint32_t((offset / 512 - base_) / spc_); }
    void PlaceFolder(const Manifest &m, const QString &path, const ManifestEntry &d)
    {
        std::vector<std::vector<uint32_t>> pieces;
        for (const QString &range : d.extent.split(QLatin1Char(','))) {
            const QStringList ends = range.split(QLatin1Char('-'));
            const uint32_t a = ends[0].toUInt(), b = ends.value(ends.size() - 1).toUInt();
            for (uint32_t c = a; c <= b; ++c) {
                if (pieces.empty() || pieces.back().back() + 1 != c)
                    pieces.emplace_back();
                pieces.back().push_back(c);
            }
        }
        std::map<uint32_t, size_t> pieceOf;
        for (size_t i = 0; i < pieces.size(); ++i)
            for (uint32_t c : pieces[i])
                pieceOf[c] = i;
        std::vector<const ManifestEntry *> inside;
        std::vector<bool> crossed(pieces.size(), false), subfolder(pieces.size(), false);
        const uint64_t clusterBytes = uint64_t(spc_) * 512;
        for (const ManifestEntry &e : m.entries) {
            if (ParentPath(e.path) != path)
                continue;
            const auto it = pieceOf.find(ClusterOf(Dirent(e)));
            if (it == pieceOf.end())
                continue;
            inside.push_back(&e);
            const size_t i = it->second;
            const uint64_t slot = (Dirent(e) % clusterBytes) / 32;
            if (!e.deleted && ClusterOf(Dirent(e)) == pieces[i][0] && slot < uint64_t(e.notes.value("lfn").toInt()))
                crossed[i] = i > 0;
            if (e.folder)
                subfolder[i] = true;
        }
        std::vector<size_t> group(pieces.size());
        std::vector<bool> home(pieces.size(), false);
        for (size_t i = 0; i < pieces.size(); ++i) {
            group[i] = crossed[i] ? group[i - 1] : i;
            home[group[i]] = home[group[i]] || i == 0 || subfolder[i];
        }
        for (const ManifestEntry *e : inside) {
            const size_t g = group[pieceOf.at(ClusterOf(Dirent(*e)))];
            const uint32_t parent = home[g] ? d.id : pieces[g][0];
            parentByDirent_[Dirent(*e)] = parent;
            if (!home[g])
                lost_.insert(parent);
        }
    }

    uint64_t base_;
    uint32_t spc_;
    std::map<uint64_t, uint32_t> parentByDirent_;
    std::set<uint32_t> lost_;
};

class FatPiecesTest : public StateTest {
protected:
    int RunScan()
    {
        DropSectorCache();
        DropFatCache();
        int rc = -1;
        const int repaints = page.repaints;
        WorkerThread worker;
        worker.Start([&] { rc = FatFormattedScanThreadProc(&page); });
        EXPECT_TRUE(WaitForWorkerHeard(worker, [&] { return page.repaints > repaints; })) << "the scan did not end";
        return rc;
    }
    bool UseRemade(const QString &image, const QString &fileSystem)
    {
        if (!UseVolumeImage(image, fileSystem))
            return false;
        WizardModes.SelectedRecoveryMode = 2;
        WizardModes.FormattedMode = 1;
        return true;
    }
    StoppingPage page;
};

const FileRecord *FindFile(uint32_t parent, const ManifestEntry &e)
{
    for (const FileRecord *f = FirstFileOfParent(parent); f && f->ParentId() == parent; f = f->Next())
        if (f->Id() == e.id && f->size == e.size && (e.deleted || NameMatches(f->name, e)))
            return f;
    return nullptr;
}

} // namespace

TEST_F(FatPiecesTest, EveryPieceOfEveryFolderIsFoundAndJoinedWhereTheBytesShow)
{
    ScopedTimeZone utc("UTC0");
    for (const char *fs : {"32", "16"}) {
        SCOPED_TRACE(fs);
        ResetSharedState();
        page.ScanDone = 0;
        const QString original = FixturePath(QStringLiteral("fat%1-pieces.img").arg(QLatin1String(fs)));
        const QString image = FixturePath(QStringLiteral("fat%1-pieces-formatted.img").arg(QLatin1String(fs)));
        Manifest m;
        if (!QFile::exists(image) || !ReadManifest(original, m))
            GTEST_SKIP() << "fixture missing: " << qPrintable(image);
        ASSERT_TRUE(UseRemade(image, QStringLiteral("FAT%1").arg(QLatin1String(fs))));
        EXPECT_EQ(RunScan(), 0);
        EXPECT_EQ(page.ScanDone.load(), 1);
        EXPECT_EQ(page.texts[AnalysisControl::StepText], kJoinStep);

        const Placement where(m, WorkingGeometry.ClusterBaseLba, WorkingGeometry.SectorsPerCluster);
        std::map<QString, const ManifestEntry *> byPath;
        for (const ManifestEntry &e : m.entries)
            byPath[e.path] = &e;
        const TargetFolder target = TargetFolder::OpenDestination(TempPath(QStringLiteral("fat%1").arg(QLatin1String(fs))));
        int big = 0, kids = 0, lost = 0, saved = 0;
        for (const ManifestEntry &e : m.entries) {
            if (e.path == QLatin1String("/") || ParentPath(e.path) == QLatin1String("/"))
                continue;  // the root is new
            SCOPED_TRACE(qPrintable(e.path));
            const uint32_t parent = where.ParentOf(e);
            ASSERT_NE(parent, 0u);
            if (e.folder) {
                const FolderRecord *f = FindFolder(e.id, 0);
                ASSERT_NE(f, nullptr);
                EXPECT_EQ(f->ParentId(), byPath.at(ParentPath(e.path))->id);
                EXPECT_TRUE(NameMatches(f->name, e)) << qPrintable(f->name.Text());
                continue;
            }
            const FileRecord *found = FindFile(parent, e);
            ASSERT_NE(found, nullptr) << "parent " << parent;
            EXPECT_EQ(found->deleted, e.deleted ? 'y' : 'n');
            EXPECT_EQ(DosText(found->times.t1.low, found->times.t1.high), e.mtime);
            if (ParentPath(e.path) == QLatin1String("/BIG") && parent == byPath.at(QStringLiteral("/BIG"))->id)
                ++big;
            if (ParentPath(e.path) == QLatin1String("/KIDS") && parent == byPath.at(QStringLiteral("/KIDS"))->id)
                ++kids;
            if (where.LostPieces().count(parent))
                ++lost;
            if (e.intact && e.size > 0) {
                const ExtractResult r =
                    SaveFatFile(target, QStringLiteral("f%1").arg(e.id), uint32_t(found->size), found->Id(),
                                uint16_t(found->times.t1.high), uint16_t(found->times.t1.low), ExtractOptions{});
                EXPECT_EQ(FileSha256(r.path), e.sha256.toLatin1());
                const std::optional<timespec> t = FileModified(r.path);
                ASSERT_TRUE(t.has_value());
                EXPECT_EQ(t->tv_sec, ManifestTime(e.mtime).tv_sec);
                ++saved;
            }
        }
        // Every file of the folder of 130 is at home, deleted ones too; /KIDS's second piece comes
        // home by its subfolder; /ORPHAN's later pieces are under Lost, whole.
        EXPECT_EQ(big, 130);
        EXPECT_EQ(kids, 25);
        EXPECT_EQ(lost, 26);
        EXPECT_GE(saved, 190);
        ASSERT_EQ(where.LostPieces().size(), 2u);
        for (uint32_t piece : where.LostPieces()) {
            const FolderRecord *f = FindFolder(piece, 0);
            ASSERT_NE(f, nullptr) << piece;
            EXPECT_EQ(f->ParentId(), kLostFolderId);
            EXPECT_EQ(f->name.Text(), QStringLiteral("Dir_%1").arg(piece));
        }
        // Nothing is listed twice.
        std::set<std::pair<uint32_t, uint64_t>> seen;
        for (const FileRecord &f : FileRecordList)
            EXPECT_TRUE(seen.emplace(f.Id(), f.size).second) << qPrintable(f.name.Text());
    }
}

TEST_F(FatPiecesTest, StopInTheJoiningStepEndsWithWhatWasFound)
{
    const QString original = FixturePath(QStringLiteral("fat32-pieces.img"));
    const QString image = FixturePath(QStringLiteral("fat32-pieces-formatted.img"));
    Manifest m;
    if (!QFile::exists(image) || !ReadManifest(original, m))
        GTEST_SKIP() << "fixture missing";
    ASSERT_TRUE(UseRemade(image, QStringLiteral("FAT32")));
    page.stopAtJoin = true;
    EXPECT_EQ(RunScan(), 0);
    EXPECT_EQ(page.ScanDone.load(), 1);
    EXPECT_EQ(page.texts[AnalysisControl::StepText], kJoinStep);
    EXPECT_EQ(page.bars.back(), 100);
    // What was listed is where it belongs.
    const Placement where(m, WorkingGeometry.ClusterBaseLba, WorkingGeometry.SectorsPerCluster);
    std::multimap<uint32_t, const ManifestEntry *> byId;
    for (const ManifestEntry &e : m.entries)
        if (!e.folder)
            byId.emplace(e.id, &e);
    for (const FileRecord &f : FileRecordList) {
        // The page's Stop reaches the worker a little later: files found by their content after
        // the joining step may be listed too, under "Found by type".
        if (f.kind == kCarvedFileKind)
            continue;
        bool placed = f.ParentId() == 0;
        for (auto [it, end] = byId.equal_range(f.Id()); it != end; ++it)
            placed = placed || where.ParentOf(*it->second) == f.ParentId();
        EXPECT_TRUE(placed) << qPrintable(f.name.Text());
    }
}

namespace {

// Directory entries written by hand: every entry sound, each file naming the cluster it lies in.
constexpr uint32_t kFakeSize = 1234;
constexpr uint16_t kFakeDate = (45 << 9) | (6 << 5) | 7;  // 2025-06-07
constexpr uint16_t kFakeTime = (8 << 11) | (9 << 5) | 5;

void PutShort(uint8_t *e, const char *name11, uint32_t cluster)
{
    std::memcpy(e, name11, 11);
    e[11] = 0x20;
    e[12] = 0;
    auto put16 = [&](int at, uint16_t v) {
        e[at] = uint8_t(v);
        e[at + 1] = uint8_t(v >> 8);
    };
    put16(14, kFakeTime);
    put16(16, kFakeDate);
    put16(18, kFakeDate);
    put16(20, uint16_t(cluster >> 16));
    put16(22, kFakeTime);
    put16(24, kFakeDate);
    put16(26, uint16_t(cluster));
    put16(28, uint16_t(kFakeSize));
    put16(30, 0);
}

void PutLong(uint8_t *e, uint8_t ordinal, uint8_t checksum)
{
    std::memset(e, 0, 32);
    e[0] = ordinal;
    e[11] = FatAttrLongName;
    e[13] = checksum;
    for (int at : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30})
        e[at] = 'q';
}

// A short name of the cluster and slot; with a wanted checksum when want >= 0.
void ShortName(char *name11, uint32_t cluster, int slot, int want)
{
    const char *digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::snprintf(name11, 12, "P%05X%02dTAA", cluster, slot);
    for (int k = 0; k < 36 * 36 * 36 && want >= 0; ++k) {
        name11[8] = digits[k % 36];
        name11[9] = digits[k / 36 % 36];
        name11[10] = digits[k / 1296];
        if (FatShortNameChecksum(reinterpret_cast<const uint8_t *>(name11)) == want)
            return;
    }
    ASSERT_LT(want, 0) << "no name of checksum " << want;
}

// A cluster of 512 bytes: a head (the rest of a set begun in the cluster before: ordinals
// headOrdinal - 1 down to 1 and its short entry), short entries, and a tail (a set cut after
// ordinals tailOrdinal + 1 and tailOrdinal). Returns the files written.
int FakeCluster(uint8_t *c, uint32_t cluster, int headSum, int headOrdinal, int tailSum, int tailOrdinal)
{
    std::memset(c, 0, 512);
    int slot = 0, files = 0;
    char name[12];
    if (headSum >= 0) {
        for (int o = headOrdinal - 1; o >= 1; --o)
            PutLong(c + 32 * slot++, uint8_t(o), uint8_t(headSum));
        ShortName(name, cluster, slot, headSum);
        PutShort(c + 32 * slot++, name, cluster);
        ++files;
    }
    const int last = tailSum >= 0 ? 14 : 16;
    for (; slot < last; ++slot, ++files) {
        ShortName(name, cluster, slot, -1);
        PutShort(c + 32 * slot, name, cluster);
    }
    if (tailSum >= 0) {
        PutLong(c + 32 * 14, uint8_t(0x40 | (tailOrdinal + 1)), uint8_t(tailSum));
        PutLong(c + 32 * 15, uint8_t(tailOrdinal), uint8_t(tailSum));
    }
    return files;
}

} // namespace

// A volume whose data area is all directory clusters made to look sound: single pieces whose
// long names link them in loops of three, thousands of lone pieces, and a run of pieces longer
// than any folder may be. Every entry is listed once, each loop is one folder, and every piece
// hangs under Lost (the time and memory this takes grow with the pieces; run under the address
// sanitizer).
TEST_F(FatPiecesTest, AVolumeOfFakeDirectoryClustersListsEachEntryOnce)
{
    const QString source = FixturePath(QStringLiteral("fat32-pieces-formatted.img"));
    if (!QFile::exists(source))
        GTEST_SKIP() << "fixture missing";
    const QString image = TempPath(QStringLiteral("fake.img"));
    ASSERT_TRUE(QFile::copy(source, image));
    QFile::setPermissions(image, QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_TRUE(UseRemade(image, QStringLiteral("FAT32")));
    ASSERT_EQ(WorkingGeometry.SectorsPerCluster, 1u);
    constexpr uint32_t kFirst = 3, kLoops = 500, kLinked = 3 * kLoops, kLone = 3500, kRun = 10000;
    constexpr uint32_t kLinkedAt = 4000, kLoneAt = kLinkedAt + 2 * kLinked, kRunAt = kLoneAt + 2 * kLone;
    const uint32_t end = kRunAt + kRun;
    ASSERT_LT(end, FatClusterEnd());
    QByteArray area(int((end - kFirst) * 512), '\0');
    auto at = [&](uint32_t cluster) { return reinterpret_cast<uint8_t *>(area.data()) + (cluster - kFirst) * 512; };
    uint64_t files = 0;
    std::vector<uint32_t> linked;
    for (uint32_t i = 0; i < kLinked; ++i) {
        // Key k (checksum k % 256, ordinal 2 + k / 256) joins the tail of piece k to the head of
        // the next piece of its loop.
        const uint32_t loop = i / 3, before = loop * 3 + (i % 3 + 2) % 3;
        auto sum = [](uint32_t k) { return int(k % 256); };
        auto ordinal = [](uint32_t k) { return int(2 + k / 256); };
        const uint32_t cluster = kLinkedAt + 2 * i;
        files += FakeCluster(at(cluster), cluster, sum(before), ordinal(before), sum(i), ordinal(i));
        linked.push_back(cluster);
    }
    for (uint32_t i = 0; i < kLone; ++i)
        files += FakeCluster(at(kLoneAt + 2 * i), kLoneAt + 2 * i, -1, 0, -1, 0);
    for (uint32_t c = kRunAt; c < end; ++c)
        files += FakeCluster(at(c), c, -1, 0, -1, 0);
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(qint64((WorkingGeometry.ClusterBaseLba + kFirst) * 512)));
        ASSERT_EQ(f.write(area), area.size());
    }
    EXPECT_EQ(RunScan(), 0);
    EXPECT_EQ(page.ScanDone.load(), 1);

    uint64_t listed = 0;
    std::map<uint32_t, uint32_t> parentOf;  // piece cluster: folder of its files
    std::set<std::pair<uint32_t, QString>> seen;
    for (const FileRecord &f : FileRecordList) {
        if (f.size != kFakeSize)
            continue;
        ++listed;
        EXPECT_TRUE(seen.emplace(f.Id(), f.name.Text()).second) << qPrintable(f.name.Text());
        const auto [it, added] = parentOf.emplace(f.Id(), f.ParentId());
        EXPECT_EQ(it->second, f.ParentId()) << f.Id();
        const FolderRecord *folder = FindFolder(f.ParentId(), 0);
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(folder->ParentId(), kLostFolderId);
        EXPECT_EQ(folder->name.Text(), QStringLiteral("Dir_%1").arg(f.ParentId()));
    }
    EXPECT_EQ(listed, files);
    // A loop of three is one folder, named by its first piece.
    for (uint32_t loop = 0; loop < kLoops; ++loop) {
        const uint32_t a = linked[3 * loop];
        EXPECT_EQ(parentOf[a], a);
        EXPECT_EQ(parentOf[linked[3 * loop + 1]], a);
        EXPECT_EQ(parentOf[linked[3 * loop + 2]], a);
    }
    // The run is read in pieces of at most 65,536 entries.
    std::set<uint32_t> runFolders;
    for (uint32_t c = kRunAt; c < end; ++c)
        runFolders.insert(parentOf[c]);
    EXPECT_EQ(runFolders.size(), size_t((kRun + 4095) / 4096));
    uint32_t pieces = 0;
    for (const FolderRecord *f = FirstFolderOfParent(kLostFolderId); f && f->ParentId() == kLostFolderId; f = f->Next())
        pieces += f->name.Text().startsWith(QLatin1String("Dir_"));
    EXPECT_EQ(pieces, kLoops + kLone + runFolders.size());
}
