/*
 * Places wizard pages and windows on the screen. A page's size is picked from the desktop's size.
 * Desktop rectangles come from the primary screen, with a fixed fallback when there is none.
 * FitIntoAvailable works on the framed outer rectangle and turns it back into a client rectangle
 * on return.
 */
#include "gui/controls/PageRect.h"

#include <QGuiApplication>
#include <QScreen>

bool IsLargeDesktop(QSize desktop)
{
    // Both sides must pass. A 3840 x 1600 desktop is not large, because 1600 is not above 1600.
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
        // Only this branch uses minimum. For example, an 800 x 600 desktop gives 700 x 500, and a
        // minimum of 720 x 480 makes it 720 x 500.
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

QRect AvailableDesktopRect()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : PrimaryDesktopRect();
}

QRect FitIntoAvailable(const QRect &r, const QRect &available, const QMargins &frame)
{
    // r's corner is where the frame goes (as move() places a window), its size the client's.
    const QSize extra(frame.left() + frame.right(), frame.top() + frame.bottom());
    const QSize room = available.size() - extra;
    // The frame alone fills available, so r is returned unchanged.
    if (room.isEmpty())
        return r;
    // The client is capped at room and the frame added back, so outer never exceeds available.
    // Example: available 1000 x 700, frame 8 on the left and right, 30 on top and 8 below. Then
    // extra is 16 x 38 and room is 984 x 662, and a 1200 x 500 client gives a 1000 x 538 outer.
    QRect outer(r.topLeft(), r.size().boundedTo(room) + extra);
    // Because outer fits, these moves leave it wholly inside. In the example, placed at x 50 its
    // right edge is 1049, and moveRight(999) brings its left edge to 0.
    if (outer.right() > available.right())
        outer.moveRight(available.right());
    if (outer.bottom() > available.bottom())
        outer.moveBottom(available.bottom());
    if (outer.left() < available.left())
        outer.moveLeft(available.left());
    if (outer.top() < available.top())
        outer.moveTop(available.top());
    return QRect(outer.topLeft(), outer.size() - extra);
}
