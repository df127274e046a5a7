/*
 * Drives the results browser in two ways. Pure cell helpers (RowDateText, RowTypeText,
 * RowSizeText, CompareResultsRows, the column titles and widths) are checked against tables of
 * records. The live page is run through RunPage on the global file and folder record lists that
 * BuildSampleLists fills. Every page test compares the tree, the list model and the records'
 * 'y'/'n' marks after a click, key or menu command. Folder-wide marking and list fills run on
 * worker threads, so each test waits (WaitForIdle, FillRunning, WaitUntil) before it reads the
 * marks. Back, the exit question and formatted recovery are checked for which record lists they
 * free and which workers they end.
 */
#include "support/ResultsTestSupport.h"
#include "TestPaths.h"
#include "support/ExtractTestSupport.h"
#include "gui/common/MessageBoxes.h"
#include "engine/Analysis.h"
#include "engine/carve/CarveScan.h"
#include "engine/Geometry.h"
#include "engine/SelectionMarks.h"
#include "gui/pages/AnalysisPage.h"
#include "gui/pages/ResultsLaunchers.h"
#include "platform/DeviceMap.h"
#include "platform/SharedState.h"
#include "gui/controls/PageMenu.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <thread>

using namespace ResultsControl;

namespace {
// Looks a file record up by name. A name with no record gives '?', so an expected 'y' or 'n' fails
// as a mismatch instead of dereferencing null.
char MarkOf(const QString &fileName)
{
    FileRecord *r = FileNamed(fileName);
    return r ? r->selected.load() : '?';
}

// The folder counterpart of MarkOf, with the same '?' for a missing name.
char FolderMarkOf(const QString &name)
{
    FolderRecord *r = FolderNamed(name);
    return r ? r->selected.load() : '?';
}

// GetItemCheck returning 1 is taken as checked. ListChecksShowTheThirdStateInTheTree expects this
// to be true for a partially checked item as well as for a fully checked one.
bool Checked(ViewDataInControls &page, QTreeWidgetItem *item)
{
    return page.Tree()->GetItemCheck(item) == 1;
}

// Rows are read in model order, so comparing the result with a QStringList checks both the
// listing's contents and its sort order.
QStringList Names(ViewDataInControls &page)
{
    QStringList names;
    for (int i = 0; i < page.ListModel()->RowCount(); ++i)
        names << page.ListModel()->index(i, NameColumn).data().toString();
    return names;
}

// The point lies 5 pixels inside the column's section and halfway down the header.
// sectionViewportPosition already allows for horizontal scrolling, so a scrolled header is still
// hit on the right section.
void ClickHeader(QTableView *view, int column)
{
    QHeaderView *header = view->horizontalHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(header->sectionViewportPosition(column) + 5, header->height() / 2));
}

// A double click as the window system delivers it: press, release, press, double click, release.
void DoubleClick(QWidget *w, const QPoint &pos)
{
    // Each synthetic event needs a global position as well as the local one; it is worked out once
    // and shared by all five events.
    const QPointF global = w->mapToGlobal(QPointF(pos));
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonPress,
                              QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}) {
        // For press and double click the left button is reported as held after the event; for the
        // two releases no button is held.
        const bool down = type != QEvent::MouseButtonRelease;
        QMouseEvent e(type, QPointF(pos), global, Qt::LeftButton, down ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        // sendEvent delivers synchronously, so the double click has been handled when this
        // returns, with no event loop turn needed.
        QApplication::sendEvent(w, &e);
    }
}

// The open editor of a view.
QLineEdit *EditorOf(QAbstractItemView *view)
{
    // Only a visible QLineEdit under the viewport counts as the open editor. A null result means
    // no edit is open, which the rename test polls for to know that a commit is done.
    for (QLineEdit *e : view->viewport()->findChildren<QLineEdit *>())
        if (e->isVisible())
            return e;
    return nullptr;
}

// Lists a folder by a click on its tree label and waits for the rows.
void Show(ViewDataInControls &page, const QString &path)
{
    QTreeWidgetItem *item = ResultsPageTest::TreeItem(const_cast<ViewDataInControls &>(page), path);
    ASSERT_NE(item, nullptr) << qPrintable(path);
    ResultsPageTest::ClickLabel(page, item);
    // Waiting for ShownItem alone is not enough, because the rows arrive from an asynchronous
    // fill. Reading Names before FillRunning clears could return the previous folder's rows.
    ASSERT_TRUE(WaitUntil([&] { return page.Tree()->ShownItem == item && !page.FillRunning(); }));
}
}

// ---- cell texts and order ----

// Files found by their content show the date their own structure gave (a JPEG's EXIF date) or
// none, and so do the folders the content pass makes; "Lost" keeps its zero times as shown.
TEST(ResultsCells, FilesFoundByContentShowTheirOwnDateOrNone)
{
    RecordTimes none;
    RecordTimes exifFat;
    // FAT times are stored as a DOS date and DOS time pair. Only t1 and t2 are set, so the
    // accessed column, which reads t3, stays blank for the EXIF cases.
    exifFat.t1 = exifFat.t2 = RecordTime{DosDate(2019, 7, 4), DosTime(10, 20, 30)};
    RecordTimes exifNtfs;
    // NTFS times come from FileTimeOf, whose output also renders the seconds, as in "04-Jul-2019
    // 10:20:30" below.
    exifNtfs.t1 = exifNtfs.t2 = FileTimeOf(2019, 7, 4, 10, 20, 30);
    FileRecord carved;
    carved.kind = kCarvedFileKind;
    // The folder list is global, so it is emptied before these folders are added and again at the
    // end, so that no other test sees them.
    FreeFolderRecords();
    FolderRecord &lost = *AddFolderRecord("Lost", QStringView(), 'n', 0, 0x0FFFFFFF, 0, none, 0);
    // The kind folder's parent is the "Found by type" folder's id. It is a folder made by the
    // content pass, which is expected to show no date, like the files in it.
    FolderRecord &foundByType = *AddFolderRecord("Found by type", QStringView(), 'n', 0, kFoundByTypeFolderId, 0, none, 0);
    FolderRecord &kindFolder = *AddFolderRecord("JPEG", QStringView(), 'n', kFoundByTypeFolderId, kFoundByTypeFolderId - 1,
                                                0, none, 0);
    // Each case sets either a file or a folder. The expected texts show the contrast: a carved
    // record with zero times shows blank, while "Lost" with the same zero times shows the
    // formatted zero date.
    const struct {
        const char *what;
        FileRecord *file;
        FolderRecord *folder;
        RecordTimes times;
        bool ntfs;
        const char *modified, *accessed;
    } cases[] = {
        {"carved, no date, FAT", &carved, nullptr, none, false, "", ""},
        {"carved, no date, NTFS", &carved, nullptr, none, true, "", ""},
        {"carved, EXIF, FAT", &carved, nullptr, exifFat, false, "04-Jul-2019 10:20", ""},
        {"carved, EXIF, NTFS", &carved, nullptr, exifNtfs, true, "04-Jul-2019 10:20:30", ""},
        {"Found by type", nullptr, &foundByType, none, false, "", ""},
        {"a kind's folder", nullptr, &kindFolder, none, true, "", ""},
        {"Lost, FAT", nullptr, &lost, none, false, "00-Err-1980 00:00", "00-Err-1980"},
        {"Lost, NTFS", nullptr, &lost, none, true, "01-Jan-1601 00:00:00", "01-Jan-1601 00:00:00"},
    };
    for (const auto &c : cases) {
        // The same `carved` record is reused, so each case overwrites the times the previous case
        // left.
        if (c.file)
            c.file->times = c.times;
        if (c.folder)
            c.folder->times = c.times;
        // The row is built folder first, file second; the null one tells RowDateText which record
        // to read.
        const ResultsRow row{c.folder, c.file};
        EXPECT_EQ(RowDateText(row, ModifiedColumn, c.ntfs), QString::fromLatin1(c.modified)) << c.what;
        EXPECT_EQ(RowDateText(row, AccessedColumn, c.ntfs), QString::fromLatin1(c.accessed)) << c.what;
    }
    FreeFolderRecords();
}

TEST(ResultsCells, DateSizeAndTypeTexts)
{
    struct DateCase {
        RecordTime time;
        bool ntfs;
        int column;
        const char *text;
    };
    // The NTFS zero time renders as the 1601 base date. All-ones in both words renders blank,
    // while a high word of 0x7FFFFFFF still gives a date in year 30828. On FAT, zero renders as
    // "00-Err-1980 00:00", month 13 shows "Err", seconds are dropped (14:07:58 becomes 14:07), and
    // the accessed column shows the date only.
    const DateCase dates[] = {
        {RecordTime{0, 0}, true, ModifiedColumn, "01-Jan-1601 00:00:00"},
        {FileTimeOf(2019, 3, 5, 14, 7, 9), true, ModifiedColumn, "05-Mar-2019 14:07:09"},
        {FileTimeOf(2000, 2, 29, 23, 59, 59), true, AccessedColumn, "29-Feb-2000 23:59:59"},
        {RecordTime{0xFFFFFFFF, 0x7FFFFFFF}, true, CreatedColumn, "14-Sep-30828 02:48:05"},
        {RecordTime{0xFFFFFFFF, 0xFFFFFFFF}, true, CreatedColumn, ""},
        {RecordTime{0, 0}, false, ModifiedColumn, "00-Err-1980 00:00"},
        {RecordTime{DosDate(2021, 3, 5), DosTime(14, 7, 58)}, false, ModifiedColumn, "05-Mar-2021 14:07"},
        {RecordTime{DosDate(2021, 3, 5), DosTime(14, 7, 58)}, false, CreatedColumn, "05-Mar-2021 14:07"},
        {RecordTime{DosDate(2021, 3, 5), 0}, false, AccessedColumn, "05-Mar-2021"},
        {RecordTime{DosDate(2107, 13, 31), DosTime(9, 5, 0)}, false, ModifiedColumn, "31-Err-2107 09:05"},
        {RecordTime{DosDate(1999, 12, 1), DosTime(0, 0, 0)}, false, ModifiedColumn, "01-Dec-1999 00:00"},
    };
    FileRecord file;
    for (const DateCase &c : dates) {
        // The times are reset each round, so only the slot under test is set and the other slots
        // hold their defaults.
        file.times = RecordTimes();
        // Column-to-slot mapping used throughout: Modified reads t1, Created reads t2, and any
        // other column, here Accessed, reads t3.
        RecordTime *slot = c.column == ModifiedColumn ? &file.times.t1 : c.column == CreatedColumn ? &file.times.t2 : &file.times.t3;
        *slot = c.time;
        EXPECT_EQ(RowDateText(ResultsRow{nullptr, &file}, c.column, c.ntfs), QString::fromLatin1(c.text)) << c.text;
    }

    FolderRecord folder;
    struct RowCase {
        bool isFolder;
        char deleted;
        uint64_t size;
        const char *type;
        const char *sizeText;
    };
    // A 5000000000-byte size prints in full past 32 bits. An all-ones 64-bit size prints as "-1",
    // so the size text is signed.
    const RowCase rows[] = {
        {true, 'n', 0, "Folder", "0"},
        {true, 'y', 0, "Deleted Folder", "0"},
        {false, 'n', 5000000000ull, "File", "5000000000"},
        {false, 'y', 0xFFFFFFFFFFFFFFFFull, "Deleted File", "-1"},
    };
    for (const RowCase &c : rows) {
        // One folder and one file record are reused for every case; both take the case's deleted
        // flag and only the row chosen by isFolder is read.
        folder.deleted = file.deleted = c.deleted;
        file.size = c.size;
        const ResultsRow row = c.isFolder ? ResultsRow{&folder, nullptr} : ResultsRow{nullptr, &file};
        EXPECT_EQ(RowTypeText(row), QString::fromLatin1(c.type));
        EXPECT_EQ(RowSizeText(row), QString::fromLatin1(c.sizeText));
    }
    const char *titles[] = {"Name", "Type", "Size", "Modified Date", "Created Date", "Accessed Date", "ID"};
    const int normal[] = {210, 100, 95, 160, 160, 160, 80};
    const int large[] = {310, 200, 150, 280, 280, 280, 80};
    // Two width sets are checked, the plain one and the one for `true` (the large set). ID keeps
    // 80 in both.
    for (int c = 0; c < ResultsColumnCount; ++c) {
        EXPECT_EQ(ResultsColumnTitle(c), QString::fromLatin1(titles[c]));
        EXPECT_EQ(ResultsColumnWidth(c, false), normal[c]);
        EXPECT_EQ(ResultsColumnWidth(c, true), large[c]);
    }
}

TEST(ResultsCells, SortRanksTypesAndComparesFatDatesByDay)
{
    FolderRecord live, gone;
    gone.deleted = 'y';
    FileRecord file, deletedFile, early, late;
    deletedFile.deleted = 'y';
    // The expected type rank is: live folder, then live file, then deleted folder, then deleted
    // file. A live file therefore sorts before any deleted folder.
    const ResultsRow order[] = {{&live, nullptr}, {nullptr, &file}, {&gone, nullptr}, {nullptr, &deletedFile}};
    // Every ordered pair is checked, including a row against itself, where `< 0` must be false.
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            EXPECT_EQ(CompareResultsRows(order[a], order[b], TypeColumn, false, 0, 0) < 0, a < b) << a << " " << b;

    early.times.t1 = RecordTime{DosDate(2020, 5, 5), DosTime(1, 0, 0)};
    late.times.t1 = RecordTime{DosDate(2020, 5, 5), DosTime(23, 0, 0)};
    const ResultsRow e{nullptr, &early}, l{nullptr, &late};
    // Same day, 01:00 against 23:00. With the FAT flag the compare returns 0, so FAT dates tie by
    // day; with the NTFS flag the earlier time sorts first.
    EXPECT_EQ(CompareResultsRows(e, l, ModifiedColumn, false, 0, 0), 0);
    EXPECT_LT(CompareResultsRows(e, l, ModifiedColumn, true, 0, 0), 0);
    // With the ID column the result follows the two trailing values, and here 0xFFFFFFFF must rank
    // above 1.
    EXPECT_GT(CompareResultsRows(e, l, IdColumn, false, 0xFFFFFFFF, 1), 0);
}

// ---- the page ----

TEST_F(ResultsPageTest, FatTreeAndListShowTheFoundItemsInThePartsFormats)
{
    // ids.root is kept to check later that the page starts by showing the root's contents.
    const SampleIds ids = BuildSampleLists(false);
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        EXPECT_EQ(WizardModes.TreeMode, 2);
        // Once started, the page registers itself as ResultsBrowserInstance. The
        // formatted-recovery helpers rely on this to find a nested page.
        EXPECT_EQ(ResultsBrowserInstance.load(), &page);
        CFolderTreeCtrl *tree = page.Tree();
        ASSERT_NE(tree->RootItem, nullptr);
        EXPECT_EQ(tree->RootItem->text(0), "This PC");
        // The root has three folders, in name order.
        ASSERT_EQ(tree->RootItem->childCount(), 3);
        EXPECT_EQ(tree->RootItem->child(0)->text(0), "Docs");
        EXPECT_EQ(tree->RootItem->child(1)->text(0), "Lost");
        EXPECT_EQ(tree->RootItem->child(2)->text(0), "Photos");
        EXPECT_NE(TreeItem(page, "Docs/Old"), nullptr);
        // After startup both the status text and the progress bar are hidden.
        EXPECT_FALSE(page.StatusText()->isVisible());
        EXPECT_FALSE(page.ProgressBar()->isVisible());
        EXPECT_EQ(page.ShownFolderId, ids.root);

        // The root's contents: folders by name, then the files in list order.
        EXPECT_EQ(Names(page), (QStringList{"Docs", "Lost", "Photos", "readme.txt", "gone.txt"}));
        ResultsListModel *m = page.ListModel();
        for (int c = 0; c < ResultsColumnCount; ++c)
            EXPECT_EQ(m->headerData(c, Qt::Horizontal).toString(), ResultsColumnTitle(c));
        // FAT cells: the modified and created dates show minutes and no seconds, and the accessed
        // date shows no time.
        const int readme = RowNamed(page, "readme.txt");
        EXPECT_EQ(Cell(page, readme, TypeColumn), "File");
        EXPECT_EQ(Cell(page, readme, SizeColumn), "1234");
        EXPECT_EQ(Cell(page, readme, ModifiedColumn), "05-Mar-2021 14:07");
        EXPECT_EQ(Cell(page, readme, CreatedColumn), "31-Dec-2020 08:30");
        EXPECT_EQ(Cell(page, readme, AccessedColumn), "01-Apr-2021");
        EXPECT_EQ(Cell(page, readme, IdColumn), "0");
        const int gone = RowNamed(page, "gone.txt");
        EXPECT_EQ(Cell(page, gone, TypeColumn), "Deleted File");
        EXPECT_EQ(Cell(page, gone, SizeColumn), "5000000000");
        EXPECT_EQ(Cell(page, RowNamed(page, "Docs"), SizeColumn), "0");
        // The Lost folder's ID cell is its id read as a signed 32-bit number.
        EXPECT_EQ(Cell(page, RowNamed(page, "Lost"), IdColumn), QString::number(int32_t(kLostFolderId)));
        // Deleted rows are drawn pure red and live rows black.
        EXPECT_EQ(CColoredListCtrl::RowColor(m, gone), QColor(255, 0, 0));
        EXPECT_EQ(CColoredListCtrl::RowColor(m, readme), QColor(Qt::black));
        QTableView *view = page.List()->ReportView();
        // With the normal font the widths follow the normal set of ResultsColumnWidth: 210 for
        // Name and 80 for ID.
        EXPECT_EQ(view->columnWidth(NameColumn), 210);
        EXPECT_EQ(view->columnWidth(IdColumn), 80);
        EXPECT_TRUE(view->showGrid());

        // A folder's listing: its deleted subfolder first, in red.
        Show(page, "Docs");
        // Old is deleted yet listed first: folders come before files whatever their deleted state.
        EXPECT_EQ(Names(page), (QStringList{"Old", "a.doc", "b.doc"}));
        EXPECT_EQ(Cell(page, 0, TypeColumn), "Deleted Folder");
        EXPECT_EQ(CColoredListCtrl::RowColor(m, 0), QColor(255, 0, 0));
        EXPECT_EQ(CColoredListCtrl::RowColor(m, RowNamed(page, "b.doc")), QColor(255, 0, 0));
        Show(page, "Lost");
        // Lost lists only the file with no surviving parent.
        EXPECT_EQ(Names(page), (QStringList{"orphan.dat"}));

        // Menu states.
        QMenuBar *menu = page.GetMenu();
        EXPECT_FALSE(MenuCommand(menu, IdLoadLog)->isEnabled());
        // Formatted recovery is offered here; the nested page it opens must have it disabled (see
        // FormattedRecoveryRunsTheAnalysisAndANewResultsPage).
        EXPECT_TRUE(MenuCommand(menu, IdFormattedDataRecovery)->isEnabled());
        EXPECT_TRUE(MenuCommand(menu, IdDetails)->isChecked());
        EXPECT_FALSE(MenuCommand(menu, IdLargeIcons)->isChecked());
        EXPECT_FALSE(page.Control<QWidget>(LoadLogButton)->isEnabled());
        // With no file chosen, the preview area shows its placeholder.
        EXPECT_TRUE(page.Control<QWidget>(PreviewPlaceholder)->isVisible());
        BackYes(page);
    });
}

TEST_F(ResultsPageTest, NtfsDatesAndTheRootThatNamesItselfAsParent)
{
    // The file system is chosen before the lists are built, so that BuildSampleLists(true) gets
    // the NTFS time form.
    UseFileSystem(QStringLiteral("NTFS"));
    BuildSampleLists(true);
    // The NTFS root record (id 5, parent 5) is neither a tree item nor its own subfolder.
    AddFolderRecord({}, u".", 'n', 5, 5, 0, RecordTimes(), 0);
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        // With the self-parented root record added, the tree still has exactly the three sample
        // folders.
        EXPECT_EQ(page.Tree()->RootItem->childCount(), 3);
        EXPECT_EQ(Names(page), (QStringList{"Docs", "Lost", "Photos", "readme.txt", "gone.txt"}));
        const int readme = RowNamed(page, "readme.txt");
        // NTFS cells show seconds, unlike the FAT form in the previous test.
        EXPECT_EQ(Cell(page, readme, ModifiedColumn), "05-Mar-2019 14:07:09");
        EXPECT_EQ(Cell(page, readme, CreatedColumn), "31-Dec-2018 23:59:58");
        EXPECT_EQ(Cell(page, readme, AccessedColumn), "01-Jan-2020 00:00:01");
        BackYes(page);
    });
}

TEST_F(ResultsPageTest, TreeChecksKeepEveryMarkInStep)
{
    BuildSampleLists(false);
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        QTreeWidgetItem *root = page.Tree()->RootItem;
        QTreeWidgetItem *docs = TreeItem(page, "Docs");
        QTreeWidgetItem *photos = TreeItem(page, "Photos");

        // A subtree check marks every folder and file below it.
        ClickCheckBox(page, docs);
        // Marking a subtree is done by a select worker, so the marks are read only once the page
        // is idle.
        ASSERT_TRUE(WaitForIdle(page));
        EXPECT_TRUE(Checked(page, docs));
        EXPECT_TRUE(Checked(page, TreeItem(page, "Docs/Old")));
        EXPECT_EQ(FolderMarkOf("Docs"), 'y');
        EXPECT_EQ(FolderMarkOf("Old"), 'y');
        for (const char *f : {"a.doc", "b.doc", "x.txt"})
            EXPECT_EQ(MarkOf(f), 'y') << f;
        // Files outside Docs, including the Lost orphan, keep 'n'.
        for (const char *f : {"readme.txt", "p1.jpg", "orphan.dat"})
            EXPECT_EQ(MarkOf(f), 'n') << f;
        EXPECT_EQ(FolderMarkOf("Photos"), 'n');
        // Every ancestor is checked; the root's records keep their marks.
        EXPECT_TRUE(Checked(page, root));
        // The list (the root's contents) shows the checked folder's row.
        EXPECT_EQ(page.ListModel()->index(RowNamed(page, "Docs"), 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
        // Photos' row is unchecked, so the check reached only the checked folder's row in the root
        // listing.
        EXPECT_EQ(page.ListModel()->index(RowNamed(page, "Photos"), 0).data(Qt::CheckStateRole).toInt(), Qt::Unchecked);

        ClickCheckBox(page, photos);
        ASSERT_TRUE(WaitForIdle(page));
        EXPECT_EQ(MarkOf("p1.jpg"), 'y');
        EXPECT_EQ(MarkOf("p2.jpg"), 'y');

        // Unchecking one child keeps the parent checked while a sibling is.
        ClickCheckBox(page, docs);
        ASSERT_TRUE(WaitForIdle(page));
        EXPECT_FALSE(Checked(page, docs));
        for (const char *f : {"a.doc", "b.doc", "x.txt"})
            EXPECT_EQ(MarkOf(f), 'n') << f;
        EXPECT_EQ(MarkOf("p1.jpg"), 'y');
        // Docs is now unchecked, but the root stays checked because Photos still is.
        EXPECT_TRUE(Checked(page, root));
        ClickCheckBox(page, photos);
        ASSERT_TRUE(WaitForIdle(page));
        EXPECT_EQ(MarkOf("p1.jpg"), 'n');
        // With no folder below it checked, the root clears too.
        EXPECT_FALSE(Checked(page, root));

        // The root: every record at once, no worker.
        ClickCheckBox(page, root);
        // The root click is handled on the checkbox click thread; once it clears, the marks are
        // already set.
        ASSERT_TRUE(WaitUntil([] { return !CheckboxClickThread.load(); }));
        // No select worker is started for the root.
        EXPECT_FALSE(page.SelectAllRunning());
        for (FileRecord &r : FileRecordList)
            EXPECT_EQ(r.selected.load(), 'y') << qPrintable(r.name.Text());
        for (FolderRecord &r : FolderRecordList)
            EXPECT_EQ(r.selected.load(), 'y') << qPrintable(r.name.Text());
        // Subfolders deep in the tree are checked too, not only the first level.
        EXPECT_TRUE(Checked(page, TreeItem(page, "Docs/Old")));
        for (int i = 0; i < page.ListModel()->RowCount(); ++i)
            EXPECT_EQ(page.ListModel()->index(i, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
        BackYes(page);
    });
}

TEST_F(ResultsPageTest, ListChecksKeepTheRecordsAndTheTreeInStep)
{
    BuildSampleLists(false);
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        QTreeWidgetItem *root = page.Tree()->RootItem;
        QTreeWidgetItem *docs = TreeItem(page, "Docs");
        QTreeWidgetItem *photos = TreeItem(page, "Photos");

        // A folder row: its record, its subtree in the tree and its files.
        ToggleRowCheck(page, RowNamed(page, "Photos"));
        // A folder row starts the same worker as a tree check, hence the wait.
        ASSERT_TRUE(WaitForIdle(page));
        EXPECT_EQ(FolderMarkOf("Photos"), 'y');
        EXPECT_EQ(MarkOf("p1.jpg"), 'y');
        EXPECT_EQ(MarkOf("p2.jpg"), 'y');
        EXPECT_TRUE(Checked(page, photos));
        EXPECT_TRUE(Checked(page, root));
        ToggleRowCheck(page, RowNamed(page, "Photos"));
        ASSERT_TRUE(WaitForIdle(page));
        EXPECT_EQ(FolderMarkOf("Photos"), 'n');
        EXPECT_EQ(MarkOf("p1.jpg"), 'n');
        EXPECT_FALSE(Checked(page, photos));
        EXPECT_FALSE(Checked(page, root));

        // File rows: the shown folder and its ancestors follow.
        Show(page, "Docs");
        // A file row is marked at once: the marks below are read with no wait.
        ToggleRowCheck(page, RowNamed(page, "a.doc"));
        EXPECT_EQ(MarkOf("a.doc"), 'y');
        EXPECT_EQ(page.ListModel()->index(RowNamed(page, "a.doc"), 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
        EXPECT_TRUE(Checked(page, docs));
        EXPECT_TRUE(Checked(page, root));
        ToggleRowCheck(page, RowNamed(page, "b.doc"));
        ToggleRowCheck(page, RowNamed(page, "a.doc"));
        EXPECT_EQ(MarkOf("a.doc"), 'n');
        // Docs stays checked while any of its direct files is selected.
        EXPECT_TRUE(Checked(page, docs)) << "b.doc is still selected";
        ToggleRowCheck(page, RowNamed(page, "b.doc"));
        EXPECT_EQ(MarkOf("b.doc"), 'n');
        EXPECT_FALSE(Checked(page, docs));
        EXPECT_FALSE(Checked(page, root));
        // Once the last direct file is cleared, the folder's own mark drops back to 'n'.
        EXPECT_EQ(FolderMarkOf("Docs"), 'n');

        // A selection two levels down survives unchecking a folder row elsewhere.
        Show(page, "Docs/Old");
        ToggleRowCheck(page, RowNamed(page, "x.txt"));
        EXPECT_EQ(MarkOf("x.txt"), 'y');
        // An empty path is the root, whose listing holds the Photos row.
        Show(page, "");
        ToggleRowCheck(page, RowNamed(page, "Photos"));
        ASSERT_TRUE(WaitForIdle(page));
        ToggleRowCheck(page, RowNamed(page, "Photos"));
        ASSERT_TRUE(WaitForIdle(page));
        // x.txt lies in Docs/Old, so toggling Photos off must not clear it.
        EXPECT_EQ(MarkOf("x.txt"), 'y');
        EXPECT_EQ(MarkOf("p1.jpg"), 'n');
        BackYes(page);
    });
}

// Checks given in the list show in the tree as the tree's own do: a folder only part of whose
// folders are checked shows the third state.
TEST_F(ResultsPageTest, ListChecksShowTheThirdStateInTheTree)
{
    BuildSampleLists(false);
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        QTreeWidgetItem *root = page.Tree()->RootItem;
        QTreeWidgetItem *docs = TreeItem(page, "Docs");
        QTreeWidgetItem *photos = TreeItem(page, "Photos");

        ToggleRowCheck(page, RowNamed(page, "Photos"));
        ASSERT_TRUE(WaitForIdle(page));
        // A folder row checks its tree item fully, while the root, with only one of its folders
        // checked, takes the third state.
        EXPECT_EQ(photos->checkState(0), Qt::Checked);
        EXPECT_EQ(root->checkState(0), Qt::PartiallyChecked);
        // Checked() reports the partial root as checked.
        EXPECT_TRUE(Checked(page, root));
        ToggleRowCheck(page, RowNamed(page, "Photos"));
        ASSERT_TRUE(WaitForIdle(page));
        EXPECT_EQ(root->checkState(0), Qt::Unchecked);

        // A file row checks its folder, whose folder "Old" stays unchecked.
        Show(page, "Docs");
        ToggleRowCheck(page, RowNamed(page, "a.doc"));
        // Docs is partial because its subfolder Old stays unchecked, although a direct file is
        // selected.
        EXPECT_EQ(docs->checkState(0), Qt::PartiallyChecked);
        EXPECT_EQ(root->checkState(0), Qt::PartiallyChecked);
        EXPECT_TRUE(Checked(page, docs));
        ToggleRowCheck(page, RowNamed(page, "a.doc"));
        EXPECT_EQ(docs->checkState(0), Qt::Unchecked);
        EXPECT_EQ(root->checkState(0), Qt::Unchecked);
        BackYes(page);
    });
}

TEST_F(ResultsPageTest, SpaceOnAFolderWhileASelectWorkerRunsStillMarksItsFiles)
{
    BuildSampleLists(false);
    // The 3000 bulk files are added to folder 100. They are expected to be marked along with
    // Photos' files, so the Space's marking has a larger set to cover.
    for (uint32_t i = 0; i < 3000; ++i)
        AddFileRecord({}, QStringLiteral("bulk%1.bin").arg(i), 'n', 1, 100, 5000 + i, 0, RecordTimes());
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        QTreeWidgetItem *photos = TreeItem(page, "Photos");
        {
            // The select worker waits here before it marks Docs' files.
            std::unique_lock hold(PendingFolderMarks.MarkingLock());
            ClickCheckBox(page, TreeItem(page, "Docs"));
            ASSERT_TRUE(WaitUntil([] { return !CheckboxClickThread.load(); }));
            // The Docs worker must be running, otherwise the test would not reach the case it is
            // meant to check.
            ASSERT_TRUE(page.SelectAllRunning());
            page.Tree()->setFocus();
            page.Tree()->setCurrentItem(photos);
            QTest::keyClick(page.Tree(), Qt::Key_Space);
            EXPECT_TRUE(Checked(page, photos));
            // The tree item is checked at once, but the file marks wait behind the held lock.
            EXPECT_EQ(MarkOf("p1.jpg"), 'n');
        }
        // The lock is released when the block above ends; the queued marking for Photos then
        // completes.
        ASSERT_TRUE(WaitForIdle(page));
        EXPECT_EQ(MarkOf("p1.jpg"), 'y');
        EXPECT_EQ(MarkOf("p2.jpg"), 'y');
        EXPECT_EQ(MarkOf("bulk2999.bin"), 'y');
        // readme.txt lies in neither folder and keeps 'n'.
        EXPECT_EQ(MarkOf("readme.txt"), 'n');
        BackYes(page);
    });
}

TEST_F(ResultsPageTest, SelectionOperationsOnTheirEdgeCases)
{
    BuildSampleLists(false);
    // A folder with a different last argument (7) sits among the records, so the checks below can
    // confirm that it is ignored.
    AddFolderRecord({}, u"Foreign", 'n', 300, 400, 0, RecordTimes(), 7);
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        QTreeWidgetItem *docs = TreeItem(page, "Docs");
        QTreeWidgetItem *old = TreeItem(page, "Docs/Old");
        // FolderHasSelection: direct content only, its own mark cleared when empty.
        FileNamed("a.doc")->selected = 'y';
        FolderNamed("Docs")->selected = 'y';
        // a.doc is directly in Docs, so its mark alone gives 1.
        EXPECT_EQ(page.FolderHasSelection(docs), 1);
        FileNamed("a.doc")->selected = 'n';
        FileNamed("x.txt")->selected = 'y';
        // x.txt lies in Docs/Old, not directly in Docs, so the answer is 0 and Docs' own 'y' is
        // cleared.
        EXPECT_EQ(page.FolderHasSelection(docs), 0);
        EXPECT_EQ(FolderMarkOf("Docs"), 'n');
        // A subfolder of another key does not count.
        FileNamed("x.txt")->selected = 'n';
        FolderNamed("Foreign")->selected = 'y';
        FolderNamed("Old")->selected = 'y';
        EXPECT_EQ(page.FolderHasSelection(old), 0);

        // CheckFolderRows on an empty list checks nothing; in another folder's listing only
        // the folder's own row.
        page.ListModel()->Clear();
        // The list was emptied above, so there are no rows to check and a.doc stays 'n'.
        page.CheckFolderRows(docs, FolderNamed("Docs")->Id());
        EXPECT_EQ(MarkOf("a.doc"), 'n');
        Show(page, "Photos");
        ClickLabel(page, page.Tree()->RootItem);
        // The root's listing must be filled before its rows are checked.
        ASSERT_TRUE(WaitUntil([&] { return !page.FillRunning(); }));
        page.CheckFolderRows(docs, FolderNamed("Docs")->Id());
        EXPECT_EQ(FolderMarkOf("Docs"), 'y');
        // In the root listing only Docs' own row is there to check; its file readme.txt in the
        // root stays 'n'.
        EXPECT_EQ(MarkOf("readme.txt"), 'n');
        EXPECT_EQ(page.ListModel()->index(RowNamed(page, "Docs"), 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
        // Unchecking from the root clears every row of the current listing.
        page.UncheckFolderRows(page.Tree()->RootItem, 0);
        for (int i = 0; i < page.ListModel()->RowCount(); ++i)
            EXPECT_EQ(page.ListModel()->RowAt(i).IsSelected(), false);
        // The root's listing takes every row at once; a folder's own listing every row too.
        page.CheckFolderRows(page.Tree()->RootItem, 0);
        EXPECT_EQ(MarkOf("readme.txt"), 'y');
        EXPECT_EQ(MarkOf("gone.txt"), 'y');
        EXPECT_EQ(FolderMarkOf("Photos"), 'y');
        Show(page, "Docs");
        // In Docs' own listing its direct files and its subfolder row Old are checked, but x.txt
        // inside Old is not.
        page.CheckFolderRows(docs, FolderNamed("Docs")->Id());
        EXPECT_EQ(MarkOf("a.doc"), 'y');
        EXPECT_EQ(MarkOf("b.doc"), 'y');
        EXPECT_EQ(FolderMarkOf("Old"), 'y');
        EXPECT_EQ(MarkOf("x.txt"), 'n');

        // RenameListRow of an item no row shows changes nothing.
        const QStringList before = Names(page);
        // Old is not a row of Docs' listing under that label after the earlier edits, so the
        // rename leaves the rows as they were.
        page.RenameListRow(old, QStringLiteral("Renamed"));
        EXPECT_EQ(Names(page), before);

        // Selecting the root marks every record at once and starts no worker.
        page.DeselectFolderItems(page.Tree()->RootItem, 0);
        EXPECT_FALSE(page.DeselectAllRunning());
        for (FileRecord &r : FileRecordList)
            EXPECT_EQ(r.selected.load(), 'n');
        // Deselecting everything from the root leaves the mark of a record under the other key.
        EXPECT_EQ(FolderNamed("Foreign")->selected.load(), 'y') << "another key keeps its mark";
        BackYes(page);
    });
}

TEST_F(ResultsPageTest, BackAsksAndFreesTheListsAsEachModeSays)
{
    struct Case {
        const char *fs;
        int partitionMode;
        bool foldersFreed, filesFreed;
    };
    // Partition mode 0 frees both lists. FAT32 in partition mode keeps the folders, and NTFS in
    // partition mode keeps both lists.
    const Case cases[] = {
        {"FAT32", 0, true, true},
        {"NTFS", 0, true, true},
        {"FAT32", 1, false, true},
        {"NTFS", 1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fs + std::string(c.partitionMode ? " partition" : ""));
        FreeFolderRecords();
        FreeFileRecords();
        UseFileSystem(QString::fromLatin1(c.fs));
        // The modes are set before BuildSampleLists and RunPage, because Back reads them when it
        // decides what to free.
        WizardModes.PartitionMode = c.partitionMode;
        WizardModes.LoadLogMode = 1;
        BuildSampleLists(QString::fromLatin1(c.fs) == "NTFS");
        QString question;
        // RunPage returns the code the page ended with; Back is expected to end it with IDCANCEL.
        const int result = RunPage([&](ViewDataInControls &page) {
            ASSERT_TRUE(WaitForStartup(page));
            const QStringList shown = Names(page);
            // No: everything stays.
            AnswerQuestion(IDCANCEL, &question);
            page.Control<QAbstractButton>(BackButton)->click();
            EXPECT_EQ(question, "Do you want to go back to Previous Step.");
            EXPECT_TRUE(page.isVisible());
            // Answering No leaves all 8 sample file records.
            EXPECT_EQ(FileRecordCount(), 8u);
            EXPECT_EQ(Names(page), shown);
            // Enter reaches Back too; Yes.
            AnswerQuestion(IDOK);
            // Return goes to Back; the list model is emptied as the page closes.
            QTest::keyClick(&page, Qt::Key_Return);
            EXPECT_FALSE(page.isVisible());
            EXPECT_EQ(page.ListModel()->RowCount(), 0);
        });
        EXPECT_EQ(result, IDCANCEL);
        EXPECT_EQ(FolderRecordCount() == 0, c.foldersFreed);
        EXPECT_EQ(FileRecordCount() == 0, c.filesFreed);
        EXPECT_EQ(FileRecordList.Empty(), c.filesFreed);
        // LoadLogMode is reset to 0 only outside partition mode.
        EXPECT_EQ(WizardModes.LoadLogMode, c.partitionMode ? 1 : 0);
        // Any folder records that survive must not point to tree items of the page that has
        // closed.
        for (FolderRecord &f : FolderRecordList)
            EXPECT_EQ(f.treeItem, nullptr);
    }
}

TEST_F(ResultsPageTest, BackWaitsForTheWorkersBeforeFreeing)
{
    BuildSampleLists(false);
    for (uint32_t i = 0; i < 40000; ++i)
        AddFileRecord({}, QStringLiteral("bulk%1.bin").arg(i), 'n', 1, 100, 5000 + i, 0, RecordTimes());
    const int result = RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        // The lock keeps the select worker blocked, so both it and the fill below are still
        // reading the lists when Back is pressed.
        std::unique_lock hold(PendingFolderMarks.MarkingLock());
        ClickCheckBox(page, TreeItem(page, "Docs"));
        ASSERT_TRUE(WaitUntil([] { return !CheckboxClickThread.load(); }));
        ASSERT_TRUE(page.SelectAllRunning());
        // A fill of the big folder and the held select worker both read the lists.
        page.ShowFolderContents(100);
        // The callback runs while the question box is open and releases the lock. Back waits for
        // the workers, and the blocked select worker could not end while the lock was held.
        AnswerQuestion(IDOK, nullptr, [&] { hold.unlock(); });
        page.Control<QAbstractButton>(BackButton)->click();
        EXPECT_FALSE(page.isVisible());
        // The select worker has ended by the time the page is hidden.
        EXPECT_FALSE(page.SelectAllRunning());
        EXPECT_EQ(page.ListModel()->RowCount(), 0);
    });
    EXPECT_EQ(result, IDCANCEL);
    // Both lists are freed only after the workers that read them have ended.
    EXPECT_EQ(FileRecordCount(), 0u);
    EXPECT_EQ(FolderRecordCount(), 0u);
}

TEST_F(ResultsPageTest, TheExitQuestionOpensOnceAndNoKeepsThePage)
{
    BuildSampleLists(false);
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        QString question;
        int boxesDuring = -1;
        // The callback runs while the exit box is open, which is the only moment a second Esc can
        // be sent.
        AnswerQuestion(IDCANCEL, &question, [&] {
            EXPECT_TRUE(page.ExitQuestionOpen());
            // A second Esc while the question is open asks nothing more.
            QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QApplication::sendEvent(&page, &esc);
            // The count is taken inside the box, so it shows whether the second Esc opened
            // another.
            boxesDuring = OpenQuestionBoxes();
        });
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&page, &esc);
        EXPECT_EQ(question, "Do you want to exit.");
        EXPECT_EQ(boxesDuring, 1);
        // The open flag is cleared once No is answered.
        EXPECT_FALSE(page.ExitQuestionOpen());
        EXPECT_TRUE(page.isVisible());
        // After No a new Esc asks again; the close box asks too.
        question.clear();
        AnswerQuestion(IDCANCEL, &question);
        // close() goes through the same question, and No keeps the page open.
        page.close();
        EXPECT_EQ(question, "Do you want to exit.");
        EXPECT_TRUE(page.isVisible());
        // No freed nothing: all 8 file records remain.
        EXPECT_EQ(FileRecordCount(), 8u);
        BackYes(page);
    });
}

TEST_F(ResultsPageTest, AListOfOverTenThousandFilesShowsAtOnce)
{
    BuildSampleLists(false);
    constexpr int bulk = 12000;
    // Names are zero-padded to five digits, so name order is numeric order; each file whose index
    // divides by 3 is deleted.
    for (int i = 0; i < bulk; ++i)
        AddFileRecord({}, QStringLiteral("file%1.dat").arg(i, 5, 10, QLatin1Char('0')), i % 3 ? 'n' : 'y',
                      uint64_t(i), 0, uint32_t(10000 + i), 0, RecordTimes());
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        ResultsListModel *m = page.ListModel();
        // The root listing holds 3 folders, the 2 sample root files and all the bulk files.
        ASSERT_EQ(m->RowCount(), 3 + 2 + bulk);
        EXPECT_EQ(Cell(page, m->RowCount() - 1, NameColumn), "file11999.dat");
        EXPECT_EQ(Cell(page, m->RowCount() - 1, IdColumn), QString::number(8 + bulk - 1));
        QTableView *view = page.List()->ReportView();
        view->scrollToBottom();
        QCoreApplication::processEvents();
        EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
        // A scroll range over 1000 shows that the view holds the whole list.
        EXPECT_GT(view->verticalScrollBar()->maximum(), 1000);
        // Sorting by size, descending on the first click, keeps every row.
        ClickHeader(view, SizeColumn);
        // The first click on a column header sorts descending.
        EXPECT_EQ(page.SortDescending, 1);
        EXPECT_EQ(m->RowCount(), 3 + 2 + bulk);
        // gone.txt, at 5000000000 bytes, is the largest and comes first in descending order.
        EXPECT_EQ(Cell(page, 0, NameColumn), "gone.txt");
        ClickHeader(view, TypeColumn);
        EXPECT_EQ(page.SortDescending, 0);
        // The second header click sorts ascending by type, in the rank the cell test checks: live
        // folders first and deleted files last.
        EXPECT_EQ(Cell(page, 0, TypeColumn), "Folder");
        EXPECT_EQ(Cell(page, m->RowCount() - 1, TypeColumn), "Deleted File");
        // A check in the big list marks its record.
        const int row = RowNamed(page, "file00001.dat");
        // A file row in a list this big is still marked at once.
        ToggleRowCheck(page, row);
        EXPECT_EQ(MarkOf("file00001.dat"), 'y');
        BackYes(page);
    });
}

TEST_F(ResultsPageTest, RenamesReachTheRecordsTheTreeAndTheList)
{
    BuildSampleLists(false);
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        Show(page, "Docs");
        // Each edit selects the row, focuses the view, opens the editor with F2, types and commits
        // with Return. An ASSERT inside the lambda returns from the lambda only.
        auto editRow = [&](int row, const QString &text) {
            page.List()->SelectRow(row);
            page.List()->ReportView()->setFocus();
            QTest::keyClick(page.List()->ReportView(), Qt::Key_F2);
            QLineEdit *editor = EditorOf(page.List()->ReportView());
            ASSERT_NE(editor, nullptr);
            editor->setText(text);
            QTest::keyClick(editor, Qt::Key_Return);
            // The delegate commits from the event loop.
            ASSERT_TRUE(WaitUntil([&] { return !EditorOf(page.List()->ReportView()); }));
        };
        // The rename reaches both the file record, found under its new name only, and the list
        // row.
        editRow(RowNamed(page, "a.doc"), QStringLiteral("c.doc"));
        EXPECT_NE(FileNamed("c.doc"), nullptr);
        EXPECT_EQ(FileNamed("a.doc"), nullptr);
        EXPECT_NE(RowNamed(page, "c.doc"), -1);
        // No rename is left pending once the editor has closed.
        EXPECT_EQ(page.RenamePending(), false);
        // An empty name keeps the old one.
        editRow(RowNamed(page, "c.doc"), QString());
        EXPECT_NE(FileNamed("c.doc"), nullptr);
        EXPECT_NE(RowNamed(page, "c.doc"), -1);
        // A folder row renames the tree item too.
        editRow(RowNamed(page, "Old"), QStringLiteral("Older"));
        // Renaming a folder row renames its record and its tree item, whose path now ends in the
        // new name.
        EXPECT_NE(FolderNamed("Older"), nullptr);
        EXPECT_NE(TreeItem(page, "Docs/Older"), nullptr);

        // F2 in the tree, and the list row of that folder follows.
        ClickLabel(page, page.Tree()->RootItem);
        ASSERT_TRUE(WaitUntil([&] { return !page.FillRunning(); }));
        QTreeWidgetItem *photos = TreeItem(page, "Photos");
        page.Tree()->setFocus();
        page.Tree()->setCurrentItem(photos);
        // F2 in the tree opens an editor on the current item.
        QTest::keyClick(page.Tree(), Qt::Key_F2);
        QLineEdit *editor = EditorOf(page.Tree());
        ASSERT_NE(editor, nullptr);
        editor->setText(QStringLiteral("Pictures"));
        QTest::keyClick(editor, Qt::Key_Return);
        ASSERT_TRUE(WaitUntil([&] { return !EditorOf(page.Tree()); }));
        EXPECT_NE(FolderNamed("Pictures"), nullptr);
        // The root listing's row for the renamed folder takes the new name too.
        EXPECT_NE(RowNamed(page, "Pictures"), -1);
        EXPECT_FALSE(page.RenamePending());
        // F2 on the root item does nothing.
        page.Tree()->setCurrentItem(page.Tree()->RootItem);
        QTest::keyClick(page.Tree(), Qt::Key_F2);
        EXPECT_EQ(EditorOf(page.Tree()), nullptr);
        BackYes(page);
    });
}

TEST_F(ResultsPageTest, OpenViewModesAndThePopupMenu)
{
    BuildSampleLists(false);
    std::vector<std::pair<QString, int>> opened;
    // The preview launcher is replaced so the test can record which file is handed over and its
    // openAfter flag, without opening anything.
    ResultsLaunchers().preview = [&](ViewDataInControls &, FileRecord *file, int openAfter) {
        opened.emplace_back(file->name.Text(), openAfter);
    };
    int saves = 0;
    // Every path to the saving side goes through this launcher, so a counter is enough.
    ResultsLaunchers().save = [&](ViewDataInControls &) { ++saves; };
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        // A double click on a folder row lists it and moves the tree there.
        QTableView *view = page.List()->ReportView();
        const int docs = RowNamed(page, "Docs");
        const QRect cell = view->visualRect(page.ListModel()->index(docs, TypeColumn));
        // The double click lands on the Type cell of the Docs row.
        DoubleClick(view->viewport(), cell.center());
        ASSERT_TRUE(WaitUntil([&] { return !page.FillRunning() && RowNamed(page, "a.doc") >= 0; }));
        EXPECT_EQ(page.Tree()->currentItem(), TreeItem(page, "Docs"));
        // The tree's current and shown items both move to the listed folder.
        EXPECT_EQ(page.Tree()->ShownItem, TreeItem(page, "Docs"));
        // Open of the popup menu on a file row hands the file over to be opened.
        page.List()->SelectRow(RowNamed(page, "a.doc"));
        opened.clear();
        // The popup menu is looked up by its object name.
        QMenu *menu = page.findChild<QMenu *>(QStringLiteral("156"));
        ASSERT_NE(menu, nullptr);
        {
            const QPoint at = view->visualRect(page.ListModel()->index(RowNamed(page, "a.doc"), 1)).center();
            QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
            // The context menu event is sent to the viewport, where the view handles it.
            QApplication::sendEvent(view->viewport(), &menuEvent);
        }
        EXPECT_TRUE(menu->isVisible());
        // The menu's first action is Open.
        menu->actions().first()->trigger();
        menu->hide();
        ASSERT_FALSE(opened.empty());
        EXPECT_EQ(opened.back(), std::make_pair(QStringLiteral("a.doc"), 1));
        // The page keeps the same openAfter value it handed to the launcher.
        EXPECT_EQ(page.OpenAfterExtract, 1);

        // The view modes and their check marks.
        QMenuBar *bar = page.GetMenu();
        MenuCommand(bar, IdLargeIcons)->trigger();
        // Each view-mode command switches the list and moves the check mark, so only one mode is
        // checked at a time.
        EXPECT_EQ(page.List()->CurrentViewMode(), CColoredListCtrl::ViewMode::LargeIcons);
        EXPECT_TRUE(MenuCommand(bar, IdLargeIcons)->isChecked());
        EXPECT_FALSE(MenuCommand(bar, IdDetails)->isChecked());
        MenuCommand(bar, IdSmallIcons)->trigger();
        EXPECT_EQ(page.List()->CurrentViewMode(), CColoredListCtrl::ViewMode::SmallIcons);
        EXPECT_FALSE(MenuCommand(bar, IdLargeIcons)->isChecked());
        MenuCommand(bar, IdDetails)->trigger();
        EXPECT_EQ(page.List()->CurrentViewMode(), CColoredListCtrl::ViewMode::Details);
        EXPECT_TRUE(MenuCommand(bar, IdDetails)->isChecked());

        // Save, the settings button and Recover Selected go to the saving side.
        page.Control<QAbstractButton>(SaveButton)->click();
        page.Control<QAbstractButton>(SettingsButton)->click();
        MenuCommand(bar, IdRecoverSelected)->trigger();
        // Save, Settings and Recover Selected each called the save launcher once.
        EXPECT_EQ(saves, 3);
        BackYes(page);
    });
}

namespace {
QStringList RootFolders(ViewDataInControls &page)
{
    QStringList names;
    // The loop stops at once when the tree has no root item, so a missing root gives an empty
    // list.
    for (int i = 0; page.Tree()->RootItem && i < page.Tree()->RootItem->childCount(); ++i)
        names << page.Tree()->RootItem->child(i)->text(0);
    return names;
}

// Runs the results page and chooses formatted recovery, answering its question with OK; once the
// results page of the formatted scan is shown (in formatted mode) onNested looks at it, then it
// is ended with Back. True when it was shown.
bool SwitchToFormattedRecovery(ResultsPageTest &test, const std::function<void(ViewDataInControls &)> &onNested,
                               QString *question = nullptr)
{
    bool seen = false;
    test.RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(ResultsPageTest::WaitForStartup(page));
        // The timer is parented to the first page, so it is deleted with that page. Every 20 ms it
        // looks for a second page in ResultsBrowserInstance.
        auto *watch = new QTimer(&page);
        QObject::connect(watch, &QTimer::timeout, [&] {
            ViewDataInControls *nested = ResultsBrowserInstance.load();
            // Polling skips the first page itself and any page that is not yet visible, still
            // starting, or still busy with list threads. onNested therefore sees a settled page.
            if (nested == &page || !nested || !nested->isVisible() || nested->StartupRunning() || nested->ListThreadsBusy())
                return;
            // The timer is stopped before onNested, so the nested page is handled only once.
            watch->stop();
            seen = true;
            EXPECT_EQ(WizardModes.FormattedMode, 1);
            onNested(*nested);
            ResultsPageTest::BackYes(*nested);
        });
        watch->start(20);
        // The answer is set before the trigger, because the command asks its question before
        // starting the scan.
        AnswerQuestion(IDOK, question);
        // The trigger runs the analysis and the nested page, and the timer fires inside them.
        MenuCommand(page.GetMenu(), IdFormattedDataRecovery)->trigger();
    });
    return seen;
}
}

TEST_F(ResultsPageTest, FormattedRecoveryRunsTheAnalysisAndANewResultsPage)
{
    BuildSampleLists(false);
    // A formatted scan of the test's own, as the real one will: lists, then ScanDone.
    AnalysisWorkerProcFor(AnalysisWorkerKind::FatFormattedScan) = [](AnalysisPage *analysis) {
        AddFolderRecord({}, u"Recovered", 'n', 0, 900, 0, RecordTimes(), 0);
        AddFileRecord({}, u"found.bin", 'y', 77, 900, 901, 0, RecordTimes());
        analysis->ScanDone = 1;
        analysis->Repaint();
        return 1;
    };
    QString question;
    QStringList nestedFolders;
    const bool nestedSeen = SwitchToFormattedRecovery(*this, [&](ViewDataInControls &nested) {
        // Formatted recovery cannot be started again from the nested page.
        EXPECT_FALSE(MenuCommand(nested.GetMenu(), IdFormattedDataRecovery)->isEnabled());
        nestedFolders = RootFolders(nested);
    }, &question);
    EXPECT_EQ(question, "Switching to Formatted data recovery for Lost files & folders. This will take long time.\n"
                        "Are you sure you want to start this process");
    EXPECT_TRUE(nestedSeen);
    EXPECT_EQ(nestedFolders, QStringList{"Recovered"});
    // Once both pages have ended with Back, no folder records remain.
    EXPECT_EQ(FolderRecordCount(), 0u);
}

TEST_F(ResultsPageTest, FormattedRecoveryOnARemadeVolumeShowsTheFoldersTheScanFinds)
{
    const QString image = FixturePath(QStringLiteral("fat16-formatted.img"));
    if (!QFile::exists(image))
        GTEST_SKIP() << "fixture missing";
    struct Overrides {
        // The destructor clears the device overrides even when an ASSERT below returns early.
        ~Overrides() { ClearDeviceOverrides(); }
    } overrides;
    // The volume image becomes the source, read as FAT16.
    ASSERT_TRUE(UseVolumeImage(image, QStringLiteral("FAT16")));
    // What a deleted-data scan of the new, empty root would have shown.
    BuildSampleLists(false);
    QStringList rootFolders;
    bool reportsFound = false, reportFound = false;
    ASSERT_TRUE(SwitchToFormattedRecovery(*this, [&](ViewDataInControls &nested) {
        rootFolders = RootFolders(nested);
        // Deeper folders take the names their parents' entries give them.
        reportsFound = FolderNamed(QStringLiteral("Reports")) != nullptr;
        // A file deep in the tree shows that the folders below the root were rebuilt from their
        // parents' entries.
        reportFound = FileNamed(QStringLiteral("Quarterly summary report.doc")) != nullptr;
    }));
    // The root is new: the old root folders are shown as "Dir" + n (beside them what is found by
    // its content: text of old files).
    const QRegularExpression dirName(QStringLiteral("^Dir[0-9]+$"));
    int dirs = 0;
    for (const QString &name : rootFolders) {
        EXPECT_TRUE(dirName.match(name).hasMatch() || name == QLatin1String("Lost") ||
                    name == QLatin1String("Found by type"))
            << qPrintable(name);
        // hasMatch adds 1 for each root folder named Dir followed by digits.
        dirs += dirName.match(name).hasMatch();
    }
    // At least five old root folders must have been found.
    EXPECT_GE(dirs, 5);
    EXPECT_FALSE(rootFolders.contains(QStringLiteral("Docs")));
    EXPECT_TRUE(reportsFound);
    EXPECT_TRUE(reportFound);
}

namespace {
// The wizard from the analysis page on: a deleted-data scan that files what it finds (the
// sample lists) and stops, then the results page.
void RunWizardFromAnalysis(bool ntfs, const std::function<void(ViewDataInControls &)> &onResults)
{
    UseFileSystem(ntfs ? QStringLiteral("NTFS") : QStringLiteral("FAT32"));
    // A partition end and a recovery mode are set before the analysis page runs.
    SourceSelection.PartitionLastLba = 204800;
    WizardModes.SelectedRecoveryMode = 1;
    const AnalysisWorkerKind kind = ntfs ? AnalysisWorkerKind::NtfsDeletedScan : AnalysisWorkerKind::FatDeletedScan;
    AnalysisWorkerProcFor(kind) = [ntfs](AnalysisPage *analysis) {
        BuildSampleLists(ntfs);
        // A checkpoint after the lists are built gives the page a point at which to take over the
        // worker.
        WorkerCheckpoint();
        // StopRequested acts like the user's Stop: the analysis page moves on to the results with
        // what was filed.
        analysis->StopRequested = 1;
        analysis->Repaint();
        // NTFS: the worker goes on at its checkpoints, as after a Stop; the page holds it there
        // while the results are browsed and stops it afterwards.
        while (ntfs) {
            WorkerCheckpoint();
            std::this_thread::yield();
        }
        return 1;
    };
    // The timer has no parent, because no page exists yet when it starts; it deletes itself with
    // deleteLater once the results are seen.
    auto *watch = new QTimer;
    // onResults is captured by copy and lives in the lambda for as long as the timer does.
    QObject::connect(watch, &QTimer::timeout, [=] {
        ViewDataInControls *page = ResultsBrowserInstance.load();
        // The callback waits for a shown item, so the first listing has been made before onResults
        // runs.
        if (!page || !page->isVisible() || !page->Tree()->ShownItem || page->StartupRunning() || page->ListThreadsBusy())
            return;
        watch->stop();
        watch->deleteLater();
        onResults(*page);
    });
    watch->start(20);
    RecoveryAnalysis analysis;
    // DoModal blocks until the whole wizard has ended, including the results page that onResults
    // closes with Back.
    analysis.DoModal();
}
}

TEST_F(ResultsPageTest, TheWizardRunsFromTheAnalysisToTheResultsOnFat32AndNtfs)
{
    for (bool ntfs : {false, true}) {
        SCOPED_TRACE(ntfs ? "NTFS" : "FAT32");
        bool seen = false;
        RunWizardFromAnalysis(ntfs, [&](ViewDataInControls &page) {
            seen = true;
            QTreeWidgetItem *root = page.Tree()->RootItem;
            ASSERT_NE(root, nullptr);
            QStringList folders;
            for (int i = 0; i < root->childCount(); ++i)
                folders << root->child(i)->text(0);
            // Both file systems produce the same three root folders.
            EXPECT_EQ(folders, (QStringList{"Docs", "Lost", "Photos"}));
            EXPECT_EQ(Names(page), (QStringList{"Docs", "Lost", "Photos", "readme.txt", "gone.txt"}));
            const int gone = RowNamed(page, "gone.txt");
            EXPECT_EQ(Cell(page, gone, TypeColumn), "Deleted File");
            EXPECT_EQ(CColoredListCtrl::RowColor(page.ListModel(), gone), QColor(255, 0, 0));
            // The same record shows minutes on FAT32 and seconds on NTFS.
            EXPECT_EQ(Cell(page, gone, ModifiedColumn), ntfs ? "05-Mar-2019 14:07:09" : "05-Mar-2021 14:07");
            BackYes(page);
        });
        EXPECT_TRUE(seen);
        // Back from the wizard freed both lists.
        EXPECT_EQ(FolderRecordCount(), 0u);
        EXPECT_EQ(FileRecordCount(), 0u);
        // The analysis worker thread is gone, including the NTFS one that was held at its
        // checkpoints.
        EXPECT_EQ(AnalysisWorkerThread, nullptr);
    }
}

TEST_F(ResultsPageTest, FormattedRecoveryFromTheWizardEndsEveryPageAndWorker)
{
    AnalysisWorkerProcFor(AnalysisWorkerKind::FatFormattedScan) = [](AnalysisPage *analysis) {
        AddFolderRecord({}, u"Recovered", 'n', 0, 900, 0, RecordTimes(), 0);
        analysis->ScanDone = 1;
        analysis->Repaint();
        return 1;
    };
    // The first results page is kept so the timer can tell the nested page apart from it.
    ViewDataInControls *first = nullptr;
    bool nestedSeen = false;
    RunWizardFromAnalysis(false, [&](ViewDataInControls &page) {
        first = &page;
        auto *watch = new QTimer(&page);
        QObject::connect(watch, &QTimer::timeout, [&, watch] {
            ViewDataInControls *nested = ResultsBrowserInstance.load();
            if (nested == first || !nested || !nested->isVisible() || nested->StartupRunning() || nested->ListThreadsBusy())
                return;
            watch->stop();
            nestedSeen = nested->Tree()->RootItem && nested->Tree()->RootItem->childCount() == 1;
            BackYes(*nested);
        });
        watch->start(20);
        // OK answers the formatted-recovery question that the trigger asks.
        AnswerQuestion(IDOK);
        MenuCommand(page.GetMenu(), IdFormattedDataRecovery)->trigger();
    });
    EXPECT_TRUE(nestedSeen);
    EXPECT_EQ(AnalysisWorkerThread, nullptr);
    // Once both pages have ended, no results page remains registered and no analysis worker
    // remains.
    EXPECT_EQ(ResultsBrowserInstance.load(), nullptr);
    EXPECT_EQ(FolderRecordCount(), 0u);
}

TEST_F(ResultsPageTest, Screenshot)
{
    BuildSampleLists(false);
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        // A fixed size keeps the image's layout the same on every run.
        page.resize(1080, 668);
        // Photos is checked first, so the image shows checked and unchecked items side by side.
        ClickCheckBox(page, TreeItem(page, "Photos"));
        ASSERT_TRUE(WaitForIdle(page));
        Show(page, "Docs");
        page.List()->SelectRow(RowNamed(page, "a.doc"));
        QCoreApplication::processEvents();
        // The PNG is written to the build directory.
        const QString file = QStringLiteral(NV_BUILD_DIR "/results_page.png");
        EXPECT_TRUE(page.grab().save(file, "PNG"));
        BackYes(page);
    });
}
