// The help web page and the install folder on PATH.
#pragma once
#include <QByteArray>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

// PATH is kept below 2048 characters with its terminator, before and after the change.
inline constexpr qsizetype PathBufferChars = 2048;

// The PATH that results from appending the install folder, or nothing when PATH must stay as it
// is: PATH empty or too long, the folder empty, relative or holding ':', or the result too long.
// The folder is appended after a ':' (none is added when PATH already ends in one), so no empty
// or relative entry is ever added.
std::optional<QByteArray> PathWithInstallFolder(const QByteArray &path, const QByteArray &folder);
// Appends the folder of the value "FilePath" under the program's key to the process's PATH.
void AddInstallFolderToPath();

// The address of the help page: the setting "HelpPageAddress" under the program's key
// "<ProductKeyName>\Settings" when it is an http or https address, otherwise the default.
QString HelpPageAddress();
QString DefaultHelpPageAddress();
// Opens an address (web or "mailto:") with the desktop's program for it; false when none could
// open it. Tests replace it.
std::function<bool(const QUrl &)> &HelpPageOpener();
// Opens the address; when it cannot be opened the user is told so in a box naming shownText.
// False when it was not opened.
bool OpenAddressOrTell(const QUrl &url, const QString &shownText);
// The box's text for an address that could not be opened.
QString AddressNotOpenedText(const QUrl &url, const QString &shownText);
// Adds the install folder to PATH, then opens the help page whether or not PATH changed; when
// no browser opens it the user is told so. False when it was not opened.
bool OpenHelpPage();
