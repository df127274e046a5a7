// Matroska and WebM files ffmpeg writes and RAR archives written from their block headers, on
// raw images: each ends exactly, and one cut short or broken is never taken whole.
#include "CarveRawImage.h"
#include "support/TestSupport.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Bytes that hold no file: the data between the pieces of a fragmented one.
QByteArray Noise(int bytes, uint32_t seed)
{
    QByteArray out(bytes, '\0');
    for (int i = 0; i < bytes; ++i) {
        seed = seed * 1664525u + 1013904223u;
        out[i] = char(seed >> 24);
    }
    return out;
}

// A file in two pieces with other data (or zeros) between them, then the whole file: the
// first is not taken whole (a prefix marked partial at most), the second is found exactly.
void ExpectPiecesNotWhole(const char *folder, const QByteArray &file, qsizetype cut, bool zeros = false)
{
    RawImage image;
    image.Add(QStringLiteral("first piece"), file.left(cut), false);
    image.Add(QStringLiteral("between"), zeros ? QByteArray(64 * 1024, '\0') : Noise(64 * 1024, uint32_t(cut)), false);
    image.Add(QStringLiteral("second piece"), file.mid(cut), false);
    image.Add(QStringLiteral("whole"), file, false);
    image.Add(QStringLiteral("end"), QByteArray(8192, '\0'), false);
    const std::vector<CarvedFile> found = image.Carve();
    const CarvedFile *first = image.At(found, 0);
    if (first && QLatin1String(first->folder) == QLatin1String(folder)) {
        EXPECT_TRUE(first->partial) << folder << ": a file in pieces taken whole, " << first->bytes;
        EXPECT_LE(first->bytes, uint64_t(cut)) << folder;
    }
    const CarvedFile *whole = image.At(found, 3);
    ASSERT_NE(whole, nullptr) << folder;
    EXPECT_STREQ(whole->folder, folder);
    EXPECT_EQ(whole->bytes, uint64_t(file.size()));
    EXPECT_FALSE(whole->partial);
}

// A segment's top-level clusters (of sizes of more than a byte) restated as of unknown size, as some live
// writers leave them.
QByteArray ClustersOfUnknownSize(QByteArray file)
{
    const qsizetype segment = file.indexOf("\x18\x53\x80\x67");
    for (qsizetype at = segment + 12; at + 8 <= file.size();) {
        int idLength = 1;
        while (idLength < 4 && !(uint8_t(file[at]) & (0x80 >> (idLength - 1))))
            ++idLength;
        const qsizetype sizeAt = at + idLength;
        const uint8_t first = uint8_t(file[sizeAt]);
        const int sizeLength = __builtin_clz(uint32_t(first)) - 23;
        uint64_t size = first & (0xFF >> sizeLength);
        for (int i = 1; i < sizeLength; ++i)
            size = size << 8 | uint8_t(file[sizeAt + i]);
        if (file.mid(at, 4) == QByteArray("\x1F\x43\xB6\x75") && sizeLength > 1) {
            QByteArray unknown(sizeLength, '\xFF');
            unknown[0] = char(0xFF >> (sizeLength - 1));
            file.replace(sizeAt, sizeLength, unknown);
        }
        at = sizeAt + sizeLength + qsizetype(size);
    }
    return file;
}

// Matroska and WebM files ffmpeg writes, of a known segment size (with and without CRC-32
// elements) and streamed to a pipe (of unknown size, its clusters too), end exactly; cut or in
// pieces they are not taken whole.
TEST(CarveContainers, MatroskaFilesEndAtTheirSegment)
{
    NV_NEED("ffmpeg");
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    struct Case {
        const char *folder, *extension;
        QStringList codecs;
        const char *format;
        bool pipe;
        bool unknownClusters = false;
    };
    const QStringList mpeg4 = {QStringLiteral("-c:v"), QStringLiteral("mpeg4"), QStringLiteral("-c:a"), QStringLiteral("pcm_s16le")};
    const QStringList vp8 = {QStringLiteral("-c:v"), QStringLiteral("libvpx"), QStringLiteral("-c:a"), QStringLiteral("libopus")};
    const Case cases[] = {
        {"MKV", "mkv", mpeg4, "matroska", false},
        {"MKV", "mkv", mpeg4 + QStringList{QStringLiteral("-write_crc32"), QStringLiteral("0")}, "matroska", false},
        {"MKV", "mkv", mpeg4, "matroska", true},
        {"MKV", "mkv", mpeg4 + QStringList{QStringLiteral("-write_crc32"), QStringLiteral("0")}, "matroska", true, true},
        {"WEBM", "webm", vp8, "webm", false},
        {"WEBM", "webm", vp8, "webm", true},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString out = temp.path() + QStringLiteral("/%1.%2").arg(++n).arg(QLatin1String(c.extension));
        const QStringList args = QStringList{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                                             QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                             QStringLiteral("testsrc=size=96x64:rate=10:duration=4"),
                                             QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                                             QStringLiteral("sine=frequency=440:duration=4"),
                                             QStringLiteral("-fflags"), QStringLiteral("+bitexact")} +
                                 c.codecs + QStringList{QStringLiteral("-f"), QLatin1String(c.format), c.pipe ? QStringLiteral("-") : out};
        const ProgramResult made = RunProgram(QStringLiteral("ffmpeg"), args);
        ASSERT_TRUE(made.Ok()) << made.err.constData();
        QByteArray file = c.pipe ? made.out : ReadFileBytes(out);
        if (c.unknownClusters) {
            const QByteArray before = file;
            file = ClustersOfUnknownSize(file);
            ASSERT_NE(file, before);
        }
        ASSERT_GT(file.size(), 8192) << n;
        // A segment of unknown size states so in its size field, all ones.
        ASSERT_EQ(file.mid(file.indexOf("\x18\x53\x80\x67") + 4, 8) == QByteArray("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), c.pipe) << n;
        ExpectExactEnds(c.folder, {file});
        for (const bool zeros : {false, true})
            ExpectPiecesNotWhole(c.folder, file, file.size() / 3 / 4096 * 4096, zeros);
        RawImage image;
        image.Add(QStringLiteral("file"), file, false);
        image.Add(QStringLiteral("end"), QByteArray(8192, '\0'), false);
        const std::vector<CarvedFile> found = image.Carve();
        ASSERT_NE(image.At(found, 0), nullptr) << n;
        EXPECT_STREQ(image.At(found, 0)->extension, c.extension);
    }
}

// An archive written from its block headers, of stored files (and one whose data is marked
// packed), with the CRC32 of each header (its low 16 bits in version 4) and of each stored
// file. argv: "4" or "5", the index of a file whose header CRC is broken (-1: none), "packed"
// or "stored" for the last file, "extra" to give the files an extra area ("locked": the
// headers after the main one encrypted), then the files' sizes. The offset of the broken block goes to standard error.
const char kRarWriter[] = R"(
import struct, sys, zlib
version = sys.argv[1]; broken = int(sys.argv[2]); packed = sys.argv[3] == "packed"; extra = sys.argv[4] == "extra"
locked = sys.argv[4] == "locked"
sizes = [int(a) for a in sys.argv[5:]]
def content(i, n):
    text = ("file %d holds line %%d of its words\n" % i)
    out = b"".join((text % k).encode() for k in range(n // 20 + 1))[:n]
    return out
def vint(n):
    out = b""
    while True:
        b = n & 0x7F; n >>= 7
        if not n:
            return out + bytes([b])
        out += bytes([b | 0x80])
def block4(kind, flags, body, data=b""):
    head = struct.pack("<BHH", kind, flags, 7 + len(body)) + body
    return struct.pack("<H", zlib.crc32(head) & 0xFFFF) + head + data
def block5(kind, flags, fields, extra=b"", data=b""):
    flags |= (1 if extra else 0) | (2 if data else 0)
    body = vint(kind) + vint(flags) + (vint(len(extra)) if extra else b"") + (vint(len(data)) if data else b"") + fields + extra
    size = vint(len(body))
    return struct.pack("<I", zlib.crc32(size + body)) + size + body + data
out = b"Rar!\x1a\x07\x00" + block4(0x73, 0x0080 if locked else 0, struct.pack("<HI", 0, 0)) if version == "4" else \
      b"Rar!\x1a\x07\x01\x00" + (block5(4, 0, vint(0) + vint(0) + vint(15) + bytes(16 + 16 + 12)) if locked else b"") + \
      block5(1, 0, vint(0))
for i, n in enumerate(sizes):
    data = content(i, n)
    name = b"file%d.txt" % i
    last_packed = packed and i + 1 == len(sizes)
    if version == "4":
        body = struct.pack("<IIBIIBBHI", len(data), 2 * len(data) if last_packed else len(data), 3, zlib.crc32(data),
                           0x5A2C6000, 29, 0x33 if last_packed else 0x30, len(name), 0x81A4) + name
        if extra:
            body += struct.pack("<H", 0x8000) + bytes(4)
            b = block4(0x74, 0x9000, body, data)
        else:
            b = block4(0x74, 0x8000, body, data)
    else:
        fields = (vint(0x0006) + vint(2 * len(data) if last_packed else len(data)) + vint(0x1A4) +
                  struct.pack("<II", 0x5F5E1000, zlib.crc32(data)) + vint((1 << 7) if last_packed else 0) + vint(1) +
                  vint(len(name)) + name)
        rest = vint(3) + vint(0x0003) + struct.pack("<I", 0x5F5E1000)
        b = block5(2, 0, fields, vint(len(rest)) + rest if extra else b"", data)
    if i == broken:
        sys.stderr.write("%d\n" % len(out))
        b = bytes([b[0] ^ 0x5A]) + b[1:]
    out += b
out += block4(0x7B, 0x4000, b"") if version == "4" else block5(5, 0, vint(0))
sys.stdout.buffer.write(out)
)";

struct RarMade {
    QByteArray bytes;
    qsizetype brokenAt = -1;
};

RarMade Rar(const char *version, int broken, bool packed, const char *extra, const QStringList &sizes)
{
    const ProgramResult r = RunProgram(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), QLatin1String(kRarWriter),
                                                                              QLatin1String(version), QString::number(broken),
                                                                              packed ? QStringLiteral("packed") : QStringLiteral("stored"),
                                                                              QLatin1String(extra)} +
                                                                      sizes);
    EXPECT_TRUE(r.Ok()) << r.err.constData();
    RarMade made{r.out};
    if (broken >= 0)
        made.brokenAt = r.err.trimmed().toLongLong();
    return made;
}

// RAR archives of versions 4 and 5 end at their end-of-archive block; cut, in pieces or with a
// broken header CRC they are not taken whole, and one with a broken header is cut at the
// block before it, marked partial.
TEST(CarveContainers, RarArchivesEndAtTheirEndBlock)
{
    NV_NEED("python3");
    struct Case {
        const char *version;
        bool packed;
        const char *extra;
        QStringList sizes;
    };
    const Case cases[] = {
        {"4", false, "plain", {QStringLiteral("3000"), QStringLiteral("70000"), QStringLiteral("900")}},
        {"4", true, "extra", {QStringLiteral("20000"), QStringLiteral("50000")}},
        {"5", false, "plain", {QStringLiteral("3000"), QStringLiteral("70000"), QStringLiteral("900")}},
        {"5", true, "extra", {QStringLiteral("20000"), QStringLiteral("50000")}},
    };
    for (const Case &c : cases) {
        const QByteArray whole = Rar(c.version, -1, c.packed, c.extra, c.sizes).bytes;
        ASSERT_GT(whole.size(), 60000) << c.version;
        ASSERT_TRUE(whole.startsWith("Rar!"));
        ExpectExactEnds("RAR", {whole});
        for (const bool zeros : {false, true})
            ExpectPiecesNotWhole("RAR", whole, whole.size() / 2 / 4096 * 4096, zeros);
        const RarMade broken = Rar(c.version, 1, c.packed, c.extra, c.sizes);
        ASSERT_GT(broken.brokenAt, 0);
        RawImage image;
        image.Add(QStringLiteral("broken"), broken.bytes, false);
        image.Add(QStringLiteral("end"), QByteArray(8192, '\0'), false);
        const std::vector<CarvedFile> found = image.Carve();
        const CarvedFile *f = image.At(found, 0);
        ASSERT_NE(f, nullptr) << c.version;
        EXPECT_STREQ(f->folder, "RAR");
        EXPECT_TRUE(f->partial) << c.version;
        EXPECT_EQ(f->bytes, uint64_t(broken.brokenAt)) << c.version;
        EXPECT_EQ(CarvedFileName(*f, 0), QStringLiteral("f0_partial.rar"));
    }
    // Headers past the main one encrypted: nothing can be walked, nothing is taken.
    for (const char *version : {"4", "5"}) {
        RawImage image;
        image.Add(QStringLiteral("locked"), Rar(version, -1, false, "locked", {QStringLiteral("3000")}).bytes, false);
        image.Add(QStringLiteral("end"), QByteArray(8192, '\0'), false);
        const std::vector<CarvedFile> found = image.Carve();
        const CarvedFile *f = image.At(found, 0);
        EXPECT_TRUE(!f || std::strcmp(f->folder, "RAR") != 0) << version;
    }
}

}  // namespace
