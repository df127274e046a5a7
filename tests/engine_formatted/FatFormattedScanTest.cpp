// The FAT formatted scan on volumes re-made by mkfs.fat over their data.
#include "diskio/SectorReader.h"
#include "support/RecorderPage.h"
#include "engine/Analysis.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "engine/fat/FatChain.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"
#include "saving/FatFileSaver.h"
#include "support/ExtractTestSupport.h"

#include <QFile>
#include <QRegularExpression>
#include <map>

namespace {

// Renders packed DOS date and time words as the manifest's mtime text. Years count from 1980 and
// seconds are stored in two-second units: date (43 << 9) | (2 << 5) | 3 with time (4 << 11) | (5
// << 5) | 6 gives "2023-02-03 04:05:12".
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

// Entries noted with a long name must come back as a non-ANSI name equal to the last part of their
// path. All others must come back as the ANSI name that ShortNameOf builds from the note's
// hex-encoded bytes and its hex case flags.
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
    // "/Docs/Reports" gives "/Docs". "/Docs" has its slash at 0 and gives the root "/".
    return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

// One past the last cluster of the first piece of a folder's extent ("648,2924-2932" gives 649).
uint32_t FirstPieceEnd(const ManifestEntry &folder)
{
    // Only the text before the first comma is used, split at '-'. A single cluster "648" gives one
    // part, which is also its last.
    const QStringList piece = folder.extent.section(QLatin1Char(','), 0, 0).split(QLatin1Char('-'));
    bool ok = false;
    const uint32_t last = piece.value(piece.size() - 1).toUInt(&ok);
    // If the piece does not start at the folder's own cluster, or its end does not parse, only the
    // first cluster counts.
    return ok && piece.value(0).toUInt() == folder.id ? last + 1 : folder.id + 1;
}

class FatFormattedTest : public StateTest {
protected:
    // Caches are dropped so that no sector or FAT read from an earlier scan is reused. The scan
    // runs on a worker and counts as ended once the page has been repainted more often than before
    // the start.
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
    // Loads the image and picks the wizard modes the formatted scan runs under. The tests read or
    // change WorkingGeometry only after this call.
    bool UseRemade(const QString &image, const QString &fileSystem)
    {
        if (!UseVolumeImage(image, fileSystem))
            return false;
        WizardModes.SelectedRecoveryMode = 2;
        WizardModes.FormattedMode = 1;
        return true;
    }
    uint64_t ClusterOffset(uint32_t cluster) const
    {
        // Gives a cluster's byte offset with 512-byte sectors: base 100, 4 sectors per cluster and
        // cluster 3 give (100 + 12) * 512 = 57344.
        return (WorkingGeometry.ClusterBaseLba + uint64_t(cluster) * WorkingGeometry.SectorsPerCluster) * 512;
    }
    uint64_t ClusterBytes() const { return uint64_t(WorkingGeometry.SectorsPerCluster) * 512; }

    RecorderPage page;
};

} // namespace

TEST_F(FatFormattedTest, RemadeVolumesGiveBackTheirFoldersAndFiles)
{
    // Both the DOS times and the saved files' modification times are compared in UTC, so no zone
    // shift enters.
    ScopedTimeZone utc("UTC0");
    const struct {
        const char *image, *original, *fileSystem;
        int folders, files, saved;
    } rows[] = {
        {"fat16-formatted.img", "fat16.img", "FAT16", 8, 20, 10},
        {"fat32-formatted.img", "fat32.img", "FAT32", 8, 20, 10},
        // /Wide: 60 files in 19 consecutive clusters of 512 bytes.
        {"fat32-wide-formatted.img", "fat32-wide.img", "FAT32", 1, 60, 60},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.image);
        // Each image starts from empty records and a cleared done flag, so one row's findings
        // never count toward the next.
        ResetSharedState();
        page.ScanDone = 0;
        const QString image = FixturePath(QString::fromLatin1(r.image));
        Manifest m;
        if (!QFile::exists(image) || !ReadManifest(FixturePath(QString::fromLatin1(r.original)), m))
            GTEST_SKIP() << "fixture missing: " << r.image;
        ASSERT_TRUE(UseRemade(image, QString::fromLatin1(r.fileSystem)));
        EXPECT_EQ(RunScan(), 0);
        EXPECT_EQ(page.ScanDone.load(), 1);
        EXPECT_EQ(page.texts[AnalysisControl::StepText],
                  QStringLiteral("Step 4/5 :- Joining Folder Pieces. Please Wait...  "));
        // "Lost" is there when something went under it.
        const FolderRecord *lost = FindFolder(kLostFolderId, 0);
        EXPECT_EQ(lost != nullptr,
                  FirstFolderOfParent(kLostFolderId) != nullptr || FirstFileOfParent(kLostFolderId) != nullptr);
        if (lost)
            EXPECT_EQ(lost->name.Text(), QStringLiteral("Lost"));

        std::map<QString, const ManifestEntry *> byPath;
        for (const ManifestEntry &e : m.entries)
            byPath[e.path] = &e;
        const QRegularExpression dirName(QStringLiteral("^Dir[0-9]+$"));
        int folders = 0, files = 0, saved = 0;
        const TargetFolder target = TargetFolder::OpenDestination(TempPath(QString::fromLatin1(r.image)));
        for (const ManifestEntry &e : m.entries) {
            // The root itself, and entries with no first cluster, have no cluster by which the
            // scan could find them.
            if (e.path == QLatin1String("/") || e.id == 0)
                continue;
            SCOPED_TRACE(qPrintable(e.path));
            const QString parentPath = ParentPath(e.path);
            if (parentPath == QLatin1String("/")) {
                // The root directory is new: its folders keep the names they were given, but for
                // those named in a later piece of the old FAT32 root (joined to the root by the
                // ".." of the folders it names).
                if (!e.folder)
                    continue;
                const FolderRecord *f = FindFolder(e.id, 0);
                ASSERT_NE(f, nullptr);
                EXPECT_EQ(f->ParentId(), 0u);
                const uint64_t dirent = e.notes.value(QStringLiteral("dirent")).toULongLong();
                const uint32_t root = byPath.at(QStringLiteral("/"))->id;
                // A root id of zero means a root with no cluster, where every root folder takes a
                // Dir name. Otherwise the dirent's byte offset decides whether the name lay in the
                // root's first cluster.
                if (root == 0 || (dirent >= ClusterOffset(root) && dirent < ClusterOffset(root) + ClusterBytes())) {
                    EXPECT_TRUE(f->name.IsAnsi());
                    EXPECT_TRUE(dirName.match(f->name.Text()).hasMatch()) << qPrintable(f->name.Text());
                } else {
                    EXPECT_TRUE(NameMatches(f->name, e)) << qPrintable(f->name.Text());
                }
                ++folders;
                continue;
            }
            // Once the FAT is new a folder is known from its first cluster over the clusters that
            // follow it: its first piece.
            const ManifestEntry &parent = *byPath.at(parentPath);
            const uint64_t dirent = e.notes.value(QStringLiteral("dirent")).toULongLong();
            // A parent whose first piece is cluster 648 accepts only dirents in
            // [ClusterOffset(648), ClusterOffset(649)).
            if (dirent < ClusterOffset(parent.id) || dirent >= ClusterOffset(FirstPieceEnd(parent)))
                continue;
            if (e.folder) {
                const FolderRecord *f = FindFolder(e.id, 0);
                ASSERT_NE(f, nullptr);
                EXPECT_EQ(f->ParentId(), parent.id);
                EXPECT_TRUE(NameMatches(f->name, e)) << qPrintable(f->name.Text());
                EXPECT_EQ(f->deleted, e.deleted ? 'y' : 'n');
                ++folders;
                continue;
            }
            const FileRecord *found = nullptr;
            // Walks the parent's files until one with another parent. If several match, the last
            // one is kept.
            for (const FileRecord *f = FirstFileOfParent(parent.id); f && f->ParentId() == parent.id; f = f->Next())
                if (f->Id() == e.id && NameMatches(f->name, e))
                    found = f;
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->size, e.size);
            EXPECT_EQ(found->deleted, e.deleted ? 'y' : 'n');
            EXPECT_EQ(DosText(found->times.t1.low, found->times.t1.high), e.mtime);
            ++files;
            // Files in one piece whose clusters were not used again come back whole.
            if (e.intact && e.extent != QLatin1String("-") && !e.extent.contains(QLatin1Char(',')) && e.size > 0) {
                const ExtractResult saved1 =
                    SaveFatFile(target, QStringLiteral("f%1").arg(e.id), uint32_t(found->size), found->Id(),
                                uint16_t(found->times.t1.high), uint16_t(found->times.t1.low), ExtractOptions{});
                EXPECT_EQ(FileSha256(saved1.path), e.sha256.toLatin1());
                const std::optional<timespec> t = FileModified(saved1.path);
                ASSERT_TRUE(t.has_value());
                // Only whole seconds are compared, and the saved file must carry the entry's
                // modification time.
                EXPECT_EQ(t->tv_sec, ManifestTime(e.mtime).tv_sec);
                ++saved;
            }
        }
        // These are minimums, since the scan may find more than the row counts.
        EXPECT_GE(folders, r.folders);
        EXPECT_GE(files, r.files);
        EXPECT_GE(saved, r.saved);
        // Nothing is found that the volume did not hold, and every folder hangs somewhere.
        for (const FolderRecord &f : FolderRecordList) {
            if (f.Id() == kLostFolderId)
                continue;
            // Each folder other than Lost sits either under the root or under a folder that was
            // itself found, so no record points to a missing parent.
            EXPECT_TRUE(f.ParentId() == 0 || FindFolder(f.ParentId(), 0)) << qPrintable(f.name.Text());
        }
        // A multimap keeps every manifest file sharing a first cluster, so a record passes if any
        // of them has its size.
        std::multimap<uint32_t, const ManifestEntry *> byId;
        for (const ManifestEntry &e : m.entries)
            if (!e.folder && e.id)
                byId.emplace(e.id, &e);
        for (const FileRecord &f : FileRecordList) {
            // Text has no structure that tells a piece of an old file from a whole one: the
            // text that starts a cluster no entry claims is listed as found by its content.
            const FolderRecord *kind = f.kind == kCarvedFileKind ? FindFolder(f.ParentId(), 0) : nullptr;
            if (kind && kind->name.Text() == QLatin1String("TXT"))
                continue;
            bool listed = false;
            for (auto [it, end] = byId.equal_range(f.Id()); it != end; ++it)
                listed = listed || it->second->size == f.size;
            EXPECT_TRUE(listed) << qPrintable(f.name.Text());
        }
    }
}

TEST_F(FatFormattedTest, AFolderWhoseParentIsGoneGoesUnderLost)
{
    const QString original = FixturePath(QStringLiteral("fat16-formatted.img"));
    Manifest m;
    if (!QFile::exists(original) || !ReadManifest(FixturePath(QStringLiteral("fat16.img")), m))
        GTEST_SKIP() << "fixture missing";
    const QString image = TempPath(QStringLiteral("docs-gone.img"));
    // A copy is altered, so the fixture stays as it is for the other tests.
    ASSERT_TRUE(QFile::copy(original, image));
    ASSERT_TRUE(UseRemade(image, QStringLiteral("FAT16")));
    const ManifestEntry *docs = nullptr, *reports = nullptr, *y2021 = nullptr;
    for (const ManifestEntry &e : m.entries) {
        if (e.path == QLatin1String("/Docs"))
            docs = &e;
        if (e.path == QLatin1String("/Docs/Reports"))
            reports = &e;
        if (e.path == QLatin1String("/Docs/Reports/2021"))
            y2021 = &e;
    }
    ASSERT_TRUE(docs && reports && y2021);
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Zeroing the whole first cluster of /Docs wipes the entries it held, including the one
        // naming Reports.
        ASSERT_TRUE(f.seek(qint64(ClusterOffset(docs->id))));
        f.write(QByteArray(int(ClusterBytes()), '\0'));
    }
    EXPECT_EQ(RunScan(), 0);
    // Docs is gone. Reports is still found but, having lost its name, goes under Lost with a Dir
    // name. 2021, named in Reports' intact cluster, keeps its name and parent.
    EXPECT_EQ(FindFolder(docs->id, 0), nullptr);
    const FolderRecord *r = FindFolder(reports->id, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->ParentId(), kLostFolderId);
    EXPECT_TRUE(r->name.Text().startsWith(QLatin1String("Dir")));
    const FolderRecord *y = FindFolder(y2021->id, 0);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->ParentId(), reports->id);
    EXPECT_EQ(y->name.Text(), QStringLiteral("2021"));
}

TEST_F(FatFormattedTest, NoClusterSizeEndsWithTheMessageAndNoBrowser)
{
    const QString image = FixturePath(QStringLiteral("fat16-formatted.img"));
    if (!QFile::exists(image))
        GTEST_SKIP() << "fixture missing";
    ASSERT_TRUE(UseRemade(image, QStringLiteral("FAT16")));
    // Zero sectors per cluster leaves no cluster size, and the scan must then end with return code
    // 1.
    WorkingGeometry.SectorsPerCluster = 0;
    QStringList boxes;
    // The information hook collects message texts instead of showing them.
    UiHooks().information = [&](const QString &text) { boxes << text; };
    EXPECT_EQ(RunScan(), 1);
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Recovery is not possible using this option. Choose other mode for "
                                                "data recovery.")});
    EXPECT_EQ(page.ScanImpossible.load(), 1);
    EXPECT_EQ(page.ScanDone.load(), 0);
    // Exactly one repaint happens, with the impossible flag set and the done flag clear.
    EXPECT_EQ(page.repaints, 1);
}

// "Lost" is listed only when a folder or file went under it.
TEST_F(FatFormattedTest, LostIsListedOnlyWhenItHoldsSomething)
{
    // The formatted fixture is checked only so this test skips along with the others; the scan
    // itself runs on fat16.img.
    const QString original = FixturePath(QStringLiteral("fat16-formatted.img"));
    Manifest m;
    if (!QFile::exists(original) || !ReadManifest(FixturePath(QStringLiteral("fat16.img")), m))
        GTEST_SKIP() << "fixture missing";
    // The original volume, whose every folder's parent is found.
    const QString whole = FixturePath(QStringLiteral("fat16.img"));
    ASSERT_TRUE(UseRemade(whole, QStringLiteral("FAT16")));
    EXPECT_EQ(RunScan(), 0);
    ASSERT_GT(FolderRecordCount(), 0u);
    EXPECT_EQ(FindFolder(kLostFolderId, 0), nullptr);
    // Neither folders nor files may name Lost as their parent when every parent was found.
    for (const FolderRecord &f : FolderRecordList)
        EXPECT_NE(f.ParentId(), kLostFolderId) << f.name.Text().toStdString();
    EXPECT_EQ(FirstFileOfParent(kLostFolderId), nullptr);
}
