// Names a FAT or exFAT destination refuses: a named NTFS stream "host:stream" is saved there as
// "host_stream", the other characters those file systems refuse likewise; elsewhere names stay.
#include "CliRun.h"
#include "TestPaths.h"
#include "saving/SafeName.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Gives the exFAT test the StateTest fixture; nothing is added to it.
class CliStreamDestinationTest : public StateTest {};

// A plain test: SafeFileName and DestinationNamesOf are called directly, and no program is run.
TEST(DestinationNames, AWindowsDestinationTakesNoneOfTheCharactersFatRefuses)
{
    // Each name comes with the result expected for a destination of any name and for a Windows
    // one. ':' and the other FAT-refused characters become '_' only for Windows. '/' and '\'
    // become '_' for both. ".." becomes "__", and the empty name becomes "_unnamed".
    const struct {
        const char16_t *name;
        const char16_t *any;
        const char16_t *windows;
    } cases[] = {
        {u"ads.txt:secret", u"ads.txt:secret", u"ads.txt_secret"},
        {u"a\"b*c<d>e?f|g", u"a\"b*c<d>e?f|g", u"a_b_c_d_e_f_g"},
        {u"a/b\\c", u"a_b_c", u"a_b_c"},
        {u"plain name.txt", u"plain name.txt", u"plain name.txt"},
        {u"..", u"__", u"__"},
        {u"", u"_unnamed", u"_unnamed"},
    };
    for (const auto &c : cases) {
        const QString name = QString::fromUtf16(c.name);
        EXPECT_EQ(SafeFileName(name, DestinationNames::Any), QString::fromUtf16(c.any)) << qPrintable(name);
        EXPECT_EQ(SafeFileName(name, DestinationNames::Windows), QString::fromUtf16(c.windows)) << qPrintable(name);
    }
    // A folder of this machine's temporary file system takes any name.
    const int fd = ::open(QFile::encodeName(QDir::tempPath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(DestinationNamesOf(fd), DestinationNames::Any);
    ::close(fd);
    // An invalid descriptor also gives Any.
    EXPECT_EQ(DestinationNamesOf(-1), DestinationNames::Any);
}

// Runs a tool; true when it ended with 0.
bool Tool(const QString &program, const QStringList &args, QByteArray *out = nullptr)
{
    // Each tool gets up to 60000 ms. The output is trimmed so losetup's device path comes without
    // its newline.
    const ProgramResult r = RunProgram(program, args, {}, {}, 60000);
    if (out)
        *out = r.out.trimmed();
    return r.Ok();
}

// The streams of an NTFS fixture saved onto an exFAT volume mounted by exfat-fuse through a loop
// device: saved under "host_stream" with their bytes, nothing failed.
TEST_F(CliStreamDestinationTest, AStreamSavedOntoExFatTakesTheSafeName)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("ntfs-main.img"));
    // Each tool is looked up on PATH, then in /usr/sbin and /sbin, which PATH may leave out.
    for (const char *tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "umount"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty() &&
            QStandardPaths::findExecutable(QString::fromLatin1(tool), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}).isEmpty())
            GTEST_SKIP() << "no " << tool;
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::access("/dev/loop-control", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/fuse or /dev/loop-control to use";
    const QString image = TempPath(QStringLiteral("stick.img"));
    {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 32 << 20 is 33554432 bytes, the size mkfs.exfat then formats.
        ASSERT_TRUE(f.resize(32 << 20));
    }
    ASSERT_TRUE(Tool(QStringLiteral("mkfs.exfat"), {image}));
    QByteArray loop;
    // With -f --show, losetup attaches a free device and prints its path, which is kept in loop.
    if (!Tool(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), image}, &loop))
        GTEST_SKIP() << "no loop device could be attached";
    const QString mount = TempPath(QStringLiteral("mnt"));
    ASSERT_TRUE(QDir().mkpath(mount));
    // On every way out after this point, skips and failed assertions included, the destructor
    // unmounts (only once mounted) and then detaches the loop device. Unmounting comes first,
    // while the device is still attached.
    struct Detach {
        QString loop, mount;
        bool mounted = false;
        ~Detach()
        {
            if (mounted)
                Tool(QStringLiteral("umount"), {mount});
            Tool(QStringLiteral("losetup"), {QStringLiteral("-d"), loop});
        }
    } detach{QString::fromLatin1(loop), mount};
    if (!Tool(QStringLiteral("mount.exfat-fuse"), {detach.loop, mount}))
        GTEST_SKIP() << "exfat-fuse could not mount the loop device";
    // Set only after a successful mount, so the destructor never unmounts what was not mounted.
    detach.mounted = true;

    const QString source = FixturePath(QStringLiteral("ntfs-main.img"));
    const QString plain = TempPath(QStringLiteral("plain"));
    const QString stick = mount + QStringLiteral("/saved");
    // The same recover run goes to two places: an ordinary temporary folder, which serves as the
    // reference, and the exFAT volume.
    for (const QString &dest : {plain, stick}) {
        const ProgramResult r = Norvane({QStringLiteral("recover"), QStringLiteral("--include"), QStringLiteral("ads.txt*"),
                                         source, dest});
        ASSERT_TRUE(r.Ok()) << qPrintable(dest) << " " << r.err.constData();
    }
    int streams = 0;
    for (const QString &name : QDir(plain + QStringLiteral("/Streams")).entryList(QDir::Files)) {
        SCOPED_TRACE(qPrintable(name));
        QFile a(plain + QStringLiteral("/Streams/") + name);
        QString safe = name;
        // The exFAT copy is looked up under the reference name with ':' replaced, so "host:stream"
        // is read as "host_stream". Every file of the reference must have a copy with the same
        // bytes.
        safe.replace(QLatin1Char(':'), QLatin1Char('_'));
        QFile b(stick + QStringLiteral("/Streams/") + safe);
        ASSERT_TRUE(a.open(QIODevice::ReadOnly));
        ASSERT_TRUE(b.open(QIODevice::ReadOnly)) << qPrintable(b.fileName());
        EXPECT_EQ(a.readAll(), b.readAll());
        // The bool adds 1 for each name with ':', a stream. At least two are needed, so the test
        // cannot pass on files with no streams at all.
        streams += name.contains(QLatin1Char(':'));
    }
    EXPECT_GE(streams, 2);
}

}  // namespace
