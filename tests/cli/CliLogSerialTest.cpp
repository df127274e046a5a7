// The analysis log keeps its volume's serial number: a log is refused on a volume of the same
// geometry whose boot sector gives another serial, naming both numbers.
#include "CliRun.h"
#include "TestPaths.h"
#include "engine/AnalysisLogFormat.h"
#include "engine/FileSystemKind.h"
#include "engine/VolumeSerial.h"

#include <QFile>

namespace {

class CliLogSerialTest : public StateTest {};

// The exFAT boot checksum of sectors 0 to 10 of a boot region (bytes of one sector each).
uint32_t ExFatBootChecksum(const QByteArray &region, int sectorBytes)
{
    // The checksum rotates the sum right by one bit before adding each byte, over sectors 0 to 10.
    // It skips offsets 106, 107 and 112 of sector 0, which the exFAT checksum leaves out, so the
    // value does not change with those bytes.
    uint32_t sum = 0;
    for (int i = 0; i < 11 * sectorBytes; ++i) {
        if (i == 106 || i == 107 || i == 112)
            continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + uint8_t(region[i]);
    }
    return sum;
}

// Flips the serial number of the volume of kind in image (and, on exFAT, of both boot regions
// with their checksums).
bool PatchSerial(const QString &image, FileSystemKind kind)
{
    // Needs write access to the image. Returns false on a failed open, an unknown kind, an exFAT
    // sector size other than 512, or a short write.
    QFile f(image);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    // Reads 24 sectors, enough for both 12-sector exFAT boot regions (main and backup); the other
    // kinds use only sector 0.
    QByteArray head = f.read(24 * 512);
    // XOR with 0x5A changes every byte of the serial, so the patched serial always differs from
    // the one stored in the log.
    auto flip = [&](int at, int length) {
        for (int i = 0; i < length; ++i)
            head[at + i] = char(head[at + i] ^ 0x5A);
    };
    switch (kind) {
    case FileSystemKind::Fat12:
    case FileSystemKind::Fat16:
        flip(0x27, 4);
        break;
    case FileSystemKind::Fat32:
        flip(0x43, 4);
        break;
    case FileSystemKind::Ntfs:
        flip(0x48, 8);
        break;
    case FileSystemKind::ExFat: {
        // Offset 0x6C holds the power of two of the bytes per sector; a shift of 9 gives 512, the
        // only size handled here.
        const int sectorBytes = 1 << uint8_t(head[0x6C]);
        if (sectorBytes != 512)
            return false;
        for (int region = 0; region < 2; ++region) {
            // The backup boot region starts 12 sectors after the main one: 6144 bytes at 512 bytes
            // per sector.
            const int base = region * 12 * sectorBytes;
            flip(base + 0x64, 4);
            const uint32_t sum = ExFatBootChecksum(head.mid(base, 11 * sectorBytes), sectorBytes);
            // Sector 11 of each region is refilled with the new checksum repeated in little-endian
            // 4-byte groups, so the volume still passes its boot checksum after the flip.
            for (int i = 0; i < sectorBytes; i += 4)
                for (int b = 0; b < 4; ++b)
                    head[base + 11 * sectorBytes + i + b] = char(sum >> (8 * b));
        }
        break;
    }
    default:
        return false;
    }
    return f.seek(0) && f.write(head) == head.size();
}

TEST(VolumeSerial, EachFileSystemsBootSectorGivesItsSerial)
{
    // A zeroed sector holding only the 0x55AA signature: FAT kinds then have no extended boot
    // signature, and kind Other never yields a serial.
    QByteArray sector(512, '\0');
    sector[0x1FE] = char(0x55);
    sector[0x1FF] = char(0xAA);
    const uint8_t *data = reinterpret_cast<const uint8_t *>(sector.constData());
    uint64_t serial = 0;
    // No extended boot record: no serial on FAT.
    for (FileSystemKind kind : {FileSystemKind::Fat12, FileSystemKind::Fat16, FileSystemKind::Fat32, FileSystemKind::Other})
        EXPECT_FALSE(BootSectorVolumeSerial(data, 512, kind, &serial));
    // 0x29 at 0x26 (FAT12/16) and at 0x42 (FAT32) marks an extended boot record. All four serial
    // fields fit in one sector without overlapping, so the same bytes serve every kind.
    sector[0x26] = char(0x29);
    sector.replace(0x27, 4, QByteArray("\x11\x22\x33\x44", 4));
    sector[0x42] = char(0x29);
    sector.replace(0x43, 4, QByteArray("\x55\x66\x77\x88", 4));
    sector.replace(0x48, 8, QByteArray("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    sector.replace(0x64, 4, QByteArray("\xAA\xBB\xCC\xDD", 4));
    const struct {
        FileSystemKind kind;
        uint64_t serial;
    } cases[] = {{FileSystemKind::Fat12, 0x44332211}, {FileSystemKind::Fat16, 0x44332211},
                 {FileSystemKind::Fat32, 0x88776655}, {FileSystemKind::Ntfs, 0x0807060504030201},
                 {FileSystemKind::ExFat, 0xDDCCBBAA}};
    for (const auto &c : cases) {
        ASSERT_TRUE(BootSectorVolumeSerial(data, 512, c.kind, &serial)) << int(c.kind);
        EXPECT_EQ(serial, c.serial) << int(c.kind);
    }
    // A buffer shorter than one sector is refused, and so is a sector whose 0x55AA signature is
    // broken.
    EXPECT_FALSE(BootSectorVolumeSerial(data, 511, FileSystemKind::Ntfs, &serial));
    sector[0x1FF] = 0;
    EXPECT_FALSE(BootSectorVolumeSerial(data, 512, FileSystemKind::Ntfs, &serial));
}

TEST_F(CliLogSerialTest, ALogIsRefusedOnAVolumeOfAnotherSerialNumber)
{
    const struct {
        const char *image;
        FileSystemKind kind;
    } volumes[] = {{"fat12.img", FileSystemKind::Fat12},
                   {"fat16.img", FileSystemKind::Fat16},
                   {"fat32.img", FileSystemKind::Fat32},
                   {"exfat.img", FileSystemKind::ExFat},
                   {"ntfs-main.img", FileSystemKind::Ntfs}};
    for (const auto &v : volumes) {
        SCOPED_TRACE(v.image);
        NV_REQUIRE_FIXTURE(QString::fromLatin1(v.image));
        const QString copy = TempPath(QString::fromLatin1(v.image));
        // QFile::copy does not overwrite, so a copy left by an earlier run is removed first.
        QFile::remove(copy);
        ASSERT_TRUE(QFile::copy(FixturePath(QString::fromLatin1(v.image)), copy));
        // The copy is made owner-writable because PatchSerial later rewrites it in place.
        ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner));
        const QString log = TempPath(QStringLiteral("%1.kvtl").arg(QString::fromLatin1(v.image)));
        const ProgramResult saved = Norvane({QStringLiteral("list"), QStringLiteral("--json"),
                                             QStringLiteral("--save-log"), log, copy});
        ASSERT_TRUE(saved.Ok()) << saved.err.constData();
        // The log ends with the serial block of the volume's serial.
        QFile logFile(log);
        ASSERT_TRUE(logFile.open(QIODevice::ReadOnly));
        const QByteArray logBytes = logFile.readAll();
        QFile image(copy);
        ASSERT_TRUE(image.open(QIODevice::ReadOnly));
        const QByteArray boot = image.read(512);
        image.close();
        uint64_t serial = 0;
        ASSERT_TRUE(BootSectorVolumeSerial(reinterpret_cast<const uint8_t *>(boot.constData()), 512, v.kind, &serial));
        // sizeof takes the whole tag array; the tag is followed by the serial as 8 little-endian
        // bytes.
        QByteArray block(kLogSerialTag, sizeof kLogSerialTag);
        for (int b = 0; b < 8; ++b)
            block.append(char(serial >> (8 * b)));
        EXPECT_TRUE(logBytes.endsWith(block));
        AnalysisLogHeader header;
        AnalysisLogLayout layout;
        QString error;
        ASSERT_TRUE(ParseAnalysisLog(reinterpret_cast<const uint8_t *>(logBytes.constData()), size_t(logBytes.size()),
                                     &header, &layout, &error)) << qPrintable(error);
        EXPECT_TRUE(header.hasVolumeSerial);
        EXPECT_EQ(header.volumeSerial, serial);

        // After the flip the geometry is unchanged but the serial is not, so both commands must
        // refuse the log with exit code 2. Nothing goes to stdout, and the recover destination is
        // never created.
        ASSERT_TRUE(PatchSerial(copy, v.kind));
        const QString dest = TempPath(QStringLiteral("never"));
        for (const QString &command : {QStringLiteral("list"), QStringLiteral("recover")}) {
            QStringList args{command, QStringLiteral("--log"), log, copy};
            if (command == QLatin1String("recover"))
                args << dest;
            const ProgramResult r = Norvane(args);
            EXPECT_EQ(r.exitCode, 2) << r.err.constData();
            EXPECT_TRUE(r.out.isEmpty());
            EXPECT_TRUE(r.err.contains("serial number") && r.err.contains(log.toUtf8())) << r.err.constData();
            EXPECT_FALSE(QFile::exists(dest));
        }
        // The log without its serial block, as older logs are, still loads.
        const QString older = TempPath(QStringLiteral("older-%1.kvtl").arg(QString::fromLatin1(v.image)));
        QFile olderFile(older);
        ASSERT_TRUE(olderFile.open(QIODevice::WriteOnly));
        // Dropping exactly the tag plus 8 serial bytes leaves a log with no serial block, and its
        // listing must match the one made at save time.
        olderFile.write(logBytes.left(logBytes.size() - block.size()));
        olderFile.close();
        const ProgramResult loaded = Norvane({QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("--log"),
                                              older, copy});
        EXPECT_TRUE(loaded.Ok()) << loaded.err.constData();
        EXPECT_EQ(loaded.out, saved.out);
        // A serial block cut short is no valid log.
        const QByteArray cut = logBytes.left(logBytes.size() - 3);
        EXPECT_FALSE(ParseAnalysisLog(reinterpret_cast<const uint8_t *>(cut.constData()), size_t(cut.size()), &header,
                                      &layout, &error));
    }
}

}  // namespace
