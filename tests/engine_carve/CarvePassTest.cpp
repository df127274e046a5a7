// Files found by their content on a raw range, on a FAT32 volume whose FATs and folders are
// zeroed, and on a range of fake headers.
#include "engine/carve/CarvePass.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <map>
#include <tuple>

namespace {

struct Expected {
    uint64_t size = 0;
    QByteArray sha;
    QString folder, extension, path;
};

// sector -> file, from <image>.carve.tsv.
std::map<uint64_t, Expected> ReadTable(const QString &image)
{
    std::map<uint64_t, Expected> out;
    QFile f(image + QStringLiteral(".carve.tsv"));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    while (!f.atEnd()) {
        const QStringList p = QString::fromUtf8(f.readLine()).trimmed().split(QLatin1Char('\t'));
        if (p.size() == 7 && p[0] == QLatin1String("file"))
            out[p[1].toULongLong()] = {p[2].toULongLong(), p[3].toLatin1(), p[4], p[5], p[6]};
    }
    return out;
}

struct Found {
    CarvedFile file;
    QByteArray sha;
};

struct CarveRun {
    std::vector<Found> files;
    CarveCounts counts;
};

CarveRun Carve(const QString &image, uint32_t align = 1, uint64_t base = 0, int stopAfter = -1)
{
    QFile f(image);
    CarveRun run;
    if (!f.open(QIODevice::ReadOnly))
        return run;
    const uint64_t sectors = uint64_t(f.size()) / 512;
    auto read = [&f](uint64_t sector, uint32_t count, void *buffer) {
        return f.seek(qint64(sector * 512)) && f.read(static_cast<char *>(buffer), qint64(count) * 512) == qint64(count) * 512;
    };
    std::vector<CarvedFile> found;
    int calls = 0;
    auto progress = [&](uint64_t) { return stopAfter < 0 || calls++ < stopAfter; };
    CarveRange range;
    range.endSector = sectors;
    range.alignSectors = align;
    range.alignBase = base;
    run.counts = CarveSectors(range, read, [&](const CarvedFile &c) { found.push_back(c); }, progress);
    for (const CarvedFile &c : found) {
        f.seek(qint64(c.sector * 512));
        run.files.push_back({c, QCryptographicHash::hash(f.read(qint64(c.bytes)), QCryptographicHash::Sha256).toHex()});
    }
    return run;
}

void ExpectExact(const QString &image, const CarveRun &run)
{
    std::map<uint64_t, Expected> table = ReadTable(image);
    ASSERT_GE(table.size(), 30u);
    std::map<QString, int> kinds;
    for (const Found &f : run.files) {
        const auto it = table.find(f.file.sector);
        ASSERT_NE(it, table.end()) << "found at sector " << f.file.sector << ": " << f.file.folder;
        const Expected &e = it->second;
        EXPECT_FALSE(f.file.partial) << qPrintable(e.path);
        EXPECT_EQ(f.file.bytes, e.size) << qPrintable(e.path);
        EXPECT_EQ(f.sha, e.sha) << qPrintable(e.path);
        EXPECT_EQ(QLatin1String(f.file.folder), e.folder) << qPrintable(e.path);
        EXPECT_EQ(QLatin1String(f.file.extension), e.extension) << qPrintable(e.path);
        ++kinds[e.folder];
        table.erase(it);
    }
    for (const auto &[sector, e] : table)
        ADD_FAILURE() << "not found: " << qPrintable(e.path) << " at sector " << sector;
    EXPECT_EQ(run.counts.partial, 0u);
    EXPECT_FALSE(run.counts.stopped);
}

TEST(CarvePass, RawRangeGivesEveryFileExact)
{
    NV_REQUIRE_FIXTURE("carve-raw.img");
    const QString image = FixturePath(QStringLiteral("carve-raw.img"));
    ExpectExact(image, Carve(image));
}

TEST(CarvePass, ZeroedFat32GivesEveryFileExactAtSectorsAndAtClusters)
{
    NV_REQUIRE_FIXTURE("carve-fat32.img");
    const QString image = FixturePath(QStringLiteral("carve-fat32.img"));
    ExpectExact(image, Carve(image));
    // The data area starts after the reserved sectors and the FATs the boot sector names.
    QFile f(image);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray boot = f.read(512);
    const uint64_t reserved = uint8_t(boot[14]) | uint8_t(boot[15]) << 8;
    const uint64_t fatSectors = uint32_t(uint8_t(boot[36])) | uint32_t(uint8_t(boot[37])) << 8 |
                                uint32_t(uint8_t(boot[38])) << 16 | uint32_t(uint8_t(boot[39])) << 24;
    const uint64_t dataStart = reserved + uint8_t(boot[16]) * fatSectors;
    ExpectExact(image, Carve(image, uint8_t(boot[13]), dataStart));
}

TEST(CarvePass, FakeHeadersGiveNothing)
{
    NV_REQUIRE_FIXTURE("carve-fakes.img");
    const CarveRun run = Carve(FixturePath(QStringLiteral("carve-fakes.img")));
    EXPECT_EQ(run.counts.candidates, 8192u);
    for (const Found &f : run.files)
        ADD_FAILURE() << "found at sector " << f.file.sector << ": " << f.file.folder << " " << f.file.bytes;
}

TEST(CarvePass, StopEndsThePass)
{
    NV_REQUIRE_FIXTURE("carve-fat32.img");
    const CarveRun run = Carve(FixturePath(QStringLiteral("carve-fat32.img")), 1, 0, 0);
    EXPECT_TRUE(run.counts.stopped);
    EXPECT_TRUE(run.files.empty());
}

// Each file of the raw range cut short: with more to come the validator asks for it; at the
// end of the range only a JPEG keeps a prefix, marked partial, and no other type takes it.
TEST(CarveValidators, CutFilesAskForMoreOrFail)
{
    NV_REQUIRE_FIXTURE("carve-raw.img");
    const QString image = FixturePath(QStringLiteral("carve-raw.img"));
    QFile f(image);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    for (const auto &[sector, e] : ReadTable(image)) {
        f.seek(qint64(sector * 512));
        QByteArray bytes = f.read(qint64(e.size));
        const CarveType *type = MatchCarveSignature(reinterpret_cast<const uint8_t *>(bytes.constData()), bytes.size());
        if (e.folder == QLatin1String("TXT"))
            type = &CarveContentTypes()[0];
        ASSERT_NE(type, nullptr) << qPrintable(e.path);
        const ByteReader whole(bytes.constData(), size_t(bytes.size()));
        const CarveVerdict all = type->validate(whole, true);
        EXPECT_EQ(int(all.kind), int(CarveVerdict::Whole)) << qPrintable(e.path);
        EXPECT_EQ(all.length, e.size) << qPrintable(e.path);
        // The text types end where the text does.
        if (e.folder == QLatin1String("HTML") || e.folder == QLatin1String("XML") || e.folder == QLatin1String("TXT"))
            continue;
        const ByteReader cut(bytes.constData(), size_t(bytes.size() * 2 / 3));
        const CarveVerdict more = type->validate(cut, false);
        EXPECT_EQ(int(more.kind), int(CarveVerdict::NeedMore)) << qPrintable(e.path);
        EXPECT_GT(more.length, cut.size()) << qPrintable(e.path);
        const CarveVerdict end = type->validate(cut, true);
        if (e.folder == QLatin1String("JPEG")) {
            EXPECT_EQ(int(end.kind), int(CarveVerdict::Partial)) << qPrintable(e.path);
            EXPECT_LE(end.length, cut.size()) << qPrintable(e.path);
        } else {
            EXPECT_EQ(int(end.kind), int(CarveVerdict::None)) << qPrintable(e.path);
        }
    }
}

// Plain text: where a run ends, and the runs that are not files.
TEST(CarveValidators, PlainTextRuns)
{
    const QByteArray line = QByteArrayLiteral("A line of plain text, with digits 0123 and marks.\n");
    const QByteArray words = line.repeated(20);
    auto utf16 = [](const QByteArray &latin, bool le) {
        QByteArray out;
        for (const char c : latin)
            out += le ? QByteArray(1, c) + '\0' : QByteArray(1, '\0') + c;
        return out;
    };
    QByteArray binary(512, '\0');
    for (int i = 0; i < binary.size(); ++i)
        binary[i] = char((i * 73 + 11) & 0xFF);
    const QByteArray utf8 = QStringLiteral("Grüße, ναι, 日本 ").toUtf8().repeated(30);
    const QByteArray cp1252 = QByteArrayLiteral("Gr\xFC\xDF" "e aus K\xF6ln, fa\xE7" "ade, \x80 12.\r\n").repeated(30);
    struct Case {
        const char *name;
        QByteArray bytes;
        bool final;
        int kind;
        qsizetype length;
    } cases[] = {
        {"ASCII up to the NUL", words + QByteArray(100, '\0'), true, CarveVerdict::Whole, words.size()},
        {"ASCII up to binary", words + binary, true, CarveVerdict::Whole, words.size()},
        {"UTF-8", utf8 + QByteArray(8, '\0'), true, CarveVerdict::Whole, utf8.size()},
        {"UTF-8 broken off", utf8 + "\xC3(" + words, true, CarveVerdict::Whole, utf8.size()},
        {"Windows-1252", cp1252 + QByteArray(3, '\0'), true, CarveVerdict::Whole, cp1252.size()},
        {"UTF-16LE, marked", "\xFF\xFE" + utf16(words, true) + QByteArray(4, '\0'), true, CarveVerdict::Whole,
         2 + 2 * words.size()},
        {"UTF-16BE, unmarked", utf16(words, false) + QByteArray(2, '\0'), true, CarveVerdict::Whole,
         2 * words.size()},
        {"ends with the span", words, true, CarveVerdict::Whole, words.size()},
        {"runs on past the span", words, false, CarveVerdict::NeedMore, 0},
        {"one byte repeated", QByteArray(2000, 'a'), true, CarveVerdict::None, 0},
        {"spaces", QByteArray(2000, ' ') + words, true, CarveVerdict::None, 0},
        {"erased flash", QByteArray(4096, '\xFF'), true, CarveVerdict::None, 0},
        {"tiny", QByteArray("short note\n") + QByteArray(500, '\0'), true, CarveVerdict::None, 0},
        {"binary", binary, true, CarveVerdict::None, 0},
        {"zeros", QByteArray(512, '\0'), true, CarveVerdict::None, 0},
        {"mostly upper half", QByteArray("\xE4\xF6\xFC\xC4\xD6\xDCab").repeated(64), true, CarveVerdict::None, 0},
    };
    for (const Case &c : cases) {
        const CarveVerdict v = ValidateText(ByteReader(c.bytes.constData(), size_t(c.bytes.size())), c.final);
        EXPECT_EQ(int(v.kind), c.kind) << c.name;
        if (c.kind == CarveVerdict::Whole)
            EXPECT_EQ(v.length, uint64_t(c.length)) << c.name;
        if (c.kind == CarveVerdict::NeedMore)
            EXPECT_GT(v.length, uint64_t(c.bytes.size())) << c.name;
    }
    // The row without a signature is the plain text one, and no signature names it.
    ASSERT_EQ(CarveContentTypes().size(), 1u);
    EXPECT_STREQ(CarveContentTypes()[0].folder, "TXT");
    EXPECT_STREQ(CarveContentTypes()[0].extension, "txt");
    EXPECT_EQ(MatchCarveSignature(reinterpret_cast<const uint8_t *>(words.constData()), size_t(words.size())), nullptr);
}

TEST(CarveValidators, NamesOfPrefixes)
{
    CarvedFile c;
    c.sector = 1300;
    c.extension = "jpg";
    EXPECT_EQ(CarvedFileName(c, 100), QStringLiteral("f1200.jpg"));
    c.partial = true;
    EXPECT_EQ(CarvedFileName(c, 100), QStringLiteral("f1200_partial.jpg"));
}

}  // namespace
