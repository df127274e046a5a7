/*
 * Runs the search dialog over the recovered folders and files. The constructor builds four
 * criteria bands (pattern, type with deletion state, date range, size range), a results list and
 * Save, and four views come from two flags, each fitted to the screen by ViewRect. Start reads the
 * criteria on the GUI thread and hands them to a worker, which first posts a folder map and then
 * posts matches in blocks of 512 that AddRows puts on top of the list. Ticking a row marks its
 * record and its tree item at once. Select All marks every record on a second worker and queues
 * tree updates that DrainMarkQueue applies on the GUI thread; the destructor stops and waits for
 * both workers and then drains that queue.
 */
#include "gui/pages/SearchDialog.h"
#include "gui/common/MessageBoxes.h"
#include "engine/FileSystemTable.h"
#include "engine/Records.h"
#include "gui/pages/ColoredListCtrl.h"
#include "gui/pages/PreviewPane.h"
#include "gui/pages/ResultsCells.h"
#include "gui/pages/ResultsLaunchers.h"
#include "gui/pages/ResultsPage.h"
#include "platform/GuiCall.h"
#include "platform/Paths.h"
#include "platform/SharedState.h"
#include "diskio/SectorReader.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "gui/controls/PageRect.h"
#include "saving/SavingWalk.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QWindow>
#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <unistd.h>

using namespace SearchControl;

namespace {
// Matches handed to the GUI thread at once, and rows marked between two tree updates.
constexpr size_t rowBatch = 512;

// OnOK compares the start button's text with this string to tell whether the button currently
// reads as "start" or as "stop".
const QString startText = QStringLiteral("&Start Search");
const QString stopText = QStringLiteral("&Stop Search");

// Zero-padded numbers from `from` to `to` inclusive, e.g. numbers(1, 12, 2) gives "01" to "12" and
// numbers(1970, 2030, 4) gives 61 years; Criteria reads them back with toInt.
QStringList numbers(int from, int to, int width)
{
    QStringList list;
    for (int i = from; i <= to; ++i)
        list << QStringLiteral("%1").arg(i, width, 10, QLatin1Char('0'));
    return list;
}

// A control as a QWidget, for lists of controls of several kinds.
QWidget *widget(QWidget *w)
{
    return w;
}

// Maps the selected source file system's record time form to the search's time format; a file
// system without times, or any value not listed, falls to Other.
SearchTimeFormat timeFormat()
{
    const FileSystemKind kind = SourceSelection.FileSystem;
    switch (FileSystemRowOf(kind).times) {
    case RecordTimeForm::FileTime: return SearchTimeFormat::FileTime;
    case RecordTimeForm::Dos:
    case RecordTimeForm::ExFatDos: return SearchTimeFormat::Dos;
    case RecordTimeForm::None: break;
    }
    return SearchTimeFormat::Other;
}
}

// A large desktop always scales by 1.25; otherwise the vertical factor is used but never below 1,
// so a factor of 0.8 still lays out at 1.0.
float SearchLayoutScale(bool largeDesktop, float vFactor)
{
    return largeDesktop ? 1.25f : std::max(1.0f, vFactor);
}

// Example with a 1920 x 1080 desktop and factor 1: width 5 * 1620 / 7 = 1157, height (780 / 2) -
// 20 = 370, giving the rectangle (578, 390, 1157, 370), already above the 660 x 280 minimum.
QRect SearchDialogRect(QSize desktop, float vFactor)
{
    int w = desktop.width(), h = desktop.height();
    // Above 2560 x 1600 the size is computed as for exactly 2560 x 1600 at factor 1, so the dialog
    // stops growing on very large screens.
    const bool large = w > 2560 && h > 1600;
    if (large) {
        w = 2560;
        h = 1600;
        vFactor = 1.0f;
    }
    const int width = 5 * (w - 300) / 7;
    // The halving is an integer division done before the float conversion, so an odd remainder is
    // dropped.
    const int height = int(float((h - 300) / 2) - 20.0f * vFactor);
    QRect r(width / 2, (h - 300) / 2, width, height);
    // The criteria bands need 660 x 280 pixels at 96 dpi.
    const float scale = SearchLayoutScale(large, vFactor);
    r.setSize(r.size().expandedTo(QSize(int(660 * scale), int(280 * scale))));
    return r;
}

// All views grow from the saved criteria rectangle: with height 370 at y 390, Results starts at y
// 205 and is 820 high, Expanded is 740 high, and ExpandedResults is pinned 60 pixels below the
// desktop top and is 1110 high; ViewRect then fits the result into the screen.
QRect SearchViewRect(SearchView view, const QRect &saved, int desktopTop)
{
    const int h = saved.height();
    switch (view) {
    case SearchView::Criteria: return saved;
    case SearchView::Results: return {saved.x(), saved.y() - h / 2, saved.width(), 2 * h + 80};
    case SearchView::Expanded: return {saved.x(), saved.y() - h / 2, saved.width(), 2 * h};
    case SearchView::ExpandedResults: return {saved.x(), desktopTop + 60, saved.width(), 3 * h};
    }
    return saved;
}

// One tree update: for a folder row only the row is used; for a file row the folder names the tree
// item whose check state must follow.
struct AdvanceSearchFile::MarkUpdate {
    ResultsRow row;
    const FolderRecord *folder = nullptr;   // a file row's folder (null: the root)
};

// Shared by one select-all worker and the GUI thread: the worker appends under the mutex and
// DrainMarkQueue swaps the list out; checked is fixed when the pass starts and says which way
// every queued update goes.
struct AdvanceSearchFile::MarkQueue {
    bool checked = false;
    std::mutex mutex;
    std::vector<MarkUpdate> pending;
};

AdvanceSearchFile::AdvanceSearchFile(ViewDataInControls &page, QWidget *parent) : CDialog(parent), page_(page), self_(this)
{
    setWindowTitle(QStringLiteral("Search Data "));
    auto label = [this](int id, const char *text) {
        auto *l = Make<CLabel>(id);
        l->setText(QString::fromLatin1(text));
        return l;
    };
    auto line = [this](int id, QFrame::Shape shape) {
        auto *f = Make<QFrame>(id);
        f->setFrameShape(shape);
        f->setFrameShadow(QFrame::Sunken);
        return f;
    };
    // Each band's vector lists its group box and then its controls, so ApplyView can show or hide
    // a whole band by walking it.
    const int groupIds[4] = {1227, 1229, 1234, 1235};
    for (int i = 0; i < 4; ++i) {
        groups_[i] = Make<QGroupBox>(groupIds[i]);
        bands_[i].push_back(groups_[i]);
    }
    bands_[0] = {groups_[0], label(1118, "Enter Search Name "), pattern_ = Make<QLineEdit>(Pattern),
                 label(1228, "e.g: - *.xls"), start_ = Make<CHoverButton>(StartStop)};

    typeCheck_ = Make<QCheckBox>(TypeCheck);
    typeCheck_->setText(QStringLiteral("Type"));
    bands_[1] = {groups_[1], typeCheck_};
    // The order matters: Criteria reads index 1 as Exclude and index 2 as Only, and OnInitDialog
    // and ApplyCriteriaStates check index 0 (Include).
    const char *deletionTexts[3] = {"Include Deleted File(s)", "Exclude Deleted File(s)", "Only Deleted File(s)"};
    const int deletionIds[3] = {IncludeDeleted, ExcludeDeleted, OnlyDeleted};
    for (int i = 0; i < 3; ++i) {
        deletion_[i] = Make<QRadioButton>(deletionIds[i]);
        deletion_[i]->setText(QString::fromLatin1(deletionTexts[i]));
        bands_[1].push_back(deletion_[i]);
    }

    dateCheck_ = Make<QCheckBox>(DateCheck);
    dateCheck_->setText(QStringLiteral("Date"));
    timeKind_ = Make<QComboBox>(TimeKind);
    timeKind_->addItems({QStringLiteral("Created Date"), QStringLiteral("Modified Date"), QStringLiteral("Accessed Date")});
    bands_[2] = {groups_[2], dateCheck_, label(1237, "Date ( DD - MM - YYY)"), timeKind_, label(1119, "( Between )")};
    const int fromIds[3] = {FromDay, FromMonth, FromYear}, toIds[3] = {ToDay, ToMonth, ToYear};
    // Days, months and years; OnInitDialog picks indices 30, 11 and the last year for the "to"
    // side, so the default range is 01-01-1970 to 31-12-2030.
    const QStringList items[3] = {numbers(1, 31, 2), numbers(1, 12, 2), numbers(1970, 2030, 4)};
    for (int i = 0; i < 3; ++i) {
        from_[i] = Make<QComboBox>(fromIds[i]);
        to_[i] = Make<QComboBox>(toIds[i]);
        from_[i]->addItems(items[i]);
        to_[i]->addItems(items[i]);
        bands_[2].push_back(from_[i]);
        bands_[2].push_back(to_[i]);
    }
    // The short dashes between day, month and year on both sides; LayoutControls looks them up by
    // these ids.
    for (int id : {1238, 1239, 1240, 1241})
        bands_[2].push_back(line(id, QFrame::HLine));

    sizeCheck_ = Make<QCheckBox>(SizeCheck);
    sizeCheck_->setText(QStringLiteral("Size"));
    sizeFrom_ = Make<QLineEdit>(SizeFrom);
    sizeTo_ = Make<QLineEdit>(SizeTo);
    unit_ = Make<QComboBox>(SizeUnit);
    unit_->addItems({QStringLiteral("Bytes"), QStringLiteral("KB"), QStringLiteral("MB"), QStringLiteral("GB")});
    bands_[3] = {groups_[3], sizeCheck_, label(1243, "Size between : "), sizeFrom_, line(1244, QFrame::HLine), sizeTo_, unit_};
    // Puts the group boxes at the bottom of the stacking order so the controls drawn inside them
    // stay on top and clickable.
    for (QGroupBox *g : groups_)
        g->lower();

    dateLine_ = line(DateSeparator, QFrame::HLine);
    resultsLine_ = line(ResultsSeparator, QFrame::HLine);
    switch_ = Make<CHoverButton>(ViewSwitch);
    selectAll_ = Make<QCheckBox>(SelectAll);
    selectAll_->setText(QStringLiteral("Select/Unselect All"));
    wait_ = Make<QLabel>(PleaseWait);
    wait_->setText(QStringLiteral("Please wait..."));
    matchLabel_ = label(MatchLabel, "Match Found : ");
    count_ = Make<QLabel>(MatchCountText);
    count_->setText(QStringLiteral("------------------"));

    list_ = Make<CColoredListCtrl>(SearchControl::ResultList);
    model_ = new ResultsListModel(this);
    // FILETIME-style records get the model's NTFS mode; DOS-time and timeless file systems do not.
    model_->SetNtfs(FileSystemRowOf(SourceSelection.FileSystem).times == RecordTimeForm::FileTime);
    model_->SetColumns({{NameColumn, QStringLiteral("File Name")},
                        {TypeColumn, QStringLiteral("Type")},
                        {ResultsListModel::PathColumn, QStringLiteral("Path")},
                        {SizeColumn, QStringLiteral("File Size")},
                        {CreatedColumn, QStringLiteral("Created Date")},
                        {ModifiedColumn, QStringLiteral("Modified Date")},
                        {AccessedColumn, QStringLiteral("Last Accessed")},
                        {IdColumn, QStringLiteral("ID")}});
    // Read with a map: the found records on its bad areas are marked as in the results list.
    if (!SourceMapFile().isEmpty())
        model_->SetUnreadableMeasure([](const MeasuredRecord &r) { return MappedUnreadableBytes(r); });
    list_->SetModel(model_);
    for (int c = 0; c < model_->columnCount(); ++c)
        list_->SetColumnWidth(c, c == SearchPath ? 350 : 150);
    save_ = Make<CHoverButton>(SaveButton);

    // Stays hidden, never takes focus and is not an auto-default button, so Enter never reaches
    // it; its enabled state is still switched off and back on by the select-all pass.
    cancel_ = Make<QPushButton>(Cancel, QRect(1, 1, 4, 4));
    cancel_->setText(QStringLiteral("Cancel"));
    cancel_->setAutoDefault(false);
    cancel_->setFocusPolicy(Qt::NoFocus);
    cancel_->hide();

    connect(start_, &QAbstractButton::clicked, this, [this] { OnStartClicked(); });
    connect(cancel_, &QAbstractButton::clicked, this, [this] { OnCancel(); });
    connect(switch_, &QAbstractButton::clicked, this, [this] { OnViewSwitch(); });
    for (QCheckBox *box : {typeCheck_, dateCheck_, sizeCheck_}) {
        // The check box's id is read back from its object name; ApplyCriteriaStates compares it
        // with TypeCheck, DateCheck and SizeCheck to decide which defaults to reset.
        const int id = box->objectName().toInt();
        connect(box, &QAbstractButton::clicked, this, [this, id] { ApplyCriteriaStates(id); });
    }
    connect(model_, &ResultsListModel::CheckToggled, this, &AdvanceSearchFile::OnRowChecked);
    connect(list_, &CColoredListCtrl::RowDoubleClicked, this, [this](int row) { OpenRow(row); });
    connect(list_, &CColoredListCtrl::HeaderClicked, this, [this](int column) {
        // The direction flips on every header click, whichever column: clicking a new column after
        // a descending sort sorts it ascending.
        sortDescending_ = !sortDescending_;
        model_->Sort(column, sortDescending_);
    });
    // The context menu only pops up over a selection, and Open acts on the first selected row.
    auto *menu = new QMenu(QStringLiteral("List"), this);
    menu->setObjectName(QStringLiteral("156"));
    QAction *open = menu->addAction(QStringLiteral("&Open"));
    open->setObjectName(QString::number(OpenCommand));
    connect(open, &QAction::triggered, this, [this] { OpenRow(list_->FirstSelectedRow()); });
    connect(list_, &CColoredListCtrl::ContextMenuAt, this, [this, menu](const QPoint &pos) {
        if (list_->SelectedRowCount() > 0)
            menu->popup(pos);
    });
    connect(selectAll_, &QAbstractButton::clicked, this, [this](bool checked) { SelectAllRows(checked); });
    connect(save_, &QAbstractButton::clicked, this, [this] {
        // Saving is launched on the results page, which reads the marks that ticking rows here has
        // put on the records and tree.
        LaunchSave(page_);
        update();
    });
}

AdvanceSearchFile::~AdvanceSearchFile()
{
    // Queued rows are dropped from here on; the workers end at their next checkpoint and are
    // waited for. The tree still follows every mark the select-all pass made.
    closing_ = true;
    for (WorkerThread *worker : {&searchThread_, &selectThread_}) {
        if (worker->IsRunning()) {
            worker->Control().RequestStop();
            WaitForWorker(*worker);
        }
    }
    // Runs after both workers have been waited for, so no update can be appended after this drain.
    DrainMarkQueue();
}

// The pending list is swapped out under the lock and applied outside it, so the widget work in
// ApplyMarkUpdates never holds the mutex and the worker can keep appending; before any select-all
// pass there is no queue and nothing happens.
void AdvanceSearchFile::DrainMarkQueue()
{
    if (!markQueue_)
        return;
    std::vector<MarkUpdate> updates;
    {
        std::lock_guard lock(markQueue_->mutex);
        updates.swap(markQueue_->pending);
    }
    if (!updates.empty())
        ApplyMarkUpdates(updates, markQueue_->checked);
}

void AdvanceSearchFile::showEvent(QShowEvent *e)
{
    // Controls get their fonts, bitmaps and defaults only on the first show; later shows only
    // refit the window.
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
    }
    CDialog::showEvent(e);
    // The frame is known once the window is shown: the view is kept inside the screen with it.
    if (const QRect r = ViewRect(); r.size() != size() || r.topLeft() != pos()) {
        setFixedSize(r.size());
        move(r.topLeft());
        LayoutControls();
    }
}

void AdvanceSearchFile::OnInitDialog()
{
    ApplyCommonLook(true);
    const QRect desktop = PrimaryDesktopRect();
    // The large-desktop flag and the desktop top are kept for LayoutControls and the
    // ExpandedResults view.
    LargeDesktop = IsLargeDesktop(desktop.size()) ? 1 : 0;
    desktopTop_ = desktop.top();
    // The criteria-view rectangle in desktop coordinates, from which every view's rectangle is
    // derived.
    saved_ = SearchDialogRect(desktop.size(), VerticalFactor()).translated(desktop.topLeft());
    SetStartText(false);
    save_->LoadBitmaps(QStringLiteral("Save.bmp"), 4);
    save_->setText(QStringLiteral("&Save"));
    for (int id : {1118, 1228}) {
        QFont f(QStringLiteral("Arial"));
        f.setPointSizeF(9.0 * VerticalFactor());
        Control<QLabel>(id)->setFont(f);
    }
    QFont listFont(QStringLiteral("MS Sans Sarif"));
    listFont.setPointSize(12);
    listFont.setWeight(QFont::Normal);
    listFont.setStyleStrategy(QFont::PreferOutline);
    list_->SetListFont(listFont);
    // The dates whole in the list's font, whatever the screen.
    list_->FitDateColumns();
    typeCheck_->setChecked(true);
    deletion_[0]->setChecked(true);
    from_[0]->setCurrentIndex(0);
    from_[1]->setCurrentIndex(0);
    from_[2]->setCurrentIndex(0);
    to_[0]->setCurrentIndex(30);
    to_[1]->setCurrentIndex(11);
    to_[2]->setCurrentIndex(to_[2]->count() - 1);
    sizeFrom_->setText(QStringLiteral("0"));
    // Default size range 0 to 2 in unit index 3 (GB); checking Size later resets the unit to
    // Bytes.
    sizeTo_->setText(QStringLiteral("2"));
    unit_->setCurrentIndex(3);
    timeKind_->setCurrentIndex(0);
    // Only the enabled states are brought in line with the boxes checked above.
    ApplyCriteriaStates(0);
    wait_->hide();
    ApplyView();
}

SearchView AdvanceSearchFile::CurrentView() const
{
    // Two flags give four views: expanded or not, with results shown or not.
    if (ExpandedView)
        return ResultsShown ? SearchView::ExpandedResults : SearchView::Expanded;
    return ResultsShown ? SearchView::Results : SearchView::Criteria;
}

void AdvanceSearchFile::OnStartClicked()
{
    // The results area is shown before OnOK, which starts a search or, when one is shown as
    // running, asks to stop it.
    ResultsShown = 1;
    ApplyView();
    OnOK();
}

void AdvanceSearchFile::OnViewSwitch()
{
    ExpandedView = ExpandedView ? 0 : 1;
    ApplyView();
}

QRect AdvanceSearchFile::ViewRect() const
{
    // The view's place, kept on the screen: a taller view gives the list what is left.
    const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    return FitIntoAvailable(SearchViewRect(CurrentView(), saved_, desktopTop_), AvailableDesktopRect(), frame);
}

void AdvanceSearchFile::ApplyView()
{
    const SearchView view = CurrentView();
    const QRect r = ViewRect();
    setFixedSize(r.size());
    move(r.topLeft());
    // Bands 1 to 3 are hidden only in the plain Results view; the pattern band (band 0) is never
    // hidden here.
    const bool criteria = view != SearchView::Results;
    for (int band = 1; band < 4; ++band)
        for (QWidget *w : bands_[band])
            w->setVisible(criteria);
    dateLine_->setVisible(ExpandedView != 0);
    for (QWidget *w : {widget(resultsLine_), widget(selectAll_), widget(matchLabel_), widget(count_), widget(list_), widget(save_)})
        w->setVisible(ResultsShown != 0);
    // Hiding the results also hides the wait text so it cannot stay visible by itself.
    if (!ResultsShown)
        wait_->hide();
    switch_->LoadBitmaps(ExpandedView ? QStringLiteral("Collapse-view.bmp") : QStringLiteral("Expand-view.bmp"), 4);
    switch_->setText(ExpandedView ? QStringLiteral("<<") : QStringLiteral(">>"));
    LayoutControls();
}

void AdvanceSearchFile::LayoutControls()
{
    // Pixel positions at 96 dpi, scaled by the vertical factor; larger on a large desktop.
    const float s = SearchLayoutScale(LargeDesktop != 0, VerticalFactor());
    // All positions are 96-dpi pixels through px: at scale 1.25 the pattern field at (155, 20)
    // lands at (193, 25).
    auto px = [s](int v) { return int(float(v) * s); };
    auto place = [&](QWidget *w, int x, int y, int wd, int ht) { w->setGeometry(px(x), px(y), px(wd), px(ht)); };
    const QSize client = ClientArea()->size();
    const int width = client.width() - px(20);

    // Pattern band, then type, date and size.
    place(groups_[0], 10, 6, 0, 62);
    // Group boxes are placed with zero width and then stretched to the client width less 20 scaled
    // pixels.
    groups_[0]->resize(width, groups_[0]->height());
    place(Control<QWidget>(1118), 20, 22, 130, 20);
    place(pattern_, 155, 20, 300, 24);
    place(Control<QWidget>(1228), 155, 46, 200, 18);
    start_->move(px(475), px(18));

    place(groups_[1], 10, 74, 0, 48);
    groups_[1]->resize(width, groups_[1]->height());
    place(typeCheck_, 20, 90, 70, 20);
    for (int i = 0; i < 3; ++i)
        place(deletion_[i], 100 + i * 185, 90, 180, 20);

    dateLine_->setGeometry(px(10), px(127), width, 2);
    place(groups_[2], 10, 132, 0, 80);
    groups_[2]->resize(width, groups_[2]->height());
    place(dateCheck_, 20, 148, 70, 20);
    place(Control<QWidget>(1237), 100, 148, 170, 20);
    place(timeKind_, 280, 146, 150, 24);
    const int lines[4] = {1238, 1239, 1240, 1241};
    for (int i = 0; i < 3; ++i) {
        place(from_[i], 20 + i * 80, 180, 68, 24);
        place(to_[i], 360 + i * 80, 180, 68, 24);
    }
    for (int i = 0; i < 2; ++i) {
        place(Control<QWidget>(lines[i]), 90 + i * 80, 191, 8, 2);
        place(Control<QWidget>(lines[2 + i]), 430 + i * 80, 191, 8, 2);
    }
    place(Control<QWidget>(1119), 262, 182, 95, 20);

    place(groups_[3], 10, 218, 0, 48);
    groups_[3]->resize(width, groups_[3]->height());
    place(sizeCheck_, 20, 234, 70, 20);
    place(Control<QWidget>(1243), 100, 234, 110, 20);
    place(sizeFrom_, 215, 232, 100, 24);
    place(Control<QWidget>(1244), 320, 243, 15, 2);
    place(sizeTo_, 340, 232, 100, 24);
    place(unit_, 450, 232, 90, 24);

    // The results below the visible criteria.
    const int top = CurrentView() == SearchView::Results ? px(74) : px(274);
    resultsLine_->setGeometry(px(10), top, width, 2);
    selectAll_->setGeometry(px(20), top + px(8), px(150), px(22));
    wait_->setGeometry(px(180), top + px(8), px(120), px(22));
    count_->setGeometry(client.width() - px(150), top + px(8), px(130), px(22));
    matchLabel_->setGeometry(count_->x() - px(110), top + px(8), px(105), px(22));
    const int listTop = top + px(36);
    const int saveHeight = px(30);
    // The list keeps at least 40 scaled pixels even when the client area is too short for it and
    // the Save button.
    const int listBottom = std::max(listTop + px(40), client.height() - saveHeight - px(20));
    list_->setGeometry(px(10), listTop, width, listBottom - listTop);
    save_->setGeometry(px(320), listBottom + px(6), px(130), saveHeight);
    // The view switch button uses unscaled pixels: 22 square, 25 pixels in from the bottom-right
    // corner.
    switch_->setGeometry(client.width() - 25 - 22, client.height() - 25 - 22, 22, 22);
    switch_->raise();
}

void AdvanceSearchFile::ApplyCriteriaStates(int clicked)
{
    // Checking a box resets its first option (Include, Created Date, Bytes); unchecking keeps the
    // choices, which are then disabled.
    if (clicked == TypeCheck && typeCheck_->isChecked())
        deletion_[0]->setChecked(true);
    if (clicked == DateCheck && dateCheck_->isChecked())
        timeKind_->setCurrentIndex(0);
    if (clicked == SizeCheck && sizeCheck_->isChecked())
        unit_->setCurrentIndex(0);
    for (QRadioButton *r : deletion_)
        r->setEnabled(typeCheck_->isChecked());
    for (QWidget *w : {widget(timeKind_), widget(from_[0]), widget(from_[1]), widget(from_[2]), widget(to_[0]),
                       widget(to_[1]), widget(to_[2])})
        w->setEnabled(dateCheck_->isChecked());
    for (QWidget *w : {widget(sizeFrom_), widget(sizeTo_), widget(unit_)})
        w->setEnabled(sizeCheck_->isChecked());
}

SearchCriteria AdvanceSearchFile::Criteria() const
{
    SearchCriteria c;
    // Uses the pattern stored when the search started (upper-cased), not the line edit's current
    // text.
    c.pattern = SearchPattern;
    // The deletion test applies only while "Type" is checked.
    if (typeCheck_->isChecked())
        c.deletion = deletion_[1]->isChecked()   ? SearchDeletion::Exclude
                     : deletion_[2]->isChecked() ? SearchDeletion::Only
                                                 : SearchDeletion::Include;
    c.dateTest = dateCheck_->isChecked();
    // The combo index is taken as the time field directly, so the order created, modified,
    // accessed must match SearchTimeField.
    c.timeField = SearchTimeField(timeKind_->currentIndex());
    c.from = {from_[0]->currentText().toInt(), from_[1]->currentText().toInt(), from_[2]->currentText().toInt()};
    c.to = {to_[0]->currentText().toInt(), to_[1]->currentText().toInt(), to_[2]->currentText().toInt()};
    c.sizeTest = sizeCheck_->isChecked();
    // toULongLong yields 0 for text that is not a whole number, e.g. "2.5" or "-1", so such a
    // bound reads as 0.
    c.sizeFrom = sizeFrom_->text().trimmed().toULongLong();
    c.sizeTo = sizeTo_->text().trimmed().toULongLong();
    c.sizeUnit = SearchSizeUnit(unit_->currentIndex());
    return c;
}

void AdvanceSearchFile::SetStartText(bool searching)
{
    // The stop bitmap is loaded with 4 states and the search bitmap with 3.
    start_->LoadBitmaps(searching ? QStringLiteral("Stop-btn.bmp") : QStringLiteral("SearchAdv.bmp"), searching ? 4 : 3);
    start_->setText(searching ? stopText : startText);
}

bool AdvanceSearchFile::AskStop(const QString &question)
{
    // The worker is paused while the modal question is open so matches do not keep arriving; a
    // stop is requested before resuming so the worker meets it at its next checkpoint, and it is
    // waited for only when the answer is yes.
    searchThread_.Control().Pause();
    ViewQuestionMsg box;
    box.MessageText = question;
    const bool yes = box.DoModal() == IDOK;
    if (yes)
        searchThread_.Control().RequestStop();
    searchThread_.Control().Resume();
    if (yes)
        WaitForWorker(searchThread_);
    return yes;
}

void AdvanceSearchFile::OnOK()
{
    // Start and Stop are ignored while the select-all pass changes the marks.
    if (SelectAllRunning())
        return;
    // The button reads "stop": if the worker is still running the user must confirm, and if it has
    // already ended the count and button are simply reset.
    if (start_->text() != startText) {
        if (searchThread_.IsRunning() && !AskStop(QStringLiteral("Do you want to stop data searching.")))
            return;
        MatchCount = 0;
        count_->setText(QStringLiteral("0"));
        EndSearch();
        return;
    }
    MatchCount = 0;
    count_->setText(QStringLiteral("0"));
    SetStartText(true);
    // Upper-cased here; Criteria reads this stored copy.
    SearchPattern = pattern_->text().toUpper();
    StartSearch();
}

void AdvanceSearchFile::OnCancel()
{
    if (searchThread_.IsRunning()) {
        // A running search is only stopped on a yes, and the dialog stays open either way.
        if (AskStop(QStringLiteral("Do you want to stop this process.")))
            EndSearch();
        return;
    }
    // Esc and the close box do nothing while the select-all pass runs.
    if (SelectAllRunning())
        return;
    EndDialog(IDCANCEL);
}

void AdvanceSearchFile::EndSearch()
{
    selectAll_->setEnabled(true);
    SetStartText(false);
}

void AdvanceSearchFile::StartSearch()
{
    // Dropping the folder map makes OnRowChecked ignore file rows until the new search posts its
    // map.
    model_->Clear();
    folders_.reset();
    selectAll_->setChecked(false);
    selectAll_->setEnabled(false);
    // The paths of the folders, taken from the tree here: the walk never touches a widget.
    auto paths = std::make_shared<QHash<const FolderRecord *, QString>>();
    CFolderTreeCtrl *tree = page_.Tree();
    // A folder's path as the list shows it: its tree path below "This PC" (shortened by the
    // walk); the root folder's files show "\".
    auto pathOf = [tree](QTreeWidgetItem *item) {
        return QStringLiteral("This PC\\") + tree->GetTreeItemPath(item) + QStringLiteral("\\");
    };
    // The key null stands for the root folder, whose files show "\".
    if (tree->RootItem)
        paths->insert(nullptr, QStringLiteral("\\"));
    for (const FolderRecord &f : FolderRecordList)
        if (auto *item = page_.TreeItemOfFolder(&f))
            paths->insert(&f, pathOf(item));
    const SearchCriteria criteria = Criteria();
    const SearchTimeFormat format = timeFormat();
    const int16_t key = page_.CurrentPartitionKey();
    // 0 when the file system has no root folder id.
    rootId_ = RootFolderIdOf(SourceSelection.FileSystem).value_or(0);
    const uint32_t rootId = rootId_;
    QPointer<AdvanceSearchFile> guard = self_;
    searchThread_.Start(
        [=] {
            // The folder map reaches the dialog before any row does.
            auto folders = std::make_shared<const FirstFolderOfId>(MapFirstFolderOfId());
            PostToGui([guard, folders] {
                if (guard && !guard->closing_)
                    guard->folders_ = folders;
            });
            std::vector<SearchMatch> batch;
            // Moves the batch into the posted call; reassigning it afterwards leaves a defined
            // empty vector, since a moved-from vector's contents are unspecified.
            auto flush = [&] {
                if (batch.empty())
                    return;
                PostToGui([guard, rows = std::move(batch)]() mutable {
                    if (guard && !guard->closing_)
                        guard->AddRows(std::move(rows));
                });
                batch = {};
            };
            auto folderPath = [paths](const FolderRecord *folder) { return paths->value(folder); };
            auto add = [&](const SearchMatch &match) {
                batch.push_back(match);
                if (batch.size() >= rowBatch)
                    flush();
            };
            // A stopped search keeps the rows found so far.
            try {
                // Folders are matched only when no size test is asked for.
                if (!criteria.sizeTest)
                    SearchFolders(criteria, format, key, folderPath, add);
                SearchFiles(criteria, format, rootId, *folders, folderPath, add);
            } catch (const WorkerStopped &) {
                flush();
                throw;
            }
            flush();
        },
        [guard] {
            if (guard && !guard->closing_)
                guard->EndSearch();
        });
}

void AdvanceSearchFile::AddRows(std::vector<SearchMatch> matches)
{
    // Each match goes above the rows before it: the newest is on top.
    std::vector<ResultsRow> rows;
    std::vector<QString> paths;
    rows.reserve(matches.size());
    paths.reserve(matches.size());
    // Walking backwards and inserting at the top keeps the newest first: a batch A, B, C ends as
    // C, B, A above the older rows.
    for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        rows.push_back(ResultsRow{const_cast<FolderRecord *>(it->folder), const_cast<FileRecord *>(it->file)});
        paths.push_back(std::move(it->path));
    }
    model_->InsertRowsAtTop(std::move(rows), std::move(paths));
    // MatchCount keeps counting across batches until OnOK resets it for the next search.
    MatchCount += int(matches.size());
    count_->setText(QString::number(MatchCount));
}

void AdvanceSearchFile::OnRowChecked(int row, bool checked)
{
    // The select-all pass owns the marks while it runs.
    if (SelectAllRunning())
        return;
    const ResultsRow r = model_->RowAt(row);
    if (!r.IsValid())
        return;
    MarkUpdate update{r, nullptr};
    // A file row needs the folder map to find its folder; before it arrives the click is ignored.
    if (r.file) {
        if (!folders_)
            return;
        bool listed = true;
        update.folder = FolderOfFile(*r.file, rootId_, *folders_, &listed);
        // A file whose folder is not listed has no tree item to follow, so only its record is
        // marked.
        if (!listed) {
            r.file->selected.store(checked ? 'y' : 'n');
            return;
        }
    }
    ApplyMarkUpdates({update}, checked);
}

// Folder rows are checked on the page without an item; a file row passes its folder's item, or the
// root item when it has no folder, and with no item at all only the record is marked; the list's
// marks refresh once per call.
void AdvanceSearchFile::ApplyMarkUpdates(const std::vector<MarkUpdate> &updates, bool checked)
{
    for (const MarkUpdate &u : updates) {
        if (u.row.folder) {
            page_.ApplyRowCheck(u.row, checked, nullptr);
            continue;
        }
        // A file row: its folder's item and those above it follow.
        QTreeWidgetItem *item = u.folder ? page_.TreeItemOfFolder(u.folder) : page_.Tree()->RootItem;
        if (item)
            page_.ApplyRowCheck(u.row, checked, item);
        else
            u.row.file->selected.store(checked ? 'y' : 'n');
    }
    model_->RefreshMarks();
}

void AdvanceSearchFile::SelectAllRows(bool checked)
{
    // Refused while either worker runs or before a search has posted its folder map.
    if (SelectAllRunning() || searchThread_.IsRunning() || !folders_)
        return;
    selectAll_->setEnabled(false);
    wait_->show();
    start_->setEnabled(false);
    cancel_->setEnabled(false);
    // A save would read the marks while they change.
    save_->setEnabled(false);
    // The rows are copied on the GUI thread so the worker never touches the model.
    std::vector<ResultsRow> rows(size_t(model_->RowCount()));
    for (int i = 0; i < model_->RowCount(); ++i)
        rows[size_t(i)] = model_->RowAt(i);
    const std::shared_ptr<const FirstFolderOfId> folders = folders_;
    const uint32_t rootId = rootId_;
    // Each pass gets a new queue; DrainMarkQueue works on the newest one.
    auto queue = std::make_shared<MarkQueue>();
    queue->checked = checked;
    markQueue_ = queue;
    QPointer<AdvanceSearchFile> guard = self_;
    selectShowing_ = true;
    // The records are marked here; the tree follows on the GUI thread, once per folder of each
    // block of rows.
    selectThread_.Start(
        [=, rows = std::move(rows)] {
            const char mark = checked ? 'y' : 'n';
            std::vector<MarkUpdate> updates;
            // Per block only the first file of each folder is queued, so the tree follows once per
            // folder per 512 rows: 1000 files in one folder give two updates.
            std::unordered_set<const FolderRecord *> seen;
            auto post = [&] {
                if (!updates.empty()) {
                    {
                        std::lock_guard lock(queue->mutex);
                        queue->pending.insert(queue->pending.end(), updates.begin(), updates.end());
                    }
                    PostToGui([guard] {
                        if (guard)
                            guard->DrainMarkQueue();
                    });
                }
                updates.clear();
                seen.clear();
            };
            for (size_t i = 0; i < rows.size(); ++i) {
                const ResultsRow &r = rows[i];
                // The record's mark is set here on the worker; only the tree waits for the GUI
                // thread.
                r.SetSelected(mark);
                if (r.folder) {
                    updates.push_back({r, nullptr});
                } else {
                    bool listed = true;
                    const FolderRecord *folder = FolderOfFile(*r.file, rootId, *folders, &listed);
                    if (listed && seen.insert(folder).second)
                        updates.push_back({r, folder});
                }
                // The block is posted before the checkpoint, so a stop still hands the tree every
                // mark made so far.
                if ((i + 1) % rowBatch == 0) {
                    post();
                    WorkerCheckpoint();
                }
            }
            post();
        },
        [guard] {
            if (guard && !guard->closing_)
                guard->EndSelectAll();
        });
}

void AdvanceSearchFile::EndSelectAll()
{
    // Drains whatever the last posts left before refreshing the marks and turning the controls
    // back on.
    selectShowing_ = false;
    DrainMarkQueue();
    model_->RefreshMarks();
    selectAll_->setEnabled(true);
    wait_->hide();
    start_->setEnabled(true);
    cancel_->setEnabled(true);
    save_->setEnabled(true);
}

void AdvanceSearchFile::OpenRow(int row)
{
    const ResultsRow r = model_->RowAt(row);
    // A folder row is shown in the tree and page, then OnCancel closes the dialog unless a search
    // or select-all pass is running (a running search first asks to stop).
    if (r.folder) {
        QTreeWidgetItem *item = page_.TreeItemOfFolder(r.folder);
        if (!item)
            return;
        if (item->parent())
            item->parent()->setExpanded(true);
        item->setExpanded(true);
        page_.Tree()->ShownItem = item;
        page_.Tree()->setCurrentItem(item);
        page_.ShowFolderContents(r.folder->Id());
        OnCancel();
        return;
    }
    if (!r.file)
        return;
    // The file goes into the run's private temporary folder under its safe name; an older
    // file of that name is removed first, so only what this extraction wrote is opened.
    const QString target = PreviewTargetPath(r.file->name.Text());
    if (target.isEmpty())
        return;
    ::unlink(QFile::encodeName(target).constData());
    // Extracts into the run's temporary folder; the opener gets the path the extraction reports,
    // or the target when that path is empty, and nothing opens when no file was created, the
    // extraction was cancelled or no opener is set.
    const ExtractResult result = ExtractFoundFile(RunTempFolder(), *r.file);
    if (result.created && !result.cancelled)
        if (auto &open = PreviewFileOpener())
            open(result.path.isEmpty() ? target : result.path);
}
