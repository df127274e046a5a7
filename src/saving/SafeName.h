// Names found on a disk made fit to be one element of a path below the destination folder.
#pragma once
#include <QByteArray>
#include <QString>

// Longest name the destination's file systems take, in UTF-8 bytes.
inline constexpr int kMaxSafeNameBytes = 255;
// What an empty name becomes.
inline constexpr char kEmptyNamePlaceholder[] = "_unnamed";

// One path element made from a found name:
// - "/", "\", NUL, the other control characters (1 to 31 and 127) and units that are not whole
//   characters (lone surrogates) become "_";
// - "." becomes "_" and ".." becomes "__", so that no element leaves its folder;
// - an empty name becomes kEmptyNamePlaceholder;
// - a name longer than kMaxSafeNameBytes in UTF-8 is shortened at a character boundary,
//   keeping its extension (the part from the last "." when it is at most 32 bytes long).
// A name that is already safe comes back unchanged.
QString SafeFileName(const QString &name);

// Candidate n of a name taken in its folder: the part before its last "." + n + the part from
// the last "." on (a name without "." gets the number at its end). When that is longer than
// kMaxSafeNameBytes, the part before the number is shortened at a character boundary so that
// the number and the extension (when at most 32 bytes) fit.
QString NumberedName(const QString &name, int n);

// The UTF-8 bytes of a name, as the system calls take it.
inline QByteArray NameBytes(const QString &name) { return name.toUtf8(); }
