/*
 * The results page dialog builds its tree, list, toolbar and preview controls, lays them out, and
 * sends menu, button and key input to its handlers. The constructor only makes the controls. The
 * first show runs OnInitDialog once; it registers the page in ResultsBrowserInstance and
 * ResultsProgressBar, sets fonts, pictures and the damage map, and starts the start-up worker,
 * which builds the folder tree and lists the root. Workers report back only through PostToPage or
 * CallOnGui, and each such call checks closing_. Back and the destructor set closing_, stop every
 * worker through StopListWorkers, and only then free records or controls.
 */
#include "gui/pages/ResultsPage.h"
#include "gui/common/AboutBox.h"
#include "gui/common/HelpPage.h"
#include "gui/common/MessageBoxes.h"
#include "gui/common/PageFlow.h"
#include "engine/Analysis.h"
#include "engine/AnalysisLog.h"
#include "engine/FileSystemTable.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/SelectionMarks.h"
#include "diskio/SectorReader.h"
#include "saving/SavingWalk.h"
#include "gui/pages/PreviewPane.h"
#include "gui/pages/ResultsLaunchers.h"
#include "platform/GuiCall.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "gui/controls/CBitmapStatic.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "gui/controls/PageMenu.h"
#include "gui/controls/PageRect.h"
#include "gui/dialogs/ResultsSelectionSnapshot.h"

#include <QAction>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>

using namespace ResultsControl;

// Set by OnInitDialog with exchange. The destructor hands it back to the previous page only while
// it still points at this page.
std::atomic<ViewDataInControls *> ResultsBrowserInstance{nullptr};
// Published together with ResultsBrowserInstance and handed back the same way, so it names the bar
// of the page registered now.
std::atomic<QProgressBar *> ResultsProgressBar{nullptr};

namespace {
// The saving side takes its picture of the selection from the live page's tree.
const bool liveTreeRegistered = (SetLiveResultsTree([]() -> const SelectionTreeView * {
                                     // Read on each call, so the saving side gets the tree of
                                     // whichever page is registered at that moment, or null when
                                     // none is.
                                     ViewDataInControls *page = ResultsBrowserInstance.load();
                                     return page ? page->Tree() : nullptr;
                                 }),
                                 true);
}

namespace {
// Shown by OnInitDialog. It stays up until the start-up worker hides the status after listing the
// root.
const QString startupStatus = QStringLiteral("Inserting Folders / Files to tree explorer. Please wait...");

// A file system counts as analysed when its table row has a record time form. Only then does
// OnInitDialog start the start-up worker.
bool isAnalysedFileSystem(FileSystemKind kind)
{
    return FileSystemRowOf(kind).times != RecordTimeForm::None;
}

// Only IDOK counts as yes; any other way of closing the box is a no.
bool ask(const QString &text)
{
    ViewQuestionMsg box;
    box.MessageText = text;
    return box.DoModal() == IDOK;
}

// The page font: a height in points taken as the height of the character cell (the line
// height), as a positive font height is.
QFont pageFont(int points, double dpiY)
{
    // The sans-serif style hint lets Qt pick a substitute when the named family is not installed.
    QFont f(QStringLiteral("MS Sans Sarif"));
    f.setStyleHint(QFont::SansSerif);
    f.setWeight(QFont::Normal);
    // Points to pixels at the given dpi, rounded, with at least 8. For example, 12 points at 96
    // dpi gives 12*96/72 = 16, and at 120 dpi gives 20.
    const int cell = std::max(8, int(points * dpiY / 72.0 + 0.5));
    int pixels = cell;
    // Shrinks the pixel size until the font's line height fits the cell. With a cell of 16 and a
    // 16 px line height of 19, it tries 15, 14 and so on. The smallest size ever applied is 7,
    // because the loop ends when the count drops to 6.
    do {
        f.setPixelSize(pixels);
    } while (QFontMetrics(f).height() > cell && --pixels > 6);
    return f;
}
}

ViewDataInControls::ViewDataInControls(QWidget *parent) : CDialog(parent)
{
    // Used by the QPointer guards in PostToPage and in the worker completions, so a callback that
    // runs after the page is gone does nothing.
    self_ = this;
    QMenuBar *menu = CreateMenu133(this);
    SetMenu(menu);
    // Each menu action carries its command id as data, so menu commands and buttons meet in the
    // same OnCommand switch.
    connect(menu, &QMenuBar::triggered, this, [this](QAction *a) { OnCommand(a->data().toInt()); });
    // Only the widgets are made here. Fonts, pictures, geometry and workers wait for the first
    // show, in OnInitDialog.
    MakeControls();
}

ViewDataInControls::~ViewDataInControls()
{
    // No worker outlives the page whose controls it reports to.
    closing_ = true;
    // closing_ is set before the workers stop, so their completion handlers and posted calls that
    // still run turn back at once.
    StopListWorkers();
    // The controls outlive this part of the page while they are taken down.
    tree_->SetResultsHost(nullptr);
    // Cuts the delegate, model and list signals, so edits and clicks during teardown reach no
    // handler.
    QObject::disconnect(tree_->itemDelegate(), nullptr, this, nullptr);
    QObject::disconnect(model_, nullptr, this, nullptr);
    QObject::disconnect(list_, nullptr, this, nullptr);
    model_->Clear();
    treeMarks_.reset();
    ViewDataInControls *self = this;
    // Restores the previous page only if the global still names this one; a page registered later
    // keeps its place.
    ResultsBrowserInstance.compare_exchange_strong(self, previousInstance_);
    QProgressBar *bar = bar_;
    // Same rule for the bar: it goes back to the previous page's bar, or to null when there is
    // none.
    ResultsProgressBar.compare_exchange_strong(bar, previousInstance_ ? previousInstance_->bar_ : nullptr);
}

void ViewDataInControls::MakeControls()
{
    // Stores each widget under its control id, which is how Item(id) finds it later.
    auto keep = [this](int id, QWidget *w) {
        items_.insert(id, w);
        return w;
    };
    tree_ = Make<CFolderTreeCtrl>(TreeControl);
    tree_->SetResultsHost(this);
    tree_->installEventFilter(this);
    keep(TreeControl, tree_);
    // closeEditor fires on commit and on cancel alike, so every tree edit ends here.
    connect(tree_->itemDelegate(), &QAbstractItemDelegate::closeEditor, this, [this] {
        // An edit that changed nothing (or was given up) leaves no rename pending.
        renamePending_ = 0;
    });

    model_ = new ResultsListModel(this);
    list_ = Make<CColoredListCtrl>(ListControl);
    list_->SetModel(model_);
    keep(ListControl, list_);
    connect(model_, &ResultsListModel::CheckToggled, this, &ViewDataInControls::OnListCheckToggled);
    connect(model_, &ResultsListModel::RenameAccepted, this, &ViewDataInControls::OnListRenamed);
    connect(list_, &CColoredListCtrl::CurrentRowChanged, this, &ViewDataInControls::OnListSelectionChanged);
    connect(list_, &CColoredListCtrl::RowDoubleClicked, this, &ViewDataInControls::OnListOpen);
    connect(list_, &CColoredListCtrl::HeaderClicked, this, &ViewDataInControls::OnListHeaderClicked);
    connect(list_, &CColoredListCtrl::ContextMenuAt, this, [this](const QPoint &pos) { ShowListPopup(pos); });
    // The rename key starts an edit only when exactly one row is selected.
    connect(list_, &CColoredListCtrl::RenameKey, this, [this] {
        if (list_->SelectedRowCount() == 1)
            list_->EditRow(list_->FirstSelectedRow());
    });

    for (int id : {SaveButton, BackButton, SaveLogButton, LoadLogButton, SearchButton, SettingsButton,
                   HelpButton, PreviewStop}) {
        auto *b = Make<CHoverButton>(id);
        keep(id, b);
        // A button's id is also its command id. Back is the one exception and goes through OnOK,
        // so its question is asked.
        connect(b, &QAbstractButton::clicked, this, [this, id] {
            if (id == BackButton)
                OnOK();
            else
                OnCommand(id);
        });
    }

    // This bar is shared, with a range of 0 to 100. The list fill, the mark workers,
    // SetBuildProgress and the start-up worker all write to it.
    bar_ = Make<QProgressBar>(ResultsControl::ProgressBar);
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    bar_->setStyleSheet(QStringLiteral(
        "QProgressBar { border: 1px solid #b89a86; background: white; border-radius: 2px; }"
        "QProgressBar::chunk { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #f0d6be, stop:1 #9e4e27); }"));
    keep(ResultsControl::ProgressBar, bar_);
    status_ = Make<QLabel>(ResultsControl::StatusText);
    keep(ResultsControl::StatusText, status_);

    keep(StepPicture, Make<QLabel>(StepPicture));
    auto *hint = Make<QLabel>(HintText);
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    hint->setText(QStringLiteral("Select and Click on Save Button to recover selected data. Save Log feature "
                                 "will skip analysis and shows data faster at later stage."));
    keep(HintText, hint);
    keep(CornerPicture, Make<QLabel>(CornerPicture));

    auto *previewBar = Make<QLabel>(PreviewBar);
    previewBar->setAutoFillBackground(true);
    QPalette black = previewBar->palette();
    black.setColor(QPalette::Window, Qt::black);
    previewBar->setPalette(black);
    keep(PreviewBar, previewBar);
    auto *caption = Make<CLabel>(PreviewCaption);
    caption->SetTextColor(Qt::white).SetTransparent(true);
    caption->setText(QStringLiteral("Preview"));
    keep(PreviewCaption, caption);

    keep(PreviewFrame, Make<QGroupBox>(PreviewFrame));
    for (int id : {PreviewPicture, PreviewPlaceholder, NoPreviewPicture}) {
        auto *picture = Make<QLabel>(id);
        picture->setAlignment(Qt::AlignCenter);
        keep(id, picture);
    }
    auto *rich = Make<QTextEdit>(RichPreview);
    rich->setReadOnly(true);
    keep(RichPreview, rich);
    auto *zip = Make<QTreeWidget>(ZipList);
    zip->setRootIsDecorated(false);
    zip->setHeaderLabels({QStringLiteral("File Name"), QStringLiteral("Modified Date"),
                          QStringLiteral("Actual Size"), QStringLiteral("Compressed Size")});
    keep(ZipList, zip);
    auto *previewBarProgress = Make<QProgressBar>(PreviewProgress);
    previewBarProgress->setRange(0, 100);
    previewBarProgress->setTextVisible(false);
    keep(PreviewProgress, previewBarProgress);
    auto *wait = Make<QLabel>(PreviewWait);
    wait->setText(QStringLiteral("Please wait while generating preview......"));
    wait->setAlignment(Qt::AlignCenter);
    keep(PreviewWait, wait);
    keep(WebView, Make<QWidget>(WebView));
    // With default and auto-default off, pressing Enter in the dialog never presses these hidden
    // buttons.
    for (int id : {HiddenButtonA, HiddenButtonB, NextButton}) {
        auto *b = Make<QPushButton>(id);
        b->setAutoDefault(false);
        b->setDefault(false);
        if (id == NextButton)
            b->setText(QStringLiteral("&Next"));
        b->hide();
        keep(id, b);
    }

    // The list's context menu has a single Open action. ShowListPopup shows it only while rows are
    // selected.
    listMenu_ = new QMenu(QStringLiteral("List"), this);
    listMenu_->setObjectName(QStringLiteral("156"));
    QAction *open = listMenu_->addAction(QStringLiteral("&Open"));
    open->setData(OpenCommand);
    connect(open, &QAction::triggered, this, [this] { OnCommand(OpenCommand); });
}

void ViewDataInControls::showEvent(QShowEvent *e)
{
    // initialised_ makes the first show the only one that runs OnInitDialog. It also keeps
    // resizeEvent from laying out before then.
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
    }
    CDialog::showEvent(e);
}

void ViewDataInControls::paintEvent(QPaintEvent *e)
{
    // Puts back the program's window title on any paint where something else has changed it.
    if (windowTitle() != ProgramIdentity.WindowTitle)
        setWindowTitle(ProgramIdentity.WindowTitle);
    CDialog::paintEvent(e);
}

void ViewDataInControls::OnInitDialog()
{
    ApplyCommonLook();

    QFont captionFont(QStringLiteral("MS Shell Dlg"));
    captionFont.setPixelSize(12);
    captionFont.setBold(true);
    Item(PreviewCaption)->setFont(captionFont);
    QFont barFont(QStringLiteral("MS Shell Dlg"));
    barFont.setPixelSize(14);
    barFont.setBold(true);
    Item(PreviewBar)->setFont(barFont);

    // Size and position come from the primary desktop. A large desktop sets LargeScreen, which
    // picks the bigger tree font and the list column widths.
    const QRect desk = PrimaryDesktopRect();
    setGeometry(WizardPageRect(desk));
    LargeScreen = IsLargeDesktop(desk.size()) ? 1 : 0;

    struct Strip {
        int id;
        const char *file;
        const char *tip;
        bool tipActive;
        bool enabled;
    };
    // For each button: its bitmap, its tooltip text, whether the tooltip is active, and whether it
    // starts enabled. Load Log starts disabled, and its menu command is disabled too.
    const Strip strips[] = {
        {SaveLogButton, "Save-Recovery-tbar.bmp", "SaveLog", false, true},
        {LoadLogButton, "Load-Recovery-tbar.bmp", "LoadLog", false, false},
        {SearchButton, "Search-tbar.bmp", "Search", true, true},
        {SettingsButton, "recover-tbar.bmp", "Settings", true, true},
        {HelpButton, "Help-tbar.bmp", "Help", false, true},
        {SaveButton, "Save.bmp", nullptr, false, true},
        {BackButton, "Back-btn.bmp", nullptr, false, true},
        {PreviewStop, "Stop-btn.bmp", nullptr, false, true},
    };
    for (const Strip &s : strips) {
        auto *b = static_cast<CHoverButton *>(Item(s.id));
        b->LoadBitmaps(QString::fromLatin1(s.file), 4);
        if (s.tip)
            b->SetToolTipText(QString::fromLatin1(s.tip), s.tipActive);
        b->setEnabled(s.enabled);
    }
    static_cast<CHoverButton *>(Item(SaveButton))->setText(QStringLiteral("&Save"));
    static_cast<CHoverButton *>(Item(BackButton))->setText(QStringLiteral("&Back"));
    static_cast<CHoverButton *>(Item(PreviewStop))->setText(QStringLiteral("&Stop"));
    // The step picture follows RangeMode.
    const QPixmap step = LoadBitmapFile(WizardModes.RangeMode ? QStringLiteral("Step-4.bmp") : QStringLiteral("Step-3.bmp"));
    static_cast<QLabel *>(Item(StepPicture))->setPixmap(step);

    // The preview pictures: the placeholder shown, "no preview" kept hidden.
    static_cast<QLabel *>(Item(PreviewPlaceholder))->setPixmap(LoadBitmapFile(QStringLiteral("preview.bmp")));
    static_cast<QLabel *>(Item(NoPreviewPicture))->setPixmap(LoadBitmapFile(QStringLiteral("NoPreview.bmp")));
    for (int id : {PreviewPicture, NoPreviewPicture, RichPreview, ZipList, PreviewFrame, PreviewProgress,
                   PreviewStop, PreviewWait})
        Item(id)->hide();
    Item(PreviewPlaceholder)->show();

    // With TreeMode 2, ApplyRowCheck leaves RootMarked at 1 after each check or uncheck of a
    // folder row.
    WizardModes.TreeMode = 2;
    // Registers this page and keeps the one it replaces, so the destructor can hand the globals
    // back.
    previousInstance_ = ResultsBrowserInstance.exchange(this);
    // Uses 96 dpi when the widget reports no positive dpi.
    const double dpiY = logicalDpiY() > 0 ? logicalDpiY() : 96;
    const QFont font = pageFont(12, dpiY);
    list_->SetListFont(font);
    // The tree gets the 20-point font on a large desktop; the list and status always use 12
    // points.
    tree_->setFont(LargeScreen ? pageFont(20, dpiY) : font);
    status_->setFont(font);

    QMenuBar *menu = GetMenu();
    EnableMenuCommand(menu, IdLoadLog, false);
    EnableMenuCommand(menu, IdFormattedDataRecovery, !(WizardModes.FormattedMode || WizardModes.PartitionMode));
    SetViewMode(IdDetails);
    ResultsProgressBar = bar_;

    for (int c = 0; c < ResultsColumnCount; ++c)
        list_->SetColumnWidth(c, ResultsColumnWidth(c, LargeScreen != 0));
    // Tells the model whether the selected file system's record times are in file-time form.
    model_->SetNtfs(FileSystemRowOf(SelectedFileSystemKind()).times == RecordTimeForm::FileTime);
    // Read with a map: the folders and files on its bad areas are marked.
    treeMarks_.reset();
    // With no map file, the list measures nothing and the tree has no damage marks. With a map,
    // both use MappedUnreadableBytes.
    if (SourceMapFile().isEmpty()) {
        model_->SetUnreadableMeasure({});
    } else {
        model_->SetUnreadableMeasure([](const MeasuredRecord &r) { return MappedUnreadableBytes(r); });
        treeMarks_ = std::make_unique<TreeDamageMarks>(tree_, [](const MeasuredRecord &r) { return MappedUnreadableBytes(r); });
    }
    // The dates whole in the list's font, whatever the screen.
    list_->FitDateColumns();
    status_->setText(startupStatus);
    LayoutPage();

    // Tree items of an earlier page are gone; this page's tree sets them again.
    for (FolderRecord &f : FolderRecordList)
        f.treeItem = nullptr;
    // For any other file system the start-up worker does not run, so the tree and the list stay
    // empty.
    if (isAnalysedFileSystem(WorkingFileSystemKind()))
        StartStartupThread();
}

void ViewDataInControls::LayoutPage()
{
    QWidget *area = ClientArea();
    const int w = area->width();
    const int h = area->height();
    const int m = 8;

    // Toolbar across the top.
    int x = m;
    int toolbarBottom = 6;
    for (int id : {SaveLogButton, LoadLogButton, SearchButton, SettingsButton, HelpButton}) {
        auto *b = static_cast<CHoverButton *>(Item(id));
        // A button with no frame size yet takes 38 by 30 pixels.
        const QSize s = b->FrameSize().isEmpty() ? QSize(38, 30) : b->FrameSize();
        b->setGeometry(x, 6, s.width(), s.height());
        x += s.width() + 8;
        toolbarBottom = std::max(toolbarBottom, 6 + s.height());
    }
    // The step picture is a tall page picture; this page has no room for it beside the tree,
    // so it is kept loaded at zero size at the top right.
    Item(StepPicture)->setGeometry(w - m, 6, 0, 0);
    Item(CornerPicture)->setGeometry(w - 14, 4, 10, 10);
    const int top = toolbarBottom + 8;

    // Bottom row: the hint, Back and Save.
    auto *save = static_cast<CHoverButton *>(Item(SaveButton));
    auto *back = static_cast<CHoverButton *>(Item(BackButton));
    // Without a frame size, a button takes a tenth of the width and a thirty-fifth of the height.
    // In a 1000 by 700 area that is 100 by 20, and the row is then max(20, 20, 40) = 40 high.
    const QSize saveSize = save->FrameSize().isEmpty() ? QSize(w / 10, h / 35) : save->FrameSize();
    const QSize backSize = back->FrameSize().isEmpty() ? QSize(w / 10, h / 35) : back->FrameSize();
    const int rowH = std::max({saveSize.height(), backSize.height(), 40});
    const int rowY = h - m - rowH;
    save->setGeometry(w - m - saveSize.width(), rowY + (rowH - saveSize.height()) / 2, saveSize.width(), saveSize.height());
    back->setGeometry(save->x() - 10 - backSize.width(), rowY + (rowH - backSize.height()) / 2, backSize.width(),
                      backSize.height());
    Item(HintText)->setGeometry(m, rowY, std::max(0, back->x() - 2 * m), 40);

    // Status text and progress bar above the bottom row.
    const int statusH = 20;
    const int statusY = rowY - 6 - statusH;
    // The status text and the bar split the width left after three margins. For w = 1000 that is
    // (1000 - 24) / 2 = 488 each.
    const int statusW = std::max(0, (w - 3 * m) / 2);
    status_->setGeometry(m, statusY, statusW, statusH);
    bar_->setGeometry(2 * m + statusW, statusY + 2, std::max(0, w - 3 * m - statusW), statusH - 4);

    // The tree down the left, the list and the preview area at the right.
    const int mainBottom = statusY - 6;
    const int mainH = std::max(0, mainBottom - top);
    // The tree takes 27% of the width, but never less than 200; w = 1000 gives 270.
    const int treeW = std::max(200, w * 27 / 100);
    tree_->setGeometry(m, top, treeW, mainH);
    const int rx = m + treeW + m;
    const int rw = std::max(0, w - rx - m);
    // The list takes 58% of the main height, and the preview area gets the rest below it.
    const int listH = mainH * 58 / 100;
    list_->setGeometry(rx, top, rw, listH);

    const int py = top + listH + m;
    const int ph = std::max(0, mainBottom - py);
    const int barH = 22;
    Item(PreviewBar)->setGeometry(rx, py, rw, barH);
    Item(PreviewCaption)->setGeometry(rx + 8, py, std::max(0, rw - 16), barH);
    // The caption shares the preview bar's strip, so it is raised to be drawn on top of the black
    // bar.
    Item(PreviewCaption)->raise();
    const QRect content(rx, py + barH, rw, std::max(0, ph - barH));
    Item(PreviewFrame)->setGeometry(content);
    Item(PreviewPicture)->setGeometry(content.adjusted(6, 6, -6, -6));
    Item(PreviewPlaceholder)->setGeometry(content);
    Item(NoPreviewPicture)->setGeometry(content);
    Item(RichPreview)->setGeometry(content);
    Item(ZipList)->setGeometry(content);
    auto *zip = static_cast<QTreeWidget *>(Item(ZipList));
    // The archive list's four columns split the width evenly.
    for (int c = 0; c < 4; ++c)
        zip->setColumnWidth(c, rw / 4);
    const int cy = content.center().y();
    Item(PreviewWait)->setGeometry(content.left(), cy - 40, content.width(), 20);
    Item(PreviewProgress)->setGeometry(content.left() + content.width() / 4, cy - 12, content.width() / 2, 16);
    auto *stop = static_cast<CHoverButton *>(Item(PreviewStop));
    const QSize stopSize = stop->FrameSize();
    stop->setGeometry(content.center().x() - stopSize.width() / 2, cy + 12, stopSize.width(), stopSize.height());
    // The web view is kept at zero size; ShowPreviewPlaceholder also shrinks it to nothing.
    Item(WebView)->setGeometry(rx, py, 0, 0);
}

void ViewDataInControls::resizeEvent(QResizeEvent *e)
{
    CDialog::resizeEvent(e);
    // Before the first show the controls have no pictures or frame sizes yet; OnInitDialog does
    // the first layout itself.
    if (initialised_)
        LayoutPage();
}

bool ViewDataInControls::eventFilter(QObject *watched, QEvent *event)
{
    // F2 on the tree renames the current item unless it is the root, and marks a rename as
    // pending. The key is consumed even when nothing is edited.
    if (watched == tree_ && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_F2) {
            QTreeWidgetItem *item = tree_->currentItem();
            if (item && item != tree_->RootItem) {
                renamePending_ = 1;
                tree_->editItem(item, 0);
            }
            return true;
        }
        if (key->key() == Qt::Key_F1) {
            OpenHelpPage();
            return true;
        }
    }
    return CDialog::eventFilter(watched, event);
}

void ViewDataInControls::keyPressEvent(QKeyEvent *e)
{
    // F1 anywhere on the page: the help page, and the request counts as handled.
    if (e->key() == Qt::Key_F1) {
        OpenHelpPage();
        e->accept();
        return;
    }
    CDialog::keyPressEvent(e);
}

// ---- the start-up worker ----

void ViewDataInControls::StartStartupThread()
{
    // The start-up worker has no completion handler; its results reach the page only through its
    // own GUI calls.
    startupThread_.Start([this] { ResultsStartupThreadProc(); });
}

void ViewDataInControls::ResultsStartupThreadProc()
{
    // When the working file system has no root folder id, nothing is built or listed.
    const std::optional<uint32_t> root = RootFolderIdOf(WorkingFileSystemKind());
    if (!root)
        return;
    // The tree is built on the GUI thread. closing_ is checked there because Back may have begun
    // while the worker ran.
    CallOnGui([&] {
        if (closing_)
            return;
        tree_->InsertSourceRoots();
        tree_->BuildResultFolderTree(tree_->RootItem, *root);
        if (treeMarks_)
            treeMarks_->AskShown(tree_->RootItem);
    });
    // A checkpoint between building the tree and listing the root, like those in the list fill.
    WorkerCheckpoint();
    CallOnGui([&] {
        if (closing_)
            return;
        bar_->setValue(100);
        tree_->setCurrentItem(tree_->RootItem);
        tree_->ShownItem = tree_->RootItem;
        ShowFolderContents(*root);
        bar_->hide();
        status_->hide();
    });
    WorkerCheckpoint();
    // The hint about formatted recovery is shown only when neither formatted nor partition mode is
    // on.
    if (!WizardModes.FormattedMode && !WizardModes.PartitionMode) {
        ShowInformation(QStringLiteral("If you are unable to find the deleted/lost file's & folder's") +
                        QStringLiteral(" in the directory tree.") + QStringLiteral("\n") + QStringLiteral("\n") +
                        QStringLiteral("Please choose 'Formatted Data Recovery' under Data menu."));
        // Repaints the page after the message box, through the guarded post.
        PostToPage([](ViewDataInControls &page) { page.update(); });
    }
}

// ---- the tree's side ----

int16_t ViewDataInControls::CurrentPartitionKey() const
{
    // 0 for the scans of the volume's own tree; the key of the found file system after the
    // signature scans.
    return int16_t(WizardModes.CurrentPartitionKey);
}

bool ViewDataInControls::ListThreadsBusy() const
{
    // True while any of the preview, the fill, or either mark worker is running.
    return PreviewRunning() || FillRunning() || SelectAllRunning() || DeselectAllRunning();
}

void ViewDataInControls::ShowSelectionStatus(bool shown, const QString &text)
{
    if (shown) {
        status_->setText(text);
        status_->show();
        bar_->show();
    } else {
        status_->hide();
        bar_->hide();
    }
}

void ViewDataInControls::SetBuildProgress(int percent)
{
    // Values from the tree build are clamped into the bar's range of 0 to 100.
    bar_->setValue(std::clamp(percent, 0, 100));
}

std::optional<uint32_t> ViewDataInControls::RootFolderId() const
{
    // Uses the selected file system kind; the start-up worker uses the working kind.
    return RootFolderIdOf(SelectedFileSystemKind());
}

QTreeWidgetItem *ViewDataInControls::TreeItemOf(const FolderRecord *folder) const
{
    // Cleared when the page starts, so any item left is one of this page's tree.
    return folder ? static_cast<QTreeWidgetItem *>(folder->treeItem) : nullptr;
}

// The guard and closing_ are checked when the call runs on the GUI thread, not when it is posted,
// so calls posted just before teardown are dropped.
void ViewDataInControls::PostToPage(std::function<void(ViewDataInControls &)> fn)
{
    QPointer<ViewDataInControls> guard = self_;
    PostToGui([guard, fn = std::move(fn)] {
        if (guard && !guard->closing_)
            fn(*guard);
    });
}

// ---- commands ----

int ViewDataInControls::GetFirstSelectedRow() const
{
    return list_->FirstSelectedRow();
}

// One selected list row is renamed in the list. Otherwise the tree's current item is renamed,
// unless it is the root.
void ViewDataInControls::RenameSelectedItem()
{
    if (list_->SelectedRowCount() == 1) {
        list_->EditRow(list_->FirstSelectedRow());
        return;
    }
    QTreeWidgetItem *item = tree_->currentItem();
    if (item && item != tree_->RootItem) {
        renamePending_ = 1;
        tree_->setFocus();
        tree_->editItem(item, 0);
    }
}

void ViewDataInControls::OnCommand(int id)
{
    if (closing_)
        return;
    // Menu ids and button ids share this switch. The Save and Settings buttons both launch saving,
    // and IdLoadLog does nothing.
    switch (id) {
    case SaveButton:
    case SettingsButton:
        LaunchSave(*this);
        update();
        break;
    case IdRecoverSelected: LaunchSave(*this); break;
    case IdRecoveryFilter:
        LaunchRecoveryFilter(*this);
        update();
        break;
    case IdSearchData: LaunchSearch(*this); break;
    case SearchButton:
        LaunchSearch(*this);
        update();
        break;
    case IdSaveLog:
    case SaveLogButton: LaunchSaveLog(*this); break;
    case IdLoadLog: break;
    case IdFormattedDataRecovery: SwitchToFormattedRecovery(); break;
    case IdRenameData: RenameSelectedItem(); break;
    case IdExit: ConfirmExit(); break;
    case IdLargeIcons:
    case IdDetails:
    case IdSmallIcons: SetViewMode(id); break;
    case IdViewHelp:
    case HelpButton:
        OpenHelpPage();
        update();
        break;
    case IdAbout:
        ShowAboutBox();
        update();
        break;
    case PreviewStop: StopPreview(*this); break;
    // Opens the list's current row. With no valid current index it opens the first selected row.
    case OpenCommand: {
        const QModelIndex current = list_->CurrentView()->currentIndex();
        OnListOpen(current.isValid() ? current.row() : list_->FirstSelectedRow());
        break;
    }
    default: break;
    }
}

// Exactly one of the three view actions ends up checked. Any other command falls back to the
// details view.
void ViewDataInControls::SetViewMode(int command)
{
    QMenuBar *menu = GetMenu();
    for (int id : {IdLargeIcons, IdDetails, IdSmallIcons}) {
        if (QAction *a = MenuCommand(menu, id)) {
            a->setCheckable(true);
            a->setChecked(id == command);
        }
    }
    switch (command) {
    case IdLargeIcons: list_->SetViewMode(CColoredListCtrl::ViewMode::LargeIcons); break;
    case IdSmallIcons: list_->SetViewMode(CColoredListCtrl::ViewMode::SmallIcons); break;
    default: list_->SetViewMode(CColoredListCtrl::ViewMode::Details); break;
    }
}

void ViewDataInControls::ShowListPopup(const QPoint &globalPos)
{
    if (closing_ || list_->SelectedRowCount() == 0)
        return;
    listMenu_->popup(globalPos);
}

// ---- Back, exit, formatted recovery ----

void ViewDataInControls::BackWithoutQuestion()
{
    // A one-shot flag: OnOK reads it, clears it, and skips its question.
    SkipBackQuestion = 1;
    OnOK();
}

void ViewDataInControls::OnOK()
{
    if (closing_)
        return;
    if (SkipBackQuestion == 1) {
        SkipBackQuestion = 0;
    } else {
        // The start-up worker is paused while the question is open and resumed afterwards,
        // whatever the answer.
        const bool held = startupThread_.IsRunning();
        if (held)
            startupThread_.Control().Pause();
        const bool yes = ask(QStringLiteral("Do you want to go back to Previous Step."));
        if (held)
            startupThread_.Control().Resume();
        // closing_ is checked again because the page may have started closing while the modal
        // question was open.
        if (!yes || closing_) {
            update();
            return;
        }
    }
    update();
    // The workers are stopped before the lists are freed, because the fill, mark and preview
    // workers read the folder and file records.
    closing_ = true;
    StopListWorkers();
    FreeListsOnBack();
    EndDialog(IDCANCEL);
}

void ViewDataInControls::StopListWorkers()
{
    // Drops any queued fill and bumps the generation, so an ApplyFill already posted finds a stale
    // generation and returns.
    queuedFill_.reset();
    ++fillGeneration_;
    // The tree's own propagation first: it queues folders for the mark workers.
    if (WorkerThread *click = CheckboxClickThread.load(); click && click->IsRunning()) {
        click->Control().RequestStop();
        WaitForWorker(*click);
    }
    // Sets the preview's cancel flag before the preview worker is asked to stop.
    PreviewCancel = 1;
    if (treeMarks_)
        treeMarks_->Forget();
    // Each running worker is asked to stop and then waited for, one after another.
    for (WorkerThread *w : {&startupThread_, &fillThread_, &selectThread_, &deselectThread_, &previewThread_}) {
        if (w->IsRunning()) {
            w->Control().RequestStop();
            WaitForWorker(*w);
        }
    }
    // Cleared only after every worker has ended, so no worker can queue more folders afterwards.
    FreePendingFolderIds();
    PendingFolderMarks.Clear();
    // A log being written reads the lists until its end.
    WaitForLogWriter();
}

void ViewDataInControls::FreeListsOnBack()
{
    model_->Clear();
    // Outside partition mode every record is freed and load-log mode is reset. In partition mode
    // only the file records of a FAT system are freed, and the folders lose their tree items.
    if (!WizardModes.PartitionMode) {
        FreeFolderRecords();
        FreeFileRecords();
        WizardModes.LoadLogMode = 0;
        return;
    }
    // Partition mode: the partition list page may show the folders again.
    if (IsFatKind(SelectedFileSystemKind()))
        FreeFileRecords();
    for (FolderRecord &f : FolderRecordList)
        f.treeItem = nullptr;
}

void ViewDataInControls::OnCancel()
{
    // The question is modal on this thread: while it is open no second one can start.
    if (exitQuestionOpen_ || closing_)
        return;
    exitQuestionOpen_ = true;
    const bool yes = ask(QStringLiteral("Do you want to exit."));
    exitQuestionOpen_ = false;
    if (yes)
        TerminateApplication();
}

void ViewDataInControls::SwitchToFormattedRecovery()
{
    // On yes the page goes back without its own question, turns on formatted mode, and opens the
    // analysis page.
    if (!ask(QStringLiteral("Switching to Formatted data recovery for Lost files & folders. This will take long time.") +
             QStringLiteral("\n") + QStringLiteral("Are you sure you want to start this process")))
        return;
    BackWithoutQuestion();
    WizardModes.FormattedMode = 1;
    OpenPage(WizardPage::Analysis);
}
