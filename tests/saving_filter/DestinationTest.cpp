/*
 * Tests how a recovery destination is checked and prepared. The checks cover finding the nearest
 * existing folder, reading free space and wording the free-space question, creating folders, and
 * refusing a destination that lies on the source device or would overwrite a source image file.
 * The tests share process-wide state through the StateTest fixture. SetDeviceOverride maps the
 * drive name in kDrive0 to an image file or device node, and SetDeviceFoldersForTesting points the
 * device lookups at a fake device tree and mountinfo file. SourceSelection, ConflictChoice and the
 * question hooks are set directly before each call under test. Tests that need a real block device
 * under the temporary folder find one from the live mount table and skip when there is none.
 */
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "saving/DataSize.h"
#include "saving/Destination.h"
#include "saving/SavingQuestions.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

using DestinationTest = StateTest;

// The drive name given to SetDeviceOverride; the doubled backslashes are C escapes, so the string
// holds single backslashes.
const char *kDrive0 = "\\\\.\\PhysicalDrive0";

// Returns the st_dev of the file system holding path, or 0 when stat fails, so a missing path
// reads as "no device" in later lookups.
dev_t DevOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_dev : 0;
}

// The device node of the block device that holds the file system of path, or empty.
QString BlockDeviceNodeOf(const QString &path)
{
    // A result of 0 means the file system has no block device behind it, and the mount table is
    // not read at all.
    const dev_t dev = BlockDeviceOfFileSystem(DevOf(path));
    if (dev == 0)
        return QString();
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    // Each mountinfo line has at least six fields before a lone "-" separator, followed by the
    // file system type and then the mount source.
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        const int dash = int(fields.indexOf("-"));
        // Skips lines too short to hold a source after the separator, including the empty piece
        // after the final newline.
        if (dash < 6 || dash + 2 >= fields.size())
            continue;
        // The mount source, such as a /dev node; for a source like "tmpfs" the stat below fails
        // and the line is passed over.
        const QString source = QString::fromLocal8Bit(fields[dash + 2]);
        struct stat st {};
        // Matches by the node's rdev rather than by name, so any name for the same block device is
        // accepted; the first matching line wins.
        if (::stat(QFile::encodeName(source).constData(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev)
            return source;
    }
    return QString();
}

// A block device node that has nothing to do with the file system of path, or empty.
QString UnrelatedBlockDevice(const QString &path)
{
    // Compares through BlockDevicesOverlap rather than equality, so partitions, the whole disk and
    // mapped devices stacked on the folder's device are all excluded.
    const dev_t fs = BlockDeviceOfFileSystem(DevOf(path));
    // QDir::System is needed to list device nodes; the first suitable node in directory order is
    // returned.
    for (const QString &n : QDir(QStringLiteral("/dev")).entryList(QDir::System)) {
        const QString node = QStringLiteral("/dev/") + n;
        struct stat st {};
        if (::stat(QFile::encodeName(node).constData(), &st) == 0 && S_ISBLK(st.st_mode)
            && !BlockDevicesOverlap(fs, st.st_rdev))
            return node;
    }
    return QString();
}

// ASSERT_TRUE here only leaves this helper on failure; the calling test goes on running.
void WriteText(const QString &path, const QByteArray &text)
{
    ASSERT_TRUE(WriteFileBytes(path, text));
}

void Link(const QString &target, const QString &link)
{
    // Creates the link's parent folder first, because symlink fails when that folder is missing.
    QDir().mkpath(QFileInfo(link).path());
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0) << qPrintable(link);
}

}  // namespace

// Each case walks up to the closest folder that exists. A regular file on the way is not a folder,
// so "/file/below" stops at base. Repeated slashes, "." and a trailing slash are normalised, a
// relative path gives an empty result, and "/" is its own answer.
TEST_F(DestinationTest, NearestExistingFolder)
{
    const QString base = TempPath(QStringLiteral("base"));
    QDir().mkpath(base + QStringLiteral("/a"));
    WriteText(base + QStringLiteral("/file"), "x");
    EXPECT_EQ(NearestExistingFolder(base + QStringLiteral("/a")), base + QStringLiteral("/a"));
    EXPECT_EQ(NearestExistingFolder(base + QStringLiteral("/a/b/c")), base + QStringLiteral("/a"));
    EXPECT_EQ(NearestExistingFolder(base + QStringLiteral("/file/below")), base);
    EXPECT_EQ(NearestExistingFolder(base + QStringLiteral("//a/./b/")), base + QStringLiteral("/a"));
    EXPECT_EQ(NearestExistingFolder(QStringLiteral("relative/path")), QString());
    EXPECT_EQ(NearestExistingFolder(QStringLiteral("/")), QStringLiteral("/"));
}

// The missing levels resolve to base, so the result must match statvfs of base: f_bavail (blocks
// free to unprivileged users) times f_frsize.
TEST_F(DestinationTest, FreeSpaceIsTheNearestFolders)
{
    const QString base = TempPath(QStringLiteral("fs"));
    QDir().mkpath(base);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(QFile::encodeName(base).constData(), &vfs), 0);
    const uint64_t expected = uint64_t(vfs.f_bavail) * vfs.f_frsize;
    const uint64_t got = GetFreeDiskBytes(base + QStringLiteral("/not/yet/made"));
    // Other writers may change the free space a little between the two calls.
    EXPECT_NEAR(double(got), double(expected), 64.0 * 1024 * 1024);
    EXPECT_GT(got, 0u);
    // A relative path has no nearest folder and reports 0 free bytes.
    EXPECT_EQ(GetFreeDiskBytes(QStringLiteral("relative")), 0u);
}

// The unit changes only above a whole unit: exactly 1 GiB still shows as "1024.000 MB" and one
// byte more shows as "1.000 GB". Likewise exactly 1 TiB is "1024.000 GB" and 3 TiB is "3.000 TB".
// Each value has three decimals.
TEST_F(DestinationTest, FreeSpaceQuestion)
{
    const struct {
        uint64_t bytes;
        const char *size;
    } cases[] = {
        {0, "0.000 MB"},
        {uint64_t(1) << 20, "1.000 MB"},
        {uint64_t(1) << 30, "1024.000 MB"},
        {(uint64_t(1) << 30) + 1, "1.000 GB"},
        {uint64_t(1) << 40, "1024.000 GB"},
        {(uint64_t(1) << 40) * 3, "3.000 TB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FreeSpaceQuestionText(c.bytes),
                  QStringLiteral("Insufficient free space on destination drive. Selected file/folder requires ")
                      + QString::fromLatin1(c.size)
                      + QStringLiteral(" of free space. Press Yes if you want continue with it."));
    // Equal free space asks; one byte more does not.
    EXPECT_TRUE(NeedsFreeSpaceQuestion(1000, 1000));
    EXPECT_FALSE(NeedsFreeSpaceQuestion(1001, 1000));
    // With both values at 0 the question is still asked.
    EXPECT_TRUE(NeedsFreeSpaceQuestion(0, 0));
}

// Checks that missing levels are created, that existing folders and their files stay untouched,
// and that the call returns false below a regular file or for a relative path.
TEST_F(DestinationTest, CreateMirrorFolder)
{
    const QString base = TempPath(QStringLiteral("mirror"));
    QDir().mkpath(base);
    // Two levels that do not exist yet.
    EXPECT_TRUE(CreateMirrorFolder(base + QStringLiteral("/upper/lower")));
    EXPECT_TRUE(QFileInfo(base + QStringLiteral("/upper/lower")).isDir());
    // Existing folders are left as they are.
    WriteText(base + QStringLiteral("/upper/keep.txt"), "keep");
    EXPECT_TRUE(CreateMirrorFolder(base + QStringLiteral("/upper/lower/")));
    EXPECT_EQ(ReadFileBytes(base + QStringLiteral("/upper/keep.txt")), QByteArray("keep"));
    // Below an existing file nothing can be created, and the file stays.
    WriteText(base + QStringLiteral("/plain"), "data");
    EXPECT_FALSE(CreateMirrorFolder(base + QStringLiteral("/plain/sub")));
    EXPECT_EQ(ReadFileBytes(base + QStringLiteral("/plain")), QByteArray("data"));
    EXPECT_FALSE(CreateMirrorFolder(QStringLiteral("rel/ative")));
}

TEST_F(DestinationTest, TypedPaths)
{
    const QString base = TempPath(QStringLiteral("typed"));
    QDir().mkpath(base);
    WriteText(base + QStringLiteral("/afile"), "data");
    // The source is an image file here (the first disk of the machine may hold this folder).
    WriteText(TempPath(QStringLiteral("source.img")), "img");
    SetDeviceOverride(QString::fromLatin1(kDrive0), TempPath(QStringLiteral("source.img")));
    // Used after the loop to check that no relative input created a folder in the working
    // directory.
    const QString cwdFolder = QDir::currentPath() + QStringLiteral("/relative-dest");
    const struct {
        QString typed;
        DestinationProblem problem;
        QString folder;
    } cases[] = {
        {QString(), DestinationProblem::Empty, QString()},
        {QStringLiteral("relative-dest"), DestinationProblem::NotAbsolute, QString()},
        {QStringLiteral("./relative-dest"), DestinationProblem::NotAbsolute, QString()},
        {QStringLiteral("~/x"), DestinationProblem::NotAbsolute, QString()},
        {base + QStringLiteral("/afile"), DestinationProblem::NotCreated, QString()},
        {base + QStringLiteral("/afile/below"), DestinationProblem::NotCreated, QString()},
        {base + QStringLiteral("/new/two/"), DestinationProblem::None, base + QStringLiteral("/new/two")},
        {base, DestinationProblem::None, base},
        {base + QStringLiteral("/x/../y"), DestinationProblem::None, base + QStringLiteral("/y")},
    };
    for (const auto &c : cases) {
        // Starts empty on every pass, so a failing case must leave the output folder empty.
        QString folder;
        EXPECT_EQ(PrepareDestinationFolder(c.typed, &folder), c.problem) << qPrintable(c.typed);
        EXPECT_EQ(folder, c.folder) << qPrintable(c.typed);
        if (c.problem == DestinationProblem::None) {
            EXPECT_TRUE(QFileInfo(c.folder).isDir());
        }
    }
    EXPECT_FALSE(QFileInfo::exists(cwdFolder));
    EXPECT_EQ(ReadFileBytes(base + QStringLiteral("/afile")), QByteArray("data"));
    // Three of the problems share one message; only OnSource has its own text, which mentions
    // overwriting.
    EXPECT_EQ(DestinationProblemText(DestinationProblem::Empty), QStringLiteral("Please select Data Recovery path."));
    EXPECT_EQ(DestinationProblemText(DestinationProblem::NotCreated), QStringLiteral("Please select Data Recovery path."));
    EXPECT_EQ(DestinationProblemText(DestinationProblem::NotAbsolute), QStringLiteral("Please select Data Recovery path."));
    EXPECT_TRUE(DestinationProblemText(DestinationProblem::OnSource).contains(QStringLiteral("overwrite")));
}

// The source is mapped to the very block device that holds the temporary folder, so every
// destination there must be refused.
TEST_F(DestinationTest, BlockDeviceSourceRefusesItsOwnFileSystem)
{
    const QString base = TempPath(QStringLiteral("ondevice"));
    QDir().mkpath(base);
    const QString node = BlockDeviceNodeOf(base);
    if (node.isEmpty())
        GTEST_SKIP() << "the temporary folder is not on a block device";
    SetDeviceOverride(QString::fromLatin1(kDrive0), node);
    EXPECT_TRUE(DestinationOnSource(base));
    // A path that does not exist yet is judged by its nearest existing folder, which here is base.
    EXPECT_TRUE(DestinationOnSource(base + QStringLiteral("/not/there")));
    QString folder;
    EXPECT_EQ(PrepareDestinationFolder(base + QStringLiteral("/new/sub"), &folder), DestinationProblem::OnSource);
    // Refused before anything is created on the source.
    EXPECT_FALSE(QFileInfo::exists(base + QStringLiteral("/new")));
    // The device node itself counts as the source.
    EXPECT_TRUE(IsSourceFile(node));

    // Another block device leaves the folder free.
    const QString other = UnrelatedBlockDevice(base);
    // The second half needs another block device node; a skip here keeps the results already
    // checked above.
    if (other.isEmpty())
        GTEST_SKIP() << "no second block device node";
    SetDeviceOverride(QString::fromLatin1(kDrive0), other);
    EXPECT_FALSE(DestinationOnSource(base));
    // With the source moved to an unrelated device, the same path is accepted and its folders are
    // created.
    EXPECT_EQ(PrepareDestinationFolder(base + QStringLiteral("/new/sub"), &folder), DestinationProblem::None);
}

TEST_F(DestinationTest, AnonymousFileSystemsAreTracedToTheirDevice)
{
    const QString base = TempPath(QStringLiteral("anon"));
    QDir().mkpath(base);
    const QString node = BlockDeviceNodeOf(base);
    if (node.isEmpty())
        GTEST_SKIP() << "the temporary folder is not on a block device";
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(node).constData(), &st), 0);
    // A FUSE mount (as ntfs-3g makes) has an anonymous number; its line names the device.
    const QString info = TempPath(QStringLiteral("mountinfo"));
    // The fake mountinfo holds two lines. The first is a fuseblk mount with the anonymous number
    // 0:97 whose source is the real node, and its mount point contains the octal escape \040 for a
    // space. The second is a tmpfs mount with the number 0:98 whose source is no device.
    WriteText(info, QByteArray("40 27 0:97 / /mnt/a\\040b rw,relatime - fuseblk ") + QFile::encodeName(node)
                        + " rw,user_id=0\n41 27 0:98 / /mnt/c rw - tmpfs tmpfs rw\n");
    // Only the mountinfo file is replaced; the empty first argument leaves the device folder
    // setting empty.
    SetDeviceFoldersForTesting(QString(), info);
    // 0:97 resolves through its mountinfo source to the node's rdev. The tmpfs number 0:98 and the
    // unlisted 0:99 both give 0.
    EXPECT_EQ(BlockDeviceOfFileSystem(makedev(0, 97)), st.st_rdev);
    EXPECT_EQ(BlockDeviceOfFileSystem(makedev(0, 98)), dev_t(0));
    EXPECT_EQ(BlockDeviceOfFileSystem(makedev(0, 99)), dev_t(0));
}

TEST_F(DestinationTest, BlockDeviceRelations)
{
    // A system device folder of our own: disk sda with partitions sda1 and sda2, a mapped
    // device on sda2, disk sdb, and a loop device whose file lies on sda1.
    const QString sys = TempPath(QStringLiteral("sys"));
    const QString devices = sys + QStringLiteral("/devices");
    // Builds one fake device: a folder holding "dev" as "major:minor", a "partition" marker for
    // partitions, and a link named by "major:minor" under dev/block. Partitions are nested inside
    // their disk's folder, so the disk is found as the partition's parent.
    auto device = [&](const QString &folder, const char *dev, bool partition) {
        QDir().mkpath(folder);
        WriteText(folder + QStringLiteral("/dev"), QByteArray(dev) + "\n");
        if (partition)
            WriteText(folder + QStringLiteral("/partition"), "1\n");
        Link(folder, sys + QStringLiteral("/dev/block/") + QString::fromLatin1(dev));
    };
    device(devices + QStringLiteral("/pci/block/sda"), "8:0", false);
    device(devices + QStringLiteral("/pci/block/sda/sda1"), "8:1", true);
    device(devices + QStringLiteral("/pci/block/sda/sda2"), "8:2", true);
    device(devices + QStringLiteral("/pci/block/sdb"), "8:16", false);
    device(devices + QStringLiteral("/virtual/block/dm-0"), "253:0", false);
    // The link under slaves records that dm-0 is built on sda2.
    Link(devices + QStringLiteral("/pci/block/sda/sda2"), devices + QStringLiteral("/virtual/block/dm-0/slaves/sda2"));
    device(devices + QStringLiteral("/virtual/block/loop5"), "7:5", false);
    // The loop file lies on the machine's own temporary file system.
    const QString loopFile = TempPath(QStringLiteral("loop.img"));
    WriteText(loopFile, "img");
    QDir().mkpath(devices + QStringLiteral("/virtual/block/loop5/loop"));
    // backing_file names the loop device's file, a real file on the temporary file system.
    WriteText(devices + QStringLiteral("/virtual/block/loop5/loop/backing_file"), QFile::encodeName(loopFile) + "\n");
    // The mountinfo name is one this test never writes.
    SetDeviceFoldersForTesting(sys + QStringLiteral("/dev/block"), TempPath(QStringLiteral("no-mountinfo")));
    // The real device of the temporary file system, used as a source so that loop5 overlaps it
    // through its backing file.
    const dev_t tempFs = DevOf(loopFile);

    const struct {
        const char *what;
        dev_t dest, source;
        bool overlap;
    } cases[] = {
        {"same partition", makedev(8, 1), makedev(8, 1), true},
        {"partition of a whole-disk source", makedev(8, 1), makedev(8, 0), true},
        {"other partition of the disk", makedev(8, 2), makedev(8, 1), false},
        {"the disk holding a partition source", makedev(8, 0), makedev(8, 1), true},
        {"other disk", makedev(8, 16), makedev(8, 0), false},
        {"other disk, partition source", makedev(8, 16), makedev(8, 1), false},
        {"mapped device on the source partition", makedev(253, 0), makedev(8, 2), true},
        {"mapped device on the source disk", makedev(253, 0), makedev(8, 0), true},
        {"mapped device on another partition", makedev(253, 0), makedev(8, 1), false},
        {"loop file on the source", makedev(7, 5), tempFs, true},
        {"loop file elsewhere", makedev(7, 5), makedev(8, 16), false},
        {"unknown device", makedev(9, 9), makedev(8, 0), false},
        {"no source", makedev(8, 1), 0, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(BlockDevicesOverlap(c.dest, c.source), c.overlap) << c.what;
}

TEST_F(DestinationTest, ImageFileDeviceLeavesItsFolderFreeButNotItsFile)
{
    // A physical drive mapped to an image file, as the tests and image users do: the
    // destination beside the image is on the same file system but not on the source device.
    const QString folder = TempPath(QStringLiteral("images"));
    const QString image = folder + QStringLiteral("/disk.img");
    WriteText(image, QByteArray(4096, 'I'));
    SetDeviceOverride(QString::fromLatin1(kDrive0), image);
    // The image and its folder share one file system, yet the folder is not refused, because the
    // source is the file and not the device under it.
    EXPECT_EQ(DevOf(folder), DevOf(image));
    EXPECT_FALSE(DestinationOnSource(folder));
    QString dest;
    EXPECT_EQ(PrepareDestinationFolder(folder + QStringLiteral("/recovered"), &dest), DestinationProblem::None);
    EXPECT_EQ(PrepareDestinationFolder(folder, &dest), DestinationProblem::None);
    // The image file, and any other name for it, is never written.
    EXPECT_TRUE(IsSourceFile(image));
    // A hard link shares the image's inode and so counts as the source, while a byte-for-byte copy
    // does not.
    ASSERT_EQ(::link(QFile::encodeName(image).constData(), QFile::encodeName(folder + QStringLiteral("/hard.img")).constData()), 0);
    EXPECT_TRUE(IsSourceFile(folder + QStringLiteral("/hard.img")));
    ASSERT_TRUE(QFile::copy(image, folder + QStringLiteral("/copy.img")));
    EXPECT_FALSE(IsSourceFile(folder + QStringLiteral("/copy.img")));
    Link(image, folder + QStringLiteral("/soft.img"));
    EXPECT_FALSE(IsSourceFile(folder + QStringLiteral("/soft.img")));  // a link: never overwritten anyway

    // A saved file that would land on the image is written under another name, even after
    // "Yes" for all, and the overwrite question is not asked.
    int questions = 0;
    // Counts overwrite questions; the 0 it returns is only reached for the ordinary copy at the
    // end.
    SavingQuestionHooks().overwrite = [&](const QString &) {
        ++questions;
        return 0;
    };
    // Both the plain state 0 and the stored "Yes for all" state 2 must still rename the target.
    for (int previous : {0, 2}) {
        ConflictChoice.store(previous);
        QString path = image;
        QString name = QStringLiteral("disk.img");
        EXPECT_EQ(ResolveExistingTarget(path, name), ExistingTargetAction::Write);
        // The new name has a digit inserted before the extension: "disk.img" becomes "disk0.img".
        EXPECT_EQ(name, QStringLiteral("disk0.img"));
    }
    EXPECT_EQ(questions, 0);
    // The image's 4096 bytes are unchanged after both attempts.
    EXPECT_EQ(ReadFileBytes(image), QByteArray(4096, 'I'));
    // A copy is an ordinary file and gets the question.
    ConflictChoice.store(0);
    QString path = folder + QStringLiteral("/copy.img");
    QString name = QStringLiteral("copy.img");
    // The copy is an ordinary existing file, so with no stored choice the hook is asked exactly
    // once.
    EXPECT_EQ(ResolveExistingTarget(path, name), ExistingTargetAction::Write);
    EXPECT_EQ(questions, 1);
}

// When an image set is the source, its chunk files in ImageFolder must never be written, while
// unrelated files beside them and the folder itself stay usable.
TEST_F(DestinationTest, ImageSetFilesAreProtected)
{
    const QString folder = TempPath(QStringLiteral("set"));
    for (const char *n : {"DiskImage0.dmg", "DiskImage1.dmg", "DiskImage2.dmg", "bps.dmg", "other.dmg"})
        WriteText(folder + QLatin1Char('/') + QString::fromLatin1(n), "chunk");
    SourceSelection.IsImageSource = 1;
    SourceSelection.IsSplitImage = 1;
    // ImageFolder is given with its trailing slash.
    SourceSelection.ImageFolder = folder + QLatin1Char('/');
    EXPECT_FALSE(DestinationOnSource(folder));
    // Three numbered chunks and bps.dmg are protected, while other.dmg in the same folder is not.
    for (const char *n : {"DiskImage0.dmg", "DiskImage1.dmg", "DiskImage2.dmg", "bps.dmg"})
        EXPECT_TRUE(IsSourceFile(folder + QLatin1Char('/') + QString::fromLatin1(n))) << n;
    EXPECT_FALSE(IsSourceFile(folder + QStringLiteral("/other.dmg")));
    // A set that is not split reads its first chunk only.
    SourceSelection.IsSplitImage = 0;
    EXPECT_TRUE(IsSourceFile(folder + QStringLiteral("/DiskImage0.dmg")));
    EXPECT_FALSE(IsSourceFile(folder + QStringLiteral("/DiskImage1.dmg")));
    // A virtual disk source protects its file.
    SourceSelection.IsImageSource = 0;
    SourceSelection.IsVirtualDisk = 1;
    // For a virtual disk, only the file named in SelectedSourcePath is protected; the folder
    // holding it remains a valid destination.
    SourceSelection.SelectedSourcePath = folder + QStringLiteral("/other.dmg");
    EXPECT_TRUE(IsSourceFile(folder + QStringLiteral("/other.dmg")));
    EXPECT_FALSE(DestinationOnSource(folder));
}

// ResetSavingRun zeroes the selection counters, CopiedBytes and ConflictChoice before a run.
TEST_F(DestinationTest, SavingRunStartsAtZero)
{
    SelectionCounters.FileCount.store(3);
    SelectionCounters.ByteCount.store(300);
    CopiedBytes.store(99);
    ConflictChoice.store(3);
    CopyErrorChoice.SkipAll.store(1);
    ResetSavingRun();
    EXPECT_EQ(SelectionCounters.FileCount.load(), 0);
    EXPECT_EQ(SelectionCounters.ByteCount.load(), 0u);
    EXPECT_EQ(CopiedBytes.load(), 0u);
    EXPECT_EQ(ConflictChoice.load(), 0);
    // The copy-error answer is not part of it.
    EXPECT_EQ(CopyErrorChoice.SkipAll.load(), 1);
}

// Without a launcher, LaunchSavingProgress does nothing; once one is set, each launch calls it
// once.
TEST_F(DestinationTest, LauncherRunsWhenInstalled)
{
    LaunchSavingProgress();  // nothing installed: nothing happens
    int runs = 0;
    SetSavingProgressLauncher([&] { ++runs; });
    LaunchSavingProgress();
    EXPECT_EQ(runs, 1);
}
