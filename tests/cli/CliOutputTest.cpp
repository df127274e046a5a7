// Standard output that cannot be written: an error with its reason, or SIGPIPE's own end.
#include "CliRun.h"
#include "TestPaths.h"

#include <QFile>
#include <QStandardPaths>

namespace {

class CliOutputTest : public StateTest {};

TEST_F(CliOutputTest, AFailedWriteOfStandardOutputIsAnError)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    if (!QFile::exists(QStringLiteral("/dev/full")))
        GTEST_SKIP() << "no /dev/full";
    // /dev/full fails every write with ENOSPC, and ">&-" closes descriptor 1 so writes fail with
    // EBADF. reason is the strerror text that the message must carry.
    struct Case {
        const char *redirect;
        const char *option;
        const char *reason;
    } cases[] = {
        {">/dev/full", "--json", "No space left on device"},
        {">/dev/full", "--deleted", "No space left on device"},
        {">&-", "--json", "Bad file descriptor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.redirect);
        // exec replaces the shell with norvane, so the exit code seen is norvane's own. "$0" and
        // "$1" take the binary and image passed after the script, and the redirect applies to
        // norvane alone.
        const ProgramResult r = RunProgram(QStringLiteral("sh"),
                                           {QStringLiteral("-c"), QStringLiteral("exec \"$0\" list %1 \"$1\" %2")
                                                                      .arg(QLatin1String(c.option), QLatin1String(c.redirect)),
                                            QStringLiteral(NV_BUILD_DIR "/bin/norvane"), FixturePath(QStringLiteral("fat32.img"))});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.err.contains(QByteArray("norvane: cannot write to standard output: ") + c.reason)) << r.err.constData();
    }
}

// A reader that has gone: the program ends by SIGPIPE, as the tools of a pipe do.
TEST_F(CliOutputTest, AClosedPipeEndsTheProgramBySigpipe)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        GTEST_SKIP() << "no python3";
    // The read end is closed before the child starts, so its first write raises SIGPIPE.
    // subprocess reports death by a signal as the negative signal number.
    static const char kRun[] =
        "import os, subprocess, sys\n"
        "r, w = os.pipe()\n"
        "os.close(r)\n"
        "p = subprocess.run([sys.argv[1], 'list', sys.argv[2]], stdout=w, stderr=subprocess.PIPE)\n"
        "print(p.returncode)\n"
        "sys.stdout.write(p.stderr.decode())\n";
    const ProgramResult r = RunProgram(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(kRun),
                                                                   QStringLiteral(NV_BUILD_DIR "/bin/norvane"),
                                                                   FixturePath(QStringLiteral("fat32.img"))});
    ASSERT_TRUE(r.Ok()) << r.err.constData();
    // Exactly "-13\n" means SIGPIPE ended the child and nothing followed it, so norvane wrote
    // nothing to standard error either.
    EXPECT_EQ(r.out, QByteArray("-13\n"));
}

} // namespace
