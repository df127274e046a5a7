// The results page (class ViewDataInControls): the found folders in a tree with check boxes, the chosen folder's contents
// in a list, the preview area, saving, and the way back.
//
// Threads: the page and its handlers run on the GUI thread. The start-up, list-filling, select
// and deselect workers are WorkerThreads; they read the record lists, write marks (atomic) and
// reach the controls only through queued calls. Whatever frees the lists (Back, the switch to
// formatted recovery, the page's end) first stops these workers and waits for them in a local
// event loop.
#pragma once
#include "gui/pages/ColoredListCtrl.h"
#include "gui/pages/FolderTreeCtrl.h"
#include "gui/pages/TreeDamageMarks.h"
#include "platform/Worker.h"
#include "gui/controls/CDialog.h"

#include <QHash>
#include <QPointer>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

class CBitmapStatic;
class CHoverButton;
class QLabel;
class QMenu;
class QProgressBar;

// Control ids of the results page.
namespace ResultsControl {
constexpr int TreeControl = 167;
constexpr int ListControl = 1002;
constexpr int SaveButton = 1003;
constexpr int BackButton = 1;
constexpr int SaveLogButton = 1017;
constexpr int LoadLogButton = 1213;
constexpr int SearchButton = 1018;
constexpr int SettingsButton = 1131;
constexpr int HelpButton = 1004;
constexpr int ProgressBar = 1050;
constexpr int StatusText = 1051;
constexpr int StepPicture = 1161;
constexpr int HintText = 1203;
constexpr int CornerPicture = 1204;
constexpr int PreviewBar = 1259;
constexpr int PreviewCaption = 1260;
constexpr int PreviewPicture = 1189;
constexpr int PreviewPlaceholder = 1191;
constexpr int NoPreviewPicture = 1193;
constexpr int PreviewFrame = 1245;
constexpr int RichPreview = 1246;
constexpr int ZipList = 1248;
constexpr int PreviewProgress = 1058;
constexpr int PreviewStop = 1048;
constexpr int PreviewWait = 1256;
constexpr int WebView = 1247;
constexpr int HiddenButtonA = 1155;
constexpr int HiddenButtonB = 1019;
constexpr int NextButton = 2;
// Popup menu 156 of the list.
constexpr int OpenCommand = 32795;
}

class ViewDataInControls : public CDialog, public ResultsTreeHost {
    Q_OBJECT
public:
    explicit ViewDataInControls(QWidget *parent = nullptr);
    ~ViewDataInControls() override;

    // Page state.
    uint32_t ShownFolderId = 0;                 // the folder whose contents the list shows
    QTreeWidgetItem *SelectionItem = nullptr;   // the item of the last selection operation
    int LargeScreen = 0;
    int SortDescending = 0;
    int SkipBackQuestion = 0;
    int CheckChangePending = 0;
    std::atomic<int32_t> PreviewCancel{0};
    int OpenAfterExtract = 0;

    CFolderTreeCtrl *Tree() const { return tree_; }
    CColoredListCtrl *List() const { return list_; }
    ResultsListModel *ListModel() const { return model_; }
    QProgressBar *ProgressBar() const { return bar_; }
    QLabel *StatusText() const { return status_; }

    // Back without the question (the lists are freed and the page ends).
    void BackWithoutQuestion();
    // The first selected list row; the row count when none is selected.
    int GetFirstSelectedRow() const;
    // Label editing of the one selected row, else of the tree's caret item below the root.
    void RenameSelectedItem();
    // Runs a command of the menu, the buttons or the list's popup menu.
    void OnCommand(int id);

    // The contents of a folder in the list, filled by a worker.
    void ShowFolderContents(uint32_t folderId) override;
    // The selection operations the tree and the list call.
    void SelectFolderItems(QTreeWidgetItem *item, uint32_t folderId) override;
    void DeselectFolderItems(QTreeWidgetItem *item, uint32_t folderId) override;
    int FolderHasSelection(QTreeWidgetItem *item);
    void CheckFolderRows(QTreeWidgetItem *item, uint32_t folderId) override;
    void UncheckFolderRows(QTreeWidgetItem *item, uint32_t folderId) override;
    void RenameListRow(QTreeWidgetItem *item, const QString &name) override;

    // The tree's side.
    int16_t CurrentPartitionKey() const override;
    bool ListThreadsBusy() const override;
    void ShowSelectionStatus(bool shown, const QString &text) override;
    void SetBuildProgress(int percent) override;
    bool RenamePending() const override { return renamePending_.load() != 0; }
    void ClearRenamePending() override { renamePending_ = 0; }

    // Busy states of the workers (their slots).
    bool StartupRunning() const { return startupThread_.IsRunning(); }
    bool FillRunning() const;
    bool SelectAllRunning() const;
    bool DeselectAllRunning() const;
    // From the start of a preview until its end has been shown on the GUI thread.
    bool PreviewRunning() const { return previewShowing_ || previewThread_.IsRunning(); }
    void SetPreviewShowing(bool on) { previewShowing_ = on; }
    // The preview worker's slot (gui/pages/PreviewPane.h).
    WorkerThread &PreviewSlot() { return previewThread_; }
    // The exit question is open.
    bool ExitQuestionOpen() const { return exitQuestionOpen_; }
    // Back or the switch is freeing the lists and ending the page.
    bool Closing() const { return closing_; }

    // The list handlers (check box, rename, selection, double click, Open, popup, header).
    void OnListCheckToggled(int row, bool checked);
    // A row's check box in the records and the tree: a folder with its subtree and files, a file
    // with shown (the item of its folder) and the ancestors, as a click in the tree does.
    void ApplyRowCheck(const ResultsRow &row, bool checked, QTreeWidgetItem *shown);
    // The tree item of a folder record, or null.
    QTreeWidgetItem *TreeItemOfFolder(const FolderRecord *folder) const { return TreeItemOf(folder); }
    void OnListRenamed(int row, const QString &text);
    void OnListSelectionChanged(int row);
    void OnListOpen(int row);
    void OnListHeaderClicked(int column);

protected:
    void showEvent(QShowEvent *e) override;
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *e) override;
    // Back.
    void OnOK() override;
    // Esc and the close box: the exit question.
    void OnCancel() override;

private:
    void MakeControls();
    void OnInitDialog();
    void LayoutPage();
    void StartStartupThread();
    void ResultsStartupThreadProc();
    void FillListThreadProc(uint32_t folderId, uint64_t generation);
    void ApplyFill(uint64_t generation, std::vector<ResultsRow> folders, std::vector<ResultsRow> files);
    void StartFill(uint32_t folderId);
    void StartMarkWorker(char mark);
    void QueuePendingFolders(char fallbackMark);
    void SetRowsMark(QTreeWidgetItem *item, uint32_t folderId, char mark);
    // Stops every worker that reads the lists and waits for them (GUI thread keeps serving).
    void StopListWorkers();
    void FreeListsOnBack();
    void SwitchToFormattedRecovery();
    void ShowPreviewPlaceholder();
    void SetViewMode(int command);
    void ShowListPopup(const QPoint &globalPos);
    QTreeWidgetItem *TreeItemOf(const FolderRecord *folder) const;
    std::optional<uint32_t> RootFolderId() const;
    // Posts fn to the GUI thread for as long as the page lives.
    void PostToPage(std::function<void(ViewDataInControls &)> fn);

    QWidget *Item(int id) const { return items_.value(id); }

    QHash<int, QWidget *> items_;
    CFolderTreeCtrl *tree_ = nullptr;
    // The tree's marks of folders on a map's bad areas; none without a map.
    std::unique_ptr<TreeDamageMarks> treeMarks_;
    CColoredListCtrl *list_ = nullptr;
    ResultsListModel *model_ = nullptr;
    QProgressBar *bar_ = nullptr;
    QLabel *status_ = nullptr;
    QMenu *listMenu_ = nullptr;
    QPointer<ViewDataInControls> self_;

    WorkerThread startupThread_;
    WorkerThread fillThread_;
    WorkerThread selectThread_;
    WorkerThread deselectThread_;
    WorkerThread previewThread_;
    bool previewShowing_ = false;
    std::atomic<uint64_t> fillGeneration_{0};
    std::optional<uint32_t> queuedFill_;
    bool fillApplied_ = true;

    std::atomic<int32_t> renamePending_{0};
    bool initialised_ = false;
    bool exitQuestionOpen_ = false;
    bool closing_ = false;
    bool startupHintShown_ = false;
    ViewDataInControls *previousInstance_ = nullptr;
};

// The live results page (null when none is open).
extern std::atomic<ViewDataInControls *> ResultsBrowserInstance;
// Progress bar 1050 of the live page.
extern std::atomic<QProgressBar *> ResultsProgressBar;
