// The formatted scan of FAT16 and FAT32 (FatFormattedScanThreadProc, ScanWorkers.h).
//
// Outside partition mode the whole data area is searched for directory clusters (a cluster that
// begins with a "." entry naming that very cluster and a ".." entry), read in large blocks; each
// becomes a folder "Dir" + n under the folder its ".." names, or under "Lost". Then the root and
// every found folder are read: their directory entries give the found folders their names and
// add the files. In partition mode the folders come from the candidates of the partition search.
// A folder is read along its FAT chain; on a re-made FAT, whose chains are gone, from its first
// cluster over the free clusters that follow it, up to another folder's first cluster or a
// cluster that holds no directory entries.
#include "engine/Analysis.h"
#include "engine/AnalysisLog.h"
#include "engine/AnalysisProgress.h"
#include "engine/Geometry.h"
#include "engine/OrphanFolders.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "engine/carve/CarveScan.h"
#include "engine/fat/FatChain.h"
#include "engine/fat/FatDirectoryReader.h"
#include "engine/fat/FatEntries.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <QString>
#include <algorithm>
#include <vector>

namespace {

using namespace AnalysisControl;

// Bytes per read of the signature search (small enough to stay in the processor's cache while
// examined).
constexpr size_t kBlockBytes = size_t(1) << 20;
// A folder holds at most 65,536 entries of 32 bytes: the most a folder without its chain is
// read over.
constexpr size_t kMaxDirectoryBytes = size_t(65536) * FatDirEntryBytes;

uint32_t EntryCluster(const uint8_t *e)
{
    return DecodeFatShortEntry(e).FirstCluster();
}

class FatFormattedScan {
public:
    explicit FatFormattedScan(AnalysisPage *page);
    bool Usable() const { return reader_.Usable(); }
    void SearchSignatures();
    void HangLostFolders();
    void ReadRoot();
    void ReadFolders();

private:
    // A directory names a found folder of this parent; a file is added.
    void Handle(const FatFoundEntry &e, uint32_t parent, bool inDeleted);

    AnalysisPage *page_;
    FatDirectoryReader reader_;
    int16_t key_ = 0;
    std::vector<uint32_t> chain_;
    int32_t counter_ = 0;
};

FatFormattedScan::FatFormattedScan(AnalysisPage *page) : page_(page), reader_(kBlockBytes)
{
    key_ = WizardModes.PartitionMode ? int16_t(WizardModes.CurrentPartitionKey) : 0;
}

// Step 1: every cluster of the range whose first sector holds "." naming that cluster and "..".
void FatFormattedScan::SearchSignatures()
{
    page_->SetControlText(StepText, QStringLiteral("Step 1/5 :- Searching Folders signatures. Please Wait..."));
    const uint64_t end = SourceSelection.PartitionLastLba;
    const uint32_t spc = reader_.SectorsPerCluster();
    const size_t clusterBytes = reader_.ClusterBytes();
    const uint64_t first = WorkingGeometry.ClusterBaseLba + 2 * uint64_t(spc);
    const uint32_t blockClusters = uint32_t(std::max<size_t>(1, reader_.BufferBytes() / clusterBytes));
    QString lastName;
    uint64_t cluster = 2;
    for (uint64_t sector = first; sector < end && cluster < kLostFolderId;) {
        const uint64_t clusters = std::min<uint64_t>(blockClusters, (end - sector + spc - 1) / spc);
        const uint32_t sectors = uint32_t(std::min<uint64_t>(clusters * spc, end - sector));
        const uint8_t *data = reader_.Read(sector, sectors);
        for (uint64_t k = 0; k < clusters && cluster + k < kLostFolderId; ++k) {
            const uint8_t *p = data + k * clusterBytes;
            if (p[0] == '.' && FatBeginsWithDotPair(p, clusterBytes) && EntryCluster(p) == cluster + k) {
                lastName = QStringLiteral("Dir%1").arg(FolderRecordCount());
                const QByteArray ansi = lastName.toLatin1();
                AddFolderRecord(ansi, QStringView(), 'n', EntryCluster(p + 32), uint32_t(cluster + k), 0,
                                DecodeFatShortEntry(p).Times(), 0);
            }
        }
        ReportAnalysisProgress(page_, sector + (clusters - 1) * spc, int32_t(FolderRecordCount()),
                               int32_t(FileRecordCount()), lastName, &counter_, 'e', uint32_t(clusters));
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

void FatFormattedScan::Handle(const FatFoundEntry &e, uint32_t parent, bool inDeleted)
{
    const char deleted = (inDeleted || e.deleted) ? 'y' : 'n';
    if (e.directory) {
        FolderRecord *f = FindFolder(e.cluster, key_);
        if (f && f->ParentId() == parent) {
            f->name.Set(e.ansi, e.wide);
            f->deleted = deleted;
        }
    } else {
        AddFileRecord(e.ansi, e.wide, deleted, e.size, parent, e.cluster, 0, e.times);
        AddFoundFileBytes(e.size);
    }
    ReportFoundRecord(page_, e.wide, &counter_);
}

// Step 3.
void FatFormattedScan::ReadRoot()
{
    page_->SetControlText(SizeLabel, PaddedCaption(QStringLiteral("Total Size"), 29));
    page_->SetControlText(StepText, QStringLiteral("Step 3/5 :- Inserting Root Data. Please Wait...  "));
    reader_.ReadRoot([&](const FatFoundEntry &e) { Handle(e, 0, false); });
}

// Step 4. A folder whose chain is gone (a re-made FAT marks its first cluster free) is read on
// over the free clusters that follow its first one: folders are mostly written in one piece.
void FatFormattedScan::ReadFolders()
{
    page_->SetControlText(StepText, QStringLiteral("Step 4/5 :- Inserting Sub Directories Data. Please Wait...  "));
    const uint32_t total = std::max<uint32_t>(1, FolderRecordCount());
    const uint32_t clusterEnd = reader_.ClusterEnd();
    const size_t maxClusters = std::max<size_t>(1, kMaxDirectoryBytes / reader_.ClusterBytes());
    uint32_t k = 0;
    for (FolderRecord *f = FolderRecordList.Head(); f; f = f->Next()) {
        if (WizardModes.PartitionMode && f->PartitionKey() != key_)
            continue;
        const uint32_t id = f->Id();
        if (id != kLostFolderId && id >= 2 && (clusterEnd == 0 || id < clusterEnd)) {
            const bool deleted = f->deleted == 'y';
            chain_.clear();
            FollowFatChain(chain_, id, deleted ? FatDeletedDirectoryLimit : 0);
            if (chain_.empty())
                chain_.push_back(id);
            const FatDirKind kind =
                reader_.GuessFollowingClusters(chain_, maxClusters) ? FatDirKind::Guessed : FatDirKind::Folder;
            reader_.ReadDirectory(chain_, kind, [&](const FatFoundEntry &e) { Handle(e, id, deleted); });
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
    if (!WizardModes.PartitionMode)
        CarveUnclaimedFatClusters(page);
    page->SetProgressBar(100);
    page->ScanDone = 1;
    page->Repaint();
    return 0;
}
