// The file dialogs the window opens. In Qt's own dialog the Size column takes the width of the
// widest size it can show, so that no size is cut.
#pragma once
#include <QString>

class QFileDialog;
class QWidget;

// Widens the Size column of Qt's own dialog (no change to a native one).
void FitFileDialogColumns(QFileDialog &dialog);
// An existing file chosen, or empty.
QString ChooseOpenFile(QWidget *parent, const QString &caption, const QString &filter = QString());
// An existing folder chosen (folders only shown), or empty.
QString ChooseFolder(QWidget *parent, const QString &caption);
