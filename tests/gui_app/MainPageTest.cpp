/*
 * Tests the main recovery page. Pure checks cover how ComputeMainPageLayout derives the page,
 * title, buttons and separator from the desktop size and scale factors. Checks on a shown page
 * cover its controls and menu, how mode buttons set WizardModes and run the source page, the exit
 * question, Enter, help, title restore on paint and a missing picture. A last test runs the built
 * program offscreen and inspects its screenshot. The fixture pins the desktop at 1920 x 1080
 * through the DesktopSize hook, records help-page opens, and restores the DesktopSize,
 * SourcePageRunner and opener hooks in TearDown.
 */
#include "support/ModalHelper.h"
#include "TestPaths.h"
#include "gui/common/HelpPage.h"
#include "gui/app/MainPage.h"
#include "gui/common/MessageBoxes.h"
#include "platform/Paths.h"
#include "platform/SharedState.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "gui/controls/PageMenu.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QTest>
#include <QUrl>

namespace {
class MainPageTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        savedDesktop_ = CRecoveryMode::DesktopSize();
        // Only saved here; tests that click mode buttons install their own runner.
        savedRunner_ = CRecoveryMode::SourcePageRunner();
        savedOpener_ = HelpPageOpener();
        // A fixed desktop makes the page 1080 x 668 at (100, 50), the size the tests below expect.
        CRecoveryMode::DesktopSize() = [] { return QSize(1920, 1080); };
        HelpPageOpener() = [this](const QUrl &url) {
            opened_.push_back(url);
            return true;
        };
    }
    void TearDown() override
    {
        CRecoveryMode::DesktopSize() = savedDesktop_;
        CRecoveryMode::SourcePageRunner() = savedRunner_;
        HelpPageOpener() = savedOpener_;
        StateTest::TearDown();
    }
    static CHoverButton *button(const CRecoveryMode &page, int id)
    {
        // Looks up a page control by id as a CHoverButton; the tests assert it is not null before
        // using it.
        return page.Control<CHoverButton>(id);
    }

    std::vector<QUrl> opened_;

private:
    std::function<QSize()> savedDesktop_;
    std::function<void()> savedRunner_;
    std::function<bool(const QUrl &)> savedOpener_;
};

// Answers the exit question with No and records what it asked.
void AnswerExitWithNo(QString &asked)
{
    AnswerModal<ViewQuestionMsg>([&asked](ViewQuestionMsg *box) {
        // asked is captured by reference, so the caller's string must still exist when the box
        // appears; control 2 is the button this helper clicks.
        asked = box->findChild<CLabel *>(QStringLiteral("1039"))->text();
        ClickId(box, 2);
    });
}
}

TEST(MainPageLayoutRules, PageSizeFollowsTheDesktop)
{
    struct Case {
        QSize desktop;
        float factor;
        QRect page;
        int titlePoints;
        int titleHeight;
    };
    // From the cases, the page sits at (100, 50) and is the desktop less 100 on each side, capped
    // at 1080 x 668: 1024 x 768 gives 924 x 668 and 800 x 600 gives 700 x 500. Only a desktop over
    // 2560 x 1600 on both sides gets 2360 x 1500; 2600 x 1200 stays at 1080 x 668.
    const Case cases[] = {
        {{1920, 1080}, 1.0f, {100, 50, 1080, 668}, 12, 20},
        {{1024, 768}, 1.0f, {100, 50, 924, 668}, 12, 20},
        {{1025, 768}, 1.0f, {100, 50, 1080, 668}, 12, 20},
        {{2560, 1600}, 1.0f, {100, 50, 1080, 668}, 12, 20},
        {{2600, 1200}, 1.0f, {100, 50, 1080, 668}, 12, 20},
        {{2561, 1601}, 0.5f, {100, 50, 2360, 1500}, 12, 48},
        {{3840, 2160}, 0.5f, {100, 50, 2360, 1500}, 12, 48},
        {{1920, 1080}, 0.8f, {100, 50, 1080, 668}, 9, 20},
        {{800, 600}, 1.0f, {100, 50, 700, 500}, 12, 20},
    };
    const QRect anchor(120, 110, 57, 49);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.desktop.width() << "x" << c.desktop.height());
        // The last argument is the expected page width, and MainPageRect below must agree using
        // the desktop alone.
        const MainPageLayout l = ComputeMainPageLayout(c.desktop, c.factor, c.factor, anchor, c.page.width());
        EXPECT_EQ(l.page, c.page);
        EXPECT_EQ(MainPageRect(c.desktop), c.page);
        EXPECT_EQ(l.titlePointSize, c.titlePoints);
        const int wp = c.page.width(), hp = c.page.height();
        // For 1080 x 668: (1080 + 32) / 33 = 33, plus 320 gives 353; 668 / 4 + 668 / 2 + 60 = 167
        // + 334 + 60 = 561; the width is 1080 - 100 = 980. That is the rectangle checked below.
        EXPECT_EQ(l.title, QRect((wp + 32) / 33 + 320, hp / 4 + hp / 2 + 60, wp - 100, c.titleHeight));
    }
    const MainPageLayout l = ComputeMainPageLayout({1920, 1080}, 1.0f, 1.0f, anchor, 1080);
    EXPECT_EQ(l.title, QRect(353, 561, 980, 20));
}

TEST(MainPageLayoutRules, ButtonsAndSeparatorFollowTheAnchor)
{
    const QRect anchor(120, 110, 57, 49);
    MainPageLayout l = ComputeMainPageLayout({1920, 1080}, 1.0f, 1.0f, anchor, 1080);
    // The mode buttons are 85 pixels apart, all at x 220.
    const int modeY[4] = {123, 208, 293, 378};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(l.modeButtons[i], QPoint(220, modeY[i]));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(l.toolbar[i], QRect(10 + 65 * i, 10, 57, 49));
    EXPECT_EQ(l.separator, QRect(0, 77, 1080, 2));

    // The factors scale the toolbar's origin and the separator; the mode buttons do not move.
    l = ComputeMainPageLayout({1920, 1080}, 0.8f, 0.8f, anchor, 1080);
    EXPECT_EQ(l.toolbar[0], QRect(8, 8, 57, 49));
    // At 0.8 this is int(75 * 0.8) = 60.
    EXPECT_EQ(l.separator.top(), int((8 + 57 + 10) * 0.8f));
    EXPECT_EQ(l.modeButtons[0], QPoint(220, 123));

    // A large desktop puts the separator 20 pixels lower.
    l = ComputeMainPageLayout({3840, 2160}, 1.0f, 1.0f, anchor, 2360);
    EXPECT_EQ(l.separator, QRect(0, 97, 2360, 2));
}

TEST_F(MainPageTest, ShowsTitleModesToolbarAndMenu)
{
    CRecoveryMode page;
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    EXPECT_EQ(page.windowTitle(), QStringLiteral("Tandrel Salvadrix"));
    EXPECT_EQ(page.pos(), QPoint(100, 50));
    EXPECT_EQ(page.size(), QSize(1080, 668));

    // Control ids are the page's own; each lookup is asserted non-null before use.
    auto *title = page.Control<CLabel>(1257);
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(title->isVisible());
    EXPECT_EQ(title->text(), QStringLiteral("Please Select Recovery Option"));
    EXPECT_EQ(title->geometry(), page.Layout().title);
    EXPECT_EQ(title->font().pointSize(), page.Layout().titlePointSize);
    EXPECT_TRUE(title->font().bold());
    EXPECT_EQ(title->palette().color(QPalette::WindowText), QColor(158, 78, 39));

    const int modes[4] = {1016, 1024, 1017, 1018};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(modes[i]);
        CHoverButton *b = button(page, modes[i]);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(b->isVisible());
        EXPECT_TRUE(b->isEnabled());
        // The mode buttons have three frames and show frame 2; their size is the frame size rather
        // than a fixed one.
        EXPECT_EQ(b->FrameCount(), 3);
        EXPECT_FALSE(b->FrameSize().isEmpty());
        EXPECT_EQ(b->size(), b->FrameSize());
        EXPECT_EQ(b->pos(), page.Layout().modeButtons[i]);
        EXPECT_EQ(b->CurrentFrame(), 2);
    }

    struct Tool {
        int id;
        const char *tip;
        bool enabled;
    };
    // Listed in the order of the layout's toolbar slots, so tools[i] is checked at toolbar[i].
    const Tool tools[5] = {{1021, "Save Log", false}, {1020, "Load log", false}, {1023, "Search", false},
                           {1022, "Settings", false}, {1013, "Help", true}};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(tools[i].id);
        CHoverButton *b = button(page, tools[i].id);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(b->isVisible());
        EXPECT_EQ(b->isEnabled(), tools[i].enabled);
        EXPECT_EQ(b->FrameCount(), 4);
        EXPECT_EQ(b->size(), QSize(38, 30));
        EXPECT_EQ(b->pos(), page.Layout().toolbar[i].topLeft());
        // Disabled tools show frame 3 and enabled ones frame 2, and only enabled ones have an
        // active tooltip.
        EXPECT_EQ(b->CurrentFrame(), tools[i].enabled ? 2 : 3);
        EXPECT_EQ(b->toolTip(), QString::fromLatin1(tools[i].tip));
        EXPECT_EQ(b->ToolTipActive(), tools[i].enabled);
    }
    auto *separator = page.Control<QFrame>(1212);
    ASSERT_NE(separator, nullptr);
    EXPECT_EQ(separator->geometry(), page.Layout().separator);

    // The menu: every item of menu 133 with its id; only Exit, View Help and About can be chosen.
    QMenuBar *bar = page.GetMenu();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->isVisible());
    QStringList popups;
    for (QAction *a : bar->actions())
        popups << a->text();
    EXPECT_EQ(popups, QStringList({"&Data", "&View", "&Help"}));
    for (int id : Menu133Commands()) {
        SCOPED_TRACE(id);
        QAction *a = MenuCommand(bar, id);
        ASSERT_NE(a, nullptr);
        const bool offered = id == IdExit || id == IdViewHelp || id == IdAbout;
        EXPECT_EQ(a->isEnabled(), offered);
    }
    EXPECT_EQ(MenuCommand(bar, IdExit)->text(), QStringLiteral("E&xit"));
    EXPECT_EQ(MenuCommand(bar, IdRecoveryFilter)->text(), QStringLiteral("Recovery F&ilter"));
    // These three view items are checked.
    for (int id : {IdLargeIcons, IdDetails, IdSmallIcons})
        EXPECT_TRUE(MenuCommand(bar, id)->isChecked());

    // A picture of the page for a look by eye.
    const QString shot = QStringLiteral(NV_BUILD_DIR "/main-page.png");
    // The old file is removed first, so the save result and the picture come from this run.
    QFile::remove(shot);
    EXPECT_TRUE(page.grab().save(shot, "PNG"));
    page.hide();
}

TEST_F(MainPageTest, ModeButtonsSetTheModesAndHideThePage)
{
    CRecoveryMode page;
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    int runs = 0;
    bool hiddenWhileRunning = true;
    // Counts runs and records whether the page was hidden during every one; it is visible again
    // after each click.
    CRecoveryMode::SourcePageRunner() = [&] {
        ++runs;
        hiddenWhileRunning = hiddenWhileRunning && !page.isVisible();
    };
    struct Step {
        int button;
        int selected, range, formatted, image;
    };
    // Partition search and imaging keep FormattedMode as the run before left it.
    const Step steps[] = {
        {1024, 2, 0, 1, 0}, {1017, 3, 1, 1, 0}, {1018, 5, 1, 1, 1}, {1016, 1, 0, 0, 0},
        {1017, 3, 1, 0, 0}, {1018, 5, 1, 0, 1}, {1024, 2, 0, 1, 0},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.button);
        // 7 is a value no button writes, so each step proves its click set CreateImageMode.
        WizardModes.CreateImageMode = 7;  // overwritten by every button
        ClickId(&page, s.button);
        EXPECT_EQ(WizardModes.SelectedRecoveryMode, s.selected);
        EXPECT_EQ(WizardModes.RangeMode, s.range);
        EXPECT_EQ(WizardModes.FormattedMode, s.formatted);
        EXPECT_EQ(WizardModes.CreateImageMode, s.image);
        EXPECT_TRUE(page.isVisible());
    }
    // A formatted fallback of a later run also stays for the partition button.
    WizardModes.FormattedMode = 1;
    ClickId(&page, 1017);
    EXPECT_EQ(WizardModes.FormattedMode, 1);
    // Seven steps plus the extra click give eight runs.
    EXPECT_EQ(runs, int(std::size(steps)) + 1);
    EXPECT_TRUE(hiddenWhileRunning);
    page.hide();
}

TEST_F(MainPageTest, EscCloseBoxAndExitAskAndNoLeavesThePage)
{
    CRecoveryMode page;
    struct Seen {
        QString asked;
        bool visibleAfter = false;
        int stillModal = 0;
    } seen[3];
    AnswerModal<CRecoveryMode>([&](CRecoveryMode *p) {
        // All three ways run inside one modal run, and after each No the page must still be shown
        // and still be the active modal widget.
        for (int way = 0; way < 3; ++way) {
            AnswerExitWithNo(seen[way].asked);
            if (way == 0)
                QTest::keyClick(p, Qt::Key_Escape);
            else if (way == 1)
                p->close();
            else
                MenuCommand(p->GetMenu(), IdExit)->trigger();
            seen[way].visibleAfter = p->isVisible();
            seen[way].stillModal = QApplication::activeModalWidget() == p;
        }
        p->EndDialog(IDOK);
    });
    // IDOK ends the page's run without a question.
    EXPECT_EQ(page.DoModal(), IDOK);
    for (const Seen &s : seen) {
        EXPECT_EQ(s.asked, QStringLiteral("Do you want to exit."));
        EXPECT_TRUE(s.visibleAfter);
        EXPECT_TRUE(s.stillModal);
    }
}

TEST_F(MainPageTest, EnterWithoutAFocusedButtonEndsTheRun)
{
    CRecoveryMode page;
    AnswerModal<CRecoveryMode>([](CRecoveryMode *p) {
        // Focus is cleared so Return cannot go to a button and is handled by the page itself.
        if (QWidget *f = p->focusWidget())
            f->clearFocus();
        QTest::keyClick(p, Qt::Key_Return);
    });
    EXPECT_EQ(page.DoModal(), IDOK);
}

TEST_F(MainPageTest, HelpButtonAndViewHelpOpenTheHelpPage)
{
    CRecoveryMode page;
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // The Help button and View Help each open the page once.
    ClickId(&page, 1013);
    MenuCommand(page.GetMenu(), IdViewHelp)->trigger();
    // The disabled toolbar buttons and the greyed items do nothing.
    for (int id : {1020, 1021, 1022, 1023})
        QTest::mouseClick(button(page, id), Qt::LeftButton);
    MenuCommand(page.GetMenu(), IdRecoveryFilter)->trigger();
    // Two opens prove that the disabled tools and Recovery Filter opened nothing, and no mode was
    // selected.
    ASSERT_EQ(opened_.size(), 2u);
    for (const QUrl &url : opened_)
        EXPECT_EQ(url, QUrl(DefaultHelpPageAddress()));
    EXPECT_EQ(WizardModes.SelectedRecoveryMode, 0);
    page.hide();
}

TEST_F(MainPageTest, PaintRestoresTheBaseTitle)
{
    CRecoveryMode page;
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    ProgramIdentity.WindowTitle = ProgramIdentity.BaseWindowTitle + QStringLiteral(" - Formatted Recovery");
    page.setWindowTitle(ProgramIdentity.WindowTitle);
    // repaint paints at once, and painting resets both the shared title and the window title to
    // the base title.
    page.repaint();
    EXPECT_EQ(ProgramIdentity.WindowTitle, ProgramIdentity.BaseWindowTitle);
    EXPECT_EQ(page.windowTitle(), ProgramIdentity.BaseWindowTitle);
    page.hide();
}

TEST_F(MainPageTest, MissingModeStripHidesOnlyThatButton)
{
    // A bitmap folder without the imaging strip.
    const QString folder = TempPath(QStringLiteral("pictures"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Copies every picture except create-disk-image.bmp, and the page then loads from the copy.
    for (const QString &name : QDir(ProgramIdentity.BitmapFolder).entryList(QDir::Files)) {
        if (name != QLatin1String("create-disk-image.bmp"))
            ASSERT_TRUE(QFile::copy(JoinPath(ProgramIdentity.BitmapFolder, name), folder + "/" + name));
    }
    ProgramIdentity.BitmapFolder = folder;
    CRecoveryMode page;
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));
    // Without its strip, button 1018 gets an empty size and no focus, while the other mode buttons
    // still work.
    EXPECT_TRUE(button(page, 1018)->size().isEmpty());
    EXPECT_EQ(button(page, 1018)->focusPolicy(), Qt::NoFocus);
    // A no-op runner, so clicking 1017 does not run the real source page.
    CRecoveryMode::SourcePageRunner() = [] {};
    ClickId(&page, 1017);
    EXPECT_EQ(WizardModes.SelectedRecoveryMode, 3);
    page.hide();
}

TEST(MainProgram, StartsAndShowsTheMainPage)
{
    const QString program = QStringLiteral(NV_BUILD_DIR "/bin/NorvaneWindows");
    if (!QFile::exists(program))
        GTEST_SKIP() << "program not built";
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // A 1920 x 1080 desktop for the offscreen platform.
    const QString config = temp.filePath(QStringLiteral("screen.json"));
    // The offscreen platform reads this screen, giving the program a 1920 x 1080 desktop at 96
    // dpi.
    ASSERT_TRUE(WriteFileBytes(config, R"({"screens":[{"name":"main","x":0,"y":0,"width":1920,)"
                                       R"("height":1080,"logicalDpi":96}]})"));
    const QString shot = QStringLiteral(NV_BUILD_DIR "/main-page-program.png");
    QFile::remove(shot);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
    env.insert(QStringLiteral("NORVANE_SCREENSHOT"), shot);
    // A fresh config folder keeps the program from reading or writing the user's own settings.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), temp.filePath(QStringLiteral("config")));
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, {});
    ASSERT_TRUE(process.waitForFinished(60000)) << "the program did not end";
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
    QImage image(shot);
    ASSERT_FALSE(image.isNull());
    // 1080 x 668 is the page size computed for a 1920 x 1080 desktop.
    EXPECT_EQ(image.size(), QSize(1080, 668));
    // The page is white with the title's and the buttons' brown somewhere on it.
    EXPECT_EQ(image.pixelColor(1075, 660), QColor(Qt::white));
    bool brown = false;
    // Every second pixel in each direction is checked for the brown that the title uses, stopping
    // at the first match.
    for (int y = 0; y < image.height() && !brown; y += 2)
        for (int x = 0; x < image.width() && !brown; x += 2)
            brown = image.pixelColor(x, y) == QColor(158, 78, 39);
    EXPECT_TRUE(brown);
}
