// The command-line program on FAT volumes with damaged FATs.
#include "TestPaths.h"
#include "support/TestSupport.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QThread>

namespace {

// Runs the built binary with TZ set to UTC, so any times it prints do not depend on the host's
// time zone.
ProgramResult RunNorvane(const QStringList &args)
{
    return RunProgram(QStringLiteral(NV_BUILD_DIR "/bin/norvane"), args, {{QStringLiteral("TZ"), QStringLiteral("UTC")}});
}

// Reads a little-endian unsigned value of width bytes starting at offset at, going from the last
// byte down to the first; for the bytes 0x00 0x02 it gives 0x0200 = 512. Offsets are not
// bounds-checked, so the caller keeps at + width inside b.
uint32_t Le(const QByteArray &b, int at, int width)
{
    uint32_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | uint8_t(b[at + i]);
    return v;
}

class CliFatDamageTest : public StateTest {};

// A read-only file under mount whose reads fail with EIO over the sectors first to last of image:
// nbdkit's sh plugin served through nbdfuse. Unmounted when it goes.
class FailingFile {
public:
    // Writes an nbdkit sh plugin script into folder, serves it through nbdfuse as mount/disk, then
    // polls up to 100 times at 50 ms (5 s in all) until the disk shows a nonzero size. If the
    // script cannot be written, nothing is started and Ok() stays false.
    FailingFile(const QString &folder, const QString &image, uint64_t first, uint64_t last) : mount_(folder + "/mnt")
    {
        QDir().mkpath(mount_);
        const QString script = folder + "/plugin.sh";
        QFile f(script);
        if (!f.open(QIODevice::WriteOnly))
            return;
        // pread gets the count in $3 and the offset in $4, and fails any read overlapping the byte
        // range [first*512, (last+1)*512); with first = last = 100 that is 51200 to 51712, so a
        // 4096-byte read at 49152 fails while one at 0 succeeds. Under the sh plugin's exit codes,
        // 3 answers can_write as false and 2 marks any other method as not provided.
        f.write(QStringLiteral("#!/bin/sh\n"
                               "case \"$1\" in\n"
                               "  get_size) stat -c %s '%1' ;;\n"
                               "  pread)\n"
                               "    if [ \"$4\" -lt %3 ] && [ $(( $4 + $3 )) -gt %2 ]; then echo 'EIO bad sector' >&2; exit 1; fi\n"
                               "    dd if='%1' skip=\"$4\" count=\"$3\" iflag=skip_bytes,count_bytes status=none ;;\n"
                               "  open) echo h ;;\n"
                               "  can_write) exit 3 ;;\n"
                               "  *) exit 2 ;;\n"
                               "esac\n")
                    .arg(image)
                    .arg(first * 512)
                    .arg((last + 1) * 512)
                    .toUtf8());
        f.close();
        // nbdkit runs the script directly, so it needs the owner execute bit.
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // -r mounts read-only, and --command makes nbdfuse start nbdkit itself, talking to it over
        // stdin and stdout (-s).
        fuse_.start(QStringLiteral("nbdfuse"), {QStringLiteral("-r"), mount_ + "/disk", QStringLiteral("--command"),
                                                QStringLiteral("nbdkit"), QStringLiteral("-s"), QStringLiteral("sh"),
                                                script});
        for (int i = 0; i < 100 && !QFileInfo(mount_ + "/disk").size(); ++i)
            QThread::msleep(50);
    }
    // Unmounts first so nbdfuse can exit by itself; if it has not finished within 10 s it is
    // killed, so the test never leaves the process behind.
    ~FailingFile()
    {
        QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), mount_});
        if (!fuse_.waitForFinished(10000))
            fuse_.kill();
    }
    QString Path() const { return mount_ + "/disk"; }
    // Reports whether the mount came up, judged by the served disk having a nonzero size.
    bool Ok() const { return QFileInfo(Path()).size() > 0; }

private:
    QString mount_;
    QProcess fuse_;
};

TEST_F(CliFatDamageTest, AFirstFatEntryWithoutTheMediaByteIsReadWithAWarning)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat16.img"));
    QByteArray bytes = ReadFileBytes(FixturePath(QStringLiteral("fat16.img")));
    // Boot sector offset 0x0E holds the reserved sector count and 0x16 the FAT16 sectors per FAT;
    // both FATs are located assuming 512-byte sectors and two FATs.
    const uint32_t reserved = Le(bytes, 0x0E, 2), fatSectors = Le(bytes, 0x16, 2);
    // The first FAT starts right after the reserved sectors and the second one fatSectors later;
    // writing 0xFF 0xFF into entry 0 of both lets neither copy begin with the media byte.
    for (uint32_t fat : {reserved, reserved + fatSectors})
        bytes.replace(qsizetype(fat) * 512, 2, QByteArray(2, '\xFF'));
    const QString patched = WriteTemp(QStringLiteral("entry0.img"), bytes);
    const ProgramResult r = RunNorvane({QStringLiteral("list"), patched});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_FALSE(r.out.isEmpty());
    EXPECT_TRUE(r.err.contains(QStringLiteral("%1: Its first FAT entry is damaged: it does not hold the media byte of its "
                                              "boot sector. The rest of its FATs checks out and is read.")
                                   .arg(patched)
                                   .toUtf8()))
        << r.err.constData();
}

TEST_F(CliFatDamageTest, TheFormattedScanReadsAFat32WhoseFatsAreZeroedFromItsBootSector)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    QByteArray bytes = ReadFileBytes(FixturePath(QStringLiteral("fat32.img")));
    // On FAT32 the sectors per FAT is the 32-bit field at 0x24, because the 16-bit field at 0x16
    // is zero there.
    const uint32_t reserved = Le(bytes, 0x0E, 2), fatSectors = Le(bytes, 0x24, 4);
    // Zeroes both FATs (2 × fatSectors sectors) in one step, starting after the reserved sectors.
    bytes.replace(qsizetype(reserved) * 512, qsizetype(fatSectors) * 2 * 512,
                  QByteArray(qsizetype(fatSectors) * 2 * 512, '\0'));
    const QString wiped = WriteTemp(QStringLiteral("wiped.img"), bytes);
    const ProgramResult deleted = RunNorvane({QStringLiteral("list"), wiped});
    // Without --formatted a volume whose FATs both lack the media byte is refused with exit code
    // 2; with --formatted it is read from its boot sector alone, without that message.
    EXPECT_EQ(deleted.exitCode, 2);
    EXPECT_TRUE(deleted.err.contains("Neither of its FATs begins with the media byte of its boot sector."))
        << deleted.err.constData();
    const ProgramResult formatted = RunNorvane({QStringLiteral("list"), QStringLiteral("--formatted"), wiped});
    EXPECT_EQ(formatted.exitCode, 0) << formatted.err.constData();
    EXPECT_FALSE(formatted.err.contains("media byte")) << formatted.err.constData();
    EXPECT_TRUE(formatted.out.contains("Dir")) << formatted.out.left(2000).constData();
}

TEST_F(CliFatDamageTest, AnUnreadableRootFolderSectorIsReportedAndTheRunIsNotASuccess)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "this clang's thread sanitizer aborts in the child QProcess::start makes beside a running process";
#endif
    NV_REQUIRE_FIXTURE(QStringLiteral("fat16.img"));
    for (const char *tool : {"nbdkit", "nbdfuse", "fusermount3"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
        GTEST_SKIP() << "no /dev/fuse";
    const QString image = FixturePath(QStringLiteral("fat16.img"));
    const QByteArray boot = ReadFileBytes(image).left(512);
    // On FAT16 the root folder begins right after the reserved sectors and both FATs; with 4
    // reserved sectors and 32 sectors per FAT that is sector 4 + 2 × 32 = 68.
    const uint32_t root = Le(boot, 0x0E, 2) + 2 * Le(boot, 0x16, 2);
    const QString folder = TempPath(QStringLiteral("eio"));
    QDir().mkpath(folder);
    // Only the root folder's first sector fails to read, so the rest of the volume stays readable.
    FailingFile failing(folder, image, root, root);
    if (!failing.Ok())
        GTEST_SKIP() << "nbdfuse did not mount (no FUSE here)";
    const QString unread = QStringLiteral("%1: ").arg(failing.Path());
    const ProgramResult list = RunNorvane({QStringLiteral("list"), failing.Path()});
    // Exit code 1 marks a run that finished with incomplete results, distinct from 0 for success
    // and 2 for a refused volume.
    EXPECT_EQ(list.exitCode, 1) << list.err.constData();
    EXPECT_TRUE(list.err.contains(unread.toUtf8()) && list.err.contains("could not be read: the folders listed may be "
                                                                        "incomplete."))
        << list.err.constData();
    const QString dest = TempPath(QStringLiteral("saved"));
    QDir().mkpath(dest);
    const ProgramResult recover = RunNorvane({QStringLiteral("recover"), failing.Path(), dest});
    EXPECT_EQ(recover.exitCode, 1) << recover.err.constData();
    EXPECT_TRUE(recover.err.contains("the folders listed may be incomplete.")) << recover.err.constData();
    EXPECT_TRUE(recover.err.contains("Saving not completed successfully.")) << recover.err.constData();
    // The same volume read whole is a success.
    const ProgramResult whole = RunNorvane({QStringLiteral("list"), image});
    EXPECT_EQ(whole.exitCode, 0) << whole.err.constData();
    EXPECT_FALSE(whole.err.contains("may be incomplete"));
}

} // namespace
