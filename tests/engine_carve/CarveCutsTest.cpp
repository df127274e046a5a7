// Files in pieces of the types whose format gives a check (PNG chunk CRCs, ZIP entries and
// directory, PDF objects and cross-references): never taken whole; cut at the last sound point
// and marked partial where that shows, else left out; what follows them is found.
#include "CarveRawImage.h"
#include "engine/carve/Bzip2Blocks.h"
#include "engine/carve/CarvePass.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstring>
#include <gtest/gtest.h>
#include <span>

namespace {

// Bytes no validator takes: a run of another file's sectors.
QByteArray Noise(int sectors, uint32_t seed)
{
    QByteArray out(sectors * 512, '\0');
    for (char &c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = char(seed >> 24);
    }
    return out;
}

struct Expect {
    int kind;            // CarveVerdict::Whole, Partial or None (no file of the folder there)
    qsizetype bytes;     // Whole, Partial
};

// The file's first piece, a small whole file, other sectors, then its second piece: the first
// piece as expect says, the small file found whole.
void ExpectPieces(const char *name, const char *folder, const QByteArray &first, const QByteArray &second,
                  const QByteArray &small, Expect expect)
{
    RawImage image;
    image.Add(QStringLiteral("first piece"), first, false);
    image.Add(QStringLiteral("small"), small, false);
    image.Add(QStringLiteral("other"), Noise(64, 11), false);
    image.Add(QStringLiteral("second piece"), second, false);
    image.Add(QStringLiteral("end"), QByteArray(8192, '\0'), false);
    const std::vector<CarvedFile> found = image.Carve();
    const CarvedFile *f = image.At(found, 0);
    if (expect.kind == CarveVerdict::None) {
        EXPECT_TRUE(!f || std::strcmp(f->folder, folder) != 0) << name << ": taken, " << f->bytes << " bytes";
    } else {
        ASSERT_NE(f, nullptr) << name;
        EXPECT_STREQ(f->folder, folder) << name;
        EXPECT_EQ(f->partial, expect.kind == CarveVerdict::Partial) << name;
        EXPECT_EQ(f->bytes, uint64_t(expect.bytes)) << name;
        if (f->partial)
            EXPECT_TRUE(CarvedFileName(*f, 0).contains(QLatin1String("_partial"))) << name;
    }
    const CarvedFile *s = image.At(found, 1);
    ASSERT_NE(s, nullptr) << name << ": the file after the first piece not found";
    EXPECT_EQ(s->bytes, uint64_t(small.size())) << name;
    EXPECT_FALSE(s->partial) << name;
}

QByteArray Picture(const QString &dir, const char *name, const char *size, int seed)
{
    const QString path = dir + QLatin1Char('/') + QLatin1String(name);
    Tool(QStringLiteral("convert"), {QStringLiteral("-seed"), QString::number(seed), QStringLiteral("-size"),
                                     QLatin1String(size), QStringLiteral("plasma:fractal"), path});
    return ReadFileBytes(path);
}

// The ends of a PNG's chunks, in order.
std::vector<qsizetype> ChunkEnds(const QByteArray &png)
{
    std::vector<qsizetype> ends;
    for (qsizetype p = 8; p + 12 <= png.size();) {
        const uint32_t n = uint32_t(uint8_t(png[p])) << 24 | uint32_t(uint8_t(png[p + 1])) << 16 |
                           uint32_t(uint8_t(png[p + 2])) << 8 | uint8_t(png[p + 3]);
        p += 12 + qsizetype(n);
        ends.push_back(p);
    }
    return ends;
}

// The last of ends at or before at (0 when none).
qsizetype LastBefore(const std::vector<qsizetype> &ends, qsizetype at)
{
    qsizetype last = 0;
    for (const qsizetype e : ends)
        if (e <= at)
            last = std::max(last, e);
    return last;
}

TEST(CarveCuts, PngPiecesEndAfterTheirLastSoundChunk)
{
    if (QStandardPaths::findExecutable(QStringLiteral("convert")).isEmpty())
        GTEST_SKIP() << "convert is not installed";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QByteArray png = Picture(temp.path(), "big.png", "256x256", 5);
    const QByteArray small = Picture(temp.path(), "small.png", "32x32", 6);
    const std::vector<qsizetype> ends = ChunkEnds(png);
    ASSERT_GT(ends.size(), 6u) << "one IDAT chunk: no chunk boundary to cut after";
    const qsizetype middle = png.size() / 2 / 512 * 512;
    ExpectPieces("PNG in two pieces", "PNG", png.left(middle), png.mid(middle), small,
                 {CarveVerdict::Partial, LastBefore(ends, middle)});
    // Its IDAT chunks start only past the first sector: nothing of the picture shows.
    ExpectPieces("PNG broken in its first chunks", "PNG", png.left(512), png.mid(512), small, {CarveVerdict::None, 0});
    // Every chunk sound but the IEND chunk lost.
    const QByteArray noEnd = png.left(ends[ends.size() - 2]);
    ExpectPieces("PNG without IEND", "PNG", noEnd, QByteArray(), small, {CarveVerdict::Partial, noEnd.size()});

    // Cut short at the range's end.
    RawImage image;
    image.Add(QStringLiteral("cut"), png.left(middle), false);
    const std::vector<CarvedFile> found = image.Carve();
    ASSERT_NE(image.At(found, 0), nullptr);
    EXPECT_TRUE(image.At(found, 0)->partial);
    EXPECT_EQ(image.At(found, 0)->bytes, uint64_t(LastBefore(ends, middle)));
}

// A ZIP written by python's zipfile (argv: path, "stream" for an unseekable output, whose
// entries carry data descriptors); prints the offset of each local header and the directory's.
const char kZipWriter[] = R"(
import io, sys, zipfile, random
class Stream(io.RawIOBase):
    def __init__(self): self.b = bytearray()
    def writable(self): return True
    def write(self, d): self.b += d; return len(d)
rnd = random.Random(4)
members = [("notes.txt", zipfile.ZIP_DEFLATED, b"".join(b"line %d of the notes\n" % i for i in range(3000))),
           ("photo.raw", zipfile.ZIP_STORED, bytes(rnd.getrandbits(8) for _ in range(30000))),
           ("table.csv", zipfile.ZIP_DEFLATED, b"".join(b"%d,%d,%d\n" % (i, rnd.getrandbits(20), i * 7) for i in range(9000))),
           ("tail.bin", zipfile.ZIP_STORED, bytes(rnd.getrandbits(8) for _ in range(12000)))]
out = Stream() if sys.argv[2] == "stream" else io.BytesIO()
with zipfile.ZipFile(out, "w") as z:
    for name, method, data in members:
        z.writestr(zipfile.ZipInfo(name, (2020, 1, 2, 3, 4, 6)), data, compress_type=method)
    offsets = [i.header_offset for i in z.infolist()]
data = bytes(out.b) if sys.argv[2] == "stream" else out.getvalue()
open(sys.argv[1], "wb").write(data)
end = data.rfind(b"PK\x05\x06")
print(" ".join(str(o) for o in offsets + [int.from_bytes(data[end + 16:end + 20], "little")]))
)";

TEST(CarveCuts, ZipPiecesEndAfterTheirLastSoundEntry)
{
    for (const char *tool : {"python3", "convert"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QByteArray small = Picture(temp.path(), "small.png", "32x32", 6);
    for (const char *form : {"seek", "stream"}) {
        const QString path = temp.path() + QStringLiteral("/a.zip");
        const QByteArray printed =
            Tool(QStringLiteral("python3"), {QStringLiteral("-c"), QLatin1String(kZipWriter), path, QLatin1String(form)});
        std::vector<qsizetype> at;
        for (const QByteArray &n : printed.trimmed().split(' '))
            at.push_back(n.toLongLong());
        ASSERT_EQ(at.size(), 5u) << printed.constData();
        const QByteArray zip = ReadFileBytes(path);
        const std::string name(form);
        ExpectPieces((name + ": whole").c_str(), "ZIP", zip, QByteArray(), small, {CarveVerdict::Whole, zip.size()});
        // Broken inside the third entry: the two before it.
        const qsizetype third = (at[2] + at[3]) / 2 / 512 * 512;
        ASSERT_GT(third, at[2]);
        ExpectPieces((name + ": in two pieces").c_str(), "ZIP", zip.left(third), zip.mid(third), small,
                     {CarveVerdict::Partial, at[2]});
        // Broken inside its directory: every entry.
        ExpectPieces((name + ": directory lost").c_str(), "ZIP", zip.left(at[4] + 10), QByteArray(), small,
                     {CarveVerdict::Partial, at[4]});
        // Broken inside the first entry: nothing to keep.
        ExpectPieces((name + ": first entry broken").c_str(), "ZIP", zip.left(512), zip.mid(512), small,
                     {CarveVerdict::None, 0});
        // The second entry's stored bytes overwritten in place: every header where it was, the
        // CRC does not hold.
        QByteArray overwritten = zip;
        const qsizetype inside = (at[1] + at[2]) / 2 / 512 * 512;
        overwritten.replace(inside, 1024, Noise(2, 5));
        ExpectPieces((name + ": an entry overwritten").c_str(), "ZIP", overwritten, QByteArray(), small,
                     {CarveVerdict::Partial, at[1]});
        // The third entry's deflated bytes overwritten.
        overwritten = zip;
        overwritten.replace(third, 512, Noise(1, 9));
        ExpectPieces((name + ": deflated bytes overwritten").c_str(), "ZIP", overwritten, QByteArray(), small,
                     {CarveVerdict::Partial, at[2]});
    }
}

// The prefix a ZIP cut keeps opens in 7z, its entries whole.
TEST(CarveCuts, AZipPrefixOpens)
{
    for (const char *tool : {"python3", "7z"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString path = temp.path() + QStringLiteral("/a.zip");
    const QByteArray printed =
        Tool(QStringLiteral("python3"), {QStringLiteral("-c"), QLatin1String(kZipWriter), path, QStringLiteral("seek")});
    const QByteArray zip = ReadFileBytes(path);
    const qsizetype at4 = printed.trimmed().split(' ').at(4).toLongLong();
    const QByteArray cut = zip.left(at4 + 10);
    const CarveVerdict v = ValidateZip(ByteReader(cut.constData(), size_t(cut.size())), true);
    ASSERT_EQ(int(v.kind), int(CarveVerdict::Partial));
    const QString part = temp.path() + QStringLiteral("/part.zip");
    ASSERT_TRUE(WriteFileBytes(part, cut.left(qsizetype(v.length))));
    const ProgramResult r = RunProgram(QStringLiteral("7z"), {QStringLiteral("x"), QStringLiteral("-y"),
                                                              QStringLiteral("-o") + temp.path() + QStringLiteral("/out"), part});
    Q_UNUSED(r);   // 7z reports the missing directory
    EXPECT_EQ(ReadFileBytes(temp.path() + QStringLiteral("/out/notes.txt")).size(), 67890);
    EXPECT_EQ(ReadFileBytes(temp.path() + QStringLiteral("/out/tail.bin")).size(), 12000);
}

// A PDF of pages written as its format gives it; objectEnds: where each object's "endobj" line
// ends. With stream, its cross-references are a stream, deflated, its rows PNG-filtered (Up).
QByteArray PagesPdf(int pages, std::vector<qsizetype> &objectEnds, bool stream = false)
{
    std::vector<QByteArray> objects;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    QByteArray kids;
    for (int i = 0; i < pages; ++i)
        kids += QByteArray::number(3 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>");
    for (int i = 0; i < pages; ++i) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /Contents " +
                          QByteArray::number(4 + 2 * i) + " 0 R >>");
        QByteArray text;
        for (int line = 0; line < 60; ++line)
            text += "BT /F1 10 Tf 20 " + QByteArray::number(780 - 12 * line) + " Td (page " + QByteArray::number(i) +
                    ", line " + QByteArray::number(line) + " of the report) Tj ET\n";
        objects.push_back("<< /Length " + QByteArray::number(text.size()) + " >>\nstream\n" + text + "endstream");
    }
    QByteArray pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    QByteArray xref = "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    objectEnds.clear();
    for (size_t i = 0; i < objects.size(); ++i) {
        xref += QByteArray::number(pdf.size()).rightJustified(10, '0') + " 00000 n \n";
        pdf += QByteArray::number(qsizetype(i) + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
        objectEnds.push_back(pdf.size());
    }
    const qsizetype at = pdf.size();
    if (stream) {
        // Rows of type (1 byte), offset (4), generation (2), each after its filter byte.
        QByteArray rows, above(7, '\0');
        std::vector<qsizetype> offsets{0};
        for (const QByteArray &line : xref.split('\n'))
            if (line.endsWith(" n "))
                offsets.push_back(line.left(10).toLongLong());
        offsets.push_back(at);
        for (size_t i = 0; i < offsets.size(); ++i) {
            const uint32_t o = uint32_t(offsets[i]);
            const char row[7] = {char(i ? 1 : 0), char(o >> 24), char(o >> 16), char(o >> 8), char(o), 0, 0};
            rows += '\x02';
            for (int k = 0; k < 7; ++k)
                rows += char(row[k] - above[k]);
            above = QByteArray(row, 7);
        }
        const QByteArray packed = qCompress(rows).mid(4);
        const QByteArray n = QByteArray::number(offsets.size() - 1);
        pdf += n + " 0 obj\n<< /Type /XRef /Size " + QByteArray::number(offsets.size()) +
               " /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /DecodeParms << /Columns 7 /Predictor 12 >> /Length " +
               QByteArray::number(packed.size()) + " >>\nstream\n" + packed + "\nendstream\nendobj\nstartxref\n" +
               QByteArray::number(at) + "\n%%EOF\n";
        return pdf;
    }
    pdf += xref + "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(at) + "\n%%EOF\n";
    return pdf;
}

TEST(CarveCuts, PdfPiecesEndAfterTheirLastSoundObject)
{
    if (QStandardPaths::findExecutable(QStringLiteral("convert")).isEmpty())
        GTEST_SKIP() << "convert is not installed";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QByteArray small = Picture(temp.path(), "small.png", "32x32", 6);
    std::vector<qsizetype> ends;
    const QByteArray pdf = PagesPdf(8, ends);
    ASSERT_GT(pdf.size(), 16 * 512);
    ExpectPieces("PDF whole", "PDF", pdf, QByteArray(), small, {CarveVerdict::Whole, pdf.size()});
    const qsizetype middle = pdf.size() / 2 / 512 * 512;
    ExpectPieces("PDF in two pieces", "PDF", pdf.left(middle), pdf.mid(middle), small,
                 {CarveVerdict::Partial, LastBefore(ends, middle)});
    // Sectors of another file where some of its objects were: the cross-references no longer
    // point at them.
    QByteArray overwritten = pdf;
    const qsizetype object = ends[ends.size() / 2];
    overwritten.replace(object, 1024, Noise(2, 3));
    ExpectPieces("PDF overwritten in place", "PDF", overwritten, QByteArray(), small, {CarveVerdict::Partial, object});
    // Its cross-references a stream: the same.
    std::vector<qsizetype> streamEnds;
    const QByteArray streamed = PagesPdf(8, streamEnds, true);
    ExpectPieces("PDF with a cross-reference stream", "PDF", streamed, QByteArray(), small,
                 {CarveVerdict::Whole, streamed.size()});
    QByteArray streamedOver = streamed;
    streamedOver.replace(object, 1024, Noise(2, 3));
    ExpectPieces("PDF with a cross-reference stream, overwritten", "PDF", streamedOver, QByteArray(), small,
                 {CarveVerdict::Partial, object});
    // Broken before its first page's contents: nothing shows.
    ExpectPieces("PDF broken at its start", "PDF", pdf.left(ends[1] + 20), pdf.mid(ends[1] + 20), small,
                 {CarveVerdict::None, 0});
}


// A PDF of pages whose contents are deflated, each stream's length in an object after it (as
// office suites write them), and a JPEG picture on the first page; streamEnds: where each
// stream's data ends.
QByteArray DeflatedPdf(const QByteArray &jpeg, int pages, std::vector<qsizetype> &streamEnds)
{
    QByteArray pdf = "%PDF-1.5\n%\xE2\xE3\xCF\xD3\n";
    std::vector<qsizetype> offsets;
    auto object = [&](const QByteArray &body) {
        offsets.push_back(pdf.size());
        pdf += QByteArray::number(qsizetype(offsets.size())) + " 0 obj\n" + body + "\nendobj\n";
    };
    auto stream = [&](const QByteArray &dict, const QByteArray &data) {
        const QByteArray length = QByteArray::number(qsizetype(offsets.size()) + 2);
        object("<< " + dict + " /Length " + length + " 0 R >>\nstream\n" + data + "\nendstream");
        streamEnds.push_back(pdf.size() - qsizetype(sizeof("\nendstream\nendobj\n") - 1));
        object(QByteArray::number(data.size()));
    };
    QByteArray kids;
    for (int i = 0; i < pages; ++i)
        kids += QByteArray::number(3 + 3 * i) + " 0 R ";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>");
    uint32_t seed = 3;
    for (int i = 0; i < pages; ++i) {
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 600 800] /Contents " + QByteArray::number(4 + 3 * i) +
               " 0 R /Resources << /XObject << /Im1 " + QByteArray::number(3 + 3 * pages) + " 0 R >> >> >>");
        QByteArray text;
        while (text.size() < 200000) {
            seed = seed * 1664525u + 1013904223u;
            text += "BT /F1 10 Tf " + QByteArray::number(seed >> 22) + " " + QByteArray::number(seed >> 10 & 1023) +
                    " Td (" + QByteArray::number(seed, 36) + ") Tj ET\n";
        }
        stream("/Filter /FlateDecode", qCompress(text).mid(4));
    }
    stream("/Type /XObject /Subtype /Image /Width 600 /Height 400 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
           "/Filter /DCTDecode", jpeg);
    const qsizetype at = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(qsizetype(offsets.size()) + 1) + "\n0000000000 65535 f \n";
    for (const qsizetype o : offsets)
        pdf += QByteArray::number(o).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(qsizetype(offsets.size()) + 1) + " /Root 1 0 R >>\nstartxref\n" +
           QByteArray::number(at) + "\n%%EOF\n";
    return pdf;
}

// A PDF broken off, and ZIPs written as streams (each entry's sizes after its data) broken inside
// an entry, each followed by a long run of other sectors: their validators are offered bytes to
// a little past where the structure broke, not to the range's end, and the pass cuts or leaves
// them out as it does where the range ends after the break.
TEST(CarveCuts, ABrokenPdfOrStreamedZipIsNotReadToTheRangesEnd)
{
    for (const char *tool : {"python3", "convert", "zip"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString dir = temp.path();
    Tool(QStringLiteral("convert"), {QStringLiteral("-seed"), QStringLiteral("4"), QStringLiteral("-size"),
                                     QStringLiteral("600x400"), QStringLiteral("plasma:fractal"), dir + QStringLiteral("/p.jpg")});
    const QByteArray jpeg = ReadFileBytes(dir + QStringLiteral("/p.jpg"));
    ASSERT_GT(jpeg.size(), 20000);
    std::vector<qsizetype> objectEnds, streamEnds;
    const QByteArray pages = PagesPdf(60, objectEnds);
    const QByteArray deflated = DeflatedPdf(jpeg, 6, streamEnds);
    // Streamed by zip into a pipe, and by python's zipfile into an unseekable output.
    QByteArray text;
    for (int i = 0; i < 60000; ++i)
        text += "row " + QByteArray::number(i) + " " + QByteArray::number(uint32_t(i) * 2654435761u, 36) + "\n";
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/a.txt"), text.left(5000)));
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/b.txt"), text));
    const ProgramResult piped = RunProgram(QStringLiteral("sh"), {QStringLiteral("-c"),
        QStringLiteral("cd '%1' && zip -q - a.txt b.txt | cat > piped.zip").arg(dir)});
    ASSERT_TRUE(piped.Ok()) << piped.err.constData();
    const QByteArray pipedZip = ReadFileBytes(dir + QStringLiteral("/piped.zip"));
    ASSERT_EQ(pipedZip[6] & 8, 8);
    const ProgramResult bzipped = RunProgram(QStringLiteral("sh"), {QStringLiteral("-c"),
        QStringLiteral("cd '%1' && zip -q -Z bzip2 - a.txt b.txt | cat > bzip2.zip").arg(dir)});
    ASSERT_TRUE(bzipped.Ok()) << bzipped.err.constData();
    const QByteArray bzip2Zip = ReadFileBytes(dir + QStringLiteral("/bzip2.zip"));
    ASSERT_EQ(bzip2Zip[8], 12);
    const QByteArray printed = Tool(QStringLiteral("python3"), {QStringLiteral("-c"), QLatin1String(kZipWriter),
                                                                dir + QStringLiteral("/s.zip"), QStringLiteral("stream")});
    const QByteArray streamZip = ReadFileBytes(dir + QStringLiteral("/s.zip"));
    const QList<QByteArray> at = printed.trimmed().split(' ');
    ASSERT_EQ(at.size(), 5);
    struct Case {
        const char *name;
        const char *folder;
        QByteArray piece;
    } cases[] = {
        {"PDF whole", "PDF", deflated},
        {"PDF of plain pages", "PDF", pages.left(pages.size() / 2 / 512 * 512)},
        {"PDF broken in a deflated stream", "PDF", deflated.left((streamEnds[2] - 5000) / 512 * 512)},
        {"PDF broken in its picture", "PDF", deflated.left((streamEnds.back() - jpeg.size() / 2) / 512 * 512)},
        {"ZIP from a pipe", "ZIP", pipedZip.left(pipedZip.size() / 2 / 512 * 512)},
        {"ZIP of bzip2 streams from a pipe", "ZIP", bzip2Zip.left(bzip2Zip.size() / 2 / 512 * 512)},
        {"ZIP of bzip2 streams whole", "ZIP", bzip2Zip},
        {"ZIP from a pipe whole", "ZIP", pipedZip},
        {"ZIP from zipfile, broken in a deflated entry", "ZIP",
         streamZip.left((at[2].toLongLong() + at[3].toLongLong()) / 2 / 512 * 512)},
    };
    const std::span<const CarveType> types = CarveTypes();
    constexpr int kOtherSectors = 128 << 10;   // 64 MiB
    const QByteArray other = Noise(kOtherSectors, 17);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t rows = 0;
        for (size_t i = 0; i < types.size(); ++i)
            if (std::strcmp(types[i].folder, c.folder) == 0)
                rows |= uint64_t(1) << i;
        auto carve = [&](const QByteArray &after, const CarveHelpers &helpers, CarveCounts &counts) {
            QByteArray image = c.piece + after + QByteArray(8192, '\0');
            auto read = [&image](uint64_t first, uint32_t count, void *buffer) {
                std::memcpy(buffer, image.constData() + first * 512, size_t(count) * 512);
                return true;
            };
            CarveRange range;
            range.endSector = uint64_t(image.size()) / 512;
            range.rows = rows;
            std::vector<std::pair<uint64_t, uint64_t>> found;
            counts = CarveSectors(range, read, [&](const CarvedFile &f) {
                if (f.sector == 0)
                    found.emplace_back(f.bytes, f.partial);
            }, nullptr, helpers);
            return found;
        };
        CarveCounts shortRun, longRun, withHelpers;
        const auto atEnd = carve(other.left(64 * 512), CarveHelpers{}, shortRun);
        if (std::strstr(c.name, "whole"))
            EXPECT_EQ(atEnd, (std::vector<std::pair<uint64_t, uint64_t>>{{uint64_t(c.piece.size()), 0}}));
        EXPECT_EQ(carve(other, CarveHelpers{}, longRun), atEnd);
        CarveHelpers helpers;
        helpers.threads = 2;
        EXPECT_EQ(carve(other, helpers, withHelpers), atEnd);
        const uint64_t piece = uint64_t(c.piece.size());
        EXPECT_LE(longRun.validatorBytes, 4 * piece + (uint64_t(8) << 20));
        EXPECT_LE(withHelpers.validatorBytes, 4 * piece + (uint64_t(8) << 20));
        RecordProperty(std::string(c.name) + ": offered, piece bytes",
                       std::to_string(longRun.validatorBytes) + ", " + std::to_string(piece));
    }
}

// The bit offsets of the block magics a bzip2 stream holds (the end-of-stream magic last).
std::vector<uint64_t> Bzip2Magics(const QByteArray &bz)
{
    std::vector<uint64_t> at;
    uint64_t reg = 0;
    for (qsizetype i = 0; i < bz.size(); ++i)
        for (int b = 7; b >= 0; --b) {
            reg = (reg << 1 | ((uint8_t(bz[i]) >> b) & 1)) & ((uint64_t(1) << 48) - 1);
            const uint64_t bit = uint64_t(i) * 8 + uint64_t(7 - b) + 1;
            if (bit >= 48 && (reg == 0x314159265359 || reg == 0x177245385090))
                at.push_back(bit - 48);
        }
    return at;
}

// A bzip2 stream in two pieces with the middle of another file between them: every block header
// is there and the CRCs they state add up, but the block across the gap does not unpack. The
// blocks before it are kept, cut at the byte after the last of them.
TEST(CarveCuts, Bzip2PiecesEndAfterTheirLastSoundBlock)
{
    for (const char *tool : {"bzip2", "convert"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QByteArray small = Picture(temp.path(), "small.png", "32x32", 6);
    // Words in an order that does not repeat: blocks of about 100 kB packed to about half that.
    QByteArray text;
    uint32_t seed = 7;
    static const char *const words[] = {"sector", "cluster", "volume", "record", "table", "entry", "bit", "run"};
    while (text.size() < 400000) {
        seed = seed * 1664525u + 1013904223u;
        text += words[seed >> 29];
        text += (seed >> 20 & 15) == 0 ? '\n' : ' ';
        text += QByteArray::number(seed >> 16 & 1023);
        text += ' ';
    }
    const QString path = temp.path() + QStringLiteral("/notes.txt");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    const QByteArray bz = Tool(QStringLiteral("bzip2"), {QStringLiteral("-1"), QStringLiteral("-c"), path});
    const std::vector<uint64_t> magics = Bzip2Magics(bz);
    ASSERT_GE(magics.size(), 4u);
    ExpectPieces("BZIP2 whole", "BZIP2", bz, QByteArray(), small, {CarveVerdict::Whole, bz.size()});
    // The pieces with only other data between them: no file starts in the gap.
    auto pieces = [&](const char *name, qsizetype at, Expect expect) {
        RawImage image;
        image.Add(QStringLiteral("first piece"), bz.left(at), false);
        image.Add(QStringLiteral("other"), Noise(64, 11), false);
        image.Add(QStringLiteral("second piece"), bz.mid(at), false);
        image.Add(QStringLiteral("end"), QByteArray(8192, '\0'), false);
        const std::vector<CarvedFile> found = image.Carve();
        const CarvedFile *f = image.At(found, 0);
        if (expect.kind == CarveVerdict::None) {
            EXPECT_TRUE(!f || std::strcmp(f->folder, "BZIP2") != 0) << name << ": taken, " << f->bytes << " bytes";
            return;
        }
        ASSERT_NE(f, nullptr) << name;
        EXPECT_STREQ(f->folder, "BZIP2") << name;
        EXPECT_TRUE(f->partial) << name;
        EXPECT_EQ(f->bytes, uint64_t(expect.bytes)) << name;
    };
    // Broken inside the third block: the two before it, to the byte that holds the second's end.
    const qsizetype third = qsizetype((magics[2] + magics[3]) / 16 / 512 * 512);
    ASSERT_GT(third * 8, qsizetype(magics[2]) + 80);
    pieces("BZIP2 in two pieces", third, {CarveVerdict::Partial, qsizetype((magics[2] + 7) / 8)});
    // Broken inside the first block: nothing to keep.
    pieces("BZIP2 broken in its first block", 1024, {CarveVerdict::None, 0});
}

// The blocks of streams bzip2 writes, of text and of noise, each pass the check made on its own
// (at the bits where its magic and the next lie); with one byte of a block changed that block
// does not, nor the stream, which is then left to libbz2.
TEST(CarveCuts, Bzip2BlocksPassTheCheckOnTheirOwn)
{
    if (QStandardPaths::findExecutable(QStringLiteral("bzip2")).isEmpty())
        GTEST_SKIP() << "bzip2 is not installed";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    QByteArray input;
    uint32_t seed = 3;
    while (input.size() < 300000) {
        seed = seed * 1664525u + 1013904223u;
        input += "block " + QByteArray::number(seed >> 14) + ((seed >> 9 & 7) == 0 ? "\n" : " ");
    }
    input += Noise(400, 9) + QByteArray(5000, 'a') + Noise(100, 4);
    const QString path = temp.path() + QStringLiteral("/in");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(input);
    file.close();
    for (const char *level : {"-1", "-9"}) {
        QByteArray bz = Tool(QStringLiteral("bzip2"), {QLatin1String(level), QStringLiteral("-c"), path});
        const std::vector<uint64_t> magics = Bzip2Magics(bz);
        ASSERT_GE(magics.size(), 2u) << level;
        const std::vector<uint64_t> blocks(magics.begin(), magics.end() - 1);
        const auto *p = reinterpret_cast<const uint8_t *>(bz.constData());
        const int blockLevel = bz[3] - '0';
        uint64_t unpacked = 0;
        for (size_t i = 0; i < blocks.size(); ++i)
            EXPECT_TRUE(Bzip2BlockSound(p, size_t(bz.size()), blocks[i], magics[i + 1], blockLevel, unpacked))
                << level << ": block " << i;
        EXPECT_EQ(unpacked, uint64_t(input.size())) << level;
        EXPECT_TRUE(Bzip2BlocksSound(p, size_t(bz.size()), blockLevel, blocks, magics.back(), uint64_t(1) << 30)) << level;
        // A byte in the middle of the last block changed.
        const size_t at = size_t((blocks.back() + magics.back()) / 16);
        bz[qsizetype(at)] = char(bz[qsizetype(at)] ^ 0x10);
        p = reinterpret_cast<const uint8_t *>(bz.constData());
        uint64_t ignored = 0;
        EXPECT_FALSE(Bzip2BlockSound(p, size_t(bz.size()), blocks.back(), magics.back(), blockLevel, ignored)) << level;
        EXPECT_FALSE(Bzip2BlocksSound(p, size_t(bz.size()), blockLevel, blocks, magics.back(), uint64_t(1) << 30)) << level;
    }
}

// 7z archives of the settings 7z is given: where their folders are unpacked here (one coder of
// copy, LZMA, LZMA2, Deflate or BZip2, or branch and delta filters before LZMA or LZMA2) they are
// checked against their CRCs, and one whose middle lies elsewhere, other data in its place and no
// file starting there, is not taken (its headers are all where they were and sound, and without
// its end it is of no use). Where their coders cannot be unpacked here (BCJ2, PPMd, a filter
// before BZip2 or Deflate, Deflate64, encryption) they are taken marked unverified, never as
// checked; one whose end header is encrypted is not taken.
TEST(CarveCuts, SevenZipFoldersAreCheckedWhereTheyUnpack)
{
    NV_NEED("7z", "gcc");
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    QStringList names;
    uint32_t seed = 5;
    for (int i = 0; i < 12; ++i) {
        QByteArray text;
        while (text.size() < 30000) {
            seed = seed * 1664525u + 1013904223u;
            text += "entry " + QByteArray::number(seed >> 12) + ((seed >> 8 & 7) == 0 ? "\n" : " ");
        }
        names << temp.path() + QStringLiteral("/notes%1.txt").arg(i);
        ASSERT_TRUE(WriteFileBytes(names.back(), text));
    }
    // A program, for which 7z chooses a branch filter itself.
    const QString source = temp.path() + QStringLiteral("/tool.c");
    QByteArray code = "#include <stdio.h>\n";
    for (int i = 0; i < 300; ++i)
        code += "int f" + QByteArray::number(i) + "(int x) { return x * " + QByteArray::number(i + 3) + " + (x > " +
                QByteArray::number(i) + " ? f" + QByteArray::number(i ? i - 1 : 0) + "(x - 1) : 1); }\n";
    code += "int main(int argc, char **argv) { printf(\"%d\\n\", f299(argc)); return 0; }\n";
    ASSERT_TRUE(WriteFileBytes(source, code));
    const QString program = temp.path() + QStringLiteral("/tool");
    Tool(QStringLiteral("gcc"), {QStringLiteral("-O0"), QStringLiteral("-o"), program, source});
    enum Taken { Checked, Unverified, Not };
    struct Case {
        const char *name;
        QStringList options;
        Taken taken;
    };
    auto opts = [](const char *text) { return QString::fromLatin1(text).split(QLatin1Char(' ')); };
    const Case cases[] = {
        {"LZMA2, one file", opts("-mx=1"), Checked},
        {"LZMA, solid, header packed", opts("-m0=LZMA -mhc=on"), Checked},
        {"LZMA2, not solid", opts("-ms=off"), Checked},
        {"stored", opts("-mx=0"), Checked},
        {"the filter chosen for a program", opts("-mx=5"), Checked},
        {"BCJ before LZMA2", opts("-mf=BCJ"), Checked},
        {"BCJ before LZMA", opts("-m0=LZMA -mf=BCJ"), Checked},
        {"ARM before LZMA2", opts("-mf=ARM"), Checked},
        {"ARM Thumb before LZMA2", opts("-mf=ARMT"), Checked},
        {"ARM64 before LZMA2", opts("-mf=ARM64"), Checked},
        {"PPC before LZMA2", opts("-mf=PPC"), Checked},
        {"SPARC before LZMA2", opts("-mf=SPARC"), Checked},
        {"IA64 before LZMA2", opts("-mf=IA64"), Checked},
        {"Delta before LZMA2", opts("-mf=Delta:4"), Checked},
        {"BCJ2 of four streams", opts("-mf=BCJ2"), Unverified},
        {"PPMd", opts("-m0=PPMd"), Unverified},
        {"BZip2", opts("-m0=BZip2"), Unverified},
        {"Deflate", opts("-m0=Deflate"), Unverified},
        {"BZip2, no filter", opts("-m0=BZip2 -mf=off"), Checked},
        {"BZip2 of several threads, no filter", opts("-m0=BZip2 -mf=off -mmt=4 -mx=9"), Checked},
        {"Deflate, no filter", opts("-m0=Deflate -mf=off"), Checked},
        {"Deflate64, no filter", opts("-m0=Deflate64 -mf=off"), Unverified},
        {"encrypted", opts("-pSecret"), Unverified},
        {"encrypted, header too", opts("-pSecret -mhe=on"), Not},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = temp.path() + QStringLiteral("/a.7z");
        QFile::remove(path);
        Tool(QStringLiteral("7z"), QStringList{QStringLiteral("a"), QStringLiteral("-bd"), QStringLiteral("-t7z")} +
                                       c.options + QStringList{path} +
                                       (std::strstr(c.name, "one file") ? names.mid(0, 1) : names + QStringList{program}));
        const QByteArray archive = ReadFileBytes(path);
        ASSERT_GT(archive.size(), 8 * 512);
        for (const bool pieces : {false, true}) {
            QByteArray bytes = archive;
            if (pieces)
                bytes.replace(archive.size() / 2 / 512 * 512, 2048, Noise(4, 11));
            RawImage image;
            image.Add(QStringLiteral("archive"), bytes, false);
            image.Add(QStringLiteral("other"), Noise(64, 11), false);
            image.Add(QStringLiteral("end"), QByteArray(8192, '\0'), false);
            const std::vector<CarvedFile> found = image.Carve();
            const CarvedFile *f = image.At(found, 0);
            if (pieces || c.taken == Not) {
                EXPECT_TRUE(!f || std::strcmp(f->folder, "7z") != 0 || (c.taken == Unverified && f->unverified))
                    << "taken, " << f->bytes;
            } else {
                ASSERT_NE(f, nullptr);
                EXPECT_STREQ(f->folder, "7z");
                EXPECT_EQ(f->bytes, uint64_t(archive.size()));
                EXPECT_FALSE(f->partial);
                EXPECT_EQ(f->unverified, c.taken == Unverified);
            }
        }
    }
}

// The tail of a PDF whose first piece lies elsewhere (its cross-references, trailer and end
// marker) is no text file, from wherever in it a sector starts.
TEST(CarveCuts, APdfTailIsNoText)
{
    std::vector<qsizetype> ends;
    const QByteArray pdf = PagesPdf(8, ends);
    const qsizetype xref = pdf.lastIndexOf("\nxref");
    ASSERT_GT(xref, 0);
    const qsizetype trailer = pdf.lastIndexOf("trailer");
    ASSERT_GT(trailer, xref);
    for (const qsizetype from : {xref + 1, xref + 6, xref + 30, trailer, pdf.lastIndexOf("startxref")}) {
        RawImage image;
        image.Add(QStringLiteral("other"), Noise(8, 4), false);
        image.Add(QStringLiteral("tail"), pdf.mid(from), false);
        image.Add(QStringLiteral("end"), QByteArray(8192, '\0'), false);
        const std::vector<CarvedFile> found = image.Carve();
        const CarvedFile *f = image.At(found, 1);
        EXPECT_EQ(f, nullptr) << "from " << from - xref << " past xref: taken as " << f->folder << ", " << f->bytes
                              << " bytes: " << pdf.mid(from, 40).constData();
    }
}

}  // namespace
