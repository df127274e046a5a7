#include "app/SourcePageLauncher.h"

void RunSourcePage()
{
    // The source page is not there yet: choosing a mode only sets the mode globals.
}
