// Pictures of windows for a look by eye: with NV_SHOT_DIR set, a window is saved there as
// <name>.png (nothing is checked by it).
#pragma once
#include <QFile>
#include <QWidget>

inline void SaveWindowShot(QWidget *window, const QString &name)
{
    const QByteArray folder = qgetenv("NV_SHOT_DIR");
    if (!window || folder.isEmpty())
        return;
    window->window()->grab().save(QFile::decodeName(folder) + QLatin1Char('/') + name + QStringLiteral(".png"));
}
