#include "gui/pages/ColoredListCtrl.h"

#include <QApplication>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <gtest/gtest.h>

// Home and End in the report go to the first and the last row, whatever column is current, and
// leave the columns where they were scrolled to (the names stay in sight).
TEST(ResultsListKeys, HomeAndEndGoToTheFirstAndLastRow)
{
    QStandardItemModel model(200, 8);
    for (int r = 0; r < 200; ++r)
        for (int c = 0; c < 8; ++c)
            model.setItem(r, c, new QStandardItem(QStringLiteral("row %1 column %2").arg(r).arg(c)));
    CColoredListCtrl list;
    list.SetModel(&model);
    list.resize(300, 200);
    for (int c = 0; c < 8; ++c)
        list.SetColumnWidth(c, 200);
    list.show();
    QTableView *report = list.ReportView();
    report->setFocus();
    list.SelectRow(40);
    report->setCurrentIndex(model.index(40, 3));
    report->horizontalScrollBar()->setValue(0);
    QTest::keyClick(report, Qt::Key_End);
    EXPECT_EQ(report->currentIndex().row(), 199);
    EXPECT_EQ(list.FirstSelectedRow(), 199);
    EXPECT_EQ(report->horizontalScrollBar()->value(), 0);
    QTest::keyClick(report, Qt::Key_Home);
    EXPECT_EQ(report->currentIndex().row(), 0);
    EXPECT_EQ(report->horizontalScrollBar()->value(), 0);
    EXPECT_EQ(list.FirstSelectedRow(), 0);
    EXPECT_EQ(list.SelectedRowCount(), 1);
}

// The date columns are as wide as any date of the list's form in the list's font: no date is
// cut, whatever width the page gave them.
TEST(ResultsListKeys, DateColumnsHoldAWholeDate)
{
    for (bool ntfs : {false, true}) {
        ResultsListModel model;
        model.SetNtfs(ntfs);
        CColoredListCtrl list;
        list.SetModel(&model);
        QFont font(QStringLiteral("Arial"));
        font.setPointSize(11);
        font.setBold(true);
        list.SetListFont(font);
        for (int c = 0; c < model.columnCount(); ++c)
            list.SetColumnWidth(c, 60);
        list.FitDateColumns();
        QTableView *report = list.ReportView();
        const QFontMetrics fm(report->font());
        const QString sample = ntfs ? QStringLiteral("28-May-2024 23:58:58") : QStringLiteral("28-Sep-2024 23:58");
        for (int c : {int(ModifiedColumn), int(CreatedColumn), int(AccessedColumn)})
            EXPECT_GE(report->columnWidth(c), fm.horizontalAdvance(sample) + 16) << c << " " << ntfs;
        EXPECT_EQ(report->columnWidth(NameColumn), 60);
    }
}
