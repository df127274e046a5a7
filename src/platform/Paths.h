// Folders of the installation and of one run.
#pragma once
#include <QString>

// The installation's data folder: <prefix>/share beside bin/, or $NORVANE_DATA_DIR when set.
QString DataFolder();
// A private folder made once per run under the system's temporary folder (mode 0700),
// "norvane-" and six characters, marked by the file "norvane.lock"; the run holds a lock on it
// until it ends. Empty when no such folder could be made.
QString RunTempFolder();
// Removes the run's folder with what it holds, when it was made (the program's end).
void RemoveRunTempFolder();
// Removes the folders of earlier runs in base (the temporary folder): ours by name, owner and
// the mark a run writes, real folders (never through a link), and not locked by a run still going.
void RemoveStaleRunFolders(const QString &base);
// Joins a folder and a name with exactly one "/".
QString JoinPath(const QString &folder, const QString &name);
