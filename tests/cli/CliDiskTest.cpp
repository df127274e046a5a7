// The command-line program over whole disks, on disks made at test time with the system's tools:
// partition numbers, the machine's disks, virtual disk sizes, destinations behind loop devices.
#include "TestPaths.h"
#include "platform/SharedState.h"
#include "saving/Destination.h"
#include "support/NtfsTestSupport.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

// Runs once before any test and points XDG_CONFIG_HOME at a temporary folder. The static keeps the
// folder alive for the whole process. Anything in this process, or a child that inherits its
// environment, that reads that variable then finds the throwaway folder.
const bool kOwnDiskSettings = [] {
    static QTemporaryDir folder;
    qputenv("XDG_CONFIG_HOME", folder.path().toLocal8Bit());
    return folder.isValid();
}();

// The built program runs with TZ=UTC, so the times it prints can be compared with tools also run
// under UTC.
ProgramResult Nv(const QStringList &args)
{
    return RunProgram(QStringLiteral(NV_BUILD_DIR "/bin/norvane"), args, {{QStringLiteral("TZ"), QStringLiteral("UTC")}});
}

// A shell script run in folder with the tools of the system; its output, or a failure of the test.
ProgramResult Shell(const QString &folder, const QString &script)
{
    // /usr/sbin and /sbin come first on PATH because the file system tools often live there. set
    // -e stops the script at the first failing command. LC_ALL=C and TZ=UTC keep the tools' output
    // the same on every machine.
    ProgramResult r = RunProgram(QStringLiteral("/bin/sh"),
                                 {QStringLiteral("-c"), QStringLiteral("PATH=/usr/sbin:/sbin:$PATH; cd '%1' && set -e\n").arg(folder) + script},
                                 {{QStringLiteral("MTOOLS_SKIP_CHECK"), QStringLiteral("1")},
                                  {QStringLiteral("LC_ALL"), QStringLiteral("C")},
                                  {QStringLiteral("TZ"), QStringLiteral("UTC")}});
    // A failure is reported with the script and its error output, but as an EXPECT the test goes
    // on.
    EXPECT_TRUE(r.Ok()) << qPrintable(script) << "\n" << r.err.constData();
    return r;
}

// Looks for each tool on PATH, then in /usr/sbin and /sbin, the same places Shell adds. The first
// tool found in none of them is written to *missing and false is returned.
bool HaveTools(const QStringList &tools, QString *missing)
{
    for (const QString &t : tools)
        if (QStandardPaths::findExecutable(t).isEmpty() &&
            QStandardPaths::findExecutable(t, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}).isEmpty()) {
            *missing = t;
            return false;
        }
    return true;
}

// The do/while(0) makes the macro a single statement. GTEST_SKIP returns from the enclosing
// function, so the macro only skips when used directly in a test body.
#define NV_REQUIRE_TOOLS(...)                                                                    \
    do {                                                                                         \
        QString missingTool;                                                                     \
        if (!HaveTools({__VA_ARGS__}, &missingTool))                                             \
            GTEST_SKIP() << "tool missing: " << qPrintable(missingTool);                         \
    } while (0)

// Empty lines, such as the one after the final newline, are skipped. Any other line that is not
// JSON becomes an empty object.
QList<QJsonObject> JsonObjects(const QByteArray &out)
{
    QList<QJsonObject> list;
    for (const QByteArray &line : out.split('\n'))
        if (!line.isEmpty())
            list.append(QJsonDocument::fromJson(line).object());
    return list;
}

// The paths of list --json.
QStringList ListedPaths(const QByteArray &out)
{
    QStringList paths;
    for (const QJsonObject &o : JsonObjects(out))
        paths.append(o.value(QStringLiteral("path")).toString());
    return paths;
}

class CliDiskTest : public StateTest {};

// An MBR disk as sfdisk writes it: FAT16 in slot 1, a Linux partition in slot 2, an extended
// partition in slot 3 holding two FAT16 logical partitions (5 and 6); each FAT volume holds a
// file named for its number.
const char kLogicalDisk[] =
    "truncate -s 40M disk.img\n"
    "printf 'label: dos\\nstart=2048,size=16384,type=6\\nstart=18432,size=8192,type=83\\n"
    "start=26624,type=5\\nstart=28672,size=16384,type=6\\nstart=47104,size=16384,type=6\\n' | sfdisk -q disk.img\n"
    "for p in 1:2048 5:28672 6:47104; do n=${p%%:*}; s=${p#*:}\n"
    "  mkfs.fat -F 16 -s 1 --offset $s disk.img 8192 >/dev/null\n"
    "  echo $n > part$n.txt; mcopy -i disk.img@@$((s * 512)) part$n.txt ::PART$n.TXT\n"
    "done\n";

// disk:<file>:<n> and sources number partitions as the system does, logical ones from 5.
TEST_F(CliDiskTest, PartitionsAreNumberedAsTheSystemNumbersThem)
{
    NV_REQUIRE_TOOLS(QStringLiteral("sfdisk"), QStringLiteral("mkfs.fat"), QStringLiteral("mcopy"));
    // Builds disk.img in the test's temporary folder. Logical partitions start 2048 sectors after
    // the extended one's start (26624 + 2048 = 28672). mkfs.fat takes its offset in sectors and
    // mcopy takes it in bytes (s * 512).
    Shell(temp_.path(), QString::fromLatin1(kLogicalDisk));
    const QString disk = TempPath(QStringLiteral("disk.img"));
    // 1 is the primary FAT partition, and 5 and 6 are the logical ones inside the extended
    // partition.
    for (const int n : {1, 5, 6}) {
        SCOPED_TRACE(n);
        const ProgramResult r = Nv({QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("disk:%1:%2").arg(disk).arg(n)});
        ASSERT_TRUE(r.Ok()) << r.err.constData();
        EXPECT_TRUE(ListedPaths(r.out).contains(QStringLiteral("PART%1.TXT").arg(n))) << r.out.constData();
    }
    // The Linux partition and the extended one hold no volume to read.
    for (const int n : {2, 3, 7}) {
        // 7 is one past the last logical partition. Like 2 and 3, it must be refused with exit 2.
        const ProgramResult r = Nv({QStringLiteral("list"), QStringLiteral("disk:%1:%2").arg(disk).arg(n)});
        EXPECT_EQ(r.exitCode, 2) << n;
        EXPECT_TRUE(r.err.contains("has no partition")) << r.err.constData();
    }
    // sources --json gives one object per line. Only the partition objects are kept, written as
    // "source start" with the start in sectors.
    const ProgramResult s = Nv({QStringLiteral("sources"), QStringLiteral("--json"), disk});
    ASSERT_TRUE(s.Ok()) << s.err.constData();
    QStringList sources;
    for (const QJsonObject &o : JsonObjects(s.out))
        if (o.value(QStringLiteral("type")).toString() == QLatin1String("partition"))
            sources.append(QStringLiteral("%1 %2").arg(o.value(QStringLiteral("source")).toString())
                               .arg(o.value(QStringLiteral("start")).toInteger()));
    // The Linux and extended partitions are absent, and the three FAT ones come in this order.
    EXPECT_EQ(sources, QStringList({QStringLiteral("disk:%1:1 2048").arg(disk), QStringLiteral("disk:%1:5 28672").arg(disk),
                                    QStringLiteral("disk:%1:6 47104").arg(disk)}));
}

// partitions, list and recover take the same range and give its volumes the same numbers.
TEST_F(CliDiskTest, ListAndRecoverNumberTheVolumesOfTheRangeAsPartitionsDoes)
{
    NV_REQUIRE_TOOLS(QStringLiteral("sfdisk"), QStringLiteral("mkfs.fat"), QStringLiteral("mcopy"));
    Shell(temp_.path(), QString::fromLatin1(kLogicalDisk));
    const QString disk = TempPath(QStringLiteral("disk.img"));
    // The range starts at the extended partition's sector 26624, so it covers partitions 5 and 6
    // but not partition 1 at 2048.
    const QStringList range{QStringLiteral("--fs"), QStringLiteral("fat"), QStringLiteral("--from"), QStringLiteral("26624")};
    const ProgramResult parts = Nv(QStringList{QStringLiteral("partitions"), QStringLiteral("--json")} + range + QStringList{disk});
    ASSERT_TRUE(parts.Ok()) << parts.err.constData();
    // Maps each volume's start sector to the number partitions gave it. The numbers are read from
    // the output, not assumed.
    QMap<qint64, int> numberAt;
    for (const QJsonObject &o : JsonObjects(parts.out))
        numberAt[o.value(QStringLiteral("start")).toInteger()] = o.value(QStringLiteral("number")).toInt();
    ASSERT_TRUE(numberAt.contains(28672) && numberAt.contains(47104)) << parts.out.constData();
    EXPECT_FALSE(numberAt.contains(2048)) << parts.out.constData();
    for (const auto &[start, file] : {std::pair{qint64(28672), "PART5.TXT"}, std::pair{qint64(47104), "PART6.TXT"}}) {
        SCOPED_TRACE(file);
        // The number from partitions is given to list and recover together with the same range.
        // Each gets its own destination folder.
        const QString n = QString::number(numberAt.value(start));
        const ProgramResult listed = Nv(QStringList{QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("--partition"), n} +
                                         range + QStringList{disk});
        ASSERT_TRUE(listed.Ok()) << listed.err.constData();
        EXPECT_TRUE(ListedPaths(listed.out).contains(QString::fromLatin1(file))) << listed.out.constData();
        const QString dest = TempPath(QStringLiteral("saved") + n);
        const ProgramResult saved = Nv(QStringList{QStringLiteral("recover"), QStringLiteral("--partition"), n} + range +
                                        QStringList{disk, dest});
        ASSERT_TRUE(saved.Ok()) << saved.err.constData();
        EXPECT_TRUE(QFileInfo::exists(dest + QLatin1Char('/') + QString::fromLatin1(file)));
    }
    // A range without --partition is refused before anything is read.
    const ProgramResult alone = Nv(QStringList{QStringLiteral("list")} + range + QStringList{disk});
    // Exit 2 means usage error, as in the other refusals here.
    EXPECT_EQ(alone.exitCode, 2);
}

// A disk without a FAT, exFAT or NTFS volume is listed as such: an ext4 volume, and a partition
// table whose partitions hold other file systems.
TEST_F(CliDiskTest, SourcesListsADiskWithoutAVolumeItReadsAsSuch)
{
    NV_REQUIRE_TOOLS(QStringLiteral("sfdisk"), QStringLiteral("mkfs.ext4"));
    // table.img puts ext4 at byte 1048576 = 2048 * 512, the start of its 20480-sector (10 MiB)
    // Linux partition. Its second partition is of type 82 and holds no file system.
    Shell(temp_.path(), QStringLiteral("truncate -s 32M ext4.img; mkfs.ext4 -q -F ext4.img\n"
                                       "truncate -s 32M table.img\n"
                                       "printf 'label: dos\\nstart=2048,size=20480,type=83\\nstart=22528,type=82\\n' | sfdisk -q table.img\n"
                                       "mkfs.ext4 -q -F -E offset=1048576 table.img 10M\n"));
    for (const char *name : {"ext4.img", "table.img"}) {
        SCOPED_TRACE(name);
        const QString disk = TempPath(QString::fromLatin1(name));
        const ProgramResult text = Nv({QStringLiteral("sources"), disk});
        EXPECT_EQ(text.exitCode, 0) << text.err.constData();
        // 32 << 20 bytes is shown as 32.0 MB, followed by the line saying no volume was found.
        EXPECT_EQ(QString::fromUtf8(text.out), QStringLiteral("%1  32.0 MB  (512-byte sectors)\n  no FAT, exFAT or NTFS volume\n").arg(disk));
        const ProgramResult json = Nv({QStringLiteral("sources"), QStringLiteral("--json"), disk});
        EXPECT_EQ(json.exitCode, 0) << json.err.constData();
        const QList<QJsonObject> objects = JsonObjects(json.out);
        ASSERT_EQ(objects.size(), 1) << json.out.constData();
        // The -1 default makes a missing volumes key fail instead of reading as 0.
        EXPECT_EQ(objects[0].value(QStringLiteral("volumes")).toInt(-1), 0);
        EXPECT_EQ(objects[0].value(QStringLiteral("bytes")).toInteger(), 32 << 20);
    }
}

// The machine's disks: each one listed, readable or not (with the system's reason), and an ext4
// image attached as a loop device among them; exit 0.
TEST_F(CliDiskTest, SourcesListsTheMachinesDisksBesideAnExt4LoopDevice)
{
    NV_REQUIRE_TOOLS(QStringLiteral("losetup"), QStringLiteral("mkfs.ext4"));
    Shell(temp_.path(), QStringLiteral("truncate -s 32M ext4.img; mkfs.ext4 -q -F ext4.img\n"));
    // Attaches the image read-only to the first free loop device and prints that device's path.
    // Where that is not permitted, the test is skipped.
    const ProgramResult attach = RunProgram(QStringLiteral("/sbin/losetup"),
                                            {QStringLiteral("-f"), QStringLiteral("--show"), QStringLiteral("-r"), TempPath(QStringLiteral("ext4.img"))});
    if (!attach.Ok())
        GTEST_SKIP() << "no loop device: " << attach.err.constData();
    const QString loop = QString::fromUtf8(attach.out.trimmed());
    const ProgramResult r = Nv({QStringLiteral("sources"), QStringLiteral("--json")});
    // The loop device is detached right after the run, before any check, so a failed check does
    // not leave it attached.
    RunProgram(QStringLiteral("/sbin/losetup"), {QStringLiteral("-d"), loop});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    bool listed = false;
    for (const QJsonObject &o : JsonObjects(r.out)) {
        if (o.value(QStringLiteral("type")).toString() != QLatin1String("disk"))
            continue;
        if (o.value(QStringLiteral("disk")).toString() == loop) {
            listed = true;
            // The ext4 loop device holds no volume the program reads.
            EXPECT_EQ(o.value(QStringLiteral("volumes")).toInt(-1), 0);
        }
        // A disk that cannot be read says why.
        if (!o.value(QStringLiteral("readable")).toBool(true))
            EXPECT_FALSE(o.value(QStringLiteral("reason")).toString().isEmpty());
    }
    EXPECT_TRUE(listed) << r.out.constData();
}

// A virtual disk is shown with the size of the disk it holds, not of its file.
TEST_F(CliDiskTest, SourcesShowsTheSizeOfAVirtualDisk)
{
    NV_REQUIRE_TOOLS(QStringLiteral("qemu-img"));
    // A new qcow2 file is much smaller than 512M, so the expected 512 << 20 bytes can only come
    // from the size of the disk it holds.
    Shell(temp_.path(), QStringLiteral("qemu-img create -q -f qcow2 vm.qcow2 512M\n"));
    const QString disk = TempPath(QStringLiteral("vm.qcow2"));
    const ProgramResult json = Nv({QStringLiteral("sources"), QStringLiteral("--json"), disk});
    ASSERT_TRUE(json.Ok()) << json.err.constData();
    const QList<QJsonObject> objects = JsonObjects(json.out);
    ASSERT_FALSE(objects.isEmpty());
    EXPECT_EQ(objects[0].value(QStringLiteral("bytes")).toInteger(), qint64(512) << 20);
    const ProgramResult text = Nv({QStringLiteral("sources"), disk});
    EXPECT_TRUE(text.out.startsWith((disk + QStringLiteral("  512.0 MB  (512-byte sectors)\n")).toUtf8())) << text.out.constData();
}

// Creates the parent folders first. The ASSERT returns only from this helper, and the write's
// result is not checked.
void WriteSmall(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The destination check against a table laid out as the system's device folders: the file system
// of the destination is a loop device (or a partition of one) whose backing file is the source.
TEST_F(CliDiskTest, ADestinationOnALoopDeviceOfTheSourceFileIsRefused)
{
    const QString image = WriteTemp(QStringLiteral("source.img"), QByteArray(1 << 20, '\0'));
    const QString copy = WriteTemp(QStringLiteral("copy.img"), QByteArray(1 << 20, '\0'));
    const QString dest = TempPath(QStringLiteral("dest"));
    ASSERT_TRUE(QDir().mkpath(dest));
    struct stat st {};
    // st_dev is the device of the file system holding dest. It is written as "major:minor", the
    // form of a dev file in the device folders.
    ASSERT_EQ(::stat(QFile::encodeName(dest).constData(), &st), 0);
    const QString fsDev = QStringLiteral("%1:%2").arg(major(st.st_dev)).arg(minor(st.st_dev));
    const struct {
        const char *what;
        bool partition;       // the destination's file system on a partition of the loop device
        const QString *backing;
        bool refused;
    } cases[] = {
        {"loop device of the source file", false, &image, true},
        {"partition of a loop device of the source file", true, &image, true},
        {"loop device of another file", false, &copy, false},
        {"loop device of no file", false, nullptr, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own fake device-folder tree (sys0, sys1, ...), so links from one case
        // do not reach the next.
        const QString sys = TempPath(QStringLiteral("sys%1").arg(n++));
        const QString loop = sys + QStringLiteral("/devices/virtual/block/loop7");
        const QString fsFolder = c.partition ? loop + QStringLiteral("/loop7p1") : loop;
        // In the partition case the loop device is 7:7 and its partition holds dest's device
        // number. Otherwise the loop device itself holds it.
        WriteSmall(loop + QStringLiteral("/dev"), c.partition ? "7:7\n" : fsDev.toLatin1() + '\n');
        if (c.partition) {
            WriteSmall(fsFolder + QStringLiteral("/dev"), fsDev.toLatin1() + '\n');
            WriteSmall(fsFolder + QStringLiteral("/partition"), "1\n");
            ASSERT_TRUE(QDir().mkpath(sys + QStringLiteral("/dev/block")));
            // dev/block/7:7 leads to the loop device's folder, the partition's parent.
            ASSERT_TRUE(QFile::link(loop, sys + QStringLiteral("/dev/block/7:7")));
        }
        // backing_file is written only when the case has one. The last case's loop device has
        // none.
        if (c.backing)
            WriteSmall(loop + QStringLiteral("/loop/backing_file"), QFile::encodeName(*c.backing) + '\n');
        QDir().mkpath(sys + QStringLiteral("/dev/block"));
        // dev/block/<dest's device> leads to the folder of the file system holding dest, which is
        // where the check starts.
        ASSERT_TRUE(QFile::link(fsFolder, sys + QStringLiteral("/dev/block/") + fsDev));
        ResetSharedState();
        UseWholeImageAsDisk(image, QStringLiteral("FAT32"));
        // Device lookups use the fake tree, and the mount table path points where nothing is
        // written, so the machine's own devices and mounts play no part.
        SetDeviceFoldersForTesting(sys + QStringLiteral("/dev/block"), TempPath(QStringLiteral("no-mountinfo")));
        // Refused only when the backing file is the source image itself; a loop device of copy.img
        // is allowed.
        EXPECT_EQ(DestinationOnSource(dest + QStringLiteral("/saved")), c.refused);
        QString folder;
        EXPECT_EQ(PrepareDestinationFolder(dest + QStringLiteral("/saved"), &folder),
                  c.refused ? DestinationProblem::OnSource : DestinationProblem::None);
        // A refused destination is not created; an allowed one is. It is removed afterwards so the
        // next case starts without it.
        EXPECT_EQ(QFileInfo::exists(dest + QStringLiteral("/saved")), !c.refused);
        QDir(dest + QStringLiteral("/saved")).removeRecursively();
        SetDeviceFoldersForTesting(QString(), QString());
    }
}

// The image file behind a loop device mounted read-write, given as the source: a destination in
// the mount is refused and nothing is written there. FAT mounted by the kernel, NTFS by ntfs-3g
// (a FUSE mount: its device known only from the mount table).
TEST_F(CliDiskTest, RecoverRefusesADestinationInTheMountOfTheSourceFilesLoopDevice)
{
    NV_REQUIRE_TOOLS(QStringLiteral("losetup"), QStringLiteral("mount"));
    const struct {
        const char *image, *make, *mount;
    } cases[] = {
        {"fat.img", "mkfs.fat -C -F 16 fat.img 16384 >/dev/null; echo one > one.txt; mcopy -i fat.img one.txt ::ONE.TXT", "mount"},
        {"ntfs.img", "truncate -s 16M ntfs.img; mkntfs -q -F -f ntfs.img", "ntfs-3g"},
    };
    // Cases that cannot be set up here are skipped one by one, with their reasons collected.
    QStringList skipped;
    int ran = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.image);
        const QString folder = TempPath(QString::fromLatin1(c.image) + QStringLiteral(".d"));
        QDir().mkpath(folder + QStringLiteral("/mnt"));
        // Unlike Shell, a failure to make the image skips this case instead of failing the test.
        const ProgramResult made = RunProgram(QStringLiteral("/bin/sh"), {QStringLiteral("-c"),
            QStringLiteral("PATH=/usr/sbin:/sbin:$PATH; cd '%1' && %2").arg(folder, QString::fromLatin1(c.make))},
            {{QStringLiteral("MTOOLS_SKIP_CHECK"), QStringLiteral("1")}});
        if (!made.Ok()) {
            skipped << QStringLiteral("%1: cannot be made: %2").arg(QString::fromLatin1(c.image), QString::fromUtf8(made.err));
            continue;
        }
        const QString image = folder + QLatin1Char('/') + QString::fromLatin1(c.image), mount = folder + QStringLiteral("/mnt");
        // Attached without -r, so the volume is mounted read-write.
        const ProgramResult attach = RunProgram(QStringLiteral("/sbin/losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), image});
        if (!attach.Ok()) {
            skipped << QStringLiteral("no loop device: ") + QString::fromUtf8(attach.err);
            continue;
        }
        const QString loop = QString::fromUtf8(attach.out.trimmed());
        // The case's mount program mounts the loop device on the folder.
        const ProgramResult mounted = RunProgram(QString::fromLatin1(c.mount), {loop, mount});
        if (!mounted.Ok()) {
            // A loop device whose mount failed is detached before the case is skipped.
            RunProgram(QStringLiteral("/sbin/losetup"), {QStringLiteral("-d"), loop});
            skipped << QStringLiteral("%1 cannot mount %2: %3").arg(QString::fromLatin1(c.mount), loop, QString::fromUtf8(mounted.err));
            continue;
        }
        ++ran;
        // The folder's entries before and after the run must match, so the refused recover created
        // nothing in the mount, not even saved.
        const QStringList before = QDir(mount).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        const ProgramResult r = Nv({QStringLiteral("recover"), image, mount + QStringLiteral("/saved")});
        const QStringList after = QDir(mount).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        // Unmounted and detached before the checks, so a failed check leaves nothing behind.
        RunProgram(QStringLiteral("/bin/umount"), {mount});
        RunProgram(QStringLiteral("/sbin/losetup"), {QStringLiteral("-d"), loop});
        EXPECT_EQ(r.exitCode, 2) << r.err.constData();
        EXPECT_TRUE(r.err.contains("on the drive being recovered")) << r.err.constData();
        EXPECT_EQ(after, before);
    }
    // The test is skipped only when no case ran. Otherwise the cases that did not run are listed
    // on standard error.
    if (ran == 0)
        GTEST_SKIP() << qPrintable(skipped.join(QLatin1Char('\n')));
    for (const QString &why : skipped)
        std::fprintf(stderr, "not run: %s\n", qPrintable(why));
}

// Body-file lines by name: the name (" (deleted)" left off), then the fields after it.
QMap<QString, QStringList> BodyLines(const QByteArray &out)
{
    QMap<QString, QStringList> lines;
    // A body-file line has 11 fields separated by '|', with the name in field 1. Other lines are
    // skipped. chop(10) removes the 10 characters of " (deleted)". A second line with the same
    // name replaces the first.
    for (const QByteArray &line : out.split('\n')) {
        const QStringList f = QString::fromUtf8(line).split(QLatin1Char('|'));
        if (f.size() != 11)
            continue;
        QString name = f[1];
        if (name.endsWith(QStringLiteral(" (deleted)")))
            name.chop(10);
        lines.insert(name, f);
    }
    return lines;
}

// list --body is read by mactime and gives the times fls -m gives for every file both list.
TEST_F(CliDiskTest, ListBodyGivesTheTimesOfTheFileSystemsListingTool)
{
    NV_REQUIRE_TOOLS(QStringLiteral("fls"), QStringLiteral("mactime"));
    // exFAT: the whole seconds of the 10 ms field are the body's, which fls leaves out.
    const struct {
        const char *fixture;
        qint64 exFatSecond;
    } cases[] = {{"ntfs-main.img", 0}, {"fat32.img", 0}, {"fat16.img", 0}, {"exfat.img", 1}};
    for (const auto &[fixture, exFatSecond] : cases) {
        SCOPED_TRACE(fixture);
        NV_REQUIRE_FIXTURE(QString::fromLatin1(fixture));
        const QString image = FixturePath(QString::fromLatin1(fixture));
        // The --body output is written to a file and must be accepted by mactime. Every compared
        // name must also appear in mactime's timeline.
        const ProgramResult body = Nv({QStringLiteral("list"), QStringLiteral("--body"), image});
        ASSERT_TRUE(body.Ok()) << body.err.constData();
        const QString bodyFile = WriteTemp(QStringLiteral("body.txt"), body.out);
        const ProgramResult timeline = RunProgram(QStringLiteral("mactime"), {QStringLiteral("-b"), bodyFile, QStringLiteral("-z"), QStringLiteral("UTC"), QStringLiteral("-d")});
        ASSERT_TRUE(timeline.Ok()) << timeline.err.constData();
        // fls lists recursively in body format, under TZ=UTC like the program.
        const ProgramResult fls = RunProgram(QStringLiteral("fls"), {QStringLiteral("-m"), QStringLiteral("/"), QStringLiteral("-r"), image},
                                             {{QStringLiteral("TZ"), QStringLiteral("UTC")}});
        ASSERT_TRUE(fls.Ok()) << fls.err.constData();
        const QMap<QString, QStringList> ours = BodyLines(body.out), theirs = BodyLines(fls.out);
        int compared = 0;
        for (auto it = ours.cbegin(); it != ours.cend(); ++it) {
            // The NTFS metadata files are listed without their times.
            if (!theirs.contains(it.key()) || it.value()[3].startsWith(QLatin1Char('d')) ||
                it.key().startsWith(QStringLiteral("/$")))
                continue;
            const QStringList &a = it.value(), &b = theirs[it.key()];
            ++compared;
            // Field 6 is the size.
            EXPECT_EQ(a[6], b[6]) << "size " << qPrintable(it.key());
            for (const int field : {7, 8, 10}) {   // atime, mtime, crtime
                // late is our time minus fls's time. It must be 0, or at most 1 on exFAT. Example:
                // ours 1000001 and fls's 1000000 give 1, which passes only for exfat.img.
                const qint64 late = a[field].toLongLong() - b[field].toLongLong();
                EXPECT_TRUE(late >= 0 && late <= exFatSecond) << field << " " << qPrintable(it.key()) << " "
                                                               << qPrintable(a[field]) << " " << qPrintable(b[field]);
            }
            // The change time: 0 where the record keeps none.
            EXPECT_TRUE(a[9] == QLatin1String("0") || a[9] == b[9]) << qPrintable(it.key());
            EXPECT_TRUE(timeline.out.contains(it.key().toUtf8())) << qPrintable(it.key());
        }
        // More than five files must have been compared, so a listing that matches almost nothing
        // fails.
        EXPECT_GT(compared, 5) << body.out.left(1000).constData();
    }
}

// norvane cat writes a fragmented NTFS file as icat does; recover --id saves just that file.
TEST_F(CliDiskTest, CatWritesAFragmentedNtfsFileAsIcatDoes)
{
    NV_REQUIRE_TOOLS(QStringLiteral("mkntfs"), QStringLiteral("ntfs-3g"), QStringLiteral("icat"), QStringLiteral("ntfsinfo"));
    // ntfs-3g mounts through FUSE and needs /dev/fuse.
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
        GTEST_SKIP() << "no /dev/fuse for ntfs-3g";
    // Appends to two files in turn: each gets its clusters in many pieces.
    Shell(temp_.path(), QStringLiteral("truncate -s 16M ntfs.img; mkntfs -q -F -f ntfs.img 2>/dev/null; mkdir m\n"
                                       "ntfs-3g ntfs.img m\n"
                                       "i=0; while [ $i -lt 30 ]; do head -c 8192 /dev/urandom >> m/a.bin; "
                                       "head -c 8192 /dev/urandom >> m/b.bin; i=$((i + 1)); done\n"
                                       "umount m\n"));
    const QString image = TempPath(QStringLiteral("ntfs.img"));
    const ProgramResult listed = Nv({QStringLiteral("list"), QStringLiteral("--json"), image});
    ASSERT_TRUE(listed.Ok()) << listed.err.constData();
    QString address;
    for (const QJsonObject &o : JsonObjects(listed.out)) {
        // Every listed entry must carry an address, which is what cat and recover --id take.
        EXPECT_FALSE(o.value(QStringLiteral("address")).toString().isEmpty());
        if (o.value(QStringLiteral("path")).toString() == QLatin1String("a.bin"))
            address = o.value(QStringLiteral("address")).toString();
    }
    ASSERT_FALSE(address.isEmpty()) << listed.out.constData();
    // More than 10 data runs shows that a.bin really was split into many pieces by the alternating
    // appends.
    EXPECT_GT(NtfsInfoDataRuns(image, {QStringLiteral("-i"), address}).size(), 10u);
    const ProgramResult cat = Nv({QStringLiteral("cat"), image, address});
    ASSERT_TRUE(cat.Ok()) << cat.err.constData();
    const ProgramResult icat = RunProgram(QStringLiteral("icat"), {image, address});
    ASSERT_TRUE(icat.Ok()) << icat.err.constData();
    // 30 appends of 8192 bytes each make 245760 bytes.
    EXPECT_EQ(cat.out.size(), 30 * 8192);
    EXPECT_TRUE(cat.out == icat.out);
    EXPECT_TRUE(cat.err.isEmpty()) << cat.err.constData();

    const QString dest = TempPath(QStringLiteral("saved"));
    const ProgramResult saved = Nv({QStringLiteral("recover"), QStringLiteral("--id"), address, image, dest});
    ASSERT_TRUE(saved.Ok()) << saved.err.constData();
    // --id saves only the one file, named a.bin, with the same bytes cat wrote.
    EXPECT_EQ(QDir(dest).entryList(QDir::Files), QStringList({QStringLiteral("a.bin")}));
    EXPECT_TRUE(ReadFileBytes(dest + QStringLiteral("/a.bin")) == cat.out);
    // An address that names nothing, or a folder, is a usage error.
    EXPECT_EQ(Nv({QStringLiteral("cat"), image, QStringLiteral("999999")}).exitCode, 2);
    EXPECT_EQ(Nv({QStringLiteral("cat"), image, QStringLiteral("5")}).exitCode, 2);
    EXPECT_EQ(Nv({QStringLiteral("recover"), QStringLiteral("--id"), QStringLiteral("999999"), image, TempPath(QStringLiteral("none"))}).exitCode, 2);
}

// cat over a disk with a bad cluster inside the file: the sectors that could not be read are
// counted on standard error, every sector whose bytes differ among them; exit 1.
TEST_F(CliDiskTest, CatCountsTheSectorsItCouldNotRead)
{
    NV_REQUIRE_TOOLS(QStringLiteral("mkntfs"), QStringLiteral("ntfs-3g"), QStringLiteral("icat"), QStringLiteral("nbdkit"),
                     QStringLiteral("nbdfuse"), QStringLiteral("fusermount"));
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
        GTEST_SKIP() << "no /dev/fuse for ntfs-3g and nbdfuse";
    // The same volume as in the test above: a.bin and b.bin grown in turn.
    Shell(temp_.path(), QStringLiteral("truncate -s 16M ntfs.img; mkntfs -q -F -f ntfs.img 2>/dev/null; mkdir m fm\n"
                                       "ntfs-3g ntfs.img m\n"
                                       "i=0; while [ $i -lt 30 ]; do head -c 8192 /dev/urandom >> m/a.bin; "
                                       "head -c 8192 /dev/urandom >> m/b.bin; i=$((i + 1)); done\n"
                                       "umount m\n"));
    const QString image = TempPath(QStringLiteral("ntfs.img"));
    // icat's output for record 64 is the reference for the bytes cat should give. Its size
    // confirms the record is a 30 * 8192-byte file.
    const ProgramResult ref = RunProgram(QStringLiteral("icat"), {image, QStringLiteral("64")});
    ASSERT_TRUE(ref.Ok()) << ref.err.constData();
    ASSERT_EQ(ref.out.size(), 30 * 8192);
    // The tenth cluster of the file (4096-byte clusters) fails to read.
    const ProgramResult istat = RunProgram(QStringLiteral("istat"), {image, QStringLiteral("64")});
    // Takes istat's output after the last "$DATA". Every whitespace-separated token that parses as
    // a number is kept as a cluster number.
    const QStringList tail = QString::fromUtf8(istat.out).section(QStringLiteral("$DATA"), -1).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    QList<qint64> clusters;
    for (const QString &t : tail) {
        bool ok = false;
        const qint64 c = t.toLongLong(&ok);
        if (ok)
            clusters.append(c);
    }
    ASSERT_GT(clusters.size(), 10) << istat.out.constData();
    // The bad cluster is the middle one of the file's cluster list.
    const qint64 bad = clusters[clusters.size() / 2];
    // A script for nbdkit's sh plugin. The size comes from the image, and can_write exits 3 so the
    // disk is read-only. pread, with the count in $3 and the offset in $4, fails with EIO when the
    // request overlaps [BAD_START, BAD_END) and otherwise reads those bytes with dd.
    WriteSmall(TempPath(QStringLiteral("bad.sh")),
               "#!/bin/sh\ncase \"$1\" in\n  get_size) stat -c %s \"$IMG\" ;;\n  can_write) exit 3 ;;\n"
               "  pread) if [ $4 -lt $BAD_END ] && [ $(($4 + $3)) -gt $BAD_START ]; then echo 'EIO bad sector' >&2; exit 1; fi\n"
               "    dd if=\"$IMG\" skip=$4 count=$3 iflag=skip_bytes,count_bytes status=none ;;\n  *) exit 2 ;;\nesac\n");
    // nbdfuse shows the plugin's disk as fm/disk.img in the background, and the script waits up to
    // 100 × 0.1 s for it to appear. set +e lets cat's exit code be saved to cat.rc. The FUSE mount
    // is then removed and the background job waited for. The bad range is cluster bad at 4096
    // bytes a cluster.
    Shell(temp_.path(), QStringLiteral("chmod +x bad.sh; export IMG=\"$PWD/ntfs.img\" BAD_START=%1 BAD_END=%2\n"
                                       "nbdfuse fm/disk.img --command nbdkit -s sh ./bad.sh 2>/dev/null &\n"
                                       "i=0; while [ ! -e fm/disk.img ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done\n"
                                       "set +e; TZ=UTC '%3' cat fm/disk.img 64 > cat.bin 2> cat.err; echo $? > cat.rc\n"
                                       "fusermount -u fm; wait\n")
                                .arg(bad * 4096).arg(bad * 4096 + 4096).arg(QStringLiteral(NV_BUILD_DIR "/bin/norvane")));
    EXPECT_EQ(ReadFileBytes(TempPath(QStringLiteral("cat.rc"))).trimmed(), "1");
    const QByteArray out = ReadFileBytes(TempPath(QStringLiteral("cat.bin")));
    ASSERT_EQ(out.size(), ref.out.size());
    int differing = 0;
    // Compares cat's output with icat's in 512-byte sectors and counts those that differ.
    for (qsizetype at = 0; at < out.size(); at += 512)
        differing += out.mid(at, 512) != ref.out.mid(at, 512);
    const QString err = QString::fromUtf8(ReadFileBytes(TempPath(QStringLiteral("cat.err"))));
    // The count is read from the line cat writes on standard error for record 64.
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("64: (\\d+) sectors could not be read")).match(err);
    ASSERT_TRUE(m.hasMatch()) << qPrintable(err);
    // The bad cluster's eight sectors at least; the reader skips a failed request's sectors whole.
    EXPECT_GE(differing, 8);
    // Every sector that came out different must be among those counted as unread. 256 sectors is
    // the upper bound the count may reach.
    EXPECT_GE(m.captured(1).toInt(), differing) << qPrintable(err);
    EXPECT_LE(m.captured(1).toInt(), 256) << qPrintable(err);
}

} // namespace
