/*
 * Keeps a cache of disk geometry in the settings store: each subkey under the root key holds one
 * text value per slot, named "Disk" plus the slot number. Geometry is read from the device's byte
 * size and logical sector size, taken with ioctl for block devices or stat for regular files.
 * Cylinders are then derived with 255 heads and 63 sectors per track. The removable flag and the
 * model text come from the device's /sys/block entry. CachePhysicalDiskGeometry wipes the key and
 * refills slots 0 to 9 from physical drives. Image and virtual-disk slots are then appended after
 * the highest used slot.
 */
#include "diskio/GeometryCache.h"
#include "diskio/FileSource.h"
#include "platform/CodePage.h"
#include "platform/DeviceMap.h"
#include "platform/Paths.h"
#include "platform/Settings.h"
#include "platform/SharedState.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Written as a slot's Root value; a non-empty Root is what marks a slot as used for
// CountGeometrySlots and HighestGeometrySlot.
const char *const HddMarker = "HDD";
const char *const RemovableMarker = "ZIP";
const char *const ImageMarker = "Image";
const char *const FixedMediaText = "Fixed hard disk media";
const char *const RemovableMediaText = "Removable media other than floppy";

namespace {
// Every subkey path is this key, a backslash, then the subkey name; see subkeyOf.
const QString rootKey = QStringLiteral("QeltGeometry");
// Linux gives no CHS, so cylinders are bytes / sector / (255 * 63). For example, 500,107,862,016
// bytes at 512 per sector is 976,773,168 sectors, and divided by 16,065 that gives 60,801
// cylinders.
constexpr uint32_t classicHeads = 255;
constexpr uint32_t classicSectorsPerTrack = 63;

// Guards sysBlockOverride, because SetSysBlockFolder may change it while lookups read it.
std::mutex sysMutex;
QString sysBlockOverride;

QString sysBlockFolder()
{
    std::lock_guard lock(sysMutex);
    return sysBlockOverride.isEmpty() ? QStringLiteral("/sys/block") : sysBlockOverride;
}

// The final return covers a value outside the enumerators, which then falls back to the root key
// itself.
QString subkeyOf(GeometryValue which)
{
    switch (which) {
    case GeometryValue::Root: return rootKey;
    case GeometryValue::MediaType: return rootKey + QStringLiteral("\\MediaType");
    case GeometryValue::Cylinder: return rootKey + QStringLiteral("\\Cylinder");
    case GeometryValue::Head: return rootKey + QStringLiteral("\\Head");
    case GeometryValue::SectorsPerTrack: return rootKey + QStringLiteral("\\SectorsPerTrack");
    case GeometryValue::Size: return rootKey + QStringLiteral("\\Size");
    case GeometryValue::Model: return rootKey + QStringLiteral("\\Model");
    case GeometryValue::BytesPerSector: return rootKey + QStringLiteral("\\BytesPerSector");
    }
    return rootKey;
}

// Does no range check itself: for a slot outside 0 to 25 the value name is empty, so callers check
// the slot first.
void writeValue(GeometryValue which, int slot, const QString &text)
{
    WriteRegistryString(subkeyOf(which), GeometrySlotName(slot), text);
}

// The /sys/block entry of a device node or file: the name its real path ends in.
QString sysEntry(const QString &path)
{
    // canonicalFilePath is empty when the path does not exist; the given path is then used as it
    // stands. A link such as a by-id name resolves to the real node, so its /sys/block name is
    // found.
    QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty())
        real = path;
    const QString name = QFileInfo(real).fileName();
    if (name.isEmpty())
        return QString();
    return JoinPath(sysBlockFolder(), name);
}

// A small sysfs text; at most 256 bytes, up to the first newline or zero byte.
QByteArray readSysBytes(const QString &path, bool *ok)
{
    QFile f(path);
    *ok = f.open(QIODevice::ReadOnly);
    if (!*ok)
        return QByteArray();
    // For example, the bytes "1\n" become "1", and a NUL byte ends the text even before any
    // newline.
    QByteArray bytes = f.read(256);
    const qsizetype end = bytes.indexOf('\n');
    if (end >= 0)
        bytes.truncate(end);
    const qsizetype zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    return bytes;
}

QString physicalDriveName(unsigned n)
{
    // The device-name form that QueryDriveGeometry and GetDriveProductId pass to
    // ResolveDevicePath.
    return QStringLiteral("\\\\.\\PhysicalDrive%1").arg(n);
}
}

bool QueryDeviceSize(const QString &path, uint64_t *bytes, uint32_t *sectorSize)
{
    if (path.isEmpty())
        return false;
    // Without waiting: a FIFO or any other file that is not a regular file or block device is
    // refused at once.
    struct stat st {};
    const int fd = OpenSourceFile(path, &st);
    if (fd < 0)
        return false;
    bool ok = true;
    uint64_t size = 0;
    uint32_t sector = 512;
    // BLKGETSIZE64 must succeed. If BLKSSZGET fails or gives 0, the sector size stays 512 and the
    // size is still used.
    if (ok && S_ISBLK(st.st_mode)) {
        int logical = 0;
        ok = ::ioctl(fd, BLKGETSIZE64, &size) == 0;
        if (ok && ::ioctl(fd, BLKSSZGET, &logical) == 0 && logical > 0)
            sector = uint32_t(logical);
    } else if (ok && S_ISREG(st.st_mode)) {
        // An image file has no sector size of its own, so it keeps 512.
        size = uint64_t(st.st_size);
    } else {
        ok = false;
    }
    ::close(fd);
    if (!ok)
        return false;
    *bytes = size;
    *sectorSize = sector;
    return true;
}

bool QueryDriveGeometry(const QString &devicePath, DiskGeometry *out)
{
    const QString path = ResolveDevicePath(devicePath);
    uint64_t bytes = 0;
    uint32_t sector = 0;
    // A size of 0 means no medium, which is treated as failure just like an open that fails.
    if (!QueryDeviceSize(path, &bytes, &sector) || bytes == 0 || sector == 0)
        return false;
    bool ok = false;
    // When the removable attribute cannot be read, ok stays false and the drive counts as fixed
    // media.
    const QByteArray removable = readSysBytes(sysEntry(path) + QStringLiteral("/removable"), &ok).trimmed();
    DiskGeometry g;
    g.BytesPerSector = sector;
    g.TracksPerCylinder = classicHeads;
    g.SectorsPerTrack = classicSectorsPerTrack;
    // The division truncates, so the cylinder product can fall short of the size; DiskBytes keeps
    // the exact size.
    g.Cylinders = int64_t(bytes / sector / (classicHeads * classicSectorsPerTrack));
    g.MediaType = (ok && removable == "1") ? RemovableMedia : FixedMedia;
    g.DiskBytes = bytes;
    *out = g;
    return true;
}

uint32_t GetDriveProductId(int driveNumber, QString &out)
{
    out.clear();
    const QString path = ResolveDevicePath(physicalDriveName(unsigned(driveNumber)));
    if (path.isEmpty())
        return ENODEV;
    struct stat st {};
    // Cleared so that an open failing without setting errno reports ENODEV instead of a stale
    // code.
    errno = 0;
    const int fd = OpenSourceFile(path, &st);
    if (fd < 0)
        return uint32_t(errno != 0 ? errno : ENODEV);
    ::close(fd);
    bool ok = false;
    const QByteArray model = readSysBytes(sysEntry(path) + QStringLiteral("/device/model"), &ok);
    if (ok)
        out = AnsiToQString(model.constData(), size_t(model.size()));
    return 0;
}

QString GeometrySlotName(int slot)
{
    if (slot < 0 || slot >= GeometrySlotCount)
        return QString();
    return QStringLiteral("Disk%1").arg(slot);
}

QString ReadGeometryValue(GeometryValue which, const QString &valueName)
{
    // A value name never nests keys.
    if (valueName.isEmpty() || valueName.contains(QLatin1Char('/')) || valueName.contains(QLatin1Char('\\')))
        return QString();
    return ReadRegistryString(subkeyOf(which), valueName);
}

QString ReadGeometryValue(GeometryValue which, int slot)
{
    return ReadGeometryValue(which, GeometrySlotName(slot));
}

int64_t ParseSignedDecimal(const QString &text)
{
    // For example, " -42abc" gives -42; "+" or "" gives 0; a string of twenty 9s stops growing at
    // INT64_MAX.
    qsizetype i = 0;
    while (i < text.size() && (text[i] == QLatin1Char(' ') || text[i] == QLatin1Char('\t')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('-') || text[i] == QLatin1Char('+'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9'); ++i) {
        const uint64_t digit = uint64_t(text[i].unicode() - u'0');
        // Tests before multiplying, so value * 10 + digit never exceeds INT64_MAX; on overflow the
        // result clamps to it and the remaining digits are ignored.
        if (value > (uint64_t(INT64_MAX) - digit) / 10) {
            value = uint64_t(INT64_MAX);
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -int64_t(value) : int64_t(value);
}

int64_t ReadGeometrySize(const QString &valueName)
{
    return ParseSignedDecimal(ReadGeometryValue(GeometryValue::Size, valueName));
}

int CountGeometrySlots()
{
    int used = 0;
    for (int n = 0; n < GeometrySlotCount; ++n)
        if (!ReadGeometryValue(GeometryValue::Root, n).isEmpty())
            ++used;
    return used;
}

int HighestGeometrySlot()
{
    // Scans down from 25, so a gap left by a skipped drive does not hide slots above it.
    for (int n = GeometrySlotCount - 1; n >= 0; --n)
        if (!ReadGeometryValue(GeometryValue::Root, n).isEmpty())
            return n;
    return -1;
}

void WriteDiskGeometrySlot(int slot, const DiskGeometry &g, const QString &model)
{
    if (GeometrySlotName(slot).isEmpty())
        return;
    const bool fixed = g.MediaType == FixedMedia;
    // Used only when DiskBytes is 0, so a cached Size from QueryDriveGeometry is the real byte
    // count.
    const uint64_t product = uint64_t(g.BytesPerSector) * g.SectorsPerTrack * g.TracksPerCylinder * uint64_t(g.Cylinders);
    const uint64_t size = g.DiskBytes ? g.DiskBytes : product;
    writeValue(GeometryValue::Root, slot, QString::fromLatin1(fixed ? HddMarker : RemovableMarker));
    writeValue(GeometryValue::MediaType, slot, QString::fromLatin1(fixed ? FixedMediaText : RemovableMediaText));
    // The count is written as its low 32 bits, read as a signed int.
    writeValue(GeometryValue::Cylinder, slot, QString::number(int32_t(uint32_t(uint64_t(g.Cylinders)))));
    writeValue(GeometryValue::Head, slot, QString::number(int32_t(g.TracksPerCylinder)));
    writeValue(GeometryValue::SectorsPerTrack, slot, QString::number(int32_t(g.SectorsPerTrack)));
    writeValue(GeometryValue::Size, slot, QString::number(int64_t(size)));
    if (!model.isEmpty())
        writeValue(GeometryValue::Model, slot, model);
}

int CachePhysicalDiskGeometry()
{
    // Removes every subkey with the key, and with them the image slots of earlier fills.
    DeleteRegistryKey(rootKey);
    for (int n = 0; n < PhysicalDriveCount; ++n) {
        DiskGeometry g;
        // A drive that does not open or has no medium leaves its slot empty, so the slot numbers
        // keep matching drive numbers.
        if (!QueryDriveGeometry(physicalDriveName(unsigned(n)), &g))
            continue;
        QString model;
        // Its error code is ignored; a drive whose model cannot be read just gets no Model value.
        GetDriveProductId(n, model);
        WriteDiskGeometrySlot(n, g, model);
    }
    return 1;
}

int RegisterImageSlot(int64_t totalBytes, int32_t sectorSize, const QString &model)
{
    // The slot after the highest used one, not the first free one, so gaps below are never filled.
    const int slot = HighestGeometrySlot() + 1;
    if (slot >= GeometrySlotCount || sectorSize <= 0 || totalBytes < 0)
        return -1;
    // 16,065 is 255 * 63, matching the Head and SectorsPerTrack values written below. For example,
    // 4 GiB at 512 bytes is 8,388,608 sectors, giving 522 cylinders.
    const int64_t cylinders = (totalBytes / sectorSize) / 16065;
    writeValue(GeometryValue::Root, slot, QString::fromLatin1(ImageMarker));
    writeValue(GeometryValue::Cylinder, slot, QString::number(int32_t(uint32_t(uint64_t(cylinders)))));
    writeValue(GeometryValue::Head, slot, QStringLiteral("255"));
    writeValue(GeometryValue::SectorsPerTrack, slot, QStringLiteral("63"));
    writeValue(GeometryValue::BytesPerSector, slot, QString::number(sectorSize));
    writeValue(GeometryValue::MediaType, slot, QString::fromLatin1(ImageMarker));
    writeValue(GeometryValue::Model, slot, model);
    writeValue(GeometryValue::Size, slot, QString::number(totalBytes));
    return slot;
}

int RegisterVirtualDiskSlot(int64_t totalBytes, const QString &model)
{
    const int slot = RegisterImageSlot(totalBytes, 512, model);
    // Overwrites the "Image" MediaType that RegisterImageSlot just wrote.
    if (slot >= 0)
        writeValue(GeometryValue::MediaType, slot, QStringLiteral("Virtual File"));
    return slot;
}

void SetSysBlockFolder(const QString &folder)
{
    std::lock_guard lock(sysMutex);
    sysBlockOverride = folder;
}

namespace {
// Runs at static initialization so that a state reset puts the lookups back on /sys/block.
const bool registered = (RegisterStateReset([] { SetSysBlockFolder(QString()); }), true);
}
