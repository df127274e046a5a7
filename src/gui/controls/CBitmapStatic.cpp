/*
 * Shows one picture from the bitmap folder in a QLabel anchored top-left; SetBitmapFile loads it
 * through LoadBitmapFile and sizes the label to the picture.
 */
#include "gui/controls/CBitmapStatic.h"
#include "gui/controls/CDialog.h"

CBitmapStatic::CBitmapStatic(QWidget *parent) : QLabel(parent)
{
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

bool CBitmapStatic::SetBitmapFile(const QString &fileName)
{
    const QPixmap pm = LoadBitmapFile(fileName);
    if (pm.isNull()) {
        clear();
        return false;
    }
    setPixmap(pm);
    resize(pm.size());
    return true;
}
