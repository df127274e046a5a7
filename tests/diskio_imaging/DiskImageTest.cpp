/*
 * Tests the disk-imaging copy: the sector range [PartitionStartLba, PartitionLastLba) of physical
 * drive 0, mapped to a temporary file, is copied either into a set of numbered chunk files or onto
 * another mapped drive, from its sector 0. `UseSource` and `ToFiles` fill the shared source and
 * target state. `RunWorker` runs `DiskImageThreadProc` on a `WorkerThread` as the analysis page
 * does, and treats the page's single repaint as the sign that the run has finished. The fixture
 * collects every information message and answers copy-error questions from `copyAnswer`. The tests
 * cover chunk sizes and stale chunks, progress, unreadable and unwritable sectors, full or
 * uncreatable targets, stopping, links that must never be written through, device-map changes
 * during a run, target-disk checks, and round trips that scan and save from the new set.
 */
#include "diskio/DiskImage.h"
#include "support/RecorderPage.h"
#include "diskio/SectorReader.h"
#include "engine/Analysis.h"
#include "engine/DiskImageWorker.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "engine/fat/FatChain.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"
#include "saving/Destination.h"
#include "saving/SavingQuestions.h"
#include "support/ExtractTestSupport.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Drive 0 is always the source; drive 2 is the target disk in the tests that write to a disk. Both
// are mapped to temporary files or devices with `SetDeviceOverride`.
const char *kDrive0 = "\\\\.\\PhysicalDrive0";
const char *kDrive2 = "\\\\.\\PhysicalDrive2";

// The analysis page as the imaging worker sees it: the bar, the texts and the finish.
class ImagingPage : public RecorderPage {
public:
    // Called from the worker thread, so the target is recorded under the mutex before the question
    // is asked. The answer comes through `AskImageCopyError`, and the tests count those questions
    // with the `copyError` hook.
    bool ImageWriteFailed(const QString &target) override
    {
        {
            std::lock_guard lock(mutex);
            failedTargets << target;
        }
        return AskImageCopyError(target);
    }
    std::mutex mutex;
    QStringList failedTargets;
};

// A file of sectors each holding its own number and a mix of it.
QByteArray Pattern(uint64_t first, uint64_t n, int ss = 512)
{
    // Uses the same scheme as the other tests' sector patterns, for sector size `ss`: a mix of the
    // sector number and the byte index, with the first 8 bytes overwritten by the sector number,
    // so every sector in a set can be told apart.
    QByteArray all(int(n * uint64_t(ss)), 0);
    for (uint64_t s = 0; s < n; ++s) {
        char *p = all.data() + s * uint64_t(ss);
        for (int i = 0; i < ss; ++i)
            p[i] = char(((first + s) * 131 + uint64_t(i) * 7) & 0xff);
        const uint64_t lba = first + s;
        std::memcpy(p, &lba, sizeof lba);
    }
    return all;
}

// The bytes of a set's chunks in order.
QByteArray SetBytes(const QString &setPath, uint64_t *chunks = nullptr)
{
    QByteArray all;
    uint64_t k = 0;
    // Stops at the first chunk number with no file, so chunks after a gap are neither read nor
    // counted. This is how the tests tell that stale chunks past the new set's end no longer
    // belong to it.
    for (; QFile::exists(ImageChunkFile(setPath, k)); ++k)
        all += ReadFileBytes(ImageChunkFile(setPath, k));
    if (chunks)
        *chunks = k;
    return all;
}

class DiskImageTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        WizardModes.CreateImageMode = 1;
        WizardModes.SelectedRecoveryMode = 5;
        // Every end message of a run arrives here; the tests read the last one, or the only one.
        UiHooks().information = [this](const QString &text) { messages << text; };
        SavingQuestionHooks().copyError = [this](const QString &) {
            ++copyQuestions;
            return copyAnswer;
        };
    }
    // Physical drive 0 is the source file, its range [start, last).
    void UseSource(const QString &file, uint64_t start, uint64_t last, int ss = 512)
    {
        // Clears both image flags so that drive 0 is read as a device and not as a set from
        // `ImageFolder`. Dropping the sector cache keeps sectors of an earlier file under the same
        // drive name from being served.
        SetDeviceOverride(QString::fromLatin1(kDrive0), file);
        SourceSelection.IsImageSource = 0;
        SourceSelection.IsSplitImage = 0;
        SourceSelection.CurrentDiskIndex = 0;
        SourceSelection.SetDeviceEntry(0, kDrive0);
        SourceSelection.SectorSize = ss;
        SourceSelection.PartitionStartLba = start;
        SourceSelection.PartitionLastLba = last;
        DropSectorCache();
    }
    void ToFiles(const QString &setPath, bool split)
    {
        // Starts from a fresh target so that a disk number or node confirmed by an earlier case
        // does not carry over; kind 0 is the file target, and the disk tests set kind 1.
        ImageTarget = ImageTargetState();
        ImageTarget.ImageTargetKind = 0;
        ImageTarget.ImageTargetPath = setPath;
        ImageTarget.IsSplitImage = split ? 1 : 0;
    }
    // Runs the worker as the analysis page does and waits for its finish.
    void RunWorker(ImagingPage &page)
    {
        // The worker repaints the page once, when it finishes, so a count above the earlier value
        // marks the end. The run must report done, with no stop request and exactly one repaint.
        const int repaints = page.repaints;
        WorkerThread worker;
        worker.Start([&page] { DiskImageThreadProc(&page); });
        ASSERT_TRUE(WaitForWorkerHeard(worker, [&] { return page.repaints > repaints; }));
        EXPECT_EQ(page.ImageDone.load(), 1);
        EXPECT_EQ(page.StopRequested.load(), 0);
        EXPECT_EQ(page.repaints, 1);
    }
    QStringList messages;
    int copyQuestions = 0;
    int copyAnswer = -1;
};

// The sizes and names of the set: blocks, chunks, side file, stale chunks of older sets.
TEST_F(DiskImageTest, ChunksSideFileAndOlderSets)
{
    struct Case {
        const char *what;
        int ss;
        uint64_t start, last;
        bool split;
        uint64_t chunk;             // test chunk size, sectors
        int staleBefore;            // DiskImage0..N-1.dmg left by an earlier run
        std::vector<qint64> sizes;  // chunk sizes afterwards, bytes
        bool sideFile;
    } cases[] = {
        {"split, 512", 512, 0, 2500, true, 1000, 0, {512000, 512000, 256000}, false},
        {"split over an older longer set", 512, 0, 1500, true, 1000, 5, {512000, 256000, -1, 512000, 512000}, false},
        {"unsplit over an older set", 512, 0, 2500, false, 1000, 4, {1280000, -1, -1, -1}, false},
        {"range from 7000, unsplit", 512, 7000, 8000, false, 0, 0, {512000}, false},
        {"4096-byte sectors", 4096, 100, 430, true, 200, 0, {819200, 532480}, true},
    };
    // Worked sizes: 2500 sectors with chunks of 1000 give 512000, 512000 and 256000 bytes. 1500
    // sectors over five stale chunks fill chunk 0 and half of chunk 1, remove chunk 2, and leave
    // stale chunks 3 and 4, which `SetBytes` never reaches. 330 sectors of 4096 bytes with chunks
    // of 200 give 819200 and 532480.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = TempPath(QString::fromLatin1(c.what).replace(' ', '_').replace(',', '_'));
        QDir().mkpath(folder);
        const QString source = folder + "/source.img";
        ASSERT_TRUE(WriteFileBytes(source, Pattern(0, c.last, c.ss)));
        UseSource(source, c.start, c.last, c.ss);
        SetImageChunkSectorsForTesting(c.chunk);
        const QString setPath = folder + "/set/DiskImage.dmg";
        QDir().mkpath(folder + "/set");
        for (int k = 0; k < c.staleBefore; ++k)
            ASSERT_TRUE(WriteFileBytes(ImageChunkFile(setPath, k), QByteArray(512000, 'x')));
        // The side file is written in advance with other bytes; the 512-byte cases must remove it,
        // and the 4096-byte case must rewrite it.
        ASSERT_TRUE(WriteFileBytes(folder + "/set/bps.dmg", QByteArray("\x00\x04\x00\x00", 4)));
        ToFiles(setPath, c.split);
        ImagingPage page;
        RunWorker(page);
        ASSERT_EQ(messages.value(messages.size() - 1), QStringLiteral("Disk Image created successfully."));
        for (size_t k = 0; k < c.sizes.size(); ++k)
            EXPECT_EQ(QFileInfo(ImageChunkFile(setPath, k)).exists() ? QFileInfo(ImageChunkFile(setPath, k)).size() : -1,
                      c.sizes[k])
                << "chunk " << k;
        // Nothing is found past the listed chunks, so the run leaves no extra chunk number.
        EXPECT_FALSE(QFile::exists(ImageChunkFile(setPath, c.sizes.size())));
        // The set holds the range and nothing else.
        uint64_t written = 0;
        const QByteArray set = SetBytes(setPath, &written);
        // `SetBytes` reads only up to the first gap, so this checks that the readable set is
        // exactly the source range, with stale data after it unreachable.
        EXPECT_TRUE(set == Pattern(c.start, c.last - c.start, c.ss));
        EXPECT_EQ(QFile::exists(folder + "/set/bps.dmg"), c.sideFile);
        if (c.sideFile)
            EXPECT_EQ(ReadFileBytes(folder + "/set/bps.dmg"), QByteArray("\x00\x10\x00\x00", 4));
        ASSERT_FALSE(page.bars.empty());
        EXPECT_EQ(page.bars.back(), 100);
    }
}

// Blocks of 400 sectors (50 of 4,096 bytes); the progress counts from the range's start.
TEST_F(DiskImageTest, BlocksAndProgressFromTheRangeStart)
{
    struct Report {
        uint64_t written, sector;
        int bar;
    };
    struct Case {
        int ss;
        uint64_t start, last;
        std::vector<Report> reports;
    } cases[] = {
        {512, 7000, 8000, {{0, 7000, 40}, {400, 7400, 80}, {800, 7800, 100}}},
        {4096, 10, 120, {{0, 10, 45}, {50, 60, 90}, {100, 110, 100}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ss);
        const QString source = TempPath(QStringLiteral("source%1.img").arg(c.ss));
        ASSERT_TRUE(WriteFileBytes(source, Pattern(0, c.last, c.ss)));
        UseSource(source, c.start, c.last, c.ss);
        ToFiles(TempPath(QStringLiteral("set%1/DiskImage.dmg").arg(c.ss)), false);
        QDir().mkpath(TempPath(QStringLiteral("set%1").arg(c.ss)));
        std::vector<Report> seen;
        DiskImageHooks hooks;
        hooks.progress = [&](uint64_t written, uint64_t sector, const QString &name) {
            EXPECT_EQ(name, ImageChunkFile(ImageTarget.ImageTargetPath, 0));
            seen.push_back({written, sector, -1});
        };
        hooks.progressBar = [&](int percent) { seen.back().bar = percent; };
        // Calls the copy directly on this thread with its own hooks, without the worker or the
        // page.
        const DiskImageResult r = CopyDiskImage(hooks);
        EXPECT_EQ(r.end, DiskImageEnd::Completed);
        EXPECT_EQ(r.copied, c.last - c.start);
        ASSERT_EQ(seen.size(), c.reports.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].written, c.reports[i].written) << i;
            EXPECT_EQ(seen[i].sector, c.reports[i].sector) << i;
            EXPECT_EQ(seen[i].bar, c.reports[i].bar) << i;
        }
    }
}

// Sector numbers past 2^32: the copy reads the range where it is.
TEST_F(DiskImageTest, RangesPast32BitSectorNumbers)
{
    // Starts past 2^32: a sector number cut to 32 bits would read sector 10, which holds zeros in
    // this file, not the pattern.
    const uint64_t start = (uint64_t(1) << 32) + 10;
    const QString source = TempPath("huge.img");
    {
        QFile f(source);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Sizes the file to the end of the range; only the last 600 sectors are written with the
        // pattern.
        ASSERT_TRUE(f.resize(qint64((start + 600) * 512)));
        ASSERT_TRUE(f.seek(qint64(start * 512)));
        ASSERT_EQ(f.write(Pattern(start, 600)), 600 * 512);
    }
    UseSource(source, start, start + 600);
    ToFiles(TempPath("DiskImage.dmg"), false);
    ImagingPage page;
    RunWorker(page);
    EXPECT_EQ(messages.value(0), QStringLiteral("Disk Image created successfully."));
    EXPECT_TRUE(ReadFileBytes(TempPath("DiskImage0.dmg")) == Pattern(start, 600));
}

// Unreadable sectors are zeros in the set and counted in the end message.
TEST_F(DiskImageTest, UnreadableSectorsAreZerosAndCounted)
{
    const QString source = TempPath("source.img");
    ASSERT_TRUE(WriteFileBytes(source, Pattern(0, 1000)));
    UseSource(source, 0, 1000);
    const std::vector<uint64_t> bad = {3, 450, 451, 999};
    // A read of the source fails when it overlaps any of the four bad sectors; writes and other
    // files are never affected.
    SetSectorIoFaultForTesting([source, bad](const QString &p, uint64_t off, size_t len, bool write) {
        if (write || p != source)
            return false;
        for (uint64_t s : bad)
            if (off < (s + 1) * 512 && s * 512 < off + len)
                return true;
        return false;
    });
    struct Case {
        int answer;          // bad-sector answer
        uint64_t unread;
    } cases[] = {{2, 4}, {3, 120}};   // Retry All: the four sectors; Skip All: their 40-sector runs
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        messages.clear();
        BadSectorChoice = c.answer;
        ToFiles(TempPath(QStringLiteral("set%1/DiskImage.dmg").arg(c.answer)), false);
        QDir().mkpath(TempPath(QStringLiteral("set%1").arg(c.answer)));
        ImagingPage page;
        RunWorker(page);
        const QByteArray set = ReadFileBytes(ImageChunkFile(ImageTarget.ImageTargetPath, 0));
        ASSERT_EQ(set.size(), 1000 * 512);
        const QByteArray good = Pattern(0, 1000);
        const QByteArray zero(512, 0);
        for (uint64_t s = 0; s < 1000; ++s) {
            const bool isBad = std::find(bad.begin(), bad.end(), s) != bad.end();
            const QByteArray got = set.mid(int(s * 512), 512);
            // Under Skip All, a sector that is not bad may still have been zeroed with its run, so
            // either its pattern or zeros is accepted.
            if (isBad)
                ASSERT_EQ(got, zero) << s;
            else if (c.answer == 2)
                ASSERT_EQ(got, good.mid(int(s * 512), 512)) << s;
            else
                ASSERT_TRUE(got == good.mid(int(s * 512), 512) || got == zero) << s;
        }
        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(messages[0], QStringLiteral("Disk Image created successfully.\n\n%1 sectors could not be read and "
                                              "were written as zeros.")
                                   .arg(c.unread));
    }
}

// A block that cannot be written asks the copy-error question: Skip, Skip All and Abort.
TEST_F(DiskImageTest, WriteFailuresFollowTheCopyErrorAnswers)
{
    const QString source = TempPath("source.img");
    ASSERT_TRUE(WriteFileBytes(source, Pattern(0, 2000)));
    UseSource(source, 0, 2000);
    // Blocks 1 and 3 (sectors 400-799 and 1200-1599) cannot be written.
    SetImageWriteFaultForTesting([](const QString &, uint64_t off, size_t) {
        // Blocks are 400 sectors long, so these byte offsets are the starts of blocks 1 and 3 of
        // chunk 0; the hook returns the errno the write fails with.
        return off == 400 * 512 || off == 1200 * 512 ? EIO : 0;
    });
    struct Case {
        const char *what;
        int answer;
        int questions;
        const char *message;
        uint64_t walked;
    } cases[] = {
        {"skip", CopyErrorSkip, 2,
         "Disk Image created with errors.\n\n800 sectors could not be written to the target.", 2000},
        {"skip all", CopyErrorSkipAll, 1,
         "Disk Image created with errors.\n\n800 sectors could not be written to the target.", 2000},
        {"abort", CopyErrorAbort, 1, "Disk Image creation aborted.", 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears stored copy-error answers, so that Skip All or Abort from the previous case does
        // not suppress this case's questions.
        CopyErrorChoice.Clear();
        messages.clear();
        copyQuestions = 0;
        copyAnswer = c.answer;
        const QString folder = TempPath(QString::fromLatin1(c.what).replace(' ', '_'));
        QDir().mkpath(folder);
        ToFiles(folder + "/DiskImage.dmg", false);
        ImagingPage page;
        RunWorker(page);
        EXPECT_EQ(copyQuestions, c.questions);
        EXPECT_EQ(page.failedTargets.value(0), folder + "/DiskImage0.dmg");
        ASSERT_EQ(messages.size(), 1);
        EXPECT_EQ(messages[0], QString::fromLatin1(c.message));
        const QByteArray set = ReadFileBytes(folder + "/DiskImage0.dmg");
        // Block 0 is always written. In the skip cases, blocks 2 and 4 follow at their own
        // offsets; the failed blocks' contents are not checked.
        EXPECT_TRUE(set.left(400 * 512) == Pattern(0, 400));
        if (c.answer != CopyErrorAbort) {
            EXPECT_TRUE(set.mid(800 * 512, 400 * 512) == Pattern(800, 400));
            EXPECT_TRUE(set.mid(1600 * 512) == Pattern(1600, 400));
        } else {
            // Abort stops after the first failed block, so the chunk holds only block 0's 400
            // sectors.
            EXPECT_EQ(set.size(), 400 * 512);
            // Abort clears the three answers for the next run.
            EXPECT_EQ(CopyErrorChoice.Abort.load(), 0);
            EXPECT_EQ(CopyErrorChoice.SkipAll.load(), 0);
        }
    }
}

// A full target ends the run with its message and the done flag: a small tmpfs where this
// machine lets the test mount one, else a write that fails with ENOSPC.
TEST_F(DiskImageTest, FullTargetEndsWithItsMessage)
{
    const QString source = TempPath("source.img");
    ASSERT_TRUE(WriteFileBytes(source, Pattern(0, 8192)));   // 4 MiB
    UseSource(source, 0, 8192);
    const QString mountPoint = TempPath("small");
    QDir().mkpath(mountPoint);
    // Mounting a tmpfs needs privileges. When it fails, the write fault hook returns `ENOSPC` from
    // sector 1000 on instead. Either way, 8192 sectors are 4 MiB, which the message gives as the
    // total.
    const bool mounted = ::mount("tmpfs", QFile::encodeName(mountPoint).constData(), "tmpfs", 0, "size=1m") == 0;
    if (!mounted)
        SetImageWriteFaultForTesting([](const QString &, uint64_t off, size_t) { return off >= 1000 * 512 ? ENOSPC : 0; });
    // Split into chunks of 1024 sectors, so the target fills up partway through the run.
    SetImageChunkSectorsForTesting(1024);
    ToFiles(mountPoint + "/DiskImage.dmg", true);
    ImagingPage page;
    RunWorker(page);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith(QStringLiteral("Disk Image creation aborted.\n\nThe target is full: \"")))
        << qPrintable(messages[0]);
    EXPECT_TRUE(messages[0].contains(QStringLiteral(" of 4.0 MB."))) << qPrintable(messages[0]);
    EXPECT_FALSE(messages[0].contains(QStringLiteral("successfully")));
    // Detached, so that a file still open does not keep the unmount from happening.
    if (mounted)
        ::umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
}

// A chunk that cannot be created ends the run with a message and the done flag.
TEST_F(DiskImageTest, ChunkThatCannotBeCreatedEndsTheRun)
{
    const QString source = TempPath("source.img");
    ASSERT_TRUE(WriteFileBytes(source, Pattern(0, 3000)));
    UseSource(source, 0, 3000);
    SetImageChunkSectorsForTesting(100);
    const QString folder = TempPath("set");
    QDir().mkpath(folder);
    // The longest name a chunk of one digit can have: chunk 10's name is one too long.
    const QString base = folder + QLatin1Char('/') + QString(255 - 5, QLatin1Char('D'));
    ToFiles(base + ".dmg", true);
    ImagingPage page;
    RunWorker(page);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith(
        QStringLiteral("Disk Image creation aborted.\n\nThe file \"%1\" cannot be created: ").arg(base + "10.dmg")))
        << qPrintable(messages[0]);
    for (int k = 0; k < 10; ++k)
        EXPECT_TRUE(ReadFileBytes(base + QString::number(k) + ".dmg") == Pattern(uint64_t(k) * 100, 100)) << k;

    // A folder where chunk 1 goes is found before anything is written, and left as it is.
    messages.clear();
    SetImageChunkSectorsForTesting(1000);
    // A folder takes chunk 1's name; with chunks of 1000 for 3000 sectors the set needs chunks 0
    // to 2, and the check of every name comes before chunk 0 is written.
    QDir().mkpath(folder + "/DiskImage1.dmg");
    ToFiles(folder + "/DiskImage.dmg", true);
    ImagingPage page2;
    RunWorker(page2);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].startsWith(
        QStringLiteral("Disk Image creation aborted.\n\n\"%1/DiskImage1.dmg\" is not a regular file").arg(folder)))
        << qPrintable(messages[0]);
    EXPECT_FALSE(QFile::exists(folder + "/DiskImage0.dmg"));
    EXPECT_TRUE(QFileInfo(folder + "/DiskImage1.dmg").isDir());
}

// Stop during the copy: the chunks so far stay, the message says aborted.
TEST_F(DiskImageTest, StopEndsAfterTheCurrentBlock)
{
    const QString source = TempPath("source.img");
    ASSERT_TRUE(WriteFileBytes(source, Pattern(0, 4000)));
    UseSource(source, 0, 4000);
    ImagingPage page;
    // The write hook marks the third block (sector 800). That block is still written, so the run
    // ends with 1200 sectors.
    SetImageWriteFaultForTesting([&page](const QString &, uint64_t off, size_t) {
        if (off == 800 * 512)
            page.StopRequested = 1;
        return 0;
    });
    ToFiles(TempPath("DiskImage.dmg"), false);
    RunWorker(page);
    EXPECT_EQ(messages.value(0), QStringLiteral("Disk Image creation aborted."));
    EXPECT_TRUE(ReadFileBytes(TempPath("DiskImage0.dmg")) == Pattern(0, 1200));
}

// Onto another disk: written from its sector 0; the tail of a request retried sector by sector.
TEST_F(DiskImageTest, DiskTargetFromSectorZero)
{
    const QString source = TempPath("source.img");
    ASSERT_TRUE(WriteFileBytes(source, Pattern(0, 3000)));
    // The range 1000..2990 is 1990 sectors. They land at target sectors 0 to 1989, and the
    // target's remaining 2010 sectors keep their 0xEE bytes.
    UseSource(source, 1000, 2990);
    const QString target = TempPath("disk2.img");
    ASSERT_TRUE(WriteFileBytes(target, QByteArray(4000 * 512, char(0xEE))));
    SetDeviceOverride(QString::fromLatin1(kDrive2), target);
    ImageTarget.ImageTargetKind = 1;
    ImageTarget.ImageTargetDisk = 2;
    ImageTarget.ImageTargetText = QStringLiteral("Disk2 - Test disk");
    ImagingPage page;
    RunWorker(page);
    EXPECT_EQ(messages.value(0), QStringLiteral("Disk Image created successfully."));
    const QByteArray now = ReadFileBytes(target);
    EXPECT_TRUE(now.left(1990 * 512) == Pattern(1000, 1990));
    EXPECT_EQ(now.mid(1990 * 512), QByteArray(2010 * 512, char(0xEE)));

    // A disk that cannot be opened ends at once.
    messages.clear();
    // The mapped file does not exist; the run must end without the open creating it.
    SetDeviceOverride(QString::fromLatin1(kDrive2), TempPath("absent.img"));
    ImagingPage page2;
    RunWorker(page2);
    EXPECT_TRUE(messages.value(0).startsWith(
        QStringLiteral("Disk Image creation aborted.\n\nThe target disk Disk2 - Test disk cannot be opened")));
    EXPECT_FALSE(QFile::exists(TempPath("absent.img")));
}

// Hashes a whole file, to show that files which must not be written are unchanged.
QByteArray Sha256(const QString &path)
{
    return QCryptographicHash::hash(ReadFileBytes(path), QCryptographicHash::Sha256);
}

// A link named as a chunk or as the side file is never written through, whether it points at
// the source or at another file; a hard link to the source is found by its descriptor.
TEST_F(DiskImageTest, LinksAndSourceFilesAreNeverWritten)
{
    // `toSource` points the link at the source file, otherwise at an unrelated file; `message` is
    // what follows the link's quoted path in the end message.
    struct Case {
        const char *what;
        const char *name;   // in the target folder
        bool toSource;      // else an outside file
        bool hard;          // a hard link, else a symbolic one
        int ss;
        bool split;
        const char *message;
    } cases[] = {
        {"chunk 0 to the source", "DiskImage0.dmg", true, false, 512, false, "is not a regular file"},
        {"chunk 0 to a file", "DiskImage0.dmg", false, false, 512, false, "is not a regular file"},
        {"chunk 1 to the source", "DiskImage1.dmg", true, false, 512, true, "is not a regular file"},
        {"chunk 1 to a file", "DiskImage1.dmg", false, false, 512, true, "is not a regular file"},
        {"side file to the source", "bps.dmg", true, false, 4096, false, "is not a regular file"},
        {"side file to a file", "bps.dmg", false, false, 512, false, "is not a regular file"},
        {"hard link chunk 0", "DiskImage0.dmg", true, true, 512, false, "is, or holds, the source"},
        {"hard link side file", "bps.dmg", true, true, 4096, false, "is, or holds, the source"},
        {"hard link chunk 0 to a file", "DiskImage0.dmg", false, true, 512, false, "is not a regular file"},
        {"hard link chunk 1 to a file", "DiskImage1.dmg", false, true, 512, true, "is not a regular file"},
        {"hard link side file to a file", "bps.dmg", false, true, 4096, false, "is not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString folder = TempPath(QString::fromLatin1(c.what).replace(' ', '_'));
        QDir().mkpath(folder + "/set");
        const QString source = folder + "/source.img";
        const QString outside = folder + "/outside.bin";
        ASSERT_TRUE(WriteFileBytes(source, Pattern(0, 2000, c.ss)));
        ASSERT_TRUE(WriteFileBytes(outside, Pattern(5000, 300)));
        UseSource(source, 0, 2000, c.ss);
        // Chunks of 1000 sectors at 512 bytes and 500 at 4096, so the split cases have a chunk 1
        // whose name the link can take.
        SetImageChunkSectorsForTesting(c.ss == 512 ? 1000 : 500);
        const QString target = c.toSource ? source : outside;
        const QByteArray before = Sha256(target);
        const QString link = folder + "/set/" + QString::fromLatin1(c.name);
        if (c.hard)
            ASSERT_EQ(::link(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
        else
            ASSERT_TRUE(QFile::link(target, link));
        // The page's own check before the run misses a symbolic link: the run itself refuses it.
        ToFiles(folder + "/set/DiskImage.dmg", c.split);
        messages.clear();
        ImagingPage page;
        RunWorker(page);
        ASSERT_EQ(messages.size(), 1);
        EXPECT_TRUE(messages[0].startsWith(QStringLiteral("Disk Image creation aborted.\n\n\"%1\" %2")
                                               .arg(link, QString::fromLatin1(c.message))))
            << qPrintable(messages[0]);
        // The file behind the link, whether source or outside file, keeps its bytes.
        EXPECT_EQ(Sha256(target), before);
        // The link itself is left as it was: a symbolic link stays a symbolic link.
        EXPECT_EQ(QFileInfo(link).isSymLink(), !c.hard);
        // When the refused name is not chunk 0, chunk 0 must not exist either, so the refusal
        // comes before any chunk is written.
        EXPECT_FALSE(QFile::exists(folder + "/set/DiskImage0.dmg") && QString::fromLatin1(c.name) != "DiskImage0.dmg");
    }
}

// A link that appears while the run goes on is refused when its chunk is opened; the set keeps
// only the new chunks (the link itself is removed, never what it points at).
TEST_F(DiskImageTest, LinkMadeDuringTheRunIsNotFollowed)
{
    const QString source = TempPath("source.img");
    const QString outside = TempPath("outside.bin");
    ASSERT_TRUE(WriteFileBytes(source, Pattern(0, 3000)));
    ASSERT_TRUE(WriteFileBytes(outside, Pattern(9000, 100)));
    const QByteArray before = Sha256(outside);
    UseSource(source, 0, 3000);
    SetImageChunkSectorsForTesting(1000);
    QDir().mkpath(TempPath("set"));
    const QString setPath = TempPath("set/DiskImage.dmg");
    for (const bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        messages.clear();
        // Removes the link left by the previous pass, so each pass starts with no chunk 1.
        QFile::remove(ImageChunkFile(setPath, 1));
        // When chunk 0's first block is written (offset 0), the hook makes a link at chunk 1's
        // name, pointing at the outside file; the run reaches that name only after chunk 0 is
        // done.
        SetImageWriteFaultForTesting([&](const QString &, uint64_t off, size_t) {
            if (off == 0) {
                if (hard)
                    ::link(QFile::encodeName(outside).constData(), QFile::encodeName(ImageChunkFile(setPath, 1)).constData());
                else
                    QFile::link(outside, ImageChunkFile(setPath, 1));
            }
            return 0;
        });
        ToFiles(setPath, true);
        ImagingPage page;
        RunWorker(page);
        EXPECT_TRUE(messages.value(0).startsWith(
            QStringLiteral("Disk Image creation aborted.\n\n\"%1\" is not a regular file").arg(ImageChunkFile(setPath, 1))))
            << qPrintable(messages.value(0));
        EXPECT_EQ(Sha256(outside), before);
        uint64_t chunks = 0;
        // Only chunk 0's 1000 sectors are found; chunk 1's name no longer exists after the
        // refusal.
        EXPECT_TRUE(SetBytes(setPath, &chunks) == Pattern(0, 1000));
        EXPECT_EQ(chunks, 1u);
    }
}

// Stop and Back in the middle of a split run over an older, longer set: the set holds only
// the new chunks, whichever way the run ends.
TEST_F(DiskImageTest, EveryEndLeavesOnlyTheNewChunks)
{
    // The trigger is the write at offset 400*512 within chunk 1, i.e. sectors 1400 to 1799. Stop
    // and Back let that block be written, so 1800 sectors remain. Full fails it, so 1400 remain.
    // In every case, stale chunks 2 to 4 of the older set are removed.
    enum class End { Stop, Back, Full };
    for (const End end : {End::Stop, End::Back, End::Full}) {
        SCOPED_TRACE(int(end));
        const QString folder = TempPath(QStringLiteral("end%1").arg(int(end)));
        QDir().mkpath(folder);
        const QString source = folder + "/source.img";
        ASSERT_TRUE(WriteFileBytes(source, Pattern(0, 3000)));
        UseSource(source, 0, 3000);
        SetImageChunkSectorsForTesting(1000);
        const QString setPath = folder + "/DiskImage.dmg";
        for (int k = 0; k < 5; ++k)
            ASSERT_TRUE(WriteFileBytes(ImageChunkFile(setPath, k), QByteArray(512000, char('a' + k))));
        ImagingPage page;
        // In chunk 1, at its second block.
        SetImageWriteFaultForTesting([&page, end, setPath](const QString &path, uint64_t off, size_t) {
            if (path != ImageChunkFile(setPath, 1) || off != 400 * 512)
                return 0;
            if (end == End::Stop)
                page.StopRequested = 1;
            if (end == End::Back)
                CurrentWorkerControl()->RequestStop();
            return end == End::Full ? ENOSPC : 0;
        });
        ToFiles(setPath, true);
        messages.clear();
        WorkerThread worker;
        worker.Start([&page] { DiskImageThreadProc(&page); });
        // `RunWorker` is not used because it requires `StopRequested` to stay 0, which the Stop
        // case breaks; waiting for the thread alone works for all three ends.
        ASSERT_TRUE(WaitForWorker(worker, 120000));
        // Handles anything the worker posted to this thread before the messages are counted.
        QCoreApplication::sendPostedEvents();
        uint64_t chunks = 0;
        const QByteArray set = SetBytes(setPath, &chunks);
        EXPECT_EQ(chunks, 2u);
        const uint64_t kept = end == End::Full ? 1400 : 1800;
        EXPECT_TRUE(set == Pattern(0, kept)) << set.size();
        EXPECT_FALSE(QFile::exists(ImageChunkFile(setPath, 2)));
        // Back says what Stop says; a full target says why.
        ASSERT_EQ(messages.size(), 1);
        if (end != End::Full)
            EXPECT_EQ(messages[0], QStringLiteral("Disk Image creation aborted."));
    }
}

// The device map changing between two blocks never moves the copy: the target disk opened at
// the start takes every write, and the source name standing for another device ends the run
// before anything of that device is read.
TEST_F(DiskImageTest, DeviceMapChangesNeverMoveTheCopy)
{
    const QString source = TempPath("source.img");
    ASSERT_TRUE(WriteFileBytes(source, Pattern(0, 2000)));
    const QString other = TempPath("other.img");
    ASSERT_TRUE(WriteFileBytes(other, Pattern(7000, 2000)));
    const QString target = TempPath("disk2.img");
    const QString intruder = TempPath("intruder.img");
    for (const bool sourceMoves : {false, true}) {
        SCOPED_TRACE(sourceMoves ? "source slot" : "target slot");
        ASSERT_TRUE(WriteFileBytes(target, QByteArray(2000 * 512, char(0xEE))));
        ASSERT_TRUE(WriteFileBytes(intruder, QByteArray(2000 * 512, char(0x11))));
        const QByteArray intruderBefore = Sha256(intruder);
        UseSource(source, 0, 2000);
        SetDeviceOverride(QString::fromLatin1(kDrive2), target);
        ImageTarget = ImageTargetState();
        ImageTarget.ImageTargetKind = 1;
        ImageTarget.ImageTargetDisk = 2;
        ImageTarget.ImageTargetText = QStringLiteral("Disk2 - Test disk");
        QStringList readPaths;
        std::mutex readMutex;
        // Records the file behind every read. After the first block's write to the target, it
        // remaps drive 0 to another file or drive 2 to an intruder file; the hook never fails a
        // request.
        SetSectorIoFaultForTesting([&](const QString &path, uint64_t off, size_t, bool write) {
            if (!write) {
                std::lock_guard lock(readMutex);
                readPaths << path;
            }
            // After the first block: drive 2 and drive 0 stand for other files now.
            if (write && path == target && off == 0) {
                if (sourceMoves)
                    SetDeviceOverride(QString::fromLatin1(kDrive0), other);
                else
                    SetDeviceOverride(QString::fromLatin1(kDrive2), intruder);
            }
            return false;
        });
        messages.clear();
        ImagingPage page;
        RunWorker(page);
        SetSectorIoFaultForTesting(nullptr);
        EXPECT_EQ(Sha256(intruder), intruderBefore);
        EXPECT_FALSE(readPaths.contains(other));
        const QByteArray now = ReadFileBytes(target);
        // A moved source ends the run after the first block and never reads the other file. A
        // moved target slot changes nothing: every write still goes to the disk opened at the
        // start.
        if (sourceMoves) {
            EXPECT_TRUE(messages.value(0).startsWith(QStringLiteral("Disk Image creation aborted.\n\nThe source ")))
                << qPrintable(messages.value(0));
            EXPECT_TRUE(now.left(400 * 512) == Pattern(0, 400));
            EXPECT_EQ(now.mid(400 * 512), QByteArray(1600 * 512, char(0xEE)));
        } else {
            EXPECT_EQ(messages.value(0), QStringLiteral("Disk Image created successfully."));
            EXPECT_TRUE(now == Pattern(0, 2000));
        }
    }
}

// The target disk must be the device the user confirmed, and never the source.
TEST_F(DiskImageTest, TargetDiskIsTheConfirmedOneAndNotTheSource)
{
    const QString source = TempPath("source.img");
    ASSERT_TRUE(WriteFileBytes(source, Pattern(0, 500)));
    const QString target = TempPath("disk2.img");
    const QString confirmed = TempPath("confirmed.img");
    ASSERT_TRUE(WriteFileBytes(target, QByteArray(500 * 512, char(0xEE))));
    ASSERT_TRUE(WriteFileBytes(confirmed, QByteArray(500 * 512, char(0xEE))));
    const QByteArray sourceBefore = Sha256(source), targetBefore = Sha256(target);
    // Identifies a file by device, inode and device number; `st` starts zeroed, so a path that
    // cannot be read yields zeros.
    auto nodeOf = [](const QString &path) {
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        return FileId{st.st_dev, st.st_ino, st.st_rdev};
    };
    struct Case {
        const char *what;
        QString drive2;
        FileId confirmedNode;
        const char *message;
    } cases[] = {
        {"another device than confirmed", target, nodeOf(confirmed), "The target disk Disk2 - T is no longer"},
        {"the source itself", source, FileId(), "\"Disk2 - T\" is, or holds, the source"},
        {"the source, as confirmed", source, nodeOf(source), "\"Disk2 - T\" is, or holds, the source"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UseSource(source, 0, 500);
        SetDeviceOverride(QString::fromLatin1(kDrive2), c.drive2);
        ImageTarget = ImageTargetState();
        ImageTarget.ImageTargetKind = 1;
        ImageTarget.ImageTargetDisk = 2;
        ImageTarget.ImageTargetText = QStringLiteral("Disk2 - T");
        ImageTarget.ImageTargetNode = c.confirmedNode;
        messages.clear();
        ImagingPage page;
        RunWorker(page);
        EXPECT_TRUE(messages.value(0).startsWith(QStringLiteral("Disk Image creation aborted.\n\n")
                                                 + QString::fromLatin1(c.message)))
            << qPrintable(messages.value(0));
        EXPECT_EQ(Sha256(source), sourceBefore);
        EXPECT_EQ(Sha256(target), targetBefore);
    }
    // The confirmed device itself is written.
    SetDeviceOverride(QString::fromLatin1(kDrive2), target);
    // Confirming the target's own node lets the same setup write it in full.
    ImageTarget.ImageTargetNode = nodeOf(target);
    messages.clear();
    ImagingPage page;
    RunWorker(page);
    EXPECT_EQ(messages.value(0), QStringLiteral("Disk Image created successfully."));
    EXPECT_TRUE(ReadFileBytes(target) == Pattern(0, 500));
}

// A target disk that the system holds (here: opened exclusively, as a mount would) is refused by
// the kernel at the one open of the run; once free, it is written. Needs a loop device of its own.
TEST_F(DiskImageTest, TargetDiskHeldByTheSystemIsNotOpened)
{
    const QString source = TempPath("source.img");
    ASSERT_TRUE(WriteFileBytes(source, Pattern(0, 300)));
    const QString backing = TempPath("loop-backing.img");
    ASSERT_TRUE(WriteFileBytes(backing, QByteArray(2048 * 512, char(0xEE))));
    // Attaching a loop device needs privileges; the test is skipped where that fails. `Detach`
    // detaches the device on every exit after this point, including failed asserts.
    const ProgramResult attach = RunProgram(QStringLiteral("losetup"), {"--find", "--show", backing});
    if (!attach.Ok())
        GTEST_SKIP() << "no loop device can be attached here";
    const QString loop = QString::fromLocal8Bit(attach.out).trimmed();
    struct Detach {
        QString device;
        ~Detach() { RunProgram(QStringLiteral("losetup"), {"-d", device}); }
    } detach{loop};
    const QByteArray before = Sha256(backing);
    UseSource(source, 0, 300);
    SetDeviceOverride(QString::fromLatin1(kDrive2), loop);
    ImageTarget.ImageTargetKind = 1;
    ImageTarget.ImageTargetDisk = 2;
    ImageTarget.ImageTargetText = QStringLiteral("Disk2 - Loop");
    // On Linux, an `O_EXCL` open of a block device holds it exclusively, so the worker's own open
    // for writing fails while `held` is open.
    const int held = ::open(QFile::encodeName(loop).constData(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ImagingPage page;
    RunWorker(page);
    ::close(held);
    EXPECT_TRUE(messages.value(0).startsWith(
        QStringLiteral("Disk Image creation aborted.\n\nThe target disk Disk2 - Loop cannot be opened for writing: ")))
        << qPrintable(messages.value(0));
    EXPECT_EQ(Sha256(backing), before);

    // After the exclusive hold is released, the same target is opened and written.
    messages.clear();
    ImagingPage page2;
    RunWorker(page2);
    EXPECT_EQ(messages.value(0), QStringLiteral("Disk Image created successfully."));
    QFile device(loop);
    ASSERT_TRUE(device.open(QIODevice::ReadOnly));
    EXPECT_TRUE(device.read(300 * 512) == Pattern(0, 300));
}

// A plain test with its own temporary folder. An existing folder, with or without a trailing
// slash, gets "DiskImage.dmg" appended, and the extension is accepted in any case. A missing path,
// a plain file or a relative path gives an empty result, and the root folder gives
// "/DiskImage.dmg".
TEST(ImageTargetPath, CompletedOrRefused)
{
    QTemporaryDir dir;
    const QString d = dir.path();
    ASSERT_TRUE(QDir().mkpath(d + "/img"));
    ASSERT_TRUE(WriteFileBytes(d + "/plain", "x"));
    struct Case {
        QString typed, expected;
    } cases[] = {
        {d + "/img/DiskImage.dmg", d + "/img/DiskImage.dmg"},
        {d + "/img/backup.DMG", d + "/img/backup.DMG"},
        {d + "/img", d + "/img/DiskImage.dmg"},
        {d + "/img/", d + "/img/DiskImage.dmg"},
        {d + "/missing", QString()},
        {d + "/plain", QString()},
        {QStringLiteral("relative/DiskImage.dmg"), QString()},
        {QStringLiteral("/"), QStringLiteral("/DiskImage.dmg")},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CompleteImageTargetPath(c.typed), c.expected) << qPrintable(c.typed);
    // The chunk number goes before the extension, and the side file "bps.dmg" sits next to the
    // set.
    EXPECT_EQ(ImageChunkFile(d + "/img/DiskImage.dmg", 12), d + "/img/DiskImage12.dmg");
    EXPECT_EQ(ImageSideFile(d + "/img/DiskImage.dmg"), d + "/img/bps.dmg");
}

// The target checks: the source's own disk and files are never a target.
TEST_F(DiskImageTest, TargetsHoldingTheSourceAreRefused)
{
    const QString source = TempPath("source.img");
    ASSERT_TRUE(WriteFileBytes(source, Pattern(0, 100)));
    UseSource(source, 0, 100);
    const QString other = TempPath("other.img");
    ASSERT_TRUE(WriteFileBytes(other, Pattern(0, 100)));
    SetDeviceOverride(QString::fromLatin1(kDrive2), other);
    // Drive 3 maps to the source file under another name, so the check goes by the file behind the
    // drive, not by the drive's name.
    SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive3"), source);
    EXPECT_TRUE(TargetDiskHoldsSource(QString::fromLatin1(kDrive0)));
    EXPECT_TRUE(TargetDiskHoldsSource(QStringLiteral("\\\\.\\PhysicalDrive3")));
    EXPECT_FALSE(TargetDiskHoldsSource(QString::fromLatin1(kDrive2)));
    // An image set source: its chunks and side file are never written by a set.
    const QString setFolder = TempPath("srcset");
    QDir().mkpath(setFolder);
    ASSERT_TRUE(WriteFileBytes(setFolder + "/DiskImage0.dmg", Pattern(0, 100)));
    SourceSelection.IsImageSource = 1;
    SourceSelection.ImageFolder = setFolder + "/";
    // One listed file lies in the source set's folder, which is enough to refuse; the same names
    // in another folder are accepted.
    EXPECT_TRUE(ImageFilesOnSource({setFolder + "/DiskImage0.dmg", setFolder + "/bps.dmg"}));
    EXPECT_FALSE(ImageFilesOnSource({TempPath("DiskImage0.dmg"), TempPath("bps.dmg")}));
}

// A target disk with a mounted file system is refused: the mount table names the device.
TEST_F(DiskImageTest, MountedTargetDisksAreFound)
{
    struct stat st {};
    // Needs a real /dev/loop0 and its sysfs entry for 7:0. The mountinfo lines follow the /proc
    // layout, with major:minor in the third field; the first table mounts only 254:0, and the
    // second adds 7:0, which marks the disk as mounted.
    if (::stat("/dev/loop0", &st) != 0 || !S_ISBLK(st.st_mode) || !QFileInfo::exists("/sys/dev/block/7:0"))
        GTEST_SKIP() << "no /dev/loop0 to stand for a disk";
    SetDeviceOverride(QString::fromLatin1(kDrive2), QStringLiteral("/dev/loop0"));
    const QString info = TempPath("mountinfo");
    ASSERT_TRUE(WriteFileBytes(info, "22 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"));
    SetDeviceFoldersForTesting(QString(), info);
    EXPECT_FALSE(TargetDiskMounted(QString::fromLatin1(kDrive2)));
    ASSERT_TRUE(WriteFileBytes(info, "22 1 254:0 / / rw - ext4 /dev/vda rw\n"
                                     "40 22 7:0 / /mnt/x rw,relatime - vfat /dev/loop0 rw\n"));
    EXPECT_TRUE(TargetDiskMounted(QString::fromLatin1(kDrive2)));
    // A disk mapped to an image file is never mounted.
    SetDeviceOverride(QString::fromLatin1(kDrive2), TempPath("disk2.img"));
    // A drive mapped to an image file counts as not mounted, whatever the table says.
    EXPECT_FALSE(TargetDiskMounted(QString::fromLatin1(kDrive2)));
}

// Round trips: a FAT32 volume and a partition of a whole disk imaged into sets (split with a
// small chunk, and unsplit), compared with the source range, then scanned and saved from the set:
// the same files with the same bytes as from the source.
class DiskImageRoundTrip : public DiskImageTest {
protected:
    // Scans the current source and saves every file into dest; the saved tree.
    QStringList ScanAndSave(const QString &dest)
    {
        // Scanning and saving need `CreateImageMode` off, so it is cleared here and set back
        // before returning, since the fixture runs with it on.
        EXPECT_TRUE(LoadFileSystemGeometry());
        WorkingGeometry = WorkingGeometryFor(SelectedGeometry, WorkingGeometry, SourceSelection.FileSystem);
        WorkingFileSystem = SourceSelection.FileSystem;
        DropFatCache();
        WizardModes.CreateImageMode = 0;
        EXPECT_TRUE(RunDeletedScan());
        SelectAllFiles();
        const ResultsSelection selection = SelectionOfRecords(0);
        CountSelection(selection);
        ConflictChoice = 5;
        RecorderSink sink;
        // Saves every selected file under `dest`; the listing of the tree below it is what the
        // sources are compared by.
        EXPECT_TRUE(RunSaving(SavingInputFor(dest, selection), &sink));
        WizardModes.CreateImageMode = 1;
        return TreeBelow(dest);
    }
    void RoundTrip(const QString &image, uint64_t start, uint64_t last)
    {
        UseSource(image, start, last);
        SourceSelection.FileSystem = FileSystemKind::Fat32;
        const QStringList fromSource = ScanAndSave(TempPath("from-source"));
        ASSERT_GT(fromSource.size(), 3);
        // The expected bytes of the set: the source range cut from the image file.
        const QByteArray range = ReadFileBytes(image).mid(qint64(start) * 512, qint64(last - start) * 512);
        for (bool split : {true, false}) {
            SCOPED_TRACE(split ? "split" : "unsplit");
            messages.clear();
            UiHooks().information = [this](const QString &text) { messages << text; };
            UseSource(image, start, last);
            SourceSelection.FileSystem = FileSystemKind::Fat32;
            // The split pass uses chunks of 4096 sectors; 0 makes the unsplit pass write a single
            // chunk.
            SetImageChunkSectorsForTesting(split ? 4096 : 0);
            const QString folder = TempPath(split ? "split" : "unsplit");
            QDir().mkpath(folder);
            ToFiles(folder + "/DiskImage.dmg", split);
            ImagingPage page;
            RunWorker(page);
            ASSERT_EQ(messages.value(0), QStringLiteral("Disk Image created successfully."));
            uint64_t chunks = 0;
            ASSERT_TRUE(SetBytes(folder + "/DiskImage.dmg", &chunks) == range);
            // Ceiling division: for example, the 81920-sector partition gives (81920+4095)/4096 =
            // 20 chunks.
            EXPECT_EQ(chunks, split ? (last - start + 4095) / 4096 : 1);

            // The set as the source page opens it.
            SourceSelection.IsImageSource = 1;
            SourceSelection.ImageFolder = folder + "/";
            // The set starts at its own sector 0, so the range is [0, last-start), split only when
            // more than one chunk was found.
            SourceSelection.IsSplitImage = chunks > 1 ? 1 : 0;
            SourceSelection.PartitionStartLba = 0;
            SourceSelection.PartitionLastLba = last - start;
            DropSectorCache();
            const QString dest = TempPath(split ? "from-split" : "from-unsplit");
            const QStringList fromSet = ScanAndSave(dest);
            EXPECT_EQ(fromSet, fromSource);
            // Entries ending in '/' are folders and are skipped; each file must hash the same as
            // the file saved from the source.
            for (const QString &p : fromSource)
                if (!p.endsWith('/'))
                    EXPECT_EQ(FileSha256(dest + '/' + p), FileSha256(TempPath("from-source/") + p)) << qPrintable(p);
            SourceSelection.IsImageSource = 0;
        }
    }
};

TEST_F(DiskImageRoundTrip, Fat32Volume)
{
    NV_REQUIRE_FIXTURE("fat32.img");
    const QString image = FixturePath("fat32.img");
    // Images the whole fixture, whose sector count is its size divided by 512.
    RoundTrip(image, 0, uint64_t(QFileInfo(image).size() / 512));
}

TEST_F(DiskImageRoundTrip, PartitionOfAWholeDisk)
{
    // Partition 2 of the disk fixture starts at sector 34816 and spans 81920 sectors.
    NV_REQUIRE_FIXTURE("disk-mbr.img");
    // Partition 2 of the disk: FAT32 at sectors 34816 to 116735.
    RoundTrip(FixturePath("disk-mbr.img"), 34816, 34816 + 81920);
}

}  // namespace
