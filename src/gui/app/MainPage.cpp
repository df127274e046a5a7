/*
 * Main wizard page with four mode buttons that set WizardModes and open the source page, a toolbar
 * where only Help is enabled, a separator, a title and a menu. The constructor creates the widgets
 * at template positions. The first showEvent runs OnInitDialog once, which sizes the page from the
 * desktop and builds an anchor below the menu bar. From that it computes a MainPageLayout, then
 * places, styles and loads bitmaps for every control. ComputeMainPageLayout depends only on its
 * arguments, so the layout can be computed without widgets.
 */
#include "gui/app/MainPage.h"
#include "gui/common/AboutBox.h"
#include "gui/common/HelpPage.h"
#include "gui/common/MessageBoxes.h"
#include "gui/common/PageFlow.h"
#include "platform/SharedState.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "gui/controls/PageMenu.h"
#include "gui/controls/PageRect.h"

#include <QAction>
#include <QFrame>
#include <QGuiApplication>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>

namespace {
// Ids handed to Make. The four mode ids are also the cases RunMode switches on.
enum {
    IdDeletedRecovery = 1016,
    IdFormattedRecovery = 1024,
    IdPartitionRecovery = 1017,
    IdCreateDiskImage = 1018,
    IdHelpButton = 1013,
    IdLoadLogButton = 1020,
    IdSaveLogButton = 1021,
    IdSettingsButton = 1022,
    IdSearchButton = 1023,
    IdSeparator = 1212,
    IdTitle = 1257,
};

// modeButtons[i] pairs with modes_[i] and layout_.modeButtons[i], so the table order is the
// on-screen order.
struct ModeButton {
    int id;
    const char *bitmap;
};
// Top to bottom.
constexpr ModeButton modeButtons[4] = {
    {IdDeletedRecovery, "deleted-data-recovery.bmp"},
    {IdFormattedRecovery, "formatted-data-recovery.bmp"},
    {IdPartitionRecovery, "partition-data-recovery.bmp"},
    {IdCreateDiskImage, "create-disk-image.bmp"},
};

// Help must stay last: the constructor takes toolbar_[4] as help_ and connects it to the help
// page.
struct ToolButton {
    int id;
    const char *bitmap;
    const char *tip;
    bool enabled;
};
// Left to right.
constexpr ToolButton toolButtons[5] = {
    {IdSaveLogButton, "Save-Recovery-tbar.bmp", "Save Log", false},
    {IdLoadLogButton, "Load-Recovery-tbar.bmp", "Load log", false},
    {IdSearchButton, "Search-tbar.bmp", "Search", false},
    {IdSettingsButton, "recover-tbar.bmp", "Settings", false},
    {IdHelpButton, "Help-tbar.bmp", "Help", true},
};

// Menu items this page does not offer.
constexpr int greyedCommands[] = {IdRecoverSelected, IdSearchData, IdRenameData, IdFormattedDataRecovery,
                                  IdSaveLog, IdLoadLog, IdRecoveryFilter, IdLargeIcons, IdDetails,
                                  IdSmallIcons};
}

QRect MainPageRect(QSize desktop)
{
    return WizardPageRect(QRect(QPoint(0, 0), desktop), QSize(1, 1));
}

MainPageLayout ComputeMainPageLayout(QSize desktop, float hFactor, float vFactor, const QRect &anchor,
                                     int clientWidth)
{
    MainPageLayout l;
    l.largeDesktop = IsLargeDesktop(desktop);
    l.page = MainPageRect(desktop);
    const int wp = l.page.width();
    const int hp = l.page.height();

    l.titlePointSize = l.largeDesktop ? 12 : int(12 * hFactor);
    // For a page 1024 wide, (1024 + 32) / 33 = 32, plus 320 gives 352. For a page 768 high, titleY
    // is 192 + 384 + 60 = 636.
    const int titleX = (wp + 32) / 33 + 320;
    const int titleY = hp / 4 + hp / 2 + 60;
    // right + 1 − left is the page width. Subtracting left once more gives the page width minus
    // its left offset, which is the full width when left is 0.
    const int titleWidth = l.page.right() + 1 - 2 * l.page.left();
    l.title = QRect(titleX, titleY, titleWidth, l.largeDesktop ? 48 : 20);

    // The anchor's desktop values are taken as positions inside the page.
    const int modeX = anchor.left() + 100;
    // The offset below the anchor uses the anchor's width, not its height. An anchor 60 wide puts
    // the first mode button 15 below the anchor top, and each later one 85 further down.
    const int modeY = anchor.top() + (anchor.width() - 30) / 2;
    for (int i = 0; i < 4; ++i)
        l.modeButtons[i] = QPoint(modeX, modeY + 85 * i);

    // The toolbar starts 110 left of and 100 above the anchor, scaled. With anchor left 200 and
    // factor 1.0, x0 is 90, and each button sits anchor width + 8 to the right of the one before.
    const int x0 = int(float(anchor.left() - 110) * hFactor);
    const int y0 = int(float(anchor.top() - 100) * vFactor);
    for (int i = 0; i < 5; ++i)
        l.toolbar[i] = QRect(x0 + i * (anchor.width() + 8), y0, anchor.width(), anchor.height());

    // The separator lies below the toolbar: y0 plus the anchor width plus 10, scaled vertically,
    // then 20 lower on large desktops.
    const int separatorY = int(float(y0 + anchor.width() + 10) * vFactor) + (l.largeDesktop ? 20 : 0);
    l.separator = QRect(0, separatorY, clientWidth, 2);
    return l;
}

// Returned by reference so the desktop-size source can be replaced. The default is the primary
// screen's size, or 1024×768 when there is no screen.
std::function<QSize()> &CRecoveryMode::DesktopSize()
{
    static std::function<QSize()> size = [] {
        const QScreen *screen = QGuiApplication::primaryScreen();
        return screen ? screen->geometry().size() : QSize(1024, 768);
    };
    return size;
}

// Replaceable the same way. RunMode calls it only when it is non-empty.
std::function<void()> &CRecoveryMode::SourcePageRunner()
{
    static std::function<void()> runner = [] { OpenPage(WizardPage::Source); };
    return runner;
}

QRect CRecoveryMode::AnchorTemplateRect()
{
    return DialogUnits(13, 24, 38, 30);
}

CRecoveryMode::CRecoveryMode(QWidget *parent) : CDialog(parent)
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    SetMenu(CreateMenu133(this));
    resize(DialogUnits(0, 0, 555, 318).size());

    // Template positions; OnInitDialog places everything anew.
    for (int i = 0; i < 4; ++i) {
        modes_[i] = Make<CHoverButton>(modeButtons[i].id, DialogUnits(140, 40 + 40 * i, 200, 35));
        const int id = modeButtons[i].id;
        // id is captured by value so each button runs its own mode.
        connect(modes_[i], &QAbstractButton::clicked, this, [this, id] { RunMode(id); });
    }
    const QRect anchor = AnchorTemplateRect();
    for (int i = 0; i < 5; ++i) {
        // Template spacing here is width + 12, while the layout uses width + 8. OnInitDialog
        // overwrites these geometries.
        toolbar_[i] = Make<CHoverButton>(toolButtons[i].id, anchor.translated(i * (anchor.width() + 12), 0));
        toolbar_[i]->setAccessibleName(QString::fromLatin1(toolButtons[i].tip));
    }
    help_ = toolbar_[4];
    connect(help_, &QAbstractButton::clicked, this, [] { OpenHelpPage(); });

    separator_ = Make<QFrame>(IdSeparator, DialogUnits(0, 56, 555, 1));
    separator_->setFrameShape(QFrame::HLine);
    separator_->setFrameShadow(QFrame::Sunken);

    title_ = Make<CLabel>(IdTitle, DialogUnits(180, 280, 200, 12));
    title_->setText(QStringLiteral("Please Select Recovery Option"));
    title_->setWordWrap(false);

    // Gives Esc and the close box the IDCANCEL command.
    auto *cancel = Make<QPushButton>(IDCANCEL, DialogUnits(0, 0, 50, 14));
    cancel->setText(QStringLiteral("&Cancel"));
    cancel->setAutoDefault(false);
    cancel->setFocusPolicy(Qt::NoFocus);
    cancel->hide();
    connect(cancel, &QAbstractButton::clicked, this, [this] { OnCancel(); });

    connect(GetMenu(), &QMenuBar::triggered, this, &CRecoveryMode::OnMenuCommand);
}

void CRecoveryMode::showEvent(QShowEvent *e)
{
    // RunMode hides and re-shows the page, which fires showEvent again. The flag keeps
    // OnInitDialog to the first show.
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
    }
    CDialog::showEvent(e);
}

void CRecoveryMode::OnInitDialog()
{
    ProgramIdentity.WindowTitle = ProgramIdentity.BaseWindowTitle;
    // The main page keeps its factors on large desktops and uses fixed sizes there instead.
    ApplyCommonLook(false, false);

    const QSize desktop = DesktopSize()();
    const QRect page = MainPageRect(desktop);
    move(page.topLeft());
    setFixedSize(page.size());

    int menuHeight = 0;
    if (QMenuBar *bar = GetMenu()) {
        // QWidget::heightForWidth returns −1 when the bar has no height-for-width, so the size
        // hint is used instead.
        menuHeight = bar->heightForWidth(page.width());
        if (menuHeight <= 0)
            menuHeight = bar->sizeHint().height();
    }
    const QRect templ = AnchorTemplateRect();
    // Shifts the template anchor by the page's top-left corner and the menu height, giving desktop
    // coordinates below the menu bar.
    const QRect anchor(page.topLeft() + QPoint(0, menuHeight) + templ.topLeft(), templ.size());
    layout_ = ComputeMainPageLayout(desktop, HorizontalFactor(), VerticalFactor(), anchor, page.width());

    title_->SetFontName(QStringLiteral("verdana"))
        .SetFontSize(layout_.titlePointSize)
        .SetFontBold(true)
        .SetTextColor(QColor(158, 78, 39))
        .SetTransparent(true);
    title_->setGeometry(layout_.title);

    for (int i = 0; i < 4; ++i)
        modes_[i]->move(layout_.modeButtons[i]);
    for (int i = 0; i < 5; ++i)
        toolbar_[i]->setGeometry(layout_.toolbar[i]);
    separator_->setGeometry(layout_.separator);

    setWindowTitle(ProgramIdentity.WindowTitle);
    setWindowIcon(ProgramIcon());

    for (int i = 0; i < 4; ++i)
        modes_[i]->LoadBitmaps(QString::fromLatin1(modeButtons[i].bitmap), 3);
    for (int i = 0; i < 5; ++i) {
        toolbar_[i]->LoadBitmaps(QString::fromLatin1(toolButtons[i].bitmap), 4);
        toolbar_[i]->setEnabled(toolButtons[i].enabled);
        // The tooltip is passed the same enabled flag as the button.
        toolbar_[i]->SetToolTipText(QString::fromLatin1(toolButtons[i].tip), toolButtons[i].enabled);
    }

    // Greys out menu entries this page does not handle. OnMenuCommand acts only on Exit, View Help
    // and About.
    for (int id : greyedCommands)
        EnableMenuCommand(GetMenu(), id, false);
    update();
}

void CRecoveryMode::paintEvent(QPaintEvent *e)
{
    // Each paint resets the shared WindowTitle to the base title, and calls setWindowTitle only
    // when the window shows something else.
    ProgramIdentity.WindowTitle = ProgramIdentity.BaseWindowTitle;
    if (windowTitle() != ProgramIdentity.WindowTitle)
        setWindowTitle(ProgramIdentity.WindowTitle);
    CDialog::paintEvent(e);
}

void CRecoveryMode::RunMode(int buttonId)
{
    // Partition recovery and disk image leave FormattedMode as the last mode set it. For example,
    // Formatted then Partition gives mode 3, range 1, image 0 and formatted still 1. An unknown id
    // returns before the page is hidden.
    switch (buttonId) {
    case IdDeletedRecovery:
        WizardModes.SelectedRecoveryMode = 1;
        WizardModes.RangeMode = 0;
        WizardModes.FormattedMode = 0;
        WizardModes.CreateImageMode = 0;
        break;
    case IdFormattedRecovery:
        WizardModes.SelectedRecoveryMode = 2;
        WizardModes.RangeMode = 0;
        WizardModes.FormattedMode = 1;
        WizardModes.CreateImageMode = 0;
        break;
    case IdPartitionRecovery:
        WizardModes.SelectedRecoveryMode = 3;
        WizardModes.RangeMode = 1;
        WizardModes.CreateImageMode = 0;
        break;
    case IdCreateDiskImage:
        WizardModes.SelectedRecoveryMode = 5;
        WizardModes.RangeMode = 1;
        WizardModes.CreateImageMode = 1;
        break;
    default:
        return;
    }
    // The source page runs while this page is hidden, and the page comes back once run returns.
    hide();
    if (auto &run = SourcePageRunner())
        run();
    show();
}

void CRecoveryMode::OnMenuCommand(QAction *action)
{
    // Menu actions carry their command id in data(). Any other id is ignored.
    switch (action->data().toInt()) {
    case IdExit:
        ConfirmExit();
        break;
    case IdViewHelp:
        OpenHelpPage();
        break;
    case IdAbout:
        ShowAboutBox();
        break;
    default:
        break;
    }
}

// Esc, the close box and the hidden Cancel button all reach ConfirmExit, the same as the Exit menu
// entry.
void CRecoveryMode::OnCancel()
{
    ConfirmExit();
}
