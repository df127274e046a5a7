// The small dialog that counts the checked selection under the recovery filter on a worker,
// showing the file count and the data size as they grow. Stop asks before it ends the walk;
// the counts reached stay in SelectionCounters.
#pragma once
#include "platform/Worker.h"
#include "gui/controls/CDialog.h"
#include "saving/DataSize.h"

class CHoverButton;
class CLabel;
class QTimer;

class CalculateDataSize : public CDialog {
    Q_OBJECT
public:
    explicit CalculateDataSize(QWidget *parent = nullptr);
    ~CalculateDataSize() override;

    // 0 not started, 1 running, 2 finished.
    int EvaluationState() const { return state_; }
    WorkerThread &Worker() { return worker_; }

protected:
    void OnOK() override;      // Stop (button 1, Enter)
    void OnCancel() override;  // Esc and the close box ask the same as Stop
    void showEvent(QShowEvent *e) override;

private:
    void OnInitDialog();
    void Start();
    void OnWorkerDone();
    void UpdateLabels();
    void Close();

    int state_ = 0;
    bool asking_ = false;
    bool closed_ = false;
    CHoverButton *stop_ = nullptr;
    CLabel *bytes_ = nullptr;      // 1057
    CLabel *files_ = nullptr;      // 1056
    CLabel *checking_ = nullptr;   // 1053
    CLabel *filesCaption_ = nullptr;
    CLabel *bytesCaption_ = nullptr;
    CHoverButton *cancel_ = nullptr;
    QTimer *labelTimer_ = nullptr;
    ResultsSelection selection_;
    FileSystemKind fileSystem_{};
    FileSystemKind workingFileSystem_{};
    WorkerThread worker_;
};
