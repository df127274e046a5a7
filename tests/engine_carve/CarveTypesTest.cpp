// The kinds of packed files and programs the content pass finds, on raw images of the files
// real tools write: each ends exactly, and a file cut short is never taken as whole.
#include "CarveRawImage.h"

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

}  // namespace
