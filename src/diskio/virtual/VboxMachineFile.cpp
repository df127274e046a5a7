/*
 * Finds the disk that a VirtualBox machine file points at. ReadVboxDiskLocation reads at most 4
 * MiB of the file and passes it to ParseVboxDiskLocation, which takes the first location
 * attribute. The result is kept as it stands when it is absolute, and is otherwise joined to the
 * machine file's folder.
 */
#include "diskio/virtual/VboxMachineFile.h"

#include "diskio/virtual/VirtualFile.h"

#include <QDir>
#include <algorithm>

namespace {

// Machine files are small XML texts; a location further in than this is not looked for.
constexpr uint64_t kMaxMachineFileBytes = uint64_t(4) << 20;

}  // namespace

QString ParseVboxDiskLocation(const QByteArray &text)
{
    static const QByteArray key("location=");
    const qsizetype at = text.indexOf(key);
    if (at < 0)
        return QString();
    // The character after the key is the opening quote.
    const qsizetype start = at + key.size() + 1;
    const qsizetype end = text.indexOf('"', start);
    // A key at the very end of the text leaves start beyond it, and that yields an empty result.
    if (start > text.size() || end < 0)
        return QString();
    QString value = QString::fromUtf8(text.mid(start, end - start));
    value.replace(QLatin1String("&quot;"), QLatin1String("\""));
    value.replace(QLatin1String("&apos;"), QLatin1String("'"));
    value.replace(QLatin1String("&lt;"), QLatin1String("<"));
    value.replace(QLatin1String("&gt;"), QLatin1String(">"));
    // "&amp;" is undone last so that "&amp;lt;" becomes "&lt;" and not "<".
    value.replace(QLatin1String("&amp;"), QLatin1String("&"));
    return value;
}

QString ReadVboxDiskLocation(const QString &machineFilePath)
{
    VirtualFile file;
    if (!file.Open(machineFilePath) || file.Size() == 0)
        return QString();
    QByteArray text(qsizetype(std::min(file.Size(), kMaxMachineFileBytes)), '\0');
    const int64_t got = file.ReadAt(0, text.data(), size_t(text.size()));
    if (got <= 0)
        return QString();
    text.truncate(qsizetype(got));
    QString location = ParseVboxDiskLocation(text);
    // Backslashes become slashes before the absolute-path test and before the path is joined to
    // the folder.
    location.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (location.isEmpty())
        return QString();
    if (QDir::isAbsolutePath(location))
        return location;
    const QString folder = FolderOfPath(machineFilePath);
    // A relative location with no folder to join it to yields no path.
    return folder.isEmpty() ? QString() : folder + location;
}

bool IsVboxMachineFile(const QString &path)
{
    return path.endsWith(QLatin1String(".vbox"), Qt::CaseInsensitive);
}
