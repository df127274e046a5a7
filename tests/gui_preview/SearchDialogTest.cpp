// The search dialog over the scanned volume: criteria, the result list, checks in step with
// the results tree, Open and Save.
#include "PreviewVolume.h"
#include "app/Application.h"
#include "app/MessageBoxes.h"
#include "pages/SearchDialog.h"
#include "saving/dialogs/DataCopyPath.h"
#include "saving/SavingWalk.h"
#include "saving/dialogs/DataCopyProgress.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QLineEdit>
#include <QRadioButton>

using namespace SearchControl;

namespace {
using SearchDialogTest = PreviewTest;

QString cell(AdvanceSearchFile &d, int row, int column)
{
    return d.ResultModel()->index(row, column).data().toString();
}

QStringList rowNames(AdvanceSearchFile &d)
{
    QStringList names;
    for (int i = 0; i < d.ResultModel()->rowCount(); ++i)
        names << cell(d, i, SearchName);
    names.sort();
    return names;
}

// The row of a name, or -1.
int rowNamed(AdvanceSearchFile &d, const QString &name)
{
    for (int i = 0; i < d.ResultModel()->rowCount(); ++i)
        if (cell(d, i, SearchName) == name)
            return i;
    return -1;
}

// Sets a row's check box as a click on it does.
void checkRow(AdvanceSearchFile &d, int row, bool checked)
{
    d.ResultModel()->setData(d.ResultModel()->index(row, SearchName), checked ? Qt::Checked : Qt::Unchecked,
                             Qt::CheckStateRole);
}

bool rowChecked(AdvanceSearchFile &d, int row)
{
    return d.ResultModel()->index(row, SearchName).data(Qt::CheckStateRole).toInt() == Qt::Checked;
}

// Types a pattern, runs the search and waits for its end.
void search(AdvanceSearchFile &d, const QString &pattern)
{
    d.Control<QLineEdit>(Pattern)->setText(pattern);
    d.Control<QAbstractButton>(StartStop)->click();
    ASSERT_TRUE(WaitUntil([&] { return !d.SearchRunning() && d.Control<QAbstractButton>(StartStop)->text() == "&Start Search"; }));
    QCoreApplication::processEvents();
}

}

TEST_F(SearchDialogTest, CriteriaFindTheRecordsAsTheTableSays)
{
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        AnswerModal<AdvanceSearchFile>([&](AdvanceSearchFile *d) {
            EXPECT_EQ(d->windowTitle(), "Search Data ");
            EXPECT_TRUE(d->Control<QCheckBox>(TypeCheck)->isChecked());
            EXPECT_TRUE(d->Control<QRadioButton>(IncludeDeleted)->isChecked());
            EXPECT_FALSE(d->Control<QComboBox>(SizeUnit)->isEnabled());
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
                const int ids[3] = {IncludeDeleted, ExcludeDeleted, OnlyDeleted};
                d->Control<QRadioButton>(ids[c.deletion])->setChecked(true);
                if (d->Control<QCheckBox>(SizeCheck)->isChecked() != c.size) {
                    d->Control<QCheckBox>(SizeCheck)->click();
                    d->Control<QLineEdit>(SizeFrom)->setText("1");
                    d->Control<QLineEdit>(SizeTo)->setText("2000");
                }
                search(*d, QString::fromLatin1(c.pattern));
                EXPECT_EQ(rowNames(*d), c.expected);
                EXPECT_EQ(d->MatchCount, c.expected.size());
            }
            // Root files carry the root's path; a folder's files carry the folder's.
            if (d->Control<QCheckBox>(SizeCheck)->isChecked())
                d->Control<QCheckBox>(SizeCheck)->click();
            d->Control<QRadioButton>(IncludeDeleted)->setChecked(true);
            search(*d, "*.PNG");
            ASSERT_GE(rowNamed(*d, "holiday-picture.png"), 0);
            EXPECT_EQ(cell(*d, rowNamed(*d, "holiday-picture.png"), SearchPath), "\\");
            EXPECT_EQ(cell(*d, rowNamed(*d, "summer-beach.png"), SearchPath), "Albums");
            EXPECT_EQ(cell(*d, rowNamed(*d, "winter-beach.png"), SearchType), "Deleted File");
            d->EndDialog(IDCANCEL);
        });
        page.Control<QAbstractButton>(SearchButton)->click();
        BackYes(page);
    });
}

TEST_F(SearchDialogTest, ChecksFollowTheTreeOpenExtractsAndSaveOpensTheDestination)
{
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        QTreeWidgetItem *albums = TreeItem(page, "Albums");
        ASSERT_NE(albums, nullptr);
        AnswerModal<AdvanceSearchFile>([&](AdvanceSearchFile *d) {
            search(*d, "*beach*");
            const int summer = rowNamed(*d, "summer-beach.png");
            ASSERT_GE(summer, 0);
            checkRow(*d, summer, true);
            EXPECT_TRUE(rowChecked(*d, summer));
            EXPECT_EQ(FileNamed("summer-beach.png")->selected.load(), 'y');
            EXPECT_NE(page.Tree()->GetItemCheck(albums), 0);
            EXPECT_NE(page.Tree()->GetItemCheck(page.Tree()->RootItem), 0);
            checkRow(*d, summer, false);
            EXPECT_FALSE(rowChecked(*d, summer));
            EXPECT_EQ(FileNamed("summer-beach.png")->selected.load(), 'n');
            EXPECT_EQ(page.Tree()->GetItemCheck(albums), 0);
            EXPECT_EQ(page.Tree()->GetItemCheck(page.Tree()->RootItem), 0);

            // Open hands the extracted file to its program.
            d->OpenRow(summer);
            ASSERT_EQ(opened_.size(), 1);
            EXPECT_EQ(ReadFileBytes(opened_[0]), contents_.value("summer-beach.png"));
            EXPECT_TRUE(opened_[0].startsWith(RunTempFolder() + "/"));

            // Select all, then Save through the destination dialog.
            d->Control<QCheckBox>(SelectAll)->click();
            ASSERT_TRUE(WaitUntil([&] { return !d->SelectAllRunning(); }));
            QCoreApplication::processEvents();
            EXPECT_EQ(FileNamed("winter-beach.png")->selected.load(), 'y');
            // Save opens the destination dialog.
            bool destination = false;
            AnswerModal<DataCopyPath>([&](DataCopyPath *path) {
                destination = true;
                path->EndDialog(IDCANCEL);
            });
            d->Control<QAbstractButton>(SearchControl::SaveButton)->click();
            EXPECT_TRUE(destination);
            d->EndDialog(IDCANCEL);
        });
        page.Control<QAbstractButton>(SearchButton)->click();
        BackYes(page);
    });
}

TEST_F(SearchDialogTest, OpeningAFolderRowShowsItInTheResultsPage)
{
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        AnswerModal<AdvanceSearchFile>([&](AdvanceSearchFile *d) {
            search(*d, "Albums");
            ASSERT_GE(rowNamed(*d, "Albums"), 0);
            d->OpenRow(rowNamed(*d, "Albums"));
            EXPECT_FALSE(d->isVisible());
        });
        page.Control<QAbstractButton>(SearchButton)->click();
        ASSERT_TRUE(WaitForIdle(page));
        EXPECT_EQ(page.Tree()->ShownItem, TreeItem(page, "Albums"));
        EXPECT_GE(RowNamed(page, "summer-beach.png"), 0);
        BackYes(page);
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
    SetSavedFileObserverForTesting([&](const FileRecord &, const ExtractResult &) {
        if (SavingProgressInstance.load())
            ++savedUnderProgress;
    });
    QObject holder;
    auto *poll = new QTimer(&holder);
    QObject::connect(poll, &QTimer::timeout, &holder, [&] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w || !w->isVisible())
            return;
        if (auto *box = qobject_cast<ViewMsgBox *>(w)) {
            messages << box->MessageText;
            box->EndDialog(IDOK);
        } else if (auto *path = qobject_cast<DataCopyPath *>(w); path && !sawDestination) {
            sawDestination = true;
            path->Control<QLineEdit>(1080)->setText(dest);
            QTimer::singleShot(0, path, [path] { path->Control<QAbstractButton>(IDOK)->click(); });
        }
    });
    const QStringList names = {"holiday-picture.png", "summer-beach.png", "winter-beach.png"};
    qsizetype messagesBeforeSave = 0;
    poll->start(20);
    RunPage([&](ViewDataInControls &page) {
        ASSERT_TRUE(WaitForStartup(page));
        AnswerModal<AdvanceSearchFile>([&](AdvanceSearchFile *d) {
            search(*d, "*.png");
            for (const QString &name : names) {
                ASSERT_GE(rowNamed(*d, name), 0) << qPrintable(name);
                checkRow(*d, rowNamed(*d, name), true);
            }
            messagesBeforeSave = messages.size();
            d->Control<QAbstractButton>(SearchControl::SaveButton)->click();
            d->EndDialog(IDCANCEL);
        });
        page.Control<QAbstractButton>(SearchButton)->click();
        BackYes(page);
    });
    poll->stop();
    SetSavedFileObserverForTesting(nullptr);
    EXPECT_TRUE(sawDestination);
    EXPECT_EQ(savedUnderProgress.load(), names.size());
    // The saving's end message, and nothing else.
    EXPECT_EQ(messages.size(), messagesBeforeSave + 1) << qPrintable(messages.join('|'));
    QHash<QString, QByteArray> saved;
    for (QDirIterator it(dest, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
        const QString file = it.next();
        saved.insert(file.mid(dest.size() + 1), ReadFileBytes(file));
    }
    const QHash<QString, QByteArray> expected = {
        {"holiday-picture.png", contents_.value("holiday-picture.png")},
        {"Albums/summer-beach.png", contents_.value("summer-beach.png")},
        {"Albums/winter-beach.png", contents_.value("winter-beach.png")},
    };
    EXPECT_EQ(saved.keys().size(), expected.size()) << qPrintable(QStringList(saved.keys()).join(' '));
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        SCOPED_TRACE(qPrintable(it.key()));
        ASSERT_TRUE(saved.contains(it.key()));
        EXPECT_FALSE(it.value().isEmpty());
        EXPECT_TRUE(saved.value(it.key()) == it.value());
    }
}
