/*
 * Runs the disk count on a worker thread while the page shows a wait cursor, then hands control
 * back through the page's callback.
 */
#include "gui/common/DiskCount.h"
#include "diskio/GeometryCache.h"
#include "platform/Worker.h"

#include <QPointer>
#include <QWidget>

std::function<void()> &DiskCounter()
{
    static std::function<void()> counter = [] { CachePhysicalDiskGeometry(); };
    return counter;
}

QString CountingDisksText()
{
    return QStringLiteral("Looking for disks. Please Wait...");
}

void CountDisksOffGui(QWidget *page, WorkerThread &worker, std::function<void()> done)
{
    page->setCursor(Qt::WaitCursor);
    // Copied now, so replacing DiskCounter while a count runs does not change this run; an empty
    // counter skips the count, but done still runs.
    const std::function<void()> count = DiskCounter();
    QPointer<QWidget> guard(page);
    worker.Start([count] {
        if (count)
            count();
    },
                 [guard, done = std::move(done)] {
                     // When the page has been destroyed before the count ends, both the cursor
                     // reset and done are skipped.
                     if (!guard)
                         return;
                     guard->unsetCursor();
                     done();
                 });
}
