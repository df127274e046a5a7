#include "support/ExtractTestSupport.h"
#include "diskio/SectorReader.h"
#include "engine/fat/FatChain.h"
#include "engine/Geometry.h"
#include "engine/ntfs/NtfsRuns.h"
#include "support/NtfsTestSupport.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "saving/Destination.h"
#include "saving/FatFileSaver.h"
#include "saving/Filter.h"
#include "saving/NtfsFileSaver.h"
#include "saving/SafeName.h"
#include "saving/SavingQuestions.h"
#include "engine/Analysis.h"
#include "engine/ScanWorkers.h"
#include "platform/Worker.h"
#include "support/RecorderPage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

uint16_t Dos(int year, int month, int day)
{
    return uint16_t(((year - 1980) << 9) | (month << 5) | day);
}
uint16_t DosClock(int hour, int minute, int second)
{
    return uint16_t((hour << 11) | (minute << 5) | (second / 2));
}
time_t Utc(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

TEST(SafeFileName, KeepsEveryWriteInsideItsFolder)
{
    const QString longStem(300, QLatin1Char('a'));
    struct Case {
        QString in, out;
    } cases[] = {
        {"report.doc", "report.doc"},
        {"", "_unnamed"},
        {".", "_"},
        {"..", "__"},
        {"...", "..."},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"/abs.txt", "_abs.txt"},
        {"a\\b", "a_b"},
        {QStringLiteral("nul") + QChar(0) + QStringLiteral("in"), "nul_in"},
        {QStringLiteral("tab\there\x7f"), "tab_here_"},
        {QStringLiteral("colon:star*?"), "colon:star*?"},
        {QStringLiteral("Привет 日本 🎉.txt"), QStringLiteral("Привет 日本 🎉.txt")},
        {QString(QChar(0xD800)) + QStringLiteral("x"), "_x"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(SafeFileName(c.in), c.out) << qPrintable(c.in);

    // Too long: shortened at a character boundary, the extension kept.
    const QString shortened = SafeFileName(longStem + QStringLiteral(".jpeg"));
    EXPECT_EQ(shortened.toUtf8().size(), kMaxSafeNameBytes);
    EXPECT_TRUE(shortened.endsWith(QStringLiteral("a.jpeg")));
    const QString wide = SafeFileName(QString(200, QChar(0x65E5)) + QStringLiteral(".txt"));
    EXPECT_LE(wide.toUtf8().size(), kMaxSafeNameBytes);
    EXPECT_TRUE(wide.endsWith(QStringLiteral(".txt")));
    EXPECT_EQ(QString::fromUtf8(wide.toUtf8()), wide);
    // A long "extension" is part of the name.
    const QString dotted = SafeFileName(QStringLiteral("x.") + longStem);
    EXPECT_EQ(dotted.toUtf8().size(), kMaxSafeNameBytes);
    EXPECT_TRUE(dotted.startsWith(QStringLiteral("x.aaa")));
    // Surrogate pairs are never split.
    const QString emoji = SafeFileName(QString(100, QChar(0xD83C)).replace(QChar(0xD83C), QStringLiteral("🎉")));
    EXPECT_LE(emoji.toUtf8().size(), kMaxSafeNameBytes);
    EXPECT_EQ(emoji.toUtf8().size() % 4, 0);
}

TEST(SavingTimes, DosTimesAreLocalAndKeepTheirSeconds)
{
    struct Case {
        const char *tz;
        uint16_t date, time;
        std::optional<time_t> expected;
    } cases[] = {
        {"UTC0", Dos(2025, 1, 1), DosClock(12, 0, 0), Utc(2025, 1, 1, 12, 0, 0)},
        {"UTC0", Dos(2021, 3, 4), DosClock(5, 6, 58), Utc(2021, 3, 4, 5, 6, 58)},
        // Three hours ahead of UTC: the file's time is three hours earlier in UTC.
        {"XYZ-3", Dos(2025, 1, 1), DosClock(12, 0, 0), Utc(2025, 1, 1, 9, 0, 0)},
        // Daylight saving decided by the zone's rules for that date.
        {"CET-1CEST,M3.5.0,M10.5.0/3", Dos(2021, 1, 15), DosClock(12, 0, 0), Utc(2021, 1, 15, 11, 0, 0)},
        {"CET-1CEST,M3.5.0,M10.5.0/3", Dos(2021, 7, 15), DosClock(12, 0, 0), Utc(2021, 7, 15, 10, 0, 0)},
        {"XYZ+5", Dos(1999, 12, 31), DosClock(23, 59, 58), Utc(2000, 1, 1, 4, 59, 58)},
        // Month 13 to 15 and 0 read as December.
        {"UTC0", uint16_t(Dos(2021, 1, 10) | (13 << 5)), DosClock(1, 2, 4), Utc(2021, 12, 10, 1, 2, 4)},
        {"UTC0", uint16_t((41 << 9) | 10), DosClock(1, 2, 4), Utc(2021, 12, 10, 1, 2, 4)},
        // No such moment: the time is left as the system sets it.
        {"UTC0", uint16_t((41 << 9) | (3 << 5)), DosClock(1, 2, 4), std::nullopt},   // day 0
        {"UTC0", Dos(2021, 2, 29), DosClock(1, 2, 4), std::nullopt},
        {"UTC0", Dos(2021, 4, 31), DosClock(1, 2, 4), std::nullopt},
        {"UTC0", Dos(2021, 4, 30), uint16_t((24 << 11)), std::nullopt},
        {"UTC0", Dos(2021, 4, 30), uint16_t((23 << 11) | (60 << 5)), std::nullopt},
        {"UTC0", Dos(2021, 4, 30), uint16_t((23 << 11) | (59 << 5) | 30), std::nullopt},
        {"UTC0", Dos(2020, 2, 29), DosClock(23, 59, 58), Utc(2020, 2, 29, 23, 59, 58)},
    };
    for (const Case &c : cases) {
        ScopedTimeZone zone(c.tz);
        const std::optional<timespec> t = FatModifiedTime(c.date, c.time);
        ASSERT_EQ(t.has_value(), c.expected.has_value()) << c.tz << " " << c.date << " " << c.time;
        if (t) {
            EXPECT_EQ(t->tv_sec, *c.expected) << c.tz << " " << c.date << " " << c.time;
            EXPECT_EQ(t->tv_nsec, 0);
        }
    }
}

TEST(SavingTimes, NtfsTimesAreUtcWhateverTheZone)
{
    // 2020-06-10 18:42:44.1234567 UTC.
    const uint64_t ticks = (uint64_t(Utc(2020, 6, 10, 18, 42, 44)) + 11644473600ull) * 10000000ull + 1234567;
    const RecordTime t{uint32_t(ticks), uint32_t(ticks >> 32)};
    for (const char *tz : {"UTC0", "XYZ-3", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
        ScopedTimeZone zone(tz);
        const std::optional<timespec> ts = NtfsModifiedTime(t);
        ASSERT_TRUE(ts.has_value());
        EXPECT_EQ(ts->tv_sec, Utc(2020, 6, 10, 18, 42, 44)) << tz;
        EXPECT_EQ(ts->tv_nsec, 123456700) << tz;
    }
    EXPECT_FALSE(NtfsModifiedTime(RecordTime{}).has_value());
    // Before 1970 stays before 1970.
    const uint64_t early = (uint64_t(11644473600ull) - 86400) * 10000000ull;
    EXPECT_EQ(NtfsModifiedTime(RecordTime{uint32_t(early), uint32_t(early >> 32)})->tv_sec, -86400);
}

TEST(SavingFileHelpers, LastWriteTimeAndFolders)
{
    QTemporaryDir temp;
    const QString file = temp.filePath("f.txt");
    ASSERT_TRUE(WriteFileBytes(file, "x"));
    const uint64_t ticks = (uint64_t(Utc(2020, 5, 8, 10, 10, 12)) + 11644473600ull) * 10000000ull + 5;
    ASSERT_TRUE(SetFileLastWriteTime(file, uint32_t(ticks >> 32), uint32_t(ticks)));
    EXPECT_EQ(FileModified(file)->tv_sec, Utc(2020, 5, 8, 10, 10, 12));
    EXPECT_EQ(FileModified(file)->tv_nsec, 500);
    EXPECT_FALSE(SetFileLastWriteTime(temp.filePath("missing"), uint32_t(ticks >> 32), uint32_t(ticks)));
    // A link keeps its target's time.
    const QString link = temp.filePath("link");
    ASSERT_EQ(::symlink(QFile::encodeName(file).constData(), QFile::encodeName(link).constData()), 0);
    const uint64_t later = ticks + 864000000000ull;
    ASSERT_TRUE(SetFileLastWriteTime(link, uint32_t(later >> 32), uint32_t(later)));
    EXPECT_EQ(FileModified(file)->tv_sec, Utc(2020, 5, 8, 10, 10, 12));
    EXPECT_TRUE(CreateDirectoryPath(temp.filePath("a/b/c")));
    EXPECT_TRUE(QFileInfo(temp.filePath("a/b/c")).isDir());
    EXPECT_FALSE(CreateDirectoryPath(file + "/below"));
}

TEST(SavingProgress, TextsBarsAndTimesFollowTheCopiedBytes)
{
    ResetSharedState();
    RecorderSink sink;
    int64_t now = 1000;
    SetSavingClockForTesting([&] { return now; });
    SavingStartTime = 1000;
    SelectionCounters.ByteCount = 10 * 1048576ull;
    CopiedBytes = 0;

    // Nothing copied yet: the file bar only, the texts at 100 %.
    int counter = 0;
    UpdateCopyProgress(&sink, 0, 100, &counter);
    EXPECT_TRUE(sink.Bars(SavingControl::FileBar).empty());
    EXPECT_TRUE(sink.Bars(SavingControl::OverallBar).empty());
    EXPECT_EQ(counter, 1);

    CopiedBytes = 1048576;
    counter = 0;
    UpdateCopyProgress(&sink, 50, 100, &counter);
    EXPECT_EQ(sink.Bars(SavingControl::FileBar).back(), 50);
    EXPECT_EQ(sink.Bars(SavingControl::OverallBar).back(), 10);
    EXPECT_EQ(sink.TextWrites(SavingControl::CopiedSizeValue), 0);
    // At 100 % the texts change: no time has passed yet.
    UpdateCopyProgress(&sink, 100, 100, &counter);
    EXPECT_EQ(sink.Text(SavingControl::CopiedSizeValue), "1.000 MB size in");
    EXPECT_EQ(sink.Text(SavingControl::ElapsedValue), "00:00:00");
    EXPECT_EQ(sink.Text(SavingControl::TimeLeftValue), "00:00:00");
    EXPECT_EQ(counter, 0);

    // 65 s later, 30 of them paused: 1 MiB in 35 s, 9 MiB left.
    now = 1065;
    sink.paused = 30;
    UpdateCopyProgress(&sink, 100, 100, &counter);
    EXPECT_EQ(sink.Text(SavingControl::ElapsedValue), "0 Min 35 Sec");
    EXPECT_EQ(sink.Text(SavingControl::TimeLeftValue), MinutesSecondsText(9 * 1048576ull / (1048576 / 35)));

    // Every kDetailTextEveryPieces-th piece below 100 %.
    const int before = sink.TextWrites(SavingControl::CopiedSizeValue);
    for (int i = 0; i < kDetailTextEveryPieces; ++i)
        UpdateCopyProgress(&sink, 10, 100, &counter);
    EXPECT_EQ(sink.TextWrites(SavingControl::CopiedSizeValue), before + 1);

    // Less than a byte per second: the time texts keep their values.
    CopiedBytes = 10;
    now = 100000;
    UpdateCopyProgress(&sink, 100, 100, &counter);
    EXPECT_EQ(sink.Text(SavingControl::ElapsedValue), "0 Min 35 Sec");
    EXPECT_EQ(sink.Text(SavingControl::CopiedSizeValue), "0.000 MB size in");

    // Hidden details: bars only.
    sink.hidden = true;
    CopiedBytes = 2 * 1048576;
    const int writes = sink.TextWrites(SavingControl::CopiedSizeValue);
    UpdateCopyProgress(&sink, 100, 100, &counter);
    EXPECT_EQ(sink.TextWrites(SavingControl::CopiedSizeValue), writes);
    EXPECT_EQ(sink.Bars(SavingControl::OverallBar).back(), 20);

    EXPECT_EQ(SizeInText(uint64_t(1) << 30), "1024.000 MB size in");
    EXPECT_EQ(SizeInText((uint64_t(1) << 30) + 1), "1.000 GB size in");
    EXPECT_EQ(MinutesSecondsText(3725), "62 Min 5 Sec");
    ResetSharedState();
}

// ---- whole fixture volumes ----

class SavingVolumeTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        BadSectorChoice = 3;
    }
    void TearDown() override
    {
        SetSectorIoFaultForTesting({});
        FreeFolderRecords();
        FreeFileRecords();
        StateTest::TearDown();
    }

    bool Open(const QString &image, const QString &fileSystem)
    {
        image_ = image;
        if (!ReadManifest(image, manifest_) || !UseVolumeImage(image, fileSystem))
            return false;
        return RunDeletedScan();
    }

    uint32_t RootId() const { return SourceSelection.FileSystem == FileSystemKind::Ntfs ? 5 : 0; }

    SavingWalkInput Input(const QString &destination, const ResultsSelection &selection) const
    {
        return SavingInputFor(destination, selection);
    }

    // The entries of the manifest that a file record stands for.
    std::vector<const ManifestEntry *> EntriesOf(const FileRecord &r) const
    {
        std::vector<const ManifestEntry *> out;
        for (const ManifestEntry &e : manifest_.entries) {
            if (e.folder || e.size != r.size || e.deleted != (r.deleted == 'y'))
                continue;
            if (e.id == r.Id() || e.notes.value(QStringLiteral("base")).toUInt() == r.Id())
                out.push_back(&e);
        }
        return out;
    }

    // The expected time of a manifest entry under the zone in force.
    std::optional<timespec> ExpectedTime(const ManifestEntry &e) const
    {
        const timespec stored = ManifestTime(e.mtime);
        if (SourceSelection.FileSystem == FileSystemKind::Ntfs)
            return stored;
        // The DOS wall clock read as local time.
        std::tm tm{};
        const time_t t = stored.tv_sec;
        gmtime_r(&t, &tm);
        tm.tm_isdst = -1;
        timespec ts{};
        ts.tv_sec = mktime(&tm);
        return ts;
    }

    // Saves everything and checks the bytes, times and folders against the manifest (at least
    // minimumCompared files compared byte by byte).
    void SaveWholeVolume(int minimumCompared)
    {
        SelectAllFiles();
        const ResultsSelection selection = SelectionOfRecords(RootId());
        CountSelection(selection);
        ConflictChoice = 5;   // the names found twice in a folder go under free names
        const QString dest = TempPath(QStringLiteral("out/dest"));
        RecorderSink sink;
        SavedFileLog log;
        QStringList messages;
        ASSERT_TRUE(RunSaving(Input(dest, selection), &sink, &messages));
        const std::vector<SavedFile> saved = log.Take();

        int checkedBytes = 0, checkedTimes = 0;
        QSet<QString> savedPaths;
        for (const SavedFile &s : saved) {
            const FileRecord &r = *s.record;
            SCOPED_TRACE(qPrintable(s.result.path + QStringLiteral(" ") + r.name.Text()));
            ASSERT_TRUE(s.result.created);
            EXPECT_FALSE(s.result.failed);
            EXPECT_FALSE(s.result.unreadable);
            EXPECT_TRUE(s.result.path.startsWith(dest + QLatin1Char('/')));
            EXPECT_FALSE(savedPaths.contains(s.result.path));
            savedPaths.insert(s.result.path);
            EXPECT_EQ(QFileInfo(s.result.path).size(), qint64(r.size));
            const std::vector<const ManifestEntry *> entries = EntriesOf(r);
            ASSERT_FALSE(entries.empty());
            // Deleted files whose data was overwritten, and the volume's own files, have no
            // bytes to compare.
            bool allGone = true;
            for (const ManifestEntry *e : entries)
                allGone = allGone && ((e->deleted && !e->intact) || e->sha256 == QLatin1String("-"));
            if (allGone)
                continue;
            const QByteArray sha = FileSha256(s.result.path);
            const ManifestEntry *match = nullptr;
            for (const ManifestEntry *e : entries)
                if (e->sha256.toLatin1() == sha)
                    match = e;
            ASSERT_NE(match, nullptr) << qPrintable(entries[0]->path);
            ++checkedBytes;
            const std::optional<timespec> expected = ExpectedTime(*match);
            const std::optional<timespec> actual = FileModified(s.result.path);
            ASSERT_TRUE(actual.has_value());
            EXPECT_EQ(actual->tv_sec, expected->tv_sec) << qPrintable(match->path);
            EXPECT_EQ(actual->tv_nsec, expected->tv_nsec) << qPrintable(match->path);
            ++checkedTimes;
        }
        // Every marked file was saved, those under "Lost" too.
        EXPECT_EQ(uint64_t(saved.size()), uint64_t(FileRecordCount()));
        EXPECT_GE(checkedBytes, minimumCompared);
        // The page showed the first file and then at most one a file: a saved file's path with
        // its own name.
        const int shown = sink.TextWrites(SavingControl::TargetValue);
        EXPECT_GE(shown, 1);
        EXPECT_LE(shown, int(saved.size()));
        EXPECT_TRUE(savedPaths.contains(sink.Text(SavingControl::TargetValue)))
            << qPrintable(sink.Text(SavingControl::TargetValue));
        EXPECT_EQ(sink.Text(SavingControl::NameValue), QFileInfo(sink.Text(SavingControl::TargetValue)).fileName());

        // The folders are the tree's, and nothing else lies in the destination.
        QStringList expected;
        std::vector<QString> itemPaths(selection.items.size());
        for (size_t i = 1; i < selection.items.size(); ++i) {
            const ResultsSelectionItem &item = selection.items[i];
            const QString parent = item.parent > 0 ? itemPaths[size_t(item.parent)] : QString();
            itemPaths[i] = parent + SafeFileName(item.text) + QLatin1Char('/');
            expected << itemPaths[i];
        }
        for (const QString &p : savedPaths)
            expected << p.mid(dest.size() + 1);
        expected.removeDuplicates();
        expected.sort();
        EXPECT_EQ(TreeBelow(dest), expected);
        EXPECT_EQ(TreeBelow(TempPath(QStringLiteral("out"))), QStringList{"dest/"} + [&] {
            QStringList l;
            for (const QString &p : expected)
                l << QStringLiteral("dest/") + p;
            return l;
        }());

        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(CopiedBytes.load(), SelectionCounters.ByteCount.load());
        EXPECT_EQ(messages[0], "Saving completed successfully.");
        EXPECT_EQ(sink.Bars(SavingControl::OverallBar).back(), 100);
    }

    QString image_;
    Manifest manifest_;
};

TEST_F(SavingVolumeTest, EveryFileOfEachFixtureVolumeIsSavedWithItsBytesAndTime)
{
    struct Case {
        const char *image, *fileSystem, *tz;
        int compared;
    } cases[] = {
        {"fat16.img", "FAT16", "UTC0", 41},
        {"fat16.img", "FAT16", "XYZ-3", 41},
        {"fat32.img", "FAT32", "UTC0", 41},
        {"fat32.img", "FAT32", "CET-1CEST,M3.5.0,M10.5.0/3", 41},
        {"ntfs-main.img", "NTFS", "UTC0", 41},
        {"ntfs-main.img", "NTFS", "XYZ-3", 41},
        // Data in extension records, live and deleted; compressed files, live and deleted.
        {"ntfs-extents.img", "NTFS", "UTC0", 6},
        // Hard links named in extension records, files whose parent is gone.
        {"ntfs-edit.img", "NTFS", "UTC0", 13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.image) + " " + c.tz);
        NV_REQUIRE_FIXTURE(QString::fromLatin1(c.image));
        ScopedTimeZone zone(c.tz);
        ResetSharedState();
        BadSectorChoice = 3;
        QDir(TempPath(QStringLiteral("out"))).removeRecursively();
        ASSERT_TRUE(Open(FixturePath(QString::fromLatin1(c.image)), QString::fromLatin1(c.fileSystem)));
        SaveWholeVolume(c.compared);
    }
}

// Clusters of 2 MiB (the boot sector's 0xF4: 2^(256-0xF4) sectors): the deleted-data scan and the
// signature scan list every file, and each comes back byte-exact.
TEST_F(SavingVolumeTest, ClustersOfTwoMebibytesAreReadAndSaved)
{
    const struct {
        const char *image;
        bool formatted;
    } cases[] = {{"ntfs-2m.img", false}, {"ntfs-2m.img", true}};
    const QString files = FixturePath(QStringLiteral("ntfs-2m-files"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.image);
        NV_REQUIRE_FIXTURE(QString::fromLatin1(c.image));
        ResetSharedState();
        BadSectorChoice = 3;
        QDir(TempPath(QStringLiteral("out"))).removeRecursively();
        ASSERT_TRUE(UseVolumeImage(FixturePath(QString::fromLatin1(c.image)), QStringLiteral("NTFS")));
        EXPECT_EQ(SelectedGeometry.SectorsPerCluster, 4096u);
        if (c.formatted) {
            WizardModes.SelectedRecoveryMode = 2;
            WizardModes.FormattedMode = 1;
            RecorderPage page;
            WorkerThread worker;
            worker.Start([&] { RunAnalysisWorker(AnalysisWorkerKind::NtfsCarving, &page); });
            ASSERT_TRUE(WaitForWorkerHeard(worker, [&] { return page.repaints > 0; }));
        } else {
            ASSERT_TRUE(RunDeletedScan());
        }
        std::map<QString, const FileRecord *> byName;
        for (const FileRecord &f : FileRecordList)
            if (f.ParentId() == 5)
                byName[f.name.Text()] = &f;
        const struct {
            const char *name;
            char deleted;
        } expected[] = {{"small.txt", 'n'}, {"mid.bin", 'n'}, {"big.bin", 'n'}, {"gone.bin", 'y'}};
        for (const auto &e : expected) {
            SCOPED_TRACE(e.name);
            ASSERT_TRUE(byName.count(QString::fromLatin1(e.name)));
            EXPECT_EQ(byName.at(QString::fromLatin1(e.name))->deleted, e.deleted);
            EXPECT_EQ(byName.at(QString::fromLatin1(e.name))->size,
                      uint64_t(QFileInfo(files + QLatin1Char('/') + QLatin1String(e.name)).size()));
        }
        SelectAllFiles();
        const ResultsSelection selection = SelectionOfRecords(5);
        CountSelection(selection);
        ConflictChoice = 5;
        const QString dest = TempPath(QStringLiteral("out/dest"));
        SavingWalkInput input = SavingInputFor(dest, selection);
        input.recordSectorMode = c.formatted;
        RecorderSink sink;
        ASSERT_TRUE(RunSaving(input, &sink));
        for (const auto &e : expected) {
            SCOPED_TRACE(e.name);
            EXPECT_EQ(FileSha256(dest + QLatin1Char('/') + QLatin1String(e.name)),
                      FileSha256(files + QLatin1Char('/') + QLatin1String(e.name)));
        }
        WizardModes.FormattedMode = 0;
    }
}

// A destination that takes only so many bytes: a tmpfs of that size mounted by the test, or
// (where mounting is refused, or when asked) the write seam that fails with ENOSPC.
class LimitedDestination {
public:
    LimitedDestination(const QString &path, int64_t bytes, bool mount) : path_(path)
    {
        QDir().mkpath(path);
        if (mount)
            mounted_ = RunProgram(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                            QStringLiteral("size=%1,mode=0755").arg(bytes),
                                                            QStringLiteral("tmpfs"), path})
                           .Ok();
        if (!mounted_)
            SetDestinationSpaceForTesting(bytes);
    }
    ~LimitedDestination()
    {
        if (mounted_ && !RunProgram(QStringLiteral("umount"), {path_}).Ok())
            RunProgram(QStringLiteral("umount"), {QStringLiteral("-l"), path_});
        SetDestinationSpaceForTesting(-1);
    }
    bool Mounted() const { return mounted_; }

private:
    QString path_;
    bool mounted_ = false;
};

TEST_F(SavingVolumeTest, AFullDestinationKeepsOnlyWholeFilesAndCountsTheRest)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat16.img"));
    ScopedTimeZone zone("UTC0");
    ASSERT_TRUE(Open(FixturePath(QStringLiteral("fat16.img")), QStringLiteral("FAT16")));
    SelectAllFiles();
    const ResultsSelection selection = SelectionOfRecords(RootId());
    // What the whole volume gives on a destination with room.
    const auto saveInto = [&](const QString &dest, QStringList *messages, QStringList *asked, int answer) {
        CountSelection(selection);
        CopiedBytes = 0;
        ConflictChoice = 5;
        CopyErrorChoice.Clear();
        SavingQuestionHooks().copyError = [asked, answer](const QString &path) {
            *asked << path;
            return answer;
        };
        SavedFileLog log;
        EXPECT_TRUE(RunSaving(Input(dest, selection), nullptr, messages));
        return log.Take();
    };
    QStringList messages, asked;
    const QString roomy = TempPath(QStringLiteral("roomy"));
    const std::vector<SavedFile> whole = saveInto(roomy, &messages, &asked, CopyErrorSkip);
    ASSERT_EQ(messages, QStringList{"Saving completed successfully."});
    ASSERT_TRUE(asked.isEmpty());
    std::map<const FileRecord *, QString> reference;
    for (const SavedFile &s : whole)
        reference[s.record] = s.result.path;
    ASSERT_GT(reference.size(), 40u);

    const struct {
        int answer;
        bool mount;
    } cases[] = {
        {CopyErrorSkipAll, true},
        {CopyErrorAbort, true},
        {CopyErrorSkipAll, false},
        {CopyErrorAbort, false},
    };
    bool mountedOnce = false;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.answer == CopyErrorAbort ? "Abort" : "Skip All") + (c.mount ? " tmpfs" : " seam"));
        const QString dest = TempPath(QStringLiteral("full"));
        QDir(dest).removeRecursively();
        // Room for about half of the volume's files: the 1 MiB file cannot be written whole.
        LimitedDestination limit(dest, 640 * 1024, c.mount);
        mountedOnce = mountedOnce || limit.Mounted();
        messages.clear();
        asked.clear();
        const std::vector<SavedFile> saved = saveInto(dest, &messages, &asked, c.answer);
        ASSERT_FALSE(asked.isEmpty());
        if (c.answer == CopyErrorAbort) {
            EXPECT_EQ(asked.size(), 1);
        }
        // Every file left is whole and has its time; every file not taken whole is gone.
        int present = 0, failed = 0;
        for (const SavedFile &s : saved) {
            SCOPED_TRACE(qPrintable(s.result.path));
            ASSERT_TRUE(reference.count(s.record));
            const QString &ref = reference.at(s.record);
            if (QFileInfo::exists(s.result.path)) {
                ++present;
                EXPECT_TRUE(s.result.created);
                EXPECT_FALSE(s.result.failed);
                EXPECT_EQ(FileSha256(s.result.path), FileSha256(ref));
                EXPECT_EQ(QFileInfo(s.result.path).size(), qint64(s.record->size));
                EXPECT_EQ(FileModified(s.result.path)->tv_sec, FileModified(ref)->tv_sec);
            } else {
                ++failed;
                EXPECT_TRUE(s.result.failed);
                EXPECT_FALSE(s.result.created);
            }
        }
        EXPECT_GT(present, 0);
        EXPECT_GT(failed, 0);
        if (c.answer == CopyErrorAbort) {
            EXPECT_EQ(failed, 1);
            EXPECT_LT(saved.size(), whole.size());
        } else {
            EXPECT_EQ(saved.size(), whole.size());
        }
        // Nothing else lies in the destination.
        int files = 0;
        for (const QString &p : TreeBelow(dest))
            files += p.endsWith(QLatin1Char('/')) ? 0 : 1;
        EXPECT_EQ(files, present);
        // The end message counts every selected file that is not in the destination.
        const int notSaved = int(whole.size()) - present;
        const QString count = notSaved == 1 ? QStringLiteral("\n1 file could not be saved.")
                                            : QStringLiteral("\n%1 files could not be saved.").arg(notSaved);
        EXPECT_EQ(messages, QStringList{"Saving not completed successfully." + count});
    }
    if (!mountedOnce)
        std::fprintf(stderr, "tmpfs could not be mounted: the full destination came from the write seam only\n");

    // The preview's extraction: a file the destination cannot take whole is not left behind.
    const FileRecord *big = nullptr;
    const FileRecord *small = nullptr;
    for (const SavedFile &s : whole) {
        if (s.record->size == 1048576 && s.record->deleted != 'y')
            big = s.record;
        if (s.record->name.Text() == QLatin1String("README.TXT"))
            small = s.record;
    }
    ASSERT_NE(big, nullptr);
    ASSERT_NE(small, nullptr);
    for (bool mount : {true, false}) {
        SCOPED_TRACE(mount ? "tmpfs" : "seam");
        const QString folder = TempPath(QStringLiteral("preview"));
        QDir(folder).removeRecursively();
        LimitedDestination limit(folder, 64 * 1024, mount);
        const ExtractResult one = ExtractFoundFile(folder, *small);
        EXPECT_TRUE(one.created);
        EXPECT_EQ(FileSha256(one.path), FileSha256(reference.at(small)));
        EXPECT_EQ(FileModified(one.path)->tv_sec, FileModified(reference.at(small))->tv_sec);
        const ExtractResult two = ExtractFoundFile(folder, *big);
        EXPECT_FALSE(two.created);
        EXPECT_TRUE(two.failed);
        EXPECT_FALSE(QFileInfo::exists(two.path)) << qPrintable(two.path);
        EXPECT_EQ(TreeBelow(folder), QStringList{QFileInfo(one.path).fileName()});
    }
}

// Records made by hand on the FAT16 fixture: names that try to leave the destination.
class SavingHandRecordsTest : public SavingVolumeTest {
protected:
    void SetUp() override
    {
        SavingVolumeTest::SetUp();
        if (!QFile::exists(FixturePath(QStringLiteral("fat16.img"))))
            GTEST_SKIP() << "fixture missing";
        ASSERT_TRUE(ReadManifest(FixturePath(QStringLiteral("fat16.img")), manifest_));
        ASSERT_TRUE(UseVolumeImage(FixturePath(QStringLiteral("fat16.img")), QStringLiteral("FAT16")));
        readme_ = Entry(QStringLiteral("/README.TXT"));
        ASSERT_NE(readme_, nullptr);
    }
    const ManifestEntry *Entry(const QString &path) const
    {
        for (const ManifestEntry &e : manifest_.entries)
            if (e.path == path)
                return &e;
        return nullptr;
    }
    // A file record with README.TXT's data and time under another name.
    FileRecord *File(const QString &name, uint32_t parent)
    {
        RecordTimes t;
        t.t1 = RecordTime{Dos(2021, 3, 9), DosClock(10, 11, 12)};
        FileRecord *r = AddFileRecord({}, name, 'n', readme_->size, parent, readme_->id, 0, t);
        r->selected = 'y';
        return r;
    }
    void Folder(const QString &name, uint32_t parent, uint32_t id)
    {
        AddFolderRecord({}, name, 'n', parent, id, 0, RecordTimes{}, 0);
    }
    const ManifestEntry *readme_ = nullptr;
};

TEST_F(SavingHandRecordsTest, NamesWithDotsSlashesAndBackslashesStayInTheDestination)
{
    Folder(QStringLiteral(".."), 0, 5000);
    Folder(QStringLiteral("."), 0, 5001);
    Folder(QStringLiteral("a/../../b"), 0, 5002);
    Folder(QStringLiteral("c\\..\\d"), 5000, 5003);
    Folder(QString(), 5001, 5004);
    Folder(QString(300, QLatin1Char('L')) + QStringLiteral(".dir"), 5002, 5005);
    const QStringList names = {QStringLiteral("../../escape.txt"), QStringLiteral("/abs.txt"),
                               QStringLiteral("x\\..\\y.txt"), QStringLiteral(".."), QStringLiteral("."),
                               QString(), QStringLiteral("nul") + QChar(0) + QStringLiteral(".txt"),
                               QString(280, QChar(0x00E9)) + QStringLiteral(".txt")};
    for (uint32_t folder : {0u, 5000u, 5001u, 5002u, 5003u, 5004u, 5005u})
        for (const QString &n : names)
            File(n, folder);
    const ResultsSelection selection = SelectionOfRecords(0);
    CountSelection(selection);
    ConflictChoice = 5;
    const QString out = TempPath(QStringLiteral("out"));
    const QString dest = out + QStringLiteral("/deep/dest");
    RecorderSink sink;
    SavedFileLog log;
    QStringList messages;
    ASSERT_TRUE(RunSaving(Input(dest, selection), &sink, &messages));
    const std::vector<SavedFile> saved = log.Take();
    ASSERT_EQ(saved.size(), size_t(7 * names.size()));
    for (const SavedFile &s : saved) {
        EXPECT_TRUE(s.result.created) << qPrintable(s.result.path);
        EXPECT_EQ(FileSha256(s.result.path), readme_->sha256.toLatin1());
        const QString rel = s.result.path.mid(dest.size() + 1);
        EXPECT_FALSE(rel.split(QLatin1Char('/')).contains(QStringLiteral(".."))) << qPrintable(rel);
        EXPECT_EQ(QFileInfo(s.result.path).canonicalFilePath(), QDir::cleanPath(s.result.path));
        for (const QString &part : rel.split(QLatin1Char('/')))
            EXPECT_LE(part.toUtf8().size(), kMaxSafeNameBytes);
    }
    // Nothing beside the destination: the whole output holds deep/dest and what is below it.
    for (const QString &p : TreeBelow(out))
        EXPECT_TRUE(p == QLatin1String("deep/") || p.startsWith(QStringLiteral("deep/dest/"))) << qPrintable(p);
    // The root's files come first; the folders ".." and "." then find their names taken by
    // the files ".." and "." and take free ones.
    // (A record keeps a name up to its first NUL.)
    for (const char *file : {"__", "_", ".._.._escape.txt", "_abs.txt", "x_.._y.txt", "_unnamed", "nul"})
        EXPECT_TRUE(QFileInfo(dest + "/" + file).isFile()) << file;
    for (const char *folder : {"__0", "_0", "a_.._.._b", "__0/c_.._d", "_0/_unnamed0"})
        EXPECT_TRUE(QFileInfo(dest + "/" + folder).isDir()) << folder;
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], "Saving completed successfully.");
}

TEST_F(SavingHandRecordsTest, LinksFoundInTheDestinationAreNeverFollowed)
{
    Folder(QStringLiteral("Docs"), 0, 5000);
    File(QStringLiteral("README.TXT"), 0);
    File(QStringLiteral("linked.txt"), 0);
    File(QStringLiteral("fifo.txt"), 0);
    File(QStringLiteral("inside.txt"), 5000);
    const QString outside = TempPath(QStringLiteral("outside"));
    QDir().mkpath(outside);
    ASSERT_TRUE(WriteFileBytes(outside + QStringLiteral("/victim.txt"), "keep me"));
    const QString dest = TempPath(QStringLiteral("dest"));
    QDir().mkpath(dest);
    // A link where a folder goes, one where a file goes, a second link of an outside file, a fifo.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(dest + "/Docs").constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside + "/victim.txt").constData(),
                        QFile::encodeName(dest + "/README.TXT").constData()), 0);
    ASSERT_EQ(::link(QFile::encodeName(outside + "/victim.txt").constData(),
                     QFile::encodeName(dest + "/linked.txt").constData()), 0);
    ASSERT_EQ(::mkfifo(QFile::encodeName(dest + "/fifo.txt").constData(), 0600), 0);

    const ResultsSelection selection = SelectionOfRecords(0);
    CountSelection(selection);
    ConflictChoice = 2;   // overwrite everything without asking
    int copyErrors = 0;
    SavingQuestionHooks().copyError = [&](const QString &) {
        ++copyErrors;
        return int(CopyErrorSkip);
    };
    SavedFileLog log;
    QStringList messages;
    ASSERT_TRUE(RunSaving(Input(dest, selection), nullptr, &messages));
    EXPECT_EQ(ReadFileBytes(outside + QStringLiteral("/victim.txt")), "keep me");
    EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"victim.txt"});
    // The file links stay; the files went under free names.
    EXPECT_TRUE(QFileInfo(dest + "/README.TXT").isSymLink());
    EXPECT_EQ(FileSha256(dest + "/README0.TXT"), readme_->sha256.toLatin1());
    EXPECT_EQ(FileSha256(dest + "/linked0.txt"), readme_->sha256.toLatin1());
    EXPECT_EQ(FileSha256(dest + "/fifo0.txt"), readme_->sha256.toLatin1());
    // The folder link is left alone: the folder goes under a free name.
    EXPECT_TRUE(QFileInfo(dest + "/Docs").isSymLink());
    EXPECT_TRUE(QFileInfo(dest + "/Docs0").isDir() && !QFileInfo(dest + "/Docs0").isSymLink());
    EXPECT_EQ(FileSha256(dest + "/Docs0/inside.txt"), readme_->sha256.toLatin1());
    EXPECT_EQ(copyErrors, 0);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0], "Saving completed successfully.");
}

TEST_F(SavingHandRecordsTest, OverwriteAnswersAndEscapeKeepTheUsersFile)
{
    File(QStringLiteral("README.TXT"), 0);
    const ResultsSelection selection = SelectionOfRecords(0);
    const QString dest = TempPath(QStringLiteral("dest"));
    struct Case {
        int answer;          // -1: closed with Esc
        QString kept, other; // the user's file afterwards; the file written beside it
        bool counted;
    } cases[] = {
        {-1, "mine", QString(), true},
        {1, "mine", QString(), true},
        {4, "mine", "README0.TXT", true},
        {0, QString(), QString(), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        QDir(dest).removeRecursively();
        QDir().mkpath(dest);
        ASSERT_TRUE(WriteFileBytes(dest + "/README.TXT", "mine"));
        CountSelection(selection);
        CopiedBytes = 0;
        ConflictChoice = 0;
        int asked = 0;
        SavingQuestionHooks().overwrite = [&](const QString &path) {
            ++asked;
            EXPECT_EQ(path, dest + "/README.TXT");
            return c.answer;
        };
        QStringList messages;
        ASSERT_TRUE(RunSaving(Input(dest, selection), nullptr, &messages));
        EXPECT_EQ(asked, 1);
        if (c.kept.isEmpty()) {
            EXPECT_EQ(FileSha256(dest + "/README.TXT"), readme_->sha256.toLatin1());
        } else {
            EXPECT_EQ(ReadFileBytes(dest + "/README.TXT"), c.kept.toLatin1());
        }
        if (!c.other.isEmpty()) {
            EXPECT_EQ(FileSha256(dest + "/" + c.other), readme_->sha256.toLatin1());
        }
        EXPECT_EQ(QDir(dest).entryList(QDir::Files).size(), c.other.isEmpty() ? 1 : 2);
        // A skipped file is counted apart: nothing was copied, and the end message says so.
        const bool skipped = !c.kept.isEmpty() && c.other.isEmpty();
        EXPECT_EQ(CopiedBytes.load(), skipped ? 0 : readme_->size);
        EXPECT_EQ(SavingRun.skippedFiles.load(), skipped ? 1u : 0u);
        EXPECT_EQ(SavingRun.skippedBytes.load(), skipped ? readme_->size : 0u);
        EXPECT_EQ(messages, QStringList{skipped ? QStringLiteral("Saving not completed successfully.\nNothing was written."
                                                                 "\n1 file was skipped: the destination already had it.")
                                                : QStringLiteral("Saving completed successfully.")});
    }
}

TEST_F(SavingHandRecordsTest, CopyErrorsSkipSkipAllAndAbort)
{
    // Two of three folders of the destination cannot be written to. The root's file comes
    // first, the folders' files after it.
    WithoutFileOverride asUser;
    if (!asUser.Works())
        GTEST_SKIP() << "cannot give up the file-access override";
    Folder(QStringLiteral("A"), 0, 5000);
    Folder(QStringLiteral("B"), 0, 5001);
    Folder(QStringLiteral("C"), 0, 5002);
    File(QStringLiteral("root.txt"), 0);
    for (uint32_t folder : {5000u, 5001u, 5002u}) {
        File(QStringLiteral("one.txt"), folder);
        File(QStringLiteral("two.txt"), folder);
    }
    File(QStringLiteral("fine.txt"), 5002);
    const ResultsSelection selection = SelectionOfRecords(0);
    struct Case {
        int answer;
        int questions;
        bool fineSaved;
        int notSaved;     // files the end message counts as not saved
    } cases[] = {
        {CopyErrorSkip, 4, true, 4},
        {CopyErrorSkipAll, 1, true, 4},
        // Abort: the file that failed and the six the walk never came to.
        {CopyErrorAbort, 1, false, 7},
        {-1, 4, true, 4},
    };
    const QString dest = TempPath(QStringLiteral("dest"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        QDir(dest).removeRecursively();
        QDir().mkpath(dest);
        for (const char *blocked : {"/A", "/B"}) {
            QDir().mkpath(dest + blocked);
            ::chmod(QFile::encodeName(dest + blocked).constData(), 0555);
        }
        CountSelection(selection);
        CopiedBytes = 0;
        CopyErrorChoice.Clear();
        QStringList asked;
        SavingQuestionHooks().copyError = [&](const QString &path) {
            asked << path;
            return c.answer;
        };
        QStringList messages;
        ASSERT_TRUE(RunSaving(Input(dest, selection), nullptr, &messages));
        EXPECT_EQ(asked.size(), c.questions);
        EXPECT_EQ(asked.value(0), dest + "/A/one.txt");
        EXPECT_TRUE(QFile::exists(dest + "/root.txt"));
        EXPECT_EQ(QFile::exists(dest + "/C/fine.txt"), c.fineSaved);
        EXPECT_TRUE(QDir(dest + "/A").isEmpty());
        const QString count = c.notSaved == 1 ? QStringLiteral("\n1 file could not be saved.")
                                              : QStringLiteral("\n%1 files could not be saved.").arg(c.notSaved);
        EXPECT_EQ(messages, QStringList{"Saving not completed successfully." + count});
        for (const char *blocked : {"/A", "/B"})
            ::chmod(QFile::encodeName(dest + blocked).constData(), 0755);
    }
}

TEST_F(SavingHandRecordsTest, UnreadableSectorsAreReportedInTheEndMessage)
{
    File(QStringLiteral("README.TXT"), 0);
    File(QStringLiteral("again.txt"), 0);
    const ResultsSelection selection = SelectionOfRecords(0);
    CountSelection(selection);
    // README.TXT's cluster cannot be read.
    const uint64_t offset = (WorkingGeometry.ClusterBaseLba + uint64_t(readme_->id) * WorkingGeometry.SectorsPerCluster) * 512;
    SetSectorIoFaultForTesting([offset](const QString &, uint64_t at, size_t length, bool write) {
        return !write && at < offset + 2048 && at + length > offset;
    });
    BadSectorChoice = 3;
    QStringList messages;
    ASSERT_TRUE(RunSaving(Input(TempPath("dest"), selection), nullptr, &messages));
    EXPECT_EQ(CopiedBytes.load(), SelectionCounters.ByteCount.load());
    // The count, then the files it counts.
    EXPECT_EQ(messages, QStringList{"Saving not completed successfully.\n2 files had sectors that could not be read.\n" +
                                    TempPath("dest/README.TXT") + "\n" + TempPath("dest/again.txt")});
    EXPECT_EQ(QFileInfo(TempPath("dest/README.TXT")).size(), qint64(readme_->size));
}

TEST_F(SavingHandRecordsTest, FilterAndDateTestPassFilesOver)
{
    FileRecord *live = File(QStringLiteral("live.txt"), 0);
    FileRecord *gone = AddFileRecord({}, QStringLiteral("gone.txt"), 'y', readme_->size, 0, readme_->id, 0, live->times);
    gone->selected = 'y';
    File(QStringLiteral("picture.jpg"), 0);
    FileRecord *unmarked = File(QStringLiteral("unmarked.txt"), 0);
    unmarked->selected = 'n';
    const ResultsSelection selection = SelectionOfRecords(0);
    struct Case {
        int deletedFilter;
        const char *extension;
        QStringList saved;
    } cases[] = {
        {0, nullptr, {"gone.txt", "live.txt", "picture.jpg"}},
        {1, nullptr, {"live.txt", "picture.jpg"}},
        {2, nullptr, {"gone.txt"}},
        {0, "JPG", {"picture.jpg"}},
    };
    for (const Case &c : cases) {
        const QString dest = TempPath(QStringLiteral("dest%1%2").arg(c.deletedFilter).arg(c.extension ? 1 : 0));
        RecoveryFilter.DeletedFilter = c.deletedFilter;
        RecoveryFilter.ExtensionCount = 0;
        if (c.extension) {
            SetExtensionSlot(RecoveryFilter.ExtensionList[0], QString::fromLatin1(c.extension));
            RecoveryFilter.ExtensionCount = 1;
        }
        CountSelection(selection);
        CopiedBytes = 0;
        QStringList messages;
        ASSERT_TRUE(RunSaving(Input(dest, selection), nullptr, &messages));
        EXPECT_EQ(QDir(dest).entryList(QDir::Files, QDir::Name), c.saved);
        EXPECT_EQ(messages, QStringList{"Saving completed successfully."});
    }
    RecoveryFilter = RecoveryFilterState();
}

TEST_F(SavingHandRecordsTest, OnlyCheckedFoldersBelowCheckedParentsAreSaved)
{
    Folder(QStringLiteral("Kept"), 0, 5000);
    Folder(QStringLiteral("Off"), 0, 5001);
    Folder(QStringLiteral("Under"), 5001, 5002);
    Folder(QStringLiteral("Lost"), 0, kLostFolderId);
    File(QStringLiteral("root.txt"), 0);
    File(QStringLiteral("kept.txt"), 5000);
    File(QStringLiteral("off.txt"), 5001);
    File(QStringLiteral("under.txt"), 5002);
    File(QStringLiteral("orphan.txt"), kLostFolderId);
    const ResultsSelection selection = SelectionOfRecords(0, [](const FolderRecord &f) { return f.Id() != 5001; });
    CountSelection(selection);
    QStringList messages;
    const QString dest = TempPath(QStringLiteral("dest"));
    ASSERT_TRUE(RunSaving(Input(dest, selection), nullptr, &messages));
    // The files directly under "Lost" are written like those of any folder.
    EXPECT_EQ(TreeBelow(dest), (QStringList{"Kept/", "Kept/kept.txt", "Lost/", "Lost/orphan.txt", "root.txt"}));
    EXPECT_EQ(FileSha256(dest + QStringLiteral("/Lost/orphan.txt")), readme_->sha256.toLatin1());
    EXPECT_EQ(SavingRun.failedFiles.load(), 0u);
    EXPECT_EQ(messages, QStringList{"Saving completed successfully."});

    // Only the root checked: its files into the destination itself, no folder.
    ResultsSelection rootOnly;
    rootOnly.Add(-1, QStringLiteral("This PC"), true, false, 0);
    rootOnly.Finish();
    CountSelection(rootOnly);
    CopiedBytes = 0;
    const QString dest2 = TempPath(QStringLiteral("dest2"));
    messages.clear();
    ASSERT_TRUE(RunSaving(Input(dest2, rootOnly), nullptr, &messages));
    EXPECT_EQ(TreeBelow(dest2), QStringList{"root.txt"});
    EXPECT_EQ(messages, QStringList{"Saving completed successfully."});
}

// Two files whose names take the whole 255 bytes: the second goes under a numbered name with
// a shortened stem and its extension.
TEST_F(SavingHandRecordsTest, TwoNamesOfTheWholeLengthAreBothSaved)
{
    const QString name = QString(251, QLatin1Char('n')) + QStringLiteral(".txt");
    File(name, 0);
    File(name, 0);
    const ResultsSelection selection = SelectionOfRecords(0);
    CountSelection(selection);
    ConflictChoice = 5;
    QStringList messages;
    const QString dest = TempPath(QStringLiteral("dest"));
    ASSERT_TRUE(RunSaving(Input(dest, selection), nullptr, &messages));
    const QString second = QString(250, QLatin1Char('n')) + QStringLiteral("0.txt");
    EXPECT_EQ(TreeBelow(dest), (QStringList{second, name}));
    for (const QString &n : {name, second})
        EXPECT_EQ(FileSha256(dest + QLatin1Char('/') + n), readme_->sha256.toLatin1());
    EXPECT_EQ(messages, QStringList{"Saving completed successfully."});
}

namespace {
int OpenDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}
long PeakResidentKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}
}

// A chain of 20,000 folders, one file in each, and a side folder every 1,000 levels that the
// walk reaches on its way back up: every file is saved, with a bounded number of open
// descriptors and memory that does not grow with the square of the depth.
TEST_F(SavingHandRecordsTest, AVeryDeepTreeIsSavedWholeWithFewDescriptors)
{
    constexpr uint32_t kDepth = 20000, kSideEvery = 1000, kFirstId = 100000;
    ResultsSelection selection;
    selection.Add(-1, QStringLiteral("This PC"), true, false, 0);
    for (uint32_t k = 1; k <= kDepth; ++k) {
        const uint32_t id = kFirstId + k;
        Folder(QStringLiteral("d"), k == 1 ? 0 : id - 1, id);
        File(QStringLiteral("f.txt"), id);
        selection.Add(int32_t(k - 1), QStringLiteral("d"), true, true, id);
    }
    for (uint32_t k = kDepth; k >= kSideEvery; k -= kSideEvery) {
        const uint32_t id = kFirstId + kDepth + k;
        Folder(QStringLiteral("side"), kFirstId + k, id);
        File(QStringLiteral("s.txt"), id);
        selection.Add(int32_t(k), QStringLiteral("side"), true, true, id);
    }
    selection.Finish();
    CountSelection(selection);
    const uint32_t files = kDepth + kDepth / kSideEvery;
    ASSERT_EQ(SelectionCounters.FileCount.load(), int32_t(files));

    const int descriptorsBefore = OpenDescriptors();
    const long peakBefore = PeakResidentKiB();
    std::atomic<int> created{0}, notCreated{0}, mostDescriptors{0};
    SetSavedFileObserverForTesting([&](const FileRecord &, const ExtractResult &result) {
        (result.created && !result.failed ? created : notCreated) += 1;
        if ((created + notCreated) % 500 == 0)
            mostDescriptors = std::max(mostDescriptors.load(), OpenDescriptors());
    });
    QStringList messages;
    // In memory where there is room: removing 40,000 folders from a disk can take minutes.
    QTemporaryDir inMemory(QStringLiteral("/dev/shm/nv-deep-XXXXXX"));
    const QString dest = inMemory.isValid() ? inMemory.filePath(QStringLiteral("deep")) : TempPath(QStringLiteral("deep"));
    ASSERT_TRUE(RunSaving(Input(dest, selection), nullptr, &messages));
    SetSavedFileObserverForTesting({});
    EXPECT_EQ(created.load(), int(files));
    EXPECT_EQ(notCreated.load(), 0);
    EXPECT_EQ(messages, QStringList{"Saving completed successfully."});
    EXPECT_LE(mostDescriptors.load() - descriptorsBefore, int(kOpenFolderLevels) + 8);
    // Quadratic growth would take gigabytes here; the tree itself takes a few megabytes. (The
    // sanitizers keep freed blocks aside, which makes the peak meaningless under them.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(PeakResidentKiB() - peakBefore, 256L * 1024);
#else
    (void)peakBefore;
#endif

    // Down the chain: a file at every level, a side folder every 1,000 levels.
    int fd = ::open(QFile::encodeName(dest).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (uint32_t k = 1; k <= kDepth && fd >= 0; ++k) {
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
        ASSERT_GE(fd, 0) << k;
        struct stat st {};
        EXPECT_EQ(::fstatat(fd, "f.txt", &st, AT_SYMLINK_NOFOLLOW), 0) << k;
        EXPECT_EQ(uint64_t(st.st_size), readme_->size) << k;
        if (k % kSideEvery == 0) {
            EXPECT_EQ(::fstatat(fd, "side/s.txt", &st, AT_SYMLINK_NOFOLLOW), 0) << k;
        }
    }
    if (fd >= 0)
        ::close(fd);
    // Deeper than the temporary folder's own removal goes.
    RunProgram(QStringLiteral("rm"), {QStringLiteral("-rf"), dest});
}

TEST_F(SavingHandRecordsTest, ExtractionServiceWritesOneFileWithoutQuestions)
{
    FileRecord *r = File(QStringLiteral("../preview name.txt"), 0);
    const QString folder = TempPath(QStringLiteral("preview"));
    QDir().mkpath(folder);
    ASSERT_TRUE(WriteFileBytes(folder + "/.._preview name.txt", "old preview"));
    int questions = 0;
    SavingQuestionHooks().overwrite = [&](const QString &) { return ++questions, 1; };
    std::vector<int> bars;
    const ExtractResult result = ExtractFoundFile(folder, *r, nullptr, [&](int p) { bars.push_back(p); });
    EXPECT_TRUE(result.created);
    EXPECT_EQ(result.path, folder + "/.._preview name.txt");
    EXPECT_EQ(FileSha256(result.path), readme_->sha256.toLatin1());
    EXPECT_EQ(questions, 0);
    EXPECT_EQ(bars, std::vector<int>{100});
    ScopedTimeZone zone("UTC0");
    const ExtractResult again = ExtractFoundFile(folder, *r);
    EXPECT_EQ(FileModified(again.path)->tv_sec, Utc(2021, 3, 9, 10, 11, 12));

    // A preview cancelled before its first piece keeps an empty file without the time.
    std::atomic<int32_t> cancel{1};
    const ExtractResult cancelled = ExtractFoundFile(folder + "/c", *r, &cancel);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(QFileInfo(cancelled.path).size(), 0);
    EXPECT_NE(FileModified(cancelled.path)->tv_sec, Utc(2021, 3, 9, 10, 11, 12));
}

// ---- FAT chains ----

class FatSaverTest : public SavingHandRecordsTest {
protected:
    // Writes a 16-bit FAT entry into both FATs, or one of them, of the image.
    static void PatchFat(const QString &image, const Manifest &m, uint32_t cluster, uint16_t value, bool fat1, bool fat2)
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        for (int which = 0; which < 2; ++which) {
            if ((which == 0 && !fat1) || (which == 1 && !fat2))
                continue;
            const qint64 sector = m.geo.value(which == 0 ? "fat1_sector" : "fat2_sector").toLongLong();
            ASSERT_TRUE(f.seek(sector * 512 + qint64(cluster) * 2));
            const char bytes[2] = {char(value & 0xFF), char(value >> 8)};
            ASSERT_EQ(f.write(bytes, 2), 2);
        }
    }
};

TEST_F(FatSaverTest, ChainFromFat1ThenFat2ThenContiguousClusters)
{
    const ManifestEntry *frag = nullptr;
    for (const ManifestEntry &e : manifest_.entries)
        if (!e.folder && !e.deleted && e.path.startsWith("/Frag/") && e.size == 24576)
            frag = &e;
    ASSERT_NE(frag, nullptr);   // twelve clusters in three pieces
    const QString image = TempPath(QStringLiteral("fat16.img"));
    ASSERT_TRUE(QFile::copy(FixturePath(QStringLiteral("fat16.img")), image));
    ASSERT_TRUE(UseVolumeImage(image, QStringLiteral("FAT16")));
    const auto intactChain = BuildFatClusterChain(FileSystemKindOf(QStringLiteral("FAT16")), frag->id, WorkingGeometry.Fat1Lba, 12);
    ASSERT_TRUE(intactChain.has_value());
    const uint32_t first = frag->id, third = (*intactChain)[2];

    auto save = [&](const QString &folderName) {
        DropFatCache();
        DropSectorCache();
        const TargetFolder folder = TargetFolder::OpenDestination(TempPath(folderName));
        ExtractOptions bare;
        return SaveFatFile(folder, QStringLiteral("frag.bin"), uint32_t(frag->size), frag->id, 0, 0, bare);
    };
    ExtractResult r = save(QStringLiteral("intact"));
    EXPECT_EQ(FileSha256(r.path), frag->sha256.toLatin1());
    EXPECT_EQ(intactChain->size(), 12u);
    EXPECT_NE((*intactChain)[3], third + 1);

    // FAT1 broken after its third cluster: FAT2 holds the chain.
    PatchFat(image, manifest_, third, 0xFFFF, true, false);
    r = save(QStringLiteral("fat2"));
    EXPECT_EQ(FileSha256(r.path), frag->sha256.toLatin1());

    // Both broken: the twelve clusters from the first one.
    PatchFat(image, manifest_, third, 0xFFF8, false, true);
    r = save(QStringLiteral("contiguous"));
    EXPECT_NE(FileSha256(r.path), frag->sha256.toLatin1());
    const Bytes raw = ReadSource(WorkingGeometry.ClusterBaseLba + uint64_t(frag->id) * 4, 12 * 4);
    EXPECT_EQ(ReadFileBytes(r.path), QByteArray(reinterpret_cast<const char *>(raw.data()), int(raw.size())));

    // Chains: out of range values, bad clusters and loops give none; a chain longer than expected too.
    struct Case {
        uint16_t value;
        bool chain;
    } cases[] = {{0xFFF8, true}, {0xFFFF, true},  {0x0000, true},           {0x0001, false},
                 {0xFFF7, false}, {0xFFF0, false}, {uint16_t(first), false}};
    for (const Case &c : cases) {
        PatchFat(image, manifest_, first, c.value, true, false);
        DropFatCache();
        DropSectorCache();
        EXPECT_EQ(BuildFatClusterChain(FileSystemKindOf(QStringLiteral("FAT16")), first, WorkingGeometry.Fat1Lba, 1).has_value(), c.chain)
            << c.value;
    }
    EXPECT_FALSE(BuildFatClusterChain(FileSystemKindOf(QStringLiteral("NTFS")), first, WorkingGeometry.Fat1Lba, 1).has_value());
    EXPECT_FALSE(BuildFatClusterChain(FileSystemKindOf(QStringLiteral("FAT16")), 1, WorkingGeometry.Fat1Lba, 1).has_value());
}

// A deleted file whose freed clusters are interleaved with clusters of live files: the free
// ones are read, those in use passed over; no deleted file of the volumes gets a cluster in use.
TEST_F(FatSaverTest, DeletedFilesReadOnlyTheClustersTheFatMarksFree)
{
    for (const char *file : {"fat16.img", "fat32.img"}) {
        SCOPED_TRACE(file);
        NV_REQUIRE_FIXTURE(QString::fromLatin1(file));
        ResetSharedState();
        BadSectorChoice = 3;
        const QString image = FixturePath(QString::fromLatin1(file));
        Manifest m;
        ASSERT_TRUE(ReadManifest(image, m));
        ASSERT_TRUE(UseVolumeImage(image, m.fileSystem));
        const uint64_t clusterBytes = uint64_t(WorkingGeometry.SectorsPerCluster) * 512;
        const ManifestEntry *between = nullptr;
        for (const ManifestEntry &e : m.entries)
            if (e.path == QLatin1String("/Gaps/between.bin"))
                between = &e;
        ASSERT_NE(between, nullptr);
        ASSERT_TRUE(between->deleted && between->intact);
        const uint32_t count = uint32_t((between->size + clusterBytes - 1) / clusterBytes);
        const std::vector<uint32_t> free = FreeClustersFrom(between->id, count);
        ASSERT_EQ(free.size(), count);
        EXPECT_GT(free.back() - free.front(), count - 1) << "the clusters are not interleaved";

        ScopedTimeZone zone("UTC0");
        const QString dest = TempPath(QStringLiteral("gaps/") + QString::fromLatin1(file));
        const TargetFolder folder = TargetFolder::OpenDestination(dest);
        const uint16_t date = 0, time = 0;
        ExtractOptions deleted;
        deleted.deleted = true;
        const ExtractResult r = SaveFatFile(folder, QStringLiteral("between.bin"), uint32_t(between->size),
                                            between->id, time, date, deleted);
        EXPECT_FALSE(r.failed || r.unreadable);
        EXPECT_EQ(FileSha256(r.path), between->sha256.toLatin1());
        // Read as a live file (the clusters after the first one) it holds a live file's cluster.
        const ExtractResult live = SaveFatFile(folder, QStringLiteral("contiguous.bin"), uint32_t(between->size),
                                               between->id, time, date, ExtractOptions{});
        EXPECT_NE(FileSha256(live.path), between->sha256.toLatin1());

        // The contents of every cluster in use, and every deleted file as the scan lists it.
        QSet<QByteArray> used;
        FatTableReader fat(m.fileSystem == QLatin1String("FAT16") ? 2 : 4, WorkingGeometry.Fat1Lba,
                           WorkingGeometry.FatSectors);
        for (uint32_t c = 2; c < FatClusterEnd(); ++c) {
            uint32_t v = 0;
            ASSERT_TRUE(fat.Entry(c, v));
            if (v == 0)
                continue;
            const Bytes b = ReadSource(WorkingGeometry.ClusterBaseLba + uint64_t(c) * WorkingGeometry.SectorsPerCluster,
                                       WorkingGeometry.SectorsPerCluster);
            if (std::any_of(b.begin(), b.end(), [](uint8_t x) { return x != 0; }))
                used.insert(QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size())));
        }
        ASSERT_TRUE(RunDeletedScan());
        int saved = 0;
        for (const FileRecord &f : FileRecordList) {
            if (f.deleted != 'y' || f.size == 0)
                continue;
            const ExtractResult out = ExtractFoundFile(dest + QStringLiteral("/scan"), f);
            ASSERT_TRUE(out.created) << qPrintable(f.name.Text());
            const QByteArray bytes = ReadFileBytes(out.path);
            for (qint64 at = 0; at + qint64(clusterBytes) <= bytes.size(); at += qint64(clusterBytes))
                EXPECT_FALSE(used.contains(bytes.mid(at, qint64(clusterBytes))))
                    << qPrintable(f.name.Text()) << " holds a cluster in use at " << at;
            ++saved;
        }
        EXPECT_GE(saved, 10);
    }
}

// Names that fit 8.3 in lower case are stored as a short entry with the case flags: listed and
// saved in lower case ("_" still standing for the lost first letter of a deleted entry).
TEST_F(FatSaverTest, LowerCaseShortNamesAreListedAndSavedWithTheirCase)
{
    for (const char *file : {"fat16.img", "fat32.img"}) {
        SCOPED_TRACE(file);
        NV_REQUIRE_FIXTURE(QString::fromLatin1(file));
        ResetSharedState();
        BadSectorChoice = 3;
        ASSERT_TRUE(Open(FixturePath(QString::fromLatin1(file)), QString::fromLatin1(file).startsWith("fat16")
                                                                     ? QStringLiteral("FAT16")
                                                                     : QStringLiteral("FAT32")));
        int checked = 0;
        for (const ManifestEntry &e : manifest_.entries) {
            if (e.folder || e.size == 0 || e.notes.value(QStringLiteral("lfn")).toInt() != 0
                || e.notes.value(QStringLiteral("case")).toUInt(nullptr, 16) != 0x18 || !(e.intact || !e.deleted))
                continue;
            QString name = e.path.section(QLatin1Char('/'), -1);
            if (name.toUtf8() != name.toLatin1())
                continue;   // short names are read in the ANSI code page, mtools wrote another
            if (e.deleted)
                name[0] = QLatin1Char('_');
            SCOPED_TRACE(qPrintable(e.path));
            const FileRecord *record = nullptr;
            for (const FileRecord &f : FileRecordList)
                if (f.Id() == e.id && f.size == e.size && (f.deleted == 'y') == e.deleted)
                    record = &f;
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->name.Text(), name);
            const ExtractResult r = ExtractFoundFile(TempPath(QStringLiteral("case")), *record);
            EXPECT_EQ(QFileInfo(r.path).fileName(), name);
            EXPECT_EQ(FileSha256(r.path), e.sha256.toLatin1());
            ++checked;
        }
        EXPECT_GE(checked, 5);
    }
}

TEST_F(FatSaverTest, SizesAroundTheClusterAndEmptyFiles)
{
    // 2048-byte clusters: one read per file; the last piece cut to the size.
    const QString dest = TempPath(QStringLiteral("sizes"));
    const TargetFolder folder = TargetFolder::OpenDestination(dest);
    ScopedTimeZone zone("UTC0");
    int checked = 0;
    for (const ManifestEntry &e : manifest_.entries) {
        if (e.folder || e.deleted || !e.path.startsWith("/Media/size-"))
            continue;
        ExtractOptions bare;
        const ExtractResult r = SaveFatFile(folder, e.path.section('/', -1), uint32_t(e.size), e.id, 0, 0, bare);
        EXPECT_EQ(FileSha256(r.path), e.sha256.toLatin1()) << qPrintable(e.path);
        ++checked;
    }
    EXPECT_GE(checked, 8);
    const ExtractResult empty =
        SaveFatFile(folder, QStringLiteral("empty.txt"), 0, 0, DosClock(11, 12, 12), Dos(2021, 3, 10), ExtractOptions{});
    EXPECT_TRUE(empty.created);
    EXPECT_EQ(QFileInfo(empty.path).size(), 0);
    EXPECT_EQ(FileModified(empty.path)->tv_sec, Utc(2021, 3, 10, 11, 12, 12));
    // Data that starts at no cluster: no target.
    const ExtractResult none =
        SaveFatFile(folder, QStringLiteral("nowhere.txt"), 100, 0, 0, 0, ExtractOptions{});
    EXPECT_TRUE(none.failed);
    EXPECT_FALSE(QFile::exists(none.path));
}

// ---- compressed NTFS files ----

// A compression unit that cannot be decompressed: the file counts as unreadable and the unit
// reads as zeros, never as its compressed bytes; the other units come out whole. The extraction
// service decompresses too.
TEST_F(SavingVolumeTest, AnUndecompressableUnitMakesTheFileUnreadable)
{
    NV_REQUIRE_FIXTURE("ntfs-extents.img");
    const QString image = TempPath(QStringLiteral("ntfs-extents.img"));
    ASSERT_TRUE(QFile::copy(FixturePath(QStringLiteral("ntfs-extents.img")), image));
    ASSERT_TRUE(QFile::setPermissions(image, QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_TRUE(ReadManifest(FixturePath(QStringLiteral("ntfs-extents.img")), manifest_));
    const ManifestEntry *text = nullptr;
    for (const ManifestEntry &e : manifest_.entries)
        if (e.path == QLatin1String("/Compressed/text.txt"))
            text = &e;
    ASSERT_NE(text, nullptr);
    ASSERT_TRUE(UseVolumeImage(image, QStringLiteral("NTFS")));
    ASSERT_TRUE(RunDeletedScan());
    const FileRecord *record = nullptr;
    for (const FileRecord &f : FileRecordList)
        if (f.Id() == text->id)
            record = &f;
    ASSERT_NE(record, nullptr);
    ScopedTimeZone zone("UTC0");
    const QString folder = TempPath(QStringLiteral("compressed"));
    const ExtractResult whole = ExtractFoundFile(folder, *record);
    EXPECT_FALSE(whole.unreadable || whole.failed);
    EXPECT_EQ(FileSha256(whole.path), text->sha256.toLatin1());
    const QByteArray expected = ReadFileBytes(whole.path);

    // The first unit's first chunk: a compressed chunk whose first token reaches before it.
    const uint64_t firstCluster = text->extent.section(QLatin1Char('+'), 0, 0).toULongLong();
    QFile f(image);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.seek(qint64(firstCluster * 4096)));
    const char damaged[] = {char(0xFF), char(0xBF), char(0xFF), char(0xFF), char(0xFF)};
    ASSERT_EQ(f.write(damaged, sizeof damaged), qint64(sizeof damaged));
    f.close();
    ASSERT_TRUE(UseVolumeImage(image, QStringLiteral("NTFS")));
    DropSectorCache();
    const ExtractResult broken = ExtractFoundFile(folder + QStringLiteral("/broken"), *record);
    EXPECT_TRUE(broken.unreadable);
    const QByteArray got = ReadFileBytes(broken.path);
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_EQ(got.left(65536), QByteArray(65536, '\0'));
    EXPECT_EQ(got.mid(65536), expected.mid(65536));
}

// ---- NTFS records made by hand ----

class NtfsSaverTest : public StateTest {
protected:
    static constexpr uint64_t kRecordSector = 100;
    void SetUp() override
    {
        StateTest::SetUp();
        image_ = TempPath(QStringLiteral("ntfs.img"));
        QFile f(image_);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(4 << 20));
        f.close();
        NtfsVolume v;
        v.image = image_;
        v.last = (4 << 20) / 512;
        UseNtfsVolume(v);
        folder_ = TargetFolder::OpenDestination(TempPath(QStringLiteral("out")));
    }
    void Write(uint64_t sector, const Bytes &bytes)
    {
        QFile f(image_);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(qint64(sector * 512)));
        ASSERT_EQ(f.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size())), qint64(bytes.size()));
        f.close();
        DropSectorCache();
    }
    static Bytes Pattern(size_t size, uint8_t seed)
    {
        Bytes b(size);
        for (size_t i = 0; i < size; ++i)
            b[i] = uint8_t(seed + i * 7 + (i >> 9));
        return b;
    }
    ExtractResult Save(const QString &name, uint64_t size, const RecordTime &t = RecordTime{})
    {
        return SaveNtfsFile(folder_, name, size, kRecordSector, t, ExtractOptions{});
    }
    QString image_;
    TargetFolder folder_;
};

TEST_F(NtfsSaverTest, ResidentDataWithinTheAttributeOnly)
{
    const Bytes value = Pattern(700, 3);
    RecordBuilder rec;
    rec.StandardInfo(1, 2, 3);
    ASSERT_EQ(rec.Cursor(), 0x98u);
    rec.Resident(kNtfsAttrData, value);
    Write(kRecordSector, rec.FinishProtected());
    ExtractResult r = Save(QStringLiteral("resident.bin"), 700);
    EXPECT_TRUE(r.created);
    EXPECT_EQ(ReadFileBytes(r.path), QByteArray(reinterpret_cast<const char *>(value.data()), 700));
    // A recorded size beyond the value: the value, and no more.
    r = Save(QStringLiteral("short.bin"), 800);
    EXPECT_EQ(r.written, 700u);
    EXPECT_EQ(QFileInfo(r.path).size(), 700);

    // The attribute at 0x150 reaches past the 1,024-byte record: nothing is written.
    RecordBuilder wide(2048);
    wide.StandardInfo(1, 2, 3);
    wide.Resident(0x40, Bytes(0x150 - wide.Cursor() - 0x18));
    ASSERT_EQ(wide.Cursor(), 0x150u);
    wide.Resident(kNtfsAttrData, value);
    Bytes b = wide.Finish();
    b.resize(1024);
    Put32(b, 0x1C, 1024);
    Put16(b, 0x06, 3);
    Write(kRecordSector, b);
    r = Save(QStringLiteral("past.bin"), 700);
    EXPECT_FALSE(r.created);
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(QFile::exists(r.path));

    // Not a FILE record: no target.
    Write(kRecordSector, Bytes(1024, 0));
    r = Save(QStringLiteral("none.bin"), 10);
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(QFile::exists(r.path));
    // Size 0: an empty target with the record's time, whatever the record holds.
    const uint64_t ticks = (uint64_t(Utc(2020, 5, 9, 11, 11, 13)) + 11644473600ull) * 10000000ull;
    r = Save(QStringLiteral("empty.dat"), 0, RecordTime{uint32_t(ticks), uint32_t(ticks >> 32)});
    EXPECT_TRUE(r.created);
    EXPECT_EQ(QFileInfo(r.path).size(), 0);
    EXPECT_EQ(FileModified(r.path)->tv_sec, Utc(2020, 5, 9, 11, 11, 13));
}

// A resident value that does not fit its attribute and record is damaged: the file is unreadable,
// never an empty file, whatever size the listing gave.
TEST_F(NtfsSaverTest, AResidentValuePastItsRecordIsUnreadable)
{
    struct Case {
        const char *what;
        uint16_t valueOffset;
        uint32_t valueLength;
    } cases[] = {
        {"a value past the record", 0x3F0, 0x100},
        {"a value of 2^32-1 bytes", 0x18, 0xFFFFFFFFu},
        {"a value past its attribute", 0x18, 0x200},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RecordBuilder rec;
        rec.StandardInfo(1, 2, 3);
        const uint32_t at = rec.Resident(kNtfsAttrData, Pattern(40, 1));
        Put16(rec.Raw(), at + 0x14, c.valueOffset);
        Put32(rec.Raw(), at + 0x10, c.valueLength);
        Write(kRecordSector, rec.FinishProtected());
        for (const uint64_t size : {uint64_t(0), uint64_t(40)}) {
            const ExtractResult r = Save(QStringLiteral("damaged%1.bin").arg(size), size);
            EXPECT_FALSE(r.created) << size;
            EXPECT_TRUE(r.unreadable || r.failed) << size;
            EXPECT_FALSE(QFile::exists(r.path)) << size;
        }
    }
}

// A file whose $DATA lies wholly in an extension record, none in its base record (what is left of
// a file that once filled the volume and was truncated): the runs come from the record its
// attribute list names, while that record still belongs to the file.
TEST_F(NtfsSaverTest, DataOnlyInAnExtensionRecord)
{
    MftRunList = NtfsRunList();   // records 64 and 65 at kRecordSector and the two sectors after it
    ASSERT_EQ(AppendRun(MftRunList, 0, 2 * 64, true), 1);
    ASSERT_EQ(AppendRun(MftRunList, kRecordSector, 4, false), 1);
    const Bytes data = Pattern(3 * 4096, 5);
    Write(30 * 8, data);
    Bytes list;
    for (const Bytes &e : {AttributeListEntry(kNtfsAttrStandardInformation, 64), AttributeListEntry(kNtfsAttrData, 65)})
        list.insert(list.end(), e.begin(), e.end());
    RecordBuilder base(1024, 1, 64);
    base.StandardInfo(1, 2, 3);
    base.Resident(kNtfsAttrAttributeList, list);
    Write(kRecordSector, base.FinishProtected());
    struct Case {
        const char *what;
        uint16_t sequence;   // of the base reference; the base's own is 1
        uint32_t baseRecord;
        bool saved;
    } cases[] = {
        {"its extension record", 1, 64, true},
        {"a reference without sequence", 0, 64, true},
        {"an extension record of another file", 1, 70, false},
        {"an extension record reused since", 2, 64, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RecordBuilder ext(1024, 1, 65);
        ext.NonResident(kNtfsAttrData, Bytes{0x11, 0x03, 30, 0x00}, 0, 2, 10000);
        Bytes extension = ext.Finish();
        Put64(extension, 0x20, c.baseRecord | (uint64_t(c.sequence) << 48));
        Protect(extension, 0x30, 2, 7);
        Write(kRecordSector + 2, extension);
        const ExtractResult r = Save(QStringLiteral("truncated.bin"), 10000);
        EXPECT_EQ(r.failed, !c.saved);
        if (c.saved) {
            EXPECT_EQ(ReadFileBytes(r.path), QByteArray(reinterpret_cast<const char *>(data.data()), 10000));
        }
    }
}

TEST_F(NtfsSaverTest, RunsWithHolesAndSizesWithinTheRuns)
{
    // Clusters of 8 sectors. One run of 4 clusters at cluster 20 for a 10,000-byte file.
    const Bytes data = Pattern(4 * 4096, 9);
    Write(20 * 8, data);
    {
        RecordBuilder rec;
        rec.StandardInfo(1, 2, 3);
        rec.NonResident(kNtfsAttrData, Bytes{0x11, 0x04, 20, 0x00}, 0, 3, 10000);
        Write(kRecordSector, rec.FinishProtected());
    }
    ExtractResult r = Save(QStringLiteral("run.bin"), 10000);
    EXPECT_EQ(ReadFileBytes(r.path), QByteArray(reinterpret_cast<const char *>(data.data()), 10000));

    // A hole of 2 clusters, then 1 cluster at 20, then a hole at the end.
    {
        RecordBuilder rec;
        rec.StandardInfo(1, 2, 3);
        rec.NonResident(kNtfsAttrData, Bytes{0x01, 0x02, 0x11, 0x01, 20, 0x01, 0x03, 0x00}, 0, 5, 6 * 4096 - 100);
        Write(kRecordSector, rec.FinishProtected());
    }
    r = Save(QStringLiteral("sparse.bin"), 6 * 4096 - 100);
    const QByteArray bytes = ReadFileBytes(r.path);
    ASSERT_EQ(bytes.size(), 6 * 4096 - 100);
    EXPECT_EQ(bytes.left(8192), QByteArray(8192, '\0'));
    EXPECT_EQ(bytes.mid(8192, 4096), QByteArray(reinterpret_cast<const char *>(data.data()), 4096));
    EXPECT_EQ(bytes.mid(3 * 4096), QByteArray(3 * 4096 - 100, '\0'));
    EXPECT_FALSE(r.unreadable);

    // A file larger than its runs: the runs, and the file stays shorter.
    r = Save(QStringLiteral("long.bin"), 10 * 4096);
    EXPECT_EQ(r.written, uint64_t(6 * 4096));
    EXPECT_EQ(QFileInfo(r.path).size(), 6 * 4096);

    // No runs: no target.
    {
        RecordBuilder rec;
        rec.StandardInfo(1, 2, 3);
        Write(kRecordSector, rec.FinishProtected());
    }
    r = Save(QStringLiteral("noruns.bin"), 100);
    EXPECT_TRUE(r.failed);
    EXPECT_FALSE(QFile::exists(r.path));
}

// A hole is passed over in one step, however long: a crafted hole of 2^48 sectors takes no more
// steps than one of a cluster.
TEST_F(NtfsSaverTest, ALongHoleIsOneStep)
{
    const Bytes data = Pattern(4096, 13);
    Write(20 * 8, data);
    // 1 cluster at 20, a hole of 2^18 clusters (1 GiB, 1,024 pieces of a copy), 1 cluster at 20 again.
    const uint64_t clusters = 2 + (uint64_t(1) << 18);
    RecordBuilder rec;
    rec.StandardInfo(1, 2, 3);
    rec.NonResident(kNtfsAttrData, Bytes{0x11, 0x01, 20, 0x03, 0x00, 0x00, 0x04, 0x11, 0x01, 0x00, 0x00}, 0, clusters - 1,
                    clusters * 4096);
    Write(kRecordSector, rec.FinishProtected());
    ExtractOptions options;
    int steps = 0;
    options.progress = [&](int) { ++steps; };
    const ExtractResult r = SaveNtfsFile(folder_, QStringLiteral("holey.bin"), clusters * 4096, kRecordSector,
                                         RecordTime{}, options);
    ASSERT_TRUE(r.created);
    EXPECT_FALSE(r.unreadable || r.failed);
    EXPECT_EQ(r.written, clusters * 4096);
    EXPECT_EQ(uint64_t(QFileInfo(r.path).size()), clusters * 4096);
    EXPECT_LE(steps, 3);
    QFile f(r.path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray first = f.read(4096);
    ASSERT_TRUE(f.seek(qint64(clusters - 1) * 4096));
    const QByteArray last = f.read(4096);
    const QByteArray expected(reinterpret_cast<const char *>(data.data()), 4096);
    EXPECT_EQ(first, expected);
    EXPECT_EQ(last, expected);
}

// The same for a compressed file: units that lie wholly in a hole are one hole of the target,
// not zeros written unit by unit.
TEST_F(NtfsSaverTest, ALongHoleOfACompressedFileIsOneStep)
{
    // Units of 16 clusters (64 KiB). A unit stored as it is at cluster 20, a hole of 1,024 units,
    // the same unit again, and a last unit cut short by the data size.
    const Bytes data = Pattern(16 * 4096, 17);
    Write(20 * 8, data);
    const uint64_t clusters = 16 + 16 * 1024 + 16 + 16;
    const uint64_t size = (clusters - 8) * 4096;
    RecordBuilder rec;
    rec.StandardInfo(1, 2, 3);
    const uint32_t at = rec.NonResident(kNtfsAttrData,
                                        Bytes{0x11, 0x10, 20, 0x02, 0x00, 0x40, 0x11, 0x10, 0x00, 0x01, 0x10, 0x00},
                                        0, clusters - 1, size);
    Put16(rec.Raw(), at + 0x0C, 0x0001);
    rec.Raw()[at + 0x22] = 4;
    Write(kRecordSector, rec.FinishProtected());
    ExtractOptions options;
    int steps = 0;
    options.progress = [&](int) { ++steps; };
    const ExtractResult r = SaveNtfsFile(folder_, QStringLiteral("packed.bin"), size, kRecordSector, RecordTime{}, options);
    ASSERT_TRUE(r.created);
    EXPECT_FALSE(r.unreadable || r.failed);
    EXPECT_EQ(r.written, size);
    EXPECT_EQ(uint64_t(QFileInfo(r.path).size()), size);
    EXPECT_LE(steps, 5);
    const QByteArray bytes = ReadFileBytes(r.path);
    const QByteArray unit(reinterpret_cast<const char *>(data.data()), int(data.size()));
    EXPECT_EQ(bytes.left(65536), unit);
    EXPECT_EQ(bytes.mid(65536, 1024 * 65536), QByteArray(1024 * 65536, '\0'));
    EXPECT_EQ(bytes.mid(1025 * 65536, 65536), unit);
    EXPECT_EQ(bytes.mid(1026 * 65536), QByteArray(8 * 4096, '\0'));
}

// Runs that no sound volume holds: nothing is written from sectors past the volume's end, and a
// file's runs together never give more than the volume has. The runs before such a run are
// saved, and the file counts as unreadable.
TEST_F(NtfsSaverTest, RunsPastTheVolumeOrLargerThanItAreNotWritten)
{
    // The volume: 4 MiB, 1,024 clusters. 4 clusters of data at cluster 20.
    const Bytes data = Pattern(4 * 4096, 11);
    Write(20 * 8, data);
    const uint64_t volumeBytes = 4 << 20;
    struct Case {
        const char *what;
        Bytes pairs;       // the first run is always the 4 clusters at 20
        uint64_t clusters;
    } cases[] = {
        // 16,384 clusters from cluster 900, then 2 clusters at 30.
        {"a run past the end", {0x11, 0x04, 20, 0x22, 0x00, 0x40, 0x70, 0x03, 0x21, 0x02, 0x9A, 0xFC, 0x00}, 4 + 0x4000 + 2},
        // 1,000 clusters at cluster 20, four times over.
        {"the same clusters again and again",
         {0x11, 0x04, 20, 0x12, 0xE8, 0x03, 0x00, 0x12, 0xE8, 0x03, 0x00, 0x12, 0xE8, 0x03, 0x00, 0x12, 0xE8, 0x03, 0x00, 0x00},
         4 + 4 * 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RecordBuilder rec;
        rec.StandardInfo(1, 2, 3);
        rec.NonResident(kNtfsAttrData, c.pairs, 0, c.clusters - 1, c.clusters * 4096);
        Write(kRecordSector, rec.FinishProtected());
        const ExtractResult r = Save(QStringLiteral("crafted.bin"), c.clusters * 4096);
        EXPECT_TRUE(r.created);
        EXPECT_TRUE(r.unreadable);
        EXPECT_LE(r.written, volumeBytes);
        EXPECT_LE(uint64_t(QFileInfo(r.path).size()), volumeBytes);
        EXPECT_EQ(ReadFileBytes(r.path).left(int(data.size())), QByteArray(reinterpret_cast<const char *>(data.data()), int(data.size())));
    }
}

}  // namespace
