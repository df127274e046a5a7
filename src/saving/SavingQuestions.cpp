/*
 * Keeps the answers of the overwrite and copy-error questions for a saving run and asks the
 * questions through the installed hooks. Each question runs on the GUI thread through askTimed,
 * whose waiting time goes to SavingQuestionSeconds so progress estimates leave it out.
 * AskOverwrite stores its answer in ConflictChoice, which ResolveExistingTarget reads to choose
 * between writing, skipping and renaming; AskCopyError sets the CopyErrorChoice flags that the
 * copy loops check. The registered reset clears both answers and the hooks.
 */
#include "saving/SavingQuestions.h"
#include "platform/GuiCall.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "saving/Destination.h"
#include "saving/SavingWalk.h"
#include "saving/UniqueName.h"

#include <QFile>
#include <atomic>
#include <cerrno>
#include <algorithm>
#include <sys/stat.h>

std::atomic<int32_t> ConflictChoice{0};
CopyErrorChoiceState CopyErrorChoice;

void CopyErrorChoiceState::Clear()
{
    SkipOne.store(0);
    SkipAll.store(0);
    Abort.store(0);
}

namespace {
// A reset clears both answers and removes any installed question.
const bool registered = (RegisterStateReset([] {
                             ConflictChoice.store(0);
                             CopyErrorChoice.Clear();
                             SavingQuestionHooks() = SavingQuestionHookTable();
                         }),
                         true);

// Lets the owner write a regular file that was made read-only (the system's normal attributes).
void MakeWritable(const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    struct stat st {};
    // Only the owner's write bit is added, the other permission bits stay, and a failure is
    // ignored.
    if (::lstat(p.constData(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
        ::chmod(p.constData(), (st.st_mode & 07777) | S_IWUSR);
}

bool IsRegularFile(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

ExistingTargetAction Rename(QString &path, QString &name)
{
    if (MakeUniqueFileName(path, name))
        return ExistingTargetAction::Write;
    ShowInformation(NoFreeNameNotice(path));
    return ExistingTargetAction::NotSaved;
}
}

SavingQuestionHookTable &SavingQuestionHooks()
{
    static SavingQuestionHookTable table;
    return table;
}

int OverwriteChoiceFor(int button, bool forAll)
{
    // Example: button 1 with forAll gives 3, skip every later file; button 2 or any other gives 4,
    // or 5 with forAll.
    const int base = button == 0 ? 0 : (button == 1 ? 1 : 4);
    return forAll ? (base == 0 ? 2 : (base == 1 ? 3 : 5)) : base;
}

void SetCopyErrorChoice(int button)
{
    CopyErrorChoice.SkipOne.store(button == CopyErrorSkip ? 1 : 0);
    CopyErrorChoice.SkipAll.store(button == CopyErrorSkipAll ? 1 : 0);
    CopyErrorChoice.Abort.store(button == CopyErrorAbort ? 1 : 0);
}

namespace {
// Runs a question on the GUI thread; the seconds it waited are not the run's working time
// (those of a pause meanwhile are counted as paused already).
void askTimed(const std::function<void()> &ask)
{
    const int64_t asked = SavingNow();
    const int64_t paused = RunningSavingPausedSeconds();
    CallOnGui(ask);
    // Seconds paused during the question are taken out, being counted as paused already; the total
    // never decreases.
    const int64_t waited = (SavingNow() - asked) - (RunningSavingPausedSeconds() - paused);
    SavingQuestionSeconds.fetch_add(std::max<int64_t>(0, waited));
}
}

int AskOverwrite(const QString &path)
{
    auto hook = SavingQuestionHooks().overwrite;
    int answer = -1;
    if (hook)
        askTimed([&] { answer = hook(path); });
    // A closed or out-of-range answer becomes 1, skip.
    if (answer < 0 || answer > 5)
        answer = 1;
    ConflictChoice.store(answer);
    return answer;
}

namespace {
std::atomic<int> lastCopyError{0};
}

int LastCopyError()
{
    return lastCopyError.load();
}

int AskCopyError(const QString &path)
{
    // errno is recorded even when no question follows.
    lastCopyError.store(errno);
    if (CopyErrorChoice.SkipAll.load())
        return -1;
    auto hook = SavingQuestionHooks().copyError;
    if (!hook)
        return -1;
    int answer = -1;
    askTimed([&] { answer = hook(path); });
    // An answer outside the buttons leaves the flags as they were.
    if (answer < CopyErrorSkip || answer > CopyErrorAbort)
        return -1;
    SetCopyErrorChoice(answer);
    return answer;
}

bool AskImageCopyError(const QString &target)
{
    AskCopyError(target);
    if (!CopyErrorChoice.Abort.load())
        return false;
    // Clearing after Abort leaves no flag set for the next copy.
    CopyErrorChoice.Clear();
    return true;
}

QString NoFreeNameNotice(const QString &path)
{
    return QStringLiteral("No free name is left for \"%1\". The file was not saved.").arg(path);
}

ExistingTargetAction ResolveExistingTarget(QString &path, QString &name, const std::function<void()> &beforeQuestion)
{
    if (!PathOccupied(path))
        return ExistingTargetAction::Write;
    int choice = ConflictChoice.load();
    // Non-regular or source files are never overwritten: they are renamed, even under 0 or 2, or
    // skipped under 3.
    if (!IsRegularFile(path) || IsSourceFile(path))
        return choice == 3 ? ExistingTargetAction::Skipped : Rename(path, name);
    // Only 2, 3 and 5 stand for later files; 0, 1 and 4 ask again for each file.
    if (choice != 2 && choice != 3 && choice != 5) {
        if (beforeQuestion)
            beforeQuestion();
        choice = AskOverwrite(path);
    }
    switch (choice) {
    case 2:
        MakeWritable(path);
        return ExistingTargetAction::Write;
    case 0:
        return ExistingTargetAction::Write;
    case 4:
    case 5:
        return Rename(path, name);
    // Any other answer, 1 or 3, skips the file.
    default:
        return ExistingTargetAction::Skipped;
    }
}
