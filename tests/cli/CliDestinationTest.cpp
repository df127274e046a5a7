// Destinations that cannot take the files: each refusal names the path and the system's reason.
#include "CliRun.h"
#include "TestPaths.h"

#include <QDir>
#include <QFile>

namespace {

class CliDestinationTest : public StateTest {};

// A memory file system mounted at path with options, unmounted at the end; false when none can
// be mounted here.
struct Mount {
    QString path;
    bool mounted = false;
    Mount(const QString &at, const QString &options) : path(at)
    {
        // The mount point must exist before mount is run.
        QDir().mkpath(path);
        // mounted is true only when the mount command exited successfully, and only then does the
        // destructor unmount.
        mounted = RunProgram(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                                      options, QStringLiteral("tmpfs"), path}).Ok();
    }
    ~Mount()
    {
        if (mounted)
            RunProgram(QStringLiteral("umount"), {path});
    }
};

TEST_F(CliDestinationTest, ADestinationThatTakesNoFileIsRefusedWithItsReason)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    // A read-only file system: any write into it fails with the read-only reason.
    const Mount readOnly(TempPath(QStringLiteral("ro")), QStringLiteral("ro,size=1m"));
    // A 64 KB file system that the loop below fills, so saving into it runs out of space.
    const Mount full(TempPath(QStringLiteral("full")), QStringLiteral("size=64k"));
    // If either mount failed, for example where mounting is not permitted, the whole test is
    // skipped.
    if (!readOnly.mounted || !full.mounted)
        GTEST_SKIP() << "no memory file system can be mounted here";
    {
        // Writes 4096-byte blocks until a write comes up short or flush fails, which is when the
        // 64 KB file system is full. The inner scope closes the file before the program runs.
        QFile filler(full.path + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray block(4096, 'x');
        while (filler.write(block) == block.size() && filler.flush()) {
        }
    }
    // A regular file, used both as the destination itself and as the parent of one.
    const QString file = WriteTemp(QStringLiteral("a-file"), "not a folder");
    struct Case {
        QStringList args;
        QString message;
    } cases[] = {
        {{QStringLiteral("recover"), FixturePath(QStringLiteral("fat32.img")), readOnly.path},
         readOnly.path + QStringLiteral(": cannot save into it: Read-only file system")},
        {{QStringLiteral("recover"), FixturePath(QStringLiteral("fat32.img")), full.path},
         full.path + QStringLiteral(": cannot save into it: No space left on device")},
        {{QStringLiteral("recover"), FixturePath(QStringLiteral("fat32.img")), file + QStringLiteral("/out")},
         file + QStringLiteral("/out: cannot be made a folder to save into: Not a directory")},
        {{QStringLiteral("recover"), FixturePath(QStringLiteral("fat32.img")), file},
         file + QStringLiteral(": cannot be made a folder to save into: Not a directory")},
        {{QStringLiteral("list"), QStringLiteral("--save-log"), TempPath(QStringLiteral("missing/scan.log")),
          FixturePath(QStringLiteral("fat32.img"))},
         TempPath(QStringLiteral("missing/scan.log")) + QStringLiteral(": cannot write the analysis log: No such file or directory")},
    };
    // Each case must exit 2 with the path and the system's reason, print nothing on standard
    // output, and not report single files it failed to save. That means the refusal comes before
    // any file is attempted.
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.args.join(QLatin1Char(' '))));
        const ProgramResult r = Norvane(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.contains(c.message.toUtf8())) << r.err.constData();
        EXPECT_FALSE(r.err.contains("cannot save /")) << r.err.constData();
        EXPECT_TRUE(r.out.isEmpty());
    }
    // Afterwards the read-only folder is still empty and the full one holds only the filler, so
    // nothing was partly written.
    EXPECT_EQ(QDir(readOnly.path).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
    EXPECT_EQ(QDir(full.path).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList({QStringLiteral("filler")}));
}

} // namespace
