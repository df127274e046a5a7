#include "platform/CodePage.h"
#include "platform/DeviceMap.h"
#include "platform/GuiCall.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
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

using PlatformTest = StateTest;

TEST_F(PlatformTest, SettingsRoundTripAndLimits)
{
    WriteRegistryString("Norvane", "FilePath", "/opt/norvane");
    EXPECT_EQ(ReadRegistryString("Norvane", "FilePath"), "/opt/norvane");
    EXPECT_EQ(ReadRegistryString("Norvane", "Missing"), "");
    EXPECT_EQ(ReadRegistryString("NoSuchKey", "FilePath"), "");
    const QString exact(259, QLatin1Char('x'));
    WriteRegistryString("QeltGeometry\\Disk0", "Model", exact);
    EXPECT_EQ(ReadRegistryString("QeltGeometry\\Disk0", "Model"), exact);
    WriteRegistryString("QeltGeometry\\Disk0", "Model", exact + "yz");
    EXPECT_EQ(ReadRegistryString("QeltGeometry\\Disk0", "Model"), exact);
    WriteRegistryString("QeltGeometry", "Disk0", "cached");
    EXPECT_EQ(ReadRegistryString("QeltGeometry", "Disk0"), "cached");
    EXPECT_EQ(ReadRegistryString("QeltGeometry\\Disk0", "Model"), exact);
    EXPECT_TRUE(RegistrySubkeys("QeltGeometry").contains("Disk0"));
    DeleteRegistryKey("QeltGeometry");
    EXPECT_EQ(ReadRegistryString("QeltGeometry\\Disk0", "Model"), "");
}

TEST_F(PlatformTest, DeviceTableStartsWithPhysicalDrives)
{
    EXPECT_STREQ(SourceSelection.DeviceNameTable[0], "\\\\.\\PhysicalDrive0");
    EXPECT_STREQ(SourceSelection.DeviceNameTable[9], "\\\\.\\PhysicalDrive9");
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
    for (const auto &c : cases)
        EXPECT_EQ(OrderWholeDiskNames(c.names), c.expected) << qPrintable(c.names.join(' '));
}

TEST(CodePage, MapsTheHighHalf)
{
    const char text[] = "\x80\xE9\x41\x9F";
    EXPECT_EQ(AnsiToQString(text, 4), QString::fromUtf8("€éAŸ"));
    EXPECT_EQ(QStringToAnsi(QString::fromUtf8("€éAŸ\u4E00")), QByteArray("\x80\xE9\x41\x9F?"));
}

TEST(Worker, PauseParksAndStopUnwinds)
{
    WorkerThread worker;
    std::atomic<int> steps{0};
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
    const int parkedAt = steps.load();
    // While parked nothing moves; the gate is checked before each step.
    for (int i = 0; i < 100; ++i)
        QThread::yieldCurrentThread();
    EXPECT_EQ(steps.load(), parkedAt);
    worker.Control().Resume();
    ASSERT_TRUE(WaitUntil([&] { return steps.load() > parkedAt + 10; }));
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
        early = WaitForWorker(worker, 50);
        stopAsked = worker.Control().StopRequested();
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
    // An earlier run's folder, with a folder and links inside.
    ASSERT_TRUE(WriteFileBytes(path("norvane-stale1") + "/preview.jpg", "bytes"));
    ASSERT_TRUE(WriteFileBytes(path("norvane-stale1") + "/sub/deeper.txt", "bytes"));
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(path("norvane-stale1") + "/dir-link").constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(outside + "/keep.txt").constData(),
                        QFile::encodeName(path("norvane-stale1") + "/file-link").constData()), 0);
    // A folder another run still holds.
    ASSERT_TRUE(WriteFileBytes(path("norvane-locked") + "/open.png", "bytes"));
    const int held = ::open(QFile::encodeName(path("norvane-locked")).constData(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // Names like ours that are not our folders.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(path("norvane-linked")).constData()), 0);
    ASSERT_TRUE(WriteFileBytes(path("norvane-plainf"), "a file"));
    ASSERT_TRUE(WriteFileBytes(path("norvane-toolong") + "/x", "x"));
    ASSERT_TRUE(WriteFileBytes(path("other-ABCDEF") + "/x", "x"));
    const bool otherOwner = ::geteuid() == 0;
    if (otherOwner) {
        ASSERT_TRUE(WriteFileBytes(path("norvane-theirs") + "/x", "x"));
        ASSERT_EQ(::chown(QFile::encodeName(path("norvane-theirs")).constData(), 65534, 65534), 0);
    }

    RemoveStaleRunFolders(base);
    QStringList left = QDir(base).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    QStringList expected = {"norvane-linked", "norvane-locked", "norvane-plainf", "norvane-toolong", "other-ABCDEF"};
    if (otherOwner)
        expected.insert(3, "norvane-theirs");
    EXPECT_EQ(left, expected);
    EXPECT_EQ(ReadFileBytes(outside + "/keep.txt"), QByteArray("keep"));
    EXPECT_EQ(ReadFileBytes(path("norvane-locked") + "/open.png"), QByteArray("bytes"));
    ::close(held);

    // This run's folder: kept while the run lasts, removed at its end.
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(base));
    const QString run = RunTempFolder();
    EXPECT_TRUE(run.startsWith(base + "/norvane-")) << qPrintable(run);
    EXPECT_EQ(QFileInfo(run).fileName().size(), 14);
    EXPECT_EQ(QFileInfo(run).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
    ASSERT_TRUE(WriteFileBytes(run + "/previewed.jpg", "recovered"));
    ASSERT_TRUE(WriteFileBytes(run + "/sub/inner.txt", "recovered"));
    RemoveStaleRunFolders(base);
    EXPECT_TRUE(QFileInfo::exists(run + "/previewed.jpg"));
    EXPECT_FALSE(QFileInfo::exists(path("norvane-locked")));  // no longer held
    RemoveRunTempFolder();
    EXPECT_FALSE(QFileInfo::exists(run));
    RemoveRunTempFolder();
    if (oldTmp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", oldTmp);
}
