/*
 * Runs the disk imaging worker and turns its result into the texts the page shows.
 * DiskImageThreadProc wires the page into DiskImageHooks: the stop query, throttled progress, the
 * bar, the write-failure prompt and a mapped run's rescue line. It then calls CopyDiskImage,
 * rewrites the rescue line from the final totals, shows the end message with any bad-area note and
 * raises ImageDone. DiskImageEndMessage picks a headline by how the copy ended and appends notes
 * on unread, unwritten, pending and bad data.
 */
#include "engine/DiskImageWorker.h"
#include "engine/Analysis.h"
#include "engine/AnalysisProgress.h"
#include "engine/ScanWorkers.h"
#include "engine/SizeText.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"

#include <QStringList>
#include <chrono>
#include <cstring>

namespace {
QString sectorsText(uint64_t n)
{
    // Singular only for exactly one sector; 0 gives "0 sectors".
    return n == 1 ? QStringLiteral("1 sector") : QStringLiteral("%1 sectors").arg(n);
}

QString errorText(int error)
{
    // error is taken as an errno value, rendered through the local 8-bit encoding.
    return QString::fromLocal8Bit(std::strerror(error));
}
}

QString DiskImageEndMessage(const DiskImageResult &r)
{
    // The byte figures below are sector counts times this size.
    const uint64_t ss = uint64_t(SourceSelection.SectorSize);
    QString text;
    switch (r.end) {
    case DiskImageEnd::Completed:
        // Any unwritten sector turns a completed copy into "with errors"; unread sectors alone
        // keep the success headline and are noted below.
        text = r.unwritten == 0 ? QStringLiteral("Disk Image created successfully.")
                                : QStringLiteral("Disk Image created with errors.");
        break;
    case DiskImageEnd::Stopped:
    // A stop and an abort share one text.
    case DiskImageEnd::Aborted:
        text = QStringLiteral("Disk Image creation aborted.");
        break;
    case DiskImageEnd::TargetFull:
        text = QStringLiteral("Disk Image creation aborted.\n\nThe target is full: \"%1\" could not be written "
                              "after %2 of %3.")
                   .arg(r.failedPath, CapacityText(r.copied * ss), CapacityText(r.sectors * ss));
        break;
    case DiskImageEnd::NotCreated:
        text = QStringLiteral("Disk Image creation aborted.\n\nThe file \"%1\" cannot be created: %2.")
                   .arg(r.failedPath, errorText(r.error));
        break;
    case DiskImageEnd::NoTarget:
        text = QStringLiteral("Disk Image creation aborted.\n\nThe target disk %1 cannot be opened for writing: %2.")
                   .arg(r.failedPath, errorText(r.error));
        break;
    case DiskImageEnd::NotRegularFile:
        text = QStringLiteral("Disk Image creation aborted.\n\n\"%1\" is not a regular file (a link, a folder or a "
                              "device); nothing was written through it. Please remove it or choose another folder.")
                   .arg(r.failedPath);
        break;
    case DiskImageEnd::TargetIsSource:
        text = QStringLiteral("Disk Image creation aborted.\n\n\"%1\" is, or holds, the source being imaged; nothing "
                              "was written to it. Please choose another target.")
                   .arg(r.failedPath);
        break;
    case DiskImageEnd::TargetChanged:
        text = QStringLiteral("Disk Image creation aborted.\n\nThe target disk %1 is no longer the disk that was "
                              "confirmed (a disk was attached or removed); nothing was written to it. Please choose "
                              "the target disk again.")
                   .arg(r.failedPath);
        break;
    case DiskImageEnd::SourceChanged:
        text = QStringLiteral("Disk Image creation aborted.\n\nThe source %1 no longer stands for the disk the copy "
                              "started from (a disk was attached or removed); no other disk was read. Please choose "
                              "the source again.")
                   .arg(r.failedPath);
        break;
    case DiskImageEnd::NoSpace:
        text = QStringLiteral("Disk Image creation aborted.\n\nThe target \"%1\" has %2 free; the image needs %3. "
                              "Nothing was written. Please choose another target.")
                   .arg(r.failedPath, CapacityText(r.freeBytes), CapacityText(r.needBytes));
        break;
    case DiskImageEnd::MapUnusable:
        text = QStringLiteral("Disk Image creation aborted.\n\nThe map \"%1\" cannot be used with this source and "
                              "image (%2); nothing was written.")
                   .arg(r.failedPath, r.detail.isEmpty() ? errorText(r.error) : r.detail);
        break;
    }
    // Notes follow any ending, not only completion, one per line after a blank line.
    QStringList notes;
    if (r.unread > 0)
        notes << QStringLiteral("%1 could not be read and were written as zeros.").arg(sectorsText(r.unread));
    if (r.unwritten > 0)
        notes << QStringLiteral("%1 could not be written to the target.").arg(sectorsText(r.unwritten));
    // The pending and bad-area notes apply only to runs that used a map.
    if (r.mapped && r.pendingBytes > 0)
        notes << QStringLiteral("%1 not read yet: run the copy again with the same map to go on.")
                     .arg(CapacityText(r.pendingBytes));
    if (r.mapped && r.badAreas > 0)
        notes << QStringLiteral("%1 in %2 bad areas, as the map shows.").arg(CapacityText(r.badBytes)).arg(r.badAreas);
    if (!notes.isEmpty())
        text += QStringLiteral("\n\n") + notes.join(QLatin1Char('\n'));
    return text;
}

QString DiskImageBadAreaNote(const DiskImageResult &r)
{
    // Empty unless a mapped run completed with bad bytes or bytes still unread.
    if (!r.mapped || r.end != DiskImageEnd::Completed || (r.badBytes == 0 && r.pendingBytes == 0))
        return QString();
    return QStringLiteral("To see the folders and files on the bad areas, open the image as the source: its map lies "
                          "beside it, and the results mark each folder and file the bad areas touched.");
}

QString RescuePassName(char pass)
{
    // Any other character, including the '+' the worker sets once nothing is pending, reads as
    // "finished".
    switch (pass) {
    case '?': return QStringLiteral("copying");
    case '*': return QStringLiteral("trimming");
    case '/': return QStringLiteral("scraping");
    case '-': return QStringLiteral("retrying");
    default: return QStringLiteral("finished");
    }
}

QString RescueProgressText(const RescueProgress &p)
{
    // Seconds are truncated to whole numbers: 2,999 ms shows 0 if under 1,000, else 2 here.
    return QStringLiteral("Pass : %1   Rescued : %2 of %3   Bad Areas : %4 (%5)   Last Good Read : %6 s ago")
        .arg(RescuePassName(p.pass), CapacityText(p.rescuedBytes), CapacityText(p.total), QString::number(p.badAreas),
             CapacityText(p.badBytes), QString::number(p.msSinceGoodRead / 1000));
}

namespace {
int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}

int DiskImageThreadProc(AnalysisPage *page)
{
    if (!page)
        return 0;
    // The stop hook reads this flag, so a stop left set would end the copy at once.
    page->StopRequested = 0;
    // The imaging report's counter. The progress hook captures it by reference, so it lives for
    // the whole copy.
    int32_t counter = 0;
    DiskImageHooks hooks;
    hooks.stopRequested = [page] { return page->StopRequested.load() != 0; };
    hooks.progress = [page, &counter](uint64_t written, uint64_t sector, const QString &name) {
        ReportImagingProgress(page, written, sector, name, &counter);
    };
    hooks.progressBar = [page](int percent) { page->SetProgressBar(percent); };
    // The page decides what a failed write to target leads to, and its answer goes back to the
    // copier.
    hooks.writeFailed = [page](const QString &target) { return page->ImageWriteFailed(target); };
    // Mapped runs: the rescue line, at most four times a second, and as the map ends.
    RescueProgress last;
    bool reported = false;
    int64_t shownAt = 0;
    // last keeps the newest report even when the text is skipped, so the final line can be rebuilt
    // from it.
    hooks.rescueProgress = [page, &last, &reported, &shownAt](const RescueProgress &r) {
        last = r;
        const int64_t now = steadyMs();
        // At most one refresh per 250 ms. The first report always shows and also reveals the line;
        // a clock reading below shownAt also refreshes.
        if (reported && now - shownAt < 250 && now >= shownAt)
            return;
        shownAt = now;
        page->SetControlText(AnalysisControl::RescueLine, RescueProgressText(r));
        if (!reported)
            page->ShowControl(AnalysisControl::RescueLine, true);
        reported = true;
    };
    const DiskImageResult result = CopyDiskImage(hooks);
    // Only when the line was shown: it gets the run's final totals, and '+' when nothing is
    // pending so the pass reads "finished".
    if (result.mapped && reported) {
        last.rescuedBytes = result.rescuedBytes;
        last.badBytes = result.badBytes;
        last.badAreas = result.badAreas;
        if (result.pendingBytes == 0)
            last.pass = '+';
        page->SetControlText(AnalysisControl::RescueLine, RescueProgressText(last));
    }
    QString end = DiskImageEndMessage(result);
    // The note follows the end message after a blank line, in the same box.
    if (const QString note = DiskImageBadAreaNote(result); !note.isEmpty())
        end += QStringLiteral("\n\n") + note;
    ShowInformation(end);
    // ImageDone is raised and the stop cleared before the repaint.
    page->ImageDone = 1;
    page->StopRequested = 0;
    page->Repaint();
    return 0;
}
