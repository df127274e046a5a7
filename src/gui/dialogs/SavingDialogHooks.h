// Puts the saving dialogs where the rest of the program asks for them: the overwrite and
// copy-error questions of the savers and the picture of the results tree that the size
// evaluation counts. The results page's Save and Recovery Filter come through the page flow
// (gui/common/PageFlow.h).
#pragma once

void InstallSavingDialogHooks();
