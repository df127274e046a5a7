/*
 * Finds a volume's label in three steps: a place function turns the loaded geometry into a first
 * sector and count, ReadSelectedVolumeLabel reads at most kMaxLabelSectors of them from the
 * source, and a text function pulls the label from those bytes. Each step gives false or an empty
 * string on failure, so a volume with no label and an unreadable one look the same to the caller.
 */
#include "engine/VolumeLabel.h"
#include "diskio/SectorReader.h"
#include "engine/FileSystemTable.h"
#include "engine/Geometry.h"
#include "engine/fat/FatEntries.h"
#include "engine/ntfs/NtfsRecord.h"
#include "platform/ByteReader.h"
#include "platform/CodePage.h"
#include "platform/SharedState.h"

#include <algorithm>
#include <vector>

namespace {
constexpr size_t kEntryBytes = 32;
constexpr uint32_t kNtfsVolumeRecord = 3;
constexpr uint32_t kNtfsVolumeNameType = 0x60;
constexpr uint32_t kNtfsMaxLabelUnits = 128;
constexpr uint32_t kMaxLabelSectors = 64;   // a root read for its label: its first 32 KiB at most

// Reads up to units 16-bit units, stopping early where the span runs out rather than failing; a
// zero unit is kept as text, not taken as an end.
QString Utf16Text(ByteReader &r, size_t offset, uint32_t units)
{
    QString text;
    for (uint32_t i = 0; i < units && r.has(offset + 2 * i, 2); ++i)
        text.append(QChar(r.u16(offset + 2 * i)));
    return text;
}
}  // namespace

QString FatDirectoryLabel(const uint8_t *dir, size_t size)
{
    ByteReader r(dir, size);
    for (size_t at = 0; r.has(at, kEntryBytes); at += kEntryBytes) {
        const uint8_t first = r.u8(at);
        if (first == 0)
            break;
        const uint8_t attributes = r.u8(at + 11);
        if (first == 0xE5 || attributes == FatAttrLongName || !(attributes & FatAttrVolumeLabel))
            continue;
        char name[11];
        r.bytes(at, sizeof name, name);
        // A first byte of 0x05 stands for a real 0xE5, which would otherwise mark the entry as
        // deleted.
        if (name[0] == 0x05)
            name[0] = char(0xE5);
        return AnsiToQString(name, sizeof name).trimmed();
    }
    return QString();
}

QString ExFatDirectoryLabel(const uint8_t *dir, size_t size)
{
    ByteReader r(dir, size);
    for (size_t at = 0; r.has(at, kEntryBytes); at += kEntryBytes) {
        const uint8_t type = r.u8(at);
        if (type == 0)
            break;
        if (type == 0x83)
            return Utf16Text(r, at + 2, std::min<uint32_t>(r.u8(at + 1), 11));
    }
    return QString();
}

QString NtfsRecordVolumeName(const uint8_t *record, size_t size)
{
    NtfsAttribute a;
    // Parsing keeps to the first 4096 bytes, however large the buffer is.
    const uint32_t recordSize = uint32_t(std::min<size_t>(size, 4096));
    if (!IsNtfsFileRecord(record, recordSize) ||
        !FindNtfsAttribute(record, recordSize, kNtfsVolumeNameType, true, a) || a.nonResident != 0 || !a.valid)
        return QString();
    ByteReader r(record, recordSize);
    // valueLength is in bytes, so an odd length drops its last byte: 23 bytes give 11 units.
    return Utf16Text(r, a.valueOffset, std::min<uint32_t>(a.valueLength / 2, kNtfsMaxLabelUnits));
}

bool FatRootLabelPlace(const VolumeGeometry &g, uint64_t *sector, uint32_t *count)
{
    *sector = g.RootDirStart;
    *count = g.RootDirSectors;
    return true;
}

bool Fat32RootLabelPlace(const VolumeGeometry &g, uint64_t *sector, uint32_t *count)
{
    *sector = g.ClusterBaseLba + g.RootDirStart * uint64_t(g.SectorsPerCluster);
    *count = g.SectorsPerCluster;
    return true;
}

bool ExFatRootLabelPlace(const VolumeGeometry &g, uint64_t *sector, uint32_t *count)
{
    if (g.RootDirStart < 2)
        return false;
    *sector = g.ClusterBaseLba + (g.RootDirStart - 2) * uint64_t(g.SectorsPerCluster);
    *count = g.SectorsPerCluster;
    return true;
}

bool NtfsVolumeRecordPlace(const VolumeGeometry &g, uint64_t *sector, uint32_t *count)
{
    *sector = g.MftLba + uint64_t(kNtfsVolumeRecord) * g.SectorsPerMftRecord;
    *count = g.SectorsPerMftRecord;
    return true;
}

QString NtfsVolumeRecordLabel(uint8_t *record, size_t size)
{
    // The fix-up writes into record, so the buffer must be writable, and the record is parsed only
    // after the fix-up.
    ApplyNtfsFixup(record, size);
    return NtfsRecordVolumeName(record, size);
}

QString ReadSelectedVolumeLabel()
{
    const FileSystemRow &row = FileSystemRowOf(SelectedFileSystemKind());
    // Only a geometry load result of 1 counts as success; a kind whose row has no loadGeometry
    // gives no label.
    if (!row.loadGeometry || LoadFileSystemGeometry() != 1)
        return QString();
    uint64_t sector = 0;
    uint32_t count = 0;
    if (!row.labelPlace(SelectedGeometry, &sector, &count))
        return QString();
    // A 128-sector cluster is cut to 64 sectors, which is 32 KiB with 512-byte sectors; a place of
    // zero sectors gives an empty label.
    count = std::min(count, kMaxLabelSectors);
    if (count == 0)
        return QString();
    std::vector<uint8_t> bytes(size_t(count) * SourceSectorBytes());
    if (!ReadSourceSectors(sector, count, bytes.data()))
        return QString();
    return row.labelText(bytes.data(), bytes.size());
}
