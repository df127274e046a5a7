// Cell texts of the results list and its sort order.
#pragma once
#include "engine/Records.h"

#include <QString>
#include <cstdint>

// One row of a results list: a found folder or a found file.
class QFontMetrics;

struct ResultsRow {
    FolderRecord *folder = nullptr;
    FileRecord *file = nullptr;

    bool IsFolder() const { return folder != nullptr; }
    bool IsValid() const { return folder || file; }
    bool IsDeleted() const { return folder ? folder->deleted == 'y' : (file && file->deleted == 'y'); }
    bool IsSelected() const
    {
        return folder ? folder->selected.load() == 'y' : (file && file->selected.load() == 'y');
    }
    void SetSelected(char mark) const
    {
        if (folder)
            folder->selected.store(mark);
        else if (file)
            file->selected.store(mark);
    }
    const RecordName *Name() const { return folder ? &folder->name : (file ? &file->name : nullptr); }
    const RecordTimes *Times() const { return folder ? &folder->times : (file ? &file->times : nullptr); }
    bool operator==(const ResultsRow &other) const = default;
};

enum ResultsColumn {
    NameColumn = 0,
    TypeColumn,
    SizeColumn,
    ModifiedColumn,
    CreatedColumn,
    AccessedColumn,
    IdColumn,
    ResultsColumnCount
};

// Column titles, and their widths on a normal and on a large desktop.
QString ResultsColumnTitle(int column);
int ResultsColumnWidth(int column, bool largeScreen);

// "Folder", "Deleted Folder", "File", "Deleted File".
QString RowTypeText(const ResultsRow &row);
// "0" for a folder, the size as a signed 64-bit decimal for a file.
QString RowSizeText(const ResultsRow &row);

// Month abbreviation of 1 to 12, "Err" for anything else.
QString MonthText(unsigned month);
// NTFS: a FILETIME as calendar fields without any time-zone conversion,
// "dd-Mon-yyyy hh:mm:ss"; empty for a value above 0x7FFFFFFFFFFFFFFF.
QString FileTimeText(RecordTime time);
// FAT: low word a DOS date, high word a DOS time: "dd-Mon-yyyy hh:mm", or "dd-Mon-yyyy"
// without the time.
QString DosTimeText(RecordTime time, bool withTime);
// The date cells of a row (column 3, 4 or 5) for the file system named.
QString RowDateText(const ResultsRow &row, int column, bool ntfs);
// The widest date cell text of any month, in the form of the file system named.
QString WidestDateText(const QFontMetrics &metrics, bool ntfs);

// Sort comparison for ascending order: negative, 0 or positive. Ranks of the types:
// Folder < File < Deleted Folder < Deleted File; dates in FILETIME order on NTFS, by the DOS
// date word alone on FAT. idA and idB are the rows' ID values.
int CompareResultsRows(const ResultsRow &a, const ResultsRow &b, int column, bool ntfs,
                       uint32_t idA, uint32_t idB);
