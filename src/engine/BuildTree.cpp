#include "engine/BuildTree.h"
#include "engine/Analysis.h"
#include "engine/AnalysisProgress.h"
#include "engine/Geometry.h"
#include "engine/OrphanFolders.h"
#include "engine/Records.h"
#include "engine/fat/FatPartitionScan.h"
#include "platform/SharedState.h"

#include <QString>
#include <algorithm>

namespace {

using namespace AnalysisControl;

constexpr uint32_t kNtfsRoot = 5;
// The status line is rewritten every so many candidates.
constexpr uint32_t kStatusEvery = 256;

int Percent(uint64_t done, uint64_t total)
{
    return total ? int(std::min<uint64_t>(100, done * 100 / total)) : 100;
}

// The "Lost" file of the root that the tree gets from its first building.
bool HasNtfsLostFile()
{
    for (FileRecord *r = FirstFileOfParent(kNtfsRoot); r && r->ParentId() == kNtfsRoot; r = r->Next())
        if (IsNtfsLostPlaceholder(*r))
            return true;
    return false;
}

} // namespace

void BuildTreeFromCandidates(AnalysisPage *page, int key)
{
    const bool fat = IsFatKind(SelectedFileSystemKind());
    const int16_t key16 = int16_t(key);
    const uint32_t rootId = fat ? 0 : kNtfsRoot;
    // An NTFS partition search keeps its candidates: the partition list page may choose another
    // file system (or the same one) next, and its log holds them. The records an earlier choice
    // built from them are built again.
    const bool keep = !fat && WizardModes.PartitionMode && (FolderCandidateList.head || FileCandidateList.head);
    // Files carry no key: with several file systems found, only the chosen one's are listed,
    // or the files of another would hang under the folders of the same MFT numbers.
    const PartitionRecord *chosen = keep ? FoundPartition(key) : nullptr;
    if (keep) {
        FreeFolderRecords();
        FreeFileRecords();
        FoundFileBytes = 0;
    }
    int32_t counter = 0;
    page->SetControlText(SizeLabel, PaddedCaption(QStringLiteral("Total Size"), 29));
    page->ShowControl(StatusLine, !fat);
    page->SetControlText(StepText, fat
        ? QStringLiteral("Step 4/5 :- Dumping Folders information for Selected File System. Please Wait...  ")
        : QStringLiteral("Step 4.3/5 :- Dumping Files/Folders information for Selected File System. Please Wait...  "));

    if (FolderCandidateList.head) {
        if (fat)
            AddFolderRecord("Lost", QStringView(), 'n', 0, kLostFolderId, 0, RecordTimes{}, key16);
        else
            AddFolderRecord(QByteArrayView(), u"Lost", 'n', kNtfsRoot, kLostFolderId, 0, RecordTimes{}, key16);
    } else if (FolderRecord *first = FolderRecordList.Head()) {
        FolderRecordList.SetPartitionKey(first, key16);
    }

    const uint64_t total = uint64_t(FileCandidateCount) + FolderCandidateCount;
    uint64_t k = 0;
    auto progress = [&](bool force) {
        page->SetProgressBar(Percent(k, total));
        if (!fat && (force || k % kStatusEvery == 0))
            page->SetControlText(StatusLine, QStringLiteral("Dumping Files & Folders : %1/%2").arg(k).arg(total));
    };
    // Converts each candidate of a list, reporting it, and frees it unless the search keeps them.
    auto walk = [&](auto &list, auto convert) {
        auto *next = list.head;
        while (auto *c = next) {
            convert(*c);
            ReportAnalysisProgress(page, FoundFileBytes.load(), int32_t(FolderRecordCount()),
                                   int32_t(FileRecordCount()), c->name.Wide(), &counter, 'n');
            next = c->next;
            if (!keep) {
                list.PopFront();
                next = list.head;
            }
            ++k;
            progress(false);
            if (page->StopRequested.load())
                break;
        }
        progress(true);
        page->StopRequested = 0;
    };
    walk(FolderCandidateList, [&](FolderCandidate &c) {
        const int16_t ckey = int16_t(c.partitionKey);
        if (fat) {
            const QByteArray name = QByteArray("Dir") + QByteArray::number(FolderRecordCount());
            AddFolderRecord(name, QStringView(), c.deleted, c.parent, c.own, c.sector, c.times, ckey);
        } else if (c.own != kNtfsRoot) {
            AddFolderRecord(QByteArrayView(), c.name.Wide(), c.deleted, c.parent, c.own, c.sector, c.times, ckey);
        }
    });

    if (!fat) {
        // Once per list: the records may already hold it (the file system chosen again on the
        // partition list page, or a results log loaded).
        if (!HasNtfsLostFile())
            AddFileRecord(QByteArrayView(), u"Lost", 'n', 0, kNtfsRoot, 0, 0, RecordTimes{});
        const bool lost = FindFolder(kLostFolderId, key16) != nullptr;
        walk(FileCandidateList, [&](FileCandidate &c) {
            if (c.parent != 0 && (!chosen || InFoundFileSystem(c.sector, chosen->firstSector, chosen->endSector))) {
                // A file whose folder was not found goes under "Lost".
                const bool found = c.parent == kNtfsRoot || FindFolder(c.parent, key16) || !lost;
                const uint32_t parent = found ? c.parent : kLostFolderId;
                AddFileRecord(QByteArrayView(), c.name.Wide(), c.deleted, c.size, parent, c.own, c.sector, c.times)
                    ->kind = c.kind;
                AddFoundFileBytes(c.size);
            }
        });
    }

    page->StopRequested = 0;
    page->SetControlText(StepText, QStringLiteral("Step 5/5 :- Searching lost directories. Please Wait...  "));
    const uint32_t folders = std::max<uint32_t>(1, FolderRecordCount());
    // The counter is this step's from its start (the last step's would read as done) to its end,
    // as the bar is.
    const auto status = [&](uint32_t j) {
        if (!fat)
            page->SetControlText(StatusLine,
                                 QStringLiteral("Assigning Lost Folders : %1/%2").arg(j).arg(FolderRecordCount()));
    };
    status(0);
    page->SetProgressBar(0);
    bool stopped = false;
    HangOrphanFolders(rootId, key16, [&](uint32_t j) {
        page->SetProgressBar(Percent(j, folders));
        if (j % kStatusEvery == 0)
            status(j);
        stopped = page->StopRequested.load() != 0;
        return stopped;
    });
    page->StopRequested = 0;
    if (!stopped)
        status(FolderRecordCount());
    page->SetProgressBar(100);
}
