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

// Exact, case-sensitive match of the names; anything else is Other.
inline FileSystemKind FileSystemKindOf(QStringView name)
{
    if (name == QLatin1String("FAT16"))
        return FileSystemKind::Fat16;
    if (name == QLatin1String("FAT32"))
        return FileSystemKind::Fat32;
    if (name == QLatin1String("NTFS"))
        return FileSystemKind::Ntfs;
    if (name == QLatin1String("FAT12"))
        return FileSystemKind::Fat12;
    if (name == QLatin1String("EXFAT"))
        return FileSystemKind::ExFat;
    return FileSystemKind::Other;
}

// The name of a kind; empty for Other.
inline QString FileSystemKindName(FileSystemKind kind)
{
    switch (kind) {
    case FileSystemKind::Fat12: return QStringLiteral("FAT12");
    case FileSystemKind::Fat16: return QStringLiteral("FAT16");
    case FileSystemKind::Fat32: return QStringLiteral("FAT32");
    case FileSystemKind::Ntfs: return QStringLiteral("NTFS");
    case FileSystemKind::ExFat: return QStringLiteral("EXFAT");
    case FileSystemKind::Other: break;
    }
    return QString();
}

inline bool IsFatKind(FileSystemKind kind)
{
    return kind == FileSystemKind::Fat12 || kind == FileSystemKind::Fat16 || kind == FileSystemKind::Fat32;
}

// The name shown for a stored name: "exFAT" for "EXFAT", any other name as it is.
inline QString FileSystemDisplayName(const QString &name)
{
    return FileSystemKindOf(name) == FileSystemKind::ExFat ? QStringLiteral("exFAT") : name;
}

// Kinds whose records keep DOS dates and times (RecordTime: low = date, high = time; exFAT adds
// its 10 ms and UTC offset fields in the upper halves).
inline bool HasDosTimes(FileSystemKind kind)
{
    return IsFatKind(kind) || kind == FileSystemKind::ExFat;
}

// The id of the root folder of a kind: 0 on FAT12, FAT16, FAT32 and exFAT, 5 (the root's MFT
// record) on NTFS; none for any other file system.
inline std::optional<uint32_t> RootFolderIdOf(FileSystemKind kind)
{
    if (HasDosTimes(kind))
        return 0;
    if (kind == FileSystemKind::Ntfs)
        return 5;
    return std::nullopt;
}
