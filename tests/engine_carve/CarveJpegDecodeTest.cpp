// JPEGs checked by decoding: on raw images of pictures ImageMagick makes at test time, a whole
// picture is found whole and byte-exact, and one whose data another file's fragment interrupts
// is joined with its rest after the fragment, or without one ends where its sound data does, at
// the cluster where the fragment starts.
#include "engine/carve/CarvePass.h"
#include "engine/carve/JpegDecode.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstring>
#include <vector>

namespace {

constexpr qsizetype kCluster = 4096;

// A JPEG that ImageMagick's convert writes of a picture (its arguments before the file name).
QByteArray Picture(const QTemporaryDir &dir, const QStringList &args, const QString &name)
{
    const QString path = dir.filePath(name);
    const ProgramResult r = RunProgram(QStringLiteral("convert"), args + QStringList{path});
    EXPECT_TRUE(r.Ok()) << r.err.constData();
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray Plasma(const QTemporaryDir &dir, int seed, const char *size, const char *quality)
{
    return Picture(dir,
                   {QStringLiteral("-seed"), QString::number(seed), QStringLiteral("-size"), QLatin1String(size),
                    QStringLiteral("plasma:fractal"), QStringLiteral("-quality"), QLatin1String(quality)},
                   QStringLiteral("plasma-%1.jpg").arg(seed));
}

QByteArray RandomBytes(qsizetype n, quint32 seed)
{
    QRandomGenerator g(seed);
    QByteArray b(n, '\0');
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char(g.bounded(256));
    return b;
}

// A raw image of clusters: parts from a cluster start, padded with zeros to the cluster's end.
struct ClusterImage {
    QByteArray bytes;
    // The part's first cluster.
    qsizetype Add(const QByteArray &data)
    {
        const qsizetype at = bytes.size() / kCluster;
        bytes += data;
        bytes.append((kCluster - bytes.size() % kCluster) % kCluster, '\0');
        return at;
    }
    // The bytes of a file found, from its one run or its two.
    QByteArray Bytes(const CarvedFile &f) const
    {
        const qsizetype at = qsizetype(f.sector) * 512;
        if (f.headBytes == 0)
            return bytes.mid(at, qsizetype(f.bytes));
        return bytes.mid(at, qsizetype(f.headBytes)) +
               bytes.mid(qsizetype(f.secondSector) * 512, qsizetype(f.bytes - f.headBytes));
    }
    std::vector<CarvedFile> Carve(unsigned helpers) const
    {
        auto read = [this](uint64_t sector, uint32_t count, void *buffer) {
            const qsizetype at = qsizetype(sector) * 512;
            const qsizetype n = std::min<qsizetype>(qsizetype(count) * 512, bytes.size() - at);
            std::memset(buffer, 0, size_t(count) * 512);
            if (n > 0)
                std::memcpy(buffer, bytes.constData() + at, size_t(n));
            return true;
        };
        CarveRange range;
        range.endSector = uint64_t(bytes.size()) / 512;
        range.alignSectors = kCluster / 512;
        CarveHelpers h;
        h.threads = helpers;
        h.regionBytes = uint64_t(256) << 10;
        std::vector<CarvedFile> found;
        CarveSectors(range, read, [&](const CarvedFile &f) { found.push_back(f); }, nullptr, h);
        return found;
    }
};

#define NV_REQUIRE_CONVERT()                                                                                  \
    do {                                                                                                     \
        if (QStandardPaths::findExecutable(QStringLiteral("convert")).isEmpty())                             \
            GTEST_SKIP() << "ImageMagick's convert is not installed";                                       \
    } while (0)

}  // namespace

// Pictures of several kinds, each decoded whole: every row sound.
TEST(CarveJpegDecode, WholePicturesDecodeSound)
{
    NV_REQUIRE_CONVERT();
    QTemporaryDir dir;
    const struct {
        const char *name;
        QStringList args;
    } cases[] = {
        {"plasma 4:2:0", {"-seed", "1", "-size", "640x480", "plasma:fractal", "-quality", "85"}},
        {"plasma 4:4:4", {"-seed", "2", "-size", "500x333", "plasma:fractal", "-sampling-factor", "1x1", "-quality", "95"}},
        {"gradient", {"-size", "320x640", "gradient:navy-orange"}},
        {"noise", {"-size", "256x256", "xc:gray", "+noise", "Random"}},
        {"label", {"-size", "400x100", "-background", "white", "-fill", "black", "-font", "DejaVu-Sans", "label:A line of words"}},
        {"grey", {"-seed", "3", "-size", "300x200", "plasma:fractal", "-colorspace", "Gray"}},
        {"stripes", {"-size", "320x320", "xc:", "-fx", "int(j/16)%2"}},
        {"restarts", {"-seed", "4", "-size", "480x360", "plasma:fractal", "-define", "jpeg:restart-interval=4"}},
    };
    for (const auto &c : cases) {
        const QByteArray jpeg = Picture(dir, c.args, QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')) + QStringLiteral(".jpg"));
        ASSERT_FALSE(jpeg.isEmpty()) << c.name;
        const JpegRows rows = DecodeJpegRows(ByteReader(jpeg.constData(), size_t(jpeg.size())));
        EXPECT_EQ(int(rows.kind), int(JpegRows::Sound)) << c.name;
        EXPECT_GT(rows.rows, 0u) << c.name;
        const CarveVerdict v = ValidateJpeg(ByteReader(jpeg.constData(), size_t(jpeg.size())), true);
        EXPECT_EQ(int(v.kind), int(CarveVerdict::Whole)) << c.name;
        EXPECT_EQ(v.length, uint64_t(jpeg.size())) << c.name;
    }
}

// A picture interrupted after some clusters by a fragment of other data: with its own data
// again after the fragment the pass joins the two pieces, the whole picture byte-exact; without
// it the pass keeps the clusters before the fragment, marked partial, and nothing past it. The
// pictures beside it are found whole either way.
TEST(CarveJpegDecode, APictureInterruptedIsJoinedOrEndsAtTheFragment)
{
    NV_REQUIRE_CONVERT();
    QTemporaryDir dir;
    const QByteArray other = Plasma(dir, 20, "800x600", "90");
    const QByteArray text = QByteArrayLiteral("Lines of a text file, which holds no byte a picture's data would stop at.\n")
                                .repeated(400);
    const struct {
        const char *name;
        QByteArray fragment;
    } fragments[] = {
        {"random bytes", RandomBytes(3 * kCluster, 5)},
        {"one cluster of random bytes", RandomBytes(kCluster, 6)},
        {"text", text},
        {"another picture's data", other.mid(8 * kCluster, 5 * kCluster)},
    };
    const QByteArray before = Plasma(dir, 7, "320x240", "80");
    const QByteArray after = Plasma(dir, 8, "320x240", "80");
    std::vector<QByteArray> pictures;
    for (int seed = 31; seed < 31 + 12; ++seed)
        pictures.push_back(Plasma(dir, seed, "1024x768", "92"));
    for (unsigned helpers : {0u, 3u}) {
        for (const bool rest : {true, false}) {
            size_t picture = 0;
            for (const auto &frag : fragments) {
                for (const qsizetype firstClusters : {2, 5, 9}) {
                    const QByteArray &jpeg = pictures[picture++];
                    ASSERT_GT(jpeg.size(), (firstClusters + 2) * kCluster);
                    ClusterImage image;
                    image.Add(before);
                    const qsizetype start = image.Add(jpeg.left(firstClusters * kCluster));
                    image.Add(frag.fragment);
                    const qsizetype second = rest ? image.Add(jpeg.mid(firstClusters * kCluster)) : 0;
                    const qsizetype afterAt = image.Add(after);
                    const std::vector<CarvedFile> found = image.Carve(helpers);
                    const CarvedFile *cut = nullptr, *last = nullptr;
                    for (const CarvedFile &f : found) {
                        if (f.sector == uint64_t(start) * (kCluster / 512))
                            cut = &f;
                        if (f.sector == uint64_t(afterAt) * (kCluster / 512))
                            last = &f;
                    }
                    const std::string what = std::string(frag.name) + ", " + std::to_string(firstClusters) +
                                             " clusters, " + std::to_string(helpers) + " helpers" +
                                             (rest ? ", the rest after it" : "");
                    ASSERT_NE(cut, nullptr) << what;
                    if (rest) {
                        EXPECT_FALSE(cut->partial) << what;
                        EXPECT_EQ(cut->headBytes, uint64_t(firstClusters * kCluster)) << what;
                        EXPECT_EQ(cut->secondSector, uint64_t(second) * (kCluster / 512)) << what;
                        EXPECT_EQ(image.Bytes(*cut), jpeg) << what;
                    } else {
                        EXPECT_TRUE(cut->partial) << what;
                        EXPECT_EQ(cut->headBytes, 0u) << what;
                        EXPECT_EQ(cut->bytes, uint64_t(firstClusters * kCluster)) << what;
                    }
                    ASSERT_FALSE(found.empty());
                    EXPECT_EQ(found.front().bytes, uint64_t(before.size())) << what;
                    EXPECT_FALSE(found.front().partial) << what;
                    ASSERT_NE(last, nullptr) << what;
                    EXPECT_EQ(last->bytes, uint64_t(after.size())) << what;
                    EXPECT_FALSE(last->partial) << what;
                }
            }
        }
    }
}

// Data past the last row that decodes: a picture whose data runs out keeps the rows before.
TEST(CarveJpegDecode, APictureCutShortKeepsItsSoundRows)
{
    NV_REQUIRE_CONVERT();
    QTemporaryDir dir;
    const QByteArray jpeg = Plasma(dir, 40, "640x480", "85");
    const qsizetype cutAt = jpeg.size() / 2;
    const JpegRows rows = DecodeJpegRows(ByteReader(jpeg.constData(), size_t(cutAt)));
    EXPECT_EQ(int(rows.kind), int(JpegRows::Broken));
    EXPECT_GT(rows.soundRows, 0u);
    EXPECT_LT(rows.soundRows, rows.rows);
    EXPECT_LE(rows.soundBytes, uint64_t(cutAt));
    EXPECT_GT(rows.soundBytes, uint64_t(cutAt) - 4 * 1024);
}
