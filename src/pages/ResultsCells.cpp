/*
 * Formats and orders the cells of the results list. A fixed table gives each column's title and
 * its normal and large widths, helpers turn a row's type, size and times into text, and
 * CompareResultsRows returns -1, 0 or 1 for sorting by one column. On NTFS a time is read as one
 * 64-bit tick count; otherwise it is read as packed DOS date and time words.
 */
#include "pages/ResultsCells.h"

namespace {
struct ColumnInfo {
    const char *title;
    int normal;
    int large;
};
// Indexed directly by the column number, so entry i holds column i's title and widths; the
// accessors below refuse numbers outside the table.
constexpr ColumnInfo columns[ResultsColumnCount] = {
    {"Name", 210, 310},          {"Type", 100, 200},          {"Size", 95, 150},
    {"Modified Date", 160, 280}, {"Created Date", 160, 280}, {"Accessed Date", 160, 280},
    {"ID", 80, 80},
};

// Pads to at least two digits: 7 gives "07", while 123 stays "123".
QString twoDigits(unsigned v)
{
    return QString::number(v).rightJustified(2, QLatin1Char('0'));
}

// Days since 1970-01-01 to year, month, day (proleptic Gregorian calendar).
void civilFromDays(int64_t z, int64_t &y, unsigned &m, unsigned &d)
{
    // Shifts the count so each 400-year era starts on a March first, which puts leap days at the
    // end of a year. For z = 0 the steps give era 4, day of era 135080, year 1969, day of year 306
    // and mp 10, so day 1 of month 1; the last step then moves January into 1970.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += (m <= 2);
}

// Sort ranks: live folders 0, live files 1, deleted folders 2, deleted files 3.
int typeRank(const ResultsRow &row)
{
    if (row.IsFolder())
        return row.IsDeleted() ? 2 : 0;
    return row.IsDeleted() ? 3 : 1;
}

int64_t rowSize(const ResultsRow &row)
{
    // Rows without a file record, such as folders, count as size 0 for both display and sorting.
    return row.file ? int64_t(row.file->size) : 0;
}

template <typename T> int threeWay(T a, T b)
{
    return a < b ? -1 : (b < a ? 1 : 0);
}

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
    if (month < 1 || month > 12)
        return QStringLiteral("Err");
    return QString::fromLatin1(names[month - 1]);
}

QString FileTimeText(RecordTime time)
{
    const uint64_t ticks = (uint64_t(time.high) << 32) | time.low;
    // Tick counts above the signed 64-bit maximum give an empty cell.
    if (ticks > 0x7FFFFFFFFFFFFFFFull)
        return {};
    // Ticks are tenths of a microsecond; zero ticks becomes day -134774 and prints "01-Jan-1601
    // 00:00:00".
    const uint64_t seconds = ticks / 10000000u;
    const int64_t days = int64_t(seconds / 86400u);
    const unsigned secondOfDay = unsigned(seconds % 86400u);
    int64_t year = 0;
    unsigned month = 0, day = 0;
    // 1601-01-01 is 134,774 days before 1970-01-01.
    civilFromDays(days - 134774, year, month, day);
    return twoDigits(day) + QLatin1Char('-') + MonthText(month) + QLatin1Char('-') +
           QString::number(year) + QLatin1Char(' ') + twoDigits(secondOfDay / 3600) +
           QLatin1Char(':') + twoDigits(secondOfDay / 60 % 60) + QLatin1Char(':') +
           twoDigits(secondOfDay % 60);
}

QString DosTimeText(RecordTime time, bool withTime)
{
    const unsigned date = time.low & 0xFFFF;
    const unsigned dosTime = time.high & 0xFFFF;
    // The date word packs the day in bits 0-4, the month in bits 5-8 and the years since 1980 in
    // bits 9-15, so 0x0021 prints "01-Jan-1980"; a month of 0 or above 12 prints "Err".
    QString text = twoDigits(date & 0x1F) + QLatin1Char('-') + MonthText((date >> 5) & 0x0F) +
                   QLatin1Char('-') + QString::number(1980 + (date >> 9));
    // Hours come from bits 11-15 and minutes from bits 5-10 of the time word; seconds are not
    // shown.
    if (withTime)
        text += QLatin1Char(' ') + twoDigits(dosTime >> 11) + QLatin1Char(':') +
                twoDigits((dosTime >> 5) & 0x3F);
    return text;
}

QString RowDateText(const ResultsRow &row, int column, bool ntfs)
{
    const RecordTime *t = timeOf(row, column);
    if (!t)
        return {};
    if (ntfs)
        return FileTimeText(*t);
    // On non-NTFS sources the accessed column shows the date only.
    return DosTimeText(*t, column != AccessedColumn);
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
        // A missing name counts as empty; threeWay folds QString::compare's result into -1, 0 or
        // 1.
        return threeWay(QString::compare(ta, tb, Qt::CaseInsensitive), 0);
    }
    case TypeColumn: return threeWay(typeRank(a), typeRank(b));
    case SizeColumn: return threeWay(rowSize(a), rowSize(b));
    case ModifiedColumn:
    case CreatedColumn:
    case AccessedColumn: {
        const RecordTime *ta = timeOf(a, column);
        const RecordTime *tb = timeOf(b, column);
        // A row that lacks either time counts as equal.
        if (!ta || !tb)
            return 0;
        if (ntfs)
            return threeWay((uint64_t(ta->high) << 32) | ta->low, (uint64_t(tb->high) << 32) | tb->low);
        // Only the low words are compared, so the high words, which hold the DOS time, never break
        // a tie.
        return threeWay(ta->low, tb->low);
    }
    case IdColumn: return threeWay(idA, idB);
    default: return 0;
    }
}
