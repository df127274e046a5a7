// Folders of the installation and of one run.
#pragma once
#include <QString>

// The installation's data folder: <prefix>/share beside bin/, or $NORVANE_DATA_DIR when set.
QString DataFolder();
// A private folder made once per run under the system's temporary folder (mode 0700).
QString RunTempFolder();
// Joins a folder and a name with exactly one "/".
QString JoinPath(const QString &folder, const QString &name);
