/*
 * Shows a DeletedFilesRecovery page modally and returns when it closes.
 */
#include "app/SourcePageLauncher.h"
#include "pages/DeletedFilesRecovery.h"

void RunSourcePage()
{
    DeletedFilesRecovery page;
    page.DoModal();
}
