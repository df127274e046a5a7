/*
 * Finds the partitions of one disk slot and records their kind and sector range into
 * DiskPartitionTable. ReadPartitionTable checks the slot, device path and sector size, then a
 * TableReader reads the first sector. A bare volume there becomes a single entry; otherwise each
 * primary entry is either followed into a GPT or classified, and an extended entry starts a chain
 * of extended boot records read afterwards. Every volume found passes through record, which caps
 * the count, cuts the end at the disk size and may add a tree item.
 */
#include "engine/PartitionTable.h"
#include "engine/FileSystemKind.h"
#include "diskio/GeometryCache.h"
#include "diskio/ImageSet.h"
#include "diskio/SectorReader.h"
#include "diskio/virtual/VirtualDisk.h"
#include "platform/ByteReader.h"
#include "platform/DeviceMap.h"
#include "platform/Paths.h"
#include "platform/SharedState.h"

#include <QFileInfo>
#include <algorithm>
#include <cstring>
#include <vector>

DiskPartitionSlot DiskPartitionTable[DiskSlotCount];

namespace {
// This also bounds how many extended boot records are followed, so a long chain stops after this
// many.
constexpr int maxExtendedRecords = PartitionEntryCount;   // extended boot records followed per disk
constexpr uint32_t maxGptEntries = 1024;
constexpr uint64_t maxGptTableBytes = 1u << 20;
constexpr int32_t maxSectorSize = 65536;
constexpr int maxImageChunks = 65536;

bool has(const uint8_t *sector, size_t offset, const char *text)
{
    return std::memcmp(sector + offset, text, std::strlen(text)) == 0;
}

// The OEM id of an NTFS boot sector; exFAT and others carry their own.
bool isNtfsBootSector(const uint8_t *s) { return has(s, 3, "NTFS    "); }
bool isExFatBootSector(const uint8_t *s) { return has(s, 3, "EXFAT   "); }

using Kind = FileSystemKind;

// A volume without a partition table, and the volumes of a GPT.
Kind bareVolumeKind(const uint8_t *s)
{
    // Only the digits of the label are tested: "FAT32" at 0x52 puts '3' and '2' at 0x55 and 0x56,
    // and "FAT16" or "FAT12" at 0x36 put theirs at 0x39 and 0x3A.
    if (s[0x55] == '3' && s[0x56] == '2')
        return Kind::Fat32;
    if (s[0x39] == '1' && s[0x3A] == '6')
        return Kind::Fat16;
    if (s[0x39] == '1' && s[0x3A] == '2')
        return Kind::Fat12;
    if (isNtfsBootSector(s))
        return Kind::Ntfs;
    if (isExFatBootSector(s))
        return Kind::ExFat;
    return Kind::Other;
}

// The first sector of an MBR or EBR partition.
Kind bootSectorKind(const uint8_t *s)
{
    if (has(s, 0x52, "FAT32"))
        return Kind::Fat32;
    if (has(s, 0x36, "FAT16"))
        return Kind::Fat16;
    if (has(s, 0x36, "FAT12"))
        return Kind::Fat12;
    if (isNtfsBootSector(s))
        return Kind::Ntfs;
    if (isExFatBootSector(s))
        return Kind::ExFat;
    return Kind::Other;
}

// Type 0x07 is shared by NTFS and exFAT, so only the boot sector can tell NTFS.
Kind typeByteKind(uint8_t type, bool inExtended)
{
    switch (type) {
    case 0x04: case 0x06: case 0x0E: return Kind::Fat16;
    case 0x0B: case 0x0C: return Kind::Fat32;
    case 0x01: return inExtended ? Kind::Fat16 : Kind::Fat12;
    default: return Kind::Other;
    }
}

uint64_t volumeSectors(const std::vector<uint8_t> &sector, Kind kind)
{
    ByteReader s(sector.data(), sector.size());
    if (kind == Kind::Ntfs)
        return s.u64(0x28);
    if (kind == Kind::ExFat) {
        // In the volume's own sectors, which may be larger than the buffer's.
        const unsigned shift = s.u8(0x6C);
        const uint64_t length = s.u64(0x48);
        // bufferShift is log2 of the buffer size, floored to 9-12. For example, shift 12 read
        // through a 512-byte buffer gives length << 3, so 1000 volume sectors become 8000. Any
        // other case returns the length unchanged.
        const unsigned bufferShift = sector.size() >= 4096 ? 12 : sector.size() >= 2048 ? 11 : sector.size() >= 1024 ? 10 : 9;
        return shift >= bufferShift && shift <= 12 && length < (uint64_t(1) << 52) ? length << (shift - bufferShift) : length;
    }
    const uint32_t large = s.u32(0x20);
    // The 32-bit count at 0x20 is used unless it is zero; only then is the 16-bit count at 0x13
    // used.
    return large ? large : s.u16(0x13);
}

bool isExtendedType(uint8_t type) { return type == 0x05 || type == 0x0F; }

uint64_t imageSetBytes()
{
    return CountImageChunks(SourceSelection.ImageFolder, SourceSelection.IsSplitImage ? maxImageChunks : 1).bytes;
}

}

uint64_t SourceDiskSectors(const char *devicePath)
{
    const int32_t sectorSize = SourceSelection.SectorSize;
    if (sectorSize <= 0)
        return 0;
    uint64_t bytes = 0;
    uint32_t ignored = 0;
    if (SourceSelection.IsVirtualDisk) {
        const SectorSource *disk = OpenedVirtualDisk(SourceSelection.VirtualDiskKind);
        bytes = disk ? disk->SectorCount() * uint64_t(disk->SectorSize()) : 0;
    } else if (SourceSelection.IsImageSource) {
        bytes = imageSetBytes();
    } else if (!QueryDeviceSize(ResolveDevicePath(QString::fromLatin1(devicePath)), &bytes, &ignored)) {
        bytes = 0;
    }
    // Truncating division, so a trailing partial sector is not counted. An unknown size (0 bytes)
    // gives 0, which readers treat as no bound.
    return bytes / uint64_t(sectorSize);
}

uint64_t CutAtDiskEnd(uint64_t start, uint64_t end, uint64_t diskSectors)
{
    // Example on a 4000-sector disk: start 100 with end 5000 gives 4000, while start 4500 gives
    // 4500, an empty range. A disk size of 0 leaves end as it is.
    if (diskSectors > 0 && end > diskSectors)
        return std::max(start, diskSectors);
    return end;
}

namespace {
class TableReader {
public:
    TableReader(int slot, const char *devicePath, int insertItems, const PartitionItemInserter &inserter)
        : slot_(DiskPartitionTable[slot]), path_(devicePath), insertItems_(insertItems), inserter_(inserter),
          sectorSize_(uint32_t(SourceSelection.SectorSize))
    {
        // A virtual disk is read in 512-byte sectors whatever the sector size says.
        bufferSectorSize_ = std::max<uint32_t>(sectorSize_, 512);
        diskSectors_ = SourceDiskSectors(devicePath);
    }

    int Run(uint64_t sector)
    {
        // Cleared first, so a failed first read leaves the slot empty.
        slot_.PartitionCount = 0;
        std::vector<uint8_t> s;
        if (!read(sector, 1, s) || (s[510] != 0x55 && s[511] != 0xAA))
            return 0;
        if (const Kind kind = bareVolumeKind(s.data()); kind != Kind::Other) {
            // A volume without a partition table is recorded as one partition numbered 1, sized by
            // its own boot sector.
            record(kind, sector, sector + volumeSectors(s, kind), gptOrBareItems(), 1);
            return 1;
        }
        uint64_t extendedBase = 0;
        bool haveExtended = false;
        for (int k = 0; k < 4 && !full(); ++k) {
            // Each of the four entries is 16 bytes long from 0x1BE; bytes 4, 8 and 12 hold its
            // type, start and count.
            ByteReader e = ByteReader(s.data(), s.size()).sub(0x1BE + 16 * size_t(k), 16);
            const uint8_t type = e.u8(4);
            const uint32_t start = e.u32(8);
            const uint32_t count = e.u32(12);
            if (type == 0)
                continue;
            if (type == 0xEE) {
                readGpt(start);
            } else if (isExtendedType(type)) {
                // Only the last extended entry's start is kept. Its chain is read after all
                // primary entries, so the primaries take the lower indices.
                extendedBase = start;
                haveExtended = true;
            } else {
                classify(start, uint64_t(start) + count, type, false, uint32_t(k) + 1);
            }
        }
        if (haveExtended)
            readExtended(sector, extendedBase);
        return 1;
    }

private:
    bool full() const { return recorded_ >= MaxRecordedPartitions; }
    // Bare and GPT volumes get tree items only when no drive letter is selected.
    bool gptOrBareItems() const { return SourceSelection.SelectedDriveLetter == 0; }
    bool onDisk(uint64_t lba, uint64_t count) const
    {
        // Written as a subtraction so that lba + count cannot overflow. Example on a 1000-sector
        // disk: lba 999 with count 1 passes, but count 2 fails.
        return diskSectors_ == 0 || (lba < diskSectors_ && count <= diskSectors_ - lba);
    }

    // Reads count sectors; false (without asking the sector reader) for sectors past the disk.
    bool read(uint64_t lba, uint32_t count, std::vector<uint8_t> &out) const
    {
        // Sized and zeroed before the bound check, so a refused read still yields a zeroed buffer
        // of full size.
        out.assign(size_t(count) * bufferSectorSize_, 0);
        if (!onDisk(lba, count))
            return false;
        // The 64-bit lba reaches ReadSectors as its low and high 32-bit halves.
        return ReadSectors(path_, uint32_t(lba), uint32_t(lba >> 32), count, out.data()) != 0;
    }

    void record(Kind kind, uint64_t start, uint64_t end, bool withItem, uint32_t number)
    {
        if (full())
            return;
        end = CutAtDiskEnd(start, end, diskSectors_);
        const QString name = FileSystemKindName(kind);
        const int i = recorded_++;
        DiskPartitionEntry &entry = slot_.Partitions[i];
        slot_.FileSystemNames[i] = name;
        entry.Index = uint32_t(i);
        entry.StartSector = start;
        entry.EndSector = end;
        entry.Number = number;
        if (insertItems_)
            entry.TreeItem = (withItem && inserter_) ? inserter_(PartitionItemText(uint32_t(i), name)) : nullptr;
        slot_.PartitionCount = uint32_t(recorded_);
    }

    // An MBR or EBR partition: its boot sector decides, else its type byte.
    void classify(uint64_t first, uint64_t end, uint8_t type, bool inExtended, uint32_t number)
    {
        // A start beyond the disk is skipped before any read, so neither the boot sector nor the
        // type byte records it.
        if (!onDisk(first, 1))
            return;
        std::vector<uint8_t> s;
        Kind kind = read(first, 1, s) ? bootSectorKind(s.data()) : Kind::Other;
        if (kind == Kind::Other)
            kind = typeByteKind(type, inExtended);
        if (kind != Kind::Other)
            record(kind, first, end, true, number);
    }

    void readGpt(uint64_t headerLba)
    {
        std::vector<uint8_t> h;
        if (!read(headerLba, 1, h) || !has(h.data(), 0, "EFI PART"))
            return;
        ByteReader header(h.data(), h.size());
        uint32_t entrySize = header.u32(0x54);
        // A size of 0 is taken as 128. The size must then be a multiple of 8 from 128 up to one
        // sector.
        if (entrySize == 0)
            entrySize = 128;
        const uint32_t entryCount = header.u32(0x50);
        if (entrySize < 128 || entrySize % 8 != 0 || entrySize > sectorSize_)
            return;
        if (entryCount == 0 || entryCount > maxGptEntries || uint64_t(entryCount) * entrySize > maxGptTableBytes)
            return;
        const uint64_t tableBytes = uint64_t(entryCount) * entrySize;
        // Rounded up. For example, 128 entries of 128 bytes make 16384 bytes, which is 32 sectors
        // of 512 bytes.
        const uint32_t tableSectors = uint32_t((tableBytes + sectorSize_ - 1) / sectorSize_);
        if (!onDisk(headerLba + 1, tableSectors))
            return;
        // One read; sectors the reader could not deliver stay zero, that is unused entries.
        std::vector<uint8_t> table;
        read(headerLba + 1, tableSectors, table);
        static const uint8_t unusedType[16] = {};
        for (uint32_t k = 0; k < entryCount && !full(); ++k) {
            ByteReader e = ByteReader(table.data(), table.size()).sub(size_t(k) * entrySize, entrySize);
            // Entries whose first 16 bytes are all zero are skipped as unused.
            if (std::memcmp(e.data(), unusedType, sizeof unusedType) == 0)
                continue;
            const uint64_t first = e.u64(0x20);
            std::vector<uint8_t> s;
            if (first == 0 || !read(first, 1, s))
                continue;
            if (const Kind kind = bareVolumeKind(s.data()); kind != Kind::Other)
                record(kind, first, first + volumeSectors(s, kind), gptOrBareItems(), k + 1);
        }
    }

    // The chain of extended boot records; links are relative to the extended partition's start.
    void readExtended(uint64_t tableLba, uint64_t base)
    {
        // The MBR's own sector starts the list, so a link back to it, or to any EBR already seen,
        // ends the chain.
        std::vector<uint64_t> visited{tableLba};
        uint64_t next = 0;
        uint32_t number = 5;   // logical partitions from 5, those of other types too
        for (int pass = 0; pass < maxExtendedRecords && !full(); ++pass) {
            // Links are added to the extended partition's base, but the partitions inside an EBR
            // are placed relative to that EBR itself.
            const uint64_t ebr = base + next;
            if (std::find(visited.begin(), visited.end(), ebr) != visited.end())
                return;
            visited.push_back(ebr);
            std::vector<uint8_t> s;
            if (!read(ebr, 1, s))
                return;
            bool more = false;
            for (int k = 0; k < 4 && !full(); ++k) {
                ByteReader e = ByteReader(s.data(), s.size()).sub(0x1BE + 16 * size_t(k), 16);
                const uint8_t type = e.u8(4);
                const uint32_t start = e.u32(8);
                const uint32_t count = e.u32(12);
                if (type == 0)
                    continue;
                if (isExtendedType(type)) {
                    next = start;
                    more = true;
                } else {
                    // number rises for every non-extended entry, even one that classify does not
                    // record.
                    classify(ebr + start, ebr + start + count, type, true, number++);
                }
            }
            if (!more)
                return;
        }
    }

    DiskPartitionSlot &slot_;
    const char *path_;
    int insertItems_;
    const PartitionItemInserter &inserter_;
    uint32_t sectorSize_;
    uint32_t bufferSectorSize_;
    uint64_t diskSectors_ = 0;   // 0 = unknown, reads not bounded
    int recorded_ = 0;
};
}

QString PartitionItemText(uint32_t index, const QString &fileSystemName)
{
    return QStringLiteral("Partition - %1 ( %2 )").arg(qulonglong(index) + 1).arg(FileSystemDisplayName(fileSystemName));
}

int ReadPartitionTable(int slot, uint64_t sector, int insertItems, const PartitionItemInserter &insertItem)
{
    if (slot < 0 || slot >= DiskSlotCount)
        return 0;
    // The device table has ten entries; an image set is read without its path.
    const char *path = nullptr;
    // Image and virtual-disk sources use entry 0; a disk slot of 10 or more gets no path and
    // returns 0.
    if (SourceSelection.IsImageSource || SourceSelection.IsVirtualDisk)
        path = SourceSelection.DeviceNameTable[0];
    else if (slot < 10)
        path = SourceSelection.DeviceNameTable[slot];
    if (!path || SourceSelection.SectorSize < 512 || SourceSelection.SectorSize > maxSectorSize) {
        DiskPartitionTable[slot].PartitionCount = 0;
        return 0;
    }
    TableReader reader(slot, path, insertItems, insertItem);
    return reader.Run(sector);
}

namespace {
// The registered reset empties every slot.
const bool registered = (RegisterStateReset([] {
    for (DiskPartitionSlot &s : DiskPartitionTable)
        s = DiskPartitionSlot();
}), true);
}
