// The progress report of the analysis workers: counts its calls and refreshes the page's value
// texts only every 1,000th call (every 30th while imaging), and not at all while the details
// are hidden.
#pragma once
#include "platform/SharedState.h"
#include "platform/Worker.h"

#include <QString>
#include <QStringView>
#include <atomic>
#include <cstdint>

class AnalysisPage;

// Found "INDX" buffers of the NTFS signature scan; the analysis page sets it to 0.
extern std::atomic<int32_t> IndexBufferRefCount;
// Sectors of folders the current run's scan could not read: the entries they held are missing
// from the lists. Set to 0 when a run is prepared (PrepareAnalysisRun); the scans add to it.
extern std::atomic<uint64_t> UnreadFolderSectors;
// What the run's end says of them: empty for none, else that the folders may be incomplete.
QString UnreadFoldersText();

// The calls from one refresh of the texts to the next.
inline constexpr int32_t kProgressRefreshCalls = 1000;
inline constexpr int32_t kImagingRefreshCalls = 30;

// The refresh of ReportAnalysisProgress, for the call that reaches the limit.
void RefreshAnalysisProgress(AnalysisPage *page, uint64_t position, int32_t folderCount, int32_t fileCount,
                             QStringView name, int32_t *callCounter, char mode);

// Worker thread only; a checkpoint (Analysis.h) at every call, so a pause or stop is met at the
// next record. The calls between refreshes only count.
// callCounter: the caller's own, 0 at the start of its run.
// mode 'e' (sector mode): position is the current sector (imaging: the sectors written into the
//   current target, folderCount the current sector); shows "sector/end", the counts and name.
// any other mode (record mode): position is the total size found; shows it and the counts.
inline void ReportAnalysisProgress(AnalysisPage *page, uint64_t position, int32_t folderCount,
                                   int32_t fileCount, QStringView name, int32_t *callCounter, char mode)
{
    WorkerCheckpoint();
    const int32_t limit = WizardModes.CreateImageMode ? kImagingRefreshCalls : kProgressRefreshCalls;
    if (*callCounter + 1 < limit) {
        ++*callCounter;
        return;
    }
    RefreshAnalysisProgress(page, position, folderCount, fileCount, name, callCounter, mode);
}
// The same for a block of calls at once (a block of sectors examined): the counter advances by
// calls and the texts are refreshed at most once, with position.
void ReportAnalysisProgress(AnalysisPage *page, uint64_t position, int32_t folderCount,
                            int32_t fileCount, QStringView name, int32_t *callCounter, char mode, uint32_t calls);
// The imaging worker's report (sector mode, 64-bit): written = sectors written into the current
// target, sector = the current source sector, shown as "sector/end".
void ReportImagingProgress(AnalysisPage *page, uint64_t written, uint64_t sector, QStringView name,
                           int32_t *callCounter);
