/*
 * Exercises the platform layer: the settings store, the map from device names to disk files,
 * code-page conversion, a pausable worker thread, per-run temporary folders and page-sized
 * buffers. Run-folder tests fork child processes with TMPDIR pointed at a test folder, so a
 * child's RunTempFolder call creates its folder there and the parent can lock, inspect or remove
 * what the child leaves. Worker tests drive a body that loops through WorkerCheckpoint and control
 * it from outside by pausing, resuming, stopping or waiting.
 */
#include "platform/CodePage.h"
#include "platform/DeviceMap.h"
#include "platform/GuiCall.h"
#include "platform/PageBuffer.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "platform/UiHooks.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <atomic>
#include <thread>
#include <functional>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

using PlatformTest = StateTest;

namespace {
// Runs fn in a child process with TMPDIR set to base; its exit code (-1 when it did not exit).
int InChild(const QString &base, const std::function<int()> &fn)
{
    const pid_t pid = ::fork();
    // _exit in the child skips the atexit handlers and static destructors inherited from the test
    // process, so only fn's work runs there.
    if (pid == 0) {
        qputenv("TMPDIR", QFile::encodeName(base));
        ::_exit(fn());
    }
    int status = 0;
    // A failed fork, a failed wait or a child killed by a signal all give -1, which no real exit
    // status of 0 to 255 can equal.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The folder of a run that ended without removing it: made by a child process under base.
QString EarlierRunFolder(const QString &base)
{
    const QStringList before = QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // The child creates its run folder and exits without removing it; the new entry is found by
    // comparing listings taken before and after.
    if (InChild(base, [] { return RunTempFolder().isEmpty() ? 1 : 0; }) != 0)
        return QString();
    for (const QString &name : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (!before.contains(name))
            return base + QLatin1Char('/') + name;
    return QString();
}

// The run's folder exists and is held by this run (another open of it cannot be locked).
bool HeldByThisRun(const QString &folder)
{
    // O_NOFOLLOW makes the open fail on a symlink, so a link never counts as held.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st {};
    // flock locks belong to the open file description, so this fresh open is refused with
    // EWOULDBLOCK whenever any other open holds a lock, even one in this process; st_nlink above 0
    // rules out a folder already removed.
    const bool held = ::fstat(fd, &st) == 0 && st.st_nlink > 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0
        && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}
}

TEST_F(PlatformTest, SettingsRoundTripAndLimits)
{
    WriteRegistryString("Norvane", "FilePath", "/opt/norvane");
    EXPECT_EQ(ReadRegistryString("Norvane", "FilePath"), "/opt/norvane");
    EXPECT_EQ(ReadRegistryString("Norvane", "Missing"), "");
    EXPECT_EQ(ReadRegistryString("NoSuchKey", "FilePath"), "");
    // 259 characters are stored in full; two more are cut back to the same 259, as the next read
    // shows.
    const QString exact(259, QLatin1Char('x'));
    WriteRegistryString("QeltGeometry\\Disk0", "Model", exact);
    EXPECT_EQ(ReadRegistryString("QeltGeometry\\Disk0", "Model"), exact);
    WriteRegistryString("QeltGeometry\\Disk0", "Model", exact + "yz");
    EXPECT_EQ(ReadRegistryString("QeltGeometry\\Disk0", "Model"), exact);
    // A value and a subkey of the same name coexist: writing the value leaves the subkey's Model
    // intact.
    WriteRegistryString("QeltGeometry", "Disk0", "cached");
    EXPECT_EQ(ReadRegistryString("QeltGeometry", "Disk0"), "cached");
    EXPECT_EQ(ReadRegistryString("QeltGeometry\\Disk0", "Model"), exact);
    EXPECT_TRUE(RegistrySubkeys("QeltGeometry").contains("Disk0"));
    // Deleting a key takes its subkeys and their values with it.
    DeleteRegistryKey("QeltGeometry");
    EXPECT_EQ(ReadRegistryString("QeltGeometry\\Disk0", "Model"), "");
}

TEST_F(PlatformTest, DeviceTableStartsWithPhysicalDrives)
{
    EXPECT_STREQ(SourceSelection.DeviceNameTable[0], "\\\\.\\PhysicalDrive0");
    EXPECT_STREQ(SourceSelection.DeviceNameTable[9], "\\\\.\\PhysicalDrive9");
    // With CurrentDiskIndex at 25 the current device path is still the first physical drive.
    SourceSelection.CurrentDiskIndex = 25;
    EXPECT_STREQ(SourceSelection.CurrentDevicePath(), "\\\\.\\PhysicalDrive0");
}

TEST_F(PlatformTest, DeviceOverridesMapNamesToFiles)
{
    SetDeviceOverride("\\\\.\\PhysicalDrive0", "/tmp/disk0.img");
    SetDeviceOverride("\\\\.\\PhysicalDrive1", "/tmp/disk1.img");
    EXPECT_EQ(ResolveDevicePath("\\\\.\\PhysicalDrive1"), "/tmp/disk1.img");
    EXPECT_EQ(ResolveDevicePath("\\\\.\\PhysicalDrive2"), "");
    EXPECT_EQ(WholeDiskDevices(), QStringList({"/tmp/disk0.img", "/tmp/disk1.img"}));
    LogicalDrive d;
    d.letter = 'C';
    d.device = "/tmp/vol.img";
    SetLogicalDrivesOverride({d});
    // Volume names resolve by letter through the logical-drive list; a letter not in it gives an
    // empty string.
    EXPECT_EQ(ResolveDevicePath("\\\\.\\C:"), "/tmp/vol.img");
    EXPECT_EQ(ResolveDevicePath("\\\\.\\D:"), "");
    EXPECT_EQ(PhysicalDriveNumber("\\\\.\\PhysicalDrive7"), 7);
    EXPECT_EQ(LogicalDriveLetter("\\\\.\\e:"), 'E');
}

// Real disks take the first drive numbers, loop devices follow: ten loop devices never push a
// real disk out of the ten listed slots.
TEST(WholeDiskOrder, RealDisksBeforeLoopDevices)
{
    QStringList tenLoops;
    // Loop devices go in reversed, 9 down to 0, so their order must come from OrderWholeDiskNames
    // and not from the input.
    for (int i = 9; i >= 0; --i)
        tenLoops << QStringLiteral("loop%1").arg(i);
    const struct {
        QStringList names, expected;
    } cases[] = {
        {tenLoops + QStringList{"sda"},
         QStringList{"sda", "loop0", "loop1", "loop2", "loop3", "loop4", "loop5", "loop6", "loop7", "loop8", "loop9"}},
        {{"loop10", "nvme0n1", "loop2", "sdb", "sda", "sdaa", "mmcblk0", "vda"},
         {"mmcblk0", "nvme0n1", "sda", "sdb", "sdaa", "vda", "loop2", "loop10"}},
        {{"loop1", "loop0"}, {"loop0", "loop1"}},
        {{}, {}},
    };
    // Loop devices come after every other disk, ordered by number with loop2 before loop10; sdb
    // precedes sdaa, and an empty list stays empty.
    for (const auto &c : cases)
        EXPECT_EQ(OrderWholeDiskNames(c.names), c.expected) << qPrintable(c.names.join(' '));
}

TEST(CodePage, MapsTheHighHalf)
{
    // Each high-half byte maps to one character; going back, a character the code page lacks, here
    // U+4E00, becomes '?'.
    const char text[] = "\x80\xE9\x41\x9F";
    EXPECT_EQ(AnsiToQString(text, 4), QString::fromUtf8("€éAŸ"));
    EXPECT_EQ(QStringToAnsi(QString::fromUtf8("€éAŸ\u4E00")), QByteArray("\x80\xE9\x41\x9F?"));
}

TEST(Worker, PauseParksAndStopUnwinds)
{
    WorkerThread worker;
    std::atomic<int> steps{0};
    // The body never returns on its own: only a pause or a stop at WorkerCheckpoint can hold or
    // end it.
    worker.Start([&] {
        for (;;) {
            WorkerCheckpoint();
            ++steps;
            QThread::yieldCurrentThread();
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return steps.load() > 10; }));
    worker.Control().Pause();
    ASSERT_TRUE(WaitUntil([&] { return worker.Control().IsParked(); }));
    // Once parked the worker waits inside a checkpoint, so steps holds still until Resume.
    const int parkedAt = steps.load();
    // While parked nothing moves; the gate is checked before each step.
    for (int i = 0; i < 100; ++i)
        QThread::yieldCurrentThread();
    EXPECT_EQ(steps.load(), parkedAt);
    worker.Control().Resume();
    ASSERT_TRUE(WaitUntil([&] { return steps.load() > parkedAt + 10; }));
    // Stopping unwinds the endless body from its checkpoint; WaitForWorker then reports the thread
    // finished.
    worker.Control().RequestStop();
    EXPECT_TRUE(WaitForWorker(worker, 20000));
    EXPECT_FALSE(worker.IsRunning());
}

TEST(Worker, StopReachesAParkedWorker)
{
    WorkerThread worker;
    worker.Start([] {
        for (;;)
            WorkerCheckpoint();
    });
    worker.Control().Pause();
    ASSERT_TRUE(WaitUntil([&] { return worker.Control().IsParked(); }));
    // The stop request must reach a worker already parked, not only one that next reaches a
    // checkpoint.
    worker.Control().RequestStop();
    EXPECT_TRUE(WaitForWorker(worker, 20000));
}

TEST(Worker, BlockingCallRunsOnTheGuiThreadWhileItWaits)
{
    WorkerThread worker;
    bool ranOnGui = false;
    int value = 0;
    bool finishedOnGui = false;
    worker.Start(
        [&] {
            // CallOnGui holds the worker until the lambda has run on the GUI thread, so value is
            // 42 before the worker adds 1, giving 43.
            CallOnGui([&] {
                ranOnGui = IsGuiThread();
                value = 42;
            });
            value += 1;  // the blocking call has returned before this line
        },
        [&] { finishedOnGui = IsGuiThread(); });
    // The GUI thread waits in a local event loop, so the worker's blocking call is served.
    ASSERT_TRUE(WaitForWorker(worker, 20000));
    EXPECT_TRUE(ranOnGui);
    EXPECT_EQ(value, 43);
    // The second Start argument runs on the GUI thread after the body; the test polls for it
    // rather than assume it ran before WaitForWorker returned.
    ASSERT_TRUE(WaitUntil([&] { return finishedOnGui; }));
}

TEST(Worker, WaitingOffTheGuiThreadLetsTheWorkerFinish)
{
    WorkerThread worker;
    std::atomic<bool> release{false};
    std::atomic<bool> completed{false};
    worker.Start([&] {
        while (!release.load()) {
            WorkerCheckpoint();
            QThread::yieldCurrentThread();
        }
        WorkerCheckpoint();
        completed = true;
    });
    bool early = true, late = false, stopAsked = true;
    std::thread waiter([&] {
        // Called off the GUI thread with a 50 timeout while the body still loops, the wait returns
        // false and, as stopAsked shows, asks for no stop.
        early = WaitForWorker(worker, 50);
        stopAsked = worker.Control().StopRequested();
        // Only now can the body leave its loop, pass one last checkpoint and set completed.
        release = true;
        late = WaitForWorker(worker, 20000);
    });
    waiter.join();
    EXPECT_FALSE(early);
    EXPECT_FALSE(stopAsked);
    EXPECT_TRUE(late);
    EXPECT_TRUE(completed.load());
    EXPECT_FALSE(worker.IsRunning());
}

TEST_F(PlatformTest, StaleRunFoldersGoAtTheStartAndTheRunsOwnAtTheEnd)
{
    const QString base = TempPath(QStringLiteral("tmp"));
    const QString outside = TempPath(QStringLiteral("outside"));
    ASSERT_TRUE(WriteFileBytes(outside + "/keep.txt", "keep"));
    const auto path = [&](const char *name) { return base + QLatin1Char('/') + QLatin1String(name); };
    // An earlier run's folder (a run that ended without removing it), with a folder and links
    // inside; a folder of our name that no run made.
    ASSERT_TRUE(QDir().mkpath(base));
    // A folder left by a child that exited without removing it, so no process holds it.
    const QString stale = EarlierRunFolder(base);
    ASSERT_FALSE(stale.isEmpty());
    // Renamed to a fixed 14-character name, the length of a real run folder, so the expectations
    // can name it.
    ASSERT_TRUE(QDir(base).rename(QFileInfo(stale).fileName(), "norvane-stale1"));
    ASSERT_TRUE(WriteFileBytes(path("norvane-stale1") + "/preview.jpg", "bytes"));
    ASSERT_TRUE(WriteFileBytes(path("norvane-stale1") + "/sub/deeper.txt", "bytes"));
    // Links inside point outside base; removal must delete them without following them, which the
    // intact keep.txt later confirms.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(path("norvane-stale1") + "/dir-link").constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside + "/keep.txt").constData(),
                        QFile::encodeName(path("norvane-stale1") + "/file-link").constData()), 0);
    // Same prefix and length as a run folder but never made by RunTempFolder, so removal must keep
    // it and the file inside.
    ASSERT_TRUE(WriteFileBytes(path("norvane-notrun") + "/mine.txt", "a user's file"));
    // A folder another run still holds.
    const QString live = EarlierRunFolder(base);
    ASSERT_FALSE(live.isEmpty());
    ASSERT_TRUE(QDir(base).rename(QFileInfo(live).fileName(), "norvane-locked"));
    ASSERT_TRUE(WriteFileBytes(path("norvane-locked") + "/open.png", "bytes"));
    // This open holds the lock as a live run would, so the first removal pass must skip the
    // folder.
    const int held = ::open(QFile::encodeName(path("norvane-locked")).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // Names like ours that are not our folders.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(path("norvane-linked")).constData()), 0);
    // A regular file under a run-folder name; only folders are run folders.
    ASSERT_TRUE(WriteFileBytes(path("norvane-plainf"), "a file"));
    // One character longer than a run-folder name, so it does not match.
    ASSERT_TRUE(WriteFileBytes(path("norvane-toolong") + "/x", "x"));
    ASSERT_TRUE(WriteFileBytes(path("other-ABCDEF") + "/x", "x"));
    // Only root can give a folder another owner; such a folder must be kept, so it joins the
    // expectations only when it could be made.
    const bool otherOwner = ::geteuid() == 0;
    if (otherOwner) {
        ASSERT_TRUE(WriteFileBytes(path("norvane-theirs") + "/x", "x"));
        ASSERT_EQ(::chown(QFile::encodeName(path("norvane-theirs")).constData(), 65534, 65534), 0);
    }

    RemoveStaleRunFolders(base);
    QStringList left = QDir(base).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    QStringList expected = {"norvane-linked", "norvane-locked", "norvane-notrun", "norvane-plainf", "norvane-toolong",
                            "other-ABCDEF"};
    // Index 4 keeps the expected list in name order, between the plain file and the longer name.
    if (otherOwner)
        expected.insert(4, "norvane-theirs");
    EXPECT_EQ(left, expected);
    EXPECT_EQ(ReadFileBytes(outside + "/keep.txt"), QByteArray("keep"));
    EXPECT_EQ(ReadFileBytes(path("norvane-locked") + "/open.png"), QByteArray("bytes"));
    EXPECT_EQ(ReadFileBytes(path("norvane-notrun") + "/mine.txt"), QByteArray("a user's file"));
    ::close(held);

    // This run's folder: kept while the run lasts, removed at its end.
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(base));
    // The folder goes under TMPDIR, now base, with the run prefix, a 14-character name and no read
    // permission for group or others.
    const QString run = RunTempFolder();
    EXPECT_TRUE(run.startsWith(base + "/norvane-")) << qPrintable(run);
    EXPECT_EQ(QFileInfo(run).fileName().size(), 14);
    EXPECT_EQ(QFileInfo(run).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    ASSERT_TRUE(WriteFileBytes(run + "/previewed.jpg", "recovered"));
    ASSERT_TRUE(WriteFileBytes(run + "/sub/inner.txt", "recovered"));
    // While this process holds its own folder the pass keeps it, and it now removes the folder
    // whose lock was closed above.
    RemoveStaleRunFolders(base);
    EXPECT_TRUE(QFileInfo::exists(run + "/previewed.jpg"));
    EXPECT_FALSE(QFileInfo::exists(path("norvane-locked")));  // no longer held
    EXPECT_TRUE(QFileInfo::exists(path("norvane-notrun") + "/mine.txt"));
    RemoveRunTempFolder();
    EXPECT_FALSE(QFileInfo::exists(run));
    RemoveRunTempFolder();
    // TMPDIR is restored, or unset if it was unset, so later tests and QDir::tempPath see the
    // original.
    if (oldTmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", oldTmp);
}

// Runs start while another one removes stale folders: each ends up with a folder it made and
// holds, or with none.
TEST_F(PlatformTest, RunFolderIsHeldEvenWhileAnotherRunRemovesStaleOnes)
{
    const QString base = TempPath(QStringLiteral("busy"));
    QDir().mkpath(base);
    const pid_t parent = ::getpid();
    const pid_t remover = ::fork();
    if (remover == 0) {
        // The remover loops only while the test process is its parent; if that process dies,
        // getppid changes and the child stops on its own.
        while (::getppid() == parent)
            RemoveStaleRunFolders(base);
        ::_exit(0);
    }
    ASSERT_GT(remover, 0);
    int held = 0, none = 0, wrong = 0;
    // Each of 400 short runs races the remover: code 0 means a folder it made and holds, 2 no
    // folder, 1 anything else.
    for (int i = 0; i < 400; ++i) {
        const int code = InChild(base, [] {
            const QString folder = RunTempFolder();
            if (folder.isEmpty())
                return 2;
            // QDir::tempPath follows TMPDIR on Unix, so the folder must lie directly in base with
            // the run prefix and be locked by this child.
            const bool ok = folder.startsWith(QDir::tempPath() + QStringLiteral("/norvane-")) && HeldByThisRun(folder);
            RemoveRunTempFolder();
            return ok ? 0 : 1;
        });
        (code == 0 ? held : code == 2 ? none : wrong) += 1;
    }
    ::kill(remover, SIGKILL);
    ::waitpid(remover, nullptr, 0);
    // Getting no folder is tolerated, but a folder outside base, unheld or already removed is not,
    // and at least one run must hold its folder.
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(held, 0);
}

// An allocation failure ends the run with exit code 0 and removes the run's folder.
TEST_F(PlatformTest, AllocationFailureExitRemovesTheRunFolder)
{
    const QString base = TempPath(QStringLiteral("oom"));
    QDir().mkpath(base);
    const int code = InChild(base, [] {
        if (RunTempFolder().isEmpty())
            return 3;
        ::close(2);  // the message goes to the closed standard error
        // With standard error closed the message has nowhere to go; the test still expects exit
        // code 0 and an empty base.
        ReportAllocationFailure(QStringLiteral("Out Of Memory"));
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// Page-aligned, and made of huge pages only where they hold the buffer with little to spare:
// a buffer of 1 MiB takes 1 MiB, not a 2 MiB page.
TEST(PageBuffer, SizedToNeed)
{
    const size_t MiB = size_t(1) << 20;
    const struct {
        size_t bytes, capacity;
    } cases[] = {{100, 4096}, {MiB, MiB}, {MiB + 1, MiB + 4096}, {2 * MiB, 2 * MiB}, {3 * MiB, 3 * MiB},
                 {15 * MiB + MiB / 2, 16 * MiB}};
    // 100 bytes round up to one 4096-byte page, 1 MiB + 1 to 1 MiB + 4096; 3 MiB stays 3 MiB
    // instead of 4, while 15.5 MiB grows to 16 MiB.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        PageBuffer b(c.bytes);
        EXPECT_EQ(b.size(), c.bytes);
        EXPECT_EQ(b.capacity(), c.capacity);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % PageBuffer::kAlign, 0u);
        // Writing the last byte shows the whole requested size is usable.
        b.data()[c.bytes - 1] = 1;
    }
    PageBuffer grown(1000);
    std::memset(grown.data(), 7, 1000);
    // Growing keeps earlier contents, checked through the byte at 999.
    grown.Resize(MiB);
    EXPECT_EQ(grown.capacity(), MiB);
    EXPECT_EQ(grown.data()[999], 7);
}
