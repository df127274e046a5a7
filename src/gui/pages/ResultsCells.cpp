/*
 * Produces the cell texts of the results list and the comparison used to sort it. Each row is a
 * found folder or a found file. Column numbers index a fixed table of titles and widths, and the
 * three date columns map to the record's t1, t2 and t3 times. Those times are shown as a FILETIME
 * on NTFS or as a DOS date and time on FAT. The size and type rank are worked out once and used
 * both by the cell texts and by the sort.
 */
#include "gui/pages/ResultsCells.h"
#include "engine/TimeFields.h"

#include <QFontMetrics>
#include "engine/carve/CarveScan.h"

namespace {
struct ColumnInfo {
    const char *title;
    int normal;
    int large;
};
// Indexed by ResultsColumn; each entry holds the title, the width on a normal desktop and the
// width on a large desktop.
constexpr ColumnInfo columns[ResultsColumnCount] = {
    {"Name", 210, 310},          {"Type", 100, 200},          {"Size", 95, 150},
    {"Modified Date", 160, 280}, {"Created Date", 160, 280}, {"Accessed Date", 160, 280},
    {"ID", 80, 80},
};

QString twoDigits(unsigned v)
{
    return QString::number(v).rightJustified(2, QLatin1Char('0'));
}

// Sort ranks: folder 0, file 1, deleted folder 2, deleted file 3.
int typeRank(const ResultsRow &row)
{
    if (row.IsFolder())
        return row.IsDeleted() ? 2 : 0;
    return row.IsDeleted() ? 3 : 1;
}

// A row without a file (a folder) has size 0.
int64_t rowSize(const ResultsRow &row)
{
    return row.file ? int64_t(row.file->size) : 0;
}

// Uses only operator<, and returns -1, 0 or 1.
template <typename T> int threeWay(T a, T b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

// Maps the modified, created and accessed columns to t1, t2 and t3; any other column, or a row
// with no record, gives null.
const RecordTime *timeOf(const ResultsRow &row, int column)
{
    const RecordTimes *t = row.Times();
    if (!t)
        return nullptr;
    switch (column) {
    case ModifiedColumn: return &t->t1;
    case CreatedColumn: return &t->t2;
    case AccessedColumn: return &t->t3;
    default: return nullptr;
    }
}
} // namespace

QString ResultsColumnTitle(int column)
{
    if (column < 0 || column >= ResultsColumnCount)
        return {};
    return QString::fromLatin1(columns[column].title);
}

int ResultsColumnWidth(int column, bool largeScreen)
{
    if (column < 0 || column >= ResultsColumnCount)
        return 0;
    return largeScreen ? columns[column].large : columns[column].normal;
}

QString RowTypeText(const ResultsRow &row)
{
    if (row.IsFolder())
        return row.IsDeleted() ? QStringLiteral("Deleted Folder") : QStringLiteral("Folder");
    return row.IsDeleted() ? QStringLiteral("Deleted File") : QStringLiteral("File");
}

QString RowSizeText(const ResultsRow &row)
{
    return QString::number(rowSize(row));
}

QString MonthText(unsigned month)
{
    static const char *const names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Any value outside 1 to 12, such as 0 or 13, gives "Err".
    if (month < 1 || month > 12)
        return QStringLiteral("Err");
    return QString::fromLatin1(names[month - 1]);
}

QString FileTimeText(RecordTime time)
{
    CivilTime t;
    // The high and low halves are joined into one 64-bit FILETIME; the text is empty when
    // FileTimeFields rejects the value.
    if (!FileTimeFields((uint64_t(time.high) << 32) | time.low, &t))
        return {};
    // Splits secondOfDay into hours, minutes and seconds: for example, 45296 gives 12:34:56.
    return twoDigits(t.day) + QLatin1Char('-') + MonthText(t.month) + QLatin1Char('-') +
           QString::number(t.year) + QLatin1Char(' ') + twoDigits(t.secondOfDay / 3600) +
           QLatin1Char(':') + twoDigits(t.secondOfDay / 60 % 60) + QLatin1Char(':') +
           twoDigits(t.secondOfDay % 60);
}

QString DosTimeText(RecordTime time, bool withTime)
{
    // The date is taken from the low 16 bits and the time from the high 16 bits.
    const DosTime d = DosTimeFields(uint16_t(time.low), uint16_t(time.high));
    QString text = twoDigits(d.day) + QLatin1Char('-') + MonthText(d.month) + QLatin1Char('-') +
                   QString::number(d.year);
    if (withTime)
        text += QLatin1Char(' ') + twoDigits(d.hour) + QLatin1Char(':') + twoDigits(d.minute);
    return text;
}

QString RowDateText(const ResultsRow &row, int column, bool ntfs)
{
    const RecordTime *t = timeOf(row, column);
    if (!t)
        return {};
    // A time that the record marks as not found is shown blank.
    if (row.file ? IsNoFoundTime(*row.file, *t) : row.folder && IsNoFoundTime(*row.folder, *t))
        return {};
    if (ntfs)
        return FileTimeText(*t);
    // On FAT the accessed column shows only the date, while the other date columns also show the
    // time.
    return DosTimeText(*t, column != AccessedColumn);
}

QString WidestDateText(const QFontMetrics &metrics, bool ntfs)
{
    QString widest;
    for (unsigned month = 1; month <= 12; ++month) {
        // The texts differ only in the month, so the month's measured width decides; with the
        // strict comparison, the first of several equally wide months is kept.
        const QString text = QStringLiteral("28-") + MonthText(month) + (ntfs ? QStringLiteral("-2028 28:28:28")
                                                                             : QStringLiteral("-2028 28:28"));
        if (metrics.horizontalAdvance(text) > metrics.horizontalAdvance(widest))
            widest = text;
    }
    return widest;
}

int CompareResultsRows(const ResultsRow &a, const ResultsRow &b, int column, bool ntfs,
                       uint32_t idA, uint32_t idB)
{
    switch (column) {
    case NameColumn: {
        const RecordName *na = a.Name();
        const RecordName *nb = b.Name();
        const QString ta = na ? na->Text() : QString();
        const QString tb = nb ? nb->Text() : QString();
        // The case-insensitive result is reduced to -1, 0 or 1; a missing name compares as the
        // empty text.
        return threeWay(QString::compare(ta, tb, Qt::CaseInsensitive), 0);
    }
    case TypeColumn: return threeWay(typeRank(a), typeRank(b));
    case SizeColumn: return threeWay(rowSize(a), rowSize(b));
    case ModifiedColumn:
    case CreatedColumn:
    case AccessedColumn: {
        const RecordTime *ta = timeOf(a, column);
        const RecordTime *tb = timeOf(b, column);
        // If either row has no times, the two rows compare as equal.
        if (!ta || !tb)
            return 0;
        if (ntfs)
            return threeWay((uint64_t(ta->high) << 32) | ta->low, (uint64_t(tb->high) << 32) | tb->low);
        // On FAT only the low word (the DOS date) is compared, so rows from the same day compare
        // as equal.
        return threeWay(ta->low & 0xFFFF, tb->low & 0xFFFF);
    }
    case IdColumn: return threeWay(idA, idB);
    default: return 0;
    }
}
