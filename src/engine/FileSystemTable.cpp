/*
 * Holds one constant row per file-system kind, indexed by the kind's numeric value, with the
 * per-kind flags and the functions that read the kind's times and label. The free functions are
 * lookups into that row. A compile-time check keeps the rows in kind order, so FileSystemRowOf can
 * index by kind directly and falls back to the Other row for values out of range. A separate
 * choice list gives the combo's order, and FileSystemKindOf maps stored names back to kinds.
 */
#include "engine/FileSystemTable.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/TimeFields.h"
#include "engine/VolumeLabel.h"

namespace {
using K = FileSystemKind;
using T = RecordTimeForm;
using S = FileSaverKind;

bool fileTimeCivil(const RecordTime &t, CivilTime *out, bool *utc)
{
    *utc = true;
    // The two 32-bit halves rejoin into the 64-bit FILETIME: high becomes bits 32-63 and low
    // becomes bits 0-31.
    return FileTimeFields((uint64_t(t.high) << 32) | t.low, out);
}

bool dosCivil(const RecordTime &t, CivilTime *out, bool *utc)
{
    *utc = false;
    *out = DosCivilTime(DosTimeFields(uint16_t(t.low), uint16_t(t.high)));
    return true;
}

// exFAT: in UTC where the entry's UTC offset is valid, else as stored (local) as on FAT.
bool exFatCivil(const RecordTime &t, CivilTime *out, bool *utc)
{
    const DosTime d = ExFatTimeFields(t.low, t.high);
    *utc = ExFatUtcFields(d, out);
    if (!*utc)
        *out = ExFatStoredFields(d);
    return true;
}

bool noCivil(const RecordTime &, CivilTime *, bool *utc)
{
    *utc = false;
    return false;
}

bool fileTimeDate(const RecordTime &t, CivilTime *out)
{
    return FileTimeFields((uint64_t(t.high) << 32) | t.low, out);
}

// The date as stored: exFAT's UTC offset is not applied.
bool dosDate(const RecordTime &t, CivilTime *out)
{
    *out = DosDateFields(uint16_t(t.low & 0xFFFF));
    // The mask keeps only low's bits 0-15, the DOS date. For exFAT rows, bits 16-31 carry the 10
    // ms and UTC offset, so an exFAT date is compared as stored.
    return true;
}

bool noDate(const RecordTime &, CivilTime *)
{
    return false;
}

bool noLabelPlace(const VolumeGeometry &, uint64_t *, uint32_t *)
{
    return false;
}

QString noLabel(uint8_t *, size_t)
{
    return QString();
}

QString fatLabel(uint8_t *bytes, size_t size)
{
    return FatDirectoryLabel(bytes, size);
}

QString exFatLabel(uint8_t *bytes, size_t size)
{
    return ExFatDirectoryLabel(bytes, size);
}

// Kind, names, root id, FAT, keeps folders, times, folder time saved, index count shown, Lost
// placeholder, MFT geometry, geometry, label place and text, civil time, filter date, saver.
constexpr FileSystemRow rows[] = {
    {K::Other, "", "UNKNOWN", -1, false, false, T::None, false, false, false, false, nullptr, noLabelPlace, noLabel, noCivil,
     noDate, S::None},
    {K::Fat12, "FAT12", "FAT12", 0, true, true, T::Dos, true, false, false, false, LoadFat12Geometry, FatRootLabelPlace, fatLabel,
     dosCivil, dosDate, S::FatChain},
    {K::Fat16, "FAT16", "FAT16", 0, true, true, T::Dos, true, false, false, false, LoadFat16Geometry, FatRootLabelPlace, fatLabel,
     dosCivil, dosDate, S::FatChain},
    {K::Fat32, "FAT32", "FAT32", 0, true, true, T::Dos, true, false, false, false, LoadFat32Geometry, Fat32RootLabelPlace,
     fatLabel, dosCivil, dosDate, S::FatChain},
    {K::Ntfs, "NTFS", "NTFS", 5, false, true, T::FileTime, true, true, true, true, LoadNtfsGeometry, NtfsVolumeRecordPlace,
     NtfsVolumeRecordLabel, fileTimeCivil, fileTimeDate, S::NtfsRecord},
    {K::ExFat, "EXFAT", "exFAT", 0, false, true, T::ExFatDos, true, false, false, false, LoadExFatGeometry, ExFatRootLabelPlace,
     exFatLabel, exFatCivil, dosDate, S::ExFatStream},
};
constexpr size_t kRowCount = sizeof rows / sizeof rows[0];

// FAT12 and exFAT come after the first four, which keep their places.
const FileSystemChoice choices[] = {
    {K::Fat16, "FAT16"}, {K::Fat32, "FAT32"}, {K::Ntfs, "NTFS"},
    {K::Other, "UNKNOWN"}, {K::Fat12, "FAT12"}, {K::ExFat, "exFAT"},
};

// Runs at compile time. Row i must hold the kind whose value is i, which is what lets
// FileSystemRowOf use the kind as an index; a row moved or added out of step with FileSystemKind
// fails the build.
constexpr bool rowsInKindOrder()
{
    for (size_t i = 0; i < kRowCount; ++i)
        if (size_t(rows[i].kind) != i)
            return false;
    return true;
}
static_assert(rowsInKindOrder(), "the rows stand in the order of FileSystemKind");
}  // namespace

const FileSystemRow &FileSystemRowOf(FileSystemKind kind)
{
    const size_t i = size_t(kind);
    // A value past the table, such as one cast from a bad stored integer, gets the Other row
    // instead of reading beyond the array.
    return i < kRowCount ? rows[i] : rows[0];
}

std::span<const FileSystemChoice> FileSystemChoices()
{
    return choices;
}

int FileSystemChoiceIndex(FileSystemKind kind)
{
    for (size_t i = 0; i < std::size(choices); ++i)
        if (choices[i].kind == kind)
            return int(i);
    return -1;
}

FileSystemKind FileSystemKindOf(QStringView name)
{
    // An empty name gives Other without comparing. Any other name must match storedName exactly
    // and case-sensitively, so "exFAT" (the shown name) does not match "EXFAT".
    if (!name.isEmpty())
        for (const FileSystemRow &row : rows)
            if (name == QLatin1String(row.storedName))
                return row.kind;
    return FileSystemKind::Other;
}

QString FileSystemKindName(FileSystemKind kind)
{
    return QString::fromLatin1(FileSystemRowOf(kind).storedName);
}

bool IsFatKind(FileSystemKind kind)
{
    return FileSystemRowOf(kind).fat;
}

QString FileSystemDisplayName(const QString &name)
{
    const FileSystemKind kind = FileSystemKindOf(name);
    // Names that map to no kind come back unchanged. Known stored names are replaced by their
    // shown name, for example "EXFAT" by "exFAT".
    return kind == FileSystemKind::Other ? name : QString::fromLatin1(FileSystemRowOf(kind).shownName);
}

QString FileSystemShownName(FileSystemKind kind)
{
    return QString::fromLatin1(FileSystemRowOf(kind).shownName);
}

bool HasDosTimes(FileSystemKind kind)
{
    const RecordTimeForm form = FileSystemRowOf(kind).times;
    return form == RecordTimeForm::Dos || form == RecordTimeForm::ExFatDos;
}

std::optional<uint32_t> RootFolderIdOf(FileSystemKind kind)
{
    const int64_t id = FileSystemRowOf(kind).rootFolderId;
    // -1 becomes no value. For example, NTFS's 5 gives 5, the FAT kinds' 0 gives 0, and Other
    // gives none.
    return id < 0 ? std::nullopt : std::optional<uint32_t>(uint32_t(id));
}
