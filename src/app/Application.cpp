/*
 * Creates the Qt application, sets the program identity, installs the hooks (an empty body here),
 * then runs the main page modally and returns 0.
 */
#include "app/Application.h"
#include "platform/SharedState.h"
#include "platform/ui/CDialog.h"

#include <QApplication>

void InstallUiHooks()
{
}

int RunApplication(int argc, char **argv)
{
    QApplication app(argc, argv);
    InitProgramIdentity();
    InstallUiHooks();
    CDialog page;
    page.DoModal();
    return 0;
}
