/*
 * Tests the recovery filter, which is held in the shared RecoveryFilter. The filter covers the
 * deleted state, the extension list and one date range for each date kind, along with the
 * combo-index form of those ranges, snapshots, pending extension edits and the carve rows that the
 * extensions select. The date tests build the same calendar day as an NTFS FILETIME and as a FAT
 * DOS date and time. They check that PassesDateFilter reads each value by the kind
 * FileSystemKindOf gives for a name. Where a loop needs a clean filter, it assigns a fresh
 * RecoveryFilterState.
 */
#include "engine/Records.h"
#include "engine/carve/CarveScan.h"
#include "saving/Filter.h"
#include "support/TestSupport.h"

#include <QDateTime>
#include <QTimeZone>

namespace {

using FilterTest = StateTest;

// A FILETIME of a UTC moment.
RecordTime FileTimeOf(int y, int m, int d, int hour = 12)
{
    const QDateTime t(QDate(y, m, d), QTime(hour, 0), Qt::UTC);
    // 11644473600000 is the number of milliseconds from 1601 to 1970. Adding it and multiplying by
    // 10000 gives 100-nanosecond ticks since 1601; for example, 1970-01-01 00:00 UTC becomes
    // 116444736000000000.
    const uint64_t ft = uint64_t(t.toMSecsSinceEpoch() + 11644473600000LL) * 10000ULL;
    // The low 32 bits go into the first member and the high 32 bits into the second.
    return RecordTime{uint32_t(ft), uint32_t(ft >> 32)};
}

// A FAT time: DOS date in the low half, DOS time in the high half.
RecordTime DosTimeOf(int y, int m, int d)
{
    // The DOS date keeps the year minus 1980 in bits 9 and up, the month in bits 5 to 8 and the
    // day in bits 0 to 4. For example, 2020-03-15 gives (40<<9)|(3<<5)|15 = 20591. The time 12<<11
    // puts hour 12 in bits 11 and up, which is noon.
    return RecordTime{uint32_t(((y - 1980) << 9) | (m << 5) | d), uint32_t(12 << 11)};
}

void SetRange(DateKind kind, int fd, int fm, int fy, int td, int tm, int ty)
{
    // A reference to the six-entry range of one kind, so the writes below change RecoveryFilter
    // itself.
    int32_t(&r)[6] = RecoveryFilter.DateFilterRanges[kind];
    r[FromDay] = fd;
    r[FromMonth] = fm;
    r[FromYear] = fy;
    r[ToDay] = td;
    r[ToMonth] = tm;
    r[ToYear] = ty;
}

void SetExtensions(std::initializer_list<const char16_t *> list)
{
    int i = 0;
    for (const char16_t *e : list)
        SetExtensionSlot(RecoveryFilter.ExtensionList[i++], QStringView(e));
    // The count is set to the number of entries given, so entries left from an earlier longer list
    // are ignored.
    RecoveryFilter.ExtensionCount = i;
}

}  // namespace

TEST_F(FilterTest, StartsWithEverythingOff)
{
    EXPECT_EQ(RecoveryFilter.DeletedFilter, 0);
    EXPECT_EQ(RecoveryFilter.ExtensionCount, 0);
    for (int k = 0; k < kDateKinds; ++k) {
        EXPECT_FALSE(DateRangeActive(RecoveryFilter.DateFilterRanges[k]));
        // The combos start at the full span, 01/01/1970 to 31/12/2030.
        EXPECT_EQ(RecoveryFilter.DateComboIndexes[k][ComboToYear], 60);
        EXPECT_EQ(RecoveryFilter.DateComboIndexes[k][ComboToMonth], 11);
        EXPECT_EQ(RecoveryFilter.DateComboIndexes[k][ComboToDay], 30);
        EXPECT_EQ(RecoveryFilter.DateComboIndexes[k][ComboFromYear], 0);
    }
    RecordTimes bad;
    bad.t1 = RecordTime{0xFFFFFFFF, 0xFFFFFFFF};
    // With no range active, even an all-ones FILETIME passes, as do any deleted state and any
    // name.
    EXPECT_TRUE(PassesDateFilter(bad, FileSystemKindOf(QStringLiteral("NTFS"))));
    EXPECT_TRUE(PassesDeletedFilter(true));
    EXPECT_TRUE(PassesExtensionFilter(u"anything.at.all"));
}

TEST_F(FilterTest, DeletedStates)
{
    const struct {
        int filter;
        bool deleted;
        bool passes;
    } cases[] = {
        {0, false, true}, {0, true, true},   // include deleted files
        {1, false, true}, {1, true, false},  // exclude deleted files
        {2, false, false}, {2, true, true},  // deleted files only
    };
    for (const auto &c : cases) {
        RecoveryFilter.DeletedFilter = c.filter;
        EXPECT_EQ(PassesDeletedFilter(c.deleted), c.passes) << "filter " << c.filter << " deleted " << c.deleted;
    }
}

TEST_F(FilterTest, ExtensionsIgnoreCase)
{
    const struct {
        std::initializer_list<const char16_t *> list;
        const char16_t *name;
        bool passes;
    } cases[] = {
        {{u"jpg"}, u"IMG.JPG", true},
        {{u"jpg"}, u"img.jpg", true},
        {{u"JPG"}, u"img.jpg", true},
        {{u"jpg"}, u"jpg", true},                 // no dot: the whole name is the extension
        {{u"jpg"}, u"JPG", true},
        {{u"jpg"}, u"photo.jpeg", false},
        {{u"jpg"}, u"a.b.jpg", true},             // the last dot counts
        {{u"jpg"}, u"archive.jpg.txt", false},
        {{u"jpg"}, u".jpg", true},
        {{u"jpg"}, u"ends.", false},              // empty extension
        {{u"jpg", u"png"}, u"x.PNG", true},
        {{u"jpg", u"png"}, u"x.gif", false},
        {{u"abcd"}, u"x.abcd", true},
        {{u"abcd"}, u"x.abcdefghi", false},       // 9 characters are cut to 7 and match no entry
        {{u"jpeg"}, u"x.jpegjpeg", false},
        {{u"\u00c4"}, u"x.\u00e4", true},          // UTF-16 case folding
        {{u"tmp"}, u"", false},
    };
    for (const auto &c : cases) {
        SetExtensions(c.list);
        EXPECT_EQ(PassesExtensionFilter(QStringView(c.name)), c.passes) << QString::fromUtf16(c.name).toStdString();
    }
}

TEST_F(FilterTest, AnsiNamesAreConvertedForTheExtensionTest)
{
    SetExtensions({u"jpg", u"\u20ac"});
    RecordName ansi;
    // With an empty wide name the record holds only the 8-bit name, so the filter must convert it
    // before comparing.
    ansi.Set("PHOTO.JPG", u"");
    ASSERT_TRUE(ansi.IsAnsi());
    EXPECT_TRUE(PassesExtensionFilter(ansi));
    RecordName euro;
    euro.Set("PRICE.\x80", u"");  // Windows-1252 0x80 is the euro sign
    EXPECT_TRUE(PassesExtensionFilter(euro));
    RecordName other;
    other.Set("NOTES.TXT", u"");
    EXPECT_FALSE(PassesExtensionFilter(other));
    RecordName wide;
    // A wide name is compared as it stands, ignoring case.
    wide.Set("", u"Bild.Jpg");
    EXPECT_TRUE(PassesExtensionFilter(wide));
}

TEST_F(FilterTest, EachDateRange)
{
    const struct {
        const char *what;
        int fd, fm, fy, td, tm, ty;
        int y, m, d;
        bool passes;
    } cases[] = {
        {"inside", 1, 3, 2020, 31, 3, 2020, 2020, 3, 15, true},
        {"first day included", 1, 3, 2020, 31, 3, 2020, 2020, 3, 1, true},
        {"last day included", 1, 3, 2020, 31, 3, 2020, 2020, 3, 31, true},
        {"1 April keys like 31 March", 1, 3, 2020, 31, 3, 2020, 2020, 4, 1, true},
        {"2 April outside", 1, 3, 2020, 31, 3, 2020, 2020, 4, 2, false},
        {"day before", 1, 3, 2020, 31, 3, 2020, 2020, 2, 29, false},
        {"year above", 1, 1, 2020, 31, 12, 2020, 2021, 1, 1, false},
        {"year below", 1, 1, 2020, 31, 12, 2020, 2019, 12, 31, false},
        {"to year below from year: off", 1, 1, 2021, 31, 12, 2020, 1999, 5, 5, true},
        {"to year 0: off", 1, 1, 2020, 0, 0, 0, 1999, 5, 5, true},
        {"span of years", 15, 6, 2001, 14, 6, 2003, 2002, 1, 1, true},
        {"span of years, late", 15, 6, 2001, 14, 6, 2003, 2003, 6, 15, false},
    };
    const QString names[] = {QStringLiteral("NTFS"), QStringLiteral("FAT32"), QStringLiteral("FAT16"),
                             QStringLiteral("FAT12")};
    for (const QString &fs : names) {
        const bool ntfs = fs == QLatin1String("NTFS");
        for (int kind = 0; kind < kDateKinds; ++kind) {
            for (const auto &c : cases) {
                // Clears the ranges of the other kinds left by the previous case.
                RecoveryFilter = RecoveryFilterState();
                SetRange(DateKind(kind), c.fd, c.fm, c.fy, c.td, c.tm, c.ty);
                const RecordTime probe = ntfs ? FileTimeOf(c.y, c.m, c.d) : DosTimeOf(c.y, c.m, c.d);
                // Only the time of the range's own kind is tested; the others lie far outside.
                RecordTimes times;
                // The other two times use 1975 or 1981 because a DOS date cannot hold years before
                // 1980; both years lie outside every range above.
                times.t1 = times.t2 = times.t3 = ntfs ? FileTimeOf(1975, 1, 1) : DosTimeOf(1981, 1, 1);
                // t1 holds the modified time, t2 the created time and t3 the accessed time.
                RecordTime &own = kind == DateModified ? times.t1 : (kind == DateCreated ? times.t2 : times.t3);
                own = probe;
                EXPECT_EQ(PassesDateFilter(times, FileSystemKindOf(fs)), c.passes) << c.what << " kind " << kind << " " << qPrintable(fs);
            }
        }
    }
}

TEST_F(FilterTest, NtfsTimesAreTakenAsStored)
{
    // 23:30 UTC on 31 March is still 31 March, whatever the local zone.
    SetRange(DateModified, 31, 3, 2020, 31, 3, 2020);
    RecordTimes times;
    times.t1 = FileTimeOf(2020, 3, 31, 23);
    EXPECT_TRUE(PassesDateFilter(times, FileSystemKindOf(QStringLiteral("NTFS"))));
    times.t1 = FileTimeOf(2020, 3, 30, 23);
    EXPECT_FALSE(PassesDateFilter(times, FileSystemKindOf(QStringLiteral("NTFS"))));
    // A FILETIME the calendar cannot hold fails an active range.
    times.t1 = RecordTime{0, 0x80000000};
    EXPECT_FALSE(PassesDateFilter(times, FileSystemKindOf(QStringLiteral("NTFS"))));
    // 1 January 1601 itself.
    int y = 0, m = 0, d = 0;
    // A FILETIME of 0 is the start of its epoch, 1 January 1601.
    ASSERT_TRUE(RecordDate(RecordTime{0, 0}, FileSystemKindOf(QStringLiteral("NTFS")), &y, &m, &d));
    EXPECT_EQ(y, 1601);
    EXPECT_EQ(m, 1);
    EXPECT_EQ(d, 1);
}

TEST_F(FilterTest, OtherFileSystemsAreNotDateTested)
{
    SetRange(DateModified, 1, 1, 2020, 31, 12, 2020);
    RecordTimes times;
    // Only the exact names "NTFS" and FAT12, FAT16 and FAT32 are date-tested, so lowercase "ntfs"
    // is let through like exFAT and ext4.
    for (const char *fs : {"", "exFAT", "ext4", "ntfs"}) {
        EXPECT_TRUE(PassesDateFilter(times, FileSystemKindOf(QString::fromLatin1(fs)))) << fs;
    }
    // The same default times fail the active range on FAT32.
    EXPECT_FALSE(PassesDateFilter(times, FileSystemKindOf(QStringLiteral("FAT32"))));
}

TEST_F(FilterTest, RangesCombine)
{
    // Every active range must pass: modified in 2020, created in 2019, accessed in 2021.
    SetRange(DateModified, 1, 1, 2020, 31, 12, 2020);
    SetRange(DateCreated, 1, 1, 2019, 31, 12, 2019);
    SetRange(DateAccessed, 1, 1, 2021, 31, 12, 2021);
    const struct {
        int modified, created, accessed;
        bool passes;
    } cases[] = {
        {2020, 2019, 2021, true},
        {2019, 2019, 2021, false},
        {2020, 2020, 2021, false},
        {2020, 2019, 2020, false},
    };
    for (const auto &c : cases) {
        RecordTimes t;
        t.t1 = DosTimeOf(c.modified, 6, 1);
        t.t2 = DosTimeOf(c.created, 6, 1);
        t.t3 = DosTimeOf(c.accessed, 6, 1);
        // A single kind outside its own range is enough to reject the file.
        EXPECT_EQ(PassesDateFilter(t, FileSystemKindOf(QStringLiteral("FAT16"))), c.passes)
            << c.modified << " " << c.created << " " << c.accessed;
    }
}

TEST_F(FilterTest, ComboSelectionsSetTheRange)
{
    // 01/03/2020 to 31/03/2020.
    int32_t idx[6];
    // The indexes map by adding 1 to day and month and 1970 to the year: 0, 2 and 50 become 1, 3
    // and 2020.
    idx[ComboFromDay] = 0;
    idx[ComboFromMonth] = 2;
    idx[ComboFromYear] = 50;
    idx[ComboToDay] = 30;
    idx[ComboToMonth] = 2;
    idx[ComboToYear] = 50;
    SetDateComboSelections(DateCreated, idx);
    const int32_t(&r)[6] = RecoveryFilter.DateFilterRanges[DateCreated];
    EXPECT_EQ(r[FromDay], 1);
    EXPECT_EQ(r[FromMonth], 3);
    EXPECT_EQ(r[FromYear], 2020);
    EXPECT_EQ(r[ToDay], 31);
    EXPECT_EQ(r[ToMonth], 3);
    EXPECT_EQ(r[ToYear], 2020);
    // Setting one kind leaves the ranges of the others off.
    EXPECT_FALSE(DateRangeActive(RecoveryFilter.DateFilterRanges[DateModified]));
    // The full span switches the kind off; a file without a valid time then passes.
    const int32_t full[6] = {60, 11, 30, 0, 0, 0};
    SetDateComboSelections(DateCreated, full);
    EXPECT_FALSE(DateRangeActive(RecoveryFilter.DateFilterRanges[DateCreated]));
    for (int v : RecoveryFilter.DateFilterRanges[DateCreated])
        EXPECT_EQ(v, 0);
    RecordTimes bad;
    // An invalid created time passes because the created range is now off.
    bad.t2 = RecordTime{0, 0xF0000000};
    EXPECT_TRUE(PassesDateFilter(bad, FileSystemKindOf(QStringLiteral("NTFS"))));
}

TEST_F(FilterTest, SnapshotPutsTheSettingsBack)
{
    RecoveryFilter.DeletedFilter = 2;
    SetRange(DateAccessed, 1, 2, 2003, 4, 5, 2006);
    // The snapshot holds the deleted state, the ranges and the combo indexes; ComboToYear
    // returning to 60 shows the indexes are restored too.
    const RecoveryFilterSnapshot before = TakeRecoveryFilterSnapshot();
    RecoveryFilter.DeletedFilter = 1;
    const int32_t idx[6] = {1, 2, 3, 4, 5, 6};
    SetDateComboSelections(DateAccessed, idx);
    RestoreRecoveryFilterSnapshot(before);
    EXPECT_EQ(RecoveryFilter.DeletedFilter, 2);
    EXPECT_EQ(RecoveryFilter.DateFilterRanges[DateAccessed][FromYear], 2003);
    EXPECT_EQ(RecoveryFilter.DateComboIndexes[DateAccessed][ComboToYear], 60);
}

TEST_F(FilterTest, ExtensionListOperations)
{
    int pending = 0;
    // The first entry goes straight into the list; later ones wait for Apply.
    EXPECT_TRUE(AddExtension(u"jpg", &pending));
    EXPECT_EQ(RecoveryFilter.ExtensionCount, 1);
    // Adding is case-sensitive: "JPG" is accepted as a separate pending entry next to "jpg", and
    // both reach the list after Apply.
    EXPECT_FALSE(AddExtension(u"JPG", &pending));
    EXPECT_FALSE(AddExtension(u"png", &pending));
    EXPECT_EQ(pending, 2);
    EXPECT_EQ(RecoveryFilter.ExtensionCount, 1);
    // Pending entries take no part in filtering until they are applied.
    EXPECT_FALSE(PassesExtensionFilter(u"a.png"));
    // Removing is case-sensitive and reaches the pending entries too.
    RemoveExtension(u"png", &pending);
    EXPECT_EQ(pending, 1);
    EXPECT_EQ(RecoveryFilter.ExtensionCount, 1);
    // Appends the pending entries after the applied ones in the order they were added.
    ApplyPendingExtensions(pending);
    EXPECT_EQ(RecoveryFilter.ExtensionCount, 2);
    EXPECT_EQ(ExtensionSlotText(RecoveryFilter.ExtensionList[0]), QStringLiteral("jpg"));
    EXPECT_EQ(ExtensionSlotText(RecoveryFilter.ExtensionList[1]), QStringLiteral("JPG"));
    // A backup and its restore.
    EXPECT_EQ(BackUpExtensions(), 2);
    pending = 0;
    AddExtension(u"bak", &pending);
    ApplyPendingExtensions(pending);
    EXPECT_EQ(RecoveryFilter.ExtensionCount, 3);
    RestoreExtensions(2);
    EXPECT_EQ(RecoveryFilter.ExtensionCount, 2);
    EXPECT_FALSE(PassesExtensionFilter(u"x.bak"));
    // Removing an entry keeps the order of the others.
    pending = 0;
    AddExtension(u"tif", &pending);
    ApplyPendingExtensions(pending);
    // Removing an applied entry shifts later entries down.
    RemoveExtension(u"JPG", &pending);
    ASSERT_EQ(RecoveryFilter.ExtensionCount, 2);
    EXPECT_EQ(ExtensionSlotText(RecoveryFilter.ExtensionList[0]), QStringLiteral("jpg"));
    EXPECT_EQ(ExtensionSlotText(RecoveryFilter.ExtensionList[1]), QStringLiteral("tif"));
}

// A file found by its content has no date unless its structure gave one: no date range, however
// wide, takes it then; one with its EXIF date is tested by that date.
TEST_F(FilterTest, FilesFoundByContentWithoutADateNeverPassADateRange)
{
    for (const char *fs : {"FAT32", "NTFS"}) {
        const FileSystemKind kind = FileSystemKindOf(QString::fromLatin1(fs));
        const bool ntfs = QLatin1String(fs) == QLatin1String("NTFS");
        RecordTime dated;
        if (ntfs) {
            // The whole-second form of the same FILETIME: seconds since 1970 plus 11644473600
            // seconds, times 10^7 ticks. The DOS form below has a time of 0, which is midnight.
            const uint64_t t = uint64_t(QDateTime(QDate(2019, 7, 4), QTime(10, 20), QTimeZone::utc()).toSecsSinceEpoch()
                                        + 11644473600LL) * 10000000ULL;
            dated = RecordTime{uint32_t(t), uint32_t(t >> 32)};
        } else {
            dated = RecordTime{uint32_t(((2019 - 1980) << 9) | (7 << 5) | 4), 0};
        }
        const struct {
            const char *what;
            char kind;
            RecordTime t1;
            bool passes;
        } cases[] = {
            {"carved, no date", kCarvedFileKind, RecordTime{}, false},
            {"carved, EXIF date", kCarvedFileKind, dated, true},
            {"listed file", 'F', dated, true},
        };
        for (const auto &c : cases) {
            RecoveryFilter = RecoveryFilterState();
            int32_t(&r)[6] = RecoveryFilter.DateFilterRanges[DateModified];
            // The range runs from 0/0/0 to 31/12/30000, as wide as the fields allow, yet a carved
            // file with an empty time still fails it.
            r[FromDay] = 0, r[FromMonth] = 0, r[FromYear] = 0, r[ToDay] = 31, r[ToMonth] = 12, r[ToYear] = 30000;
            FileRecord file;
            // kCarvedFileKind marks a file found by content, while 'F' is a listed file tested
            // like any other.
            file.kind = c.kind;
            file.times.t1 = c.t1;
            file.times.t2 = c.t1;
            EXPECT_EQ(PassesDateFilter(file, kind), c.passes) << c.what << " " << fs;
        }
    }
}

// The filter's extensions choose the rows of the content pass: those of the kinds they name
// (docx: the ZIP row); none that names a kind, or none at all, runs every row.
TEST_F(FilterTest, ExtensionsChooseTheKindsTheContentPassLooksFor)
{
    uint64_t jpeg = 0, zip = 0;
    QString unknown;
    // CarveRowsNamed sets the row bit for each name it knows, and the second output receives names
    // it does not know.
    ASSERT_TRUE(CarveRowsNamed({QStringLiteral("jpg")}, jpeg, unknown));
    ASSERT_TRUE(CarveRowsNamed({QStringLiteral("zip")}, zip, unknown));
    // With an empty extension list, every row runs.
    EXPECT_EQ(CarveRowsOfFilter(), ~uint64_t(0));
    SetExtensions({u"JPG", u"docx", u"bak"});
    // "JPG" matches the jpg row regardless of case and "docx" selects the ZIP row, while "bak"
    // names no kind and adds no bit.
    EXPECT_EQ(CarveRowsOfFilter(), jpeg | zip);
    SetExtensions({u"bak", u"tmp"});
    // A list whose entries name no kind runs every row, the same as an empty list.
    EXPECT_EQ(CarveRowsOfFilter(), ~uint64_t(0));
}
