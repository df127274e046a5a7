/*
 * Runs the built norvane for the command-line tests and builds FAT16 and NTFS images that hold
 * names the host tools will not write. Each image is formatted and filled by the system tools
 * under plain written names. PatchNames then overwrites each written stem's UTF-16 bytes with the
 * crafted units, so the tools must run first and the patch last. XDG_CONFIG_HOME is pointed at a
 * temporary folder once, during static initialization, before any test starts. InvalidJsonLines
 * hands output to python3 for a strict JSON check of each line.
 */
#include "CliRun.h"
#include "TestPaths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {
// Every run keeps its settings in a folder of this test program's own, never in the user's.
const bool kOwnSettings = [] {
    // Static, so the folder outlives every test; the lambda runs once, and kOwnSettings holds
    // whether the folder could be made.
    static QTemporaryDir folder;
    qputenv("XDG_CONFIG_HOME", folder.path().toLocal8Bit());
    return folder.isValid();
}();

// Looks each tool up on PATH, then in /usr/sbin and /sbin, where formatting tools can sit outside
// a user's PATH. At the first tool found in neither, it puts the tool's name in *why and returns
// false.
bool HaveTools(const QStringList &tools, QString *why)
{
    for (const QString &t : tools)
        if (QStandardPaths::findExecutable(t).isEmpty() &&
            QStandardPaths::findExecutable(t, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}).isEmpty()) {
            *why = QStringLiteral("no %1").arg(t);
            return false;
        }
    return true;
}

// Uses the same lookup order as HaveTools and returns the full path, or an empty string when
// neither lookup finds the tool.
QString Tool(const QString &t)
{
    const QString found = QStandardPaths::findExecutable(t);
    return found.isEmpty() ? QStandardPaths::findExecutable(t, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
                           : found;
}

// Each written name's UTF-16 units replaced by the crafted ones, everywhere in the image.
bool PatchNames(const QString &image, const QList<CraftedFile> &files, QString *why)
{
    // The whole image is read into memory, patched for every file, and written back once at the
    // end.
    QByteArray bytes = ReadFileBytes(image);
    for (const CraftedFile &f : files) {
        // The stem takes as many characters of the written name as units has, so the replacement
        // has the same byte length and nothing in the image moves.
        const QString stem = f.written.left(int(f.units.size()));
        const QByteArray from(reinterpret_cast<const char *>(stem.utf16()), stem.size() * 2);
        const QByteArray to(reinterpret_cast<const char *>(f.units.data()), qsizetype(f.units.size() * 2));
        // A file whose units equal its written stem needs no patch, so it is skipped rather than
        // counted.
        if (from == to)
            continue;
        int n = 0;
        // Every occurrence is replaced, and the search resumes just past the bytes written. n
        // counts the occurrences, since a name may appear in more than one structure.
        for (qsizetype at = bytes.indexOf(from); at >= 0; at = bytes.indexOf(from, at + to.size()), ++n)
            bytes.replace(at, to.size(), to);
        // With no occurrence, the crafted name would never reach the image, so building fails with
        // that reason.
        if (n == 0) {
            *why = QStringLiteral("%1 not found in the image").arg(f.written);
            return false;
        }
    }
    return WriteFileBytes(image, bytes);
}
}

// Fixing TZ at UTC keeps the local times the program prints the same on every host.
ProgramResult Norvane(const QStringList &args, const QByteArray &input)
{
    return RunProgram(QStringLiteral(NV_BUILD_DIR "/bin/norvane"), args, {{QStringLiteral("TZ"), QStringLiteral("UTC")}},
                      input);
}

QString MakeCraftedFat(const QString &folder, const QList<CraftedFile> &files, QString *why)
{
    // Missing tools give an empty result with *why set, which the tests turn into a skip.
    if (!HaveTools({QStringLiteral("mkfs.fat"), QStringLiteral("mcopy")}, why))
        return QString();
    const QString image = folder + QStringLiteral("/crafted-fat.img");
    // mkfs.fat -C creates the file itself and refuses one that already exists, so any older image
    // is removed first.
    QFile::remove(image);
    // -F 16 picks FAT16; with -C the last argument is the size in 1 KiB blocks, here 16 MiB.
    if (RunProgram(Tool(QStringLiteral("mkfs.fat")), {QStringLiteral("-C"), QStringLiteral("-F"), QStringLiteral("16"),
                                                       image, QStringLiteral("16384")}).exitCode != 0) {
        *why = QStringLiteral("mkfs.fat failed");
        return QString();
    }
    for (const CraftedFile &f : files) {
        // The local copy turns '/' into '-', so "a/b" becomes "in-a-b" directly inside folder
        // rather than a path into a subfolder.
        const QString local = folder + QStringLiteral("/in-") + QString(f.written).replace(QLatin1Char('/'), QLatin1Char('-'));
        WriteFileBytes(local, f.bytes);
        const qsizetype slash = f.written.lastIndexOf(QLatin1Char('/'));
        // When the written name has a folder part, mmd makes that folder first. Its result is not
        // checked; a failure shows up at mcopy.
        if (slash > 0)
            RunProgram(Tool(QStringLiteral("mmd")), {QStringLiteral("-D"), QStringLiteral("s"), QStringLiteral("-i"), image,
                                                    QStringLiteral("::") + f.written.left(slash)},
                       {{QStringLiteral("MTOOLS_SKIP_CHECK"), QStringLiteral("1")}});
        const ProgramResult r = RunProgram(Tool(QStringLiteral("mcopy")), {QStringLiteral("-i"), image, local,
                                                                          QStringLiteral("::") + f.written},
                                           {{QStringLiteral("MTOOLS_SKIP_CHECK"), QStringLiteral("1")}});
        if (r.exitCode != 0) {
            *why = QStringLiteral("mcopy failed: %1").arg(QString::fromLocal8Bit(r.err));
            return QString();
        }
    }
    // Patching runs only after every file is in place; when it fails, PatchNames has already set
    // *why.
    return PatchNames(image, files, why) ? image : QString();
}

QString MakeCraftedNtfs(const QString &folder, const QList<CraftedFile> &files, QString *why)
{
    if (!HaveTools({QStringLiteral("mkntfs"), QStringLiteral("ntfscp")}, why))
        return QString();
    const QString image = folder + QStringLiteral("/crafted-ntfs.img");
    QFile::remove(image);
    {
        QFile f(image);
        // Makes a 16 << 20 byte (16 MiB) file; the inner scope closes it before mkntfs opens the
        // image.
        if (!f.open(QIODevice::WriteOnly) || !f.resize(16 << 20)) {
            *why = QStringLiteral("cannot make %1").arg(image);
            return QString();
        }
    }
    // -F lets mkntfs format a plain file, -Q skips zeroing the volume, and -q keeps it quiet.
    if (RunProgram(Tool(QStringLiteral("mkntfs")), {QStringLiteral("-F"), QStringLiteral("-q"), QStringLiteral("-Q"), image})
            .exitCode != 0) {
        *why = QStringLiteral("mkntfs failed");
        return QString();
    }
    for (const CraftedFile &f : files) {
        // The local name comes from a hash of the written name, so slashes in the written name
        // never reach the host path.
        const QString local = folder + QStringLiteral("/in-ntfs-") + QString::number(qHash(f.written));
        WriteFileBytes(local, f.bytes);
        const ProgramResult r = RunProgram(Tool(QStringLiteral("ntfscp")), {QStringLiteral("-q"), image, local, f.written});
        if (r.exitCode != 0) {
            *why = QStringLiteral("ntfscp failed: %1").arg(QString::fromLocal8Bit(r.err));
            return QString();
        }
    }
    return PatchNames(image, files, why) ? image : QString();
}

QStringList InvalidJsonLines(const QByteArray &out)
{
    // A missing python3 returns a non-empty list, so a caller comparing with an empty list fails
    // instead of passing unchecked.
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty())
        return {QStringLiteral("no python3")};
    // For each line: a strict UTF-8 decode, a parse, then a strict encode of the text and of the
    // re-dumped value, which fails when an escape produced a lone surrogate. The value must also
    // be an object. Each bad line prints its index, the error and its first 200 bytes.
    static const char kCheck[] =
        "import json, sys\n"
        "for n, line in enumerate(sys.stdin.buffer.read().split(b'\\n')):\n"
        "    if not line: continue\n"
        "    try:\n"
        "        text = line.decode('utf-8', errors='strict')\n"
        "        value = json.loads(text)\n"
        "        text.encode('utf-8', errors='strict')\n"
        "        json.dumps(value, ensure_ascii=False).encode('utf-8', errors='strict')\n"
        "        if not isinstance(value, dict): raise ValueError('not an object')\n"
        "    except Exception as e:\n"
        "        print(n, e, line[:200])\n";
    // The output goes in on standard input, so the checker sees its bytes unchanged.
    const ProgramResult r = RunProgram(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(kCheck)}, {}, out);
    QStringList bad;
    for (const QByteArray &line : r.out.split('\n'))
        if (!line.isEmpty())
            bad << QString::fromUtf8(line);
    // A checker that fails outright adds its error text, so the failure cannot look like a clean
    // result.
    if (r.exitCode != 0)
        bad << QStringLiteral("python3: ") + QString::fromUtf8(r.err);
    return bad;
}
