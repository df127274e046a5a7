// The file system of a volume, parsed once from its name ("FAT12", "FAT16", "FAT32", "NTFS").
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
    case FileSystemKind::Other: break;
    }
    return QString();
}

inline bool IsFatKind(FileSystemKind kind)
{
    return kind == FileSystemKind::Fat12 || kind == FileSystemKind::Fat16 || kind == FileSystemKind::Fat32;
}

// The id of the root folder of a kind: 0 on FAT12, FAT16 and FAT32, 5 (the root's MFT record)
// on NTFS; none for any other file system.
inline std::optional<uint32_t> RootFolderIdOf(FileSystemKind kind)
{
    if (IsFatKind(kind))
        return 0;
    if (kind == FileSystemKind::Ntfs)
        return 5;
    return std::nullopt;
}
