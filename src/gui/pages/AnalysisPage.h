// The analysis page (class RecoveryAnalysis): starts one analysis worker, shows its progress and an elapsed-time clock,
// offers Pause/Resume, Stop, Back and Hide/Show Details, and moves on to the results browser
// (or closes) when the worker has finished.
#pragma once
#include "engine/Analysis.h"
#include "engine/AnalysisClock.h"
#include "gui/controls/CDialog.h"

#include <QHash>
#include <functional>

class QProgressBar;
class QPushButton;
class QTimer;

// Runs the results browser modally over the found lists (GUI thread).
void RunResultsBrowser();
// Tests: what RunResultsBrowser runs instead; empty puts the browser back.
void SetResultsBrowserForTesting(std::function<void()> browser);

class RecoveryAnalysis : public CDialog, public AnalysisPage {
    Q_OBJECT
public:
    explicit RecoveryAnalysis(QWidget *parent = nullptr);
    ~RecoveryAnalysis() override;

    // 1 while Pause holds the worker.
    int Paused() const { return paused_; }
    const AnalysisClock &Clock() const { return clock_; }
    // The worker this page started.
    AnalysisWorkerKind StartedWorker() const { return started_; }
    // Timer 2 (the clock) and timer 1 (the cycling bar).
    bool ClockTimerActive() const;
    bool CycleTimerActive() const;
    // A Stop, Back or close question is open.
    bool QuestionOpen() const { return questionOpen_; }

protected:
    void showEvent(QShowEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    // Enter does nothing here: Next is disabled on this page.
    void OnOK() override {}
    // Esc: Back.
    void OnCancel() override { OnBack(); }

    void ApplyControlText(int id, const QString &text) override;
    void ApplyControlVisible(int id, bool visible) override;
    void ApplyProgressBar(int percent) override;
    void ApplyTimers(AnalysisTimerCommand command) override;
    void OnRepaint() override { CheckFinished(); }

public:
    // The copy-error question from the imaging worker; Abort clears the three answers.
    bool ImageWriteFailed(const QString &target) override;

protected:

private:
    void MakeControls();
    void OnInitDialog();
    void SetUpPage();
    void ChooseAndStartWorker();
    void LayoutPage();

    void OnPause();
    void OnStop();
    void OnBack();
    void OnDetails();
    void OnHelp();
    void OnClockTimer();
    // Imaging: the time left at the pace so far, on the status line.
    void ShowImagingTimeLeft(int percent);
    void OnCycleTimer();

    // What the page does once a worker has set a finishing flag.
    void CheckFinished();
    void TellUnreadFolders();
    // Runs a question box; a worker that finishes meanwhile is acted on after the answer.
    bool Ask(const QString &text);
    // Timers held while the worker is held (Pause, the Stop question, the Back question).
    void HoldTimers(bool clockToo);
    void RestartTimers(bool clockToo);
    // Waits (serving events) until the worker is parked at a checkpoint or has ended.
    void WaitUntilWorkerHolds();
    // Stops the worker at its next checkpoint and waits until it has ended.
    void StopWorker();
    void Close(int result);
    WorkerControl *CurrentControl() const;

    QWidget *Item(int id) const { return items_.value(id); }
    void SetShown(int id, bool shown);

    QHash<int, QWidget *> items_;
    QProgressBar *bar_ = nullptr;
    QPushButton *pauseButton_ = nullptr;
    QPushButton *detailsButton_ = nullptr;
    QTimer *clockTimer_ = nullptr;  // timer 2
    QTimer *cycleTimer_ = nullptr;  // timer 1
    AnalysisClock clock_;
    AnalysisWorkerKind started_ = AnalysisWorkerKind::None;
    int paused_ = 0;
    int cycleStep_ = 0;
    bool cycleWanted_ = false;  // timer 1 was started and is to run again after a hold
    bool initialised_ = false;
    bool questionOpen_ = false;
    bool finishing_ = false;    // the finish, Back or close is under way
    bool imaging_ = false;
};
