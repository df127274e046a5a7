// Puts the saving dialogs where the rest of the program asks for them: the overwrite and
// copy-error questions of the savers, the results page's Save and Recovery Filter commands,
// and the picture of the results tree that the size evaluation counts.
#pragma once

void InstallSavingDialogHooks();
