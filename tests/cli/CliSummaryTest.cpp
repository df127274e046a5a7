// What a saving run counts: saved, skipped, failed and unreadable apart, bytes only for what was
// written; and two files of the source never under one name.
#include "CliRun.h"
#include "TestPaths.h"
#include "engine/Records.h"
#include "platform/SharedState.h"
#include "saving/Destination.h"
#include "saving/HeadlessRun.h"
#include "saving/SavingQuestions.h"
#include "saving/SavingWalk.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Gives the summary tests the StateTest fixture; nothing is added to it.
class CliSummaryTest : public StateTest {};

// Returns the first line of the output that parses to a JSON object of type "summary". Lines that
// are not JSON give an empty object and are passed over. With no such line the result is empty,
// and any value read from it converts to 0.
QJsonObject Summary(const QByteArray &out)
{
    for (const QByteArray &line : out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("type")).toString() == QLatin1String("summary"))
            return o;
    }
    return {};
}

// Files there before the save and skipped: counted as skipped, their bytes not as written.
TEST_F(CliSummaryTest, SkippedFilesAreCountedAsSkippedNotSaved)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    const QString dest = TempPath(QStringLiteral("twice"));
    const QStringList args{QStringLiteral("recover"), QStringLiteral("--json"), QStringLiteral("--include"),
                           QStringLiteral("*.jpg"), FixturePath(QStringLiteral("fat32.img")), dest};
    // The first run into an empty destination saves the one jpg. Its byte count is kept to compare
    // with skipped_bytes later.
    const ProgramResult first = Norvane(args);
    ASSERT_TRUE(first.Ok()) << first.err.constData();
    const QJsonObject made = Summary(first.out);
    EXPECT_EQ(made.value(QStringLiteral("saved")).toInteger(), 1);
    EXPECT_EQ(made.value(QStringLiteral("skipped")).toInteger(), 0);
    const qint64 size = made.value(QStringLiteral("bytes")).toInteger();
    EXPECT_GT(size, 0);

    // A null entry stands for no option, so the default --on-exists is checked to skip as well.
    // The casts give both entries one type for the initializer list.
    for (const char *how : {static_cast<const char *>("--on-exists=skip"), static_cast<const char *>(nullptr)}) {
        SCOPED_TRACE(how ? how : "default");
        QStringList again = args;
        if (how)
            again << QString::fromLatin1(how);
        const ProgramResult second = Norvane(again);
        EXPECT_TRUE(second.Ok()) << second.err.constData();
        const QJsonObject skipped = Summary(second.out);
        EXPECT_EQ(skipped.value(QStringLiteral("selected")).toInteger(), 1);
        EXPECT_EQ(skipped.value(QStringLiteral("saved")).toInteger(), 0);
        EXPECT_EQ(skipped.value(QStringLiteral("skipped")).toInteger(), 1);
        // The skipped file's size lands in skipped_bytes, while bytes stays 0 because nothing was
        // written.
        EXPECT_EQ(skipped.value(QStringLiteral("skipped_bytes")).toInteger(), size);
        EXPECT_EQ(skipped.value(QStringLiteral("bytes")).toInteger(), 0);
        EXPECT_EQ(skipped.value(QStringLiteral("failed")).toInteger(), 0);
    }
    QStringList text = args;
    // Without --json the same counts come as a text line on standard error.
    text.removeOne(QStringLiteral("--json"));
    const ProgramResult plain = Norvane(text);
    EXPECT_TRUE(plain.err.contains("1 files selected, 0 failed, 0 with unreadable sectors, 0 saved, 1 skipped, "
                                   "0 bytes saved into"))
        << plain.err.constData();
}

// A file cut by Abort and removed is not saved.
TEST_F(CliSummaryTest, AFileCutByAbortIsNotCountedAsSaved)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("ntfs-main.img"));
    for (const bool discard : {false, true}) {
        SCOPED_TRACE(discard ? "discarded" : "kept");
        // The scan and the saving work on shared globals, so each pass starts from a reset state
        // and a fresh scan.
        ResetSharedState();
        UseWholeImageAsDisk(FixturePath(QStringLiteral("ntfs-main.img")), QStringLiteral("NTFS"));
        HeadlessAnalysisPage page;
        QString error;
        ASSERT_TRUE(RunHeadlessScan(HeadlessScan::Deleted, page, &error)) << qPrintable(error);
        // Only heavy-a.bin is marked 'y'; every other record is marked 'n'.
        for (FileRecord &r : FileRecordList)
            r.selected.store(r.name.Text() == QLatin1String("heavy-a.bin") ? 'y' : 'n');
        const QString dest = TempPath(discard ? QStringLiteral("discard") : QStringLiteral("keep"));
        // Counters and the Abort flag left from the previous pass are cleared.
        ResetSavingRun();
        CopyErrorChoice.Clear();
        DiscardFilesCutByAbort.store(discard);
        // Sets Abort once the file bar reports between 1 and 99 percent. The file is thus cut
        // during its copy, not before it starts or after it ends.
        struct AbortingSink : HeadlessSavingSink {
            void SetBar(int id, int percent) override
            {
                if (id == SavingControl::FileBar && percent > 0 && percent < 100)
                    CopyErrorChoice.Abort.store(1);
            }
        } sink;
        RunHeadlessSaving(WholeResultsTree(FoundRootId(SourceSelection.FileSystem), true), dest, &sink);
        // Reset at once so the shared flag does not carry into later tests.
        DiscardFilesCutByAbort.store(false);
        EXPECT_EQ(SavingRun.savedFiles.load(), 0u);
        // The cut file counts as cut, not saved. savedBytes is the size of the part kept, or 0
        // when it was removed; QFileInfo gives size 0 for the missing file.
        EXPECT_EQ(SavingRun.cutFiles.load(), 1u);
        const qint64 left = QFileInfo(dest + QStringLiteral("/Frag/heavy-a.bin")).size();
        EXPECT_EQ(SavingRun.savedBytes.load(), discard ? 0u : uint64_t(left));
    }
}

// Names that become one safe name in a folder, and two entries of one name: each file under a
// name of its own, whatever --on-exists says.
TEST_F(CliSummaryTest, FilesWhoseSafeNamesMeetAreEachSavedUnderANameOfTheirOwn)
{
    // The entries "a/b", "a\b" and "a_b" all end as "a_b" once '/' and '\' are replaced, as
    // SafeFileName's table shows. Two entries share "dup". The lone-surrogate name is paired with
    // "sur_z".
    const QList<CraftedFile> files{
        {QStringLiteral("aQb.txt"), u"a/b", QByteArray("slash")},
        {QStringLiteral("aRb.txt"), u"a\\b", QByteArray("backslash")},
        {QStringLiteral("a_b.txt"), u"a_b", QByteArray("underscore")},
        {QStringLiteral("duX.txt"), u"dup", QByteArray("first dup")},
        {QStringLiteral("duY.txt"), u"dup", QByteArray("second dup")},
        {QStringLiteral("surSz.txt"), u"sur\xD800z", QByteArray("lone surrogate")},
        {QStringLiteral("sur_z.txt"), u"sur_z", QByteArray("plain")},
    };
    for (const bool ntfs : {false, true}) {
        SCOPED_TRACE(ntfs ? "NTFS" : "FAT");
        QString why;
        // An empty path means the image could not be made. why then holds the reason, and the test
        // is skipped.
        const QString image = ntfs ? MakeCraftedNtfs(temp_.path(), files, &why) : MakeCraftedFat(temp_.path(), files, &why);
        if (image.isEmpty())
            GTEST_SKIP() << qPrintable(why);
        // Each --on-exists mode gets its own new destination, so any clash of names comes from the
        // run itself.
        for (const char *how : {"skip", "overwrite", "rename"}) {
            SCOPED_TRACE(how);
            const QString dest = TempPath(QStringLiteral("%1-%2").arg(ntfs ? "ntfs" : "fat", QLatin1String(how)));
            const ProgramResult r = Norvane({QStringLiteral("recover"), QStringLiteral("--json"), QStringLiteral("--include"),
                                             QStringLiteral("*.txt"), QStringLiteral("--on-exists"), QLatin1String(how),
                                             image, dest});
            EXPECT_TRUE(r.Ok()) << r.err.constData();
            QList<QByteArray> saved;
            // Contents are compared as sorted lists because the names given to clashing files are
            // not checked. A file skipped or overwritten would leave one set of bytes missing or
            // doubled.
            for (const QString &path : TreeBelow(dest))
                saved << ReadFileBytes(dest + QLatin1Char('/') + path);
            QList<QByteArray> expected;
            for (const CraftedFile &f : files)
                expected << f.bytes;
            std::sort(saved.begin(), saved.end());
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(saved, expected);
            const QJsonObject summary = Summary(r.out);
            // All seven files count as saved, and none as skipped.
            EXPECT_EQ(summary.value(QStringLiteral("saved")).toInteger(), files.size());
            EXPECT_EQ(summary.value(QStringLiteral("skipped")).toInteger(), 0);
        }
    }
}

} // namespace

namespace {

// recover --json: a line per file with its status, then the summary; errors as lines too.
TEST_F(CliSummaryTest, RecoverJsonGivesALinePerFileAndErrorsAsLines)
{
    NV_REQUIRE_FIXTURE(QStringLiteral("fat32.img"));
    const QString dest = TempPath(QStringLiteral("perfile"));
    const QStringList args{QStringLiteral("recover"), QStringLiteral("--json"), QStringLiteral("--include"),
                           QStringLiteral("Media/*"), FixturePath(QStringLiteral("fat32.img")), dest};
    // The two runs share one destination. The first saves each file; the second finds each already
    // there and skips it with the given reason.
    struct Run {
        const char *status;
        qint64 bytesPerFile;  // -1: the file's size
        const char *reason;
    } runs[] = {{"saved", -1, nullptr}, {"skipped", 0, "a file of that name was there before the save"}};
    for (const Run &run : runs) {
        SCOPED_TRACE(run.status);
        const ProgramResult r = Norvane(args);
        ASSERT_TRUE(r.Ok()) << r.err.constData();
        // Every line of standard output must parse as JSON.
        EXPECT_EQ(InvalidJsonLines(r.out), QStringList());
        int files = 0;
        for (const QByteArray &line : r.out.split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value(QStringLiteral("type")).toString() != QLatin1String("file"))
                continue;
            ++files;
            const QString source = o.value(QStringLiteral("source")).toString();
            EXPECT_TRUE(source.startsWith(QStringLiteral("Media/"))) << qPrintable(source);
            // The destination is the folder plus the source path, e.g. dest/Media/<name>.
            EXPECT_EQ(o.value(QStringLiteral("destination")).toString(), dest + QLatin1Char('/') + source);
            EXPECT_EQ(o.value(QStringLiteral("status")).toString(), QLatin1String(run.status));
            const qint64 size = o.value(QStringLiteral("size")).toInteger();
            // In the skipped run the file on disk is the one the first run wrote, so its size
            // still matches.
            EXPECT_EQ(QFileInfo(dest + QLatin1Char('/') + source).size(), size);
            EXPECT_EQ(o.value(QStringLiteral("bytes")).toInteger(), run.bytesPerFile < 0 ? size : run.bytesPerFile);
            EXPECT_EQ(o.value(QStringLiteral("unreadable_bytes")).toInteger(), 0);
            EXPECT_EQ(o.value(QStringLiteral("reason")).toString(), run.reason ? QLatin1String(run.reason) : QLatin1String());
        }
        EXPECT_GT(files, 0);
        // The summary's selected count equals the number of file lines, so each selected file got
        // a line.
        EXPECT_EQ(Summary(r.out).value(QStringLiteral("selected")).toInteger(), files);
    }

    // A missing source is reported as one JSON line of type "error" on standard output, with exit
    // code 2. The whole trimmed output is parsed as that one object.
    const ProgramResult missing = Norvane({QStringLiteral("recover"), QStringLiteral("--json"),
                                           TempPath(QStringLiteral("missing.img")), dest});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_EQ(InvalidJsonLines(missing.out), QStringList());
    const QJsonObject error = QJsonDocument::fromJson(missing.out.trimmed()).object();
    EXPECT_EQ(error.value(QStringLiteral("type")).toString(), QLatin1String("error"));
    EXPECT_TRUE(error.value(QStringLiteral("message")).toString().contains(QLatin1String("no such file")));
}

} // namespace

namespace {

// Folders whose safe names meet: each keeps its own folder, as files do.
TEST_F(CliSummaryTest, FoldersWhoseSafeNamesMeetKeepFoldersOfTheirOwn)
{
    // Two folders whose names both end as "d_r" once '/' is replaced, each holding same.txt with
    // its own bytes.
    const QList<CraftedFile> files{{QStringLiteral("dQr/same.txt"), u"d/r", QByteArray("in d/r")},
                                   {QStringLiteral("d_r/same.txt"), u"d_r", QByteArray("in d_r")}};
    QString why;
    const QString image = MakeCraftedFat(temp_.path(), files, &why);
    if (image.isEmpty())
        GTEST_SKIP() << qPrintable(why);
    const QString dest = TempPath(QStringLiteral("folders"));
    const ProgramResult r = Norvane({QStringLiteral("recover"), image, dest});
    EXPECT_TRUE(r.Ok()) << r.err.constData();
    QStringList tree = TreeBelow(dest);
    // A Lost/ folder, if the run made one, is left out of the comparison.
    tree.removeAll(QStringLiteral("Lost/"));
    // The second folder takes the suffix 0, giving "d_r0". Which of the two gets it is not fixed,
    // so contents are compared after sorting.
    EXPECT_EQ(tree, QStringList({QStringLiteral("d_r/"), QStringLiteral("d_r/same.txt"), QStringLiteral("d_r0/"),
                                 QStringLiteral("d_r0/same.txt")}));
    QList<QByteArray> saved{ReadFileBytes(dest + QStringLiteral("/d_r/same.txt")), ReadFileBytes(dest + QStringLiteral("/d_r0/same.txt"))};
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(saved, QList<QByteArray>({QByteArray("in d/r"), QByteArray("in d_r")}));
}

} // namespace
