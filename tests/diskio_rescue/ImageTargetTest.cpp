// Where norvane image writes: a file path as that one file, a folder as the set, a missing
// folder made, an existing image kept, a target too small refused before the first block.
#include "TestPaths.h"
#include "diskio/RescueMap.h"
#include "support/TestSupport.h"

#include <QRandomGenerator>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

namespace {

// The FAT12 fixture image that the first three tests copy. Each of those tests skips when the
// image is absent.
const QString kSource = QStringLiteral(NV_FIXTURE_DIR "/fat12.img");

// Runs the built program with TZ fixed to UTC, so its output does not vary with the machine's time
// zone.
ProgramResult Norvane(const QStringList &args)
{
    return RunProgram(QStringLiteral(NV_BUILD_DIR "/bin/norvane"), args, {{QStringLiteral("TZ"), QStringLiteral("UTC")}});
}

// Returns an empty array when the file cannot be opened. A missing output then compares unequal to
// the source instead of failing inside the helper.
QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(ImageTarget, AFilePathIsThatOneFileAFolderTheSet)
{
    if (!QFile::exists(kSource))
        GTEST_SKIP() << "fixture missing: " << qPrintable(kSource);
    QTemporaryDir dir;
    const QByteArray source = bytesOf(kSource);
    struct Case {
        QString target;     // relative to dir
        QString written;    // the image file
        QString map;        // its map
    };
    // The first two targets are file paths: the image is written as that one file and its map sits
    // beside it with ".map" appended, and "new/sub" does not exist yet, so it must be created. A
    // target ending in '/' is a folder: the image is written into it as DiskImage0.dmg, with
    // DiskImage.map as the map.
    const Case cases[] = {
        {QStringLiteral("x.dmg"), QStringLiteral("x.dmg"), QStringLiteral("x.dmg.map")},
        {QStringLiteral("new/sub/raw.img"), QStringLiteral("new/sub/raw.img"), QStringLiteral("new/sub/raw.img.map")},
        {QStringLiteral("made/"), QStringLiteral("made/DiskImage0.dmg"), QStringLiteral("made/DiskImage.map")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.target));
        const ProgramResult r = Norvane({QStringLiteral("image"), kSource, dir.filePath(c.target)});
        EXPECT_EQ(r.exitCode, 0) << r.err.constData();
        EXPECT_EQ(bytesOf(dir.filePath(c.written)), source);
        EXPECT_TRUE(QFile::exists(dir.filePath(c.map)));
    }
    // x.dmg was taken as a single file, so no numbered set member named after it may appear.
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("x0.dmg"))));

    // An existing image is replaced only when asked.
    QFile other(dir.filePath(QStringLiteral("keep.img")));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("the user's own file");
    other.close();
    // keep.img exists, so without --on-exists the run exits 2 and names that option, and the
    // user's bytes stay as they were.
    const ProgramResult refused = Norvane({QStringLiteral("image"), kSource, other.fileName()});
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(refused.err.contains("--on-exists overwrite")) << refused.err.constData();
    EXPECT_EQ(bytesOf(other.fileName()), QByteArray("the user's own file"));
    // The "made" folder already holds the set written by the third case, so a second run into it
    // is refused the same way.
    const ProgramResult set = Norvane({QStringLiteral("image"), kSource, dir.filePath(QStringLiteral("made"))});
    EXPECT_EQ(set.exitCode, 2) << set.err.constData();
    // The option comes before the source and target. With it, the existing file is replaced by the
    // source's bytes.
    const ProgramResult replaced = Norvane({QStringLiteral("image"), QStringLiteral("--on-exists"), QStringLiteral("overwrite"),
                                            kSource, other.fileName()});
    EXPECT_EQ(replaced.exitCode, 0) << replaced.err.constData();
    EXPECT_EQ(bytesOf(other.fileName()), source);
}

TEST(ImageTarget, SparseLeavesHolesForZeroBlocks)
{
    if (!QFile::exists(kSource))
        GTEST_SKIP() << "fixture missing: " << qPrintable(kSource);
    QTemporaryDir dir;
    const QString plain = dir.filePath(QStringLiteral("plain.img")), sparse = dir.filePath(QStringLiteral("sparse.img"));
    ASSERT_EQ(Norvane({QStringLiteral("image"), kSource, plain}).exitCode, 0);
    // The sparse copy must read back byte for byte as the source; only its allocation may differ.
    ASSERT_EQ(Norvane({QStringLiteral("image"), QStringLiteral("--sparse"), kSource, sparse}).exitCode, 0);
    EXPECT_EQ(bytesOf(sparse), bytesOf(kSource));
    // Both stat structs are zero-initialised before ::stat fills them.
    struct stat a {}, b {};
    ASSERT_EQ(::stat(QFile::encodeName(plain).constData(), &a), 0);
    ASSERT_EQ(::stat(QFile::encodeName(sparse).constData(), &b), 0);
    // The fixture's free clusters are zeros: fewer blocks held.
    EXPECT_LT(b.st_blocks, a.st_blocks);
    // st_blocks counts 512-byte units, so this checks that the plain image is fully allocated and
    // holds at least as many bytes as its size.
    EXPECT_GE(uint64_t(a.st_blocks) * 512, uint64_t(a.st_size));
}

TEST(ImageTarget, ATargetThatCannotHoldTheImageIsRefusedBeforeTheFirstBlock)
{
    if (!QFile::exists(kSource))
        GTEST_SKIP() << "fixture missing: " << qPrintable(kSource);
    QTemporaryDir dir;
    const QString small = dir.filePath(QStringLiteral("small"));
    ASSERT_TRUE(QDir().mkpath(small));
    // Mounting needs privileges, so the test skips where it cannot. The refusal expected below
    // only holds if the fixture needs more than the 256 KiB tmpfs offers.
    if (::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    const ProgramResult r = Norvane({QStringLiteral("image"), kSource, small + QStringLiteral("/x.img")});
    // Checked before the sparse run, which may leave s.img behind. An empty folder, hidden files
    // included, shows that the refused run created nothing.
    const bool empty = QDir(small).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty();
    // Sparse, it is tried: the volume's free clusters are holes.
    const ProgramResult sparse = Norvane({QStringLiteral("image"), QStringLiteral("--sparse"), kSource,
                                          small + QStringLiteral("/s.img")});
    ::umount2(QFile::encodeName(small).constData(), MNT_DETACH);
    EXPECT_EQ(r.exitCode, 1) << r.err.constData();
    EXPECT_TRUE(r.err.contains("free; the image needs")) << r.err.constData();
    EXPECT_TRUE(empty);
    // The sparse run is only required not to be refused up front for its size; whether it
    // completes is not checked.
    EXPECT_FALSE(sparse.err.contains("free; the image needs")) << sparse.err.constData();
}

// The writes go on while the next requests are read: a target that fills mid-way ends the run,
// and the map calls copied only what the image holds.
TEST(ImageTarget, ATargetThatFillsLeavesAMapOfWhatTheImageHolds)
{
    QTemporaryDir dir;
    const QString small = dir.filePath(QStringLiteral("small"));
    ASSERT_TRUE(QDir().mkpath(small));
    // 24 MiB of random bytes contains no zero blocks, so --sparse leaves no holes and the writes
    // must fill the 5 MiB tmpfs part-way.
    QByteArray source(24 << 20, Qt::Uninitialized);
    // The fixed seed gives the same bytes on every run. fillRange takes a count of quint32 words,
    // hence size / 4.
    QRandomGenerator(41).fillRange(reinterpret_cast<quint32 *>(source.data()), source.size() / 4);
    const QString sourcePath = dir.filePath(QStringLiteral("source.img"));
    {
        QFile f(sourcePath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(source), source.size());
    }
    if (::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=5m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs: " << std::strerror(errno);
    // The map is kept outside the tmpfs, so it can still be written after the target fills and
    // read after the unmount.
    const QString image = small + QStringLiteral("/x.img"), map = dir.filePath(QStringLiteral("x.map"));
    // Sparse, the image is not refused for its size: its writes fill the target.
    const ProgramResult r = Norvane({QStringLiteral("image"), QStringLiteral("--sparse"), QStringLiteral("--map"), map,
                                     sourcePath, image});
    // Read before the lazy unmount, after which the image is no longer reachable at this path.
    const QByteArray held = bytesOf(image);
    ::umount2(QFile::encodeName(small).constData(), MNT_DETACH);
    EXPECT_EQ(r.exitCode, 1) << r.err.constData();
    EXPECT_TRUE(r.err.contains("full")) << r.err.constData();
    RescueMap m;
    QString error;
    // LoadRescueMapFile returns 1 on success in all these tests; a failed read yields -1.
    ASSERT_EQ(LoadRescueMapFile(map, &m, &error), 1) << qPrintable(error);
    // Some bytes, but not all of them, were copied before the target filled.
    EXPECT_GT(m.Bytes('+'), 0u);
    EXPECT_LT(m.Bytes('+'), uint64_t(source.size()));
    // Every area the map calls copied ('+') must match the source at the same offsets, so the map
    // never claims bytes the image lacks.
    for (const RescueArea &a : m.AreasOf('+'))
        EXPECT_TRUE(held.mid(qsizetype(a.pos), qsizetype(a.size)) == source.mid(qsizetype(a.pos), qsizetype(a.size)))
            << a.pos << " " << a.size;
}

} // namespace
