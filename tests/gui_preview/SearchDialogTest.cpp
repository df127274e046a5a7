// The search dialog over the scanned volume: criteria, the result list, checks in step with
// the results tree, Open and Save.
#include "PreviewVolume.h"
#include "gui/app/Application.h"
#include "gui/common/MessageBoxes.h"
#include "gui/pages/ColoredListCtrl.h"
#include "gui/pages/SearchDialog.h"
#include "gui/controls/PageRect.h"
#include "gui/dialogs/DataCopyPath.h"
#include "saving/SavingWalk.h"
#include "gui/pages/SavingProgressPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QTableView>
#include <QHeaderView>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>
#include <QScreen>
#include <QWindow>

using namespace SearchControl;

namespace {
// Each test starts from PreviewTest's scanned FAT32 image, on which the pictures, letter, archive
// and large photo in the root and winter-beach.png in Albums are deleted, while read-me-first.txt,
// Albums and summer-beach.png stay live. RunDialog wraps the dialog's whole life so that a test
// only writes the steps inside it and the checks on the page afterwards.
class SearchDialogTest : public PreviewTest {
protected:
    // Opens the dialog with the results page's Search button and runs script in it (the dialog
    // is cancelled after it when still open); then after runs on the page, and Back ends it.
    void RunDialog(const std::function<void(ViewDataInControls &, AdvanceSearchFile *)> &script,
                   const std::function<void(ViewDataInControls &)> &after = {})
    {
        RunPage([&](ViewDataInControls &page) {
            ASSERT_TRUE(WaitForStartup(page));
            // The answer is registered before the Search click, so the script is already waiting
            // when the click opens the dialog.
            AnswerModal<AdvanceSearchFile>([&](AdvanceSearchFile *d) {
                script(page, d);
                // A script may close the dialog itself, for example by opening a folder row. Only
                // a dialog still shown is cancelled, so that the click below can return.
                if (d->isVisible())
                    d->EndDialog(IDCANCEL);
            });
            // The click returns only once the dialog has ended, so after sees the page as the
            // dialog left it.
            page.Control<QAbstractButton>(SearchButton)->click();
            if (after)
                after(page);
            BackYes(page);
        });
    }
};

// Reads the display text of one cell, the same text the result list shows.
QString cell(AdvanceSearchFile &d, int row, int column)
{
    return d.ResultModel()->index(row, column).data().toString();
}

QStringList rowNames(AdvanceSearchFile &d)
{
    QStringList names;
    for (int i = 0; i < d.ResultModel()->rowCount(); ++i)
        names << cell(d, i, SearchName);
    // Sorted, so the comparisons with the cases' expected lists, which are written in sorted
    // order, do not depend on the order the search added its rows.
    names.sort();
    return names;
}

// The row of a name, or -1.
int rowNamed(AdvanceSearchFile &d, const QString &name)
{
    // Linear scan over the model; with two rows of the same name, the first row wins.
    for (int i = 0; i < d.ResultModel()->rowCount(); ++i)
        if (cell(d, i, SearchName) == name)
            return i;
    return -1;
}

// Sets a row's check box as a click on it does.
void checkRow(AdvanceSearchFile &d, int row, bool checked)
{
    // Going through setData with CheckStateRole takes the same path as a click. The model's
    // handler then updates the record's selected flag and the tree's checks, and the checks test
    // below relies on that.
    d.ResultModel()->setData(d.ResultModel()->index(row, SearchName), checked ? Qt::Checked : Qt::Unchecked,
                             Qt::CheckStateRole);
}

bool rowChecked(AdvanceSearchFile &d, int row)
{
    // Only Qt::Checked counts, so a partly checked state reads as unchecked.
    return d.ResultModel()->index(row, SearchName).data(Qt::CheckStateRole).toInt() == Qt::Checked;
}

// Types a pattern, runs the search and waits for its end.
void search(AdvanceSearchFile &d, const QString &pattern)
{
    // The pattern is set before Start, because the search reads it when it begins.
    d.Control<QLineEdit>(Pattern)->setText(pattern);
    d.Control<QAbstractButton>(StartStop)->click();
    // Two things are awaited: the worker has ended, and the button shows its Start text again. A
    // fatal failure here returns only from this helper, so the caller's checks still run and may
    // fail after it.
    ASSERT_TRUE(WaitUntil([&] { return !d.SearchRunning() && d.Control<QAbstractButton>(StartStop)->text() == "&Start Search"; }));
    // Handles events still queued when the wait ends, so the caller reads the model after them.
    QCoreApplication::processEvents();
}

}

// Checks the dialog's defaults first: Type checked, deleted files included, and the size unit
// disabled while the size filter is off.
TEST_F(SearchDialogTest, CriteriaFindTheRecordsAsTheTableSays)
{
    RunDialog([&](ViewDataInControls &page, AdvanceSearchFile *d) {
        // The expected title keeps its trailing space.
        EXPECT_EQ(d->windowTitle(), "Search Data ");
        EXPECT_TRUE(d->Control<QCheckBox>(TypeCheck)->isChecked());
        EXPECT_TRUE(d->Control<QRadioButton>(IncludeDeleted)->isChecked());
        EXPECT_FALSE(d->Control<QComboBox>(SizeUnit)->isEnabled());
        // Traced through the volume: "*beach*" excluding deleted leaves summer-beach.png, and
        // "only deleted" leaves winter-beach.png. "?ng" keeps .png but not .bmp or .jpg. "ALBUM"
        // finds Albums whatever the case, but not once sizes must lie in 1..2000 bytes. The RTF
        // letter, far under 2000 bytes, stays. An empty pattern finds nothing.
        const struct {
            const char *pattern;
            int deletion;   // 0 include, 1 exclude, 2 only
            bool size;      // 1 .. 2000 bytes
            QStringList expected;
        } cases[] = {
            {"*beach*", 0, false, {"summer-beach.png", "winter-beach.png"}},
            {"*beach*", 1, false, {"summer-beach.png"}},
            {"*beach*", 2, false, {"winter-beach.png"}},
            {"holiday-picture.?ng", 0, false, {"holiday-picture.png"}},
            {"ALBUM", 0, false, {"Albums"}},
            {"ALBUM", 0, true, {}},
            {"*.rtf", 0, true, {"letter-text.rtf"}},
            {"", 0, false, {}},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.pattern);
            // Maps the table's deletion code 0, 1 or 2 to its radio button.
            const int ids[3] = {IncludeDeleted, ExcludeDeleted, OnlyDeleted};
            d->Control<QRadioButton>(ids[c.deletion])->setChecked(true);
            // The box is clicked, not set, so the dialog's own handler runs. It is clicked only
            // when its state differs from the case: the ALBUM pair turns it on, "*.rtf" keeps it,
            // and the empty pattern turns it off.
            if (d->Control<QCheckBox>(SizeCheck)->isChecked() != c.size) {
                d->Control<QCheckBox>(SizeCheck)->click();
                d->Control<QLineEdit>(SizeFrom)->setText("1");
                d->Control<QLineEdit>(SizeTo)->setText("2000");
            }
            search(*d, QString::fromLatin1(c.pattern));
            EXPECT_EQ(rowNames(*d), c.expected);
            // The count shown by the dialog must agree with the rows listed.
            EXPECT_EQ(d->MatchCount, c.expected.size());
        }
        // Root files carry the root's path; a folder's files carry the folder's.
        if (d->Control<QCheckBox>(SizeCheck)->isChecked())
            d->Control<QCheckBox>(SizeCheck)->click();
        d->Control<QRadioButton>(IncludeDeleted)->setChecked(true);
        search(*d, "*.PNG");
        ASSERT_GE(rowNamed(*d, "holiday-picture.png"), 0);
        // The C++ literal is one backslash, the path shown for the root.
        EXPECT_EQ(cell(*d, rowNamed(*d, "holiday-picture.png"), SearchPath), "\\");
        EXPECT_EQ(cell(*d, rowNamed(*d, "summer-beach.png"), SearchPath), "Albums");
        // A deleted record is typed as a deleted file in the Type column.
        EXPECT_EQ(cell(*d, rowNamed(*d, "winter-beach.png"), SearchType), "Deleted File");
    });
}

TEST_F(SearchDialogTest, ChecksFollowTheTreeOpenExtractsAndSaveOpensTheDestination)
{
    RunDialog([&](ViewDataInControls &page, AdvanceSearchFile *d) {
        // The Albums tree item is looked up first, to compare its check with the dialog's rows.
        QTreeWidgetItem *albums = TreeItem(page, "Albums");
        ASSERT_NE(albums, nullptr);
        search(*d, "*beach*");
        const int summer = rowNamed(*d, "summer-beach.png");
        ASSERT_GE(summer, 0);
        // Checking the one row marks its record 'y'. It also gives a nonzero check to Albums and
        // to the root above it.
        checkRow(*d, summer, true);
        EXPECT_TRUE(rowChecked(*d, summer));
        EXPECT_EQ(FileNamed("summer-beach.png")->selected.load(), 'y');
        EXPECT_NE(page.Tree()->GetItemCheck(albums), 0);
        EXPECT_NE(page.Tree()->GetItemCheck(page.Tree()->RootItem), 0);
        // With summer-beach.png as the only mark, unchecking it clears both tree checks back to 0.
        checkRow(*d, summer, false);
        EXPECT_FALSE(rowChecked(*d, summer));
        EXPECT_EQ(FileNamed("summer-beach.png")->selected.load(), 'n');
        EXPECT_EQ(page.Tree()->GetItemCheck(albums), 0);
        EXPECT_EQ(page.Tree()->GetItemCheck(page.Tree()->RootItem), 0);

        // Open hands the extracted file to its program.
        d->OpenRow(summer);
        ASSERT_EQ(opened_.size(), 1);
        // The extracted bytes must equal the bytes copied onto the volume.
        EXPECT_EQ(ReadFileBytes(opened_[0]), contents_.value("summer-beach.png"));
        EXPECT_TRUE(opened_[0].startsWith(RunTempFolder() + "/"));

        // Select all, then Save through the destination dialog.
        d->Control<QCheckBox>(SelectAll)->click();
        // Select All runs on a worker. The wait ends when it has stopped, and the event pass lets
        // its end reach the dialog.
        ASSERT_TRUE(WaitUntil([&] { return !d->SelectAllRunning(); }));
        QCoreApplication::processEvents();
        // The deleted picture is marked too, so Select All covers deleted rows.
        EXPECT_EQ(FileNamed("winter-beach.png")->selected.load(), 'y');
        // Save opens the destination dialog.
        bool destination = false;
        // Registered before Save is clicked, because the click opens DataCopyPath. Cancelling it
        // means nothing is written.
        AnswerModal<DataCopyPath>([&](DataCopyPath *path) {
            destination = true;
            path->EndDialog(IDCANCEL);
        });
        d->Control<QAbstractButton>(SearchControl::SaveButton)->click();
        EXPECT_TRUE(destination);
    });
}

TEST_F(SearchDialogTest, OpeningAFolderRowShowsItInTheResultsPage)
{
    RunDialog([&](ViewDataInControls &page, AdvanceSearchFile *d) {
        search(*d, "Albums");
        ASSERT_GE(rowNamed(*d, "Albums"), 0);
        // Opening a folder row hides the dialog, so RunDialog does not cancel it, and the page
        // then shows that folder.
        d->OpenRow(rowNamed(*d, "Albums"));
        EXPECT_FALSE(d->isVisible());
    }, [&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForIdle(page));
        EXPECT_EQ(page.Tree()->ShownItem, TreeItem(page, "Albums"));
        // The live picture in Albums appears in the page's list of the shown folder.
        EXPECT_GE(RowNamed(page, "summer-beach.png"), 0);
    });
}

// A whole save from the dialog: the destination dialog, the size evaluation, the progress page
// and its end message are answered by a poll that never runs a modal loop inside its own slot
// (a timer does not fire again while its slot is on the stack).
TEST_F(SearchDialogTest, SavingCheckedRowsWritesTheirBytes)
{
    InstallUiHooks();
    const QString dest = TempPath(QStringLiteral("saved"));
    QStringList messages;
    bool sawDestination = false;
    // Each file is saved under the progress page (too quick here to be seen by the poll).
    std::atomic<int> savedUnderProgress{0};
    // Counts only files saved while a progress page exists. The check at the end expects one per
    // checked name, which is three.
    SetSavedFileObserverForTesting([&](const FileRecord &, const ExtractResult &) {
        if (SavingProgressInstance.load())
            ++savedUnderProgress;
    });
    // The timer is parented to holder, a local, so the timer and its slot end with this scope.
    QObject holder;
    auto *poll = new QTimer(&holder);
    QObject::connect(poll, &QTimer::timeout, &holder, [&] {
        // The poll acts on whichever modal widget is on top. It does nothing when none is shown
        // yet.
        QWidget *w = QApplication::activeModalWidget();
        if (!w || !w->isVisible())
            return;
        // Every message box is answered OK, and its text is kept for the count at the end.
        if (auto *box = qobject_cast<ViewMsgBox *>(w)) {
            messages << box->MessageText;
            box->EndDialog(IDOK);
        } else if (auto *path = qobject_cast<DataCopyPath *>(w); path && !sawDestination) {
            sawDestination = true;
            path->Control<QLineEdit>(1080)->setText(dest);
            QTimer::singleShot(0, path, [path] { path->Control<QAbstractButton>(IDOK)->click(); });
        }
    });
    // All three PNG files are checked: one live in the root, and a live and a deleted one in
    // Albums. The large photo is not a PNG.
    const QStringList names = {"holiday-picture.png", "summer-beach.png", "winter-beach.png"};
    // Messages seen before Save are counted, so that exactly one more, the end message, is
    // expected.
    qsizetype messagesBeforeSave = 0;
    // Started before the dialog opens, so the poll runs inside every modal loop that follows.
    poll->start(20);
    RunDialog([&](ViewDataInControls &page, AdvanceSearchFile *d) {
        search(*d, "*.png");
        for (const QString &name : names) {
            ASSERT_GE(rowNamed(*d, name), 0) << qPrintable(name);
            checkRow(*d, rowNamed(*d, name), true);
        }
        messagesBeforeSave = messages.size();
        d->Control<QAbstractButton>(SearchControl::SaveButton)->click();
    });
    // Stopped and unhooked before the checks, so nothing calls into the lambdas' captured locals
    // afterwards.
    poll->stop();
    SetSavedFileObserverForTesting(nullptr);
    EXPECT_TRUE(sawDestination);
    EXPECT_EQ(savedUnderProgress.load(), names.size());
    // The saving's end message, and nothing else.
    EXPECT_EQ(messages.size(), messagesBeforeSave + 1) << qPrintable(messages.join('|'));
    QHash<QString, QByteArray> saved;
    // Walks the destination recursively. mid drops the folder and its slash, so
    // dest/Albums/summer-beach.png becomes "Albums/summer-beach.png", a key that records the
    // folder structure the save kept.
    for (QDirIterator it(dest, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString file = it.next();
        saved.insert(file.mid(dest.size() + 1), ReadFileBytes(file));
    }
    const QHash<QString, QByteArray> expected = {
        {"holiday-picture.png", contents_.value("holiday-picture.png")},
        {"Albums/summer-beach.png", contents_.value("summer-beach.png")},
        {"Albums/winter-beach.png", contents_.value("winter-beach.png")},
    };
    // Equal key counts rule out extra files beyond the three expected.
    EXPECT_EQ(saved.keys().size(), expected.size()) << qPrintable(QStringList(saved.keys()).join(' '));
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        SCOPED_TRACE(qPrintable(it.key()));
        ASSERT_TRUE(saved.contains(it.key()));
        // Non-empty expected bytes keep the byte comparison from passing on two empty arrays.
        EXPECT_FALSE(it.value().isEmpty());
        EXPECT_TRUE(saved.value(it.key()) == it.value());
    }
}

// Each case gives a desktop size and a scale factor. At 800 x 600 the smallest criteria size of
// 660 x 280 scales with the factor: at 1.5 it gives 990 x 420.
TEST(SearchDialogPlacementTest, FirstWindowAndViewsFollowTheDesktop)
{
    const struct {
        QSize desktop;
        float factor;
        QRect expected;
    } cases[] = {
        {{1920, 1080}, 1.0f, {578, 390, 1157, 370}},
        {{1920, 1080}, 1.25f, {578, 390, 1157, 365}},
        // Placed as 2560 x 1600 with factors of 1.0.
        {{3840, 2160}, 1.5f, {807, 650, 1614, 630}},
        // Never smaller than the criteria need.
        {{1280, 800}, 1.0f, {350, 250, 700, 280}},
        {{800, 600}, 1.0f, {178, 150, 660, 280}},
        {{800, 600}, 1.5f, {178, 150, 990, 420}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.desktop.width());
        EXPECT_EQ(SearchDialogRect(c.desktop, c.factor), c.expected);
    }
    // The views derive from the saved criteria rectangle with a top of 10. Results moves up by
    // half the height (185) and grows to 2 x 370 + 80 = 820. Expanded moves the same amount and
    // grows to 740. ExpandedResults starts at 10 + 60 = 70 and is 3 x 370 = 1110 high. Every view
    // keeps x and width.
    const QRect saved(578, 390, 1157, 370);
    const struct {
        SearchView view;
        QRect expected;
    } views[] = {
        {SearchView::Criteria, saved},
        {SearchView::Results, {578, 390 - 185, 1157, 2 * 370 + 80}},
        {SearchView::Expanded, {578, 390 - 185, 1157, 2 * 370}},
        {SearchView::ExpandedResults, {578, 10 + 60, 1157, 3 * 370}},
    };
    for (const auto &v : views)
        EXPECT_EQ(SearchViewRect(v.view, saved, 10), v.expected) << int(v.view);
}

// The switch toggles Criteria with Expanded and Results with ExpandedResults. Start from Criteria
// shows Results, while Start from ExpandedResults stays there.
TEST_F(SearchDialogTest, ViewSwitchAndStartShowTheViewsInTheirOrder)
{
    RunDialog([&](ViewDataInControls &page, AdvanceSearchFile *d) {
        const struct {
            const char *step;   // "" the first view, ">>" the switch, "start" a search
            SearchView view;
            const char *switchText;
            bool separator;   // the line above the date band
        } steps[] = {
            {"", SearchView::Criteria, ">>", false},
            {">>", SearchView::Expanded, "<<", true},
            {">>", SearchView::Criteria, ">>", false},
            {"start", SearchView::Results, ">>", false},
            {">>", SearchView::ExpandedResults, "<<", true},
            {"start", SearchView::ExpandedResults, "<<", true},
            {">>", SearchView::Results, ">>", false},
        };
        const int top = PrimaryDesktopRect().top();
        for (const auto &step : steps) {
            // The trace is the step's index in the table.
            SCOPED_TRACE(int(&step - steps));
            if (QLatin1String(step.step) == QLatin1String(">>"))
                d->Control<QAbstractButton>(ViewSwitch)->click();
            else if (QLatin1String(step.step) == QLatin1String("start"))
                search(*d, "*.png");
            EXPECT_EQ(d->CurrentView(), step.view);
            // With no native window yet, the frame counts as zero margins.
            const QMargins frame = d->windowHandle() ? d->windowHandle()->frameMargins() : QMargins();
            // The expected place is the view's rectangle fitted into the available desktop, frame
            // included.
            const QRect r = FitIntoAvailable(SearchViewRect(step.view, d->SavedRect(), top), AvailableDesktopRect(), frame);
            EXPECT_EQ(d->pos(), r.topLeft());
            EXPECT_EQ(d->size(), r.size());
            // The dialog and its Save and view switch buttons lie on the screen.
            const QRect screen = d->screen()->availableGeometry();
            EXPECT_TRUE(screen.contains(d->frameGeometry())) << d->frameGeometry().bottom() << " " << d->frameGeometry().right();
            for (int id : {int(ViewSwitch), int(SearchControl::SaveButton)}) {
                QWidget *w = d->Control(id);
                if (w->isVisible())
                    EXPECT_TRUE(screen.contains(QRect(w->mapToGlobal(QPoint(0, 0)), w->size()))) << id;
            }
            EXPECT_EQ(d->Control<QAbstractButton>(ViewSwitch)->text(), step.switchText);
            EXPECT_EQ(d->Control(DateSeparator)->isVisible(), step.separator);
            // Criteria show in every view but Results. The result controls show only in Results
            // and ExpandedResults.
            const bool criteria = step.view != SearchView::Results;
            const bool results = step.view == SearchView::Results || step.view == SearchView::ExpandedResults;
            for (int id : {TypeCheck, DateCheck, SizeCheck, SizeUnit})
                EXPECT_EQ(d->Control(id)->isVisible(), criteria) << id;
            for (int id : {SelectAll, MatchLabel, MatchCountText, SearchControl::ResultList, SearchControl::SaveButton, ResultsSeparator})
                EXPECT_EQ(d->Control(id)->isVisible(), results) << id;
            // The pattern and Start stay; every shown control lies inside the client area.
            EXPECT_TRUE(d->Control(Pattern)->isVisible());
            EXPECT_TRUE(d->Control(StartStop)->isVisible());
            // Only direct children with an object name are checked against the client area.
            for (QWidget *w : d->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
                if (w->isVisible() && !w->objectName().isEmpty()) {
                    EXPECT_TRUE(QRect(QPoint(0, 0), d->size()).contains(w->geometry())) << qPrintable(w->objectName());
                }
            }
            EXPECT_FALSE(d->Control(StartStop)->size().isEmpty());
        }
    });
}

// Searches with "*" so that folders and files of both kinds are listed.
TEST_F(SearchDialogTest, RowsCarryTheirIdsColoursAndSortByTheirHeaders)
{
    RunDialog([&](ViewDataInControls &page, AdvanceSearchFile *d) {
        search(*d, "*");
        const QStringList titles = {"File Name", "Type", "Path", "File Size", "Created Date", "Modified Date", "Last Accessed", "ID"};
        ASSERT_EQ(d->ResultModel()->columnCount(), titles.size());
        for (int c = 0; c < titles.size(); ++c)
            EXPECT_EQ(d->ResultModel()->headerData(c, Qt::Horizontal).toString(), titles[c]);
        // A folder row's ID is the id its results-tree item carries; a file row's its sequence number.
        const int albums = rowNamed(*d, "Albums");
        ASSERT_GE(albums, 0);
        // The ID cell of a folder row is the text of FolderIdRole on its tree item.
        EXPECT_EQ(cell(*d, albums, SearchId), TreeItem(page, "Albums")->data(0, FolderIdRole).toString());
        const int winter = rowNamed(*d, "winter-beach.png"), summer = rowNamed(*d, "summer-beach.png");
        ASSERT_GE(winter, 0);
        ASSERT_GE(summer, 0);
        EXPECT_EQ(cell(*d, winter, SearchId), QString::number(FileNamed("winter-beach.png")->sequence));
        EXPECT_EQ(cell(*d, summer, SearchSize), QString::number(contents_.value("summer-beach.png").size()));
        // Rows of deleted records are red; live ones are black.
        EXPECT_EQ(CColoredListCtrl::RowColor(d->ResultModel(), winter), QColor(255, 0, 0));
        EXPECT_EQ(CColoredListCtrl::RowColor(d->ResultModel(), summer), QColor(Qt::black));
        // Header clicks sort by that column, one way and then the other.
        auto column = [&](int c) {
            QStringList texts;
            for (int i = 0; i < d->ResultModel()->rowCount(); ++i)
                texts << cell(*d, i, c);
            return texts;
        };
        for (int c : {int(SearchName), int(SearchPath)}) {
            SCOPED_TRACE(c);
            QHeaderView *header = d->ResultList()->ReportView()->horizontalHeader();
            // Emitting the header's signal directly stands for a click on that section.
            header->sectionClicked(c);
            QStringList sorted = column(c);
            // After the first click the column is expected in descending order, compared without
            // regard to case.
            std::sort(sorted.begin(), sorted.end(), [](const QString &a, const QString &b) {
                return QString::compare(a, b, Qt::CaseInsensitive) > 0;
            });
            EXPECT_EQ(column(c), sorted);
            header->sectionClicked(c);
            std::reverse(sorted.begin(), sorted.end());
            // After the second click, only the first text is compared, ignoring case.
            EXPECT_EQ(QString::compare(column(c).first(), sorted.first(), Qt::CaseInsensitive), 0);
        }
        // Sorting moves whole rows: the ID still names the row's record.
        EXPECT_EQ(cell(*d, rowNamed(*d, "winter-beach.png"), SearchId), QString::number(FileNamed("winter-beach.png")->sequence));
    });
}

TEST_F(SearchDialogTest, SelectAllRunsOnAWorkerAndKeepsTheTreeInStep)
{
    RunDialog([&](ViewDataInControls &page, AdvanceSearchFile *d) {
        QTreeWidgetItem *albums = TreeItem(page, "Albums");
        // Kept to compare the root's check after each pass.
        QTreeWidgetItem *root = page.Tree()->RootItem;
        ASSERT_NE(albums, nullptr);
        search(*d, "*.png");
        const int rows = d->ResultModel()->rowCount();
        // The three PNG files: holiday-picture.png, summer-beach.png and winter-beach.png.
        ASSERT_EQ(rows, 3);
        for (bool checked : {true, false}) {
            SCOPED_TRACE(checked);
            d->Control<QCheckBox>(SelectAll)->click();
            // Until the worker's end reaches the GUI thread: "Please wait...", no Start, no Esc.
            EXPECT_TRUE(d->Control(PleaseWait)->isVisible());
            EXPECT_FALSE(d->Control(StartStop)->isEnabled());
            EXPECT_FALSE(d->Control(SelectAll)->isEnabled());
            EXPECT_FALSE(d->Control(SearchControl::SaveButton)->isEnabled());
            // Esc while busy is ignored: the dialog stays open.
            d->OnCancel();
            EXPECT_TRUE(d->isVisible());
            // The pass has reached the GUI thread once Select All is enabled again.
            ASSERT_TRUE(WaitUntil([&] { return d->Control(SelectAll)->isEnabled(); }));
            EXPECT_FALSE(d->Control(PleaseWait)->isVisible());
            EXPECT_TRUE(d->Control(SearchControl::SaveButton)->isEnabled());
            for (int i = 0; i < rows; ++i) {
                EXPECT_EQ(rowChecked(*d, i), checked) << qPrintable(cell(*d, i, SearchName));
                EXPECT_EQ(d->ResultModel()->RowAt(i).IsSelected(), checked);
            }
            // The test expects 1 on Albums and the root when all rows are marked, and 0 when none
            // are.
            EXPECT_EQ(page.Tree()->GetItemCheck(albums), checked ? 1 : 0);
            EXPECT_EQ(page.Tree()->GetItemCheck(root), checked ? 1 : 0);
        }
        // Closed while the pass runs: the dialog waits for it, and the tree shows every mark made.
        d->Control<QCheckBox>(SelectAll)->click();
    }, [&](ViewDataInControls &page) {
        // The cancel from RunDialog came while the final pass ran. These marks show it finished
        // before the dialog closed.
        EXPECT_EQ(FileNamed("summer-beach.png")->selected.load(), 'y');
        EXPECT_EQ(page.Tree()->GetItemCheck(TreeItem(page, "Albums")), 1);
        EXPECT_EQ(page.Tree()->GetItemCheck(page.Tree()->RootItem), 1);
    });
}

TEST_F(SearchDialogTest, EachDateColumnShowsAndSortsByItsOwnTime)
{
    // Three files whose modified, created and accessed times each order them differently.
    struct Times {
        const char *name;
        RecordTime modified, created, accessed;
        const char *modifiedText, *createdText, *accessedText;
    } const rows[] = {
        {"holiday-picture.png", {DosDate(2021, 1, 10), DosTime(8, 0, 0)}, {DosDate(2019, 5, 1), DosTime(10, 0, 0)},
         {DosDate(2022, 3, 3), 0}, "10-Jan-2021 08:00", "01-May-2019 10:00", "03-Mar-2022"},
        {"holiday-picture.bmp", {DosDate(2020, 2, 2), DosTime(9, 30, 0)}, {DosDate(2023, 1, 1), DosTime(11, 11, 0)},
         {DosDate(2018, 7, 7), 0}, "02-Feb-2020 09:30", "01-Jan-2023 11:11", "07-Jul-2018"},
        {"holiday-picture.jpg", {DosDate(2022, 12, 12), DosTime(23, 58, 0)}, {DosDate(2017, 8, 8), DosTime(7, 0, 0)},
         {DosDate(2020, 1, 1), 0}, "12-Dec-2022 23:58", "08-Aug-2017 07:00", "01-Jan-2020"},
    };
    // Times are set on the records before the dialog opens. t1 is modified, t2 created and t3
    // accessed. Accessed dates carry a zero time and show only the date.
    for (const Times &t : rows) {
        FileRecord *r = FileNamed(QString::fromLatin1(t.name));
        ASSERT_NE(r, nullptr) << t.name;
        r->times.t1 = t.modified;
        r->times.t2 = t.created;
        r->times.t3 = t.accessed;
    }
    RunDialog([&](ViewDataInControls &, AdvanceSearchFile *d) {
        // Matches the three holiday pictures but not large-photo.jpg.
        search(*d, "holiday-picture.*");
        ASSERT_EQ(d->ResultModel()->rowCount(), 3);
        for (const Times &t : rows) {
            SCOPED_TRACE(t.name);
            const int row = rowNamed(*d, QString::fromLatin1(t.name));
            ASSERT_GE(row, 0);
            // For example, the PNG shows 10-Jan-2021 08:00 modified and 01-May-2019 10:00 created.
            EXPECT_EQ(cell(*d, row, SearchModified), QString::fromLatin1(t.modifiedText));
            EXPECT_EQ(cell(*d, row, SearchCreated), QString::fromLatin1(t.createdText));
            EXPECT_EQ(cell(*d, row, SearchAccessed), QString::fromLatin1(t.accessedText));
        }
        // Ascending by each column: the order of that column's own times.
        const struct {
            int column;
            QStringList order;
        } sorts[] = {
            {SearchModified, {"holiday-picture.bmp", "holiday-picture.png", "holiday-picture.jpg"}},
            {SearchCreated, {"holiday-picture.jpg", "holiday-picture.png", "holiday-picture.bmp"}},
            {SearchAccessed, {"holiday-picture.bmp", "holiday-picture.jpg", "holiday-picture.png"}},
        };
        QHeaderView *header = d->ResultList()->ReportView()->horizontalHeader();
        for (const auto &s : sorts) {
            SCOPED_TRACE(s.column);
            QStringList names;
            // Up to two clicks, because the first click's direction depends on the header's state
            // left by the column before.
            for (int click = 0; click < 2; ++click) {
                header->sectionClicked(s.column);
                names.clear();
                for (int i = 0; i < 3; ++i)
                    names << cell(*d, i, SearchName);
                if (names == s.order)
                    break;
            }
            EXPECT_EQ(names, s.order);
            QStringList reversed = s.order;
            std::reverse(reversed.begin(), reversed.end());
            // One more click must give exactly the reverse order.
            header->sectionClicked(s.column);
            names.clear();
            for (int i = 0; i < 3; ++i)
                names << cell(*d, i, SearchName);
            EXPECT_EQ(names, reversed);
        }
    });
}

TEST_F(SearchDialogTest, EnterInThePatternShowsTheResultsThenSearches)
{
    RunDialog([&](ViewDataInControls &, AdvanceSearchFile *d) {
        ASSERT_EQ(d->CurrentView(), SearchView::Criteria);
        auto *pattern = d->Control<QLineEdit>(Pattern);
        pattern->setText("*.png");
        pattern->setFocus();
        // Return in the pattern field switches to the results view and starts the search, rather
        // than closing the dialog.
        QTest::keyClick(pattern, Qt::Key_Return);
        ASSERT_TRUE(WaitUntil([&] { return !d->SearchRunning() && d->Control<QAbstractButton>(StartStop)->text() == "&Start Search"; }));
        QCoreApplication::processEvents();
        EXPECT_EQ(d->CurrentView(), SearchView::Results);
        EXPECT_TRUE(d->Control(SearchControl::ResultList)->isVisible());
        // Return did not accept or close the dialog.
        EXPECT_TRUE(d->isVisible());
        EXPECT_TRUE(rowNames(*d).contains("holiday-picture.png")) << qPrintable(rowNames(*d).join(' '));
    });
}
