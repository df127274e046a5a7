/*
 * Builds the help page address from a setting, opens addresses through a replaceable opener, and
 * tells the user in a box when nothing could open them. Before the help page opens, the install
 * folder from the program's settings is appended to PATH, as long as the result stays within
 * PathBufferChars.
 */
#include "gui/common/HelpPage.h"
#include "gui/common/MessageBoxes.h"
#include "platform/Settings.h"
#include "platform/SharedState.h"

#include <QDesktopServices>
#include <QFile>

std::optional<QByteArray> PathWithInstallFolder(const QByteArray &path, const QByteArray &folder)
{
    // The +1 counts the terminator: a PATH of 2047 characters passes, and one of 2048 does not.
    if (path.isEmpty() || path.size() + 1 > PathBufferChars)
        return std::nullopt;
    // An empty or relative entry would make the current folder part of PATH, and ':' inside
    // the folder would split it into entries of its own.
    if (!folder.startsWith('/') || folder.contains(':') || folder.contains('\0'))
        return std::nullopt;
    QByteArray result = path;
    // Example: PATH "/usr/bin" and folder "/opt/app" give "/usr/bin:/opt/app", while PATH
    // "/usr/bin:" gets no second ":".
    if (!result.endsWith(':'))
        result += ':';
    result += folder;
    // Checked again after the append, because a short PATH can still become too long with a long
    // folder.
    if (result.size() + 1 > PathBufferChars)
        return std::nullopt;
    return result;
}

void AddInstallFolderToPath()
{
    const QString folder = ReadRegistryString(ProgramIdentity.ProductKeyName, QStringLiteral("FilePath"));
    // When the helper returns nothing, PATH is left unchanged.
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
    // The trimmed value is returned only when it parses strictly, has a host and uses http or
    // https; any other value gives the built-in default.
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

QString AddressNotOpenedText(const QUrl &url, const QString &shownText)
{
    if (url.scheme() == QLatin1String("mailto"))
        return QStringLiteral("The mail address %1 could not be opened. No mail program was found.").arg(shownText);
    return QStringLiteral("The address %1 could not be opened. No web browser was found.").arg(shownText);
}

bool OpenAddressOrTell(const QUrl &url, const QString &shownText)
{
    auto &open = HelpPageOpener();
    // An invalid address, an empty opener or a failed open all lead to the box.
    if (url.isValid() && open && open(url))
        return true;
    ViewMsgBox box;
    box.MessageText = AddressNotOpenedText(url, shownText);
    box.DoModal();
    return false;
}

bool OpenHelpPage()
{
    AddInstallFolderToPath();
    const QString address = HelpPageAddress();
    // The box names the address itself.
    return OpenAddressOrTell(QUrl(address), address);
}
