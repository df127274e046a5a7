/*
 * A tree widget that serves three roles, chosen by the wizard's tree mode: the source tree (This
 * PC with physical disks, logical drives and image entries), a partition list, and the checkable
 * folder tree of the results page. In the results role the tree is built from folder records. Each
 * item stores its record's id and partition key, so the record can be found again and checked
 * against its treeItem back-link. A checkbox click starts a worker that toggles the item and its
 * whole subtree in chunks run on the GUI thread. It then tells the results host and recomputes the
 * check, bold and partial states of the ancestors. Ids of folders whose selection changed are
 * gathered in a mutex-guarded pending list.
 */
#include "gui/pages/FolderTreeCtrl.h"
#include "gui/common/HelpPage.h"
#include "engine/AnalysisLog.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "platform/GuiCall.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>
#include <mutex>
#include <new>
#include <unordered_set>

// Non-null while a click worker runs: OnLButtonDown sets it before starting the worker, and the
// worker's guard clears it on every way out.
std::atomic<WorkerThread *> CheckboxClickThread{nullptr};
// Set to 1 by ToggleCheck and by a results-role label click, and back to 0 by the state reset.
std::atomic<int32_t> FolderArgIsTreeItem{0};

namespace {
// The role values are compared with WizardModes.TreeMode through treeMode().
constexpr int SourceRole = 1;
constexpr int ResultsRole = 2;
constexpr int PartitionListRole = 5;
// Items checked or unchecked per call onto the GUI thread during a click propagation.
constexpr int propagationChunk = 256;

// Guards pendingIds, which is appended to from CheckItem and UncheckItem and also read and freed
// by other callers.
std::mutex pendingMutex;
std::vector<int32_t> pendingIds;

// A state reset drops the pending ids and clears the tree-item flag.
const bool registered = (RegisterStateReset([] {
                             FreePendingFolderIds();
                             FolderArgIsTreeItem = 0;
                         }),
                         true);

int treeMode()
{
    return WizardModes.TreeMode;
}

// Gives the hit test the option the delegate paints with.
class FolderTreeDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // initStyleOption is protected; this wrapper lets ItemPartRect build the same option the
    // delegate paints with, so hit rectangles match what is drawn.
    void Init(QStyleOptionViewItem *option, const QModelIndex &index) const { initStyleOption(option, index); }
};

bool lessByName(const QString &a, const QString &b)
{
    // Names are ordered case-insensitively, both in sortedPosition and in the build sort.
    return QString::compare(a, b, Qt::CaseInsensitive) < 0;
}

// The position that keeps parent's children sorted, after children of the same name.
int sortedPosition(QTreeWidgetItem *parent, const QString &text)
{
    // An upper-bound binary search. Example: for children "a", "b", "b", "c" and text "B", mid 2
    // is equal and not less, so lo becomes 3; mid 3 ("c") is greater, so hi becomes 3. The result
    // is 3, after both "b" items.
    int lo = 0;
    int hi = parent->childCount();
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (lessByName(text, parent->child(mid)->text(0)))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

void setBold(QTreeWidgetItem *item, bool bold)
{
    QFont f = item->font(0);
    // Leaves the font alone when it already matches, so no needless data change reaches the item.
    if (f.bold() == bold)
        return;
    f.setBold(bold);
    item->setFont(0, f);
}
}

void AppendPendingFolderId(int32_t value)
{
    // Running out of memory is reported instead of letting bad_alloc leave the caller.
    try {
        std::lock_guard lock(pendingMutex);
        pendingIds.push_back(value);
    } catch (const std::bad_alloc &) {
        ReportAllocationFailure(QStringLiteral("Out Of Memory"));
    }
}

std::vector<int32_t> PendingFolderIdsSnapshot()
{
    std::lock_guard lock(pendingMutex);
    // Returns a copy made under the lock, so the caller reads it without holding the mutex.
    return pendingIds;
}

void FreePendingFolderIds()
{
    std::lock_guard lock(pendingMutex);
    // Swapping with an empty vector also releases the capacity, which clear would keep.
    std::vector<int32_t>().swap(pendingIds);
}


CFolderTreeCtrl::CFolderTreeCtrl(QWidget *parent) : QTreeWidget(parent)
{
    setHeaderHidden(true);
    setColumnCount(1);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setRootIsDecorated(true);
    setExpandsOnDoubleClick(false);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformRowHeights(true);
    setItemDelegate(new FolderTreeDelegate(this));
    // Column 0 changes on the results tree while a rename is pending are taken as the end of an
    // in-place edit.
    connect(this, &QTreeWidget::itemChanged, this, [this](QTreeWidgetItem *item, int column) {
        if (column == 0 && treeMode() == ResultsRole && resultsHost_ && resultsHost_->RenamePending())
            ApplyPendingRename(item);
    });
}

CFolderTreeCtrl::~CFolderTreeCtrl()
{
    if (clickThread_ && clickThread_->IsRunning()) {
        // The worker calls onto this thread; serve it until it has unwound.
        clickThread_->Control().RequestStop();
        WaitForWorker(*clickThread_);
    }
    // The worker is destroyed only after it has stopped running.
    clickThread_.reset();
}

bool CFolderTreeCtrl::ClickThreadRunning() const
{
    // Reads the global slot rather than clickThread_, so a click worker of any tree counts as
    // running.
    return CheckboxClickThread.load() != nullptr;
}

void CFolderTreeCtrl::InsertSourceRoots()
{
    // Called off the GUI thread, the build is handed to the GUI thread and this call returns at
    // once.
    if (!IsGuiThread()) {
        CallOnGui([this] { InsertSourceRoots(); });
        return;
    }
    AddInstallFolderToPath();
    // Icons are cleared on each call, so slots a role does not set stay empty.
    for (QIcon &icon : icons_)
        icon = QIcon();
    auto make = [this](QTreeWidgetItem *parent, const QString &text, int image) {
        auto *item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
        item->setText(0, text);
        if (image >= 0 && image < 3)
            item->setIcon(0, icons_[image]);
        return item;
    };
    QStyle *s = style();
    switch (treeMode()) {
    case PartitionListRole:
        icons_[0] = s->standardIcon(QStyle::SP_DriveHDIcon);
        RootItem = make(nullptr, QStringLiteral("File System"), 0);
        RootItem->setExpanded(true);
        break;
    case SourceRole:
        icons_[0] = s->standardIcon(QStyle::SP_ComputerIcon);
        icons_[1] = s->standardIcon(QStyle::SP_DriveHDIcon);
        ThisPcItem = make(nullptr, QStringLiteral("This PC"), 0);
        setBold(ThisPcItem, true);
        RootItem = make(ThisPcItem, QStringLiteral("Physical Disks"), 1);
        LogicalDrivesItem = make(ThisPcItem, QStringLiteral("Logical Drives"), 1);
        setBold(RootItem, true);
        setBold(LogicalDrivesItem, true);
        // The Disk Image entry is left out when SelectedRecoveryMode is 5.
        if (WizardModes.SelectedRecoveryMode != 5) {
            DiskImageItem = make(ThisPcItem, QStringLiteral("Disk Image"), 1);
            setBold(DiskImageItem, true);
        }
        VirtualDiskItem = make(ThisPcItem, QStringLiteral("Virtual Disk File"), 1);
        setBold(VirtualDiskItem, true);
        ThisPcItem->setExpanded(true);
        break;
    case ResultsRole:
        icons_[0] = s->standardIcon(QStyle::SP_ComputerIcon);
        icons_[1] = s->standardIcon(QStyle::SP_DirClosedIcon);
        icons_[2] = s->standardIcon(QStyle::SP_DirOpenIcon);
        RootItem = make(nullptr, QStringLiteral("This PC"), 0);
        // In the results role the root gets a checkbox; folder items get theirs as they are
        // inserted.
        RootItem->setCheckState(0, Qt::Unchecked);
        break;
    default:
        break;
    }
}

QTreeWidgetItem *CFolderTreeCtrl::InsertDiskItem(const QString &text, int insert)
{
    // With any other insert value, or with no root, no item is made and the previous LastDiskItem
    // is returned; it may be null.
    if (insert == 1 && RootItem) {
        LastDiskItem = new QTreeWidgetItem(RootItem);
        LastDiskItem->setText(0, text);
        LastDiskItem->setIcon(0, icons_[1]);
    }
    return LastDiskItem;
}

QTreeWidgetItem *CFolderTreeCtrl::InsertChildItem(QTreeWidgetItem *parent, const QString &text, int image)
{
    if (!parent)
        return nullptr;
    auto *item = new QTreeWidgetItem(parent);
    item->setText(0, text);
    if (image >= 0 && image < 3)
        item->setIcon(0, icons_[image]);
    return item;
}

QTreeWidgetItem *CFolderTreeCtrl::InsertFolderItem(QTreeWidgetItem *parent, const QString &text)
{
    if (!parent)
        return nullptr;
    // Created without a parent so it can be inserted at its sorted place; only results-role
    // folders become editable and checkable.
    auto *item = new QTreeWidgetItem();
    item->setText(0, text);
    item->setIcon(0, icons_[1]);
    if (treeMode() == ResultsRole) {
        item->setFlags(item->flags() | Qt::ItemIsEditable);
        item->setCheckState(0, Qt::Unchecked);
    }
    parent->insertChild(sortedPosition(parent, text), item);
    return item;
}

void CFolderTreeCtrl::BuildResultFolderTree(QTreeWidgetItem *parentItem, uint32_t parentId)
{
    if (!IsGuiThread()) {
        CallOnGui([this, parentItem, parentId] { BuildResultFolderTree(parentItem, parentId); });
        return;
    }
    // The tree is built iteratively with an explicit work stack, so a deep folder chain cannot
    // exhaust the call stack.
    const uint32_t total = FolderRecordCount();
    if (total == 0 || !parentItem)
        return;
    const int16_t key = PartitionKey();
    // Each folder once: the start folder counts as met, so a record that names itself as its
    // parent (the NTFS root) or closes a cycle of parents is left out.
    std::unordered_set<uint32_t> met{parentId};
    std::vector<std::pair<QTreeWidgetItem *, uint32_t>> work{{parentItem, parentId}};
    int shownPercent = -1;
    while (!work.empty()) {
        const auto [item, id] = work.back();
        work.pop_back();
        // BuiltFolderCount is not reset here, and the min caps the percent at 100. Progress is
        // sent only when the percent changes. Example: 150 of 2000 folders gives 7.
        const int percent = int(std::min<uint64_t>(100, uint64_t(BuiltFolderCount) * 100 / total));
        if (percent != shownPercent && resultsHost_) {
            shownPercent = percent;
            resultsHost_->SetBuildProgress(percent);
        }
        std::vector<std::pair<QString, FolderRecord *>> found;
        // Relies on the records of one parent following one another from FirstFolderOfParent; the
        // loop stops at the first record with another parent.
        for (FolderRecord *r = FirstFolderOfParent(id); r && r->ParentId() == id; r = r->Next()) {
            // Folders of other partitions are skipped, and so is any id already placed.
            if (r->PartitionKey() != key || !met.insert(r->Id()).second)
                continue;
            found.emplace_back(r->name.Text(), r);
        }
        // A stable sort keeps same-named folders in record order.
        std::stable_sort(found.begin(), found.end(),
                         [](const auto &a, const auto &b) { return lessByName(a.first, b.first); });
        // An item that already had children gets each new child at its sorted place. An empty item
        // gets all its children in one addChildren call, already in order, and they are made
        // editable and checkable whatever the mode.
        const bool hadChildren = item->childCount() > 0;
        QList<QTreeWidgetItem *> children;
        for (const auto &[name, rec] : found) {
            QTreeWidgetItem *child = nullptr;
            if (hadChildren) {
                child = InsertFolderItem(item, name);
            } else {
                child = new QTreeWidgetItem();
                child->setText(0, name);
                child->setIcon(0, icons_[1]);
                child->setFlags(child->flags() | Qt::ItemIsEditable);
                child->setCheckState(0, Qt::Unchecked);
                children << child;
            }
            child->setData(0, FolderIdRole, QVariant::fromValue(rec->Id()));
            child->setData(0, FolderKeyRole, QVariant::fromValue(int(rec->PartitionKey())));
            // The back-link that RecordOfItemAnyKey compares, so an item built earlier no longer
            // resolves once a later build relinks the record.
            rec->treeItem = child;
            ++BuiltFolderCount;
            // Children are expanded last-in first-out; this orders the work only, not the display.
            work.emplace_back(child, rec->Id());
        }
        if (!children.isEmpty())
            item->addChildren(children);
    }
    if (RootItem)
        RootItem->setExpanded(true);
}

// Returns empty for null and for the root. Parent texts are joined with backslashes, stopping
// below RootItem, and a text already ending in one does not get a second. Example: "C:\" > "Users"
// > "docs" gives "C:\Users\docs".
QString CFolderTreeCtrl::GetTreeItemPath(QTreeWidgetItem *item) const
{
    if (!item || item == RootItem)
        return QString();
    QString path = item->text(0);
    for (QTreeWidgetItem *p = item->parent(); p && p != RootItem; p = p->parent()) {
        QString t = p->text(0);
        if (!t.endsWith(QLatin1Char('\\')))
            t += QLatin1Char('\\');
        path = t + path;
    }
    return path;
}

// Returns -1 for an item without a checkbox, 0 for unchecked, and 1 for checked or partly checked.
int CFolderTreeCtrl::GetItemCheck(QTreeWidgetItem *item) const
{
    if (!item)
        return -1;
    const QVariant v = item->data(0, Qt::CheckStateRole);
    if (!v.isValid())
        return -1;
    // The third state is shown for a folder only part of whose folders are checked: it is checked.
    return v.toInt() == Qt::Unchecked ? 0 : 1;
}

bool CFolderTreeCtrl::IsBold(QTreeWidgetItem *item) const
{
    return item && item->font(0).bold();
}

void CFolderTreeCtrl::CheckItem(QTreeWidgetItem *item)
{
    if (!item)
        return;
    item->setCheckState(0, Qt::Checked);
    setBold(item, true);
    // Record marking is skipped while RootMarked is 1. Once the root has been marked as a whole,
    // its descendants are not marked one by one.
    if (treeMode() == ResultsRole && RootMarked.load() != 1)
        MarkFolderSelected(item);
}

void CFolderTreeCtrl::UncheckItem(QTreeWidgetItem *item)
{
    if (!item)
        return;
    item->setCheckState(0, Qt::Unchecked);
    setBold(item, false);
    if (treeMode() == ResultsRole && RootMarked.load() != 1)
        MarkFolderDeselected(item);
}

void CFolderTreeCtrl::CheckSubtree(QTreeWidgetItem *item)
{
    SetSubtree(item, true);
}

void CFolderTreeCtrl::UncheckSubtree(QTreeWidgetItem *item)
{
    SetSubtree(item, false);
}

void CFolderTreeCtrl::SetSubtree(QTreeWidgetItem *item, bool check)
{
    if (!item)
        return;
    // Depth first, each child before its own subtree. The items are only touched on the GUI
    // thread; a worker hands over a chunk at a time and may be stopped between chunks.
    std::vector<QTreeWidgetItem *> stack;
    // The item's children are gathered first. Each later GUI call takes at most 256 items,
    // checking each and pushing its children, with a worker checkpoint between chunks. Example:
    // 1000 descendants take four chunk calls.
    CallOnGui([&] {
        for (int i = item->childCount() - 1; i >= 0; --i)
            stack.push_back(item->child(i));
    });
    while (!stack.empty()) {
        CallOnGui([&] {
            for (int n = 0; n < propagationChunk && !stack.empty(); ++n) {
                QTreeWidgetItem *it = stack.back();
                stack.pop_back();
                if (check)
                    CheckItem(it);
                else
                    UncheckItem(it);
                for (int i = it->childCount() - 1; i >= 0; --i)
                    stack.push_back(it->child(i));
            }
        });
        WorkerCheckpoint();
    }
}

int CFolderTreeCtrl::AllChildrenChecked(QTreeWidgetItem *item) const
{
    // A null item, an item without children, and children without a checkbox all count as checked.
    for (int i = 0; item && i < item->childCount(); ++i)
        if (GetItemCheck(item->child(i)) == 0)
            return 0;
    return 1;
}

int CFolderTreeCtrl::AnyChildBold(QTreeWidgetItem *item) const
{
    for (int i = 0; item && i < item->childCount(); ++i)
        if (IsBold(item->child(i)))
            return 1;
    return 0;
}

void CFolderTreeCtrl::UpdateAncestorChecks(QTreeWidgetItem *item)
{
    // Each ancestor, from the parent up to the top, is rechecked from its own children. Because
    // CheckItem and UncheckItem also set bold and mark records, the change spreads upward.
    for (QTreeWidgetItem *p = item ? item->parent() : nullptr; p; p = p->parent()) {
        if (AllChildrenChecked(p))
            CheckItem(p);
        else
            UncheckItem(p);
    }
}

void CFolderTreeCtrl::UpdateAncestorBold(QTreeWidgetItem *item)
{
    for (QTreeWidgetItem *p = item ? item->parent() : nullptr; p; p = p->parent()) {
        // A parent with any bold child is fully checked, not only bolded; otherwise only its bold
        // is cleared and its check stays as it was.
        if (AnyChildBold(p))
            CheckItem(p);
        else
            setBold(p, false);
    }
}

int16_t CFolderTreeCtrl::PartitionKey() const
{
    // Without a results host the key is 0.
    return resultsHost_ ? resultsHost_->CurrentPartitionKey() : 0;
}

FolderRecord *CFolderTreeCtrl::RecordOfItemAnyKey(QTreeWidgetItem *item) const
{
    if (!item)
        return nullptr;
    const QVariant id = item->data(0, FolderIdRole);
    const QVariant key = item->data(0, FolderKeyRole);
    if (!id.isValid() || !key.isValid())
        return nullptr;
    // Looked up again: the item outlives nothing, but the lists may have been rebuilt.
    FolderRecord *rec = FindFolder(id.toUInt(), int16_t(key.toInt()));
    // An item whose record now points to another item is treated as stale and yields null.
    return rec && rec->treeItem == item ? rec : nullptr;
}

FolderRecord *CFolderTreeCtrl::RecordOfItem(QTreeWidgetItem *item) const
{
    FolderRecord *rec = RecordOfItemAnyKey(item);
    // RecordOfItem also requires the record to belong to the partition now shown.
    return rec && rec->PartitionKey() == PartitionKey() ? rec : nullptr;
}

std::optional<uint32_t> CFolderTreeCtrl::FolderIdOf(QTreeWidgetItem *item) const
{
    // The root stands for the root folder id of the selected file system, which may be absent.
    if (item == RootItem)
        return RootFolderIdOf(SelectedFileSystemKind());
    if (FolderRecord *rec = RecordOfItem(item))
        return rec->Id();
    return std::nullopt;
}

void CFolderTreeCtrl::MarkFolderSelected(QTreeWidgetItem *item)
{
    // The root is handed to the host as a whole, and RootMarked becomes 1 so the subtree walk that
    // follows marks no single records.
    if (item == RootItem) {
        if (const auto root = RootFolderIdOf(SelectedFileSystemKind())) {
            RootMarked = 1;
            if (resultsHost_)
                resultsHost_->SelectFolderItems(item, *root);
        }
        return;
    }
    if (FolderRecord *rec = RecordOfItem(item)) {
        // 'y' marks the record selected, 'n' in MarkFolderDeselected deselected; either way its id
        // joins the pending list.
        rec->selected.store('y');
        AppendPendingFolderId(int32_t(rec->Id()));
    }
}

void CFolderTreeCtrl::MarkFolderDeselected(QTreeWidgetItem *item)
{
    if (item == RootItem) {
        if (const auto root = RootFolderIdOf(SelectedFileSystemKind())) {
            RootMarked = 1;
            if (resultsHost_)
                resultsHost_->DeselectFolderItems(item, *root);
        }
        return;
    }
    if (FolderRecord *rec = RecordOfItem(item)) {
        rec->selected.store('n');
        AppendPendingFolderId(int32_t(rec->Id()));
    }
}

void CFolderTreeCtrl::MarkFolderRowsChecked(QTreeWidgetItem *item)
{
    if (item == RootItem) {
        if (const auto root = RootFolderIdOf(SelectedFileSystemKind())) {
            RootMarked = 1;
            if (resultsHost_)
                resultsHost_->CheckFolderRows(item, *root);
        }
        return;
    }
    if (FolderRecord *rec = RecordOfItem(item)) {
        rec->selected.store('y');
        if (resultsHost_)
            resultsHost_->CheckFolderRows(item, rec->Id());
    }
}

void CFolderTreeCtrl::MarkFolderRowsUnchecked(QTreeWidgetItem *item)
{
    // Unlike the other three markers, unchecking the root leaves RootMarked unchanged.
    if (item == RootItem) {
        if (const auto root = RootFolderIdOf(SelectedFileSystemKind()); root && resultsHost_)
            resultsHost_->UncheckFolderRows(item, *root);
        return;
    }
    if (FolderRecord *rec = RecordOfItem(item)) {
        rec->selected.store('n');
        if (resultsHost_)
            resultsHost_->UncheckFolderRows(item, rec->Id());
    }
}

void CFolderTreeCtrl::ShowTreeItemFolder(QTreeWidgetItem *item)
{
    // Clicking the folder already shown does nothing, not even a focus change. An item without an
    // id is still focused and made current.
    if (!item || item == ShownItem)
        return;
    if (const auto id = FolderIdOf(item)) {
        ShownItem = item;
        if (resultsHost_)
            resultsHost_->ShowFolderContents(*id);
    }
    setFocus();
    setCurrentItem(item);
}

void CFolderTreeCtrl::ApplyPendingRename(QTreeWidgetItem *item)
{
    // Does nothing unless a rename is pending for the results host.
    if (!item || !resultsHost_ || !resultsHost_->RenamePending())
        return;
    const QString text = item->text(0);
    // Looked up with any key, so an item of another partition can still be renamed.
    if (FolderRecord *rec = RecordOfItemAnyKey(item)) {
        const QString old = rec->name.Text();
        if (text.isEmpty()) {
            // Signals are blocked so restoring the old name does not come back here through
            // itemChanged.
            const QSignalBlocker quiet(this);
            item->setText(0, old);
        } else if (text != old) {
            // A log being written reads the names: let it end first.
            WaitForLogWriter();
            FolderRecordList.Rename(rec, text);
        }
    }
    // The list row is renamed and the pending flag cleared even when no record matches the item.
    if (!text.isEmpty())
        resultsHost_->RenameListRow(item, text);
    resultsHost_->ClearRenamePending();
}

void CFolderTreeCtrl::ToggleCheck(QTreeWidgetItem *item, bool withStatus)
{
    // Works in three phases: the item itself on the GUI thread, then its subtree in chunks through
    // SetSubtree, then the host and the ancestors on the GUI thread.
    FolderArgIsTreeItem = 1;
    bool checked = false;
    CallOnGui([&] {
        // A partly checked item counts as checked, so clicking it unchecks the whole subtree.
        checked = GetItemCheck(item) != 0;
        if (withStatus && resultsHost_)
            resultsHost_->ShowSelectionStatus(true, checked ? QStringLiteral("Please Wait - De-Selecting Data")
                                                            : QStringLiteral("Please Wait - Selecting Data"));
        // Cleared so the item's own CheckItem or UncheckItem marks its record before any root-wide
        // marking.
        RootMarked = 0;
        if (checked)
            UncheckItem(item);
        else
            CheckItem(item);
    });
    SetSubtree(item, !checked);
    CallOnGui([&] {
        if (withStatus && resultsHost_)
            resultsHost_->ShowSelectionStatus(false, QString());
        if (treeMode() == ResultsRole) {
            // Non-root items are passed to the host with id 0; the root is passed through the Mark
            // functions below.
            if (item != RootItem && resultsHost_) {
                if (checked)
                    resultsHost_->DeselectFolderItems(item, 0);
                else
                    resultsHost_->SelectFolderItems(item, 0);
            }
            if (checked)
                MarkFolderRowsUnchecked(item);
            else
                MarkFolderRowsChecked(item);
            // Left at 1, so CheckItem calls made when ancestors are rechecked mark no records.
            RootMarked = 1;
        } else {
            RootMarked = 0;
        }
        UpdateAncestorChecks(item);
        UpdateAncestorBold(item);
        // Partial states are set last, after the ancestors' full checks, which would otherwise
        // overwrite them.
        ShowPartialChecks(item);
    });
}

void CFolderTreeCtrl::ShowPartialChecks(QTreeWidgetItem *item)
{
    // Bottom up from item itself: a checked folder with a folder below it unchecked or itself
    // partly checked shows the third state.
    for (QTreeWidgetItem *p = item; p; p = p->parent()) {
        // Walks up from the item itself, skipping unchecked items and items without a checkbox.
        // Example: a checked folder with one checked child and one unchecked child becomes partly
        // checked.
        if (p->checkState(0) == Qt::Unchecked || !p->data(0, Qt::CheckStateRole).isValid())
            continue;
        bool partial = false;
        for (int i = 0; i < p->childCount() && !partial; ++i)
            partial = p->child(i)->data(0, Qt::CheckStateRole).isValid() && p->child(i)->checkState(0) != Qt::Checked;
        p->setCheckState(0, partial ? Qt::PartiallyChecked : Qt::Checked);
    }
}

int CFolderTreeCtrl::CheckboxClickThreadProc(CFolderTreeCtrl *tree)
{
    struct ClearSlot {
        // The destructor clears the global slot on every way out, so a later click can start a new
        // worker.
        ~ClearSlot() { CheckboxClickThread = nullptr; }
    } clear;
    QTreeWidgetItem *item = nullptr;
    // ClickedItem is read on the GUI thread, where OnLButtonDown wrote it.
    CallOnGui([&] { item = tree->ClickedItem; });
    if (item)
        tree->ToggleCheck(item, true);
    return 0;
}

QRect CFolderTreeCtrl::ItemPartRect(QTreeWidgetItem *item, int part) const
{
    const QModelIndex index = indexFromItem(item);
    const QRect cell = visualRect(index);
    // An empty rectangle comes back for an item that is not visible, and below for a part the item
    // lacks.
    if (!index.isValid() || !cell.isValid())
        return QRect();
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = cell;
    static_cast<FolderTreeDelegate *>(itemDelegate())->Init(&option, index);
    switch (part) {
    case 0:
        if (!(option.features & QStyleOptionViewItem::HasCheckIndicator))
            return QRect();
        return style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, this);
    case 1:
        if (!(option.features & QStyleOptionViewItem::HasDecoration))
            return QRect();
        return style()->subElementRect(QStyle::SE_ItemViewItemDecoration, &option, this);
    default: {
        const QRect text = style()->subElementRect(QStyle::SE_ItemViewItemText, &option, this);
        const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
        // The label is narrowed to the text width plus the focus margin on each side, but never
        // wider than the text cell.
        const int w = QFontMetrics(option.font).horizontalAdvance(option.text) + 2 * margin;
        return QRect(text.left(), text.top(), qMin(w, text.width()), text.height());
    }
    }
}

QRect CFolderTreeCtrl::StateIconRect(QTreeWidgetItem *item) const
{
    return ItemPartRect(item, 0);
}

QTreeWidgetItem *CFolderTreeCtrl::HitTest(const QPoint &pos, unsigned *flags) const
{
    unsigned f = TreeHitNowhere;
    const QModelIndex index = indexAt(pos);
    QTreeWidgetItem *item = index.isValid() ? itemFromIndex(index) : nullptr;
    if (item) {
        const QRect cell = visualRect(index);
        // Left of the cell is the expand button when the item has or shows children and the point
        // is within one indentation of the cell; otherwise it is indent. Example: indentation 20
        // and cell left 60 make x 45 the button and x 30 the indent.
        if (pos.x() < cell.left()) {
            const bool hasButton = item->childCount() > 0
                || item->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator;
            f = (hasButton && pos.x() >= cell.left() - indentation()) ? TreeHitOnItemButton : TreeHitOnItemIndent;
        } else if (ItemPartRect(item, 0).contains(pos)) {
            f = TreeHitOnItemStateIcon;
        } else {
            const QRect label = ItemPartRect(item, 2);
            // Inside the cell, the part before the label counts as the icon and the part after it
            // counts as right of the item.
            if (pos.x() < label.left())
                f = TreeHitOnItemIcon;
            else if (pos.x() <= label.right())
                f = TreeHitOnItemLabel;
            else
                f = TreeHitOnItemRight;
        }
    }
    if (flags)
        *flags = f;
    return item;
}

void CFolderTreeCtrl::mousePressEvent(QMouseEvent *e)
{
    // The view's own press handling never runs: focus and caret change only where the
    // roles say so.
    e->accept();
    if (e->button() == Qt::LeftButton)
        OnLButtonDown(e->position().toPoint());
}

void CFolderTreeCtrl::mouseReleaseEvent(QMouseEvent *e)
{
    // Releases are swallowed as well, so the view's own click handling never runs.
    e->accept();
}

void CFolderTreeCtrl::mouseDoubleClickEvent(QMouseEvent *e)
{
    // Double clicks are swallowed, so they neither expand nor edit.
    e->accept();
}

void CFolderTreeCtrl::mouseMoveEvent(QMouseEvent *e)
{
    // Moves with a button held are dropped, so dragging cannot change the selection.
    if (e->buttons() != Qt::NoButton) {
        e->accept();
        return;
    }
    QTreeWidget::mouseMoveEvent(e);
}

void CFolderTreeCtrl::OnLButtonDown(const QPoint &pos)
{
    const int mode = treeMode();
    // Clicks are ignored while a click worker or the host's list threads are busy.
    if (ClickThreadRunning() || (resultsHost_ && resultsHost_->ListThreadsBusy()))
        return;
    unsigned flags = TreeHitNowhere;
    QTreeWidgetItem *item = HitTest(pos, &flags);
    if (!item)
        return;
    // Kept for the click worker, which reads it through CallOnGui.
    ClickedItem = item;

    bool chosen = false;
    // The source host sets its selection texts from the item and the hit flags before any
    // expanding.
    if (mode == SourceRole && sourceHost_)
        chosen = sourceHost_->SetSelectionTexts(item, flags);

    if (flags & TreeHitOnItemStateIcon) {
        // The worker is made once and reused. The global slot is set before Start, so a second
        // click already sees it running.
        if (!clickThread_)
            clickThread_ = std::make_unique<WorkerThread>();
        CheckboxClickThread = clickThread_.get();
        clickThread_->Start([this] { CheckboxClickThreadProc(this); });
        return;
    }

    // A label click on the results' "This PC" never folds the whole tree away; its button does.
    if (!(mode == ResultsRole && item == RootItem && item->isExpanded() && !(flags & TreeHitOnItemButton)))
        item->setExpanded(!item->isExpanded());
    // A button click on the results tree only folds or unfolds the item.
    if (mode == ResultsRole && (flags & TreeHitOnItemButton))
        return;

    switch (mode) {
    case SourceRole:
        if (chosen && sourceHost_)
            sourceHost_->ApplySelectionRules(item);
        // A rule may have run a modal box; the item is still in the tree.
        item->setExpanded(true);
        break;
    case PartitionListRole:
        // The partition's text goes into the shared source selection before the handler is called
        // with it.
        SourceSelection.SelectedPartitionText = item->text(0);
        setFocus();
        setCurrentItem(item);
        if (partitionHandler_)
            partitionHandler_(item->text(0));
        break;
    case ResultsRole:
        FolderArgIsTreeItem = 1;
        ShowTreeItemFolder(item);
        break;
    default:
        break;
    }
}

void CFolderTreeCtrl::keyPressEvent(QKeyEvent *e)
{
    const int mode = treeMode();
    if (mode == ResultsRole && e->key() == Qt::Key_Space && e->modifiers() == Qt::NoModifier) {
        // The Space key toggles the caret item on this thread, without the status text.
        if (QTreeWidgetItem *item = currentItem())
            ToggleCheck(item, false);
        e->accept();
        return;
    }
    if (e->key() == Qt::Key_Down || e->key() == Qt::Key_Up) {
        QTreeWidgetItem *current = currentItem();
        // The target is found before the base handler moves the caret. The source host hears of it
        // only when it is not This PC.
        QTreeWidgetItem *target = current ? (e->key() == Qt::Key_Down ? itemBelow(current) : itemAbove(current)) : nullptr;
        QTreeWidget::keyPressEvent(e);
        if (target && mode == SourceRole && sourceHost_ && target != ThisPcItem)
            sourceHost_->OnArrowTarget(target);
        return;
    }
    QTreeWidget::keyPressEvent(e);
}
