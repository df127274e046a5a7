/*
 * Maps each wizard page to a function that builds that page on the stack and runs it modally, and
 * wires the results page's launchers and the source page's load-log command. HasPage and OpenPage
 * both look a page up in pageTable, so a page without a line counts as absent and opening it
 * returns 0. InstallPageFlow fills shared launcher slots, so it must run before any of them is
 * used.
 */
#include "gui/common/PageFlow.h"
#include "gui/dialogs/AnalysisLogCommands.h"
#include "gui/pages/AnalysisPage.h"
#include "gui/pages/DiskImagePage.h"
#include "gui/pages/SourcePage.h"
#include "gui/pages/PartitionListPage.h"
#include "gui/pages/PreviewPane.h"
#include "gui/pages/ResultsLaunchers.h"
#include "gui/pages/SearchDialog.h"
#include "gui/pages/ResultsPage.h"
#include "gui/dialogs/DataCopyPath.h"
#include "gui/dialogs/DataSavingSettings.h"
#include "platform/SharedState.h"

#include <type_traits>

bool PartitionSearchStoppedEarly = false;

namespace {
// The page lives in this stack frame, so it is destroyed as soon as DoModal returns; the caller
// gets only the modal result.
template <class Page>
int RunModal()
{
    Page page;
    return page.DoModal();
}

struct PageEntry {
    WizardPage page;
    int (*run)();
};

// One line per page; a name without a line has no page yet.
constexpr PageEntry pageTable[] = {
    {WizardPage::Source, RunModal<DeletedFilesRecovery>},
    {WizardPage::Analysis, RunModal<RecoveryAnalysis>},
    {WizardPage::Results, RunModal<ViewDataInControls>},
    {WizardPage::DiskImage, RunModal<CreateDiskImage>},
    {WizardPage::PartitionList, RunModal<ExhaustiveDisplayPartitionInformation>},
};

// Linear search of pageTable; the first matching line wins, and a page with no line yields null.
int (*runnerOf(WizardPage page))()
{
    for (const PageEntry &entry : pageTable)
        if (entry.page == page)
            return entry.run;
    return nullptr;
}

// A dialog the results page runs modally over itself (given the page when it works on it); the
// page repaints once it has closed.
template <class Dialog>
void RunOverResults(ViewDataInControls &page)
{
    // Chosen at compile time: a dialog that can be built from the page gets the page, and any
    // other dialog is default-constructed.
    if constexpr (std::is_constructible_v<Dialog, ViewDataInControls &>) {
        Dialog dialog(page);
        dialog.DoModal();
    } else {
        Dialog dialog;
        dialog.DoModal();
    }
    // Runs after the dialog has closed, whichever branch ran.
    page.update();
}
}

bool HasPage(WizardPage page)
{
    return runnerOf(page) != nullptr;
}

int OpenPage(WizardPage page)
{
    int (*run)() = runnerOf(page);
    // A page without a runner opens nothing and reports 0.
    return run ? run() : 0;
}

void InstallPageFlow()
{
    ResultsLauncherTable &results = ResultsLaunchers();
    results.save = RunOverResults<DataCopyPath>;
    results.recoveryFilter = RunOverResults<DataSavingSettings>;
    results.saveLog = [](ViewDataInControls &page) { StartSaveLog(&page); };
    // While LoadLogMode is set, a second load request does nothing. The flag is set before loading
    // starts, and once the log has loaded the page shows its selected virtual disk.
    DeletedFilesRecovery::LoadLogCommand() = [](DeletedFilesRecovery *page) {
        if (WizardModes.LoadLogMode)
            return;
        WizardModes.LoadLogMode = 1;
        LoadAnalysisLog(page, [page] { page->ShowSelectedVirtualDisk(); });
    };
    results.search = RunOverResults<AdvanceSearchFile>;
    results.preview = StartPreview;
}
