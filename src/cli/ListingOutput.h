// What norvane prints of the found records: one line of text or one JSON object per folder and
// file, with the record's times.
#pragma once
#include "engine/FileSystemKind.h"

#include <QJsonObject>
#include <QString>

struct RecordTime;

// Writes bytes to standard output; after a failed write nothing more is written and false is
// returned.
bool WriteOutput(const QByteArray &bytes);
// The error of the first write of standard output that failed (flushing it first), 0 for none.
int OutputError();

// The version of the JSON objects' keys (docs/norvane.1), the "schema" key of every object.
inline constexpr int kJsonSchema = 1;

// One JSON object on a line of standard output; a string holding units that are not whole
// characters (lone surrogates) gets U+FFFD in their place.
void JsonLine(const QJsonObject &object);

// Units that are not whole characters (lone surrogates) as U+FFFD: JSON text and the glob
// matcher take whole characters only.
QString WholeCharacters(const QString &text);

// A found name as the text form shows it, one line whatever it holds: "\" and "/" after a
// "\", newline, tab and return as \n, \t and \r, the other control characters as \xHH,
// units that are not whole characters (lone surrogates) as \uHHHH.
QString EscapedName(const QString &name);
// The UTF-16 units of a name holding a lone surrogate, four hex digits each; empty for a name of
// whole characters.
QString NameUtf16Hex(const QString &name);

// The time of a record as text: FAT times as stored (local), NTFS times and exFAT times with a
// valid UTC offset in UTC, marked Z; empty for none.
QString RecordTimeText(const RecordTime &t, FileSystemKind kind);

// The found folders of the results' partition key and the found files, as text lines or JSON
// objects (json); only the deleted ones when onlyDeleted; only the folders and files with data
// (a folder: its own entries) in sectors the source's map does not mark copied when onlyDamaged.
void PrintFoundRecords(bool json, bool onlyDeleted, bool onlyDamaged = false);
