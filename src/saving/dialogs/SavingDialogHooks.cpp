#include "saving/dialogs/SavingDialogHooks.h"
#include "saving/DataSize.h"
#include "saving/SavingQuestions.h"
#include "saving/dialogs/ErrorCopying.h"
#include "saving/dialogs/FileReplaceOptions.h"
#include "saving/dialogs/ResultsSelectionSnapshot.h"

void InstallSavingDialogHooks()
{
    SavingQuestionHookTable &hooks = SavingQuestionHooks();
    hooks.overwrite = [](const QString &path) { return RunOverwriteQuestion(path); };
    hooks.copyError = [](const QString &path) { return RunCopyErrorQuestion(path); };
    SetResultsSelectionSource([](ResultsSelection &selection) { return SnapshotLiveResultsTree(selection); });
}
