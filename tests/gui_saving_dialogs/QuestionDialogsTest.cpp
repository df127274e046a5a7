/*
 * Tests the two questions asked during saving: FileReplaceOptions, for a file that already exists,
 * and ErrorCopying, for a failed copy. A test either builds the dialog directly, or installs the
 * saving hooks and asks through AskOverwrite or AskCopyError from a WorkerThread. In both cases
 * AnswerModal answers the box from the GUI thread's event loop. Answers are checked in the
 * dialog's Choice() and in the shared ConflictChoice and CopyErrorChoice, which keep values
 * between calls.
 */
#include "support/ModalHelper.h"
#include "platform/SharedState.h"
#include "platform/Worker.h"
#include "gui/controls/CBitmapStatic.h"
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CLabel.h"
#include "saving/Destination.h"
#include "saving/SavingQuestions.h"
#include "gui/dialogs/ErrorCopying.h"
#include "gui/dialogs/FileReplaceOptions.h"
#include "gui/dialogs/SavingDialogHooks.h"
#include "support/TestSupport.h"

#include <QCheckBox>
#include <QTest>

namespace {

using QuestionDialogsTest = StateTest;

// Checks one hover button of a question: label text, three frames and a nonempty frame strip.
void ExpectStrip(QWidget *dialog, int id, const char *text)
{
    auto *button = dialog->findChild<CHoverButton *>(QString::number(id));
    ASSERT_NE(button, nullptr) << id;
    EXPECT_EQ(button->text(), QString::fromLatin1(text));
    EXPECT_EQ(button->FrameCount(), 3) << id;
    EXPECT_FALSE(button->FrameSize().isEmpty()) << "strip of " << id << " missing";
}

}  // namespace

TEST_F(QuestionDialogsTest, OverwriteQuestionTemplate)
{
    FileReplaceOptions dialog;
    EXPECT_EQ(dialog.windowTitle(), ProgramIdentity.WindowTitle);
    ExpectStrip(&dialog, 1308, "&Yes");
    ExpectStrip(&dialog, 1307, "&Skip");
    ExpectStrip(&dialog, 1152, "&Rename");
    auto *check = dialog.Control<QCheckBox>(1010);
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(check->text(), QStringLiteral("Do this for all related items"));
    EXPECT_FALSE(check->isChecked());
    auto *label = dialog.Control<CLabel>(1151);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("The destination already has this file. Please choose appropriate action."));
    EXPECT_EQ(label->font().family(), QStringLiteral("Arial"));
    EXPECT_TRUE(label->font().bold());
    // The icon must have loaded a pixmap.
    ASSERT_NE(dialog.Control<CBitmapStatic>(1172), nullptr);
    EXPECT_FALSE(dialog.Control<CBitmapStatic>(1172)->pixmap().isNull());
}

TEST_F(QuestionDialogsTest, OverwriteButtons)
{
    // Yes, Skip and Rename give 0, 1 and 4 alone, and 2, 3 and 5 with the "for all" box checked.
    // Storing -7 first shows the value is written on every answer.
    const struct {
        int id;
        bool forAll;
        int choice;
    } cases[] = {{1308, false, 0}, {1307, false, 1}, {1152, false, 4},
                 {1308, true, 2},  {1307, true, 3},  {1152, true, 5}};
    for (const auto &c : cases) {
        ConflictChoice.store(-7);
        FileReplaceOptions dialog;
        AnswerModal<FileReplaceOptions>([&](FileReplaceOptions *d) {
            if (c.forAll)
                QTest::mouseClick(d->Control<QCheckBox>(1010), Qt::LeftButton);
            ClickId(d, c.id);
        });
        dialog.DoModal();
        EXPECT_EQ(dialog.Choice(), c.choice) << c.id << " " << c.forAll;
        EXPECT_EQ(ConflictChoice.load(), c.choice) << c.id << " " << c.forAll;
    }
}

TEST_F(QuestionDialogsTest, OverwriteQuestionClosedWithoutAnAnswerSkips)
{
    // Esc, the close box and Enter (the check box has the focus) never overwrite, even after
    // an earlier Rename or Yes.
    const struct {
        const char *how;
        int previous;
    } cases[] = {{"esc", 4}, {"esc", 0}, {"close", 4}, {"enter", 0}};
    for (const auto &c : cases) {
        ConflictChoice.store(c.previous);
        FileReplaceOptions dialog;
        AnswerModal<FileReplaceOptions>([&](FileReplaceOptions *d) {
            const std::string how = c.how;
            if (how == "esc")
                QTest::keyClick(d, Qt::Key_Escape);
            else if (how == "close")
                d->close();
            else
                QTest::keyClick(d->focusWidget() ? d->focusWidget() : d, Qt::Key_Return);
        });
        dialog.DoModal();
        EXPECT_EQ(dialog.Choice(), -1) << c.how;
        // With no answer Choice() is -1, yet ConflictChoice becomes 1, the value Skip gives,
        // whatever was stored before.
        EXPECT_EQ(ConflictChoice.load(), 1) << c.how << " after " << c.previous;
    }
}

TEST_F(QuestionDialogsTest, OverwriteQuestionAskedFromAWorker)
{
    // Installed first, as in every test here that asks from a WorkerThread.
    InstallSavingDialogHooks();
    const struct {
        const char *what;
        bool esc;
        int id;
        bool forAll;
        int expected;
    } cases[] = {{"rename for all", false, 1152, true, 5}, {"esc", true, 0, false, 1}};
    for (const auto &c : cases) {
        AnswerModal<FileReplaceOptions>([&](FileReplaceOptions *d) {
            if (c.esc) {
                QTest::keyClick(d, Qt::Key_Escape);
                return;
            }
            if (c.forAll)
                QTest::mouseClick(d->Control<QCheckBox>(1010), Qt::LeftButton);
            ClickId(d, c.id);
        });
        // -2 marks that the worker never wrote an answer.
        std::atomic<int> answer{-2};
        WorkerThread worker;
        worker.Start([&] { answer = AskOverwrite(QStringLiteral("/dest/file.txt")); });
        // Waits up to 60 s; the answer is read only after the worker has ended.
        ASSERT_TRUE(WaitForWorker(worker, 60000));
        EXPECT_EQ(answer.load(), c.expected) << c.what;
        EXPECT_EQ(ConflictChoice.load(), c.expected) << c.what;
    }
}

TEST_F(QuestionDialogsTest, CopyErrorTemplate)
{
    ErrorCopying dialog;
    EXPECT_EQ(dialog.windowTitle(), ProgramIdentity.WindowTitle);
    ExpectStrip(&dialog, 1305, "&Skip");
    ExpectStrip(&dialog, 1156, "S&kip All");
    ExpectStrip(&dialog, 1306, "&Abort");
    auto *label = dialog.Control<CLabel>(1151);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Problem encountered while copying file. This may be due to insufficient "
                                            "space in destination. Please take appropriate action."));
    EXPECT_TRUE(label->font().bold());
    ASSERT_NE(dialog.Control<CBitmapStatic>(1304), nullptr);
    EXPECT_FALSE(dialog.Control<CBitmapStatic>(1304)->pixmap().isNull());
}

TEST_F(QuestionDialogsTest, CopyErrorButtons)
{
    // Skip, Skip All and Abort each leave exactly one of the three flags set.
    const struct {
        int id;
        int skipOne, skipAll, abort;
    } cases[] = {{1305, 1, 0, 0}, {1156, 0, 1, 0}, {1306, 0, 0, 1}};
    for (const auto &c : cases) {
        // Every button sets its own flag and clears the other two.
        CopyErrorChoice.SkipOne.store(1);
        CopyErrorChoice.SkipAll.store(1);
        CopyErrorChoice.Abort.store(1);
        ErrorCopying dialog;
        AnswerModal<ErrorCopying>([&](ErrorCopying *d) { ClickId(d, c.id); });
        dialog.DoModal();
        EXPECT_EQ(CopyErrorChoice.SkipOne.load(), c.skipOne) << c.id;
        EXPECT_EQ(CopyErrorChoice.SkipAll.load(), c.skipAll) << c.id;
        EXPECT_EQ(CopyErrorChoice.Abort.load(), c.abort) << c.id;
    }
    // Esc leaves the previous answer in force.
    CopyErrorChoice.Clear();
    CopyErrorChoice.Abort.store(1);
    ErrorCopying dialog;
    AnswerModal<ErrorCopying>([&](ErrorCopying *d) { QTest::keyClick(d, Qt::Key_Escape); });
    dialog.DoModal();
    // Esc yields Choice() -1, and Abort stays set from before.
    EXPECT_EQ(dialog.Choice(), -1);
    EXPECT_EQ(CopyErrorChoice.Abort.load(), 1);
    EXPECT_EQ(CopyErrorChoice.SkipOne.load(), 0);
}

TEST_F(QuestionDialogsTest, CopyErrorAskedFromAWorkerAndSkipAllSilencesIt)
{
    InstallSavingDialogHooks();
    // Only one box is answered, so a second box would find no one to close it.
    AnswerModal<ErrorCopying>([&](ErrorCopying *d) { ClickId(d, 1156); });
    std::atomic<int> first{-2}, second{-2};
    WorkerThread worker;
    worker.Start([&] {
        first = AskCopyError(QStringLiteral("/dest/a"));
        // Skip All: the next failure is not asked about.
        second = AskCopyError(QStringLiteral("/dest/b"));
    });
    ASSERT_TRUE(WaitForWorker(worker, 60000));
    EXPECT_EQ(first.load(), CopyErrorSkipAll);
    // -1 for the second failure: with SkipAll in force no box is shown.
    EXPECT_EQ(second.load(), -1);
    EXPECT_EQ(CopyErrorChoice.SkipAll.load(), 1);
}

// Both questions name the file by its whole path at the destination (elided in the middle to
// fit, whole in the tooltip); the overwrite question also says which button overwrites.
TEST_F(QuestionDialogsTest, QuestionsNameTheFile)
{
    InstallSavingDialogHooks();
    SavingDestination = QStringLiteral("/media/backup/saved");
    // 40 d's and 60 n's make a path too wide for the label, so it must be elided.
    const QString longPath = QStringLiteral("/media/backup/saved/Documents/") + QString(40, QLatin1Char('d'))
        + QStringLiteral("/") + QString(60, QLatin1Char('n')) + QStringLiteral("-end.txt");
    const struct {
        QString path;
        bool elided;
    } cases[] = {
        {QStringLiteral("/media/backup/saved/Docs/report.txt"), false},
        {QStringLiteral("/media/backup/saved/Photos/photo.jpg"), false},
        {QStringLiteral("/elsewhere/a.txt"), false},
        {longPath, true},
    };
    const QString replaceText = QStringLiteral("The destination already has this file. Please choose appropriate action.");
    const QString yesLine = QStringLiteral("Yes overwrites this file.");
    for (bool overwrite : {true, false}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(qPrintable(c.path));
            QString text, tip;
            QStringList lines;
            int widest = 0, labelWidth = 0, labelHeight = 0, lineSpacing = 0, textBottom = 0, lineTop = 0;
            // Reads the label texts and geometry while the box is open; it runs inside AnswerModal
            // before the button click closes it.
            auto read = [&](CDialog *d) {
                auto *label = d->Control<CLabel>(1151);
                auto *path = d->Control<CLabel>(1153);
                ASSERT_NE(path, nullptr);
                text = label->text();
                lines = path->text().split(QLatin1Char('\n'));
                tip = path->toolTip();
                for (const QString &l : lines)
                    widest = qMax(widest, path->fontMetrics().horizontalAdvance(l));
                labelWidth = path->width();
                labelHeight = path->height();
                lineSpacing = path->fontMetrics().lineSpacing();
                textBottom = label->geometry().bottom();
                lineTop = path->geometry().top();
            };
            if (overwrite)
                AnswerModal<FileReplaceOptions>([&](FileReplaceOptions *d) {
                    read(d);
                    ClickId(d, 1307);
                });
            else
                AnswerModal<ErrorCopying>([&](ErrorCopying *d) {
                    read(d);
                    ClickId(d, 1305);
                });
            WorkerThread worker;
            worker.Start([&] {
                if (overwrite)
                    AskOverwrite(c.path);
                else
                    AskCopyError(c.path);
            });
            ASSERT_TRUE(WaitForWorker(worker, 60000));
            if (overwrite)
                EXPECT_EQ(text, replaceText);
            else
                EXPECT_TRUE(text.startsWith(QStringLiteral("Problem encountered while copying file.")));
            // The path sits below the message, each line fits the label's width, and all lines fit
            // its height.
            EXPECT_GT(lineTop, textBottom);
            EXPECT_LE(widest, labelWidth);
            EXPECT_LE(int(lines.size()) * lineSpacing, labelHeight);
            // The overwrite question adds the Yes line as a second line; the copy error has only
            // the path.
            ASSERT_EQ(lines.size(), overwrite ? 2 : 1);
            if (overwrite)
                EXPECT_EQ(lines[1], yesLine);
            EXPECT_TRUE(tip.startsWith(c.path)) << qPrintable(tip);
            if (!c.elided) {
                EXPECT_EQ(lines[0], c.path);
            } else {
                EXPECT_TRUE(lines[0].startsWith(QStringLiteral("/media"))) << qPrintable(lines[0]);
                EXPECT_TRUE(lines[0].endsWith(QStringLiteral("-end.txt"))) << qPrintable(lines[0]);
                // U+2026 is the ellipsis that marks the elided middle.
                EXPECT_TRUE(lines[0].contains(QChar(0x2026))) << qPrintable(lines[0]);
            }
        }
    }
    // Cleared so later tests do not see this destination.
    SavingDestination.clear();
}
