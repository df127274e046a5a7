/*
 * Builds menu 133 and finds its commands by id. Each QAction carries its command id in data(), so
 * lookups scan the bar's menus instead of keeping pointers. The View items are the only ones made
 * checkable, and they start checked.
 */
#include "gui/controls/PageMenu.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

namespace {
QAction *addCommand(QMenu *menu, int id, const QString &text, bool checked = false)
{
    QAction *a = menu->addAction(text);
    a->setData(id);
    // Only the View items pass true here; every other item stays a plain, uncheckable command.
    if (checked) {
        a->setCheckable(true);
        a->setChecked(true);
    }
    return a;
}
}

QMenuBar *CreateMenu133(QWidget *parent)
{
    auto *bar = new QMenuBar(parent);
    // The numeric object name lets a Control lookup by id 133 find the bar.
    bar->setObjectName(QStringLiteral("133"));
    // The bar stays inside the window instead of moving to a platform menu bar, so the dialog's
    // layout keeps it.
    bar->setNativeMenuBar(false);
    QMenu *data = bar->addMenu(QStringLiteral("&Data"));
    addCommand(data, IdFormattedDataRecovery, QStringLiteral("&Formatted Data Recovery"));
    addCommand(data, IdRecoverSelected, QStringLiteral("&Recover Selected"));
    addCommand(data, IdRecoveryFilter, QStringLiteral("Recovery F&ilter"));
    data->addSeparator();
    addCommand(data, IdSaveLog, QStringLiteral("&Save Log"));
    addCommand(data, IdLoadLog, QStringLiteral("&Load Log"));
    data->addSeparator();
    addCommand(data, IdSearchData, QStringLiteral("&Search Data"));
    addCommand(data, IdRenameData, QStringLiteral("R&ename Data"));
    data->addSeparator();
    addCommand(data, IdExit, QStringLiteral("E&xit"));
    QMenu *view = bar->addMenu(QStringLiteral("&View"));
    addCommand(view, IdLargeIcons, QStringLiteral("Large I&cons"), true);
    addCommand(view, IdDetails, QStringLiteral("&Details"), true);
    addCommand(view, IdSmallIcons, QStringLiteral("&Small Icons"), true);
    QMenu *help = bar->addMenu(QStringLiteral("&Help"));
    addCommand(help, IdViewHelp, QStringLiteral("&View Help"));
    addCommand(help, IdAbout, QStringLiteral("&About"));
    return bar;
}

QAction *MenuCommand(const QMenuBar *bar, int id)
{
    if (!bar)
        return nullptr;
    // findChildren searches every QMenu under the bar, submenus included, and the first action
    // with the id wins.
    for (QMenu *menu : bar->findChildren<QMenu *>()) {
        for (QAction *a : menu->actions()) {
            // Separators are skipped because their data is empty and toInt() would give 0.
            if (!a->isSeparator() && a->data().toInt() == id)
                return a;
        }
    }
    return nullptr;
}

void EnableMenuCommand(const QMenuBar *bar, int id, bool enabled)
{
    if (QAction *a = MenuCommand(bar, id))
        a->setEnabled(enabled);
}

QList<int> Menu133Commands()
{
    return {IdFormattedDataRecovery, IdRecoverSelected, IdRecoveryFilter, IdSaveLog, IdLoadLog,
            IdSearchData, IdRenameData, IdExit, IdLargeIcons, IdDetails, IdSmallIcons,
            IdViewHelp, IdAbout};
}
