// The kinds of packed files, programs and sound the content pass finds, on raw images of the files
// real tools write: each ends exactly, and a file cut short is never taken as whole.
#include "CarveRawImage.h"
#include "engine/carve/CarveScan.h"

#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The text lines give compressible input. The 40000 bytes after them come from a 32-bit wrapping
// product of the index and a fixed multiplier. Shifting that product right by 11 and truncating to
// char keeps product bits 11 to 18, which gives bytes with no text pattern. Packers compress these
// poorly, so the packed output stays many sectors long.
QByteArray Input(int lines)
{
    QByteArray out;
    for (int i = 0; i < lines; ++i)
        out += "line " + QByteArray::number(i) + " of the input, with a word or two\n";
    for (int i = 0; i < 40000; ++i)
        out += char((i * 2654435761u) >> 11);
    return out;
}

// Streams bzip2 writes, of one block and of several, end just past their end-of-stream marker.
TEST(CarveTypes, Bzip2StreamsEndExactly)
{
    NV_NEED("bzip2");
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString in = temp.path() + QStringLiteral("/in");
    ASSERT_TRUE(WriteFileBytes(in, Input(9000)));
    auto pack = [&](const char *level) { return Tool(QStringLiteral("bzip2"), {QLatin1String(level), QStringLiteral("-c"), in}); };
    // Level -1 uses bzip2's smallest block size, so the roughly 400 KB input spreads over several
    // blocks. Level -9 uses the largest block size, which holds the same input in one block.
    const QByteArray many = pack("-1"), one = pack("-9");
    // Truncating the input to empty lets the next pack give the stream bzip2 writes for no data,
    // which is smaller than one sector.
    ASSERT_TRUE(WriteFileBytes(in, QByteArray()));
    const QByteArray empty = pack("-9");
    // Only the first file is size-checked because ExpectExactEnds cuts files[0] in half by whole
    // sectors. A tiny first file would leave an empty cut.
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
    // One gcc call links a program and the other only compiles (-c), so the two ELF files differ
    // in kind.
    Tool(QStringLiteral("gcc"), {QStringLiteral("-O1"), QStringLiteral("-o"), dir + QStringLiteral("/tool"), dir + QStringLiteral("/tool.c")});
    Tool(QStringLiteral("gcc"), {QStringLiteral("-c"), QStringLiteral("-o"), dir + QStringLiteral("/tool.o"), dir + QStringLiteral("/tool.c")});
    const QByteArray program = ReadFileBytes(dir + QStringLiteral("/tool"));
    const QByteArray object = ReadFileBytes(dir + QStringLiteral("/tool.o"));
    ASSERT_GT(program.size(), 1024);
    ASSERT_GT(object.size(), 512);
    ExpectExactEnds("ELF", {program, object});
    // The object file is carved alone to check that its extension comes out as "o", not the
    // program's.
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
    // The archive type is forced with -t7z before the options, and -bd turns off the progress
    // display. The archive is then read back from its path.
    auto pack = [&](const QString &name, const QStringList &options) {
        Tool(QStringLiteral("7z"), QStringList{QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-t7z")} + options +
                                       QStringList{dir + QLatin1Char('/') + name, dir + QStringLiteral("/in")});
        return ReadFileBytes(dir + QLatin1Char('/') + name);
    };
    // With -mhc=off the end header is written unpacked, which is the plain case. Without that
    // option, as at -mx=9, 7z packs the end header, which is the encoded case.
    const QByteArray plain = pack(QStringLiteral("a.7z"), {QStringLiteral("-mhc=off")});
    const QByteArray encoded = pack(QStringLiteral("b.7z"), {QStringLiteral("-mx=9")});
    ASSERT_GT(plain.size(), 1000);
    // The encoded archive goes first, so it is the one ExpectExactEnds cuts in half and writes
    // again after the cut.
    ExpectExactEnds("7z", {encoded, plain});
}

// A WAV file of a tone with some noise: the sound the encoders are given.
QByteArray Wave(int channels, int seconds)
{
    // The result is 16-bit little-endian PCM with interleaved channels, where channel c is a tone
    // at 440 + 110c Hz. For example, Wave(2, 3) holds 44100 * 3 * 2 samples of 2 bytes, which is
    // 529200 data bytes.
    const int rate = 44100;
    QByteArray pcm;
    uint32_t seed = 7;
    for (int i = 0; i < rate * seconds; ++i)
        for (int c = 0; c < channels; ++c) {
            // A linear congruential step produces the noise. Its top 6 bits minus 32 add noise
            // between -32 and 31 to each sample.
            seed = seed * 1664525u + 1013904223u;
            const int v = int(8000 * __builtin_sin(i * (440.0 + 110 * c) * 6.283185307 / rate)) + int(seed >> 26) - 32;
            // The low byte is written first and then the high byte. Masking with 0xFF keeps
            // negative samples in two's complement.
            pcm += char(v & 0xFF);
            pcm += char((v >> 8) & 0xFF);
        }
    // le writes the n low bytes of v, least significant first.
    auto le = [](uint32_t v, int n) {
        QByteArray b;
        for (int i = 0; i < n; ++i)
            b += char((v >> (8 * i)) & 0xFF);
        return b;
    };
    // This is the 44-byte canonical header: RIFF size = 36 + data (file length minus 8), fmt chunk
    // of 16 bytes, format 1, channel count, rate, byte rate = rate * channels * 2, block align =
    // channels * 2, 16 bits per sample. The data chunk follows.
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
        // The output name joins the WAV name and the count of options, so the three encodes get
        // distinct files: stereo.wav-0.flac, mono.wav-2.flac and stereo.wav-3.flac.
        const QString out = dir + QStringLiteral("/%1-%2.flac").arg(QLatin1String(wav)).arg(options.size());
        Tool(QStringLiteral("flac"), QStringList{QStringLiteral("-s"), QStringLiteral("-f")} + options +
                                         QStringList{QStringLiteral("-o"), out, dir + QLatin1Char('/') + QLatin1String(wav)});
        return ReadFileBytes(out);
    };
    // The default encode keeps flac's padding block. The other two set --no-padding, and the last
    // also sets a fixed block size of 1152 at the fastest level.
    const QByteArray stereo = encode("stereo.wav", {});
    const QByteArray mono = encode("mono.wav", {QStringLiteral("-8"), QStringLiteral("--no-padding")});
    const QByteArray fast = encode("stereo.wav", {QStringLiteral("-0"), QStringLiteral("--no-padding"), QStringLiteral("--blocksize=1152")});
    ASSERT_GT(stereo.size(), 10000);
    // The padded stereo stream goes first, so it is the file cut in half.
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
    // Vorbis streams are made at quality 5 from stereo and quality 0 from mono. Opus streams are
    // made at 64 and 12 kbit/s. Within each kind, the larger stream is listed first, so it is the
    // one cut.
    const QByteArray ogg = vorbis("stereo.wav", "5"), small = vorbis("mono.wav", "0");
    ASSERT_GT(ogg.size(), 10000);
    ExpectExactEnds("OGG", {ogg, small});
    const QByteArray voice = opus("stereo.wav", "64"), low = opus("mono.wav", "12");
    ASSERT_GT(voice.size(), 10000);
    ExpectExactEnds("Opus", {voice, low});
    // The low-rate Opus stream is carved alone to check that its extension is "opus".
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
    // n numbers the outputs 1.mp3, 2.mp3 and 3.mp3, so no encode overwrites another.
    int n = 0;
    auto encode = [&](const char *wav, const QStringList &options) {
        const QString out = dir + QStringLiteral("/%1.mp3").arg(++n);
        Tool(QStringLiteral("lame"), QStringList{QStringLiteral("--quiet")} + options +
                                         QStringList{dir + QLatin1Char('/') + QLatin1String(wav), out});
        return ReadFileBytes(out);
    };
    const QByteArray plain = encode("stereo.wav", {});
    // The -V 4 setting gives variable rate, and --add-id3v2 puts an ID3v2 tag at the front. The
    // asserts below check that the ID3v2 head and a 128-byte ID3v1 tail are both present.
    const QByteArray tagged = encode("stereo.wav", {QStringLiteral("-V"), QStringLiteral("4"), QStringLiteral("--tt"),
                                                    QStringLiteral("Title"), QStringLiteral("--ta"), QStringLiteral("Artist"),
                                                    QStringLiteral("--add-id3v2")});
    // This encode is 32 kbit/s, resampled to 16 kHz, with --id3v2-only, so there is no ID3v1 tail.
    const QByteArray low = encode("mono.wav", {QStringLiteral("-b"), QStringLiteral("32"), QStringLiteral("--resample"),
                                               QStringLiteral("16"), QStringLiteral("--id3v2-only"), QStringLiteral("--tt"),
                                               QStringLiteral("Low")});
    ASSERT_GT(plain.size(), 10000);
    ASSERT_TRUE(tagged.startsWith("ID3"));
    ASSERT_EQ(tagged.mid(tagged.size() - 128, 3), QByteArray("TAG"));
    ExpectExactEnds("MP3", {plain, tagged, low});
    // Run alone, the ID3-tagged stream becomes the file that is cut, so a cut behind an ID3v2 head
    // is tried too.
    ExpectExactEnds("MP3", {tagged});
}

// MP3 files without an Info or Xing frame (lame -t, ffmpeg told to write none), of constant and
// variable rate, with and without ID3 tags, end at their last frame or their ID3v1 tail; one
// broken off is cut after its last sound frame (the last whose next header follows it).
TEST(CarveTypes, Mp3FilesWithoutAnInfoFrameEndAtTheirLastFrame)
{
    NV_NEED("lame", "ffmpeg", "ffprobe");
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString dir = temp.path();
    const QString wav = dir + QStringLiteral("/stereo.wav");
    ASSERT_TRUE(WriteFileBytes(wav, Wave(2, 4)));
    int n = 0;
    // lame's options are split on spaces with SkipEmptyParts, so lame("") passes no options. Both
    // lambdas return the path rather than the bytes, because ffprobe reads the files again later.
    auto lame = [&](const char *options) {
        const QString out = dir + QStringLiteral("/%1.mp3").arg(++n);
        Tool(QStringLiteral("lame"), QStringList{QStringLiteral("--quiet")} +
                                         QString::fromLatin1(options).split(QLatin1Char(' '), Qt::SkipEmptyParts) +
                                         QStringList{wav, out});
        return out;
    };
    auto ffmpeg = [&](const char *options) {
        const QString out = dir + QStringLiteral("/%1.mp3").arg(++n);
        Tool(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-i"), wav,
                                                   QStringLiteral("-c:a"), QStringLiteral("libmp3lame")} +
                                           QString::fromLatin1(options).split(QLatin1Char(' ')) + QStringList{out});
        return out;
    };
    // lame -t and ffmpeg's -write_xing 0 leave out the Info or Xing frame. The order matters:
    // files[0] is the one ExpectExactEnds cuts, and files[3] is the one carrying ID3 tags, which
    // is used below.
    const QStringList paths = {
        lame("-t"),
        lame("--noreplaygain -t --cbr -b 192"),
        lame("-t -V 4"),
        lame("-t --tt Title --ta Artist --add-id3v2"),
        ffmpeg("-b:a 128k -write_xing 0"),
        ffmpeg("-q:a 5 -write_xing 0 -id3v2_version 0 -write_id3v1 1"),
    };
    std::vector<QByteArray> files;
    for (const QString &path : paths)
        files.push_back(ReadFileBytes(path));
    for (const QByteArray &f : files)
        ASSERT_EQ(f.indexOf("Xing"), -1);
    // files[3] must end in a 128-byte ID3v1 tag, because the APEv2 tag is spliced in just before
    // that tail.
    ASSERT_EQ(files[3].mid(files[3].size() - 128, 3), QByteArray("TAG"));
    // An APEv2 tag after the frames (as taggers and gain tools write it, built here from its
    // format), before the ID3v1 tail or at the end; after a stream with an Info frame too.
    auto le32 = [](uint32_t v) { return QByteArray(reinterpret_cast<const char *>(&v), 4); };
    // The item holds value length 5, flags 0, the key "Title" with its terminating zero, and the
    // value "Tone!", for 8 + 11 = 19 bytes.
    const QByteArray item = le32(5) + le32(0) + QByteArray("Title\0Tone!", 11);
    // Each header or footer is 32 bytes: preamble, version 2000, tag size = item + 32, item count
    // 1, flags, then 8 zero bytes. The two calls below differ only in flags, giving the leading
    // and trailing block.
    auto ape = [&](uint32_t flags) {
        return "APETAGEX" + le32(2000) + le32(uint32_t(item.size() + 32)) + le32(1) + le32(flags) + QByteArray(8, '\0');
    };
    // The whole tag is 32 + 19 + 32 = 83 bytes.
    const QByteArray tag = ape(0xA0000000u) + item + ape(0x80000000u);
    const QByteArray withInfo = ReadFileBytes(lame(""));
    ASSERT_NE(withInfo.indexOf("Info"), -1);
    // The tag goes after plain frames, between files[3]'s frames and its re-added ID3v1 tail, and
    // after a stream that has an Info frame.
    std::vector<QByteArray> tagged = {files[0] + tag, files[3].left(files[3].size() - 128) + tag + files[3].right(128),
                                      withInfo + tag};
    ExpectExactEnds("MP3", tagged);
    ExpectExactEnds("MP3", files);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(qPrintable(paths[i]));
        // The frames' ends, by ffprobe.
        const QByteArray packets = Tool(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"),
            QStringLiteral("-show_entries"), QStringLiteral("packet=pos,size"), QStringLiteral("-of"),
            QStringLiteral("compact=p=0:nk=0"), paths[i]});
        std::vector<qsizetype> ends;
        for (const QByteArray &line : packets.split('\n')) {
            qsizetype pos = -1, size = -1;
            for (const QByteArray &field : line.split('|'))
                if (field.startsWith("pos="))
                    pos = field.mid(4).toLongLong();
                else if (field.startsWith("size="))
                    size = field.mid(5).toLongLong();
            // Lines without a position or size, such as the empty last line, add nothing.
            if (pos >= 0 && size > 0)
                ends.push_back(pos + size);
        }
        // Requiring more than 20 frames means the half-file cut falls among many frames.
        ASSERT_GT(ends.size(), 20u);
        const qsizetype cut = files[i].size() / 2 / 512 * 512;
        // sound is the largest frame end strictly before the cut. For example, with frame ends
        // 4100 and 4726 and a cut at 4608, sound is 4100, and the frame broken off at 4608 is not
        // counted.
        qsizetype sound = 0;
        for (const qsizetype e : ends)
            if (e < cut)
                sound = std::max(sound, e);
        // 32 KiB of pseudo-random bytes, taken from the top 8 bits of each linear congruential
        // step, follow the cut piece. The carver therefore meets neither zeros nor further frames
        // right after the cut.
        QByteArray other(64 * 512, '\0');
        uint32_t seed = 9;
        for (char &c : other) {
            seed = seed * 1664525u + 1013904223u;
            c = char(seed >> 24);
        }
        RawImage image;
        image.Add(QStringLiteral("cut"), files[i].left(cut), false);
        image.Add(QStringLiteral("other"), other, false);
        image.Add(QStringLiteral("end"), QByteArray(8192, '\0'), false);
        const std::vector<CarvedFile> found = image.Carve();
        const CarvedFile *f = image.At(found, 0);
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(f->folder, "MP3");
        EXPECT_TRUE(f->partial);
        // The broken-off stream must end exactly at its last whole frame, not at the cut.
        EXPECT_EQ(f->bytes, uint64_t(sound));
    }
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
    // The same 64x64 gradient is written twice, and convert picks PNG or JPEG from the file
    // extension.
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
    // Names may be extensions or folder names. Each case lists, for the parts bz2, png, jpg and
    // text, which folder must be found, and null where the chosen rows must find nothing.
    const Case cases[] = {
        {{QStringLiteral("png")}, {nullptr, "PNG", nullptr, nullptr}},
        {{QStringLiteral("JPEG"), QStringLiteral("bz2")}, {"BZIP2", nullptr, "JPEG", nullptr}},
        {{QStringLiteral("txt"), QStringLiteral("jpg")}, {nullptr, nullptr, "JPEG", "TXT"}},
    };
    for (const Case &c : cases) {
        CarveRange range;
        range.endSector = uint64_t(image.bytes.size()) / 512;
        QString unknown;
        // On success, CarveRowsNamed sets range.rows. On failure, it leaves the bad name in
        // unknown, which the assert prints.
        ASSERT_TRUE(CarveRowsNamed(c.names, range.rows, unknown)) << qPrintable(unknown);
        std::vector<CarvedFile> found;
        CarveSectors(range, read, [&](const CarvedFile &f) { found.push_back(f); }, nullptr);
        for (size_t part = 0; part < c.folders.size(); ++part) {
            const CarvedFile *f = image.At(found, part);
            if (!c.folders[part]) {
                // A part found when it should not be also prints the folder it was taken as.
                EXPECT_EQ(f, nullptr) << qPrintable(c.names.join(',')) << " " << part << " " << (f ? f->folder : "");
                continue;
            }
            ASSERT_NE(f, nullptr) << qPrintable(c.names.join(',')) << " " << part;
            EXPECT_STREQ(f->folder, c.folders[part]);
        }
    }
    uint64_t rows = 0;
    QString unknown;
    // A single unknown name fails the whole list, even after a valid name, and that unknown name
    // is the one reported.
    EXPECT_FALSE(CarveRowsNamed({QStringLiteral("png"), QStringLiteral("nothing")}, rows, unknown));
    EXPECT_EQ(unknown, QStringLiteral("nothing"));
}

// The kinds the pass names its files by choose the rows that find them.
TEST(CarveTypes, KindNamesChooseTheirRows)
{
    const std::span<const CarveType> types = CarveTypes();
    // In rowsOf, bit i stands for row i of CarveTypes(). The bitmask holds every row whose folder
    // matches.
    auto rowsOf = [&](const char *folder) {
        uint64_t rows = 0;
        for (size_t i = 0; i < types.size(); ++i)
            if (std::strcmp(types[i].folder, folder) == 0)
                rows |= uint64_t(1) << i;
        return rows;
    };
    // Each name must choose exactly the rows of its container's folder. For example, "docx" and
    // "XLSX" both choose the ZIP rows, which shows that name case does not matter.
    const struct {
        const char *name, *folder;
    } cases[] = {{"docx", "ZIP"}, {"XLSX", "ZIP"}, {"pptx", "ZIP"}, {"odt", "ZIP"}, {"m4a", "MP4"}, {"mov", "MP4"},
                 {"wav", "RIFF"}, {"avi", "RIFF"}, {"webp", "RIFF"}, {"doc", "OLE"}, {"xls", "OLE"}, {"ppt", "OLE"},
                 {"msg", "OLE"}, {"mp3", "MP3"}, {"ogg", "OGG"}, {"opus", "OGG"}, {"flac", "FLAC"}, {"dll", "EXE"},
                 {"jpeg", "JPEG"}, {"tiff", "TIFF"}, {"webm", "MKV"}, {"mkv", "MKV"}, {"oft", "OLE"},
                 {"rar", "RAR"}};
    for (const auto &c : cases) {
        uint64_t rows = 0;
        QString unknown;
        EXPECT_TRUE(CarveRowsNamed({QLatin1String(c.name)}, rows, unknown)) << c.name;
        EXPECT_EQ(rows, rowsOf(c.folder)) << c.name;
        // Requiring rows to be nonzero keeps a folder that is absent from the table from passing
        // as 0 == 0.
        EXPECT_NE(rows, 0u) << c.name;
    }
    // Every kind names a row, and the list of known names holds them all.
    const QStringList known = CarveKindsKnown();
    // Every kind name must resolve to at least one row and appear in CarveKindsKnown. After that,
    // every row's own extension must appear there too.
    for (const CarveKindName &kind : CarveKindNames()) {
        uint64_t rows = 0;
        QString unknown;
        EXPECT_TRUE(CarveRowsNamed({QLatin1String(kind.extension)}, rows, unknown) && rows) << kind.extension;
        EXPECT_TRUE(known.contains(QLatin1String(kind.extension))) << kind.extension;
    }
    for (const CarveType &t : types)
        EXPECT_TRUE(known.contains(QLatin1String(t.extension))) << t.extension;
}

// A compound file written by hand in python: the header, its FAT sectors first (or last), the
// directory, then each stream (all above the mini stream's cutoff). argv: major version, "end"
// to put the FAT last, then name=length pairs, and a class id "{...}" for the root entry.
const char kCompoundWriter[] = R"(
import struct, sys, uuid
major = int(sys.argv[1]); fat_last = sys.argv[2] == "end"
streams = [(a.split("=")[0], int(a.split("=")[1])) for a in sys.argv[3:] if not a.startswith("{")]
root_class = b"".join(uuid.UUID(a).bytes_le for a in sys.argv[3:] if a.startswith("{")) or bytes(16)
S = 512 if major == 3 else 4096
FREE, END, FATS = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD
ceil = lambda n: (n + S - 1) // S
dirs = ceil((len(streams) + 1) * 128)
data = sum(ceil(n) for _, n in streams)
nf = 1
while nf * (S // 4) < nf + dirs + data:
    nf += 1
fat = [FREE] * (nf * (S // 4))
first_fat = dirs + data if fat_last else 0
for i in range(nf):
    fat[first_fat + i] = FATS
def chain(start, count):
    for i in range(count):
        fat[start + i] = start + i + 1 if i + 1 < count else END
    return start
at = 0 if fat_last else nf
first_dir = chain(at, dirs); at += dirs
starts = []
for _, n in streams:
    starts.append(chain(at, ceil(n))); at += ceil(n)
def entry(name, kind, start, size, child=FREE, right=FREE, clsid=bytes(16)):
    n = name.encode("utf-16-le") + b"\0\0"
    return (n.ljust(64, b"\0") + struct.pack("<HBBIII", len(n), kind, 1, FREE, right, child) + clsid
            + struct.pack("<I", 0) + bytes(16) + struct.pack("<IQ", start, size))
directory = entry("Root Entry", 5, END, 0, child=1 if streams else FREE, clsid=root_class)
for i, (name, n) in enumerate(streams):
    directory += entry(name, 2, starts[i], n, right=i + 2 if i + 1 < len(streams) else FREE)
directory = directory.ljust(dirs * S, b"\0")
header = (b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + bytes(16) + struct.pack("<HHHHH", 0x3E, major, 0xFFFE, S.bit_length() - 1, 6)
          + bytes(6) + struct.pack("<IIIIIIIII", dirs if major == 4 else 0, nf, first_dir, 0, 4096, END, 0, END, 0)
          + b"".join(struct.pack("<I", first_fat + i if i < nf else FREE) for i in range(109))).ljust(S, b"\0")
fats = b"".join(struct.pack("<I", v) for v in fat)
body = b""
for i, (name, n) in enumerate(streams):
    text = ("%s holds line %d of its words\n" % (name, i)).encode() * (n // 20 + 1)
    body += text[:n].ljust(ceil(n) * S, b"\0")
sys.stdout.buffer.write(header + (directory + body + fats if fat_last else fats + directory + body))
)";

// The script runs with the major version, "end" or "start", and the stream arguments, and its
// output bytes are the file. Arguments starting with "{" set the root class and are not streams.
// Sectors are 512 bytes for major 3 and 4096 otherwise. The FAT count grows until its entries
// cover the FAT, directory and data sectors. For example, major 3 with Workbook=9000 has 1
// directory sector, 18 data sectors and 1 FAT sector, so the file is 21 * 512 = 10752 bytes.
QByteArray Compound(int major, bool fatLast, const QStringList &streams)
{
    return Tool(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), QLatin1String(kCompoundWriter),
                                                       QString::number(major), fatLast ? QStringLiteral("end") : QStringLiteral("start")} +
                                               streams);
}

// Compound files end past the highest sector their FAT uses, named by the streams they hold,
// else by their root entry's class; one cut short is not taken whole. Their streams hold no
// checks: they are marked unverified.
TEST(CarveTypes, CompoundFilesEndAtTheirHighestSector)
{
    NV_NEED("python3");
    struct Case {
        const char *folder, *extension;
        int major;
        bool fatLast;
        QStringList streams;
    };
    // Each case gives the folder and extension expected. A case with only a Data stream leaves the
    // choice to the root class, and the last two cases show that a named stream wins over the
    // class.
    const Case cases[] = {
        {"DOC", "doc", 3, false, {QStringLiteral("WordDocument=6000"), QStringLiteral("1Table=4096")}},
        {"XLS", "xls", 3, true, {QStringLiteral("Workbook=9000")}},
        {"XLS", "xls", 3, false, {QStringLiteral("Book=5000")}},
        {"PPT", "ppt", 3, false, {QStringLiteral("Current User=4100"), QStringLiteral("PowerPoint Document=7000")}},
        {"MSG", "msg", 4, false, {QStringLiteral("__substg1.0_0037001F=20000"), QStringLiteral("__properties_version1.0=4096")}},
        {"OLE", "ole", 4, true, {QStringLiteral("Contents=30000")}},
        {"DOC", "doc", 3, false, {QStringLiteral("{00020906-0000-0000-C000-000000000046}"), QStringLiteral("Data=5000")}},
        {"DOC", "doc", 3, true, {QStringLiteral("{00020900-0000-0000-C000-000000000046}"), QStringLiteral("Data=5000")}},
        {"XLS", "xls", 3, false, {QStringLiteral("{00020820-0000-0000-C000-000000000046}"), QStringLiteral("Data=5000")}},
        {"XLS", "xls", 3, false, {QStringLiteral("{00020810-0000-0000-C000-000000000046}"), QStringLiteral("Data=5000")}},
        {"PPT", "ppt", 3, false, {QStringLiteral("{64818D10-4F9B-11CF-86EA-00AA00B929E8}"), QStringLiteral("Pictures=5000")}},
        {"MSG", "msg", 4, false, {QStringLiteral("{00020D0B-0000-0000-C000-000000000046}"), QStringLiteral("Data=5000")}},
        {"MSG", "oft", 3, false, {QStringLiteral("{0006F046-0000-0000-C000-000000000046}"), QStringLiteral("Data=5000")}},
        // The streams decide before the class.
        {"XLS", "xls", 3, false, {QStringLiteral("{00020906-0000-0000-C000-000000000046}"), QStringLiteral("Workbook=5000")}},
        {"OLE", "ole", 3, false, {QStringLiteral("{00000000-0000-0000-C000-000000000046}"), QStringLiteral("Data=5000")}},
    };
    for (const Case &c : cases) {
        const QByteArray file = Compound(c.major, c.fatLast, c.streams);
        // Requiring more than 4096 bytes means the half cut keeps at least four sectors.
        ASSERT_GT(file.size(), 4096) << c.folder;
        // These files carry no checks, so they are passed as unverified. Each must still end past
        // its highest FAT-used sector.
        ExpectExactEnds(c.folder, {file}, true);
        RawImage image;
        image.Add(QStringLiteral("file"), file, false);
        image.Add(QStringLiteral("end"), QByteArray(8192, '\0'), false);
        // The file is carved alone again to check its extension, which can differ from its folder,
        // as with "oft" under MSG.
        const std::vector<CarvedFile> found = image.Carve();
        ASSERT_NE(image.At(found, 0), nullptr) << c.folder;
        EXPECT_STREQ(image.At(found, 0)->extension, c.extension);
    }
}

// A program written by hand in python: the MZ and PE headers, a code and a data section; argv:
// "32" or "64", "dll" or "exe", the bytes of a certificate table after the sections (0: none),
// the bytes of an overlay after all, then "sum" for a checksum, "png" for a picture at the data
// section's start.
const char kPeWriter[] = R"(
import struct, sys, zlib
wide = sys.argv[1] == "64"; dll = sys.argv[2] == "dll"; cert = int(sys.argv[3]); overlay = int(sys.argv[4])
flags = sys.argv[5]
dos = (b"MZ" + bytes(58) + struct.pack("<I", 0x80)).ljust(0x80, b"\0")
dirs = [(0, 0)] * 16
if cert:
    dirs[4] = (0x800, cert)
optional_size = (112 if wide else 96) + 16 * 8
coff = b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664 if wide else 0x14C, 2, 0, 0, 0, optional_size, 0x2022 if dll else 0x0022)
if wide:
    opt = struct.pack("<HBBIIIII", 0x20B, 14, 0, 0x200, 0x400, 0, 0x1000, 0x1000) + struct.pack("<Q", 0x140000000)
else:
    opt = struct.pack("<HBBIIIIII", 0x10B, 14, 0, 0x200, 0x400, 0, 0x1000, 0x1000, 0x2000) + struct.pack("<I", 0x400000)
opt += struct.pack("<IIHHHHHHIIIIHH", 0x1000, 0x200, 6, 0, 0, 0, 6, 0, 0, 0x3000, 0x200, 0, 3, 0x8160)
opt += struct.pack("<QQQQ" if wide else "<IIII", 0x100000, 0x1000, 0x100000, 0x1000) + struct.pack("<II", 0, 16)
opt += b"".join(struct.pack("<II", *d) for d in dirs)
assert len(opt) == optional_size
sections = (b".text\0\0\0" + struct.pack("<IIIIIIHHI", 0x10, 0x1000, 0x200, 0x200, 0, 0, 0, 0, 0x60000020)
            + b".data\0\0\0" + struct.pack("<IIIIIIHHI", 0x400, 0x2000, 0x400, 0x400, 0, 0, 0, 0, 0xC0000040))
head = (dos + coff + opt + sections).ljust(0x200, b"\0")
text = b"\x31\xC0\xC3".ljust(0x200, b"\xCC")
data = (b"the data of the program\0" * 64)[:0x400]
if "png" in flags:
    chunk = lambda kind, body: struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 0, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(b"\0\x10\x20\x30\x40" * 4)) + chunk(b"IEND", b""))
    data = png + data[len(png):]
out = head + text + data
if cert:
    out += struct.pack("<IHH", cert, 0x200, 2) + bytes(cert - 8)
if "sum" in flags:
    at = 0x80 + 24 + 64
    total = 0
    for i in range(0, len(out), 2):
        if i not in (at, at + 2):
            total += out[i] | (out[i + 1] << 8 if i + 1 < len(out) else 0)
            total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    out = out[:at] + struct.pack("<I", total + len(out)) + out[at + 4:]
out += b"\x01\x02 overlay " * (overlay // 11) + bytes(overlay % 11)
sys.stdout.buffer.write(out)
)";

// The script builds a 0x200-byte header block, a 0x200-byte code section and a 0x400-byte data
// section, for 0x800 bytes. A certificate table of certificate bytes follows when that value is
// nonzero, then the overlay. With "sum", the checksum field at offset 0x80 + 24 + 64 is filled.
// The overlay repeats an 11-byte pattern and pads the rest with zeros, so 3000 gives 272 copies
// and 8 zeros.
QByteArray Program(const char *width, const char *kind, int certificate, int overlay = 0, const char *flags = "")
{
    return Tool(QStringLiteral("python3"), {QStringLiteral("-c"), QLatin1String(kPeWriter), QLatin1String(width),
                                            QLatin1String(kind), QString::number(certificate), QString::number(overlay),
                                            QLatin1String(flags)});
}

// Programs end at their last section's raw data or their certificate table; an overlay past
// them is not guessed. One without a checksum that holds is marked unverified.
TEST(CarveTypes, PeProgramsEndAtTheirLastSectionOrCertificates)
{
    NV_NEED("python3");
    // The three programs are a 64-bit plain one, a 32-bit plain one, and a 64-bit one with a
    // 264-byte certificate table.
    const QByteArray plain = Program("64", "exe", 0), old = Program("32", "exe", 0), signedOne = Program("64", "exe", 264);
    ASSERT_EQ(plain.size(), 0x800);
    ASSERT_EQ(signedOne.size(), 0x800 + 264);
    // None of these programs has a checksum, so all are expected unverified. The second call puts
    // the signed program first, so that one is cut.
    ExpectExactEnds("EXE", {plain, old, signedOne}, true);
    ExpectExactEnds("EXE", {signedOne, plain}, true);
    // A checksum that holds, and a picture held inside a section, keep the program whole.
    const QByteArray summed = Program("64", "exe", 264, 0, "sum"), picture = Program("32", "exe", 0, 0, "png");
    // A nonzero checksum field shows that the "sum" flag wrote it. ExpectExactEnds then expects
    // the summed program verified.
    ASSERT_NE(summed.mid(0x80 + 24 + 64, 4), QByteArray(4, '\0'));
    ExpectExactEnds("EXE", {summed});
    // The PNG starts at offset 0x400 inside the program, which is a sector start where its
    // signature can also be met. The program must still be taken whole at 0x800 bytes.
    ExpectExactEnds("EXE", {picture, plain}, true);
    RawImage image;
    // The first part is a 32-bit DLL, carved to check that its extension is "dll". The second is a
    // program followed by a 3000-byte overlay.
    image.Add(QStringLiteral("dll"), Program("32", "dll", 0), false);
    image.Add(QStringLiteral("overlay"), Program("64", "exe", 0, 3000), false);
    image.Add(QStringLiteral("end"), QByteArray(8192, '\0'), false);
    const std::vector<CarvedFile> found = image.Carve();
    ASSERT_NE(image.At(found, 0), nullptr);
    EXPECT_STREQ(image.At(found, 0)->extension, "dll");
    ASSERT_NE(image.At(found, 1), nullptr);
    EXPECT_STREQ(image.At(found, 1)->extension, "exe");
    // The overlay is not counted, so the program ends at its last section, 0x800 bytes.
    EXPECT_EQ(image.At(found, 1)->bytes, uint64_t(0x800));
}

}  // namespace
