// How one page opens the next. A page or a dialog never includes the page it opens: it names it
// here and the flow runs it. These functions are defined above the pages, in the table of
// gui/app/PageTable.cpp, the one place that includes them.
#pragma once

// The pages one page opens from another.
enum class WizardPage {
    Source,         // the source page (the main page's mode buttons)
    Analysis,       // the analysis page (Next of the source page, formatted recovery)
    Results,        // the results browser (the end of an analysis)
    PartitionList,  // the partition list page (Next of a partition search)
    DiskImage,      // the disk image page (Next in the disk image mode)
};

// Whether the flow has a page for the name.
bool HasPage(WizardPage page);
// Runs the page modally on the GUI thread and gives its DoModal result; 0 when the flow has
// no page for the name.
int OpenPage(WizardPage page);
// Puts the dialogs the results page opens (Save, Recovery Filter, Save Log, Search, the
// preview) behind its launchers, and Load Log behind the source page's command.
// Start-up calls it once.
void InstallPageFlow();

// The first pass of the last partition search was stopped before its end (Stop on the
// analysis page): the partition list page says so when it found nothing.
extern bool PartitionSearchStoppedEarly;
