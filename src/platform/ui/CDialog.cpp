/*
 * Base dialog class plus helpers for the program's windows. DoModal and EndDialog map onto
 * QDialog's exec and done. ApplyCommonLook sets the shared title, white palette and icon, and
 * works out scale factors from the logical DPI. DialogUnits converts template units to pixels.
 * ProgramIcon draws the window icon once, and LoadBitmapFile reads images from the identity's
 * bitmap folder.
 */
#include "platform/ui/CDialog.h"
#include "platform/Paths.h"
#include "platform/SharedState.h"

#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QScreen>

CDialog::CDialog(QWidget *parent) : QDialog(parent)
{
    // Removes the context-help button from the title bar.
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

int CDialog::DoModal()
{
    return exec();
}

void CDialog::EndDialog(int result)
{
    done(result);
}

QRect CDialog::DialogUnits(int x, int y, int w, int h)
{
    // Base units of the templates' 8-point font: 6 x 13 pixels at 96 pixels per inch.
    auto px = [](int du) { return (du * 6 + 2) / 4; };
    auto py = [](int du) { return (du * 13 + 4) / 8; };
    return QRect(px(x), py(y), px(w), py(h));
}

void CDialog::ApplyCommonLook(bool keepCaption, bool resetFactorsOnLargeDesktop)
{
    if (!keepCaption)
        setWindowTitle(ProgramIdentity.WindowTitle);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);
    setWindowIcon(ProgramIcon());
    // A logical DPI of zero or less is treated as 96.
    const double dpiX = logicalDpiX() > 0 ? logicalDpiX() : 96;
    const double dpiY = logicalDpiY() > 0 ? logicalDpiY() : 96;
    // The factor is 96 divided by the DPI, so 144 DPI gives about 0.667. On a large desktop, when
    // asked, both factors go back to 1.
    hFactor_ = float(96.0 / dpiX);
    vFactor_ = float(96.0 / dpiY);
    if (resetFactorsOnLargeDesktop && IsLargeDesktop())
        hFactor_ = vFactor_ = 1.0f;
}

bool IsLargeDesktop()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    const QRect r = screen->geometry();
    // Both sides must be strictly larger, so a 2560 x 1600 screen itself does not count as large.
    return r.width() > 2560 && r.height() > 1600;
}

QIcon ProgramIcon()
{
    // Drawn once on the first call and reused afterwards.
    static QIcon icon = [] {
        QPixmap pm(32, 32);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(158, 78, 39));
        p.setPen(Qt::NoPen);
        p.drawEllipse(2, 2, 28, 28);
        p.setBrush(Qt::white);
        p.drawRect(10, 9, 12, 14);
        p.setBrush(QColor(158, 78, 39));
        p.drawRect(12, 12, 8, 2);
        p.drawRect(12, 16, 8, 2);
        return QIcon(pm);
    }();
    return icon;
}

QPixmap LoadBitmapFile(const QString &fileName)
{
    QPixmap pm;
    // If the file is missing or unreadable, the pixmap stays null.
    pm.load(JoinPath(ProgramIdentity.BitmapFolder, fileName));
    return pm;
}
