#include "engine/Geometry.h"
#include "diskio/SectorReader.h"
#include "engine/fat/FatChain.h"
#include "platform/SharedState.h"

#include <cstring>
#include <limits>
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

uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }
uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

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
    bool HasSignature() const { return ok_ && data_[0x1FE] == 0x55 && data_[0x1FF] == 0xAA; }
    const uint8_t *Data() const { return data_.data(); }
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

struct FatBoot {
    uint32_t spc = 0, reserved = 0, fat = 0, entries = 0, rootCluster = 0;
};

FatBoot fatBootValues(const uint8_t *b)
{
    FatBoot v;
    v.spc = b[0x0D];
    v.reserved = le16(b + 0x0E);
    v.entries = le16(b + 0x11);
    v.fat = le16(b + 0x16);
    v.rootCluster = le32(b + 0x2C);
    return v;
}

// FAT2's first sector must begin with the hard-disk media byte.
bool fat2Present(Sector &probe, uint64_t start, uint32_t reserved, uint32_t fat)
{
    if (fat == 0)
        return false;
    return probe.Read(start + reserved + uint64_t(fat)) && probe.First() == 0xF8;
}

bool loadFat16(size_t sectorBytes, VolumeGeometry &g)
{
    const uint64_t s = SourceSelection.PartitionStartLba;
    Sector boot(sectorBytes), probe(sectorBytes);
    if (!boot.Read(s) || !boot.HasSignature())
        return false;
    const FatBoot v = fatBootValues(boot.Data());
    if (!fat2Present(probe, s, v.reserved, v.fat))
        return false;
    g.SectorsPerCluster = v.spc;
    g.ReservedSectors = v.reserved;
    g.FatSectors = v.fat;
    g.RootDirStart = s + v.reserved + 2 * uint64_t(v.fat);
    g.RootDirSectors = v.entries / 16;
    g.ClusterBaseLba = g.RootDirStart + g.RootDirSectors - 2 * uint64_t(v.spc);
    g.Fat1Lba = s + v.reserved;
    g.Fat2Lba = g.Fat1Lba + v.fat;
    return true;
}

bool loadFat32(size_t sectorBytes, VolumeGeometry &g)
{
    const uint64_t s = SourceSelection.PartitionStartLba;
    Sector boot(sectorBytes), probe(sectorBytes);
    if (!boot.Read(s) || !boot.HasSignature()) {
        if (!boot.Read(s + 6) || !boot.HasSignature())
            return false;
    }
    FatBoot v = fatBootValues(boot.Data());
    v.fat = le32(boot.Data() + 0x24);
    if (!fat2Present(probe, s, v.reserved, v.fat)) {
        if (!boot.Read(s + 6) || !boot.HasSignature())
            return false;
        v = fatBootValues(boot.Data());
        v.fat = le32(boot.Data() + 0x24);
        if (!fat2Present(probe, s, v.reserved, v.fat))
            return false;
    }
    g.SectorsPerCluster = v.spc;
    g.RootDirSectors = 0;
    g.ReservedSectors = v.reserved;
    g.FatSectors = v.fat;
    g.RootDirStart = v.rootCluster;
    g.ClusterBaseLba = s + v.reserved + 2 * uint64_t(v.fat) - 2 * uint64_t(v.spc);
    g.Fat1Lba = s + v.reserved;
    g.Fat2Lba = g.Fat1Lba + v.fat;
    return true;
}

// One of the two NTFS boot sector copies with the values taken from it.
struct NtfsCopy {
    explicit NtfsCopy(size_t bytes) : sector(bytes) {}
    Sector sector;
    uint64_t lba = 0;
    bool exists = false;   // the range holds this copy
    bool loaded = false;
    bool usable = false;   // signature, cluster size and MFT record size pass
    uint32_t spc = 0;
    uint32_t mftRecordSectors = 0;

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
        usable = false;
        if (!HasSignature())
            return false;
        const uint8_t *b = sector.Data();
        spc = b[0x0D];
        if (spc == 0 || (spc & (spc - 1)) != 0)
            return false;
        const uint32_t raw = le32(b + 0x40);
        const uint64_t sectors = raw == 0xF6 ? 2 : uint64_t(raw) * spc;
        if (sectors != 1 && sectors != 2 && sectors != 4 && sectors != 6 && sectors != 8)
            return false;
        mftRecordSectors = uint32_t(sectors);
        usable = true;
        return true;
    }
    // The sector a cluster number at the given offset stands for, or 0 when it lies outside the range.
    uint64_t ClusterSector(int offset) const
    {
        const uint64_t cluster = le64(sector.Data() + offset);
        const uint64_t s = SourceSelection.PartitionStartLba;
        if (cluster > (std::numeric_limits<uint64_t>::max() - s) / spc)
            return 0;
        const uint64_t lba = cluster * spc + s;
        return Sector::InRange(lba) ? lba : 0;
    }
    // Index record size: 0xF4 (and the other negative sizes, 2^-v bytes) or clusters; 4,096 bytes
    // when the value gives no size between one sector and 128 KiB.
    uint32_t IndexRecordSectors() const
    {
        const uint32_t raw = le32(sector.Data() + 0x44);
        uint64_t sectors = 0;
        if (raw == 0xF4)
            sectors = 8;
        else if (raw >= 0x80 && raw <= 0xFF) {
            const int shift = 256 - int(raw);
            if (shift >= 9 && shift <= 17)
                sectors = (uint64_t(1) << shift) / 512;
        } else
            sectors = uint64_t(raw) * spc;
        return (sectors >= 1 && sectors <= 256) ? uint32_t(sectors) : 8;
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
    auto findRecord = [&](int offset) -> uint64_t {
        uint64_t tried = copies[hand].ClusterSector(offset);
        if (tried && probe.Read(tried) && probe.BeginsWithFile())
            return tried;
        if (!other(hand))
            return 0;
        hand = 1 - hand;
        const uint64_t lba = copies[hand].ClusterSector(offset);
        if (!lba || lba == tried)
            return 0;
        return probe.Read(lba) && probe.BeginsWithFile() ? lba : 0;
    };
    const uint64_t mft = findRecord(0x30);
    const uint64_t mirror = findRecord(0x38);
    if (mft == 0 && mirror == 0)
        return false;

    const NtfsCopy &c = copies[hand];
    g.SectorsPerCluster = c.spc;
    g.ClusterBaseLba = s;
    g.SectorsPerMftRecord = c.mftRecordSectors;
    g.SectorsPerIndexRecord = c.IndexRecordSectors();
    g.MftLba = mft;
    g.MftMirrorLba = mirror;
    return true;
}
}

int LoadFileSystemGeometry()
{
    DropFatCache();
    const QString &name = SourceSelection.FileSystemName;
    const int sectorSize = SourceSelection.SectorSize;
    bool (*loader)(size_t, VolumeGeometry &) = nullptr;
    if (name == QLatin1String("FAT16"))
        loader = loadFat16;
    else if (name == QLatin1String("FAT32"))
        loader = loadFat32;
    else if (name == QLatin1String("NTFS"))
        loader = loadNtfs;

    // A failed load leaves no geometry behind, so nothing scans with the previous volume's values.
    VolumeGeometry g = SelectedGeometry;
    if (!loader || sectorSize < 512 || sectorSize > MaxSectorBytes || !loader(size_t(sectorSize), g)) {
        SelectedGeometry = VolumeGeometry();
        return 0;
    }
    SelectedGeometry = g;
    return 1;
}
