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

// Adds nothing to StateTest; it only gives these tests their own fixture name.
class CliNamesTest : public StateTest {};

// One crafted name. written is what mcopy or ntfscp is given, units are the UTF-16 units patched
// over its first units.size() characters, and escaped is how the text listing must show the
// result.
struct NameCase {
    const char *written;
    std::u16string units;
    const char *escaped;  // the text form's line ends with it
};

// Each written stem has exactly as many characters as units has, because PatchNames swaps bytes in
// place. "sQl" and u"s/l" are both three units, so the image ends up holding "s/l.txt".
const NameCase kNames[] = {
    {"sQl.txt", u"s/l", "s\\/l.txt"},
    {"bRs.txt", u"b\\s", "b\\\\s.txt"},
    {"lnNbr.txt", u"ln\nbr", "ln\\nbr.txt"},
    {"ctlCx.txt", u"ctl\x01x", "ctl\\x01x.txt"},
    {"tabTx.txt", u"tab\tx", "tab\\tx.txt"},
};

// Each file's content is "bytes of " plus its written name, so a saved file can be matched to its
// case.
QList<CraftedFile> CraftedNames()
{
    QList<CraftedFile> files;
    for (const NameCase &c : kNames)
        files.append({QString::fromLatin1(c.written), c.units, QByteArray("bytes of ") + c.written});
    return files;
}

// The name as stored after patching: the units, then the written name past that many characters.
// For "lnNbr.txt" with u"ln\nbr" (5 units), that is "ln", a line feed, "br", then ".txt".
QString Exact(const NameCase &c)
{
    const QString written = QString::fromLatin1(c.written);
    return QString::fromStdU16String(c.units) + written.mid(int(c.units.size()));
}

TEST_F(CliNamesTest, NamesWithSlashesAndControlCharactersAreListedAndSaved)
{
    // Runs the same checks on a FAT and an NTFS image; if either image cannot be built, the whole
    // test is skipped.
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
        // The empty piece after the last newline parses to nothing and adds an empty name, which
        // no case matches.
        QSet<QString> names;
        for (const QByteArray &line : json.out.split('\n'))
            names.insert(QJsonDocument::fromJson(line).object().value(QStringLiteral("name")).toString());
        const ProgramResult text = Norvane({QStringLiteral("list"), image});
        ASSERT_TRUE(text.Ok()) << text.err.constData();
        // Separate destinations, so files from the FAT run cannot satisfy the NTFS run's checks.
        const QString dest = TempPath(ntfs ? QStringLiteral("out-ntfs") : QStringLiteral("out-fat"));
        const ProgramResult saved = Norvane({QStringLiteral("recover"), image, dest});
        EXPECT_TRUE(saved.Ok()) << saved.err.constData();
        for (const NameCase &c : kNames) {
            SCOPED_TRACE(c.written);
            EXPECT_TRUE(names.contains(Exact(c)));
            // The text listing ends each record with two spaces and the escaped name, so a line
            // feed in a name must show as backslash-n rather than break the line.
            EXPECT_TRUE(text.out.contains(QByteArray("  ") + c.escaped + '\n')) << text.out.constData();
            // recover writes each file under SafeFileName of its exact name; the bytes prove each
            // case got its own file and not a neighbour's.
            EXPECT_EQ(ReadFileBytes(dest + QLatin1Char('/') + SafeFileName(Exact(c))), QByteArray("bytes of ") + c.written);
        }
        // One line per record: no name breaks the text form's lines.
        EXPECT_EQ(text.out.count('\n'), json.out.count('\n'));
    }
}

} // namespace

namespace {

// A name with an unpaired surrogate (FAT and NTFS take any UTF-16 units): valid JSON, U+FFFD in
// path and name, the exact units in name_utf16_hex.
TEST_F(CliNamesTest, ANameWithALoneSurrogateGivesValidJsonAndItsUnits)
{
    // Each five-unit stem, "surSz" and "lowLz", gets a lone high or a lone low surrogate in place
    // of its fourth unit.
    const QList<CraftedFile> files{{QStringLiteral("surSz.txt"), u"sur\xD800z", QByteArray("lone high")},
                                   {QStringLiteral("lowLz.txt"), u"low\xDC01z", QByteArray("lone low")}};
    for (const bool ntfs : {false, true}) {
        SCOPED_TRACE(ntfs ? "NTFS" : "FAT");
        QString why;
        const QString image = ntfs ? MakeCraftedNtfs(temp_.path(), files, &why) : MakeCraftedFat(temp_.path(), files, &why);
        if (image.isEmpty())
            GTEST_SKIP() << qPrintable(why);
        const ProgramResult r = Norvane({QStringLiteral("list"), QStringLiteral("--json"), image});
        ASSERT_TRUE(r.Ok()) << r.err.constData();
        EXPECT_EQ(InvalidJsonLines(r.out), QStringList()) << r.out.constData();
        EXPECT_FALSE(r.out.toLower().contains("\\ud8")) << r.out.constData();
        EXPECT_FALSE(r.out.toLower().contains("\\udc")) << r.out.constData();
        QMap<QString, QString> units;
        for (const QByteArray &line : r.out.split('\n')) {
            QJsonParseError error{};
            const QJsonObject o = QJsonDocument::fromJson(line, &error).object();
            // The empty last piece from the split fails to parse, so it is exempt from the error
            // check.
            if (!line.isEmpty())
                EXPECT_EQ(error.error, QJsonParseError::NoError) << line.constData();
            // Only records carrying name_utf16_hex are kept, keyed by path, where the lone unit
            // has become U+FFFD.
            if (o.contains(QStringLiteral("name_utf16_hex")))
                units.insert(o.value(QStringLiteral("path")).toString(), o.value(QStringLiteral("name_utf16_hex")).toString());
        }
        // The expected hex covers the whole name, extension included, with four lower-case hex
        // digits per unit.
        EXPECT_EQ(units.value(QStringLiteral("sur\uFFFDz.txt")), QStringLiteral("007300750072d800007a002e007400780074"));
        EXPECT_EQ(units.value(QStringLiteral("low\uFFFDz.txt")), QStringLiteral("006c006f0077dc01007a002e007400780074"));
        // Exactly two records carry the key, so the image's other entries leave it out.
        EXPECT_EQ(units.size(), 2);
        const ProgramResult text = Norvane({QStringLiteral("list"), image});
        EXPECT_TRUE(text.out.contains("  sur\\ud800z.txt\n")) << text.out.constData();
    }
}

} // namespace
