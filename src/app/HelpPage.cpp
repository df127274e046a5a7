/*
 * Appends the install folder, read from the settings store, to PATH, then opens the help page in
 * the desktop's handler. The help address comes from a setting when that setting is an absolute
 * http or https URL with a host, and from the built-in default otherwise. The opener is a
 * replaceable function object, and an empty one means no page is opened.
 */
#include "app/HelpPage.h"
#include "platform/Settings.h"
#include "platform/SharedState.h"

#include <QDesktopServices>
#include <QFile>

// Returns PATH followed by ':' and the folder, for example "/usr/bin" and "/opt/app" give
// "/usr/bin:/opt/app". It returns nothing when PATH is empty, when the folder is not absolute, or
// when either string plus its terminating zero would not fit in PathBufferChars.
std::optional<QByteArray> PathWithInstallFolder(const QByteArray &path, const QByteArray &folder)
{
    if (path.isEmpty() || path.size() + 1 > PathBufferChars)
        return std::nullopt;
    // An empty or relative entry would make the current folder part of PATH, and ':' inside
    // the folder would split it into entries of its own.
    if (!folder.startsWith('/') || folder.contains(':') || folder.contains('\0'))
        return std::nullopt;
    QByteArray result = path;
    // A PATH that already ends in ':' gets no second separator, because an empty entry between two
    // colons would stand for the current folder.
    if (!result.endsWith(':'))
        result += ':';
    result += folder;
    if (result.size() + 1 > PathBufferChars)
        return std::nullopt;
    return result;
}

void AddInstallFolderToPath()
{
    const QString folder = ReadRegistryString(ProgramIdentity.ProductKeyName, QStringLiteral("FilePath"));
    if (const auto path = PathWithInstallFolder(qgetenv("PATH"), QFile::encodeName(folder)))
        qputenv("PATH", *path);
}

QString DefaultHelpPageAddress()
{
    return QStringLiteral("https://www.tandrel.example/salvadrix/help/");
}

QString HelpPageAddress()
{
    const QString value = ReadRegistryString(ProgramIdentity.ProductKeyName + QStringLiteral("\\Settings"),
                                             QStringLiteral("HelpPageAddress"))
                              .trimmed();
    // StrictMode rejects loosely formed text, and the host check rejects forms like "https:foo",
    // so only a full web address replaces the default.
    const QUrl url(value, QUrl::StrictMode);
    if (url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http")))
        return value;
    return DefaultHelpPageAddress();
}

std::function<bool(const QUrl &)> &HelpPageOpener()
{
    static std::function<bool(const QUrl &)> opener = [](const QUrl &url) { return QDesktopServices::openUrl(url); };
    return opener;
}

void OpenHelpPage()
{
    AddInstallFolderToPath();
    if (auto &open = HelpPageOpener())
        open(QUrl(HelpPageAddress()));
}
