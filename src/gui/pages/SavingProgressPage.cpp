/*
 * The saving progress page: a modal dialog that, on its first show, runs SavingThreadProc on a
 * worker over the results selection and the destination, and displays that worker's progress. The
 * worker reports through SetText and SetBar, which store the latest values in a shared Link under
 * its mutex and post at most one Flush to the GUI thread until that Flush runs. Flush applies the
 * stored values only while the Link still has an owner. Pause, Stop, Skip and Hide Details act on
 * the worker's control, the shared saving flags and the detail controls. The destructor detaches
 * the Link, then stops the worker and waits for it.
 */
#include "gui/pages/SavingProgressPage.h"
#include "gui/common/FileDialogs.h"
#include "engine/Geometry.h"
#include "platform/GuiCall.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "saving/DataSize.h"
#include "saving/Destination.h"
#include "saving/FatFileSaver.h"
#include "saving/NtfsFileSaver.h"
#include "saving/SafeName.h"
#include "saving/SavingQuestions.h"
#include "gui/dialogs/DialogLook.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QShowEvent>
#include <QUrl>
#include <map>
#include <mutex>

using namespace SavingControl;

// Set by the constructor; the destructor clears it only while it still points at that page.
std::atomic<DataCopyProgress *> SavingProgressInstance{nullptr};

namespace {
// Texts of the template.
constexpr int TimeElapsedCaption = 1046;
constexpr int TimeLeftCaption = 1047;
constexpr int DataSizeCaption = 1087;
constexpr int DataCopiedCaption = 1088;
constexpr int LastNameCaption = 1089;
constexpr int FolderCaption = 1090;
constexpr int FileBarCaption = 1113;
constexpr int OverallBarCaption = 1114;

// The controls Hide Details hides.
constexpr int DetailControls[12] = {TimeElapsedCaption, TimeLeftCaption, FolderCaption,   LastNameCaption,
                                    DataCopiedCaption,  DataSizeCaption, ElapsedValue,    TimeLeftValue,
                                    TargetValue,        NameValue,       CopiedSizeValue, SelectedSizeValue};

// The strips of the two bitmap buttons (normal and pressed frames).
const char *const PauseStrip = "Pause.bmp";
const char *const ResumeStrip = "Resume.bmp";
const char *const HideStrip = "HideDetails.bmp";
const char *const ShowStrip = "ShowDetails.bmp";

// Bold title font and black text, with no background fill of the label's own.
void MakeCaptionLook(QLabel *label)
{
    ApplyBoldTitleFont(label);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, Qt::black);
    label->setPalette(pal);
    label->setAutoFillBackground(false);
}
}

// Shared by the page and every posted Flush. owner is cleared when the page is destroyed, posted
// marks a Flush already queued, and the maps keep only the newest value for each control id.
struct DataCopyProgress::Link {
    std::mutex mutex;
    DataCopyProgress *owner = nullptr;  // null once the page is gone
    bool posted = false;
    std::map<int, QString> texts;
    std::map<int, int> bars;
};

DataCopyProgress::DataCopyProgress(QWidget *parent) : CDialog(parent), link_(std::make_shared<Link>())
{
    link_->owner = this;
    // Clears the shared copy-error choice before the worker starts reading it.
    CopyErrorChoice.Clear();
    SavingProgressInstance = this;
    MakeControls();
    OnInitDialog();
}

DataCopyProgress::~DataCopyProgress()
{
    {
        // Cleared under the mutex first, so a Flush that is already queued, or is posted by the
        // worker during the wait below, finds no owner and does nothing.
        std::lock_guard lock(link_->mutex);
        link_->owner = nullptr;
    }
    // The worker never outlives the page it reports to.
    if (worker_.IsRunning()) {
        worker_.Control().RequestStop();
        WaitForWorker(worker_);
    }
    DataCopyProgress *self = this;
    // Compare-exchange, so a page registered after this one keeps its entry.
    SavingProgressInstance.compare_exchange_strong(self, nullptr);
}

void DataCopyProgress::MakeControls()
{
    setFixedSize(DialogUnits(0, 0, 400, 228).size());
    MakeFrame(this, DialogUnits(5, 14, 312, 133))->setObjectName(QStringLiteral("1264"));
    MakeFrame(this, DialogUnits(5, 160, 312, 60))->setObjectName(QStringLiteral("1265"));
    MakeBlackBand(this, DialogUnits(5, 11, 312, 8), 1262);
    MakeBlackBand(this, DialogUnits(5, 156, 312, 8), 1263);

    struct Text {
        int id;
        int x, y, w, h;
        const char *text;
    };
    const Text texts[] = {
        {HideHint, 321, 133, 72, 45, "(Selecting Hide Details will speedup data recovery speed...)"},
        {TimeElapsedCaption, 11, 26, 89, 11, "Time Elapsed     :- "},
        {ElapsedValue, 94, 26, 54, 12, ""},
        {TimeLeftCaption, 154, 26, 103, 12, "Recovery Time Left  :-"},
        {TimeLeftValue, 253, 26, 54, 12, ""},
        {DataSizeCaption, 11, 49, 83, 12, "Data Size           :- "},
        {SelectedSizeValue, 94, 49, 87, 11, ""},
        {DataCopiedCaption, 11, 69, 81, 10, "Data Copied       :- "},
        {CopiedSizeValue, 94, 69, 105, 13, ""},
        {LastNameCaption, 11, 89, 91, 8, "Last Data Name :- "},
        {NameValue, 94, 89, 194, 10, ""},
        {FolderCaption, 11, 109, 87, 11, "Folder Name      :- "},
        {TargetValue, 94, 109, 214, 25, ""},
        {FileBarCaption, 11, 172, 118, 11, "Current Data Copied :-"},
        {OverallBarCaption, 11, 201, 118, 10, "Overall Data Copied :-"},
    };
    for (const Text &t : texts) {
        auto *label = Make<CLabel>(t.id, DialogUnits(t.x, t.y, t.w, t.h));
        label->setText(QString::fromLatin1(t.text));
        // Only the hint and the target folder wrap; the other values are single lines that Flush
        // widens to fit their text.
        label->setWordWrap(t.id == HideHint || t.id == TargetValue);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        items_.insert(t.id, label);
    }
    fileBar_ = Make<QProgressBar>(FileBar, DialogUnits(123, 172, 182, 10));
    overallBar_ = Make<QProgressBar>(OverallBar, DialogUnits(123, 200, 182, 10));
    for (QProgressBar *bar : {fileBar_, overallBar_}) {
        bar->setRange(0, 100);
        bar->setValue(0);
        bar->setTextVisible(true);
        bar->setFormat(QStringLiteral("%p%"));
        bar->setAlignment(Qt::AlignCenter);
        QPalette pal = bar->palette();
        pal.setColor(QPalette::Text, Qt::black);
        pal.setColor(QPalette::HighlightedText, Qt::black);
        bar->setPalette(pal);
        // The bar's object name holds its control id, which is how Flush and BarValue find it in
        // items_.
        items_.insert(bar->objectName().toInt(), bar);
    }
    pause_ = Make<CHoverButton>(PauseButton, DialogUnits(328, 59, 57, 16));
    pause_->setText(QStringLiteral("&Pause"));
    stop_ = Make<CHoverButton>(StopButton, DialogUnits(328, 85, 57, 16));
    stop_->setText(QStringLiteral("&Stop"));
    skip_ = Make<CHoverButton>(SkipButton, DialogUnits(328, 33, 57, 16));
    skip_->setText(QStringLiteral("S&kip"));
    details_ = Make<CHoverButton>(DetailsButton, DialogUnits(328, 111, 57, 16));
    details_->setText(QStringLiteral("Hide Details"));
    connect(pause_, &QAbstractButton::clicked, this, [this] { OnPause(); });
    connect(stop_, &QAbstractButton::clicked, this, [this] { OnStop(); });
    connect(skip_, &QAbstractButton::clicked, this, [this] { OnSkip(); });
    connect(details_, &QAbstractButton::clicked, this, [this] { OnHideDetails(); });
}

void DataCopyProgress::OnInitDialog()
{
    ApplyCommonLook();
    for (int id : {TimeElapsedCaption, TimeLeftCaption, DataSizeCaption, DataCopiedCaption, LastNameCaption,
                   FolderCaption, FileBarCaption, OverallBarCaption})
        MakeCaptionLook(static_cast<QLabel *>(items_.value(id)));
    for (int id : {FileBarCaption, OverallBarCaption})
        ApplyMessageLabelFont(static_cast<CLabel *>(items_.value(id)), VerticalFactor());
    for (int id : {TimeElapsedCaption, TimeLeftCaption, DataSizeCaption, DataCopiedCaption, LastNameCaption,
                   FolderCaption, FileBarCaption, OverallBarCaption})
        FitWidthToText(items_.value(id));
    for (int id : {HideHint, ElapsedValue, TimeLeftValue, SelectedSizeValue, CopiedSizeValue, NameValue, TargetValue})
        MakeBlackOnWhite(items_.value(id));
    pause_->LoadBitmaps(QString::fromLatin1(PauseStrip), 3);
    details_->LoadBitmaps(QString::fromLatin1(HideStrip), 3);
    stop_->LoadBitmaps(QStringLiteral("Stop-btn.bmp"), 4);
    skip_->LoadBitmaps(QStringLiteral("skip.bmp"), 3);
}

void DataCopyProgress::showEvent(QShowEvent *e)
{
    CDialog::showEvent(e);
    // Only the first show starts saving; later shows must not start a second worker.
    if (initialised_)
        return;
    initialised_ = true;
    setWindowTitle(ProgramIdentity.WindowTitle);
    StartSaving();
}

void DataCopyProgress::StartSaving()
{
    input_ = SavingWalkInput();
    TakeResultsSelection(input_.selection);
    input_.destination = SavingDestination;
    input_.fileSystem = SourceSelection.FileSystem;
    input_.workingFileSystem = WorkingFileSystem;
    // Record-sector mode is on in either formatted mode or partition mode.
    input_.recordSectorMode = WizardModes.FormattedMode || WizardModes.PartitionMode;
    QPointer<DataCopyProgress> self(this);
    // The worker reads input_ and reports to this page; the destructor waits for it, so this stays
    // valid while it runs. The done callback holds a QPointer and does nothing if the page is
    // already gone.
    worker_.Start([this] { SavingThreadProc(input_, this); },
                  [self] {
                      if (self)
                          self->OnWorkerDone();
                  });
}

void DataCopyProgress::OnWorkerDone()
{
    // Set even when the page is hidden, so that a later Stop can see that saving has ended.
    SavingDone = 1;
    if (!isVisible())
        return;
    // A Stop question on screen closes the page after its answer.
    if (stopping_)
        return;
    // Applies any updates still pending before the dialog ends.
    Flush(link_);
    EndDialog(IDOK);
}

void DataCopyProgress::OnPause()
{
    if (!paused_) {
        paused_ = true;
        pause_->setText(QStringLiteral("Resume"));
        pause_->LoadBitmaps(QString::fromLatin1(ResumeStrip), 3);
        // The paused time is added to the total on resume: with SavingNow giving 100 at the pause
        // and 130 at the resume, PausedSecondsTotal grows by 30.
        PauseStartTime = SavingNow();
        worker_.Control().Pause();
    } else {
        paused_ = false;
        pause_->setText(QStringLiteral("&Pause"));
        pause_->LoadBitmaps(QString::fromLatin1(PauseStrip), 3);
        PausedSecondsTotal += SavingNow() - PauseStartTime;
        worker_.Control().Resume();
    }
    update();
}

void DataCopyProgress::OnStop()
{
    // Guards against a second question while one is already open.
    if (stopping_)
        return;
    if (SavingDone.load()) {
        EndDialog(IDOK);
        return;
    }
    stopping_ = true;
    // The worker is held while the question is open.
    worker_.Control().Pause();
    const int answer = AskQuestion(QStringLiteral("Do you want to stop this process. This may give you incomplete data."));
    // Any answer but 1 keeps saving. The worker resumes only if the user had not paused it. If the
    // worker ended during the question, the page closes here, because OnWorkerDone skipped closing
    // while stopping_ was set.
    if (answer != 1) {
        stopping_ = false;
        if (!paused_)
            worker_.Control().Resume();
        if (SavingDone.load())
            EndDialog(IDOK);
        return;
    }
    ShowInformation(QStringLiteral("Saving aborted."));
    // The worker ends at its next checkpoint, keeping what it wrote; the page closes then.
    SavingDone = 1;
    stopping_ = false;
    worker_.Control().RequestStop();
    if (!worker_.IsRunning())
        EndDialog(IDOK);
}

void DataCopyProgress::OnSkip()
{
    // Only sets the shared skip flag; nothing else changes here.
    CopyErrorChoice.SkipOne = 1;
}

void DataCopyProgress::OnHideDetails()
{
    // Toggles the shared flag between 0 and 1, shows or hides the twelve detail controls, and
    // swaps the button's text and strip.
    const bool hide = HideDetails.load() == 0;
    HideDetails = hide ? 1 : 0;
    for (int id : DetailControls)
        items_.value(id)->setVisible(!hide);
    details_->setText(hide ? QStringLiteral("Show Details") : QStringLiteral("Hide Details"));
    details_->LoadBitmaps(QString::fromLatin1(hide ? ShowStrip : HideStrip), 3);
}

// Called from the worker. Only the first call after a Flush posts a new one: fifty calls made
// before the GUI thread runs lead to one Flush that shows the last text of each id. The posted
// lambda holds the Link, not the page.
void DataCopyProgress::SetText(int id, const QString &text)
{
    bool post = false;
    {
        std::lock_guard lock(link_->mutex);
        link_->texts[id] = text;
        post = !link_->posted;
        link_->posted = true;
    }
    if (post)
        PostToGui([link = link_] { Flush(link); });
}

// Same batching as SetText, for bar values.
void DataCopyProgress::SetBar(int id, int percent)
{
    bool post = false;
    {
        std::lock_guard lock(link_->mutex);
        link_->bars[id] = percent;
        post = !link_->posted;
        link_->posted = true;
    }
    if (post)
        PostToGui([link = link_] { Flush(link); });
}

void DataCopyProgress::Flush(const std::shared_ptr<Link> &link)
{
    std::map<int, QString> texts;
    std::map<int, int> bars;
    DataCopyProgress *page;
    {
        std::lock_guard lock(link->mutex);
        // Clearing posted and taking the maps in one step under the lock means an update that
        // arrives while this Flush is applying values posts a fresh Flush instead of being lost.
        link->posted = false;
        page = link->owner;
        texts.swap(link->texts);
        bars.swap(link->bars);
    }
    // The page is gone; the taken values are discarded.
    if (!page)
        return;
    for (const auto &[id, text] : texts)
        if (auto *label = qobject_cast<QLabel *>(page->items_.value(id))) {
            label->setText(text);
            // A one-line value takes the width its text needs.
            if (!label->wordWrap())
                FitWidthToText(label);
        }
    for (const auto &[id, percent] : bars)
        if (auto *bar = qobject_cast<QProgressBar *>(page->items_.value(id)))
            bar->setValue(qBound(0, percent, 100));
}

// Returns a label's text from items_, otherwise a button's text found by its object name; returns
// an empty string when the id matches neither.
QString DataCopyProgress::ControlText(int id) const
{
    if (auto *label = qobject_cast<QLabel *>(items_.value(id)))
        return label->text();
    if (auto *button = qobject_cast<QAbstractButton *>(findChild<QWidget *>(QString::number(id))))
        return button->text();
    return QString();
}

int DataCopyProgress::BarValue(int id) const
{
    auto *bar = qobject_cast<QProgressBar *>(items_.value(id));
    // Returns -1 when no bar has this id.
    return bar ? bar->value() : -1;
}

namespace {
ExtractOptions OptionsFor(DataCopyProgress *page, int applyFilters, int deleted)
{
    ExtractOptions options;
    options.applyFilters = applyFilters != 0;
    options.deleted = deleted != 0;
    // The page receives the saver's reports only when filters are applied.
    options.sink = applyFilters ? page : nullptr;
    return options;
}
}

ExtractResult DataCopyProgress::SaveNtfsFile(const QString &path, const QString &name, uint64_t size, uint64_t sector,
                                             uint32_t, uint32_t, int applyFilters, int deleted, uint32_t timeHigh,
                                             uint32_t timeLow)
{
    // The file goes into the folder part of path, under a name made valid by that folder. The two
    // unnamed arguments are ignored, and the time halves are passed low first.
    const TargetFolder folder = TargetFolder::OpenDestination(QFileInfo(path).path());
    return ::SaveNtfsFile(folder, folder.SafeName(name), size, sector, RecordTime{timeLow, timeHigh},
                          OptionsFor(this, applyFilters, deleted));
}

ExtractResult DataCopyProgress::SaveFatFile(const QString &path, const QString &name, uint32_t size,
                                            uint32_t firstCluster, int applyFilters, int deleted, uint32_t dosTime,
                                            uint32_t dosDate)
{
    const TargetFolder folder = TargetFolder::OpenDestination(QFileInfo(path).path());
    // The DOS time and date are cut to their low 16 bits.
    return ::SaveFatFile(folder, folder.SafeName(name), size, firstCluster, uint16_t(dosTime), uint16_t(dosDate),
                         OptionsFor(this, applyFilters, deleted));
}

void OpenRecoveredFile(const QString &file)
{
    // The system's default handler is tried first. If it fails, the user picks a program, which
    // starts detached with the file as its argument; a cancelled choice opens nothing.
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(file)))
        return;
    const QString program = ChooseOpenFile(nullptr, QStringLiteral("Open With"));
    if (!program.isEmpty())
        QProcess::startDetached(program, {file});
}

void InstallDataCopyProgress()
{
    // Each launch makes a page on the stack for the length of its modal run; its destructor stops
    // the worker before the page is freed.
    SetSavingProgressLauncher([] {
        DataCopyProgress page;
        page.DoModal();
    });
}
