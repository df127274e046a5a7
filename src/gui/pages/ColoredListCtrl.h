// The results list: a model over the found records of one folder, and the control that shows
// it as a report with check boxes (or as a list of icons), deleted rows in red.
#pragma once
#include "gui/pages/ResultsCells.h"
#include "saving/UnreadableMeasurer.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QIcon>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

class QListView;
class QStackedLayout;
class QTableView;
class QAbstractItemView;
class QItemSelectionModel;

// A column of a list: what it shows (a ResultsColumn, or ResultsListModel::PathColumn) and
// its title.
struct ResultsListColumn {
    int kind = NameColumn;
    QString title;
};

// Rows of found folders and files. The check box of a row shows its record's selection mark;
// a click on it does not change the mark but reports CheckToggled, and the page decides. A
// name edit reports RenameAccepted. GUI thread only; the rows stay valid until the record
// lists are freed, so the page clears the model first.
class ResultsListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // A column that shows the path given with each row.
    static constexpr int PathColumn = ResultsColumnCount;

    explicit ResultsListModel(QObject *parent = nullptr);
    ~ResultsListModel() override;

    // The columns, in their order; the results page's columns when none are given. The name
    // (with the check box) must be the first and the type the second.
    void SetColumns(std::vector<ResultsListColumn> columns);
    int ColumnKind(int column) const;

    // Date texts and date order: NTFS FILETIMEs, or FAT DOS dates and times.
    void SetNtfs(bool ntfs) { ntfs_ = ntfs; }
    bool IsNtfs() const { return ntfs_; }

    // paths: one per row for the path column, or none.
    void SetRows(std::vector<ResultsRow> rows, std::vector<QString> paths = {});
    // Inserts rows above the first row, in the order given.
    void InsertRowsAtTop(std::vector<ResultsRow> rows, std::vector<QString> paths);
    void Clear();
    int RowCount() const { return int(rows_.size()); }
    // The row, or an empty row outside the list.
    ResultsRow RowAt(int row) const;
    QString PathAt(int row) const;
    // The row of a record, or -1.
    int RowOf(const FolderRecord *folder) const;
    int RowOf(const FileRecord *file) const;
    // The value of the ID column: a folder row its folder's id, a file row its sequence number.
    static uint32_t RowId(const ResultsRow &row);
    // Sorts every row by a column (CompareResultsRows); rows of equal keys keep their order.
    void Sort(int column, bool descending);
    // The bytes of a file's data or a folder's entries on sectors the source cannot read (its
    // map's bad areas), or none to mark no row. Each record is measured once, when its row is
    // first shown, on the measurer's thread; its row is marked when the measure comes back: a
    // record with any such bytes shows DamagedIcon() and says how many in its name's tooltip.
    void SetUnreadableMeasure(std::function<uint64_t(const MeasuredRecord &)> measure);
    // The bytes measured so far (0 until the row's measure came back; asks for it).
    uint64_t UnreadableBytesAt(int row) const;
    // The row's measure came back (always without a measure).
    bool UnreadableMeasured(int row) const;
    static QIcon DamagedIcon();
    // A file found by its content of a format without checks (only its length held) shows
    // UnverifiedIcon() and says so in its name's tooltip; a damaged one keeps DamagedIcon().
    static QIcon UnverifiedIcon();
    // The check boxes (or the whole row) read again from the records.
    void RefreshMarks();
    void RefreshRow(int row);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

Q_SIGNALS:
    void CheckToggled(int row, bool checked);
    void RenameAccepted(int row, const QString &text);

private:
    QString CellText(int rowIndex, int column) const;
    QIcon RowIcon(const ResultsRow &row) const;

    std::vector<ResultsRow> rows_;
    std::vector<QString> paths_;   // empty, or one per row
    std::vector<ResultsListColumn> columns_;
    bool ntfs_ = false;
    mutable QHash<QString, QIcon> icons_;
    void Measured(const MeasuredRecord &record, uint64_t bytes, uint64_t generation);
    // Stops measuring the records of the rows: waits for the one being measured when they may
    // go (wait), else only drops what is queued.
    void ForgetMeasures(bool wait);
    // A measurer whose results carry the current generation.
    void StartMeasurer();
    std::function<uint64_t(const MeasuredRecord &)> measure_;
    std::unique_ptr<UnreadableMeasurer> measurer_;
    uint64_t generation_ = 0;
    bool refreshQueued_ = false;
    mutable QHash<const void *, uint64_t> unreadable_;
};

// The list control (id 1002 of the results page, also the search dialog's result list): a
// report with grid lines, check boxes and full-row selection, or a list of small or large
// icons. A row whose type (column 1) reads "DELETED FILE" or "DELETED FOLDER", in any case, is
// drawn in red.
class CColoredListCtrl : public QWidget {
    Q_OBJECT
public:
    enum class ViewMode { Details, SmallIcons, LargeIcons };

    explicit CColoredListCtrl(QWidget *parent = nullptr);
    void SetModel(QAbstractItemModel *model);
    QAbstractItemModel *Model() const { return model_; }

    void SetViewMode(ViewMode mode);
    ViewMode CurrentViewMode() const { return mode_; }
    void SetColumnWidth(int column, int width);
    // Widens column (never narrows it) so that text shows whole in the list's font, beside
    // the header's sort mark.
    void WidenColumnToText(int column, const QString &text);
    // The date columns of the model wide enough for any date of its form.
    void FitDateColumns();
    void SetListFont(const QFont &font);

    // Selected rows (single selection: 0 or 1).
    int SelectedRowCount() const;
    // The first selected row; the row count when none is selected.
    int FirstSelectedRow() const;
    void SelectRow(int row);
    // Starts editing the name of a row.
    void EditRow(int row);
    bool IsEditing() const;

    // The two views, for the page and the tests.
    QTableView *ReportView() const { return report_; }
    QListView *IconView() const { return icons_; }
    QAbstractItemView *CurrentView() const;

    // The colour a row is drawn in.
    static QColor RowColor(const QAbstractItemModel *model, int row);

Q_SIGNALS:
    void HeaderClicked(int column);
    void RowDoubleClicked(int row);
    void ContextMenuAt(const QPoint &globalPos);
    void CurrentRowChanged(int row);
    void RenameKey();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QAbstractItemModel *model_ = nullptr;
    QItemSelectionModel *selection_ = nullptr;
    QStackedLayout *stack_ = nullptr;
    QTableView *report_ = nullptr;
    QListView *icons_ = nullptr;
    ViewMode mode_ = ViewMode::Details;
};
