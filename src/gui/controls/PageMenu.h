// The pages' menu (menu 133, Menu133 in the names), shared by the wizard pages: command ids live in each QAction's data.
#pragma once
#include <QList>

class QAction;
class QMenuBar;
class QWidget;

enum Menu133Command {
    IdFormattedDataRecovery = 32774,
    IdRecoverSelected = 32790,
    IdRecoveryFilter = 32782,
    IdSaveLog = 32776,
    IdLoadLog = 32777,
    IdSearchData = 32791,
    IdRenameData = 32793,
    IdExit = 32775,
    IdLargeIcons = 32783,
    IdDetails = 59411,
    IdSmallIcons = 59408,
    IdViewHelp = 32784,
    IdAbout = 32785,
};

// Builds the menu: "&Data", "&View" (three checked items) and "&Help". Connect to
// QMenuBar::triggered and switch on the action's data().toInt().
QMenuBar *CreateMenu133(QWidget *parent);
// The action of a command id, or null.
QAction *MenuCommand(const QMenuBar *bar, int id);
// Greys or enables an item by its command id.
void EnableMenuCommand(const QMenuBar *bar, int id, bool enabled);
// Every command id of the menu, in menu order.
QList<int> Menu133Commands();
