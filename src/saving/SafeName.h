// Names found on a disk made fit to be one element of a path below the destination folder.
#pragma once
#include <QByteArray>
#include <QString>

// Longest name the destination's file systems take, in UTF-8 bytes.
inline constexpr int kMaxSafeNameBytes = 255;
// What an empty name becomes.
inline constexpr char kEmptyNamePlaceholder[] = "_unnamed";

// The names a destination's file system takes: any but "/" and NUL, or those of FAT and exFAT,
// which also refuse '"', "*", ":", "<", ">", "?" and "|" (Linux's vfat with EINVAL).
enum class DestinationNames { Any, Windows };

// One path element made from a found name:
// - "/", "\", NUL, the other control characters (1 to 31 and 127) and units that are not whole
//   characters (lone surrogates) become "_";
// - "." becomes "_" and ".." becomes "__", so that no element leaves its folder;
// - an empty name becomes kEmptyNamePlaceholder;
// - a name longer than kMaxSafeNameBytes in UTF-8 is shortened at a character boundary,
//   keeping its extension (the part from the last "." when it is at most 32 bytes long).
// - for a Windows destination, '"', "*", ":", "<", ">", "?" and "|" become "_" too
//   (a named NTFS stream "host:stream" is saved as "host_stream");
// A name that is already safe comes back unchanged.
QString SafeFileName(const QString &name, DestinationNames names);
// The same for any destination (DestinationNames::Any); TargetFolder::SafeName fits a name to
// the file system of the folder it is written to.
QString SafeFileName(const QString &name);
// The names the file system of the open folder folderFd takes (statfs): Windows on vfat, on
// exFAT and on a FUSE block mount of an exFAT volume (exfat-fuse); Any elsewhere, also where
// it cannot be told (another FUSE mount, ntfs-3g).
DestinationNames DestinationNamesOf(int folderFd);

// Candidate n of a name taken in its folder: the part before its last "." + n + the part from
// the last "." on (a name without "." gets the number at its end). When that is longer than
// kMaxSafeNameBytes, the part before the number is shortened at a character boundary so that
// the number and the extension (when at most 32 bytes) fit.
QString NumberedName(const QString &name, int n);

// The UTF-8 bytes of a name, as the system calls take it.
inline QByteArray NameBytes(const QString &name) { return name.toUtf8(); }
