// Helpers of the source page and tree tests: clicks on tree items, answered message boxes.
#pragma once
#include <QObject>
#include <QStringList>
#include <QTimer>

class CFolderTreeCtrl;
class QTreeWidgetItem;
class QWidget;

// Closes every information box that shows while it lives and keeps their texts.
class MessageCatcher : public QObject {
public:
    MessageCatcher();
    QStringList texts;
    // Takes the texts caught so far.
    QStringList Take();

private:
    QTimer timer_;
};

// Left clicks on an item's label, its check box or its expand button.
void ClickItemLabel(CFolderTreeCtrl *tree, QTreeWidgetItem *item);
void ClickStateIcon(CFolderTreeCtrl *tree, QTreeWidgetItem *item);
void ClickExpandButton(CFolderTreeCtrl *tree, QTreeWidgetItem *item);
// A left click on a button (it takes the focus as a mouse press gives it).
void ClickButton(QWidget *button);
// The child of parent with this text, or null.
QTreeWidgetItem *ChildWithText(QTreeWidgetItem *parent, const QString &text);
// The check-box worker has ended.
bool WaitForCheckboxThread();
