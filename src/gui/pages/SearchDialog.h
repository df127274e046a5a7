// The "Search Data " dialog of the results page: name pattern, deletion state, date and size
// criteria, a search on a worker, its result list with check boxes kept in step with the
// results tree, Open and Save.
//
// Threads: the dialog runs on the GUI thread. The search walk and the select-all pass run on
// WorkerThreads over the found-item lists (unchanged while the dialog is open); the folder
// paths the walk needs are taken from the tree on the GUI thread before it starts. Rows and
// tree updates reach the GUI thread in batches through queued calls.
#pragma once
#include "engine/Search.h"
#include "gui/pages/ResultsCells.h"
#include "platform/Worker.h"
#include "gui/controls/CDialog.h"

#include <QPointer>
#include <QRect>
#include <memory>
#include <vector>

class CColoredListCtrl;
class CHoverButton;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class ResultsListModel;
class ViewDataInControls;

namespace SearchControl {
constexpr int StartStop = 1;
constexpr int Cancel = 2;
constexpr int Pattern = 1117;
constexpr int TypeCheck = 1125;
constexpr int IncludeDeleted = 1115;
constexpr int ExcludeDeleted = 1061;
constexpr int OnlyDeleted = 1116;
constexpr int DateCheck = 1120;
constexpr int TimeKind = 1126;
constexpr int FromDay = 1127, FromMonth = 1128, FromYear = 1129;
constexpr int ToDay = 1130, ToMonth = 1132, ToYear = 1133;
constexpr int SizeCheck = 1123;
constexpr int SizeFrom = 1121, SizeTo = 1122, SizeUnit = 1124;
constexpr int ViewSwitch = 1232;
constexpr int SelectAll = 1187;
constexpr int PleaseWait = 1188;
constexpr int MatchCountText = 1154;
constexpr int MatchLabel = 1236;
constexpr int ResultList = 1002;
constexpr int SaveButton = 1003;
constexpr int DateSeparator = 1233;
constexpr int ResultsSeparator = 1207;
constexpr int OpenCommand = 32795;
}

// Result list columns.
enum SearchColumn { SearchName, SearchType, SearchPath, SearchSize, SearchCreated, SearchModified, SearchAccessed, SearchId };

// The dialog's views: the criteria alone, the results (the pattern band above them), the
// criteria expanded without results, and the criteria with the results below them.
enum class SearchView { Criteria, Results, Expanded, ExpandedResults };

// Where the dialog first opens on a desktop of the given size (vertical DPI factor vFactor;
// factors are 1.0 on a desktop above 2560 x 1600, which is placed as if it were that size).
// Never so small that the criteria do not fit.
QRect SearchDialogRect(QSize desktop, float vFactor);
// The factor of the controls' pixel sizes (those of 96 dpi).
float SearchLayoutScale(bool largeDesktop, float vFactor);
// The window of a view, from the rectangle the dialog first opened in.
QRect SearchViewRect(SearchView view, const QRect &saved, int desktopTop);

class AdvanceSearchFile : public CDialog {
    Q_OBJECT
public:
    explicit AdvanceSearchFile(ViewDataInControls &page, QWidget *parent = nullptr);
    ~AdvanceSearchFile() override;

    int LargeDesktop = 0;
    int ExpandedView = 0;
    int ResultsShown = 0;
    int MatchCount = 0;
    QString SearchPattern;

    // The criteria as the controls say.
    SearchCriteria Criteria() const;
    CColoredListCtrl *ResultList() const { return list_; }
    ResultsListModel *ResultModel() const { return model_; }
    bool SearchRunning() const { return searchThread_.IsRunning(); }
    // From the start of a select-all pass until its end has been shown on the GUI thread.
    bool SelectAllRunning() const { return selectShowing_ || selectThread_.IsRunning(); }
    SearchView CurrentView() const;
    QRect SavedRect() const { return saved_; }
    // Opens a row: a folder is shown in the results page and the dialog ends; a file is
    // extracted into the temporary folder and opened with its program.
    void OpenRow(int row);
    // Start Search / Stop Search.
    void OnOK() override;
    // Esc, the close box: while a search runs, the stop question; else the dialog ends.
    void OnCancel() override;

protected:
    void showEvent(QShowEvent *e) override;
    // Enter is button 1: the results area is shown, then OnOK.
    void OnEnterKey() override { OnStartClicked(); }

private:
    struct MarkUpdate;
    struct MarkQueue;

    void OnInitDialog();
    void ApplyCriteriaStates(int clicked);
    void OnStartClicked();
    void OnViewSwitch();
    void ApplyView();
    // Where the current view goes: its rect, inside the screen with the window frame.
    QRect ViewRect() const;
    void LayoutControls();
    void StartSearch();
    void EndSearch();
    bool AskStop(const QString &question);
    void AddRows(std::vector<SearchMatch> matches);
    void OnRowChecked(int row, bool checked);
    void ApplyMarkUpdates(const std::vector<MarkUpdate> &updates, bool checked);
    void DrainMarkQueue();
    void SelectAllRows(bool checked);
    void EndSelectAll();
    void SetStartText(bool searching);

    ViewDataInControls &page_;
    QPointer<AdvanceSearchFile> self_;
    CHoverButton *start_ = nullptr;
    CHoverButton *save_ = nullptr;
    CHoverButton *switch_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QLineEdit *pattern_ = nullptr;
    QCheckBox *typeCheck_ = nullptr, *dateCheck_ = nullptr, *sizeCheck_ = nullptr, *selectAll_ = nullptr;
    QRadioButton *deletion_[3] = {};
    QComboBox *timeKind_ = nullptr, *from_[3] = {}, *to_[3] = {}, *unit_ = nullptr;
    QLineEdit *sizeFrom_ = nullptr, *sizeTo_ = nullptr;
    QLabel *count_ = nullptr, *wait_ = nullptr, *matchLabel_ = nullptr;
    QFrame *dateLine_ = nullptr, *resultsLine_ = nullptr;
    // The four criteria bands: pattern, type, date, size (group box and its controls).
    std::vector<QWidget *> bands_[4];
    QGroupBox *groups_[4] = {};
    CColoredListCtrl *list_ = nullptr;
    ResultsListModel *model_ = nullptr;
    WorkerThread searchThread_;
    WorkerThread selectThread_;
    // The tree updates the select-all pass has queued for the GUI thread.
    std::shared_ptr<MarkQueue> markQueue_;
    QRect saved_;
    int desktopTop_ = 0;
    bool initialised_ = false;
    bool closing_ = false;
    bool selectShowing_ = false;
    bool sortDescending_ = false;
    // The first folder of each id, made by the search worker before its first row.
    std::shared_ptr<const FirstFolderOfId> folders_;
    uint32_t rootId_ = 0;
};
