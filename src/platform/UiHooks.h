// What the widget-free side asks of the user interface. The widget layer installs the real
// boxes at start; tests install recorders or scripted answers.
#pragma once
#include <QString>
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
int AskBadSectorQuestion();
[[noreturn]] void ReportAllocationFailure(const QString &text);
