#include "engine/Geometry.h"
#include "diskio/SectorReader.h"
#include "diskio/SectorSource.h"
#include "engine/BootSector.h"
#include "engine/FileSystemTable.h"
#include "engine/exfat/ExFatBootSector.h"
#include "engine/fat/FatBootSector.h"
#include "engine/fat/FatChain.h"
#include "engine/ntfs/NtfsBootSector.h"
#include "platform/ByteReader.h"
#include "platform/SharedState.h"

#include <algorithm>
#include <cstring>
#include <vector>

VolumeGeometry SelectedGeometry;
VolumeGeometry WorkingGeometry;
FileSystemKind WorkingFileSystem = FileSystemKind::Other;

namespace {
QString geometryRefusal;
QString geometryWarning;

const bool registered = (RegisterStateReset([] {
                             SelectedGeometry = VolumeGeometry();
                             WorkingGeometry = VolumeGeometry();
                             WorkingFileSystem = FileSystemKind::Other;
                             geometryRefusal.clear();
                             geometryWarning.clear();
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

// Why a FAT boot sector that has its signature cannot be used, for the user.
QString fatBootRefusal(BootSectorStatus status, const uint8_t *data, size_t size)
{
    ByteReader r(data, size);
    switch (status) {
    case BootSectorStatus::BadSectorSize:
        return QStringLiteral("Its boot sector gives %1 bytes per sector; a FAT volume has 512, 1024, 2048 or 4096.")
            .arg(r.u16(0x0B));
    case BootSectorStatus::BadClusterSize:
        return QStringLiteral("Its boot sector gives %1 sectors per cluster; a FAT volume has 1, 2, 4, 8, 16, 32, 64 or "
                              "128.")
            .arg(r.u8(0x0D));
    case BootSectorStatus::BadRootSize:
        return QStringLiteral("Its root folder of %1 entries does not fit before the data area of the volume.")
            .arg(r.u16(0x11));
    case BootSectorStatus::NoFat:
        return QStringLiteral("Its boot sector gives a FAT of 0 sectors.");
    default:
        return QString();
    }
}

// A FAT's first sector begins with the boot sector's media byte (any media byte when the boot
// sector's own is not one).
bool fatBeginsWithMedia(Sector &probe, uint64_t lba, uint8_t media)
{
    if (!probe.Read(lba) || !IsFatMediaByte(probe.First()))
        return false;
    return !IsFatMediaByte(media) || probe.First() == media;
}

// Sectors of FAT1 and FAT2 compared at each end when FAT2's first sector cannot confirm a FAT32
// FAT size.
constexpr uint32_t kFatSectorsCompared = 256;

// Whether count sectors of FAT2 from its sector first repeat those of FAT1.
bool fatsAgree(const VolumeGeometry &g, uint64_t first, uint32_t count, size_t sectorBytes)
{
    std::vector<uint8_t> one(size_t(count) * sectorBytes), two(one.size());
    return Sector::InRange(g.Fat2Lba + first + count - 1) && ReadSourceSectors(g.Fat1Lba + first, count, one.data()) &&
           ReadSourceSectors(g.Fat2Lba + first, count, two.data()) && one == two;
}

// A FAT32 FAT size without FAT2's first sector: FAT1 begins with the media byte and the
// end-of-chain marks, the size fits the volume's clusters, and FAT2's sectors after its first
// repeat FAT1's at its start and at its end (a wrong size shifts one against the other, and its
// end against the data area).
bool fat32SizeHoldsWithoutFat2(Sector &probe, const FatBootSector &b, const VolumeGeometry &g)
{
    if (!Fat32FatSizeFits(b) || !probe.Read(g.Fat1Lba) ||
        !Fat32BeginsWithReservedEntries(probe.Data(), probe.Size(), b.Media) || b.FatSectors < 2)
        return false;
    const uint32_t count = std::min(b.FatSectors - 1, kFatSectorsCompared);
    return fatsAgree(g, 1, count, probe.Size()) && fatsAgree(g, b.FatSectors - count, count, probe.Size());
}

// Neither FAT begins with the media byte, but FAT1's entry 1 is an end-of-chain mark, the FAT
// size fits the volume's clusters and FAT2 repeats FAT1 at its start and at its end: only the
// first entry is damaged.
bool onlyFirstEntryDamaged(Sector &probe, const FatBootSector &b, const VolumeGeometry &g, FileSystemKind kind)
{
    const unsigned bits = FatEntryBits(kind);
    if (!FatSizeFits(b, bits) || !probe.Read(g.Fat1Lba) || !FatEntryOneEndsChain(probe.Data(), probe.Size(), bits))
        return false;
    const uint32_t count = std::min(b.FatSectors, kFatSectorsCompared);
    return fatsAgree(g, 0, count, probe.Size()) && fatsAgree(g, b.FatSectors - count, count, probe.Size());
}

// How sound the FATs of a parsed boot sector look.
enum class FatsFound { None, First, Both };

// Whether a FAT32 volume whose FAT2 does not begin with the media byte may still load.
enum class Fat2Check { Required, MayBeDamaged };

// The boot sector at lba parsed into v: whether its FATs begin with the media byte. A refusal
// of its values is kept in geometryRefusal.
FatsFound fatBootAt(Sector &boot, Sector &probe, uint64_t lba, FileSystemKind kind, VolumeGeometry &v,
                    Fat2Check fat2 = Fat2Check::Required)
{
    if (!boot.Read(lba) || !boot.HasSignature())
        return FatsFound::None;
    FatBootSector b;
    const BootSectorStatus status = ParseFatBootSector(boot.Data(), boot.Size(), kind, b);
    if (status != BootSectorStatus::Ok) {
        geometryRefusal = fatBootRefusal(status, boot.Data(), boot.Size());
        return FatsFound::None;
    }
    if (b.BytesPerSector != boot.Size()) {
        geometryRefusal = QStringLiteral("The volume has %1-byte sectors and the source is read in %2-byte sectors.")
                              .arg(b.BytesPerSector)
                              .arg(boot.Size());
        return FatsFound::None;
    }
    VolumeGeometry g = v;
    if (ParseFatBootSector(boot.Data(), boot.Size(), kind, SourceSelection.PartitionStartLba, g) != BootSectorStatus::Ok)
        return FatsFound::None;
    const bool first = fatBeginsWithMedia(probe, g.Fat1Lba, b.Media);
    const bool second = fatBeginsWithMedia(probe, g.Fat2Lba, b.Media);
    // The formatted scan finds folders by their signature and needs no FAT.
    const bool fatNeeded = WizardModes.FormattedMode == 0;
    if (!first && !second) {
        if (onlyFirstEntryDamaged(probe, b, g, kind)) {
            geometryWarning = QStringLiteral("Its first FAT entry is damaged: it does not hold the media byte of its "
                                             "boot sector. The rest of its FATs checks out and is read.");
            v = g;
            return FatsFound::Both;
        }
        if (fatNeeded) {
            geometryRefusal = QStringLiteral("Neither of its FATs begins with the media byte of its boot sector.");
            return FatsFound::None;
        }
        v = g;
        return FatsFound::First;
    }
    if (kind == FileSystemKind::Fat32 && !second && fatNeeded &&
        (fat2 == Fat2Check::Required || !fat32SizeHoldsWithoutFat2(probe, b, g))) {
        geometryRefusal = QStringLiteral("Its second FAT does not begin with the media byte of its boot sector.");
        return FatsFound::None;
    }
    v = g;
    return first && second ? FatsFound::Both : FatsFound::First;
}

}  // namespace

// FAT12 and FAT16: a damaged FAT2 (or FAT1) does not refuse the volume.
bool LoadFat16Geometry(size_t sectorBytes, VolumeGeometry &g)
{
    Sector boot(sectorBytes), probe(sectorBytes);
    return fatBootAt(boot, probe, SourceSelection.PartitionStartLba, FileSystemKind::Fat16, g) != FatsFound::None;
}

bool LoadFat12Geometry(size_t sectorBytes, VolumeGeometry &g)
{
    Sector boot(sectorBytes), probe(sectorBytes);
    return fatBootAt(boot, probe, SourceSelection.PartitionStartLba, FileSystemKind::Fat12, g) != FatsFound::None;
}

// The boot sector, else its backup six sectors on. FAT2's media byte is what best shows that a
// FAT32 boot sector gives the right FAT size, so a copy whose FAT2 begins with it comes first;
// when neither does, FAT1, the volume's size and the rest of FAT2 have to show it.
bool LoadFat32Geometry(size_t sectorBytes, VolumeGeometry &g)
{
    const uint64_t s = SourceSelection.PartitionStartLba;
    Sector boot(sectorBytes), probe(sectorBytes);
    for (Fat2Check fat2 : {Fat2Check::Required, Fat2Check::MayBeDamaged})
        for (uint64_t lba : {s, s + 6})
            if (fatBootAt(boot, probe, lba, FileSystemKind::Fat32, g, fat2) != FatsFound::None)
                return true;
    return false;
}

namespace {

// Why an NTFS boot sector that has its signature cannot be used, for the user; empty when its
// values can be.
QString ntfsBootRefusal(const uint8_t *data, size_t size, BootSectorStatus status)
{
    ByteReader r(data, size);
    const uint32_t sectorBytes = uint32_t(size);
    const uint32_t bps = r.u16(0x0B);
    if (status == BootSectorStatus::BadClusterSize) {
        const uint8_t field = r.u8(0x0D);
        const unsigned shift = 256u - field;
        const QString sectors = field <= 0x80 ? QString::number(field)
                                : shift < 64  ? QString::number(qulonglong(1) << shift)
                                              : QStringLiteral("2^%1").arg(shift);
        return QStringLiteral("Its boot sector gives %1 sectors per cluster; an NTFS cluster is a power of two sectors "
                              "of at most 2 MiB.")
            .arg(sectors);
    }
    if (status == BootSectorStatus::BadMftRecordSize)
        return QStringLiteral("Its boot sector gives MFT records of %1 bytes; an NTFS volume has records of 512, 1024, "
                              "2048, 3072 or 4096 bytes in whole sectors.")
            .arg(qulonglong(NtfsRecordBytes(r.u8(0x40), NtfsSectorsPerCluster(r.u8(0x0D), sectorBytes), sectorBytes)));
    if (status != BootSectorStatus::Ok)
        return QString();
    // 0 gives no size; any other value must be the source's.
    if (bps == 0 || bps == sectorBytes)
        return QString();
    if (IsSupportedSectorSize(bps))
        return QStringLiteral("The volume has %1-byte sectors and the source is read in %2-byte sectors.")
            .arg(bps)
            .arg(sectorBytes);
    return QStringLiteral("Its boot sector gives %1 bytes per sector; an NTFS volume has 512, 1024, 2048 or 4096.")
        .arg(bps);
}

// One of the two NTFS boot sector copies with the values taken from it.
struct NtfsCopy {
    explicit NtfsCopy(size_t bytes) : sector(bytes) {}
    Sector sector;
    uint64_t lba = 0;
    bool exists = false;   // the range holds this copy
    bool loaded = false;
    bool usable = false;   // signature, sector size, cluster size and MFT record size pass
    NtfsBootSector boot;
    QString refusal;       // why a copy with its signature is not usable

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
        const BootSectorStatus status = ParseNtfsBootSector(sector.Data(), sector.Size(), boot, uint32_t(sector.Size()));
        refusal = ntfsBootRefusal(sector.Data(), sector.Size(), status);
        usable = status == BootSectorStatus::Ok && refusal.isEmpty();
        return usable;
    }
    // The sector of a cluster field's cluster, 0 outside the range.
    uint64_t FieldSector(uint64_t NtfsBootSector::*field) const { return ClusterSector(boot.*field); }
    // The sector a cluster number stands for, or 0 when it lies outside the range.
    uint64_t ClusterSector(uint64_t cluster) const
    {
        return NtfsClusterSector(cluster, boot.SectorsPerCluster, SourceSelection.PartitionStartLba,
                                 SourceSelection.PartitionLastLba);
    }
};

}  // namespace

bool LoadNtfsGeometry(size_t sectorBytes, VolumeGeometry &g)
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
        if (!other(hand)) {
            // The first copy's reason, else the backup's.
            geometryRefusal = copies[0].refusal.isEmpty() ? copies[1].refusal : copies[0].refusal;
            return false;
        }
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
    if (mft == 0 && mirror == 0) {
        const NtfsCopy &c = copies[hand];
        if (c.FieldSector(&NtfsBootSector::MftCluster) == 0)
            geometryRefusal = QStringLiteral("Its boot sector places the $MFT at cluster %1, outside the volume.")
                                  .arg(qulonglong(c.boot.MftCluster));
        else
            geometryRefusal = QStringLiteral("Neither its $MFT nor its $MFTMirr begins with a FILE record.");
        return false;
    }

    const NtfsCopy &c = copies[hand];
    g.SectorsPerCluster = c.boot.SectorsPerCluster;
    g.ClusterBaseLba = s;
    g.SectorsPerMftRecord = c.boot.MftRecordSectors;
    g.SectorsPerIndexRecord = c.boot.IndexRecordSectors;
    g.MftLba = mft;
    g.MftMirrorLba = mirror;
    return true;
}

// The exFAT boot region, else its backup (sectors 12 to 23).
bool LoadExFatGeometry(size_t sectorBytes, VolumeGeometry &g)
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

FileSystemKind SelectedFileSystemKind()
{
    return SourceSelection.FileSystem;
}

FileSystemKind WorkingFileSystemKind()
{
    return WorkingFileSystem;
}

int LoadFileSystemGeometry()
{
    DropFatCache();
    const int sectorSize = SourceSelection.SectorSize;
    bool (*loader)(size_t, VolumeGeometry &) = FileSystemRowOf(SelectedFileSystemKind()).loadGeometry;

    // A failed load leaves no geometry behind, so nothing scans with the previous volume's values.
    VolumeGeometry g = SelectedGeometry;
    geometryRefusal.clear();
    geometryWarning.clear();
    if (!loader || sectorSize < 512 || sectorSize > MaxSectorBytes || !loader(size_t(sectorSize), g)) {
        SelectedGeometry = VolumeGeometry();
        return 0;
    }
    SelectedGeometry = g;
    geometryRefusal.clear();
    return 1;
}

QString FileSystemGeometryRefusal()
{
    return geometryRefusal;
}

QString FileSystemGeometryWarning()
{
    return geometryWarning;
}
