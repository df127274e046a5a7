/*
 * Implements the driver: a 20 ms timer calls Poll, which looks at the active modal widget, answers
 * it according to its type and records what it saw in the public fields. Steps queued by OnResults
 * and OnPartitionList wait in deques. Poll hands the front step to the event loop only when its
 * page is active, no earlier step of that page is still running and the page is ready. This way
 * each page's steps run one at a time and in order, and StepsDone becomes true once both queues
 * are empty and both counters are back to zero.
 */
#include "support/WizardDriver.h"
#include "gui/common/MessageBoxes.h"
#include "engine/AnalysisLog.h"
#include "gui/pages/PartitionListPage.h"
#include "gui/pages/FolderTreeCtrl.h"
#include "gui/pages/ResultsPage.h"
#include "platform/SharedState.h"
#include "gui/dialogs/DataCopyPath.h"
#include "gui/pages/SavingProgressPage.h"
#include "gui/dialogs/ErrorCopying.h"
#include "gui/dialogs/FileReplaceOptions.h"
#include "support/ModalHelper.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>

WizardDriver::WizardDriver()
{
    // Polling starts at construction and ends with the driver, because the timer is a member.
    connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
    timer_.start(20);
}

WizardDriver::~WizardDriver() = default;

WizardDriver &WizardDriver::OnResults(ResultsStep step)
{
    resultsSteps_.push_back(std::move(step));
    return *this;
}

WizardDriver &WizardDriver::OnPartitionList(PartitionStep step)
{
    partitionSteps_.push_back(std::move(step));
    return *this;
}

// True only when the tree has both a root and a shown item, and neither the page's own workers,
// the global checkbox-click flag nor the log writer is busy.
bool WizardDriver::ResultsIdle(ViewDataInControls &page)
{
    return page.Tree()->RootItem && page.Tree()->ShownItem && !page.StartupRunning() && !page.ListThreadsBusy()
           && !CheckboxClickThread.load() && !page.SelectAllRunning() && !page.DeselectAllRunning()
           && !SaveLogRunning();
}

WizardDriver::ResultsStep WizardDriver::ClickResults(int control)
{
    return [control](ViewDataInControls &page) { page.Control<QAbstractButton>(control)->click(); };
}

WizardDriver::PartitionStep WizardDriver::ClickPartitionList(int control)
{
    return [control](ExhaustiveDisplayPartitionInformation &page) { page.Control<QAbstractButton>(control)->click(); };
}

void WizardDriver::Poll()
{
    QWidget *w = QApplication::activeModalWidget();
    if (!w || !w->isVisible())
        return;
    // A step runs from the event loop, not inside this poll; the page's next step waits for it.
    auto runStep = [](int &running, QWidget *page, auto step, auto &self) {
        // The counter rises before the step is queued, so later polls skip the page. It falls only
        // after the step returns, which includes any modal loop the step opens. It also falls when
        // the page was destroyed and the QPointer guard skipped the step.
        ++running;
        QPointer<QWidget> guard = page;
        QTimer::singleShot(0, page, [&running, guard, step = std::move(step), &self] {
            if (guard)
                step(self);
            --running;
        });
    };
    if (auto *box = qobject_cast<ViewMsgBox *>(w)) {
        messages << box->MessageText;
        box->EndDialog(IDOK);
    } else if (auto *q = qobject_cast<ViewQuestionMsg *>(w)) {
        questions << q->MessageText;
        q->EndDialog(IDOK);
    } else if (auto *dialog = qobject_cast<QFileDialog *>(w)) {
        ++fileDialogs;
        // The accept mode chooses the answer; an empty answer rejects the dialog instead.
        const QString path = dialog->acceptMode() == QFileDialog::AcceptSave ? saveLogAs : openLog;
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        ChooseInFileDialog(dialog, path);
    } else if (auto *replace = qobject_cast<FileReplaceOptions *>(w)) {
        // Names found twice in a folder: every later one under a free name.
        replace->findChild<QCheckBox *>(QStringLiteral("1010"))->setChecked(true);
        // Checking the box happens now, while the click is deferred until after this poll returns.
        QTimer::singleShot(0, replace, [replace] { replace->findChild<QAbstractButton *>(QStringLiteral("1152"))->click(); });
    } else if (auto *error = qobject_cast<ErrorCopying *>(w)) {
        copyErrors << QStringLiteral("copy error");
        QTimer::singleShot(0, error, [error] { error->findChild<QAbstractButton *>(QStringLiteral("1305"))->click(); });
    } else if (auto *target = qobject_cast<DataCopyPath *>(w)) {
        // The property marks the dialog as answered, so later polls that find it still open
        // neither retype the path nor click again.
        if (!target->property("nvAnswered").toBool()) {
            sawDestination = true;
            target->setProperty("nvAnswered", true);
            target->Control<QLineEdit>(1080)->setText(destination);
            QTimer::singleShot(0, target, [target] { target->Control<QAbstractButton>(1)->click(); });
        }
    } else if (qobject_cast<DataCopyProgress *>(w)) {
        sawProgress = true;
    } else if (auto *results = qobject_cast<ViewDataInControls *>(w)) {
        sawResults = true;
        // A step waits for the page to be idle and for the previous step to finish; otherwise a
        // later poll tries again.
        if (resultsRunning_ || resultsSteps_.empty() || !ResultsIdle(*results))
            return;
        ResultsStep step = std::move(resultsSteps_.front());
        resultsSteps_.pop_front();
        runStep(resultsRunning_, results, std::move(step), *results);
    } else if (auto *list = qobject_cast<ExhaustiveDisplayPartitionInformation *>(w)) {
        sawPartitionList = true;
        // The partition list page waits only for the log writer.
        if (partitionRunning_ || partitionSteps_.empty() || SaveLogRunning())
            return;
        PartitionStep step = std::move(partitionSteps_.front());
        partitionSteps_.pop_front();
        runStep(partitionRunning_, list, std::move(step), *list);
    }
}

// Walks depth-first, each item before its children, joining the column-0 texts with '/'. The item
// passed in is not itself part of the output.
static void CollectPaths(QTreeWidgetItem *item, const QString &prefix, QStringList &out)
{
    for (int i = 0; i < item->childCount(); ++i) {
        QTreeWidgetItem *child = item->child(i);
        const QString path = prefix + '/' + child->text(0);
        out << path;
        CollectPaths(child, path, out);
    }
}

QStringList TreePaths(QTreeWidgetItem *item)
{
    QStringList out;
    // A null item gives an empty list.
    if (item)
        CollectPaths(item, QString(), out);
    return out;
}
