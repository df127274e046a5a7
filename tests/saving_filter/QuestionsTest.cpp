/*
 * Checks how the saving side answers name conflicts. It covers how dialog buttons map to stored
 * choices, how AskOverwrite stores an answer in the shared ConflictChoice, and how
 * ResolveExistingTarget writes, skips or renames an existing target. It also covers how
 * MakeUniqueFileName builds numbered names and how copy-error answers set the CopyErrorChoice
 * flags. Every question is answered by a script installed in SavingQuestionHooks, which records
 * the paths asked about in asked, while information notices collect in notices. ConflictChoice is
 * stored before each call because the code under test reads it to decide whether to ask at all.
 */
#include "platform/GuiCall.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"
#include "saving/SavingQuestions.h"
#include "saving/UniqueName.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Fixture that collects what the code under test asks or tells the user, so tests can count
// questions and check notice texts.
class QuestionsTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // Notices are appended instead of shown, so a test can check both their number and their
        // text.
        UiHooks().information = [this](const QString &text) { notices << text; };
    }
    // Answers the overwrite question with answer and counts the questions.
    void ScriptOverwrite(int answer)
    {
        // The script captures answer by value, so each call replaces the previous script, while
        // asked keeps growing until a test clears it.
        SavingQuestionHooks().overwrite = [this, answer](const QString &path) {
            asked << path;
            return answer;
        };
    }
    // Every file a test makes lives in this one temporary folder, so expected paths are built as
    // Folder() plus a slash plus the name.
    QString Folder() const { return TempPath(QStringLiteral("out")); }
    // The default content "old" lets tests check later that an existing file was left untouched.
    QString MakeFile(const QString &name, const QByteArray &bytes = "old")
    {
        const QString p = Folder() + QLatin1Char('/') + name;
        // EXPECT rather than ASSERT, because gtest's fatal assertions need a void function; a
        // failed write is reported and the path is still returned.
        EXPECT_TRUE(WriteFileBytes(p, bytes));
        return p;
    }
    // Paths passed to the scripted overwrite question, in call order.
    QStringList asked;
    QStringList notices;
};

}  // namespace

// The table reads as pairs: buttons 0, 1 and 2 give 0, 1 and 4 alone, and 2, 3 and 5 with the
// for-all box; later rows name these yes, skip and rename.
TEST_F(QuestionsTest, OverwriteButtonsGiveTheirChoices)
{
    const struct {
        int button;
        bool forAll;
        int choice;
    } cases[] = {{0, false, 0}, {1, false, 1}, {2, false, 4}, {0, true, 2}, {1, true, 3}, {2, true, 5}};
    for (const auto &c : cases)
        EXPECT_EQ(OverwriteChoiceFor(c.button, c.forAll), c.choice) << c.button << " " << c.forAll;
}

// Any answer from 0 to 5 is returned and stored unchanged, while -1 (closed) or 9 is turned into 1
// (skip), whatever value was stored before.
TEST_F(QuestionsTest, AskOverwriteStoresTheAnswerAndEscSkips)
{
    const struct {
        int previous;
        int answer;
        int stored;
    } cases[] = {
        {0, 0, 0}, {0, 1, 1}, {0, 2, 2}, {0, 3, 3}, {0, 4, 4}, {0, 5, 5},
        {0, -1, 1},   // closed without an answer: skip this file
        {4, -1, 1},   // after an earlier Rename too: never the old answer
        {0, 0, 0},
        {0, 9, 1},    // nothing a question can give: skip
    };
    for (const auto &c : cases) {
        ConflictChoice.store(c.previous);
        ScriptOverwrite(c.answer);
        EXPECT_EQ(AskOverwrite(QStringLiteral("/x/y")), c.stored) << c.previous << " " << c.answer;
        EXPECT_EQ(ConflictChoice.load(), c.stored);
    }
    // With no question installed the safe answer is taken.
    SavingQuestionHooks().overwrite = nullptr;
    // With the hook cleared, AskOverwrite gives 1, the same skip as for an unanswered question.
    ConflictChoice.store(0);
    EXPECT_EQ(AskOverwrite(QStringLiteral("/x/y")), 1);
}

// Choices 2, 3 and 5 are for-all answers, so once stored they decide without asking; after 0, 1 or
// 4 the next conflict asks again. Each row checks the action, whether a question was asked, the
// final name and path, and the stored choice.
TEST_F(QuestionsTest, ExistingTargetByChoice)
{
    const struct {
        const char *what;
        int previous;
        int answer;          // the scripted answer; unused when not asked
        bool asks;
        ExistingTargetAction action;
        const char *finalName;
        int stored;
    } cases[] = {
        {"yes", 0, 0, true, ExistingTargetAction::Write, "report.doc", 0},
        {"skip", 0, 1, true, ExistingTargetAction::Skipped, "report.doc", 1},
        {"yes for all", 0, 2, true, ExistingTargetAction::Write, "report.doc", 2},
        {"skip for all", 0, 3, true, ExistingTargetAction::Skipped, "report.doc", 3},
        {"rename", 0, 4, true, ExistingTargetAction::Write, "report1.doc", 4},
        {"rename for all", 0, 5, true, ExistingTargetAction::Write, "report1.doc", 5},
        {"esc", 0, -1, true, ExistingTargetAction::Skipped, "report.doc", 1},
        {"esc after rename", 4, -1, true, ExistingTargetAction::Skipped, "report.doc", 1},
        {"asks again after skip", 1, 0, true, ExistingTargetAction::Write, "report.doc", 0},
        {"asks again after rename", 4, 4, true, ExistingTargetAction::Write, "report1.doc", 4},
        {"earlier yes for all", 2, 1, false, ExistingTargetAction::Write, "report.doc", 2},
        {"earlier skip for all", 3, 0, false, ExistingTargetAction::Skipped, "report.doc", 3},
        {"earlier rename for all", 5, 0, false, ExistingTargetAction::Write, "report1.doc", 5},
    };
    // report0.doc is taken, so the rename rows must step past it: report.doc becomes report1.doc.
    MakeFile(QStringLiteral("report0.doc"));
    for (const auto &c : cases) {
        // Rewritten with "old" on each row, so every row starts from the same existing target.
        const QString existing = MakeFile(QStringLiteral("report.doc"));
        ConflictChoice.store(c.previous);
        ScriptOverwrite(c.answer);
        asked.clear();
        int before = 0;
        QString path = existing;
        QString name = QStringLiteral("report.doc");
        // The callback must run exactly once when a question is asked and never when a stored
        // for-all choice decides.
        const ExistingTargetAction action = ResolveExistingTarget(path, name, [&] { ++before; });
        EXPECT_EQ(action, c.action) << c.what;
        EXPECT_EQ(asked.size(), c.asks ? 1 : 0) << c.what;
        EXPECT_EQ(before, c.asks ? 1 : 0) << c.what;
        // name and path are changed in place; only the rename rows end on report1.doc.
        EXPECT_EQ(name, QString::fromLatin1(c.finalName)) << c.what;
        EXPECT_EQ(path, Folder() + QLatin1Char('/') + QString::fromLatin1(c.finalName)) << c.what;
        EXPECT_EQ(ConflictChoice.load(), c.stored) << c.what;
        // The existing file is left as it was: only the writer changes it.
        EXPECT_EQ(ReadFileBytes(existing), QByteArray("old")) << c.what;
    }
    // None of these rows may raise a notice, unlike the case where every numbered name is taken.
    EXPECT_TRUE(notices.isEmpty());
}

// A target that does not exist is written under its own name, so the scripted yes is never
// consulted.
TEST_F(QuestionsTest, FreeTargetIsWrittenWithoutAsking)
{
    ScriptOverwrite(0);
    QString path = Folder() + QStringLiteral("/new.txt");
    QString name = QStringLiteral("new.txt");
    EXPECT_EQ(ResolveExistingTarget(path, name), ExistingTargetAction::Write);
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_EQ(name, QStringLiteral("new.txt"));
}

// With yes-for-all stored (2) there is no question, and resolving a mode 0444 target must give its
// owner write permission back.
TEST_F(QuestionsTest, OverwriteForAllMakesAReadOnlyTargetWritable)
{
    const QString existing = MakeFile(QStringLiteral("ro.txt"));
    // 0444 clears every write bit; the chmod has to succeed or the later check proves nothing.
    ASSERT_EQ(::chmod(QFile::encodeName(existing).constData(), 0444), 0);
    ConflictChoice.store(2);
    QString path = existing;
    QString name = QStringLiteral("ro.txt");
    EXPECT_EQ(ResolveExistingTarget(path, name), ExistingTargetAction::Write);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(existing).constData(), &st), 0);
    // S_IWUSR is the owner's write bit.
    EXPECT_TRUE(st.st_mode & S_IWUSR);
}

// The number goes after the stem and before the last extension, starting at 0 and taking the first
// free value. a.tar.gz keeps only .gz as its extension, a name with no dot gets the number at its
// end, and .profile counts as all extension, giving 0.profile.
TEST_F(QuestionsTest, UniqueNames)
{
    const struct {
        QStringList existing;
        const char *name;
        const char *result;
    } cases[] = {
        {{"report.doc", "report0.doc"}, "report.doc", "report1.doc"},
        {{"README"}, "README", "README0"},
        {{"a.tar.gz"}, "a.tar.gz", "a.tar0.gz"},
        {{".profile"}, ".profile", "0.profile"},
        {{"x.txt", "x0.txt", "x1.txt", "x2.txt"}, "x.txt", "x3.txt"},
    };
    for (const auto &c : cases) {
        // Emptied on each row, so only that row's files occupy names.
        QDir(Folder()).removeRecursively();
        for (const QString &e : c.existing)
            MakeFile(e);
        QString name = QString::fromLatin1(c.name);
        QString path = Folder() + QLatin1Char('/') + name;
        ASSERT_TRUE(MakeUniqueFileName(path, name)) << c.name;
        EXPECT_EQ(name, QString::fromLatin1(c.result));
        EXPECT_EQ(path, Folder() + QLatin1Char('/') + QString::fromLatin1(c.result));
    }
    // A dangling link occupies its name.
    QDir(Folder()).removeRecursively();
    MakeFile(QStringLiteral("l.txt"));
    // The link points nowhere, so a check that followed links would call l0.txt free; expecting
    // l1.txt means the link itself is tested.
    ASSERT_EQ(::symlink("/nonexistent/target", QFile::encodeName(Folder() + QStringLiteral("/l0.txt")).constData()), 0);
    QString name = QStringLiteral("l.txt");
    QString path = Folder() + QStringLiteral("/l.txt");
    ASSERT_TRUE(MakeUniqueFileName(path, name));
    EXPECT_EQ(name, QStringLiteral("l1.txt"));
    // A name of the file system's whole 255 bytes: the stem is shortened to make room for the
    // number; the extension stays.
    const struct {
        QString name;
        QString first, second;
    } longCases[] = {
        {QString(251, QLatin1Char('n')) + QStringLiteral(".txt"), QString(250, QLatin1Char('n')) + QStringLiteral("0.txt"),
         QString(250, QLatin1Char('n')) + QStringLiteral("1.txt")},
        {QString(255, QLatin1Char('m')), QString(254, QLatin1Char('m')) + QStringLiteral("0"),
         QString(254, QLatin1Char('m')) + QStringLiteral("1")},
        // Three-byte characters are never split.
        {QString(84, QChar(0x65E5)) + QStringLiteral(".jp"), QString(83, QChar(0x65E5)) + QStringLiteral("0.jp"),
         QString(83, QChar(0x65E5)) + QStringLiteral("1.jp")},
    };
    // Worked numbers: 251 n plus ".txt" is 255 bytes, and one more digit would make 256, so one
    // stem byte goes, giving 250 + "0.txt" = 255. In the CJK row each character takes 3 UTF-8
    // bytes: 84*3 + 3 = 255, so a whole character is dropped, giving 83*3 + 4 = 253.
    for (const auto &c : longCases) {
        QDir(Folder()).removeRecursively();
        // Guards the table itself: each start name must fit the 255-byte limit.
        ASSERT_LE(c.name.toUtf8().size(), 255);
        MakeFile(c.name);
        QString longName = c.name;
        QString longPath = Folder() + QLatin1Char('/') + longName;
        ASSERT_TRUE(MakeUniqueFileName(longPath, longName));
        EXPECT_EQ(longName, c.first);
        EXPECT_LE(longName.toUtf8().size(), 255);
        // The first result is created, so the second call must take number 1 with the same
        // shortened stem.
        MakeFile(longName);
        // Starts again from the original long name, not the shortened one.
        longName = c.name;
        longPath = Folder() + QLatin1Char('/') + longName;
        ASSERT_TRUE(MakeUniqueFileName(longPath, longName));
        EXPECT_EQ(longName, c.second);
    }
}

// After f0.bin to f9999.bin are created, a rename gives NotSaved whether it was asked (4) or
// stored for all (5). The path and name stay as they were, one notice appears and the file is
// untouched.
TEST_F(QuestionsTest, EveryCandidateTakenSkipsWithANotice)
{
    const QString existing = MakeFile(QStringLiteral("f.bin"));
    for (int n = 0; n < 10000; ++n) {
        const QByteArray p = QFile::encodeName(Folder() + QStringLiteral("/f%1.bin").arg(n));
        // O_EXCL makes creation fail on a name that already exists, so each of the 10000 files is
        // new.
        const int fd = ::open(p.constData(), O_CREAT | O_WRONLY | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << n;
        ::close(fd);
    }
    for (int previous : {0, 5}) {
        ConflictChoice.store(previous);
        ScriptOverwrite(4);
        notices.clear();
        QString path = existing;
        QString name = QStringLiteral("f.bin");
        EXPECT_EQ(ResolveExistingTarget(path, name), ExistingTargetAction::NotSaved) << previous;
        EXPECT_EQ(path, existing);
        EXPECT_EQ(name, QStringLiteral("f.bin"));
        ASSERT_EQ(notices.size(), 1);
        // The notice must match NoFreeNameNotice for the original path.
        EXPECT_EQ(notices[0], NoFreeNameNotice(existing));
        EXPECT_EQ(ReadFileBytes(existing), QByteArray("old"));
    }
}

// A folder and a symlink stand where a regular file would be. With no stored choice or with
// yes-for-all, neither is asked about; the name moves to an unoccupied one.
TEST_F(QuestionsTest, TargetsThatAreNoRegularFileAreNeverOverwritten)
{
    QDir().mkpath(Folder() + QStringLiteral("/sub.txt"));
    const QString elsewhere = TempPath(QStringLiteral("elsewhere.txt"));
    ASSERT_TRUE(WriteFileBytes(elsewhere, "keep"));
    // The link target lies outside the folder and must still read "keep" at the end, showing
    // nothing was written through the link.
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(),
                        QFile::encodeName(Folder() + QStringLiteral("/link.txt")).constData()), 0);
    for (const char *n : {"sub.txt", "link.txt"}) {
        for (int previous : {0, 2}) {
            ConflictChoice.store(previous);
            ScriptOverwrite(0);
            asked.clear();
            QString name = QString::fromLatin1(n);
            QString path = Folder() + QLatin1Char('/') + name;
            // Write here means writing under a changed name, as the next checks show.
            EXPECT_EQ(ResolveExistingTarget(path, name), ExistingTargetAction::Write) << n;
            EXPECT_TRUE(asked.isEmpty()) << n;
            EXPECT_NE(name, QString::fromLatin1(n)) << n;
            EXPECT_FALSE(PathOccupied(path)) << n;
        }
    }
    // Under skip-for-all such a target is skipped like any other.
    ConflictChoice.store(3);
    QString name = QStringLiteral("link.txt");
    QString path = Folder() + QStringLiteral("/link.txt");
    // Skipping leaves both the link and its target as they were.
    EXPECT_EQ(ResolveExistingTarget(path, name), ExistingTargetAction::Skipped);
    EXPECT_EQ(ReadFileBytes(elsewhere), QByteArray("keep"));
}

// Each answer is returned and sets exactly its own flag, and Clear resets all flags between rows.
TEST_F(QuestionsTest, CopyErrorAnswers)
{
    const struct {
        int answer;
        int skipOne, skipAll, abort;
    } cases[] = {
        {CopyErrorSkip, 1, 0, 0},
        {CopyErrorSkipAll, 0, 1, 0},
        {CopyErrorAbort, 0, 0, 1},
    };
    int questions = 0;
    for (const auto &c : cases) {
        CopyErrorChoice.Clear();
        // answer is captured by value for each row, while questions is captured by reference so
        // the total over all rows can be checked.
        SavingQuestionHooks().copyError = [&, answer = c.answer](const QString &) {
            ++questions;
            return answer;
        };
        EXPECT_EQ(AskCopyError(QStringLiteral("/x")), c.answer);
        EXPECT_EQ(CopyErrorChoice.SkipOne.load(), c.skipOne) << c.answer;
        EXPECT_EQ(CopyErrorChoice.SkipAll.load(), c.skipAll) << c.answer;
        EXPECT_EQ(CopyErrorChoice.Abort.load(), c.abort) << c.answer;
    }
    // One question per row, three in all.
    EXPECT_EQ(questions, 3);
    // After Skip All no question is asked.
    CopyErrorChoice.Clear();
    // With SkipAll set, AskCopyError returns -1 without calling the hook, as the unchanged count
    // shows.
    CopyErrorChoice.SkipAll.store(1);
    EXPECT_EQ(AskCopyError(QStringLiteral("/x")), -1);
    EXPECT_EQ(questions, 3);
    // Closing it without an answer changes nothing.
    CopyErrorChoice.Clear();
    CopyErrorChoice.Abort.store(1);
    // A hook returning -1 stands for a question closed without an answer. It is still counted, but
    // the Abort flag stored earlier stays set and no other flag changes.
    SavingQuestionHooks().copyError = [&](const QString &) {
        ++questions;
        return -1;
    };
    EXPECT_EQ(AskCopyError(QStringLiteral("/x")), -1);
    EXPECT_EQ(CopyErrorChoice.Abort.load(), 1);
    EXPECT_EQ(CopyErrorChoice.SkipOne.load(), 0);
    EXPECT_EQ(questions, 4);
}

// Each hook records whether it ran on the GUI thread; the worker still gets both answers, and the
// Abort flag is still set.
TEST_F(QuestionsTest, QuestionsFromAWorkerRunOnTheMainThread)
{
    // Written in the hooks and read by the test thread after the worker ends, so they are atomic.
    std::atomic<bool> overwriteOnMain{false}, copyOnMain{false};
    SavingQuestionHooks().overwrite = [&](const QString &) {
        overwriteOnMain = IsGuiThread();
        return 5;
    };
    SavingQuestionHooks().copyError = [&](const QString &) {
        copyOnMain = IsGuiThread();
        return CopyErrorAbort;
    };
    // -2 is neither an answer nor the -1 no-answer value, so an unchanged value would show the
    // worker never got its answer.
    std::atomic<int> overwrite{-2}, copy{-2};
    WorkerThread worker;
    worker.Start([&] {
        overwrite = AskOverwrite(QStringLiteral("/a"));
        copy = AskCopyError(QStringLiteral("/b"));
    });
    // Fails if the worker does not finish within the limit, for example if the questions were
    // never served.
    ASSERT_TRUE(WaitForWorker(worker, 60000));
    EXPECT_EQ(overwrite.load(), 5);
    EXPECT_EQ(copy.load(), CopyErrorAbort);
    EXPECT_TRUE(overwriteOnMain);
    EXPECT_TRUE(copyOnMain);
    EXPECT_EQ(CopyErrorChoice.Abort.load(), 1);
}
