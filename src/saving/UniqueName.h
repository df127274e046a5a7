// Free names for a saved file whose name is taken in its folder.
#pragma once
#include <QString>

// Rename candidates: the part of name before its last "." + n + the part from the last "."
// on, for n = 0 to 9999 (a name without "." gets the number at its end), in the folder of
// path. The first candidate that nothing occupies (a dangling link counts as occupying) is
// written into path and name, and true is returned. A candidate longer than the file system
// takes (255 bytes) is not taken. When none is free both stay as they were and false is
// returned: the caller must not overwrite.
bool MakeUniqueFileName(QString &path, QString &name);

// True when something (a file, folder, link or device node) occupies path; the path's own
// last element is not followed.
bool PathOccupied(const QString &path);
