/*
 * Stores registry-style text values in an INI file through QSettings, with a key path such as
 * "A\B" becoming the group "A/B". Each call resolves the current file, then opens a fresh
 * QSettings on it under settingsMutex. Writes and deletes sync at once, so the next call's new
 * QSettings sees them. SetSettingsFile switches every later call to another file.
 */
#include "platform/Settings.h"

#include <QDir>
#include <QSettings>
#include <QStandardPaths>
#include <mutex>

namespace {
// Guards overridePath and each open of the store, so no two threads touch the file at once.
std::mutex settingsMutex;
QString overridePath;

QString defaultPath()
{
    // Falls back to "~/.config" when Qt reports no config location.
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/Tandrel/Salvadrix.ini");
}

// Turns backslashes into slashes and drops trailing ones. For example ("Soft\\App\\", "Dir") gives
// "Soft/App/Dir", and an empty valueName gives the key alone.
QString keyPath(const QString &subkey, const QString &valueName)
{
    QString key = subkey;
    key.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (key.endsWith(QLatin1Char('/')))
        key.chop(1);
    return valueName.isEmpty() ? key : key + QLatin1Char('/') + valueName;
}
}

void SetSettingsFile(const QString &path)
{
    std::lock_guard lock(settingsMutex);
    overridePath = path;
}

QString SettingsFile()
{
    std::lock_guard lock(settingsMutex);
    return overridePath.isEmpty() ? defaultPath() : overridePath;
}

QString ReadRegistryString(const QString &subkey, const QString &valueName)
{
    // SettingsFile takes settingsMutex itself and std::mutex is not recursive, so the path is read
    // before the lock is taken here.
    const QString file = SettingsFile();
    std::lock_guard lock(settingsMutex);
    QSettings store(file, QSettings::IniFormat);
    QString text = store.value(keyPath(subkey, valueName)).toString();
    // The text is cut at its first NUL character, then to at most 259 characters.
    const qsizetype zero = text.indexOf(QChar(0));
    if (zero >= 0)
        text.truncate(zero);
    if (text.size() > 259)
        text.truncate(259);
    return text;
}

void WriteRegistryString(const QString &subkey, const QString &valueName, const QString &text)
{
    const QString file = SettingsFile();
    std::lock_guard lock(settingsMutex);
    QSettings store(file, QSettings::IniFormat);
    store.setValue(keyPath(subkey, valueName), text);
    store.sync();
}

QStringList RegistrySubkeys(const QString &subkey)
{
    const QString file = SettingsFile();
    std::lock_guard lock(settingsMutex);
    QSettings store(file, QSettings::IniFormat);
    // Inside the key's group, childGroups lists only the subkeys one level down.
    store.beginGroup(keyPath(subkey, QString()));
    return store.childGroups();
}

void DeleteRegistryKey(const QString &subkey)
{
    const QString file = SettingsFile();
    std::lock_guard lock(settingsMutex);
    QSettings store(file, QSettings::IniFormat);
    store.remove(keyPath(subkey, QString()));
    store.sync();
}
