// A Parallels bundle made in the test: a FAT disk made by mkfs.fat and mtools, cut into three
// parts, two of them written by qemu-img as expanding Parallels files and one kept raw, and the
// DiskDescriptor.xml that lists them. The bundle reads as the raw disk, from the virtual disk
// entry, a source text and norvane; a bundle that cannot be read whole is refused with the reason.
#include "VirtualTestSupport.h"
#include "TestPaths.h"

#include "diskio/SectorReader.h"
#include "diskio/SourceName.h"
#include "diskio/VirtualSource.h"
#include "diskio/virtual/HdsImage.h"
#include "diskio/virtual/ParallelsBundle.h"
#include "diskio/virtual/VirtualDisk.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "engine/FileSystemKind.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

// Three parts of 4 MiB make a 12 MiB disk, which is 24576 sectors of 512 bytes.
constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kPartBytes = 4 * kMiB;
constexpr uint64_t kParts = 3;

// One Storage element of the descriptor: start and end are sectors with end exclusive, so each
// part's end equals the next one's start; file is relative to the bundle folder, and images
// repeats the Image element.
struct Storage {
    uint64_t start, end;   // sectors
    const char *type;
    QString file;
    int images = 1;
};

// Builds the descriptor with diskSectors as Disk_size and, for each storage, its range, a 2048
// block size and images Image entries sharing one Type and File; the single Shot's GUID is the
// first image's GUID.
QByteArray DescriptorText(uint64_t diskSectors, const std::vector<Storage> &storages)
{
    QByteArray x = "<?xml version='1.0' encoding='UTF-8'?>\n<Parallels_disk_image Version=\"1.0\">\n"
                   "  <Disk_Parameters>\n    <Disk_size>" + QByteArray::number(diskSectors) + "</Disk_size>\n"
                   "    <Cylinders>24</Cylinders>\n    <PhysicalSectorSize>512</PhysicalSectorSize>\n"
                   "    <Heads>16</Heads>\n    <Sectors>63</Sectors>\n    <Padding>0</Padding>\n"
                   "    <UID>{6c2a0f1e-5b3a-4d7e-9a1f-2b3c4d5e6f70}</UID>\n    <Name>disk</Name>\n"
                   "  </Disk_Parameters>\n  <StorageData>\n";
    for (const Storage &s : storages) {
        x += "    <Storage>\n      <Start>" + QByteArray::number(s.start) + "</Start>\n      <End>" + QByteArray::number(s.end)
             + "</End>\n      <Blocksize>2048</Blocksize>\n";
        // Image i gets a GUID ending in the digit i, so images = 2 yields two distinct images in
        // one storage, the form the snapshots case refuses.
        for (int i = 0; i < s.images; ++i)
            x += "      <Image>\n        <GUID>{5fbaabe3-6958-40ff-92a7-860e329aab4" + QByteArray::number(i) + "}</GUID>\n"
                 "        <Type>" + QByteArray(s.type) + "</Type>\n        <File>" + s.file.toUtf8() + "</File>\n      </Image>\n";
        x += "    </Storage>\n";
    }
    x += "  </StorageData>\n  <Snapshots>\n    <Shot>\n      <GUID>{5fbaabe3-6958-40ff-92a7-860e329aab40}</GUID>\n"
         "      <ParentGUID>{00000000-0000-0000-0000-000000000000}</ParentGUID>\n    </Shot>\n  </Snapshots>\n"
         "</Parallels_disk_image>\n";
    return x;
}

class ParallelsBundleTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // Each tool is looked up through sh's command -v, and the fixture skips when any one is
        // not found.
        for (const char *tool : {"qemu-img", "mkfs.fat", "mcopy"})
            if (!RunProgram(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("command -v %1").arg(QLatin1String(tool))}).Ok())
                GTEST_SKIP() << tool << " is not installed";
        raw_ = TempPath(QStringLiteral("disk.raw"));
        // mkfs.fat -C takes the size in KiB: 3 * 4 MiB / 1024 is 12288 KiB.
        ASSERT_TRUE(RunProgram(QStringLiteral("mkfs.fat"), {QStringLiteral("-C"), raw_, QString::number(kParts * kPartBytes / 1024)}).Ok());
        // Files that run across the parts' edges.
        QByteArray data;
        // 14 MiB / 512 / 2 is 14336 sectors, or 7 MiB of stamped data; data.bin takes its first 5
        // MiB and more.bin 3 MiB from offset 1 MiB, so both files can run across the 4 MiB part
        // edges.
        for (uint64_t s = 0; s < 14 * kMiB / 512 / 2; ++s)
            data += SectorBytes(s, 5);
        const QString file = WriteTemp(QStringLiteral("data.bin"), data.left(qsizetype(5 * kMiB)));
        const QString other = WriteTemp(QStringLiteral("more.bin"), data.mid(qsizetype(kMiB), qsizetype(3 * kMiB)));
        for (const QString &f : {file, other})
            ASSERT_TRUE(RunProgram(QStringLiteral("mcopy"), {QStringLiteral("-i"), raw_, f, QStringLiteral("::")}).Ok());
        rawBytes_ = ReadFileBytes(raw_);
        // Each part is cut at a fixed 4 MiB, so the image must be exactly 12582912 bytes.
        ASSERT_EQ(uint64_t(rawBytes_.size()), kParts * kPartBytes);
        bundle_ = TempPath(QStringLiteral("disk.hdd"));
        ASSERT_TRUE(QDir().mkpath(bundle_));
        // Parts 0 and 2 expanding files written by qemu-img, part 1 raw.
        for (uint64_t i = 0; i < kParts; ++i) {
            const QString slice = WriteTemp(QStringLiteral("slice%1.raw").arg(i), rawBytes_.mid(qsizetype(i * kPartBytes), qsizetype(kPartBytes)));
            // Part i covers sectors i * 8192 up to (i + 1) * 8192; part 1 is copied raw and marked
            // Plain, while parts 0 and 2 go through qemu-img and are marked Compressed.
            const Storage s{i * kPartBytes / 512, (i + 1) * kPartBytes / 512, i == 1 ? "Plain" : "Compressed",
                            QStringLiteral("disk.hdd.%1.{5fbaabe3-6958-40ff-92a7-860e329aab40}.hds").arg(i)};
            const QString part = bundle_ + QLatin1Char('/') + s.file;
            if (i == 1)
                ASSERT_TRUE(QFile::copy(slice, part));
            else
                ASSERT_TRUE(RunProgram(QStringLiteral("qemu-img"), {QStringLiteral("convert"), QStringLiteral("-f"), QStringLiteral("raw"),
                                                                    QStringLiteral("-O"), QStringLiteral("parallels"), slice, part}).Ok());
            storages_.push_back(s);
        }
        WriteDescriptor(storages_);
    }
    void WriteDescriptor(const std::vector<Storage> &storages, uint64_t diskSectors = kParts * kPartBytes / 512)
    {
        ASSERT_TRUE(WriteFileBytes(bundle_ + QStringLiteral("/DiskDescriptor.xml"), DescriptorText(diskSectors, storages)));
    }
    // Full path of the i-th part the fixture wrote; the tests delete or inspect parts through it.
    QString Part(size_t i) const { return bundle_ + QLatin1Char('/') + storages_[i].file; }

    QString raw_, bundle_;
    QByteArray rawBytes_;
    std::vector<Storage> storages_;
};

TEST_F(ParallelsBundleTest, TheBundleReadsAsTheRawDiskItsPartsWereMadeFrom)
{
    // The parts are what the bundle is made of: an expanding file is no copy of its sectors.
    ASSERT_NE(ReadFileBytes(Part(0)).left(16), rawBytes_.left(16));
    // The virtual disk entry, from the folder and from its descriptor.
    for (const QString &path : {bundle_, bundle_ + QStringLiteral("/DiskDescriptor.xml")}) {
        // The bundle must open the same way from its folder and from its DiskDescriptor.xml.
        VirtualDiskOpening opening = OpenVirtualDisk(path);
        ASSERT_EQ(opening.answer, VirtualOpened) << qPrintable(opening.reason);
        EXPECT_EQ(opening.kind, 'E');
        ASSERT_NE(opening.reader, nullptr);
        ASSERT_EQ(opening.reader->DiskBytes(), uint64_t(rawBytes_.size()));
        QByteArray got(rawBytes_.size(), 'x');
        // Reads of 3 * 512 * 301 = 462336 bytes line up with no part edge, so some reads straddle
        // two parts; 27 full reads leave a final one of 99840 bytes, which min trims to the disk's
        // end.
        for (qsizetype at = 0; at < got.size(); at += 3 * 512 * 301)
            ASSERT_EQ(opening.reader->Read(uint64_t(at), uint32_t(std::min<qsizetype>(3 * 512 * 301, got.size() - at)), got.data() + at), 1) << at;
        EXPECT_TRUE(got == rawBytes_);
        // The expected count is the three parts plus the descriptor itself.
        EXPECT_EQ(opening.reader->Files().size(), qsizetype(kParts) + 1);
    }
    // The dialog's probe and check.
    const VirtualDiskProbe probe = ProbeVirtualDisk(bundle_);
    EXPECT_EQ(probe.kind, 'E');
    EXPECT_EQ(CheckVirtualDisk(bundle_, probe.kind, probe.result), VirtualCheck::Accepted);
    // Closing here makes the source-text route below open the bundle itself rather than find the
    // disk the probe and check left open.
    CloseVirtualDisks();
    // A source text, read sector for sector through ReadSectors' source.
    QString error;
    ASSERT_TRUE(OpenSourceName(SourceName{bundle_, 0}, FileSystemKind::Other, &error)) << qPrintable(error);
    EXPECT_EQ(SourceSelection.IsVirtualDisk, 1);
    SectorSource *source = OpenedVirtualDisk('E');
    ASSERT_NE(source, nullptr);
    ExpectSameSectors(*source, raw_);
    EXPECT_TRUE(VirtualDiskFiles('E').contains(Part(2)));
    CloseVirtualDisks();

    // norvane images it as the raw disk.
    const QString norvane = QStringLiteral(NV_BUILD_DIR "/bin/norvane");
    // The skip comes after the in-process checks, so they still run when norvane is absent.
    if (!QFileInfo(norvane).isExecutable())
        GTEST_SKIP() << "norvane is not built";
    const QString folder = TempPath(QStringLiteral("set"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // XDG_CONFIG_HOME points at a temporary folder, so the run keeps its settings apart from the
    // user's.
    const ProgramResult r = RunProgram(norvane, {QStringLiteral("image"), bundle_, folder},
                                       {{QStringLiteral("XDG_CONFIG_HOME"), TempPath(QStringLiteral("config"))}});
    ASSERT_TRUE(r.Ok()) << r.err.constData();
    EXPECT_TRUE(ReadFileBytes(folder + QStringLiteral("/DiskImage0.dmg")) == rawBytes_);
}

// A bundle that cannot be read whole is refused with the reason, never read in part.
TEST_F(ParallelsBundleTest, ABundleThatCannotBeReadWholeIsRefused)
{
    const uint64_t sectors = kParts * kPartBytes / 512;
    // Copies the good layout, applies one change and returns the copy, so each case departs from
    // storages_ in exactly one way.
    auto with = [&](auto change) {
        std::vector<Storage> s = storages_;
        change(s);
        return s;
    };
    // One-sector parts, one more than kParallelsMaxParts, whose files are never written; the disk
    // size matches their total, so only the count is left to refuse them.
    std::vector<Storage> many;
    for (uint64_t i = 0; i <= kParallelsMaxParts; ++i)
        many.push_back({i, i + 1, "Plain", QStringLiteral("p%1.hds").arg(i)});
    struct Case {
        const char *what;
        std::vector<Storage> storages;
        uint64_t diskSectors;
        const char *reason;
    } cases[] = {
        {"a gap", with([](std::vector<Storage> &s) { s[1].start += 8; }), sectors, "not from sector"},
        {"an overlap", with([](std::vector<Storage> &s) { s[1].start -= 8; }), sectors, "not from sector"},
        {"parts short of the disk", storages_, sectors + 8, "the disk at sector"},
        {"a part larger than its file", with([](std::vector<Storage> &s) { s[2].end += 8; }), sectors + 8, "fewer than"},
        {"snapshots", with([](std::vector<Storage> &s) { s[0].images = 2; }), sectors, "snapshots"},
        {"a path out of the folder", with([](std::vector<Storage> &s) { s[1].file = QStringLiteral("../slice1.raw"); }), sectors,
         "not a file of the bundle"},
        {"a type not read", with([](std::vector<Storage> &s) { s[1].type = "Encrypted"; }), sectors, "Encrypted"},
        {"too many parts", many, kParallelsMaxParts + 1, "more than 1024 parts"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WriteDescriptor(c.storages, c.diskSectors);
        QString message;
        EXPECT_EQ(UseVirtualDisk(bundle_ + QStringLiteral("/DiskDescriptor.xml"), &message), VirtualUse::Refused);
        EXPECT_TRUE(message.contains(QLatin1String(c.reason))) << qPrintable(message);
        EXPECT_TRUE(message.contains(QStringLiteral("DiskDescriptor.xml"))) << qPrintable(message);
        // Closing after each case means no case can lean on a disk an earlier case opened.
        CloseVirtualDisks();
    }
    // A part missing refuses the disk, naming it, from a source text too.
    WriteDescriptor(storages_);
    // The descriptor is the good one again, so the missing part 2 is the only fault.
    ASSERT_TRUE(QFile::remove(Part(2)));
    QString error;
    EXPECT_FALSE(OpenSourceName(SourceName{bundle_, 0}, FileSystemKind::Other, &error));
    EXPECT_TRUE(error.contains(Part(2))) << qPrintable(error);
    EXPECT_TRUE(error.contains(QLatin1String("missing"))) << qPrintable(error);
    // A refused source text leaves no bundle open under 'E'.
    EXPECT_EQ(OpenedVirtualDisk('E'), nullptr);
}

// Many parts read within a few open files.
TEST_F(ParallelsBundleTest, ManyPartsReadWithinAFewOpenFiles)
{
    constexpr uint64_t kSmall = 64;   // sectors a part
    // 24576 sectors in 64-sector parts gives 384 part files, far more than kOpenParts.
    const uint64_t count = uint64_t(rawBytes_.size()) / 512 / kSmall;
    std::vector<Storage> parts;
    for (uint64_t i = 0; i < count; ++i) {
        const QString name = QStringLiteral("small-%1.hds").arg(i);
        ASSERT_TRUE(WriteFileBytes(bundle_ + QLatin1Char('/') + name, rawBytes_.mid(qsizetype(i * kSmall * 512), qsizetype(kSmall * 512))));
        parts.push_back({i * kSmall, (i + 1) * kSmall, "Plain", name});
    }
    WriteDescriptor(parts);
    ParallelsBundle bundle;
    ASSERT_EQ(bundle.Open(bundle_ + QStringLiteral("/DiskDescriptor.xml")), VirtualOpened) << qPrintable(bundle.Refusal());
    EXPECT_LE(bundle.OpenParts(), ParallelsBundle::kOpenParts);
    QByteArray got(rawBytes_.size(), 'x');
    // Steps of 100 sectors match no part edge, so each read spans two or three parts; after 245
    // full reads the last one is trimmed to the final 76 sectors.
    for (qsizetype at = 0; at < got.size(); at += 100 * 512)
        ASSERT_EQ(bundle.Read(uint64_t(at), uint32_t(std::min<qsizetype>(100 * 512, got.size() - at)), got.data() + at), 1) << at;
    EXPECT_TRUE(got == rawBytes_);
    // The bound must still hold once all 384 parts have been read.
    EXPECT_LE(bundle.OpenParts(), ParallelsBundle::kOpenParts);
}

TEST(ParallelsDescriptorTest, OtherTextsAreNotDescriptors)
{
    ParallelsDescriptor d;
    // An empty text, another root element, a bare word, and the Parallels root nested inside
    // another element are all not descriptors; no reason pointer is passed for them.
    for (const QByteArray &text : {QByteArray(), QByteArray("<?xml version='1.0'?><other/>"), QByteArray("WithoutFreeSpace"),
                                   QByteArray("<a><Parallels_disk_image/></a>")})
        EXPECT_EQ(ParseParallelsDescriptor(reinterpret_cast<const uint8_t *>(text.constData()), size_t(text.size()), &d, nullptr),
                  VirtualNotThisFormat)
            << text.constData();
    // A real descriptor cut to 300 bytes stops inside Disk_Parameters, before StorageData: it is
    // recognised but unusable, and a reason is required.
    const QByteArray cut = DescriptorText(8, {{0, 8, "Plain", QStringLiteral("a.hds")}}).left(300);
    QString why;
    EXPECT_EQ(ParseParallelsDescriptor(reinterpret_cast<const uint8_t *>(cut.constData()), size_t(cut.size()), &d, &why), VirtualUnusable);
    EXPECT_FALSE(why.isEmpty());
}

}  // namespace
