// What norvane prints of the found records: one line of text or one JSON object per folder and
// file, with the record's times.
#pragma once
#include "engine/FileSystemKind.h"

#include <QJsonObject>
#include <QString>

struct RecordTime;

// One JSON object on a line of standard output.
void JsonLine(const QJsonObject &object);

// The time of a record as text: FAT times as stored (local), NTFS times and exFAT times with a
// valid UTC offset in UTC, marked Z; empty for none.
QString RecordTimeText(const RecordTime &t, FileSystemKind kind);

// The found folders of the results' partition key and the found files, as text lines or JSON
// objects (json); only the deleted ones when onlyDeleted.
void PrintFoundRecords(bool json, bool onlyDeleted);
