// Imaging failing media with a map: the map's format, the passes on a volume with bad areas
// served through the kernel (nbdkit's ddrescue filter, nbdfuse, a direct-I/O loop device),
// resuming after stops, and the maps of GNU ddrescue read and written both ways.
#include "TestPaths.h"
#include "diskio/DiskImage.h"
#include "diskio/RescueCopy.h"
#include "diskio/RescueMap.h"
#include "engine/SourceVolume.h"
#include "platform/SharedState.h"
#include "saving/SavingWalk.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <map>
#include <sys/mount.h>
#include <unistd.h>

namespace {

// The helper script that builds the failing volume ("make", "make-wide") and serves or stops it
// ("start", "stop") inside a test directory.
const QString kScript = QStringLiteral(NV_SOURCE_DIR "/tests/diskio_rescue/failing_media.sh");

ProgramResult Norvane(const QStringList &args)
{
    return RunProgram(QStringLiteral(NV_BUILD_DIR "/bin/norvane"), args, {{QStringLiteral("TZ"), QStringLiteral("UTC")}});
}

// Parses raw map text. The map is returned even when parsing fails, so callers that care pass ok
// and check it.
RescueMap parse(const QByteArray &text, bool *ok = nullptr)
{
    RescueMap m;
    const bool parsed = ParseRescueMap(reinterpret_cast<const uint8_t *>(text.constData()), size_t(text.size()), &m);
    if (ok)
        *ok = parsed;
    return m;
}

// A failed load is recorded as a non-fatal expectation naming the path and the error, and whatever
// was loaded is still returned.
RescueMap loadMap(const QString &path)
{
    RescueMap m;
    QString error;
    EXPECT_EQ(LoadRescueMapFile(path, &m, &error), 1) << qPrintable(path) << " " << qPrintable(error);
    return m;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Compares whole images by SHA-256 digest, so a mismatch does not print megabytes.
QByteArray sha(const QString &path)
{
    return QCryptographicHash::hash(readAll(path), QCryptographicHash::Sha256);
}

TEST(RescueMapFormat, ReadsWhatDdrescueWritesAndWritesWhatItReads)
{
    const QByteArray ddrescue = "# Mapfile. Created by GNU ddrescue version 1.27\n"
                                "# Command line: ddrescue -d /dev/sdb img map\n"
                                "# current_pos  current_status  current_pass\n"
                                "0x00201600     +               1\n"
                                "#      pos        size  status\n"
                                "0x00000000  0x00083200  +\n"
                                "0x00083200  0x00002000  -\n"
                                "0x00085200  0x00010000  *\n"
                                "0x00095200  0x00000200  /\n"
                                "0x00095400  0x03F6AC00  ?\n";
    bool ok = false;
    const RescueMap m = parse(ddrescue, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(m.currentPos, 0x201600u);
    EXPECT_EQ(m.currentStatus, '+');
    ASSERT_EQ(m.areas.size(), 5u);
    // End is the last area's pos + size: 0x95400 + 0x3F6AC00 = 0x4000000.
    EXPECT_EQ(m.End(), 0x4000000u);
    // Only the single '-' area counts toward this total; the '*' and '/' areas have statuses of
    // their own.
    EXPECT_EQ(m.Bytes('-'), 0x2000u);
    // Formatting the map and parsing the result must give back an equal map.
    EXPECT_EQ(parse(FormatRescueMap(m), &ok), m);
    EXPECT_TRUE(ok);
    // The older status line without a pass, decimal numbers.
    EXPECT_EQ(parse("0 ?\n0 1024 +\n1024 512 -\n", &ok).Bytes('+'), 1024u);
    EXPECT_TRUE(ok);
}

// Where the image starts is a comment: kept by this program, passed over by others; a map
// without it does not say. The side file holds the comment line alone.
TEST(RescueMapFormat, TheImageStartIsACommentLine)
{
    // Zero is written out as "0x0" as well, so a start of 0 is not confused with an absent start.
    for (const uint64_t start : {uint64_t(0x100000), uint64_t(0)}) {
        RescueMap m = RescueMap::Fresh(0x400000, '+');
        m.imageStart = start;
        const QByteArray text = FormatRescueMap(m);
        EXPECT_TRUE(text.contains(start ? "\n# image_start 0x100000\n" : "\n# image_start 0x0\n")) << text.constData();
        EXPECT_EQ(parse(text), m);
    }
    // Malformed image_start comments are passed over as ordinary comments: a missing value, a
    // trailing word, a non-number, or no space after '#'. The map still parses and imageStart
    // stays empty.
    for (const char *other : {"# image_start\n", "# image_start 0x10 x\n", "# image_start zz\n", "#image_start 0x10\n"}) {
        SCOPED_TRACE(other);
        bool ok = false;
        EXPECT_FALSE(parse(QByteArray(other) + "0x0 + 1\n0x0 0x200 +\n", &ok).imageStart);
        EXPECT_TRUE(ok);
    }
    // A freshly made map has no image start, so its text carries no such line.
    EXPECT_FALSE(parse(FormatRescueMap(RescueMap::Fresh(0x200, '+'))).imageStart);
    // The side file must be exactly one image_start line, with or without a final newline, in hex
    // or decimal. An extra blank line, a missing value, a map line, empty text, or a value with
    // the top bit set are refused.
    struct Side {
        const char *text;
        bool ok;
        uint64_t start;
    } sides[] = {
        {"# image_start 0x100000\n", true, 0x100000}, {"# image_start 0x0", true, 0},
        {"# image_start 4096\n", true, 4096},      {"# image_start 0x10\n\n", false, 0},
        {"# image_start\n", false, 0},             {"0x0 + 1\n", false, 0},
        {"", false, 0},                             {"# image_start 0x8000000000000000\n", false, 0},
    };
    for (const Side &c : sides) {
        SCOPED_TRACE(c.text);
        // start is preset to 7 and compared only when parsing succeeds.
        uint64_t start = 7;
        EXPECT_EQ(ParseRescueMapStart(reinterpret_cast<const uint8_t *>(c.text), std::strlen(c.text), &start), c.ok);
        if (c.ok)
            EXPECT_EQ(start, c.start);
    }
}

TEST(RescueMapFormat, RefusesWhatIsNotAWholeMap)
{
    // Each text must fail to parse. ok starts true, so a parser that never writes it would fail
    // the check.
    const char *cases[] = {
        "",                                    // no status line
        "0x0 ?\n0x0 0x100 +\n0x80 0x100 -\n",  // overlapping
        "0x0 ?\n0x200 0x100 +\n0x0 0x100 -\n", // out of order
        "0x0 ?\n0x0 0x100 x\n",                // unknown status
        "0x0 ?\n0x0 0 +\n",                    // empty area
        "0x0 ?\n0x7FFFFFFFFFFFFFFF 0x10 +\n",  // wraps
        "0x0 ?\n0x0 0x100\n",                  // a word missing
        "0xZZ ?\n",                            // not a number
    };
    for (const char *text : cases) {
        bool ok = true;
        parse(QByteArray(text), &ok);
        EXPECT_FALSE(ok) << text;
    }
}

TEST(RescueMapFormat, MarkSplitsAndMergesAreas)
{
    // Traced: the three marks leave [0,1024) '+', [1024,1536) '-' and [1536,4096) '+', three
    // areas. Re-marking the middle '+' merges them into one 4096-byte area.
    RescueMap m = RescueMap::Fresh(4096);
    m.Mark(1024, 512, '-');
    m.Mark(0, 1024, '+');
    m.Mark(1536, 2560, '+');
    ASSERT_EQ(m.areas.size(), 3u);
    EXPECT_EQ(m.StatusAt(1100), '-');
    m.Mark(1024, 512, '+');
    ASSERT_EQ(m.areas.size(), 1u);
    EXPECT_EQ(m.Bytes('+'), 4096u);
    EXPECT_TRUE(m.NotCopied(0, 4096).empty());
}

TEST(RescueMapFormat, SavedAtomicallyOverTheOldFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("DiskImage.map"));
    RescueMap m = RescueMap::Fresh(1 << 20);
    ASSERT_TRUE(SaveRescueMapFile(path, m));
    m.Mark(0, 4096, '+');
    ASSERT_TRUE(SaveRescueMapFile(path, m));
    EXPECT_EQ(loadMap(path), m);
    // The map is written to a ".new" file first and then takes the old file's place. Nothing but
    // the map may remain in the folder.
    EXPECT_FALSE(QFile::exists(path + QStringLiteral(".new")));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 1);
}

// The failing volume, served for one test.
class FailingMedia : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The volume is exposed through FUSE, so the fixture skips when /dev/fuse or any of the
        // tools is missing.
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/fuse: the failing media cannot be exposed";
        for (const char *tool : {"nbdkit", "nbdfuse", "mkfs.fat", "mcopy", "python3"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                GTEST_SKIP() << tool << " is not installed (scripts/deps.sh)";
        ASSERT_TRUE(dir_.isValid());
        d_ = dir_.path();
        // The wide variant builds the random-bytes volume with larger bad areas; the other tests
        // use the plain one.
        const ProgramResult made = RunProgram(kScript, {wide() ? QStringLiteral("make-wide") : QStringLiteral("make"), d_}, {}, {}, 60000);
        ASSERT_EQ(made.exitCode, 0) << made.err.constData();
        QList<QPair<QString, QString>> env;
        // slow() puts a 10 ms delay on every read. wide() instead logs every read to reads.log for
        // failedReads(). Both branches assign env rather than add to it, so if both were true only
        // the log settings would remain.
        if (slow())
            env = {{QStringLiteral("FAILING_MEDIA_FILTERS"), QStringLiteral("--filter=delay")},
                   {QStringLiteral("FAILING_MEDIA_PARAMS"), QStringLiteral("rdelay=10ms")}};
        if (wide())
            env = {{QStringLiteral("FAILING_MEDIA_OUTER"), QStringLiteral("--filter=log")},
                   {QStringLiteral("FAILING_MEDIA_PARAMS"), QStringLiteral("logfile=") + path("reads.log")}};
        const ProgramResult started = RunProgram(kScript, {QStringLiteral("start"), d_}, env, {}, 30000);
        ASSERT_EQ(started.exitCode, 0) << started.err.constData();
        // Set only once the server has started, so TearDown stops only what was started.
        served_ = true;
        // Each "pos size" line of bad.txt marks a bad area in planted_; lines of any other shape
        // are skipped.
        for (const QByteArray &line : readAll(d_ + QStringLiteral("/bad.txt")).split('\n')) {
            const QList<QByteArray> w = line.split(' ');
            if (w.size() == 2)
                planted_.Mark(w[0].toULongLong(), w[1].toULongLong(), '-');
        }
        // planted_ is then extended with '+' to the full 64 MiB. Any gap still '?' between bad
        // areas also becomes '+', giving the map that a finished run should produce.
        planted_.Mark(planted_.End(), 64 * 1024 * 1024 - planted_.End(), '+');
        for (RescueArea &a : planted_.areas)
            if (a.status == '?')
                a.status = '+';
        fixture_ = readAll(d_ + QStringLiteral("/volume.img"));
        // The 64 MiB size of the fixture matches the extent given to planted_ above.
        ASSERT_EQ(fixture_.size(), 64 * 1024 * 1024);
    }
    void TearDown() override
    {
        // The loop device is backed by the served file, so it is detached before the server is
        // stopped.
        if (!loop_.isEmpty())
            RunProgram(QStringLiteral("losetup"), {QStringLiteral("-d"), loop_}, {}, {}, 20000);
        if (served_)
            RunProgram(kScript, {QStringLiteral("stop"), d_}, {}, {}, 30000);
    }
    virtual bool slow() const { return false; }
    virtual bool wide() const { return false; }
    // The reads the disk has failed so far (wide(): its log).
    int failedReads() const
    {
        // Counts the log lines for reads that returned -1. reads.log exists only in the wide
        // variant, so elsewhere this is 0.
        int n = 0;
        for (const QByteArray &line : readAll(path("reads.log")).split('\n'))
            if (line.contains("...Read ") && line.contains("return=-1"))
                ++n;
        return n;
    }
    QString disk() const { return d_ + QStringLiteral("/mnt/disk"); }
    QString path(const char *name) const { return d_ + QLatin1Char('/') + QLatin1String(name); }
    // Every '+' byte of the map equals the fixture's, every '-' byte of the image is zero.
    void expectImageTrue(const QString &image, const RescueMap &map)
    {
        // Unread areas must still take up space in the image, so its size equals the fixture's.
        const QByteArray got = readAll(image);
        ASSERT_EQ(got.size(), fixture_.size());
        for (const RescueArea &a : map.areas) {
            const QByteArray part = got.mid(qsizetype(a.pos), qsizetype(a.size));
            if (a.status == '+')
                EXPECT_TRUE(part == fixture_.mid(qsizetype(a.pos), qsizetype(a.size))) << a.pos;
            else
                EXPECT_EQ(part, QByteArray(part.size(), '\0')) << a.pos;
        }
    }
    // The areas of a finished map, without its status line.
    static std::vector<RescueArea> areas(const RescueMap &m) { return m.areas; }
    // Compares areas by position, size and status only; the map's status line is left out.
    static bool same(const std::vector<RescueArea> &a, const std::vector<RescueArea> &b)
    {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (a[i].pos != b[i].pos || a[i].size != b[i].size || a[i].status != b[i].status)
                return false;
        return true;
    }

    QTemporaryDir dir_;
    QString d_, loop_;
    bool served_ = false;
    RescueMap planted_;
    QByteArray fixture_;
};

TEST_F(FailingMedia, ImageWithMapCopiesEveryGoodSectorAndMapsExactlyTheBadOnes)
{
    // Exit 1 reports that bad areas remain; the fixture plants 4 of them.
    const ProgramResult r = Norvane({QStringLiteral("image"), QStringLiteral("--map"), path("o.map"), disk(), path("o.img")});
    EXPECT_EQ(r.exitCode, 1) << r.err.constData();
    EXPECT_TRUE(r.err.contains("4 bad areas")) << r.err.constData();
    const RescueMap m = loadMap(path("o.map"));
    EXPECT_TRUE(same(areas(m), areas(planted_))) << FormatRescueMap(m).constData();
    expectImageTrue(path("o.img"), m);

    // A second run with the same map reads nothing and changes nothing.
    const QByteArray image = sha(path("o.img"));
    const QByteArray mapText = readAll(path("o.map"));
    // Nothing is left to try in the map, so this run may change neither the image's digest nor the
    // map's text.
    const ProgramResult again = Norvane({QStringLiteral("image"), QStringLiteral("--map"), path("o.map"), disk(), path("o.img")});
    EXPECT_EQ(again.exitCode, 1) << again.err.constData();
    EXPECT_EQ(sha(path("o.img")), image);
    EXPECT_EQ(readAll(path("o.map")), mapText);

    // Without the map named, the existing image is not replaced.
    const ProgramResult refused = Norvane({QStringLiteral("image"), disk(), path("o.img")});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(refused.err.contains("--on-exists overwrite")) << refused.err.constData();
    EXPECT_EQ(sha(path("o.img")), image);
}

TEST_F(FailingMedia, DdrescueAndTheProgramResumeEachOthersMaps)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ddrescue")).isEmpty())
        GTEST_SKIP() << "ddrescue is not installed (scripts/deps.sh: gddrescue)";
    // ddrescue given the program's image and map finds nothing left.
    ASSERT_EQ(Norvane({QStringLiteral("image"), QStringLiteral("--map"), path("o.map"), disk(), path("o.img")}).exitCode, 1);
    const QByteArray ours = sha(path("o.img"));
    const ProgramResult dd = RunProgram(QStringLiteral("ddrescue"), {QStringLiteral("-d"), disk(), path("o.img"), path("o.map")},
                                        {}, {}, 120000);
    ASSERT_EQ(dd.exitCode, 0) << dd.err.constData();
    EXPECT_TRUE(same(areas(loadMap(path("o.map"))), areas(planted_)));
    EXPECT_EQ(sha(path("o.img")), ours);

    // The program given ddrescue's plain image and map changes no byte.
    const ProgramResult own = RunProgram(QStringLiteral("ddrescue"), {QStringLiteral("-d"), disk(), path("d.img"), path("d.map")},
                                         {}, {}, 120000);
    ASSERT_EQ(own.exitCode, 0) << own.err.constData();
    const QByteArray theirs = sha(path("d.img"));
    // The program resumes from ddrescue's finished map and image, and must change neither.
    const ProgramResult r = Norvane({QStringLiteral("image"), QStringLiteral("--map"), path("d.map"), disk(), path("d.img")});
    EXPECT_EQ(r.exitCode, 1) << r.err.constData();
    EXPECT_EQ(sha(path("d.img")), theirs);
    EXPECT_TRUE(same(areas(loadMap(path("d.map"))), areas(planted_)));
}

TEST_F(FailingMedia, StoppedAtThreePointsAndResumedGivesTheImageOfOneRun)
{
    // This one uninterrupted run gives the reference image and map for the stopped-and-resumed
    // runs below.
    ASSERT_EQ(Norvane({QStringLiteral("image"), QStringLiteral("--map"), path("one.map"), disk(), path("one.img")}).exitCode, 1);
    QString error;
    // The in-process copy reads its source from UseSourceVolume and its target from the global
    // ImageTarget. The target is reset first so no earlier state carries over.
    ASSERT_TRUE(UseSourceVolume(disk(), QString(), &error)) << qPrintable(error);
    ImageTarget = ImageTargetState();
    ImageTarget.ImageTargetPath = path("part.img");
    ImageTarget.SingleFile = 1;
    ImageTarget.MapPath = path("part.map");
    // Stops after the 3rd read (copying), the 70th (copying, past a bad area) and the 200th
    // (trimming), then a run to the end.
    int runs = 0;
    for (const int stopAt : {3, 70, 200, -1}) {
        const RescueMap before = QFile::exists(ImageTarget.MapPath) ? loadMap(ImageTarget.MapPath) : RescueMap();
        int reads = 0;
        int rereads = 0;
        DiskImageHooks hooks;
        // Counts each read, and each 512-byte sector in it that the map from before this run
        // already had as '+'. Any such sector means a resumed run read copied data again.
        hooks.readDone = [&](uint64_t pos, uint64_t size, bool) {
            ++reads;
            for (uint64_t p = pos; p < pos + size; p += 512)
                if (before.StatusAt(p) == '+')
                    ++rereads;
        };
        // Stops once stopAt reads are done. The final -1 never stops, so the last run goes to the
        // end.
        hooks.stopRequested = [&] { return stopAt > 0 && reads >= stopAt; };
        const DiskImageResult r = CopyDiskImage(hooks);
        ++runs;
        EXPECT_EQ(r.end, stopAt > 0 ? DiskImageEnd::Stopped : DiskImageEnd::Completed) << stopAt;
        EXPECT_EQ(rereads, 0) << "sectors copied before were read again, run " << runs;
        // Only the first run starts without part.map, so every later run must report that it
        // resumed.
        EXPECT_EQ(r.resumed, runs > 1);
    }
    // The four runs together must give the same bytes and the same map text as the single run.
    EXPECT_EQ(sha(path("part.img")), sha(path("one.img")));
    EXPECT_EQ(readAll(path("part.map")), readAll(path("one.map")));
}

// Random bytes with four bad areas of 2 to 4 MiB, the disk's reads logged.
class WideFailingMedia : public FailingMedia {
protected:
    bool wide() const override { return true; }
};

TEST_F(WideFailingMedia, NoMoreReadsIntoBadAreasThanDdrescueAndTheGoodDataFirst)
{
    if (QStandardPaths::findExecutable(QStringLiteral("ddrescue")).isEmpty())
        GTEST_SKIP() << "ddrescue is not installed (scripts/deps.sh: gddrescue)";
    QString error;
    ASSERT_TRUE(UseSourceVolume(disk(), QString(), &error)) << qPrintable(error);
    ImageTarget = ImageTargetState();
    ImageTarget.ImageTargetPath = path("o.img");
    ImageTarget.SingleFile = 1;
    ImageTarget.MapPath = path("o.map");
    // The bytes copied when the trimming starts: all the good ones but those beside a bad area's
    // edges (at most a piece of 64 KiB each side).
    uint64_t copiedBeforeTrim = 0;
    DiskImageHooks hooks;
    // rescuedBytes is stored at every report made while the pass is '?'. It ends up as the last
    // amount seen before the pass changed.
    hooks.rescueProgress = [&](const RescueProgress &p) {
        if (p.pass == '?')
            copiedBeforeTrim = p.rescuedBytes;
    };
    // The log builds up over the whole fixture, so each tool's failed reads are taken as
    // differences in the count.
    const int before = failedReads();
    EXPECT_EQ(CopyDiskImage(hooks).end, DiskImageEnd::Completed);
    const int ours = failedReads() - before;
    const RescueMap m = loadMap(path("o.map"));
    EXPECT_TRUE(same(areas(m), areas(planted_))) << FormatRescueMap(m).constData();
    expectImageTrue(path("o.img"), m);
    // Four bad areas with at most 64 KiB left on each side: the slack is 4 * 2 * 65536 = 524288
    // bytes.
    EXPECT_GE(copiedBeforeTrim, planted_.Bytes('+') - 4 * 2 * 65536);

    const ProgramResult dd = RunProgram(QStringLiteral("ddrescue"), {QStringLiteral("-d"), disk(), path("d.img"), path("d.map")},
                                        {}, {}, 120000);
    ASSERT_EQ(dd.exitCode, 0) << dd.err.constData();
    const int theirs = failedReads() - before - ours;
    EXPECT_TRUE(same(areas(loadMap(path("d.map"))), areas(planted_)));
    EXPECT_GT(ours, 0);
    std::printf("reads into bad areas: ours %d, ddrescue -d %d\n", ours, theirs);
    // Both counts vary a little from run to run through the FUSE path, most on a loaded machine:
    // ours must stay within 2% of ddrescue's.
    EXPECT_LE(ours, theirs + theirs / 50) << "reads into bad areas: ours " << ours << ", ddrescue's " << theirs;
}

// Behind the delay filter: every read takes 10 ms.
class SlowFailingMedia : public FailingMedia {
protected:
    bool slow() const override { return true; }
};

TEST_F(SlowFailingMedia, CtrlCKeepsTheMapAndTheNextRunGoesOnFromIt)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "this clang's thread sanitizer aborts in the child QProcess::start makes beside a running process";
#endif
    // Run as a child process, so SIGINT reaches it the way Ctrl-C would.
    QProcess run;
    run.start(QStringLiteral(NV_BUILD_DIR "/bin/norvane"),
              {QStringLiteral("image"), QStringLiteral("--map"), path("c.map"), disk(), path("c.img")});
    ASSERT_TRUE(run.waitForStarted(20000));
    // The map is written before the first read.
    for (int i = 0; i < 400 && !QFile::exists(path("c.map")); ++i)
        run.waitForFinished(50);
    // The poll above waits at most 400 * 50 ms = 20 s for the map to appear.
    ASSERT_TRUE(QFile::exists(path("c.map")));
    // Another 300 ms lets some sectors be copied. With 10 ms reads the copy must still be running.
    run.waitForFinished(300);
    ASSERT_EQ(run.state(), QProcess::Running) << "the copy ended before Ctrl-C";
    ::kill(pid_t(run.processId()), SIGINT);
    ASSERT_TRUE(run.waitForFinished(30000));
    // 130 is the usual 128 + SIGINT (2).
    EXPECT_EQ(run.exitCode(), 130) << run.readAllStandardError().constData();
    const RescueMap stopped = loadMap(path("c.map"));
    // The map saved on Ctrl-C holds some of the good bytes but not all of them.
    EXPECT_GT(stopped.Bytes('+'), 0u);
    EXPECT_LT(stopped.Bytes('+'), planted_.Bytes('+'));
    // The resumed run finishes with exit 1 for the bad areas and must reach exactly the planted
    // map.
    const ProgramResult r = Norvane({QStringLiteral("image"), QStringLiteral("--map"), path("c.map"), disk(), path("c.img")});
    EXPECT_EQ(r.exitCode, 1) << r.err.constData();
    const RescueMap m = loadMap(path("c.map"));
    EXPECT_TRUE(same(areas(m), areas(planted_))) << FormatRescueMap(m).constData();
    expectImageTrue(path("c.img"), m);
}

TEST_F(FailingMedia, LoopDeviceReadDirectlyMapsTheTrueAreas)
{
    // A read-only loop device with direct I/O over the served file. losetup needs privileges, so
    // the test skips when it fails.
    const ProgramResult lo = RunProgram(QStringLiteral("losetup"),
                                        {QStringLiteral("-r"), QStringLiteral("--direct-io=on"), QStringLiteral("-f"),
                                         QStringLiteral("--show"), disk()},
                                        {}, {}, 20000);
    if (lo.exitCode != 0)
        GTEST_SKIP() << "no loop device: " << lo.err.constData();
    // Kept in loop_ so TearDown detaches it.
    loop_ = QString::fromLocal8Bit(lo.out.trimmed());
    const ProgramResult r = Norvane({QStringLiteral("image"), QStringLiteral("--map"), path("l.map"), loop_, path("l.img")});
    EXPECT_EQ(r.exitCode, 1) << r.err.constData();
    const RescueMap m = loadMap(path("l.map"));
    EXPECT_TRUE(same(areas(m), areas(planted_))) << FormatRescueMap(m).constData();
    expectImageTrue(path("l.img"), m);
}

// The failing fixture as a rescued image: the volume with stale bytes (0xAA) in its bad areas,
// a map marking them '-', and the files' own bytes beside it.
struct MappedImage {
    QString dir, image, map;
    RescueMap areas;
};

// Builds the fixture without serving it. Returns false when a tool is missing or a file cannot be
// written; a failing "make" is only recorded as an expectation.
bool MakeMappedImage(const QString &d, MappedImage *out)
{
    for (const char *tool : {"mkfs.fat", "mcopy", "python3"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            std::fprintf(stderr, "%s is not installed (scripts/deps.sh)\n", tool);
            return false;
        }
    const ProgramResult made = RunProgram(kScript, {QStringLiteral("make"), d}, {}, {}, 60000);
    EXPECT_EQ(made.exitCode, 0) << made.err.constData();
    QByteArray image = readAll(d + QStringLiteral("/volume.img"));
    // The whole image starts as '+'. Each bad.txt area becomes '-' in the map and 0xAA in the
    // image, so stale bytes stand where reads would have failed.
    RescueMap map = RescueMap::Fresh(uint64_t(image.size()), '+');
    for (const QByteArray &line : readAll(d + QStringLiteral("/bad.txt")).split('\n')) {
        const QList<QByteArray> w = line.split(' ');
        if (w.size() != 2)
            continue;
        const qsizetype pos = qsizetype(w[0].toLongLong()), size = qsizetype(w[1].toLongLong());
        map.Mark(uint64_t(pos), uint64_t(size), '-');
        image.replace(pos, size, QByteArray(size, char(0xAA)));
    }
    out->dir = d;
    out->image = d + QStringLiteral("/rescued.img");
    out->map = d + QStringLiteral("/areas.map");
    out->areas = map;
    QFile f(out->image);
    if (!f.open(QIODevice::WriteOnly) || f.write(image) != image.size())
        return false;
    f.close();
    return SaveRescueMapFile(out->map, map);
}

// The bytes of each fixture file that lie in a bad area.
std::map<QString, qint64> BadBytesOfFiles(const MappedImage &m)
{
    // Each file is found in the volume by its first 4096 bytes. Its bad bytes are the overlaps of
    // [at, at + size) with every '-' area, clamped at 0. Example: an area at 100 of 50 bytes and a
    // file at 120 of 1000 bytes give min(150, 1120) - max(100, 120) = 30.
    const QByteArray volume = readAll(m.dir + QStringLiteral("/volume.img"));
    std::map<QString, qint64> bad;
    for (const char *name : {"big.bin", "mid.bin", "small.bin", "clean1.bin", "clean2.bin"}) {
        const QByteArray original = readAll(m.dir + QLatin1Char('/') + QLatin1String(name));
        const qsizetype at = volume.indexOf(original.left(4096));
        qint64 n = 0;
        for (const RescueArea &a : m.areas.AreasOf('-'))
            n += std::max<qint64>(0, std::min<qint64>(qint64(a.pos + a.size), at + original.size()) -
                                         std::max<qint64>(qint64(a.pos), at));
        bad[QString::fromLatin1(name)] = n;
    }
    return bad;
}

// An image whose map marks areas bad (their bytes stale, not zeros): recover --map saves the
// files that touch no bad area byte-exact and the others with zeros there, counted, exit 1.
TEST(ImageWithMap, RecoverSavesNoByteOfABadArea)
{
    QTemporaryDir dir;
    const QString d = dir.path();
    MappedImage mapped;
    if (!MakeMappedImage(d, &mapped))
        GTEST_SKIP() << "the fixture's tools are missing";
    const RescueMap &map = mapped.areas;
    const QString img = mapped.image;
    const QString out = d + QStringLiteral("/out");
    // Recover reads the stale image with the map naming its bad areas.
    const ProgramResult r = Norvane({QStringLiteral("recover"), QStringLiteral("--map"), mapped.map, img, out});
    EXPECT_EQ(r.exitCode, 1) << r.err.constData();
    EXPECT_TRUE(r.err.contains("3 files had sectors that could not be read")) << r.err.constData();
    const QByteArray volume = readAll(d + QStringLiteral("/volume.img"));
    for (const char *name : {"big.bin", "mid.bin", "small.bin", "clean1.bin", "clean2.bin"}) {
        SCOPED_TRACE(name);
        const QByteArray original = readAll(d + QLatin1Char('/') + QLatin1String(name));
        QByteArray expected = original;
        // The file's bytes where the map says bad read as zeros, never as the stale bytes.
        const qsizetype at = volume.indexOf(original.left(4096));
        ASSERT_GE(at, 0);
        // lo and hi are the area's bounds relative to the file's start, clamped to the file. Only
        // the overlap is zeroed in the expected bytes.
        for (const RescueArea &a : map.AreasOf('-')) {
            const qint64 lo = std::max<qint64>(qint64(a.pos) - at, 0);
            const qint64 hi = std::min<qint64>(qint64(a.pos + a.size) - at, expected.size());
            if (lo < hi)
                expected.replace(qsizetype(lo), qsizetype(hi - lo), QByteArray(qsizetype(hi - lo), '\0'));
        }
        // The saved name is tried in upper case first, then as given.
        const QByteArray saved = readAll(out + QStringLiteral("/") + QString::fromLatin1(name).toUpper());
        const QByteArray savedLower = saved.isEmpty() ? readAll(out + QLatin1Char('/') + QLatin1String(name)) : saved;
        EXPECT_TRUE(savedLower == expected);
        // No run of 512 stale 0xAA bytes may reach a saved file.
        EXPECT_FALSE(savedLower.contains(QByteArray(512, char(0xAA))));
    }
}

// The summary names each file a bad area touched: the end message lists their paths after its
// count, the JSON lines mark them "damaged" with the bytes that could not be read.
TEST(ImageWithMap, RecoverNamesEachDamagedFile)
{
    QTemporaryDir dir;
    MappedImage mapped;
    if (!MakeMappedImage(dir.path(), &mapped))
        GTEST_SKIP() << "the fixture's tools are missing";
    const std::map<QString, qint64> bad = BadBytesOfFiles(mapped);
    const QString out = dir.path() + QStringLiteral("/out");
    const ProgramResult text = Norvane({QStringLiteral("recover"), QStringLiteral("--map"), mapped.map, mapped.image, out});
    EXPECT_EQ(text.exitCode, 1) << text.err.constData();
    const QString err = QString::fromUtf8(text.err);
    // Each damaged file's path must appear on a line of its own after the count line. The match
    // ignores case because names may be saved in upper case.
    const qsizetype count = err.indexOf(QStringLiteral("3 files had sectors that could not be read."));
    ASSERT_GE(count, 0) << text.err.constData();
    for (const auto &[name, n] : bad) {
        const QString line = QStringLiteral("\n") + out + QLatin1Char('/') + name + QLatin1Char('\n');
        const qsizetype at = err.indexOf(line, 0, Qt::CaseInsensitive);
        // A path is listed exactly when its file has bad bytes.
        EXPECT_EQ(at >= 0, n > 0) << qPrintable(name) << "\n" << text.err.constData();
        if (at >= 0) {
            EXPECT_GT(at, count);
        }
    }
    // A second run into a fresh folder, with JSON lines on stdout.
    const ProgramResult json = Norvane({QStringLiteral("recover"), QStringLiteral("--json"), QStringLiteral("--on-exists"),
                                        QStringLiteral("overwrite"), QStringLiteral("--map"), mapped.map, mapped.image,
                                        dir.path() + QStringLiteral("/out2")});
    EXPECT_EQ(json.exitCode, 1) << json.err.constData();
    int files = 0;
    for (const QByteArray &line : json.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("type")).toString() != QLatin1String("file"))
            continue;
        // The file name is the last component of the source path.
        const QString name = o.value(QStringLiteral("source")).toString().section(QLatin1Char('/'), -1);
        ASSERT_TRUE(bad.count(name)) << line.constData();
        ++files;
        EXPECT_EQ(o.value(QStringLiteral("status")).toString(), bad.at(name) ? QStringLiteral("damaged") : QStringLiteral("saved"))
            << line.constData();
        EXPECT_EQ(o.value(QStringLiteral("unreadable_bytes")).toInteger(), bad.at(name)) << line.constData();
    }
    // All five fixture files must be reported, damaged or not.
    EXPECT_EQ(files, 5) << json.out.constData();
}

// list --map marks each file with its bytes in areas the map marks not copied: a JSON key and,
// in the text form, a column with "!" for a file that has any.
TEST(ImageWithMap, ListMarksEachFileWithItsUnreadableBytes)
{
    QTemporaryDir dir;
    MappedImage mapped;
    if (!MakeMappedImage(dir.path(), &mapped))
        GTEST_SKIP() << "the fixture's tools are missing";
    const std::map<QString, qint64> bad = BadBytesOfFiles(mapped);
    const ProgramResult json = Norvane({QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("--map"), mapped.map, mapped.image});
    EXPECT_EQ(json.exitCode, 0) << json.err.constData();
    int files = 0;
    for (const QByteArray &line : json.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("type")).toString() != QLatin1String("file"))
            continue;
        const QString name = o.value(QStringLiteral("name")).toString();
        ASSERT_TRUE(bad.count(name)) << line.constData();
        ++files;
        // A default of -1 makes a missing key fail, rather than read as 0.
        EXPECT_EQ(o.value(QStringLiteral("unreadable_bytes")).toInteger(-1), bad.at(name)) << line.constData();
    }
    EXPECT_EQ(files, 5) << json.out.constData();
    const ProgramResult text = Norvane({QStringLiteral("list"), QStringLiteral("--map"), mapped.map, mapped.image});
    EXPECT_EQ(text.exitCode, 0) << text.err.constData();
    for (const auto &[name, n] : bad) {
        // A row starting "f ", then two spaces, '!' or a space, one space, a 12-character
        // right-aligned count, two spaces, and the name at the end of the line.
        const QRegularExpression row(QStringLiteral("^f .*  ([! ]) ([ \\d]{12})  %1$").arg(QRegularExpression::escape(name)),
                                     QRegularExpression::MultilineOption);
        const QRegularExpressionMatch m = row.match(QString::fromUtf8(text.out));
        ASSERT_TRUE(m.hasMatch()) << qPrintable(name) << "\n" << text.out.constData();
        EXPECT_EQ(m.captured(1), n ? QStringLiteral("!") : QStringLiteral(" ")) << qPrintable(name);
        EXPECT_EQ(m.captured(2).trimmed().toLongLong(), n) << qPrintable(name);
    }
    // Without a map the lines stay as they were: no column, no key.
    const ProgramResult plain = Norvane({QStringLiteral("list"), QStringLiteral("--json"), mapped.dir + QStringLiteral("/volume.img")});
    // Without a map the JSON carries no unreadable_bytes key.
    EXPECT_FALSE(plain.out.contains("unreadable_bytes")) << plain.out.constData();
}

// list --map --damaged: only the files a bad area touched, in both forms; without a map it says
// that it needs one.
TEST(ImageWithMap, ListDamagedShowsOnlyTheFilesOnBadAreas)
{
    QTemporaryDir dir;
    MappedImage mapped;
    if (!MakeMappedImage(dir.path(), &mapped))
        GTEST_SKIP() << "the fixture's tools are missing";
    const std::map<QString, qint64> bad = BadBytesOfFiles(mapped);
    QStringList touched;
    for (const auto &[name, n] : bad)
        if (n)
            touched << name;
    // Three of the five fixture files touch a bad area.
    ASSERT_EQ(touched.size(), 3);
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        QStringList args{QStringLiteral("list"), QStringLiteral("--damaged"), QStringLiteral("--map"), mapped.map, mapped.image};
        if (json)
            args << QStringLiteral("--json");
        const ProgramResult r = Norvane(args);
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        QStringList listed;
        for (const QByteArray &line : r.out.split('\n')) {
            if (line.isEmpty())
                continue;
            if (json) {
                const QJsonObject o = QJsonDocument::fromJson(line).object();
                listed << o.value(QStringLiteral("name")).toString();
                EXPECT_EQ(o.value(QStringLiteral("unreadable_bytes")).toInteger(), bad.at(listed.last()));
            } else {
                // In the text form the name is the last space-separated word of the line.
                listed << QString::fromUtf8(line).section(QLatin1Char(' '), -1);
                EXPECT_TRUE(line.startsWith("f ")) << line.constData();
            }
        }
        listed.sort();
        touched.sort();
        EXPECT_EQ(listed, touched) << r.out.constData();
    }
    // --damaged without a map exits 2, names the option, and writes nothing to stdout.
    const ProgramResult none = Norvane({QStringLiteral("list"), QStringLiteral("--damaged"), mapped.dir + QStringLiteral("/volume.img")});
    EXPECT_EQ(none.exitCode, 2) << none.err.constData();
    EXPECT_TRUE(none.err.contains("--damaged")) << none.err.constData();
    EXPECT_TRUE(none.out.isEmpty()) << none.out.constData();
}

// A file beside the image named as its map that is not one is said, with its name and why, and
// the image is read without it.
TEST(ImageWithMap, AMapBesideTheImageThatDoesNotParseIsSaid)
{
    QTemporaryDir dir;
    MappedImage mapped;
    if (!MakeMappedImage(dir.path(), &mapped))
        GTEST_SKIP() << "the fixture's tools are missing";
    // A file named as the image plus ".map" is picked up without --map. Here its status line
    // parses but its second line does not.
    const QString beside = mapped.image + QStringLiteral(".map");
    {
        QFile f(beside);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("0x0 ? 1\nthis is no map\n");
    }
    const ProgramResult r = Norvane({QStringLiteral("list"), mapped.image});
    EXPECT_EQ(r.exitCode, 0) << r.err.constData();
    EXPECT_TRUE(r.err.contains(QFile::encodeName(beside) + ":")) << r.err.constData();
    EXPECT_TRUE(r.err.contains("not a map file")) << r.err.constData();
    // The bad map is named exactly once, and the listing still goes on without it.
    EXPECT_EQ(r.err.count(QFile::encodeName(beside)), 1) << r.err.constData();
    EXPECT_TRUE(r.out.contains("big.bin")) << r.out.constData();
}

// An image of a range (--from) with its map: the map's positions stay the source's, it says where
// the image starts, and the image read with it finds the bad areas where they are.
TEST(ImageWithMap, ARangeImageIsReadWithItsMapUnshifted)
{
    QTemporaryDir dir;
    MappedImage mapped;
    if (!MakeMappedImage(dir.path(), &mapped))
        GTEST_SKIP() << "the fixture's tools are missing";
    const std::map<QString, qint64> bad = BadBytesOfFiles(mapped);
    // A disk holding the volume from 1 MiB on, as a partition would.
    constexpr qint64 kStart = 1 << 20;
    const QString disk = dir.path() + QStringLiteral("/disk.img");
    {
        QFile f(disk);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(kStart, '\0'));
        f.write(readAll(mapped.dir + QStringLiteral("/volume.img")));
    }
    const QString image = dir.path() + QStringLiteral("/range.img"), map = dir.path() + QStringLiteral("/range.map");
    // --from is given in 512-byte sectors: 1048576 / 512 = 2048.
    const ProgramResult r = Norvane({QStringLiteral("image"), QStringLiteral("--from"), QString::number(kStart / 512),
                                     QStringLiteral("--map"), map, disk, image});
    ASSERT_EQ(r.exitCode, 0) << r.err.constData();
    RescueMap m = loadMap(map);
    // The map keeps the source's positions and records that the image starts at 1 MiB.
    EXPECT_EQ(m.imageStart, std::optional<uint64_t>(kStart));
    // The areas a failing disk would have left bad, in the disk's bytes.
    for (const RescueArea &a : mapped.areas.AreasOf('-'))
        m.Mark(a.pos + uint64_t(kStart), a.size, '-');
    // The bad areas are marked at disk positions, volume offset + 1 MiB. list must subtract the
    // image start to find them, so its counts equal those of the volume.
    ASSERT_TRUE(SaveRescueMapFile(map, m));
    const ProgramResult list = Norvane({QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("--map"), map, image});
    EXPECT_EQ(list.exitCode, 0) << list.err.constData();
    int files = 0;
    for (const QByteArray &line : list.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("type")).toString() != QLatin1String("file"))
            continue;
        ++files;
        const QString name = o.value(QStringLiteral("name")).toString();
        ASSERT_TRUE(bad.count(name)) << line.constData();
        EXPECT_EQ(o.value(QStringLiteral("unreadable_bytes")).toInteger(-1), bad.at(name)) << line.constData();
    }
    EXPECT_EQ(files, 5) << list.out.constData() << list.err.constData();
}

// The end message names the first files with unreadable sectors and counts the rest.
TEST(DamagedFilesNamed, TheEndMessageNamesTheFirstAndCountsTheRest)
{
    struct Case {
        uint32_t files;
        int named;
        const char *tail;
    };
    // The cases are one file, exactly kDamagedFilesNamed files, and five more than that. The tail
    // "/out/f19" holds only when that constant is 20.
    for (const Case &c : {Case{1, 1, "/out/f0"}, Case{kDamagedFilesNamed, kDamagedFilesNamed, "/out/f19"},
                          Case{kDamagedFilesNamed + 5, kDamagedFilesNamed, "and 5 more."}}) {
        // SavingRun is shared state, so it is cleared before each case and again after the loop,
        // leaving nothing for later tests.
        SavingRun.Clear();
        for (uint32_t i = 0; i < c.files; ++i) {
            // The unreadable-file counter and the noted names are fed separately. The count line
            // follows the counter, while the named lines follow NoteDamaged.
            SavingRun.unreadableFiles.fetch_add(1);
            SavingRun.NoteDamaged(QStringLiteral("/out/f%1").arg(i));
        }
        const QString message = SavingEndMessage();
        SCOPED_TRACE(qPrintable(message));
        EXPECT_EQ(message.count(QStringLiteral("\n/out/f")), c.named);
        EXPECT_TRUE(message.endsWith(QLatin1String(c.tail)));
        // One file takes the singular wording. Several files take the plural, followed by the
        // first name on its own line.
        EXPECT_TRUE(message.contains(c.files == 1 ? QStringLiteral("\n1 file had sectors that could not be read.\n/out/f0")
                                                  : QStringLiteral("\n%1 files had sectors that could not be read.\n/out/f0\n").arg(c.files)));
    }
    SavingRun.Clear();
}

} // namespace
