#include "platform/Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <mutex>
#include <stdlib.h>

QString DataFolder()
{
    const QByteArray env = qgetenv("NORVANE_DATA_DIR");
    if (!env.isEmpty())
        return QDir::cleanPath(QString::fromLocal8Bit(env));
    QString base = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    return QDir::cleanPath(base + QStringLiteral("/../share"));
}

QString RunTempFolder()
{
    static std::once_flag once;
    static QString folder;
    std::call_once(once, [] {
        QByteArray tmpl = QFile::encodeName(QDir::tempPath() + QStringLiteral("/norvane-XXXXXX"));
        if (char *made = mkdtemp(tmpl.data()))
            folder = QFile::decodeName(made);
        else
            folder = QDir::tempPath();
    });
    return folder;
}

QString JoinPath(const QString &folder, const QString &name)
{
    if (folder.isEmpty())
        return name;
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}
