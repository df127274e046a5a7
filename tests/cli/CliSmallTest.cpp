// The small promises of the command line: signals, help, dates, sizes, globs, partitioned disks,
// the progress line.
#include "CliRun.h"
#include "TestPaths.h"
#include "cli/ProgressLine.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

class CliSmallTest : public StateTest {};

// SIGTERM pending when the program starts (blocked by its parent, which it unblocks): the run
// ends as interrupted, 128 + 15.
TEST_F(CliSmallTest, SigtermExits143)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        GTEST_SKIP() << "no python3";
    static const char kRun[] =
        "import os, signal, subprocess, sys\n"
        "for sig in (signal.SIGTERM, signal.SIGINT):\n"
        "    signal.pthread_sigmask(signal.SIG_BLOCK, {sig})\n"
        "    p = subprocess.Popen([sys.argv[1], 'list', sys.argv[2]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)\n"
        "    os.kill(p.pid, sig)\n"
        "    print(p.wait())\n"
        "    signal.pthread_sigmask(signal.SIG_UNBLOCK, {sig})\n";
    const ProgramResult r = RunProgram(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(kRun),
                                                                   QStringLiteral(NV_BUILD_DIR "/bin/norvane"),
                                                                   FixturePath(QStringLiteral("fat32.img"))});
    ASSERT_TRUE(r.Ok()) << r.err.constData();
    EXPECT_EQ(r.out, QByteArray("143\n130\n"));
}

TEST_F(CliSmallTest, HelpAllIsTheHelp)
{
    for (const char *command : {"list", "recover", "partitions", "image", "sources", "cat"}) {
        SCOPED_TRACE(command);
        const ProgramResult help = Norvane({QString::fromLatin1(command), QStringLiteral("--help")});
        const ProgramResult all = Norvane({QString::fromLatin1(command), QStringLiteral("--help-all")});
        EXPECT_TRUE(all.Ok()) << all.err.constData();
        EXPECT_EQ(all.out, help.out);
        EXPECT_FALSE(help.out.contains("Qt specific")) << help.out.constData();
        EXPECT_FALSE(help.out.contains("--help-all")) << help.out.constData();
        EXPECT_TRUE(help.out.startsWith("Usage: norvane ")) << help.out.constData();
    }
}

// Options a user writes as the other tools take them: refused with the forms named, or taken.
TEST_F(CliSmallTest, DatesSizesAndTheDeletedOption)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    const QString source = FixturePath(QStringLiteral("fat32.img"));
    const QString dest = TempPath(QStringLiteral("never"));
    for (const char *date : {"2020/07/01", "2020-07-01T10:00", "2020-07-01 10:00:00", "01.07.2020", "2020-7-1"}) {
        SCOPED_TRACE(date);
        const ProgramResult r = Norvane({QStringLiteral("recover"), QStringLiteral("--since"), QLatin1String(date), source, dest});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.contains("--since takes a date YYYY-MM-DD (for example 2020-07-01); times are not taken"))
            << r.err.constData();
        EXPECT_FALSE(QFileInfo::exists(dest));
    }
    // Sizes with K, M and G (1024, 1024^2, 1024^3): the photo passes a bound below its size only.
    struct Size {
        const char *option, *value;
        bool saved;
    } sizes[] = {{"--min-size", "1K", true}, {"--min-size", "1G", false}, {"--max-size", "2M", true},
                 {"--max-size", "1k", false}, {"--min-size", "1024", true}};
    for (const Size &s : sizes) {
        SCOPED_TRACE(qPrintable(QStringLiteral("%1 %2").arg(QLatin1String(s.option), QLatin1String(s.value))));
        const QString out = TempPath(QStringLiteral("size-%1-%2").arg(QLatin1String(s.option).mid(2), QLatin1String(s.value)));
        const ProgramResult r = Norvane({QStringLiteral("recover"), QLatin1String(s.option), QLatin1String(s.value),
                                         QStringLiteral("--include"), QStringLiteral("photo.jpg"), source, out});
        EXPECT_TRUE(r.Ok()) << r.err.constData();
        EXPECT_EQ(QFileInfo::exists(out + QStringLiteral("/Media/photo.jpg")), s.saved);
    }
    const ProgramResult badSize = Norvane({QStringLiteral("recover"), QStringLiteral("--min-size"), QStringLiteral("1Q"), source, dest});
    EXPECT_EQ(badSize.exitCode, 2);
    EXPECT_TRUE(badSize.err.contains("--min-size takes a number of bytes, or of K, M or G (1024, 1024^2, 1024^3 bytes)"))
        << badSize.err.constData();

    // --deleted as list takes it.
    const QString deleted = TempPath(QStringLiteral("deleted"));
    const ProgramResult d = Norvane({QStringLiteral("recover"), QStringLiteral("--deleted"), source, deleted});
    EXPECT_TRUE(d.Ok()) << d.err.constData();
    const ProgramResult listed = Norvane({QStringLiteral("list"), QStringLiteral("--deleted"), source});
    int files = 0;
    for (const QByteArray &line : listed.out.split('\n'))
        files += line.startsWith("f ");
    int saved = 0;
    for (const QString &p : TreeBelow(deleted))
        saved += !p.endsWith(QLatin1Char('/'));
    EXPECT_GT(files, 0);
    EXPECT_EQ(saved, files);
}

// A glob with "/" matches the path below the root, one without the name.
TEST_F(CliSmallTest, AnIncludeWithASlashMatchesThePath)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    struct Case {
        const char *glob;
        bool saved;
    } cases[] = {{"Media/*.jpg", true}, {"/Media/photo.jpg", true}, {"Other/*.jpg", false}, {"*.JPG", true}, {"Media/*", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.glob);
        const QString out = TempPath(QStringLiteral("glob-%1").arg(qHash(QLatin1String(c.glob))));
        const ProgramResult r = Norvane({QStringLiteral("recover"), QStringLiteral("--include"), QLatin1String(c.glob),
                                         FixturePath(QStringLiteral("fat32.img")), out});
        EXPECT_TRUE(r.Ok()) << r.err.constData();
        EXPECT_EQ(QFileInfo::exists(out + QStringLiteral("/Media/photo.jpg")), c.saved);
    }
}

// A whole disk named without disk: says what it is and how to name its partitions.
TEST_F(CliSmallTest, AWholeDiskSaysHowToNameItsPartitions)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("disk-mbr.img"));
    const QString disk = FixturePath(QStringLiteral("disk-mbr.img"));
    const ProgramResult r = Norvane({QStringLiteral("list"), disk});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(r.err.contains(QStringLiteral("%1 is a partitioned disk: name one of its partitions as disk:%1:<n> "
                                              "('norvane sources %1' lists them)")
                                   .arg(disk)
                                   .toUtf8()))
        << r.err.constData();
}

// The rate and the time left leave out the time a question waited.
TEST(CliProgressWaits, TheRateLeavesOutTheTimeAQuestionWaited)
{
    int64_t now = 0, waited = 0;
    ProgressLine line([&now] { return now; }, [&waited] { return waited; });
    line.Text(0, 100 << 20);
    now = 10000;   // 10 s, 50 % of 100 MiB: 5 MiB/s
    EXPECT_EQ(line.Text(50, 100 << 20), QStringLiteral("  50 %  5.0 MB/s  0 Min 10 Sec left"));
    now = 110000;  // 100 s more, all of them in a question
    waited = 100;
    EXPECT_EQ(line.Text(50, 100 << 20), QStringLiteral("  50 %  5.0 MB/s  0 Min 10 Sec left"));
}

} // namespace

// --types takes the kinds the content pass names its files by; a name it does not know is a
// usage error that lists the known ones, and nothing is scanned.
TEST_F(CliSmallTest, TypesTakeKindNames)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    const QString source = FixturePath(QStringLiteral("fat32.img"));
    const QString dest = TempPath(QStringLiteral("never"));
    for (const QString &command : {QStringLiteral("list"), QStringLiteral("recover")}) {
        SCOPED_TRACE(qPrintable(command));
        QStringList args{command, QStringLiteral("--types"), QStringLiteral("jpg,docx,nothing"), source};
        if (command == QLatin1String("recover"))
            args << dest;
        const ProgramResult r = Norvane(args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(r.err.contains("--types: nothing is not a kind the content pass knows; it knows ")) << r.err.constData();
        EXPECT_TRUE(r.err.contains(",docx,")) << r.err.constData();
        EXPECT_TRUE(r.out.isEmpty()) << r.out.constData();
        EXPECT_FALSE(QFileInfo::exists(dest));
        args.replace(2, QStringLiteral("docx,m4a,wav,doc,opus"));
        EXPECT_TRUE(Norvane(args).Ok()) << command.toStdString();
    }
}

// A file found by its content whose format holds no check (a BMP) is marked in list: a ? after
// the deleted column, and content_unverified in its JSON object (a key the manual documents).
TEST_F(CliSmallTest, AFileOfUncheckedContentIsMarked)
{
    if (QStandardPaths::findExecutable(QStringLiteral("convert")).isEmpty())
        GTEST_SKIP() << "convert is not installed";
    const QString bmp = TempPath(QStringLiteral("g.bmp"));
    ASSERT_TRUE(RunProgram(QStringLiteral("convert"), {QStringLiteral("-size"), QStringLiteral("160x120"),
                                                       QStringLiteral("gradient:red-blue"), QStringLiteral("BMP3:") + bmp})
                    .Ok());
    QByteArray image = QByteArray(4096, '\0') + ReadFileBytes(bmp);
    image += QByteArray(65536 + (512 - image.size() % 512) % 512, '\0');
    const QString raw = TempPath(QStringLiteral("raw.img"));
    ASSERT_TRUE(WriteFileBytes(raw, image));
    const ProgramResult text = Norvane({QStringLiteral("list"), QStringLiteral("-p"), QStringLiteral("1"), raw});
    ASSERT_TRUE(text.Ok()) << text.err.constData();
    EXPECT_TRUE(text.out.contains("f  ?       57654")) << text.out.constData();
    const ProgramResult json = Norvane({QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("-p"), QStringLiteral("1"), raw});
    ASSERT_TRUE(json.Ok()) << json.err.constData();
    EXPECT_TRUE(json.out.contains("\"content_unverified\":true,\"deleted\":false,\"name\":\"f8.bmp\"")) << json.out.constData();
    const QString page = QString::fromUtf8(ReadFileBytes(QStringLiteral(NV_SOURCE_DIR "/docs/norvane.1")));
    EXPECT_TRUE(page.mid(page.indexOf(QLatin1String("\n.SH JSON OUTPUT"))).contains(QLatin1String(".B content_unverified")));
}
