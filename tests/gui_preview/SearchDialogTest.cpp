// The search dialog over the scanned volume: criteria, the result list, checks in step with
// the results tree, Open and Save.
#include "PreviewVolume.h"
#include "app/MessageBoxes.h"
#include "pages/SearchDialog.h"
#include "saving/dialogs/DataCopyPath.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QLineEdit>
#include <QRadioButton>

using namespace SearchControl;

namespace {
using SearchDialogTest = PreviewTest;

QStringList rowNames(AdvanceSearchFile &d)
{
    QStringList names;
    for (int i = 0; i < d.ResultList()->topLevelItemCount(); ++i)
        names << d.ResultList()->topLevelItem(i)->text(SearchName);
    names.sort();
    return names;
}

QTreeWidgetItem *rowNamed(AdvanceSearchFile &d, const QString &name)
{
    for (int i = 0; i < d.ResultList()->topLevelItemCount(); ++i)
        if (d.ResultList()->topLevelItem(i)->text(SearchName) == name)
            return d.ResultList()->topLevelItem(i);
    return nullptr;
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
            ASSERT_NE(rowNamed(*d, "holiday-picture.png"), nullptr);
            EXPECT_EQ(rowNamed(*d, "holiday-picture.png")->text(SearchPath), "\\");
            EXPECT_EQ(rowNamed(*d, "summer-beach.png")->text(SearchPath), "Albums");
            EXPECT_EQ(rowNamed(*d, "winter-beach.png")->text(SearchType), "Deleted File");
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
            QTreeWidgetItem *summer = rowNamed(*d, "summer-beach.png");
            ASSERT_NE(summer, nullptr);
            summer->setCheckState(0, Qt::Checked);
            EXPECT_EQ(FileNamed("summer-beach.png")->selected.load(), 'y');
            EXPECT_NE(page.Tree()->GetItemCheck(albums), 0);
            EXPECT_NE(page.Tree()->GetItemCheck(page.Tree()->RootItem), 0);
            summer->setCheckState(0, Qt::Unchecked);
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
            ASSERT_NE(rowNamed(*d, "Albums"), nullptr);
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
