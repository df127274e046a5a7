// The command-line program run as a user runs it, on the fixture volumes.
#include "CliRun.h"
#include "cli/ProgressLine.h"
#include "TestPaths.h"
#include "engine/Records.h"
#include "diskio/SectorReader.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "saving/Destination.h"
#include "saving/HeadlessRun.h"
#include "saving/SavingQuestions.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Passed to the runs made through script and /bin/sh, so the program prints times in UTC, as the
// manifests hold them.
const QList<QPair<QString, QString>> kEnvironment{{QStringLiteral("TZ"), QStringLiteral("UTC")}};

// The records of list --json as "d|f <tab> *|- <tab> path".
QSet<QString> JsonRecords(const QByteArray &out, int *lines = nullptr)
{
    QSet<QString> set;
    int n = 0;
    for (const QByteArray &line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        ++n;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        set.insert(QStringLiteral("%1\t%2\t%3")
                       .arg(o.value(QStringLiteral("type")).toString() == QLatin1String("folder") ? "d" : "f",
                            o.value(QStringLiteral("deleted")).toBool() ? "*" : "-",
                            o.value(QStringLiteral("path")).toString()));
    }
    if (lines)
        *lines = n;
    return set;
}

// A manifest entry: size, sha256 and mtime of a path.
struct ManifestEntry {
    qint64 size = 0;
    QByteArray sha;
    QString mtime;
};
// Reads "<image>.manifest.tsv" among the fixtures and returns the first "entry" line with at least
// 11 tab fields whose field 10 is the path. Size comes from field 3, sha from field 4 and mtime
// from field 5. With no match it records a test failure and returns zero and empty values.
ManifestEntry ManifestFile(const QString &image, const QString &path)
{
    QFile f(FixturePath(image + QStringLiteral(".manifest.tsv")));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() >= 11 && fields[0] == "entry" && QString::fromUtf8(fields[10]) == path)
            return {fields[3].toLongLong(), fields[4], QString::fromUtf8(fields[5])};
    }
    ADD_FAILURE() << "no manifest entry " << qPrintable(path);
    return {};
}

// Gives the CLI tests the StateTest fixture, whose temp_ folder some tests use; nothing is added
// to it.
class CliTest : public StateTest {};

// A fixture image with the file-system name that UseWholeImageAsDisk is given.
struct Volume {
    const char *image;
    const char *fileSystem;
};
// The two volumes the looped tests run on.
const Volume kVolumes[] = {{"fat32.img", "FAT32"}, {"ntfs-main.img", "NTFS"}};

// The program's list --json output must match an in-process scan of the same image, record for
// record.
TEST_F(CliTest, ListJsonHoldsTheRecordsOfTheDeletedDataScan)
{
    for (const Volume &v : kVolumes) {
        SCOPED_TRACE(v.image);
        NV_REQUIRE_FIXTURE(QString::fromLatin1(v.image));
        const ProgramResult r = Norvane({QStringLiteral("list"), QStringLiteral("--json"), FixturePath(v.image)});
        ASSERT_TRUE(r.Ok()) << r.err.constData();
        int lines = 0;
        const QSet<QString> listed = JsonRecords(r.out, &lines);

        // The in-process scan takes the whole image as one disk of the given file system. The
        // deleted-data scan then fills FolderRecordList and FileRecordList.
        ResetSharedState();
        UseWholeImageAsDisk(FixturePath(v.image), QString::fromLatin1(v.fileSystem));
        HeadlessAnalysisPage page;
        QString error;
        ASSERT_TRUE(RunHeadlessScan(HeadlessScan::Deleted, page, &error)) << qPrintable(error);
        // Paths are built relative to the root the scan found, as the listing gives them.
        const uint32_t root = FoundRootId(SourceSelection.FileSystem);
        QSet<QString> scanned;
        for (const FolderRecord &f : FolderRecordList)
            scanned.insert(QStringLiteral("d\t%1\t%2").arg(f.deleted == 'y' ? "*" : "-",
                                                          FoundFolderPath(f.ParentId(), root) + f.name.Text()));
        for (const FileRecord &f : FileRecordList)
            scanned.insert(QStringLiteral("f\t%1\t%2").arg(f.deleted == 'y' ? "*" : "-",
                                                          FoundFolderPath(f.ParentId(), root) + f.name.Text()));
        // The sets hide duplicate lines, so the line count must also equal the record count.
        EXPECT_EQ(lines, int(FolderRecordCount() + FileRecordCount()));
        EXPECT_EQ(listed, scanned);
        EXPECT_TRUE(listed.contains(QStringLiteral("f\t-\tMedia/photo.jpg")));
        // More than 20 files are required, so a scan that finds little cannot pass.
        EXPECT_GT(FileRecordCount(), 20u);

        // The photo's size and time as the volume holds them.
        for (const QByteArray &line : r.out.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value(QStringLiteral("path")).toString() != QLatin1String("Media/photo.jpg"))
                continue;
            const ManifestEntry m = ManifestFile(QString::fromLatin1(v.image), QStringLiteral("/Media/photo.jpg"));
            EXPECT_EQ(o.value(QStringLiteral("size")).toInteger(), m.size);
            // Taking the first 19 characters and turning 'T' into a space gives the manifest's
            // "yyyy-MM-dd HH:mm:ss" form.
            EXPECT_EQ(o.value(QStringLiteral("modified")).toString().left(19).replace(QLatin1Char('T'), QLatin1Char(' ')),
                      m.mtime.left(19));
        }
    }
}

// recover with --include saves just the matching file, with its bytes and its modification time.
TEST_F(CliTest, RecoverWithAnIncludeSavesExactlyThoseFilesByteExactWithTimes)
{
    for (const Volume &v : kVolumes) {
        SCOPED_TRACE(v.image);
        NV_REQUIRE_FIXTURE(QString::fromLatin1(v.image));
        const QString dest = TempPath(QStringLiteral("out-%1").arg(v.fileSystem));
        const ProgramResult r = Norvane({QStringLiteral("recover"), FixturePath(v.image), dest,
                                         QStringLiteral("--include"), QStringLiteral("*.jpg")});
        ASSERT_TRUE(r.Ok()) << r.err.constData();
        // TreeBelow lists folders with a trailing '/', so the destination holds only the Media
        // folder and the photo.
        EXPECT_EQ(TreeBelow(dest), QStringList({QStringLiteral("Media/"), QStringLiteral("Media/photo.jpg")}));
        const ManifestEntry m = ManifestFile(QString::fromLatin1(v.image), QStringLiteral("/Media/photo.jpg"));
        const QByteArray bytes = ReadFileBytes(dest + QStringLiteral("/Media/photo.jpg"));
        EXPECT_EQ(bytes.size(), m.size);
        EXPECT_EQ(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex(), m.sha);
        // The saved time is compared in UTC, to the whole second.
        const QDateTime saved = QFileInfo(dest + QStringLiteral("/Media/photo.jpg")).lastModified().toUTC();
        EXPECT_EQ(saved.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), m.mtime.left(19));
        EXPECT_TRUE(r.err.contains("1 files selected, 0 failed")) << r.err.constData();
    }
}

// exFAT entry times come out in UTC with a Z suffix, both in JSON and in the text listing.
TEST_F(CliTest, ListGivesTheTimesOfExFatEntriesInUtc)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("exfat.img"));
    // The live files of the manifest with their modification times (UTC, whole seconds).
    QMap<QString, QString> mtimes;
    QFile manifest(FixturePath(QStringLiteral("exfat.img.manifest.tsv")));
    ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
    for (const QByteArray &line : manifest.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() >= 11 && fields[0] == "entry" && fields[1] == "f" && fields[2] == "n")
            mtimes.insert(QString::fromUtf8(fields[10]).mid(1), QString::fromUtf8(fields[5]).left(19));
    }
    ASSERT_GT(mtimes.size(), 100);
    // A time as the JSON gives it: date, 'T', time, 'Z'.
    const QRegularExpression utcTime(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));

    const ProgramResult json = Norvane({QStringLiteral("list"), QStringLiteral("--json"), FixturePath(QStringLiteral("exfat.img"))});
    ASSERT_TRUE(json.Ok()) << json.err.constData();
    int checked = 0;
    for (const QByteArray &line : json.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        const QString path = o.value(QStringLiteral("path")).toString();
        // Deleted entries and paths not in the manifest are passed over. The count checked at the
        // end must equal the manifest's, so every live file was listed.
        if (o.value(QStringLiteral("deleted")).toBool() || !mtimes.contains(path))
            continue;
        SCOPED_TRACE(qPrintable(path));
        QString modified = mtimes.value(path);
        modified.replace(QLatin1Char(' '), QLatin1Char('T'));
        EXPECT_EQ(o.value(QStringLiteral("modified")).toString(), modified + QLatin1Char('Z'));
        EXPECT_TRUE(utcTime.match(o.value(QStringLiteral("created")).toString()).hasMatch());
        EXPECT_TRUE(utcTime.match(o.value(QStringLiteral("accessed")).toString()).hasMatch());
        ++checked;
    }
    EXPECT_EQ(checked, mtimes.size());

    // The text listing: the modified time before the path.
    const ProgramResult text = Norvane({QStringLiteral("list"), FixturePath(QStringLiteral("exfat.img"))});
    ASSERT_TRUE(text.Ok()) << text.err.constData();
    const QString report = QStringLiteral("Docs/report.txt");
    ASSERT_TRUE(mtimes.contains(report));
    QString modified = mtimes.value(report);
    modified.replace(QLatin1Char(' '), QLatin1Char('T'));
    // A text row shows the time with Z, then two spaces, then the path.
    EXPECT_TRUE(QString::fromUtf8(text.out).contains(modified + QStringLiteral("Z  ") + report)) << text.out.constData();
}

// Bad sources and usage errors exit 2 and say why on standard error. They write nothing to
// standard output and make no destination.
TEST_F(CliTest, ASourceThatCannotBeReadOrAUsageErrorExitsTwoAndCreatesNothing)
{
    // A MiB of one repeated byte, which the program does not take for a volume.
    const QString noVolume = WriteTemp(QStringLiteral("zeros.bin"), QByteArray(1 << 20, '\x5a'));
    const QString dest = TempPath(QStringLiteral("never"));
    struct Case {
        QStringList args;
        const char *message;
    } cases[] = {
        {{QStringLiteral("recover"), noVolume, dest}, "or NTFS volume"},
        {{QStringLiteral("list"), noVolume}, "or NTFS volume"},
        {{QStringLiteral("recover"), TempPath(QStringLiteral("missing.img")), dest}, "no such file"},
        {{QStringLiteral("recover"), noVolume, dest, QStringLiteral("--on-exists"), QStringLiteral("maybe")}, "--on-exists"},
        {{QStringLiteral("recover"), noVolume}, "takes 2 arguments"},
        {{QStringLiteral("list"), noVolume, QStringLiteral("--no-such-option")}, "no-such-option"},
        {{QStringLiteral("frobnicate")}, "unknown command"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.args.join(QLatin1Char(' '))));
        const ProgramResult r = Norvane(c.args);
        // The run must end on its own. Exit code 2 covers unreadable sources and usage errors
        // alike.
        EXPECT_TRUE(r.finished);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.contains(c.message)) << r.err.constData();
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_FALSE(QFileInfo::exists(dest));
    }
}

// A volume whose boot sector gives values that cannot be used: the message says which.
TEST_F(CliTest, ARefusedBootSectorIsNamedWithItsReason)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat16.img"));
    struct Case {
        const char *image;
        int offset;
        char value;
        const char *reason;
    } cases[] = {
        {"fat16.img", 0x0D, 3, "Its boot sector gives 3 sectors per cluster; a FAT volume has 1, 2, 4, 8, 16, 32, 64 or 128."},
        {"fat16.img", 0x16, 0, "Its boot sector gives a FAT of 0 sectors."},
    };
    // The fixture's bytes are copied, one boot-sector byte is changed, and the copy is written to
    // the temp folder; the fixture stays untouched.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        QByteArray bytes = ReadFileBytes(FixturePath(QString::fromLatin1(c.image)));
        bytes[c.offset] = c.value;
        const QString patched = WriteTemp(QStringLiteral("patched.img"), bytes);
        const ProgramResult r = Norvane({QStringLiteral("list"), patched});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.out.isEmpty());
        // The message is "<path>: the boot sector of the volume cannot be read. " followed by the
        // case's reason.
        EXPECT_TRUE(r.err.contains(QStringLiteral("%1: the boot sector of the volume cannot be read. %2")
                                       .arg(patched, QLatin1String(c.reason))
                                       .toUtf8()))
            << r.err.constData();
    }
}

// Each command's --help starts with "Usage: norvane <command>". The top-level help shows the
// recover line, and --version starts with the program name.
TEST_F(CliTest, HelpOnEveryCommandAndTheVersion)
{
    for (const char *command : {"list", "recover", "partitions", "image", "sources"}) {
        const ProgramResult r = Norvane({QString::fromLatin1(command), QStringLiteral("--help")});
        EXPECT_TRUE(r.Ok());
        EXPECT_TRUE(r.out.startsWith(QByteArray("Usage: norvane ") + command)) << r.out.constData();
    }
    const ProgramResult top = Norvane({QStringLiteral("--help")});
    EXPECT_TRUE(top.Ok());
    EXPECT_TRUE(top.out.contains("recover SOURCE DEST"));
    const ProgramResult version = Norvane({QStringLiteral("--version")});
    EXPECT_TRUE(version.Ok());
    EXPECT_TRUE(version.out.startsWith("norvane "));
}

// list --save-log writes the scan's log. list --log reads it back instead of scanning, and its
// JSON must equal the first run's output byte for byte.
TEST_F(CliTest, ASavedLogListsTheSameRecordsAsTheScan)
{
    for (const Volume &v : kVolumes) {
        SCOPED_TRACE(v.image);
        NV_REQUIRE_FIXTURE(QString::fromLatin1(v.image));
        const QString log = TempPath(QStringLiteral("scan-%1.kvtl").arg(v.fileSystem));
        const ProgramResult scanned = Norvane({QStringLiteral("list"), QStringLiteral("--json"),
                                               QStringLiteral("--save-log"), log, FixturePath(v.image)});
        ASSERT_TRUE(scanned.Ok()) << scanned.err.constData();
        // The log must exist as a file before it is read back.
        ASSERT_TRUE(QFileInfo(log).isFile());
        const ProgramResult loaded = Norvane({QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("--log"),
                                              log, FixturePath(v.image)});
        ASSERT_TRUE(loaded.Ok()) << loaded.err.constData();
        EXPECT_EQ(loaded.out, scanned.out);
        EXPECT_FALSE(JsonRecords(loaded.out).isEmpty());
    }
}

// A log is read only on the source it was made of: another image, another volume, or another
// file than the virtual disk file it names is refused naming both, and nothing is saved; the
// source itself, by any path, lists what the scan listed.
TEST_F(CliTest, ALogIsReadOnlyOnTheSourceItWasMadeOf)
{
    // Each of the four fixtures is required before anything runs.
    for (const char *fixture : {"fat32.img", "ntfs-main.img", "disk-mbr.img", "virtual/mbr.qcow2"})
        NV_REQUIRE_FIXTURE(QString::fromLatin1(fixture));
    const QString fat = FixturePath(QStringLiteral("fat32.img"));
    const QString qcow = FixturePath(QStringLiteral("virtual/mbr.qcow2"));
    const QString raw = FixturePath(QStringLiteral("disk-mbr.img"));
    // A symbolic link to the qcow2 file, to show the log is taken by any path to it.
    const QString link = TempPath(QStringLiteral("linked.qcow2"));
    ASSERT_TRUE(QFile::link(qcow, link));
    // "disk:<path>:<n>" names partition n of a disk file.
    const QString partition = QStringLiteral("disk:%1:1");
    struct Made {
        QString source, log;
        QByteArray listed;
    } made[] = {{fat, TempPath(QStringLiteral("fat.kvtl")), {}}, {partition.arg(qcow), TempPath(QStringLiteral("vm.kvtl")), {}}};
    for (Made &m : made) {
        const ProgramResult r = Norvane({QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("--save-log"),
                                         m.log, m.source});
        ASSERT_TRUE(r.Ok()) << r.err.constData();
        ASSERT_FALSE(JsonRecords(r.out).isEmpty());
        m.listed = r.out;
    }
    const QString dest = TempPath(QStringLiteral("never"));
    const struct {
        int log;
        QString source;
    } refused[] = {
        {0, FixturePath(QStringLiteral("ntfs-main.img"))},   // another image
        {0, partition.arg(raw)},                              // a volume of another size
        {1, partition.arg(raw)},                              // the same bytes in another file
        {1, qcow},                                            // the file, but not the volume
        {1, QStringLiteral("disk:%1:2").arg(qcow)},
    };
    for (const auto &c : refused) {
        // c.log selects which of the two logs is read.
        const Made &m = made[c.log];
        SCOPED_TRACE(qPrintable(m.log + QLatin1Char(' ') + c.source));
        const ProgramResult r = Norvane({QStringLiteral("recover"), QStringLiteral("--log"), m.log, c.source, dest});
        // Refused means exit 2, nothing on standard output, both the log and the source named, and
        // no destination made.
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_TRUE(r.err.contains(m.log.toUtf8()) && r.err.contains(c.source.toUtf8())) << r.err.constData();
        // For the qcow2 log on a source that is not a partition of that same file, the message
        // must also name the file the log names. For the bare qcow2 path, that file is the source
        // itself.
        if (c.log == 1 && !c.source.startsWith(QLatin1String("disk:") + qcow))
            EXPECT_TRUE(r.err.contains(qcow.toUtf8())) << r.err.constData();
        EXPECT_FALSE(QFileInfo::exists(dest));
    }
    const struct {
        int log;
        QString source;
    } accepted[] = {{0, fat}, {1, partition.arg(qcow)}, {1, partition.arg(link)}};
    for (const auto &c : accepted) {
        SCOPED_TRACE(qPrintable(c.source));
        const ProgramResult r = Norvane({QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("--log"),
                                         made[c.log].log, c.source});
        ASSERT_TRUE(r.Ok()) << r.err.constData();
        // Read from the log, the listing must equal what the scan listed.
        EXPECT_EQ(r.out, made[c.log].listed);
    }
}

// A destination that fills up: a small memory file system (root only; skipped elsewhere).
TEST_F(CliTest, AFullDestinationExitsOneNamesTheFailedFilesAndLeavesNoHalfWrittenFile)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    const QString mount = TempPath(QStringLiteral("small"));
    ASSERT_TRUE(QDir().mkpath(mount));
    // size=300k caps the tmpfs at 300 KiB, which is too small for all of fat32.img's files, as the
    // checks below require.
    const ProgramResult mounted = RunProgram(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                             QStringLiteral("-o"), QStringLiteral("size=300k"), QStringLiteral("tmpfs"), mount});
    if (!mounted.Ok())
        GTEST_SKIP() << "no memory file system can be mounted here";
    // The destructor unmounts on every way out of the test after this point.
    struct Unmount {
        QString path;
        ~Unmount() { RunProgram(QStringLiteral("umount"), {path}); }
    } unmount{mount};
    const QString dest = mount + QStringLiteral("/out");
    const QString roomy = TempPath(QStringLiteral("roomy"));
    // A full run into a folder with room gives the reference bytes.
    ASSERT_TRUE(Norvane({QStringLiteral("recover"), FixturePath(QStringLiteral("fat32.img")), roomy}).Ok());
    const ProgramResult r = Norvane({QStringLiteral("recover"), FixturePath(QStringLiteral("fat32.img")), dest});
    // A run that fails to save some files exits 1, not the 2 of a refused source.
    EXPECT_EQ(r.exitCode, 1) << r.err.constData();
    EXPECT_TRUE(r.err.contains("cannot save " + QFile::encodeName(dest) + "/Media/photo.jpg")) << r.err.constData();
    // Every file left is whole: the same bytes as on a destination with room.
    int files = 0;
    // Folders, listed with a trailing '/', are skipped. Each file present must equal its copy in
    // the roomy destination.
    for (const QString &path : TreeBelow(dest)) {
        if (path.endsWith(QLatin1Char('/')))
            continue;
        ++files;
        EXPECT_EQ(ReadFileBytes(dest + QLatin1Char('/') + path), ReadFileBytes(roomy + QLatin1Char('/') + path))
            << qPrintable(path);
    }
    // More than 10 files are saved, but fewer than the roomy tree's entries, which count folders
    // too. The failed photo is left absent.
    EXPECT_GT(files, 10);
    EXPECT_LT(files, TreeBelow(roomy).size());
    EXPECT_FALSE(QFileInfo::exists(dest + QStringLiteral("/Media/photo.jpg")));
}

TEST_F(CliTest, PartitionsFindsTheFileSystemsOfADiskAndListOpensOneOfThem)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("disk-mbr.img"));
    const QString disk = FixturePath(QStringLiteral("disk-mbr.img"));
    const ProgramResult r = Norvane({QStringLiteral("partitions"), QStringLiteral("--json"), disk});
    ASSERT_TRUE(r.Ok()) << r.err.constData();
    // start and file system of each volume the disk's table holds
    QSet<QString> expected, found;
    QFile manifest(disk + QStringLiteral(".manifest.tsv"));
    ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
    for (const QByteArray &line : manifest.readAll().split('\n')) {
        const QList<QByteArray> f = line.split('\t');
        // Partition lines give the start in field 2 and the file system in field 5; extended
        // entries are left out.
        if (f.size() >= 6 && f[0] == "part" && f[5] != "extended")
            expected.insert(QString::fromLatin1(f[2] + ' ' + f[5]));
    }
    int ntfs = 0;
    const QList<QByteArray> lines = r.out.trimmed().split('\n');
    // Every line but the last is a found volume. The NTFS one's number is kept for recover.
    for (const QByteArray &line : lines.mid(0, lines.size() - 1)) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        found.insert(QStringLiteral("%1 %2").arg(o.value(QStringLiteral("start")).toInteger())
                         .arg(o.value(QStringLiteral("fs")).toString()));
        if (o.value(QStringLiteral("fs")).toString() == QLatin1String("NTFS"))
            ntfs = o.value(QStringLiteral("number")).toInt();
    }
    EXPECT_EQ(found, expected);
    // Last, the searched range itself.
    const QJsonObject last = QJsonDocument::fromJson(lines.last()).object();
    EXPECT_EQ(last.value(QStringLiteral("fs")).toString(), QStringLiteral("Files by content"));
    // The range row is numbered after all volumes, so its number equals the line count. It spans
    // the whole disk from sector 0.
    EXPECT_EQ(last.value(QStringLiteral("number")).toInt(), lines.size());
    EXPECT_EQ(last.value(QStringLiteral("start")).toInteger(), 0);
    EXPECT_EQ(last.value(QStringLiteral("sectors")).toInteger(), QFileInfo(disk).size() / 512);
    ASSERT_GT(ntfs, 0);
    const QString dest = TempPath(QStringLiteral("ntfs"));
    // --partition picks the NTFS volume. The saved photo must hash as in ntfs-main.img's manifest.
    const ProgramResult saved = Norvane({QStringLiteral("recover"), QStringLiteral("--partition"), QString::number(ntfs),
                                         QStringLiteral("--include"), QStringLiteral("*.jpg"), disk, dest});
    ASSERT_TRUE(saved.Ok()) << saved.err.constData();
    const ManifestEntry m = ManifestFile(QStringLiteral("ntfs-main.img"), QStringLiteral("/Media/photo.jpg"));
    EXPECT_EQ(QCryptographicHash::hash(ReadFileBytes(dest + QStringLiteral("/Media/photo.jpg")), QCryptographicHash::Sha256).toHex(),
              m.sha);
    // A partition number the list does not hold exits 2.
    const ProgramResult none = Norvane({QStringLiteral("list"), QStringLiteral("--partition"), QStringLiteral("99"), disk});
    EXPECT_EQ(none.exitCode, 2);
}

// A range without any file system: the partition list holds only the range itself, and its
// number gives the files found by their content, each saved byte for byte in the folder of its
// kind, named by its sector.
TEST_F(CliTest, PartitionsEndsWithTheFilesByContentOfTheRangeAndRecoverSavesThem)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("carve-raw.img"));
    const QString disk = FixturePath(QStringLiteral("carve-raw.img"));
    // Sectors are 512 bytes throughout these tests.
    const qint64 sectors = QFileInfo(disk).size() / 512;
    const ProgramResult text = Norvane({QStringLiteral("partitions"), disk});
    ASSERT_TRUE(text.Ok()) << text.err.constData();
    // Exact text: the number, the start right-aligned, the sector count right-aligned to 12
    // columns, then the kind.
    EXPECT_EQ(text.out, QStringLiteral("  1  start            0  sectors %1  Files by content\n").arg(sectors, 12).toLatin1());
    const ProgramResult json = Norvane({QStringLiteral("partitions"), QStringLiteral("--json"), disk});
    ASSERT_TRUE(json.Ok()) << json.err.constData();
    // The one JSON line must equal this object, schema field included.
    EXPECT_EQ(QJsonDocument::fromJson(json.out).object(),
              QJsonObject({{QStringLiteral("type"), QStringLiteral("partition")},
                           {QStringLiteral("number"), 1},
                           {QStringLiteral("start"), 0},
                           {QStringLiteral("sectors"), sectors},
                           {QStringLiteral("fs"), QStringLiteral("Files by content")},
                           {QStringLiteral("schema"), 1}}));

    const QString dest = TempPath(QStringLiteral("content"));
    const ProgramResult r = Norvane({QStringLiteral("recover"), QStringLiteral("--partition"), QStringLiteral("1"), disk, dest});
    ASSERT_TRUE(r.Ok()) << r.err.constData();
    // Each line of the carve table has 7 tab fields. Field 4 is the kind's folder, field 1 the
    // sector used in the name, field 5 the extension and field 3 the expected SHA-256. A line with
    // kind JPEG, sector 2048 and extension jpg thus gives "Found by type/JPEG/f2048.jpg".
    QFile table(disk + QStringLiteral(".carve.tsv"));
    ASSERT_TRUE(table.open(QIODevice::ReadOnly));
    QStringList expected;
    while (!table.atEnd()) {
        const QStringList p = QString::fromUtf8(table.readLine()).trimmed().split(QLatin1Char('\t'));
        ASSERT_EQ(p.size(), 7);
        const QString name = QStringLiteral("Found by type/%1/f%2.%3").arg(p[4], p[1], p[5]);
        expected << name;
        EXPECT_EQ(QCryptographicHash::hash(ReadFileBytes(dest + QLatin1Char('/') + name), QCryptographicHash::Sha256).toHex(),
                  p[3].toLatin1())
            << qPrintable(name);
    }
    EXPECT_GT(expected.size(), 20);
    // The pattern keeps entries not ending in '/', which are the files.
    QStringList saved = TreeBelow(dest).filter(QRegularExpression(QStringLiteral("[^/]$")));
    saved.sort();
    expected.sort();
    EXPECT_EQ(saved, expected);
    // The summary names exactly the table's count.
    EXPECT_TRUE(r.err.contains(QStringLiteral("%1 files selected, 0 failed").arg(expected.size()).toLatin1()))
        << r.err.constData();
    const ProgramResult listed = Norvane({QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("--partition"),
                                          QStringLiteral("1"), disk});
    ASSERT_TRUE(listed.Ok()) << listed.err.constData();
    // Listing the same partition shows the JPEG folder.
    EXPECT_TRUE(JsonRecords(listed.out).contains(QStringLiteral("d\t-\tFound by type/JPEG"))) << listed.out.left(2000).constData();
}

TEST_F(CliTest, ImageCopiesTheSourceIntoAnImageSet)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    const QString folder = TempPath(QStringLiteral("set"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const ProgramResult r = Norvane({QStringLiteral("image"), FixturePath(QStringLiteral("fat32.img")), folder});
    ASSERT_TRUE(r.Ok()) << r.err.constData();
    // image writes DiskImage0.dmg into the folder, byte-identical to the source.
    EXPECT_EQ(ReadFileBytes(folder + QStringLiteral("/DiskImage0.dmg")), ReadFileBytes(FixturePath(QStringLiteral("fat32.img"))));
    // A missing folder is made (it was refused before).
    const ProgramResult made = Norvane({QStringLiteral("image"), FixturePath(QStringLiteral("fat32.img")),
                                        TempPath(QStringLiteral("missing/folder/"))});
    EXPECT_TRUE(made.Ok()) << made.err.constData();
    EXPECT_EQ(ReadFileBytes(TempPath(QStringLiteral("missing/folder/DiskImage0.dmg"))),
              ReadFileBytes(FixturePath(QStringLiteral("fat32.img"))));
}

TEST_F(CliTest, ImageOfASectorRange)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    const QString image = FixturePath(QStringLiteral("fat32.img"));
    const QString folder = TempPath(QStringLiteral("range"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // --from 100 --to 300 copies sectors 100 to 299: 200 sectors, 102400 bytes starting at byte
    // 51200. --to is exclusive.
    const ProgramResult r = Norvane({QStringLiteral("image"), QStringLiteral("--from"), QStringLiteral("100"),
                                     QStringLiteral("--to"), QStringLiteral("300"), image, folder});
    ASSERT_TRUE(r.Ok()) << r.err.constData();
    EXPECT_EQ(ReadFileBytes(folder + QStringLiteral("/DiskImage0.dmg")), ReadFileBytes(image).mid(100 * 512, 200 * 512));
    const qint64 sectors = QFileInfo(image).size() / 512;
    // Refused ranges: reversed, not a number, --to one past the last sector, and --from at the
    // end, which leaves nothing to copy.
    const QStringList bad[] = {
        {QStringLiteral("--from"), QStringLiteral("300"), QStringLiteral("--to"), QStringLiteral("100")},
        {QStringLiteral("--from"), QStringLiteral("x")},
        {QStringLiteral("--to"), QString::number(sectors + 1)},
        {QStringLiteral("--from"), QString::number(sectors)},
    };
    // Each refusal exits 2, names --from in the message and leaves the new folder empty.
    for (const QStringList &range : bad) {
        SCOPED_TRACE(qPrintable(range.join(QLatin1Char(' '))));
        const QString none = TempPath(QStringLiteral("none"));
        ASSERT_TRUE(QDir().mkpath(none));
        const ProgramResult refused = Norvane(QStringList{QStringLiteral("image")} + range + QStringList{image, none});
        EXPECT_EQ(refused.exitCode, 2) << refused.err.constData();
        EXPECT_TRUE(refused.err.contains("--from")) << refused.err.constData();
        EXPECT_TRUE(QDir(none).isEmpty());
    }
}

// A disk target (a loop device of the test's own) is written only when the option names it.
TEST_F(CliTest, ImageOntoADiskOnlyWithTheOptionNamingIt)
{
    // 600 sectors in which byte i is (i/512)*7 + i%251, so a byte depends on both its sector and
    // its position. Byte 513, for one, is 7 + 11 = 18.
    const QByteArray pattern = [] {
        QByteArray b(600 * 512, 0);
        for (int i = 0; i < b.size(); ++i)
            b[i] = char((i / 512) * 7 + i % 251);
        return b;
    }();
    const QString source = WriteTemp(QStringLiteral("source.img"), pattern);
    // The device's backing file holds 2048 sectors of one byte value and is attached by losetup.
    // The test is skipped if no loop device can be attached.
    const QString backing = WriteTemp(QStringLiteral("backing.img"), QByteArray(2048 * 512, char(0xEE)));
    const ProgramResult attach = RunProgram(QStringLiteral("losetup"), {QStringLiteral("--find"), QStringLiteral("--show"), backing});
    if (!attach.Ok())
        GTEST_SKIP() << "no loop device can be attached here";
    const QString loop = QString::fromLocal8Bit(attach.out).trimmed();
    // The destructor detaches the loop device on every way out after this point.
    struct Detach {
        QString device;
        ~Detach() { RunProgram(QStringLiteral("losetup"), {QStringLiteral("-d"), device}); }
    } detach{loop};
    // Reads the first n bytes of the device, or nothing if it cannot be opened.
    auto deviceBytes = [&loop](qint64 n) {
        QFile device(loop);
        return device.open(QIODevice::ReadOnly) ? device.read(n) : QByteArray();
    };
    const QByteArray before = deviceBytes(2048 * 512);
    // The device must start as the backing file, so later equality shows nothing was written.
    ASSERT_EQ(before, QByteArray(2048 * 512, char(0xEE)));
    // Refused: no option at all, the option naming the source instead of the target, and the
    // option naming a path that does not exist.
    struct Case {
        QStringList options;
        const char *message;
    } refused[] = {
        {{}, "--force-overwrite-disk"},
        {{QStringLiteral("--force-overwrite-disk"), source}, "must name the target disk"},
        {{QStringLiteral("--force-overwrite-disk"), TempPath(QStringLiteral("nothing"))}, "must name the target disk"},
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(qPrintable(c.options.join(QLatin1Char(' '))));
        const ProgramResult r = Norvane(QStringList{QStringLiteral("image")} + c.options + QStringList{source, loop});
        EXPECT_EQ(r.exitCode, 2) << r.err.constData();
        EXPECT_TRUE(r.err.contains(c.message)) << r.err.constData();
        EXPECT_EQ(deviceBytes(2048 * 512), before);
    }
    // The disk as its own source, and a source larger than the disk.
    const QString large = WriteTemp(QStringLiteral("large.img"), QByteArray(3000 * 512, 'L'));
    const struct {
        QString source;
        const char *message;
    } unsafe[] = {{loop, "holds the source"}, {large, "holds fewer bytes"}};
    for (const auto &c : unsafe) {
        const ProgramResult r = Norvane({QStringLiteral("image"), QStringLiteral("--force-overwrite-disk"), loop, c.source, loop});
        EXPECT_EQ(r.exitCode, 2) << r.err.constData();
        EXPECT_TRUE(r.err.contains(c.message)) << r.err.constData();
        EXPECT_EQ(deviceBytes(2048 * 512), before);
    }
    // The option on an image set's folder is refused too.
    const ProgramResult notDisk = Norvane({QStringLiteral("image"), QStringLiteral("--force-overwrite-disk"), temp_.path(),
                                           source, temp_.path()});
    EXPECT_EQ(notDisk.exitCode, 2);
    EXPECT_TRUE(notDisk.err.contains("is not a disk")) << notDisk.err.constData();
    EXPECT_FALSE(QFileInfo::exists(temp_.path() + QStringLiteral("/DiskImage.dmg")));

    // With --from 100, the 500 sectors from 100 to 599 are written to the device's start.
    const ProgramResult r = Norvane({QStringLiteral("image"), QStringLiteral("--force-overwrite-disk"), loop,
                                     QStringLiteral("--from"), QStringLiteral("100"), source, loop});
    ASSERT_TRUE(r.Ok()) << r.err.constData();
    const QByteArray after = deviceBytes(2048 * 512);
    // The first 500 sectors hold the pattern from sector 100 on. The rest, from byte 256000, is
    // unchanged.
    EXPECT_TRUE(after.left(500 * 512) == pattern.mid(100 * 512));
    EXPECT_TRUE(after.mid(500 * 512) == before.mid(500 * 512));
}

// The bad-sector policy of --retry on a sector of a saved file that fails a number of reads
// before it reads: no question, the file whole when the re-reads reach a good read, else the
// sector zeroed and the file counted as unreadable.
TEST_F(CliTest, RetriesReadAFailingSectorAgainBeforeSkippingIt)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    const QString image = FixturePath(QStringLiteral("fat32.img"));
    // The photo is 1048576 bytes from sector 2121. Its hash is checked against the manifest so the
    // slice is known to be the photo.
    const QByteArray photo = ReadFileBytes(image).mid(2121 * 512, 1048576);   // clusters 831-2878
    const ManifestEntry m = ManifestFile(QStringLiteral("fat32.img"), QStringLiteral("/Media/photo.jpg"));
    ASSERT_EQ(QCryptographicHash::hash(photo, QCryptographicHash::Sha256).toHex(), m.sha);
    // Sector 100 of the photo, bytes 51200 to 51711 of the file.
    const uint64_t bad = 2221;
    struct Case {
        int retries;
        int failures;
        bool whole;
    } cases[] = {{0, 1000, false}, {1, 1000, false}, {3, 4, true}, {1, 4, false}, {6, 7, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.retries << " retries, " << c.failures << " failures");
        ResetSharedState();
        UseWholeImageAsDisk(image, QStringLiteral("FAT32"));
        HeadlessAnalysisPage page;
        QString error;
        ASSERT_TRUE(RunHeadlessScan(HeadlessScan::Deleted, page, &error)) << qPrintable(error);
        for (FileRecord &r : FileRecordList)
            r.selected.store(r.name.Text() == QLatin1String("photo.jpg") ? 'y' : 'n');
        int asked = 0;
        // Counts each bad-sector question and answers 1; the policy must never ask.
        UiHooks().badSectorQuestion = [&asked] { return ++asked, 1; };
        std::atomic<int> failed{0};
        // Fails reads only, and only those whose byte range overlaps sector 2221, bytes 1137152 to
        // 1137663. Each such read is counted, and the first c.failures of them fail.
        SetSectorIoFaultForTesting([&](const QString &, uint64_t off, size_t len, bool write) {
            return !write && off < (bad + 1) * 512 && off + len > bad * 512 && ++failed <= c.failures;
        });
        // The retry count, as --retry would give it.
        UseHeadlessBadSectorPolicy(c.retries);
        const QString dest = TempPath(QStringLiteral("retry-%1-%2").arg(c.retries).arg(c.failures));
        ASSERT_TRUE(QDir().mkpath(dest));
        ResetSavingRun();
        CopyErrorChoice.Clear();
        HeadlessSavingSink sink;
        RunHeadlessSaving(WholeResultsTree(FoundRootId(SourceSelection.FileSystem), true), dest, &sink);
        // Cleared right after the save, so later cases and tests read normally.
        SetSectorIoFaultForTesting(nullptr);
        EXPECT_EQ(asked, 0);
        // Skipped, the failed read's run stays as it left the buffer; retried, only the sector is zeroed.
        const QByteArray saved = ReadFileBytes(dest + QStringLiteral("/Media/photo.jpg"));
        ASSERT_EQ(saved.size(), photo.size());
        EXPECT_EQ(saved == photo, c.whole);
        // With retries but still damaged, the file equals the photo with its sector 100 zeroed.
        // With no retries only the size is checked.
        if (c.retries > 0 && !c.whole) {
            QByteArray expected = photo;
            expected.replace(int(bad - 2121) * 512, 512, QByteArray(512, 0));
            EXPECT_TRUE(saved == expected);
        }
        // A damaged file counts as unreadable.
        EXPECT_EQ(SavingRun.unreadableFiles.load(), c.whole ? 0u : 1u);
        // The faulty sector was read at least min(failures, retries + 1) times.
        EXPECT_GE(failed.load(), std::min(c.failures, c.retries + 1));
    }
}

// The exFAT volumes of the partition search, and a range that leaves the volume out.
TEST_F(CliTest, PartitionsFindsAnExFatVolumeWithinTheRange)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("exfat.img"));
    NV_REQUIRE_FIXTURE(QStringLiteral("fat16.img"));
    const QByteArray volume = ReadFileBytes(FixturePath(QStringLiteral("exfat.img")));
    // The exFAT volume, then a FAT16 one.
    const QString disk = WriteTemp(QStringLiteral("disk.img"), QByteArray(2048 * 512, '\0') + volume +
                                                                    QByteArray(1024 * 512, '\0') +
                                                                    ReadFileBytes(FixturePath(QStringLiteral("fat16.img"))) +
                                                                    QByteArray(1024 * 512, '\0'));
    // The first sector after the exFAT volume.
    const qint64 end = 2048 + volume.size() / 512;
    // With --fs exfat the output has two lines: the volume, numbered 1, at sector 2048, then the
    // range row.
    const ProgramResult r = Norvane({QStringLiteral("partitions"), QStringLiteral("--json"), QStringLiteral("--fs"),
                                     QStringLiteral("exfat"), disk});
    ASSERT_TRUE(r.Ok()) << r.err.constData();
    const QJsonObject o = QJsonDocument::fromJson(r.out.split('\n').value(0)).object();
    EXPECT_EQ(r.out.count('\n'), 2) << r.out.constData();
    EXPECT_EQ(o.value(QStringLiteral("fs")).toString(), QStringLiteral("EXFAT"));
    EXPECT_EQ(o.value(QStringLiteral("start")).toInteger(), 2048);
    EXPECT_EQ(o.value(QStringLiteral("sectors")).toInteger(), end - 2048);
    EXPECT_EQ(o.value(QStringLiteral("number")).toInt(), 1);

    // A range from 1000 to 10 sectors past the exFAT end holds the exFAT start. It does not hold
    // the FAT16 volume, which starts 1024 sectors after that end.
    const ProgramResult within = Norvane({QStringLiteral("partitions"), QStringLiteral("--json"), QStringLiteral("--from"),
                                          QStringLiteral("1000"), QStringLiteral("--to"), QString::number(end + 10), disk});
    ASSERT_TRUE(within.Ok()) << within.err.constData();
    EXPECT_TRUE(within.out.contains("\"start\":2048")) << within.out.constData();
    EXPECT_FALSE(within.out.contains("FAT16")) << within.out.constData();
    // From 4096, the exFAT start at 2048 lies outside the range, which leaves only the range row.
    const ProgramResult outside = Norvane({QStringLiteral("partitions"), QStringLiteral("--fs"), QStringLiteral("exfat"),
                                           QStringLiteral("--from"), QStringLiteral("4096"), disk});
    ASSERT_TRUE(outside.Ok()) << outside.err.constData();
    // Only the range itself, from its first sector to the disk's end.
    EXPECT_EQ(outside.out.count('\n'), 1) << outside.out.constData();
    EXPECT_TRUE(outside.out.contains(QStringLiteral("  1  start         4096  sectors %1  Files by content\n")
                                         .arg(QFileInfo(disk).size() / 512 - 4096, 12)
                                         .toLatin1()))
        << outside.out.constData();
    // With no range and no --fs, both volumes are found.
    const ProgramResult all = Norvane({QStringLiteral("partitions"), disk});
    ASSERT_TRUE(all.Ok()) << all.err.constData();
    EXPECT_TRUE(all.out.contains("EXFAT") && all.out.contains("FAT16")) << all.out.constData();

    // --fs exfat with --partition 1 opens the exFAT volume for list.
    const ProgramResult listed = Norvane({QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("--partition"),
                                          QStringLiteral("1"), QStringLiteral("--fs"), QStringLiteral("exfat"), disk});
    ASSERT_TRUE(listed.Ok()) << listed.err.constData();
    EXPECT_TRUE(JsonRecords(listed.out).contains(QStringLiteral("f\t-\tFrag/big.bin"))) << listed.out.left(2000).constData();
}

TEST_F(CliTest, SourcesListsThePartitionsOfADiskAsSourcesListTakes)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("disk-gpt.img"));
    const QString disk = FixturePath(QStringLiteral("disk-gpt.img"));
    const ProgramResult r = Norvane({QStringLiteral("sources"), QStringLiteral("--json"), disk});
    ASSERT_TRUE(r.Ok()) << r.err.constData();
    QSet<QString> expected, found;
    QFile manifest(disk + QStringLiteral(".manifest.tsv"));
    ASSERT_TRUE(manifest.open(QIODevice::ReadOnly));
    for (const QByteArray &line : manifest.readAll().split('\n')) {
        const QList<QByteArray> f = line.split('\t');
        // The manifest's partition lines again give the start and the file system.
        if (f.size() >= 6 && f[0] == "part" && f[5] != "extended")
            expected.insert(QString::fromLatin1(f[2] + ' ' + f[5]));
    }
    QString fat32;
    // Only lines of type "partition" are checked.
    for (const QByteArray &line : r.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("type")).toString() != QLatin1String("partition"))
            continue;
        found.insert(QStringLiteral("%1 %2").arg(o.value(QStringLiteral("start")).toInteger())
                         .arg(o.value(QStringLiteral("fs")).toString()));
        // Each volume spans more than 30000 sectors.
        EXPECT_GT(o.value(QStringLiteral("sectors")).toInteger(), 30000);
        // The volumes are copies of fat32.img, ntfs-main.img and fat16.img, with their labels.
        const QString fs = o.value(QStringLiteral("fs")).toString();
        // Each label is "FIX" plus the file-system name, e.g. "FIXNTFS".
        EXPECT_EQ(o.value(QStringLiteral("label")).toString(), QStringLiteral("FIX") + fs) << qPrintable(fs);
        // The FAT32 entry's source string is passed to list as it stands.
        if (o.value(QStringLiteral("fs")).toString() == QLatin1String("FAT32"))
            fat32 = o.value(QStringLiteral("source")).toString();
    }
    EXPECT_EQ(found, expected);
    const ProgramResult listed = Norvane({QStringLiteral("list"), QStringLiteral("--json"), fat32});
    ASSERT_TRUE(listed.Ok()) << listed.err.constData();
    EXPECT_TRUE(JsonRecords(listed.out).contains(QStringLiteral("f\t-\tMedia/photo.jpg")));
}

// Ctrl-C sets Abort as the copy-error question's Abort does; the file being copied then is
// removed, not left half-written with its time.
TEST_F(CliTest, AFileCutShortByAbortIsRemovedWhenTheRunSaysSo)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("ntfs-main.img"));
    for (const bool discard : {false, true}) {
        SCOPED_TRACE(discard ? "discarded" : "kept");
        ResetSharedState();
        UseWholeImageAsDisk(FixturePath(QStringLiteral("ntfs-main.img")), QStringLiteral("NTFS"));
        HeadlessAnalysisPage page;
        QString error;
        ASSERT_TRUE(RunHeadlessScan(HeadlessScan::Deleted, page, &error)) << qPrintable(error);
        // Counting the selected records makes sure exactly one file is copied.
        int selected = 0;
        for (FileRecord &r : FileRecordList) {
            const bool take = r.name.Text() == QLatin1String("heavy-a.bin");
            selected += take;
            r.selected.store(take ? 'y' : 'n');
        }
        ASSERT_EQ(selected, 1);
        const QString dest = TempPath(discard ? QStringLiteral("discard") : QStringLiteral("keep"));
        ASSERT_TRUE(QDir().mkpath(dest));
        ResetSavingRun();
        CopyErrorChoice.Clear();
        DiscardFilesCutByAbort.store(discard);
        struct AbortingSink : HeadlessSavingSink {
            void SetBar(int id, int percent) override
            {
                if (id == SavingControl::FileBar && percent > 0 && percent < 100)
                    CopyErrorChoice.Abort.store(1);
            }
        } sink;
        RunHeadlessSaving(WholeResultsTree(FoundRootId(SourceSelection.FileSystem), true), dest, &sink);
        DiscardFilesCutByAbort.store(false);
        const QString saved = dest + QStringLiteral("/Frag/heavy-a.bin");
        // The cut file exists only when kept, and then it is under 1310720 bytes.
        EXPECT_EQ(QFileInfo::exists(saved), !discard);
        if (!discard)
            EXPECT_LT(QFileInfo(saved).size(), 1310720);
        // CopiedBytes stays under the same bound in both passes.
        EXPECT_LT(CopiedBytes.load(), 1310720u);
    }
}

// Through a pseudo-terminal (script(1)): the line is drawn, and cleared before a message.
TEST_F(CliTest, AProgressLineOnATerminal)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("ntfs-main.img"));
    if (QStandardPaths::findExecutable(QStringLiteral("script")).isEmpty())
        GTEST_SKIP() << "no script(1)";
    // The built program's path, the fixture and a fresh destination, joined into one shell command
    // line.
    const QString command = QStringLiteral("%1 recover %2 %3")
                                .arg(QStringLiteral(NV_BUILD_DIR "/bin/norvane"), FixturePath(QStringLiteral("ntfs-main.img")),
                                     TempPath(QStringLiteral("tty")));
    // script -q -e -c runs the command on a pseudo-terminal and discards the typescript into
    // /dev/null. It passes the command's output to its own standard output and exits with the
    // command's status.
    const ProgramResult r = RunProgram(QStringLiteral("script"),
                                       {QStringLiteral("-qec"), command, QStringLiteral("/dev/null")}, kEnvironment);
    ASSERT_TRUE(r.Ok()) << r.err.constData();
    // ESC [ K erases to the end of the line after the 100 % figure.
    EXPECT_TRUE(r.out.contains(" 100 %\033[K")) << r.out.constData();
    // Before the closing message the line is cleared: a carriage return, then an erase.
    EXPECT_TRUE(r.out.contains("\r\033[Knorvane: Saving completed successfully.")) << r.out.constData();
}

// The percent is clamped to 0..100 and right-aligned in four columns. The rate has one decimal, in
// B, KB, MB or GB steps of 1024. A negative time left leaves the time out, and 185 seconds shows
// as "3 Min 5 Sec left". The first case shows the percent alone.
TEST(CliProgressLine, Text)
{
    struct Case {
        int percent;
        double rate;
        int64_t left;
        const char *text;
    } cases[] = {
        {0, 0, -1, "   0 %"},
        {42, 12.5 * 1024 * 1024, 185, "  42 %  12.5 MB/s  3 Min 5 Sec left"},
        {100, 900, 0, " 100 %  900.0 B/s  0 Min 0 Sec left"},
        {150, 3.0 * 1024 * 1024 * 1024, -1, " 100 %  3.0 GB/s"},
        {-5, 2048, 61, "   0 %  2.0 KB/s  1 Min 1 Sec left"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ProgressLineText(c.percent, c.rate, c.left), QString::fromLatin1(c.text));
}

// In the usual run standard error is not a terminal, so no carriage return or percent figure may
// appear.
TEST_F(CliTest, NoProgressLineWhenStandardErrorIsNoTerminal)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    const ProgramResult r = Norvane({QStringLiteral("recover"), FixturePath(QStringLiteral("fat32.img")),
                                     TempPath(QStringLiteral("all"))});
    ASSERT_TRUE(r.Ok()) << r.err.constData();
    EXPECT_FALSE(r.err.contains('\r'));
    EXPECT_FALSE(r.err.contains(" %"));
    // Standard error a file.
    const QString log = TempPath(QStringLiteral("stderr.txt"));
    // exec makes the shell's process become the program, so the exit status is the program's own.
    // $0 to $3 take the program, source, destination and log file.
    const ProgramResult toFile = RunProgram(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("exec \"$0\" recover \"$1\" \"$2\" 2>\"$3\""), QStringLiteral(NV_BUILD_DIR "/bin/norvane"),
         FixturePath(QStringLiteral("fat32.img")), TempPath(QStringLiteral("all-file")), log},
        kEnvironment);
    ASSERT_TRUE(toFile.Ok()) << toFile.err.constData();
    const QByteArray written = ReadFileBytes(log);
    EXPECT_TRUE(written.contains("files selected")) << written.constData();
    // The same holds for a file: the summary is there, the progress line is not.
    EXPECT_FALSE(written.contains('\r'));
    EXPECT_FALSE(written.contains(" %"));
}

// norvane run on a pseudo-terminal: everything it writes, with each answer typed once the
// text before it has appeared.
struct TerminalRun {
    QByteArray output;
    int exitCode = -1;
};
// Starts the program with the answers typed in order as their prompts appear, then collects all
// output and the exit code. If a prompt never appears before reading fails, the remaining answers
// are dropped.
TerminalRun RunOnTerminal(const QStringList &args, const QList<QPair<QByteArray, QByteArray>> &answers)
{
    TerminalRun run;
    // The QByteArrays are kept in held, so the pointers in argv stay valid up to execv.
    std::vector<QByteArray> held{QByteArray(NV_BUILD_DIR "/bin/norvane")};
    for (const QString &a : args)
        held.push_back(QFile::encodeName(a));
    std::vector<char *> argv;
    for (QByteArray &a : held)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int master = -1;
    // forkpty makes the pseudo-terminal the child's terminal; the parent reads and writes through
    // master.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    // On failure the run comes back with exit code -1 and no output.
    if (pid < 0)
        return run;
    // In the child: UTC times, then the program. The child exits with 127 if the program cannot be
    // started.
    if (pid == 0) {
        ::setenv("TZ", "UTC", 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Each search starts after the previous prompt, so an answer is typed only when its prompt
    // appears anew.
    qsizetype next = 0;
    for (const auto &answer : answers) {
        while (run.output.indexOf(answer.first, next) < 0) {
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            // A read of 0 or an error ends the wait. The prompt is then looked for once more and,
            // if absent, the loop over answers stops.
            if (n <= 0)
                break;
            run.output.append(buffer, n);
        }
        const qsizetype at = run.output.indexOf(answer.first, next);
        if (at < 0)
            break;
        next = at + answer.first.size();
        // The whole answer must be written in one call.
        EXPECT_EQ(::write(master, answer.second.constData(), size_t(answer.second.size())), answer.second.size());
    }
    // Drains all further output until read fails, as it does once the child has closed the
    // terminal.
    for (;;) {
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        run.output.append(buffer, n);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    // -1 when the child did not exit normally.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// --on-exists ask on a terminal: the question for the existing file, answered by a key.
TEST_F(CliTest, AnExistingTargetIsAskedAboutOnATerminal)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    const QString image = FixturePath(QStringLiteral("fat32.img"));
    const ManifestEntry m = ManifestFile(QStringLiteral("fat32.img"), QStringLiteral("/Media/photo.jpg"));
    struct Case {
        const char *answer;
        bool overwritten;
        bool renamed;
    } cases[] = {{"y\n", true, false}, {"n\n", false, false}, {"r\n", false, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        const QString dest = TempPath(QStringLiteral("ask-%1").arg(QLatin1Char(c.answer[0])));
        ASSERT_TRUE(QDir().mkpath(dest + QStringLiteral("/Media")));
        const QString photo = dest + QStringLiteral("/Media/photo.jpg");
        // The user's file is there before the run, so the question is asked.
        ASSERT_TRUE(WriteFileBytes(photo, "the user's own file"));
        const QByteArray question = QFile::encodeName(photo) + " exists. Overwrite? ";
        const TerminalRun run = RunOnTerminal({QStringLiteral("recover"), QStringLiteral("--on-exists"), QStringLiteral("ask"),
                                               QStringLiteral("--include"), QStringLiteral("*.jpg"), image, dest},
                                              {{question, QByteArray(c.answer)}});
        EXPECT_EQ(run.exitCode, 0) << run.output.constData();
        EXPECT_TRUE(run.output.contains(question)) << run.output.constData();
        const QByteArray now = ReadFileBytes(photo);
        // The file is unchanged unless the answer was y; after y it has the photo's hash.
        EXPECT_EQ(now == "the user's own file", !c.overwritten);
        if (c.overwritten)
            EXPECT_EQ(QCryptographicHash::hash(now, QCryptographicHash::Sha256).toHex(), m.sha);
        const QStringList files = QDir(dest + QStringLiteral("/Media")).entryList(QDir::Files);
        EXPECT_EQ(files.size(), c.renamed ? 2 : 1) << qPrintable(files.join(QLatin1Char(' ')));
    }
}

} // namespace
