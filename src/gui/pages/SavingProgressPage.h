// The saving progress page (class DataCopyProgress): its worker walks the checked folders of the results tree and has
// the marked files written below the destination, while the page shows the progress and
// offers Pause, Stop, Skip and Hide Details. Its extractor methods also serve callers on the
// GUI thread; workers (the preview, the search dialog) use ExtractFoundFile (SavingWalk.h),
// the same service without a window.
#pragma once
#include "platform/Worker.h"
#include "gui/controls/CDialog.h"
#include "saving/SavingWalk.h"

#include <QHash>
#include <atomic>
#include <cstdint>
#include <memory>

class CHoverButton;
class CLabel;
class QLabel;
class QProgressBar;

class DataCopyProgress : public CDialog, public SavingProgressSink {
    Q_OBJECT
public:
    // Clears the copy-error choices and becomes SavingProgressInstance.
    explicit DataCopyProgress(QWidget *parent = nullptr);
    ~DataCopyProgress() override;

    // 1 once the worker ended or Stop was confirmed.
    std::atomic<int32_t> SavingDone{0};
    // 1 while the detail texts are hidden; then no text is written.
    std::atomic<int32_t> HideDetails{0};
    // Seconds spent paused so far, and when Pause was pressed.
    std::atomic<int64_t> PausedSecondsTotal{0};
    int64_t PauseStartTime = 0;

    // The extractors for callers on the GUI thread: path is the full target path (its last
    // element becomes a SafeFileName). applyFilters 1: saving mode with this page's progress.
    ExtractResult SaveNtfsFile(const QString &path, const QString &name, uint64_t size, uint64_t sector,
                               uint32_t parent, uint32_t id, int applyFilters, int deleted, uint32_t timeHigh,
                               uint32_t timeLow);
    ExtractResult SaveFatFile(const QString &path, const QString &name, uint32_t size, uint32_t firstCluster,
                              int applyFilters, int deleted, uint32_t dosTime, uint32_t dosDate);

    // The saving worker runs.
    bool SavingRunning() const { return worker_.IsRunning(); }
    WorkerControl &SavingControlOfWorker() { return worker_.Control(); }
    // Texts and bars as they stand (tests and the screenshot).
    QString ControlText(int id) const;
    int BarValue(int id) const;

    // SavingProgressSink, from any thread.
    bool DetailsHidden() const override { return HideDetails.load() != 0; }
    int64_t PausedSeconds() const override { return PausedSecondsTotal.load(); }
    void SetText(int id, const QString &text) override;
    void SetBar(int id, int percent) override;

    // The button handlers.
    void OnPause();
    void OnStop();
    void OnSkip();
    void OnHideDetails();

protected:
    void showEvent(QShowEvent *e) override;
    // Enter is the Pause button's command; Esc and the close box are Stop's.
    void OnOK() override { OnPause(); }
    void OnCancel() override { OnStop(); }

private:
    struct Link;
    void MakeControls();
    void OnInitDialog();
    void StartSaving();
    void OnWorkerDone();
    static void Flush(const std::shared_ptr<Link> &link);

    QHash<int, QWidget *> items_;
    CHoverButton *pause_ = nullptr;
    CHoverButton *stop_ = nullptr;
    CHoverButton *skip_ = nullptr;
    CHoverButton *details_ = nullptr;
    QProgressBar *fileBar_ = nullptr;
    QProgressBar *overallBar_ = nullptr;
    std::shared_ptr<Link> link_;
    SavingWalkInput input_;
    WorkerThread worker_;
    bool initialised_ = false;
    bool stopping_ = false;
    bool paused_ = false;
};

// The page constructed last (null once it is gone).
extern std::atomic<DataCopyProgress *> SavingProgressInstance;

// Opens a recovered file with the desktop's program for it; when there is none, lets the user
// pick a program and starts it with the file (no shell).
void OpenRecoveredFile(const QString &file);

// Puts the saving progress page behind the destination dialog's OK (called once at start).
void InstallDataCopyProgress();
