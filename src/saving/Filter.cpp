/*
 * Holds the one process-wide recovery filter and the tests that decide whether a found file passes
 * it by deletion state, extension and up to three date ranges. It also holds the edits the filter
 * dialog makes to the extension list and the date combos. The date tests turn each record time
 * into a civil date through the file system's table row and compare an ordering key against the
 * range's bounds. The extension tests compare the name's last suffix with fixed-width slots,
 * ignoring case. Extension edits pass through ExtensionBackup and PendingExtensions, so the dialog
 * can put the list back or join the pending entries to it.
 */
#include "saving/Filter.h"
#include "engine/Analysis.h"
#include "engine/FileSystemTable.h"
#include "engine/TimeFields.h"
#include "engine/carve/CarveScan.h"
#include "engine/Records.h"
#include "platform/SharedState.h"

#include <cstring>

RecoveryFilterState RecoveryFilter;

// Only the "to" end of each kind's combos is set here. The "from" selections stay 0, so every kind
// starts at the full span and its range stays all zero, which means off.
RecoveryFilterState::RecoveryFilterState()
{
    for (auto &kind : DateComboIndexes) {
        kind[ComboToYear] = kLastYearIndex;
        kind[ComboToMonth] = kLastMonthIndex;
        kind[ComboToDay] = kLastDayIndex;
    }
}

namespace {
// Runs once at static initialization. The comma expression turns the registration into a bool so
// it can initialize a namespace-scope constant. Each state reset puts back the constructor's
// defaults.
const bool registered = (RegisterStateReset([] { RecoveryFilter = RecoveryFilterState(); }), true);


// Used only to compare two dates. Example: 15/3/2020 gives ((2020*12+3)*30+15)*24 = 17455320.
int64_t DateKey(int64_t year, int64_t month, int64_t day)
{
    return ((year * 12 + month) * 30 + day) * 24;
}

// An inactive range passes any time. A time that gives no date under the file system fails an
// active one. Example: with the range 1/6/2020 to 31/12/2021, the date 15/3/2020 passes the year
// test but its key lies below the from key, so it fails.
bool PassesRange(const int32_t (&range)[6], const RecordTime &time, FileSystemKind fileSystem)
{
    if (!DateRangeActive(range))
        return true;
    int year = 0, month = 0, day = 0;
    if (!RecordDate(time, fileSystem, &year, &month, &day))
        return false;
    // A cheap early rejection by year alone, before the keys are built.
    if (year > range[ToYear] || year < range[FromYear])
        return false;
    const int64_t key = DateKey(year, month, day);
    if (key < DateKey(range[FromYear], range[FromMonth], range[FromDay]))
        return false;
    if (key > DateKey(range[ToYear], range[ToMonth], range[ToDay]))
        return false;
    return true;
}

// The slot's length runs to its first zero unit, so an empty slot compares equal only to empty
// text.
bool SlotEquals(const char16_t (&slot)[kExtensionSlotUnits], QStringView text, Qt::CaseSensitivity cs)
{
    return QStringView(slot, int(std::char_traits<char16_t>::length(slot))).compare(text, cs) == 0;
}

void CopySlot(char16_t (&to)[kExtensionSlotUnits], const char16_t (&from)[kExtensionSlotUnits])
{
    // The whole slot is copied, so its terminating zero and the zeros after it come along.
    std::memcpy(to, from, sizeof to);
}

// Removes the entries equal to text from the first count slots, keeping the order of the rest.
int RemoveFrom(ExtensionSlotArray &slots, int count, QStringView text)
{
    // Compacts in place: kept never passes i, so a copy never overwrites an entry that is still to
    // be read.
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        if (SlotEquals(slots[i], text, Qt::CaseSensitive))
            continue;
        if (kept != i)
            CopySlot(slots[kept], slots[i]);
        ++kept;
    }
    // Clears the freed tail, so slots past the new count read as empty text.
    for (int i = kept; i < count; ++i)
        std::memset(slots[i], 0, sizeof slots[i]);
    return kept;
}

// Keeps a stored count within 0..kExtensionSlots, so a stray value never indexes past the slot
// arrays.
int ClampCount(int count)
{
    return count < 0 ? 0 : (count > kExtensionSlots ? kExtensionSlots : count);
}
}

QString ExtensionSlotText(const char16_t (&slot)[kExtensionSlotUnits])
{
    return QStringView(slot, int(std::char_traits<char16_t>::length(slot))).toString();
}

void SetExtensionSlot(char16_t (&slot)[kExtensionSlotUnits], QStringView text)
{
    std::memset(slot, 0, sizeof slot);
    // Stopping one unit short of the slot keeps the last unit zero. Example: "docx" keeps its four
    // units, while "backup" is stored as "backu".
    const int n = int(qMin<qsizetype>(text.size(), kExtensionSlotUnits - 1));
    for (int i = 0; i < n; ++i)
        slot[i] = text[i].unicode();
}

bool DateRangeActive(const int32_t (&range)[6])
{
    return range[ToYear] != 0 && range[ToYear] >= range[FromYear];
}

bool RecordDate(const RecordTime &time, FileSystemKind fileSystem, int *year, int *month, int *day)
{
    // The conversion belongs to the file system's table row. When it fails, the outputs are left
    // untouched.
    CivilTime c;
    if (!FileSystemRowOf(fileSystem).filterDate(time, &c))
        return false;
    *year = int(c.year);
    *month = int(c.month);
    *day = int(c.day);
    return true;
}

bool PassesDateFilter(const RecordTimes &times, FileSystemKind fileSystem)
{
    // A file system whose row has no time form passes whatever ranges are set.
    if (FileSystemRowOf(fileSystem).times == RecordTimeForm::None)
        return true;
    const auto &ranges = RecoveryFilter.DateFilterRanges;
    return PassesRange(ranges[DateModified], times.t1, fileSystem)
        && PassesRange(ranges[DateCreated], times.t2, fileSystem)
        && PassesRange(ranges[DateAccessed], times.t3, fileSystem);
}

bool PassesDateFilter(const FileRecord &file, FileSystemKind fileSystem)
{
    // Records not found by content take the plain test. For a carved file, a time that
    // IsNoFoundTime marks as absent passes only while its range is off.
    if (file.kind != kCarvedFileKind || FileSystemRowOf(fileSystem).times == RecordTimeForm::None)
        return PassesDateFilter(file.times, fileSystem);
    const auto &ranges = RecoveryFilter.DateFilterRanges;
    const auto passes = [&file, fileSystem](const int32_t (&range)[6], const RecordTime &t) {
        return IsNoFoundTime(file, t) ? !DateRangeActive(range) : PassesRange(range, t, fileSystem);
    };
    return passes(ranges[DateModified], file.times.t1) && passes(ranges[DateCreated], file.times.t2)
        && passes(ranges[DateAccessed], file.times.t3);
}

bool PassesDeletedFilter(bool deleted)
{
    // Any stored value other than 1 or 2 lets every file through.
    switch (RecoveryFilter.DeletedFilter) {
    case 1:
        return !deleted;
    case 2:
        return deleted;
    default:
        return true;
    }
}

bool PassesExtensionFilter(QStringView name)
{
    const int count = ClampCount(RecoveryFilter.ExtensionCount);
    // With no active extension, every name passes.
    if (count == 0)
        return true;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Example: "photo.JPG" gives "JPG", which matches a slot holding "jpg". "archive.tar.gz" gives
    // "gz", and "README" compares as a whole.
    QStringView ext = dot < 0 ? name : name.mid(dot + 1);
    if (ext.size() >= 8)
        ext = ext.left(7);
    for (int i = 0; i < count; ++i)
        if (SlotEquals(RecoveryFilter.ExtensionList[i], ext, Qt::CaseInsensitive))
            return true;
    return false;
}

uint64_t CarveRowsOfFilter()
{
    // ORs together the row bits that each active extension names.
    uint64_t rows = 0;
    const int count = ClampCount(RecoveryFilter.ExtensionCount);
    for (int i = 0; i < count; ++i) {
        uint64_t named = 0;
        QString unknown;
        // An extension no row finds is for the files of the file system only.
        if (CarveRowsNamed({ExtensionSlotText(RecoveryFilter.ExtensionList[i])}, named, unknown))
            rows |= named;
    }
    // No extension, or none that names a row: every row runs.
    return rows ? rows : ~uint64_t(0);
}

void ChooseCarveRowsOfFilter() { ChooseCarveRows(CarveRowsOfFilter()); }

bool PassesExtensionFilter(const RecordName &name)
{
    // Wide names are compared as they are. ANSI names are turned into text first.
    if (!name.IsAnsi())
        return PassesExtensionFilter(name.Wide());
    const QString text = name.Text();
    return PassesExtensionFilter(QStringView(text));
}

RecoveryFilterSnapshot TakeRecoveryFilterSnapshot()
{
    // The snapshot holds only the combos, the deleted choice and the ranges. The extension list
    // has its own backup through BackUpExtensions and RestoreExtensions.
    RecoveryFilterSnapshot s;
    std::memcpy(s.DateComboIndexes, RecoveryFilter.DateComboIndexes, sizeof s.DateComboIndexes);
    s.DeletedFilter = RecoveryFilter.DeletedFilter;
    std::memcpy(s.DateFilterRanges, RecoveryFilter.DateFilterRanges, sizeof s.DateFilterRanges);
    return s;
}

void RestoreRecoveryFilterSnapshot(const RecoveryFilterSnapshot &s)
{
    std::memcpy(RecoveryFilter.DateComboIndexes, s.DateComboIndexes, sizeof s.DateComboIndexes);
    RecoveryFilter.DeletedFilter = s.DeletedFilter;
    std::memcpy(RecoveryFilter.DateFilterRanges, s.DateFilterRanges, sizeof s.DateFilterRanges);
}

void SetDateComboSelections(DateKind kind, const int32_t (&indexes)[6])
{
    // The combo order (to before from) differs from the range order, and the two field enums map
    // between them.
    std::memcpy(RecoveryFilter.DateComboIndexes[kind], indexes, sizeof indexes);
    int32_t (&range)[6] = RecoveryFilter.DateFilterRanges[kind];
    const bool fullSpan = indexes[ComboFromDay] == 0 && indexes[ComboFromMonth] == 0 && indexes[ComboFromYear] == 0
        && indexes[ComboToDay] == kLastDayIndex && indexes[ComboToMonth] == kLastMonthIndex
        && indexes[ComboToYear] == kLastYearIndex;
    if (fullSpan) {
        std::memset(range, 0, sizeof range);
        return;
    }
    // A day or month index counts from 0 and a year index from kFirstYear. Example: the from
    // indexes year 50, month 0 and day 0 give 1/1/2020.
    range[FromDay] = indexes[ComboFromDay] + 1;
    range[FromMonth] = indexes[ComboFromMonth] + 1;
    range[FromYear] = indexes[ComboFromYear] + kFirstYear;
    range[ToDay] = indexes[ComboToDay] + 1;
    range[ToMonth] = indexes[ComboToMonth] + 1;
    range[ToYear] = indexes[ComboToYear] + kFirstYear;
}

int BackUpExtensions()
{
    const int count = ClampCount(RecoveryFilter.ExtensionCount);
    for (int i = 0; i < count; ++i)
        CopySlot(RecoveryFilter.ExtensionBackup[i], RecoveryFilter.ExtensionList[i]);
    return count;
}

void RestoreExtensions(int count)
{
    count = ClampCount(count);
    // The whole list is cleared first, so slots past count are empty after the restore.
    std::memset(RecoveryFilter.ExtensionList, 0, sizeof RecoveryFilter.ExtensionList);
    for (int i = 0; i < count; ++i)
        CopySlot(RecoveryFilter.ExtensionList[i], RecoveryFilter.ExtensionBackup[i]);
    RecoveryFilter.ExtensionCount = count;
}

bool AddExtension(QStringView text, int *pendingCount)
{
    // An empty list takes the entry at once. Otherwise it waits among the pending entries until
    // ApplyPendingExtensions runs. No check for duplicates is made.
    if (RecoveryFilter.ExtensionCount <= 0) {
        SetExtensionSlot(RecoveryFilter.ExtensionList[0], text);
        RecoveryFilter.ExtensionCount = 1;
        return true;
    }
    const int at = ClampCount(*pendingCount);
    // When the pending slots are full, the text is dropped and false is returned, the same value
    // as for an entry that was kept pending.
    if (at >= kExtensionSlots)
        return false;
    SetExtensionSlot(RecoveryFilter.PendingExtensions[at], text);
    *pendingCount = at + 1;
    return false;
}

void RemoveExtension(QStringView text, int *pendingCount)
{
    // Both counts become the number of entries kept, so removing text that is in neither list
    // leaves them unchanged.
    RecoveryFilter.ExtensionCount =
        RemoveFrom(RecoveryFilter.ExtensionList, ClampCount(RecoveryFilter.ExtensionCount), text);
    *pendingCount = RemoveFrom(RecoveryFilter.PendingExtensions, ClampCount(*pendingCount), text);
}

void ApplyPendingExtensions(int pendingCount)
{
    int count = ClampCount(RecoveryFilter.ExtensionCount);
    pendingCount = ClampCount(pendingCount);
    // Only as many pending entries as the list has room for are appended, and the rest are
    // dropped. The pending slots themselves are left as they are.
    for (int i = 0; i < pendingCount && count < kExtensionSlots; ++i)
        CopySlot(RecoveryFilter.ExtensionList[count++], RecoveryFilter.PendingExtensions[i]);
    RecoveryFilter.ExtensionCount = count;
}
