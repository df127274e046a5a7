// The about box.
#pragma once

// Runs the about box modally.
void ShowAboutBox();
