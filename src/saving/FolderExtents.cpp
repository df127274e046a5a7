/*
 * Finds the sectors that hold a found folder's own directory data on the working volume, and
 * counts how many of those bytes the source map marks unread. FolderDataExtents picks the FAT,
 * exFAT or NTFS helper from the saver kind of the selected file system's row. Each helper turns
 * clusters or runs into SourceExtent entries, and AddClusterRun merges clusters that lie next to
 * each other. MappedUnreadableBytes then sums MapUnreadSectors over those extents and scales the
 * result by the source's sector size.
 */
#include "saving/FolderExtents.h"
#include "diskio/SectorReader.h"
#include "engine/FileSystemTable.h"
#include "engine/Geometry.h"
#include "engine/carve/CarveScan.h"
#include "engine/exfat/ExFatEntries.h"
#include "engine/exfat/ExFatVolume.h"
#include "engine/fat/FatChain.h"
#include "engine/fat/FatDirectoryReader.h"
#include "engine/ntfs/NtfsRecord.h"
#include "engine/ntfs/NtfsRuns.h"
#include "platform/SharedState.h"

#include <algorithm>

namespace {

// Larger records than any NTFS volume uses are not read.
constexpr uint64_t kMaxFolderRecordBytes = 64 * 1024;

// Only the last extent is checked, so clusters merge only when they come in sector order. Example:
// sectors 1000..1007 followed by 1008..1015 become one extent of 16 sectors.
void AddClusterRun(std::vector<SourceExtent> &extents, uint64_t start, uint64_t sectors)
{
    if (!extents.empty() && extents.back().startSector + extents.back().sectorCount == start)
        extents.back().sectorCount += sectors;
    else
        extents.push_back(SourceExtent{start, sectors, false});
}

std::vector<SourceExtent> FatFolderExtents(const FolderRecord &folder)
{
    const VolumeGeometry &g = WorkingGeometry;
    const uint32_t end = FatClusterEnd();
    const uint32_t first = folder.Id();
    // Zero sectors per cluster, or a first cluster outside 2..FatClusterEnd, gives no extents.
    if (g.SectorsPerCluster == 0 || first < 2 || first >= end)
        return {};
    std::vector<uint32_t> chain;
    if (folder.deleted == 'y')
        chain.push_back(first);
    else
        FollowFatChain(chain, first, 0);
    const uint64_t clusterBytes = uint64_t(g.SectorsPerCluster) * SourceSectorBytes();
    // The chain is capped at FatMaxDirectoryBytes worth of clusters, and never below one. Example:
    // with 8 sectors of 512 bytes, the cap is FatMaxDirectoryBytes / 4096 clusters. A cluster
    // larger than the limit still keeps one.
    chain.resize(std::min<size_t>(chain.size(), std::max<uint64_t>(1, FatMaxDirectoryBytes / clusterBytes)));
    std::vector<SourceExtent> extents;
    for (uint32_t c : chain)
        AddClusterRun(extents, g.ClusterBaseLba + uint64_t(c) * g.SectorsPerCluster, g.SectorsPerCluster);
    return extents;
}

std::vector<SourceExtent> ExFatFolderExtents(const FolderRecord &folder)
{
    const ExFatVolume v = ExFatVolume::Working();
    const uint32_t first = folder.Id();
    if (!v.usable || !v.ValidCluster(first))
        return {};
    std::vector<uint32_t> chain{first};
    // A live folder with a FAT chain is followed for at most the clusters kExFatMaxDirectoryBytes
    // needs. When the chain comes back empty, the first cluster alone is used.
    if (folder.deleted != 'y' && !ExFatRecordNoFatChain(folder.times)) {
        bool complete = false;
        chain = ExFatChain(v, first, std::max<uint64_t>(1, v.ClustersFor(kExFatMaxDirectoryBytes)), &complete);
        if (chain.empty())
            chain.push_back(first);
    }
    std::vector<SourceExtent> extents;
    for (uint32_t c : chain)
        AddClusterRun(extents, v.ClusterSector(c), v.sectorsPerCluster);
    return extents;
}

std::vector<SourceExtent> NtfsFolderExtents(const FolderRecord &folder, bool recordSectorMode)
{
    uint64_t sector = 0;
    // In record-sector mode the sector is stored in the record's extra field. Otherwise it is
    // found from the record number through the MFT. Sector 0 means it is not known.
    if (recordSectorMode)
        sector = folder.extra;
    else
        MftRecordToSector(folder.Id(), sector);
    const uint32_t sectorsPerRecord = WorkingGeometry.SectorsPerMftRecord;
    const uint64_t recordBytes = uint64_t(sectorsPerRecord) * SourceSectorBytes();
    // Sector 0, zero sectors per record or a record larger than kMaxFolderRecordBytes gives no
    // extents.
    if (sector == 0 || sectorsPerRecord == 0 || recordBytes > kMaxFolderRecordBytes)
        return {};
    std::vector<SourceExtent> extents{SourceExtent{sector, sectorsPerRecord, false}};
    // A record the map marks unread is not read: its index runs are not known.
    if (MapUnreadSectors(sector, sectorsPerRecord) != 0)
        return extents;
    std::vector<uint8_t> record(size_t(recordBytes), 0);
    // When the record cannot be read or is not a file record, only the record's own sectors are
    // returned.
    if (!ReadSourceSectors(sector, sectorsPerRecord, record.data()) || !IsNtfsFileRecord(record.data(), record.size()))
        return extents;
    // The fixup puts back the bytes that the update sequence replaced at each sector's end; the
    // attributes are parsed only after it.
    ApplyNtfsFixup(record.data(), record.size());
    NtfsAttributeWalk walk(record.data(), uint32_t(record.size()));
    NtfsAttribute a;
    // Only the first non-resident $INDEX_ALLOCATION attribute named $I30 counts. Sparse runs have
    // no sectors and are skipped.
    while (walk.Next(a)) {
        if (a.type != kNtfsAttrIndexAllocation || !a.IsNonResident() || !NtfsAttributeNameIs(record.data(), a, u"$I30"))
            continue;
        NtfsRunList runs;
        // Runs are decoded from the selected geometry's cluster base and bounded to the
        // partition's last sector.
        DecodeAttributeRuns(record.data(), a, runs, SelectedGeometry.ClusterBaseLba, WorkingGeometry.SectorsPerCluster);
        BoundFileRunList(runs, SelectedGeometry.ClusterBaseLba, SourceSelection.PartitionLastLba);
        for (const NtfsRun &run : runs.runs)
            if (!run.sparse)
                extents.push_back(SourceExtent{run.start, run.length, false});
        break;
    }
    return extents;
}

} // namespace

std::vector<SourceExtent> FolderDataExtents(const FolderRecord &folder, bool recordSectorMode)
{
    // Ids from kFoundByTypeFolderId - kFoundByTypeKinds upward, and the Lost folder's id, belong
    // to folders the tree makes itself, which have no data on the volume.
    if (folder.Id() == kLostFolderId || folder.Id() >= kFoundByTypeFolderId - kFoundByTypeKinds)
        return {};
    switch (FileSystemRowOf(SelectedFileSystemKind()).saver) {
    case FileSaverKind::FatChain: return FatFolderExtents(folder);
    case FileSaverKind::ExFatStream: return ExFatFolderExtents(folder);
    case FileSaverKind::NtfsRecord: return NtfsFolderExtents(folder, recordSectorMode);
    case FileSaverKind::None: break;
    }
    return {};
}

uint64_t MappedUnreadableBytes(const FolderRecord &folder)
{
    if (SourceMapFile().isEmpty())
        return 0;
    // Record-sector mode is chosen by the formatted and partition modes, matching the saving path.
    const bool recordSectorMode = WizardModes.FormattedMode || WizardModes.PartitionMode;
    uint64_t sectors = 0;
    for (const SourceExtent &e : FolderDataExtents(folder, recordSectorMode))
        sectors += MapUnreadSectors(e.startSector, e.sectorCount);
    const uint64_t ss = uint64_t(SourceSectorBytes());
    // The product saturates at UINT64_MAX instead of wrapping.
    return sectors > UINT64_MAX / ss ? UINT64_MAX : sectors * ss;
}
