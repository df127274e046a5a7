/*
 * Builds a small found-files tree through the records API, in FAT or NTFS form with matching
 * timestamps, and drives the results page in tests. ResultsPageTest frees the record lists around
 * every test and selects FAT32. RunPage runs the page modally and hands the live page to a script
 * from inside its event loop. The static helpers wait for the page's threads, find tree items and
 * list rows, and click or key them as a user would; FileNamed, FolderNamed and RowNamed take the
 * first match.
 */
#include "support/ResultsTestSupport.h"
#include "gui/common/MessageBoxes.h"
#include "engine/Geometry.h"
#include "engine/SelectionMarks.h"
#include "platform/SharedState.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTableView>
#include <QTest>
#include <QTimer>

uint32_t DosDate(int year, int month, int day)
{
    // The year from 1980 goes in bits 9 and up, the month in bits 5-8 and the day in bits 0-4:
    // 2021-03-05 gives 41<<9 | 3<<5 | 5 = 21093.
    return uint32_t(((year - 1980) << 9) | (month << 5) | day);
}

uint32_t DosTime(int hour, int minute, int second)
{
    // Seconds are stored halved, so an odd second loses one: 14:07:09 gives 14<<11 | 7<<5 | 4 =
    // 28900.
    return uint32_t((hour << 11) | (minute << 5) | (second / 2));
}

RecordTime FileTimeOf(int year, int month, int day, int hour, int minute, int second)
{
    // Days from 1601-01-01 by the proleptic Gregorian calendar.
    auto daysFromCivil = [](int64_t y, unsigned m, unsigned d) {
        y -= m <= 2;
        const int64_t era = (y >= 0 ? y : y - 399) / 400;
        const unsigned yoe = unsigned(y - era * 400);
        const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        return era * 146097 + int64_t(doe) - 719468;
    };
    // The lambda counts from 1970-01-01, which gives 0; adding 134774 moves the origin to
    // 1601-01-01, so 1601-01-01 gives 0 days and 0 ticks.
    const int64_t days = daysFromCivil(year, unsigned(month), unsigned(day)) + 134774;
    // Ticks are 100 ns units, and the 64-bit count is split into its low and high 32-bit halves.
    const uint64_t ticks = (uint64_t(days) * 86400 + uint64_t(hour) * 3600 + uint64_t(minute) * 60 + uint64_t(second)) * 10000000u;
    return RecordTime{uint32_t(ticks), uint32_t(ticks >> 32)};
}

SampleIds BuildSampleLists(bool ntfs)
{
    // The field order is root, docs, photos, old, lost: on NTFS the root is 5 and the folders are
    // 64 to 66, on FAT the root is 0 and the folders are 100, 200 and 300.
    const SampleIds ids = ntfs ? SampleIds{5, 64, 65, 66, kLostFolderId} : SampleIds{0, 100, 200, 300, kLostFolderId};
    RecordTimes t;
    if (ntfs) {
        t.t1 = FileTimeOf(2019, 3, 5, 14, 7, 9);
        t.t2 = FileTimeOf(2018, 12, 31, 23, 59, 58);
        t.t3 = FileTimeOf(2020, 1, 1, 0, 0, 1);
    } else {
        t.t1 = RecordTime{DosDate(2021, 3, 5), DosTime(14, 7, 9)};
        t.t2 = RecordTime{DosDate(2020, 12, 31), DosTime(8, 30, 0)};
        t.t3 = RecordTime{DosDate(2021, 4, 1), 0};
    }
    auto folder = [&](const char *name, char deleted, uint32_t parent, uint32_t id) {
        AddFolderRecord({}, QString::fromLatin1(name), deleted, parent, id, 0, t, 0);
    };
    auto file = [&](const char *name, char deleted, uint64_t size, uint32_t parent, uint32_t id) {
        AddFileRecord(QByteArray(name), {}, deleted, size, parent, id, 0, t);
    };
    folder("Docs", 'n', ids.root, ids.docs);
    folder("Photos", 'n', ids.root, ids.photos);
    folder("Lost", 'n', ids.root, ids.lost);
    folder("Old", 'y', ids.docs, ids.old);
    file("readme.txt", 'n', 1234, ids.root, 1001);
    // This size is above the 4,294,967,295 that 32 bits hold.
    file("gone.txt", 'y', 5000000000ull, ids.root, 1002);
    file("a.doc", 'n', 10, ids.docs, 1003);
    file("b.doc", 'y', 20, ids.docs, 1004);
    file("x.txt", 'y', 30, ids.old, 1005);
    file("p1.jpg", 'n', 40, ids.photos, 1006);
    file("p2.jpg", 'n', 50, ids.photos, 1007);
    file("orphan.dat", 'y', 60, ids.lost, 1008);
    return ids;
}

FileRecord *FileNamed(const QString &name)
{
    for (FileRecord &r : FileRecordList)
        if (r.name.Text() == name)
            return &r;
    return nullptr;
}

FolderRecord *FolderNamed(const QString &name)
{
    for (FolderRecord &r : FolderRecordList)
        if (r.name.Text() == name)
            return &r;
    return nullptr;
}

void UseFileSystem(const QString &name)
{
    SourceSelection.FileSystem = FileSystemKindOf(name);
    WorkingFileSystem = FileSystemKindOf(name);
}

void ResultsPageTest::SetUp()
{
    // The base setup runs first, so the shared state is reset before the record lists are freed
    // and the mode and file system are set.
    StateTest::SetUp();
    FreeFolderRecords();
    FreeFileRecords();
    WizardModes.SelectedRecoveryMode = 1;
    UseFileSystem(QStringLiteral("FAT32"));
}

void ResultsPageTest::TearDown()
{
    FreeFolderRecords();
    FreeFileRecords();
    StateTest::TearDown();
}

int ResultsPageTest::RunPage(const std::function<void(ViewDataInControls &)> &script)
{
    ViewDataInControls page;
    // A zero-delay single shot fires only once DoModal's loop is running, so the script acts on a
    // live modal page. A script that leaves the page open is reported, unless the test has already
    // failed, and the page is then ended with BackYes so that DoModal returns.
    QTimer::singleShot(0, &page, [&] {
        script(page);
        if (page.isVisible()) {
            if (!testing::Test::HasFailure())
                ADD_FAILURE() << "the script left the page open";
            BackYes(page);
        }
    });
    return page.DoModal();
}

bool ResultsPageTest::WaitForIdle(ViewDataInControls &page)
{
    return WaitUntil([&] {
        // Idle means the startup work and the list threads are done and no check-box click worker
        // is set.
        return !page.StartupRunning() && !page.ListThreadsBusy() && !CheckboxClickThread.load();
    });
}

bool ResultsPageTest::WaitForStartup(ViewDataInControls &page)
{
    return WaitUntil([&] { return page.Tree()->RootItem && page.Tree()->ShownItem; }) && WaitForIdle(page);
}

QTreeWidgetItem *ResultsPageTest::TreeItem(ViewDataInControls &page, const QString &path)
{
    QTreeWidgetItem *item = page.Tree()->RootItem;
    // Walks one path part per level. Where several children share a text the last one wins, and a
    // missing part yields null.
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        QTreeWidgetItem *next = nullptr;
        for (int i = 0; item && i < item->childCount(); ++i)
            if (item->child(i)->text(0) == part)
                next = item->child(i);
        item = next;
    }
    return item;
}

int ResultsPageTest::RowNamed(ViewDataInControls &page, const QString &name)
{
    ResultsListModel *m = page.ListModel();
    for (int i = 0; i < m->RowCount(); ++i)
        if (m->index(i, NameColumn).data().toString() == name)
            return i;
    return -1;
}

QString ResultsPageTest::Cell(ViewDataInControls &page, int row, int column)
{
    return page.ListModel()->index(row, column).data().toString();
}

void ResultsPageTest::ClickCheckBox(ViewDataInControls &page, QTreeWidgetItem *item)
{
    CFolderTreeCtrl *tree = page.Tree();
    // Expands every ancestor so the item has a visible rectangle; the assert returns early if the
    // check-box rectangle is still empty.
    for (QTreeWidgetItem *p = item->parent(); p; p = p->parent())
        p->setExpanded(true);
    tree->scrollToItem(item);
    const QRect box = tree->StateIconRect(item);
    ASSERT_FALSE(box.isEmpty());
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, box.center());
}

void ResultsPageTest::ClickLabel(ViewDataInControls &page, QTreeWidgetItem *item)
{
    CFolderTreeCtrl *tree = page.Tree();
    for (QTreeWidgetItem *p = item->parent(); p; p = p->parent())
        p->setExpanded(true);
    tree->scrollToItem(item);
    const QRect r = tree->visualItemRect(item);
    // Clicks 2 pixels inside the row's right edge, at mid height.
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(r.right() - 2, r.center().y()));
}

void ResultsPageTest::ToggleRowCheck(ViewDataInControls &page, int row)
{
    QTableView *view = page.List()->ReportView();
    // The view takes focus first so that the Space key reaches the selected row.
    view->setFocus();
    page.List()->SelectRow(row);
    QTest::keyClick(view, Qt::Key_Space);
}

void ResultsPageTest::BackYes(ViewDataInControls &page)
{
    // The answer is set before Back is clicked, so it is in place when the click asks.
    AnswerQuestion(IDOK);
    page.Control<QAbstractButton>(ResultsControl::BackButton)->click();
}

int OpenQuestionBoxes()
{
    int n = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<ViewQuestionMsg *>(w) && w->isVisible())
            ++n;
    return n;
}

