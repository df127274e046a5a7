// Names the tools write, then patched to hold what the file systems allow and a path does not:
// each is listed (escaped in the text form, exact in JSON) and saved under its safe name.
#include "CliRun.h"
#include "saving/SafeName.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

namespace {

class CliNamesTest : public StateTest {};

struct NameCase {
    const char *written;
    std::u16string units;
    const char *escaped;  // the text form's line ends with it
};

const NameCase kNames[] = {
    {"sQl.txt", u"s/l", "s\\/l.txt"},
    {"bRs.txt", u"b\\s", "b\\\\s.txt"},
    {"lnNbr.txt", u"ln\nbr", "ln\\nbr.txt"},
    {"ctlCx.txt", u"ctl\x01x", "ctl\\x01x.txt"},
    {"tabTx.txt", u"tab\tx", "tab\\tx.txt"},
};

QList<CraftedFile> CraftedNames()
{
    QList<CraftedFile> files;
    for (const NameCase &c : kNames)
        files.append({QString::fromLatin1(c.written), c.units, QByteArray("bytes of ") + c.written});
    return files;
}

QString Exact(const NameCase &c)
{
    const QString written = QString::fromLatin1(c.written);
    return QString::fromStdU16String(c.units) + written.mid(int(c.units.size()));
}

TEST_F(CliNamesTest, NamesWithSlashesAndControlCharactersAreListedAndSaved)
{
    for (const bool ntfs : {false, true}) {
        SCOPED_TRACE(ntfs ? "NTFS" : "FAT");
        QString why;
        const QString image = ntfs ? MakeCraftedNtfs(temp_.path(), CraftedNames(), &why)
                                   : MakeCraftedFat(temp_.path(), CraftedNames(), &why);
        if (image.isEmpty())
            GTEST_SKIP() << qPrintable(why);

        const ProgramResult json = Norvane({QStringLiteral("list"), QStringLiteral("--json"), image});
        ASSERT_TRUE(json.Ok()) << json.err.constData();
        EXPECT_EQ(InvalidJsonLines(json.out), QStringList());
        QSet<QString> names;
        for (const QByteArray &line : json.out.split('\n'))
            names.insert(QJsonDocument::fromJson(line).object().value(QStringLiteral("name")).toString());
        const ProgramResult text = Norvane({QStringLiteral("list"), image});
        ASSERT_TRUE(text.Ok()) << text.err.constData();
        const QString dest = TempPath(ntfs ? QStringLiteral("out-ntfs") : QStringLiteral("out-fat"));
        const ProgramResult saved = Norvane({QStringLiteral("recover"), image, dest});
        EXPECT_TRUE(saved.Ok()) << saved.err.constData();
        for (const NameCase &c : kNames) {
            SCOPED_TRACE(c.written);
            EXPECT_TRUE(names.contains(Exact(c)));
            EXPECT_TRUE(text.out.contains(QByteArray("  ") + c.escaped + '\n')) << text.out.constData();
            EXPECT_EQ(ReadFileBytes(dest + QLatin1Char('/') + SafeFileName(Exact(c))), QByteArray("bytes of ") + c.written);
        }
        // One line per record: no name breaks the text form's lines.
        EXPECT_EQ(text.out.count('\n'), json.out.count('\n'));
    }
}

} // namespace
