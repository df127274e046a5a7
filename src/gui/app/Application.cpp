/*
 * Starts the GUI: removes stale temp run folders, sets the program identity, installs the hooks
 * the widget-free side calls, runs the main page modally, then removes this run's temp folder.
 * With NORVANE_SCREENSHOT set, a 100 ms timer waits until the page has been on screen for three
 * ticks, or until 10 s pass. It then saves a PNG and closes the page, and a failed save turns into
 * exit code 1.
 */
#include "gui/app/Application.h"
#include "gui/app/MainPage.h"
#include "gui/common/MessageBoxes.h"
#include "gui/common/PageFlow.h"
#include "gui/dialogs/SectorsBadStatusAction.h"
#include "platform/Paths.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "gui/pages/SavingProgressPage.h"
#include "gui/dialogs/SavingDialogHooks.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>

void InstallUiHooks()
{
    UiHookTable &hooks = UiHooks();
    hooks.information = [](const QString &text) {
        ViewMsgBox box;
        box.MessageText = text;
        box.DoModal();
    };
    hooks.question = [](const QString &text) {
        ViewQuestionMsg box;
        box.MessageText = text;
        return box.DoModal();
    };
    hooks.allocationFailure = [](const QString &text) { ShowSystemMessageBox(text, SystemBoxIcon::Error); };
    // The bad-sector question (Retry, Skip, Retry All, Skip All).
    hooks.badSectorQuestion = [] { return RunBadSectorQuestion(); };
    InstallSavingDialogHooks();
    InstallDataCopyProgress();
    InstallPageFlow();
}

namespace {
// Once the page is on screen: its picture into the file, then IDOK ends the run.
void ScheduleScreenshot(CRecoveryMode &page, const QString &file, bool &saved)
{
    auto *timer = new QTimer(&page);
    // Caps the wait, so a page that never becomes exposed is still captured and closed after 10
    // seconds.
    auto deadline = std::make_shared<QDeadlineTimer>(10000);
    auto frames = std::make_shared<int>(0);
    // page and saved are captured by reference. RunApplication keeps both alive across DoModal,
    // and the timer is a child of page.
    QObject::connect(timer, &QTimer::timeout, &page, [&page, &saved, file, timer, deadline, frames] {
        QWindow *window = page.windowHandle();
        const bool onScreen = page.isVisible() && window && window->isExposed();
        if (onScreen)
            ++*frames;
        // A few ticks on screen so the first paint has reached the display.
        if (*frames < 3 && !deadline->hasExpired())
            return;
        timer->stop();
        QPixmap shot;
        if (onScreen && window->screen())
            shot = window->screen()->grabWindow(page.winId());
        // Falls back to rendering the widget when the screen grab failed or its size differs from
        // the page.
        if (shot.isNull() || shot.size() != page.size())
            shot = page.grab();
        saved = shot.save(file, "PNG");
        // Ending the modal page makes DoModal return in RunApplication.
        page.EndDialog(IDOK);
    });
    timer->start(100);
}
}

int RunApplication(int argc, char **argv)
{
    QApplication app(argc, argv);
    RemoveStaleRunFolders(QDir::tempPath());
    InitProgramIdentity();
    InstallUiHooks();
    CRecoveryMode page;
    const QString screenshot = qEnvironmentVariable("NORVANE_SCREENSHOT");
    bool saved = false;
    if (!screenshot.isEmpty())
        ScheduleScreenshot(page, screenshot, saved);
    page.DoModal();
    RemoveRunTempFolder();
    // Exit code 1 only in screenshot mode. saved also stays false when the page was closed before
    // the timer fired.
    if (!screenshot.isEmpty() && !saved)
        return 1;
    return 0;
}
