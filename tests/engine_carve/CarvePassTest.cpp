// Files found by their content on a raw range, on a FAT32 volume whose FATs and folders are
// zeroed, and on a range of fake headers.
#include "engine/carve/CarvePass.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <atomic>
#include <functional>
#include <libdeflate.h>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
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

// The pass with helper threads finds what the pass alone finds, in the same order: regions
// small enough that files cross them, candidates a helper leaves to the caller's thread, and
// reads a helper cannot make (the caller's thread reads those regions again).
TEST(CarvePass, HelpersFindWhatThePassAloneFinds)
{
    NV_REQUIRE_FIXTURE("carve-fat32.img");
    struct Image {
        const char *name;
        uint32_t align;
    } images[] = {{"carve-raw.img", 1}, {"carve-fat32.img", 1}, {"carve-fat32.img", 8}, {"carve-fakes.img", 1}};
    struct Setting {
        unsigned threads;
        uint64_t regionBytes, maxBytes;
        bool helpersFail;   // every helper read of the range's second quarter fails
        unsigned largeAtOnce;
    } settings[] = {
        {3, 64 << 10, 64 << 10, false, 2},
        {3, 64 << 10, 64 << 10, false, 0},
        {2, 1 << 20, 16 << 20, false, 2},
        {1, 8 << 10, 4 << 10, false, 1},
        {4, 256 << 10, 1 << 20, true, 2},
    };
    for (const Image &im : images) {
        const QString image = FixturePath(QLatin1String(im.name));
        const int fd = ::open(QFile::encodeName(image).constData(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const uint64_t sectors = uint64_t(QFileInfo(image).size()) / 512;
        thread_local bool onHelper = false;
        std::atomic<uint64_t> callerReadsOfFailing{0};
        bool helpersFail = false;
        auto read = [&](uint64_t sector, uint32_t count, void *buffer) {
            const bool failing = sector < sectors / 2 && sector + count > sectors / 4;
            if (failing && !onHelper)
                ++callerReadsOfFailing;
            const ssize_t n = ::pread(fd, buffer, size_t(count) * 512, off_t(sector * 512));
            return n == ssize_t(count) * 512 && !(failing && onHelper && helpersFail);
        };
        CarveRange range;
        range.endSector = sectors;
        range.alignSectors = im.align;
        auto run = [&](const CarveHelpers &helpers) {
            std::vector<CarvedFile> found;
            const CarveCounts counts =
                CarveSectors(range, read, [&](const CarvedFile &c) { found.push_back(c); }, nullptr, helpers);
            EXPECT_FALSE(counts.stopped);
            EXPECT_EQ(counts.files, found.size());
            return found;
        };
        const std::vector<CarvedFile> alone = run(CarveHelpers{});
        for (const Setting &set : settings) {
            SCOPED_TRACE(testing::Message() << im.name << " align " << im.align << ", " << set.threads << " helpers, regions of "
                                            << set.regionBytes << ", at most " << set.maxBytes << " (" << set.largeAtOnce << " past)"
                                            << (set.helpersFail ? ", failing" : ""));
            helpersFail = set.helpersFail;
            callerReadsOfFailing = 0;
            CarveHelpers helpers;
            helpers.threads = set.threads;
            helpers.regionBytes = set.regionBytes;
            helpers.maxBytes = set.maxBytes;
            helpers.largeAtOnce = set.largeAtOnce;
            auto scope = [](FunctionRef<void()> body) {
                onHelper = true;
                body();
                onHelper = false;
            };
            helpers.scope = scope;
            const std::vector<CarvedFile> with = run(helpers);
            EXPECT_EQ(with.size(), alone.size());
            for (size_t i = 0; i < std::min(with.size(), alone.size()); ++i) {
                EXPECT_EQ(with[i].sector, alone[i].sector) << i;
                EXPECT_EQ(with[i].bytes, alone[i].bytes) << i;
                EXPECT_STREQ(with[i].extension, alone[i].extension) << i;
                EXPECT_EQ(with[i].partial, alone[i].partial) << i;
            }
            if (set.helpersFail)
                EXPECT_GT(callerReadsOfFailing.load(), 0u);
        }
        ::close(fd);
    }
}

// A helper that starts inside a file can take for a file what runs from there past that file's
// end (here text from the middle of a page on into the text file after it): the caller's thread
// then tests where the page ends itself, and the text file is found as the pass alone finds it.
TEST(CarvePass, HelpersStartingInsideAFileMissNothingAfterIt)
{
    QByteArray page = "<!DOCTYPE html>\n<html><body>\n";
    const QByteArray tail = "</body></html>\n";
    for (int line = 0; page.size() + tail.size() < 6144; ++line)
        page += QByteArray("<p>line ") + QByteArray::number(line) + " of the page, with words in it</p>\n";
    page.truncate(6144 - tail.size());
    page += tail;
    QByteArray text;
    for (int line = 0; text.size() < 3000; ++line)
        text += QByteArray("a plain line of notes, number ") + QByteArray::number(line) + "\n";
    QByteArray image = page + text;
    image.append(64 * 1024 - image.size(), '\0');
    auto read = [&image](uint64_t sector, uint32_t count, void *buffer) {
        std::memcpy(buffer, image.constData() + sector * 512, size_t(count) * 512);
        return true;
    };
    CarveRange range;
    range.endSector = uint64_t(image.size()) / 512;
    auto run = [&](const CarveHelpers &helpers) {
        std::vector<std::pair<uint64_t, uint64_t>> found;
        CarveSectors(range, read, [&](const CarvedFile &c) { found.emplace_back(c.sector, c.bytes); }, nullptr, helpers);
        return found;
    };
    const auto alone = run(CarveHelpers{});
    ASSERT_EQ(alone.size(), 2u);
    EXPECT_EQ(alone[0], std::make_pair(uint64_t(0), uint64_t(6144)));
    EXPECT_EQ(alone[1], std::make_pair(uint64_t(12), uint64_t(text.size())));
    CarveHelpers helpers;
    helpers.threads = 2;
    helpers.regionBytes = 4096;
    EXPECT_EQ(run(helpers), alone);
}

// Stopping a pass with helpers ends it at once, whatever the helpers are doing.
TEST(CarvePass, StopEndsAPassWithHelpers)
{
    NV_REQUIRE_FIXTURE("carve-raw.img");
    const QString image = FixturePath(QStringLiteral("carve-raw.img"));
    const int fd = ::open(QFile::encodeName(image).constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto read = [fd](uint64_t sector, uint32_t count, void *buffer) {
        return ::pread(fd, buffer, size_t(count) * 512, off_t(sector * 512)) == ssize_t(count) * 512;
    };
    CarveRange range;
    range.endSector = uint64_t(QFileInfo(image).size()) / 512;
    CarveHelpers helpers;
    helpers.threads = 3;
    helpers.regionBytes = 16 << 10;
    for (int calls : {0, 1, 5}) {
        int made = 0;
        uint64_t files = 0;
        const CarveCounts counts = CarveSectors(
            range, read, [&](const CarvedFile &) { ++files; }, [&](uint64_t) { return made++ < calls; }, helpers);
        EXPECT_TRUE(counts.stopped) << calls;
        EXPECT_EQ(counts.files, files);
    }
    ::close(fd);
}

// Crafted chains that make a validator walk far from every sector before refusing: the pass
// reads (offers its validators) at most a small multiple of the range, alone and with helpers,
// and both find the same.
TEST(CarvePass, CraftedChainsAreWalkedOnce)
{
    constexpr size_t kRange = size_t(8) << 20;
    auto repeated = [](size_t, QByteArray &sector) { sector.fill('a'); };
    auto zipHeaders = [](size_t, QByteArray &sector) {
        // A stored member of one name byte whose data runs to the next sector's header.
        static const char header[] = "PK\x03\x04\x14\0\0\0\0\0\0\0\0\0\0\0\0\0\xE1\x01\0\0\xE1\x01\0\0\x01\0\0\0a";
        sector.fill('x');
        std::memcpy(sector.data(), header, 31);
    };
    auto jpegComments = [](size_t, QByteArray &sector) {
        // SOI, then a comment that ends two bytes into the next sector, on its comment marker.
        sector.fill('j');
        std::memcpy(sector.data(), "\xFF\xD8\xFF\xFE\x01\xFE", 6);
    };
    auto compoundHeaders = [](size_t, QByteArray &sector) {
        // A compound file's header whose 16 FAT sectors lie 1 MiB on, on other headers.
        sector.fill('\0');
        std::memcpy(sector.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
        const uint16_t fields[] = {0x3E, 3, 0xFFFE, 9, 6};
        std::memcpy(sector.data() + 0x18, fields, sizeof fields);
        const uint32_t counts[] = {0, 16, 0, 0, 4096, 0xFFFFFFFE, 0, 0xFFFFFFFE, 0};
        std::memcpy(sector.data() + 0x28, counts, sizeof counts);
        std::memset(sector.data() + 0x4C, 0xFF, 512 - 0x4C);
        for (uint32_t k = 0; k < 16; ++k) {
            const uint32_t fat = 2047 - k;
            std::memcpy(sector.data() + 0x4C + 4 * k, &fat, 4);
        }
    };
    auto programHeaders = [](size_t i, QByteArray &sector) {
        // "MZ" whose PE header lies 64 KiB on; every other one with a PE header whose section
        // runs 4 MiB on.
        sector.fill('\0');
        std::memcpy(sector.data(), "MZ", 2);
        const uint32_t at = i % 2 ? 0x10000 : 0x40;
        std::memcpy(sector.data() + 0x3C, &at, 4);
        if (i % 2)
            return;
        std::memcpy(sector.data() + 0x40, "PE\0\0\x64\x86\x01\0", 8);
        const uint16_t optional[] = {240, 0x22, 0x20B};
        std::memcpy(sector.data() + 0x40 + 20, optional, sizeof optional);
        const uint32_t alignment = 512, headers = 512, rva = 16, raw[] = {4 << 20, 512};
        std::memcpy(sector.data() + 0x58 + 36, &alignment, 4);
        std::memcpy(sector.data() + 0x58 + 60, &headers, 4);
        std::memcpy(sector.data() + 0x58 + 108, &rva, 4);
        std::memcpy(sector.data() + 0x58 + 240 + 16, raw, sizeof raw);
    };
    auto ebmlHeaders = [](size_t i, QByteArray &sector) {
        // A WebM header and a segment of 4 MiB; in every other one a small sound cluster; then a
        // cluster of 1 MiB whose blocks break off.
        sector.fill('\0');
        QByteArray head("\x1A\x45\xDF\xA3\x87\x42\x82\x84webm\x18\x53\x80\x67\x01\0\0\0\0\x40\0\0", 24);
        if (i % 2)
            head += QByteArray("\x1F\x43\xB6\x75\x89\xE7\x81\0\xA3\x84\x81\0\0\x80", 14);
        head += QByteArray("\x1F\x43\xB6\x75\x10\x0F\xFF\xF0\xE7\x81\0", 11);
        std::memcpy(sector.data(), head.constData(), size_t(head.size()));
    };
    auto rarHeaders = [](size_t i, QByteArray &sector) {
        // A RAR 5 signature and main header; in every other one a small stored file whose CRC
        // holds; then a stored file of 1 MiB (its CRC does not hold) whose header's CRC does.
        sector.fill('\0');
        auto block = [](QByteArray body) {
            body.prepend(char(body.size()));
            const uint32_t crc = libdeflate_crc32(0, body.constData(), size_t(body.size()));
            return QByteArray(reinterpret_cast<const char *>(&crc), 4) + body;
        };
        auto file = [&](const QByteArray &size, const QByteArray &data) {
            const uint32_t crc = libdeflate_crc32(0, data.constData(), size_t(data.size()));
            return block(QByteArray("\x02\x02", 2) + size + QByteArray("\x04", 1) + size + QByteArray(1, '\0') +
                         QByteArray(reinterpret_cast<const char *>(&crc), 4) + QByteArray("\0\0\x01" "a", 4)) + data;
        };
        QByteArray out = QByteArray("Rar!\x1A\x07\x01\0", 8) + block(QByteArray("\x01\0\0", 3));
        if (i % 2)
            out += file(QByteArray("\x03", 1), QByteArray("abc"));
        out += file(QByteArray("\x80\x80\x40", 3), QByteArray());
        std::memcpy(sector.data(), out.constData(), size_t(out.size()));
    };
    struct Case {
        const char *name;
        std::function<void(size_t, QByteArray &)> sector;
    } cases[] = {{"one repeated byte", repeated}, {"ZIP local headers", zipHeaders}, {"JPEG SOI+COM", jpegComments},
                 {"compound file headers", compoundHeaders}, {"MZ and PE headers", programHeaders},
                 {"EBML headers", ebmlHeaders}, {"RAR 5 headers", rarHeaders}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray image;
        image.reserve(qsizetype(kRange));
        QByteArray sector(512, '\0');
        for (size_t i = 0; i < kRange / 512; ++i) {
            c.sector(i, sector);
            image += sector;
        }
        auto read = [&image](uint64_t first, uint32_t count, void *buffer) {
            std::memcpy(buffer, image.constData() + first * 512, size_t(count) * 512);
            return true;
        };
        CarveRange range;
        range.endSector = kRange / 512;
        auto run = [&](const CarveHelpers &helpers, CarveCounts &counts) {
            std::vector<std::pair<uint64_t, uint64_t>> found;
            counts = CarveSectors(range, read, [&](const CarvedFile &f) { found.emplace_back(f.sector, f.bytes); },
                                  nullptr, helpers);
            return found;
        };
        CarveCounts alone, with;
        const auto aloneFound = run(CarveHelpers{}, alone);
        EXPECT_LE(alone.validatorBytes, 6 * kRange);
        CarveHelpers helpers;
        helpers.threads = 3;
        helpers.regionBytes = 2 << 20;
        EXPECT_EQ(run(helpers, with), aloneFound);
        EXPECT_LE(with.validatorBytes, 12 * kRange);
        EXPECT_TRUE(aloneFound.empty());
        RecordProperty(std::string(c.name) + " offered per range byte, alone / with helpers",
                       std::to_string(double(alone.validatorBytes) / kRange) + " / " +
                           std::to_string(double(with.validatorBytes) / kRange));
    }
}

// Each file of the raw range cut short: with more to come the validator asks for it; at the
// end of the range only the types whose prefix shows keep one, marked partial, and no other
// type takes it.
// A validator that walks from the file's start at each call (a GZIP stream's decompression) is
// offered a window that grows geometrically past the block too: the stream is walked a few
// times, not once per 64 KiB more.
TEST(CarvePass, AStreamPastTheBlockIsWalkedAFewTimes)
{
    std::vector<uint8_t> body(size_t(4) << 20);
    uint64_t x = 88172645463325252ull;
    for (uint8_t &b : body) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = uint8_t(x);
    }
    libdeflate_compressor *c = libdeflate_alloc_compressor(1);
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> image(libdeflate_gzip_compress_bound(c, body.size()) + (size_t(64) << 10));
    const size_t gz = libdeflate_gzip_compress(c, body.data(), body.size(), image.data(), image.size());
    libdeflate_free_compressor(c);
    ASSERT_GT(gz, body.size());
    image.resize((gz + (size_t(64) << 10)) / 512 * 512);
    std::fill(image.begin() + std::ptrdiff_t(gz), image.end(), uint8_t(0));
    auto read = [&image](uint64_t first, uint32_t count, void *buffer) {
        std::memcpy(buffer, image.data() + first * 512, size_t(count) * 512);
        return true;
    };
    CarveRange range;
    range.endSector = image.size() / 512;
    for (const unsigned threads : {0u, 2u}) {
        SCOPED_TRACE(threads);
        CarveHelpers helpers;
        helpers.threads = threads;
        helpers.regionBytes = 1 << 20;
        std::vector<std::pair<uint64_t, uint64_t>> found;
        const CarveCounts counts = CarveSectors(
            range, read, [&](const CarvedFile &f) { found.emplace_back(f.sector, f.bytes); }, nullptr, helpers);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0], std::make_pair(uint64_t(0), uint64_t(gz)));
        EXPECT_LE(counts.validatorBytes, 4 * uint64_t(gz));
        RecordProperty("offered per stream byte " + std::to_string(threads),
                       std::to_string(double(counts.validatorBytes) / double(gz)));
    }
}

// A GZIP stream offered in growing windows of one try goes on where the smaller window ended:
// each verdict is the one a call over that window alone gives, for a whole stream, one broken
// early or late, and one cut short.
TEST(CarvePass, AStreamOfferedInGrowingWindowsGivesTheVerdictsOfOneCall)
{
    std::vector<uint8_t> body(size_t(3) << 20);
    uint64_t x = 2463534242ull;
    for (uint8_t &b : body) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = uint8_t(x) & 0x0F;
    }
    libdeflate_compressor *c = libdeflate_alloc_compressor(6);
    ASSERT_NE(c, nullptr);
    std::vector<uint8_t> whole(libdeflate_gzip_compress_bound(c, body.size()));
    whole.resize(libdeflate_gzip_compress(c, body.data(), body.size(), whole.data(), whole.size()));
    libdeflate_free_compressor(c);
    ASSERT_GT(whole.size(), size_t(1) << 20);
    struct Case {
        const char *name;
        size_t flipAt;     // 0: none
        size_t keep;       // bytes kept of the stream
    };
    const Case cases[] = {
        {"whole", 0, whole.size()},
        {"broken early", 5000, whole.size()},
        {"broken late", whole.size() - 70000, whole.size()},
        {"cut short", 0, whole.size() - 100000},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<uint8_t> bytes(whole.begin(), whole.begin() + std::ptrdiff_t(k.keep));
        if (k.flipAt)
            bytes[k.flipAt] ^= 0x5A;
        bytes.resize(bytes.size() + 4096, 0);
        const uint64_t id = NewCarveTry();
        for (size_t window = 1024;; window = std::min(bytes.size(), window * 3)) {
            const bool final = window == bytes.size();
            SetCarveTry(id, ValidateGzip);
            const CarveVerdict grown = ValidateGzip(ByteReader(bytes.data(), window), final);
            SetCarveTry(0, nullptr);
            const CarveVerdict alone = ValidateGzip(ByteReader(bytes.data(), window), final);
            ASSERT_EQ(grown.kind, alone.kind) << window;
            ASSERT_EQ(grown.length, alone.length) << window;
            if (grown.kind != CarveVerdict::NeedMore)
                break;
            ASSERT_FALSE(final);
        }
    }
}

// A long run of text that ends at a NUL with other bytes after it in its sector (a program's
// string table, no file) is refused as far as it reaches: not walked again from each sector.
TEST(CarvePass, ARefusedRunOfTextIsWalkedOnce)
{
    std::vector<uint8_t> image(size_t(2) << 20, uint8_t(0));
    const std::string line = "the quick brown fox jumps over the lazy dog, again and again\n";
    const size_t text = (size_t(1) << 20) + 300;
    for (size_t i = 0; i < text; ++i)
        image[i] = uint8_t(line[i % line.size()]);
    image[text + 1] = 'x';   // after the NUL, more bytes in the sector
    auto read = [&image](uint64_t first, uint32_t count, void *buffer) {
        std::memcpy(buffer, image.data() + first * 512, size_t(count) * 512);
        return true;
    };
    CarveRange range;
    range.endSector = image.size() / 512;
    for (const unsigned threads : {0u, 2u}) {
        SCOPED_TRACE(threads);
        CarveHelpers helpers;
        helpers.threads = threads;
        helpers.regionBytes = 256 << 10;
        size_t found = 0;
        const CarveCounts counts =
            CarveSectors(range, read, [&](const CarvedFile &) { ++found; }, nullptr, helpers);
        EXPECT_EQ(found, 0u);
        EXPECT_LE(counts.validatorBytes, 8 * uint64_t(image.size()));
    }
}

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
        // A database keeps the pages before the first its b-trees cannot read, a PNG its sound
        // chunks, a ZIP its sound entries, a PDF its whole objects; never more than the bytes.
        const bool prefixes = QStringList{QStringLiteral("JPEG"), QStringLiteral("SQLite"), QStringLiteral("PNG"),
                                          QStringLiteral("PDF")}.contains(e.folder) ||
                              type->validate == ValidateZip;
        if (prefixes && end.kind == CarveVerdict::Partial)
            EXPECT_LE(end.length, cut.size()) << qPrintable(e.path);
        else
            EXPECT_EQ(int(end.kind), int(CarveVerdict::None)) << qPrintable(e.path);
        if (e.folder == QLatin1String("JPEG") || e.folder == QLatin1String("SQLite") || e.folder == QLatin1String("PNG"))
            EXPECT_EQ(int(end.kind), int(CarveVerdict::Partial)) << qPrintable(e.path);
    }
}

// A JPEG whose last segment claims to run past the bytes there are: at the end of the range its
// valid prefix is kept, never longer than the bytes.
TEST(CarveValidators, AJpegSegmentPastTheEndKeepsAPrefixWithinTheBytes)
{
    QByteArray jpeg("\xFF\xD8", 2);
    jpeg += QByteArray("\xFF\xC0\x00\x0B\x08\x00\x10\x00\x10\x01\x01\x11\x00", 13);   // frame
    jpeg += QByteArray("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);               // scan
    jpeg += QByteArray(600, '\x55');
    jpeg += QByteArray("\xFF\xE1\x40\x00", 4) + QByteArray(20, '\x01');                    // past the end
    const CarveVerdict v = ValidateJpeg(ByteReader(jpeg.constData(), size_t(jpeg.size())), true);
    EXPECT_EQ(int(v.kind), int(CarveVerdict::Partial));
    EXPECT_GT(v.length, 2u);
    EXPECT_LE(v.length, uint64_t(jpeg.size()));
    EXPECT_EQ(int(ValidateJpeg(ByteReader(jpeg.constData(), size_t(jpeg.size())), false).kind), int(CarveVerdict::NeedMore));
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
        {"mostly upper half", QByteArray("\xE4\xF6\xFC\xC4\xD6\xDC" "ab").repeated(64), true, CarveVerdict::None, 0},
        {"strings of a program", (line + '\0' + "printf\0malloc\0").repeated(8), true, CarveVerdict::None, 0},
        {"symbols without a blank", QByteArray("#$%&()*+,-./:;<=>?@[]^_`{|}~!").repeated(40), true, CarveVerdict::None, 0},
        {"symbols and blanks", QByteArray("#$ %&( )*+ ,-./ :;<= >?@[ ]^_` {|}~ !\n").repeated(40), true, CarveVerdict::None, 0},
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
