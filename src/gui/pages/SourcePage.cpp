/*
 * The source page dialog: it builds its controls once, places them by the client area's size,
 * counts the disks off the GUI thread after the first paint and then fills the source tree. Next
 * checks the chosen tree item and then either the normal mode (partition bounds from the
 * selection) or the range mode (bounds and file system from the fields). It then hides the page,
 * runs the next pages through the replaceable runners and shows the page again. Settings travel
 * through the shared WizardModes and SourceSelection. The required order is showEvent →
 * OnInitDialog once, a paint queues BuildTree, and Next is refused until the tree is built.
 */
#include "gui/pages/SourcePage.h"
#include "gui/common/AboutBox.h"
#include "gui/common/DiskCount.h"
#include "gui/common/HelpPage.h"
#include "gui/common/MessageBoxes.h"
#include "gui/common/PageFlow.h"
#include "diskio/SectorReader.h"
#include "engine/FileSystemTable.h"
#include "engine/Geometry.h"
#include "engine/PartitionTable.h"
#include "platform/SharedState.h"
#include "gui/controls/CBitmapStatic.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "gui/controls/CPieChartWnd.h"
#include "gui/controls/PageMenu.h"
#include "gui/controls/PageRect.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QStandardItemModel>
#include <QEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

// Set in OnInitDialog; the destructor clears it only while it still points at this page, so an
// older page's destruction never clears a newer one.
DeletedFilesRecovery *SourcePageInstance = nullptr;
CHoverButton *SourceNextButton = nullptr;

namespace {
using namespace SourcePageControl;

// A toolbar button: its control id, its bitmap strip and its tip, which also becomes the button's
// accessible name.
struct ToolButton {
    int id;
    const char *bitmap;
    const char *tip;
};
// Left to right.
constexpr ToolButton toolButtons[5] = {
    {SaveLog, "Save-Recovery-tbar.bmp", "Save Log"},
    {LoadLog, "Load-Recovery-tbar.bmp", "Load log"},
    {Search, "Search-tbar.bmp", "Search"},
    {Settings, "recover-tbar.bmp", "Settings"},
    {Help, "Help-tbar.bmp", "Help"},
};

// Menu items the source page does not offer.
constexpr int greyedCommands[] = {IdRecoverSelected, IdSearchData, IdRenameData, IdFormattedDataRecovery,
                                  IdSaveLog, IdRecoveryFilter, IdLargeIcons, IdDetails, IdSmallIcons};

// PlaceControls measures this text's width (plus 24) to size the label column of all three range
// rows.
const QString startRangeText = QStringLiteral("Starting Range :");

// A range field: an unsigned decimal sector number of up to 64 bits.
bool readSectorField(const QLineEdit *edit, uint64_t *value)
{
    // Surrounding spaces are allowed; the digit check then rejects signs and other forms, e.g.
    // "+5", "-5" or "1e3".
    const QString text = edit->text().trimmed();
    if (text.isEmpty())
        return false;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    bool ok = false;
    // toULongLong reports overflow through ok: "18446744073709551615" is accepted, but
    // "18446744073709551616" sets ok false and is rejected.
    const qulonglong v = text.toULongLong(&ok);
    if (!ok)
        return false;
    *value = v;
    return true;
}

// The title suffix for WizardModes.SelectedRecoveryMode; any mode other than 1, 2, 3 or 5 leaves
// the base title alone.
QString modeSuffix(int mode)
{
    switch (mode) {
    case 1: return QStringLiteral(" - Deleted Data Recovery");
    case 2: return QStringLiteral(" - Formatted Data Recovery");
    case 3: return QStringLiteral(" - Partition Data Recovery");
    case 5: return QStringLiteral(" - Create Disk Image");
    default: return QString();
    }
}
}

// The runners are built on the first call only, so HasPage is asked once; tests may overwrite the
// returned members afterwards.
DeletedFilesRecovery::NextPageRunners &DeletedFilesRecovery::NextPages()
{
    // Each runs its page through the flow; none where the flow has no such page yet.
    const auto through = [](WizardPage page) -> std::function<int()> {
        if (!HasPage(page))
            return {};
        return [page] { return OpenPage(page); };
    };
    static NextPageRunners runners{
        through(WizardPage::Analysis),
        through(WizardPage::PartitionList),
        through(WizardPage::DiskImage),
    };
    return runners;
}

std::function<QSize()> &DeletedFilesRecovery::DesktopSize()
{
    // Falls back to 1280 x 800 when there is no primary screen.
    static std::function<QSize()> size = [] {
        const QScreen *screen = QGuiApplication::primaryScreen();
        return screen ? screen->geometry().size() : QSize(1280, 800);
    };
    return size;
}

std::function<void(DeletedFilesRecovery *)> &DeletedFilesRecovery::LoadLogCommand()
{
    // Empty until someone assigns it; OnMenuCommand then ignores Load Log.
    static std::function<void(DeletedFilesRecovery *)> command;
    return command;
}

DeletedFilesRecovery::DeletedFilesRecovery(QWidget *parent) : CDialog(parent)
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint);
    SetMenu(CreateMenu133(this));
    // The starting size comes from dialog units 555 x 318; LayoutSourcePage later sets the real
    // geometry.
    resize(DialogUnits(0, 0, 555, 318).size());
    MakeControls();
    // Resizes of the client area reach eventFilter, which re-places the controls.
    ClientArea()->installEventFilter(this);
    connect(GetMenu(), &QMenuBar::triggered, this, [this](QAction *a) { OnMenuCommand(a->data().toInt()); });
}

DeletedFilesRecovery::~DeletedFilesRecovery()
{
    if (SourcePageInstance == this)
        SourcePageInstance = nullptr;
    if (SourceNextButton == next_)
        SourceNextButton = nullptr;
}

void DeletedFilesRecovery::MakeControls()
{
    tree_ = Make<CFolderTreeCtrl>(SourcePageControl::Tree);
    tree_->SetSourceHost(this);
    next_ = Make<CHoverButton>(Next);
    next_->setAccessibleName(QStringLiteral("Next"));
    back_ = Make<CHoverButton>(Back);
    back_->setAccessibleName(QStringLiteral("Back"));
    // The toolbar indices follow toolButtons: index 1 is Load Log and index 4 is Help, as the
    // connections below assume.
    for (int i = 0; i < 5; ++i) {
        toolbar_[i] = Make<CHoverButton>(toolButtons[i].id);
        toolbar_[i]->setAccessibleName(QString::fromLatin1(toolButtons[i].tip));
    }
    pictures_[0] = Make<CBitmapStatic>(1157);
    pictures_[1] = Make<CBitmapStatic>(1204);
    heading_ = Make<QLabel>(Heading);
    panelFrame_ = Make<QGroupBox>(PanelFrame);
    for (int i = 0; i < 7; ++i)
        lines_[i] = Make<QLabel>(PanelLines[i]);
    rangeFrame_ = Make<QGroupBox>(RangeFrame);
    selectRange_ = Make<QCheckBox>(SelectRange);
    selectRange_->setText(QStringLiteral("Select Range"));
    const char *labelTexts[3] = {"Starting Range  :", "Ending Range    :", "File System        :"};
    const int labelIds[3] = {StartLabel, EndLabel, FileSystemLabel};
    for (int i = 0; i < 3; ++i) {
        rangeLabels_[i] = Make<CLabel>(labelIds[i]);
        rangeLabels_[i]->setText(QString::fromLatin1(labelTexts[i]));
        rangeLabels_[i]->setWordWrap(false);
    }
    startEdit_ = Make<QLineEdit>(StartEdit);
    endEdit_ = Make<QLineEdit>(EndEdit);
    fileSystemCombo_ = Make<QComboBox>(FileSystemCombo);
    // The file-system table's choices, in their order.
    for (const FileSystemChoice &choice : FileSystemChoices())
        fileSystemCombo_->addItem(QString::fromLatin1(choice.text));
    // "UNKNOWN" is taken by the imaging alone: elsewhere it keeps its place but cannot be chosen.
    if (WizardModes.CreateImageMode != 1)
        if (auto *items = qobject_cast<QStandardItemModel *>(fileSystemCombo_->model()))
            if (QStandardItem *unknown = items->item(FileSystemChoiceIndex(FileSystemKind::Other)))
                unknown->setEnabled(false);
    // With index -1 nothing is chosen, so Next in a range mode asks for a partition type unless
    // the page is imaging.
    fileSystemCombo_->setCurrentIndex(-1);
    // The hidden Cancel button takes no focus, so Tab never reaches it; its click still leads to
    // OnCancel.
    auto *cancel = Make<QPushButton>(Cancel);
    cancel->setText(QStringLiteral("&Cancel"));
    cancel->setAutoDefault(false);
    cancel->setFocusPolicy(Qt::NoFocus);
    cancel->hide();

    // The panel frames lie beneath what they frame.
    panelFrame_->lower();
    // Stacks the range frame under the check box, so the box is drawn above it.
    rangeFrame_->stackUnder(selectRange_);

    connect(next_, &QAbstractButton::clicked, this, [this] { OnOK(); });
    connect(back_, &QAbstractButton::clicked, this, [this] { OnBack(); });
    connect(toolbar_[4], &QAbstractButton::clicked, this, [] { OpenHelpPage(); });
    connect(toolbar_[1], &QAbstractButton::clicked, this, [this] { OnMenuCommand(IdLoadLog); });
    connect(selectRange_, &QCheckBox::toggled, this, [this] { EnableRangeControls(); });
    connect(cancel, &QAbstractButton::clicked, this, [this] { OnCancel(); });
}

QLabel *DeletedFilesRecovery::PanelLine(int id) const
{
    // A linear search over PanelLines; an id not in that list gives null.
    for (int i = 0; i < 7; ++i)
        if (PanelLines[i] == id)
            return lines_[i];
    return nullptr;
}

void DeletedFilesRecovery::showEvent(QShowEvent *e)
{
    // Runs once, on the first show. initialised_ also gates the placing in eventFilter and the
    // redraw in resizeEvent, so no layout happens before this.
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
    }
    CDialog::showEvent(e);
}

void DeletedFilesRecovery::OnInitDialog()
{
    SourcePageInstance = this;
    WizardModes.TreeMode = 1;
    LayoutSourcePage();
    SourceNextButton = next_;
    // -2 creates the chart, so PlaceControls can give chart_ its geometry right after.
    ShowDiskInformation(-2);
    LayoutInformationPanel();
    PlaceControls();
    RedrawPage();
}

void DeletedFilesRecovery::LayoutSourcePage()
{
    for (int id : {1198, 1199, 1200})
        PanelLine(id)->hide();
    ProgramIdentity.WindowTitle = ProgramIdentity.BaseWindowTitle + modeSuffix(WizardModes.SelectedRecoveryMode);
    ApplyCommonLook();
    setWindowIcon(ProgramIcon());

    // Size by the desktop; always 100 pixels right of and 50 below its corner.
    setMinimumSize(280, 250);
    setGeometry(WizardPageRect(QRect(QPoint(0, 0), DesktopSize()()), QSize(280, 250)));

    for (CLabel *label : rangeLabels_)
        ApplyMessageLabelFont(label, VerticalFactor());

    heading_->setText(QStringLiteral("Select Disk/Image from which you want to recover your data"));
    QFont headingFont(QStringLiteral("Arial"));
    headingFont.setPixelSize(16);
    headingFont.setBold(true);
    heading_->setFont(headingFont);
    QPalette headingPalette = heading_->palette();
    headingPalette.setColor(QPalette::WindowText, QColor(158, 78, 39));
    heading_->setPalette(headingPalette);

    setWindowTitle(ProgramIdentity.WindowTitle);

    next_->LoadBitmaps(QStringLiteral("Next-btn.bmp"), 4);
    back_->LoadBitmaps(QStringLiteral("Back-btn.bmp"), 4);
    for (int i = 0; i < 5; ++i) {
        toolbar_[i]->LoadBitmaps(QString::fromLatin1(toolButtons[i].bitmap), 4);
        // Only the Help button gets true as the second argument.
        toolbar_[i]->SetToolTipText(QString::fromLatin1(toolButtons[i].tip), toolButtons[i].id == Help);
    }
    // Load Log is off in mode 5; Save Log, Search and Settings (indices 0, 2, 3) are always off on
    // this page.
    toolbar_[1]->setEnabled(WizardModes.SelectedRecoveryMode != 5);
    for (int i : {0, 2, 3})
        toolbar_[i]->setEnabled(false);

    for (int id : greyedCommands)
        EnableMenuCommand(GetMenu(), id, false);
}

void DeletedFilesRecovery::PlaceControls()
{
    const QWidget *client = ClientArea();
    const int w = client->width();
    const int h = client->height();
    const int m = 8;
    const float sy = VerticalFactor();

    int x = m;
    for (CHoverButton *b : toolbar_) {
        b->move(x, 6);
        x += b->width() + 8;
    }
    // The buttons sit at y = 6, so the toolbar ends at least 36 pixels down, whatever their
    // height.
    const int toolbarBottom = 6 + qMax(30, toolbar_[0]->height());
    heading_->setGeometry(m, toolbarBottom + 8, w - 2 * m, 24);

    // Next and Back at the bottom right; their strips give their size.
    const QSize nextSize = next_->size().isEmpty() ? QSize(qMax(1, w / 10), qMax(1, h / 35)) : next_->size();
    const QSize backSize = back_->size().isEmpty() ? nextSize : back_->size();
    next_->setGeometry(w - m - nextSize.width(), h - m - nextSize.height(), nextSize.width(), nextSize.height());
    back_->setGeometry(next_->x() - 10 - backSize.width(), next_->y(), backSize.width(), backSize.height());

    const int top = heading_->geometry().bottom() + 10;
    const int bottom = next_->y() - 10;
    // The tree takes 34% of the width but no less than 120 pixels: w = 1000 gives 340.
    const int treeWidth = qMax(120, int(w * 0.34));
    tree_->setGeometry(m, top, treeWidth, qMax(40, bottom - top));

    panelArea_ = QRect(tree_->geometry().right() + 12, top, qMax(60, w - tree_->geometry().right() - 12 - m),
                       qMax(40, bottom - top));
    panelFrame_->setGeometry(panelArea_);

    // Panel lines at the left of the panel, the chart to their right.
    const int lineX = panelArea_.left() + 16;
    const int lineY = panelArea_.top() + 22;
    const int lineWidth = int(panelArea_.width() * 0.42);
    // The row step scales by the vertical factor with a floor of 18: sy 1.0 gives 25, and sy 0.6
    // gives 15, raised to 18.
    const int step = qMax(18, int(25 * sy));
    int row = 0;
    // Every line gets a geometry, but only shown lines advance row, so the shown ones stack
    // without gaps.
    for (QLabel *line : lines_) {
        line->setGeometry(lineX, lineY + row * step, lineWidth, step - 2);
        if (!line->isHidden())
            ++row;
    }
    // Why an item cannot be opened: wrapped across the panel (no chart then), above the range fields.
    QLabel *reason = lines_[1];
    reason->setWordWrap(reasonShown_);
    if (reasonShown_)
        reason->setGeometry(lineX, lineY + step, qMax(40, panelArea_.right() - 12 - lineX),
                            qMax(step - 2, qMin(4 * step, panelArea_.bottom() - 8 - (lineY + step))));

    const int chartX = lineX + lineWidth + 8;
    const int chartWidth = qMax(40, panelArea_.right() - 12 - chartX);
    // The chart is 58% as tall as it is wide, within the panel height minus 32: a width of 300
    // gives 174.
    const int chartHeight = qMax(40, qMin(panelArea_.height() - 32, int(chartWidth * 0.58)));
    if (chart_)
        chart_->setGeometry(chartX, panelArea_.top() + 18, chartWidth, chartHeight);

    // The range fields below the lines, as wide as the label text asks.
    const QFontMetrics fm(rangeLabels_[0]->font());
    const int labelWidth = fm.horizontalAdvance(startRangeText) + 24;
    const int fieldWidth = qMax(120, lineWidth - labelWidth - 24);
    // Below the longest panel (five lines), so that the fields stay where they are.
    const int rangeTop = lineY + 5 * step + 14;
    const int rowHeight = qMax(26, fm.height() + 10);
    // The frame holds four rows (the check box and three fields) plus 24 pixels of margin.
    rangeFrame_->setGeometry(lineX - 8, rangeTop, labelWidth + fieldWidth + 28, 4 * rowHeight + 24);
    selectRange_->setGeometry(lineX, rangeTop + 14, labelWidth + fieldWidth, rowHeight - 4);
    QWidget *fields[3] = {startEdit_, endEdit_, fileSystemCombo_};
    for (int i = 0; i < 3; ++i) {
        const int y = rangeTop + 14 + (i + 1) * rowHeight;
        rangeLabels_[i]->setGeometry(lineX, y, labelWidth, rowHeight - 4);
        fields[i]->setGeometry(lineX + labelWidth + 8, y, fieldWidth, rowHeight - 4);
    }
    // The two pictures are kept at zero size.
    pictures_[0]->setGeometry(0, 0, 0, 0);
    pictures_[1]->setGeometry(w - 10, 0, 0, 0);
}

void DeletedFilesRecovery::LayoutInformationPanel()
{
    QFont panelFont(QStringLiteral("Arial"));
    panelFont.setWeight(QFont::Bold);
    const QWidget *client = ClientArea();
    // 18-pixel text on a client larger than 2000 x 1200, else 14.
    panelFont.setPixelSize(client->width() > 2000 && client->height() > 1200 ? 18 : 14);
    for (QLabel *line : lines_)
        line->setFont(panelFont);
    panelFrame_->setTitle(QString());
    PanelLine(1192)->setText(QStringLiteral("Physical Disk Number : "));
    PanelLine(1195)->setText(QStringLiteral("Model : "));
    PanelLine(1197)->setText(QStringLiteral("Media Type : "));
    PanelLine(1201)->setText(QStringLiteral("Disk Size : "));
    for (int id : {1192, 1195, 1197, 1201})
        PanelLine(id)->show();

    // The range check box, fields, labels and frame show only in the range modes.
    const bool range = WizardModes.RangeMode != 0;
    QWidget *rangeControls[] = {selectRange_, rangeLabels_[0], rangeLabels_[1], rangeLabels_[2],
                                startEdit_, endEdit_, rangeFrame_, fileSystemCombo_};
    for (QWidget *c : rangeControls)
        c->setVisible(range);
    if (range)
        EnableRangeControls();
}

void DeletedFilesRecovery::EnableRangeControls()
{
    const bool on = selectRange_->isChecked();
    startEdit_->setEnabled(on);
    endEdit_->setEnabled(on);
    // Next asks for the file system whether or not the range is typed.
    fileSystemCombo_->setEnabled(true);
}

void DeletedFilesRecovery::RedrawPage()
{
    update();
}

bool DeletedFilesRecovery::eventFilter(QObject *watched, QEvent *event)
{
    // Placing waits for OnInitDialog, since the client is resized before it.
    if (watched == ClientArea() && event->type() == QEvent::Resize && initialised_)
        PlaceControls();
    return CDialog::eventFilter(watched, event);
}

void DeletedFilesRecovery::resizeEvent(QResizeEvent *e)
{
    CDialog::resizeEvent(e);
    if (initialised_)
        RedrawPage();
}

void DeletedFilesRecovery::paintEvent(QPaintEvent *e)
{
    CDialog::paintEvent(e);
    // The tree is built once the page is first on screen.
    if (!treeBuilt_ && !buildQueued_) {
        buildQueued_ = true;
        QTimer::singleShot(0, this, [this] { BuildTree(); });
    }
}

void DeletedFilesRecovery::BuildTree()
{
    // A second call while counting, or after the build, does nothing.
    if (treeBuilt_ || countingDisks_)
        return;
    // The disks are counted off the GUI thread: the page takes input meanwhile, and the tree
    // is filled once they are known.
    countingDisks_ = true;
    tree_->InsertSourceRoots();
    SetLines({CountingDisksText()}, {1192});
    // The completion clears countingDisks_, then sets treeBuilt_, which OnOK waits for. It then
    // clears the panel lines, fills the tree and selects This PC.
    CountDisksOffGui(this, diskCount_, [this] {
        countingDisks_ = false;
        treeBuilt_ = true;
        SetLines({}, {});
        PopulateSourceTree();
        tree_->setFocus();
        tree_->setCurrentItem(tree_->ThisPcItem);
    });
}

void DeletedFilesRecovery::keyPressEvent(QKeyEvent *e)
{
    // F1 opens help before CDialog sees the key.
    if (e->key() == Qt::Key_F1) {
        OpenHelpPage();
        return;
    }
    CDialog::keyPressEvent(e);
}

void DeletedFilesRecovery::OnMenuCommand(int id)
{
    switch (id) {
    case IdViewHelp:
        OpenHelpPage();
        break;
    case IdAbout:
        ShowAboutBox();
        break;
    case IdExit:
        ConfirmExit();
        break;
    case IdLoadLog:
        if (auto &command = LoadLogCommand())
            command(this);
        break;
    default:
        break;
    }
}

void DeletedFilesRecovery::ReportUnreadable(QTreeWidgetItem *item, const QString &firstLine, const QString &problem)
{
    // Reached by the arrow keys: the reason goes into the panel, and a box only with Next, so
    // that no box swallows the next keys.
    if (byKeys_) {
        // The item and problem are kept so that Next on this same item shows the box then.
        ShowUnreadableItem(firstLine, problem);
        unreadableByKeys_ = item;
        unreadableProblem_ = problem;
        FocusTree(item);
        return;
    }
    // For a click, the panel gets only the first line and the problem goes into a box.
    ShowUnreadableItem(firstLine);
    FocusTree(item);
    ShowMessage(problem);
}

void DeletedFilesRecovery::ShowMessage(const QString &text)
{
    ViewMsgBox box;
    box.MessageText = text;
    box.DoModal();
}

void DeletedFilesRecovery::OnCancel()
{
    ConfirmExit();
}

void DeletedFilesRecovery::OnBack()
{
    // Back forgets the chosen path and the image flag, then ends the page with IDCANCEL.
    SourceSelection.SelectedSourcePath.clear();
    SourceSelection.IsImageSource = 0;
    EndDialog(IDCANCEL);
}

void DeletedFilesRecovery::OnOK()
{
    // Enter in the tree is Next; elsewhere (a field) it does nothing; nothing while the disks
    // are counted.
    if ((focusWidget() != next_ && focusWidget() != tree_) || !treeBuilt_)
        return;
    // The deferred box of an item reached by the arrow keys shows now, and Next goes no further.
    if (unreadableByKeys_ && tree_->currentItem() == unreadableByKeys_) {
        ShowMessage(unreadableProblem_);
        return;
    }
    // The bad-sector choice is reset and the sector cache dropped before ApplySource points the
    // selection at the new source.
    BadSectorChoice = 0;
    DropSectorCache();

    const SourceItemData source = SourceItemOf(sourceItem_);
    // The group items refuse with a prompt to pick one of their children; every other kind goes
    // on.
    switch (source.kind) {
    case SourceItemKind::None:
    case SourceItemKind::LogicalDrives:
        ShowMessage(QStringLiteral("Please select Logical Drive."));
        return;
    case SourceItemKind::PhysicalDisks:
        ShowMessage(QStringLiteral("Please select Physical Disk."));
        return;
    case SourceItemKind::DiskImages:
        ShowMessage(QStringLiteral("Please select Disk Image."));
        return;
    default:
        break;
    }
    if (const QString problem = AccessProblem(source); !problem.isEmpty()) {
        ShowMessage(problem);
        return;
    }
    // The device, the image set and the sector size come from the chosen item itself, so an
    // image is read as an image (and a disk as a disk) whatever ran before.
    ApplySource(source);

    // false means a message was shown and the page stays as it is.
    const bool ran = WizardModes.RangeMode == 0 ? RunNormalMode() : RunRangeMode();
    if (!ran)
        return;
    WizardModes.TreeMode = 1;
    SourceSelection.IsImageSource = 0;
}

bool DeletedFilesRecovery::RunNormalMode()
{
    SourceSelectionState &s = SourceSelection;
    const FileSystemKind kind = SelectedFileSystemKind();
    // "UNKNOWN" is refused in the normal mode.
    if (kind == FileSystemKind::Other) {
        ShowMessage(QStringLiteral("Select partition type"));
        return false;
    }
    // In this mode the bounds come from the selection, not from the fields.
    if (!(s.PartitionLastLba > s.PartitionStartLba)) {
        ShowMessage(QStringLiteral("End lSectorNoRead should be bigger than Start lSectorNoRead"));
        return false;
    }
    if (!LoadFileSystemGeometry()) {
        // The reason, when the boot sector was found but its values cannot be used.
        const QString reason = FileSystemGeometryRefusal();
        ShowMessage(QStringLiteral("The boot sector of the selected %1 partition cannot be read or is damaged, so it "
                                   "cannot be analysed.%2 Please select another partition, or use Partition Data "
                                   "Recovery.")
                        .arg(FileSystemShownName(s.FileSystem), reason.isEmpty() ? QString() : QLatin1Char(' ') + reason));
        return false;
    }
    // Damage the load read past, said before the analysis.
    if (const QString warning = FileSystemGeometryWarning(); !warning.isEmpty())
        ShowMessage(QStringLiteral("The selected %1 partition is damaged but can be analysed. %2")
                        .arg(FileSystemShownName(s.FileSystem), warning));
    // The page is hidden while the analysis runs and shown again afterwards; the runner's result
    // is not used.
    WizardModes.PartitionPass = 0;
    WizardModes.PartitionMode = 0;
    hide();
    if (auto &run = NextPages().analysis)
        run();
    show();
    return true;
}

bool DeletedFilesRecovery::RunRangeMode()
{
    SourceSelectionState &s = SourceSelection;
    // These are set before any field is checked, so they stay set even when a field is refused.
    WizardModes.PartitionPass = 0;
    s.SelectedDiskNumber = 0;
    WizardModes.PartitionMode = 1;
    uint64_t start = 0;
    uint64_t end = 0;
    if (!readSectorField(startEdit_, &start)) {
        ShowMessage(QStringLiteral("Start lSectorNoRead is not valid."));
        return false;
    }
    // The start is stored before the end is read, so a bad end leaves the new start in place.
    s.PartitionStartLba = start;
    if (!readSectorField(endEdit_, &end)) {
        ShowMessage(QStringLiteral("End lSectorNoRead is not valid."));
        return false;
    }
    s.PartitionLastLba = end;
    if (!(end > start)) {
        ShowMessage(QStringLiteral("End lSectorNoRead should be bigger than start lSectorNoRead."));
        return false;
    }
    // The range ends with its disk: sectors past it are not there to be read.
    const uint64_t diskSectors = SourceDiskSectors(s.CurrentDevicePath());
    // A count of 0 skips the check; for a disk of 1000 sectors, a start of 1000 is refused.
    if (diskSectors > 0 && start >= diskSectors) {
        ShowMessage(QStringLiteral("Start lSectorNoRead is not valid."));
        return false;
    }
    // Replaces the end stored above with CutAtDiskEnd's result for this disk.
    s.PartitionLastLba = CutAtDiskEnd(start, end, diskSectors);
    // "UNKNOWN" keeps the selection's file system, and only the imaging takes it.
    const std::span<const FileSystemChoice> choices = FileSystemChoices();
    // No choice or an out-of-range index passes only when imaging, and s.FileSystem is left as it
    // was.
    if (const int chosen = fileSystemCombo_->currentIndex(); chosen < 0 || size_t(chosen) >= choices.size()) {
        if (WizardModes.CreateImageMode != 1) {
            ShowMessage(QStringLiteral("Select partition type."));
            return false;
        }
    } else {
        if (choices[size_t(chosen)].kind != FileSystemKind::Other) {
            s.FileSystem = choices[size_t(chosen)].kind;
        } else if (WizardModes.CreateImageMode != 1) {
            ShowMessage(QStringLiteral("Select partition type."));
            return false;
        }
    }
    WizardModes.PartitionPass = 0;
    hide();
    NextPageRunners &pages = NextPages();
    // Mode 5 runs only the disk image page; other modes run the analysis page and then the
    // partition list, each only if present.
    if (WizardModes.SelectedRecoveryMode == 5) {
        if (pages.diskImage)
            pages.diskImage();
    } else {
        if (pages.analysis)
            pages.analysis();
        if (pages.partitionList)
            pages.partitionList();
    }
    show();
    return true;
}
