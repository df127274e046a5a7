#include "diskio/SectorReader.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QtEndian>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char *kDrive0 = "\\\\.\\PhysicalDrive0";
const char *kDrive1 = "\\\\.\\PhysicalDrive1";
constexpr uint64_t kChunk512 = 4194304;

// The contents every test sector holds: its own number first, then a mix of it.
QByteArray Pattern(uint64_t lba, int ss, int salt = 0)
{
    QByteArray b(ss, 0);
    for (int i = 0; i < ss; ++i)
        b[i] = char((lba * 131 + uint64_t(i) * 7 + (lba >> 8) + uint64_t(salt) * 29) & 0xff);
    std::memcpy(b.data(), &lba, sizeof lba);
    return b;
}

// Writes the patterns of sectors firstLba .. firstLba+n-1 at sector position fileSector of a file.
void PutPatterns(const QString &path, uint64_t fileSector, uint64_t firstLba, int n, int ss, int salt = 0)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray all;
    for (int i = 0; i < n; ++i)
        all += Pattern(firstLba + uint64_t(i), ss, salt);
    ASSERT_TRUE(f.seek(qint64(fileSector) * ss));
    ASSERT_EQ(f.write(all), all.size());
}

// A file of the given size whose sectors hold their patterns (sparse files: resize first).
QString MakeDisk(const QString &path, uint64_t sectors, int ss = 512, int salt = 0)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.close();
    PutPatterns(path, 0, 0, int(sectors), ss, salt);
    return path;
}

void MakeSparse(const QString &path, qint64 bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.resize(bytes));
}

QByteArray Expected(uint64_t lba, int n, int ss = 512, int salt = 0)
{
    QByteArray all;
    for (int i = 0; i < n; ++i)
        all += Pattern(lba + uint64_t(i), ss, salt);
    return all;
}

bool Overlaps(uint64_t off, size_t len, uint64_t start, uint64_t bytes)
{
    return off < start + bytes && start < off + len;
}

int Read(const char *device, uint64_t lba, uint32_t count, QByteArray &buf, char fill = char(0xCC))
{
    buf = QByteArray(int(count) * SourceSelection.SectorSize, fill);
    return ReadSectors(device, uint32_t(lba), uint32_t(lba >> 32), count, buf.data());
}

class SectorReaderTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        UiHooks().badSectorQuestion = [this] {
            ++asked;
            return answer;
        };
    }
    // A device of 200 sectors behind physical drive 0.
    QString MakeDevice()
    {
        const QString path = MakeDisk(TempPath("disk0.img"), 200);
        SetDeviceOverride(kDrive0, path);
        return path;
    }
    // Failing reads of the given sectors of a file; counts the system reads.
    void FailSectors(const QString &path, std::vector<uint64_t> sectors)
    {
        SetSectorIoFaultForTesting([this, path, sectors](const QString &p, uint64_t off, size_t len, bool write) {
            if (!write)
                ++systemReads;
            if (p != path || write)
                return false;
            for (uint64_t s : sectors)
                if (Overlaps(off, len, s * 512, 512))
                    return true;
            return false;
        });
    }
    int asked = 0;
    int answer = -1;
    std::atomic<int> systemReads{0};
};

}  // namespace

TEST_F(SectorReaderTest, RangeBoundTestsOnlyTheFirstSector)
{
    MakeDisk(TempPath("disk0.img"), 1100);
    SetDeviceOverride(kDrive0, TempPath("disk0.img"));
    struct Case {
        uint64_t last;
        uint64_t lba;
        uint32_t count;
        int result;
        bool zeroed;
    } cases[] = {
        {1000, 1000, 1, 1, false},
        {1000, 1001, 1, 0, true},
        {1000, 1001, 8, 0, true},
        {1000, 990, 20, 1, false},
        {1000, 999, 100, 1, false},
        {0, 1050, 30, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "last " << c.last << " lba " << c.lba << " count " << c.count);
        SourceSelection.PartitionLastLba = c.last;
        QByteArray buf;
        EXPECT_EQ(Read(kDrive0, c.lba, c.count, buf), c.result);
        EXPECT_EQ(buf, c.zeroed ? QByteArray(int(c.count) * 512, 0) : Expected(c.lba, int(c.count)));
    }
    EXPECT_EQ(asked, 0);
}

// A helper thread of a scan reads the device its scan's thread pinned; a failing run fails at
// once, without the question, and only the scan's own thread asks.
TEST_F(SectorReaderTest, HelperReadsFailAtOnceWithoutTheQuestion)
{
    const QString disk = MakeDevice();
    const SourceDevicePin pin(kDrive0);
    ASSERT_TRUE(pin.Held());
    const SectorReadShare share;
    // The name stands for another disk now; the helper still reads the pinned one.
    SetDeviceOverride(kDrive0, MakeDisk(TempPath("other.img"), 200, 512, 7));
    FailSectors(disk, {12});
    BadSectorChoice = 0;
    answer = 1;
    QByteArray good, bad;
    int goodResult = -1, badResult = -1;
    std::thread helper([&] {
        const SectorReadShare::Scope reads(share);
        goodResult = Read(kDrive0, 20, 8, good);
        badResult = Read(kDrive0, 8, 8, bad);
    });
    helper.join();
    EXPECT_EQ(goodResult, 1);
    EXPECT_EQ(good, Expected(20, 8));
    EXPECT_EQ(badResult, 0);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(BadSectorChoice.load(), 0);
    // The scan's thread asks.
    QByteArray again;
    EXPECT_EQ(Read(kDrive0, 8, 8, again), 0);
    EXPECT_EQ(asked, 1);
}

TEST_F(SectorReaderTest, DeviceFailuresFollowTheAnswers)
{
    const QString disk = MakeDevice();
    struct Case {
        const char *name;
        uint32_t count;
        std::vector<uint32_t> bad;   // sectors of the request that cannot be read
        int choice;                  // BadSectorChoice before the request
        int answer;                  // the question's answer (-1: closed)
        int questions;
        int choiceAfter;
    } cases[] = {
        {"80 sectors, none bad", 80, {}, 0, -1, 0, 0},
        {"80, first block fails", 80, {5}, 0, -1, 1, 0},
        {"80, second block fails", 80, {45}, 0, -1, 1, 0},
        {"85, remainder fails, retry", 85, {82}, 0, -1, 1, 0},
        {"85, remainder fails, skip answered", 85, {82}, 0, 1, 1, 1},
        {"85, remainder fails, skip all stands", 85, {82}, 3, 0, 0, 3},
        {"85, remainder fails, retry all stands", 85, {82}, 2, 1, 0, 2},
        {"85, block and remainder fail", 85, {5, 82}, 0, -1, 2, 0},
        {"30, skip all answered", 30, {3}, 0, 3, 1, 3},
        {"30, closed after an earlier skip", 30, {3}, 1, -1, 1, 1},
        {"30, retry all answered", 30, {3, 4}, 1, 2, 1, 2},
    };
    const uint64_t lba = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> badAbs;
        for (uint32_t b : c.bad)
            badAbs.push_back(lba + b);
        FailSectors(disk, badAbs);
        BadSectorChoice = c.choice;
        answer = c.answer;
        asked = 0;
        QByteArray buf;
        EXPECT_EQ(Read(kDrive0, lba, c.count, buf), c.bad.empty() ? 1 : 0);
        EXPECT_EQ(asked, c.questions);
        EXPECT_EQ(BadSectorChoice.load(), c.choiceAfter);
        const bool retry = c.choiceAfter == 0 || c.choiceAfter == 2;
        // A failed run (40-sector block, the remainder, or the whole request up to 40) is re-read
        // sector by sector for Retry; for Skip it keeps what the failed read left.
        for (uint32_t i = 0; i < c.count; ++i) {
            const uint32_t runStart = c.count <= 40 ? 0 : i / 40 * 40;
            const uint32_t runEnd = c.count <= 40 ? c.count : std::min(runStart + 40, c.count);
            bool runFailed = false, sectorBad = false;
            for (uint32_t b : c.bad) {
                runFailed = runFailed || (b >= runStart && b < runEnd);
                sectorBad = sectorBad || b == i;
            }
            QByteArray want = Pattern(lba + i, 512);
            if (runFailed && !retry)
                want = QByteArray(512, char(0xCC));
            else if (sectorBad)
                want = QByteArray(512, 0);
            ASSERT_EQ(buf.mid(int(i) * 512, 512), want) << "sector " << i;
        }
    }
}

// On Retry a failing sector is read again on its own as many times as set, and zeroed only
// when every read failed.
TEST_F(SectorReaderTest, ARetriedSectorIsReadAgainAsOftenAsSet)
{
    const QString disk = MakeDevice();
    struct Case {
        int rereads;
        int failures;   // reads of sector 12 that fail before one succeeds (the two of the request included)
        bool read;
        int readsOfTheSector;
    } cases[] = {
        {1, 2, true, 3},
        {1, 3, false, 3},
        {3, 4, true, 5},
        {3, 5, false, 5},
        {5, 3, true, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rereads << " rereads, " << c.failures << " failures");
        DropSectorCache();
        int reads = 0;
        SetSectorIoFaultForTesting([&](const QString &p, uint64_t off, size_t len, bool write) {
            if (write || p != disk || !Overlaps(off, len, 12 * 512, 512))
                return false;
            return ++reads <= c.failures;
        });
        BadSectorChoice = 2;
        BadSectorRereads = c.rereads;
        QByteArray buf;
        EXPECT_EQ(Read(kDrive0, 10, 8, buf), c.read ? 1 : 0);   // whole when the re-reads gave the sector
        EXPECT_EQ(reads, c.readsOfTheSector);
        EXPECT_EQ(buf.mid(2 * 512, 512), c.read ? Pattern(12, 512) : QByteArray(512, 0));
        EXPECT_EQ(buf.mid(3 * 512, 512), Pattern(13, 512));
    }
    EXPECT_EQ(asked, 0);
}

// Past the end of the device there is nothing to retry: the sectors there fail at once, without
// the question and without a read per sector, whatever the answer that stands; the sectors
// before the end are read, and a failure among them still follows the answers.
TEST_F(SectorReaderTest, ReadPastTheDeviceEndFailsAtOnceAndZeroes)
{
    const QString disk = MakeDevice();
    struct Case {
        const char *name;
        uint64_t lba;
        uint32_t count;
        std::vector<uint64_t> bad;
        int choice;
        int questions;
        int systemReadsAtMost;
    } cases[] = {
        {"across the end", 190, 20, {}, 0, 0, 2},
        {"across the end, a request of 2,048 sectors", 100, 2048, {}, 0, 0, 2},
        {"wholly past the end", 300, 2048, {}, 0, 0, 0},
        {"far past the end", uint64_t(1) << 40, 2048, {}, 2, 0, 0},
        {"across the end, a bad sector before it", 150, 2048, {160}, 0, 1, 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FailSectors(disk, c.bad);
        DropSectorCache();
        BadSectorChoice = c.choice;
        asked = 0;
        systemReads = 0;
        const uint64_t before = UnreadSectorTally();
        QByteArray buf;
        EXPECT_EQ(Read(kDrive0, c.lba, c.count, buf), 0);
        EXPECT_EQ(asked, c.questions);
        EXPECT_LE(systemReads.load(), c.systemReadsAtMost);
        const uint32_t inside = c.lba < 200 ? uint32_t(200 - c.lba) : 0;
        EXPECT_EQ(UnreadSectorTally() - before, uint64_t(c.count - inside) + c.bad.size());
        for (uint32_t i = 0; i < c.count; ++i) {
            const uint64_t lba = c.lba + i;
            const bool zero = lba >= 200 || std::find(c.bad.begin(), c.bad.end(), lba) != c.bad.end();
            ASSERT_EQ(buf.mid(int(i) * 512, 512), zero ? QByteArray(512, 0) : Pattern(lba, 512)) << "sector " << i;
        }
    }
}

// A FIFO where an image set has a file never makes the reader wait for a writer: the side file
// and a chunk that are not regular files or block devices are refused as unreadable (the test
// holds the FIFOs open for writing, so that a reader that opened them would get bytes).
TEST_F(SectorReaderTest, FifosInAnImageFolderAreRefusedWithoutWaiting)
{
    const QString folder = TempPath("fifo/");
    QDir().mkpath(folder);
    SetImageChunkSectorsForTesting(64);
    MakeDisk(folder + "DiskImage0.dmg", 64);
    const QByteArray side = folder.toLocal8Bit() + "bps.dmg", chunk = folder.toLocal8Bit() + "DiskImage1.dmg";
    ASSERT_EQ(::mkfifo(side.constData(), 0600), 0);
    ASSERT_EQ(::mkfifo(chunk.constData(), 0600), 0);
    const int sideWriter = ::open(side.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    const int chunkWriter = ::open(chunk.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(sideWriter, 0);
    ASSERT_GE(chunkWriter, 0);
    const char sideBytes[4] = {0, 2, 0, 0};
    ASSERT_EQ(::write(sideWriter, sideBytes, 4), 4);
    ASSERT_EQ(::write(chunkWriter, Pattern(64, 512).constData(), 512), 512);

    int size = 0;
    QString error;
    EXPECT_FALSE(ReadImageSectorSize(folder, &size, &error));
    EXPECT_EQ(error, QStringLiteral("The file \"%1bps.dmg\" cannot be read.").arg(folder));
    EXPECT_EQ(FileSource::Open(folder + "DiskImage1.dmg", 512), nullptr);
    EXPECT_NE(FileSource::Open(folder + "DiskImage0.dmg", 512), nullptr);
    // Counted with stat: two chunks, the bytes of the regular one.
    const ImageChunkCount counted = CountImageChunks(folder, 100);
    EXPECT_EQ(counted.chunks, 2);
    EXPECT_EQ(counted.bytes, 64u * 512);

    SourceSelection.IsImageSource = 1;
    SourceSelection.IsSplitImage = 1;
    SourceSelection.ImageFolder = folder;
    QByteArray buf;
    EXPECT_EQ(Read(nullptr, 60, 4, buf), 1);
    EXPECT_EQ(Read(nullptr, 64, 4, buf), 0);
    EXPECT_EQ(asked, 0);
    ::close(sideWriter);
    ::close(chunkWriter);
}

TEST_F(SectorReaderTest, AnAllAnswerHoldsForLaterFailures)
{
    const QString disk = MakeDevice();
    FailSectors(disk, {20, 60, 100});
    answer = 3;
    QByteArray buf;
    for (uint64_t lba : {15, 55, 95})
        EXPECT_EQ(Read(kDrive0, lba, 10, buf), 0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(buf, QByteArray(10 * 512, char(0xCC)));
    BadSectorChoice = 0;   // the source page's Next
    EXPECT_EQ(Read(kDrive0, 15, 10, buf), 0);
    EXPECT_EQ(asked, 2);
}

TEST_F(SectorReaderTest, QuestionIsAskedWithoutHoldingTheReader)
{
    const QString disk = MakeDevice();
    FailSectors(disk, {50});
    int inner = -1;
    QByteArray innerBuf(512 * 4, 0);
    UiHooks().badSectorQuestion = [&] {
        ++asked;
        // Another read while the question is open, as the GUI thread may do.
        inner = ReadSectors(kDrive0, 100, 0, 4, innerBuf.data());
        return 0;
    };
    QByteArray buf;
    EXPECT_EQ(Read(kDrive0, 45, 10, buf), 0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(inner, 1);
    EXPECT_EQ(innerBuf, Expected(100, 4));
    EXPECT_EQ(buf.left(5 * 512), Expected(45, 5));
    EXPECT_EQ(buf.mid(5 * 512, 512), QByteArray(512, 0));
    EXPECT_EQ(buf.mid(6 * 512), Expected(51, 4));
}

TEST_F(SectorReaderTest, FailedOpenIsRememberedPerPath)
{
    const QString missing = TempPath("late.img");
    SetDeviceOverride(kDrive0, missing);
    SetDeviceOverride(kDrive1, MakeDisk(TempPath("disk1.img"), 50, 512, 1));
    QByteArray buf;
    EXPECT_EQ(Read(kDrive0, 0, 4, buf), 0);
    EXPECT_EQ(buf, QByteArray(4 * 512, char(0xCC)));
    MakeDisk(missing, 50);
    EXPECT_EQ(Read(kDrive0, 0, 4, buf), 0);   // remembered: no new attempt
    EXPECT_EQ(buf, QByteArray(4 * 512, char(0xCC)));
    EXPECT_EQ(Read(kDrive1, 2, 4, buf), 1);
    EXPECT_EQ(buf, Expected(2, 4, 512, 1));
    EXPECT_EQ(Read(kDrive0, 0, 4, buf), 1);   // another path was asked in between
    EXPECT_EQ(buf, Expected(0, 4));
    EXPECT_EQ(asked, 0);
}

TEST_F(SectorReaderTest, SequentialReadsShareLargeSystemReads)
{
    const QString disk = MakeDisk(TempPath("disk0.img"), 8192);
    SetDeviceOverride(kDrive0, disk);
    FailSectors(disk, {});
    QByteArray buf;
    int requests = 0;
    for (uint64_t lba = 0; lba + 40 <= 8192; lba += 40, ++requests) {
        ASSERT_EQ(Read(kDrive0, lba, 40, buf), 1);
        ASSERT_EQ(buf, Expected(lba, 40));
    }
    EXPECT_EQ(requests, 204);
    EXPECT_LE(systemReads.load(), 5);   // 4 MiB in 1 MiB blocks
}

TEST_F(SectorReaderTest, CacheGivesWhatPreadGives)
{
    // Random contents, random requests, on a device and on an image; the end of the file included.
    const qint64 size = 24 * 1024 * 1024 + 3 * 512;
    QByteArray data(int(size), 0);
    std::mt19937_64 rng(12345);
    for (qint64 i = 0; i < size; i += 8) {
        const uint64_t v = rng();
        std::memcpy(data.data() + i, &v, 8);
    }
    QDir().mkpath(TempPath("img"));
    ASSERT_TRUE(WriteFileBytes(TempPath("img/DiskImage0.dmg"), data));
    SetDeviceOverride(kDrive0, TempPath("img/DiskImage0.dmg"));
    const int fd = ::open(QFile::encodeName(TempPath("img/DiskImage0.dmg")).constData(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const uint64_t sectors = uint64_t(size) / 512;
    for (int image = 0; image < 2; ++image) {
        SourceSelection.IsImageSource = image;
        SourceSelection.ImageFolder = TempPath("img/");
        for (int i = 0; i < 1500; ++i) {
            const uint64_t lba = rng() % (sectors + 2);
            const uint32_t count = 1 + uint32_t(rng() % (i % 50 == 0 ? 12000 : 300));
            QByteArray buf;
            const int result = Read(kDrive0, lba, count, buf);
            QByteArray want(int(count) * 512, 0);
            const ssize_t got = ::pread(fd, want.data(), want.size(), off_t(lba * 512));
            const bool whole = got == want.size();
            // Past the end of the set or device: the rest zero-filled, a failure.
            ASSERT_EQ(result, whole ? 1 : 0) << "lba " << lba << " count " << count;
            ASSERT_EQ(buf, want) << "lba " << lba << " count " << count;
        }
    }
    ::close(fd);
    EXPECT_EQ(asked, 0);   // nothing past the end to ask about
}

TEST_F(SectorReaderTest, CacheDropsOnAChangeOfSource)
{
    const QString a = TempPath("a/"), b = TempPath("b/");
    QDir().mkpath(a);
    QDir().mkpath(b);
    MakeDisk(a + "DiskImage0.dmg", 64, 512, 1);
    MakeDisk(b + "DiskImage0.dmg", 64, 512, 2);
    SetDeviceOverride(kDrive0, a + "DiskImage0.dmg");
    SetDeviceOverride(kDrive1, b + "DiskImage0.dmg");
    QByteArray buf;
    SourceSelection.IsImageSource = 1;
    SourceSelection.ImageFolder = a;
    ASSERT_EQ(Read(kDrive0, 3, 2, buf), 1);
    EXPECT_EQ(buf, Expected(3, 2, 512, 1));
    SourceSelection.ImageFolder = b;   // another image folder
    ASSERT_EQ(Read(kDrive0, 3, 2, buf), 1);
    EXPECT_EQ(buf, Expected(3, 2, 512, 2));
    SourceSelection.SectorSize = 4096;   // another sector size: sector 1 is at byte 4096
    ASSERT_EQ(Read(kDrive0, 1, 1, buf), 1);
    EXPECT_EQ(buf, Expected(8, 8, 512, 2));
    SourceSelection.SectorSize = 512;
    SourceSelection.IsImageSource = 0;   // devices: another path
    ASSERT_EQ(Read(kDrive0, 5, 1, buf), 1);
    EXPECT_EQ(buf, Expected(5, 1, 512, 1));
    ASSERT_EQ(Read(kDrive1, 5, 1, buf), 1);
    EXPECT_EQ(buf, Expected(5, 1, 512, 2));
    // The file changes behind the reader: dropping the cache shows the new contents.
    PutPatterns(b + "DiskImage0.dmg", 5, 5, 1, 512, 3);
    DropSectorCache();
    ASSERT_EQ(Read(kDrive1, 5, 1, buf), 1);
    EXPECT_EQ(buf, Expected(5, 1, 512, 3));
    // Writing onto the file the reader has cached shows the written sectors.
    const QByteArray written = Expected(5, 2, 512, 4);
    ASSERT_EQ(WriteSectors(kDrive1, 5, 0, 2, written.constData()), 1);
    ASSERT_EQ(Read(kDrive1, 4, 4, buf), 1);
    EXPECT_EQ(buf, Expected(4, 1, 512, 2) + written + Expected(7, 1, 512, 2));
    // The same name mapped to another file, or to its file rewritten, reads afresh.
    SetDeviceOverride(kDrive1, a + "DiskImage0.dmg");
    ASSERT_EQ(Read(kDrive1, 5, 1, buf), 1);
    EXPECT_EQ(buf, Expected(5, 1, 512, 1));
    MakeDisk(a + "DiskImage0.dmg", 64, 512, 6);
    ClearDeviceOverrides();
    SetDeviceOverride(kDrive1, a + "DiskImage0.dmg");
    ASSERT_EQ(Read(kDrive1, 5, 1, buf), 1);
    EXPECT_EQ(buf, Expected(5, 1, 512, 6));
}

TEST_F(SectorReaderTest, SplitSetAcrossAChunkBoundary)
{
    const QString folder = TempPath("set/");
    QDir().mkpath(folder);
    const QString c0 = folder + "DiskImage0.dmg", c1 = folder + "DiskImage1.dmg";
    MakeSparse(c0, qint64(kChunk512) * 512);
    PutPatterns(c0, kChunk512 - 8, kChunk512 - 8, 8, 512);
    MakeDisk(c1, 0);
    PutPatterns(c1, 0, kChunk512, 100, 512);
    SourceSelection.IsImageSource = 1;
    SourceSelection.IsSplitImage = 1;
    SourceSelection.ImageFolder = folder;
    struct Case {
        uint64_t lba;
        uint32_t count;
    } cases[] = {
        {4194300, 10},          // 4 from chunk 0, 6 from chunk 1
        {4194300, 4},           // ends exactly at the chunk's end
        {4194296, 1},
        {kChunk512, 3},
        {kChunk512 + 97, 3},
    };
    QByteArray buf;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lba << "+" << c.count);
        EXPECT_EQ(Read(nullptr, c.lba, c.count, buf), 1);
        EXPECT_EQ(buf, Expected(c.lba, int(c.count)));
    }
    // Past the end of the last chunk: the rest zero-filled, a failure.
    EXPECT_EQ(Read(nullptr, kChunk512 + 98, 4, buf), 0);
    EXPECT_EQ(buf, Expected(kChunk512 + 98, 2) + QByteArray(1024, 0));
    EXPECT_EQ(asked, 0);
    // Without the second chunk: the end of chunk 0 still reads; a request across fails and
    // keeps the second part untouched.
    QFile::remove(c1);
    DropSectorCache();
    EXPECT_EQ(Read(nullptr, 4194300, 4, buf), 1);
    EXPECT_EQ(buf, Expected(4194300, 4));
    EXPECT_EQ(Read(nullptr, 4194300, 10, buf), 0);
    EXPECT_EQ(buf, Expected(4194300, 4) + QByteArray(6 * 512, char(0xCC)));
    EXPECT_EQ(asked, 0);
}

TEST_F(SectorReaderTest, ChunkNamesFollowTheSectorSize)
{
    SourceSelection.ImageFolder = "/data/set";
    struct Case {
        int ss;
        uint64_t lba;
        const char *path;
        uint64_t inChunk;
    } cases[] = {
        {512, 4194300, "/data/set/DiskImage0.dmg", 4194300},
        {512, 4194304, "/data/set/DiskImage1.dmg", 0},
        {512, 3 * kChunk512 + 17, "/data/set/DiskImage3.dmg", 17},
        {4096, 524287, "/data/set/DiskImage0.dmg", 524287},
        {4096, 524288, "/data/set/DiskImage1.dmg", 0},
        {1024, 2097152 * 10 + 1, "/data/set/DiskImage10.dmg", 1},
    };
    for (const Case &c : cases) {
        SourceSelection.SectorSize = c.ss;
        QString path;
        uint64_t lba = c.lba;
        EXPECT_EQ(GetSplitImageChunk(&path, &lba), 1);
        EXPECT_EQ(path, QString(c.path));
        EXPECT_EQ(lba, c.inChunk);
    }
    EXPECT_EQ(ImageChunkSectors(4096), 524288u);
    EXPECT_EQ(ImageChunkSectors(512), kChunk512);
}

TEST_F(SectorReaderTest, SideFileOf4096GivesChunksOf524288Sectors)
{
    const QString folder = TempPath("set4k/");
    QDir().mkpath(folder);
    QByteArray side(4, 0);
    qToLittleEndian<qint32>(4096, side.data());
    ASSERT_TRUE(WriteFileBytes(folder + "bps.dmg", side));
    int size = 0;
    QString error;
    ASSERT_TRUE(ReadImageSectorSize(folder, &size, &error));
    ASSERT_EQ(size, 4096);
    const uint64_t chunk = ImageChunkSectors(size);
    EXPECT_EQ(chunk, 524288u);
    MakeSparse(folder + "DiskImage0.dmg", qint64(chunk) * 4096);
    PutPatterns(folder + "DiskImage0.dmg", chunk - 2, chunk - 2, 2, 4096);
    MakeDisk(folder + "DiskImage1.dmg", 0);
    PutPatterns(folder + "DiskImage1.dmg", 0, chunk, 3, 4096);
    SourceSelection.SectorSize = size;
    SourceSelection.IsImageSource = 1;
    SourceSelection.IsSplitImage = 1;
    SourceSelection.ImageFolder = folder;
    QByteArray buf;
    EXPECT_EQ(Read(nullptr, chunk - 2, 5, buf), 1);
    EXPECT_EQ(buf, Expected(chunk - 2, 5, 4096));
}

TEST_F(SectorReaderTest, SideFileValuesOutsideTheFourSizesAreRefused)
{
    struct Case {
        QByteArray bytes;   // empty name: no side file
        bool ok;
        int size;
    };
    auto le = [](qint32 v) {
        QByteArray b(4, 0);
        qToLittleEndian<qint32>(v, b.data());
        return b;
    };
    const Case cases[] = {
        {QByteArray(), true, 512}, {le(512), true, 512},   {le(1024), true, 1024}, {le(2048), true, 2048},
        {le(4096), true, 4096},    {le(0), false, 0},      {le(-512), false, 0},   {le(513), false, 0},
        {le(256), false, 0},       {le(8192), false, 0},   {le(INT32_MIN), false, 0},
        {QByteArray("\x00\x02", 2), false, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString folder = TempPath(QString("side%1").arg(n++));
        QDir().mkpath(folder);
        if (!c.bytes.isNull()) {
            ASSERT_TRUE(WriteFileBytes(folder + "/bps.dmg", c.bytes));
        }
        int size = -7;
        QString error;
        EXPECT_EQ(ReadImageSectorSize(folder, &size, &error), c.ok) << c.bytes.toHex().constData();
        if (c.ok) {
            EXPECT_EQ(size, c.size);
            EXPECT_TRUE(error.isEmpty());
        } else {
            EXPECT_EQ(size, -7);
            EXPECT_FALSE(error.isEmpty());
        }
    }
    // The reader refuses sector sizes it cannot divide by, before touching the buffer.
    MakeDevice();
    for (int ss : {0, -512, 513, 8192}) {
        SourceSelection.SectorSize = ss;
        char buf[64];
        std::memset(buf, 0x5A, sizeof buf);
        EXPECT_EQ(ReadSectors(kDrive0, 1001, 0, 1, buf), 0);
        EXPECT_EQ(WriteSectors(kDrive0, 0, 0, 1, buf), 0);
        EXPECT_EQ(buf[0], 0x5A);
        QString path;
        uint64_t lba = 5;
        EXPECT_EQ(GetSplitImageChunk(&path, &lba), 0);
    }
}

TEST_F(SectorReaderTest, SingleFileImageLargerThan2GiB)
{
    const QString folder = TempPath("big/");
    QDir().mkpath(folder);
    const QString file = folder + "DiskImage0.dmg";
    const uint64_t sectors = 5ull * 1024 * 1024 * 2;   // 5 GiB
    MakeSparse(file, qint64(sectors) * 512);
    const uint64_t marks[] = {0, kChunk512 - 1, kChunk512, 2 * kChunk512 + 5, 9000000, sectors - 3};
    for (uint64_t m : marks)
        PutPatterns(file, m, m, 3, 512);
    SourceSelection.IsImageSource = 1;
    SourceSelection.IsSplitImage = 0;
    SourceSelection.ImageFolder = folder;
    QByteArray buf;
    for (uint64_t m : marks) {
        SCOPED_TRACE(m);
        EXPECT_EQ(Read(nullptr, m, 3, buf), 1);
        EXPECT_EQ(buf, Expected(m, 3));
    }
    EXPECT_EQ(Read(nullptr, sectors - 1, 4, buf), 0);
    EXPECT_EQ(buf, Expected(sectors - 1, 1) + QByteArray(3 * 512, 0));
    EXPECT_EQ(asked, 0);
}

// A missing chunk, and a request past the end of a chunk that is shorter than it should be with
// a chunk after it, follow the answers (the file may still be coming); past the end of the set's
// last chunk the sectors do not exist: they fail at once, without the question.
TEST_F(SectorReaderTest, ImageFailuresFollowTheAnswers)
{
    const QString folder = TempPath("img/");
    QDir().mkpath(folder);
    SourceSelection.IsImageSource = 1;
    SourceSelection.ImageFolder = folder;
    struct Case {
        const char *name;
        int chunks;        // 0: DiskImage0.dmg is missing; 2: DiskImage1.dmg follows it
        bool split;
        uint64_t lba;      // DiskImage0.dmg holds 100 sectors
        int choice;
        int answer;
        int questions;
    } cases[] = {
        {"missing, retry", 0, false, 0, 0, -1, 2},
        {"missing, skip answered", 0, false, 0, 0, 1, 1},
        {"missing, skip", 0, false, 0, 1, -1, 1},
        {"missing, retry all", 0, false, 0, 2, -1, 0},
        {"missing, skip all", 0, false, 0, 3, -1, 0},
        {"past the end of the set", 1, false, 150, 0, -1, 0},
        {"past the end of the set, skip", 1, false, 150, 1, -1, 0},
        {"past the end of the set, retry all", 1, false, 150, 2, -1, 0},
        {"past the end of a split set's last chunk", 1, true, 150, 0, -1, 0},
        {"past a short chunk inside the set, retry", 2, true, 150, 0, -1, 2},
        {"past a short chunk inside the set, skip", 2, true, 150, 1, -1, 1},
        {"past a short chunk inside the set, skip all", 2, true, 150, 3, -1, 0},
        {"at the end: short read", 1, false, 100, 0, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(folder + "DiskImage0.dmg");
        QFile::remove(folder + "DiskImage1.dmg");
        if (c.chunks > 0)
            MakeDisk(folder + "DiskImage0.dmg", 100);
        if (c.chunks > 1)
            MakeDisk(folder + "DiskImage1.dmg", 100);
        SourceSelection.IsSplitImage = c.split ? 1 : 0;
        DropSectorCache();
        BadSectorChoice = c.choice;
        answer = c.answer;
        asked = 0;
        const uint64_t before = UnreadSectorTally();
        QByteArray buf;
        EXPECT_EQ(Read(nullptr, c.lba, 4, buf), 0);
        EXPECT_EQ(asked, c.questions);
        EXPECT_EQ(buf, QByteArray(4 * 512, 0));
        EXPECT_EQ(UnreadSectorTally() - before, 4u);
    }
}

TEST_F(SectorReaderTest, RetryFindsAChunkThatAppeared)
{
    const QString folder = TempPath("img/");
    QDir().mkpath(folder);
    SourceSelection.IsImageSource = 1;
    SourceSelection.ImageFolder = folder;
    UiHooks().badSectorQuestion = [&] {
        ++asked;
        MakeDisk(folder + "DiskImage0.dmg", 20);   // the user put the file back
        return 0;
    };
    QByteArray buf;
    EXPECT_EQ(Read(nullptr, 2, 4, buf), 1);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(buf, Expected(2, 4));
}

TEST_F(SectorReaderTest, ChunkThatCannotBeOpenedLeavesTheBuffer)
{
    const QString folder = TempPath("img/");
    QDir().mkpath(folder);
    // A socket exists as a name but cannot be opened.
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(folder + "DiskImage0.dmg");
    ASSERT_LT(size_t(name.size()), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    SourceSelection.IsImageSource = 1;
    SourceSelection.ImageFolder = folder;
    QByteArray buf;
    EXPECT_EQ(Read(nullptr, 0, 4, buf), 0);
    EXPECT_EQ(buf, QByteArray(4 * 512, char(0xCC)));
    EXPECT_EQ(asked, 0);
    ::close(sock);
}

TEST_F(SectorReaderTest, WriteSectorsOntoAFileTarget)
{
    struct Case {
        const char *name;
        uint32_t count;
        std::function<bool(uint64_t off, size_t len)> fails;
        int result;
        std::vector<uint32_t> unwritten;   // sectors of the request left as they were
    } cases[] = {
        {"85 sectors", 85, {}, 1, {}},
        {"30 sectors", 30, {}, 1, {}},
        {"block writes fail, sectors succeed", 85, [](uint64_t, size_t len) { return len > 512; }, 1, {}},
        {"only blocks of 40 fail", 85, [](uint64_t, size_t len) { return len == 40 * 512; }, 1, {}},
        {"one sector fails", 85, [](uint64_t off, size_t len) { return Overlaps(off, len, (7 + 12) * 512, 512); }, 0, {12}},
        // The remainder is retried sector by sector like the blocks.
        {"remainder fails", 85, [](uint64_t off, size_t len) { return Overlaps(off, len, (7 + 82) * 512, 512); }, 0, {82}},
        {"short request fails", 30, [](uint64_t off, size_t len) { return Overlaps(off, len, (7 + 3) * 512, 512); }, 0, {3}},
    };
    const QString target = TempPath("target.img");
    SetDeviceOverride(kDrive1, target);
    const uint64_t lba = 7;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MakeDisk(target, 200, 512, 9);
        SetSectorIoFaultForTesting([fails = c.fails](const QString &, uint64_t off, size_t len, bool write) {
            return write && fails && fails(off, len);
        });
        const QByteArray data = Expected(lba, int(c.count), 512, 5);
        EXPECT_EQ(WriteSectors(kDrive1, uint32_t(lba), 0, c.count, data.constData()), c.result);
        const QByteArray now = ReadFileBytes(target);
        ASSERT_EQ(now.size(), 200 * 512);
        for (uint32_t i = 0; i < 200; ++i) {
            const bool inRequest = i >= lba && i < lba + c.count;
            const bool kept = !inRequest || std::find(c.unwritten.begin(), c.unwritten.end(), i - lba) != c.unwritten.end();
            ASSERT_EQ(now.mid(int(i) * 512, 512), Pattern(i, 512, kept ? 9 : 5)) << "sector " << i;
        }
    }
    // A target that does not exist is not created.
    SetDeviceOverride(kDrive1, TempPath("absent.img"));
    const QByteArray data = Expected(0, 2);
    EXPECT_EQ(WriteSectors(kDrive1, 0, 0, 2, data.constData()), 0);
    EXPECT_FALSE(QFile::exists(TempPath("absent.img")));
}

TEST_F(SectorReaderTest, EveryReadIsAWorkerCheckpoint)
{
    MakeDevice();
    WorkerThread worker;
    std::atomic<int> reads{0};
    std::atomic<bool> bad{false};
    worker.Start([&] {
        QByteArray buf(512 * 8, 0);
        for (;;) {
            if (ReadSectors(kDrive0, 8, 0, 8, buf.data()) != 1 || buf != Expected(8, 8))
                bad = true;
            ++reads;
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return reads.load() > 20; }));
    worker.Control().Pause();
    ASSERT_TRUE(WaitUntil([&] { return worker.Control().IsParked(); }));
    const int parked = reads.load();
    for (int i = 0; i < 100; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(reads.load(), parked);   // held at the start of its next read
    worker.Control().Resume();
    ASSERT_TRUE(WaitUntil([&] { return reads.load() > parked + 20; }));
    worker.StopAndJoin();
    EXPECT_FALSE(worker.IsRunning());
    EXPECT_FALSE(bad.load());
}

TEST_F(SectorReaderTest, ThreadsReadingAtOnceGetTheirOwnData)
{
    const QString disk = MakeDisk(TempPath("disk0.img"), 16384);
    SetDeviceOverride(kDrive0, disk);
    std::atomic<int> wrong{0};
    auto body = [&](uint64_t seed) {
        std::mt19937_64 rng(seed);
        QByteArray buf(512 * 64, 0);
        for (int i = 0; i < 1500; ++i) {
            const uint64_t lba = rng() % (16384 - 64);
            const uint32_t count = 1 + uint32_t(rng() % 64);
            if (ReadSectors(kDrive0, uint32_t(lba), 0, count, buf.data()) != 1
                || std::memcmp(buf.constData(), Expected(lba, int(count)).constData(), count * 512) != 0)
                ++wrong;
        }
    };
    std::thread a(body, 1), b(body, 2);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
}
