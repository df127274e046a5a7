// Provisional workers: each ends at once with its finishing flag and empty lists. Each one
// moves into the file of its scan when that scan is written.
#include "engine/ScanWorkers.h"
#include "engine/Analysis.h"

namespace {
int finish(AnalysisPage *page, std::atomic<int32_t> AnalysisPage::*flag)
{
    if (page) {
        (page->*flag).store(1);
        page->Repaint();
    }
    return 0;
}
}

int FatFormattedScanThreadProc(AnalysisPage *page)
{
    return finish(page, &AnalysisPage::ScanDone);
}

int FatPartitionScanThreadProc(AnalysisPage *page)
{
    if (WizardModes.PartitionPass == 0)
        return finish(page, &AnalysisPage::PartitionPassDone);
    return RunAnalysisWorker(AnalysisWorkerKind::FatFormattedScan, page);
}

int NtfsCarvingThreadProc(AnalysisPage *page)
{
    if (WizardModes.PartitionMode)
        return finish(page, &AnalysisPage::PartitionPassDone);
    return finish(page, &AnalysisPage::ScanDone);
}

int NtfsPartitionPassThreadProc(AnalysisPage *page)
{
    return finish(page, &AnalysisPage::ScanDone);
}
