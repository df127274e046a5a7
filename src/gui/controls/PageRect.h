// Where a wizard page goes on the desktop.
#pragma once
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
