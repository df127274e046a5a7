#include "engine/fat/FatDeletedScan.h"
#include "engine/Analysis.h"
#include "engine/AnalysisLog.h"
#include "engine/AnalysisProgress.h"
#include "engine/fat/FatChain.h"
#include "engine/fat/FatDirectoryReader.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <QString>
#include <algorithm>
#include <deque>
#include <unordered_set>
#include <vector>

namespace {

int Finish(AnalysisPage *page)
{
    page->StopRequested = 1;
    page->Repaint();
    return 1;
}

class FatDeletedScan {
public:
    explicit FatDeletedScan(AnalysisPage *page) : page_(page) {}
    void ReadRoot();
    void ReadFolders();

private:
    // A deleted folder's entry, listed when its turn comes: its first cluster is checked then.
    struct DeletedFolder {
        QByteArray ansi;
        QString wide;
        uint32_t parent = 0;
        uint32_t cluster = 0;
        RecordTimes times;
    };
    // A folder to read, or the deleted folder of that index to list first.
    struct Work {
        FolderRecord *folder = nullptr;
        size_t deleted = 0;
    };
    void HandleEntry(const FatFoundEntry &e, uint32_t parent, bool inDeleted);
    void Enqueue(FolderRecord *folder);
    FolderRecord *ListDeleted(const DeletedFolder &d);

    AnalysisPage *page_;
    FatDirectoryReader reader_;
    std::unordered_set<uint32_t> visited_;   // first clusters of the directories queued or read
    std::deque<Work> queue_;
    std::vector<DeletedFolder> deleted_;
    // Ids of deleted folders whose first cluster holds another folder: above every cluster number.
    uint32_t nextEmptyId_ = kLostFolderId + 1;
    std::vector<uint32_t> chain_;
    const size_t maxGuessed_ = std::max<size_t>(FatDeletedDirectoryClusters,
                                                FatMaxDirectoryBytes / std::max<size_t>(1, reader_.ClusterBytes()));
    int32_t counter_ = 0;
};

void FatDeletedScan::Enqueue(FolderRecord *folder)
{
    const uint32_t id = folder->Id();
    if (id < 2 || id >= reader_.ClusterEnd() || id == kLostFolderId)
        return;
    if (visited_.insert(id).second)
        queue_.push_back({folder, 0});
}

FolderRecord *FatDeletedScan::ListDeleted(const DeletedFolder &d)
{
    // Its cluster now holds another folder: its own entries are gone, and the other's are not its.
    if (reader_.HoldsOtherFolder(d.cluster, d.parent, d.times)) {
        AddFolderRecord(d.ansi, d.wide, 'y', d.parent, nextEmptyId_++, 0, d.times, 0);
        return nullptr;
    }
    return AddFolderRecord(d.ansi, d.wide, 'y', d.parent, d.cluster, 0, d.times, 0);
}

void FatDeletedScan::HandleEntry(const FatFoundEntry &e, uint32_t parent, bool inDeleted)
{
    const char deleted = (e.deleted || inDeleted) ? 'y' : 'n';
    if (e.directory && deleted == 'y') {
        deleted_.push_back({e.ansi.toByteArray(), e.wide.toString(), parent, e.cluster, e.times});
        queue_.push_back({nullptr, deleted_.size() - 1});
    } else if (e.directory) {
        if (FolderRecord *folder = AddFolderRecord(NulFreeName{e.ansi, e.wide}, deleted, parent, e.cluster, 0, e.times, 0))
            Enqueue(folder);
    } else {
        AddFileRecord(NulFreeName{e.ansi, e.wide}, deleted, e.size, parent, e.cluster, 0, e.times);
        AddFoundFileBytes(e.size);
    }
    ReportFoundRecord(page_, e.wide, &counter_);
}

void FatDeletedScan::ReadRoot()
{
    if (reader_.Fat32())
        visited_.insert(uint32_t(WorkingGeometry.RootDirStart));
    reader_.ReadRoot([&](const FatFoundEntry &e) { HandleEntry(e, 0, false); });
}

void FatDeletedScan::ReadFolders()
{
    while (!queue_.empty()) {
        const Work work = queue_.front();
        queue_.pop_front();
        FolderRecord *folder = work.folder;
        if (!folder) {
            const DeletedFolder &d = deleted_[work.deleted];
            folder = ListDeleted(d);
            const uint32_t id = d.cluster;
            if (!folder || id < 2 || id >= reader_.ClusterEnd() || !visited_.insert(id).second)
                continue;
        }
        const uint32_t id = folder->Id();
        const bool deleted = folder->deleted == 'y';
        chain_.clear();
        FollowFatChain(chain_, id, deleted ? FatDeletedDirectoryLimit : 0);
        // Freed with its chain: the folder's clusters most likely follow its first one, as many
        // as a directory may have; the reader stops where they no longer hold its entries.
        const FatDirKind kind = deleted && reader_.GuessFollowingClusters(chain_, maxGuessed_)
                                    ? FatDirKind::Guessed
                                    : FatDirKind::Folder;
        reader_.ReadDirectory(chain_, kind, [&](const FatFoundEntry &e) { HandleEntry(e, id, deleted); });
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
