// The selection operations of the results page: marking the files of whole folders on the
// select and deselect workers, whether a folder still holds a selection, and the list's check
// boxes and names kept in step with the tree.
#include "engine/Records.h"
#include "engine/SelectionMarks.h"
#include "gui/pages/ResultsPage.h"
#include "platform/SharedState.h"

#include <QLabel>
#include <QProgressBar>

namespace {
const QString selectingText = QStringLiteral("Please Wait - Selecting Data");
const QString deselectingText = QStringLiteral("Please Wait - De-Selecting Data");
}

bool ViewDataInControls::SelectAllRunning() const
{
    return PendingFolderMarks.WorkerRunning('y') || selectThread_.IsRunning();
}

bool ViewDataInControls::DeselectAllRunning() const
{
    return PendingFolderMarks.WorkerRunning('n') || deselectThread_.IsRunning();
}

void ViewDataInControls::QueuePendingFolders(char fallbackMark)
{
    // The tree queues ids on this thread; each folder's files get the mark its record has now,
    // which is the latest the tree or the list gave it.
    const std::vector<int32_t> ids = PendingFolderIdsSnapshot();
    FreePendingFolderIds();
    const int16_t key = CurrentPartitionKey();
    for (int32_t id : ids) {
        const FolderRecord *rec = FindFolder(uint32_t(id), key);
        PendingFolderMarks.Append(uint32_t(id), rec ? rec->selected.load() : fallbackMark);
    }
}

void ViewDataInControls::StartMarkWorker(char mark)
{
    // A worker that runs takes the new entries itself before it ends.
    if (PendingFolderMarks.Pending(mark) == 0 || !PendingFolderMarks.ClaimWorker(mark))
        return;
    WorkerThread &worker = mark == 'y' ? selectThread_ : deselectThread_;
    QPointer<ViewDataInControls> guard = self_;
    worker.Start(
        [this, mark] {
            MarkFilesOfQueuedFolders(
                PendingFolderMarks, mark,
                [this](int percent) {
                    PostToPage([percent](ViewDataInControls &page) {
                        page.bar_->setValue(percent);
                        page.model_->RefreshMarks();
                    });
                },
                [] { WorkerCheckpoint(); });
        },
        [guard, mark] {
            if (!guard || guard->closing_)
                return;
            if (mark == 'n')
                guard->bar_->setValue(100);
            guard->model_->RefreshMarks();
            if (!guard->SelectAllRunning() && !guard->DeselectAllRunning()) {
                guard->status_->hide();
                guard->bar_->hide();
            }
        });
}

void ViewDataInControls::SelectFolderItems(QTreeWidgetItem *item, uint32_t folderId)
{
    (void)folderId;  // the root's id: every record is marked
    if (closing_)
        return;
    SelectionItem = item;
    if (item && item == tree_->RootItem) {
        FreePendingFolderIds();
        MarkAllRecordsOver(PendingFolderMarks, CurrentPartitionKey(), 'y');
        model_->RefreshMarks();
        return;
    }
    QueuePendingFolders('y');
    if (PendingFolderMarks.Pending('y') == 0 && PendingFolderMarks.Pending('n') == 0)
        return;
    ShowSelectionStatus(true, selectingText);
    StartMarkWorker('y');
    StartMarkWorker('n');
}

void ViewDataInControls::DeselectFolderItems(QTreeWidgetItem *item, uint32_t folderId)
{
    (void)folderId;
    if (closing_)
        return;
    SelectionItem = item;
    if (item && item == tree_->RootItem) {
        FreePendingFolderIds();
        MarkAllRecordsOver(PendingFolderMarks, CurrentPartitionKey(), 'n');
        model_->RefreshMarks();
        return;
    }
    QueuePendingFolders('n');
    if (PendingFolderMarks.Pending('y') == 0 && PendingFolderMarks.Pending('n') == 0)
        return;
    ShowSelectionStatus(true, deselectingText);
    StartMarkWorker('n');
    StartMarkWorker('y');
}

int ViewDataInControls::FolderHasSelection(QTreeWidgetItem *item)
{
    if (!item)
        return 0;
    std::optional<uint32_t> id;
    FolderRecord *own = nullptr;
    if (item == tree_->RootItem) {
        id = RootFolderId();
    } else if ((own = tree_->RecordOfItem(item))) {
        id = own->Id();
    }
    if (!id)
        return 0;
    if (FolderHoldsSelection(*id, CurrentPartitionKey()))
        return 1;
    if (own)
        own->selected.store('n');
    return 0;
}

void ViewDataInControls::SetRowsMark(QTreeWidgetItem *item, uint32_t folderId, char mark)
{
    SelectionItem = item;
    const int rows = model_->RowCount();
    auto markAll = [&] {
        for (int i = 0; i < rows; ++i)
            model_->RowAt(i).SetSelected(mark);
        model_->RefreshMarks();
    };
    if (item && item == tree_->RootItem) {
        markAll();
        return;
    }
    if (rows == 0)
        return;
    // Does the list show the folder's own contents?
    const ResultsRow first = model_->RowAt(0);
    const bool showsFolder = first.folder
        ? first.folder->ParentId() == folderId && first.folder->PartitionKey() == CurrentPartitionKey()
        : first.file && first.file->ParentId() == folderId;
    if (showsFolder) {
        markAll();
        return;
    }
    // Otherwise the folder's own row in its parent's listing.
    for (int i = 0; i < rows; ++i) {
        const ResultsRow r = model_->RowAt(i);
        if (item && r.folder && r.folder->treeItem == item) {
            r.SetSelected(mark);
            model_->RefreshRow(i);
        }
    }
}

void ViewDataInControls::CheckFolderRows(QTreeWidgetItem *item, uint32_t folderId)
{
    if (!closing_)
        SetRowsMark(item, folderId, 'y');
}

void ViewDataInControls::UncheckFolderRows(QTreeWidgetItem *item, uint32_t folderId)
{
    // The deselect worker keeps its own busy state until it has ended.
    if (!closing_)
        SetRowsMark(item, folderId, 'n');
}

void ViewDataInControls::RenameListRow(QTreeWidgetItem *item, const QString &name)
{
    (void)name;  // the tree has renamed the record; the row shows the record's name
    if (closing_ || !item)
        return;
    for (int i = 0; i < model_->RowCount(); ++i) {
        const ResultsRow r = model_->RowAt(i);
        if (r.folder && r.folder->treeItem == item) {
            model_->RefreshRow(i);
            return;
        }
    }
}
