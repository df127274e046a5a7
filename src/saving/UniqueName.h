// Free names for a saved file whose name is taken in its folder.
#pragma once
#include <QString>

// Rename candidates: NumberedName(name, n) (SafeName.h) for n = 0 to 9999, in the folder of
// path; a name that takes the file system's whole 255 bytes gets a shortened stem. The first
// candidate that nothing occupies (a dangling link counts as occupying) is written into path
// and name, and true is returned. When none is free both stay as they were and false is
// returned: the caller must not overwrite.
bool MakeUniqueFileName(QString &path, QString &name);

// True when something (a file, folder, link or device node) occupies path; the path's own
// last element is not followed.
bool PathOccupied(const QString &path);
