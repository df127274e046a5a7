// The files a virtual disk reads, made in the test: FIFOs where a file is named, VMDK extents
// that wrap, repeat, run to a thousand or go missing, and what each reader opens and holds.
#include "support/VirtualImages.h"
#include "VirtualTestSupport.h"

#include "diskio/virtual/VboxMachineFile.h"
#include "diskio/virtual/VhdImage.h"
#include "diskio/virtual/VirtualDisk.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "diskio/virtual/VmdkImage.h"

#include <QFile>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace {

// count sectors from first, each SectorBytes(sector, salt).
QByteArray Sectors(uint64_t first, uint64_t count, int salt = 1)
{
    QByteArray bytes;
    for (uint64_t s = 0; s < count; ++s)
        bytes += SectorBytes(first + s, salt);
    return bytes;
}

class DiskFilesTest : public StateTest {
protected:
    QString Fifo(const QString &name)
    {
        const QString path = TempPath(name);
        EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        return path;
    }
    // A flat extent of sectors whose sector s holds SectorBytes(first + s, salt).
    QString FlatExtent(const QString &name, uint64_t first, uint64_t sectors, int salt = 1)
    {
        return WriteTemp(name, Sectors(first, sectors, salt));
    }
    // Reads sectors [lba, lba + count) through the VMDK source.
    SourceRead ReadVmdk(uint64_t lba, uint32_t count, QByteArray *out = nullptr)
    {
        SectorSource *source = OpenedVirtualDisk('N');
        if (!source)
            return SourceRead::Failed;
        QByteArray buf(qsizetype(count) * 512, 'x');
        const SourceRead r = source->Read(lba, count, buf.data());
        if (out)
            *out = buf;
        return r;
    }
};

// A FIFO where a file is named answers at once: the readers refuse it instead of waiting for a
// writer that never comes.
TEST_F(DiskFilesTest, AFifoIsRefusedAtOnce)
{
    const QString fifo = Fifo(QStringLiteral("fifo"));
    // Named directly.
    EXPECT_EQ(ProbeVirtualDisk(fifo).result, VirtualCannotOpen);
    EXPECT_EQ(VmdkReader().Open(fifo), VirtualCannotOpen);
    EXPECT_EQ(ReadVboxDiskLocation(fifo), QString());

    // As the disk of a machine file.
    const QString vbox = WriteTemp(QStringLiteral("m.vbox"), "<HardDisk location=\"fifo\"/>");
    EXPECT_EQ(ReadVboxDiskLocation(vbox), fifo);
    EXPECT_EQ(ProbeVirtualDisk(ReadVboxDiskLocation(vbox)).result, VirtualCannotOpen);

    // As a VHD parent.
    SectorMap some;
    some[2] = SectorBytes(2, 3);
    const QString child = WriteTemp(QStringLiteral("child.vhd"), BuildVhd(1 << 20, 64 << 10, 4, some, QStringLiteral("fifo")));
    ASSERT_EQ(ProbeVirtualDisk(child).kind, 'H');
    EXPECT_EQ(OpenVhdParents(VhdReader(), child),
              VhdChainResult::ParentInUse);

    // As a VMDK extent: the first makes the disk damaged, a later one fails its own reads.
    FlatExtent(QStringLiteral("a-f001.vmdk"), 0, 16);
    const QString later = WriteTemp(QStringLiteral("later.vmdk"),
                                VmdkDescriptorText(QStringLiteral("twoGbMaxExtentFlat"),
                                                   {QStringLiteral("RW 16 FLAT \"a-f001.vmdk\" 0"),
                                                    QStringLiteral("RW 16 FLAT \"fifo\" 0")}));
    ASSERT_EQ(VmdkReader().Open(later), VirtualOpened);
    EXPECT_EQ(VmdkReader().TypeText(), QStringLiteral("twoGbMaxExtentFlat"));
    EXPECT_EQ(ReadVmdk(0, 16), SourceRead::Ok);
    EXPECT_EQ(ReadVmdk(16, 1), SourceRead::Failed);
    const QString first = WriteTemp(QStringLiteral("first.vmdk"),
                                VmdkDescriptorText(QStringLiteral("monolithicFlat"), {QStringLiteral("RW 16 FLAT \"fifo\" 0")}));
    ASSERT_EQ(VmdkReader().Open(first), VirtualOpened);
    EXPECT_EQ(VmdkReader().TypeText(), QStringLiteral("Damaged"));
}

// A flat extent's offset counts in the file: sector 0 of the disk is the file's sector offset.
// One whose byte offset does not fit (2^55 sectors are 2^64 bytes) is refused, never read from
// the wrapped place.
TEST_F(DiskFilesTest, FlatExtentOffsetsAreReadWhereTheyPointOrRefused)
{
    FlatExtent(QStringLiteral("x-flat.vmdk"), 0, 64);
    const struct {
        const char *offset;
        int result;
    } cases[] = {{"4", 1}, {"0", 1}, {"36028797018963968", 2}, {"36028797018963972", 2}, {"18014398509481980", 2}};
    for (const auto &c : cases) {
        const QString path = WriteTemp(QStringLiteral("offset.vmdk"),
                                   VmdkDescriptorText(QStringLiteral("monolithicFlat"),
                                                      {QStringLiteral("RW 8 FLAT \"x-flat.vmdk\" ") + c.offset}));
        ASSERT_EQ(VmdkReader().Open(path), c.result) << c.offset;
        if (c.result != 1)
            continue;
        QByteArray got;
        ASSERT_EQ(ReadVmdk(0, 8, &got), SourceRead::Ok);
        const uint64_t offset = QByteArray(c.offset).toULongLong();
        EXPECT_TRUE(got == Sectors(offset, 8)) << c.offset;
    }
}

// Sixteen extent lines naming one sparse file whose grain directory is 64 MiB hold that
// directory once; as many different files would exceed the budget and are refused.
TEST_F(DiskFilesTest, ASparseFileNamedManyTimesHoldsOneDirectory)
{
    constexpr uint32_t grain = 8;
    constexpr uint64_t directoryBytes = uint64_t(64) << 20;
    constexpr uint64_t capacity = directoryBytes / 4 * 512 * grain;
    SectorMap m;
    m[3] = SectorBytes(3, 7);
    m[capacity - 1] = SectorBytes(capacity - 1, 7);
    ASSERT_TRUE(WriteVmdkSparseExtent(TempPath(QStringLiteral("shared.vmdk")), capacity, grain, m));
    QStringList same;
    for (int i = 0; i < 16; ++i)
        same << QStringLiteral("RW %1 SPARSE \"shared.vmdk\"").arg(capacity);
    const QString path = WriteTemp(QStringLiteral("same.vmdk"), VmdkDescriptorText(QStringLiteral("twoGbMaxExtentSparse"), same));
    ASSERT_EQ(VmdkReader().Open(path), VirtualOpened);
    EXPECT_EQ(VmdkReader().TypeText(), QStringLiteral("twoGbMaxExtentSparse"));
    EXPECT_EQ(VmdkReader().DirectoryBytes(), directoryBytes);
    EXPECT_LE(VmdkReader().DirectoryBytes(), kVmdkDirectoryBudget);
    // Every line reads the file from its start.
    for (uint64_t line : {uint64_t(0), uint64_t(7), uint64_t(15)}) {
        QByteArray got;
        ASSERT_EQ(ReadVmdk(line * capacity, 4, &got), SourceRead::Ok);
        EXPECT_TRUE(got.mid(3 * 512) == m[3]) << line;
        EXPECT_TRUE(got.left(512) == QByteArray(512, '\0'));
        ASSERT_EQ(ReadVmdk(line * capacity + capacity - 1, 1, &got), SourceRead::Ok);
        EXPECT_TRUE(got == m[capacity - 1]) << line;
    }

    QStringList distinct;
    for (int i = 0; i * directoryBytes <= kVmdkDirectoryBudget; ++i) {
        const QString name = QStringLiteral("d%1.vmdk").arg(i);
        ASSERT_TRUE(WriteVmdkSparseExtent(TempPath(name), capacity, grain, m));
        distinct << QStringLiteral("RW %1 SPARSE \"%2\"").arg(capacity).arg(name);
    }
    const QString many = WriteTemp(QStringLiteral("many.vmdk"), VmdkDescriptorText(QStringLiteral("twoGbMaxExtentSparse"), distinct));
    EXPECT_EQ(VmdkReader().Open(many), VirtualUnusable);
    EXPECT_EQ(VmdkReader().DirectoryBytes(), 0u);
}

// Lowers the soft limit of open files for the life of the object.
class OpenFileLimit {
public:
    explicit OpenFileLimit(rlim_t soft)
    {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
        rlimit lower = saved_;
        lower.rlim_cur = std::min(soft, saved_.rlim_cur);
        ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lower) == 0;
    }
    ~OpenFileLimit()
    {
        if (ok_)
            ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_ {};
    bool ok_ = false;
};

// A disk of 1,016 extents, as a two-terabyte split disk has about a thousand, reads every
// sector with 256 open files allowed: only a few extent files are open at a time.
TEST_F(DiskFilesTest, AThousandExtentsReadWithinAFewDescriptors)
{
    constexpr int kExtents = 1016;
    constexpr uint64_t kPerExtent = 16;
    constexpr uint32_t kGrain = 8;
    QStringList sparse, flat;
    for (int i = 0; i < kExtents; ++i) {
        const uint64_t first = uint64_t(i) * kPerExtent;
        // Every third sparse extent leaves its second grain unwritten.
        SectorMap m;
        for (uint64_t s = 0; s < kPerExtent; ++s)
            if (i % 3 != 0 || s < kGrain)
                m[s] = SectorBytes(first + s, 2);
        const QString s = QStringLiteral("big-s%1.vmdk").arg(i + 1, 4, 10, QLatin1Char('0'));
        ASSERT_TRUE(WriteVmdkSparseExtent(TempPath(s), kPerExtent, kGrain, m));
        sparse << QStringLiteral("RW %1 SPARSE \"%2\"").arg(kPerExtent).arg(s);
        const QString f = QStringLiteral("big-f%1.vmdk").arg(i + 1, 4, 10, QLatin1Char('0'));
        FlatExtent(f, first, kPerExtent, 3);
        flat << QStringLiteral("RW %1 FLAT \"%2\" 0").arg(kPerExtent).arg(f);
    }
    const QString sparsePath = WriteTemp(QStringLiteral("big-sparse.vmdk"),
                                     VmdkDescriptorText(QStringLiteral("twoGbMaxExtentSparse"), sparse));
    const QString flatPath = WriteTemp(QStringLiteral("big-flat.vmdk"), VmdkDescriptorText(QStringLiteral("twoGbMaxExtentFlat"), flat));

    const OpenFileLimit limit(256);
    ASSERT_TRUE(limit.ok());
    for (const auto &[path, salt] : {std::pair{sparsePath, 2}, std::pair{flatPath, 3}}) {
        ASSERT_EQ(VmdkReader().Open(path), VirtualOpened) << qPrintable(path);
        EXPECT_NE(VmdkReader().TypeText(), QStringLiteral("Damaged"));
        EXPECT_LE(VmdkReader().OpenFiles(), VirtualFileSet::kDefaultMaxOpen);
        SectorSource *source = OpenedVirtualDisk('N');
        ASSERT_NE(source, nullptr);
        ASSERT_EQ(source->SectorCount(), kExtents * kPerExtent);
        // Requests of 24 sectors cross every extent's end.
        QByteArray got(24 * 512, 'x');
        for (uint64_t lba = 0; lba < kExtents * kPerExtent; lba += 24) {
            const uint32_t n = uint32_t(std::min<uint64_t>(24, kExtents * kPerExtent - lba));
            ASSERT_EQ(source->Read(lba, n, got.data()), SourceRead::Ok) << lba;
            for (uint32_t k = 0; k < n; ++k) {
                const uint64_t s = lba + k;
                const uint64_t extent = s / kPerExtent, within = s % kPerExtent;
                const bool hole = salt == 2 && extent % 3 == 0 && within >= kGrain;
                const QByteArray want = hole ? QByteArray(512, '\0') : SectorBytes(s, salt);
                ASSERT_TRUE(got.mid(qsizetype(k) * 512, 512) == want) << "sector " << s;
            }
        }
        EXPECT_LE(VmdkReader().OpenFiles(), VirtualFileSet::kDefaultMaxOpen);
        // The saving side sees every one of them.
        EXPECT_EQ(VmdkReader().Files().size(), qsizetype(kExtents) + 1);
    }
}

// A missing extent file fails the reads that reach it; only a missing first one leaves no disk.
TEST_F(DiskFilesTest, AMissingExtentFailsOnlyItsOwnReads)
{
    const struct {
        const char *type;
        const char *kind;
        int missing;
        const char *typeText;
    } cases[] = {
        {"twoGbMaxExtentFlat", "FLAT", 1, "twoGbMaxExtentFlat"},
        {"twoGbMaxExtentFlat", "FLAT", 2, "twoGbMaxExtentFlat"},
        {"twoGbMaxExtentSparse", "SPARSE", 1, "twoGbMaxExtentSparse"},
        {"twoGbMaxExtentFlat", "FLAT", 0, "Damaged"},
        {"twoGbMaxExtentSparse", "SPARSE", 0, "Damaged"},
    };
    constexpr uint64_t kPer = 32;
    for (const auto &c : cases) {
        const bool sparse = QByteArray(c.kind) == "SPARSE";
        QStringList lines;
        for (int i = 0; i < 3; ++i) {
            const QString name = QStringLiteral("m%1-%2.vmdk").arg(c.kind).arg(i);
            QFile::remove(TempPath(name));
            lines << QStringLiteral("RW %1 %2 \"%3\"%4").arg(kPer).arg(c.kind).arg(name).arg(sparse ? "" : " 0");
            if (i == c.missing)
                continue;
            if (sparse) {
                SectorMap m;
                for (uint64_t s = 0; s < kPer; ++s)
                    m[s] = SectorBytes(i * kPer + s, 1);
                ASSERT_TRUE(WriteVmdkSparseExtent(TempPath(name), kPer, 8, m));
            } else {
                FlatExtent(name, i * kPer, kPer);
            }
        }
        const QString path = WriteTemp(QStringLiteral("missing.vmdk"), VmdkDescriptorText(QString::fromLatin1(c.type), lines));
        ASSERT_EQ(VmdkReader().Open(path), VirtualOpened) << c.type << " " << c.missing;
        EXPECT_EQ(VmdkReader().TypeText(), QString::fromLatin1(c.typeText)) << c.type << " " << c.missing;
        for (uint64_t extent = 0; extent < 3; ++extent) {
            QByteArray got;
            const SourceRead want = int(extent) == c.missing ? SourceRead::Failed : SourceRead::Ok;
            EXPECT_EQ(ReadVmdk(extent * kPer, uint32_t(kPer), &got), want) << c.type << " extent " << extent;
            const QByteArray expected = want == SourceRead::Ok ? Sectors(extent * kPer, kPer)
                                                               : QByteArray(qsizetype(kPer) * 512, '\0');
            EXPECT_TRUE(got == expected) << c.type << " extent " << extent;
        }
        // A request across the missing extent's edge fails as a whole.
        if (c.missing > 0) {
            EXPECT_EQ(ReadVmdk(c.missing * kPer - 4, 8), SourceRead::Failed);
        }
    }
}

// What each reader reads from: its own file, every extent once, every parent of a chain.
TEST_F(DiskFilesTest, EveryFileTheDiskReads)
{
    FlatExtent(QStringLiteral("e1.vmdk"), 0, 8);
    FlatExtent(QStringLiteral("e2.vmdk"), 8, 8);
    const QString descriptor = WriteTemp(QStringLiteral("files.vmdk"),
                                     VmdkDescriptorText(QStringLiteral("twoGbMaxExtentFlat"),
                                                        {QStringLiteral("RW 8 FLAT \"e1.vmdk\" 0"),
                                                         QStringLiteral("RW 8 FLAT \"e2.vmdk\" 0"),
                                                         QStringLiteral("RW 8 FLAT \"e1.vmdk\" 0"),
                                                         QStringLiteral("RW 8 FLAT \"gone.vmdk\" 0")}));
    ASSERT_EQ(VmdkReader().Open(descriptor), VirtualOpened);
    EXPECT_EQ(VmdkReader().Files(),
              (QStringList{descriptor, TempPath(QStringLiteral("e1.vmdk")), TempPath(QStringLiteral("e2.vmdk"))}));
    VirtualFilePath = descriptor;
    EXPECT_EQ(VirtualDiskFiles('N'), VmdkReader().Files());
    VmdkReader().Close();
    EXPECT_TRUE(VmdkReader().Files().isEmpty());

    SectorMap some;
    some[1] = SectorBytes(1, 1);
    const QString base = WriteTemp(QStringLiteral("base.vhd"), BuildVhd(1 << 20, 64 << 10, 3, some));
    const QString middle = WriteTemp(QStringLiteral("middle.vhd"), BuildVhd(1 << 20, 64 << 10, 4, some, QStringLiteral("C:\\x\\base.vhd")));
    const QString top = WriteTemp(QStringLiteral("top.vhd"), BuildVhd(1 << 20, 64 << 10, 4, some, QStringLiteral("middle.vhd")));
    VirtualFilePath = top;
    ASSERT_EQ(ProbeVirtualDisk(top).kind, 'H');
    EXPECT_EQ(VirtualDiskFiles('H'), QStringList{top});
    ASSERT_EQ(OpenVhdParents(VhdReader(), top), VhdChainResult::Accepted);
    EXPECT_EQ(VirtualDiskFiles('H'), (QStringList{top, middle, base}));
}

}  // namespace
