// The results list of the results page: filling it with one folder's contents, and its
// handlers (check boxes, renames, selection, double click, Open, sorting).
#include "engine/AnalysisLog.h"
#include "engine/Records.h"
#include "engine/SelectionMarks.h"
#include "gui/pages/ResultsLaunchers.h"
#include "gui/pages/ResultsPage.h"
#include "platform/SharedState.h"

#include <QLabel>
#include <QProgressBar>
#include <algorithm>

using namespace ResultsControl;

namespace {
// Records walked between two checkpoints (and progress reports) of the fill.
constexpr uint32_t fillBlock = 4096;
}

void ViewDataInControls::ShowPreviewPlaceholder()
{
    for (int id : {NoPreviewPicture, RichPreview, PreviewPicture, ZipList, PreviewFrame})
        Item(id)->hide();
    Item(PreviewPlaceholder)->show();
    Item(WebView)->resize(0, 0);
}

void ViewDataInControls::ShowFolderContents(uint32_t folderId)
{
    if (closing_ || (FolderRecordList.Empty() && FileRecordList.Empty()))
        return;
    ShownFolderId = folderId;
    model_->Clear();
    ShowPreviewPlaceholder();
    status_->setText(QStringLiteral("Inserting Folders / Files to List. Please wait..."));
    status_->show();
    bar_->show();
    StartFill(folderId);
}

bool ViewDataInControls::FillRunning() const
{
    return fillThread_.IsRunning() || queuedFill_.has_value() || !fillApplied_;
}

void ViewDataInControls::StartFill(uint32_t folderId)
{
    // One fill at a time: a newer request stops the running one and starts when it has ended.
    const uint64_t generation = ++fillGeneration_;
    fillApplied_ = false;
    if (fillThread_.IsRunning()) {
        fillThread_.Control().RequestStop();
        queuedFill_ = folderId;
        return;
    }
    QPointer<ViewDataInControls> guard = self_;
    fillThread_.Start([this, folderId, generation] { FillListThreadProc(folderId, generation); },
                      [guard] {
                          if (!guard || guard->closing_ || !guard->queuedFill_)
                              return;
                          const uint32_t next = *guard->queuedFill_;
                          guard->queuedFill_.reset();
                          guard->StartFill(next);
                      });
}

void ViewDataInControls::FillListThreadProc(uint32_t folderId, uint64_t generation)
{
    const int16_t key = CurrentPartitionKey();
    const uint64_t total = uint64_t(FolderRecordCount()) + FileRecordCount();
    uint64_t visits = 0;
    int shown = -1;
    auto progress = [&] {
        if (total == 0)
            return;
        const int percent = int(std::min<uint64_t>(100, visits * 100 / total));
        if (percent == shown)
            return;
        shown = percent;
        PostToPage([percent](ViewDataInControls &page) { page.bar_->setValue(percent); });
    };

    // Only the structure is read here (parents, keys, links); names are read on the GUI thread.
    std::vector<ResultsRow> folders;
    for (FolderRecord *r = FirstFolderOfParent(folderId); r && r->ParentId() == folderId; r = r->Next()) {
        // A folder that names itself as its parent (the NTFS root) is not its own subfolder.
        if (r->PartitionKey() == key && r->Id() != folderId)
            folders.push_back(ResultsRow{r, nullptr});
        if (++visits % fillBlock == 0) {
            progress();
            WorkerCheckpoint();
        }
    }
    std::vector<ResultsRow> files;
    for (FileRecord *r = FirstFileOfParent(folderId); r && r->ParentId() == folderId; r = r->Next()) {
        files.push_back(ResultsRow{nullptr, r});
        if (++visits % fillBlock == 0) {
            progress();
            WorkerCheckpoint();
        }
    }
    WorkerCheckpoint();
    PostToPage([generation, folders = std::move(folders), files = std::move(files)](ViewDataInControls &page) mutable {
        page.ApplyFill(generation, std::move(folders), std::move(files));
    });
}

void ViewDataInControls::ApplyFill(uint64_t generation, std::vector<ResultsRow> folders, std::vector<ResultsRow> files)
{
    if (closing_ || generation != fillGeneration_.load())
        return;
    // Folders first, sorted by name in the list's direction; the files keep the list order.
    std::vector<std::pair<QString, ResultsRow>> named;
    named.reserve(folders.size());
    for (const ResultsRow &row : folders)
        named.emplace_back(row.folder->name.Text(), row);
    const bool descending = SortDescending != 0;
    std::stable_sort(named.begin(), named.end(), [descending](const auto &a, const auto &b) {
        const int c = QString::compare(a.first, b.first, Qt::CaseInsensitive);
        return descending ? c > 0 : c < 0;
    });
    std::vector<ResultsRow> rows;
    rows.reserve(named.size() + files.size());
    for (const auto &[name, row] : named)
        rows.push_back(row);
    rows.insert(rows.end(), files.begin(), files.end());
    model_->SetRows(std::move(rows));
    fillApplied_ = true;
    bar_->setValue(100);
    status_->hide();
    bar_->hide();
}

// ---- handlers ----

void ViewDataInControls::ApplyRowCheck(const ResultsRow &r, bool checked, QTreeWidgetItem *shown)
{
    const char mark = checked ? 'y' : 'n';
    QTreeWidgetItem *root = tree_->RootItem;
    if (r.folder) {
        r.folder->selected.store(mark);
        if (QTreeWidgetItem *item = TreeItemOf(r.folder)) {
            tree_->RootMarked = 0;
            if (checked) {
                tree_->CheckItem(item);
                tree_->CheckSubtree(item);
                if (item != root)
                    SelectFolderItems(item, 0);
            } else {
                tree_->UncheckItem(item);
                tree_->UncheckSubtree(item);
                if (item != root)
                    DeselectFolderItems(item, 0);
                // The item holds nothing now; each ancestor without a selection is unchecked
                // in the tree only, so marks deeper in other folders stay as they are.
                tree_->RootMarked = 1;
                for (QTreeWidgetItem *x = item->parent(); x && !FolderHasSelection(x); x = x->parent())
                    tree_->UncheckItem(x);
            }
            tree_->RootMarked = WizardModes.TreeMode == 2 ? 1 : 0;
            tree_->UpdateAncestorChecks(item);
            tree_->UpdateAncestorBold(item);
            tree_->ShowPartialChecks(item);
        }
    } else if (r.file) {
        // The tree's changes below mark no records.
        tree_->RootMarked = 1;
        r.file->selected.store(mark);
        if (checked) {
            for (QTreeWidgetItem *x = shown ? shown->parent() : nullptr; x && x != root; x = x->parent())
                tree_->CheckItem(x);
            if (shown)
                tree_->CheckItem(shown);
            if (root)
                tree_->CheckItem(root);
        } else {
            for (QTreeWidgetItem *x = shown; x && !FolderHasSelection(x); x = x->parent())
                tree_->UncheckItem(x);
        }
        tree_->ShowPartialChecks(shown);
    }
}

void ViewDataInControls::OnListCheckToggled(int row, bool checked)
{
    // Ignored while the list fills or marks are being changed by a worker.
    if (closing_ || FillRunning() || SelectAllRunning() || DeselectAllRunning() || CheckboxClickThread.load())
        return;
    CheckChangePending = 1;
    const ResultsRow r = model_->RowAt(row);
    ApplyRowCheck(r, checked, tree_->ShownItem ? tree_->ShownItem : tree_->currentItem());
    model_->RefreshRow(row);
    CheckChangePending = 0;
}

void ViewDataInControls::OnListRenamed(int row, const QString &text)
{
    if (closing_)
        return;
    renamePending_ = 1;
    const ResultsRow r = model_->RowAt(row);
    RecordName *name = r.folder ? &r.folder->name : (r.file ? &r.file->name : nullptr);
    // An empty name keeps the record's own; the same name changes nothing.
    if (name && !text.isEmpty() && text != name->Text()) {
        // A log being written reads the names: let it end first.
        WaitForLogWriter();
        // Through the list: a listed name's text lives in its list's arena.
        if (r.folder)
            FolderRecordList.Rename(r.folder, text);
        else
            FileRecordList.Rename(r.file, text);
        renamePending_ = 0;
        if (QTreeWidgetItem *item = TreeItemOf(r.folder))
            item->setText(0, name->Text());
    }
    renamePending_ = 0;
    model_->RefreshRow(row);
}

void ViewDataInControls::OnListSelectionChanged(int row)
{
    if (closing_ || row < 0 || FillRunning() || SelectAllRunning() || DeselectAllRunning())
        return;
    const ResultsRow r = model_->RowAt(row);
    if (r.folder) {
        ShowPreviewPlaceholder();
    } else if (r.file && !PreviewRunning()) {
        OpenAfterExtract = 0;
        LaunchPreview(*this, r.file, 0);
    }
}

void ViewDataInControls::OnListOpen(int row)
{
    if (closing_)
        return;
    CheckChangePending = 0;
    const ResultsRow r = model_->RowAt(row);
    if (r.folder) {
        QTreeWidgetItem *item = TreeItemOf(r.folder);
        if (!item)
            return;
        tree_->ShownItem = item;
        tree_->setFocus();
        tree_->setCurrentItem(item);
        if (QTreeWidgetItem *parent = item->parent())
            parent->setExpanded(true);
        item->setExpanded(true);
        if (FolderRecord *rec = tree_->RecordOfItem(item))
            ShowFolderContents(rec->Id());
    } else if (r.file && !PreviewRunning()) {
        OpenAfterExtract = 1;
        LaunchPreview(*this, r.file, 1);
    }
}

void ViewDataInControls::OnListHeaderClicked(int column)
{
    if (closing_ || FillRunning())
        return;
    SortDescending = SortDescending ? 0 : 1;
    model_->Sort(column, SortDescending != 0);
}
