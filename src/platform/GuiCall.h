// Calls from worker threads onto the GUI thread.
#pragma once
#include <functional>

bool IsGuiThread();
// Queued: returns at once; fn runs later on the GUI thread (at once when there is no application).
void PostToGui(std::function<void()> fn);
// Blocking: runs fn on the GUI thread and returns when it has run. On the GUI thread it runs directly.
void CallOnGui(const std::function<void()> &fn);
