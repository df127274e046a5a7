// Where a wizard page goes on the desktop.
#pragma once
#include <QMargins>
#include <QRect>
#include <QSize>

// Wider than 2560 and higher than 1600 pixels: the pages take their large sizes there.
bool IsLargeDesktop(QSize desktop);
// 100 pixels right of and 50 below the desktop's corner; 2360 x 1500 on a large desktop,
// 1080 x 668 on one wider than 1024, otherwise the desktop less 100 each way (no smaller than
// minimum when minimum is valid).
QRect WizardPageRect(const QRect &desktop, QSize minimum = QSize());
// The primary screen's geometry; 1280 x 800 at the origin when there is no screen.
QRect PrimaryDesktopRect();
// The primary screen's geometry less its panels; PrimaryDesktopRect when there is no screen.
QRect AvailableDesktopRect();
// A window's place inside available: r's corner is where its frame goes (as QWidget::move
// places a window), r's size its client's, frame the frame's margins. The window is moved in,
// and its client cut down where the whole would be larger than available.
QRect FitIntoAvailable(const QRect &r, const QRect &available, const QMargins &frame = QMargins());
