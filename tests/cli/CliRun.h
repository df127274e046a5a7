// What the command-line tests share: the built program run as a user runs it, and volumes made
// at test time with the real tools, some names patched into them.
#pragma once
#include "support/TestSupport.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

// Runs the built norvane with TZ=UTC and settings of this test program's own.
ProgramResult Norvane(const QStringList &args, const QByteArray &input = {});

// A file of a crafted volume: the name the tools write, then the UTF-16 units patched over it
// (the same count), and its bytes.
struct CraftedFile {
    QString written;
    std::u16string units;
    QByteArray bytes;
};
// A FAT16 image (mkfs.fat, mcopy) holding the files in its root, their long names patched; an
// empty string with *why set when a tool is missing. Names must fit one long-name entry (13); a
// written name "folder/name" makes the folder first (mmd).
QString MakeCraftedFat(const QString &folder, const QList<CraftedFile> &files, QString *why);
// The same on NTFS (mkntfs, ntfscp): the name patched in its record and its folder's index.
QString MakeCraftedNtfs(const QString &folder, const QList<CraftedFile> &files, QString *why);

// Every line of out, parsed strictly as JSON (RFC 8259) by python3: the lines that fail, with
// their reason; "no python3" when it is missing.
QStringList InvalidJsonLines(const QByteArray &out);
