// A picture in two pieces on a raw range, the way a user meets it: the range's "Files by
// content" lists it once, whole and named as a whole file, and recover saves its exact bytes
// from both pieces, with the PNG between them saved as a file of its own.
#include "CliRun.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QStandardPaths>

namespace {

class CliCarvedPiecesTest : public StateTest {};

// Cluster size every piece is aligned to. File names are derived from byte offsets in 512-byte
// sectors, so the JPEG at byte 4096 is named f8.
constexpr qsizetype kCluster = 4096;

// Runs convert with the output path appended to args, so convert writes the picture there, then
// reads the file back. A failed run is reported but does not stop the test; the bytes read back
// are returned either way.
QByteArray Made(const QString &path, const QStringList &args)
{
    const ProgramResult r = RunProgram(QStringLiteral("convert"), args + QStringList{path});
    EXPECT_TRUE(r.Ok()) << r.err.constData();
    return ReadFileBytes(path);
}

// Pads to the next multiple of kCluster so the next piece starts on a cluster boundary. Example:
// 4096 + 5000 = 9096 bytes; 9096 % 4096 = 904, and (4096 - 904) % 4096 = 3192 zeros bring it to
// 12288. The outer % gives an already aligned image 0 zeros rather than a whole cluster.
void AddClusters(QByteArray &image, const QByteArray &data)
{
    image += data;
    image.append((kCluster - image.size() % kCluster) % kCluster, '\0');
}

TEST_F(CliCarvedPiecesTest, APictureInTwoPiecesIsListedOnceAndSavedExact)
{
    // The pictures are made by convert, so the test cannot run without it.
    if (QStandardPaths::findExecutable(QStringLiteral("convert")).isEmpty())
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    // Fixed seeds keep the plasma pictures, and so the sizes and offsets below, the same on every
    // run.
    const QByteArray jpeg = Made(TempPath(QStringLiteral("photo.jpg")),
                                 {QStringLiteral("-seed"), QStringLiteral("71"), QStringLiteral("-size"),
                                  QStringLiteral("1024x768"), QStringLiteral("plasma:fractal"), QStringLiteral("-quality"),
                                  QStringLiteral("90")});
    const QByteArray png = Made(TempPath(QStringLiteral("other.png")),
                                {QStringLiteral("-seed"), QStringLiteral("72"), QStringLiteral("-size"),
                                 QStringLiteral("120x90"), QStringLiteral("plasma:fractal")});
    // The JPEG is split after 6 clusters, so this leaves at least 14 clusters for its second
    // piece.
    ASSERT_GT(jpeg.size(), 20 * kCluster);
    // A seeded generator keeps the noise the same on every run.
    QRandomGenerator g(73);
    QByteArray noise(3 * kCluster, '\0');
    for (char &c : noise)
        c = char(g.bounded(256));
    // One zero cluster comes first, so the JPEG starts at byte 4096 (sector 8) and the expected
    // name is f8.jpg.
    QByteArray image(kCluster, '\0');
    // 6 * 4096 is already cluster aligned, so no padding follows the first piece.
    AddClusters(image, jpeg.left(6 * kCluster));
    // The PNG starts at 4096 + 24576 = 28672, which is sector 56, giving f56.png.
    const qsizetype pngAt = image.size();
    AddClusters(image, png);
    AddClusters(image, noise);
    // Start of the JPEG's second piece, after the PNG and three clusters of noise; it is checked
    // only against pngAt below.
    const qsizetype second = image.size();
    AddClusters(image, jpeg.mid(6 * kCluster));
    // 64 zero clusters of empty space follow the last piece.
    image.append(64 * kCluster, '\0');
    const QString disk = TempPath(QStringLiteral("pieces.img"));
    ASSERT_TRUE(WriteFileBytes(disk, image));
    const QString jpegName = QStringLiteral("Found by type/JPEG/f%1.jpg").arg(kCluster / 512);
    const QString pngName = QStringLiteral("Found by type/PNG/f%1.png").arg(pngAt / 512);

    // Each line of list --json is one JSON object. Lines that are not JSON parse to an empty
    // object and are skipped by the type check.
    const ProgramResult listed = Norvane({QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("--partition"),
                                          QStringLiteral("1"), disk});
    ASSERT_TRUE(listed.Ok()) << listed.err.constData();
    QMap<QString, qint64> sizes;
    for (const QByteArray &line : listed.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("type")).toString() == QLatin1String("file"))
            sizes[o.value(QStringLiteral("path")).toString()] = o.value(QStringLiteral("size")).toInteger();
    }
    // The -1 default makes a missing entry fail. The listed size must be the whole JPEG, both
    // pieces, not just the first 6 clusters.
    EXPECT_EQ(sizes.value(jpegName, -1), jpeg.size()) << listed.out.constData();
    EXPECT_EQ(sizes.value(pngName, -1), png.size()) << listed.out.constData();
    // Exactly two entries: the JPEG is listed once, and its second piece does not appear as a file
    // of its own.
    EXPECT_EQ(sizes.size(), 2) << listed.out.constData();

    const QString dest = TempPath(QStringLiteral("saved"));
    // recover saves under the same relative paths that list gave, so the expected files are found
    // under dest.
    const ProgramResult r = Norvane({QStringLiteral("recover"), QStringLiteral("--partition"), QStringLiteral("1"), disk, dest});
    ASSERT_TRUE(r.Ok()) << r.err.constData();
    EXPECT_EQ(ReadFileBytes(dest + QLatin1Char('/') + jpegName), jpeg);
    EXPECT_EQ(ReadFileBytes(dest + QLatin1Char('/') + pngName), png);
    EXPECT_GT(second, pngAt);
    QFile::remove(disk);
}

}  // namespace
