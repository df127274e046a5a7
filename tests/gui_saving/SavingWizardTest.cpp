/*
 * Drives the whole recovery wizard on FAT16, FAT32 and NTFS fixture images and checks what lands
 * in the destination folder. RunWizard mounts an image as drive C: and records each file the
 * saving walk reports through the saved-file observer. It scripts three visits of the results
 * page: mark, save, go back. CheckSaved then matches saved files to the fixture manifest by id,
 * size and deleted flag, compares their SHA-256 and modified times, and requires the destination
 * to hold just the checked folders and the saved files. The time-zone tests run the same volumes
 * under different POSIX TZ rules, and the crafted-name test patches names in a copy of the NTFS
 * image.
 */
#include "support/ExtractTestSupport.h"
#include "support/SourceTestSupport.h"
#include "gui/app/Application.h"
#include "gui/common/MessageBoxes.h"
#include "diskio/SectorReader.h"
#include "engine/Geometry.h"
#include "gui/pages/SourcePage.h"
#include "gui/pages/ResultsPage.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "saving/SafeName.h"
#include "saving/SavingQuestions.h"
#include "gui/pages/SavingProgressPage.h"
#include "gui/dialogs/ResultsSelectionSnapshot.h"
#include "support/WizardDriver.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QTest>

namespace {

// What the walk handed to the extractors, copied before the lists are freed.
struct SavedCopy {
    uint32_t id = 0;
    uint64_t size = 0;
    bool deleted = false;
    QString name;
    // The extractor's report for this file: whether it was created or failed, and the path it was
    // written to.
    ExtractResult result;
};

// Everything RunWizard observed, kept so CheckSaved can judge it after the wizard has closed;
// saved is filled by the observer, the rest copied from the driver or computed when Save is
// pressed.
struct WizardOutcome {
    bool sawResults = false, sawDestination = false, sawProgress = false;
    QStringList messages, questions, copyErrors;
    ResultsSelection tree;          // the results tree when Save was pressed
    uint64_t markedFiles = 0;       // marked files in saved folders (not "Lost")
    uint64_t lostFiles = 0;         // marked files of "Lost"
    std::vector<SavedCopy> saved;
};

class SavingWizardTest : public StateTest {
protected:
    // A fixed desktop size gives the wizard the same geometry on every machine; the previous
    // provider is kept so TearDown can put it back.
    void SetUp() override
    {
        StateTest::SetUp();
        InstallUiHooks();
        savedDesktop_ = DeletedFilesRecovery::DesktopSize();
        DeletedFilesRecovery::DesktopSize() = [] { return QSize(1920, 1080); };
        WizardModes.SelectedRecoveryMode = 1;
        dest_ = TempPath(QStringLiteral("out/dest"));
    }
    void TearDown() override
    {
        DeletedFilesRecovery::DesktopSize() = savedDesktop_;
        // Cleared here too so that a test stopped early by a failed ASSERT leaves no observer that
        // refers to RunWizard's finished locals.
        SetSavedFileObserverForTesting(nullptr);
        StateTest::TearDown();
    }

    // The whole wizard on a volume image as drive C: the source page, the analysis, the results
    // page (the root checked, then uncheck() folders unchecked again), Save into dest_, Back.
    WizardOutcome RunWizard(const QString &image, const QString &kernelFs, const QStringList &uncheck = {})
    {
        WizardOutcome out;
        // Only drive C: exists, backed by the image; the source page click below picks it by its
        // label Local Disk (C:).
        SetLogicalDrivesOverride({{'C', image, QString(), kernelFs}});
        std::mutex savedMutex;
        SetSavedFileObserverForTesting([&](const FileRecord &file, const ExtractResult &result) {
            // The lock guards out.saved and sawProgress because the observer can be called from
            // more than one thread.
            std::lock_guard lock(savedMutex);
            out.saved.push_back({file.Id(), file.size, file.deleted == 'y', file.name.Text(), result});
            // The walk runs under the progress page (too quick, on these volumes, to be seen by the poll).
            if (SavingProgressInstance.load())
                out.sawProgress = true;
        });

        WizardDriver driver;
        driver.destination = dest_;
        // Handlers for successive visits of the results page, run in the order they are
        // registered; before each uncheck click the page must have finished applying the previous
        // click.
        driver.OnResults([&](ViewDataInControls &results) {
            ClickStateIcon(results.Tree(), results.Tree()->RootItem);
            for (const QString &path : uncheck) {
                WaitUntil([&] { return WizardDriver::ResultsIdle(results); });
                QTreeWidgetItem *item = results.Tree()->RootItem;
                // A path such as Media or A/B is resolved one label at a time, starting from the
                // root item.
                for (const QString &part : path.split(QLatin1Char('/')))
                    item = ChildWithText(item, part);
                ClickStateIcon(results.Tree(), item);
            }
        });
        // The second visit snapshots the tree and counts what Save should produce before pressing
        // it; the Lost loop stops at the first record with another parent, so it relies on the
        // records of one parent being consecutive.
        driver.OnResults([&](ViewDataInControls &results) {
            SnapshotLiveResultsTree(out.tree);
            out.tree.Finish();
            out.markedFiles = MarkedFilesIn(out.tree);
            for (FileRecord *r = FirstFileOfParent(kLostFolderId); r && r->ParentId() == kLostFolderId; r = r->Next())
                out.lostFiles += r->selected.load() == 'y';
            results.Control<QAbstractButton>(ResultsControl::SaveButton)->click();
        });
        // The third visit, after the save, leaves through Back so the wizard returns and RunWizard
        // can finish.
        driver.OnResults(WizardDriver::ClickResults(ResultsControl::BackButton));

        DeletedFilesRecovery source;
        source.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&source));
        EXPECT_TRUE(WaitUntil([&] { return source.TreeBuilt(); }));
        ClickItemLabel(source.Tree(), ChildWithText(source.Tree()->LogicalDrivesItem, QStringLiteral("Local Disk (C:)")));
        ClickButton(source.Control<QWidget>(SourcePageControl::Next));
        // StepsDone confirms that every registered results handler ran; the driver's flags and
        // message lists are then copied out.
        EXPECT_TRUE(driver.StepsDone());
        out.sawResults = driver.sawResults;
        out.sawDestination = driver.sawDestination;
        out.sawProgress = out.sawProgress || driver.sawProgress;
        out.messages = driver.messages;
        out.questions = driver.questions;
        out.copyErrors = driver.copyErrors;
        // The observer captures locals of this call by reference, so it is removed before they go
        // out of scope.
        SetSavedFileObserverForTesting(nullptr);
        return out;
    }

    // Marked files of the folders the walk saves: the root's and those of checked folders below
    // checked parents, "Lost" left out.
    static uint64_t MarkedFilesIn(const ResultsSelection &tree)
    {
        uint64_t n = 0;
        auto count = [&](uint32_t id) {
            for (FileRecord *r = FirstFileOfParent(id); r && r->ParentId() == id; r = r->Next())
                n += r->selected.load() == 'y';
        };
        // An empty tree or an unchecked root means the walk saves nothing.
        if (tree.items.empty() || !tree.items[0].checked)
            return 0;
        // The root's own files sit under parent 5 on NTFS, the root directory's MFT record number,
        // and under 0 on the FAT volumes.
        count(SourceSelection.FileSystem == FileSystemKind::Ntfs ? 5 : 0);
        for (size_t i = 1; i < tree.items.size();) {
            const ResultsSelectionItem &item = tree.items[i];
            if (!item.checked) {
                // An unchecked folder is skipped together with its whole subtree, so a checked
                // folder below it is not counted; subtreeEnd is the index just past that subtree.
                i = size_t(item.subtreeEnd);
                continue;
            }
            // Only items backed by a folder record count; Lost and id 0 are left out.
            if (item.hasFolder && item.folderId != kLostFolderId && item.folderId != 0)
                count(item.folderId);
            ++i;
        }
        return n;
    }

    // The folders of the tree that the walk recreates, as paths below the destination.
    static QStringList TreeFolders(const ResultsSelection &tree)
    {
        QStringList out;
        std::vector<QString> paths(tree.items.size());
        for (size_t i = 1; i < tree.items.size();) {
            const ResultsSelectionItem &item = tree.items[i];
            if (!item.checked) {
                i = size_t(item.subtreeEnd);
                continue;
            }
            // A parent's path is already built because the loop only reaches an item after its
            // checked parent: a checked Media under a checked Photos gives Photos/Media/. Each
            // name goes through SafeFileName.
            paths[i] = (item.parent > 0 ? paths[size_t(item.parent)] : QString()) + SafeFileName(item.text) + '/';
            out << paths[i];
            ++i;
        }
        // Sorted and without repeats so it can be joined with the saved file paths and compared
        // with the listing.
        out.removeDuplicates();
        out.sort();
        return out;
    }

    // Bytes, times, folders and the end message against the fixture's manifest.
    void CheckSaved(const WizardOutcome &out, const Manifest &manifest, bool ntfs)
    {
        EXPECT_TRUE(out.sawResults);
        EXPECT_TRUE(out.sawDestination);
        EXPECT_TRUE(out.sawProgress);
        EXPECT_TRUE(out.copyErrors.isEmpty());
        ASSERT_GT(out.saved.size(), 20u);
        // The observer must have seen as many files as were marked in the saved folders.
        EXPECT_EQ(uint64_t(out.saved.size()), out.markedFiles);
        int compared = 0, deletedCompared = 0;
        QSet<QString> files;
        for (const SavedCopy &s : out.saved) {
            SCOPED_TRACE(qPrintable(s.result.path));
            EXPECT_TRUE(s.result.created);
            EXPECT_FALSE(s.result.failed);
            EXPECT_TRUE(s.result.path.startsWith(dest_ + '/'));
            files.insert(s.result.path.mid(dest_.size() + 1));
            std::vector<const ManifestEntry *> entries;
            // A candidate shares the size and deleted flag and has either the same id or that id
            // in its base note; several can match.
            for (const ManifestEntry &e : manifest.entries)
                if (!e.folder && e.size == s.size && e.deleted == s.deleted
                    && (e.id == s.id || e.notes.value(QStringLiteral("base")).toUInt() == s.id))
                    entries.push_back(&e);
            ASSERT_FALSE(entries.empty()) << qPrintable(s.name);
            bool gone = true;
            for (const ManifestEntry *e : entries)
                gone = gone && ((e->deleted && !e->intact) || e->sha256 == QLatin1String("-"));
            if (gone)
                continue;
            const QByteArray sha = FileSha256(s.result.path);
            const ManifestEntry *match = nullptr;
            // The saved bytes must match one candidate's hash; that entry supplies the expected
            // time.
            for (const ManifestEntry *e : entries)
                if (e->sha256.toLatin1() == sha)
                    match = e;
            ASSERT_NE(match, nullptr) << qPrintable(s.name);
            ++compared;
            deletedCompared += match->deleted;
            // NTFS times are UTC; FAT times are the stored wall clock read in the zone in force.
            const timespec stored = ManifestTime(match->mtime);
            timespec expected = stored;
            if (!ntfs) {
                std::tm tm{};
                // gmtime_r splits the manifest seconds into fields and mktime reads them as local
                // time, with -1 letting the library choose DST: 12:00 under XYZ-3 expects 09:00
                // UTC, 10800 seconds less.
                gmtime_r(&stored.tv_sec, &tm);
                tm.tm_isdst = -1;
                expected.tv_sec = mktime(&tm);
            }
            const std::optional<timespec> actual = FileModified(s.result.path);
            ASSERT_TRUE(actual.has_value());
            EXPECT_EQ(actual->tv_sec, expected.tv_sec) << qPrintable(match->path);
            EXPECT_EQ(actual->tv_nsec, expected.tv_nsec) << qPrintable(match->path);
        }
        // At least 21 contents compared, one of them from a deleted file, so a run cannot pass by
        // skipping everything.
        EXPECT_GT(compared, 20);
        EXPECT_GT(deletedCompared, 0);
        // The destination holds the tree's folders and the saved files, nothing else; nothing
        // was written beside it.
        QStringList expected = TreeFolders(out.tree);
        for (const QString &f : files)
            expected << f;
        expected.sort();
        EXPECT_EQ(TreeBelow(dest_), expected);
        // Any file that escaped upward out of dest would show up in this listing.
        for (const QString &p : TreeBelow(TempPath(QStringLiteral("out"))))
            EXPECT_TRUE(p.startsWith(QStringLiteral("dest/"))) << qPrintable(p);
        // The files of "Lost" are counted but never written.
        const QString end = out.lostFiles ? QStringLiteral("Saving not completed successfully.")
                                          : QStringLiteral("Saving completed successfully.");
        EXPECT_TRUE(out.messages.contains(end)) << qPrintable(out.messages.join(" | "));
    }

    // Skips when the image is missing, sets the zone for the whole run and treats the volume as
    // NTFS only for ntfs3, which decides how times are checked. The last check expects every file
    // record to be freed once the wizard has returned.
    void RunVolume(const char *image, const char *kernelFs, const char *tz, const QStringList &uncheck = {})
    {
        NV_REQUIRE_FIXTURE(QString::fromLatin1(image));
        ScopedTimeZone zone(tz);
        Manifest manifest;
        ASSERT_TRUE(ReadManifest(FixturePath(QString::fromLatin1(image)), manifest));
        const WizardOutcome out = RunWizard(FixturePath(QString::fromLatin1(image)), QString::fromLatin1(kernelFs), uncheck);
        CheckSaved(out, manifest, QString::fromLatin1(kernelFs) == QLatin1String("ntfs3"));
        // Unchecked folders must not appear in the destination.
        for (const QString &path : uncheck)
            EXPECT_FALSE(QFileInfo::exists(dest_ + '/' + path)) << qPrintable(path);
        EXPECT_EQ(FileRecordCount(), 0u);
    }

    QString dest_;
    std::function<QSize()> savedDesktop_;
};

TEST_F(SavingWizardTest, Fat16InUtc)
{
    RunVolume("fat16.img", "vfat", "UTC0");
}

TEST_F(SavingWizardTest, Fat16ThreeHoursAhead)
{
    // POSIX TZ signs run opposite to UTC offsets: XYZ-3 is UTC+3, so each FAT time shifts by three
    // hours.
    RunVolume("fat16.img", "vfat", "XYZ-3");
}

TEST_F(SavingWizardTest, Fat32InUtcWithAFolderUnchecked)
{
    RunVolume("fat32.img", "vfat", "UTC0", {QStringLiteral("Media")});
}

TEST_F(SavingWizardTest, Fat32InAZoneWithDaylightSaving)
{
    // DST runs from the last Sunday of March to the last Sunday of October, so mktime must pick
    // each file's offset from its date.
    RunVolume("fat32.img", "vfat", "CET-1CEST,M3.5.0,M10.5.0/3");
}

TEST_F(SavingWizardTest, NtfsInUtc)
{
    RunVolume("ntfs-main.img", "ntfs3", "UTC0");
}

TEST_F(SavingWizardTest, NtfsFiveHoursBehind)
{
    // XYZ+5 is UTC-5; NTFS times must come out unchanged by it.
    RunVolume("ntfs-main.img", "ntfs3", "XYZ+5");
}

// An NTFS volume whose names were changed by hand into "..", ".", "/" and "\" forms.
TEST_F(SavingWizardTest, CraftedNamesNeverLeaveTheDestination)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("ntfs-main.img"));
    const QString image = TempPath(QStringLiteral("crafted.img"));
    ASSERT_TRUE(QFile::copy(FixturePath(QStringLiteral("ntfs-main.img")), image));
    Manifest manifest;
    ASSERT_TRUE(ReadManifest(FixturePath(QStringLiteral("ntfs-main.img")), manifest));
    // The MFT starts at its cluster number times the cluster size, and record n lies n record
    // sizes beyond it.
    const qint64 mftOffset = manifest.geo.value("mft_lcn").toLongLong() * manifest.geo.value("bytes_per_cluster").toLongLong();
    const qint64 recordSize = manifest.geo.value("mft_record_size").toLongLong();
    auto rename = [&](const QString &path, const QString &name) {
        const ManifestEntry *entry = nullptr;
        for (const ManifestEntry &e : manifest.entries)
            if (e.path == path)
                entry = &e;
        ASSERT_NE(entry, nullptr) << qPrintable(path);
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const qint64 at = mftOffset + qint64(entry->id) * recordSize;
        ASSERT_TRUE(f.seek(at));
        QByteArray rec = f.read(recordSize);
        // Little-endian readers over the record bytes.
        auto u16 = [&](int o) { return int(uint8_t(rec[o])) | (int(uint8_t(rec[o + 1])) << 8); };
        auto u32 = [&](int o) { return uint32_t(u16(o)) | (uint32_t(u16(o + 2)) << 16); };
        // Offset 0x14 of an NTFS file record holds the offset of its first attribute; the loop
        // follows each attribute's length at +4 until $FILE_NAME (type 0x30) or the 0xFFFFFFFF end
        // marker.
        int attr = u16(0x14);
        while (attr + 8 < rec.size() && u32(attr) != 0x30 && u32(attr) != 0xFFFFFFFF)
            attr += int(u32(attr + 4));
        ASSERT_EQ(u32(attr), 0x30u) << qPrintable(path);
        // A resident attribute stores its value offset at +0x14; in $FILE_NAME the name length in
        // characters is at 0x40 and the UTF-16LE name starts at 0x42.
        const int value = attr + u16(attr + 0x14);
        const int oldLength = uint8_t(rec[value + 0x40]);
        // A name no longer than the old one fits in place, so no other field of the record has to
        // move.
        ASSERT_LE(name.size(), oldLength);
        // The name must end before offset 510, the last two bytes of the first sector, which
        // NTFS's update sequence overwrites.
        ASSERT_LT(value + 0x42 + 2 * oldLength, 510);
        // The new length byte, then each character written low byte first.
        rec[value + 0x40] = char(name.size());
        for (int i = 0; i < name.size(); ++i) {
            rec[value + 0x42 + 2 * i] = char(name[i].unicode() & 0xFF);
            rec[value + 0x43 + 2 * i] = char(name[i].unicode() >> 8);
        }
        ASSERT_TRUE(f.seek(at));
        ASSERT_EQ(f.write(rec), recordSize);
    };
    rename(QStringLiteral("/Docs"), QStringLiteral(".."));
    rename(QStringLiteral("/Frag"), QStringLiteral("."));
    rename(QStringLiteral("/Media"), QStringLiteral("a/b"));
    rename(QStringLiteral("/Unicode"), QStringLiteral("\\..\\"));
    rename(QStringLiteral("/README.txt"), QStringLiteral("..\\up.txt"));
    rename(QStringLiteral("/Docs/Résumé.txt"), QStringLiteral("../../x"));
    ScopedTimeZone zone("UTC0");
    const WizardOutcome out = RunWizard(image, QStringLiteral("ntfs3"));
    CheckSaved(out, manifest, true);
    for (const char *folder : {"__", "_", "a_b", "_.._"})
        EXPECT_TRUE(QFileInfo(dest_ + '/' + folder).isDir()) << folder;
    EXPECT_TRUE(QFileInfo(dest_ + "/.._up.txt").isFile());
    // The Docs file renamed ../../x lands inside the renamed Docs folder __ as .._.._x.
    EXPECT_TRUE(QFileInfo(dest_ + "/__/.._.._x").isFile());
    // Nothing above the destination: "out" holds only it.
    EXPECT_EQ(QDir(TempPath(QStringLiteral("out"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{"dest"});
    // Neither name resolved to a place above the destination.
    EXPECT_FALSE(QFileInfo::exists(TempPath(QStringLiteral("up.txt"))));
    EXPECT_FALSE(QFileInfo::exists(TempPath(QStringLiteral("x"))));
}

}  // namespace
