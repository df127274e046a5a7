// NTFS volumes made at test time as a user's would be: mkntfs, files written through ntfs-3g,
// deleted there; then listed and saved by the built program in the deleted and formatted modes.
#include "TestPaths.h"
#include "engine/ntfs/NtfsRecord.h"
#include "support/NtfsTestSupport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimeZone>
#include <functional>
#include <map>

namespace {

const QList<QPair<QString, QString>> kEnvironment{{QStringLiteral("TZ"), QStringLiteral("UTC")}};
const bool kOwnSettings = [] {
    static QTemporaryDir folder;
    qputenv("XDG_CONFIG_HOME", folder.path().toLocal8Bit());
    return folder.isValid();
}();

ProgramResult Norvane(const QStringList &args)
{
    return RunProgram(QStringLiteral(NV_BUILD_DIR "/bin/norvane"), args, kEnvironment);
}

struct ListedFile {
    bool deleted = false;
    qint64 size = -1;
    QString modified;
};

// list --json of a mode ("" deleted-data scan, "-f" formatted), files by path.
std::map<QString, ListedFile> ListFiles(const QString &image, const QString &mode)
{
    QStringList args{QStringLiteral("list"), QStringLiteral("--json")};
    if (!mode.isEmpty())
        args << mode;
    const ProgramResult r = Norvane(args << image);
    EXPECT_TRUE(r.Ok()) << r.err.constData();
    std::map<QString, ListedFile> out;
    for (const QByteArray &line : r.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("type")).toString() != QLatin1String("file"))
            continue;
        ListedFile f;
        f.deleted = o.value(QStringLiteral("deleted")).toBool();
        f.size = qint64(o.value(QStringLiteral("size")).toDouble());
        f.modified = o.value(QStringLiteral("modified")).toString();
        out[o.value(QStringLiteral("path")).toString()] = f;
    }
    return out;
}

class NtfsMountedTest : public StateTest {
protected:
    // A 16 MiB volume of 4 KiB clusters; fill writes into its mounted root. False (with the
    // reason in skip_) when FUSE or a tool is missing.
    bool MakeVolume(const QString &image, const std::function<void(const QString &root)> &fill)
    {
        for (const char *tool : {"mkntfs", "ntfs-3g", "fusermount"})
            if (!HaveTool(QString::fromLatin1(tool))) {
                skip_ = QStringLiteral("tool missing: %1").arg(QString::fromLatin1(tool));
                return false;
            }
        if (!QFileInfo::exists(QStringLiteral("/dev/fuse"))) {
            skip_ = QStringLiteral("no /dev/fuse");
            return false;
        }
        QFile f(image);
        if (!f.open(QIODevice::WriteOnly) || !f.resize(16 << 20))
            return false;
        f.close();
        if (!RunTool(QStringLiteral("mkntfs"), {QStringLiteral("-Q"), QStringLiteral("-F"), QStringLiteral("-q"),
                                                QStringLiteral("-c"), QStringLiteral("4096"), image})
                 .Ok())
            return false;
        const QString mount = TempPath(QStringLiteral("mnt"));
        QDir().mkpath(mount);
        if (!RunTool(QStringLiteral("ntfs-3g"), {QStringLiteral("-o"), QStringLiteral("streams_interface=windows"),
                                                 image, mount})
                 .Ok()) {
            skip_ = QStringLiteral("ntfs-3g cannot mount here");
            return false;
        }
        fill(mount);
        return RunTool(QStringLiteral("fusermount"), {QStringLiteral("-u"), mount}).Ok();
    }

    // recover of a mode into a new folder: its path.
    QString Recover(const QString &image, const QString &mode, const QString &name)
    {
        const QString dest = TempPath(name);
        QStringList args{QStringLiteral("recover")};
        if (!mode.isEmpty())
            args << mode;
        const ProgramResult r = Norvane(args << image << dest);
        EXPECT_TRUE(r.Ok()) << qPrintable(mode) << r.err.constData();
        return dest;
    }

    QString skip_;
};

// A file of 512 runs with holes between them: ntfs-3g keeps its $DATA in extension records
// named by a non-resident $ATTRIBUTE_LIST, and its name in one of them too.
QByteArray WriteManyRuns(const QString &path)
{
    QByteArray whole;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return whole;
    for (int i = 0; i < 512; ++i) {
        const QByteArray cluster(4096, char(i % 251 + 1));
        f.seek(qint64(i) * 8192);
        f.write(cluster);
    }
    f.close();
    return ReadFileBytes(path);
}

} // namespace

// Deleted through ntfs-3g, which takes the name out of the extension record that held it (the
// value stays behind the end marker) and shortens the attribute list over its last entry: the
// file is still listed with its name and size and saved whole, in both modes.
TEST_F(NtfsMountedTest, ADeletedFileOfManyExtensionRecordsIsListedAndSavedWhole)
{
    const QString image = TempPath(QStringLiteral("runs.img"));
    QByteArray bytes;
    const bool made = MakeVolume(image, [&](const QString &root) {
        bytes = WriteManyRuns(root + QStringLiteral("/sparse.bin"));
        QFile::remove(root + QStringLiteral("/sparse.bin"));
    });
    if (!made && !skip_.isEmpty())
        GTEST_SKIP() << qPrintable(skip_);
    ASSERT_TRUE(made);
    ASSERT_EQ(bytes.size(), 511 * 8192 + 4096);
    for (const QString mode : {QString(), QStringLiteral("-f")}) {
        const std::map<QString, ListedFile> listed = ListFiles(image, mode);
        ASSERT_TRUE(listed.count(QStringLiteral("sparse.bin"))) << qPrintable(mode);
        EXPECT_TRUE(listed.at(QStringLiteral("sparse.bin")).deleted);
        EXPECT_EQ(listed.at(QStringLiteral("sparse.bin")).size, bytes.size());
        const QString dest = Recover(image, mode, QStringLiteral("out") + mode);
        EXPECT_TRUE(ReadFileBytes(dest + QStringLiteral("/sparse.bin")) == bytes) << qPrintable(mode);
    }
}

// A record whose $STANDARD_INFORMATION times are 0: listed and saved with its $FILE_NAME times.
TEST_F(NtfsMountedTest, ZeroStandardInformationTimesGiveWayToTheFileNameTimes)
{
    const QString image = TempPath(QStringLiteral("times.img"));
    const QByteArray text("times of the name\n");
    const bool made = MakeVolume(image, [&](const QString &root) {
        WriteFileBytes(root + QStringLiteral("/zero.txt"), text);
    });
    if (!made && !skip_.isEmpty())
        GTEST_SKIP() << qPrintable(skip_);
    ASSERT_TRUE(made);
    NtfsVolume v;
    ASSERT_TRUE(ReadBootGeometry(image, 0, v));
    // The first user record (64) is the file's; its times lie in the first sector, away from the
    // update sequence words.
    QFile f(image);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    const qint64 at = qint64(v.mftLcn) * v.sectorsPerCluster * v.sectorSize + 64 * 1024;
    f.seek(at);
    QByteArray rec = f.read(1024);
    Bytes fixed(rec.begin(), rec.end());
    ApplyNtfsFixup(fixed.data(), fixed.size());
    NtfsAttribute info, name;
    ASSERT_TRUE(FindNtfsAttribute(fixed.data(), 1024, kNtfsAttrStandardInformation, false, info));
    ASSERT_TRUE(FindNtfsAttribute(fixed.data(), 1024, kNtfsAttrFileName, false, name));
    const uint64_t nameModified = Get64(fixed.data() + name.valueOffset + 0x10);
    ASSERT_NE(nameModified, 0u);
    for (int field : {0x00, 0x08, 0x10, 0x18})
        for (int i = 0; i < 8; ++i)
            rec[int(info.valueOffset) + field + i] = 0;
    f.seek(at);
    ASSERT_EQ(f.write(rec), 1024);
    f.close();
    const QDateTime expected = QDateTime::fromMSecsSinceEpoch(
        qint64((nameModified - 116444736000000000ull) / 10000), QTimeZone::utc());
    for (const QString mode : {QString(), QStringLiteral("-f")}) {
        const std::map<QString, ListedFile> listed = ListFiles(image, mode);
        ASSERT_TRUE(listed.count(QStringLiteral("zero.txt"))) << qPrintable(mode);
        EXPECT_EQ(listed.at(QStringLiteral("zero.txt")).modified, expected.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ"))) << qPrintable(mode);
        const QString dest = Recover(image, mode, QStringLiteral("out") + mode);
        const QFileInfo saved(dest + QStringLiteral("/zero.txt"));
        EXPECT_EQ(ReadFileBytes(saved.filePath()), text);
        EXPECT_EQ(saved.lastModified().toSecsSinceEpoch(), expected.toSecsSinceEpoch()) << qPrintable(mode);
    }
}

// Named streams written through ntfs-3g ("file:stream"), on a live file and on one deleted there,
// resident and not: each is a file of its host's folder named host:stream, in the deleted-data,
// formatted and partition modes, saved beside its host byte for byte, and kept by the analysis log.
TEST_F(NtfsMountedTest, NamedStreamsAreListedAndSavedBesideTheirHosts)
{
    const QString image = TempPath(QStringLiteral("streams.img"));
    std::map<QString, QByteArray> want;
    auto random = [](int n, int seed) {
        QByteArray b(n, 0);
        uint32_t x = uint32_t(seed) * 2654435761u + 1;
        for (char &c : b) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 24);
        }
        return b;
    };
    const bool made = MakeVolume(image, [&](const QString &root) {
        const std::pair<const char *, QByteArray> files[] = {
            {"host.txt", "the host\n"},       {"host.txt:small", "resident stream\n"},
            {"host.txt:big", random(100000, 1)}, {"gone.txt", "deleted host\n"},
            {"gone.txt:tiny", "x"},            {"gone.txt:large", random(50000, 2)},
        };
        for (const auto &[name, bytes] : files) {
            WriteFileBytes(root + QLatin1Char('/') + QString::fromLatin1(name), bytes);
            want[QString::fromLatin1(name)] = bytes;
        }
        QFile::remove(root + QStringLiteral("/gone.txt"));
    });
    if (!made && !skip_.isEmpty())
        GTEST_SKIP() << qPrintable(skip_);
    ASSERT_TRUE(made);
    const QStringList modes{QString(), QStringLiteral("-f"), QStringLiteral("--partition=1")};
    for (const QString &mode : modes) {
        const std::map<QString, ListedFile> listed = ListFiles(image, mode);
        for (const auto &[name, bytes] : want) {
            ASSERT_TRUE(listed.count(name)) << qPrintable(mode + QLatin1Char(' ') + name);
            EXPECT_EQ(listed.at(name).size, bytes.size()) << qPrintable(mode + QLatin1Char(' ') + name);
            EXPECT_EQ(listed.at(name).deleted, name.startsWith(QLatin1String("gone"))) << qPrintable(name);
        }
        // The volume's own streams ($BadClus:$Bad, as large as the volume) are not listed.
        EXPECT_FALSE(listed.count(QStringLiteral("$BadClus:$Bad"))) << qPrintable(mode);
        const QString dest = Recover(image, mode, QStringLiteral("out%1").arg(modes.indexOf(mode)));
        for (const auto &[name, bytes] : want)
            EXPECT_TRUE(ReadFileBytes(dest + QLatin1Char('/') + name) == bytes) << qPrintable(mode + QLatin1Char(' ') + name);
    }
    // Through a log of the deleted-data scan and one of the formatted scan.
    for (const QString &mode : {QString(), QStringLiteral("-f")}) {
        const QString log = TempPath(QStringLiteral("streams%1.log").arg(mode));
        QStringList args{QStringLiteral("list"), QStringLiteral("--save-log"), log};
        if (!mode.isEmpty())
            args << mode;
        ASSERT_TRUE(Norvane(args << image).Ok());
        const QString dest = TempPath(QStringLiteral("fromlog%1").arg(mode));
        const ProgramResult r = Norvane({QStringLiteral("recover"), QStringLiteral("--log"), log, image, dest});
        EXPECT_TRUE(r.Ok()) << r.err.constData();
        for (const auto &[name, bytes] : want)
            EXPECT_TRUE(ReadFileBytes(dest + QLatin1Char('/') + name) == bytes) << qPrintable(mode + QLatin1Char(' ') + name);
    }
}
