/*
 * Serves found file and folder records to Qt item views and shows them in one widget that switches
 * between a table and an icon list. ResultsListModel keeps the rows with an optional parallel list
 * of paths, supplies text, check marks, icons and tooltips, and sorts in place while moving
 * persistent indexes with their records. It asks a background measurer for the unreadable byte
 * count of each row; answers come back to the GUI thread tagged with a generation, and any answer
 * from before the last reset is dropped. CColoredListCtrl puts both views over one model with one
 * shared selection model, colours deleted rows red through a delegate, and turns double clicks,
 * context menus, header clicks, F2 and Home/End into its own signals and moves. SetModel must run
 * before the selection and editing calls, which do nothing while no model or selection model is
 * set.
 */
#include "gui/pages/ColoredListCtrl.h"

#include "platform/GuiCall.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QListView>
#include <QMimeDatabase>
#include <QStackedLayout>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QScrollBar>
#include <QTableView>
#include <algorithm>
#include <numeric>

// ---- the model ----

ResultsListModel::ResultsListModel(QObject *parent) : QAbstractTableModel(parent) {}

ResultsListModel::~ResultsListModel()
{
    // Passes true, so the measurer is told to forget its work and the stored counts are cleared
    // before the model goes.
    ForgetMeasures(true);
}

void ResultsListModel::SetColumns(std::vector<ResultsListColumn> columns)
{
    beginResetModel();
    columns_ = std::move(columns);
    endResetModel();
}

int ResultsListModel::ColumnKind(int column) const
{
    // With no column list, a column index is its own kind; with a list, an index out of range
    // gives -1, which matches no kind. Example: columns {Name, Path} make column 1 PathColumn.
    if (columns_.empty())
        return column;
    return column >= 0 && column < int(columns_.size()) ? columns_[size_t(column)].kind : -1;
}

void ResultsListModel::SetRows(std::vector<ResultsRow> rows, std::vector<QString> paths)
{
    // A non-empty list only drops queued measuring requests and keeps the counts already known; an
    // empty list clears them and starts a new generation.
    beginResetModel();
    // An empty list may come before the records go.
    ForgetMeasures(rows.empty());
    rows_ = std::move(rows);
    paths_ = std::move(paths);
    // Paths are padded or cut to the row count when any are given; with none, paths_ stays empty
    // and PathAt returns an empty text.
    if (!paths_.empty())
        paths_.resize(rows_.size());
    endResetModel();
}

void ResultsListModel::InsertRowsAtTop(std::vector<ResultsRow> rows, std::vector<QString> paths)
{
    if (rows.empty())
        return;
    // Both path lists are brought to their row counts first, so the insert keeps row and path
    // pairs aligned. Example: three rows with no paths leave paths_ as three empty texts.
    paths.resize(rows.size());
    if (paths_.size() != rows_.size())
        paths_.resize(rows_.size());
    beginInsertRows({}, 0, int(rows.size()) - 1);
    rows_.insert(rows_.begin(), rows.begin(), rows.end());
    paths_.insert(paths_.begin(), std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()));
    endInsertRows();
}

void ResultsListModel::Clear()
{
    SetRows({});
}

ResultsRow ResultsListModel::RowAt(int row) const
{
    // Out of range gives a default row instead of failing.
    if (row < 0 || row >= int(rows_.size()))
        return {};
    return rows_[size_t(row)];
}

QString ResultsListModel::PathAt(int row) const
{
    if (row < 0 || row >= int(paths_.size()))
        return {};
    return paths_[size_t(row)];
}

int ResultsListModel::RowOf(const FolderRecord *folder) const
{
    if (!folder)
        return -1;
    // A linear search by pointer identity; null or absent gives -1.
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].folder == folder)
            return int(i);
    }
    return -1;
}

int ResultsListModel::RowOf(const FileRecord *file) const
{
    if (!file)
        return -1;
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].file == file)
            return int(i);
    }
    return -1;
}

uint32_t ResultsListModel::RowId(const ResultsRow &row)
{
    // A folder's id wins; otherwise the file's sequence; an empty row gives 0.
    if (row.folder)
        return row.folder->Id();
    return row.file ? row.file->sequence : 0;
}

void ResultsListModel::Sort(int column, bool descending)
{
    // Fewer than two rows cannot change order, so no layout signals are sent.
    if (rows_.size() < 2)
        return;
    Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Taken before reordering, so selection and current index can follow their records afterwards.
    const QModelIndexList before = persistentIndexList();
    std::vector<size_t> order(rows_.size());
    std::iota(order.begin(), order.end(), size_t(0));
    const int kind = ColumnKind(column);
    // Name and Path compare case-insensitively; every other kind goes to CompareResultsRows with
    // the ntfs_ flag and both row ids. Stable sorting keeps equal keys in their present order.
    if (kind == NameColumn || kind == PathColumn) {
        // Texts are converted once, not at every comparison.
        std::vector<QString> keys(rows_.size());
        for (size_t i = 0; i < rows_.size(); ++i)
            keys[i] = kind == PathColumn ? PathAt(int(i)) : (rows_[i].Name() ? rows_[i].Name()->Text() : QString());
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const int c = QString::compare(keys[a], keys[b], Qt::CaseInsensitive);
            return descending ? c > 0 : c < 0;
        });
    } else {
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const ResultsRow &ra = rows_[a];
            const ResultsRow &rb = rows_[b];
            const int c = CompareResultsRows(ra, rb, kind, ntfs_, RowId(ra), RowId(rb));
            return descending ? c > 0 : c < 0;
        });
    }
    std::vector<ResultsRow> sorted(rows_.size());
    // Stays empty when there are no paths, so the model still has none after the sort.
    std::vector<QString> sortedPaths(paths_.empty() ? 0 : rows_.size());
    // newPlace maps an old row to its new row. Example: order {2,0,1} gives newPlace[2]=0,
    // newPlace[0]=1, newPlace[1]=2.
    std::vector<int> newPlace(rows_.size());
    for (size_t i = 0; i < order.size(); ++i) {
        sorted[i] = rows_[order[i]];
        if (!sortedPaths.empty())
            sortedPaths[i] = std::move(paths_[order[i]]);
        newPlace[order[i]] = int(i);
    }
    rows_ = std::move(sorted);
    paths_ = std::move(sortedPaths);
    QModelIndexList after;
    after.reserve(before.size());
    for (const QModelIndex &idx : before)
        after.append(index(newPlace[size_t(idx.row())], idx.column()));
    changePersistentIndexList(before, after);
    Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// An empty function leaves no measurer, so UnreadableBytesAt then returns 0 and UnreadableMeasured
// returns true for every row.
void ResultsListModel::SetUnreadableMeasure(std::function<uint64_t(const MeasuredRecord &)> measure)
{
    beginResetModel();
    ForgetMeasures(true);
    measurer_.reset();
    measure_ = std::move(measure);
    if (measure_)
        StartMeasurer();
    endResetModel();
}

void ResultsListModel::ForgetMeasures(bool wait)
{
    // With wait false, only queued requests are dropped. With true, the measurer forgets its work,
    // the counts are cleared and the generation is bumped; a fresh measurer carries the new
    // generation, so late answers of the old one are ignored in Measured.
    if (!wait) {
        // The records stay: what came back stays too, and the one being measured still comes.
        if (measurer_)
            measurer_->DropQueued();
        return;
    }
    if (measurer_)
        measurer_->Forget();
    unreadable_.clear();
    ++generation_;
    // The measurer's results from now on carry the new generation.
    if (measurer_)
        StartMeasurer();
}

void ResultsListModel::StartMeasurer()
{
    // The QPointer lets an answer posted after the model is gone be ignored; the generation is
    // fixed when the measurer is built.
    const QPointer<ResultsListModel> self(this);
    const uint64_t generation = generation_;
    measurer_ = std::make_unique<UnreadableMeasurer>(
        [self, generation](const MeasuredRecord &record, uint64_t bytes) {
            PostToGui([self, record, bytes, generation] {
                if (self)
                    self->Measured(record, bytes, generation);
            });
        },
        measure_);
}

void ResultsListModel::Measured(const MeasuredRecord &record, uint64_t bytes, uint64_t generation)
{
    // An answer from an older generation belongs to rows that may no longer exist.
    if (generation != generation_)
        return;
    unreadable_.insert(record.file ? static_cast<const void *>(record.file) : static_cast<const void *>(record.folder),
                       bytes);
    // A zero count is stored, so the row counts as measured, but nothing is repainted.
    // refreshQueued_ folds all answers arriving before the zero-delay timer fires into one repaint
    // of icons and tooltips over all rows.
    if (!bytes || refreshQueued_)
        return;
    // The marks of many results shown at once.
    refreshQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshQueued_ = false;
        if (!rows_.empty())
            Q_EMIT dataChanged(index(0, 0), index(int(rows_.size()) - 1, columnCount() - 1),
                               {Qt::DecorationRole, Qt::ToolTipRole});
    });
}

uint64_t ResultsListModel::UnreadableBytesAt(int row) const
{
    // Returns the stored count when known; otherwise asks the measurer and returns 0 for now, and
    // the answer later repaints the row through Measured. Since views ask data for the rows they
    // draw, drawing a row starts its measuring.
    const ResultsRow r = RowAt(row);
    if (!measurer_ || !r.IsValid())
        return 0;
    const void *key = r.file ? static_cast<const void *>(r.file) : static_cast<const void *>(r.folder);
    const auto it = unreadable_.constFind(key);
    if (it != unreadable_.constEnd())
        return *it;
    measurer_->Ask(MeasuredRecord{r.file, r.folder});
    return 0;
}

// With no measurer or no valid row, this reports measured, so callers never wait for an answer
// that cannot come.
bool ResultsListModel::UnreadableMeasured(int row) const
{
    const ResultsRow r = RowAt(row);
    if (!measurer_ || !r.IsValid())
        return true;
    return unreadable_.contains(r.file ? static_cast<const void *>(r.file) : static_cast<const void *>(r.folder));
}

QIcon ResultsListModel::DamagedIcon()
{
    // Built once on first use; a QApplication must exist by then.
    static const QIcon icon = QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
    return icon;
}

QIcon ResultsListModel::UnverifiedIcon()
{
    static const QIcon icon = QApplication::style()->standardIcon(QStyle::SP_MessageBoxQuestion);
    return icon;
}

void ResultsListModel::RefreshMarks()
{
    if (rows_.empty())
        return;
    // Only check boxes in the name column are repainted.
    Q_EMIT dataChanged(index(0, NameColumn), index(int(rows_.size()) - 1, NameColumn), {Qt::CheckStateRole});
}

void ResultsListModel::RefreshRow(int row)
{
    if (row < 0 || row >= int(rows_.size()))
        return;
    Q_EMIT dataChanged(index(row, 0), index(row, columnCount() - 1));
}

int ResultsListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(rows_.size());
}

int ResultsListModel::columnCount(const QModelIndex &parent) const
{
    // Without a column list, ResultsColumnCount columns are shown.
    return parent.isValid() ? 0 : (columns_.empty() ? int(ResultsColumnCount) : int(columns_.size()));
}

QString ResultsListModel::CellText(int rowIndex, int column) const
{
    // No bounds check here; data checks the row first.
    const ResultsRow &row = rows_[size_t(rowIndex)];
    const int kind = ColumnKind(column);
    switch (kind) {
    case NameColumn: return row.Name() ? row.Name()->Text() : QString();
    case TypeColumn: return RowTypeText(row);
    case SizeColumn: return RowSizeText(row);
    case ModifiedColumn:
    case CreatedColumn:
    case AccessedColumn: return RowDateText(row, kind, ntfs_);
    // The id is shown as a signed 32-bit number, so 0xFFFFFFFF shows as -1.
    case IdColumn: return QString::number(int32_t(RowId(row)));
    case PathColumn: return PathAt(rowIndex);
    default: return {};
    }
}

// Icons are cached by key: "/" for folders, the lower-cased extension with its dot for files, an
// empty key when the name has no dot. Example: "Report.PDF" gives ".pdf" and the type is looked up
// for "a.pdf" by extension alone; a theme icon for the type, then its generic icon, then the
// style's file icon are tried in turn.
QIcon ResultsListModel::RowIcon(const ResultsRow &row) const
{
    // By name only, as the desktop shows such a name; no file is touched.
    QString key;
    if (row.IsFolder()) {
        key = QStringLiteral("/");
    } else if (row.Name()) {
        const QString name = row.Name()->Text();
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        key = dot >= 0 ? name.mid(dot).toLower() : QString();
    }
    auto it = icons_.constFind(key);
    if (it != icons_.constEnd())
        return *it;
    QIcon icon;
    QStyle *style = QApplication::style();
    if (row.IsFolder()) {
        icon = QIcon::fromTheme(QStringLiteral("folder"), style->standardIcon(QStyle::SP_DirIcon));
    } else {
        static const QMimeDatabase mimes;
        const QMimeType type = mimes.mimeTypeForFile(QStringLiteral("a") + key, QMimeDatabase::MatchExtension);
        icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
        if (icon.isNull())
            icon = style->standardIcon(QStyle::SP_FileIcon);
    }
    icons_.insert(key, icon);
    return icon;
}

QVariant ResultsListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    const ResultsRow &row = rows_[size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
    case Qt::ToolTipRole:
        // Tooltips exist only on the name column and add the unreadable byte count and the
        // unverified note when these apply.
        if (role == Qt::ToolTipRole && ColumnKind(index.column()) != NameColumn)
            return {};
        if (role == Qt::ToolTipRole) {
            QString tip = CellText(index.row(), index.column());
            if (const uint64_t bad = UnreadableBytesAt(index.row()))
                tip += QStringLiteral("\n%1 bytes on sectors that could not be read").arg(bad);
            if (row.file && row.file->contentUnverified)
                tip += QStringLiteral("\nContent unverified: its format holds no check, only its length held");
            return tip;
        }
        return CellText(index.row(), index.column());
    case Qt::CheckStateRole:
        // The box shows the record's selected mark, not a value stored in the model.
        if (ColumnKind(index.column()) == NameColumn)
            return row.IsSelected() ? Qt::Checked : Qt::Unchecked;
        return {};
    case Qt::DecorationRole:
        if (ColumnKind(index.column()) == NameColumn)
            return UnreadableBytesAt(index.row())                  ? DamagedIcon()
                   : row.file && row.file->contentUnverified ? UnverifiedIcon()
                                                             : RowIcon(row);
        return {};
    case Qt::TextAlignmentRole: return int(Qt::AlignLeft | Qt::AlignVCenter);
    default: return {};
    }
}

QVariant ResultsListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
        if (columns_.empty())
            return ResultsColumnTitle(section);
        return section >= 0 && section < int(columns_.size()) ? QVariant(columns_[size_t(section)].title) : QVariant();
    }
    if (orientation == Qt::Horizontal && role == Qt::TextAlignmentRole)
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    return {};
}

// The name column alone is checkable and editable; editing starts only through EditRow, as both
// views turn edit triggers off.
Qt::ItemFlags ResultsListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    if (ColumnKind(index.column()) == NameColumn)
        f |= Qt::ItemIsUserCheckable | Qt::ItemIsEditable;
    return f;
}

bool ResultsListModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || ColumnKind(index.column()) != NameColumn || index.row() >= int(rows_.size()))
        return false;
    // Only the signal is sent; the box is repainted from the record's mark, so it shows whatever
    // the receiver set.
    if (role == Qt::CheckStateRole) {
        const bool checked = value.toInt() == Qt::Checked;
        Q_EMIT CheckToggled(index.row(), checked);
        // The mark decides what the box shows, whatever the page did.
        Q_EMIT dataChanged(index, index, {Qt::CheckStateRole});
        return true;
    }
    if (role == Qt::EditRole) {
        // The name cell is repainted from the record, so it shows the new name only if the
        // receiver renamed the record.
        Q_EMIT RenameAccepted(index.row(), value.toString());
        Q_EMIT dataChanged(index, index, {Qt::DisplayRole});
        return true;
    }
    return false;
}

// ---- the control ----

namespace {
// Compares the whole type text case-insensitively with the two deleted types.
bool isDeletedType(const QString &type)
{
    const QString upper = type.toUpper();
    return upper == QLatin1String("DELETED FILE") || upper == QLatin1String("DELETED FOLDER");
}

// Draws the cells of a deleted row in red, every other row in black.
class RowColorDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // Selected red rows get light red highlighted text instead of white, so deleted rows stay
    // apparent when selected.
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        const QColor c = CColoredListCtrl::RowColor(index.model(), index.row());
        option->palette.setColor(QPalette::Text, c);
        option->palette.setColor(QPalette::HighlightedText, c == Qt::black ? QColor(Qt::white) : QColor(255, 210, 210));
    }
};
}

// The table is added to the stack first, so it shows until SetViewMode picks the icon list. Rows
// are the font height plus 6 pixels.
CColoredListCtrl::CColoredListCtrl(QWidget *parent) : QWidget(parent)
{
    stack_ = new QStackedLayout(this);
    stack_->setContentsMargins(0, 0, 0, 0);

    report_ = new QTableView(this);
    report_->setObjectName(QStringLiteral("report"));
    report_->setShowGrid(true);
    report_->setGridStyle(Qt::SolidLine);
    report_->setSelectionBehavior(QAbstractItemView::SelectRows);
    report_->setSelectionMode(QAbstractItemView::SingleSelection);
    report_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    report_->setWordWrap(false);
    report_->setTextElideMode(Qt::ElideRight);
    report_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    report_->setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    // Header clicks are forwarded to HeaderClicked rather than sorted by the view.
    report_->setSortingEnabled(false);
    report_->setContextMenuPolicy(Qt::CustomContextMenu);
    report_->verticalHeader()->hide();
    report_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    report_->verticalHeader()->setDefaultSectionSize(report_->fontMetrics().height() + 6);
    report_->horizontalHeader()->setSectionsClickable(true);
    report_->horizontalHeader()->setHighlightSections(false);
    report_->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    report_->horizontalHeader()->setStretchLastSection(false);
    report_->setItemDelegate(new RowColorDelegate(report_));

    icons_ = new QListView(this);
    icons_->setObjectName(QStringLiteral("icons"));
    icons_->setViewMode(QListView::ListMode);
    icons_->setFlow(QListView::TopToBottom);
    icons_->setWrapping(true);
    icons_->setResizeMode(QListView::Adjust);
    icons_->setUniformItemSizes(true);
    icons_->setLayoutMode(QListView::Batched);
    icons_->setBatchSize(2000);
    icons_->setSelectionMode(QAbstractItemView::SingleSelection);
    icons_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    icons_->setContextMenuPolicy(Qt::CustomContextMenu);
    icons_->setItemDelegate(new RowColorDelegate(icons_));

    stack_->addWidget(report_);
    stack_->addWidget(icons_);

    for (QAbstractItemView *view : {static_cast<QAbstractItemView *>(report_), static_cast<QAbstractItemView *>(icons_)}) {
        // The filter gives the control F2 and Home/End before either view sees them.
        view->installEventFilter(this);
        connect(view, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex &idx) {
            Q_EMIT RowDoubleClicked(idx.row());
        });
        connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint &pos) {
            // The position is mapped from viewport to screen coordinates.
            Q_EMIT ContextMenuAt(view->viewport()->mapToGlobal(pos));
        });
    }
    connect(report_->horizontalHeader(), &QHeaderView::sectionClicked, this, &CColoredListCtrl::HeaderClicked);
}

// Both views share the table's selection model, so a selection survives a change of view mode; the
// list view's own selection model is deleted later. The list view shows the name column.
void CColoredListCtrl::SetModel(QAbstractItemModel *model)
{
    model_ = model;
    report_->setModel(model);
    icons_->setModel(model);
    icons_->setModelColumn(NameColumn);
    QItemSelectionModel *old = icons_->selectionModel();
    icons_->setSelectionModel(report_->selectionModel());
    if (old && old != report_->selectionModel())
        old->deleteLater();
    selection_ = report_->selectionModel();
    connect(selection_, &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &current) { Q_EMIT CurrentRowChanged(current.isValid() ? current.row() : -1); });
}

void CColoredListCtrl::SetViewMode(ViewMode mode)
{
    mode_ = mode;
    if (mode == ViewMode::Details) {
        stack_->setCurrentWidget(report_);
        return;
    }
    // LargeIcons uses 32-pixel icons, the other icon mode 16; an empty grid size leaves item size
    // to the view.
    const int extent = mode == ViewMode::LargeIcons ? 32 : 16;
    icons_->setIconSize(QSize(extent, extent));
    icons_->setGridSize(QSize());
    stack_->setCurrentWidget(icons_);
}

void CColoredListCtrl::SetColumnWidth(int column, int width)
{
    report_->setColumnWidth(column, width);
}

void CColoredListCtrl::WidenColumnToText(int column, const QString &text)
{
    // Text width plus 8 pixels on each side plus the header's sort mark; columns are only widened,
    // never narrowed.
    const int needed = QFontMetrics(report_->font()).horizontalAdvance(text) + 2 * 8
        + report_->style()->pixelMetric(QStyle::PM_HeaderMarkSize);
    if (report_->columnWidth(column) < needed)
        report_->setColumnWidth(column, needed);
}

void CColoredListCtrl::FitDateColumns()
{
    // Does nothing unless the table's model is a ResultsListModel; every date column is widened to
    // the widest date text for its ntfs setting.
    auto *model = qobject_cast<ResultsListModel *>(report_->model());
    if (!model)
        return;
    for (int c = 0; c < model->columnCount(); ++c) {
        const int kind = model->ColumnKind(c);
        if (kind == ModifiedColumn || kind == CreatedColumn || kind == AccessedColumn)
            WidenColumnToText(c, WidestDateText(QFontMetrics(report_->font()), model->IsNtfs()));
    }
}

void CColoredListCtrl::SetListFont(const QFont &font)
{
    report_->setFont(font);
    icons_->setFont(font);
    // Row height follows the new font, as in the constructor.
    report_->verticalHeader()->setDefaultSectionSize(QFontMetrics(font).height() + 6);
}

QAbstractItemView *CColoredListCtrl::CurrentView() const
{
    return mode_ == ViewMode::Details ? static_cast<QAbstractItemView *>(report_) : icons_;
}

int CColoredListCtrl::SelectedRowCount() const
{
    // Counts rows with column 0 selected.
    return selection_ ? int(selection_->selectedRows(0).size()) : 0;
}

int CColoredListCtrl::FirstSelectedRow() const
{
    // Returns the row count when nothing is selected, so with 10 rows and no selection the answer
    // is 10; callers compare with the count.
    const int count = model_ ? model_->rowCount() : 0;
    if (!selection_)
        return count;
    int first = count;
    for (const QModelIndex &idx : selection_->selectedRows(0))
        first = std::min(first, idx.row());
    return first;
}

void CColoredListCtrl::SelectRow(int row)
{
    if (!model_ || !selection_ || row < 0 || row >= model_->rowCount())
        return;
    const QModelIndex idx = model_->index(row, 0);
    // Makes the row current and the only selection, then scrolls the visible view to it.
    selection_->setCurrentIndex(idx, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    CurrentView()->scrollTo(idx);
}

void CColoredListCtrl::EditRow(int row)
{
    if (!model_ || row < 0 || row >= model_->rowCount())
        return;
    QAbstractItemView *view = CurrentView();
    const QModelIndex idx = model_->index(row, NameColumn);
    // The name cell is edited directly through edit(), which works even with edit triggers off.
    view->setFocus();
    view->scrollTo(idx);
    view->edit(idx);
}

bool CColoredListCtrl::IsEditing() const
{
    // An editor is a child of the viewport and has the focus while it is open.
    QWidget *focus = QApplication::focusWidget();
    QWidget *viewport = CurrentView()->viewport();
    return focus && focus != viewport && viewport->isAncestorOf(focus);
}

QColor CColoredListCtrl::RowColor(const QAbstractItemModel *model, int row)
{
    if (!model)
        return Qt::black;
    // Reads the display text of the column at index TypeColumn, cut to 255 characters; a deleted
    // type gives red.
    const QString type = model->index(row, TypeColumn).data(Qt::DisplayRole).toString().left(255);
    return isDeletedType(type) ? QColor(255, 0, 0) : QColor(Qt::black);
}

bool CColoredListCtrl::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress && (watched == report_ || watched == icons_)) {
        auto *key = static_cast<QKeyEvent *>(event);
        // F2 with no editor open becomes RenameKey; during editing the key goes on to the editor.
        if (key->key() == Qt::Key_F2 && !IsEditing()) {
            Q_EMIT RenameKey();
            return true;
        }
        // Home and End go to the first and the last row, as in every list view (the table alone
        // would move along the row), in the current column: the columns stay where they are.
        if ((key->key() == Qt::Key_Home || key->key() == Qt::Key_End) && watched == report_
            && !(key->modifiers() & Qt::ControlModifier) && !IsEditing()) {
            QAbstractItemModel *model = report_->model();
            const int across = report_->horizontalScrollBar()->value();
            // Sending Home/End again with Control added makes the table extend the selection to
            // the first or last row from its anchor.
            if (key->modifiers() & Qt::ShiftModifier) {
                // Shift extends the selection from its anchor, as the table does.
                QKeyEvent rows(QEvent::KeyPress, key->key(), key->modifiers() | Qt::ControlModifier, key->text(),
                               key->isAutoRepeat(), ushort(key->count()));
                QCoreApplication::sendEvent(report_, &rows);
            } else if (model && model->rowCount() > 0) {
                const int row = key->key() == Qt::Key_Home ? 0 : model->rowCount() - 1;
                // Keeps the current column, or column 0 when there is no current index.
                const QModelIndex to = model->index(row, qMax(0, report_->currentIndex().column()));
                report_->selectionModel()->setCurrentIndex(to, QItemSelectionModel::ClearAndSelect
                                                                   | QItemSelectionModel::Rows);
                report_->scrollTo(to);
            }
            // The horizontal scroll is restored, since moving to a row could scroll sideways; the
            // key is consumed. Control+Home/End pass through to the table unchanged.
            report_->horizontalScrollBar()->setValue(across);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}
