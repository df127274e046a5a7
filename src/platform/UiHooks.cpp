/*
 * Forwards user-interface requests to the hooks in one table. Each request runs on the GUI thread
 * through CallOnGui while the caller waits. A missing hook gives a fixed default answer instead.
 * The bad-sector question also carries where the read failed: a thread-local chain of
 * ReadingFileScope objects supplies the file name, and askedPlace exposes that place to the hook
 * while it runs.
 */
#include "platform/UiHooks.h"
#include "platform/GuiCall.h"
#include "platform/Paths.h"
#include "platform/SharedState.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

UiHookTable &UiHooks()
{
    static UiHookTable table;
    return table;
}

void ShowInformation(const QString &text)
{
    // The hook is copied first, so changing the table during the call does not affect this call.
    auto hook = UiHooks().information;
    if (!hook)
        return;
    CallOnGui([&] { hook(text); });
}

int AskQuestion(const QString &text)
{
    auto hook = UiHooks().question;
    // Without a hook the answer is 2, which means No.
    if (!hook)
        return 2;
    int answer = 2;
    CallOnGui([&] { answer = hook(text); });
    return answer;
}

namespace {
// Points to the innermost scope's function on this thread. Each scope restores outer_ when it
// ends, so scopes nest last-in first-out.
thread_local const std::function<QString()> *readingFile = nullptr;
BadSectorPlace askedPlace;   // GUI thread only
}

ReadingFileScope::ReadingFileScope(const std::function<QString()> &file) : outer_(readingFile)
{
    readingFile = &file;
}

ReadingFileScope::~ReadingFileScope()
{
    readingFile = outer_;
}

BadSectorPlace CurrentBadSectorPlace()
{
    return askedPlace;
}

int AskBadSectorQuestion(uint64_t sector, uint32_t count)
{
    auto hook = UiHooks().badSectorQuestion;
    if (!hook)
        return -1;
    // The file-name function runs here on the calling thread, and only when a hook exists and the
    // scope's function is non-empty.
    BadSectorPlace place{sector, count, readingFile && *readingFile ? (*readingFile)() : QString()};
    int answer = -1;
    CallOnGui([&] {
        // The place is swapped in for the hook's duration and then restored. A nested question
        // asked from the hook's own event loop therefore sees its own place, and the outer place
        // returns afterwards.
        const BadSectorPlace outer = std::exchange(askedPlace, place);
        answer = hook();
        askedPlace = outer;
    });
    return answer;
}

void ReportAllocationFailure(const QString &text)
{
    auto hook = UiHooks().allocationFailure;
    if (hook)
        CallOnGui([&] { hook(text); });
    else
        std::fprintf(stderr, "%s: %s\n", qPrintable(ProgramIdentity.ProgramCaption), qPrintable(text));
    // Ends as every other exit does: exit code 0, the run's folder removed.
    RemoveRunTempFolder();
    // _Exit skips destructors and atexit handlers, which is why the run folder is removed
    // explicitly just before.
    std::_Exit(0);
}
