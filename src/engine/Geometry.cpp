#include "engine/Geometry.h"
#include "diskio/SectorReader.h"
#include "engine/BootSector.h"
#include "engine/FileSystemKind.h"
#include "engine/exfat/ExFatBootSector.h"
#include "engine/fat/FatBootSector.h"
#include "engine/fat/FatChain.h"
#include "engine/ntfs/NtfsBootSector.h"
#include "platform/SharedState.h"

#include <cstring>
#include <vector>

VolumeGeometry SelectedGeometry;
VolumeGeometry WorkingGeometry;
QString WorkingFileSystemName;

namespace {
const bool registered = (RegisterStateReset([] {
                             SelectedGeometry = VolumeGeometry();
                             WorkingGeometry = VolumeGeometry();
                             WorkingFileSystemName.clear();
                         }),
                         true);

constexpr int MaxSectorBytes = 65536;

// One sector of the source, read whole; a failed read holds no data.
class Sector {
public:
    explicit Sector(size_t bytes) : data_(bytes) {}
    bool Read(uint64_t lba)
    {
        ok_ = false;
        lba_ = lba;
        if (!InRange(lba))
            return false;
        std::memset(data_.data(), 0, data_.size());
        ok_ = ReadSourceSectors(lba, 1, data_.data()) != 0;
        return ok_;
    }
    bool Ok() const { return ok_; }
    uint64_t Lba() const { return lba_; }
    bool HasSignature() const { return ok_ && HasBootSignature(data_.data(), data_.size()); }
    const uint8_t *Data() const { return data_.data(); }
    size_t Size() const { return data_.size(); }
    uint8_t First() const { return ok_ ? data_[0] : 0; }
    bool BeginsWithFile() const { return ok_ && std::memcmp(data_.data(), "FILE", 4) == 0; }

    // A sector the selected range holds (PartitionLastLba is one past the last; 0 = no bound).
    static bool InRange(uint64_t lba)
    {
        return SourceSelection.PartitionLastLba == 0 || lba < SourceSelection.PartitionLastLba;
    }

private:
    std::vector<uint8_t> data_;
    uint64_t lba_ = 0;
    bool ok_ = false;
};

// FAT2's first sector must begin with the hard-disk media byte.
bool fat2Present(Sector &probe, const VolumeGeometry &v)
{
    return probe.Read(v.Fat2Lba) && probe.First() == 0xF8;
}

// The boot sector at lba parsed into v, when it has a FAT2.
bool fatBootAt(Sector &boot, Sector &probe, uint64_t lba, FileSystemKind kind, VolumeGeometry &v)
{
    return boot.Read(lba)
        && ParseFatBootSector(boot.Data(), boot.Size(), kind, SourceSelection.PartitionStartLba, v)
               == BootSectorStatus::Ok
        && fat2Present(probe, v);
}

bool loadFat16(size_t sectorBytes, VolumeGeometry &g)
{
    Sector boot(sectorBytes), probe(sectorBytes);
    return fatBootAt(boot, probe, SourceSelection.PartitionStartLba, FileSystemKind::Fat16, g);
}

// The boot sector, else its backup six sectors on.
bool loadFat32(size_t sectorBytes, VolumeGeometry &g)
{
    const uint64_t s = SourceSelection.PartitionStartLba;
    Sector boot(sectorBytes), probe(sectorBytes);
    return fatBootAt(boot, probe, s, FileSystemKind::Fat32, g) || fatBootAt(boot, probe, s + 6, FileSystemKind::Fat32, g);
}

// One of the two NTFS boot sector copies with the values taken from it.
struct NtfsCopy {
    explicit NtfsCopy(size_t bytes) : sector(bytes) {}
    Sector sector;
    uint64_t lba = 0;
    bool exists = false;   // the range holds this copy
    bool loaded = false;
    bool usable = false;   // signature, cluster size and MFT record size pass
    NtfsBootSector boot;

    bool HasSignature()
    {
        if (!loaded) {
            loaded = true;
            sector.Read(lba);
        }
        return sector.HasSignature();
    }
    bool Check()
    {
        usable = HasSignature() &&
                 ParseNtfsBootSector(sector.Data(), sector.Size(), boot, uint32_t(sector.Size())) == BootSectorStatus::Ok;
        return usable;
    }
    // The sector a cluster number stands for, or 0 when it lies outside the range.
    uint64_t ClusterSector(uint64_t cluster) const
    {
        return NtfsClusterSector(cluster, boot.SectorsPerCluster, SourceSelection.PartitionStartLba,
                                 SourceSelection.PartitionLastLba);
    }
};

bool loadNtfs(size_t sectorBytes, VolumeGeometry &g)
{
    const uint64_t s = SourceSelection.PartitionStartLba;
    const uint64_t l = SourceSelection.PartitionLastLba;
    NtfsCopy copies[2] = {NtfsCopy(sectorBytes), NtfsCopy(sectorBytes)};
    copies[0].lba = s;
    copies[0].exists = true;
    // The backup is the partition's last sector; PartitionLastLba is one past it.
    copies[1].lba = l > 0 ? l - 1 : 0;
    copies[1].exists = l > s + 1;

    int hand = 0;
    if (!copies[0].HasSignature()) {
        if (!copies[1].exists || !copies[1].HasSignature())
            return false;
        hand = 1;
    }
    auto other = [&](int c) -> bool {
        NtfsCopy &o = copies[1 - c];
        return o.exists && (o.usable || o.Check());
    };
    if (!copies[hand].Check()) {
        if (!other(hand))
            return false;
        hand = 1 - hand;
    }

    Sector probe(sectorBytes);
    // Finds the FILE record a cluster field points at, switching copies once when needed.
    auto findRecord = [&](uint64_t NtfsBootSector::*field) -> uint64_t {
        uint64_t tried = copies[hand].ClusterSector(copies[hand].boot.*field);
        if (tried && probe.Read(tried) && probe.BeginsWithFile())
            return tried;
        if (!other(hand))
            return 0;
        hand = 1 - hand;
        const uint64_t lba = copies[hand].ClusterSector(copies[hand].boot.*field);
        if (!lba || lba == tried)
            return 0;
        return probe.Read(lba) && probe.BeginsWithFile() ? lba : 0;
    };
    const uint64_t mft = findRecord(&NtfsBootSector::MftCluster);
    const uint64_t mirror = findRecord(&NtfsBootSector::MftMirrorCluster);
    if (mft == 0 && mirror == 0)
        return false;

    const NtfsCopy &c = copies[hand];
    g.SectorsPerCluster = c.boot.SectorsPerCluster;
    g.ClusterBaseLba = s;
    g.SectorsPerMftRecord = c.boot.MftRecordSectors;
    g.SectorsPerIndexRecord = c.boot.IndexRecordSectors;
    g.MftLba = mft;
    g.MftMirrorLba = mirror;
    return true;
}
}

namespace {
// The exFAT boot region, else its backup (sectors 12 to 23).
bool loadExFat(size_t sectorBytes, VolumeGeometry &g)
{
    const uint64_t s = SourceSelection.PartitionStartLba;
    Sector first(sectorBytes);
    for (uint64_t region : {uint64_t(0), uint64_t(kExFatBootRegionSectors)}) {
        ExFatBootSector b;
        // The region's sectors are those its boot sector names; a source sector is at most that.
        if (!first.Read(s + region) || ParseExFatBootSector(first.Data(), first.Size(), b) != ExFatBootStatus::Ok ||
            b.BytesPerSector() < sectorBytes || b.BytesPerSector() % sectorBytes != 0)
            continue;
        const uint64_t scale = b.BytesPerSector() / sectorBytes;
        std::vector<uint8_t> bytes(size_t(b.BytesPerSector()) * kExFatBootRegionSectors);
        const uint64_t lba = s + region * scale;
        if (!Sector::InRange(lba + kExFatBootRegionSectors * scale - 1) ||
            !ReadSourceSectors(lba, uint32_t(kExFatBootRegionSectors * scale), bytes.data()))
            continue;
        if (ParseExFatBootRegion(bytes.data(), bytes.size(), b) != ExFatBootStatus::Ok)
            continue;
        VolumeGeometry v = g;
        if (!ExFatGeometry(b, s, uint32_t(sectorBytes), v))
            continue;
        g = v;
        return true;
    }
    return false;
}
}

FileSystemKind SelectedFileSystemKind()
{
    return FileSystemKindOf(SourceSelection.FileSystemName);
}

FileSystemKind WorkingFileSystemKind()
{
    return FileSystemKindOf(WorkingFileSystemName);
}

int LoadFileSystemGeometry()
{
    DropFatCache();
    const int sectorSize = SourceSelection.SectorSize;
    bool (*loader)(size_t, VolumeGeometry &) = nullptr;
    switch (SelectedFileSystemKind()) {
    case FileSystemKind::Fat16: loader = loadFat16; break;
    case FileSystemKind::Fat32: loader = loadFat32; break;
    case FileSystemKind::Ntfs: loader = loadNtfs; break;
    case FileSystemKind::ExFat: loader = loadExFat; break;
    default: break;
    }

    // A failed load leaves no geometry behind, so nothing scans with the previous volume's values.
    VolumeGeometry g = SelectedGeometry;
    if (!loader || sectorSize < 512 || sectorSize > MaxSectorBytes || !loader(size_t(sectorSize), g)) {
        SelectedGeometry = VolumeGeometry();
        return 0;
    }
    SelectedGeometry = g;
    return 1;
}
