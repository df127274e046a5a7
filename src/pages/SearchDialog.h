// The "Search Data " dialog of the results page: name pattern, deletion state, date and size
// criteria, a search on a worker, its result list with check boxes kept in step with the
// results tree, Open and Save.
//
// Threads: the dialog runs on the GUI thread. The search walk runs on a WorkerThread over the
// found-item lists (unchanged while the dialog is open); the folder paths it needs are taken
// from the tree on the GUI thread before it starts, and its rows reach the list through queued
// calls.
#pragma once
#include "engine/Search.h"
#include "platform/Worker.h"
#include "platform/ui/CDialog.h"

#include <QHash>
#include <QPointer>
#include <atomic>
#include <vector>

class CHoverButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;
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
constexpr int SelectAll = 1187;
constexpr int PleaseWait = 1188;
constexpr int MatchCountText = 1154;
constexpr int MatchLabel = 1236;
constexpr int ResultList = 1002;
constexpr int SaveButton = 1003;
constexpr int OpenCommand = 32795;
}

// Result list columns.
enum SearchColumn { SearchName, SearchType, SearchPath, SearchSize, SearchCreated, SearchModified, SearchAccessed, SearchId };

class AdvanceSearchFile : public CDialog {
    Q_OBJECT
public:
    explicit AdvanceSearchFile(ViewDataInControls &page, QWidget *parent = nullptr);
    ~AdvanceSearchFile() override;

    int MatchCount = 0;
    QString SearchPattern;

    // The criteria as the controls say.
    SearchCriteria Criteria() const;
    QTreeWidget *ResultList() const { return list_; }
    bool SearchRunning() const { return searchThread_.IsRunning(); }
    // Opens a row: a folder is shown in the results page and the dialog ends; a file is
    // extracted into the temporary folder and opened with its program.
    void OpenRow(QTreeWidgetItem *row);
    // Start Search / Stop Search.
    void OnOK() override;
    // Esc, the close box: while a search runs, the stop question; else the dialog ends.
    void OnCancel() override;

protected:
    void showEvent(QShowEvent *e) override;

private:
    void OnInitDialog();
    void ApplyCriteriaStates(int clicked);
    void StartSearch();
    void EndSearch();
    bool AskStop(const QString &question);
    void AddRow(const SearchMatch &match);
    void OnRowChanged(QTreeWidgetItem *row, int column);
    void SelectAllRows(bool checked);
    void SetStartText(bool searching);

    ViewDataInControls &page_;
    QPointer<AdvanceSearchFile> self_;
    CHoverButton *start_ = nullptr;
    CHoverButton *save_ = nullptr;
    QLineEdit *pattern_ = nullptr;
    QCheckBox *typeCheck_ = nullptr, *dateCheck_ = nullptr, *sizeCheck_ = nullptr, *selectAll_ = nullptr;
    QRadioButton *deletion_[3] = {};
    QComboBox *timeKind_ = nullptr, *from_[3] = {}, *to_[3] = {}, *unit_ = nullptr;
    QLineEdit *sizeFrom_ = nullptr, *sizeTo_ = nullptr;
    QLabel *count_ = nullptr, *wait_ = nullptr;
    QTreeWidget *list_ = nullptr;
    WorkerThread searchThread_;
    bool initialised_ = false;
    bool settingChecks_ = false;
    // Rows refer to records through these (the list keeps their index).
    std::vector<SearchMatch> matches_;
};
