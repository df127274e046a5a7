#include "gui/controls/PageRect.h"

#include <QGuiApplication>
#include <QScreen>

bool IsLargeDesktop(QSize desktop)
{
    return desktop.width() > 2560 && desktop.height() > 1600;
}

QRect WizardPageRect(const QRect &desktop, QSize minimum)
{
    QSize size;
    if (IsLargeDesktop(desktop.size()))
        size = QSize(2360, 1500);
    else if (desktop.width() > 1024)
        size = QSize(1080, 668);
    else {
        size = QSize(desktop.width() - 100, desktop.height() - 100);
        if (minimum.isValid())
            size = size.expandedTo(minimum);
    }
    return QRect(desktop.topLeft() + QPoint(100, 50), size);
}

QRect PrimaryDesktopRect()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry() : QRect(0, 0, 1280, 800);
}
