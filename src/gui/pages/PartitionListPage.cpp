/*
 * The partition list page of an exhaustive search, shown once the search has ended. It lists each
 * found partition record as "File System k - name" in the tree, which runs in role 5, and puts the
 * searched range's files-by-content entry last. It shows the type, size, start sector and end
 * sector of the entry the tree hands over. Next hides the page, runs the second pass through
 * SecondPassRunner, then shows the page again. Back waits for the log writer, frees every
 * candidate and record list and closes the page. Setup runs on the first show only.
 */
#include "gui/pages/PartitionListPage.h"
#include "gui/common/HelpPage.h"
#include "gui/common/MessageBoxes.h"
#include "gui/common/PageFlow.h"
#include "engine/AnalysisLog.h"
#include "engine/Geometry.h"
#include "gui/dialogs/AnalysisLogCommands.h"
#include "engine/Records.h"
#include "engine/carve/CarveScan.h"
#include "engine/fat/FatPartitionScan.h"
#include "engine/ntfs/NtfsCarving.h"
#include "gui/pages/FolderTreeCtrl.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "gui/controls/PageMenu.h"
#include "gui/controls/PageRect.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QTimer>

using namespace PartitionPageControl;

// Set in OnInitDialog. The destructor clears it only while it still points to that page.
ExhaustiveDisplayPartitionInformation *PartitionPageInstance = nullptr;

namespace {
// Index i pairs a caption with its value label. LayoutPage and the constructor rely on both arrays
// keeping the same order.
constexpr int labelIds[4] = {TypeLabel, SizeLabel, StartLabel, EndLabel};
constexpr int valueIds[4] = {TypeValue, SizeValue, StartValue, EndValue};

// In an NTFS search the type shown is always "NTFS", whatever name the record reports.
bool NtfsSearch()
{
    return SelectedFileSystemKind() == FileSystemKind::Ntfs;
}
}

// Counts endSector minus firstSector sectors of 512 bytes each. The result is in whole GB at 1 GiB
// or more, in whole MB at 1 MiB or more, and empty below that or when end is before first.
// Example: first 2048 and end 2099200 give 2097152 sectors, which is 1073741824 bytes, so the text
// is "1 GB".
QString FoundPartitionSizeText(uint64_t firstSector, uint64_t endSector)
{
    if (endSector < firstSector)
        return QString();
    const uint64_t sectors = endSector - firstSector;
    // Checked before multiplying so that sectors * 512 cannot wrap. A larger range shows the
    // largest GB count a uint64_t can hold.
    if (sectors > UINT64_MAX / 512)
        return QString::number(UINT64_MAX >> 30) + QStringLiteral(" GB");
    const uint64_t bytes = sectors * 512;
    if (bytes >= (uint64_t(1) << 30))
        return QString::number(bytes >> 30) + QStringLiteral(" GB");
    if (bytes >= (uint64_t(1) << 20))
        return QString::number(bytes >> 20) + QStringLiteral(" MB");
    return QString();
}

// A replaceable runner for the second pass, held as a function-local static. By default it opens
// the analysis page. OnNext calls it only when it is non-empty.
std::function<int()> &ExhaustiveDisplayPartitionInformation::SecondPassRunner()
{
    static std::function<int()> runner = [] { return OpenPage(WizardPage::Analysis); };
    return runner;
}

// The save-log action, held the same way. OnSaveLog calls it only when it is non-empty.
std::function<void(ExhaustiveDisplayPartitionInformation *)> &ExhaustiveDisplayPartitionInformation::SaveLogCommand()
{
    static std::function<void(ExhaustiveDisplayPartitionInformation *)> command =
        [](ExhaustiveDisplayPartitionInformation *page) { StartSaveLog(page); };
    return command;
}

// Builds every control and registers it in items_ by id. Later code casts items_ entries back by
// id, so each id must stay registered with the type those casts expect.
ExhaustiveDisplayPartitionInformation::ExhaustiveDisplayPartitionInformation(QWidget *parent) : CDialog(parent)
{
    QMenuBar *menu = CreateMenu133(this);
    SetMenu(menu);
    for (int id : {IdRecoverSelected, IdSearchData, IdRenameData, IdFormattedDataRecovery, IdRecoveryFilter, IdLoadLog,
                   IdLargeIcons, IdDetails, IdSmallIcons})
        EnableMenuCommand(menu, id, false);
    EnableMenuCommand(menu, IdSaveLog, true);
    // The id a menu action carries in its data selects the command in OnMenuCommand.
    connect(menu, &QMenuBar::triggered, this, [this](QAction *a) { OnMenuCommand(a->data().toInt()); });

    auto keep = [this](int id, QWidget *w) { items_.insert(id, w); };
    keep(GroupBox, Make<QGroupBox>(GroupBox));
    tree_ = Make<CFolderTreeCtrl>(PartitionPageControl::Tree);
    // A click in the partition-list role passes the item's text, which selects and shows that
    // partition.
    tree_->SetPartitionListHandler([this](const QString &text) { ShowFoundPartition(text); });
    const char *labels[4] = {"Partition Type :", "Partition Size  :", "Start Sector    :", "End Sector     :"};
    for (int i = 0; i < 4; ++i) {
        auto *label = Make<CLabel>(labelIds[i]);
        label->setText(QString::fromLatin1(labels[i]));
        keep(labelIds[i], label);
        keep(valueIds[i], Make<QLabel>(valueIds[i]));
    }
    auto *hint = Make<QLabel>(Hint);
    hint->setWordWrap(true);
    hint->setText(QStringLiteral("This mode is showing you all the partitions simulated in that range. It is "
                                 "recommended to save log at this stage."));
    keep(Hint, hint);
    for (int id : {NextButton, BackButton, HelpButton, SaveLogButton, LoadLogButton, SettingsButton, SearchButton})
        keep(id, Make<CHoverButton>(id));
    // Only Next, Back, Help and Save Log get handlers. OnInitDialog disables the other strip
    // buttons.
    connect(static_cast<CHoverButton *>(items_[NextButton]), &QAbstractButton::clicked, this, [this] { OnNext(); });
    connect(static_cast<CHoverButton *>(items_[BackButton]), &QAbstractButton::clicked, this, [this] { OnBack(); });
    connect(static_cast<CHoverButton *>(items_[HelpButton]), &QAbstractButton::clicked, this, [] { OpenHelpPage(); });
    connect(static_cast<CHoverButton *>(items_[SaveLogButton]), &QAbstractButton::clicked, this,
            [this] { OnSaveLog(); });
}

ExhaustiveDisplayPartitionInformation::~ExhaustiveDisplayPartitionInformation()
{
    if (PartitionPageInstance == this)
        PartitionPageInstance = nullptr;
}

void ExhaustiveDisplayPartitionInformation::showEvent(QShowEvent *e)
{
    // OnInitDialog runs before the base show handling, so the geometry and the tree are ready when
    // the page appears.
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
    }
    CDialog::showEvent(e);
    if (firstPaint_) {
        firstPaint_ = false;
        // Deferred until after the show event, so focus and the modal notice come once the page is
        // visible. The notice flag is cleared first, so the box appears only once.
        QTimer::singleShot(0, this, [this] {
            tree_->setFocus();
            if (NoPartitionNotice) {
                NoPartitionNotice = 0;
                ViewMsgBox box;
                // "till now" only when the search was stopped before its end.
                if (PartitionSearchStoppedEarly)
                    box.MessageText = QStringLiteral("Tandrel has not recognised any partition till now. It is "
                                                     "recommended to complete this process.");
                else
                    box.MessageText = QStringLiteral("Tandrel has searched the whole range (sectors %1 to %2) and has "
                                                     "not recognised any partition in it.")
                                          .arg(qulonglong(SourceSelection.PartitionStartLba))
                                          .arg(qulonglong(SourceSelection.PartitionLastLba));
                box.DoModal();
            }
        });
    }
}

void ExhaustiveDisplayPartitionInformation::OnInitDialog()
{
    ApplyCommonLook();
    setWindowFlag(Qt::Window, true);
    setGeometry(WizardPageRect(PrimaryDesktopRect()));
    PartitionPageInstance = this;
    struct Strip {
        int id;
        const char *file;
        const char *tip;
        bool enabled;
    };
    const Strip strips[] = {
        {LoadLogButton, "Load-Recovery-tbar.bmp", "Load log", false},
        {SaveLogButton, "Save-Recovery-tbar.bmp", "Save Log", true},
        {SettingsButton, "recover-tbar.bmp", "Settings", false},
        {SearchButton, "Search-tbar.bmp", "Search", false},
        {HelpButton, "Help-tbar.bmp", "Help", true},
        {NextButton, "Next-btn.bmp", nullptr, true},
        {BackButton, "Back-btn.bmp", nullptr, true},
    };
    for (const Strip &s : strips) {
        auto *b = static_cast<CHoverButton *>(items_[s.id]);
        b->LoadBitmaps(QString::fromLatin1(s.file), 4);
        if (s.tip)
            b->SetToolTipText(QString::fromLatin1(s.tip), true);
        b->setEnabled(s.enabled);
    }
    static_cast<CHoverButton *>(items_[NextButton])->setText(QStringLiteral(" &Next"));
    static_cast<CHoverButton *>(items_[BackButton])->setText(QStringLiteral("&Back"));
    for (int id : labelIds)
        ApplyMessageLabelFont(static_cast<CLabel *>(items_[id]), VerticalFactor());
    LayoutPage();

    // The tree builds its roots by TreeMode, so the role is set before InsertSourceRoots.
    WizardModes.TreeMode = 5;
    tree_->InsertSourceRoots();
    QTreeWidgetItem *chosen = nullptr;
    // True when a loaded log names the files-by-content entry as its partition.
    const bool contentLog = WizardModes.LoadLogMode && IsFilesByContentEntry(SourceSelection.SelectedPartitionText);
    // With no found partition the Next button is hidden and the pass reset. The notice is
    // requested unless a content log will continue to the range's own entry.
    if (!PartitionRecordList.head) {
        WizardModes.PartitionPass = 0;
        items_[NextButton]->hide();
        NoPartitionNotice = contentLog ? 0 : 1;
    } else {
        const bool ntfs = NtfsSearch();
        int k = 1;
        // k numbers the items from 1 in list order. In log mode the item whose number equals the
        // log's partition key becomes current; otherwise the first one does.
        const int wanted = WizardModes.LoadLogMode && WizardModes.CurrentPartitionKey != 1
            ? WizardModes.CurrentPartitionKey : 1;
        for (PartitionRecord *r = PartitionRecordList.head; r; r = r->next, ++k) {
            const QString text = QStringLiteral("File System %1 - ").arg(k) +
                                 (ntfs ? QStringLiteral("NTFS") : FileSystemDisplayName(r->FileSystemName()));
            QTreeWidgetItem *item = tree_->InsertChildItem(tree_->RootItem, text, 0);
            if (k == wanted)
                chosen = item;
        }
        if (WizardModes.LoadLogMode) {
            ShowFoundPartition(SourceSelection.SelectedPartitionText);
        } else {
            // Outside log mode the first record is selected, and its text is stored so that OnNext
            // sees a chosen partition.
            const QString first = QStringLiteral("File System 1 - ") +
                                  (ntfs ? QStringLiteral("NTFS") : FileSystemDisplayName(PartitionRecordList.head->FileSystemName()));
            SourceSelection.SelectedPartitionText = first;
            ShowFoundPartition(first);
        }
    }
    // The searched range itself, always last: its files found by their content.
    QTreeWidgetItem *content = tree_->InsertChildItem(tree_->RootItem, QString::fromLatin1(kFilesByContentEntry), 0);
    // A content log makes the range's entry current instead of any partition item.
    if (contentLog) {
        chosen = content;
        ShowFoundPartition(SourceSelection.SelectedPartitionText);
    }
    if (tree_->RootItem)
        tree_->RootItem->setExpanded(true);
    tree_->setFocus();
    if (chosen)
        tree_->setCurrentItem(chosen);
    // In log mode with something to show, Next runs by itself once control returns to the event
    // loop. OnNext lets this through even while the Next button is hidden.
    if (WizardModes.LoadLogMode && (PartitionRecordList.head || contentLog))
        QTimer::singleShot(0, this, [this] { OnNext(); });
}

void ExhaustiveDisplayPartitionInformation::LayoutPage()
{
    // Places controls at fractions of the client area. Example: at width 1000 the tree starts at x
    // 30 and is 400 wide, the captions start at 470 and the values at 640, and the rows are 32 px
    // apart.
    const QWidget *client = ClientArea();
    const int w = client->width(), h = client->height();
    int x = 8;
    for (int id : {LoadLogButton, SaveLogButton, SettingsButton, SearchButton, HelpButton}) {
        auto *b = static_cast<CHoverButton *>(items_[id]);
        b->move(x, 6);
        x += b->width() + 8;
    }
    const int top = int(0.12 * h);
    const int bottom = h - int(0.14 * h);
    tree_->setGeometry(int(0.03 * w), top, int(0.40 * w), bottom - top);
    const int x0 = int(0.47 * w);
    items_[GroupBox]->setGeometry(x0 - 8, top - 8, int(0.50 * w), int(0.30 * h));
    for (int i = 0; i < 4; ++i) {
        items_[labelIds[i]]->setGeometry(x0, top + i * 32, int(0.16 * w), 26);
        items_[valueIds[i]]->setGeometry(x0 + int(0.17 * w), top + i * 32, int(0.30 * w), 26);
    }
    items_[Hint]->setGeometry(x0, top + int(0.34 * h), int(0.48 * w), 60);
    int right = w - int(0.03 * w);
    // Next is placed rightmost, then Back to its left, with 8 px between them.
    for (int id : {NextButton, BackButton}) {
        auto *b = static_cast<CHoverButton *>(items_[id]);
        right -= b->width();
        b->move(right, h - int(0.03 * h) - b->height());
        right -= 8;
    }
}

void ExhaustiveDisplayPartitionInformation::ShowFoundPartition(const QString &itemText)
{
    // The range's own entry shows the searched range from SourceSelection. Start and end show the
    // low 32 bits of the sector numbers.
    if (IsFilesByContentEntry(itemText)) {
        const uint64_t first = SourceSelection.PartitionStartLba, end = SourceSelection.PartitionLastLba;
        static_cast<QLabel *>(items_[TypeValue])->setText(itemText);
        static_cast<QLabel *>(items_[SizeValue])->setText(FoundPartitionSizeText(first, end));
        static_cast<QLabel *>(items_[StartValue])->setText(QString::number(uint32_t(first)));
        static_cast<QLabel *>(items_[EndValue])->setText(QString::number(uint32_t(end)));
        // Also where the search found no file system.
        items_[NextButton]->show();
        return;
    }
    // Text that names no found record leaves the labels as they were.
    PartitionRecord *r = FoundPartition(PartitionNumberOfItemText(itemText));
    if (!r)
        return;
    // Loading an inferred FAT file system reads the disk: its completed values stay in the record.
    SelectFoundPartition(*r);
    static_cast<QLabel *>(items_[TypeValue])->setText(NtfsSearch() ? QStringLiteral("NTFS")
                                                                   : FileSystemDisplayName(FileSystemKindName(SourceSelection.FileSystem)));
    static_cast<QLabel *>(items_[SizeValue])->setText(FoundPartitionSizeText(r->firstSector, r->endSector));
    static_cast<QLabel *>(items_[StartValue])->setText(QString::number(uint32_t(r->firstSector)));
    static_cast<QLabel *>(items_[EndValue])->setText(QString::number(uint32_t(r->endSector)));
}

void ExhaustiveDisplayPartitionInformation::OnNext()
{
    // Both guards keep Next from starting a pass with nothing chosen.
    if (!items_[NextButton]->isVisible() && !WizardModes.LoadLogMode)
        return;
    if (!PartitionRecordList.head && !IsFilesByContentEntry(SourceSelection.SelectedPartitionText))
        return;
    // The second pass adds records: a log being written reads the lists until its end.
    WaitForLogWriter();
    // The range's own entry is a second pass also after a search that found nothing.
    if (IsFilesByContentEntry(SourceSelection.SelectedPartitionText))
        WizardModes.PartitionPass = 1;
    // The page stays hidden while the second pass pages run, and returns afterwards.
    hide();
    if (auto &run = SecondPassRunner())
        run();
    // A loaded results log served that pass: a file system chosen next is read from the source.
    WizardModes.LoadLogMode = 0;
    show();
    // Later tree events follow TreeMode, so the list role is restored after the pass.
    WizardModes.TreeMode = 5;
}

void ExhaustiveDisplayPartitionInformation::OnBack()
{
    // The log writer reads the lists: it ends first, while the GUI thread keeps serving events.
    WaitForLogWriter();
    // Candidates and records are freed before the partition records, with LoadLogMode cleared in
    // between, and only then does the dialog end with IDCANCEL.
    FreeFolderCandidates();
    FreeFileCandidates();
    FreeFolderRecords();
    FreeFileRecords();
    WizardModes.LoadLogMode = 0;
    FreePartitionRecords();
    EndDialog(IDCANCEL);
}

void ExhaustiveDisplayPartitionInformation::OnSaveLog()
{
    // A second save is ignored while one still runs.
    if (SaveLogRunning())
        return;
    if (auto &command = SaveLogCommand())
        command(this);
}

void ExhaustiveDisplayPartitionInformation::OnMenuCommand(int id)
{
    switch (id) {
    case IdSaveLog: OnSaveLog(); break;
    case IdExit: ConfirmExit(); break;
    case IdViewHelp: OpenHelpPage(); break;
    default: break;
    }
}

// Cancelling, for example with Escape, behaves exactly like Back.
void ExhaustiveDisplayPartitionInformation::OnCancel()
{
    OnBack();
}

void ExhaustiveDisplayPartitionInformation::closeEvent(QCloseEvent *e)
{
    // The close button never closes the page directly; ConfirmExit decides.
    e->ignore();
    ConfirmExit();
}

void ExhaustiveDisplayPartitionInformation::keyPressEvent(QKeyEvent *e)
{
    // F1 opens help; every other key goes to the base dialog.
    if (e->key() == Qt::Key_F1) {
        OpenHelpPage();
        return;
    }
    CDialog::keyPressEvent(e);
}

