/*
 * Keeps one process-wide table of launch functions that other parts of the program fill in. Each
 * Launch function forwards its arguments to the matching entry and does nothing while that entry
 * is empty.
 */
#include "gui/pages/ResultsLaunchers.h"
#include "platform/SharedState.h"

namespace {
// Registered during static initialisation, so a state reset puts back an empty table and every
// launcher does nothing again.
const bool resetRegistered = (RegisterStateReset([] { ResultsLaunchers() = ResultsLauncherTable(); }), true);
}

ResultsLauncherTable &ResultsLaunchers()
{
    static ResultsLauncherTable table;
    return table;
}

void LaunchSave(ViewDataInControls &page)
{
    if (auto &f = ResultsLaunchers().save)
        f(page);
}

void LaunchRecoveryFilter(ViewDataInControls &page)
{
    if (auto &f = ResultsLaunchers().recoveryFilter)
        f(page);
}

void LaunchSearch(ViewDataInControls &page)
{
    if (auto &f = ResultsLaunchers().search)
        f(page);
}

void LaunchSaveLog(ViewDataInControls &page)
{
    if (auto &f = ResultsLaunchers().saveLog)
        f(page);
}

void LaunchPreview(ViewDataInControls &page, FileRecord *file, int openAfter)
{
    if (auto &f = ResultsLaunchers().preview)
        f(page, file, openAfter);
}
