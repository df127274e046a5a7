// What the results page hands to other parts of the program: saving, the recovery filter,
// the search dialog, the analysis log and the preview or opening of a found file. Each is one
// replaceable function; until its part of the program is there it does nothing.
#pragma once
#include <functional>

class ViewDataInControls;
struct FileRecord;

struct ResultsLauncherTable {
    // The destination dialog and the saving pipeline, modal.
    std::function<void(ViewDataInControls &page)> save;
    // The recovery filter dialog, modal.
    std::function<void(ViewDataInControls &page)> recoveryFilter;
    // The search dialog, modal.
    std::function<void(ViewDataInControls &page)> search;
    // Writes the analysis log (its own worker).
    std::function<void(ViewDataInControls &page)> saveLog;
    // Extracts a found file; openAfter 1 opens it with the desktop, 0 previews it.
    std::function<void(ViewDataInControls &page, FileRecord *file, int openAfter)> preview;
};

ResultsLauncherTable &ResultsLaunchers();

void LaunchSave(ViewDataInControls &page);
void LaunchRecoveryFilter(ViewDataInControls &page);
void LaunchSearch(ViewDataInControls &page);
void LaunchSaveLog(ViewDataInControls &page);
void LaunchPreview(ViewDataInControls &page, FileRecord *file, int openAfter);
