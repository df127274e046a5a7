// A destination that is the folder of the source's own files, where saved files could join them.
#include "CliRun.h"
#include "TestPaths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

// Gives these tests the StateTest fixture; nothing is added to it.
class CliSourceFolderTest : public StateTest {};

TEST_F(CliSourceFolderTest, RecoverIntoTheSourcesOwnFolderIsRefused)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    const QString set = TempPath(QStringLiteral("set"));
    // The image set is made first, so its folder holds files the program wrote from a source. That
    // folder then serves as a source itself.
    ASSERT_TRUE(QDir().mkpath(set));
    ASSERT_TRUE(Norvane({QStringLiteral("image"), FixturePath(QStringLiteral("fat32.img")), set}).Ok());
    struct Case {
        QString source, dest;
        bool refused;
    };
    // Refused: the set folder as its own destination, and a folder below it. Accepted: a folder
    // beside it.
    QList<Case> cases{{set, set, true}, {set, set + QStringLiteral("/out"), true}, {set, TempPath(QStringLiteral("beside")), false}};
    // qemu-img is optional. Without it the layered cases are left out, and the test reports a skip
    // only after the other cases ran.
    const QString qemu = QStandardPaths::findExecutable(QStringLiteral("qemu-img"));
    const QString layered = TempPath(QStringLiteral("layered"));
    if (!qemu.isEmpty()) {
        // A child whose parent lies beside it: saved files could take the parent's name.
        QDir().mkpath(layered);
        QFile::copy(FixturePath(QStringLiteral("fat32.img")), layered + QStringLiteral("/base.img"));
        // The backing file is named relatively, so the child refers to base.img in its own folder.
        ASSERT_TRUE(RunProgram(qemu, {QStringLiteral("create"), QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("qcow2"),
                                      QStringLiteral("-b"), QStringLiteral("base.img"), QStringLiteral("-F"), QStringLiteral("raw"),
                                      layered + QStringLiteral("/child.qcow2")})
                        .Ok());
        cases.append({layered + QStringLiteral("/child.qcow2"), layered, true});
        cases.append({layered + QStringLiteral("/child.qcow2"), TempPath(QStringLiteral("elsewhere")), false});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(qPrintable(c.source + QStringLiteral(" -> ") + c.dest));
        // A file source is watched through its folder. An unchanged listing afterwards shows that
        // a refused run wrote nothing there.
        const QStringList before = TreeBelow(QFileInfo(c.source).isDir() ? c.source : QFileInfo(c.source).path());
        const ProgramResult r = Norvane({QStringLiteral("recover"), QStringLiteral("--include"), QStringLiteral("*.jpg"),
                                         c.source, c.dest});
        if (c.refused) {
            EXPECT_EQ(r.exitCode, 2);
            EXPECT_TRUE(r.err.contains("holds the files of the source")) << r.err.constData();
            EXPECT_EQ(TreeBelow(QFileInfo(c.source).isDir() ? c.source : QFileInfo(c.source).path()), before);
        } else {
            EXPECT_TRUE(r.Ok()) << r.err.constData();
        }
    }
    if (qemu.isEmpty())
        GTEST_SKIP() << "no qemu-img: the virtual disk's folder was not tried";
}

} // namespace
