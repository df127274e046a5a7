// Start-up of the program: identity, the boxes the widget-free side asks for, the main page.
#pragma once

// Builds the application, runs the main page modally and returns the process's exit code.
// With NORVANE_SCREENSHOT=<file.png> set, the main page saves a picture of itself into that
// file once it is on screen and closes (exit code 0; 1 when the file could not be written).
int RunApplication(int argc, char **argv);
// Installs the real boxes behind the hooks of the widget-free side.
void InstallUiHooks();
