/*
 * Opens Qt file dialogs and widens the Size column of Qt's own dialog, so that it fits the widest
 * size text the file model can produce. FitFileDialogs finds the dialog's tree view by its object
 * name, measures the largest formatted size of each unit with the view's style and font, and
 * widens the column when it is narrower. Both choosers apply this before running the dialog.
 */
#include "gui/common/FileDialogs.h"

#include <QFileDialog>
#include <QHeaderView>
#include <QLocale>
#include <QStyleOptionViewItem>
#include <QTreeView>

namespace {

// Size is the second column of the tree view.
constexpr int kSizeColumn = 1;

// The widest text Qt's file model gives a size: the most of each unit.
int WidestSizeWidth(const QTreeView &view)
{
    const QLocale locale = QLocale::system();
    QStyleOptionViewItem option;
    option.initFrom(&view);
    option.font = view.font();
    option.fontMetrics = view.fontMetrics();
    option.features = QStyleOptionViewItem::HasDisplay;
    option.displayAlignment = Qt::AlignRight | Qt::AlignVCenter;
    int widest = 0;
    // Each pass formats one unit's largest value in the system locale, measures it as an item text
    // and keeps the widest.
    qint64 most = 1023;
    for (int unit = 0; unit < 7; ++unit) {
        option.text = locale.formattedDataSize(most);
        widest = qMax(widest, view.style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), &view).width());
        most = unit == 0 ? 1023 * 1024 + 1018 : (most << 10) | 1023;
        if (most < 0)
            break;
    }
    return widest;
}

} // namespace

void FitFileDialogColumns(QFileDialog &dialog)
{
    // Only Qt's own dialog has a tree view of this name; a native dialog yields null and is left
    // as it is.
    auto *view = dialog.findChild<QTreeView *>(QStringLiteral("treeView"));
    if (!view)
        return;
    QHeaderView *header = view->header();
    // One average character is added as a margin.
    const int width = WidestSizeWidth(*view) + view->fontMetrics().averageCharWidth();
    // The column only grows; a column that is already wider is kept.
    if (header->sectionSize(kSizeColumn) < width)
        header->resizeSection(kSizeColumn, width);
}

QString ChooseOpenFile(QWidget *parent, const QString &caption, const QString &filter)
{
    QFileDialog dialog(parent, caption, QString(), filter);
    dialog.setFileMode(QFileDialog::ExistingFile);
    FitFileDialogColumns(dialog);
    // Cancel, or an accept with nothing selected, gives an empty string.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

QString ChooseFolder(QWidget *parent, const QString &caption)
{
    QFileDialog dialog(parent, caption);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    FitFileDialogColumns(dialog);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}
