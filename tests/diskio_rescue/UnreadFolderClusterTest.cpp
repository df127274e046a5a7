// A folder's directory cluster that cannot be read (a map marks it not copied) holds entries
// unknown: the scan passes it over and lists the entries of the folder's other clusters.
#include "TestPaths.h"
#include "diskio/RescueMap.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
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

// A walk of its own over a FAT32 or exFAT image: for the root folder named argv[2], the byte
// offset and size of its directory cluster number argv[3] (of its chain), how many files the
// folder holds whose entries lie wholly outside that cluster and, for FAT, before its cluster
// number argv[4] when given, and that cluster's offset ("offset bytes files [end]").
const char kFolderCluster[] = R"PY(
import struct, sys
img = open(sys.argv[1], "rb").read()
want, index = sys.argv[2], int(sys.argv[3])
stop = int(sys.argv[4]) if len(sys.argv) > 4 else -1
exfat = img[3:11] == b"EXFAT   "
if exfat:
    bps = 1 << img[108]
    cb = bps << img[109]
    heap, = struct.unpack_from("<I", img, 88)
    fat, = struct.unpack_from("<I", img, 80)
    root, = struct.unpack_from("<I", img, 96)
    data = heap * bps
    end = 0xFFFFFFF7
    fatat = fat * bps
else:
    bps, = struct.unpack_from("<H", img, 11)
    cb = bps * img[13]
    reserved, = struct.unpack_from("<H", img, 14)
    fatsz, = struct.unpack_from("<I", img, 36)
    root, = struct.unpack_from("<I", img, 44)
    fatat = reserved * bps
    data = (reserved + img[16] * fatsz) * bps
    end = 0x0FFFFFF7
def at(c):
    return data + (c - 2) * cb
def chain(c, length=0, contiguous=False):
    if contiguous:
        return list(range(c, c + (length + cb - 1) // cb))
    out = []
    while 2 <= c < end and c not in out:
        out.append(c)
        c = struct.unpack_from("<I", img, fatat + 4 * c)[0] & (0xFFFFFFFF if exfat else 0x0FFFFFFF)
    return out
def raw(cs):
    return b"".join(img[at(c):at(c) + cb] for c in cs)
if exfat:
    r = raw(chain(root))
    for o in range(0, len(r) - 64, 32):
        if r[o] != 0x85 or not r[o + 4] & 0x10:
            continue
        s = r[o + 32:o + 64]
        n = r[o + 1]
        name = b"".join(r[o + 64 + 32 * i + 2:o + 64 + 32 * i + 32] for i in range(n - 1)).decode("utf-16-le")[:s[3]]
        if name == want:
            first, = struct.unpack_from("<I", s, 20)
            length, = struct.unpack_from("<Q", s, 24)
            cs = chain(first, length, bool(s[1] & 2))
            break
    d = raw(cs)
    lo, hi = index * cb, (index + 1) * cb
    files = 0
    for o in range(0, len(d) - 64, 32):
        if d[o] == 0x85 and not d[o + 4] & 0x10:
            e = o + 32 * (d[o + 1] + 1)
            files += e <= lo or o >= hi
else:
    r = raw(chain(root))
    for o in range(0, len(r), 32):
        if r[o] == 0:
            break
        if r[o] != 0xE5 and r[o + 11] & 0x10 and r[o:o + 11].rstrip() == want.encode():
            hi16, = struct.unpack_from("<H", r, o + 20)
            lo16, = struct.unpack_from("<H", r, o + 26)
            cs = chain(hi16 << 16 | lo16)
            break
    d = raw(cs)
    files = 0
    for o in range(0, len(d), 32):
        if d[o] == 0:
            break
        if d[o] != 0xE5 and d[o] != ord(".") and d[o + 11] != 0x0F and not d[o + 11] & 0x18:
            files += o // cb != index and (stop < 0 or o // cb < stop)
assert len(cs) >= 3, cs
print(at(cs[index]), cb, files, *([at(cs[stop])] if stop >= 0 else []))
)PY";

// Marks the folder's directory cluster number cluster not copied in a map, lists the image
// through it: every file of the folder's other clusters is listed, and the unread sectors said.
// endMark (FAT): an end mark is first written at the start of that later cluster of the folder,
// and only the files before it are listed.
void ExpectOtherClustersListed(const QString &image, const QString &folder, int cluster, const QString &dir,
                               int endMark = -1)
{
    QStringList args = {QStringLiteral("-c"), QString::fromLatin1(kFolderCluster), image, folder, QString::number(cluster)};
    if (endMark >= 0)
        args << QString::number(endMark);
    const ProgramResult found = RunProgram(QStringLiteral("python3"), args, {}, {}, 60000);
    const QList<QByteArray> w = found.out.trimmed().split(' ');
    ASSERT_EQ(w.size(), endMark >= 0 ? 4 : 3) << found.out.constData() << found.err.constData();
    if (endMark >= 0) {
        QFile f(image);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(w[3].toLongLong()));
        ASSERT_EQ(f.write(QByteArray(1, '\0')), 1);
    }
    const qint64 clusterBytes = w[1].toLongLong();
    const int files = w[2].toInt();
    ASSERT_GT(files, 10);
    RescueMap m = RescueMap::Fresh(uint64_t(QFileInfo(image).size()), '+');
    m.Mark(uint64_t(w[0].toLongLong()), uint64_t(clusterBytes), '-');
    const QString map = dir + QStringLiteral("/cluster.map");
    ASSERT_TRUE(SaveRescueMapFile(map, m));
    const ProgramResult json = Norvane({QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("--map"), map, image});
    int listed = 0;
    const QString prefix = folder + QLatin1Char('/');
    for (const QByteArray &line : json.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("type")).toString() == QLatin1String("file") &&
            o.value(QStringLiteral("path")).toString().startsWith(prefix, Qt::CaseInsensitive))
            ++listed;
    }
    EXPECT_EQ(listed, files) << json.err.constData();
    const qint64 sectors = clusterBytes / 512;
    const QString said = sectors == 1 ? QStringLiteral("1 sector of a folder could not be read")
                                      : QStringLiteral("%1 sectors of folders could not be read").arg(sectors);
    EXPECT_TRUE(json.err.contains((said + QStringLiteral(": the folders listed may be incomplete.")).toUtf8()))
        << json.err.constData();
    EXPECT_EQ(json.exitCode, 1);
}

bool Have(const char *tool)
{
    const QString name = QString::fromLatin1(tool);
    return !QStandardPaths::findExecutable(name).isEmpty() ||
           !QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}).isEmpty();
}

bool Tool(const QString &program, const QStringList &args, QByteArray *out = nullptr)
{
    const ProgramResult r = RunProgram(program, args, {}, {}, 60000);
    if (out)
        *out = r.out.trimmed();
    return r.Ok();
}

// A FAT32 folder of 40 long-named files over about ten clusters: its first, then a middle one;
// last an end mark in a cluster read after the one not read still ends the folder.
TEST(UnreadFolderCluster, AFat32FolderListsTheFilesOfItsOtherClusters)
{
    for (const char *tool : {"mkfs.fat", "mcopy", "mmd", "python3"})
        if (!Have(tool))
            GTEST_SKIP() << tool << " is not installed (scripts/deps.sh)";
    QTemporaryDir dir;
    const ProgramResult made = RunProgram(kScript, {QStringLiteral("make-folders"), dir.path()}, {}, {}, 120000);
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    struct Case {
        int cluster, endMark;
    };
    for (const Case &c : {Case{0, -1}, Case{2, -1}, Case{1, 5}}) {
        SCOPED_TRACE(c.cluster);
        ExpectOtherClustersListed(dir.filePath(QStringLiteral("volume.img")), QStringLiteral("DEEP"), c.cluster, dir.path(),
                                  c.endMark);
    }
}

// An exFAT volume with a folder "Many" of 120 empty files, its clusters one after the other (one
// read); false (with why) when exfat-fuse cannot write it here.
bool MakeExFatFolder(const QString &image, const QString &dir, QString *why)
{
    for (const char *tool : {"mkfs.exfat", "mount.exfat-fuse", "losetup", "umount", "python3"})
        if (!Have(tool)) {
            *why = QStringLiteral("%1 is not installed (scripts/deps.sh)").arg(QLatin1String(tool));
            return false;
        }
    if (::access("/dev/fuse", R_OK | W_OK) != 0 || ::access("/dev/loop-control", R_OK | W_OK) != 0) {
        *why = QStringLiteral("no /dev/fuse or /dev/loop-control: exfat-fuse cannot write the folder");
        return false;
    }
    {
        QFile f(image);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(8 << 20))
            return false;
    }
    if (!Tool(QStringLiteral("mkfs.exfat"), {QStringLiteral("-c"), QStringLiteral("4096"), image}))
        return false;
    QByteArray loop;
    if (!Tool(QStringLiteral("losetup"), {QStringLiteral("-f"), QStringLiteral("--show"), image}, &loop)) {
        *why = QStringLiteral("no loop device could be attached");
        return false;
    }
    const QString mount = dir + QStringLiteral("/mnt");
    QDir().mkpath(mount);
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
    if (!Tool(QStringLiteral("mount.exfat-fuse"), {detach.loop, mount})) {
        *why = QStringLiteral("exfat-fuse could not mount the loop device");
        return false;
    }
    detach.mounted = true;
    if (!QDir(mount).mkdir(QStringLiteral("Many")))
        return false;
    for (int i = 1; i <= 120; ++i) {
        QFile f(mount + QStringLiteral("/Many/empty file %1.txt").arg(i));
        if (!f.open(QIODevice::WriteOnly))
            return false;
    }
    return true;
}

TEST(UnreadFolderCluster, AnExFatFolderListsTheFilesOfItsOtherClusters)
{
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("exfat.img"));
    QString why;
    if (!MakeExFatFolder(image, dir.path(), &why)) {
        if (!why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        FAIL() << "the exFAT volume could not be made";
    }
    ExpectOtherClustersListed(image, QStringLiteral("Many"), 1, dir.path());
}

// The formatted scan reads the clusters in large blocks: a cluster it cannot read loses only its
// own entries, not those of the block's other clusters.
TEST(UnreadFolderCluster, TheExFatFormattedScanFindsTheEntriesAroundAnUnreadCluster)
{
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("exfat.img"));
    QString why;
    if (!MakeExFatFolder(image, dir.path(), &why)) {
        if (!why.isEmpty())
            GTEST_SKIP() << why.toStdString();
        FAIL() << "the exFAT volume could not be made";
    }
    const ProgramResult found = RunProgram(QStringLiteral("python3"),
                                           {QStringLiteral("-c"), QString::fromLatin1(kFolderCluster), image,
                                            QStringLiteral("Many"), QStringLiteral("1")},
                                           {}, {}, 60000);
    const QList<QByteArray> w = found.out.trimmed().split(' ');
    ASSERT_EQ(w.size(), 3) << found.out.constData() << found.err.constData();
    const int files = w[2].toInt();
    ASSERT_GT(files, 10);
    RescueMap m = RescueMap::Fresh(uint64_t(QFileInfo(image).size()), '+');
    m.Mark(uint64_t(w[0].toLongLong()), uint64_t(w[1].toLongLong()), '-');
    const QString map = dir.filePath(QStringLiteral("cluster.map"));
    ASSERT_TRUE(SaveRescueMapFile(map, m));
    const ProgramResult json = Norvane({QStringLiteral("list"), QStringLiteral("--formatted"), QStringLiteral("--json"),
                                        QStringLiteral("--map"), map, image});
    int listed = 0;
    for (const QByteArray &line : json.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("type")).toString() == QLatin1String("file") &&
            o.value(QStringLiteral("name")).toString().startsWith(QLatin1String("empty file ")))
            ++listed;
    }
    EXPECT_EQ(listed, files) << json.err.constData();
}

} // namespace
