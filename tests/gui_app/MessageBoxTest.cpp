/*
 * Tests the program's two message boxes, the information box ViewMsgBox and the yes/no
 * ViewQuestionMsg, by opening each modally with a callback that first reads what the open box
 * shows and then answers it. What is read includes the label text and format, caption, picture,
 * button sizes, stay-on-top flag and modality. Further tests check that a long text fits its
 * frame, that "&&" collapses to one "&", the label font, and keyboard answers when no pictures
 * load. The last two check that installed UI hooks show these boxes for a worker thread and show a
 * standard box on allocation failure.
 */
#include "support/ModalHelper.h"
#include "gui/app/Application.h"
#include "gui/common/MessageBoxes.h"
#include "platform/GuiCall.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"
#include "gui/controls/CBitmapStatic.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "support/TestSupport.h"

#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <atomic>

namespace {
using MessageBoxTest = StateTest;

// Each answer becomes, in AnswerBox, a click on button 1 or 2, a key press or close().
enum class Answer { ClickOk, ClickNo, Escape, Enter, CloseBox };

// One row of the table: question picks ViewQuestionMsg over ViewMsgBox, and expected is the code
// DoModal must return, 1 for OK/Yes and 2 otherwise.
struct BoxCase {
    bool question;
    const char *text;
    Answer answer;
    int expected;
};

// What a box shows while it is open.
struct Seen {
    QString text;
    QString caption;
    bool picture = false;
    // A button that is missing or hidden leaves its size as an empty QSize, so a hidden button
    // never matches the expected 86x26.
    QSize button1;
    QSize button2;
    bool onTop = false;
    Qt::WindowModality modality = Qt::NonModal;
    // AutoText is the starting value, so a box that never sets a format fails the PlainText check.
    Qt::TextFormat format = Qt::AutoText;
};

// Registers a callback for the next modal Box that fills seen and then answers it; seen is
// captured by reference, so it must outlive the caller's DoModal.
template <class Box>
void AnswerBox(Answer answer, Seen &seen)
{
    AnswerModal<Box>([answer, &seen](Box *box) {
        // The template keyword is required because box has a type that depends on Box.
        seen.text = box->template findChild<CLabel *>(QStringLiteral("1039"))->text();
        seen.format = box->template findChild<CLabel *>(QStringLiteral("1039"))->textFormat();
        seen.caption = box->windowTitle();
        seen.picture = !box->template findChild<CBitmapStatic *>(QStringLiteral("1172"))->pixmap().isNull();
        if (auto *b = box->template findChild<CHoverButton *>(QStringLiteral("1")))
            seen.button1 = b->isVisible() ? b->size() : QSize();
        if (auto *b = box->template findChild<CHoverButton *>(QStringLiteral("2")))
            seen.button2 = b->isVisible() ? b->size() : QSize();
        // Every value is read before the answer below, while the box is still open.
        seen.onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        seen.modality = box->windowModality();
        switch (answer) {
        case Answer::ClickOk:
            ClickId(box, 1);
            break;
        case Answer::ClickNo:
            ClickId(box, 2);
            break;
        case Answer::Escape:
            QTest::keyClick(box, Qt::Key_Escape);
            break;
        case Answer::Enter:
            QTest::keyClick(box, Qt::Key_Return);
            break;
        case Answer::CloseBox:
            box->close();
            break;
        }
    });
}
}

TEST_F(MessageBoxTest, BoxesShowTheirTextAndAnswer)
{
    const BoxCase cases[] = {
        {false, "The selected drive could not be read.", Answer::ClickOk, 1},
        {false, "", Answer::ClickOk, 1},
        {false, "Esc ends it", Answer::Escape, 2},
        {false, "The close box ends it", Answer::CloseBox, 2},
        {false, "Enter is OK", Answer::Enter, 1},
        {true, "Do you want to continue?", Answer::ClickOk, 1},
        {true, "Do you want to continue?", Answer::ClickNo, 2},
        {true, "", Answer::ClickNo, 2},
        {true, "Esc is No", Answer::Escape, 2},
        {true, "The close box is No", Answer::CloseBox, 2},
        {true, "Enter is Yes", Answer::Enter, 1},
    };
    // AnswerBox is registered before DoModal because DoModal does not return until the box is
    // answered.
    for (const BoxCase &c : cases) {
        SCOPED_TRACE(std::string(c.question ? "question: " : "information: ") + c.text);
        Seen seen;
        int result = 0;
        if (c.question) {
            AnswerBox<ViewQuestionMsg>(c.answer, seen);
            ViewQuestionMsg box;
            box.MessageText = QString::fromUtf8(c.text);
            result = box.DoModal();
            EXPECT_EQ(seen.button2, QSize(86, 26));
            EXPECT_FALSE(seen.onTop);
        } else {
            AnswerBox<ViewMsgBox>(c.answer, seen);
            ViewMsgBox box;
            box.MessageText = QString::fromUtf8(c.text);
            result = box.DoModal();
            EXPECT_TRUE(seen.onTop);
        }
        // For example, Escape on either box yields 2 and Enter yields 1, as the table rows give.
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(seen.text, QString::fromUtf8(c.text));
        // The caption is the same fixed text whatever the message, even an empty one.
        EXPECT_EQ(seen.caption, QStringLiteral("Tandrel Salvadrix"));
        EXPECT_TRUE(seen.picture);
        EXPECT_EQ(seen.button1, QSize(86, 26));
        EXPECT_EQ(seen.modality, Qt::ApplicationModal);
    }
}

// A long text, as a disk's open error gives, is shown whole inside the box's frame: the box
// grows down to it (within a 768-pixel screen), its lines never cut at the bottom.
TEST_F(MessageBoxTest, ALongTextIsShownWholeInsideTheFrame)
{
    const QString longText = QStringLiteral(
        "The disk /dev/sdb cannot be opened: Permission denied. Reading a disk needs the rights of root, or "
        "membership of the disk group (sudo usermod -aG disk <user>, then log in again). Please run the program "
        "with those rights, or choose another disk.");
    // The short text serves as a control: both must fit the frame and keep the box within 768
    // pixels.
    for (const QString &text : {QStringLiteral("Short."), longText}) {
        SCOPED_TRACE(qPrintable(text.left(20)));
        QRect label, frame;
        int needed = 0, boxHeight = 0;
        AnswerModal<ViewMsgBox>([&](ViewMsgBox *box) {
            auto *l = box->Control<QLabel>(1039);
            label = l->geometry();
            // heightForWidth at the label's actual width is the height its wrapped lines need; a
            // label shorter than that would cut lines.
            needed = l->heightForWidth(l->width());
            frame = box->ClientArea()->findChild<QGroupBox *>()->geometry();
            boxHeight = box->height();
            box->EndDialog(IDOK);
        });
        ViewMsgBox box;
        box.MessageText = text;
        box.DoModal();
        // A needed height above the label's height means the bottom lines are cut.
        EXPECT_LE(needed, label.height());
        EXPECT_TRUE(frame.contains(label)) << frame.bottom() << " " << label.bottom();
        EXPECT_LE(boxHeight, 768);
    }
}

// A text that escapes "&" as a static control wants it ("&&") shows one "&", once; a lone "&"
// and markup show as they stand.
TEST_F(MessageBoxTest, BoxesShowEscapedAmpersandsAsTheyStand)
{
    // Each "&&" halves to "&": "a &&&& b" shows as "a && b", while a lone "&" stays.
    const struct {
        const char *text;
        const char *shown;
    } cases[] = {
        {"This may show incomplete data && you may need to run this step again.",
         "This may show incomplete data & you may need to run this step again."},
        {"/home/tom & jerry/a.txt", "/home/tom & jerry/a.txt"},
        {"a &&&& b", "a && b"},
        {"<b>not bold</b>", "<b>not bold</b>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        for (const bool question : {false, true}) {
            Seen seen;
            if (question) {
                AnswerBox<ViewQuestionMsg>(Answer::ClickNo, seen);
                ViewQuestionMsg box;
                box.MessageText = QString::fromUtf8(c.text);
                box.DoModal();
                // The question box's MessageText keeps the escaped form; only the shown label text
                // is unescaped.
                EXPECT_EQ(box.MessageText, QString::fromUtf8(c.text));
            } else {
                AnswerBox<ViewMsgBox>(Answer::ClickOk, seen);
                ViewMsgBox box;
                box.MessageText = QString::fromUtf8(c.text);
                box.DoModal();
            }
            EXPECT_EQ(seen.text, QString::fromUtf8(c.shown));
            // PlainText keeps "<b>" from being rendered as markup.
            EXPECT_EQ(seen.format, Qt::PlainText);
        }
    }
}

TEST_F(MessageBoxTest, MessageLabelIsBoldArialOfNinePointsAtNinetySixDpi)
{
    ViewMsgBox box;
    box.MessageText = QStringLiteral("text");
    QFont font;
    AnswerModal<ViewMsgBox>([&](ViewMsgBox *b) {
        font = b->findChild<CLabel *>(QStringLiteral("1039"))->font();
        b->EndDialog(IDOK);
    });
    box.DoModal();
    // The point size is checked only at 96 logical DPI, while family and boldness are checked at
    // any DPI.
    if (box.logicalDpiY() == 96) {
        EXPECT_EQ(font.pointSize(), 9);
    }
    EXPECT_EQ(font.family(), QStringLiteral("Arial"));
    EXPECT_TRUE(font.bold());
}

TEST_F(MessageBoxTest, MissingButtonStripLeavesTheKeyboard)
{
    // Without pictures the buttons cannot be seen or clicked; Esc still answers No.
    ProgramIdentity.BitmapFolder = TempPath(QStringLiteral("no-pictures"));
    bool invisible = false;
    AnswerModal<ViewQuestionMsg>([&](ViewQuestionMsg *box) {
        auto *yes = box->findChild<CHoverButton *>(QStringLiteral("1"));
        auto *no = box->findChild<CHoverButton *>(QStringLiteral("2"));
        // All four must hold: both buttons have empty sizes, Yes takes no focus, and the picture
        // is null.
        invisible = yes->size().isEmpty() && no->size().isEmpty() && yes->focusPolicy() == Qt::NoFocus
            && box->findChild<CBitmapStatic *>(QStringLiteral("1172"))->pixmap().isNull();
        // Escape still answers 2 even though neither button can be clicked.
        QTest::keyClick(box, Qt::Key_Escape);
    });
    ViewQuestionMsg box;
    box.MessageText = QStringLiteral("Continue?");
    EXPECT_EQ(box.DoModal(), 2);
    EXPECT_TRUE(invisible);
}

TEST_F(MessageBoxTest, HooksShowTheRealBoxesForAWorker)
{
    // The hooks make ShowInformation and AskQuestion, called off the GUI thread, show the real
    // boxes answered below.
    InstallUiHooks();
    QString shown;
    AnswerModal<ViewMsgBox>([&](ViewMsgBox *box) {
        shown = box->findChild<CLabel *>(QStringLiteral("1039"))->text();
        ClickId(box, 1);
    });
    // The question answerer is registered at once but meets its box only after the information box
    // has been answered.
    AnswerModal<ViewQuestionMsg>([&](ViewQuestionMsg *box) { ClickId(box, 1); }, 40000);
    // These are atomics because the worker writes them and the test thread reads them after
    // WaitForWorker.
    std::atomic<int> answer{0};
    std::atomic<bool> informed{false};
    std::atomic<bool> onWorker{false};
    WorkerThread worker;
    worker.Start([&] {
        onWorker = !IsGuiThread();
        ShowInformation(QStringLiteral("Reading failed on the worker."));
        // informed is set only once ShowInformation has returned, that is, after its box was
        // answered.
        informed = true;
        answer = AskQuestion(QStringLiteral("Go on?"));
    });
    ASSERT_TRUE(WaitForWorker(worker, 60000));
    EXPECT_TRUE(onWorker);
    EXPECT_TRUE(informed);
    EXPECT_EQ(shown, QStringLiteral("Reading failed on the worker."));
    EXPECT_EQ(answer.load(), 1);
}

TEST_F(MessageBoxTest, AllocationFailureBoxIsCaptionedWithTheProgram)
{
    InstallUiHooks();
    QString caption, text;
    bool onTop = false;
    // Allocation failure uses a standard QMessageBox, not ViewMsgBox, yet it carries the same
    // caption and stays on top.
    AnswerModal<QMessageBox>([&](QMessageBox *box) {
        caption = box->windowTitle();
        text = box->text();
        onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
        box->button(QMessageBox::Ok)->click();
    });
    UiHooks().allocationFailure(QStringLiteral("Out Of Memory"));
    EXPECT_EQ(caption, QStringLiteral("Tandrel Salvadrix"));
    EXPECT_EQ(text, QStringLiteral("Out Of Memory"));
    EXPECT_TRUE(onTop);
}
