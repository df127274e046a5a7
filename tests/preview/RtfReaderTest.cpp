/*
 * Tests the RTF reader by feeding byte strings to ParseRtf and checking the paragraphs and
 * formatted runs it returns. The helper parse wraps each call, and plain flattens a document into
 * one string, so a whole result compares as one value. The cases cover formatting and colour
 * lookup, rejection of non-RTF input, deep nesting, random damage, and the kMaxRtfRuns bound on
 * how many runs are kept.
 */
#include "preview/RtfReader.h"

#include <gtest/gtest.h>
#include <QByteArray>
#include <QStringList>
#include <random>

namespace {

// Passes the raw bytes of text to ParseRtf and returns the filled document; ok, when given,
// receives ParseRtf's success flag.
RtfDocument parse(const QByteArray &text, bool *ok = nullptr)
{
    RtfDocument doc;
    const bool r = ParseRtf(reinterpret_cast<const uint8_t *>(text.constData()), size_t(text.size()), &doc);
    if (ok)
        *ok = r;
    return doc;
}

// Run texts of a paragraph are concatenated and paragraphs are joined with '|', so "a\par b" reads
// as "a|b".
QString plain(const RtfDocument &doc)
{
    QStringList paragraphs;
    for (const RtfParagraph &p : doc.paragraphs) {
        QString s;
        for (const RtfRun &r : p.runs)
            s += r.text;
        paragraphs << s;
    }
    return paragraphs.join(QLatin1Char('|'));
}

TEST(RtfReaderTest, TextParagraphsAndRuns)
{
    const RtfDocument doc = parse(
        "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red255\\green0\\blue0;\\red0\\green0\\blue255;}"
        "\\f0\\fs24 Plain {\\b bold} {\\i italic}\\par\n"
        "{\\ul under}\\ulnone  {\\cf1 red} {\\cf2\\fs40 big blue}\\par "
        "caf\\'e9 \\u8364? {\\*\\generator Writer;}end\\par}");
    EXPECT_EQ(plain(doc).toStdString(), "Plain bold italic|under red big blue|café € end");
    ASSERT_EQ(doc.paragraphs.size(), 3u);
    const std::vector<RtfRun> &first = doc.paragraphs[0].runs;
    // Runs here are "Plain ", "bold", the plain space between the groups, then "italic", so the
    // italic run is index 3.
    ASSERT_GE(first.size(), 4u);
    EXPECT_EQ(first[0].text, QStringLiteral("Plain "));
    EXPECT_FALSE(first[0].bold);
    // \fs24 sets half-points, so 24 means a 12-point size.
    EXPECT_EQ(first[0].halfPoints, 24);
    EXPECT_EQ(first[1].text, QStringLiteral("bold"));
    EXPECT_TRUE(first[1].bold);
    EXPECT_EQ(first[3].text, QStringLiteral("italic"));
    EXPECT_TRUE(first[3].italic);
    const std::vector<RtfRun> &second = doc.paragraphs[1].runs;
    EXPECT_TRUE(second[0].underline);
    bool sawRed = false, sawBlue = false;
    for (const RtfRun &r : second) {
        if (r.text == QStringLiteral("red")) {
            // The colour table starts with an empty entry, so \cf1 picks the first defined colour,
            // 255/0/0, packed as 0xFF0000.
            sawRed = r.hasColor && r.color == 0xFF0000;
        }
        if (r.text == QStringLiteral("big blue")) {
            sawBlue = r.hasColor && r.color == 0x0000FF && r.halfPoints == 40;
        }
    }
    EXPECT_TRUE(sawRed);
    EXPECT_TRUE(sawBlue);
}

TEST(RtfReaderTest, NotRichText)
{
    bool ok = true;
    // Input that does not start as RTF, including empty input, makes ParseRtf report failure.
    parse("plain text", &ok);
    EXPECT_FALSE(ok);
    parse("", &ok);
    EXPECT_FALSE(ok);
}

TEST(RtfReaderTest, DeepNestingAndDamageStayBounded)
{
    // 100000 nested groups, each turning bold on; the parse must finish and still yield the single
    // character.
    QByteArray deep = "{\\rtf1 ";
    for (int i = 0; i < 100000; ++i)
        deep += "{\\b ";
    deep += "x";
    for (int i = 0; i < 100000; ++i)
        deep += "}";
    deep += "}";
    EXPECT_EQ(plain(parse(deep)), QStringLiteral("x"));
    // Unbalanced closing groups, a truncated hex escape, a huge \bin.
    EXPECT_EQ(plain(parse("{\\rtf1 a}}}} b\\'")), QStringLiteral("a b"));
    // The \bin count far exceeds the remaining bytes, so nothing after it becomes text.
    EXPECT_EQ(plain(parse("{\\rtf1 a\\bin999999999 zz")), QStringLiteral("a"));

    const QByteArray good = "{\\rtf1{\\colortbl;\\red1\\green2\\blue3;}{\\b\\i x\\u-10?\\'41}\\par{\\*\\x y}\\fs99999 z}";
    // A fixed seed makes every damaged input reproducible.
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; ++round) {
        QByteArray b = good;
        for (int f = 0; f < 4; ++f)
            b[5 + int(rng() % uint32_t(b.size() - 5))] = "{}\\;'0a9-*u "[rng() % 12];
        // rng() % (size - 4) ranges over 0..size-5, so the kept length is between 5 and the full
        // size; only completion without a crash is checked.
        b.truncate(5 + int(rng() % uint32_t(b.size() - 4)));
        parse(b);
    }
}

// Documents of one-character runs and paragraphs: the runs kept are bounded (equal formats join,
// past the budget the rest is plain text, its paragraphs as line breaks) and no text is lost.
TEST(RtfReaderTest, RunsAreBoundedAndEqualFormatsJoin)
{
    // 200000 repetitions of each piece push the run and paragraph counts far past kMaxRtfRuns.
    const int n = 200000;
    struct Case {
        const char *name;
        QByteArray piece;   // one character of text with its formatting, repeated n times
        QString text;       // the text of one piece, as plain() shows it before the budget
        // Upper bound on runs summed over all paragraphs.
        size_t runsAtMost;
        size_t paragraphsAtMost;
    } cases[] = {
        {"bold and plain in turn", "\\b a\\b0 b", "ab", kMaxRtfRuns + 1, 1},
        {"one group per character", "{\\i x}{\\ul y}", "xy", kMaxRtfRuns + 1, 1},
        {"the same format in every group", "{\\b c}", "c", 1, 1},
        {"a paragraph per character", "p\\par ", "p|", kMaxRtfRuns + 2, kMaxRtfRuns + 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray rtf = "{\\rtf1 ";
        for (int i = 0; i < n; ++i)
            rtf += c.piece;
        rtf += "}";
        const RtfDocument doc = parse(rtf);
        size_t runs = 0;
        for (const RtfParagraph &p : doc.paragraphs)
            runs += p.runs.size();
        EXPECT_LE(runs, c.runsAtMost);
        EXPECT_LE(doc.paragraphs.size(), c.paragraphsAtMost);
        // Every character is there, in order; past the budget paragraphs are line breaks.
        QString all = plain(doc);
        // Paragraph breaks past the budget come out as line separators, so they are mapped to '|'
        // to match the paragraph joins.
        all.replace(QChar::LineSeparator, QLatin1Char('|'));
        QString want = c.text.repeated(n);
        // The last \par must leave no trailing separator, so the expected string drops its final
        // '|'.
        if (want.endsWith(QLatin1Char('|')))
            want.chop(1);
        // The size check reports a length mismatch as two numbers; the full comparison is an
        // EXPECT_TRUE so a failure does not print both long strings.
        EXPECT_EQ(all.size(), want.size());
        EXPECT_TRUE(all == want);
        // The formats before the budget are kept.
        ASSERT_FALSE(doc.paragraphs.empty());
        ASSERT_FALSE(doc.paragraphs[0].runs.empty());
        if (c.piece.startsWith("\\b ") || c.piece.startsWith("{\\b ")) {
            EXPECT_TRUE(doc.paragraphs[0].runs[0].bold);
        }
    }
    // Equal formats join across groups and format words; another format starts a run.
    const RtfDocument joined = parse("{\\rtf1 {\\b a}{\\b b}\\b c\\b0 d{\\i e}}");
    ASSERT_EQ(joined.paragraphs.size(), 1u);
    const std::vector<RtfRun> &r = joined.paragraphs[0].runs;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].text, QStringLiteral("abc"));
    EXPECT_TRUE(r[0].bold);
    EXPECT_EQ(r[1].text, QStringLiteral("d"));
    EXPECT_EQ(r[2].text, QStringLiteral("e"));
    EXPECT_TRUE(r[2].italic);
}

} // namespace
