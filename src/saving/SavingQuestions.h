// The overwrite and copy-error questions, as the saving worker, the extractors and the imaging
// worker ask them from their own thread. The widget layer installs the real dialogs, which run
// on the GUI thread while the caller waits; tests install scripted answers.
#pragma once
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>

// The answer of the overwrite question, for one saving run:
// 0 overwrite this file, 1 skip it, 2 overwrite this and every later one without asking,
// 3 skip this and every later one, 4 write this one under a free name, 5 rename every later one.
extern std::atomic<int32_t> ConflictChoice;

// The answer of the copy-error question. The saving page's Skip button also sets SkipOne.
struct CopyErrorChoiceState {
    std::atomic<int32_t> SkipOne{0};   // skip the current file
    std::atomic<int32_t> SkipAll{0};   // later failures to create a target are skipped silently
    std::atomic<int32_t> Abort{0};     // the saving walk, the copy loops and the imaging worker end
    void Clear();
};
extern CopyErrorChoiceState CopyErrorChoice;

// The copy-error buttons.
enum CopyErrorButton { CopyErrorSkip = 0, CopyErrorSkipAll = 1, CopyErrorAbort = 2 };

struct SavingQuestionHookTable {
    // The overwrite question for an existing target: the answer 0 to 5, or -1 when it was
    // closed without one.
    std::function<int(const QString &path)> overwrite;
    // The copy-error question for a target that cannot be written: a CopyErrorButton, or -1
    // when it was closed without one.
    std::function<int(const QString &path)> copyError;
};
SavingQuestionHookTable &SavingQuestionHooks();

// Asks the overwrite question (from any thread) and stores the answer in ConflictChoice.
// Closing the question without an answer takes the safe answer: 1, skip this file. Without an
// installed question the answer is 1 as well. Returns the new ConflictChoice.
int AskOverwrite(const QString &path);

// Asks the copy-error question (from any thread) unless SkipAll is set, and sets the flags of
// CopyErrorChoice by the answer (Skip: SkipOne; Skip All: SkipAll; Abort: Abort, each alone).
// Closing it without an answer changes nothing. Returns the answer, or -1 when none was given
// or none was asked.
int AskCopyError(const QString &path);
// The system's error (errno) when the last copy-error question was asked, 0 when none was given.
int LastCopyError();

// The imaging worker's question for a block that could not be written to target: asked unless
// Skip All stands. True for Abort, which also clears the three flags (the copy ends); false goes
// on without the block.
bool AskImageCopyError(const QString &target);

// Sets the flags as the copy-error buttons do.
void SetCopyErrorChoice(int button);
// Stores an overwrite answer: button 0 (Yes), 1 (Skip) or 2 (Rename), with the check box.
int OverwriteChoiceFor(int button, bool forAll);

// What a saver does with a target whose path is taken.
enum class ExistingTargetAction {
    Write,      // write to path (free, renamed, or to be overwritten as chosen)
    Skipped,    // skipped by the answer: counted in SavingRun as skipped, not copied
    NotSaved,   // no free name was left, or the target may not be written: nothing is saved
};

// The step of the savers for a target path that may exist. When nothing exists at path:
// Write. Otherwise by ConflictChoice, asking the overwrite question for 0, 1 and 4 (after
// beforeQuestion, when given): overwrite (2 also makes the target writable for its owner),
// skip, or rename through MakeUniqueFileName, which rewrites path and name. A target that is
// not a regular file, or that is one of the source's own files, is never overwritten: it is
// renamed without asking (skipped under 3). When every rename candidate is taken the file is not saved and the
// user is told.
ExistingTargetAction ResolveExistingTarget(QString &path, QString &name,
                                           const std::function<void()> &beforeQuestion = {});

// The notice shown when no free name is left for a file.
QString NoFreeNameNotice(const QString &path);
