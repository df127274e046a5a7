// The JSON the program writes is the one its manual page documents.
#include "CliRun.h"
#include "TestPaths.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

namespace {

class CliSchemaTest : public StateTest {};

// The JSON OUTPUT section of the manual page.
QString JsonSection()
{
    // Reads the page from the source tree, so the check follows the page as written there.
    const QString page = QString::fromUtf8(ReadFileBytes(QStringLiteral(NV_SOURCE_DIR "/docs/norvane.1")));
    // The section starts at its .SH line; the search for the next heading starts one character
    // later so it does not find the same one.
    const qsizetype from = page.indexOf(QLatin1String("\n.SH JSON OUTPUT"));
    const qsizetype to = page.indexOf(QLatin1String("\n.SH "), from + 1);
    // A page without the section gives an empty string, which the test rejects before checking any
    // key.
    return from < 0 ? QString() : page.mid(from, to - from);
}

TEST_F(CliSchemaTest, EveryKeyWrittenIsInTheManualPage)
{
    for (const char *f : {"fat32.img", "ntfs-main.img", "exfat.img", "disk-mbr.img"})
        NV_REQUIRE_FIXTURE(QString::fromLatin1(f));
    const QString section = JsonSection();
    ASSERT_FALSE(section.isEmpty());
    const QString fat = FixturePath(QStringLiteral("fat32.img")), ntfs = FixturePath(QStringLiteral("ntfs-main.img"));
    const QString dest = TempPath(QStringLiteral("out"));
    // The runs cover: listings of three file systems; recover twice into one destination, so the
    // second run meets files already saved; the disk commands on a partitioned image; and a list
    // of a missing file to produce an error object.
    const QList<QStringList> runs{
        {QStringLiteral("list"), QStringLiteral("--json"), fat},
        {QStringLiteral("list"), QStringLiteral("--json"), ntfs},
        {QStringLiteral("list"), QStringLiteral("--json"), FixturePath(QStringLiteral("exfat.img"))},
        {QStringLiteral("recover"), QStringLiteral("--json"), fat, dest},
        {QStringLiteral("recover"), QStringLiteral("--json"), fat, dest},
        {QStringLiteral("partitions"), QStringLiteral("--json"), FixturePath(QStringLiteral("disk-mbr.img"))},
        {QStringLiteral("sources"), QStringLiteral("--json"), FixturePath(QStringLiteral("disk-mbr.img"))},
        {QStringLiteral("image"), QStringLiteral("--json"), fat, TempPath(QStringLiteral("set"))},
        {QStringLiteral("list"), QStringLiteral("--json"), TempPath(QStringLiteral("missing.img"))},
    };
    QSet<QString> keys, types;
    const QRegularExpression utc(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
    const QRegularExpression local(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"));
    const QRegularExpression day(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d$"));
    for (const QStringList &args : runs) {
        SCOPED_TRACE(qPrintable(args.join(QLatin1Char(' '))));
        // Recreated before every run so the image command always finds its destination folder.
        QDir().mkpath(TempPath(QStringLiteral("set")));
        const ProgramResult r = Norvane(args);
        // Only the process's ending is required, not success, since the missing-file run must fail
        // yet still print JSON.
        EXPECT_TRUE(r.finished);
        EXPECT_FALSE(r.out.isEmpty()) << r.err.constData();
        EXPECT_EQ(InvalidJsonLines(r.out), QStringList());
        for (const QByteArray &line : r.out.split('\n')) {
            if (line.isEmpty())
                continue;
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            EXPECT_EQ(o.value(QStringLiteral("schema")).toInteger(), 1) << line.constData();
            types.insert(o.value(QStringLiteral("type")).toString());
            for (auto it = o.begin(); it != o.end(); ++it)
                keys.insert(it.key());
            // FAT time checks apply to list runs only, leaving out the recover runs on the same
            // image; NTFS checks apply to every run naming it.
            const bool isFat = args.contains(fat) && args.first() == QLatin1String("list");
            const bool isNtfs = args.contains(ntfs);
            for (const char *time : {"modified", "created", "accessed"}) {
                const QString t = o.value(QLatin1String(time)).toString();
                if (t.isEmpty())
                    continue;
                if (isNtfs)
                    EXPECT_TRUE(utc.match(t).hasMatch()) << qPrintable(t);
                // FAT times carry no zone, and its access time is only a day, so "accessed" must
                // match the date-only pattern.
                if (isFat)
                    EXPECT_TRUE((QLatin1String(time) == QLatin1String("accessed") ? day : local).match(t).hasMatch())
                        << time << " " << qPrintable(t);
            }
        }
    }
    for (const QString &key : keys) {
        SCOPED_TRACE(qPrintable(key));
        // A key counts as documented when it appears as a whole word on a .B, .BR or .BI line of
        // the section.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("\\.B[RI]? [^\\n]*\\b%1\\b").arg(key)).match(section).hasMatch());
    }
    for (const QString &type : types)
        EXPECT_TRUE(section.contains(QLatin1Char('"') + type + QLatin1Char('"'))) << qPrintable(type);
    // Makes sure the runs produced objects at all: name comes from the listings, and error from
    // the missing file.
    EXPECT_TRUE(keys.contains(QStringLiteral("name")));
    EXPECT_TRUE(types.contains(QStringLiteral("error")));
}

} // namespace
