// Calls from worker threads onto the GUI thread. The calls wait in a queue of our own under our
// own lock (Qt's event loop only wakes the GUI thread to run them, in the order posted), and a
// blocking call waits on a condition of our own, so that every hand-off is visible to the
// thread sanitizer.
#pragma once
#include <functional>

bool IsGuiThread();
// Queued: returns at once; fn runs later on the GUI thread (at once when there is no application).
void PostToGui(std::function<void()> fn);
// Blocking: runs fn on the GUI thread and returns when it has run. On the GUI thread it runs directly.
void CallOnGui(const std::function<void()> &fn);
