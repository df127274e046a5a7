// Start-up of the program: identity, the boxes the widget-free side asks for, the main page.
#pragma once

int RunApplication(int argc, char **argv);
// Installs the real boxes behind the hooks of the widget-free side.
void InstallUiHooks();
