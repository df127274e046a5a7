/*
 * Wires the GUI into the saving layer: the overwrite and copy-error hooks run their modal dialogs,
 * and the results-selection source snapshots the live results tree.
 */
#include "gui/dialogs/SavingDialogHooks.h"
#include "saving/DataSize.h"
#include "saving/SavingQuestions.h"
#include "gui/dialogs/ErrorCopying.h"
#include "gui/dialogs/FileReplaceOptions.h"
#include "gui/dialogs/ResultsSelectionSnapshot.h"

void InstallSavingDialogHooks()
{
    SavingQuestionHookTable &hooks = SavingQuestionHooks();
    hooks.overwrite = [](const QString &path) { return RunOverwriteQuestion(path); };
    hooks.copyError = [](const QString &path) { return RunCopyErrorQuestion(path); };
    SetResultsSelectionSource([](ResultsSelection &selection) { return SnapshotLiveResultsTree(selection); });
}
