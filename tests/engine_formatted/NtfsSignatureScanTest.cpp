// The NTFS signature scan and the records built from its candidates, on a volume re-made by
// mkntfs -Q over its data and on records made by hand.
#include "diskio/SectorReader.h"
#include "support/RecorderPage.h"

#include <QCoreApplication>
#include "engine/Analysis.h"
#include "engine/BuildTree.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "engine/ntfs/NtfsCarving.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"
#include "saving/SavingQuestions.h"
#include "support/ExtractTestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <cstring>
#include <map>
#include <set>

namespace {

class NtfsSignatureTest : public StateTest {
protected:
    void RunWorker(AnalysisWorkerKind kind)
    {
        DropSectorCache();
        const int repaints = page.repaints;
        WorkerThread worker;
        worker.Start([&] { RunAnalysisWorker(kind, &page); });
        ASSERT_TRUE(WaitForWorkerHeard(worker, [&] { return page.repaints > repaints; }));
    }
    // A new run over a copy of source named name, the shared state and the page as at the start;
    // empty when the copy fails.
    QString FreshCopy(const QString &source, const QString &name)
    {
        ResetSharedState();
        page.repaints = 0;
        page.ScanDone = 0;
        const QString image = TempPath(name);
        QFile::remove(image);
        return QFile::copy(source, image) ? image : QString();
    }
    // Every listed file saved into dest from its record's own sector, as the formatted recovery saves.
    bool SaveAll(const QString &dest, QStringList *messages = nullptr)
    {
        return SaveAllFromRecordSectors(5, dest, messages);
    }
    void ExpectEverythingBack(const QString &image, const QString &manifestImage, const std::set<uint32_t> &lost);
    void ExpectManyInItsPlace();
    RecorderPage page;
};

RecordTimes Times(uint32_t created)
{
    RecordTimes t;
    t.t2 = {created, 0};
    return t;
}

} // namespace

// Formatted recovery of image, whose files the manifest of manifestImage describes: every folder
// from record 64 on under its own parent, every intact file of those records saved byte-exact
// with its time, but those of the records named in lost.
void NtfsSignatureTest::ExpectEverythingBack(const QString &imageName, const QString &manifestImage,
                                             const std::set<uint32_t> &lost)
{
    const QString image = FixturePath(imageName);
    Manifest m;
    if (!QFile::exists(image) || !ReadManifest(FixturePath(manifestImage), m))
        GTEST_SKIP() << "fixture missing";
    ASSERT_TRUE(UseVolumeImage(image, QStringLiteral("NTFS")));
    WizardModes.SelectedRecoveryMode = 2;
    WizardModes.FormattedMode = 1;
    RunWorker(AnalysisWorkerKind::NtfsCarving);
    EXPECT_EQ(page.ScanDone.load(), 1);
    EXPECT_EQ(page.repaints, 1);
    EXPECT_EQ(WizardModes.CurrentPartitionKey, 1);
    ASSERT_EQ(PartitionRecordCount, 1);
    EXPECT_EQ(PartitionRecordList.head->FileSystemName(), QStringLiteral("NTFS"));
    EXPECT_EQ(FolderCandidateList.head, nullptr);
    EXPECT_EQ(FileCandidateList.head, nullptr);

    // The old records from 64 on were left by the re-made volume.
    std::map<QString, const ManifestEntry *> byPath;
    std::map<uint32_t, int> names;
    for (const ManifestEntry &e : m.entries) {
        byPath[e.path] = &e;
        names[e.id] += 1;
    }
    auto parentOf = [&](const ManifestEntry &e) {
        const QString parent = e.path.left(e.path.lastIndexOf(QLatin1Char('/')));
        return parent.isEmpty() ? 5u : byPath.at(parent)->id;
    };
    int folders = 0;
    for (const ManifestEntry &e : m.entries) {
        if (!e.folder || e.id < 64 || lost.count(e.id))
            continue;
        SCOPED_TRACE(qPrintable(e.path));
        const FolderRecord *f = FindFolder(e.id, 1);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->name.Text(), e.path.section(QLatin1Char('/'), -1));
        EXPECT_EQ(f->ParentId(), parentOf(e));
        EXPECT_EQ(f->deleted, e.deleted ? 'y' : 'n');
        ++folders;
    }
    EXPECT_GE(folders, 2);

    // Everything saved from the records' own sectors, with its time.
    const QString dest = TempPath(QStringLiteral("out"));
    ASSERT_TRUE(SaveAllFromRecordSectors(5, dest));
    int files = 0;
    for (const ManifestEntry &e : m.entries) {
        if (e.folder || e.id < 64 || lost.count(e.id) || names[e.id] != 1 || e.sha256 == QLatin1String("-") ||
            !e.intact)
            continue;
        SCOPED_TRACE(qPrintable(e.path));
        const QString saved = dest + e.path;
        ASSERT_TRUE(QFileInfo::exists(saved));
        EXPECT_EQ(QFileInfo(saved).size(), qint64(e.size));
        EXPECT_EQ(FileSha256(saved), e.sha256.toLatin1());
        const std::optional<timespec> t = FileModified(saved);
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->tv_sec, ManifestTime(e.mtime).tv_sec);
        ++files;
    }
    EXPECT_GE(files, 6);
}

TEST_F(NtfsSignatureTest, ARemadeVolumeGivesBackItsTreeAndFiles)
{
    ExpectEverythingBack(QStringLiteral("ntfs-formatted.img"), QStringLiteral("ntfs-main.img"), {});
}

// Record 105 reads as zeros: /Many (106), whose index buffer in the root is gone once the volume
// is re-made, is known only by its own record, never by counting records.
void NtfsSignatureTest::ExpectManyInItsPlace()
{
    const FolderRecord *many = FindFolder(106, 1);
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->name.Text(), QStringLiteral("Many"));
    int inMany = 0;
    for (const FileRecord *f = FirstFileOfParent(106); f && f->ParentId() == 106; f = f->Next())
        ++inMany;
    EXPECT_EQ(inMany, 300);
}

TEST_F(NtfsSignatureTest, RecordsAfterAGapKeepTheirOwnNumbers)
{
    ExpectEverythingBack(QStringLiteral("ntfs-gap.img"), QStringLiteral("ntfs-main.img"), {105});
    if (!IsSkipped())
        ExpectManyInItsPlace();
}

TEST_F(NtfsSignatureTest, RecordsAfterAGapKeepTheirOwnNumbersOnARemadeVolume)
{
    ExpectEverythingBack(QStringLiteral("ntfs-gap-formatted.img"), QStringLiteral("ntfs-main.img"), {105});
    if (!IsSkipped())
        ExpectManyInItsPlace();
}

// The names and data of /Lists/every-other.bin lie in extension records named by a non-resident
// attribute list: found among the carved records, the file is listed with its size and saved whole.
TEST_F(NtfsSignatureTest, FilesInExtensionRecordsComeBackWhole)
{
    ExpectEverythingBack(QStringLiteral("ntfs-extents-formatted.img"), QStringLiteral("ntfs-extents.img"), {});
    if (IsSkipped())
        return;
    bool listed = false;
    for (const FileRecord &f : FileRecordList)
        if (f.name.Text() == QLatin1String("every-other.bin")) {
            listed = true;
            EXPECT_EQ(f.size, 4915200u);
        }
    EXPECT_TRUE(listed);
}

TEST_F(NtfsSignatureTest, NumbersByPositionRunToTheEndOfBothLists)
{
    // Folder 100 (40), file 101, folder 102, file 103: 41, 42, 43; the folders after the last
    // file still get numbers of their own, so they cannot meet on 0. The $MFT keeps its 0; two
    // names of one record share its number.
    FileCandidate *mft = AddFileCandidate(u"$MFT", 'n', 1, 5, 0, 99, Times(0));
    FolderCandidate *a = AddFolderCandidate(u"a", 'n', 5, 40, 100, Times(1), 0, 0);
    FileCandidate *f1 = AddFileCandidate(u"f1", 'n', 1, 40, 0, 101, Times(2));
    FolderCandidate *b = AddFolderCandidate(u"b", 'n', 5, 0, 102, Times(3), 0, 0);
    FileCandidate *f2 = AddFileCandidate(u"f2", 'n', 1, 40, 0, 103, Times(4));
    FileCandidate *f2link = AddFileCandidate(u"f2 link", 'n', 1, 42, 0, 103, Times(4));
    FolderCandidate *c = AddFolderCandidate(u"c", 'n', 5, 0, 104, Times(5), 0, 0);
    FolderCandidate *d = AddFolderCandidate(u"d", 'n', 5, 0xFFFFFFFFu, 105, Times(6), 0, 0);
    FileCandidate *f3 = AddFileCandidate(u"$MFTMirr", 'n', 1, 5, 1, 105, Times(7));
    NumberCandidatesByPosition(nullptr);
    EXPECT_EQ(a->own, 40u);
    EXPECT_EQ(f1->own, 41u);
    EXPECT_EQ(b->own, 42u);
    EXPECT_EQ(f2->own, 43u);
    EXPECT_EQ(f2link->own, 43u);
    EXPECT_EQ(mft->own, 0u);
    EXPECT_EQ(c->own, 44u);
    EXPECT_EQ(d->own, 45u);  // the folder first on an equal sector
    EXPECT_EQ(f3->own, 1u);
}

TEST_F(NtfsSignatureTest, TreeFromCandidatesHangsOrphansUnderLostAndSkipsTheRoot)
{
    SourceSelection.FileSystem = FileSystemKind::Ntfs;
    AddFolderCandidate(u"root", 'n', 5, 5, 10, Times(1), 0, 1);
    AddFolderCandidate(u"kept", 'n', 5, 64, 11, Times(2), 0, 1);
    AddFolderCandidate(u"orphan", 'n', 40, 65, 12, Times(3), 0, 1);
    AddFolderCandidate(u"other key", 'n', 41, 66, 13, Times(4), 0, 2);
    AddFolderCandidate(u"loop a", 'n', 68, 67, 14, Times(5), 0, 1);
    AddFolderCandidate(u"loop b", 'n', 67, 68, 15, Times(6), 0, 1);
    AddFileCandidate(u"in kept", 'n', 7, 64, 70, 16, Times(7));
    AddFileCandidate(u"no parent", 'n', 9, 0, 71, 17, Times(8));
    AddFileCandidate(u"parent gone", 'n', 5, 300, 72, 18, Times(9));
    BuildTreeFromCandidates(&page, 1);
    EXPECT_EQ(FolderCandidateList.head, nullptr);
    EXPECT_EQ(FileCandidateList.head, nullptr);
    EXPECT_EQ(FindFolder(5, 1), nullptr);
    ASSERT_NE(FindFolder(kLostFolderId, 1), nullptr);
    EXPECT_EQ(FindFolder(64, 1)->ParentId(), 5u);
    EXPECT_EQ(FindFolder(64, 1)->extra, 11u);
    EXPECT_EQ(FindFolder(65, 1)->ParentId(), kLostFolderId);
    EXPECT_EQ(FindFolder(66, 2)->ParentId(), 41u);
    // One of the loop hangs under "Lost", the other stays below it.
    const uint32_t a = FindFolder(67, 1)->ParentId(), b = FindFolder(68, 1)->ParentId();
    EXPECT_TRUE((a == kLostFolderId && b == 67) || (b == kLostFolderId && a == 68)) << a << " " << b;
    EXPECT_EQ(FileRecordCount(), 3u);  // "Lost", "in kept" and "parent gone"
    EXPECT_EQ(FirstFileOfParent(5)->name.Text(), QStringLiteral("Lost"));
    EXPECT_EQ(FirstFileOfParent(64)->recordSector, 16u);
    // A file whose folder was not found goes under "Lost" (and is saved from there).
    ASSERT_NE(FirstFileOfParent(kLostFolderId), nullptr);
    EXPECT_EQ(FirstFileOfParent(kLostFolderId)->name.Text(), QStringLiteral("parent gone"));
    EXPECT_EQ(FirstFileOfParent(kLostFolderId)->Id(), 72u);
    EXPECT_EQ(FoundFileBytes.load(), 12u);
    // The last step's counter, once the step has ended, agrees with its bar.
    QCoreApplication::processEvents();
    EXPECT_EQ(page.texts[AnalysisControl::StatusLine],
              QStringLiteral("Assigning Lost Folders : %1/%1").arg(FolderRecordCount()));
    ASSERT_FALSE(page.bars.empty());
    EXPECT_EQ(page.bars.back(), 100);
    // The orphans come after the other folders, in parent order.
    uint32_t last = 0;
    for (const FolderRecord &f : FolderRecordList) {
        EXPECT_LE(last, f.ParentId());
        last = f.ParentId();
    }

    // FAT form: "Dir" + the folder count, "Lost" first.
    FreeFolderRecords();
    FreeFileRecords();
    SourceSelection.FileSystem = FileSystemKind::Fat32;
    for (uint32_t i = 0; i < 3; ++i)
        AddFolderCandidate(u"", 'n', 0, 10 + i, 100 + i, Times(i), 0, 1);
    BuildTreeFromCandidates(&page, 1);
    QStringList got;
    for (const FolderRecord &f : FolderRecordList)
        got << f.name.Text();
    EXPECT_EQ(got, (QStringList{"Lost", "Dir1", "Dir2", "Dir3"}));
    EXPECT_TRUE(FindFolder(10, 1)->name.IsAnsi());
}

TEST_F(NtfsSignatureTest, ItemTextsAndUnassignedFolders)
{
    const struct {
        const char *text;
        int number;
    } rows[] = {{"File System 1 - NTFS", 1}, {"File System 3 - FAT32", 3}, {"File System", 0},
                {"File System x - NTFS", 0}, {"", 0}};
    for (const auto &r : rows)
        EXPECT_EQ(PartitionNumberOfItemText(QString::fromLatin1(r.text)), r.number) << r.text;
    AddFolderCandidate(u"", 'n', 0, 1, 1, RecordTimes{}, 0, 1);
    AddFolderCandidate(u"", 'n', 0, 2, 2, RecordTimes{}, 0, 0);
    AddFolderCandidate(u"", 'n', 0, 3, 3, RecordTimes{}, 0, -1);
    AddFolderCandidate(u"", 'n', 0, 4, 4, RecordTimes{}, 0, 0);
    EXPECT_EQ(FindNextUnassignedFolder(0), 1);
    EXPECT_EQ(FindNextUnassignedFolder(2), 3);
    EXPECT_EQ(FindNextUnassignedFolder(4), -1);
}

// every-other.bin with one of its records unreadable (zeroed): the extent record at VCN 255, or
// the base record that the extension holding its name belongs to. Neither is saved as if whole,
// and the save says so.
TEST_F(NtfsSignatureTest, AFileMissingOneOfItsRecordsIsNeverSavedAsWhole)
{
    const QString source = FixturePath(QStringLiteral("ntfs-extents-formatted.img"));
    if (!QFile::exists(source))
        GTEST_SKIP() << "fixture missing";
    const struct {
        uint32_t zeroed;
        const char *label;
    } rows[] = {{67, "an extent record"}, {65, "the base record"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        const QString image = FreshCopy(source, QStringLiteral("zeroed-%1.img").arg(row.zeroed));
        ASSERT_FALSE(image.isEmpty());
        QByteArray bytes = ReadFileBytes(image);
        bool zeroed = false;
        for (qsizetype at = 0; at + 1024 <= bytes.size(); at += 512) {
            if (bytes.mid(at, 4) != "FILE" || uint8_t(bytes[at + 4]) < 0x30)
                continue;
            uint32_t number = 0;
            std::memcpy(&number, bytes.constData() + at + 0x2C, 4);
            if (number == row.zeroed && at < 4096 * 64) {
                bytes.replace(at, 1024, QByteArray(1024, '\0'));
                zeroed = true;
                break;
            }
        }
        ASSERT_TRUE(zeroed);
        ASSERT_TRUE(WriteFileBytes(image, bytes));
        ASSERT_TRUE(UseVolumeImage(image, QStringLiteral("NTFS")));
        WizardModes.SelectedRecoveryMode = 2;
        WizardModes.FormattedMode = 1;
        RunWorker(AnalysisWorkerKind::NtfsCarving);
        const QString dest = TempPath(QStringLiteral("out-%1").arg(row.zeroed));
        QStringList messages;
        ASSERT_TRUE(SaveAll(dest, &messages));
        const QString saved = dest + QStringLiteral("/Lists/every-other.bin");
        if (QFileInfo::exists(saved))
            EXPECT_NE(QFileInfo(saved).size(), 4915200) << "a short file looks whole";
        EXPECT_GE(SavingRun.unreadableFiles.load(), 1u);
        ASSERT_FALSE(messages.isEmpty());
        EXPECT_NE(messages.last(), QStringLiteral("Saving completed successfully."));
        // The other files of the folder come back whole.
        EXPECT_TRUE(QFileInfo::exists(dest + QStringLiteral("/Lists/every-other-deleted.bin")));
    }
}

// A search stopped after its first sector saw none of the index buffers: a folder is still
// given its file system from its first index buffer, read from the source.
TEST_F(NtfsSignatureTest, AFolderWhoseIndexBufferTheStoppedPassDidNotSeeIsReadFromTheSource)
{
    const QString image = FixturePath(QStringLiteral("ntfs-main.img"));
    if (!QFile::exists(image))
        GTEST_SKIP() << "fixture missing";
    ASSERT_TRUE(UseVolumeImage(image, QStringLiteral("NTFS")));
    WizardModes.SelectedRecoveryMode = 3;
    WizardModes.PartitionMode = 1;
    RunWorker(AnalysisWorkerKind::NtfsCarving);
    ASSERT_EQ(page.PartitionPassDone.load(), 1);
    FolderCandidate *many = nullptr;
    for (FolderCandidate *c = FolderCandidateList.head; c; c = c->next) {
        if (c->name.Text() == QLatin1String("Many"))
            many = c;
        c->partitionKey = 0;
    }
    ASSERT_NE(many, nullptr);
    ASSERT_NE(many->extra, 0u);
    EXPECT_EQ(many->own, 106u);
    IndexBufferMap seen;
    seen.first = 0;
    seen.end = 1;
    const int32_t key = PartitionRecordCount + 1;
    EXPECT_EQ(AssignFoldersToFileSystem(0, SourceSelection.PartitionLastLba, 8, nullptr, &seen), 1);
    EXPECT_EQ(many->partitionKey, key);
    // What the pass saw is taken as it saw it.
    for (FolderCandidate *c = FolderCandidateList.head; c; c = c->next)
        c->partitionKey = 0;
    seen.end = SourceSelection.PartitionLastLba;
    EXPECT_EQ(AssignFoldersToFileSystem(0, SourceSelection.PartitionLastLba, 8, nullptr, &seen), 0);
    EXPECT_EQ(many->partitionKey, 0);
}

// A search that cannot start (sectors no reader takes) says so and ends as an empty search.
TEST_F(NtfsSignatureTest, ASearchThatCannotStartSaysSoAndEnds)
{
    const QString image = FixturePath(QStringLiteral("ntfs-main.img"));
    if (!QFile::exists(image))
        GTEST_SKIP() << "fixture missing";
    for (int partition : {0, 1}) {
        SCOPED_TRACE(partition);
        ResetSharedState();
        page.repaints = 0;
        page.ScanDone = 0;
        page.PartitionPassDone = 0;
        QStringList messages;
        UiHooks().information = [&messages](const QString &text) { messages << text; };
        UseWholeImageAsDisk(image, QStringLiteral("NTFS"));
        SourceSelection.SectorSize = 1000;
        WizardModes.SelectedRecoveryMode = partition ? 3 : 2;
        WizardModes.FormattedMode = partition ? 0 : 1;
        WizardModes.PartitionMode = partition;
        RunWorker(AnalysisWorkerKind::NtfsCarving);
        EXPECT_EQ(partition ? page.PartitionPassDone.load() : page.ScanDone.load(), 1);
        EXPECT_EQ(messages, QStringList{QStringLiteral("The search could not start: sectors of 1000 bytes cannot be read.")});
    }
}

// A volume that keeps copies of its FILE records: the $MFTMirr (one 2 MiB cluster: a copy of
// every record), an older copy of big.bin's record in the $LogFile and one of mid.bin's in free
// clusters (sequence numbers one lower, sizes 0). Every file and system file is listed once, from
// its record in the $MFT, with its record number, and saved under its own name with its bytes;
// orphan.bin, whose folder is not found, is saved under "Lost", which keeps its name beside the
// tree's own empty "Lost" file.
TEST_F(NtfsSignatureTest, CopiesOfRecordsInTheMirrorAndTheLogAreNoFilesOfTheirOwn)
{
    NV_REQUIRE_FIXTURE("ntfs-2m-copies.img");
    ASSERT_TRUE(UseVolumeImage(FixturePath(QStringLiteral("ntfs-2m-copies.img")), QStringLiteral("NTFS")));
    WizardModes.SelectedRecoveryMode = 2;
    WizardModes.FormattedMode = 1;
    RunWorker(AnalysisWorkerKind::NtfsCarving);
    const uint64_t mftFirst = WorkingGeometry.MftLba, mftEnd = mftFirst + WorkingGeometry.SectorsPerCluster;
    std::map<QString, int> seen;
    std::map<QString, uint32_t> numbers;
    std::map<uint32_t, int> ids;
    for (const FileRecord &f : FileRecordList) {
        if (f.ParentId() != 5)
            continue;
        seen[f.name.Text()] += 1;
        if (f.name.Text() == QLatin1String("Lost"))
            continue;
        numbers[f.name.Text()] = f.Id();
        ids[f.Id()] += 1;
        EXPECT_TRUE(f.recordSector >= mftFirst && f.recordSector < mftEnd) << qPrintable(f.name.Text());
    }
    EXPECT_EQ(seen[QStringLiteral("Lost")], 1);
    // System files by their own record numbers, $MFT being record 0.
    const std::pair<const char *, uint32_t> systemFiles[] = {
        {"$MFT", 0}, {"$MFTMirr", 1}, {"$LogFile", 2}, {"$Volume", 3}, {"$AttrDef", 4},
        {"$Bitmap", 6}, {"$Boot", 7}, {"$UpCase", 10}};
    for (const auto &[name, number] : systemFiles) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(numbers.count(QString::fromLatin1(name)));
        EXPECT_EQ(numbers.at(QString::fromLatin1(name)), number);
    }
    for (const auto &[id, count] : ids)
        EXPECT_EQ(count, 1) << "record " << id;
    // The orphan under "Lost", the folder of that very name.
    const FolderRecord *lost = FindFolder(kLostFolderId, 1);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->name.Text(), QStringLiteral("Lost"));
    EXPECT_EQ(lost->ParentId(), 5u);
    const FileRecord *orphan = FirstFileOfParent(kLostFolderId);
    ASSERT_NE(orphan, nullptr);
    EXPECT_EQ(orphan->name.Text(), QStringLiteral("orphan.bin"));
    EXPECT_EQ(orphan->size, 70000u);
    const QString files = FixturePath(QStringLiteral("ntfs-2m-files"));
    const char *names[] = {"$MFT", "$MFTMirr", "$LogFile", "$UpCase", "small.txt", "mid.bin", "big.bin", "gone.bin"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(seen[QString::fromLatin1(name)], 1);
        if (name[0] == '$')
            continue;
        const FileRecord *f = nullptr;
        for (const FileRecord &r : FileRecordList)
            if (r.name.Text() == QLatin1String(name))
                f = &r;
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->size, uint64_t(QFileInfo(files + QLatin1Char('/') + QLatin1String(name)).size()));
        EXPECT_EQ(f->deleted, std::strcmp(name, "gone.bin") == 0 ? 'y' : 'n');
    }
    const QString dest = TempPath(QStringLiteral("out"));
    ASSERT_TRUE(SaveAll(dest));
    for (const char *name : {"small.txt", "mid.bin", "big.bin", "gone.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(FileSha256(dest + QLatin1Char('/') + QLatin1String(name)),
                  FileSha256(files + QLatin1Char('/') + QLatin1String(name)));
        EXPECT_FALSE(QFile::exists(dest + QLatin1Char('/') + QString::fromLatin1(name).replace(QLatin1Char('.'), QLatin1String("0."))));
    }
    EXPECT_TRUE(QFileInfo(dest + QStringLiteral("/Lost")).isDir());
    EXPECT_EQ(FileSha256(dest + QStringLiteral("/Lost/orphan.bin")), FileSha256(files + QStringLiteral("/orphan.bin")));
    EXPECT_FALSE(QFileInfo::exists(dest + QStringLiteral("/Lost0")));
    EXPECT_EQ(SavingRun.unreadableFiles.load(), 0u);
}

namespace {
// The path of a listed file through the folders of key 1 ("/" the root).
QString ListedPath(const FileRecord &f)
{
    QString path = f.name.Text();
    uint32_t id = f.ParentId();
    for (int depth = 0; id != 5 && depth < 64; ++depth) {
        const FolderRecord *folder = FindFolder(id, 1);
        if (!folder)
            return QStringLiteral("?/") + path;
        path = folder->name.Text() + QLatin1Char('/') + path;
        id = folder->ParentId();
    }
    return QLatin1Char('/') + path;
}

// Where a name of a FILE record lies in image: the offset of its $FILE_NAME value (the name is
// at +0x42), in a record, not in an index buffer; -1 when none.
qsizetype FileNameValueIn(const QByteArray &image, const QString &name)
{
    const QByteArray units(reinterpret_cast<const char *>(name.utf16()), name.size() * 2);
    for (qsizetype at = image.indexOf(units); at >= 0; at = image.indexOf(units, at + 1)) {
        const qsizetype value = at - 0x42;
        if (value >= 0 && image.mid(value & ~qsizetype(1023), 4) == "FILE")
            return value;
    }
    return -1;
}
} // namespace

// /Links/original.txt has 13 names and few.txt 7, most of them in extension records that their
// attribute lists name. Each name is a file in its own folder (one moved to the root by its
// parent reference), of the base record, saved with the same bytes; a name in the DOS namespace
// is no file of its own.
TEST_F(NtfsSignatureTest, EveryNameOfAHardLinkedFileIsAFileOfItsOwnFolder)
{
    NV_REQUIRE_FIXTURE("ntfs-edit.img");
    Manifest m;
    ASSERT_TRUE(ReadManifest(FixturePath(QStringLiteral("ntfs-edit.img")), m));
    const QString toRoot = QStringLiteral("link number 12 with a rather long name to fill the record.txt");
    const QString dos = QStringLiteral("link number 11 with a rather long name to fill the record.txt");
    const QString fewLink = QStringLiteral("few link 3 named at some length to fill the record.txt");
    const struct {
        const char *label;
        bool patch;
    } rows[] = {{"as made", false}, {"a name in the root, a DOS name", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        const QString image = FreshCopy(FixturePath(QStringLiteral("ntfs-edit.img")),
                                        QStringLiteral("links-%1.img").arg(row.patch));
        ASSERT_FALSE(image.isEmpty());
        if (row.patch) {
            QByteArray bytes = ReadFileBytes(image);
            for (const QString &name : {toRoot, fewLink}) {
                const qsizetype value = FileNameValueIn(bytes, name);
                ASSERT_GE(value, 0) << qPrintable(name);
                ASSERT_LT((value & 511) + 8, 510);
                const uint64_t root = 5 | (uint64_t(5) << 48);
                std::memcpy(bytes.data() + value, &root, 8);
            }
            const qsizetype value = FileNameValueIn(bytes, dos);
            ASSERT_GE(value, 0);
            ASSERT_NE((value + 0x41) % 512, 510);
            ASSERT_NE((value + 0x41) % 512, 511);
            bytes[value + 0x41] = 2;  // the DOS namespace
            ASSERT_TRUE(WriteFileBytes(image, bytes));
        }
        ASSERT_TRUE(UseVolumeImage(image, QStringLiteral("NTFS")));
        WizardModes.SelectedRecoveryMode = 2;
        WizardModes.FormattedMode = 1;
        RunWorker(AnalysisWorkerKind::NtfsCarving);
        std::map<QString, std::vector<const FileRecord *>> listed;
        for (const FileRecord &f : FileRecordList)
            listed[ListedPath(f)].push_back(&f);
        std::map<QString, const ManifestEntry *> expected;
        for (const ManifestEntry &e : m.entries) {
            const uint32_t base = e.notes.value(QStringLiteral("base")).toUInt();
            if ((base ? base : e.id) != 82 && (base ? base : e.id) != 86)
                continue;
            const QString name = e.path.section(QLatin1Char('/'), -1);
            if (row.patch && name == dos)
                continue;
            expected[row.patch && (name == toRoot || name == fewLink) ? QLatin1Char('/') + name : e.path] = &e;
        }
        ASSERT_EQ(expected.size(), row.patch ? 19u : 20u);
        for (const auto &[path, e] : expected) {
            SCOPED_TRACE(qPrintable(path));
            ASSERT_EQ(listed[path].size(), 1u);
            const FileRecord &f = *listed[path].front();
            EXPECT_EQ(f.Id(), e->id < 86 ? 82u : 86u);
            EXPECT_EQ(f.size, e->size);
            EXPECT_EQ(f.deleted, 'n');
        }
        if (row.patch) {
            EXPECT_EQ(listed.count(QStringLiteral("/Links/") + dos), 0u);
            EXPECT_EQ(listed.count(QStringLiteral("/Links/") + toRoot), 0u);
        }
        // The extension records are no files of their own.
        for (const FileRecord &f : FileRecordList)
            EXPECT_TRUE(f.Id() != 83 && f.Id() != 84 && f.Id() != 85 && f.Id() != 87) << qPrintable(f.name.Text());

        const QString dest = TempPath(QStringLiteral("links-out-%1").arg(row.patch));
        ASSERT_TRUE(SaveAll(dest));
        for (const auto &[path, e] : expected) {
            SCOPED_TRACE(qPrintable(path));
            EXPECT_EQ(FileSha256(dest + path), e->sha256.toLatin1());
        }
    }
}
