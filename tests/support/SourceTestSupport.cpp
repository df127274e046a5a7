/*
 * Drives the folder tree and message boxes in source-page tests. MessageCatcher polls every 10 ms,
 * and only while the event loop runs, for visible information boxes; it keeps each box's text and
 * closes the box with IDOK. The tree click helpers find a point on the item by hit testing and
 * click there, so the tree's own handling decides what the click does.
 */
#include "support/SourceTestSupport.h"
#include "gui/common/MessageBoxes.h"
#include "gui/pages/FolderTreeCtrl.h"
#include "support/TestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <gtest/gtest.h>

MessageCatcher::MessageCatcher()
{
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<ViewMsgBox *>(w);
            if (!box || !box->isVisible())
                continue;
            texts << box->MessageText;
            box->EndDialog(IDOK);
        }
    });
    timer_.start();
}

QStringList MessageCatcher::Take()
{
    QStringList out;
    out.swap(texts);
    return out;
}

namespace {
// Scans the item's row from the left edge at its vertical center and takes the first x where the
// tree reports this item with the wanted hit flag.
QPoint pointWith(CFolderTreeCtrl *tree, QTreeWidgetItem *item, unsigned wanted)
{
    tree->scrollToItem(item);
    const QRect r = tree->visualItemRect(item);
    for (int x = 0; x < tree->viewport()->width(); ++x) {
        const QPoint p(x, r.center().y());
        unsigned flags = 0;
        if (tree->HitTest(p, &flags) == item && (flags & wanted))
            return p;
    }
    ADD_FAILURE() << "no point on " << qPrintable(item->text(0)) << " with flags " << wanted;
    return QPoint(-1, -1);
}

void click(CFolderTreeCtrl *tree, const QPoint &p)
{
    // A negative x marks a failed search, which is already reported, so no click is sent.
    if (p.x() >= 0)
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, p);
}
}

void ClickItemLabel(CFolderTreeCtrl *tree, QTreeWidgetItem *item)
{
    ASSERT_NE(item, nullptr);
    click(tree, pointWith(tree, item, TreeHitOnItemLabel));
}

void ClickStateIcon(CFolderTreeCtrl *tree, QTreeWidgetItem *item)
{
    ASSERT_NE(item, nullptr);
    click(tree, pointWith(tree, item, TreeHitOnItemStateIcon));
}

void ClickExpandButton(CFolderTreeCtrl *tree, QTreeWidgetItem *item)
{
    ASSERT_NE(item, nullptr);
    click(tree, pointWith(tree, item, TreeHitOnItemButton));
}

void ClickButton(QWidget *button)
{
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isVisible());
    ASSERT_FALSE(button->size().isEmpty());
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
}

QTreeWidgetItem *ChildWithText(QTreeWidgetItem *parent, const QString &text)
{
    // Returns the first match, and null for a null parent.
    for (int i = 0; parent && i < parent->childCount(); ++i)
        if (parent->child(i)->text(0) == text)
            return parent->child(i);
    return nullptr;
}

bool WaitForCheckboxThread()
{
    return WaitUntil([] { return CheckboxClickThread.load() == nullptr; });
}
