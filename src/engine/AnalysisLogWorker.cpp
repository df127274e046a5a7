/*
 * Reads a saved analysis log back into the candidate and record lists on a worker thread, then
 * raises the page flag that marks a pass as done. ReadAnalysisLogLists(page) wraps the path-based
 * reader with a progress callback. The callback feeds the shared progress report, moves the bar
 * and returns false once a stop is requested. LoadAnalysisLogThreadProc uses the scan kind the log
 * recorded to choose whether to read the lists and which flag finish sets before it repaints the
 * page.
 */
#include "engine/Analysis.h"
#include "engine/AnalysisLog.h"
#include "engine/AnalysisProgress.h"
#include "engine/carve/CarveScan.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <algorithm>

bool ReadAnalysisLogLists(AnalysisPage *page)
{
    // The callback's own counter for ReportAnalysisProgress, starting at 0 for this read.
    int32_t calls = 0;
    auto progress = [&](const QString &name, uint64_t offset, uint64_t size, LogRowKind kind) {
        const bool candidate = kind == LogRowKind::FolderCandidate || kind == LogRowKind::FileCandidate;
        // Candidate rows show the candidate totals and record rows show the record list counts, so
        // the shown counts follow the list being read.
        const int32_t folders = int32_t(candidate ? FolderCandidateCount : FolderRecordCount());
        const int32_t files = int32_t(candidate ? FileCandidateCount : FileRecordCount());
        ReportAnalysisProgress(page, FoundFileBytes.load(), folders, files, QStringView(name).left(100), &calls, 'n');
        if (!page)
            return true;
        // While the file records are read the bar stays at 0.
        const bool barAtZero = kind == LogRowKind::FileRecord || size == 0;
        // The percent of the log read, capped at 100. For example, offset 300 of size 1,200 gives
        // 25. The size == 0 case keeps this from dividing by zero.
        page->SetProgressBar(barAtZero ? 0 : int(std::min<uint64_t>(100, offset * 100 / size)));
        // Returning false asks the reader to stop.
        return page->StopRequested.load() == 0;
    };
    QString error;
    const bool ok = ReadAnalysisLogLists(LogFilePath, &error, progress);
    // On failure the reader's error text is shown and the stop request and modes are left as they
    // are.
    if (!ok) {
        ShowInformation(error);
        return false;
    }
    // Clears a stop that ended the read, so the following steps do not see it.
    if (page)
        page->StopRequested = 0;
    if (WizardModes.RangeMode != 0)
        WizardModes.LoadLogMode = 0;
    return true;
}

namespace {
int finish(AnalysisPage *page, std::atomic<int32_t> &flag, int result)
{
    // The flag is set first and the page repainted after.
    flag = 1;
    page->Repaint();
    return result;
}
}  // namespace

int LoadAnalysisLogThreadProc(AnalysisPage *page)
{
    if (!page)
        return 0;
    using K = AnalysisWorkerKind;
    const bool partition = WizardModes.PartitionMode != 0;
    // The scan kind the log recorded decides whether the lists are read and which flag finish
    // sets. An unknown kind returns 0 and sets no flag.
    switch (page->LoggedScan.load()) {
    case K::FatPartitionScan:
        // The first pass: the candidates and the partition rows.
        ReadAnalysisLogLists(page);
        return finish(page, page->PartitionPassDone, 0);
    case K::NtfsCarving:
        page->StopRequested = 0;
        page->ShowControl(AnalysisControl::StepText, true);
        page->ShowControl(AnalysisControl::StatusLine, true);
        ReadAnalysisLogLists(page);
        // In a partition search this marks the first pass as done; otherwise it marks the whole
        // scan.
        return finish(page, partition ? page->PartitionPassDone : page->ScanDone, 0);
    case K::FatFormattedScan:
        // After the second pass of a partition search's tree, whose lists came with the first pass.
        if (!partition)
            ReadAnalysisLogLists(page);
        return finish(page, page->ScanDone, 0);
    case K::ExFatFormattedScan:
        ReadAnalysisLogLists(page);
        return finish(page, page->ScanDone, 0);
    case K::FatDeletedScan:
    case K::NtfsDeletedScan:
        ReadAnalysisLogLists(page);
        // For these kinds finish sets StopRequested itself to 1.
        return finish(page, page->StopRequested, 0);
    case K::ExFatDeletedScan:
        ReadAnalysisLogLists(page);
        // The only kind whose worker result is 1.
        return finish(page, WizardModes.PartitionMode ? page->ScanDone : page->StopRequested, 1);
    case K::FilesByContent:
        // A loaded log brought its records with the first pass.
        WizardModes.CurrentPartitionKey = kFilesByContentKey;
        page->StopRequested = 0;
        return finish(page, page->ScanDone, 0);
    default:
        return 0;
    }
}
