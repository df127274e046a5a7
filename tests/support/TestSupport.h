// Shared helpers of the tests: temporary folders, fixture paths, a clean process state.
#pragma once
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QStringList>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>

// Failure messages show a QString as its text.
void PrintTo(const QString &s, std::ostream *os);

// The folder the fixture scripts write their images into.
QString FixturePath(const QString &name);
// Skips the test when a fixture image is missing (the fixture scripts could not run).
#define NV_REQUIRE_FIXTURE(name)                                                              \
    do {                                                                                       \
        if (!QFile::exists(FixturePath(name)))                                                 \
            GTEST_SKIP() << "fixture missing: " << qPrintable(FixturePath(name));              \
    } while (0)

// Resets the process-wide state and points the settings store at a file of the test's own.
class StateTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    QString TempPath(const QString &name) const;
    // Writes bytes to a file of the temporary folder (a failure fails the test): its path.
    QString WriteTemp(const QString &name, const QByteArray &bytes) const;
    QTemporaryDir temp_;
};

// Writes bytes to a file, creating folders.
bool WriteFileBytes(const QString &path, const QByteArray &data);
QByteArray ReadFileBytes(const QString &path);
// Every path below folder (relative, "/" between names; folders end with "/"), links included
// (not followed).
QStringList TreeBelow(const QString &folder);
// What differs between two folder trees: paths found in one only, files of other bytes, or
// nothing when they are the same.
QStringList FolderDifferences(const QString &a, const QString &b);
// Waits, serving the event loop, until pred is true or timeoutMs passed.
// The short name a FAT directory entry's 11 bytes give: blanks left out, a dot before a non-blank
// extension, each part in lower case when its case flag (0x08 name, 0x10 extension) is set, a
// deleted mark becoming "_".
QByteArray ShortNameOf(const QByteArray &raw, uint8_t caseFlags = 0);
// Makes the whole image file the source, as disk slot 0 from sector 0 to its end in sectors of
// sectorSize bytes, and drops the readers' caches. fileSystem is the selection's file-system name.
void UseWholeImageAsDisk(const QString &image, const QString &fileSystem, int sectorSize = 512);
bool WaitUntil(const std::function<bool()> &pred, int timeoutMs = 20000);

class WorkerThread;
// Waits for a worker to end, then, serving the event loop, until heard() says the GUI side got
// what the worker sent last (e.g. a page's repaint count grew), then serves what is left queued.
// A page's updates cross by its wake-up descriptor, which the GUI thread may not have served
// yet when the worker ends. GUI thread only.
bool WaitForWorkerHeard(WorkerThread &worker, const std::function<bool()> &heard, int timeoutMs = 120000);

// What a program run by RunProgram did.
struct ProgramResult {
    bool started = false;
    bool finished = false;  // ended by itself within the time given
    int exitCode = -1;      // -1 when it was killed by a signal
    QByteArray out, err;
    bool Ok() const { return finished && exitCode == 0; }
};
// Runs program (a path, or a name looked up in PATH) with args, the process environment with
// the changes given (an empty value removes a variable) and stdin, and waits at most timeoutMs.
// It uses posix_spawn rather than QProcess: the thread sanitizer loses track of the locks of a
// thread that started a QProcess (its fork), which turns every later lock into a "race".
ProgramResult RunProgram(const QString &program, const QStringList &args,
                         const QList<QPair<QString, QString>> &environment = {}, const QByteArray &input = {},
                         int timeoutMs = 120000);
