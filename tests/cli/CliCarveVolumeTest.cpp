// The content pass over a wiped FAT32 volume of files real tools made, some of them in pieces:
// norvane recover on the range's "Files by content" entry, checked against the files and
// against the clusters the volume's own table gave each of them before the wipe.
#include "CliRun.h"
#include "support/FatTestSupport.h"
#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <map>
#include <vector>

namespace {

class CliCarveVolumeTest : public StateTest {};

// Makes the files in the current folder; the names a "split." start are written in pieces.
constexpr char kMakeFiles[] = R"SH(
set -e
ff() { ffmpeg -v error -y -nostdin "${@:1:$#-1}" -fflags +bitexact -flags:v +bitexact -flags:a +bitexact "${@: -1}"; }
ff -f lavfi -i "sine=frequency=440:duration=1" -ac 1 -ar 22050 tone.wav
ff -f lavfi -i "sine=frequency=660:duration=4" -ac 2 -ar 22050 split.wav
lame --quiet -V 4 --tt Song --add-id3v2 tone.wav song.mp3
lame --quiet -b 128 split.wav split.mp3
flac -s -f -o song.flac tone.wav
flac -s -f -o split.flac split.wav
oggenc -Q -q 3 -o song.ogg tone.wav
oggenc -Q -q 6 -o split.ogg split.wav
opusenc --quiet --bitrate 48 tone.wav voice.opus
ff -f lavfi -i "testsrc=duration=2:size=160x120:rate=10" -f lavfi -i "sine=duration=2" -c:v mpeg4 -c:a aac clip.mp4
ff -f lavfi -i "sine=frequency=550:duration=2" -c:a aac song.m4a
ff -f lavfi -i "testsrc=duration=2:size=160x120:rate=10" -c:v mpeg4 -c:a pcm_s16le clip.mkv
ff -f lavfi -i "testsrc=duration=4:size=200x150:rate=10" -c:v mpeg4 split.mkv
ff -f lavfi -i "testsrc=duration=1:size=96x64:rate=10" -c:v libvpx -b:v 200k clip.webm
ff -f lavfi -i "testsrc=duration=2:size=160x120:rate=10" -c:v mjpeg clip.avi
convert -seed 1 -size 400x300 plasma:fractal -quality 90 photo.jpg
convert -seed 2 -size 640x480 plasma:fractal -quality 92 split.jpg
convert -seed 3 -size 120x90 plasma:fractal picture.png
convert -seed 4 -size 200x160 plasma:fractal split.png
convert -size 64x64 xc:red xc:blue xc:green -loop 0 anim.gif
convert -size 160x120 gradient:red-blue picture.bmp
convert -seed 5 -size 240x200 plasma:fractal split.bmp
convert -seed 6 -size 160x100 plasma:fractal -compress none picture.tif
seq 1 3000 | sed 's/^/line of the notes, number /' > notes.txt
seq 1 3000 | sed 's/^/row of the long notes: the meeting moved to Thursday, item /' > split.txt
{ echo 'id,name,amount'; seq 1 600 | awk '{print $1",item "$1","$1".50"}'; } > table.csv
{ echo '<!DOCTYPE html>'; echo '<html><head><title>Page</title></head><body>'; seq 1 300 | sed 's|.*|<p>Paragraph \& of the page.</p>|'; echo '</body></html>'; } > page.html
{ echo '<?xml version="1.0" encoding="UTF-8"?>'; echo '<items>'; seq 1 300 | sed 's|.*|  <item id="&">value &</item>|'; echo '</items>'; } > data.xml
cat > tool.c <<'C'
#include <stdio.h>
static const char *const kMessages[] = {"usage: tool [--verbose] input...", "error: cannot parse line %d"};
int main(int argc, char **argv) { for (int i = 0; i < argc && i < 2; ++i) printf(kMessages[i], i); return 0; }
C
gcc -O1 -g -o tool tool.c
gcc -O0 -g3 -o split.elf tool.c
gzip -9 -n -c notes.txt > notes.gz
gzip -1 -n -c split.bmp > split.gz
xz -c -6 table.csv > table.xz
xz -c --block-size=16KiB split.png > split.xz
bzip2 -c notes.txt > notes.bz2
bzip2 -c split.bmp > split.bz2
7z a -bd -t7z files.7z notes.txt tool.c > /dev/null
7z a -bd -t7z -mx=1 split.7z split.png split.txt > /dev/null
tar -cf files.tar notes.txt tool.c page.html
tar -cf split.tar split.txt picture.bmp
sqlite3 notes.sqlite "PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) INSERT INTO t(body) SELECT 'note ' || i FROM n;"
sqlite3 split.sqlite "PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT); CREATE INDEX tb ON t(body); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) INSERT INTO t(body) SELECT 'note number ' || i || ' with some words' FROM n;"
python3 - <<'PY'
import zipfile
def pack(name, first, members):
    with zipfile.ZipFile(name, "w") as z:
        if first:
            z.writestr(zipfile.ZipInfo(first[0]), first[1])
        for n, data in members:
            z.writestr(n, data, zipfile.ZIP_DEFLATED)
ct = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
      '<Default Extension="xml" ContentType="application/xml"/><Override PartName="/%s" ContentType="%s"/></Types>')
rels = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="%s"/></Relationships>')
doc = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
       '<w:body><w:p><w:r><w:t>A report</w:t></w:r></w:p></w:body></w:document>')
book = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
        '<sheets><sheet name="One" sheetId="1"/></sheets></workbook>')
manifest = ('<?xml version="1.0" encoding="UTF-8"?>\n<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">'
            '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/>'
            '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>')
content = ('<?xml version="1.0" encoding="UTF-8"?>\n<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
           'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2"><office:body><office:text>'
           '<text:p>A letter</text:p></office:text></office:body></office:document-content>')
word = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"
pack("report.docx", None, [("[Content_Types].xml", ct % ("word/document.xml", word)), ("_rels/.rels", rels % "word/document.xml"), ("word/document.xml", doc)])
pack("sheet.xlsx", None, [("[Content_Types].xml", ct % ("xl/workbook.xml", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml")),
                          ("_rels/.rels", rels % "xl/workbook.xml"), ("xl/workbook.xml", book)])
pack("letter.odt", ("mimetype", "application/vnd.oasis.opendocument.text"), [("META-INF/manifest.xml", manifest), ("content.xml", content)])
pack("archive.zip", None, [("notes.txt", open("notes.txt").read()), ("tool.c", open("tool.c").read())])
pack("split.docx", None, [("[Content_Types].xml", ct % ("word/document.xml", word)), ("_rels/.rels", rels % "word/document.xml"),
                          ("word/document.xml", doc), ("word/media/image1.png", open("split.png", "rb").read())])

import zlib
def pdf(name, text, lines, packed):
    body = ("BT /F1 10 Tf 20 780 Td 12 TL\n" + "".join("(%s %d) '\n" % (text, i) for i in range(lines)) + "ET").encode()
    body = zlib.compress(body) if packed else body
    objects = ["<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
               b"<< /Length %d%s >>\nstream\n" % (len(body), b" /Filter /FlateDecode" if packed else b"") + body + b"\nendstream",
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    out = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for i, o in enumerate(objects):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + (o if isinstance(o, bytes) else o.encode()) + b"\nendobj\n"
    at = len(out)
    out += ("xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)).encode()
    out += "".join("%010d 00000 n \n" % o for o in offsets).encode()
    out += ("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, at)).encode()
    open(name, "wb").write(out)
pdf("letter.pdf", "A line of the letter", 40, False)
pdf("split.pdf", "A line of the long report, written to run over many sectors", 6000, True)
PY
rm -f tool.c.o
)SH";

// The files put on the volume, with the extension the pass names each by.
struct Kind {
    const char *file;
    const char *extension;
    bool text;   // of the text the pass takes without a signature
};
constexpr Kind kWhole[] = {
    {"photo.jpg", "jpg", false},   {"picture.png", "png", false},  {"anim.gif", "gif", false},
    {"picture.bmp", "bmp", false}, {"picture.tif", "tif", false},  {"letter.pdf", "pdf", false},
    {"archive.zip", "zip", false}, {"report.docx", "docx", false}, {"sheet.xlsx", "xlsx", false},
    {"letter.odt", "odt", false},  {"notes.gz", "gz", false},      {"table.xz", "xz", false},
    {"notes.bz2", "bz2", false},   {"files.7z", "7z", false},      {"files.tar", "tar", false},
    {"notes.sqlite", "sqlite", false}, {"tone.wav", "wav", false}, {"song.mp3", "mp3", false},
    {"song.flac", "flac", false},  {"song.ogg", "ogg", false},     {"voice.opus", "opus", false},
    {"clip.mp4", "mp4", false},    {"song.m4a", "m4a", false},     {"clip.mkv", "mkv", false},
    {"clip.webm", "webm", false},  {"clip.avi", "avi", false},     {"tool", "elf", false},
    {"page.html", "html", true},   {"data.xml", "xml", true},      {"notes.txt", "txt", true},
    {"table.csv", "txt", true},    {"tool.c", "txt", true},
};
constexpr Kind kSplit[] = {
    {"split.jpg", "jpg", false},  {"split.png", "png", false},   {"split.bmp", "bmp", false},
    {"split.pdf", "pdf", false},  {"split.docx", "docx", false}, {"split.gz", "gz", false},
    {"split.xz", "xz", false},    {"split.bz2", "bz2", false},   {"split.7z", "7z", false},
    {"split.tar", "tar", false},  {"split.sqlite", "sqlite", false}, {"split.wav", "wav", false},
    {"split.mp3", "mp3", false},  {"split.flac", "flac", false}, {"split.ogg", "ogg", false},
    {"split.mkv", "mkv", false},  {"split.elf", "elf", false},   {"split.txt", "txt", true},
};

QByteArray Sha(const QByteArray &bytes) { return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256); }

// Bytes that look like nothing the pass knows, the same on every run.
QByteArray Noise(qsizetype size, uint32_t seed)
{
    QByteArray out(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        out[i] = char(x >> 24);
    }
    return out;
}

// "<3-8> <21>" of mshowfat: the clusters in order.
std::vector<uint32_t> Clusters(const QByteArray &shown)
{
    std::vector<uint32_t> out;
    static const QRegularExpression run(QStringLiteral("<(\\d+)(?:-(\\d+))?>"));
    for (auto it = run.globalMatch(QString::fromLatin1(shown)); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const uint32_t first = m.captured(1).toUInt();
        const uint32_t last = m.captured(2).isEmpty() ? first : m.captured(2).toUInt();
        for (uint32_t c = first; c <= last; ++c)
            out.push_back(c);
    }
    return out;
}

struct Placed {
    const Kind *kind = nullptr;
    QByteArray bytes;
    std::vector<uint64_t> sectors;   // one per cluster of one sector
    bool pieces = false;
};

// Whole files come back byte for byte under the name of their kind; a file in pieces is never
// saved as whole (a prefix marked partial, its exact bytes, or marked unverified where its format
// has no checks); every text file saved is a piece of a real text file.
TEST_F(CliCarveVolumeTest, WipedFat32GivesBackWholeFilesAndNoBrokenOnesOrJunk)
{
    for (const char *tool : {"ffmpeg", "lame", "flac", "oggenc", "opusenc", "convert", "gcc", "gzip", "xz", "bzip2",
                             "7z", "tar", "sqlite3", "python3", "mkfs.fat", "mcopy", "mdel", "mshowfat", "fsck.fat"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty() &&
            QStandardPaths::findExecutable(QLatin1String(tool), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")}).isEmpty())
            GTEST_SKIP() << tool << " is not installed";
    const QString files = TempPath(QStringLiteral("files"));
    ASSERT_TRUE(QDir().mkpath(files));
    const ProgramResult made = RunProgram(QStringLiteral("bash"), {QStringLiteral("-c"),
                                          QStringLiteral("cd '%1' && %2").arg(files, QLatin1String(kMakeFiles))});
    ASSERT_TRUE(made.Ok()) << made.err.constData();

    // A FAT32 volume of one sector per cluster: the whole files, each after a file that is
    // deleted; then, the volume's next-free hint cleared, the others fill those holes, two each.
    const QString image = TempPath(QStringLiteral("volume.img"));
    ASSERT_TRUE(RunTool(QStringLiteral("mkfs.fat"), {QStringLiteral("-F"), QStringLiteral("32"), QStringLiteral("-s"),
                                                     QStringLiteral("1"), QStringLiteral("-C"), image,
                                                     QStringLiteral("40960")}).Ok());
    std::vector<Placed> placed;
    auto read = [&](const Kind &k, bool pieces) {
        Placed p;
        p.kind = &k;
        p.bytes = ReadFileBytes(files + QLatin1Char('/') + QLatin1String(k.file));
        p.pieces = pieces;
        EXPECT_FALSE(p.bytes.isEmpty()) << k.file;
        return p;
    };
    std::vector<qsizetype> holes;
    for (const Kind &k : kSplit) {
        const qsizetype clusters = (read(k, true).bytes.size() + 511) / 512;
        holes.push_back(clusters * 45 / 100 * 512);
        holes.push_back((clusters - clusters * 45 / 100) * 512);
    }
    int n = 0;
    auto copy = [&](const QByteArray &bytes, QString *name) {
        *name = QStringLiteral("::/F%1.DAT").arg(n++, 3, 10, QLatin1Char('0'));
        const QString from = TempPath(QStringLiteral("put"));
        ASSERT_TRUE(WriteFileBytes(from, bytes));
        const ToolResult r = RunTool(QStringLiteral("mcopy"), {QStringLiteral("-i"), image, from, *name});
        ASSERT_TRUE(r.Ok()) << r.err.constData();
    };
    QStringList names, spacers;
    auto place = [&](const Kind &k) {
        QString name;
        placed.push_back(read(k, false));
        copy(placed.back().bytes, &name);
        names << name;
    };
    // Each hole before a whole file, or before noise that stays where they run out; the text
    // files last, where no hole lies before them (text would run on from a piece before it).
    size_t next = 0, hole = 0;
    for (; hole < holes.size(); ++hole) {
        QString name;
        copy(Noise(holes[hole], uint32_t(hole)), &name);
        spacers << name;
        while (next < std::size(kWhole) && kWhole[next].text)
            ++next;
        if (next < std::size(kWhole))
            place(kWhole[next++]);
        else
            copy(Noise(2048, uint32_t(1000 + hole)), &name);
    }
    for (const Kind &k : kWhole)
        if (&k >= kWhole + next || k.text)
            place(k);
    ASSERT_EQ(hole, holes.size());
    ASSERT_TRUE(RunTool(QStringLiteral("mdel"), QStringList{QStringLiteral("-i"), image} + spacers).Ok());
    const QHash<QString, qint64> fsck = FsckFatValues(image);
    const qint64 fsInfo = 1, dataSector = fsck.value(QStringLiteral("data_sector"));
    ASSERT_GT(dataSector, 0);
    ASSERT_EQ(fsck.value(QStringLiteral("bytes_per_cluster")), 512);
    for (const Kind &k : kSplit) {
        ASSERT_TRUE(PatchFile(image, fsInfo * 512 + 492, QByteArray(4, char(0xFF))));
        placed.push_back(read(k, true));
        QString name;
        copy(placed.back().bytes, &name);
        names << name;
    }
    for (size_t i = 0; i < placed.size(); ++i) {
        const ToolResult shown = RunTool(QStringLiteral("mshowfat"), {QStringLiteral("-i"), image, names[qsizetype(i)]});
        ASSERT_TRUE(shown.Ok()) << shown.err.constData();
        for (uint32_t c : Clusters(shown.out))
            placed[i].sectors.push_back(uint64_t(dataSector) + c - 2);
        ASSERT_EQ(placed[i].sectors.size(), size_t((placed[i].bytes.size() + 511) / 512)) << placed[i].kind->file;
        placed[i].pieces = placed[i].sectors.back() - placed[i].sectors.front() + 1 != placed[i].sectors.size();
    }
    int inPieces = 0;
    for (const Placed &p : placed)
        inPieces += p.pieces;
    EXPECT_GE(inPieces, int(std::size(kSplit)) - 2);

    // The wipe: boot sectors, FATs and the root folder's clusters.
    const QByteArray fat = ReadFileAt(image, fsck.value(QStringLiteral("fat1_sector")) * 512,
                                      fsck.value(QStringLiteral("fat_sectors")) * 512);
    std::vector<uint32_t> root{uint32_t(fsck.value(QStringLiteral("root_cluster")))};
    while (root.size() < 1000) {
        const uint32_t next = qFromLittleEndian<uint32_t>(fat.constData() + 4 * root.back()) & 0x0FFFFFFF;
        if (next < 2 || next >= 0x0FFFFFF8)
            break;
        root.push_back(next);
    }
    ASSERT_TRUE(PatchFile(image, 0, QByteArray(dataSector * 512, '\0')));
    for (uint32_t c : root)
        ASSERT_TRUE(PatchFile(image, (dataSector + c - 2) * 512, QByteArray(512, '\0')));

    // The range's own entry, then its files saved.
    const ProgramResult parts = Norvane({QStringLiteral("partitions"), QStringLiteral("--json"), image});
    ASSERT_TRUE(parts.Ok()) << parts.err.constData();
    QString entry;
    for (const QByteArray &line : parts.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("fs")).toString() == QLatin1String("Files by content"))
            entry = QString::number(o.value(QStringLiteral("number")).toInt());
    }
    ASSERT_FALSE(entry.isEmpty()) << parts.out.constData();
    const QString dest = TempPath(QStringLiteral("saved"));
    const ProgramResult saved = Norvane({QStringLiteral("recover"), QStringLiteral("--partition"), entry, image, dest});
    ASSERT_TRUE(saved.Ok()) << saved.err.constData();
    const ProgramResult listed = Norvane({QStringLiteral("list"), QStringLiteral("--json"), QStringLiteral("--partition"),
                                          entry, image});
    ASSERT_TRUE(listed.Ok()) << listed.err.constData();
    QSet<QString> unverified;
    for (const QByteArray &line : listed.out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value(QStringLiteral("content_unverified")).toBool())
            unverified.insert(o.value(QStringLiteral("name")).toString());
    }

    struct Out {
        QString path, name, extension;
        bool partial = false;
        QByteArray bytes;
    };
    std::map<uint64_t, Out> out;
    static const QRegularExpression form(QStringLiteral("^f(\\d+)(_partial)?\\.(\\w+)$"));
    for (const QString &path : TreeBelow(dest)) {
        if (path.endsWith(QLatin1Char('/')))
            continue;
        const QString name = QFileInfo(path).fileName();
        const QRegularExpressionMatch m = form.match(name);
        ASSERT_TRUE(m.hasMatch()) << qPrintable(path);
        out[m.captured(1).toULongLong()] = {path, name, m.captured(3), !m.captured(2).isEmpty(),
                                            ReadFileBytes(dest + QLatin1Char('/') + path)};
    }

    int exact = 0;
    for (const Placed &p : placed) {
        SCOPED_TRACE(p.kind->file);
        const auto it = out.find(p.sectors.front());
        if (!p.pieces) {
            if (it == out.end()) {
                const auto before = out.lower_bound(p.sectors.front());
                ADD_FAILURE() << "not found at sector " << p.sectors.front() << "; the one before: "
                              << (before == out.begin() ? QString() : std::prev(before)->second.path).toStdString();
                continue;
            }
            EXPECT_EQ(it->second.name, QStringLiteral("f%1.%2").arg(p.sectors.front()).arg(QLatin1String(p.kind->extension)));
            EXPECT_EQ(Sha(it->second.bytes).toHex(), Sha(p.bytes).toHex()) << it->second.bytes.size() << " of " << p.bytes.size();
            exact += Sha(it->second.bytes) == Sha(p.bytes);
            EXPECT_EQ(unverified.contains(it->second.name), QStringLiteral("bmp wav avi").contains(QLatin1String(p.kind->extension)))
                << "marked unverified or not";
            continue;
        }
        if (it == out.end() || it->second.partial || Sha(it->second.bytes) == Sha(p.bytes) ||
            unverified.contains(it->second.name))
            continue;
        // Text has no checks: what is taken stops where the text does.
        if (p.kind->text && p.bytes.startsWith(it->second.bytes))
            continue;
        ADD_FAILURE() << "in pieces, saved as whole: " << qPrintable(it->second.path) << ", " << it->second.bytes.size()
                      << " of " << p.bytes.size() << " bytes";
    }
    // A prefix marked partial holds the file's own bytes only.
    for (const Placed &p : placed) {
        const auto it = out.find(p.sectors.front());
        if (it == out.end() || !it->second.partial)
            continue;
        const qsizetype run = qsizetype(std::find_if(p.sectors.begin() + 1, p.sectors.end(),
                                                     [&, at = p.sectors.front()](uint64_t s) mutable { return s != ++at; }) -
                                        p.sectors.begin());
        EXPECT_TRUE(p.bytes.startsWith(it->second.bytes))
            << qPrintable(it->second.path) << ": " << it->second.bytes.size() << " bytes, the first piece " << run * 512;
    }
    // Every text taken is lines of a text file (after its last line, a cluster's slack may hold
    // stale bytes of the same text).
    for (const auto &[sector, o] : out) {
        if (o.extension != QLatin1String("txt"))
            continue;
        const QByteArray lines = o.bytes.left(o.bytes.lastIndexOf('\n') + 1);
        bool piece = false;
        for (const Placed &p : placed)
            piece = piece || (p.kind->text && !lines.isEmpty() && p.bytes.contains(lines));
        EXPECT_TRUE(piece) << "not text: " << qPrintable(o.path) << ", " << o.bytes.size() << " bytes: "
                           << o.bytes.left(60).toHex().constData();
    }
    EXPECT_EQ(exact, int(placed.size()) - inPieces);
}

}  // namespace
