// The folders and files a map's bad areas touch: a folder's own clusters measured as a file's
// data is, in list --map, on the measuring thread of the results lists, and named at the end of
// an imaging run of failing media.
#include "TestPaths.h"
#include "diskio/RescueMap.h"
#include "engine/DiskImageWorker.h"
#include "diskio/SectorReader.h"
#include "engine/Records.h"
#include "engine/SourceVolume.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "saving/FolderExtents.h"
#include "saving/HeadlessRun.h"
#include "saving/SavingQuestions.h"
#include "saving/UnreadableMeasurer.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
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

// What the fixture's own walk of the FAT found: each folder's bad bytes, and per folder the
// count and bytes of its files on bad areas.
struct Truth {
    std::map<QString, qint64> folders;
    std::map<QString, int> damagedFiles;
    std::map<QString, qint64> fileBytes;
    int Damaged() const
    {
        int n = 0;
        for (const auto &[name, bytes] : folders)
            n += bytes ? 1 : 0;
        for (const auto &[name, count] : damagedFiles)
            n += count;
        return n;
    }
};

bool MakeFolders(const QString &d, Truth *truth, const QString &mode = QStringLiteral("make-folders"))
{
    for (const char *tool : {"mkfs.fat", "mcopy", "mmd", "python3", "sfdisk"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            std::fprintf(stderr, "%s is not installed (scripts/deps.sh)\n", tool);
            return false;
        }
    const ProgramResult made = RunProgram(kScript, {mode, d}, {}, {}, 120000);
    EXPECT_EQ(made.exitCode, 0) << made.err.constData();
    for (const QByteArray &line : readAll(d + QStringLiteral("/truth.txt")).split('\n')) {
        const QList<QByteArray> w = line.split(' ');
        if (w.size() != 3)
            continue;
        const QString name = QString::fromUtf8(w[1]).remove(QLatin1Char('/'));
        if (w[0] == "folder") {
            truth->folders[name] = w[2].toLongLong();
        } else {
            ++truth->damagedFiles[name];
            truth->fileBytes[name] += w[2].toLongLong();
        }
    }
    return made.exitCode == 0 && truth->folders.size() == 3;
}

// The fixture as a rescued image: stale bytes in the bad areas, and the map marking them.
void MakeRescued(const QString &d, QString *image, QString *map)
{
    QByteArray bytes = readAll(d + QStringLiteral("/volume.img"));
    RescueMap m = RescueMap::Fresh(uint64_t(bytes.size()), '+');
    for (const QByteArray &line : readAll(d + QStringLiteral("/bad.txt")).split('\n')) {
        const QList<QByteArray> w = line.split(' ');
        if (w.size() != 2)
            continue;
        m.Mark(w[0].toULongLong(), w[1].toULongLong(), '-');
        bytes.replace(qsizetype(w[0].toLongLong()), qsizetype(w[1].toLongLong()), QByteArray(qsizetype(w[1].toLongLong()), char(0xAA)));
    }
    *image = d + QStringLiteral("/rescued.img");
    *map = d + QStringLiteral("/areas.map");
    QFile f(*image);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
    f.close();
    ASSERT_TRUE(SaveRescueMapFile(*map, m));
}

TEST(BadAreaRecords, ListMapMarksTheFoldersWhoseClustersLieOnBadAreas)
{
    QTemporaryDir dir;
    Truth truth;
    if (!MakeFolders(dir.path(), &truth))
        GTEST_SKIP() << "the fixture's tools are missing";
    ASSERT_GT(truth.folders["DEEP"], 0);
    ASSERT_EQ(truth.folders["KEPT"], 0);
    QString image, map;
    MakeRescued(dir.path(), &image, &map);
    const ProgramResult json = Norvane({QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("--map"), map, image});
    std::map<QString, qint64> folders, fileBytes;
    std::map<QString, int> damaged;
    for (const QByteArray &line : json.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        const QString type = o.value(QStringLiteral("type")).toString();
        const qint64 bad = o.value(QStringLiteral("unreadable_bytes")).toInteger(-1);
        if (type == QLatin1String("folder")) {
            EXPECT_GE(bad, 0) << line.constData();
            folders[o.value(QStringLiteral("name")).toString()] = bad;
        } else if (type == QLatin1String("file") && bad > 0) {
            const QString parent = o.value(QStringLiteral("path")).toString().section(QLatin1Char('/'), 0, 0);
            ++damaged[parent];
            fileBytes[parent] += bad;
        }
    }
    EXPECT_EQ(folders, truth.folders) << json.out.constData();
    EXPECT_EQ(damaged, truth.damagedFiles);
    EXPECT_EQ(fileBytes, truth.fileBytes);

    // The text form: a folder line with the mark and its bytes; --damaged keeps it.
    const ProgramResult text = Norvane({QStringLiteral("list"), QStringLiteral("--damaged"), QStringLiteral("--map"), map, image});
    EXPECT_TRUE(text.out.contains(QStringLiteral("! %1  DEEP\n").arg(truth.folders["DEEP"], 12).toUtf8())) << text.out.constData();
    EXPECT_FALSE(text.out.contains("KEPT")) << text.out.constData();
    EXPECT_EQ(text.out.count('\n'), truth.Damaged()) << text.out.constData();
}

// The measuring thread gives every record what the measure on the asking thread gives, each
// once; after Forget no result comes, and a record asked again is measured again.
TEST(BadAreaRecords, TheMeasuringThreadGivesWhatTheListGives)
{
    QTemporaryDir dir;
    Truth truth;
    if (!MakeFolders(dir.path(), &truth))
        GTEST_SKIP() << "the fixture's tools are missing";
    QString image, map;
    MakeRescued(dir.path(), &image, &map);
    QString error;
    SetSourceMapFile(map);
    ASSERT_TRUE(UseSourceVolume(image, QString(), &error)) << qPrintable(error);
    HeadlessAnalysisPage page;
    ASSERT_TRUE(RunHeadlessScan(HeadlessScan::Deleted, page, &error)) << qPrintable(error);

    std::map<const void *, uint64_t> expected;
    std::vector<MeasuredRecord> records;
    for (const FolderRecord &f : FolderRecordList) {
        records.push_back({nullptr, &f});
        expected[&f] = MappedUnreadableBytes(f);
    }
    for (const FileRecord &f : FileRecordList) {
        records.push_back({&f, nullptr});
        expected[&f] = MappedUnreadableBytes(f);
    }
    ASSERT_GT(records.size(), 40u);
    std::mutex mutex;
    std::condition_variable done;
    std::map<const void *, uint64_t> got;
    int results = 0;
    {
        UnreadableMeasurer measurer([&](const MeasuredRecord &r, uint64_t bytes) {
            std::lock_guard<std::mutex> lock(mutex);
            got[r.file ? static_cast<const void *>(r.file) : static_cast<const void *>(r.folder)] = bytes;
            ++results;
            done.notify_all();
        });
        for (int twice = 0; twice < 2; ++twice)
            for (const MeasuredRecord &r : records)
                measurer.Ask(r);
        {
            std::unique_lock<std::mutex> lock(mutex);
            done.wait(lock, [&] { return size_t(results) == records.size(); });
        }
        EXPECT_EQ(got, expected);
        // Forgotten while queued: nothing more comes after Forget.
        for (const MeasuredRecord &r : records)
            measurer.Ask(r);
        measurer.Forget();
        int after = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            after = results;
        }
        EXPECT_EQ(measurer.Pending(), 0u);
        EXPECT_LE(after, int(records.size()) * 2);
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(results, after);
    }
    // A saving run beside the measures keeps its Skip: measuring a file never clears it.
    CopyErrorChoice.SkipOne.store(1);
    for (const FileRecord &f : FileRecordList)
        MappedUnreadableBytes(f);
    EXPECT_EQ(CopyErrorChoice.SkipOne.load(), 1);
    CopyErrorChoice.SkipOne.store(0);
    SetSourceMapFile(QString());
}

// The failing folders fixture served through the kernel for one test.
class FailingFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/fuse: the failing media cannot be exposed";
        for (const char *tool : {"nbdkit", "nbdfuse"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed (scripts/deps.sh)";
        ASSERT_TRUE(dir_.isValid());
        d_ = dir_.path();
        if (wide()) {
            const ProgramResult made = RunProgram(kScript, {QStringLiteral("make-wide"), d_}, {}, {}, 60000);
            ASSERT_EQ(made.exitCode, 0) << made.err.constData();
        } else if (!MakeFolders(d_, &truth_,
                                partitioned() ? QStringLiteral("make-folders-disk") : QStringLiteral("make-folders"))) {
            GTEST_SKIP() << "the fixture's tools are missing";
        }
        const ProgramResult started = RunProgram(kScript, {QStringLiteral("start"), d_}, {}, {}, 30000);
        ASSERT_EQ(started.exitCode, 0) << started.err.constData();
        served_ = true;
    }
    void TearDown() override
    {
        if (served_)
            RunProgram(kScript, {QStringLiteral("stop"), d_}, {}, {}, 30000);
    }
    virtual bool wide() const { return false; }
    virtual bool partitioned() const { return false; }
    QString disk() const { return d_ + QStringLiteral("/mnt/disk"); }
    QString path(const char *name) const { return d_ + QLatin1Char('/') + QLatin1String(name); }

    QTemporaryDir dir_;
    QString d_;
    bool served_ = false;
    Truth truth_;
};

// A read the measuring thread cannot make never asks the bad-sector question: the question
// waits for the GUI thread, which may itself be waiting for the measurer (Forget).
TEST(BadAreaRecords, TheMeasuringThreadNeverAsksTheBadSectorQuestion)
{
    QTemporaryDir dir;
    Truth truth;
    if (!MakeFolders(dir.path(), &truth))
        GTEST_SKIP() << "the fixture's tools are missing";
    QString image, map;
    MakeRescued(dir.path(), &image, &map);
    QString error;
    SetSourceMapFile(QString());
    ASSERT_TRUE(UseSourceVolume(image, QString(), &error)) << qPrintable(error);
    HeadlessAnalysisPage page;
    ASSERT_TRUE(RunHeadlessScan(HeadlessScan::Deleted, page, &error)) << qPrintable(error);
    const int choice = BadSectorChoice.exchange(-1);
    const auto question = UiHooks().badSectorQuestion;
    std::atomic<int> asked{0};
    UiHooks().badSectorQuestion = [&asked] {
        ++asked;
        return 1;  // skip this one
    };
    SetSectorIoFaultForTesting([](const QString &, uint64_t, size_t, bool write) { return !write; });
    std::atomic<bool> done{false};
    {
        UnreadableMeasurer measurer([&done](const MeasuredRecord &, uint64_t) { done = true; },
                                    [](const MeasuredRecord &) {
                                        std::vector<uint8_t> sector(SourceSectorBytes());
                                        return uint64_t(ReadSourceSectors(0, 1, sector.data()) ? 0 : 1);
                                    });
        ASSERT_NE(FileRecordList.Head(), nullptr);
        measurer.Ask({FileRecordList.Head(), nullptr});
        // The GUI thread's events run meanwhile: a question asked would be answered here.
        while (!done)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    SetSectorIoFaultForTesting(nullptr);
    UiHooks().badSectorQuestion = question;
    BadSectorChoice = choice;
    EXPECT_EQ(asked.load(), 0);
}

// The end of a mapped imaging run names the folders and files on the bad areas, the first 20,
// then how many more; with --json as lines.
TEST_F(FailingFolders, TheImagingRunNamesTheFoldersAndFilesOnBadAreas)
{
    const ProgramResult r = Norvane({QStringLiteral("image"), QStringLiteral("--map"), path("o.map"), disk(), path("o.img")});
    EXPECT_EQ(r.exitCode, 1) << r.err.constData();
    const int damaged = truth_.Damaged();
    ASSERT_GT(damaged, 20);
    const QString err = QString::fromUtf8(r.err);
    EXPECT_TRUE(err.contains(QStringLiteral("1 folder and %1 files lie on the bad areas:\n").arg(damaged - 1))) << r.err.constData();
    EXPECT_TRUE(err.contains(QStringLiteral("\n  DEEP/  (%1 bytes unreadable)\n").arg(truth_.folders["DEEP"]))) << r.err.constData();
    EXPECT_TRUE(err.contains(QStringLiteral("\n  MANY/m2.bin  (3000 bytes unreadable)\n"))) << r.err.constData();
    EXPECT_EQ(err.count(QStringLiteral("bytes unreadable)")), 20) << r.err.constData();
    EXPECT_TRUE(err.contains(QStringLiteral("\n  and %1 more\n").arg(damaged - 20))) << r.err.constData();
    EXPECT_FALSE(err.contains(QStringLiteral("KEPT"))) << r.err.constData();

    // Resumed with nothing left to read: the same names, as JSON lines.
    const ProgramResult json = Norvane({QStringLiteral("image"), QStringLiteral("--json"), QStringLiteral("--map"), path("o.map"),
                                        disk(), path("o.img")});
    EXPECT_EQ(json.exitCode, 1) << json.err.constData();
    int named = 0;
    bool summary = false;
    for (const QByteArray &line : json.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        const QString type = o.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("bad_area_record")) {
            ++named;
            EXPECT_GT(o.value(QStringLiteral("unreadable_bytes")).toInteger(), 0) << line.constData();
        } else if (type == QLatin1String("bad_area_records")) {
            summary = true;
            EXPECT_EQ(o.value(QStringLiteral("folders")).toInteger(), 1) << line.constData();
            EXPECT_EQ(o.value(QStringLiteral("files")).toInteger(), damaged - 1) << line.constData();
            EXPECT_EQ(o.value(QStringLiteral("more")).toInteger(), damaged - 20) << line.constData();
        }
    }
    EXPECT_EQ(named, 20) << json.out.constData();
    EXPECT_TRUE(summary) << json.out.constData();
}

class FailingFoldersDisk : public FailingFolders {
protected:
    bool partitioned() const override { return true; }
};

// An image of a whole disk: the folders and files of each partition's volume, named with it.
TEST_F(FailingFoldersDisk, TheImageOfADiskNamesThemByPartition)
{
    const ProgramResult r = Norvane({QStringLiteral("image"), QStringLiteral("--map"), path("o.map"), disk(), path("o.img")});
    EXPECT_EQ(r.exitCode, 1) << r.err.constData();
    const QString err = QString::fromUtf8(r.err);
    EXPECT_TRUE(err.contains(QStringLiteral("1 folder and %1 files lie on the bad areas:\n").arg(truth_.Damaged() - 1)))
        << r.err.constData();
    EXPECT_TRUE(err.contains(QStringLiteral("\n  partition 1: DEEP/  (%1 bytes unreadable)\n").arg(truth_.folders["DEEP"])))
        << r.err.constData();
    // The partition without a volume is named, not dropped.
    EXPECT_TRUE(err.contains(QStringLiteral("partition 2: no volume this program recognises was scanned there")))
        << r.err.constData();
    EXPECT_FALSE(err.contains(QStringLiteral("partition 1: no volume"))) << r.err.constData();
}

class FailingNoVolume : public FailingFolders {
protected:
    bool wide() const override { return true; }
};

// Random bytes hold no volume: the run says so instead of naming nothing.
TEST_F(FailingNoVolume, AnImageOfNoVolumeSaysSo)
{
    const ProgramResult r = Norvane({QStringLiteral("image"), QStringLiteral("--map"), path("o.map"), disk(), path("o.img")});
    EXPECT_EQ(r.exitCode, 1) << r.err.constData();
    EXPECT_TRUE(r.err.contains("the image holds no volume this program recognises")) << r.err.constData();
    EXPECT_FALSE(r.err.contains("lie on the bad areas")) << r.err.constData();
}

} // namespace

namespace {

// The page's end of a mapped run points to where the folders and files on its bad areas are
// marked, only when there are bad areas or bytes not read.
TEST(BadAreaRecords, ThePagesEndOfAMappedRunWithBadAreasSaysWhereTheyAreMarked)
{
    struct Case {
        bool mapped;
        DiskImageEnd end;
        uint64_t bad, pending;
        bool note;
    };
    for (const Case &c : {Case{true, DiskImageEnd::Completed, 512, 0, true}, Case{true, DiskImageEnd::Completed, 0, 4096, true},
                          Case{true, DiskImageEnd::Completed, 0, 0, false}, Case{false, DiskImageEnd::Completed, 512, 0, false},
                          Case{true, DiskImageEnd::Stopped, 512, 4096, false}}) {
        DiskImageResult r;
        r.mapped = c.mapped;
        r.end = c.end;
        r.badBytes = c.bad;
        r.pendingBytes = c.pending;
        const QString note = DiskImageBadAreaNote(r);
        EXPECT_EQ(!note.isEmpty(), c.note) << c.bad << " " << c.pending;
        if (c.note)
            EXPECT_TRUE(note.contains(QStringLiteral("open the image as the source"))) << qPrintable(note);
    }
}

} // namespace

namespace {

// The index allocation runs ntfscluster gives a record: (first cluster, clusters).
std::vector<std::pair<qint64, qint64>> IndexRuns(const QString &image, int record)
{
    const ProgramResult r = RunProgram(QStringLiteral("ntfscluster"), {QStringLiteral("-I"), QString::number(record), image}, {}, {}, 60000);
    std::vector<std::pair<qint64, qint64>> runs;
    bool inIndex = false;
    for (const QByteArray &line : r.out.split('\n')) {
        const QByteArray t = line.trimmed();
        if (t.startsWith("0x"))
            inIndex = t.startsWith("0xa0");
        const QList<QByteArray> w = t.simplified().split(' ');
        bool number = false;
        if (inIndex && w.size() == 3 && (w[0].toLongLong(&number), number))
            runs.push_back({w[1].toLongLong(), w[2].toLongLong()});
    }
    return runs;
}

// An NTFS folder whose index allocation lies on a bad area is marked with those bytes; the
// folders whose own record and index lie elsewhere are not.
TEST(BadAreaRecords, AnNtfsFolderWhoseIndexLiesOnABadAreaIsMarked)
{
    NV_REQUIRE_FIXTURE("ntfs-main.img");
    if (QStandardPaths::findExecutable(QStringLiteral("ntfscluster")).isEmpty())
        GTEST_SKIP() << "ntfscluster is not installed (scripts/deps.sh: ntfs-3g)";
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("ntfs.img"));
    ASSERT_TRUE(QFile::copy(FixturePath(QStringLiteral("ntfs-main.img")), image));
    // /Unicode is record 78 (the fixture's manifest); its index holds one 4 KiB cluster here.
    const std::vector<std::pair<qint64, qint64>> runs = IndexRuns(image, 78);
    ASSERT_FALSE(runs.empty()) << "no index allocation runs of record 78";
    constexpr qint64 kCluster = 4096;
    RescueMap m = RescueMap::Fresh(uint64_t(QFileInfo(image).size()), '+');
    m.Mark(uint64_t(runs[0].first * kCluster), uint64_t(kCluster), '-');
    const QString map = dir.filePath(QStringLiteral("ntfs.map"));
    ASSERT_TRUE(SaveRescueMapFile(map, m));
    const ProgramResult json = Norvane({QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("--map"), map, image});
    EXPECT_EQ(json.exitCode, 0) << json.err.constData();
    int folders = 0;
    for (const QByteArray &line : json.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("type")).toString() != QLatin1String("folder"))
            continue;
        ++folders;
        const bool unicode = o.value(QStringLiteral("path")).toString() == QLatin1String("Unicode");
        EXPECT_EQ(o.value(QStringLiteral("unreadable_bytes")).toInteger(-1), unicode ? kCluster : 0) << line.constData();
    }
    EXPECT_GT(folders, 3) << json.out.constData();
}

// Measuring a compressed NTFS file (read to be measured) never takes the Skip of a saving run.
TEST(BadAreaRecords, MeasuringACompressedFileLeavesTheSavingsSkip)
{
    NV_REQUIRE_FIXTURE("ntfs-extents.img");
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("ntfs.img"));
    ASSERT_TRUE(QFile::copy(FixturePath(QStringLiteral("ntfs-extents.img")), image));
    const QString map = dir.filePath(QStringLiteral("ntfs.map"));
    ASSERT_TRUE(SaveRescueMapFile(map, RescueMap::Fresh(uint64_t(QFileInfo(image).size()), '+')));
    SetSourceMapFile(map);
    QString error;
    ASSERT_TRUE(UseSourceVolume(image, QString(), &error)) << qPrintable(error);
    HeadlessAnalysisPage page;
    ASSERT_TRUE(RunHeadlessScan(HeadlessScan::Deleted, page, &error)) << qPrintable(error);
    int measured = 0;
    for (const FileRecord &f : FileRecordList) {
        if (f.name.Text() != QLatin1String("text.txt"))
            continue;
        CopyErrorChoice.SkipOne.store(1);
        EXPECT_EQ(MappedUnreadableBytes(f), 0u);
        EXPECT_EQ(CopyErrorChoice.SkipOne.load(), 1);
        ++measured;
    }
    CopyErrorChoice.SkipOne.store(0);
    EXPECT_EQ(measured, 1);
    SetSourceMapFile(QString());
}

} // namespace

namespace {

// The first cluster of a root folder of an exFAT image and the bytes of a cluster, found by a walk
// of its own over the boot region and the root's entry sets ("offset clusterBytes").
const char kExFatRootFolder[] = R"PY(
import struct, sys
img = open(sys.argv[1], "rb").read()
want = sys.argv[2]
bps = 1 << img[108]
cb = bps << img[109]
heap, = struct.unpack_from("<I", img, 88)
fat, = struct.unpack_from("<I", img, 80)
root, = struct.unpack_from("<I", img, 96)
def at(c):
    return heap * bps + (c - 2) * cb
def chain(c):
    out = []
    while 2 <= c < 0xFFFFFFF7 and c not in out:
        out.append(c)
        c, = struct.unpack_from("<I", img, fat * bps + 4 * c)
    return out
raw = b"".join(img[at(c):at(c) + cb] for c in chain(root))
for o in range(0, len(raw) - 64, 32):
    if raw[o] != 0x85 or not raw[o + 4] & 0x10:
        continue
    stream = raw[o + 32:o + 64]
    count = raw[o + 1]
    name = b"".join(raw[o + 64 + 32 * i + 2:o + 64 + 32 * i + 32] for i in range(count - 1)).decode("utf-16-le")
    name = name[:stream[3]]
    if name == want:
        first, = struct.unpack_from("<I", stream, 20)
        print(at(first), cb)
        break
)PY";

// An exFAT folder whose first directory cluster lies on a bad area is marked with that cluster's
// bytes.
TEST(BadAreaRecords, AnExFatFolderWhoseClusterLiesOnABadAreaIsMarked)
{
    NV_REQUIRE_FIXTURE("exfat.img");
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        GTEST_SKIP() << "python3 is not installed";
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("exfat.img"));
    ASSERT_TRUE(QFile::copy(FixturePath(QStringLiteral("exfat.img")), image));
    const ProgramResult found = RunProgram(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(kExFatRootFolder), image,
                                                                     QStringLiteral("Deep")}, {}, {}, 60000);
    const QList<QByteArray> w = found.out.trimmed().split(' ');
    ASSERT_EQ(w.size(), 2) << found.out.constData() << found.err.constData();
    const qint64 clusterBytes = w[1].toLongLong();
    RescueMap m = RescueMap::Fresh(uint64_t(QFileInfo(image).size()), '+');
    m.Mark(uint64_t(w[0].toLongLong()), uint64_t(clusterBytes), '-');
    const QString map = dir.filePath(QStringLiteral("exfat.map"));
    ASSERT_TRUE(SaveRescueMapFile(map, m));
    const ProgramResult json = Norvane({QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("--map"), map, image});
    bool seen = false;
    for (const QByteArray &line : json.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("type")).toString() != QLatin1String("folder"))
            continue;
        const bool deep = o.value(QStringLiteral("path")).toString() == QLatin1String("Deep");
        seen = seen || deep;
        EXPECT_EQ(o.value(QStringLiteral("unreadable_bytes")).toInteger(-1), deep ? clusterBytes : 0) << line.constData();
    }
    EXPECT_TRUE(seen) << json.out.constData() << json.err.constData();
}

} // namespace
