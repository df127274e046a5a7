// The settings store that stands in for the registry's program keys (INI file).
#pragma once
#include <QString>
#include <QStringList>

// Points the store at another file (tests); an empty path restores the user's default file.
void SetSettingsFile(const QString &path);
QString SettingsFile();

// Reads a text value; empty when the key or value is missing. At most 259 characters are returned.
QString ReadRegistryString(const QString &subkey, const QString &valueName);
// Creates the key when needed and stores the text.
void WriteRegistryString(const QString &subkey, const QString &valueName, const QString &text);
// The names of the subkeys directly under a key.
QStringList RegistrySubkeys(const QString &subkey);
// Removes a key with everything under it.
void DeleteRegistryKey(const QString &subkey);
