// Differencing VHDX files, made from qemu-img files (qemu-img writes none): the file parameters
// marked as having a parent, a parent locator added to the metadata, one block made present in
// part with a sector bitmap. What the child holds is read from it, the rest from its parent.
#include "VirtualTestSupport.h"

#include "diskio/virtual/VhdxImage.h"

#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <cstring>
#include <vector>

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kDiskBytes = 8 * kMiB;
constexpr uint64_t kBlock = kMiB;
constexpr uint64_t kChunkRatio = (uint64_t(1) << 23) * 512 / kBlock;
// The block made present in part, and the sectors of it the child holds.
constexpr uint64_t kPartialBlock = 3;
constexpr uint64_t kChildSectorsFrom = 3 * kMiB / 512 + 16, kChildSectorsTo = 3 * kMiB / 512 + 200;

const uint8_t kParentLocatorGuid[16] = {0x2D, 0x5F, 0xD3, 0xA8, 0x0B, 0xB3, 0x4D, 0x45,
                                        0xAB, 0xF7, 0xD3, 0xD8, 0x48, 0x34, 0xAB, 0x0C};
const uint8_t kVhdxLocatorType[16] = {0xB7, 0xEF, 0x4A, 0xB0, 0x9E, 0xD1, 0x81, 0x4A,
                                      0xB7, 0x89, 0x25, 0xB8, 0xE9, 0x44, 0x59, 0x13};
const uint8_t kBatGuid[16] = {0x66, 0x77, 0xC2, 0x2D, 0x23, 0xF6, 0x00, 0x42,
                              0x9D, 0x64, 0x11, 0x5E, 0x9B, 0xFD, 0x4A, 0x08};
const uint8_t kMetadataGuid[16] = {0x06, 0xA2, 0x7C, 0x8B, 0x90, 0x47, 0x9A, 0x4B,
                                   0xB8, 0xFE, 0x57, 0x5F, 0x05, 0x0F, 0x88, 0x6E};
const uint8_t kFileParametersGuid[16] = {0x37, 0x67, 0xA1, 0xCA, 0x36, 0xFA, 0x43, 0x4D,
                                         0xB3, 0xB6, 0x33, 0xF0, 0xAA, 0x44, 0xE7, 0x6B};

QByteArray Utf16(const QString &s)
{
    QByteArray b;
    for (QChar c : s) {
        b.append(char(c.unicode() & 0xFF));
        b.append(char(c.unicode() >> 8));
    }
    return b;
}

// A parent locator value of the VHDX type holding the keys given.
QByteArray LocatorValue(const std::vector<std::pair<QString, QString>> &keys)
{
    QByteArray head(20, '\0'), strings;
    std::memcpy(head.data(), kVhdxLocatorType, 16);
    qToLittleEndian<quint16>(quint16(keys.size()), head.data() + 18);
    QByteArray entries;
    const uint32_t base = uint32_t(20 + 12 * keys.size());
    for (const auto &[key, value] : keys) {
        QByteArray e(12, '\0');
        const QByteArray k = Utf16(key), v = Utf16(value);
        qToLittleEndian<quint32>(base + uint32_t(strings.size()), e.data());
        strings += k;
        qToLittleEndian<quint32>(base + uint32_t(strings.size()), e.data() + 4);
        strings += v;
        qToLittleEndian<quint16>(quint16(k.size()), e.data() + 8);
        qToLittleEndian<quint16>(quint16(v.size()), e.data() + 10);
        entries += e;
    }
    return head + entries + strings;
}

// The data write GUID of a VHDX file's current header, as a locator's parent linkage writes it.
QString DataWriteLinkage(const QByteArray &file)
{
    const char *headers[2] = {file.constData() + 0x10000, file.constData() + 0x20000};
    const char *h = qFromLittleEndian<quint64>(headers[0] + 8) >= qFromLittleEndian<quint64>(headers[1] + 8) ? headers[0] : headers[1];
    const char *g = h + 32;
    return QStringLiteral("{%1-%2-%3-%4-%5}")
        .arg(qFromLittleEndian<quint32>(g), 8, 16, QLatin1Char('0'))
        .arg(qFromLittleEndian<quint16>(g + 4), 4, 16, QLatin1Char('0'))
        .arg(qFromLittleEndian<quint16>(g + 6), 4, 16, QLatin1Char('0'))
        .arg(QString::fromLatin1(QByteArray(g + 8, 2).toHex()), QString::fromLatin1(QByteArray(g + 10, 6).toHex()))
        .toUpper();
}

class VhdxDifferencingTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        if (!RunProgram(QStringLiteral("qemu-img"), {QStringLiteral("--version")}).Ok())
            GTEST_SKIP() << "qemu-img missing";
        // The parent: every sector names itself.
        QByteArray raw;
        for (uint64_t s = 0; s < kDiskBytes / 512; ++s)
            raw += SectorBytes(s, 1);
        parentRaw_ = raw;
        const QString rawPath = WriteTemp(QStringLiteral("parent.raw"), raw);
        parent_ = TempPath(QStringLiteral("parent.vhdx"));
        ASSERT_TRUE(Qemu({"convert", "-f", "raw", "-O", "vhdx", "-o", "block_size=1M", rawPath, parent_}));
        // The child's own data: whole blocks, part of a block, zeros.
        const QString child = TempPath(QStringLiteral("plain-child.vhdx"));
        ASSERT_TRUE(Qemu({"create", "-q", "-f", "vhdx", "-o", "block_size=1M", child, "8M"}));
        for (const char *write : {"write -P 0x61 1M 1M", "write -P 0x62 3M 128k", "write -P 0x63 6M 1536k"})
            ASSERT_TRUE(RunProgram(QStringLiteral("qemu-io"), {QStringLiteral("-f"), QStringLiteral("vhdx"),
                                                             QStringLiteral("-c"), QLatin1String(write), child})
                            .Ok());
        const QString childRaw = TempPath(QStringLiteral("child.raw"));
        ASSERT_TRUE(Qemu({"convert", "-f", "vhdx", "-O", "raw", child, childRaw}));
        childRaw_ = ReadFileBytes(childRaw);
        plain_ = ReadFileBytes(child);
        ASSERT_EQ(uint64_t(childRaw_.size()), kDiskBytes);
    }
    bool Qemu(std::initializer_list<QString> args)
    {
        return RunProgram(QStringLiteral("qemu-img"), QStringList(args)).Ok();
    }
    // The child as a differencing file whose locator holds keys; its partial block's bitmap at
    // the end of the file. Fills expected_ with what it reads as.
    QByteArray Differencing(const std::vector<std::pair<QString, QString>> &keys)
    {
        QByteArray b = plain_;
        uint64_t batOffset = 0, metadataOffset = 0;
        const uint32_t regions = qFromLittleEndian<quint32>(b.constData() + 0x30000 + 8);
        for (uint32_t i = 0; i < regions; ++i) {
            const char *e = b.constData() + 0x30000 + 16 + 32 * i;
            if (std::memcmp(e, kBatGuid, 16) == 0)
                batOffset = qFromLittleEndian<quint64>(e + 16);
            if (std::memcmp(e, kMetadataGuid, 16) == 0)
                metadataOffset = qFromLittleEndian<quint64>(e + 16);
        }
        EXPECT_NE(batOffset, 0u);
        EXPECT_NE(metadataOffset, 0u);
        // The file parameters say "has a parent"; the locator goes after the last value.
        char *table = b.data() + metadataOffset;
        const uint16_t count = qFromLittleEndian<quint16>(table + 10);
        uint32_t end = 0;
        for (uint16_t i = 0; i < count; ++i) {
            char *e = table + 32 + 32 * i;
            const uint32_t offset = qFromLittleEndian<quint32>(e + 16), length = qFromLittleEndian<quint32>(e + 20);
            end = std::max(end, offset + length);
            if (std::memcmp(e, kFileParametersGuid, 16) == 0)
                table[offset + 4] = char(table[offset + 4] | 2);
        }
        const QByteArray value = LocatorValue(keys);
        const uint32_t at = (end + 7) / 8 * 8;
        std::memcpy(table + at, value.constData(), size_t(value.size()));
        char *entry = table + 32 + 32 * count;
        std::memset(entry, 0, 32);
        std::memcpy(entry, kParentLocatorGuid, 16);
        qToLittleEndian<quint32>(at, entry + 16);
        qToLittleEndian<quint32>(uint32_t(value.size()), entry + 20);
        qToLittleEndian<quint32>(6, entry + 24);   // virtual disk item, required
        qToLittleEndian<quint16>(quint16(count + 1), table + 10);
        // The partial block and the bitmap of its chunk, in a block of its own at the end.
        const uint64_t bitmapAt = (uint64_t(b.size()) + kMiB - 1) / kMiB * kMiB;
        b.resize(qsizetype(bitmapAt + kMiB));
        std::memset(b.data() + bitmapAt, 0, kMiB);
        for (uint64_t s = kChildSectorsFrom; s < kChildSectorsTo; ++s)
            b[qsizetype(bitmapAt + s / 8)] = char(b[qsizetype(bitmapAt + s / 8)] | (1 << (s % 8)));
        char *bat = b.data() + batOffset;
        qToLittleEndian<quint64>(qFromLittleEndian<quint64>(bat + 8 * kPartialBlock) | 7, bat + 8 * kPartialBlock);
        qToLittleEndian<quint64>(bitmapAt | 6, bat + 8 * kChunkRatio);
        // What the disk reads as: the child's present blocks and marked sectors, the rest the
        // parent's, zero blocks zeros.
        expected_ = parentRaw_;
        for (uint64_t block = 0; block < kDiskBytes / kBlock; ++block) {
            const uint64_t state = qFromLittleEndian<quint64>(bat + 8 * block) & 7;
            for (uint64_t s = block * kBlock / 512; s < (block + 1) * kBlock / 512; ++s) {
                const bool child = state == 6 || (state == 7 && s >= kChildSectorsFrom && s < kChildSectorsTo);
                if (child || (state != 0 && state != 7))
                    std::memcpy(expected_.data() + s * 512, childRaw_.constData() + s * 512, 512);
            }
        }
        return b;
    }
    void ExpectReadsAsExpected(VhdxImage &image)
    {
        ASSERT_TRUE(image.IsOpen());
        ASSERT_EQ(image.DiskBytes(), kDiskBytes);
        QByteArray got(qsizetype(kDiskBytes), 'x');
        // Requests of changing sizes, across block ends and bitmap runs.
        uint64_t at = 0;
        for (uint32_t n = 1; at < kDiskBytes / 512; n = n % 700 + 37) {
            const uint32_t take = uint32_t(std::min<uint64_t>(n, kDiskBytes / 512 - at));
            ASSERT_EQ(image.Read(at, take * 512, got.data() + at * 512), 1) << at;
            at += take;
        }
        for (uint64_t s = 0; s < kDiskBytes / 512; ++s)
            ASSERT_EQ(std::memcmp(got.constData() + s * 512, expected_.constData() + s * 512, 512), 0) << "sector " << s;
    }

    // The parent linkage of a file of the temporary folder.
    QString Linkage(const QString &name) const { return DataWriteLinkage(ReadFileBytes(TempPath(name))); }

    QString parent_;
    QByteArray parentRaw_, childRaw_, plain_, expected_;
};

TEST_F(VhdxDifferencingTest, TheChildsSectorsComeFromItAndTheRestFromItsParent)
{
    struct Case {
        const char *what;
        std::vector<std::pair<QString, QString>> keys;
    };
    const QString linkage = Linkage(QStringLiteral("parent.vhdx"));
    const Case cases[] = {
        {"relative", {{QStringLiteral("parent_linkage"), linkage},
                      {QStringLiteral("relative_path"), QStringLiteral(".\\parent.vhdx")}}},
        {"absolute", {{QStringLiteral("parent_linkage"), linkage.toLower()}, {QStringLiteral("absolute_win32_path"), parent_}}},
        {"windows absolute, found beside", {{QStringLiteral("parent_linkage"), linkage},
                                            {QStringLiteral("absolute_win32_path"), QStringLiteral("C:\\vm\\parent.vhdx")}}},
        {"the second linkage", {{QStringLiteral("parent_linkage"), QStringLiteral("{00000000-0000-0000-0000-000000000000}")},
                                {QStringLiteral("parent_linkage2"), linkage},
                                {QStringLiteral("relative_path"), QStringLiteral("parent.vhdx")}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString child = WriteTemp(QStringLiteral("child.vhdx"), Differencing(c.keys));
        VhdxImage image;
        ASSERT_EQ(image.Open(child), VirtualOpened) << qPrintable(image.Refusal());
        EXPECT_EQ(image.Files(), QStringList({child, parent_}));
        ExpectReadsAsExpected(image);
    }
    // The child holds some of its own sectors, some of the parent's show through.
    EXPECT_NE(expected_, parentRaw_);
    EXPECT_NE(expected_, childRaw_);
}

TEST_F(VhdxDifferencingTest, AMissingParentALoopAndAChainTooDeepAreRefusedNamingTheFile)
{
    const QByteArray missing = Differencing({{QStringLiteral("relative_path"), QStringLiteral("gone.vhdx")}});
    const QString child = WriteTemp(QStringLiteral("child.vhdx"), missing);
    VhdxImage image;
    EXPECT_EQ(image.Open(child), VirtualUnusable);
    EXPECT_TRUE(image.Refusal().contains(TempPath(QStringLiteral("gone.vhdx")))) << qPrintable(image.Refusal());
    EXPECT_FALSE(image.IsOpen());

    WriteTemp(QStringLiteral("self.vhdx"), Differencing({{QStringLiteral("relative_path"), QStringLiteral("self.vhdx")}}));
    EXPECT_EQ(image.Open(TempPath(QStringLiteral("self.vhdx"))), VirtualUnusable);
    EXPECT_TRUE(image.Refusal().contains(QStringLiteral("self.vhdx"))) << qPrintable(image.Refusal());

    // A parent locator that names no file, and one of another locator type.
    WriteTemp(QStringLiteral("none.vhdx"), Differencing({{QStringLiteral("parent_linkage"), QStringLiteral("{x}")}}));
    EXPECT_EQ(image.Open(TempPath(QStringLiteral("none.vhdx"))), VirtualUnusable);
    EXPECT_TRUE(image.Refusal().contains(QStringLiteral("none.vhdx"))) << qPrintable(image.Refusal());

    // A chain of sixteen files reads; seventeen are one too many.
    QString below = QStringLiteral("parent.vhdx");
    for (int i = 1; i <= 16; ++i) {
        const QString name = QStringLiteral("deep-%1.vhdx").arg(i, 2, 10, QLatin1Char('0'));
        WriteTemp(name, Differencing({{QStringLiteral("parent_linkage"), Linkage(below)}, {QStringLiteral("relative_path"), below}}));
        below = name;
    }
    EXPECT_EQ(image.Open(TempPath(QStringLiteral("deep-15.vhdx"))), VirtualOpened) << qPrintable(image.Refusal());
    EXPECT_EQ(image.Files().size(), 16);
    EXPECT_EQ(image.Open(TempPath(QStringLiteral("deep-16.vhdx"))), VirtualUnusable);
    EXPECT_TRUE(image.Refusal().contains(QStringLiteral("deeper than 16"))) << qPrintable(image.Refusal());
}

// A parent whose data write GUID is not the child's parent linkage (an unrelated disk, or the
// parent written since the child was made), or whose disk is of another size, refuses the child,
// naming both files; so does a locator without a linkage, which leaves the parent unchecked.
TEST_F(VhdxDifferencingTest, AParentOfAnotherIdentityOrSizeIsRefusedNamingBothFiles)
{
    const QString other = TempPath(QStringLiteral("other.vhdx"));
    ASSERT_TRUE(Qemu({"create", "-q", "-f", "vhdx", "-o", "block_size=1M", other, "16M"}));
    const QString unrelated = TempPath(QStringLiteral("unrelated.vhdx"));
    ASSERT_TRUE(Qemu({"create", "-q", "-f", "vhdx", "-o", "block_size=1M", unrelated, "8M"}));
    struct Case {
        const char *what;
        QString parent;
        QString linkage;
        const char *reason;
    } cases[] = {
        {"an unrelated disk of the same size", QStringLiteral("unrelated.vhdx"), Linkage(QStringLiteral("parent.vhdx")), "linkage"},
        {"its own identity, another size", QStringLiteral("other.vhdx"), Linkage(QStringLiteral("other.vhdx")), "bytes"},
        {"no linkage", QStringLiteral("parent.vhdx"), QString(), "linkage"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<QString, QString>> keys{{QStringLiteral("relative_path"), c.parent}};
        if (!c.linkage.isEmpty())
            keys.push_back({QStringLiteral("parent_linkage"), c.linkage});
        const QString child = WriteTemp(QStringLiteral("child.vhdx"), Differencing(keys));
        VhdxImage image;
        EXPECT_EQ(image.Open(child), VirtualUnusable);
        EXPECT_FALSE(image.IsOpen());
        EXPECT_TRUE(image.Refusal().contains(child)) << qPrintable(image.Refusal());
        EXPECT_TRUE(image.Refusal().contains(TempPath(c.parent))) << qPrintable(image.Refusal());
        EXPECT_TRUE(image.Refusal().contains(QLatin1String(c.reason))) << qPrintable(image.Refusal());
    }
}

TEST(VhdxParentLocatorTest, KeysAndDamagedValues)
{
    VhdxParentLocator loc;
    QByteArray good = LocatorValue({{QStringLiteral("relative_path"), QStringLiteral("a\\b.vhdx")},
                                    {QStringLiteral("volume_path"), QStringLiteral("\\\\?\\Volume{1}\\b.vhdx")},
                                    {QStringLiteral("absolute_win32_path"), QStringLiteral("C:\\a\\b.vhdx")},
                                    {QStringLiteral("other"), QStringLiteral("x")}});
    auto parse = [&](const QByteArray &b) {
        loc = VhdxParentLocator();
        return ParseVhdxParentLocator(reinterpret_cast<const uint8_t *>(b.constData()), size_t(b.size()), &loc);
    };
    ASSERT_EQ(parse(good), VirtualOpened);
    EXPECT_EQ(loc.relativePath, QStringLiteral("a\\b.vhdx"));
    EXPECT_EQ(loc.volumePath, QStringLiteral("\\\\?\\Volume{1}\\b.vhdx"));
    EXPECT_EQ(loc.absolutePath, QStringLiteral("C:\\a\\b.vhdx"));
    QByteArray otherType = good;
    otherType[0] = char(otherType[0] ^ 1);
    QByteArray manyEntries = good;
    qToLittleEndian<quint16>(0xFFFF, manyEntries.data() + 18);
    QByteArray valuePast = good;
    qToLittleEndian<quint32>(uint32_t(good.size()) - 2, valuePast.data() + 20 + 4);
    QByteArray oddLength = good;
    qToLittleEndian<quint16>(3, oddLength.data() + 20 + 8);
    for (const QByteArray &bad : {otherType, manyEntries, valuePast, oddLength, good.left(19), QByteArray()})
        EXPECT_EQ(parse(bad), VirtualUnusable) << bad.left(24).toHex().toStdString();
}

}  // namespace
