// The recovery filter: which of the checked files are counted and saved, by deletion state,
// extension and three date ranges. The settings live in memory only, from program start
// (everything off) until the program ends; the filter dialog edits them on the GUI thread
// while no worker reads them.
#pragma once
#include "engine/FileSystemKind.h"

#include <QString>
#include <QStringView>
#include <cstdint>

struct FileRecord;
struct RecordTime;
struct RecordTimes;
class RecordName;

inline constexpr int kExtensionSlots = 100;
// Units of one slot, the terminating zero included.
inline constexpr int kExtensionSlotUnits = 6;

// The date kinds in the order of the dialog's kind list.
enum DateKind { DateModified = 0, DateCreated = 1, DateAccessed = 2 };
inline constexpr int kDateKinds = 3;

// The six values of one date range, and the six combo selections of one kind.
enum DateRangeField { FromDay = 0, FromMonth, FromYear, ToDay, ToMonth, ToYear };
enum DateComboField { ComboToYear = 0, ComboToMonth, ComboToDay, ComboFromYear, ComboFromMonth, ComboFromDay };

// Combo selections of the full span, 01/01/1970 to 31/12/2030.
inline constexpr int kLastYearIndex = 60;
inline constexpr int kLastMonthIndex = 11;
inline constexpr int kLastDayIndex = 30;
inline constexpr int kFirstYear = 1970;

using ExtensionSlotArray = char16_t[kExtensionSlots][kExtensionSlotUnits];

struct RecoveryFilterState {
    // 0 include deleted files, 1 exclude them, 2 deleted files only.
    int32_t DeletedFilter = 0;
    ExtensionSlotArray ExtensionList = {};
    int32_t ExtensionCount = 0;
    // Added in the dialog while ExtensionList was not empty; they join it on Apply.
    ExtensionSlotArray PendingExtensions = {};
    // ExtensionList as it was when the dialog opened.
    ExtensionSlotArray ExtensionBackup = {};
    // Per date kind: from day, month, year, to day, month, year. All 0: the range is off.
    int32_t DateFilterRanges[kDateKinds][6] = {};
    // Per date kind: the six combo selections (to year, to month, to day, from year, from
    // month, from day). They start at the full span.
    int32_t DateComboIndexes[kDateKinds][6] = {};

    RecoveryFilterState();
};
extern RecoveryFilterState RecoveryFilter;

// The text of an extension slot.
QString ExtensionSlotText(const char16_t (&slot)[kExtensionSlotUnits]);
// Stores text (cut to 5 units) into a slot.
void SetExtensionSlot(char16_t (&slot)[kExtensionSlotUnits], QStringView text);

// A range is active when its to year is not 0 and not below its from year.
bool DateRangeActive(const int32_t (&range)[6]);

// The date test: the file passes when each active range passes, the modified range testing
// t1, the created range t2 and the accessed range t3. NTFS times are FILETIMEs split as
// stored; FAT12, FAT16 and FAT32 times carry the DOS date in their low half. For any other
// file system no range is tested. An NTFS time beyond the calendar fails an
// active range.
bool PassesDateFilter(const RecordTimes &times, FileSystemKind fileSystem);
// The date test of a file record: a file found by its content has a time only where its
// structure gave one (not 0), and fails an active range of a time it does not have.
bool PassesDateFilter(const FileRecord &file, FileSystemKind fileSystem);
// The deleted test.
bool PassesDeletedFilter(bool deleted);
// The extension test: the text after the name's last "." (the whole name without one), cut
// to 7 characters, against the active entries, ignoring case.
bool PassesExtensionFilter(QStringView name);
bool PassesExtensionFilter(const RecordName &name);

// The rows of the content pass the active extensions name (jpg, docx, ...): a user after
// photos does not wait for every kind. All rows when none names one.
uint64_t CarveRowsOfFilter();
// Chooses them for the passes the next analysis runs.
void ChooseCarveRowsOfFilter();

// Year, month and day of one time of a record; false when it has none.
bool RecordDate(const RecordTime &time, FileSystemKind fileSystem, int *year, int *month, int *day);

// What the filter dialog puts back on Cancel.
struct RecoveryFilterSnapshot {
    int32_t DateComboIndexes[kDateKinds][6] = {};
    int32_t DeletedFilter = 0;
    int32_t DateFilterRanges[kDateKinds][6] = {};
};
RecoveryFilterSnapshot TakeRecoveryFilterSnapshot();
void RestoreRecoveryFilterSnapshot(const RecoveryFilterSnapshot &snapshot);

// Stores the six combo selections of a kind and sets its range from them: the full span
// switches the range off.
void SetDateComboSelections(DateKind kind, const int32_t (&indexes)[6]);

// The extension list operations of the filter dialog.
// Copies the active entries into ExtensionBackup; returns the count copied.
int BackUpExtensions();
// ExtensionList := the first count entries of ExtensionBackup.
void RestoreExtensions(int count);
// Adds text: entry 0 of ExtensionList when the list is empty (true), else a pending entry at
// *pendingCount (false). The caller checks the room first.
bool AddExtension(QStringView text, int *pendingCount);
// Removes every entry equal to text (case-sensitive) from ExtensionList and the pending entries.
void RemoveExtension(QStringView text, int *pendingCount);
// Appends the pending entries to ExtensionList.
void ApplyPendingExtensions(int pendingCount);
