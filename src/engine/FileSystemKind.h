// The file system of a volume, parsed once from its name ("FAT12", "FAT16", "FAT32", "NTFS",
// "EXFAT").
// The names stay what is stored and shown; code compares kinds.
#pragma once
#include <QString>
#include <QStringView>
#include <cstdint>
#include <optional>

enum class FileSystemKind : uint8_t {
    Other,   // "UNKNOWN", empty, or any other name
    Fat12,
    Fat16,
    Fat32,
    Ntfs,
    ExFat,
};

// What else differs by kind is in the table of engine/FileSystemTable.h; these answer from it.

// Exact, case-sensitive match of the names; anything else is Other.
FileSystemKind FileSystemKindOf(QStringView name);
// The name of a kind; empty for Other.
QString FileSystemKindName(FileSystemKind kind);
bool IsFatKind(FileSystemKind kind);
// The name shown for a stored name: "exFAT" for "EXFAT", any other name as it is.
QString FileSystemDisplayName(const QString &name);
// The name shown for a kind ("exFAT"; "UNKNOWN" for Other).
QString FileSystemShownName(FileSystemKind kind);
// Kinds whose records keep DOS dates and times (RecordTime: low = date, high = time; exFAT adds
// its 10 ms and UTC offset fields in the upper halves).
bool HasDosTimes(FileSystemKind kind);
// The id of the root folder of a kind: 0 on FAT12, FAT16, FAT32 and exFAT, 5 (the root's MFT
// record) on NTFS; none for any other file system.
std::optional<uint32_t> RootFolderIdOf(FileSystemKind kind);
