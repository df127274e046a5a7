#include "engine/exfat/ExFatPartitionScan.h"
#include "diskio/SectorReader.h"
#include "engine/exfat/ExFatEntries.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "platform/SharedState.h"

#include <algorithm>
#include <cstring>
#include <set>

bool ParseExFatBootCandidate(const uint8_t *sector, size_t sectorBytes, uint64_t t, ExFatBootFound &out)
{
    if (!sector || sectorBytes < 512 || std::memcmp(sector + 3, "EXFAT   ", 8) != 0)
        return false;
    ExFatBootSector b;
    if (ParseExFatBootSector(sector, sectorBytes, b) != ExFatBootStatus::Ok || b.BytesPerSector() < sectorBytes ||
        b.BytesPerSector() % sectorBytes != 0)
        return false;
    out.sector = t;
    out.boot = b;
    return true;
}

namespace {

// The volume's values as a partition record, for a volume whose boot sector is at start.
bool RecordAt(const ExFatBootSector &b, uint64_t start, PartitionRecord &r)
{
    VolumeGeometry g;
    const uint32_t sourceBytes = uint32_t(SourceSectorBytes());
    if (!ExFatGeometry(b, start, sourceBytes, g))
        return false;
    const uint64_t scale = b.BytesPerSector() / sourceBytes;
    r.SetFileSystemName(u"EXFAT");
    r.firstSector = start;
    r.endSector = start + b.VolumeLength * scale;
    r.sectorsPerCluster = g.SectorsPerCluster;
    r.cluster0Sector = g.ClusterBaseLba;
    r.fat1Sector = g.Fat1Lba;
    r.fatSectors = g.FatSectors;
    r.reservedSectors = g.ReservedSectors;
    r.rootDirStart = g.RootDirStart;
    r.rootDirSectors = g.RootDirSectors;
    return true;
}

// Whether the root directory of the volume starts where the record puts it: its first entry is
// a label, bitmap, up-case table or file entry, or the end of the directory.
bool RootFound(const PartitionRecord &r)
{
    std::vector<uint8_t> sector(SourceSectorBytes());
    const uint64_t lba = r.cluster0Sector + (r.rootDirStart - 2) * uint64_t(r.sectorsPerCluster);
    if (!ReadSourceSectors(lba, 1, sector.data()))
        return false;
    for (size_t at = 0; at + kExFatEntryBytes <= sector.size(); at += kExFatEntryBytes) {
        const uint8_t type = sector[at];
        if (type == 0x81)
            return true;   // the bitmap is in every root
        if (type != 0x83 && type != 0x03 && type != 0x82 && type != 0xA0 && type != 0x00)
            return false;
    }
    return false;
}

} // namespace

void AddExFatPartitions(const std::vector<ExFatBootFound> &found)
{
    const uint64_t sourceBytes = SourceSectorBytes();
    std::set<uint64_t> starts;
    auto add = [&](const ExFatBootSector &b, uint64_t start, bool check) {
        PartitionRecord r;
        if (starts.count(start) || !RecordAt(b, start, r) || (check && !RootFound(r)))
            return false;
        starts.insert(start);
        PartitionRecordCount += 1;
        AddPartitionRecord(r);
        return true;
    };
    for (const ExFatBootFound &f : found) {
        const uint64_t backup = uint64_t(kExFatBootRegionSectors) * (f.boot.BytesPerSector() / sourceBytes);
        // The backup of a volume listed already.
        if (f.sector >= backup && starts.count(f.sector - backup))
            continue;
        // A boot sector whose root is where it says is the volume's own; else it may be a
        // backup whose main one is gone.
        if (add(f.boot, f.sector, true))
            continue;
        if (f.sector >= backup)
            add(f.boot, f.sector - backup, true);
    }
}

void SelectExFatPartition(const PartitionRecord &r)
{
    VolumeGeometry &g = SelectedGeometry;
    SourceSelection.FileSystem = FileSystemKind::ExFat;
    g.SectorsPerCluster = r.sectorsPerCluster;
    g.ClusterBaseLba = r.cluster0Sector;
    g.Fat1Lba = r.fat1Sector;
    g.Fat2Lba = 0;
    g.FatSectors = r.fatSectors;
    g.ReservedSectors = r.reservedSectors;
    g.RootDirStart = r.rootDirStart;
    g.RootDirSectors = r.rootDirSectors;
}
