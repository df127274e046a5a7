/*
 * Runs the recovery wizard's analysis page and hands over to the results browser when a run ends.
 * Controls are built in the constructor, but the page sets itself up only on its first show: it
 * registers in AnalysisPageInstance, starts the chosen worker and schedules CheckFinished. The
 * Apply methods carry the run's updates onto labels, visibility, the progress bar and two timers:
 * a clock timer for elapsed time and a cycle timer that moves the bar in a loop. Pause, Stop, Back
 * and the close box hold the worker while they ask. CheckFinished turns the run's shared flags
 * into a single close, guarded by finishing_.
 */
#include "gui/pages/AnalysisPage.h"
#include "gui/common/HelpPage.h"
#include "gui/common/MessageBoxes.h"
#include "gui/common/PageFlow.h"
#include "engine/AnalysisLog.h"
#include "engine/AnalysisProgress.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "saving/Filter.h"
#include "saving/SavingQuestions.h"
#include "gui/controls/CBitmapStatic.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "gui/controls/PageMenu.h"
#include "gui/controls/PageRect.h"

#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMenuBar>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

// ---- the results browser ----

namespace {
// A replacement for the results browser; when it is empty, the real page opens.
std::function<void()> &browserForTesting()
{
    static std::function<void()> browser;
    return browser;
}

// The comma expression calls RegisterStateReset during static initialisation, so the registered
// reset clears any replacement a test left behind.
const bool browserResetRegistered = (RegisterStateReset([] { browserForTesting() = nullptr; }), true);
}

void RunResultsBrowser()
{
    // A test's replacement runs instead of opening the results page.
    if (auto &browser = browserForTesting()) {
        browser();
        return;
    }
    OpenPage(WizardPage::Results);
}

void SetResultsBrowserForTesting(std::function<void()> browser)
{
    browserForTesting() = std::move(browser);
}

// ---- the page ----

namespace {
using namespace AnalysisControl;

// The ten controls that Hide Details hides and Show Details brings back.
constexpr int detailControls[10] = {ClockLabel, SizeLabel, FolderLabel, FileLabel, NameLabel,
                                    ClockValue, SizeValue, FolderValue, FileValue, NameValue};
constexpr int clockIntervalMs = 1000;
// The cycling bar moves one percent per tick, so a full sweep at 2000 ms takes 200 seconds.
constexpr int cycleIntervalMs = 2000;
// The interval both timers restart with after a question or a resume, the clock included.
constexpr int restartIntervalMs = 2000;

// Pictures of the two bitmap buttons, drawn here.
QIcon pauseIcon(bool paused)
{
    // Paused shows a triangle and running shows two bars, both in the band's brown on a
    // transparent 16-pixel square.
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(158, 78, 39));
    if (paused) {
        const QPointF tri[3] = {QPointF(4, 2), QPointF(14, 8), QPointF(4, 14)};
        p.drawPolygon(tri, 3);
    } else {
        p.drawRect(3, 2, 3, 12);
        p.drawRect(10, 2, 3, 12);
    }
    return QIcon(pm);
}

QIcon detailsIcon(bool hidden)
{
    QPixmap pm(16, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(158, 78, 39), 1.5));
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 3; ++i)
        p.drawLine(QPointF(2, 4 + 4 * i), QPointF(14, 4 + 4 * i));
    // The diagonal stroke over the three lines marks the details as hidden.
    if (hidden)
        p.drawLine(QPointF(2, 14), QPointF(14, 2));
    return QIcon(pm);
}

}

RecoveryAnalysis::RecoveryAnalysis(QWidget *parent) : CDialog(parent)
{
    QMenuBar *menu = CreateMenu133(this);
    SetMenu(menu);
    for (int id : {IdSearchData, IdRenameData, IdRecoverSelected, IdFormattedDataRecovery, IdSaveLog,
                   IdRecoveryFilter, IdLoadLog, IdLargeIcons, IdDetails, IdSmallIcons})
        EnableMenuCommand(menu, id, false);

    // Per-run counters and the copy-error answer are reset, so nothing from an earlier run carries
    // into this one.
    FoundFileBytes = 0;
    IndexBufferRefCount = 0;
    CopyErrorChoice.Clear();
    // The early-stop flag is reset only at the first partition pass, so a stop made in pass 0 is
    // still known in later passes.
    if (WizardModes.PartitionMode && WizardModes.PartitionPass == 0)
        PartitionSearchStoppedEarly = false;
    // Loading a log keeps the current partition key; other modes start from key 0.
    if (!WizardModes.LoadLogMode)
        WizardModes.CurrentPartitionKey = 0;

    // Both timers are created idle; the worker choice and ApplyTimers start them.
    clockTimer_ = new QTimer(this);
    cycleTimer_ = new QTimer(this);
    connect(clockTimer_, &QTimer::timeout, this, [this] { OnClockTimer(); });
    connect(cycleTimer_, &QTimer::timeout, this, [this] { OnCycleTimer(); });
    MakeControls();
}

RecoveryAnalysis::~RecoveryAnalysis()
{
    DetachFromGui();
    // A worker never outlives the page it reports to.
    if (WorkerThread *worker = AnalysisWorkerThread; worker && worker->IsRunning()) {
        worker->Control().RequestStop();
        WaitForWorker(*worker);
    }
    AnalysisPage *self = this;
    // compare_exchange clears the instance only if it still points at this page, so a page
    // registered since then stays registered.
    AnalysisPageInstance.compare_exchange_strong(self, nullptr);
}

void RecoveryAnalysis::MakeControls()
{
    // Each control goes into items_ under its id; the band, which has no control id, goes in under
    // 0, the id LayoutPage uses for it.
    auto keep = [this](int id, QWidget *w) { items_.insert(id, w); };

    auto *band = new QWidget(ClientArea());
    band->setObjectName(QStringLiteral("band"));
    band->setAutoFillBackground(true);
    QPalette bandPal = band->palette();
    bandPal.setColor(QPalette::Window, QColor(158, 78, 39));
    band->setPalette(bandPal);
    items_.insert(0, band);

    keep(StepPicture, Make<CBitmapStatic>(StepPicture));
    auto *banner = Make<QLabel>(Banner);
    keep(Banner, banner);
    auto *help = Make<QLabel>(HelpText);
    help->setWordWrap(true);
    help->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    keep(HelpText, help);
    for (int id : {ModeLabel, DeviceLabel, CapacityLabel, HideHint, ClockLabel, SizeLabel, FolderLabel,
                   FileLabel, NameLabel}) {
        auto *label = Make<CLabel>(id);
        label->setWordWrap(false);
        keep(id, label);
    }
    for (int id : {StepText, ClockValue, SizeValue, FolderValue, FileValue, NameValue, StatusLine, RescueLine})
        keep(id, Make<QLabel>(id));
    bar_ = Make<QProgressBar>(ProgressBar);
    // The range is 0 to 100, which fits both the worker's percentages and the cycling step.
    bar_->setRange(0, 100);
    bar_->setValue(0);
    bar_->setTextVisible(false);
    keep(ProgressBar, bar_);

    pauseButton_ = Make<QPushButton>(PauseButton);
    // Not auto-default, so Enter does not press Pause or Hide Details.
    pauseButton_->setAutoDefault(false);
    keep(PauseButton, pauseButton_);
    detailsButton_ = Make<QPushButton>(DetailsButton);
    detailsButton_->setAutoDefault(false);
    keep(DetailsButton, detailsButton_);
    for (int id : {StopButton, BackButton, NextButton, HelpButton, LoadLogButton, SaveLogButton,
                   SettingsButton, SearchButton})
        keep(id, Make<CHoverButton>(id));

    // Template texts of the labels.
    static_cast<QLabel *>(Item(ClockLabel))->setText(QStringLiteral("Time Elapsed"));
    static_cast<QLabel *>(Item(SizeLabel))->setText(PaddedCaption(QStringLiteral("Total Size"), 29));
    static_cast<QLabel *>(Item(FolderLabel))->setText(QStringLiteral("Folders Found"));
    static_cast<QLabel *>(Item(FileLabel))->setText(QStringLiteral("Files Found"));
    static_cast<QLabel *>(Item(NameLabel))->setText(QStringLiteral("Last Name"));
    static_cast<QLabel *>(Item(ClockValue))->setText(QStringLiteral("0 : 0 : 0"));

    connect(pauseButton_, &QPushButton::clicked, this, [this] { OnPause(); });
    connect(detailsButton_, &QPushButton::clicked, this, [this] { OnDetails(); });
    connect(static_cast<CHoverButton *>(Item(StopButton)), &QAbstractButton::clicked, this, [this] { OnStop(); });
    connect(static_cast<CHoverButton *>(Item(BackButton)), &QAbstractButton::clicked, this, [this] { OnBack(); });
    connect(static_cast<CHoverButton *>(Item(HelpButton)), &QAbstractButton::clicked, this, [this] { OnHelp(); });
}

bool RecoveryAnalysis::ClockTimerActive() const
{
    return clockTimer_->isActive();
}

bool RecoveryAnalysis::CycleTimerActive() const
{
    return cycleTimer_->isActive();
}

void RecoveryAnalysis::showEvent(QShowEvent *e)
{
    // OnInitDialog runs at the first show only, not in the constructor, so a later show after a
    // hide does not set up the page or start a second worker.
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
    }
    CDialog::showEvent(e);
}

void RecoveryAnalysis::OnInitDialog()
{
    WizardModes.TreeMode = 3;
    SetUpPage();
    // Registered before the worker starts; the destructor clears it again.
    AnalysisPageInstance = this;
    ChooseAndStartWorker();
    // The first paint: a worker that has already finished is acted on from the event loop.
    QTimer::singleShot(0, this, [this] { CheckFinished(); });
}

void RecoveryAnalysis::SetUpPage()
{
    ApplyCommonLook();
    setMinimumSize(280, 250);
    setGeometry(WizardPageRect(PrimaryDesktopRect()));
    const float sy = VerticalFactor();

    // Fonts.
    QFont nameFont(QStringLiteral("MS Sans Sarif"));
    nameFont.setPointSize(12);
    nameFont.setBold(false);
    Item(NameValue)->setFont(nameFont);
    // Font sizes scale with the vertical factor and are truncated: a factor of 1.25 gives these
    // labels 10 points and the next group 11.
    for (int id : {ModeLabel, DeviceLabel, CapacityLabel})
        static_cast<CLabel *>(Item(id))->SetFontName(QStringLiteral("Arial")).SetFontSize(int(8 * sy))
            .SetFontBold(true).SetTransparent(true);
    for (int id : {ClockLabel, SizeLabel, FolderLabel, FileLabel, NameLabel, HideHint})
        static_cast<CLabel *>(Item(id))->SetFontName(QStringLiteral("Arial")).SetFontSize(int(9 * sy))
            .SetFontBold(true).SetTransparent(true);
    QFont twelve(QStringLiteral("Arial"));
    twelve.setPixelSize(12);
    twelve.setBold(true);
    Item(Banner)->setFont(twelve);
    Item(StepText)->setFont(twelve);

    // Colours: the banner white on the band, the step text black.
    QPalette white = Item(Banner)->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    Item(Banner)->setPalette(white);
    QPalette black = Item(StepText)->palette();
    black.setColor(QPalette::WindowText, Qt::black);
    Item(StepText)->setPalette(black);

    // Texts.
    static_cast<QLabel *>(Item(Banner))->setText(QStringLiteral("Tandrel analysing. Please wait..."));
    static_cast<QLabel *>(Item(HideHint))->setText(QStringLiteral("Selecting Hide Details will speedup data recovery analysis..."));
    // The status and rescue lines start hidden; ShowImagingTimeLeft and ApplyControlVisible bring
    // them up.
    Item(StatusLine)->hide();
    Item(RescueLine)->hide();
    static_cast<QLabel *>(Item(ModeLabel))->setText(AnalysisModeText(WizardModes.SelectedRecoveryMode));
    static_cast<QLabel *>(Item(DeviceLabel))->setText(AnalysisDeviceText(SourceSelection));
    static_cast<QLabel *>(Item(CapacityLabel))->setText(AnalysisCapacityText(SourceSelection));

    // Buttons.
    struct Strip {
        int id;
        const char *file;
        const char *tip;
        bool enabled;
    };
    const Strip strips[] = {
        {LoadLogButton, "Load-Recovery-tbar.bmp", "LoadLog", false},
        {SaveLogButton, "Save-Recovery-tbar.bmp", "SaveLog", false},
        {SettingsButton, "recover-tbar.bmp", "Settings", false},
        {SearchButton, "Search-tbar.bmp", "Search", false},
        {HelpButton, "Help-tbar.bmp", "Help", true},
        {NextButton, "Next-btn.bmp", nullptr, false},
        {BackButton, "Back-btn.bmp", nullptr, true},
        {StopButton, "Stop-btn.bmp", nullptr, true},
    };
    // Each strip loads its bitmap with 4 images. Only Help, Back and Stop start enabled.
    for (const Strip &s : strips) {
        auto *b = static_cast<CHoverButton *>(Item(s.id));
        b->LoadBitmaps(QString::fromLatin1(s.file), 4);
        if (s.tip)
            b->SetToolTipText(QString::fromLatin1(s.tip), true);
        b->setEnabled(s.enabled);
    }
    static_cast<CHoverButton *>(Item(NextButton))->setText(QStringLiteral(" &Next"));
    static_cast<CHoverButton *>(Item(BackButton))->setText(QStringLiteral("&Back"));
    static_cast<CHoverButton *>(Item(StopButton))->setText(QStringLiteral("&Stop"));
    pauseButton_->setText(QStringLiteral("&Pause"));
    pauseButton_->setIcon(pauseIcon(false));
    detailsButton_->setText(QStringLiteral("&Hide Details"));
    detailsButton_->setIcon(detailsIcon(false));
    LayoutPage();
}

void RecoveryAnalysis::ChooseAndStartWorker()
{
    const AnalysisWorkerChoice choice = ChooseSelectedAnalysisWorker();
    imaging_ = choice.imaging;
    // The copy's share done shows on its bar.
    bar_->setTextVisible(imaging_);
    bar_->setFormat(QStringLiteral("%p%"));
    static_cast<CBitmapStatic *>(Item(StepPicture))->SetBitmapFile(choice.picture);
    static_cast<QLabel *>(Item(HelpText))->setText(choice.helpText);
    // The page is laid out again because the step picture and help text have just changed.
    LayoutPage();

    // Runs other than imaging show the folder and file counts and the step text; imaging runs
    // leave their visibility as it is.
    if (!choice.imaging) {
        for (int id : {FolderLabel, FileLabel, FolderValue, FileValue, StepText})
            Item(id)->show();
    }
    // The clock starts here only for runs that ask for it; for the others, ApplyTimers' hand-over
    // starts it.
    if (choice.clockRuns) {
        clock_.Start();
        clockTimer_->start(clockIntervalMs);
    }
    // A null label keeps the template caption set in MakeControls.
    if (!choice.sizeLabel.isNull())
        static_cast<QLabel *>(Item(SizeLabel))->setText(choice.sizeLabel);
    if (!choice.folderLabel.isNull())
        static_cast<QLabel *>(Item(FolderLabel))->setText(choice.folderLabel);
    if (choice.hideStepText)
        Item(StepText)->hide();
    if (choice.hideFileCount) {
        Item(FileLabel)->hide();
        Item(FileValue)->hide();
    }
    // The filter's extensions choose the kinds the content pass looks for.
    ChooseCarveRowsOfFilter();
    // The run's globals and the worker: the one start the runs without pages share.
    if (StartAnalysisRun(*this, choice, AnalysisRunThread::AnalysisWorker))
        started_ = choice.worker;
}

void RecoveryAnalysis::LayoutPage()
{
    const QWidget *client = ClientArea();
    const int w = client->width();
    const int h = client->height();
    // Places a control by fractions of the client area, at least 1 pixel each way. At 1000 by 600,
    // Banner at (0.03, 0.10, 0.60, 0.08) lands at 30, 60 with size 600 by 48.
    auto at = [&](int id, double x, double y, double cw, double ch) {
        if (QWidget *item = Item(id))
            item->setGeometry(int(x * w), int(y * h), qMax(1, int(cw * w)), qMax(1, int(ch * h)));
    };

    // Toolbar row, 8 pixels apart.
    int x = 8;
    // Buttons keep their own sizes; each starts after the previous one's width plus 8, beginning
    // at x 8 and y 6.
    for (int id : {LoadLogButton, SaveLogButton, SettingsButton, SearchButton, HelpButton}) {
        auto *b = static_cast<CHoverButton *>(Item(id));
        b->move(x, 6);
        x += b->width() + 8;
    }
    // The brown band (Item 0) spans the full width behind the banner, at the banner's height
    // fraction.
    Item(0)->setGeometry(0, int(0.10 * h), w, int(0.08 * h));
    at(Banner, 0.03, 0.10, 0.60, 0.08);

    auto *picture = static_cast<CBitmapStatic *>(Item(StepPicture));
    picture->setScaledContents(true);
    at(StepPicture, 0.03, 0.21, 0.25, 0.62);

    const double x0 = 0.32, cw = 0.64;
    at(HelpText, x0, 0.21, cw, 0.08);
    at(ModeLabel, x0, 0.30, cw, 0.04);
    at(DeviceLabel, x0, 0.345, cw, 0.04);
    at(CapacityLabel, x0, 0.39, cw, 0.04);
    at(StepText, x0, 0.45, cw, 0.04);
    at(ProgressBar, x0, 0.50, cw, 0.035);
    // Five label and value rows sit 5% apart from 56%, so the fifth row is at 76%; each value
    // starts 0.26 to the right of its label.
    const int rows[5][2] = {{ClockLabel, ClockValue}, {SizeLabel, SizeValue}, {FolderLabel, FolderValue},
                            {FileLabel, FileValue}, {NameLabel, NameValue}};
    for (int i = 0; i < 5; ++i) {
        at(rows[i][0], x0, 0.56 + 0.05 * i, 0.25, 0.045);
        at(rows[i][1], x0 + 0.26, 0.56 + 0.05 * i, cw - 0.26, 0.045);
    }
    at(StatusLine, x0, 0.81, cw, 0.035);
    // A mapped imaging run's line, in the row the imaging page leaves free.
    at(RescueLine, x0, 0.71, cw, 0.045);
    at(HideHint, x0, 0.85, cw, 0.04);

    // Bottom row: Pause and Hide Details at the left, Stop, Back and Next at the right.
    const int bottom = h - int(0.03 * h);
    // At least 24 pixels, or taller when the Next bitmap is.
    const int buttonH = qMax(24, static_cast<CHoverButton *>(Item(NextButton))->height());
    pauseButton_->setGeometry(int(0.03 * w), bottom - buttonH, qMax(90, int(0.12 * w)), buttonH);
    detailsButton_->setGeometry(pauseButton_->geometry().right() + 8, bottom - buttonH,
                                qMax(120, int(0.16 * w)), buttonH);
    int right = w - int(0.03 * w);
    // The buttons are right-aligned from 3% in, with Next outermost, then Back and Stop, 8 pixels
    // apart. At width 1000 with 80-pixel buttons, Next starts at 890, Back at 802 and Stop at 714.
    for (int id : {NextButton, BackButton, StopButton}) {
        auto *b = static_cast<CHoverButton *>(Item(id));
        right -= b->width();
        b->move(right, bottom - b->height());
        right -= 8;
    }
}

void RecoveryAnalysis::resizeEvent(QResizeEvent *e)
{
    CDialog::resizeEvent(e);
    // Before the first show the controls are not set up yet, so resizes are ignored; SetUpPage
    // lays the page out.
    if (initialised_)
        LayoutPage();
}

void RecoveryAnalysis::keyPressEvent(QKeyEvent *e)
{
    if (e->key() == Qt::Key_F1) {
        OnHelp();
        return;
    }
    CDialog::keyPressEvent(e);
}

// ---- what the workers write ----

void RecoveryAnalysis::ApplyControlText(int id, const QString &text)
{
    QWidget *w = Item(id);
    // Labels and buttons take the text; any other widget is left as it is.
    if (auto *label = qobject_cast<QLabel *>(w))
        label->setText(text);
    else if (auto *button = qobject_cast<QAbstractButton *>(w))
        button->setText(text);
}

void RecoveryAnalysis::ApplyControlVisible(int id, bool visible)
{
    // While details are hidden, the rescue line is not shown even when asked; a request to hide it
    // still goes through.
    if (id == RescueLine && visible && HideDetails.load())
        return;
    SetShown(id, visible);
}

void RecoveryAnalysis::SetShown(int id, bool shown)
{
    if (QWidget *w = Item(id))
        w->setVisible(shown);
}

void RecoveryAnalysis::ApplyProgressBar(int percent)
{
    bar_->setValue(percent);
    // An imaging run also updates the time-left line from the same percent.
    if (imaging_)
        ShowImagingTimeLeft(percent);
}

void RecoveryAnalysis::ShowImagingTimeLeft(int percent)
{
    // The time the rest takes at the pace so far; nothing before the first percent is done.
    if (percent <= 0 || !clock_.IsStarted())
        return;
    // The time left is the elapsed time scaled by the share still to do. 120000 ms at 25% gives
    // 120000 × 75 / 25 / 1000 = 360 s, shown as 0 h 6 min 0 s. Multiplying first keeps the
    // division in whole milliseconds, and the percent check above keeps it from dividing by zero.
    const int64_t leftSeconds = clock_.ElapsedMs() * (100 - percent) / percent / 1000;
    AnalysisClock::Reading left;
    left.hours = leftSeconds / 3600;
    left.minutes = int(leftSeconds / 60 % 60);
    left.seconds = int(leftSeconds % 60);
    auto *line = static_cast<QLabel *>(Item(StatusLine));
    line->setText(QStringLiteral("Time Left : ") + AnalysisClock::Format(left));
    line->show();
}

void RecoveryAnalysis::ApplyTimers(AnalysisTimerCommand command)
{
    // Once the page is finishing, timer commands from the run are dropped, so no timer restarts on
    // a closing page.
    if (finishing_)
        return;
    switch (command) {
    case AnalysisTimerCommand::StartCycle:
        // Remembered so that a resume can start a cycle that a pause kept from starting.
        cycleWanted_ = true;
        if (!paused_)
            cycleTimer_->start(cycleIntervalMs);
        break;
    case AnalysisTimerCommand::HandOver:
        // The cycle bar gives way to the clock: the clock is started if it was not, and its label
        // ticks once a second unless details are hidden.
        cycleWanted_ = false;
        cycleTimer_->stop();
        clockTimer_->stop();
        if (!clock_.IsStarted())
            clock_.Start();
        if (!HideDetails.load())
            clockTimer_->start(clockIntervalMs);
        break;
    }
}

// ---- timers ----

void RecoveryAnalysis::OnClockTimer()
{
    static_cast<QLabel *>(Item(ClockValue))->setText(clock_.Text());
}

void RecoveryAnalysis::OnCycleTimer()
{
    // The bar climbs one percent per tick up to 100, then starts again from 1 on the next tick.
    cycleStep_ += 1;
    bar_->setValue(cycleStep_);
    if (cycleStep_ >= 100)
        cycleStep_ = 0;
}

void RecoveryAnalysis::HoldTimers(bool clockToo)
{
    // Formatted mode holds no timer, and partition mode keeps the cycle running. With clockToo
    // false, as Back uses it, the clock keeps ticking during the question.
    if (WizardModes.FormattedMode)
        return;
    if (clockToo)
        clockTimer_->stop();
    if (WizardModes.PartitionMode == 0)
        cycleTimer_->stop();
}

void RecoveryAnalysis::RestartTimers(bool clockToo)
{
    // Nothing restarts while paused, which is why OnPause clears paused_ before calling here. The
    // clock restarts only once it has started and details are shown; the cycle restarts only when
    // ApplyTimers asked for it.
    if (WizardModes.FormattedMode || paused_)
        return;
    if (clockToo && clock_.IsStarted() && !HideDetails.load())
        clockTimer_->start(restartIntervalMs);
    if (WizardModes.PartitionMode == 0 && cycleWanted_)
        cycleTimer_->start(restartIntervalMs);
}

// ---- buttons ----

WorkerControl *RecoveryAnalysis::CurrentControl() const
{
    WorkerThread *worker = AnalysisWorkerThread;
    // Null when there is no worker or it has ended, so callers skip the pause or resume.
    return worker && worker->IsRunning() ? &worker->Control() : nullptr;
}

bool RecoveryAnalysis::Ask(const QString &text)
{
    // While the question is open, CheckFinished, Stop, Back and the close box return at once, so a
    // finish that happens during the question is acted on only afterwards.
    questionOpen_ = true;
    ViewQuestionMsg box;
    box.MessageText = text;
    const int answer = box.DoModal();
    questionOpen_ = false;
    return answer == IDOK;
}

void RecoveryAnalysis::OnPause()
{
    if (finishing_)
        return;
    auto *stop = Item(StopButton);
    if (!paused_) {
        // Pausing disables Stop. The clock's time is paused along with the worker, and its label
        // timer stops.
        paused_ = 1;
        pauseButton_->setText(QStringLiteral("&Resume"));
        pauseButton_->setIcon(pauseIcon(true));
        stop->setEnabled(false);
        if (WorkerControl *control = CurrentControl())
            control->Pause();
        HoldTimers(true);
        clock_.Pause();
    } else {
        paused_ = 0;
        pauseButton_->setText(QStringLiteral("&Pause"));
        pauseButton_->setIcon(pauseIcon(false));
        stop->setEnabled(true);
        if (WorkerControl *control = CurrentControl())
            control->Resume();
        clock_.Resume();
        RestartTimers(true);
        // Refreshes the clock label at once instead of waiting for the next tick.
        OnClockTimer();
    }
}

void RecoveryAnalysis::OnStop()
{
    if (finishing_ || questionOpen_)
        return;
    // The worker is held while the stop question is open.
    if (WorkerControl *control = CurrentControl())
        control->Pause();
    HoldTimers(true);
    const bool yes = Ask(QStringLiteral("Do you want to stop Recovery analysis. This may show incomplete data && you may need to run this step again."));
    if (yes) {
        StopRequested = 1;
        // An early stop is marked only when the run began in the first partition pass.
        if (WizardModes.PartitionMode && PartitionPassAtStart.load() == 0)
            PartitionSearchStoppedEarly = true;
        // Outside deleted-data mode the worker sees the flag at its next poll and finishes
        // with what it has; in deleted-data mode it stays held while the browser reads the lists.
        if (!IsDeletedDataMode(WizardModes))
            if (WorkerControl *control = CurrentControl())
                control->Resume();
    } else {
        // The worker is resumed only when the page is not paused, so a pause the user set survives
        // the question.
        if (WorkerControl *control = CurrentControl(); control && !paused_)
            control->Resume();
        RestartTimers(true);
    }
    // Flags the run set while the question was open are acted on now.
    CheckFinished();
}

void RecoveryAnalysis::OnBack()
{
    if (finishing_ || questionOpen_)
        return;
    if (WorkerControl *control = CurrentControl())
        control->Pause();
    // Only the cycle is held; the clock keeps running while Back is asked.
    HoldTimers(false);
    if (Ask(QStringLiteral("Do you want to go back to Previous Step."))) {
        finishing_ = true;
        cycleTimer_->stop();
        clockTimer_->stop();
        // The worker and the log writer are finished before the folder and file records are freed.
        StopWorker();
        WaitForLogWriter();
        FreeFolderRecords();
        FreeFileRecords();
        WizardModes.LoadLogMode = 0;
        Close(IDCANCEL);
        return;
    }
    RestartTimers(false);
    if (WorkerControl *control = CurrentControl(); control && !paused_)
        control->Resume();
    CheckFinished();
}

void RecoveryAnalysis::closeEvent(QCloseEvent *e)
{
    // The close box never closes the page directly: it either ends the program or leaves the page
    // open.
    e->ignore();
    if (finishing_ || questionOpen_)
        return;
    // Yes ends the program; otherwise any finish that arrived during the question is checked.
    if (Ask(QStringLiteral("Do you want to exit from Norvane.")))
        TerminateApplication();
    CheckFinished();
}

void RecoveryAnalysis::OnDetails()
{
    if (finishing_)
        return;
    // The button's own text tells which state the page is in.
    if (detailsButton_->text() == QLatin1String("&Hide Details")) {
        HideDetails = 1;
        HidePending = 1;
        for (int id : detailControls)
            SetShown(id, false);
        SetShown(RescueLine, false);
        // Hiding stops the clock label's updates, while clock_ itself keeps time.
        clockTimer_->stop();
        detailsButton_->setText(QStringLiteral("&Show Details"));
        detailsButton_->setIcon(detailsIcon(true));
    } else {
        HideDetails = 0;
        HidePending = 0;
        for (int id : detailControls)
            SetShown(id, true);
        if (clock_.IsStarted()) {
            clockTimer_->start(clockIntervalMs);
            OnClockTimer();
        }
        // An imaging run keeps the file row and the step text hidden, and shows the rescue line
        // only if it has text.
        if (imaging_) {
            for (int id : {FileLabel, FileValue, StepText})
                SetShown(id, false);
            SetShown(RescueLine, !static_cast<QLabel *>(Item(RescueLine))->text().isEmpty());
        }
        detailsButton_->setText(QStringLiteral("&Hide Details"));
        detailsButton_->setIcon(detailsIcon(false));
    }
    update();
}

bool RecoveryAnalysis::ImageWriteFailed(const QString &target)
{
    return AskImageCopyError(target);
}

void RecoveryAnalysis::OnHelp()
{
    OpenHelpPage();
}

// ---- the finish ----

void RecoveryAnalysis::WaitUntilWorkerHolds()
{
    WorkerThread *worker = AnalysisWorkerThread;
    if (!worker || !worker->IsRunning())
        return;
    // Pauses the worker, then runs a local event loop that polls every 5 ms until the worker is
    // parked or has ended. The GUI keeps handling events meanwhile; finishing_, set by the caller
    // beforehand, keeps those events from starting a second finish.
    worker->Control().Pause();
    auto holds = [worker] { return !worker->IsRunning() || worker->Control().IsParked(); };
    if (holds())
        return;
    QEventLoop loop;
    QTimer poll;
    connect(&poll, &QTimer::timeout, &loop, [&] {
        if (holds())
            loop.quit();
    });
    poll.start(5);
    loop.exec();
}

void RecoveryAnalysis::StopWorker()
{
    WorkerThread *worker = AnalysisWorkerThread;
    if (!worker || !worker->IsRunning())
        return;
    // Blocks until the worker thread has ended; does nothing when none is running.
    worker->Control().RequestStop();
    WaitForWorker(*worker);
}

void RecoveryAnalysis::Close(int result)
{
    // Set before EndDialog, so timers and buttons that fire during the close find the page
    // finishing and return.
    finishing_ = true;
    EndDialog(result);
}

// Folder sectors the scan could not read: said before the results are shown.
void RecoveryAnalysis::TellUnreadFolders()
{
    if (const QString text = UnreadFoldersText(); !text.isEmpty())
        ShowInformation(text);
}

void RecoveryAnalysis::CheckFinished()
{
    // The title is set on every call, even when the check is put off.
    setWindowTitle(ProgramIdentity.WindowTitle);
    // Acted on once the open question is answered.
    if (questionOpen_ || finishing_)
        return;
    // The cases are checked in this order, and only the first that holds is acted on: scan
    // impossible, image or partition pass done, a stop in deleted-data mode, then scan done.
    if (ScanImpossible.load()) {
        finishing_ = true;
        StopWorker();
        FreeFolderRecords();
        Close(IDCANCEL);
        return;
    }
    // A done image counts only in image-creation mode; a finished partition pass ends the page in
    // any mode.
    if ((WizardModes.CreateImageMode && ImageDone.load()) || PartitionPassDone.load()) {
        finishing_ = true;
        StopWorker();
        Close(IDCANCEL);
        return;
    }
    if (StopRequested.load() && IsDeletedDataMode(WizardModes)) {
        finishing_ = true;
        cycleTimer_->stop();
        clockTimer_->stop();
        // The browser reads the lists while the worker is held at a checkpoint (or has ended).
        WaitUntilWorkerHolds();
        // The held-lists step and the unread-folders note come before the browser, while the
        // worker is still held.
        RunHeldListsStep();
        TellUnreadFolders();
        hide();
        RunResultsBrowser();
        // Only after the browser returns is the worker stopped and the page's handle to it
        // dropped. StopRequested is cleared so the next run starts without it.
        StopWorker();
        AnalysisWorkerThread = nullptr;
        StopRequested = 0;
        Close(IDOK);
        return;
    }
    if (ScanDone.load()) {
        finishing_ = true;
        clockTimer_->stop();
        // Here the worker is stopped before the browser opens, and ScanDone is cleared so a later
        // page does not finish at once.
        StopWorker();
        TellUnreadFolders();
        hide();
        RunResultsBrowser();
        ScanDone = 0;
        Close(IDCANCEL);
    }
}
