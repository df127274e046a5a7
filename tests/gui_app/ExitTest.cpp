/*
 * Checks that answering Yes to the exit question ends the whole process with exit code zero, even
 * with a busy detached thread, and that the run's temporary folder is removed. ExitQuestion starts
 * this same test binary once for each way of asking (Esc, close, the Exit menu item, ConfirmExit).
 * It passes the way in NV_EXIT_CHILD_WAY and a fresh TMPDIR, and filters the child to ExitChild.
 * The child signals failure through std::_Exit codes and a stderr line, which the parent reads.
 */
#include "support/ModalHelper.h"
#include "gui/app/MainPage.h"
#include "gui/common/MessageBoxes.h"
#include "platform/Paths.h"
#include "platform/SharedState.h"
#include "gui/controls/PageMenu.h"
#include "support/TestSupport.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {
// The parent sets this variable; its value picks the way, and when it is missing ExitChild skips.
const char childVariable[] = "NV_EXIT_CHILD_WAY";
}

// Runs only inside the child process that ExitQuestion starts: the main page with a busy worker
// thread, an exit question answered Yes. Reaching the end of the test is a failure (exit code 3).
TEST(ExitChild, YesEndsTheProcess)
{
    const QByteArray way = qgetenv(childVariable);
    if (way.isEmpty())
        GTEST_SKIP() << "runs in the child process of ExitQuestion only";
    InitProgramIdentity();
    CRecoveryMode::DesktopSize() = [] { return QSize(1920, 1080); };
    // Static, so the detached thread can keep reading it after the test body returns; nothing
    // clears it, so the thread spins until the process ends.
    static std::atomic<bool> spinning{true};
    std::thread([] {
        while (spinning.load())
            std::this_thread::yield();
    }).detach();
    // A preview's file in the run's folder.
    if (!WriteFileBytes(JoinPath(RunTempFolder(), QStringLiteral("previewed.jpg")), "recovered"))
        std::_Exit(4);
    CRecoveryMode page;
    AnswerModal<CRecoveryMode>([way](CRecoveryMode *p) {
        // Registered inside the page's callback, so the answer is in place before the chosen way
        // raises the question.
        AnswerModal<ViewQuestionMsg>([](ViewQuestionMsg *box) { ClickId(box, 1); });
        if (way == "esc")
            QTest::keyClick(p, Qt::Key_Escape);
        else if (way == "close")
            p->close();
        else if (way == "menu")
            MenuCommand(p->GetMenu(), IdExit)->trigger();
        else
            ConfirmExit();
    });
    page.DoModal();
    std::fprintf(stderr, "the exit question returned\n");
    // std::_Exit runs no destructors or atexit handlers, so code 0 can only come from the Yes path
    // having ended the process.
    std::_Exit(3);
}

TEST(ExitQuestion, YesEndsTheProcessWithExitCodeZero)
{
    for (const char *way : {"esc", "close", "menu", "direct"}) {
        SCOPED_TRACE(way);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(childVariable), QString::fromLatin1(way));
        QTemporaryDir tmp;
        ASSERT_TRUE(tmp.isValid());
        // The child's temporary files then land in tmp, so the check below can see whether its run
        // folder is gone.
        env.insert(QStringLiteral("TMPDIR"), tmp.path());
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=ExitChild.*")});
        // A child left waiting at the question fails here after 60 seconds.
        ASSERT_TRUE(child.waitForFinished(60000)) << "the child did not end";
        const QByteArray err = child.readAllStandardError();
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0) << err.constData();
        EXPECT_FALSE(err.contains("the exit question returned"));
        // The run's temporary folder went with it.
        EXPECT_EQ(QDir(tmp.path()).entryList({QStringLiteral("norvane-*")}, QDir::AllEntries | QDir::Hidden | QDir::System),
                  QStringList{});
    }
}
