/*
 * Searches the loaded folder and file records from a dialog and lists what it finds. The criteria
 * controls (name pattern, deletion state, a date range on one time field, a size range) are read
 * into a SearchCriteria when Start is pressed. The search runs on searchThread_, and each match is
 * posted to the GUI thread, where AddRow adds it as a checkable row. Checking a row passes the
 * selection on to the page's records. Opening a row either shows the folder in the page's tree or
 * extracts the file for preview.
 */
#include "pages/SearchDialog.h"
#include "app/MessageBoxes.h"
#include "engine/FileSystemKind.h"
#include "engine/Records.h"
#include "pages/PreviewPane.h"
#include "pages/ResultsCells.h"
#include "pages/ResultsLaunchers.h"
#include "pages/ViewDataInControls.h"
#include "platform/GuiCall.h"
#include "platform/Paths.h"
#include "platform/SharedState.h"
#include "platform/ui/CHoverButton.h"
#include "platform/ui/CLabel.h"
#include "saving/SavingWalk.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QShowEvent>
#include <QTreeWidget>
#include <unistd.h>

using namespace SearchControl;

namespace {
// Holds a row's index into matches_; rows are inserted at the top, so a row's position in the list
// does not match its index.
constexpr int matchRole = Qt::UserRole + 1;

// start_'s text doubles as the search state: OnOK compares it with startText to decide between
// starting and stopping.
const QString startText = QStringLiteral("&Start Search");
const QString stopText = QStringLiteral("&Stop Search");

// Zero-padded number texts: numbers(1, 12, 2) gives "01" to "12", and Criteria turns them back
// into ints with toInt.
QStringList numbers(int from, int to, int width)
{
    QStringList list;
    for (int i = from; i <= to; ++i)
        list << QStringLiteral("%1").arg(i, width, 10, QLatin1Char('0'));
    return list;
}

// Read when a search starts, from the current source's file system name; kinds that are neither
// NTFS nor FAT get Other.
SearchTimeFormat timeFormat()
{
    const FileSystemKind kind = FileSystemKindOf(SourceSelection.FileSystemName);
    if (kind == FileSystemKind::Ntfs)
        return SearchTimeFormat::FileTime;
    if (IsFatKind(kind))
        return SearchTimeFormat::Dos;
    return SearchTimeFormat::Other;
}
}

AdvanceSearchFile::AdvanceSearchFile(ViewDataInControls &page, QWidget *parent) : CDialog(parent), page_(page), self_(this)
{
    setWindowTitle(QStringLiteral("Search Data "));
    setFixedSize(DialogUnits(0, 0, 328, 387).size());
    auto label = [this](int id, const char *text, const QRect &r) {
        auto *l = Make<CLabel>(id, r);
        l->setText(QString::fromLatin1(text));
        return l;
    };
    // Each group box is lowered below the controls placed over it, so it stays behind them.
    Make<QGroupBox>(1227, DialogUnits(6, 4, 316, 40))->lower();
    label(1118, "Enter Search Name ", DialogUnits(12, 14, 70, 10));
    pattern_ = Make<QLineEdit>(Pattern, DialogUnits(84, 12, 130, 13));
    label(1228, "e.g: - *.xls", DialogUnits(84, 28, 80, 10));
    start_ = Make<CHoverButton>(StartStop, DialogUnits(230, 12, 84, 18));

    Make<QGroupBox>(1229, DialogUnits(6, 48, 316, 30))->lower();
    typeCheck_ = Make<QCheckBox>(TypeCheck, DialogUnits(12, 58, 40, 12));
    typeCheck_->setText(QStringLiteral("Type"));
    const char *deletionTexts[3] = {"Include Deleted File(s)", "Exclude Deleted File(s)", "Only Deleted File(s)"};
    const int deletionIds[3] = {IncludeDeleted, ExcludeDeleted, OnlyDeleted};
    for (int i = 0; i < 3; ++i) {
        // The order include, exclude, only matters: Criteria reads deletion_[1] as exclude and
        // deletion_[2] as only.
        deletion_[i] = Make<QRadioButton>(deletionIds[i], DialogUnits(56 + i * 88, 58, 86, 12));
        deletion_[i]->setText(QString::fromLatin1(deletionTexts[i]));
    }

    Make<QGroupBox>(1234, DialogUnits(6, 82, 316, 46))->lower();
    dateCheck_ = Make<QCheckBox>(DateCheck, DialogUnits(12, 90, 40, 12));
    dateCheck_->setText(QStringLiteral("Date"));
    label(1237, "Date ( DD - MM - YYY)", DialogUnits(56, 91, 90, 10));
    timeKind_ = Make<QComboBox>(TimeKind, DialogUnits(150, 89, 80, 13));
    timeKind_->addItems({QStringLiteral("Created Date"), QStringLiteral("Modified Date"), QStringLiteral("Accessed Date")});
    const int fromIds[3] = {FromDay, FromMonth, FromYear}, toIds[3] = {ToDay, ToMonth, ToYear};
    // Years run from 1970 to 2030; OnInitDialog picks indexes 30 and 11 for day 31 and month 12.
    const QStringList items[3] = {numbers(1, 31, 2), numbers(1, 12, 2), numbers(1970, 2030, 4)};
    for (int i = 0; i < 3; ++i) {
        from_[i] = Make<QComboBox>(fromIds[i], DialogUnits(12 + i * 36, 108, 34, 13));
        to_[i] = Make<QComboBox>(toIds[i], DialogUnits(180 + i * 36, 108, 34, 13));
        from_[i]->addItems(items[i]);
        to_[i]->addItems(items[i]);
    }
    label(1119, "( Between )", DialogUnits(126, 110, 50, 10));

    Make<QGroupBox>(1235, DialogUnits(6, 132, 316, 30))->lower();
    sizeCheck_ = Make<QCheckBox>(SizeCheck, DialogUnits(12, 142, 40, 12));
    sizeCheck_->setText(QStringLiteral("Size"));
    label(1243, "Size between : ", DialogUnits(56, 143, 56, 10));
    sizeFrom_ = Make<QLineEdit>(SizeFrom, DialogUnits(114, 141, 50, 13));
    sizeTo_ = Make<QLineEdit>(SizeTo, DialogUnits(172, 141, 50, 13));
    unit_ = Make<QComboBox>(SizeUnit, DialogUnits(230, 141, 50, 13));
    unit_->addItems({QStringLiteral("Bytes"), QStringLiteral("KB"), QStringLiteral("MB"), QStringLiteral("GB")});

    selectAll_ = Make<QCheckBox>(SelectAll, DialogUnits(8, 168, 90, 12));
    selectAll_->setText(QStringLiteral("Select/Unselect All"));
    wait_ = Make<QLabel>(PleaseWait, DialogUnits(100, 168, 60, 12));
    wait_->setText(QStringLiteral("Please wait..."));
    label(MatchLabel, "Match Found : ", DialogUnits(200, 168, 56, 12));
    count_ = Make<QLabel>(MatchCountText, DialogUnits(256, 168, 60, 12));
    count_->setText(QStringLiteral("------------------"));
    list_ = Make<QTreeWidget>(SearchControl::ResultList, DialogUnits(6, 184, 316, 170));
    list_->setRootIsDecorated(false);
    list_->setUniformRowHeights(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setHeaderLabels({QStringLiteral("File Name"), QStringLiteral("Type"), QStringLiteral("Path"),
                            QStringLiteral("File Size"), QStringLiteral("Created Date"), QStringLiteral("Modified Date"),
                            QStringLiteral("Last Accessed"), QStringLiteral("ID")});
    for (int c = 0; c < 8; ++c)
        list_->setColumnWidth(c, c == SearchPath ? 350 : 150);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    save_ = Make<CHoverButton>(SaveButton, DialogUnits(120, 360, 80, 20));

    // A hidden button that never takes focus and is never the default, so Enter does not trigger
    // it; OnCancel runs whenever its clicked signal fires.
    auto *cancel = Make<QPushButton>(Cancel, DialogUnits(1, 1, 4, 4));
    cancel->setText(QStringLiteral("Cancel"));
    cancel->setAutoDefault(false);
    cancel->setFocusPolicy(Qt::NoFocus);
    cancel->hide();

    connect(start_, &QAbstractButton::clicked, this, [this] { OnOK(); });
    connect(cancel, &QAbstractButton::clicked, this, [this] { OnCancel(); });
    for (QCheckBox *box : {typeCheck_, dateCheck_, sizeCheck_}) {
        // The box's id is read back from its object name, so ApplyCriteriaStates knows which box
        // was clicked.
        const int id = box->objectName().toInt();
        connect(box, &QAbstractButton::clicked, this, [this, id] { ApplyCriteriaStates(id); });
    }
    connect(list_, &QTreeWidget::itemChanged, this, &AdvanceSearchFile::OnRowChanged);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem *row) { OpenRow(row); });
    auto *menu = new QMenu(QStringLiteral("List"), this);
    menu->setObjectName(QStringLiteral("156"));
    QAction *open = menu->addAction(QStringLiteral("&Open"));
    open->setObjectName(QString::number(OpenCommand));
    connect(open, &QAction::triggered, this, [this] { OpenRow(list_->currentItem()); });
    connect(list_, &QWidget::customContextMenuRequested, this, [this, menu](const QPoint &pos) {
        // The menu appears only over a current item, since Open acts on it.
        if (list_->currentItem())
            menu->popup(list_->viewport()->mapToGlobal(pos));
    });
    connect(selectAll_, &QAbstractButton::clicked, this, [this](bool checked) { SelectAllRows(checked); });
    connect(save_, &QAbstractButton::clicked, this, [this] {
        LaunchSave(page_);
        update();
    });
}

AdvanceSearchFile::~AdvanceSearchFile()
{
    // Stops a running search and waits for its worker; match posts still queued then find the
    // guard null and add nothing.
    if (searchThread_.IsRunning()) {
        searchThread_.Control().RequestStop();
        WaitForWorker(searchThread_);
    }
}

void AdvanceSearchFile::showEvent(QShowEvent *e)
{
    // OnInitDialog runs on the first show only; later shows keep the criteria as the user left
    // them.
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
    }
    CDialog::showEvent(e);
}

void AdvanceSearchFile::OnInitDialog()
{
    ApplyCommonLook(true);
    SetStartText(false);
    save_->LoadBitmaps(QStringLiteral("Save.bmp"), 4);
    save_->setText(QStringLiteral("&Save"));
    wait_->hide();
    typeCheck_->setChecked(true);
    deletion_[0]->setChecked(true);
    // From-combos start at their first entries and to-combos at their last, so the default date
    // range covers every listed day.
    from_[0]->setCurrentIndex(0);
    from_[1]->setCurrentIndex(0);
    from_[2]->setCurrentIndex(0);
    to_[0]->setCurrentIndex(30);
    to_[1]->setCurrentIndex(11);
    to_[2]->setCurrentIndex(to_[2]->count() - 1);
    sizeFrom_->setText(QStringLiteral("0"));
    // The default size range is 0 to 2 with unit index 3 (GB); checking Size later resets the unit
    // to Bytes.
    sizeTo_->setText(QStringLiteral("2"));
    unit_->setCurrentIndex(3);
    timeKind_->setCurrentIndex(0);
    // Id 0 matches no check box, so only the enabled states are applied.
    ApplyCriteriaStates(0);
}

void AdvanceSearchFile::ApplyCriteriaStates(int clicked)
{
    // Checking a box resets its first choice (Include for type, Created for date, Bytes for size);
    // unchecking leaves the choices as they are.
    if (clicked == TypeCheck && typeCheck_->isChecked())
        deletion_[0]->setChecked(true);
    if (clicked == DateCheck && dateCheck_->isChecked())
        timeKind_->setCurrentIndex(0);
    if (clicked == SizeCheck && sizeCheck_->isChecked())
        unit_->setCurrentIndex(0);
    // Each group's controls are enabled only while its box is checked.
    for (QRadioButton *r : deletion_)
        r->setEnabled(typeCheck_->isChecked());
    for (QWidget *w : {static_cast<QWidget *>(timeKind_), static_cast<QWidget *>(from_[0]), static_cast<QWidget *>(from_[1]),
                       static_cast<QWidget *>(from_[2]), static_cast<QWidget *>(to_[0]), static_cast<QWidget *>(to_[1]),
                       static_cast<QWidget *>(to_[2])})
        w->setEnabled(dateCheck_->isChecked());
    for (QWidget *w : {static_cast<QWidget *>(sizeFrom_), static_cast<QWidget *>(sizeTo_), static_cast<QWidget *>(unit_)})
        w->setEnabled(sizeCheck_->isChecked());
}

SearchCriteria AdvanceSearchFile::Criteria() const
{
    SearchCriteria c;
    // The pattern is the global SearchPattern, which OnOK stored in upper case, not the edit's
    // current text.
    c.pattern = SearchPattern;
    // The deletion test applies only while "Type" is checked.
    if (typeCheck_->isChecked())
        c.deletion = deletion_[1]->isChecked()   ? SearchDeletion::Exclude
                     : deletion_[2]->isChecked() ? SearchDeletion::Only
                                                 : SearchDeletion::Include;
    // Date and size values are read even when their tests are off; the flags tell the search
    // whether to use them.
    c.dateTest = dateCheck_->isChecked();
    // The combo index is used directly as the SearchTimeField value.
    c.timeField = SearchTimeField(timeKind_->currentIndex());
    c.from = {from_[0]->currentText().toInt(), from_[1]->currentText().toInt(), from_[2]->currentText().toInt()};
    c.to = {to_[0]->currentText().toInt(), to_[1]->currentText().toInt(), to_[2]->currentText().toInt()};
    c.sizeTest = sizeCheck_->isChecked();
    // Size texts that are not numbers parse as 0.
    c.sizeFrom = sizeFrom_->text().trimmed().toULongLong();
    c.sizeTo = sizeTo_->text().trimmed().toULongLong();
    c.sizeUnit = SearchSizeUnit(unit_->currentIndex());
    return c;
}

void AdvanceSearchFile::SetStartText(bool searching)
{
    start_->LoadBitmaps(searching ? QStringLiteral("Stop-btn.bmp") : QStringLiteral("SearchAdv.bmp"), searching ? 4 : 3);
    start_->setText(searching ? stopText : startText);
}

bool AdvanceSearchFile::AskStop(const QString &question)
{
    // The worker is paused while the question is open. A stop is requested before Resume and the
    // wait comes after it, so the resumed worker can see the stop and run to its end.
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
    if (start_->text() != startText) {
        // No question is asked once the worker has finished; in either case the count resets and
        // the button returns to Start.
        if (searchThread_.IsRunning() && !AskStop(QStringLiteral("Do you want to stop data searching.")))
            return;
        MatchCount = 0;
        count_->setText(QStringLiteral("0"));
        EndSearch();
        return;
    }
    // Each start clears the global MatchCount.
    MatchCount = 0;
    count_->setText(QStringLiteral("0"));
    SetStartText(true);
    SearchPattern = pattern_->text().toUpper();
    StartSearch();
}

void AdvanceSearchFile::OnCancel()
{
    // Cancel during a search only asks to stop it and keeps the dialog open.
    if (searchThread_.IsRunning()) {
        if (AskStop(QStringLiteral("Do you want to stop this process.")))
            EndSearch();
        return;
    }
    if (!start_->isEnabled())
        return;   // the select-all pass runs
    EndDialog(IDCANCEL);
}

void AdvanceSearchFile::EndSearch()
{
    // Select-all is enabled again only here, when the search that disabled it ends.
    selectAll_->setEnabled(true);
    SetStartText(false);
}

void AdvanceSearchFile::StartSearch()
{
    // Rows and matches_ are cleared together, so the indexes stored by AddRow stay valid.
    list_->clear();
    matches_.clear();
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
    // Root files get a path only when the tree has a root item; otherwise QHash::value gives them
    // an empty one.
    if (tree->RootItem)
        paths->insert(nullptr, QStringLiteral("\\"));
    // Folders without a tree item get no entry, so their matches also get an empty path.
    for (const FolderRecord &f : FolderRecordList)
        if (auto *item = page_.TreeItemOfFolder(&f))
            paths->insert(&f, pathOf(item));
    // Everything the worker uses is copied here on the GUI thread: the criteria, time format,
    // partition key, root id and the shared path map.
    const SearchCriteria criteria = Criteria();
    const SearchTimeFormat format = timeFormat();
    const int16_t key = page_.CurrentPartitionKey();
    // 0 when the file system kind has no root folder id.
    const uint32_t rootId = RootFolderIdOf(FileSystemKindOf(SourceSelection.FileSystemName)).value_or(0);
    QPointer<AdvanceSearchFile> guard = self_;
    searchThread_.Start(
        [=] {
            auto folderPath = [paths](const FolderRecord *folder) { return paths->value(folder); };
            auto add = [guard](const SearchMatch &match) {
                PostToGui([guard, match] {
                    if (guard)
                        guard->AddRow(match);
                });
            };
            // With the size test on, folders are skipped and only files are searched.
            if (!criteria.sizeTest)
                SearchFolders(criteria, format, key, folderPath, add);
            SearchFiles(criteria, format, rootId, folderPath, add);
        },
        [guard] {
            // Runs EndSearch when the worker finishes, if the dialog still exists.
            if (guard)
                guard->EndSearch();
        });
}

void AdvanceSearchFile::AddRow(const SearchMatch &match)
{
    // Wraps the match's records in a ResultsRow so the results list's cell helpers can be reused;
    // the ID cell shows a folder's id or a file's sequence.
    ResultsRow r;
    r.folder = const_cast<FolderRecord *>(match.folder);
    r.file = const_cast<FileRecord *>(match.file);
    const bool ntfs = FileSystemKindOf(SourceSelection.FileSystemName) == FileSystemKind::Ntfs;
    const QStringList cells = {r.Name()->Text(),
                               RowTypeText(r),
                               match.path,
                               RowSizeText(r),
                               RowDateText(r, CreatedColumn, ntfs),
                               RowDateText(r, ModifiedColumn, ntfs),
                               RowDateText(r, AccessedColumn, ntfs),
                               QString::number(r.folder ? r.folder->Id() : r.file->sequence)};
    // settingChecks_ stays set while the row is built and inserted, so the itemChanged fired by
    // its initial check state does not write back to the records.
    settingChecks_ = true;
    auto *row = new QTreeWidgetItem(cells);
    // The index is taken before push_back, so it names the match added just below.
    row->setData(0, matchRole, qulonglong(matches_.size()));
    row->setFlags(row->flags() | Qt::ItemIsUserCheckable);
    row->setCheckState(0, r.IsSelected() ? Qt::Checked : Qt::Unchecked);
    if (r.IsDeleted())
        for (int c = 0; c < cells.size(); ++c)
            row->setForeground(c, QColor(255, 0, 0));
    matches_.push_back(match);
    // Newest matches go to the top of the list.
    list_->insertTopLevelItem(0, row);
    settingChecks_ = false;
    ++MatchCount;
    count_->setText(QString::number(MatchCount));
}

void AdvanceSearchFile::OnRowChanged(QTreeWidgetItem *row, int column)
{
    // Ignores changes made by AddRow, edits in other columns, and rows whose stored index is out
    // of range.
    if (settingChecks_ || column != 0 || !row)
        return;
    const qulonglong index = row->data(0, matchRole).toULongLong();
    if (index >= matches_.size())
        return;
    const SearchMatch &m = matches_[index];
    ResultsRow r;
    r.folder = const_cast<FolderRecord *>(m.folder);
    r.file = const_cast<FileRecord *>(m.file);
    const bool checked = row->checkState(0) == Qt::Checked;
    // A folder's check goes to the page with no tree item.
    if (r.folder) {
        page_.ApplyRowCheck(r, checked, nullptr);
        return;
    }
    // The file's folder item: the root for the root's files, else the first folder with the
    // parent's id.
    QTreeWidgetItem *folderItem = nullptr;
    const std::optional<uint32_t> rootId = RootFolderIdOf(FileSystemKindOf(SourceSelection.FileSystemName));
    if (rootId && r.file->ParentId() == *rootId)
        folderItem = page_.Tree()->RootItem;
    else {
        for (const FolderRecord &folder : FolderRecordList)
            if (folder.Id() == r.file->ParentId()) {
                folderItem = page_.TreeItemOfFolder(&folder);
                break;
            }
    }
    // If no folder item is found, only the file's own selected flag is set, to 'y' or 'n'.
    if (!folderItem) {
        r.file->selected.store(checked ? 'y' : 'n');
        return;
    }
    page_.ApplyRowCheck(r, checked, folderItem);
}

void AdvanceSearchFile::SelectAllRows(bool checked)
{
    // start_ is disabled during the pass, which OnCancel reads as select-all running. Each
    // setCheckState fires itemChanged, and since settingChecks_ is clear, OnRowChanged applies
    // every row to the page's records.
    selectAll_->setEnabled(false);
    wait_->show();
    start_->setEnabled(false);
    for (int i = 0; i < list_->topLevelItemCount(); ++i)
        list_->topLevelItem(i)->setCheckState(0, checked ? Qt::Checked : Qt::Unchecked);
    selectAll_->setEnabled(true);
    wait_->hide();
    start_->setEnabled(true);
}

void AdvanceSearchFile::OpenRow(QTreeWidgetItem *row)
{
    if (!row)
        return;
    const qulonglong index = row->data(0, matchRole).toULongLong();
    if (index >= matches_.size())
        return;
    const SearchMatch &m = matches_[index];
    // A folder match expands its item and parent, makes it the tree's shown and current item, and
    // shows its contents. It then calls OnCancel, which closes the dialog unless a search is still
    // running.
    if (m.folder) {
        QTreeWidgetItem *item = page_.TreeItemOfFolder(m.folder);
        if (!item)
            return;
        if (item->parent())
            item->parent()->setExpanded(true);
        item->setExpanded(true);
        page_.Tree()->ShownItem = item;
        page_.Tree()->setCurrentItem(item);
        page_.ShowFolderContents(m.folder->Id());
        OnCancel();
        return;
    }
    // The file goes into the run's private temporary folder under its safe name; an older
    // file of that name is removed first, so only what this extraction wrote is opened.
    const QString target = PreviewTargetPath(m.file->name.Text());
    ::unlink(QFile::encodeName(target).constData());
    const ExtractResult result = ExtractFoundFile(RunTempFolder(), *m.file);
    // Opens the file only if extraction created it and was not cancelled, and only when an opener
    // is set; an empty result path falls back to the computed target.
    if (result.created && !result.cancelled)
        if (auto &open = PreviewFileOpener())
            open(result.path.isEmpty() ? target : result.path);
}
