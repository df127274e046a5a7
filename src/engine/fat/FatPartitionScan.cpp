#include "engine/fat/FatPartitionScan.h"
#include "diskio/SectorReader.h"
#include "diskio/SourceReadAhead.h"
#include "engine/Analysis.h"
#include "engine/AnalysisLog.h"
#include "engine/AnalysisProgress.h"
#include "engine/BuildTree.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "engine/exfat/ExFatPartitionScan.h"
#include "engine/fat/FatBootSector.h"
#include "engine/fat/FatChain.h"
#include "engine/fat/FatEntries.h"
#include "engine/ntfs/NtfsCarving.h"
#include "platform/ByteReader.h"
#include "platform/PageBuffer.h"
#include "platform/SharedState.h"

#include <QString>
#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

namespace {

// The highest cluster number a FAT12 volume has (fewer than 4,085 clusters from cluster 2).
constexpr uint32_t kFat12LastCluster = 4086;

}  // namespace

namespace {

using namespace AnalysisControl;

// Bytes read per call (small enough to stay in the processor's cache while examined).
constexpr size_t kBlockBytes = size_t(1) << 20;
// Bytes per read of the search over the range (the read-ahead holds a few such blocks).
constexpr size_t kSearchBlockBytes = size_t(256) << 10;
constexpr uint32_t kClusterSizes[] = {1, 2, 4, 8, 16, 32, 64, 128};

int Percent(uint64_t done, uint64_t total)
{
    return total ? int(std::min<uint64_t>(100, done * 100 / total)) : 100;
}

// Step 3: boot sectors and directory clusters of the range; with fat false, exFAT boot
// sectors only.
void SearchRange(AnalysisPage *page, bool fat, std::vector<FatBootCandidate> &boots,
                 std::vector<ExFatBootFound> &exfat)
{
    page->SetControlText(StepText,
                         QStringLiteral("Step 1/5 :- Searching Boot Sectors/Sub-Directories. Please Wait..."));
    // Each sector is examined by its first 512 bytes, whatever the sector size.
    const size_t sectorBytes = SourceSectorBytes();
    const uint64_t block = kSearchBlockBytes / sectorBytes;
    int32_t counter = 0;
    const uint64_t end = SourceSelection.PartitionLastLba;
    SourceReadAhead blocks(SourceSelection.PartitionStartLba, end, uint32_t(block), SourceReadAhead::DefaultHelpers());
    uint64_t s = 0;
    uint32_t n = 0;
    const uint8_t *data = nullptr;
    while (blocks.Next(s, n, data)) {
        for (uint64_t i = 0; i < n; ++i) {
            const uint8_t *p = data + i * sectorBytes;
            const uint64_t t = s + i;
            if (p[510] == 0x55 && p[511] == 0xAA) {
                FatBootCandidate b;
                ExFatBootFound x;
                if (ParseExFatBootCandidate(p, sectorBytes, t, x))
                    exfat.push_back(x);
                else if (fat && ParseFatBootCandidate(p, t, b))
                    boots.push_back(b);
            } else if (fat && p[0] == '.' && FatBeginsWithDotPair(p, 512)) {
                const FatShortEntry dot = DecodeFatShortEntry(p);
                const FatShortEntry dotdot = DecodeFatShortEntry(p + 32);
                AddFolderCandidate(QStringView(), 'n', dotdot.FirstCluster(), dot.FirstCluster(), t, dot.Times(), 0, 0);
            }
        }
        ReportAnalysisProgress(page, s + n - 1, int32_t(FolderCandidateCount), int32_t(FileCandidateCount),
                               QStringView(), &counter, 'e', n);
        page->SetProgressBar(Percent(s + n, end));
        if (page->StopRequested.load())
            break;
    }
}

PartitionRecord RecordOf(const FatBootCandidate &b)
{
    PartitionRecord r;
    r.firstSector = b.sector;
    r.endSector = b.endSector;
    r.sectorsPerCluster = b.sectorsPerCluster;
    r.SetFileSystemName(b.fat32 ? u"FAT32" : b.fat12 ? u"FAT12" : u"FAT16");
    r.fatSectors = b.fatSectors;
    r.rootDirSectors = b.rootDirSectors;
    r.rootDirStart = b.rootDirStart;
    r.reservedSectors = b.reservedSectors;
    r.cluster0Sector = b.cluster0Sector;
    r.fat1Sector = b.fat1Sector;
    r.fat2Sector = b.fat2Sector;
    return r;
}

// The place of cluster 0 a directory candidate gives for a cluster size, when it lies before it.
bool BaseOf(const FolderCandidate *c, uint32_t spc, uint64_t &base)
{
    const uint64_t offset = uint64_t(c->own) * spc;
    if (offset >= c->sector)
        return false;
    base = c->sector - offset;
    return true;
}

using BaseIndex = std::unordered_map<uint64_t, std::vector<uint32_t>>;

// Positions of the candidates (with key 0) by their cluster 0 for one cluster size, in order.
BaseIndex IndexByBase(const std::vector<FolderCandidate *> &all, uint32_t spc)
{
    BaseIndex index;
    for (uint32_t i = 0; i < all.size(); ++i) {
        uint64_t base = 0;
        if (all[i]->partitionKey == 0 && BaseOf(all[i], spc, base))
            index[base].push_back(i);
    }
    return index;
}

// A sector after the first of a FAT volume found from its boot sector and before its FAT1.
bool InReservedSectorsOfFound(uint64_t sector)
{
    for (PartitionRecord *r = PartitionRecordList.head; r; r = r->next)
        if (r->fat1Sector != 0 && sector > r->firstSector && sector < r->fat1Sector)
            return true;
    return false;
}

// Step 5: each boot sector takes the directories at its cluster 0 + own cluster x cluster size.
// After Stop every boot sector left takes at most one, so that it is still listed; Stop stays
// set for the inference.
void AssignByBootSectors(AnalysisPage *page, const std::vector<FatBootCandidate> &boots,
                         const std::vector<FolderCandidate *> &all)
{
    page->StopRequested = 0;
    page->SetControlText(StepText, QStringLiteral("Step 2/5 :- Analysing File System(Phase 1). Please Wait...  "));
    std::unordered_map<uint32_t, BaseIndex> bySize;
    for (size_t k = 0; k < boots.size(); ++k) {
        const FatBootCandidate &b = boots[k];
        auto it = bySize.find(b.sectorsPerCluster);
        if (it == bySize.end())
            it = bySize.emplace(b.sectorsPerCluster, IndexByBase(all, b.sectorsPerCluster)).first;
        bool recorded = false;
        const bool stopped = page->StopRequested.load() != 0;
        if (auto found = it->second.find(b.cluster0Sector); found != it->second.end()) {
            for (uint32_t pos : found->second) {
                FolderCandidate *f = all[pos];
                if (f->partitionKey != 0 || f->sector < b.cluster0Sector || f->sector > b.endSector)
                    continue;
                if (!recorded) {
                    PartitionRecordCount += 1;
                    AddPartitionRecord(RecordOf(b));
                    recorded = true;
                }
                f->partitionKey = PartitionRecordCount;
                if (stopped)
                    break;
            }
        }
        // A volume whose root holds no folder is found by its boot sector alone; a copy of a
        // boot sector among the reserved sectors of a volume found (the FAT32 backup) is not one.
        if (!recorded && !InReservedSectorsOfFound(b.sector)) {
            PartitionRecordCount += 1;
            AddPartitionRecord(RecordOf(b));
        }
        page->SetProgressBar(Percent(k + 1, boots.size()));
    }
}

// Step 6: pairs of the remaining directories infer a cluster size and a cluster 0.
void InferFileSystems(AnalysisPage *page, const std::vector<FolderCandidate *> &all)
{
    page->SetControlText(StepText, QStringLiteral("Step 3/5 :- Analysing File System(Phase 2). Please Wait...  "));
    if (all.empty())
        return;
    BaseIndex index[std::size(kClusterSizes)];
    for (size_t s = 0; s < std::size(kClusterSizes); ++s)
        index[s] = IndexByBase(all, kClusterSizes[s]);
    // The last candidate with key 0: a partner is looked for only up to it.
    int64_t last = int64_t(all.size()) - 1;
    auto lastUnassigned = [&] {
        while (last >= 0 && all[size_t(last)]->partitionKey != 0)
            --last;
        return last;
    };
    const bool fat32Chosen = SelectedFileSystemKind() == FileSystemKind::Fat32;
    const bool fat12Chosen = SelectedFileSystemKind() == FileSystemKind::Fat12;
    for (uint32_t idx = 0; idx < all.size(); ++idx) {
        FolderCandidate *a = all[idx];
        if (a->partitionKey != 0)
            continue;
        const int64_t limit = lastUnassigned();
        // The first partner in list order over every cluster size.
        uint32_t partner = UINT32_MAX;
        size_t size = 0;
        uint64_t base = 0;
        for (size_t s = 0; s < std::size(kClusterSizes); ++s) {
            uint64_t b = 0;
            if (!BaseOf(a, kClusterSizes[s], b))
                continue;
            auto it = index[s].find(b);
            if (it == index[s].end())
                continue;
            const std::vector<uint32_t> &v = it->second;
            for (auto p = std::upper_bound(v.begin(), v.end(), idx); p != v.end() && *p < partner; ++p) {
                if (int64_t(*p) > limit)
                    break;
                const FolderCandidate *c = all[*p];
                if (c->own > a->own && c->own < a->sector && c->sector > a->sector) {
                    partner = *p;
                    size = s;
                    base = b;
                    break;
                }
            }
        }
        if (partner == UINT32_MAX) {
            a->partitionKey = -1;
        } else {
            PartitionRecordCount += 1;
            PartitionRecord r;
            r.sectorsPerCluster = kClusterSizes[size];
            r.cluster0Sector = base;
            r.SetFileSystemName(fat32Chosen ? u"FAT32" : u"FAT16");
            uint32_t largest = all[partner]->own;
            a->partitionKey = PartitionRecordCount;
            all[partner]->partitionKey = PartitionRecordCount;
            for (uint32_t pos : index[size][base]) {
                FolderCandidate *c = all[pos];
                if (c->partitionKey != 0)
                    continue;
                c->partitionKey = PartitionRecordCount;
                largest = std::max(largest, c->own);
            }
            if (largest > 65536)
                r.SetFileSystemName(u"FAT32");
            else if (fat12Chosen && largest <= kFat12LastCluster)
                r.SetFileSystemName(u"FAT12");
            // Without a boot sector the FATs before cluster 0 make it a volume: folders whose FATs
            // are gone too give it no size, and their clusters are left to the content pass.
            PartitionRecord probe = r;
            CompleteFoundFatPartition(probe);
            if (probe.fat1Sector != 0) {
                AddPartitionRecord(r);
            } else {
                a->partitionKey = -1;
                all[partner]->partitionKey = -1;
                for (uint32_t pos : index[size][base])
                    if (all[pos]->partitionKey == PartitionRecordCount)
                        all[pos]->partitionKey = -1;
                PartitionRecordCount -= 1;
            }
        }
        page->SetProgressBar(Percent(idx + 1, all.size()));
        if (page->StopRequested.load())
            break;
    }
}

void FirstPass(AnalysisPage *page)
{
    // Everything a previous search left goes, so that no later step picks a stale record.
    IndexBufferRefCount = 0;
    FreeFolderCandidates();
    FreeFileCandidates();
    FreePartitionRecords();
    FolderCandidateCount = 0;
    FileCandidateCount = 0;
    PartitionRecordCount = 0;
    page->StopRequested = 0;
    std::vector<FatBootCandidate> boots;
    std::vector<ExFatBootFound> exfat;
    // A FAT search lists the exFAT volumes too; an exFAT search lists them alone.
    SearchRange(page, SelectedFileSystemKind() != FileSystemKind::ExFat, boots, exfat);
    std::vector<FolderCandidate *> all;
    all.reserve(FolderCandidateCount);
    for (FolderCandidate *c = FolderCandidateList.head; c; c = c->next)
        all.push_back(c);
    AssignByBootSectors(page, boots, all);
    InferFileSystems(page, all);
    AddExFatPartitions(exfat);
    page->StopRequested = 0;
    page->SetProgressBar(100);
}

} // namespace

bool ParseFatBootCandidate(const uint8_t *sector, uint64_t t, FatBootCandidate &out)
{
    ByteReader r(sector, 512);
    FileSystemKind kind;
    if (r.u8(0x55) == '3' && r.u8(0x56) == '2')
        kind = FileSystemKind::Fat32;
    else if (r.u8(0x39) == '1' && r.u8(0x3A) == '6')
        kind = FileSystemKind::Fat16;
    else if (r.u8(0x39) == '1' && r.u8(0x3A) == '2')
        kind = FileSystemKind::Fat12;
    else
        return false;
    VolumeGeometry g;
    if (ParseFatBootSector(sector, 512, kind, t, g) != BootSectorStatus::Ok)
        return false;
    uint64_t total = r.u32(0x20);
    if (total == 0 && kind != FileSystemKind::Fat32)
        total = r.u16(0x13);
    if (!r.ok() || g.SectorsPerCluster == 0 || g.SectorsPerCluster > 128 || total == 0)
        return false;
    out = FatBootCandidate();
    out.sector = t;
    out.fat32 = kind == FileSystemKind::Fat32;
    out.fat12 = kind == FileSystemKind::Fat12;
    out.sectorsPerCluster = g.SectorsPerCluster;
    out.reservedSectors = g.ReservedSectors;
    out.fatSectors = g.FatSectors;
    out.rootDirSectors = out.fat32 ? 0 : g.RootDirSectors;
    out.rootDirStart = g.RootDirStart;
    out.cluster0Sector = g.ClusterBaseLba;
    out.fat1Sector = g.Fat1Lba;
    out.fat2Sector = g.Fat2Lba;
    out.endSector = t + total;
    return true;
}

PartitionRecord *FoundPartition(int n)
{
    int k = 1;
    for (PartitionRecord *r = PartitionRecordList.head; r; r = r->next, ++k)
        if (k == n)
            return r;
    return nullptr;
}

void CompleteFoundFatPartition(PartitionRecord &r)
{
    const bool fat32 = FileSystemKindOf(r.FileSystemName()) == FileSystemKind::Fat32;
    // A record made from a boot sector has its FAT1 and its start (sector 0 too).
    const bool fromBootSector = r.fat1Sector != 0;
    if (r.fat1Sector == 0) {
        const uint64_t distance = fat32 ? 30000 : 550;
        uint64_t start = r.cluster0Sector > distance ? r.cluster0Sector - distance : 0;
        if (start == 0)
            start = 63;
        uint64_t fat1 = 0, fat2 = 0;
        const size_t sectorBytes = SourceSectorBytes();
        const uint64_t block = kBlockBytes / sectorBytes;
        PageBuffer buffer(size_t(block) * sectorBytes);
        for (uint64_t s = start; s < r.cluster0Sector && fat2 == 0;) {
            const uint64_t n = std::min(block, r.cluster0Sector - s);
            std::memset(buffer.data(), 0, size_t(n) * sectorBytes);
            ReadSourceSectors(s, uint32_t(n), buffer.data());
            for (uint64_t i = 0; i < n; ++i) {
                const uint8_t *p = buffer.data() + i * sectorBytes;
                // A FAT begins with the media byte (0xF0, 0xF8 to 0xFF) and the marks after it.
                if ((p[0] != 0xF0 && p[0] < 0xF8) || p[1] != 0xFF || p[2] != 0xFF)
                    continue;
                if (fat1 == 0) {
                    fat1 = s + i;
                } else {
                    fat2 = s + i;
                    break;
                }
            }
            s += n;
        }
        if (fat1)
            r.fat1Sector = fat1;
        if (fat2) {
            r.fat2Sector = fat2;
            r.fatSectors = uint32_t(std::min<uint64_t>(fat2 - fat1, UINT32_MAX));
            r.rootDirStart = fat32 ? 2 : fat2 + r.fatSectors;
        }
    }
    if (r.endSector == 0)
        r.endSector = SourceSelection.PartitionLastLba;
    if (r.firstSector == 0 && !fromBootSector)
        r.firstSector = r.cluster0Sector;
}

void SelectFoundPartition(PartitionRecord &r)
{
    if (FileSystemKindOf(r.FileSystemName()) == FileSystemKind::ExFat)
        return SelectExFatPartition(r);
    VolumeGeometry &g = SelectedGeometry;
    if (SelectedFileSystemKind() == FileSystemKind::Ntfs) {
        g.SectorsPerCluster = r.sectorsPerCluster;
        g.ClusterBaseLba = r.firstSector;
        g.SectorsPerMftRecord = r.mftRecordSectors;
        g.SectorsPerIndexRecord = r.indexRecordSectors;
        return;
    }
    g.ClusterBaseLba = r.cluster0Sector;
    SourceSelection.FileSystem = FileSystemKindOf(r.FileSystemName());
    CompleteFoundFatPartition(r);
    const bool fat16 = SelectedFileSystemKind() == FileSystemKind::Fat16 || SelectedFileSystemKind() == FileSystemKind::Fat12;
    g.Fat1Lba = r.fat1Sector;
    g.ReservedSectors = r.reservedSectors;
    g.RootDirSectors = r.rootDirSectors == 0 && fat16 ? 32 : r.rootDirSectors;
    g.RootDirStart = r.rootDirStart == 0 ? 2 : r.rootDirStart;
    g.Fat2Lba = r.fat2Sector;
    g.SectorsPerCluster = r.sectorsPerCluster;
    g.FatSectors = r.fatSectors;
}

int FatPartitionScanThreadProc(AnalysisPage *page)
{
    if (!page)
        return 0;
    if (page->PartitionPassAtStart.load() != 1) {
        FirstPass(page);
        page->PartitionPassDone = 1;
        page->Repaint();
        return 0;
    }
    const int key = PartitionNumberOfItemText(SourceSelection.SelectedPartitionText);
    WizardModes.CurrentPartitionKey = key;
    // A found exFAT volume kept its boot region: its tree is read as the deleted-data scan reads it.
    if (SelectedFileSystemKind() == FileSystemKind::ExFat)
        return RunAnalysisWorker(AnalysisWorkerKind::ExFatDeletedScan, page);
    BuildTreeFromCandidates(page, key);
    return RunAnalysisWorker(AnalysisWorkerKind::FatFormattedScan, page);
}
