// What the content pass takes for text, and what it leaves, on raw images built at test time
// from the bytes real tools write.
#include "CarveRawImage.h"
#include "engine/carve/CarvePass.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstring>
#include <vector>

namespace {

// The pixel bytes of a 24-bit BMP that ImageMagick makes of a plasma, its levels squeezed
// into [floor, floor + 30% of the range]: every byte printable, no header before them.
QByteArray BmpPixels(const QString &folder, const char *floorPercent)
{
    const QString path = folder + QStringLiteral("/plasma-%1.bmp").arg(QLatin1String(floorPercent));
    // The plasma's levels are multiplied by 0.3 and then raised by the floor, so with "16" each
    // byte lands in about 41..117 and none is a space (32), while with "12.5" the range is about
    // 32..108 and some bytes reach a space; both stay below 127, so every pixel byte is printable
    // ASCII.
    Tool(QStringLiteral("convert"), {QStringLiteral("-seed"), QStringLiteral("7"), QStringLiteral("-size"),
                                     QStringLiteral("384x256"), QStringLiteral("plasma:fractal"),
                                     QStringLiteral("-evaluate"), QStringLiteral("multiply"), QStringLiteral("0.3"),
                                     QStringLiteral("-evaluate"), QStringLiteral("add"),
                                     QLatin1String(floorPercent) + QLatin1Char('%'), QStringLiteral("BMP3:") + path});
    const QByteArray bmp = ReadFileBytes(path);
    // A BMP's file and info headers take at least 54 bytes; anything shorter means convert wrote
    // nothing usable, and the empty result makes the size assertions in the test fail.
    if (bmp.size() < 54)
        return {};
    // The pixel data offset is the little-endian field at bytes 10..13; only its three low bytes
    // are read, which covers any offset below 16 MiB.
    const uint32_t offset = uint8_t(bmp[10]) | uint8_t(bmp[11]) << 8 | uint8_t(bmp[12]) << 16;
    return bmp.mid(offset);
}

// Repeats a line, with each '#' in it replaced by the copy's index: Lines("more # here\n", 2)
// gives "more 0 here\nmore 1 here\n".
QByteArray Lines(const char *line, int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += QByteArray(line).replace("#", QByteArray::number(i));
    return out;
}

// Text is taken where it reads as text: pixel data of printable bytes and the strings of a
// program are not; the real text files beside them are found exactly.
TEST(CarveContent, OnlyTextIsTakenForText)
{
    // GTEST_SKIP returns from the test body, so a missing convert or gcc skips the whole test.
    for (const char *tool : {"convert", "gcc"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString dir = temp.path();
    // The table holds strings shaped like a mangled C++ name, a symbol version and a base64
    // alphabet, and main indexes it with a value computed from argv, so these strings are used by
    // the program and lie in its data as runs of printable bytes that must not be taken for text.
    const QByteArray source =
        "#include <stdio.h>\n#include <string.h>\n"
        "static const char *const kMessages[] = {\n"
        "    \"usage: tool [--verbose] [--output=FILE] [--format=json|text|csv] input...\",\n"
        "    \"error: the configuration file could not be parsed at line %d, column %d\",\n"
        "    \"_ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEE12_M_constructEmc\",\n"
        "    \"GLIBCXX_3.4.32_and_some_longer_symbol_version_name_of_the_library\",\n"
        "    \"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/=\",\n"
        "};\n"
        "int main(int argc, char **argv)\n{\n"
        "    for (int i = 0; i < argc && i < 5; ++i)\n"
        "        puts(kMessages[(strlen(argv[i]) + i) % 5]);\n"
        "    return 0;\n}\n";
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/tool.c"), source));
    Tool(QStringLiteral("gcc"), {QStringLiteral("-O1"), QStringLiteral("-o"), dir + QStringLiteral("/tool"),
                                 dir + QStringLiteral("/tool.c")});
    const QByteArray program = ReadFileBytes(dir + QStringLiteral("/tool"));
    ASSERT_GT(program.size(), 4096);
    const QByteArray noSpaces = BmpPixels(dir, "16");
    const QByteArray someSpaces = BmpPixels(dir, "12.5");
    // 384x256 pixels at 3 bytes each give 294,912 bytes with no row padding, since 1152 is a
    // multiple of 4, so the 100,000 bound only checks that convert wrote the image.
    ASSERT_GT(noSpaces.size(), 100000);
    ASSERT_GT(someSpaces.size(), 100000);

    RawImage image;
    // The parts added with true (notes.txt, tool.c, table.csv) are the ones the loop below
    // requires to be found exactly as text.
    image.Add(QStringLiteral("notes.txt"),
              Lines("Line # of the notes: the meeting moved to Thursday, bring the figures.\n", 60), true);
    image.Add(QStringLiteral("pixels without spaces"), noSpaces, false);
    image.Add(QStringLiteral("tool.c"), source, true);
    image.Add(QStringLiteral("pixels with spaces"), someSpaces, false);
    image.Add(QStringLiteral("program"), program, false);
    image.Add(QStringLiteral("table.csv"), "id,name,amount\n" + Lines("#,item number #,#.50\n", 200), true);
    // A system program, added only when it can be read, gives a second real binary whose strings
    // must not be taken for text.
    const QByteArray ls = ReadFileBytes(QStringLiteral("/usr/bin/ls"));
    if (!ls.isEmpty())
        image.Add(QStringLiteral("/usr/bin/ls"), ls, false);
    image.Add(QStringLiteral("end"), QByteArray(4096, '\0'), false);

    const std::vector<CarvedFile> found = image.Carve();
    for (const RawImage::Part &part : image.parts) {
        // The part's last sector, rounded up: a part of 1000 bytes at sector 10 gives end 12,
        // covering sectors 10 and 11.
        const uint64_t end = part.sector + (uint64_t(part.bytes) + 511) / 512;
        bool exact = false;
        for (const CarvedFile &f : found) {
            // Only TXT results that start inside this part's sectors are judged here.
            if (f.sector < part.sector || f.sector >= end || std::strcmp(f.folder, "TXT") != 0)
                continue;
            // A TXT result counts only when it starts on the part's first sector, has its exact
            // length and is not partial; any other TXT result here, including a second one inside
            // a text part, is a failure.
            if (part.text && f.sector == part.sector && f.bytes == uint64_t(part.bytes) && !f.partial)
                exact = true;
            else
                ADD_FAILURE() << "text taken in " << qPrintable(part.name) << " at sector " << f.sector << ", "
                              << f.bytes << " bytes";
        }
        if (part.text)
            EXPECT_TRUE(exact) << qPrintable(part.name) << " not found exactly";
    }
}

// A one-page PDF written as its format gives it: objects, the cross-reference table at the
// offsets they lie at, the trailer.
QByteArray SmallPdf()
{
    // Objects 1..4 are the catalog, the page tree, the page and its content stream, each referring
    // to the next by number.
    const QByteArray objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>",
        "<< /Length 44 >>\nstream\nBT /F1 12 Tf 20 100 Td (kept whole) Tj ET\nendstream",
    };
    QByteArray pdf = "%PDF-1.4\n";
    // Each cross-reference entry is exactly 20 bytes; entry 0 is the head of the free list with
    // generation 65535.
    QByteArray xref = "xref\n0 5\n0000000000 65535 f \n";
    for (int i = 0; i < 4; ++i) {
        // The offset is taken before the object is appended, so it points at "N 0 obj"; the first
        // entry is 0000000009, since "%PDF-1.4\n" is 9 bytes.
        xref += QByteArray::number(pdf.size()).rightJustified(10, '0') + " 00000 n \n";
        pdf += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    // startxref must give the offset of the "xref" keyword, which begins right after the last
    // object.
    const qsizetype at = pdf.size();
    pdf += xref + "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + QByteArray::number(at) + "\n%%EOF\n";
    return pdf;
}

// A file whose format gives a check is never taken whole when the check fails, the parts it
// no longer claims are searched again, and a format without checks is taken only where no
// other file starts inside it, marked unverified.
TEST(CarveContent, BrokenFilesAreNotTakenWhole)
{
    for (const char *tool : {"convert", "sqlite3"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString dir = temp.path();
    // convert picks the output format from the name's extension, and the fixed seed makes each
    // plasma the same on every run.
    auto picture = [&](const char *name, const char *what, const char *size) {
        const QString path = dir + QLatin1Char('/') + QLatin1String(name);
        Tool(QStringLiteral("convert"), {QStringLiteral("-seed"), QStringLiteral("3"), QStringLiteral("-size"),
                                         QLatin1String(size), QLatin1String(what), path});
        return ReadFileBytes(path);
    };
    const QByteArray wholeBmp = picture("whole.bmp", "gradient:red-blue", "160x120");
    const QByteArray splitBmp = picture("split.bmp", "plasma:fractal", "240x160");
    const QByteArray png = picture("between.png", "plasma:fractal", "64x64");
    // 240x160 pixels at 3 bytes each are 115,200 bytes of pixels, so the split leaves more than
    // 50,000 bytes in each piece.
    ASSERT_GT(splitBmp.size(), 100000);
    const QString db = dir + QStringLiteral("/notes.sqlite");
    // With 4096-byte pages, a cut at a multiple of 4096 falls on a page boundary; the index and
    // 1500 rows spread the database over many pages.
    QByteArray sql = "PRAGMA page_size=4096; CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);"
                     "CREATE INDEX notes_body ON notes(body); BEGIN;";
    for (int i = 0; i < 1500; ++i)
        sql += "INSERT INTO notes(body) VALUES('note number " + QByteArray::number(i) + " with some words in it');";
    sql += "COMMIT;";
    const ProgramResult made = RunProgram(QStringLiteral("sqlite3"), {db}, {}, sql);
    ASSERT_TRUE(made.Ok()) << made.err.constData();
    const QByteArray database = ReadFileBytes(db);
    // More than 16 pages, so most of the database lies after the 6 pages placed before the PDF.
    ASSERT_GT(database.size(), 16 * 4096);
    const QByteArray pdf = SmallPdf();

    RawImage image;
    image.Add(QStringLiteral("whole.bmp"), wholeBmp, false);
    // Half the file rounded down to whole sectors: a file of 115,400 bytes gives 57,700, then 112
    // sectors, so 57,344 bytes.
    const qsizetype bmpCut = splitBmp.size() / 2 / 512 * 512;
    image.Add(QStringLiteral("split.bmp, first piece"), splitBmp.left(bmpCut), false);
    image.Add(QStringLiteral("between.png"), png, false);
    image.Add(QStringLiteral("split.bmp, second piece"), splitBmp.mid(bmpCut), false);
    // The PDF is placed between the database's first 6 pages and the rest, inside the range its
    // header claims.
    image.Add(QStringLiteral("notes.sqlite, first pages"), database.left(6 * 4096), false);
    image.Add(QStringLiteral("inside.pdf"), pdf, false);
    image.Add(QStringLiteral("notes.sqlite, the other pages"), database.mid(6 * 4096), false);
    image.Add(QStringLiteral("end"), QByteArray(8192, '\0'), false);
    const std::vector<CarvedFile> found = image.Carve();
    // Returns the first result that starts on a part's first sector, or null when none does.
    auto at = [&](size_t part) -> const CarvedFile * {
        for (const CarvedFile &f : found)
            if (f.sector == image.parts[part].sector)
                return &f;
        return nullptr;
    };
    const CarvedFile *bmp = at(0);
    ASSERT_NE(bmp, nullptr);
    EXPECT_EQ(bmp->bytes, uint64_t(wholeBmp.size()));
    EXPECT_TRUE(bmp->unverified);
    const CarvedFile *pieces = at(1);
    EXPECT_TRUE(!pieces || std::strcmp(pieces->folder, "BMP") != 0) << "a BMP in pieces taken, " << pieces->bytes;
    const CarvedFile *between = at(2);
    ASSERT_NE(between, nullptr);
    EXPECT_EQ(between->bytes, uint64_t(png.size()));
    EXPECT_FALSE(between->unverified);
    const CarvedFile *sqlite = at(4);
    // The database may be left out; if it is taken, it must be marked partial and end within its
    // first piece.
    if (sqlite && std::strcmp(sqlite->folder, "SQLite") == 0) {
        EXPECT_TRUE(sqlite->partial) << "a fragmented database taken whole";
        EXPECT_LE(sqlite->bytes, uint64_t(6 * 4096));
    }
    const CarvedFile *inside = at(5);
    // Once the broken database no longer claims it, this range is searched again, and the PDF must
    // be found there whole.
    ASSERT_NE(inside, nullptr) << "the PDF inside the database's claimed range not found";
    EXPECT_STREQ(inside->folder, "PDF");
    EXPECT_EQ(inside->bytes, uint64_t(pdf.size()));
}

// A TAR archive tar writes ends exactly where its file does (its record of zeros included); one
// cut short keeps the members before the cut, marked partial, and what follows is found.
TEST(CarveContent, TarArchivesEndExactly)
{
    for (const char *tool : {"tar", "convert"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString dir = temp.path();
    // Each byte is the index times a multiplicative constant, shifted right by 13 and truncated,
    // giving a binary member without text.
    QByteArray noise(70000, '\0');
    for (int i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 2654435761u) >> 13);
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/in/notes.txt"), Lines("line # of the notes\n", 300)));
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/in/data.bin"), noise));
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/in/sub/more.txt"), Lines("more # here\n", 2000)));
    // Archiving "." from inside the folder makes the members' names relative paths.
    Tool(QStringLiteral("tar"), {QStringLiteral("-C"), dir + QStringLiteral("/in"), QStringLiteral("-cf"),
                                 dir + QStringLiteral("/a.tar"), QStringLiteral(".")});
    Tool(QStringLiteral("convert"), {QStringLiteral("-size"), QStringLiteral("32x32"), QStringLiteral("gradient:"),
                                     dir + QStringLiteral("/after.png")});
    const QByteArray tar = ReadFileBytes(dir + QStringLiteral("/a.tar"));
    const QByteArray png = ReadFileBytes(dir + QStringLiteral("/after.png"));
    // tar pads the archive to whole records of 10,240 bytes (20 blocks of 512), and that zero
    // padding counts as part of the file.
    ASSERT_EQ(tar.size() % 10240, 0);
    RawImage image;
    image.Add(QStringLiteral("a.tar"), tar, false);
    // A cut at three quarters of the archive, rounded down to a 512-byte block boundary.
    const qsizetype cut = tar.size() * 3 / 4 / 512 * 512;
    image.Add(QStringLiteral("a.tar cut"), tar.left(cut), false);
    image.Add(QStringLiteral("after.png"), png, false);
    image.Add(QStringLiteral("end"), QByteArray(4096, '\0'), false);
    const std::vector<CarvedFile> found = image.Carve();
    auto at = [&](size_t part) -> const CarvedFile * {
        for (const CarvedFile &f : found)
            if (f.sector == image.parts[part].sector)
                return &f;
        return nullptr;
    };
    ASSERT_NE(at(0), nullptr);
    EXPECT_STREQ(at(0)->folder, "TAR");
    EXPECT_EQ(at(0)->bytes, uint64_t(tar.size()));
    EXPECT_FALSE(at(0)->partial);
    ASSERT_NE(at(1), nullptr);
    EXPECT_STREQ(at(1)->folder, "TAR");
    EXPECT_TRUE(at(1)->partial);
    EXPECT_LE(at(1)->bytes, uint64_t(cut));
    ASSERT_NE(at(2), nullptr);
    EXPECT_EQ(at(2)->bytes, uint64_t(png.size()));
}

// XZ streams xz writes, of one block and of several, end exactly at their stream footer; a
// stream cut short is not taken and the file after it is found.
TEST(CarveContent, XzStreamsEndExactly)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xz")).isEmpty())
        GTEST_SKIP() << "xz is not installed";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    QByteArray input = Lines("row # of the table, packed by xz\n", 4000);
    // The appended hashed bytes add data that does not read as text.
    for (int i = 0; i < 60000; ++i)
        input += char((i * 2654435761u) >> 11);
    ASSERT_TRUE(WriteFileBytes(temp.path() + QStringLiteral("/in"), input));
    auto pack = [&](const QStringList &options) {
        return RunProgram(QStringLiteral("xz"), options + QStringList{QStringLiteral("-c"), temp.path() + QStringLiteral("/in")}).out;
    };
    const QByteArray one = pack({});
    // 16 KiB blocks split the input into several blocks, each with its own header and a larger
    // index, so this stream is longer than the single-block one.
    const QByteArray many = pack({QStringLiteral("--block-size=16KiB")});
    ASSERT_GT(one.size(), 1000);
    ASSERT_GT(many.size(), one.size());
    RawImage image;
    image.Add(QStringLiteral("one block"), one, false);
    image.Add(QStringLiteral("blocks"), many, false);
    // Half of the multi-block stream, rounded down to whole sectors, has no stream footer, so
    // nothing may be found at this part.
    image.Add(QStringLiteral("cut"), many.left(many.size() / 2 / 512 * 512), false);
    image.Add(QStringLiteral("after"), one, false);
    image.Add(QStringLiteral("end"), QByteArray(4096, '\0'), false);
    const std::vector<CarvedFile> found = image.Carve();
    auto at = [&](size_t part) -> const CarvedFile * {
        for (const CarvedFile &f : found)
            if (f.sector == image.parts[part].sector)
                return &f;
        return nullptr;
    };
    // Parts 0, 1 and 3 are whole streams; part 3 holds the same bytes as part 0.
    for (size_t part : {size_t(0), size_t(1), size_t(3)}) {
        ASSERT_NE(at(part), nullptr) << part;
        EXPECT_STREQ(at(part)->folder, "XZ");
        EXPECT_EQ(at(part)->bytes, uint64_t(part == 1 ? many.size() : one.size())) << part;
    }
    EXPECT_EQ(at(2), nullptr);
}

}  // namespace

namespace {

// A program in two pieces, not found: the prose its data section holds (a string alone in its
// sectors, as a text file would lie) is not taken for text inside the span its header gives;
// a text file after it is.
TEST(CarveContent, NoTextIsTakenInsideAProgramInPieces)
{
    if (QStandardPaths::findExecutable(QStringLiteral("gcc")).isEmpty())
        GTEST_SKIP() << "gcc is not installed";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString dir = temp.path();
    // The doubled backslash puts a C escape into the source, so the compiled string holds one
    // newline byte where prose holds two bytes, and the program's copy is 24 bytes shorter than
    // prose.size().
    const QByteArray prose = Lines("Paragraph # of the help: the tool reads its input and writes the report.\\n", 24);
    // Each array is aligned to 4096 so its copy of the prose can start a sector, which the
    // assertion below checks in the written file rather than assuming it.
    QByteArray source = "#include <stdio.h>\n"
                        "__attribute__((aligned(4096))) const char help[] = \"" + prose + "\";\n"
                        "__attribute__((aligned(4096))) const char more[] = \"" + prose + "\";\n"
                        "int main(int argc, char **argv) { puts(argc > 1 ? help : more); return argv[0][0]; }\n";
    ASSERT_TRUE(WriteFileBytes(dir + QStringLiteral("/tool.c"), source));
    Tool(QStringLiteral("gcc"), {QStringLiteral("-O1"), QStringLiteral("-o"), dir + QStringLiteral("/tool"),
                                 dir + QStringLiteral("/tool.c")});
    const QByteArray program = ReadFileBytes(dir + QStringLiteral("/tool"));
    const qsizetype help = program.indexOf("Paragraph 0 of the help");
    ASSERT_GT(help, 0);
    ASSERT_EQ(help % 512, 0) << "the prose does not start a sector";
    // Cut past the two copies of the prose, before the section headers at the end.
    const qsizetype cut = (help + 4096 + prose.size() + 511) / 512 * 512;
    // Over 4096 bytes must remain for the second piece, so the program's end lies after the noise.
    ASSERT_LT(cut, program.size() - 4096);
    // 32 KiB of hashed bytes between the pieces keep the program from lying contiguous.
    QByteArray other(64 * 512, '\0');
    for (int i = 0; i < other.size(); ++i)
        other[i] = char((i * 2654435761u) >> 13);
    RawImage image;
    image.Add(QStringLiteral("program, first piece"), program.left(cut), false);
    image.Add(QStringLiteral("other"), other, false);
    image.Add(QStringLiteral("program, second piece"), program.mid(cut), false);
    const QByteArray notes = Lines("Line # of the notes: the meeting moved to Thursday, bring the figures.\n", 40);
    image.Add(QStringLiteral("notes.txt"), notes, true);
    image.Add(QStringLiteral("end"), QByteArray(4096, '\0'), false);
    const std::vector<CarvedFile> found = image.Carve();
    // The sector the program would end at if it were contiguous; any TXT result starting before it
    // lies within the span the program's header gives.
    const uint64_t span = image.parts[0].sector + uint64_t(program.size()) / 512;
    bool notesFound = false;
    for (const CarvedFile &f : found) {
        if (std::strcmp(f.folder, "TXT") != 0)
            continue;
        EXPECT_FALSE(f.sector < span) << "text taken inside the program at sector " << f.sector << ", " << f.bytes << " bytes";
        // The notes count as found only if a result starts on their first sector with their exact
        // length.
        notesFound |= f.sector == image.parts[3].sector && f.bytes == uint64_t(notes.size());
    }
    EXPECT_TRUE(notesFound);
}

}  // namespace
