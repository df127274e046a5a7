/*
 * Unit tests for the search filters: wildcard name matching, date ranges in DOS and FILETIME form,
 * size ranges with units, the deleted-state choice and path shortening. They end with walks over
 * folder and file records built in a fixture. The pure matchers are checked against tables of
 * expected results. The walk tests add records through the shared test state, then call
 * SearchFiles and SearchFolders with callbacks that build each path and collect every match in a
 * vector.
 */
#include "engine/Search.h"
#include "engine/carve/CarveScan.h"
#include "support/TestSupport.h"

#include <vector>

namespace {

// One row of the name table: a pattern, a name and the 1 or 0 that MatchSearchName must return.
struct NameCase {
    const char16_t *pattern;
    const char16_t *name;
    int expected;
};

// The table fixes the edge results. A pattern without '*' matches anywhere in the name ("READ" in
// "THREAD.C"). A trailing '?' does not anchor the end ("AB?" takes "ABCD"). "A*B" rejects "AB",
// yet "A*" takes "A" and "*.XLS" takes ".XLS".
TEST(SearchNameTest, PatternsMatchAsTheDialogDoes)
{
    const NameCase cases[] = {
        {u"READ", u"README.TXT", 1}, {u"READ", u"THREAD.C", 1},   {u"READ", u"REA", 0},
        {u"*.XLS", u"BOOK.XLS", 1},  {u"*.XLS", u".XLS", 1},      {u"*.XLS", u"BOOK.XLSX", 0},
        {u"A*B", u"AXB", 1},         {u"A*B", u"AXYB", 1},        {u"A*B", u"AB", 0},
        {u"*B", u"B", 0},            {u"A*", u"A", 1},            {u"AB?", u"ABC", 1},
        {u"AB?", u"ABCD", 1},        {u"*.*", u"NAME.TXT", 1},    {u"*.*", u"NAME", 0},
        {u"*", u"ANYTHING", 1},      {u"", u"NAME", 0},           {u"A", u"", 0},
        {u"A**", u"ABC", 1},         {u"?", u"X", 1},             {u"R*D*E", u"README", 1},
        {u"*ME", u"README", 1},      {u"X?Z", u"XAZ", 1},         {u"X?Z", u"XAY", 0},
    };
    // MatchSearchName takes the name first and the pattern second, the reverse of the field order
    // in NameCase.
    for (const NameCase &c : cases)
        EXPECT_EQ(MatchSearchName(QStringView(c.name), QStringView(c.pattern)), c.expected)
            << QString::fromUtf16(c.pattern).toStdString() << " / " << QString::fromUtf16(c.name).toStdString();
}

TEST(SearchNameTest, NoPatternReadsOutsideTheName)
{
    // Patterns and names of every short shape: the walk must stay inside both texts.
    const char16_t alphabet[] = u"AB*?.";
    // Starts from the empty string, so empty patterns and empty names are part of the cross
    // product.
    std::vector<QString> texts{QString()};
    // Each round extends only the strings of length len-1, so texts ends with 1+5+25+125+625 = 781
    // strings of lengths 0 to 4. That gives 781 × 781 pattern/name pairs below.
    for (int len = 1; len <= 4; ++len) {
        std::vector<QString> next;
        for (const QString &t : texts)
            if (t.size() == len - 1)
                for (int i = 0; i < 5; ++i)
                    next.push_back(t + QChar(alphabet[i]));
        texts.insert(texts.end(), next.begin(), next.end());
    }
    int matches = 0;
    for (const QString &p : texts)
        for (const QString &n : texts)
            matches += MatchSearchName(n, p);
    // A nonzero count shows the loop really reached the matcher; the point of the test is that
    // none of these calls reads past either string.
    EXPECT_GT(matches, 0);
}

// Builds criteria with only the date test on; the size and deletion fields keep their defaults.
SearchCriteria dateRange(SearchDate from, SearchDate to)
{
    SearchCriteria c;
    c.dateTest = true;
    c.from = from;
    c.to = to;
    return c;
}

// Packs a DOS date: years since 1980 in bits 9 and up, the month in bits 5–8, the day in bits 0–4.
// For example, 2019-03-15 gives (39<<9)|(3<<5)|15 = 19968+96+15 = 20079.
uint32_t dosDate(int year, int month, int day)
{
    return uint32_t(((year - 1980) << 9) | (month << 5) | day);
}

// Converts Unix seconds to a Windows FILETIME: 11644473600 is the number of seconds from 1601 to
// 1970, and the product counts 100-nanosecond ticks.
uint64_t fileTime(int64_t unixSeconds)
{
    return uint64_t(unixSeconds + 11644473600LL) * 10000000ULL;
}

TEST(SearchDateTest, RangesOfDosAndFileTimes)
{
    const SearchCriteria march = dateRange({1, 3, 2019}, {31, 3, 2019});
    const SearchCriteria april = dateRange({1, 4, 2019}, {30, 4, 2019});
    EXPECT_EQ(IsDateInSearchRange(dosDate(2019, 3, 15), 0, SearchTimeFormat::Dos, march), 1);
    EXPECT_EQ(IsDateInSearchRange(dosDate(2019, 3, 15), 0, SearchTimeFormat::Dos, april), 0);
    // Thirty days a month: 31 January and 1 February share a key.
    const SearchCriteria january = dateRange({1, 1, 2020}, {31, 1, 2020});
    EXPECT_EQ(IsDateInSearchRange(dosDate(2020, 2, 1), 0, SearchTimeFormat::Dos, january), 1);
    EXPECT_EQ(IsDateInSearchRange(dosDate(2020, 2, 2), 0, SearchTimeFormat::Dos, january), 0);
    // A "to" year before the "from" year admits nothing.
    EXPECT_EQ(IsDateInSearchRange(dosDate(2019, 3, 15), 0, SearchTimeFormat::Dos,
                                  dateRange({1, 1, 2020}, {1, 1, 2019})),
              0);
    // 2019-03-15 12:00 UTC as a FILETIME, read without a time-zone change.
    const uint64_t ft = fileTime(1552651200);
    // The FILETIME is passed as its low and high 32-bit halves, in that order.
    EXPECT_EQ(IsDateInSearchRange(uint32_t(ft), uint32_t(ft >> 32), SearchTimeFormat::FileTime, march), 1);
    EXPECT_EQ(IsDateInSearchRange(uint32_t(ft), uint32_t(ft >> 32), SearchTimeFormat::FileTime, april), 0);
    // A FILETIME with every bit set is expected to fall in no range.
    EXPECT_EQ(IsDateInSearchRange(0xFFFFFFFF, 0xFFFFFFFF, SearchTimeFormat::FileTime, march), 0);
    // With SearchTimeFormat::Other the time values are not consulted, and even 0 passes.
    EXPECT_EQ(IsDateInSearchRange(0, 0, SearchTimeFormat::Other, april), 1);
}

TEST(SearchSizeTest, RangesAndUnits)
{
    // The range is given in sizeUnit, and size is in bytes. For example, 0..2 GB admits 2147483648
    // (2×2^30), but 2147483649 is rejected, so the upper bound is inclusive.
    struct Case {
        uint64_t from, to;
        SearchSizeUnit unit;
        uint64_t size;
        bool passes;
    } cases[] = {
        {0, 2, SearchSizeUnit::GB, 0, true},
        {0, 2, SearchSizeUnit::GB, 2147483648ULL, true},
        {0, 2, SearchSizeUnit::GB, 2147483649ULL, false},
        {5, 5, SearchSizeUnit::Bytes, 5, false},
        {7, 0, SearchSizeUnit::Bytes, 1, true},   // a "to" of 0 switches the test off
        {1, 2, SearchSizeUnit::KB, 1024, true},
        {1, 2, SearchSizeUnit::KB, 1023, false},
        {1, 2, SearchSizeUnit::MB, 2 << 20, true},
        {0, UINT64_MAX, SearchSizeUnit::GB, UINT64_MAX, true},   // saturates instead of wrapping
    };
    for (const Case &k : cases) {
        SearchCriteria c;
        c.sizeTest = true;
        c.sizeFrom = k.from;
        c.sizeTo = k.to;
        c.sizeUnit = k.unit;
        EXPECT_EQ(PassesSearchSize(k.size, c), k.passes) << k.from << ".." << k.to << " " << k.size;
    }
    // sizeTest is left at its default here, so the 5..5 range that rejected a size above is not
    // applied.
    SearchCriteria off;
    off.sizeFrom = 5;
    off.sizeTo = 5;
    EXPECT_TRUE(PassesSearchSize(1, off));
}

// With default criteria both 'y' (deleted) and 'n' records pass; Exclude drops 'y' and Only keeps
// only 'y'.
TEST(SearchDeletionTest, ThreeChoices)
{
    SearchCriteria c;
    EXPECT_TRUE(PassesSearchDeletion('y', c));
    EXPECT_TRUE(PassesSearchDeletion('n', c));
    c.deletion = SearchDeletion::Exclude;
    EXPECT_FALSE(PassesSearchDeletion('y', c));
    EXPECT_TRUE(PassesSearchDeletion('n', c));
    c.deletion = SearchDeletion::Only;
    EXPECT_TRUE(PassesSearchDeletion('y', c));
    EXPECT_FALSE(PassesSearchDeletion('n', c));
}

TEST(SearchPathTest, ThisPcPathsAreShortened)
{
    // The "This PC\" prefix and the trailing backslash are dropped; a path without that prefix is
    // returned unchanged.
    EXPECT_EQ(SearchPathText(QStringLiteral("This PC\\E:\\Docs\\")), QStringLiteral("E:\\Docs"));
    EXPECT_EQ(SearchPathText(QStringLiteral("Root\\Docs")), QStringLiteral("Root\\Docs"));
}

class SearchWalkTest : public StateTest {
protected:
    // Three folders with ids 10, 11 and 12. OLDDOCS is marked deleted, and DOCS2 carries partition
    // key 1 while the others carry 0. Files point at those folder ids, at 0 for the root, and at
    // 99, which no folder has. The t2 time is set to 2021-06-10 on each record; CriteriaCombine
    // shows that t2 is the field the default time field reads.
    void SetUp() override
    {
        StateTest::SetUp();
        RecordTimes t{};
        t.t2.low = dosDate(2021, 6, 10);
        docs_ = AddFolderRecord("DOCS", u"", 'n', 0, 10, 0, t, 0);
        old_ = AddFolderRecord("OLDDOCS", u"", 'y', 0, 11, 0, t, 0);
        other_ = AddFolderRecord("DOCS2", u"", 'n', 0, 12, 0, t, 1);
        AddFileRecord("report.doc", u"", 'n', 100, 10, 20, 0, t);
        AddFileRecord("draft.doc", u"", 'y', 5000, 11, 21, 0, t);
        AddFileRecord("root.doc", u"", 'n', 10, 0, 22, 0, t);
        AddFileRecord("orphan.doc", u"", 'n', 10, 99, 23, 0, t);
    }
    // A null folder stands for the root and yields "E:", which is why root.doc reports that path.
    QString pathOf(const FolderRecord *f)
    {
        if (!f)
            return QStringLiteral("E:");
        return QStringLiteral("E:\\") + f->name.Text();
    }
    std::vector<SearchMatch> files(const SearchCriteria &c)
    {
        std::vector<SearchMatch> out;
        // Walks files with the DOS time format and partition key 0, using the map from folder id
        // to first folder so each file can find its folder.
        SearchFiles(c, SearchTimeFormat::Dos, 0, MapFirstFolderOfId(), [this](const FolderRecord *f) { return pathOf(f); },
                    [&](const SearchMatch &m) { out.push_back(m); });
        return out;
    }
    // key selects the partition whose folders are searched, matching the last argument given to
    // AddFolderRecord.
    std::vector<SearchMatch> folders(const SearchCriteria &c, int16_t key = 0)
    {
        std::vector<SearchMatch> out;
        SearchFolders(c, SearchTimeFormat::Dos, key, [this](const FolderRecord *f) { return pathOf(f); },
                      [&](const SearchMatch &m) { out.push_back(m); });
        return out;
    }
    FolderRecord *docs_ = nullptr, *old_ = nullptr, *other_ = nullptr;
};

// Three of the four *.DOC files are found: orphan.doc, whose folder id 99 has no folder, is left
// out, while root.doc with folder 0 is reported under "E:".
TEST_F(SearchWalkTest, FilesOfTheRootAreFoundAndOrphansAreNot)
{
    SearchCriteria c;
    c.pattern = QStringLiteral("*.DOC");
    const std::vector<SearchMatch> found = files(c);
    ASSERT_EQ(found.size(), 3u);
    QStringList names;
    for (const SearchMatch &m : found)
        names << m.file->name.Text() + QLatin1Char('@') + m.path;
    EXPECT_TRUE(names.contains(QStringLiteral("root.doc@E:")));
    EXPECT_TRUE(names.contains(QStringLiteral("report.doc@E:\\DOCS")));
    EXPECT_TRUE(names.contains(QStringLiteral("draft.doc@E:\\OLDDOCS")));
}

TEST_F(SearchWalkTest, CriteriaCombine)
{
    SearchCriteria c;
    // A bare "DOC" matches as a substring. With Only, the deleted draft.doc is the one file left.
    c.pattern = QStringLiteral("DOC");
    c.deletion = SearchDeletion::Only;
    std::vector<SearchMatch> f = files(c);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].file->name.Text(), QStringLiteral("draft.doc"));
    // Folders: only the current partition's.
    c.deletion = SearchDeletion::Include;
    // Key 0 holds DOCS and OLDDOCS (the deleted one is included), and key 1 holds DOCS2 only.
    EXPECT_EQ(folders(c, 0).size(), 2u);
    EXPECT_EQ(folders(c, 1).size(), 1u);
    // The size test keeps folders out and filters files.
    c.sizeTest = true;
    // 1..5 KB is 1024..5120 bytes: draft.doc (5000) passes, and report.doc (100) and root.doc (10)
    // do not.
    c.sizeFrom = 1;
    c.sizeTo = 5;
    c.sizeUnit = SearchSizeUnit::KB;
    EXPECT_TRUE(folders(c).empty());
    f = files(c);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].file->name.Text(), QStringLiteral("draft.doc"));
    // The date test on the created time.
    SearchCriteria d = dateRange({1, 6, 2021}, {30, 6, 2021});
    d.pattern = QStringLiteral("DOC");
    // All of June 2021 contains the stored t2 date of every reachable file; the orphan stays
    // unfound. Switching to Modified reads a time that was never set, so nothing matches.
    EXPECT_EQ(files(d).size(), 3u);
    d.timeField = SearchTimeField::Modified;
    EXPECT_TRUE(files(d).empty());
}

// Files found by their content and the folders of that pass have a time only where the file's
// structure gave one: a date test never matches a time they do not have, whatever the range.
TEST_F(SearchWalkTest, FoundByContentWithoutATimeIsNeverInADateRange)
{
    RecordTimes none{};
    RecordTimes dated{};
    dated.t2.low = dosDate(2021, 6, 12);
    // The "Found by type" folder and its JPEG child use ids derived from kFoundByTypeFolderId, and
    // both have no time. PLAIN is an ordinary folder with a zero time.
    FolderRecord *byType = AddFolderRecord("Found by type", u"", 'n', 0, kFoundByTypeFolderId, 0, none, 0);
    FolderRecord *jpegs = AddFolderRecord("JPEG", u"", 'n', kFoundByTypeFolderId, kFoundByTypeFolderId - 1, 0, none, 0);
    FolderRecord *plain = AddFolderRecord("PLAIN", u"", 'n', 0, 13, 0, none, 0);
    FileRecord *bare = AddFileRecord("bare.jpg", u"", 'n', 100, kFoundByTypeFolderId - 1, 30, 0, none);
    FileRecord *exif = AddFileRecord("exif.jpg", u"", 'n', 100, kFoundByTypeFolderId - 1, 31, 0, dated);
    FileRecord *listed = AddFileRecord("listed.jpg", u"", 'n', 100, 13, 32, 0, none);
    // Only bare.jpg and exif.jpg are marked as carved; listed.jpg stays an ordinary file with a
    // zero time.
    bare->kind = kCarvedFileKind;
    exif->kind = kCarvedFileKind;
    const struct {
        const char *what;
        SearchTimeFormat format;
        // Each range starts early enough to hold a zero time in its format: before 1980 for DOS
        // and at 1601 for FILETIME.
        SearchDate from, to;
    } ranges[] = {
        {"FAT, from before 1980", SearchTimeFormat::Dos, {1, 1, 1970}, {31, 12, 2030}},
        {"NTFS, from 1601", SearchTimeFormat::FileTime, {1, 1, 1601}, {31, 12, 2030}},
    };
    for (const auto &r : ranges) {
        SearchCriteria c = dateRange(r.from, r.to);
        c.pattern = QStringLiteral("*");
        QStringList names;
        SearchFiles(c, r.format, 0, MapFirstFolderOfId(), [this](const FolderRecord *f) { return pathOf(f); },
                    [&](const SearchMatch &m) { names << m.file->name.Text(); });
        SearchFolders(c, r.format, 0, [this](const FolderRecord *f) { return pathOf(f); },
                      [&](const SearchMatch &m) { names << m.folder->name.Text(); });
        EXPECT_FALSE(names.contains(QStringLiteral("bare.jpg"))) << r.what;
        EXPECT_FALSE(names.contains(byType->name.Text())) << r.what;
        EXPECT_FALSE(names.contains(jpegs->name.Text())) << r.what;
        // A listed file or folder keeps its stored time, 0 as well.
        EXPECT_TRUE(names.contains(listed->name.Text())) << r.what;
        EXPECT_TRUE(names.contains(plain->name.Text())) << r.what;
        // exif.jpg's time was written as a DOS date, so it is checked only under the DOS format.
        if (r.format == SearchTimeFormat::Dos)
            EXPECT_TRUE(names.contains(QStringLiteral("exif.jpg"))) << r.what;
    }
}

} // namespace
