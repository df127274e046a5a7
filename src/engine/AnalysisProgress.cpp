/*
 * Throttles and writes the analysis page's progress texts for the scan and imaging workers. Every
 * report goes through refreshDue, which advances the caller's counter. It lets only the call that
 * reaches the limit through, and only when a page is given and its details are shown. The
 * sector-mode or record-mode writer then sets the size, folder, file and name texts. Sector mode
 * keeps the last values it wrote in file-scope state, cleared by the registered reset, and skips
 * unchanged texts; the block form also allows at most one refresh per 40 ms.
 */
#include "engine/AnalysisProgress.h"
#include "engine/Analysis.h"
#include "engine/FileSystemTable.h"
#include "engine/SizeText.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>

std::atomic<int32_t> IndexBufferRefCount{0};
std::atomic<uint64_t> UnreadFolderSectors{0};

QString UnreadFoldersText()
{
    const uint64_t n = UnreadFolderSectors.load();
    // Empty when no folder sector failed, with singular wording for exactly one sector.
    if (n == 0)
        return QString();
    if (n == 1)
        return QStringLiteral("1 sector of a folder could not be read: the folders listed may be incomplete.");
    return QStringLiteral("%1 sectors of folders could not be read: the folders listed may be incomplete.")
        .arg(qulonglong(n));
}

namespace {
// Kept between calls for the whole process: sector mode writes a value only when it changed.
// Used by one worker at a time.
int64_t lastShownFolders = -1;
int64_t lastShownFiles = -1;
int64_t lastShownIndexCount = -1;
QString lastShownName;

// Only this many characters of the last name are kept for the next comparison.
constexpr int maxKeptName = 259;

// Registered during static initialisation. The reset puts the last-shown values back to -1, so the
// next sector-mode refresh writes every text, and it zeroes both shared counters.
const bool resetRegistered = (RegisterStateReset([] {
                                  lastShownFolders = -1;
                                  lastShownFiles = -1;
                                  lastShownIndexCount = -1;
                                  lastShownName.clear();
                                  IndexBufferRefCount = 0;
                                  UnreadFolderSectors = 0;
                              }),
                              true);

QString unsignedText(int64_t value)
{
    // The value is formatted as its low 32 bits, unsigned.
    return QString::number(uint32_t(value));
}

void refreshSectorMode(AnalysisPage *page, uint64_t position, int32_t folderCount, int32_t fileCount,
                       QStringView name, const QString *imagingText = nullptr)
{
    using namespace AnalysisControl;
    const bool imaging = WizardModes.CreateImageMode != 0;
    // While imaging, folderCount carries the current sector; otherwise position does.
    const uint32_t shown = imaging ? uint32_t(folderCount) : uint32_t(position);
    // Reads "shown/last LBA": sector 2048 of a partition ending at 409599 gives "2048/409599". An
    // imaging caller may pass its own text instead.
    const QString text = imagingText ? *imagingText
                                     : QString::number(shown) + QLatin1Char('/')
            + QString::number(uint32_t(SourceSelection.PartitionLastLba));
    const int64_t indexCount = IndexBufferRefCount.load();
    if (imaging) {
        page->SetControlText(SizeValue, text);
    } else if (FileSystemRowOf(SelectedFileSystemKind()).indexCountShown) {
        // -1 means nothing has been written since the reset, so the first refresh always writes
        // the text.
        if (lastShownIndexCount == -1 || indexCount != lastShownIndexCount)
            page->SetControlText(SizeValue, unsignedText(indexCount));
        page->SetControlText(StatusLine, QStringLiteral(" Analysing  Sectors :     ") + text);
    } else {
        page->SetControlText(SizeValue, text);
    }
    if (!imaging) {
        if (lastShownFolders == -1 || folderCount != lastShownFolders)
            page->SetControlText(FolderValue, unsignedText(folderCount));
        lastShownFolders = folderCount;
        lastShownIndexCount = indexCount;
    } else {
        // While imaging, the folder slot shows bytes written: 2,048 sectors of 512 bytes give
        // 1,048,576 bytes, formatted by CapacityText.
        page->SetControlText(FolderValue, CapacityText(position * uint64_t(SourceSelection.SectorSize)));
    }
    if (lastShownFiles == -1 || fileCount != lastShownFiles)
        page->SetControlText(FileValue, unsignedText(fileCount));
    lastShownFiles = fileCount;
    // The name is compared without case, so a change of case alone does not rewrite it.
    if (name.compare(lastShownName, Qt::CaseInsensitive) != 0)
        page->SetControlText(NameValue, name.toString());
    lastShownName = name.left(maxKeptName).toString();
}

// Record mode writes all four texts on every refresh, with no change tracking.
void refreshRecordMode(AnalysisPage *page, uint64_t position, int32_t folderCount, int32_t fileCount,
                       QStringView name)
{
    using namespace AnalysisControl;
    page->SetControlText(SizeValue, FoundSizeText(position));
    page->SetControlText(FolderValue, unsignedText(folderCount));
    page->SetControlText(FileValue, unsignedText(fileCount));
    page->SetControlText(NameValue, name.toString());
}
}

namespace {
constexpr int64_t kBlockRefreshMs = 40;

// The throttle and Hide Details: true when this call refreshes the texts.
bool refreshDue(AnalysisPage *page, int32_t *callCounter, uint32_t calls = 1, bool checkpoint = true)
{
    // This is where a pause or stop is met. The inline report passes false because it has already
    // run the checkpoint.
    if (checkpoint)
        WorkerCheckpoint();
    const int32_t limit = WizardModes.CreateImageMode ? kImagingRefreshCalls : kProgressRefreshCalls;
    *callCounter = calls >= uint32_t(limit) ? limit : std::min(limit, *callCounter + int32_t(calls));
    if (*callCounter < limit)
        return false;
    *callCounter = 1;
    // Without a page the counter still turns over, but nothing is drawn.
    if (!page)
        return false;
    if (page->HideDetails.load()) {
        int32_t pending = 1;
        // The compare-exchange lets only one refresh hide the value controls each time HidePending
        // is set to 1. Hidden details write no text.
        if (page->HidePending.compare_exchange_strong(pending, 0))
            page->HideValueControls();
        return false;
    }
    return true;
}
}

void ReportImagingProgress(AnalysisPage *page, uint64_t written, uint64_t sector, QStringView name,
                           int32_t *callCounter)
{
    if (!refreshDue(page, callCounter))
        return;
    const QString text = QString::number(sector) + QLatin1Char('/') + QString::number(SourceSelection.PartitionLastLba);
    // Imaging passes zero counts and its own "sector/end" text; written goes in as the position,
    // which is shown as bytes.
    refreshSectorMode(page, written, 0, 0, name, &text);
}

void RefreshAnalysisProgress(AnalysisPage *page, uint64_t position, int32_t folderCount, int32_t fileCount,
                             QStringView name, int32_t *callCounter, char mode)
{
    // The checkpoint was passed by the inline part.
    if (!refreshDue(page, callCounter, 1, false))
        return;
    // 'e' selects sector mode; any other character selects record mode.
    if (mode == 'e')
        refreshSectorMode(page, position, folderCount, fileCount, name);
    else
        refreshRecordMode(page, position, folderCount, fileCount, name);
}

void ReportAnalysisProgress(AnalysisPage *page, uint64_t position, int32_t folderCount, int32_t fileCount,
                            QStringView name, int32_t *callCounter, char mode, uint32_t calls)
{
    // A block of zero calls reports nothing and leaves the counter untouched.
    if (calls == 0 || !refreshDue(page, callCounter, calls))
        return;
    // Blocks go by faster than the texts can be read: a refresh every kBlockRefreshMs at most.
    if (calls > 1) {
        // One timestamp for the whole process, shared by every caller of the block form.
        static std::atomic<int64_t> lastRefresh{0};
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        const int64_t last = lastRefresh.load(std::memory_order_relaxed);
        // Skips only when under 40 ms have passed and the clock has not gone below the stored
        // value.
        if (now - last < kBlockRefreshMs && now >= last)
            return;
        lastRefresh.store(now, std::memory_order_relaxed);
    }
    if (mode == 'e')
        refreshSectorMode(page, position, folderCount, fileCount, name);
    else
        refreshRecordMode(page, position, folderCount, fileCount, name);
}
