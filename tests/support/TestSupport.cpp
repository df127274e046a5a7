/*
 * Gives the tests a reset process state, files and folder trees to write and compare, waits that
 * keep serving the Qt event loop, and a way to run outside programs. StateTest resets the shared
 * state and points the settings at its own temporary folder in SetUp, and undoes both in TearDown.
 * RunProgram spawns a child with piped stdin, stdout and stderr and drains them in one poll loop.
 * UseWholeImageAsDisk points disk slot 0 at an image file.
 */
#include "support/TestSupport.h"
#include "TestPaths.h"
#include "diskio/SectorReader.h"
#include "engine/fat/FatChain.h"
#include "platform/DeviceMap.h"
#include "platform/Settings.h"
#include "platform/SharedState.h"
#include "platform/UiHooks.h"
#include "platform/Worker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

QString FixturePath(const QString &name)
{
    return QStringLiteral(NV_FIXTURE_DIR "/") + name;
}

void StateTest::SetUp()
{
    ASSERT_TRUE(temp_.isValid());
    // Hooks go back to a default table so that one test's hooks do not reach the next.
    ResetSharedState();
    InitProgramIdentity();
    SetSettingsFile(temp_.filePath(QStringLiteral("settings.ini")));
    UiHooks() = UiHookTable();
}

void StateTest::TearDown()
{
    UiHooks() = UiHookTable();
    ResetSharedState();
    SetSettingsFile(QString());
}

QString StateTest::TempPath(const QString &name) const
{
    return temp_.filePath(name);
}

QString StateTest::WriteTemp(const QString &name, const QByteArray &bytes) const
{
    const QString path = TempPath(name);
    // EXPECT rather than ASSERT: the test goes on, and the path is returned even when writing
    // failed.
    EXPECT_TRUE(WriteFileBytes(path, bytes)) << qPrintable(path);
    return path;
}

bool WriteFileBytes(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

QByteArray ReadFileBytes(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

QStringList TreeBelow(const QString &folder)
{
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    const QDir base(folder);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        QString rel = base.relativeFilePath(info.filePath());
        // A link to a folder gets no trailing slash, and the iterator does not descend into it.
        if (info.isDir() && !info.isSymLink())
            rel += QLatin1Char('/');
        out << rel;
    }
    out.sort();
    return out;
}

QStringList FolderDifferences(const QString &a, const QString &b)
{
    QStringList out;
    const QStringList left = TreeBelow(a), right = TreeBelow(b);
    for (const QString &p : left)
        if (!right.contains(p))
            out << QStringLiteral("only in %1: %2").arg(a, p);
    // Each shared path is checked once, in this loop. Folders count as equal when both exist, and
    // files are compared byte by byte.
    for (const QString &p : right)
        if (!left.contains(p))
            out << QStringLiteral("only in %1: %2").arg(b, p);
        else if (!p.endsWith(QLatin1Char('/')) && ReadFileBytes(a + '/' + p) != ReadFileBytes(b + '/' + p))
            out << QStringLiteral("other bytes: %1").arg(p);
    return out;
}

bool WaitUntil(const std::function<bool()> &pred, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // The predicate is tested before the deadline, so a predicate that turns true returns true
    // even on the last pass; each pass serves events for at most 10 ms.
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::yieldCurrentThread();
    }
    return true;
}

bool WaitForWorkerHeard(WorkerThread &worker, const std::function<bool()> &heard, int timeoutMs)
{
    if (!WaitForWorker(worker, timeoutMs) || !WaitUntil(heard, timeoutMs))
        return false;
    QCoreApplication::processEvents();
    return true;
}

ProgramResult RunProgram(const QString &program, const QStringList &args,
                         const QList<QPair<QString, QString>> &environment, const QByteArray &input, int timeoutMs)
{
    ProgramResult r;
    std::vector<QByteArray> argBytes{QFile::encodeName(program)};
    for (const QString &a : args)
        argBytes.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    // argv points into argBytes, which is complete before any pointer is taken and outlives the
    // spawn.
    for (QByteArray &a : argBytes)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> envBytes;
    // Copies the current environment minus every variable named in environment, then appends the
    // given ones that have a non-empty value, so an empty value removes the variable.
    for (char **e = environ; *e; ++e) {
        const QByteArray entry(*e);
        bool replaced = false;
        for (const auto &[name, value] : environment)
            replaced = replaced || entry.startsWith(name.toLocal8Bit() + '=');
        if (!replaced)
            envBytes.push_back(entry);
    }
    for (const auto &[name, value] : environment)
        if (!value.isEmpty())
            envBytes.push_back(name.toLocal8Bit() + '=' + value.toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &e : envBytes)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2], out[2], err[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child, and the dup2 actions still place
    // the child's ends at descriptors 0, 1 and 2.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends, so it sees end of file on stdout and stderr once the
    // child exits.
    for (int fd : {in[0], out[1], err[1]})
        ::close(fd);
    if (rc != 0) {
        for (int fd : {in[1], out[0], err[0]})
            ::close(fd);
        return r;
    }
    r.started = true;
    // Feed stdin and drain both outputs until they close.
    ::signal(SIGPIPE, SIG_IGN);
    // SIGPIPE, ignored just above for the whole process, makes a write to an exited child fail
    // instead of ending the test process; fed counts the input bytes written so far.
    qsizetype fed = 0;
    int toChild = in[1];
    // With no input, stdin is closed at once so the child reads end of file.
    if (input.isEmpty()) {
        ::close(toChild);
        toChild = -1;
    }
    QDeadlineTimer deadline(timeoutMs);
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && !deadline.hasExpired()) {
        // poll skips a descriptor of -1, so stdin drops out once it is closed; each wait is capped
        // at one second.
        pollfd fds[3] = {{out[0], short(outOpen ? POLLIN : 0), 0}, {err[0], short(errOpen ? POLLIN : 0), 0},
                         {toChild, short(toChild >= 0 ? POLLOUT : 0), 0}};
        if (::poll(fds, 3, int(std::min<qint64>(deadline.remainingTime(), 1000))) < 0 && errno != EINTR)
            break;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // A read of 0 is end of file, and a failed read other than an interrupt also closes
            // that stream.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                (i == 0 ? r.out : r.err).append(buffer, qsizetype(n));
            else if (n == 0 || errno != EINTR)
                (i == 0 ? outOpen : errOpen) = false;
        }
        if (toChild >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(toChild, input.constData() + fed, size_t(input.size() - fed));
            if (n > 0)
                fed += n;
            // Partial writes advance fed; stdin is closed when all input is written or a write
            // fails.
            if (n < 0 || fed >= input.size()) {
                ::close(toChild);
                toChild = -1;
            }
        }
    }
    if (toChild >= 0)
        ::close(toChild);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    // An output still open means the deadline passed or poll failed, so the child is killed and
    // reaped and finished stays false.
    if (outOpen || errOpen) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return r;
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.finished = true;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

QByteArray ShortNameOf(const QByteArray &raw, uint8_t caseFlags)
{
    auto part = [&](int from, int to, bool lower) {
        QByteArray p;
        for (int i = from; i < to; ++i)
            if (raw[i] != ' ')
                p += (lower && raw[i] >= 'A' && raw[i] <= 'Z') ? char(raw[i] + 32) : raw[i];
        return p;
    };
    // Blanks are dropped anywhere in a part: raw "README  TXT" with flags 0x18 gives "readme.txt".
    QByteArray name = part(0, 8, caseFlags & 0x08);
    if (raw[8] != ' ')
        name += '.' + part(8, 11, caseFlags & 0x10);
    if (!name.isEmpty() && uint8_t(name[0]) == 0xE5)
        name[0] = '_';
    return name;
}

void UseWholeImageAsDisk(const QString &image, const QString &fileSystem, int sectorSize)
{
    SetDeviceOverride(QStringLiteral("\\\\.\\PhysicalDrive0"), image);
    SourceSelection.IsImageSource = 0;
    SourceSelection.CurrentDiskIndex = 0;
    SourceSelection.SetDeviceEntry(0, "\\\\.\\PhysicalDrive0");
    SourceSelection.SectorSize = sectorSize;
    SourceSelection.PartitionStartLba = 0;
    // Integer division drops a trailing partial sector: a 1,048,576-byte image in 512-byte sectors
    // gives 2048.
    SourceSelection.PartitionLastLba = uint64_t(QFileInfo(image).size() / sectorSize);
    SourceSelection.FileSystem = FileSystemKindOf(fileSystem);
    DropSectorCache();
    DropFatCache();
}
