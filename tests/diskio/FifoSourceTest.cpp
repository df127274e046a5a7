// A FIFO named as a source, alone, as a partition or as an image folder's chunk: norvane answers
// at once that it is no source, never waiting for a writer. Each run is given a bounded wait and
// killed when it does not end.
#include "support/TestSupport.h"
#include "TestPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

class FifoSourceTest : public StateTest {
protected:
    QString Fifo(const QString &name)
    {
        const QString path = TempPath(name);
        EXPECT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        return path;
    }
};

TEST_F(FifoSourceTest, NorvaneRefusesAFifoSourceWithoutWaiting)
{
    const QString norvane = QStringLiteral(NV_BUILD_DIR "/bin/norvane");
    if (!QFileInfo(norvane).isExecutable())
        GTEST_SKIP() << "norvane is not built";
    const QString fifo = Fifo(QStringLiteral("fifo"));
    ASSERT_TRUE(QDir().mkpath(TempPath(QStringLiteral("set"))));
    Fifo(QStringLiteral("set/DiskImage0.dmg"));
    // A sound chunk beside a side file that is a FIFO.
    ASSERT_TRUE(QDir().mkpath(TempPath(QStringLiteral("side"))));
    WriteTemp(QStringLiteral("side/DiskImage0.dmg"), QByteArray(1 << 20, '\0'));
    Fifo(QStringLiteral("side/bps.dmg"));
    ASSERT_TRUE(QDir().mkpath(TempPath(QStringLiteral("target"))));
    const QList<QPair<QString, QString>> environment{{QStringLiteral("XDG_CONFIG_HOME"), TempPath(QStringLiteral("config"))}};
    for (const QString &source : {fifo, QStringLiteral("disk:%1:1").arg(fifo), TempPath(QStringLiteral("set")),
                                 TempPath(QStringLiteral("side"))}) {
        for (const QStringList &args : {QStringList{QStringLiteral("list"), source},
                                        QStringList{QStringLiteral("partitions"), source},
                                        QStringList{QStringLiteral("image"), source, TempPath(QStringLiteral("target"))}}) {
            const ProgramResult r = RunProgram(norvane, args, environment, {}, 30000);
            ASSERT_TRUE(r.finished) << qPrintable(args.join(QLatin1Char(' '))) << " did not end and was killed";
            EXPECT_EQ(r.exitCode, 2) << qPrintable(args.join(QLatin1Char(' '))) << " " << r.err.constData();
            EXPECT_FALSE(r.err.isEmpty()) << qPrintable(args.join(QLatin1Char(' ')));
        }
    }
    EXPECT_TRUE(QDir(TempPath(QStringLiteral("target"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

// What the process waits in, from /proc; empty when it is gone.
QByteArray WaitChannel(pid_t pid)
{
    QFile f(QStringLiteral("/proc/%1/wchan").arg(pid));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Waits for pid to end, polling at most polls times 10 ms apart: its wait status, or -1.
int WaitForEnd(pid_t pid, int polls)
{
    for (int i = 0; i < polls; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return status;
        ::usleep(10000);
    }
    return -1;
}

// An analysis log named by a FIFO no one writes to: refused at once as no regular file, never
// waited on; should norvane still wait, one SIGTERM is enough to end it with 143.
TEST_F(FifoSourceTest, SigtermEndsAWait)
{
    const QString norvane = QStringLiteral(NV_BUILD_DIR "/bin/norvane");
    if (!QFileInfo(norvane).isExecutable())
        GTEST_SKIP() << "norvane is not built";
    const QString fifo = Fifo(QStringLiteral("log"));
    const QString image = WriteTemp(QStringLiteral("zero.img"), QByteArray(1 << 20, '\0'));
    const QString err = TempPath(QStringLiteral("err.txt"));
    const QByteArray errPath = QFile::encodeName(err);
    QList<QByteArray> args{QFile::encodeName(norvane), "list", "--log", QFile::encodeName(fifo), QFile::encodeName(image)};
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid};
    // Until it ends or waits for a writer.
    int status = -1;
    bool waiting = false;
    for (int i = 0; i < 3000 && !waiting && status == -1; ++i) {
        status = WaitForEnd(pid, 1);
        waiting = status == -1 && (WaitChannel(pid).contains("wait_for_partner") || WaitChannel(pid).contains("fifo"));
    }
    if (waiting) {
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        status = WaitForEnd(pid, 3000);
        ASSERT_NE(status, -1) << "norvane did not end on one SIGTERM";
        reaper.pid = -1;
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
        ADD_FAILURE() << "norvane waited for a writer of the FIFO log";
        return;
    }
    ASSERT_NE(status, -1) << "norvane neither ended nor waited";
    reaper.pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    QFile errFile(err);
    ASSERT_TRUE(errFile.open(QIODevice::ReadOnly));
    EXPECT_TRUE(errFile.readAll().contains("not a regular file"));
}

}  // namespace
