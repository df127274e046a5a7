// JPEGs checked by decoding: on raw images of pictures ImageMagick makes at test time, a whole
// picture is found whole and byte-exact, and one whose data another file's fragment interrupts
// is joined with its rest after the fragment, or without one ends where its sound data does, at
// the cluster where the fragment starts.
#include "engine/carve/CarvePass.h"
#include "engine/carve/JpegDecode.h"
#include "engine/carve/JpegJoinScreen.h"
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
// it the pass keeps the clusters before the fragment, marked partial, and nothing past it. A
// fragment of another picture's data, whose start no byte shows, is never joined across
// with wrong bytes: the picture stays partial. The pictures beside it are found whole either way.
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
        bool joined;
    } fragments[] = {
        {"random bytes", RandomBytes(3 * kCluster, 5), true},
        {"one cluster of random bytes", RandomBytes(kCluster, 6), true},
        {"text", text, true},
        {"another picture's data", other.mid(8 * kCluster, 5 * kCluster), false},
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
                    // Another picture's data: joined byte-exact, or partial as without the rest.
                    const bool exact = !cut->partial && cut->headBytes == uint64_t(firstClusters * kCluster) &&
                                       cut->secondSector == uint64_t(second) * (kCluster / 512) && image.Bytes(*cut) == jpeg;
                    if (rest && !frag.joined && !cut->partial) {
                        EXPECT_TRUE(exact) << what;
                    } else if (rest && frag.joined) {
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

namespace {

// Bytes of a plasma picture as PNG, which another file's data between the pieces may be.
QByteArray PlasmaPng(const QTemporaryDir &dir, int seed, const char *size)
{
    return Picture(dir, {QStringLiteral("-seed"), QString::number(seed), QStringLiteral("-size"), QLatin1String(size),
                         QStringLiteral("plasma:fractal")},
                   QStringLiteral("plasma-%1.png").arg(seed));
}

}  // namespace

// Ten pictures of several kinds, each written in two pieces with 1 to 64 clusters of other data
// between them (random bytes, text, a PNG file, another picture's data followed by filler). With
// random bytes, text or another file between the pieces each comes back whole and byte-exact,
// named as a whole file, with helpers and without. Another picture's data decodes as this one's
// up to the filler, where the decoder tells the break: such a picture is joined byte-exact from
// the cluster where the other's data starts, or stays partial, never whole with wrong bytes.
TEST(CarveJpegDecode, PicturesInTwoPiecesComeBackWhole)
{
    NV_REQUIRE_CONVERT();
    QTemporaryDir dir;
    const struct {
        const char *name;
        QStringList args;
    } kinds[] = {
        {"plasma", {"-seed", "51", "-size", "1024x768", "plasma:fractal", "-quality", "90"}},
        {"plasma 4:4:4", {"-seed", "52", "-size", "800x600", "plasma:fractal", "-sampling-factor", "1x1", "-quality", "95"}},
        {"restarts", {"-seed", "53", "-size", "1200x900", "plasma:fractal", "-define", "jpeg:restart-interval=8"}},
        {"noise", {"-size", "480x480", "xc:gray", "+noise", "Random", "-quality", "80"}},
        {"grey", {"-seed", "54", "-size", "1000x700", "plasma:fractal", "-colorspace", "Gray", "-quality", "92"}},
        {"gradient and noise", {"-size", "900x600", "gradient:navy-orange", "-attenuate", "0.3", "+noise", "Gaussian"}},
        {"low quality", {"-seed", "55", "-size", "1600x1200", "plasma:fractal", "-quality", "60"}},
        {"wide", {"-seed", "56", "-size", "2000x400", "plasma:fractal", "-quality", "88"}},
        {"tall", {"-seed", "57", "-size", "500x1400", "plasma:fractal", "-quality", "85"}},
        {"swirl", {"-seed", "58", "-size", "900x900", "plasma:fractal", "-swirl", "180", "-quality", "93"}},
    };
    const qsizetype gaps[] = {1, 64, 7, 33, 12, 50, 3, 20, 41, 58};
    const QByteArray other = Plasma(dir, 59, "1024x768", "90");
    const QByteArray png = PlasmaPng(dir, 60, "200x150");
    const QByteArray text = QByteArrayLiteral("Words of a text file between the pieces of a picture, line by line.\n")
                                .repeated(4000);
    ClusterImage image;
    struct Placed {
        QByteArray jpeg;
        qsizetype start, second, headClusters;
        bool pictureBetween;
    };
    std::vector<Placed> placed;
    for (size_t i = 0; i < std::size(kinds); ++i) {
        const QByteArray jpeg = Picture(dir, kinds[i].args, QStringLiteral("kind-%1.jpg").arg(i));
        const qsizetype clusters = jpeg.size() / kCluster;
        ASSERT_GE(clusters, 8) << kinds[i].name;
        // Whole, the picture decodes sound.
        EXPECT_EQ(int(DecodeJpegRows(ByteReader(jpeg.constData(), size_t(jpeg.size()))).kind), int(JpegRows::Sound))
            << kinds[i].name;
        const qsizetype headClusters = 2 + qsizetype(i * 5) % (clusters - 4);
        const qsizetype gap = gaps[i] * kCluster;
        QByteArray between;
        switch (i % 4) {
        case 0: between = RandomBytes(gap, quint32(100 + i)); break;
        case 1: between = other.mid(kCluster * 2, gap).leftJustified(gap, '\x5A'); break;
        case 2: between = text.left(gap); break;
        default: between = png.repeated(1 + int(gap / png.size())).left(gap); break;
        }
        ASSERT_EQ(between.size(), gap);
        Placed p{jpeg, 0, 0, headClusters, i % 4 == 1};
        p.start = image.Add(jpeg.left(headClusters * kCluster));
        image.Add(between);
        p.second = image.Add(jpeg.mid(headClusters * kCluster));
        placed.push_back(p);
    }
    for (unsigned helpers : {0u, 3u}) {
        const std::vector<CarvedFile> found = image.Carve(helpers);
        int exact = 0;
        for (size_t i = 0; i < placed.size(); ++i) {
            const Placed &p = placed[i];
            const CarvedFile *f = nullptr;
            for (const CarvedFile &c : found)
                if (c.sector == uint64_t(p.start) * (kCluster / 512))
                    f = &c;
            const std::string what = std::string(kinds[i].name) + ", " + std::to_string(helpers) + " helpers";
            ASSERT_NE(f, nullptr) << what;
            const bool whole = !f->partial && f->headBytes == uint64_t(p.headClusters * kCluster) &&
                               f->secondSector == uint64_t(p.second) * (kCluster / 512) && image.Bytes(*f) == p.jpeg;
            exact += whole;
            if (whole)
                EXPECT_EQ(CarvedFileName(*f, 0).toStdString(), "f" + std::to_string(f->sector) + ".jpg");
            else if (p.pictureBetween)
                EXPECT_TRUE(f->partial) << what;
            else
                ADD_FAILURE() << "not joined: " << what;
        }
        std::printf("%d of %zu pictures in two pieces byte-exact, %u helpers\n", exact, placed.size(), helpers);
        ::testing::Test::RecordProperty("exact_" + std::to_string(helpers) + "_helpers", exact);
    }
}

// A file of its own between the pieces (a PNG, with random bytes after it) is found whole and
// is no part of the picture, which is joined past it; a rest further away than the pieces are
// looked for leaves the picture partial, as a picture whose rest is lost.
TEST(CarveJpegDecode, AFileBetweenThePiecesIsFoundAndARestTooFarLeavesAPartialPicture)
{
    NV_REQUIRE_CONVERT();
    QTemporaryDir dir;
    const QByteArray jpeg = Plasma(dir, 61, "1024x768", "90");
    const QByteArray png = PlasmaPng(dir, 62, "160x120");
    ASSERT_GT(png.size(), 2 * kCluster);
    ASSERT_LT(png.size(), 40 * kCluster);
    for (unsigned helpers : {0u, 3u}) {
        ClusterImage image;
        const qsizetype start = image.Add(jpeg.left(4 * kCluster));
        const qsizetype pngAt = image.Add(png);
        image.Add(RandomBytes(2 * kCluster, 63));
        const qsizetype second = image.Add(jpeg.mid(4 * kCluster));
        const std::vector<CarvedFile> found = image.Carve(helpers);
        const CarvedFile *picture = nullptr, *other = nullptr;
        for (const CarvedFile &f : found) {
            if (f.sector == uint64_t(start) * (kCluster / 512))
                picture = &f;
            if (f.sector == uint64_t(pngAt) * (kCluster / 512))
                other = &f;
        }
        ASSERT_NE(picture, nullptr) << helpers;
        EXPECT_FALSE(picture->partial) << helpers;
        EXPECT_EQ(picture->secondSector, uint64_t(second) * (kCluster / 512)) << helpers;
        EXPECT_EQ(image.Bytes(*picture), jpeg) << helpers;
        ASSERT_NE(other, nullptr) << helpers;
        EXPECT_EQ(QLatin1String(other->extension), QLatin1String("png"));
        EXPECT_EQ(image.Bytes(*other), png) << helpers;
        EXPECT_EQ(found.size(), 2u) << helpers;

        ClusterImage far;
        const qsizetype farStart = far.Add(jpeg.left(4 * kCluster));
        far.Add(RandomBytes(70 * kCluster, 64));
        far.Add(jpeg.mid(4 * kCluster));
        const std::vector<CarvedFile> alone = far.Carve(helpers);
        ASSERT_FALSE(alone.empty());
        EXPECT_EQ(alone.front().sector, uint64_t(farStart) * (kCluster / 512));
        EXPECT_TRUE(alone.front().partial) << helpers;
        EXPECT_EQ(alone.front().headBytes, 0u);
        EXPECT_EQ(alone.front().bytes, uint64_t(4 * kCluster)) << helpers;
        EXPECT_EQ(CarvedFileName(alone.front(), 0).toStdString(), "f0_partial.jpg");
    }
}

// Headers of several clusters (a long comment, as a camera's EXIF block with its thumbnail
// takes): the first piece is looked for past them, and a picture broken soon after its data
// begins is joined too.
TEST(CarveJpegDecode, APictureWithLongHeadersIsJoined)
{
    NV_REQUIRE_CONVERT();
    QTemporaryDir dir;
    const QString comment = QStringLiteral("A comment of the camera's own. ").repeated(600);
    const QByteArray jpeg = Picture(dir,
                                    {QStringLiteral("-seed"), QStringLiteral("81"), QStringLiteral("-size"),
                                     QStringLiteral("1024x768"), QStringLiteral("plasma:fractal"), QStringLiteral("-set"),
                                     QStringLiteral("comment"), comment, QStringLiteral("-quality"), QStringLiteral("90")},
                                    QStringLiteral("commented.jpg"));
    const qsizetype data = jpeg.indexOf(QByteArray("\xFF\xDA", 2));
    ASSERT_GT(data, 4 * kCluster);
    const qsizetype headClusters = data / kCluster + 2;
    for (unsigned helpers : {0u, 3u}) {
        ClusterImage image;
        const qsizetype start = image.Add(jpeg.left(headClusters * kCluster));
        image.Add(RandomBytes(5 * kCluster, 82));
        const qsizetype second = image.Add(jpeg.mid(headClusters * kCluster));
        const std::vector<CarvedFile> found = image.Carve(helpers);
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.front().sector, uint64_t(start) * (kCluster / 512));
        EXPECT_FALSE(found.front().partial) << helpers;
        EXPECT_EQ(found.front().secondSector, uint64_t(second) * (kCluster / 512)) << helpers;
        EXPECT_EQ(image.Bytes(found.front()), jpeg) << helpers;
    }
}

namespace {

// Pictures of varied content, as the tests of whole and spliced data use them.
std::vector<QStringList> VariedPictures()
{
    std::vector<QStringList> all;
    const char *sizes[] = {"800x600", "640x480", "1024x768", "1280x960", "500x700"};
    for (int i = 0; i < 8; ++i)
        all.push_back({"-seed", QString::number(200 + i), "-size", sizes[i % 5], "plasma:fractal", "-quality",
                       QString::number(70 + 4 * i)});
    all.push_back({"-size", "800x600", "gradient:navy-orange", "-quality", "90"});
    all.push_back({"-size", "640x640", "gradient:white-black", "-attenuate", "0.2", "+noise", "Gaussian"});
    all.push_back({"-size", "600x600", "xc:gray", "+noise", "Random", "-quality", "85"});
    all.push_back({"-size", "1000x300", "-background", "white", "-fill", "black", "-font", "DejaVu-Sans", "-pointsize", "48", "label:Words on a line of text 0123"});
    all.push_back({"-size", "640x480", "xc:", "-fx", "int(j/16)%2", "-quality", "90"});
    all.push_back({"-size", "640x480", "pattern:checkerboard", "-quality", "90"});
    all.push_back({"-seed", "210", "-size", "800x600", "plasma:fractal", "-colorspace", "Gray"});
    all.push_back({"-seed", "211", "-size", "800x600", "plasma:fractal", "-sampling-factor", "1x1", "-quality", "95"});
    all.push_back({"-seed", "212", "-size", "960x720", "plasma:fractal", "-define", "jpeg:restart-interval=4"});
    all.push_back({"-seed", "213", "-size", "800x600", "plasma:fractal", "-blur", "0x8"});
    all.push_back({"-seed", "214", "-size", "900x600", "plasma:fractal", "-swirl", "200", "-quality", "80"});
    all.push_back({"-size", "800x600", "radial-gradient:yellow-blue", "-quality", "88"});
    all.push_back({"-seed", "215", "-size", "1600x1200", "plasma:fractal", "-quality", "60"});
    all.push_back({"-size", "700x500", "pattern:bricks", "-scale", "400%", "-quality", "92"});
    return all;
}

}  // namespace

// Photos of varied content decode sound to their end of image; the same photos with clusters of
// another photo's data spliced in after some clusters of their own are never whole: they break
// off at the cluster where the other data starts.
TEST(CarveJpegDecode, AnotherPicturesDataInsideIsNeverTakenWhole)
{
    NV_REQUIRE_CONVERT();
    QTemporaryDir dir;
    std::vector<QByteArray> pictures;
    const std::vector<QStringList> kinds = VariedPictures();
    for (size_t i = 0; i < kinds.size(); ++i) {
        pictures.push_back(Picture(dir, kinds[i], QStringLiteral("varied-%1.jpg").arg(i)));
        const QByteArray &jpeg = pictures.back();
        ASSERT_FALSE(jpeg.isEmpty()) << i;
        const CarveVerdict v = ValidateJpeg(ByteReader(jpeg.constData(), size_t(jpeg.size())), true);
        EXPECT_EQ(int(v.kind), int(CarveVerdict::Whole)) << kinds[i].join(' ').toStdString();
        EXPECT_EQ(v.length, uint64_t(jpeg.size())) << i;
    }
    int cases = 0, atTheCluster = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const QByteArray &jpeg = pictures[i];
        const qsizetype clusters = jpeg.size() / kCluster;
        if (clusters < 4)
            continue;
        for (const qsizetype gap : {1, 5, 17}) {
            // Another picture with data past its first cluster.
            size_t o = (i + 1 + size_t(gap)) % pictures.size();
            while (pictures[o].size() < 3 * kCluster || o == i)
                o = (o + 1) % pictures.size();
            const QByteArray &other = pictures[o];
            const qsizetype head = 1 + qsizetype(i * 7 + size_t(gap)) % (clusters - 2);
            const QByteArray between = other.mid(kCluster).repeated(1 + int(gap * kCluster / other.size())).left(gap * kCluster);
            const QByteArray spliced = jpeg.left(head * kCluster) + between + jpeg.mid(head * kCluster);
            const CarveVerdict v = ValidateJpeg(ByteReader(spliced.constData(), size_t(spliced.size())), true);
            const std::string what = kinds[i].join(' ').toStdString() + ", gap " + std::to_string(gap);
            ++cases;
            EXPECT_NE(int(v.kind), int(CarveVerdict::Whole)) << what;
            if (v.kind == CarveVerdict::Partial && v.length / kCluster == uint64_t(head))
                ++atTheCluster;
            else
                std::printf("not at the cluster: %s: kind %d length %llu head %lld\n", what.c_str(), int(v.kind),
                            (unsigned long long)v.length, (long long)(head * kCluster));
        }
    }
    std::printf("%d of %d spliced pictures cut at the cluster where the other data starts\n", atTheCluster, cases);
    ::testing::Test::RecordProperty("cut_at_the_cluster", atTheCluster);
    EXPECT_GE(3 * atTheCluster, 2 * cases);
}

// Pictures in two pieces with another picture's data between them (1 to 64 clusters of it, from
// past its headers, run on past its end of image where the gap is longer): the first piece's
// data decodes on into the other's, yet at least 9 of 10 come back whole and byte-exact, and
// none is taken whole with the other's bytes inside.
TEST(CarveJpegDecode, PicturesWithAnotherPicturesDataBetweenThePieces)
{
    NV_REQUIRE_CONVERT();
    QTemporaryDir dir;
    const char *sizes[] = {"1024x768", "800x600", "640x480", "1280x960", "800x600"};
    const qsizetype gaps[] = {2, 64, 9, 30, 1, 45, 17, 5, 58, 24};
    std::vector<QByteArray> pictures;
    for (int i = 0; i < 10; ++i)
        pictures.push_back(Picture(dir,
                                   {"-seed", QString::number(300 + i), "-size", sizes[i % 5], "plasma:fractal",
                                    "-quality", QString::number(75 + 2 * i)},
                                   QStringLiteral("between-%1.jpg").arg(i)));
    ClusterImage image;
    struct Placed {
        qsizetype start, second, headClusters;
    };
    std::vector<Placed> placed;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const QByteArray &jpeg = pictures[i];
        const QByteArray &other = pictures[(i + 1) % pictures.size()];
        const qsizetype clusters = jpeg.size() / kCluster;
        ASSERT_GE(clusters, 6) << i;
        const qsizetype headClusters = 2 + qsizetype(i * 7) % (clusters - 4);
        const qsizetype gap = gaps[i] * kCluster;
        const QByteArray between = other.mid(kCluster).repeated(1 + int(gap / other.size())).left(gap);
        Placed p{image.Add(jpeg.left(headClusters * kCluster)), 0, headClusters};
        image.Add(between);
        p.second = image.Add(jpeg.mid(headClusters * kCluster));
        placed.push_back(p);
    }
    for (unsigned helpers : {0u, 3u}) {
        const std::vector<CarvedFile> found = image.Carve(helpers);
        int exact = 0;
        for (size_t i = 0; i < placed.size(); ++i) {
            const CarvedFile *f = nullptr;
            for (const CarvedFile &c : found)
                if (c.sector == uint64_t(placed[i].start) * (kCluster / 512))
                    f = &c;
            const std::string what = "picture " + std::to_string(i) + ", " + std::to_string(helpers) + " helpers";
            ASSERT_NE(f, nullptr) << what;
            if (f->partial)
                continue;
            EXPECT_EQ(image.Bytes(*f), pictures[i]) << what;
            exact += image.Bytes(*f) == pictures[i];
        }
        std::printf("%d of %zu pictures with another's data between the pieces byte-exact, %u helpers\n", exact,
                    placed.size(), helpers);
        ::testing::Test::RecordProperty("exact_" + std::to_string(helpers) + "_helpers", exact);
        EXPECT_GE(exact, 9) << helpers << " helpers";
    }
}

// Pictures whose rest is lost: after the first piece come other pictures' data (from a cluster
// past their headers to their ends of image) and, for some, this picture's own data without the
// clusters that followed the first piece. Every one stays partial at the first piece's end:
// no join of the wrong pieces is taken whole.
TEST(CarveJpegDecode, APictureWithoutItsRestIsNeverJoinedWithWrongData)
{
    NV_REQUIRE_CONVERT();
    QTemporaryDir dir;
    const char *sizes[] = {"1024x768", "800x600", "1280x960", "640x480"};
    std::vector<QByteArray> pictures;
    for (int i = 0; i < 6; ++i)
        pictures.push_back(Picture(dir,
                                   {"-seed", QString::number(400 + i), "-size", sizes[i % 4], "plasma:fractal",
                                    "-quality", QString::number(80 + 3 * i)},
                                   QStringLiteral("lost-%1.jpg").arg(i)));
    ClusterImage image;
    struct Placed {
        qsizetype start, headClusters;
    };
    std::vector<Placed> placed;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const QByteArray &jpeg = pictures[i];
        const qsizetype clusters = jpeg.size() / kCluster;
        ASSERT_GE(clusters, 6) << i;
        const qsizetype headClusters = 2 + qsizetype(i * 5) % (clusters - 4);
        placed.push_back({image.Add(jpeg.left(headClusters * kCluster)), headClusters});
        for (size_t k = 1; k <= 1 + i % 2; ++k) {
            const QByteArray &other = pictures[(i + k) % pictures.size()];
            image.Add(other.mid(kCluster * qsizetype(1 + (i + k) % 3)));
        }
        if (i % 2)
            image.Add(jpeg.mid((headClusters + 2) * kCluster));
    }
    for (unsigned helpers : {0u, 3u}) {
        const std::vector<CarvedFile> found = image.Carve(helpers);
        for (size_t i = 0; i < placed.size(); ++i) {
            const CarvedFile *f = nullptr;
            for (const CarvedFile &c : found)
                if (c.sector == uint64_t(placed[i].start) * (kCluster / 512))
                    f = &c;
            const std::string what = "picture " + std::to_string(i) + ", " + std::to_string(helpers) + " helpers";
            ASSERT_NE(f, nullptr) << what;
            EXPECT_TRUE(f->partial) << what;
            EXPECT_EQ(f->headBytes, 0u) << what;
        }
    }
}

// Pictures with a restart marker after every few blocks (jpegtran writes them) in two pieces with
// another such picture's data between them, some of them cut just after a marker's first byte
// or a stuffed byte's: each comes back whole and byte-exact, none whole with wrong bytes.
TEST(CarveJpegDecode, PicturesWithRestartMarkersInTwoPiecesComeBackWhole)
{
    NV_REQUIRE_CONVERT();
    if (QStandardPaths::findExecutable(QStringLiteral("jpegtran")).isEmpty())
        GTEST_SKIP() << "jpegtran (libjpeg-turbo-progs) is not installed";
    QTemporaryDir dir;
    const char *sizes[] = {"1024x768", "800x600", "1280x960", "640x480"};
    const qsizetype gaps[] = {3, 40, 12, 64, 1, 27, 8, 51};
    std::vector<QByteArray> pictures;
    for (int i = 0; i < 8; ++i) {
        const QByteArray plain = Plasma(dir, 600 + i, sizes[i % 4], i % 2 ? "85" : "92");
        QFile in(dir.filePath(QStringLiteral("plain-%1.jpg").arg(i)));
        ASSERT_TRUE(in.open(QIODevice::WriteOnly));
        in.write(plain);
        in.close();
        const QString out = dir.filePath(QStringLiteral("restarts-%1.jpg").arg(i));
        const ProgramResult r = RunProgram(QStringLiteral("jpegtran"),
                                           {QStringLiteral("-restart"), QStringLiteral("%1B").arg(2 + i % 3),
                                            QStringLiteral("-outfile"), out, in.fileName()});
        ASSERT_TRUE(r.Ok()) << r.err.constData();
        QFile f(out);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        pictures.push_back(f.readAll());
        ASSERT_NE(pictures.back().indexOf(QByteArray("\xFF\xD0", 2)), -1) << i;
    }
    ClusterImage image;
    struct Placed {
        qsizetype start, second;
    };
    std::vector<Placed> placed;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const QByteArray &jpeg = pictures[i];
        const qsizetype clusters = jpeg.size() / kCluster;
        ASSERT_GE(clusters, 6) << i;
        qsizetype head = 2 + qsizetype(i * 3) % (clusters - 4);
        // Every other picture cut where its last byte is the first of a marker or a stuffed byte.
        if (i % 2)
            for (qsizetype h = 2; h < clusters - 2; ++h)
                if (uint8_t(jpeg[h * kCluster - 1]) == 0xFF) {
                    head = h;
                    break;
                }
        const QByteArray &other = pictures[(i + 1) % pictures.size()];
        const qsizetype gap = gaps[i] * kCluster;
        Placed p{image.Add(jpeg.left(head * kCluster)), 0};
        image.Add(other.mid(kCluster).repeated(1 + int(gap / other.size())).left(gap));
        p.second = image.Add(jpeg.mid(head * kCluster));
        placed.push_back(p);
    }
    for (unsigned helpers : {0u, 3u}) {
        const std::vector<CarvedFile> found = image.Carve(helpers);
        int exact = 0;
        for (size_t i = 0; i < placed.size(); ++i) {
            const CarvedFile *f = nullptr;
            for (const CarvedFile &c : found)
                if (c.sector == uint64_t(placed[i].start) * (kCluster / 512))
                    f = &c;
            const std::string what = "picture " + std::to_string(i) + ", " + std::to_string(helpers) + " helpers";
            ASSERT_NE(f, nullptr) << what;
            if (f->partial) {
                ADD_FAILURE() << "not joined: " << what;
                continue;
            }
            EXPECT_EQ(f->secondSector, uint64_t(placed[i].second) * (kCluster / 512)) << what;
            EXPECT_EQ(image.Bytes(*f), pictures[i]) << what;
            exact += image.Bytes(*f) == pictures[i];
        }
        std::printf("%d of %zu pictures with restart markers byte-exact, %u helpers\n", exact, placed.size(), helpers);
    }
}

// The quick test of a continuation before a join is decoded: a picture's own rest after any
// cluster of its first piece goes on from it, including in pictures of one component and with
// no subsampling; random bytes without a marker and another picture's data (from clusters past
// its header) seldom do (only where it cannot be told: a join in the first rows, a stuffed byte split).
TEST(CarveJpegDecode, TheQuickTestOfAContinuationPassesThePicturesOwnRestOnly)
{
    NV_REQUIRE_CONVERT();
    QTemporaryDir dir;
    const QStringList kinds[] = {{}, {QStringLiteral("-colorspace"), QStringLiteral("gray")},
                                 {QStringLiteral("-sampling-factor"), QStringLiteral("1x1")}};
    std::vector<QByteArray> pictures;
    for (int i = 0; i < 6; ++i)
        pictures.push_back(Picture(dir,
                                   QStringList{"-seed", QString::number(700 + i), "-size", i % 2 ? "800x600" : "1024x768",
                                               "plasma:fractal", "-quality", QString::number(75 + 4 * i)} +
                                       kinds[i % 3],
                                   QStringLiteral("screen-%1.jpg").arg(i)));
    // Without a marker, which the pass refuses before.
    const QByteArray noise = RandomBytes(16 * kCluster, 44).replace('\xFF', '\xFE');
    int others = 0, otherPassed = 0, noises = 0, noisePassed = 0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        const QByteArray &jpeg = pictures[i];
        const QByteArray &other = pictures[(i + 1) % pictures.size()];
        const auto *bytes = reinterpret_cast<const uint8_t *>(jpeg.constData());
        const JpegJoinScreen screen(ByteReader(bytes, size_t(jpeg.size())), kCluster);
        for (qsizetype h = 2 * kCluster; h + kCluster < jpeg.size(); h += kCluster) {
            const std::string what = "picture " + std::to_string(i) + ", join at " + std::to_string(h);
            EXPECT_TRUE(screen.MayJoin(uint64_t(h), bytes + h, size_t(jpeg.size() - h))) << what;
            for (qsizetype k = 0; k < 4; ++k) {
                ++noises;
                noisePassed += screen.MayJoin(
                    uint64_t(h), reinterpret_cast<const uint8_t *>(noise.constData()) + k * kCluster, size_t(4 * kCluster));
            }
            for (qsizetype y = 2 * kCluster; y + kCluster < other.size(); y += 3 * kCluster) {
                ++others;
                otherPassed += screen.MayJoin(uint64_t(h), reinterpret_cast<const uint8_t *>(other.constData()) + y,
                                              size_t(other.size() - y));
            }
        }
    }
    ASSERT_GT(others, 100);
    std::printf("%d of %d joins with random bytes pass the quick test\n", noisePassed, noises);
    EXPECT_LT(noisePassed * 20, noises);
    std::printf("%d of %d joins with another picture's data pass the quick test\n", otherPassed, others);
    EXPECT_LT(otherPassed * 5, others);
}
