// The source page (class DeletedFilesRecovery), the wizard's second page in every recovery mode: the source tree with its
// information panel and "Drive Information" chart, the sector range fields of the range modes,
// Back, and Next, which completes the source selection and runs the next page.
#pragma once
#include "platform/Worker.h"
#include "gui/pages/DriveCharts.h"
#include "gui/pages/FolderTreeCtrl.h"
#include "gui/pages/SourceTreeItem.h"
#include "gui/controls/CDialog.h"

#include <QRect>
#include <QRgb>
#include <functional>

class CHoverButton;
class CBitmapStatic;
class CLabel;
class CPieChartWnd;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;

// Text of the image item added last.
extern QString ImageItemText;

// Ids of the page's controls.
namespace SourcePageControl {
constexpr int Tree = 167;
constexpr int Next = 1;
constexpr int Cancel = 2;
constexpr int Back = 1100;
constexpr int Help = 1013;
constexpr int LoadLog = 1020;
constexpr int SaveLog = 1021;
constexpr int Settings = 1022;
constexpr int Search = 1023;
constexpr int Heading = 1190;
constexpr int PanelLines[7] = {1192, 1195, 1197, 1198, 1199, 1200, 1201};
constexpr int PanelFrame = 1202;
constexpr int SelectRange = 1267;
constexpr int StartLabel = 1208;
constexpr int EndLabel = 1209;
constexpr int FileSystemLabel = 1210;
constexpr int StartEdit = 1029;
constexpr int EndEdit = 1030;
constexpr int FileSystemCombo = 1268;
constexpr int RangeFrame = 1269;
}

class DeletedFilesRecovery : public CDialog, public SourceTreeHost {
    Q_OBJECT
public:
    explicit DeletedFilesRecovery(QWidget *parent = nullptr);
    ~DeletedFilesRecovery() override;

    // The pages Next runs, each modally: the analysis page, the partition list page and the
    // disk image page. Each opens through the page flow (empty while the flow has no such
    // page); tests put theirs here.
    struct NextPageRunners {
        std::function<int()> analysis;
        std::function<int()> partitionList;
        std::function<int()> diskImage;
    };
    static NextPageRunners &NextPages();
    // The desktop size the page places itself by; tests replace it.
    static std::function<QSize()> &DesktopSize();
    // The folder browser of the "Disk Image" item: the chosen folder, or empty for Cancel.
    static std::function<QString(QWidget *parent)> &ImageFolderChooser();
    // The virtual path dialog of the "Virtual Disk File" item: true when it accepted a file
    // (VirtualFilePath, SourceSelection.VirtualDiskKind, the reader open).
    static std::function<bool(QWidget *parent)> &VirtualDiskChooser();
    // The Load Log commands (toolbar 1020, menu "&Load Log").
    static std::function<void(DeletedFilesRecovery *page)> &LoadLogCommand();

    CFolderTreeCtrl *Tree() const { return tree_; }
    CPieChartWnd *Chart() const { return chart_; }
    bool TreeBuilt() const { return treeBuilt_; }
    // The panel lines in their order (1192, 1195, 1197 ... 1201).
    QLabel *PanelLine(int id) const;
    // The disk-level item and the partition item of the current selection (null for none).
    QTreeWidgetItem *SelectedSourceItem() const { return sourceItem_; }
    QTreeWidgetItem *SelectedPartitionItem() const { return partitionItem_; }

    // Fills the drive and disk items (once, when the disks counted at the first paint are known).
    void PopulateSourceTree();
    // The selected virtual disk (SourceSelection's slot and kind, VirtualFilePath), opened
    // elsewhere than through the "Virtual Disk File" item, shown and selected under it as that
    // item's dialog shows a file it opens: the item of that file when there is one, else a new
    // item in place of any of the same format.
    void ShowSelectedVirtualDisk();
    // CurrentDiskIndex, SelectedDriveLetter and device entry 0 from the selected item.
    void SetDevicePathFromSelection();
    // n -2 creates the chart, -1 does nothing, n >= 0 shows the panel of disk slot n.
    void ShowDiskInformation(int n);
    void ShowVolumeInformation(const QString &itemText);
    void ShowPartitionInformation();
    void ShowDiskPartitionChart(int slot, int selected);
    void ShowVolumeSpaceChart(double capacity, double used, double free);
    void EnableRangeControls();
    void RedrawPage();

    // SourceTreeHost.
    bool SetSelectionTexts(QTreeWidgetItem *item, unsigned hitFlags) override;
    void ApplySelectionRules(QTreeWidgetItem *item) override;
    void OnArrowTarget(QTreeWidgetItem *item) override;

protected:
    void OnOK() override;
    void OnCancel() override;
    void showEvent(QShowEvent *e) override;
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void MakeControls();
    void OnInitDialog();
    void LayoutSourcePage();
    void PlaceControls();
    void LayoutInformationPanel();
    void BuildTree();
    void OnBack();
    void OnMenuCommand(int id);
    void ShowMessage(const QString &text);

    // The rules of a click, by the kind of the clicked item.
    void SelectDiskLevel(QTreeWidgetItem *item);
    void SelectDrive(QTreeWidgetItem *item);
    void SelectPartition(QTreeWidgetItem *item);
    void OpenImageFolder();
    void OpenVirtualDisk();
    // Removes the items of the virtual disks of kind, whose reader a newly opened file replaces.
    void DropVirtualDiskItems(char kind);
    // The item of VirtualFilePath, read through the reader of kind in slot, with its partitions;
    // it becomes the selection.
    void AddVirtualDiskItem(char kind, int slot);
    void ClearSelection();
    void FocusTree(QTreeWidgetItem *caret);
    // Points the source selection at what data stands for (device, image set, sector size).
    void ApplySource(const SourceItemData &data);
    // Reads the partition table of the source data stands for into slot; the selection is
    // left as it was. Items are inserted under parent when it is given.
    int ReadSlotPartitions(const SourceItemData &data, int slot, QTreeWidgetItem *parent);
    // The message of a source that cannot be opened, or empty.
    QString AccessProblem(const SourceItemData &data) const;
    // The panels of an item that cannot be opened: its first line (and the reason, wrapped
    // across the panel, when given), no chart.
    void ShowUnreadableItem(const QString &firstLine, const QString &reason = QString());
    // An item that cannot be opened was chosen: by a click, a box with problem; by the arrow
    // keys, problem in the panel, and the box only with Next.
    void ReportUnreadable(QTreeWidgetItem *item, const QString &firstLine, const QString &problem);
    void WriteRangeFields(bool comboAlways);
    void SetLines(const QStringList &texts, const QList<int> &shownIds);

    bool RunNormalMode();
    bool RunRangeMode();

    bool byKeys_ = false;        // the selection rules run for an arrow key
    bool reasonShown_ = false;   // line 1195 holds why the item cannot be opened
    QTreeWidgetItem *unreadableByKeys_ = nullptr;
    QString unreadableProblem_;
    CFolderTreeCtrl *tree_ = nullptr;
    CPieChartWnd *chart_ = nullptr;
    CHoverButton *next_ = nullptr;
    CHoverButton *back_ = nullptr;
    CHoverButton *toolbar_[5] = {};   // 1021, 1020, 1023, 1022, 1013
    CBitmapStatic *pictures_[2] = {};
    QLabel *heading_ = nullptr;
    QLabel *lines_[7] = {};
    QGroupBox *panelFrame_ = nullptr;
    QCheckBox *selectRange_ = nullptr;
    CLabel *rangeLabels_[3] = {};
    QLineEdit *startEdit_ = nullptr;
    QLineEdit *endEdit_ = nullptr;
    QComboBox *fileSystemCombo_ = nullptr;
    QGroupBox *rangeFrame_ = nullptr;
    QRect panelArea_;
    bool initialised_ = false;
    bool treeBuilt_ = false;
    bool buildQueued_ = false;
    bool countingDisks_ = false;
    WorkerThread diskCount_;   // counts the disks when the page first shows
    bool slotZeroServesDrive_ = false;
    QTreeWidgetItem *sourceItem_ = nullptr;
    QTreeWidgetItem *partitionItem_ = nullptr;
    // The disk or image item of each geometry slot.
    QTreeWidgetItem *slotItems_[26] = {};
};

// The live source page, or null.
extern DeletedFilesRecovery *SourcePageInstance;
// The page's Next button while the page lives.
extern CHoverButton *SourceNextButton;

// The notice for a source the system would not open: the system's own reason (strerror of
// error) and advice that fits it (EACCES: rights; EPERM: the system refuses it).
QString SourceOpenProblemText(const QString &what, int error);
