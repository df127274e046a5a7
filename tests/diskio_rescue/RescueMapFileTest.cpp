// The map file as the runs load it: a read that fails part-way, and where the image of a range
// starts after GNU ddrescue has rewritten the map without this program's comment.
#include "TestPaths.h"
#include "diskio/RescueMap.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

const QString kScript = QStringLiteral(NV_SOURCE_DIR "/tests/diskio_rescue/failing_media.sh");

ProgramResult Norvane(const QStringList &args)
{
    return RunProgram(QStringLiteral(NV_BUILD_DIR "/bin/norvane"), args, {{QStringLiteral("TZ"), QStringLiteral("UTC")}});
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// A map file of 2 MiB served by nbdkit's ddrescue filter through nbdfuse: a whole map of lines
// for its first MiB, the bad area it records at 1 MiB + 128 KiB, past a spot at 1 MiB + 64 KiB
// whose reads fail with EIO.
TEST(RescueMapFile, AReadThatFailsPartWayIsAnErrorNamingTheFileAndWhy)
{
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/fuse: the failing file cannot be exposed";
    for (const char *tool : {"nbdkit", "nbdfuse"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed (scripts/deps.sh)";
    QTemporaryDir dir;
    const QString d = dir.path();
    QByteArray text = "# Mapfile\n0x00000000 + 1\n0x00000000 0x00100000 +\n";
    const auto pad = [&text](qsizetype to) {
        while (text.size() < to) {
            QByteArray line = "#" + QByteArray(std::min<qsizetype>(63, to - text.size() - 2), ' ') + "\n";
            if (line.size() < 2)
                line = "\n";
            text += line;
        }
    };
    pad((1 << 20) + (128 << 10));
    text += "0x00100000 0x00100000 -\n";
    pad(2 << 20);
    ASSERT_EQ(text.size(), 2 << 20);
    ASSERT_TRUE(writeAll(d + "/volume.img", text));
    ASSERT_TRUE(writeAll(d + "/bad.map", "0x0 +\n0x0 0x110000 +\n0x110000 0x1000 -\n0x111000 0xEF000 +\n"));
    const ProgramResult started = RunProgram(kScript, {QStringLiteral("start"), d}, {}, {}, 30000);
    ASSERT_EQ(started.exitCode, 0) << started.err.constData();
    const QString file = d + "/mnt/disk";
    RescueMap map;
    QString error;
    const int loaded = LoadRescueMapFile(file, &map, &error);
    // What the command line says of it names the file and the reason.
    const ProgramResult listed = Norvane({QStringLiteral("list"), QStringLiteral("--map"), file, file});
    RunProgram(kScript, {QStringLiteral("stop"), d}, {}, {}, 30000);
    EXPECT_EQ(loaded, -1) << "the map was taken from its first " << map.End() << " bytes";
    EXPECT_TRUE(error.contains(QStringLiteral("Input/output error"))) << qPrintable(error);
    EXPECT_NE(listed.exitCode, 0);
    EXPECT_TRUE(listed.err.contains(file.toLocal8Bit() + ": ")) << listed.err.constData();
    EXPECT_TRUE(listed.err.contains("Input/output error")) << listed.err.constData();
}

// The start of a range's image, written beside the map, survives ddrescue's rewrite of the map;
// without it the map of a range is refused, never read at the wrong place.
TEST(RescueMapFile, ARangeImageResumedByDdrescueAndThenByTheProgramKeepsItsStart)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ddrescue")).isEmpty())
        GTEST_SKIP() << "ddrescue is not installed (scripts/deps.sh: gddrescue)";
    QTemporaryDir dir;
    const QString d = dir.path();
    // A disk whose range from sector 2048 on holds random bytes.
    constexpr qsizetype kFrom = 2048 * 512, kSize = 6 << 20;
    QByteArray disk(kFrom, '\0');
    QByteArray range(kSize, Qt::Uninitialized);
    QRandomGenerator rng(47);
    rng.fillRange(reinterpret_cast<quint32 *>(range.data()), range.size() / 4);
    disk += range;
    disk += QByteArray(1 << 20, '\x5A');
    const QString source = d + "/disk.img", image = d + "/range.img", mapPath = d + "/range.map";
    ASSERT_TRUE(writeAll(source, disk));
    const QStringList run = {QStringLiteral("image"), QStringLiteral("--from"), QString::number(kFrom / 512),
                             QStringLiteral("--to"), QString::number((kFrom + kSize) / 512), QStringLiteral("--map"),
                             mapPath, source, image};
    ProgramResult r = Norvane(run);
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    ASSERT_EQ(readAll(image), range);

    // A stopped run: 1 MiB of the range not tried yet, zeros in the image.
    RescueMap m;
    QString error;
    ASSERT_EQ(LoadRescueMapFile(mapPath, &m, &error), 1) << qPrintable(error);
    ASSERT_TRUE(m.imageStart == uint64_t(kFrom));
    m.Mark(kFrom + (2 << 20), 1 << 20, '?');
    m.currentStatus = '?';
    ASSERT_TRUE(SaveRescueMapFile(mapPath, m));
    QByteArray part = range;
    part.replace(2 << 20, 1 << 20, QByteArray(1 << 20, '\0'));
    ASSERT_TRUE(writeAll(image, part));

    // ddrescue goes on with it (its input position the range's, its output the image's start)
    // and writes the map anew, with comments of its own only.
    const ProgramResult dd = RunProgram(QStringLiteral("ddrescue"),
                                        {QStringLiteral("-d"), QStringLiteral("-i"), QString::number(kFrom),
                                         QStringLiteral("-o"), QStringLiteral("0"), QStringLiteral("-s"),
                                         QString::number(kSize), source, image, mapPath},
                                        {}, {}, 120000);
    ASSERT_EQ(dd.exitCode, 0) << dd.err.constData() << dd.out.constData();
    ASSERT_FALSE(readAll(mapPath).contains("image_start")) << readAll(mapPath).constData();
    ASSERT_EQ(readAll(image), range);

    // The map still says where its image starts; the program goes on from it and changes nothing.
    RescueMap rewritten;
    ASSERT_EQ(LoadRescueMapFile(mapPath, &rewritten, &error), 1) << qPrintable(error);
    EXPECT_TRUE(rewritten.imageStart == uint64_t(kFrom));
    r = Norvane(run);
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_EQ(readAll(image), range);
    EXPECT_TRUE(readAll(mapPath).contains("# image_start 0x100000\n")) << readAll(mapPath).constData();

    // Another range with this map is refused: nothing of the image is moved.
    const QByteArray before = readAll(mapPath);
    QStringList other = run;
    other[2] = QString::number(kFrom / 512 - 8);
    r = Norvane(other);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains("starts at byte 1048576 of the source")) << r.err.constData();
    EXPECT_EQ(readAll(image), range);
    EXPECT_EQ(readAll(mapPath), before);

    // A map that does not say where its range's image starts is refused, with how to mend it.
    const ProgramResult again = RunProgram(QStringLiteral("ddrescue"),
                                           {QStringLiteral("-d"), QStringLiteral("-i"), QString::number(kFrom),
                                            QStringLiteral("-o"), QStringLiteral("0"), QStringLiteral("-s"),
                                            QString::number(kSize), source, image, mapPath},
                                           {}, {}, 120000);
    ASSERT_EQ(again.exitCode, 0) << again.err.constData();
    // The side file of the map, gone.
    QFile::remove(mapPath + QStringLiteral(".start"));
    const QByteArray bare = readAll(mapPath);
    ASSERT_FALSE(bare.contains("image_start"));
    r = Norvane(run);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_TRUE(r.err.contains("does not say where its image starts")) << r.err.constData();
    EXPECT_TRUE(r.err.contains("# image_start 0x100000")) << r.err.constData();
    EXPECT_EQ(readAll(image), range);
    EXPECT_EQ(readAll(mapPath), bare);
}

} // namespace
