// Drives the wizard's modal pages from a timer while the test's own click runs their loops
// (GUI tests): answers the information boxes and questions (OK), the file dialogs, the
// destination dialog and the saving questions, and runs the steps given for the results page
// and the partition list page in order, each once its page is active and idle.
#pragma once
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <deque>
#include <functional>

class ExhaustiveDisplayPartitionInformation;
class ViewDataInControls;

class WizardDriver : public QObject {
public:
    using ResultsStep = std::function<void(ViewDataInControls &)>;
    using PartitionStep = std::function<void(ExhaustiveDisplayPartitionInformation &)>;

    WizardDriver();
    ~WizardDriver() override;

    // Appends a step for the next time the page is active and idle.
    WizardDriver &OnResults(ResultsStep step);
    WizardDriver &OnPartitionList(PartitionStep step);
    bool StepsDone() const { return resultsSteps_.empty() && partitionSteps_.empty() && !resultsRunning_ && !partitionRunning_; }

    // A save-file dialog gets saveLogAs, an open-file dialog openLog; an empty one is cancelled.
    QString saveLogAs, openLog;
    // The destination dialog saves here.
    QString destination;

    QStringList messages, questions, copyErrors;
    int fileDialogs = 0;
    bool sawResults = false, sawPartitionList = false, sawDestination = false, sawProgress = false;

    // The results page has its tree and no worker runs (nor the log writer).
    static bool ResultsIdle(ViewDataInControls &page);
    // Common steps: a button of the page clicked.
    static ResultsStep ClickResults(int control);
    static PartitionStep ClickPartitionList(int control);

private:
    void Poll();

    QTimer timer_;
    std::deque<ResultsStep> resultsSteps_;
    std::deque<PartitionStep> partitionSteps_;
    int resultsRunning_ = 0, partitionRunning_ = 0;
};

class QTreeWidgetItem;
// The tree below item as paths ("/Docs", "/Docs/a.txt"), in tree order.
QStringList TreePaths(QTreeWidgetItem *item);
