#include "engine/fat/FatDeletedScan.h"
#include "diskio/SectorReader.h"
#include "engine/Analysis.h"
#include "engine/AnalysisLog.h"
#include "engine/AnalysisProgress.h"
#include "engine/fat/FatChain.h"
#include "engine/fat/FatDirectorySource.h"
#include "engine/fat/FatEntries.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <QString>
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace {

// Directory bytes read per call: runs of consecutive clusters up to this size (at least one
// cluster), and the FAT16 root in pieces of this size.
constexpr size_t kRunBytes = size_t(1) << 20;
// Largest cluster accepted: 255 sectors of 4,096 bytes fit.
constexpr uint32_t kMaxSectorsPerCluster = 256;

void AddFoundBytes(uint64_t size)
{
    const uint64_t now = FoundFileBytes.load(std::memory_order_relaxed);
    FoundFileBytes.store(size > UINT64_MAX - now ? UINT64_MAX : now + size, std::memory_order_relaxed);
}

int Finish(AnalysisPage *page)
{
    page->StopRequested = 1;
    page->Repaint();
    return 1;
}

// How an end-of-directory entry (first byte 0) acts.
enum class DirKind {
    Root,     // ends the entries of its 512-byte sector only
    Folder,   // ends the folder; the first cluster must begin with "." and ".."
    Guessed,  // a freed folder read from consecutive clusters: as Folder, and a later cluster
              // that begins with "." and ".." is another folder's and ends it
};

class FatDeletedScan {
public:
    explicit FatDeletedScan(AnalysisPage *page);
    void ReadRoot();
    void ReadFolders();

private:
    void ReadFat16Root();
    void ReadDirectory(std::vector<uint32_t> &chain, uint32_t parent, bool inDeleted, DirKind kind);
    bool ParseRun(const uint8_t *data, size_t bytes, uint64_t firstLba, const FatDirectoryLayout &layout,
                  uint32_t parent, bool inDeleted, bool root);
    void HandleEntry(const uint8_t *data, size_t bytes, size_t pos, uint64_t firstLba,
                     const FatDirectoryLayout &layout, uint32_t parent, bool inDeleted);
    void Enqueue(FolderRecord *folder);
    bool ClusterFree(uint32_t cluster);
    uint8_t *Read(uint64_t lba, uint32_t sectors);

    AnalysisPage *page_;
    bool usable_ = false;
    bool fat32_ = false;
    uint32_t sectorBytes_ = 512;
    uint32_t spc_ = 0;
    uint64_t clusterBase_ = 0;
    size_t clusterBytes_ = 0;
    uint32_t clusterEnd_ = 0;   // one past the highest cluster of the volume; 0: none are read
    uint32_t runClusters_ = 1;
    std::vector<uint8_t> buffer_;
    std::unique_ptr<FatTableReader> fat_;
    std::unordered_set<uint32_t> visited_;   // first clusters of the directories queued or read
    std::deque<FolderRecord *> queue_;
    std::vector<uint32_t> chain_;
    int32_t counter_ = 0;
    char16_t longName_[FatLongNameBufferUnits] = {};
};

FatDeletedScan::FatDeletedScan(AnalysisPage *page) : page_(page)
{
    const int sectorSize = SourceSelection.SectorSize;
    if (!IsSupportedSectorSize(sectorSize))
        return;
    usable_ = true;
    sectorBytes_ = uint32_t(sectorSize);
    const FileSystemKind kind = WorkingFileSystemKind();
    fat32_ = kind == FileSystemKind::Fat32;
    const VolumeGeometry &g = WorkingGeometry;
    const bool fat16 = kind == FileSystemKind::Fat16;
    if ((fat16 || fat32_) && g.SectorsPerCluster > 0 && g.SectorsPerCluster <= kMaxSectorsPerCluster) {
        spc_ = g.SectorsPerCluster;
        clusterBase_ = g.ClusterBaseLba;
        clusterBytes_ = size_t(spc_) * sectorBytes_;
        clusterEnd_ = FatClusterEnd();
        runClusters_ = uint32_t(std::max<size_t>(1, kRunBytes / clusterBytes_));
        fat_ = std::make_unique<FatTableReader>(fat32_ ? 4 : 2, g.Fat1Lba, g.FatSectors);
    }
    try {
        buffer_.resize(std::max(kRunBytes, size_t(runClusters_) * clusterBytes_));
    } catch (const std::bad_alloc &) {
        ReportAllocationFailure(QStringLiteral("Out Of Memory"));
    }
}

// Reads whole sectors into the buffer, which is zeroed first so that a failed read leaves no
// bytes of an earlier directory behind.
uint8_t *FatDeletedScan::Read(uint64_t lba, uint32_t sectors)
{
    std::memset(buffer_.data(), 0, size_t(sectors) * sectorBytes_);
    ReadSourceSectors(lba, sectors, buffer_.data());
    return buffer_.data();
}

bool FatDeletedScan::ClusterFree(uint32_t cluster)
{
    uint32_t value = 0;
    return fat_ && fat_->Entry(cluster, value) && value == 0;
}

void FatDeletedScan::Enqueue(FolderRecord *folder)
{
    const uint32_t id = folder->Id();
    if (id < 2 || id >= clusterEnd_ || id == kLostFolderId)
        return;
    if (visited_.insert(id).second)
        queue_.push_back(folder);
}

void FatDeletedScan::HandleEntry(const uint8_t *data, size_t bytes, size_t pos, uint64_t firstLba,
                                 const FatDirectoryLayout &layout, uint32_t parent, bool inDeleted)
{
    const uint8_t *e = data + pos;
    if ((e[0] == '.' && e[3] == ' ') || e[0x0B] == FatAttrLongName)
        return;
    const FatShortEntry entry = DecodeFatShortEntry(e);
    // FAT16 keeps no high word of the cluster number (the field is reserved there).
    const uint32_t cluster = fat32_ ? entry.FirstCluster() : entry.clusterLow;
    FatShortName shortName;
    BuildFatShortName(e, shortName);
    if (cluster == 0 || !IsValidRecoveredName(std::string_view(shortName.ansi, shortName.length)))
        return;
    QByteArrayView ansi(shortName.ansi, shortName.length);
    QStringView wide(shortName.wide, shortName.length);
    if (!ReadFatLongNameInRun(data, bytes, pos, firstLba, layout, longName_)) {
        ansi = QByteArrayView();
        wide = QStringView(longName_, std::char_traits<char16_t>::length(longName_));
    }
    if (!IsValidRecoveredName(std::u16string_view(wide.utf16(), size_t(wide.size()))))
        return;
    const char deleted = (shortName.deleted || inDeleted) ? 'y' : 'n';
    const RecordTimes times = entry.Times();
    if (entry.IsDirectory()) {
        if (FolderRecord *folder = AddFolderRecord(ansi, wide, deleted, parent, cluster, 0, times, 0))
            Enqueue(folder);
    } else {
        AddFileRecord(ansi, wide, deleted, entry.size, parent, cluster, 0, times);
        AddFoundBytes(entry.size);
    }
    ReportAnalysisProgress(page_, FoundFileBytes.load(std::memory_order_relaxed), int32_t(FolderRecordCount()),
                           int32_t(FileRecordCount()), wide, &counter_, 'n');
}

// False at the end of a folder.
bool FatDeletedScan::ParseRun(const uint8_t *data, size_t bytes, uint64_t firstLba, const FatDirectoryLayout &layout,
                              uint32_t parent, bool inDeleted, bool root)
{
    for (size_t pos = 0; pos + FatDirEntryBytes <= bytes; pos += FatDirEntryBytes) {
        if (data[pos] == FatEndOfDirectory) {
            if (!root)
                return false;
            // The next sector is read as usual.
            pos = (pos / FatDirSectorBytes + 1) * FatDirSectorBytes - FatDirEntryBytes;
            continue;
        }
        HandleEntry(data, bytes, pos, firstLba, layout, parent, inDeleted);
    }
    return true;
}

// Reads the clusters of chain (all below clusterEnd_) in runs of consecutive clusters.
void FatDeletedScan::ReadDirectory(std::vector<uint32_t> &chain, uint32_t parent, bool inDeleted, DirKind kind)
{
    const FatDirectoryLayout layout = FatDirectoryLayout::Clusters(chain, WorkingGeometry);
    for (size_t i = 0; i < chain.size();) {
        size_t j = i + 1;
        while (j < chain.size() && j - i < runClusters_ && chain[j] == chain[j - 1] + 1)
            ++j;
        const uint64_t lba = clusterBase_ + uint64_t(chain[i]) * spc_;
        const uint8_t *data = Read(lba, uint32_t((j - i) * spc_));
        size_t clusters = j - i;
        bool last = false;
        if (i == 0 && kind != DirKind::Root && !FatBeginsWithDotPair(data, clusterBytes_))
            return;  // no longer a directory: overwritten
        if (kind == DirKind::Guessed) {
            for (size_t k = std::max<size_t>(i, 1); k < j; ++k)
                if (FatBeginsWithDotPair(data + (k - i) * clusterBytes_, clusterBytes_)) {
                    clusters = k - i;
                    last = true;
                    break;
                }
        }
        if (!ParseRun(data, clusters * clusterBytes_, lba, layout, parent, inDeleted, kind == DirKind::Root) || last)
            return;
        i = j;
    }
}

void FatDeletedScan::ReadFat16Root()
{
    const VolumeGeometry &g = WorkingGeometry;
    if (g.RootDirStart == 0)
        return;
    // The root's size is counted in 512-byte sectors of 16 entries.
    uint64_t sectors = (uint64_t(g.RootDirSectors) * FatDirSectorBytes + sectorBytes_ - 1) / sectorBytes_;
    const uint64_t end = SourceSelection.PartitionLastLba;
    if (end > 0)
        sectors = g.RootDirStart < end ? std::min(sectors, end - g.RootDirStart) : 0;
    const FatDirectoryLayout layout = FatDirectoryLayout::Consecutive(g.RootDirStart);
    const uint64_t piece = kRunBytes / sectorBytes_;
    for (uint64_t s = 0; s < sectors; s += piece) {
        const uint32_t count = uint32_t(std::min(piece, sectors - s));
        const uint8_t *data = Read(g.RootDirStart + s, count);
        ParseRun(data, size_t(count) * sectorBytes_, g.RootDirStart + s, layout, 0, false, true);
    }
}

void FatDeletedScan::ReadRoot()
{
    if (!usable_)
        return;
    if (!fat32_) {
        ReadFat16Root();
        return;
    }
    const uint64_t root = WorkingGeometry.RootDirStart;
    if (root < 2 || root >= clusterEnd_)
        return;
    visited_.insert(uint32_t(root));
    std::vector<uint32_t> chain;
    FollowFatChain(chain, uint32_t(root), 0);
    ReadDirectory(chain, 0, false, DirKind::Root);
}

void FatDeletedScan::ReadFolders()
{
    while (!queue_.empty()) {
        FolderRecord *folder = queue_.front();
        queue_.pop_front();
        const uint32_t id = folder->Id();
        const bool deleted = folder->deleted == 'y';
        chain_.clear();
        FollowFatChain(chain_, id, deleted ? FatDeletedDirectoryLimit : 0);
        DirKind kind = DirKind::Folder;
        if (deleted && chain_.size() == 1 && ClusterFree(id)) {
            // Freed with its chain: the folder's clusters most likely follow its first one.
            for (uint32_t c = id + 1; chain_.size() < FatDeletedDirectoryClusters && c < clusterEnd_ && ClusterFree(c);
                 ++c)
                chain_.push_back(c);
            kind = DirKind::Guessed;
        }
        ReadDirectory(chain_, id, deleted, kind);
    }
}

} // namespace

int FatDeletedScanHandOver(AnalysisPage *page)
{
    ShowInformation(QStringLiteral("Switching to Formatted data recovery for Lost files & folders. This will take "
                                   "long time."));
    page->RequestTimers(AnalysisTimerCommand::HandOver);
    page->SetControlText(AnalysisControl::SizeLabel, PaddedCaption(QStringLiteral("Current Sector"), 29));
    // FormattedMode stays 0: the page goes on treating Stop as in deleted-data mode.
    RunAnalysisWorker(AnalysisWorkerKind::FatFormattedScan, page);
    return 1;
}

int FatDeletedScanThreadProc(AnalysisPage *page)
{
    if (!page)
        return 0;
    if (WizardModes.LoadLogMode) {
        ReadAnalysisLogLists(page);
        Finish(page);
        return 0;
    }
    page->RequestTimers(AnalysisTimerCommand::StartCycle);
    FreeFolderRecords();
    FreeFileRecords();
    IndexBufferRefCount = 0;
    {
        FatDeletedScan scan(page);
        scan.ReadRoot();
        scan.ReadFolders();
    }
    if (FolderRecordCount() == 0 && FileRecordCount() == 0)
        return FatDeletedScanHandOver(page);
    return Finish(page);
}
