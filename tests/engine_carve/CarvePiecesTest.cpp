// Files in two pieces with another file between them, as on a volume that filled its holes: the
// broken file is never taken whole nor for text, and the file between is found.
#include "CarveRawImage.h"

namespace {

struct Split {
    const char *name;
    const char *folder;
    const char *script;          // writes "split" (and "between") in the current folder
    int firstPieceBytes;         // 0: half the file, in whole sectors
};

// PNG between, unless the case writes its own.
constexpr char kBetween[] = "convert -seed 9 -size 64x48 plasma:fractal between.png; ";

constexpr Split kSplits[] = {
    {"bzip2 of one block", "BZIP2", "convert -seed 5 -size 240x200 plasma:fractal BMP3:p.bmp; bzip2 -c p.bmp > split", 0},
    {"database cut inside a page", "SQLite",
     "sqlite3 split \"PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT); WITH RECURSIVE "
     "n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) INSERT INTO t(body) SELECT 'note number ' || i "
     "|| ' with some words' FROM n;\"",
     20 * 4096 + 1024},
    {"ZIP around another ZIP", "ZIP",
     "convert -seed 4 -size 200x160 plasma:fractal p.png; python3 -c \"import zipfile\n"
     "with zipfile.ZipFile('split', 'w') as z: z.writestr('a.txt', 'words ' * 900, zipfile.ZIP_DEFLATED); "
     "z.write('p.png', 'p.png')\n"
     "with zipfile.ZipFile('between', 'w') as z: z.writestr('b.txt', 'other words ' * 300, zipfile.ZIP_DEFLATED)\"",
     0},
    {"PDF whose first piece reads as text", "PDF",
     "python3 -c \"body = b''.join(b'(A line of the report %d) Tj T*\\n' % i for i in range(4000))\n"
     "objs = [b'<< /Type /Catalog /Pages 2 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',\n"
     "        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>',\n"
     "        b'<< /Length %d >>\\nstream\\n' % len(body) + body + b'\\nendstream']\n"
     "out, at = b'%PDF-1.5\\n', []\n"
     "for i, o in enumerate(objs):\n"
     "    at.append(len(out)); out += b'%d 0 obj\\n' % (i + 1) + o + b'\\nendobj\\n'\n"
     "x = len(out)\n"
     "out += b'xref\\n0 5\\n0000000000 65535 f \\n' + b''.join(b'%010d 00000 n \\n' % a for a in at)\n"
     "out += b'trailer\\n<< /Size 5 /Root 1 0 R >>\\nstartxref\\n%d\\n%%%%EOF\\n' % x\n"
     "open('split', 'wb').write(out)\"",
     0},
};

TEST(CarvePieces, AFileInTwoPiecesAroundAnotherIsNotTakenWholeNorForText)
{
    // NV_NEED skips the whole test if any one of these tools is missing, even a tool that only one
    // case's script uses.
    NV_NEED("convert", "bzip2", "sqlite3", "python3", "bash");
    for (const Split &c : kSplits) {
        SCOPED_TRACE(c.name);
        QTemporaryDir temp;
        ASSERT_TRUE(temp.isValid());
        const QString dir = temp.path();
        // The command line is kBetween and then the case's script, so between.png is always
        // written first. kBetween ends in "; " so the two parts join into one bash line. With set
        // -e, bash stops at the first command that fails, so Tool reports that failure. The folder
        // is quoted and made current, so every relative name lands in the temporary folder.
        Tool(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("set -e; cd '%1'; %2%3")
                                                                .arg(dir, QLatin1String(kBetween), QLatin1String(c.script))});
        const QByteArray split = ReadFileBytes(dir + QStringLiteral("/split"));
        // Only the ZIP case writes a file named "between"; every other case falls back to the PNG
        // that kBetween wrote.
        QByteArray between = ReadFileBytes(dir + QStringLiteral("/between"));
        if (between.isEmpty())
            between = ReadFileBytes(dir + QStringLiteral("/between.png"));
        // Checking that the split file exceeds 8192 bytes means each of its two pieces spans
        // several sectors.
        ASSERT_GT(split.size(), 8192);
        ASSERT_FALSE(between.isEmpty());
        // The default cut is half the file, rounded down to whole sectors. For example, a
        // 10000-byte file gives 5000, then 9 * 512 = 4608. The SQLite cut, 20 * 4096 + 1024 =
        // 82944, is exactly 162 sectors, and it falls 1024 bytes into a page. Because either cut
        // is sector-aligned, the first piece gets no zero padding, so the file runs straight into
        // the other data.
        const qsizetype cut = c.firstPieceBytes ? c.firstPieceBytes : split.size() / 2 / 512 * 512;
        // Add starts each part on a sector boundary, so part indexes 0, 1 and 2 line up with At.
        // The zero tail after the second piece gives the carve room past the last real byte.
        RawImage image;
        image.Add(QStringLiteral("first piece"), split.left(cut), false);
        image.Add(QStringLiteral("between"), between, false);
        image.Add(QStringLiteral("second piece"), split.mid(cut), false);
        image.Add(QStringLiteral("end"), QByteArray(8192, '\0'), false);
        const std::vector<CarvedFile> found = image.Carve();
        // The first piece may go unfound. If it is found, it must have the expected folder, be
        // marked partial, and end no later than the cut, so that it never reaches into the file
        // between.
        if (const CarvedFile *f = image.At(found, 0)) {
            EXPECT_STREQ(f->folder, c.folder) << "taken as " << f->folder << ", " << f->bytes << " bytes";
            EXPECT_TRUE(f->partial) << "taken whole, " << f->bytes << " bytes";
            EXPECT_LE(f->bytes, uint64_t(cut));
        }
        // The file between must be found at its exact length, so the broken file before it must
        // not swallow or hide it.
        const CarvedFile *b = image.At(found, 1);
        EXPECT_TRUE(b && b->bytes == uint64_t(between.size())) << "the file between not found whole";
    }
}

}  // namespace
