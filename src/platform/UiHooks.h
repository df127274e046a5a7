// What the widget-free side asks of the user interface. The widget layer installs the real
// boxes at start; tests install recorders or scripted answers.
#pragma once
#include <QString>
#include <cstdint>
#include <functional>

struct UiHookTable {
    // The information box (ViewMsgBox).
    std::function<void(const QString &text)> information;
    // The question box (ViewQuestionMsg): 1 Yes, 2 No.
    std::function<int(const QString &text)> question;
    // The bad-sector question: returns the button's choice 0 to 3, or -1 when it was closed
    // without a choice (the previous answer stands).
    std::function<int()> badSectorQuestion;
    // A failed allocation of a found record: the system-modal box; the process ends after it.
    std::function<void(const QString &text)> allocationFailure;
};

UiHookTable &UiHooks();

// From any thread: the box runs on the GUI thread and the caller waits for it.
void ShowInformation(const QString &text);
int AskQuestion(const QString &text);
// The bad-sector question about the sectors [sector, sector + count) of a failed read; it also
// names the file being read when a ReadingFileScope of the calling thread says which.
int AskBadSectorQuestion(uint64_t sector, uint32_t count);
[[noreturn]] void ReportAllocationFailure(const QString &text);

// Where the read failed that the open bad-sector question is about.
struct BadSectorPlace {
    uint64_t sector = 0;
    uint32_t count = 0;
    QString file;   // empty when not known
};
// The place of the question being asked (GUI thread, while the hook runs).
BadSectorPlace CurrentBadSectorPlace();

// While it lives, the bad-sector questions of this thread name the file that file() gives (asked
// only when a question comes).
class ReadingFileScope {
public:
    explicit ReadingFileScope(const std::function<QString()> &file);
    ~ReadingFileScope();
    ReadingFileScope(const ReadingFileScope &) = delete;
    ReadingFileScope &operator=(const ReadingFileScope &) = delete;

private:
    const std::function<QString()> *outer_;
};
