// Runs the source page, the wizard's second page, modally (the mode globals are already set).
#pragma once

void RunSourcePage();
