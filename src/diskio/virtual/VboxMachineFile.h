// VirtualBox machine files (".vbox"): the disk file their first location attribute names.
#pragma once
#include <QByteArray>
#include <QString>

// The value of the first location="..." attribute of the file's text (UTF-8, the XML escapes
// of quotes, apostrophes, ampersands and angle brackets undone); empty when there is none.
QString ParseVboxDiskLocation(const QByteArray &text);
// The disk path a machine file names: an absolute location as it stands, a relative one in the
// machine file's folder ("\" read as "/"). Empty when the file cannot be read or names none.
QString ReadVboxDiskLocation(const QString &machineFilePath);
// The path ends in ".vbox", in any letter case.
bool IsVboxMachineFile(const QString &path);
