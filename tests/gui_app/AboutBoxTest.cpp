/*
 * Tests the about box: the product line's ampersand rule, how link texts become addresses, what
 * the box shows from its settings, how failed opens are reported, and how focus and Enter behave.
 * The fixture replaces the shared help-page opener with a lambda that records each address in
 * opened_ and returns openerWorks_, and puts the saved opener back in TearDown. Each modal box is
 * driven by an AnswerModal callback that is registered before the code that shows the box.
 * RunAbout pairs that callback with ShowAboutBox and ends the box with IDOK once the test's checks
 * have run.
 */
#include "gui/common/AboutBox.h"
#include "gui/common/HelpPage.h"
#include "gui/common/MessageBoxes.h"
#include "platform/Settings.h"
#include "platform/SharedState.h"
#include "support/ModalHelper.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <QUrl>

namespace {
class AboutBoxTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // Saved before the replacement so TearDown can put back whatever opener was there.
        savedOpener_ = HelpPageOpener();
        // The lambda captures this, so it must not stay installed past the fixture; TearDown's
        // restore ends its use.
        HelpPageOpener() = [this](const QUrl &url) {
            opened_.push_back(url);
            // A test sets openerWorks_ to false to make every open fail, which sends clicks down
            // the message-box path.
            return openerWorks_;
        };
    }
    void TearDown() override
    {
        HelpPageOpener() = savedOpener_;
        StateTest::TearDown();
    }
    static void Set(const char *name, const QString &value)
    {
        // Values go under the product key's Settings subkey, where the box reads them; for
        // example, Set("NoticeLine", "Notice text.") is what label 1252 then shows.
        WriteRegistryString(ProgramIdentity.ProductKeyName + QStringLiteral("\\Settings"), QString::fromLatin1(name),
                            value);
    }
    // Runs the about box; act runs inside it.
    static void RunAbout(const std::function<void(CAboutDlg *)> &act)
    {
        // Registered before ShowAboutBox runs the box; act does the checks and IDOK then ends the
        // box so the run returns to the test.
        AnswerModal<CAboutDlg>([act](CAboutDlg *box) {
            act(box);
            box->EndDialog(IDOK);
        });
        ShowAboutBox();
    }
    std::vector<QUrl> opened_;
    bool openerWorks_ = true;

private:
    std::function<bool(const QUrl &)> savedOpener_;
};
}

// Only the first '&' of the name is doubled: "A & B & C" becomes "A && B & C", and "Save &&
// Restore" gains one more to give "&&&". An empty name still yields the newline and the version.
TEST(AboutBox, ProductLineDoublesOnlyTheFirstAmpersand)
{
    EXPECT_EQ(AboutProductLine("Save && Restore & Co", "Version 4.0"), "Save &&& Restore & Co\nVersion 4.0");
    EXPECT_EQ(AboutProductLine("A & B & C", "V"), "A && B & C\nV");
    EXPECT_EQ(AboutProductLine("Plain", "V"), "Plain\nV");
    EXPECT_EQ(AboutProductLine("", "V"), "\nV");
}

TEST_F(AboutBoxTest, LinkAddresses)
{
    const QString longMail = QStringLiteral("customer.support.department.east@very-long-domain.example");
    // The long address must keep its full text and still get "mailto:", just like a short one.
    ASSERT_GT(longMail.size(), 32);
    const struct {
        QString prefix, text, expected;
    } cases[] = {
        {"", "www.tandrel.example", "https://www.tandrel.example"},
        {"", "https://help.example/x", "https://help.example/x"},
        {"", "sales@tandrel.example", "mailto:sales@tandrel.example"},
        {"", longMail, "mailto:" + longMail},
        {"", ReadAboutSettings().supportMail, "mailto:" + ReadAboutSettings().supportMail},
        {"http://", "host.example", "http://host.example"},
        {"", "Contact Us", ""},
        {"", "Contents", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(LinkAddress(c.prefix, c.text).toString(), c.expected) << qPrintable(c.text);
}

TEST_F(AboutBoxTest, TheBoxShowsItsSettingsAndItsLinksOpenWebAndMailAddresses)
{
    const QString longMail = QStringLiteral("customer.support.department.east@very-long-domain.example");
    Set("WebsiteAddress", "www.site.example");
    Set("SupportAddress", longMail);
    Set("NoticeLine", "Notice text.");
    RunAbout([&](CAboutDlg *box) {
        EXPECT_EQ(box->windowTitle(), "About Norvane");
        EXPECT_EQ(box->Control<QLabel>(1252)->text(), "Notice text.");
        EXPECT_TRUE(box->Control<QLabel>(1185)->text().contains(ProgramIdentity.VersionText));
        auto *web = box->Control<CURLLinkButton>(1167);
        auto *support = box->Control<CURLLinkButton>(1170);
        EXPECT_EQ(web->text(), "www.site.example");
        EXPECT_EQ(support->text(), longMail);
        // Both clicks happen while the box is open; Visited turns true only because the recording
        // opener reports success.
        web->click();
        support->click();
        EXPECT_TRUE(web->Visited());
        EXPECT_TRUE(support->Visited());
    });
    // The order of opened_ follows the clicks, and the bare website text was given an https
    // scheme.
    ASSERT_EQ(opened_.size(), 2u);
    EXPECT_EQ(opened_[0], QUrl("https://www.site.example"));
    EXPECT_EQ(opened_[1].toString(), "mailto:" + longMail);
}

TEST_F(AboutBoxTest, ALinkOrTheHelpPageThatCannotBeOpenedIsToldInABox)
{
    // Every open now fails, so each click and OpenHelpPage should report through a ViewMsgBox.
    openerWorks_ = false;
    QStringList told;
    // Called again before each action that should raise a box, so that box's text is recorded and
    // the box is ended.
    auto answerBox = [&] {
        AnswerModal<ViewMsgBox>([&](ViewMsgBox *box) {
            told << box->MessageText;
            box->EndDialog(IDOK);
        });
    };
    RunAbout([&](CAboutDlg *box) {
        auto *sales = box->Control<CURLLinkButton>(1168);
        answerBox();
        sales->click();
        // A failed open leaves the link unvisited.
        EXPECT_FALSE(sales->Visited());
        auto *web = box->Control<CURLLinkButton>(1167);
        answerBox();
        web->click();
        EXPECT_FALSE(web->Visited());
    });
    answerBox();
    EXPECT_FALSE(OpenHelpPage());
    ASSERT_EQ(told.size(), 3);
    // A mail link's failure blames a missing mail program, while web links and the help page blame
    // a missing browser; the three texts come in the order of the actions.
    EXPECT_EQ(told[0], "The mail address " + ReadAboutSettings().salesAddress +
                           " could not be opened. No mail program was found.");
    EXPECT_EQ(told[1], "The address " + ReadAboutSettings().website + " could not be opened. No web browser was found.");
    EXPECT_EQ(told[2], "The address " + HelpPageAddress() + " could not be opened. No web browser was found.");
}

TEST_F(AboutBoxTest, ContactUsOpensTheAboutBoxAndADisabledLinkDoesNothing)
{
    CURLLinkButton link;
    link.setText(QStringLiteral("Contact Us"));
    bool shown = false;
    AnswerModal<CAboutDlg>([&](CAboutDlg *box) {
        shown = true;
        box->EndDialog(IDOK);
    });
    link.click();
    EXPECT_TRUE(shown);
    EXPECT_TRUE(opened_.empty());
    CURLLinkButton off;
    off.setText(QStringLiteral("www.x.example"));
    off.setEnabled(false);
    // HandleLinkClick is called directly because click() on a disabled Qt button does nothing, so
    // this checks the handler's own guard.
    HandleLinkClick(&off);
    EXPECT_TRUE(opened_.empty());
    // Other letter case goes through the general rule.
    CURLLinkButton other;
    other.setText(QStringLiteral("contact us"));
    // Answered so a box from the general rule cannot block; the only check is that nothing reaches
    // the opener.
    AnswerModal<ViewMsgBox>([](ViewMsgBox *box) { box->EndDialog(IDOK); });
    other.click();
    EXPECT_EQ(opened_.size(), 0u);
}

TEST_F(AboutBoxTest, EnterOnAFocusedLinkFollowsTheLinkAndKeepsTheBox)
{
    Set("WebsiteAddress", "www.site.example");
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(int(key));
        opened_.clear();
        bool stillOpen = false;
        RunAbout([&](CAboutDlg *box) {
            box->activateWindow();
            auto *web = box->Control<CURLLinkButton>(1167);
            web->setFocus();
            ASSERT_EQ(box->focusWidget(), web);
            // Key_Enter is the keypad key, so it is sent with KeypadModifier, as a real keypad
            // press would be.
            const Qt::KeyboardModifiers modifiers = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
            // The release of an Enter pressed elsewhere (the one that opened the box) is no click.
            QTest::keyRelease(web, key, modifiers);
            QCoreApplication::processEvents();
            EXPECT_TRUE(opened_.empty());
            QTest::keyPress(web, key, modifiers);
            QTest::keyRelease(web, key, modifiers);
            QCoreApplication::processEvents();
            // Read inside the callback, before EndDialog, to show that Enter on the link did not
            // end the box.
            stillOpen = box->isVisible();
            EXPECT_TRUE(web->Visited());
        });
        EXPECT_TRUE(stillOpen);
        // One address per key, so a press and its release together count as one click.
        ASSERT_EQ(opened_.size(), 1u);
        EXPECT_EQ(opened_[0], QUrl("https://www.site.example"));
    }
    // Enter elsewhere still ends the box.
    int result = -1;
    AnswerModal<CAboutDlg>([](CAboutDlg *box) { QTest::keyClick(box, Qt::Key_Return); });
    {
        // Run directly rather than through ShowAboutBox so that DoModal's result can be read.
        CAboutDlg box;
        result = box.DoModal();
    }
    EXPECT_EQ(result, IDOK);
}

// The box opens with the focus on OK, so Enter closes it without following a link; a link
// that takes the focus shows it.
TEST_F(AboutBoxTest, FocusStartsOnOkAndAFocusedLinkShowsIt)
{
    QWidget *focused = nullptr;
    bool differs = false;
    int result = -1;
    AnswerModal<CAboutDlg>([&](CAboutDlg *box) {
        box->activateWindow();
        QCoreApplication::processEvents();
        focused = box->focusWidget();
        auto *web = box->Control<CURLLinkButton>(1167);
        // The unfocused picture is compared after the link takes tab focus; any difference counts
        // as the focus being shown.
        const QImage plain = web->grab().toImage();
        web->setFocus(Qt::TabFocusReason);
        QCoreApplication::processEvents();
        differs = web->hasFocus() && web->grab().toImage() != plain;
        box->Control<QWidget>(IDOK)->setFocus();
        QCoreApplication::processEvents();
        // If no widget has focus, the key goes to the box itself.
        QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : box;
        QTest::keyClick(target, Qt::Key_Return);
    });
    {
        CAboutDlg box;
        result = box.DoModal();
        // Compared while the box still exists, because focused points at one of its controls.
        EXPECT_EQ(focused, box.Control<QWidget>(IDOK));
    }
    EXPECT_TRUE(differs);
    EXPECT_EQ(result, IDOK);
    EXPECT_TRUE(opened_.empty());
}
