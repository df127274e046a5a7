// The one tree control of the wizard pages. Its role follows WizardModes.TreeMode whenever it
// builds its roots or handles an event: 1 the source tree, 2 the results tree (check boxes that
// keep the folder records' selection marks in step), 5 the partition list.
#pragma once
#include "gui/dialogs/ResultsSelectionSnapshot.h"

#include <QIcon>
#include <QTreeWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class WorkerThread;
struct FolderRecord;

// Where a point lies relative to the item under it.
enum TreeHitFlag : unsigned {
    TreeHitNowhere = 0x01,
    TreeHitOnItemIcon = 0x02,
    TreeHitOnItemLabel = 0x04,
    TreeHitOnItemIndent = 0x08,
    TreeHitOnItemButton = 0x10,
    TreeHitOnItemRight = 0x20,
    TreeHitOnItemStateIcon = 0x40,
};

// The source page's side of the source tree (GUI thread).
class SourceTreeHost {
public:
    virtual ~SourceTreeHost() = default;
    // A left click on item: the selection from the clicked item. True when the click chose it.
    virtual bool SetSelectionTexts(QTreeWidgetItem *item, unsigned hitFlags) = 0;
    // After the expansion toggle, for an item the click chose.
    virtual void ApplySelectionRules(QTreeWidgetItem *item) = 0;
    // The Up or Down key moved the caret onto item.
    virtual void OnArrowTarget(QTreeWidgetItem *item) = 0;
};

// The results browser's side of the results tree. Called on the GUI thread.
class ResultsTreeHost {
public:
    virtual ~ResultsTreeHost() = default;
    // The partition key whose folders the tree shows.
    virtual int16_t CurrentPartitionKey() const = 0;
    // The preview, list-filling, select-all or deselect-all thread runs: clicks are ignored.
    virtual bool ListThreadsBusy() const { return false; }
    // Status text 1051 and progress bar 1050: shown with text, or hidden.
    virtual void ShowSelectionStatus(bool shown, const QString &text) { (void)shown, (void)text; }
    // The progress of BuildResultFolderTree, 0 to 100.
    virtual void SetBuildProgress(int percent) { (void)percent; }
    // A label edit of the tree has just been accepted.
    virtual bool RenamePending() const { return false; }
    virtual void ClearRenamePending() {}
    // ShownFolderId := folderId, then the list shows that folder's contents.
    virtual void ShowFolderContents(uint32_t folderId) { (void)folderId; }
    // The selection operations on the list and the file records.
    virtual void SelectFolderItems(QTreeWidgetItem *item, uint32_t folderId) { (void)item, (void)folderId; }
    virtual void DeselectFolderItems(QTreeWidgetItem *item, uint32_t folderId) { (void)item, (void)folderId; }
    virtual void CheckFolderRows(QTreeWidgetItem *item, uint32_t folderId) { (void)item, (void)folderId; }
    virtual void UncheckFolderRows(QTreeWidgetItem *item, uint32_t folderId) { (void)item, (void)folderId; }
    virtual void RenameListRow(QTreeWidgetItem *item, const QString &name) { (void)item, (void)name; }
};

// A results-tree item keeps the id and the partition key of its folder record.
constexpr int FolderIdRole = Qt::UserRole + 2;
constexpr int FolderKeyRole = Qt::UserRole + 3;

// The worker of the last check-box click while it runs; null otherwise (then clicks are taken).
extern std::atomic<WorkerThread *> CheckboxClickThread;
// Set to 1 by every check propagation and every results-tree click: the saving walk then
// starts from a tree item.
extern std::atomic<int32_t> FolderArgIsTreeItem;

// The folder ids the results tree queued while marking folders, for the select-all and
// deselect-all workers. Safe from any thread.
void AppendPendingFolderId(int32_t value);
std::vector<int32_t> PendingFolderIdsSnapshot();
void FreePendingFolderIds();

class CFolderTreeCtrl : public QTreeWidget, public SelectionTreeView {
    Q_OBJECT
public:
    explicit CFolderTreeCtrl(QWidget *parent = nullptr);
    ~CFolderTreeCtrl() override;

    // Results role: size of the checked selection (the data-size walk keeps them).
    int32_t SelectionFileCount = 0;
    uint64_t SelectionByteCount = 0;
    // Results role: 1 while record marking is suspended (every record is already marked).
    std::atomic<int32_t> RootMarked{0};
    QTreeWidgetItem *ThisPcItem = nullptr;
    QTreeWidgetItem *LogicalDrivesItem = nullptr;
    // "Physical Disks" (source), "This PC" (results), "File System" (partition list).
    QTreeWidgetItem *RootItem = nullptr;
    QTreeWidgetItem *DiskImageItem = nullptr;
    QTreeWidgetItem *VirtualDiskItem = nullptr;  // "Virtual Disk File": opens the virtual path dialog
    QTreeWidgetItem *ShownItem = nullptr;
    QTreeWidgetItem *LastDiskItem = nullptr;
    QTreeWidgetItem *ClickedItem = nullptr;
    QTreeWidgetItem *ImageItem = nullptr;
    int32_t BuiltFolderCount = 0;

    void SetSourceHost(SourceTreeHost *host) { sourceHost_ = host; }
    void SetResultsHost(ResultsTreeHost *host) { resultsHost_ = host; }
    // Partition-list role: what a click hands the partition list page (the item's text).
    void SetPartitionListHandler(std::function<void(const QString &)> handler) { partitionHandler_ = std::move(handler); }

    // Inserts the roots of the current role. From any thread (the tree is built on the GUI thread).
    void InsertSourceRoots();
    // insert 1: text as the last child of RootItem, kept in LastDiskItem. Returns LastDiskItem.
    QTreeWidgetItem *InsertDiskItem(const QString &text, int insert);
    // text as the last child of parent with image (0 and 1 the role's icons, others none).
    QTreeWidgetItem *InsertChildItem(QTreeWidgetItem *parent, const QString &text, int image);
    // text under parent in sorted position, folder icon (a check box in the results role).
    QTreeWidgetItem *InsertFolderItem(QTreeWidgetItem *parent, const QString &text);
    // Results role: the folders of the current partition below parentId, under parentItem.
    // Each folder is inserted once: a folder that is its own parent, or that is met again
    // through a cycle of parents, is left out. From any thread.
    void BuildResultFolderTree(QTreeWidgetItem *parentItem, uint32_t parentId);
    // The item's path below RootItem: the texts joined by "\" (empty for RootItem).
    QString GetTreeItemPath(QTreeWidgetItem *item) const;

    // 1 checked, 0 unchecked, -1 no check box.
    int GetItemCheck(QTreeWidgetItem *item) const;
    // Item and its ancestors show the third state where only some folders below them are checked.
    void ShowPartialChecks(QTreeWidgetItem *item);
    void CheckItem(QTreeWidgetItem *item);
    void UncheckItem(QTreeWidgetItem *item);
    void CheckSubtree(QTreeWidgetItem *item);
    void UncheckSubtree(QTreeWidgetItem *item);
    int AllChildrenChecked(QTreeWidgetItem *item) const;
    int AnyChildBold(QTreeWidgetItem *item) const;
    void UpdateAncestorChecks(QTreeWidgetItem *item);
    void UpdateAncestorBold(QTreeWidgetItem *item);
    void MarkFolderSelected(QTreeWidgetItem *item);
    void MarkFolderDeselected(QTreeWidgetItem *item);
    void MarkFolderRowsChecked(QTreeWidgetItem *item);
    void MarkFolderRowsUnchecked(QTreeWidgetItem *item);
    bool IsBold(QTreeWidgetItem *item) const;

    // The folder record of item in the current partition, or null.
    FolderRecord *RecordOfItem(QTreeWidgetItem *item) const;
    // What the saving side's snapshot reads.
    QTreeWidgetItem *SelectionRoot() const override { return RootItem; }
    int SelectionCheck(QTreeWidgetItem *item) const override { return GetItemCheck(item); }
    const FolderRecord *SelectionRecord(QTreeWidgetItem *item) const override { return RecordOfItem(item); }
    // Results role: lists the item's folder.
    void ShowTreeItemFolder(QTreeWidgetItem *item);
    // Results role: finishes an accepted label edit of item (the record's name, the list row).
    void ApplyPendingRename(QTreeWidgetItem *item);

    // The worker of a check-box click: toggles ClickedItem with its subtree and ancestors.
    static int CheckboxClickThreadProc(CFolderTreeCtrl *tree);

    // The item under a point of the viewport and where on it the point lies.
    QTreeWidgetItem *HitTest(const QPoint &pos, unsigned *flags) const;
    // The check box of an item in viewport coordinates (empty without one).
    QRect StateIconRect(QTreeWidgetItem *item) const;

    bool ClickThreadRunning() const;

protected:
    void mousePressEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;

private:
    void OnLButtonDown(const QPoint &pos);
    // Checks or unchecks item, its subtree and its ancestors (the click propagation); withStatus
    // shows the browser's status text meanwhile.
    void ToggleCheck(QTreeWidgetItem *item, bool withStatus);
    void SetSubtree(QTreeWidgetItem *item, bool check);
    QRect ItemPartRect(QTreeWidgetItem *item, int part) const;
    FolderRecord *RecordOfItemAnyKey(QTreeWidgetItem *item) const;
    std::optional<uint32_t> FolderIdOf(QTreeWidgetItem *item) const;
    int16_t PartitionKey() const;

    SourceTreeHost *sourceHost_ = nullptr;
    ResultsTreeHost *resultsHost_ = nullptr;
    std::function<void(const QString &)> partitionHandler_;
    std::unique_ptr<WorkerThread> clickThread_;
    QIcon icons_[3];
};
