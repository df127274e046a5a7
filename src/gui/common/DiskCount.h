// Counting the disks (the geometry cache rebuilt, each disk opened) off the GUI thread, so that
// a page takes input while it runs.
#pragma once
#include <QString>
#include <functional>

class QWidget;
class WorkerThread;

// The count itself: CachePhysicalDiskGeometry (tests hold it back or replace it).
std::function<void()> &DiskCounter();
// The line a page shows while the disks are counted.
QString CountingDisksText();
// Runs DiskCounter() on worker with a wait cursor over page; done runs on the GUI thread once
// it has ended, unless page is gone by then.
void CountDisksOffGui(QWidget *page, WorkerThread &worker, std::function<void()> done);
