#include "diskio/FileSource.h"
#include "diskio/ImageSet.h"
#include "diskio/SectorReader.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <atomic>
#include <cstring>
#include <thread>

namespace {

const char *kDrive0 = "\\\\.\\PhysicalDrive0";

// Sector n of a file made with salt holds n and the salt in every 8 bytes.
QByteArray Sectors(uint64_t first, int n, int salt, int ss = 512)
{
    QByteArray b(n * ss, 0);
    for (int i = 0; i < n * ss; i += 8) {
        const uint64_t v = ((first + uint64_t(i / ss)) << 8) | uint64_t(salt);
        std::memcpy(b.data() + i, &v, 8);
    }
    return b;
}

QString MakeFile(const QString &path, int sectors, int salt)
{
    EXPECT_TRUE(WriteFileBytes(path, Sectors(0, sectors, salt)));
    return path;
}

// A virtual disk whose sectors start 64 sectors into its file, read through a file source of
// its own; it counts its reads.
class OffsetDisk : public SectorSource {
public:
    explicit OffsetDisk(std::shared_ptr<FileSource> file) : file_(std::move(file)) {}
    int SectorSize() const override { return 512; }
    uint64_t SectorCount() const override { return file_->SectorCount() - 64; }
    SourceRead Read(uint64_t lba, uint32_t count, void *buffer) override
    {
        ++reads;
        return file_->Read(lba + 64, count, buffer);
    }
    std::atomic<int> reads{0};

private:
    std::shared_ptr<FileSource> file_;
};

class SectorSourceTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        UiHooks().badSectorQuestion = [this] {
            ++asked;
            return 1;
        };
    }
    int Read(const char *device, uint64_t lba, uint32_t count, QByteArray &buf)
    {
        buf = QByteArray(int(count) * SourceSelection.SectorSize, char(0xCC));
        return ReadSectors(device, uint32_t(lba), uint32_t(lba >> 32), count, buf.data());
    }
    int asked = 0;
};

}  // namespace

TEST_F(SectorSourceTest, VirtualDiskReadsItsFileThroughASourceOfItsOwn)
{
    // The virtual disk's file is also the device: both are read at once from two threads.
    const QString file = MakeFile(TempPath("disk.vd"), 4096, 1);
    SetDeviceOverride(kDrive0, file);
    OffsetDisk disk(FileSource::Open(file, 512));
    SetVirtualDiskSourceForTesting(&disk);
    SourceSelection.IsVirtualDisk = 1;
    SourceSelection.VirtualDiskKind = 'D';
    std::atomic<int> wrong{0};
    std::thread device([&] {
        const std::shared_ptr<FileSource> direct = FileSource::Open(file, 512);
        QByteArray buf(8 * 512, 0);
        for (uint64_t lba = 0; lba + 8 <= 4096; lba += 8)
            if (direct->Read(lba, 8, buf.data()) != SourceRead::Ok || buf != Sectors(lba, 8, 1))
                ++wrong;
    });
    QByteArray buf;
    for (uint64_t lba = 0; lba + 16 <= 4096 - 64; lba += 16) {
        ASSERT_EQ(Read(kDrive0, lba, 16, buf), 1);
        ASSERT_EQ(buf, Sectors(lba + 64, 16, 1));
    }
    device.join();
    EXPECT_EQ(wrong.load(), 0);
    // Sectors of 4096 bytes are served as eight of the disk's own.
    SourceSelection.SectorSize = 4096;
    ASSERT_EQ(Read(kDrive0, 3, 2, buf), 1);
    EXPECT_EQ(buf, Sectors(64 + 24, 16, 1));
    // A failing read of the disk's file fails the request and asks nothing: the disk's reader
    // answers for its own file.
    SourceSelection.SectorSize = 512;
    SetSectorIoFaultForTesting([](const QString &, uint64_t, size_t, bool) { return true; });
    EXPECT_EQ(Read(kDrive0, 0, 4, buf), 0);
    EXPECT_EQ(asked, 0);
    SetSectorIoFaultForTesting(nullptr);
    // Without an open virtual disk every read fails and leaves the buffer.
    SetVirtualDiskSourceForTesting(nullptr);
    EXPECT_EQ(Read(kDrive0, 0, 4, buf), 0);
    EXPECT_EQ(buf, QByteArray(4 * 512, char(0xCC)));
}

TEST_F(SectorSourceTest, SourcesKeepBlocksOfTheirOwn)
{
    const QString a = MakeFile(TempPath("a.img"), 4096, 1);
    const QString b = MakeFile(TempPath("b.img"), 4096, 2);
    const std::shared_ptr<FileSource> sa = FileSource::Open(a, 512), sb = FileSource::Open(b, 512),
                                      sa2 = FileSource::Open(a, 512);
    ASSERT_TRUE(sa && sb && sa2);
    EXPECT_EQ(sa->SectorCount(), 4096u);
    // Interleaved runs of the same sectors from two files, each from its own blocks.
    QByteArray buf(8 * 512, 0);
    for (uint64_t lba = 0; lba + 8 <= 4096; lba += 8) {
        ASSERT_EQ(sa->Read(lba, 8, buf.data()), SourceRead::Ok);
        ASSERT_EQ(buf, Sectors(lba, 8, 1));
        ASSERT_EQ(sb->Read(lba, 8, buf.data()), SourceRead::Ok);
        ASSERT_EQ(buf, Sectors(lba, 8, 2));
    }
    // A write onto a file drops the blocks of every source on that file, and only those.
    for (const auto &source : {sa, sa2, sb}) {
        // The second read continues the first: its block is kept.
        ASSERT_EQ(source->Read(96, 4, buf.data()), SourceRead::Ok);
        ASSERT_EQ(source->Read(100, 8, buf.data()), SourceRead::Ok);
    }
    SetDeviceOverride(kDrive0, a);
    const QByteArray written = Sectors(100, 2, 7);
    ASSERT_EQ(WriteSectors(kDrive0, 101, 0, 2, written.constData()), 1);
    const QByteArray want = Sectors(100, 1, 1) + written + Sectors(103, 5, 1);
    for (const auto &source : {sa, sa2}) {
        ASSERT_EQ(source->Read(100, 8, buf.data()), SourceRead::Ok);
        EXPECT_EQ(buf, want);
    }
    ASSERT_EQ(sb->Read(100, 8, buf.data()), SourceRead::Ok);
    EXPECT_EQ(buf, Sectors(100, 8, 2));
}

TEST_F(SectorSourceTest, ReadsOfTheSourcesThemselves)
{
    // Read as the interface gives it: what cannot be read is zeros, and the status says why.
    const QString folder = TempPath("set/");
    QDir().mkpath(folder);
    const uint64_t chunk = ImageChunkSectors(4096);
    QFile c0(folder + "DiskImage0.dmg");
    ASSERT_TRUE(c0.open(QIODevice::WriteOnly));
    ASSERT_TRUE(c0.resize(qint64(chunk) * 4096));
    c0.close();
    ASSERT_TRUE(WriteFileBytes(folder + "DiskImage1.dmg", Sectors(chunk, 10, 3, 4096)));
    ImageSetSource set(folder, 4096, true);
    const std::shared_ptr<FileSource> file = FileSource::Open(folder + "DiskImage1.dmg", 4096);
    EXPECT_EQ(set.SectorCount(), chunk + 10);
    EXPECT_EQ(file->SectorCount(), 10u);
    SetSectorIoFaultForTesting([](const QString &, uint64_t off, size_t len, bool) {
        return off < 5 * 4096 + 4096 && 5 * 4096 < off + len;
    });
    struct Case {
        SectorSource *source;
        uint64_t lba;
        uint32_t count;
        SourceRead result;
        QByteArray want;
    } cases[] = {
        {file.get(), 0, 4, SourceRead::Ok, Sectors(chunk, 4, 3, 4096)},
        {file.get(), 8, 4, SourceRead::Short, Sectors(chunk + 8, 2, 3, 4096) + QByteArray(2 * 4096, 0)},
        {file.get(), 3, 4, SourceRead::Failed,
         Sectors(chunk + 3, 2, 3, 4096) + QByteArray(4096, 0) + Sectors(chunk + 6, 1, 3, 4096)},
        {&set, chunk - 1, 3, SourceRead::Ok, QByteArray(4096, 0) + Sectors(chunk, 2, 3, 4096)},
        {&set, chunk + 8, 4, SourceRead::Short, Sectors(chunk + 8, 2, 3, 4096) + QByteArray(2 * 4096, 0)},
        {&set, 3 * chunk, 1, SourceRead::Failed, QByteArray(4096, 0)},   // no such chunk
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.lba << "+" << c.count);
        QByteArray buf(int(c.count) * 4096, char(0xCC));
        EXPECT_EQ(c.source->Read(c.lba, c.count, buf.data()), c.result);
        EXPECT_EQ(buf, c.want);
    }
    EXPECT_EQ(asked, 0);
}

TEST_F(SectorSourceTest, QuestionOfAnImageSetIsAskedWithoutHoldingIt)
{
    // The question comes for a request past the end of a chunk that has one after it.
    const QString folder = TempPath("img/");
    MakeFile(folder + "DiskImage0.dmg", 100, 4);
    MakeFile(folder + "DiskImage1.dmg", 100, 5);
    SourceSelection.IsImageSource = 1;
    SourceSelection.IsSplitImage = 1;
    SourceSelection.ImageFolder = folder;
    int inner = -1;
    QByteArray innerBuf(4 * 512, 0);
    UiHooks().badSectorQuestion = [&] {
        ++asked;
        // A read of the same set while the question about it is open.
        inner = ReadSectors(nullptr, 10, 0, 4, innerBuf.data());
        return 1;
    };
    QByteArray buf;
    EXPECT_EQ(Read(nullptr, 150, 4, buf), 0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(inner, 1);
    EXPECT_EQ(innerBuf, Sectors(10, 4, 4));
    EXPECT_EQ(buf, QByteArray(4 * 512, 0));
}
