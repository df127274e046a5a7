// The kinds of packed files, programs and sound the content pass finds, on raw images of the files
// real tools write: each ends exactly, and a file cut short is never taken as whole.
#include "CarveRawImage.h"
#include "engine/carve/CarveScan.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QByteArray Input(int lines)
{
    QByteArray out;
    for (int i = 0; i < lines; ++i)
        out += "line " + QByteArray::number(i) + " of the input, with a word or two\n";
    for (int i = 0; i < 40000; ++i)
        out += char((i * 2654435761u) >> 11);
    return out;
}

// Files of one kind: each whole one is found at its exact length in folder, the first cut
// in half is not taken whole, and the file after the cut one is found.
void ExpectExactEnds(const char *folder, const std::vector<QByteArray> &files)
{
    ASSERT_FALSE(files.empty());
    RawImage image;
    for (size_t i = 0; i < files.size(); ++i)
        image.Add(QStringLiteral("whole %1").arg(i), files[i], false);
    const QByteArray cut = files[0].left(files[0].size() / 2 / 512 * 512);
    image.Add(QStringLiteral("cut"), cut, false);
    image.Add(QStringLiteral("after"), files[0], false);
    image.Add(QStringLiteral("end"), QByteArray(8192, '\0'), false);
    const std::vector<CarvedFile> found = image.Carve();
    for (size_t i = 0; i < files.size(); ++i) {
        const CarvedFile *f = image.At(found, i);
        ASSERT_NE(f, nullptr) << folder << " " << i;
        EXPECT_STREQ(f->folder, folder) << i;
        EXPECT_EQ(f->bytes, uint64_t(files[i].size())) << folder << " " << i;
        EXPECT_FALSE(f->partial) << i;
        EXPECT_FALSE(f->unverified) << i;
    }
    const CarvedFile *c = image.At(found, files.size());
    if (c && QLatin1String(c->folder) == QLatin1String(folder)) {
        EXPECT_TRUE(c->partial) << folder << ": a cut file taken whole";
        EXPECT_LE(c->bytes, uint64_t(cut.size()));
    }
    const CarvedFile *after = image.At(found, files.size() + 1);
    ASSERT_NE(after, nullptr) << folder;
    EXPECT_EQ(after->bytes, uint64_t(files[0].size()));
}

bool Missing(std::initializer_list<const char *> tools, std::string &which)
{
    for (const char *tool : tools)
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
            which = tool;
            return true;
        }
    return false;
}

#define NV_NEED(...)                                                  \
    do {                                                              \
        std::string missing;                                          \
        if (Missing({__VA_ARGS__}, missing))                          \
            GTEST_SKIP() << missing << " is not installed";          \
    } while (0)

// Streams bzip2 writes, of one block and of several, end just past their end-of-stream marker.
TEST(CarveTypes, Bzip2StreamsEndExactly)
{
    NV_NEED("bzip2");
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString in = temp.path() + QStringLiteral("/in");
    ASSERT_TRUE(WriteFileBytes(in, Input(9000)));
    auto pack = [&](const char *level) { return Tool(QStringLiteral("bzip2"), {QLatin1String(level), QStringLiteral("-c"), in}); };
    const QByteArray many = pack("-1"), one = pack("-9");
    ASSERT_TRUE(WriteFileBytes(in, QByteArray()));
    const QByteArray empty = pack("-9");
    ASSERT_GT(many.size(), 1000);
    ExpectExactEnds("BZIP2", {many, one, empty});
}

// A program and an object file gcc writes end at their section header table.
TEST(CarveTypes, ElfFilesEndAtTheirSectionHeaders)
{
    NV_NEED("gcc");
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString dir = temp.path();
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/tool.c"),
                               "#include <stdio.h>\nstatic const char table[] = \"the table of the tool\";\n"
                               "int main(int argc, char **argv) { printf(\"%s %d\\n\", table, argc); return argv[0][0]; }\n"));
    Tool(QStringLiteral("gcc"), {QStringLiteral("-O1"), QStringLiteral("-o"), dir + QStringLiteral("/tool"), dir + QStringLiteral("/tool.c")});
    Tool(QStringLiteral("gcc"), {QStringLiteral("-c"), QStringLiteral("-o"), dir + QStringLiteral("/tool.o"), dir + QStringLiteral("/tool.c")});
    const QByteArray program = ReadFileBytes(dir + QStringLiteral("/tool"));
    const QByteArray object = ReadFileBytes(dir + QStringLiteral("/tool.o"));
    ASSERT_GT(program.size(), 1024);
    ASSERT_GT(object.size(), 512);
    ExpectExactEnds("ELF", {program, object});
    RawImage image;
    image.Add(QStringLiteral("object"), object, false);
    image.Add(QStringLiteral("end"), QByteArray(4096, '\0'), false);
    const std::vector<CarvedFile> found = image.Carve();
    ASSERT_NE(image.At(found, 0), nullptr);
    EXPECT_STREQ(image.At(found, 0)->extension, "o");
}

// Archives 7z writes, plain and with an encoded end header, end at their end header.
TEST(CarveTypes, SevenZipArchivesEndAtTheirEndHeader)
{
    NV_NEED("7z");
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString dir = temp.path();
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/in/notes.txt"), Input(3000)));
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/in/sub/more.txt"), Input(200)));
    auto pack = [&](const QString &name, const QStringList &options) {
        Tool(QStringLiteral("7z"), QStringList{QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-t7z")} + options +
                                       QStringList{dir + QLatin1Char('/') + name, dir + QStringLiteral("/in")});
        return ReadFileBytes(dir + QLatin1Char('/') + name);
    };
    const QByteArray plain = pack(QStringLiteral("a.7z"), {QStringLiteral("-mhc=off")});
    const QByteArray encoded = pack(QStringLiteral("b.7z"), {QStringLiteral("-mx=9")});
    ASSERT_GT(plain.size(), 1000);
    ExpectExactEnds("7z", {encoded, plain});
}

// A WAV file of a tone with some noise: the sound the encoders are given.
QByteArray Wave(int channels, int seconds)
{
    const int rate = 44100;
    QByteArray pcm;
    uint32_t seed = 7;
    for (int i = 0; i < rate * seconds; ++i)
        for (int c = 0; c < channels; ++c) {
            seed = seed * 1664525u + 1013904223u;
            const int v = int(8000 * __builtin_sin(i * (440.0 + 110 * c) * 6.283185307 / rate)) + int(seed >> 26) - 32;
            pcm += char(v & 0xFF);
            pcm += char((v >> 8) & 0xFF);
        }
    auto le = [](uint32_t v, int n) {
        QByteArray b;
        for (int i = 0; i < n; ++i)
            b += char((v >> (8 * i)) & 0xFF);
        return b;
    };
    return "RIFF" + le(uint32_t(36 + pcm.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(uint32_t(channels), 2) +
           le(rate, 4) + le(uint32_t(rate * channels * 2), 4) + le(uint32_t(channels * 2), 2) + le(16, 2) + "data" +
           le(uint32_t(pcm.size()), 4) + pcm;
}

// Streams flac writes, stereo and mono, with and without padding, end at their last frame.
TEST(CarveTypes, FlacStreamsEndAtTheirLastFrame)
{
    NV_NEED("flac");
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString dir = temp.path();
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/stereo.wav"), Wave(2, 3)));
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/mono.wav"), Wave(1, 2)));
    auto encode = [&](const char *wav, const QStringList &options) {
        const QString out = dir + QStringLiteral("/%1-%2.flac").arg(QLatin1String(wav)).arg(options.size());
        Tool(QStringLiteral("flac"), QStringList{QStringLiteral("-s"), QStringLiteral("-f")} + options +
                                         QStringList{QStringLiteral("-o"), out, dir + QLatin1Char('/') + QLatin1String(wav)});
        return ReadFileBytes(out);
    };
    const QByteArray stereo = encode("stereo.wav", {});
    const QByteArray mono = encode("mono.wav", {QStringLiteral("-8"), QStringLiteral("--no-padding")});
    const QByteArray fast = encode("stereo.wav", {QStringLiteral("-0"), QStringLiteral("--no-padding"), QStringLiteral("--blocksize=1152")});
    ASSERT_GT(stereo.size(), 10000);
    ExpectExactEnds("FLAC", {stereo, mono, fast});
}

// Vorbis streams oggenc writes and Opus streams opusenc writes end at their end-of-stream page,
// named by their kind.
TEST(CarveTypes, OggStreamsEndAtTheirLastPage)
{
    NV_NEED("oggenc", "opusenc");
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString dir = temp.path();
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/stereo.wav"), Wave(2, 3)));
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/mono.wav"), Wave(1, 2)));
    auto vorbis = [&](const char *wav, const char *quality) {
        const QString out = dir + QStringLiteral("/%1-%2.ogg").arg(QLatin1String(wav), QLatin1String(quality));
        Tool(QStringLiteral("oggenc"), {QStringLiteral("-Q"), QStringLiteral("-q"), QLatin1String(quality), QStringLiteral("-o"), out,
                                        dir + QLatin1Char('/') + QLatin1String(wav)});
        return ReadFileBytes(out);
    };
    auto opus = [&](const char *wav, const char *bitrate) {
        const QString out = dir + QStringLiteral("/%1-%2.opus").arg(QLatin1String(wav), QLatin1String(bitrate));
        Tool(QStringLiteral("opusenc"), {QStringLiteral("--quiet"), QStringLiteral("--bitrate"), QLatin1String(bitrate),
                                         dir + QLatin1Char('/') + QLatin1String(wav), out});
        return ReadFileBytes(out);
    };
    const QByteArray ogg = vorbis("stereo.wav", "5"), small = vorbis("mono.wav", "0");
    ASSERT_GT(ogg.size(), 10000);
    ExpectExactEnds("OGG", {ogg, small});
    const QByteArray voice = opus("stereo.wav", "64"), low = opus("mono.wav", "12");
    ASSERT_GT(voice.size(), 10000);
    ExpectExactEnds("Opus", {voice, low});
    RawImage image;
    image.Add(QStringLiteral("opus"), low, false);
    image.Add(QStringLiteral("end"), QByteArray(4096, '\0'), false);
    const std::vector<CarvedFile> found = image.Carve();
    ASSERT_NE(image.At(found, 0), nullptr);
    EXPECT_STREQ(image.At(found, 0)->extension, "opus");
}

// MP3 files lame writes, constant and variable rate, bare and with ID3 tags before and after,
// end at their last frame or their ID3v1 tail.
TEST(CarveTypes, Mp3FilesEndAtTheirLastFrameOrTag)
{
    NV_NEED("lame");
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString dir = temp.path();
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/stereo.wav"), Wave(2, 3)));
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/mono.wav"), Wave(1, 2)));
    int n = 0;
    auto encode = [&](const char *wav, const QStringList &options) {
        const QString out = dir + QStringLiteral("/%1.mp3").arg(++n);
        Tool(QStringLiteral("lame"), QStringList{QStringLiteral("--quiet")} + options +
                                         QStringList{dir + QLatin1Char('/') + QLatin1String(wav), out});
        return ReadFileBytes(out);
    };
    const QByteArray plain = encode("stereo.wav", {});
    const QByteArray tagged = encode("stereo.wav", {QStringLiteral("-V"), QStringLiteral("4"), QStringLiteral("--tt"),
                                                    QStringLiteral("Title"), QStringLiteral("--ta"), QStringLiteral("Artist"),
                                                    QStringLiteral("--add-id3v2")});
    const QByteArray low = encode("mono.wav", {QStringLiteral("-b"), QStringLiteral("32"), QStringLiteral("--resample"),
                                               QStringLiteral("16"), QStringLiteral("--id3v2-only"), QStringLiteral("--tt"),
                                               QStringLiteral("Low")});
    ASSERT_GT(plain.size(), 10000);
    ASSERT_TRUE(tagged.startsWith("ID3"));
    ASSERT_EQ(tagged.mid(tagged.size() - 128, 3), QByteArray("TAG"));
    ExpectExactEnds("MP3", {plain, tagged, low});
    ExpectExactEnds("MP3", {tagged});
}

// Kinds chosen before the pass: only their rows are tried, by the names the table gives.
TEST(CarveTypes, ChosenKindsAloneAreLookedFor)
{
    NV_NEED("bzip2", "convert");
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString dir = temp.path();
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/in"), Input(2000)));
    const QByteArray bz = Tool(QStringLiteral("bzip2"), {QStringLiteral("-c"), dir + QStringLiteral("/in")});
    Tool(QStringLiteral("convert"), {QStringLiteral("-size"), QStringLiteral("64x64"), QStringLiteral("gradient:"), dir + QStringLiteral("/a.png")});
    Tool(QStringLiteral("convert"), {QStringLiteral("-size"), QStringLiteral("64x64"), QStringLiteral("gradient:"), dir + QStringLiteral("/a.jpg")});
    RawImage image;
    image.Add(QStringLiteral("bz2"), bz, false);
    image.Add(QStringLiteral("png"), ReadFileBytes(dir + QStringLiteral("/a.png")), false);
    image.Add(QStringLiteral("jpg"), ReadFileBytes(dir + QStringLiteral("/a.jpg")), false);
    image.Add(QStringLiteral("text"), Input(300).left(12000), false);
    image.Add(QStringLiteral("end"), QByteArray(4096, '\0'), false);
    auto read = [&](uint64_t sector, uint32_t count, void *buffer) {
        std::memcpy(buffer, image.bytes.constData() + sector * 512, size_t(count) * 512);
        return true;
    };
    struct Case {
        QStringList names;
        std::vector<const char *> folders;   // of the parts bz2, png, jpg, text; null: not found
    };
    const Case cases[] = {
        {{QStringLiteral("png")}, {nullptr, "PNG", nullptr, nullptr}},
        {{QStringLiteral("JPEG"), QStringLiteral("bz2")}, {"BZIP2", nullptr, "JPEG", nullptr}},
        {{QStringLiteral("txt"), QStringLiteral("jpg")}, {nullptr, nullptr, "JPEG", "TXT"}},
    };
    for (const Case &c : cases) {
        CarveRange range;
        range.endSector = uint64_t(image.bytes.size()) / 512;
        QString unknown;
        ASSERT_TRUE(CarveRowsNamed(c.names, range.rows, unknown)) << qPrintable(unknown);
        std::vector<CarvedFile> found;
        CarveSectors(range, read, [&](const CarvedFile &f) { found.push_back(f); }, nullptr);
        for (size_t part = 0; part < c.folders.size(); ++part) {
            const CarvedFile *f = image.At(found, part);
            if (!c.folders[part]) {
                EXPECT_EQ(f, nullptr) << qPrintable(c.names.join(',')) << " " << part << " " << (f ? f->folder : "");
                continue;
            }
            ASSERT_NE(f, nullptr) << qPrintable(c.names.join(',')) << " " << part;
            EXPECT_STREQ(f->folder, c.folders[part]);
        }
    }
    uint32_t rows = 0;
    QString unknown;
    EXPECT_FALSE(CarveRowsNamed({QStringLiteral("png"), QStringLiteral("nothing")}, rows, unknown));
    EXPECT_EQ(unknown, QStringLiteral("nothing"));
}

}  // namespace
