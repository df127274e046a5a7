// What the content pass takes for text, and what it leaves, on raw images built at test time
// from the bytes real tools write.
#include "engine/carve/CarvePass.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cstring>
#include <vector>

namespace {

// A raw image of parts, each from a sector start, padded with zeros to its sector's end.
struct RawImage {
    struct Part {
        QString name;
        uint64_t sector = 0;
        qsizetype bytes = 0;
        bool text = false;   // a real text file the pass must find exactly
    };
    QByteArray bytes;
    std::vector<Part> parts;

    void Add(const QString &name, const QByteArray &data, bool text)
    {
        parts.push_back({name, uint64_t(bytes.size()) / 512, data.size(), text});
        bytes += data;
        bytes.append((512 - bytes.size() % 512) % 512, '\0');
    }

    std::vector<CarvedFile> Carve() const
    {
        auto read = [this](uint64_t sector, uint32_t count, void *buffer) {
            std::memcpy(buffer, bytes.constData() + sector * 512, size_t(count) * 512);
            return true;
        };
        CarveRange range;
        range.endSector = uint64_t(bytes.size()) / 512;
        std::vector<CarvedFile> found;
        CarveSectors(range, read, [&](const CarvedFile &f) { found.push_back(f); }, nullptr);
        return found;
    }
};

QByteArray Tool(const QString &program, const QStringList &args)
{
    const ProgramResult r = RunProgram(program, args);
    EXPECT_TRUE(r.Ok()) << qPrintable(program) << ": " << r.err.constData();
    return r.out;
}

// The pixel bytes of a 24-bit BMP that ImageMagick makes of a plasma, its levels squeezed
// into [floor, floor + 30% of the range]: every byte printable, no header before them.
QByteArray BmpPixels(const QString &folder, const char *floorPercent)
{
    const QString path = folder + QStringLiteral("/plasma-%1.bmp").arg(QLatin1String(floorPercent));
    Tool(QStringLiteral("convert"), {QStringLiteral("-seed"), QStringLiteral("7"), QStringLiteral("-size"),
                                     QStringLiteral("384x256"), QStringLiteral("plasma:fractal"),
                                     QStringLiteral("-evaluate"), QStringLiteral("multiply"), QStringLiteral("0.3"),
                                     QStringLiteral("-evaluate"), QStringLiteral("add"),
                                     QLatin1String(floorPercent) + QLatin1Char('%'), QStringLiteral("BMP3:") + path});
    const QByteArray bmp = ReadFileBytes(path);
    if (bmp.size() < 54)
        return {};
    const uint32_t offset = uint8_t(bmp[10]) | uint8_t(bmp[11]) << 8 | uint8_t(bmp[12]) << 16;
    return bmp.mid(offset);
}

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
    for (const char *tool : {"convert", "gcc"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString dir = temp.path();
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
    ASSERT_GT(noSpaces.size(), 100000);
    ASSERT_GT(someSpaces.size(), 100000);

    RawImage image;
    image.Add(QStringLiteral("notes.txt"),
              Lines("Line # of the notes: the meeting moved to Thursday, bring the figures.\n", 60), true);
    image.Add(QStringLiteral("pixels without spaces"), noSpaces, false);
    image.Add(QStringLiteral("tool.c"), source, true);
    image.Add(QStringLiteral("pixels with spaces"), someSpaces, false);
    image.Add(QStringLiteral("program"), program, false);
    image.Add(QStringLiteral("table.csv"), "id,name,amount\n" + Lines("#,item number #,#.50\n", 200), true);
    const QByteArray ls = ReadFileBytes(QStringLiteral("/usr/bin/ls"));
    if (!ls.isEmpty())
        image.Add(QStringLiteral("/usr/bin/ls"), ls, false);
    image.Add(QStringLiteral("end"), QByteArray(4096, '\0'), false);

    const std::vector<CarvedFile> found = image.Carve();
    for (const RawImage::Part &part : image.parts) {
        const uint64_t end = part.sector + (uint64_t(part.bytes) + 511) / 512;
        bool exact = false;
        for (const CarvedFile &f : found) {
            if (f.sector < part.sector || f.sector >= end || std::strcmp(f.folder, "TXT") != 0)
                continue;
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

}  // namespace
