// The formatted scan of FAT16 and FAT32 (FatFormattedScanThreadProc, ScanWorkers.h).
//
// Outside partition mode the whole data area is searched for directory clusters (a cluster that
// begins with a "." entry naming that very cluster and a ".." entry), read in large blocks; each
// becomes a folder "Dir" + n under the folder its ".." names, or under "Lost". Then the root and
// every found folder are read: their directory entries give the found folders their names and
// add the files. In partition mode the folders come from the candidates of the partition search.
// A folder is read along its FAT chain; on a re-made FAT that is its first cluster.
#include "diskio/SectorReader.h"
#include "engine/Analysis.h"
#include "engine/AnalysisLog.h"
#include "engine/AnalysisProgress.h"
#include "engine/Geometry.h"
#include "engine/OrphanFolders.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "engine/fat/FatChain.h"
#include "engine/fat/FatDirectorySource.h"
#include "engine/fat/FatEntries.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <QString>
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

namespace {

using namespace AnalysisControl;

// Bytes per read of the signature search and of directory runs.
constexpr size_t kBlockBytes = size_t(4) << 20;
constexpr size_t kRunBytes = size_t(1) << 20;
constexpr uint32_t kMaxSectorsPerCluster = 256;

void AddFoundBytes(uint64_t size)
{
    const uint64_t now = FoundFileBytes.load(std::memory_order_relaxed);
    FoundFileBytes.store(size > UINT64_MAX - now ? UINT64_MAX : now + size, std::memory_order_relaxed);
}

uint32_t EntryCluster(const uint8_t *e)
{
    return DecodeFatShortEntry(e).FirstCluster();
}

// What one kept directory entry gives.
struct FoundEntry {
    QByteArrayView ansi;
    QStringView wide;
    char deleted = 'n';
    bool directory = false;
    uint32_t cluster = 0;
    uint32_t size = 0;
    RecordTimes times;
};

class FatFormattedScan {
public:
    explicit FatFormattedScan(AnalysisPage *page);
    bool Usable() const { return usable_; }
    void SearchSignatures();
    void HangLostFolders();
    void ReadRoot();
    void ReadFolders();

private:
    uint8_t *Read(uint64_t lba, uint32_t sectors);
    bool Decode(const uint8_t *data, size_t bytes, size_t pos, uint64_t firstLba, const FatDirectoryLayout &layout,
                bool fullCluster, FoundEntry &out);
    void Handle(const FoundEntry &e, uint32_t parent, bool inDeleted);
    bool ParseRun(const uint8_t *data, size_t bytes, uint64_t firstLba, const FatDirectoryLayout &layout,
                  uint32_t parent, bool inDeleted, bool root);
    // root: an end-of-directory entry ends only its sector; otherwise it ends the folder, whose
    // first cluster must begin with "." and "..".
    void ReadDirectory(const std::vector<uint32_t> &chain, uint32_t parent, bool inDeleted, bool root);
    void Report(QStringView name);

    AnalysisPage *page_;
    bool usable_ = false;
    bool fat32_ = false;
    int16_t key_ = 0;
    uint32_t sectorBytes_ = 512;
    uint32_t spc_ = 0;
    uint64_t clusterBase_ = 0;
    size_t clusterBytes_ = 0;
    uint32_t clusterEnd_ = 0;
    uint32_t runClusters_ = 1;
    std::vector<uint8_t> buffer_;
    std::vector<uint32_t> chain_;
    int32_t counter_ = 0;
    FatShortName shortName_;
    char16_t longName_[FatLongNameBufferUnits] = {};
};

FatFormattedScan::FatFormattedScan(AnalysisPage *page) : page_(page)
{
    const int sectorSize = SourceSelection.SectorSize;
    const VolumeGeometry &g = WorkingGeometry;
    fat32_ = WorkingFileSystemKind() == FileSystemKind::Fat32;
    const bool fat16 = WorkingFileSystemKind() == FileSystemKind::Fat16;
    if (!IsSupportedSectorSize(sectorSize) || !(fat16 || fat32_) || g.SectorsPerCluster == 0 ||
        g.SectorsPerCluster > kMaxSectorsPerCluster)
        return;
    usable_ = true;
    key_ = WizardModes.PartitionMode ? int16_t(WizardModes.CurrentPartitionKey) : 0;
    sectorBytes_ = uint32_t(sectorSize);
    spc_ = g.SectorsPerCluster;
    clusterBase_ = g.ClusterBaseLba;
    clusterBytes_ = size_t(spc_) * sectorBytes_;
    clusterEnd_ = FatClusterEnd();
    runClusters_ = uint32_t(std::max<size_t>(1, kRunBytes / clusterBytes_));
    try {
        buffer_.resize(std::max({kBlockBytes, size_t(runClusters_) * clusterBytes_, clusterBytes_}));
    } catch (const std::bad_alloc &) {
        ReportAllocationFailure(QStringLiteral("Out Of Memory"));
    }
}

uint8_t *FatFormattedScan::Read(uint64_t lba, uint32_t sectors)
{
    std::memset(buffer_.data(), 0, size_t(sectors) * sectorBytes_);
    ReadSourceSectors(lba, sectors, buffer_.data());
    return buffer_.data();
}

void FatFormattedScan::Report(QStringView name)
{
    ReportAnalysisProgress(page_, FoundFileBytes.load(std::memory_order_relaxed), int32_t(FolderRecordCount()),
                           int32_t(FileRecordCount()), name, &counter_, 'n');
}

// Step 1: every cluster of the range whose first sector holds "." naming that cluster and "..".
void FatFormattedScan::SearchSignatures()
{
    page_->SetControlText(StepText, QStringLiteral("Step 1/5 :- Searching Folders signatures. Please Wait..."));
    const uint64_t end = SourceSelection.PartitionLastLba;
    const uint64_t first = clusterBase_ + 2 * uint64_t(spc_);
    const uint32_t blockClusters = uint32_t(std::max<size_t>(1, buffer_.size() / clusterBytes_));
    QString lastName;
    uint64_t cluster = 2;
    for (uint64_t sector = first; sector < end && cluster < kLostFolderId;) {
        const uint64_t clusters = std::min<uint64_t>(blockClusters, (end - sector + spc_ - 1) / spc_);
        const uint32_t sectors = uint32_t(std::min<uint64_t>(clusters * spc_, end - sector));
        const uint8_t *data = Read(sector, sectors);
        for (uint64_t k = 0; k < clusters && cluster + k < kLostFolderId; ++k) {
            const uint8_t *p = data + k * clusterBytes_;
            if (FatBeginsWithDotPair(p, clusterBytes_) && EntryCluster(p) == cluster + k) {
                lastName = QStringLiteral("Dir%1").arg(FolderRecordCount());
                const QByteArray ansi = lastName.toLatin1();
                AddFolderRecord(ansi, QStringView(), 'n', EntryCluster(p + 32), uint32_t(cluster + k), 0,
                                DecodeFatShortEntry(p).Times(), 0);
            }
            ReportAnalysisProgress(page_, sector + k * spc_, int32_t(FolderRecordCount()),
                                   int32_t(FileRecordCount()), lastName, &counter_, 'e');
        }
        sector += uint64_t(sectors);
        cluster += clusters;
        page_->SetProgressBar(int(std::min<uint64_t>(100, sector * 100 / end)));
        if (page_->StopRequested.load())
            break;
    }
}

// Step 2.
void FatFormattedScan::HangLostFolders()
{
    page_->StopRequested = 0;
    page_->SetControlText(StepText, QStringLiteral("Step 2/5 :- Searching Lost Folders. Please Wait...  "));
    const uint32_t total = std::max<uint32_t>(1, FolderRecordCount());
    HangOrphanFolders(0, 0, [&](uint32_t examined) {
        page_->SetProgressBar(int(std::min<uint64_t>(100, uint64_t(examined) * 100 / total)));
        return false;
    });
}

// The entry at pos: false for dot entries, long-name entries and entries whose names fail the
// check or that name no cluster.
bool FatFormattedScan::Decode(const uint8_t *data, size_t bytes, size_t pos, uint64_t firstLba,
                              const FatDirectoryLayout &layout, bool fullCluster, FoundEntry &out)
{
    const uint8_t *e = data + pos;
    if ((e[0] == '.' && e[3] == ' ') || e[0x0B] == FatAttrLongName)
        return false;
    const FatShortEntry entry = DecodeFatShortEntry(e);
    const uint32_t cluster = fullCluster ? entry.FirstCluster() : entry.clusterLow;
    FatShortName &shortName = shortName_;
    shortName = FatShortName();
    BuildFatShortName(e, shortName);
    if (cluster == 0 || !IsValidRecoveredName(std::string_view(shortName.ansi, shortName.length)))
        return false;
    out.ansi = QByteArrayView(shortName.ansi, shortName.length);
    out.wide = QStringView(shortName.wide, shortName.length);
    if (!ReadFatLongNameInRun(data, bytes, pos, firstLba, layout, longName_)) {
        out.ansi = QByteArrayView();
        out.wide = QStringView(longName_, std::char_traits<char16_t>::length(longName_));
    }
    if (!IsValidRecoveredName(std::u16string_view(out.wide.utf16(), size_t(out.wide.size()))))
        return false;
    out.deleted = shortName.deleted ? 'y' : 'n';
    out.directory = entry.IsDirectory();
    out.cluster = cluster;
    out.size = entry.size;
    out.times = entry.Times();
    return true;
}

// A directory names a found folder of this parent; a file is added.
void FatFormattedScan::Handle(const FoundEntry &e, uint32_t parent, bool inDeleted)
{
    const char deleted = inDeleted ? 'y' : e.deleted;
    if (e.directory) {
        FolderRecord *f = FindFolder(e.cluster, key_);
        if (f && f->ParentId() == parent) {
            f->name.Set(e.ansi, e.wide);
            f->deleted = deleted;
        }
    } else {
        AddFileRecord(e.ansi, e.wide, deleted, e.size, parent, e.cluster, 0, e.times);
        AddFoundBytes(e.size);
    }
    Report(e.wide);
}

bool FatFormattedScan::ParseRun(const uint8_t *data, size_t bytes, uint64_t firstLba, const FatDirectoryLayout &layout,
                                uint32_t parent, bool inDeleted, bool root)
{
    // FAT16 root entries keep only the low word of the cluster number.
    const bool fullCluster = !root || fat32_;
    for (size_t pos = 0; pos + FatDirEntryBytes <= bytes; pos += FatDirEntryBytes) {
        if (data[pos] == FatEndOfDirectory) {
            if (!root)
                return false;
            pos = (pos / FatDirSectorBytes + 1) * FatDirSectorBytes - FatDirEntryBytes;
            continue;
        }
        FoundEntry e;
        if (Decode(data, bytes, pos, firstLba, layout, fullCluster, e))
            Handle(e, parent, inDeleted);
    }
    return true;
}

void FatFormattedScan::ReadDirectory(const std::vector<uint32_t> &chain, uint32_t parent, bool inDeleted, bool root)
{
    const FatDirectoryLayout layout = FatDirectoryLayout::Clusters(chain, WorkingGeometry);
    const uint64_t end = SourceSelection.PartitionLastLba;
    for (size_t i = 0; i < chain.size();) {
        size_t j = i + 1;
        while (j < chain.size() && j - i < runClusters_ && chain[j] == chain[j - 1] + 1)
            ++j;
        const uint64_t lba = clusterBase_ + uint64_t(chain[i]) * spc_;
        if (end && lba >= end)
            return;
        uint64_t sectors = uint64_t(j - i) * spc_;
        if (end)
            sectors = std::min(sectors, end - lba);
        const uint8_t *data = Read(lba, uint32_t(sectors));
        if (i == 0 && !root && !FatBeginsWithDotPair(data, size_t(sectors) * sectorBytes_))
            return;
        if (!ParseRun(data, size_t(sectors) * sectorBytes_, lba, layout, parent, inDeleted, root))
            return;
        i = j;
    }
}

// Step 3.
void FatFormattedScan::ReadRoot()
{
    page_->SetControlText(SizeLabel, PaddedCaption(QStringLiteral("Total Size"), 29));
    page_->SetControlText(StepText, QStringLiteral("Step 3/5 :- Inserting Root Data. Please Wait...  "));
    const VolumeGeometry &g = WorkingGeometry;
    if (!fat32_) {
        if (g.RootDirStart == 0)
            return;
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
        return;
    }
    const uint64_t root = g.RootDirStart;
    if (root < 2 || (clusterEnd_ && root >= clusterEnd_))
        return;
    std::vector<uint32_t> chain;
    FollowFatChain(chain, uint32_t(root), 0);
    ReadDirectory(chain, 0, false, true);
}

// Step 4.
void FatFormattedScan::ReadFolders()
{
    page_->SetControlText(StepText, QStringLiteral("Step 4/5 :- Inserting Sub Directories Data. Please Wait...  "));
    const uint32_t total = std::max<uint32_t>(1, FolderRecordCount());
    uint32_t k = 0;
    for (FolderRecord *f = FolderRecordList.Head(); f; f = f->Next()) {
        if (WizardModes.PartitionMode && f->PartitionKey() != key_)
            continue;
        const uint32_t id = f->Id();
        if (id != kLostFolderId && id >= 2 && (clusterEnd_ == 0 || id < clusterEnd_)) {
            const bool deleted = f->deleted == 'y';
            chain_.clear();
            FollowFatChain(chain_, id, deleted ? FatDeletedDirectoryLimit : 0);
            if (chain_.empty())
                chain_.push_back(id);
            ReadDirectory(chain_, id, deleted, false);
        }
        page_->SetProgressBar(int(std::min<uint64_t>(100, uint64_t(k) * 100 / total)));
        ++k;
        if (page_->StopRequested.load())
            break;
    }
}

} // namespace

int FatFormattedScanThreadProc(AnalysisPage *page)
{
    if (!page)
        return 0;
    if (WizardModes.LoadLogMode) {
        ReadAnalysisLogLists(page);
        page->ScanDone = 1;
        page->Repaint();
        return 0;
    }
    if (!WizardModes.PartitionMode) {
        FreeFolderRecords();
        FreeFileRecords();
        AddFolderRecord("Lost", QStringView(), 'n', 0, kLostFolderId, 0, RecordTimes{}, 0);
        if (WorkingGeometry.SectorsPerCluster == 0) {
            ShowInformation(QStringLiteral("Recovery is not possible using this option. Choose other mode for data "
                                           "recovery."));
            page->ScanImpossible = 1;
            page->Repaint();
            return 1;
        }
    }
    {
        FatFormattedScan scan(page);
        if (scan.Usable()) {
            if (!WizardModes.PartitionMode) {
                scan.SearchSignatures();
                scan.HangLostFolders();
            }
            scan.ReadRoot();
            scan.ReadFolders();
        }
    }
    page->SetProgressBar(100);
    page->ScanDone = 1;
    page->Repaint();
    return 0;
}
