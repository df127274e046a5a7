/*
 * Reads, edits and writes the map of an imaging run. ParseRescueMap turns the file's bytes into a
 * RescueMap whose areas are sorted, touching and merged. Mark, StatusAt, AreasOf, Bytes and
 * NotCopied then work on that list, and FormatRescueMap writes it back as text. LoadRescueMapFile
 * reads the whole map, then its optional ".start" side file, which may supply or must agree with
 * the image start. SaveRescueMapFile and SaveRescueMapStartFile go through writeAtomically, so the
 * old file is replaced only by a complete file that has been synced.
 */
#include "diskio/RescueMap.h"
#include "platform/ByteReader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The map is read whole into memory, so readWholeFile refuses any map larger than 512 MiB.
constexpr int64_t kMaxMapFileBytes = int64_t(512) << 20;
// A side file holds a single comment line, so anything longer than this is refused before it is
// parsed.
constexpr int64_t kMaxStartFileBytes = 256;

// '\n' is not listed because callers cut the text into lines on '\n' before splitting words.
bool isSpace(uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

// One line of the map, cut into its words.
struct Words {
    std::vector<std::pair<size_t, size_t>> spans;   // offset, length in the line
};

// Example: "0x0  0x200  +" gives the spans (0,3), (5,5) and (12,1). At most 8 spans are kept,
// which is still more than any valid line has, so an overlong line fails the callers' count
// checks.
Words wordsOf(ByteReader &line)
{
    Words w;
    size_t i = 0;
    const size_t n = line.size();
    while (i < n && w.spans.size() < 8) {
        while (i < n && isSpace(line.u8(i)))
            ++i;
        const size_t from = i;
        while (i < n && !isSpace(line.u8(i)))
            ++i;
        if (i > from)
            w.spans.emplace_back(from, i - from);
    }
    return w;
}

// A number as ddrescue writes and reads it: "0x" hexadecimal, else decimal.
bool number(ByteReader &line, std::pair<size_t, size_t> word, uint64_t *out)
{
    const uint8_t *p = line.at(word.first, word.second);
    size_t len = word.second;
    if (!p || len == 0)
        return false;
    int base = 10;
    // "0x" with no digits after it stays decimal and then fails on the 'x'.
    if (len > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
        len -= 2;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < len; ++i) {
        int d = -1;
        const uint8_t c = p[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        // This rejects any digit that would make v * base + d overflow 64 bits, and also any
        // character that is not a digit of the base.
        if (d < 0 || v > (UINT64_MAX - uint64_t(d)) / uint64_t(base))
            return false;
        v = v * uint64_t(base) + uint64_t(d);
    }
    // Positions are off_t values in ddrescue.
    if (v > uint64_t(INT64_MAX))
        return false;
    *out = v;
    return true;
}

// Status letters must be words of exactly one byte.
bool oneChar(ByteReader &line, std::pair<size_t, size_t> word, char *out)
{
    if (word.second != 1)
        return false;
    *out = char(line.u8(word.first));
    return true;
}

bool spanIs(ByteReader &line, std::pair<size_t, size_t> word, const char *text)
{
    const size_t len = std::strlen(text);
    const uint8_t *p = line.at(word.first, word.second);
    return p && word.second == len && std::memcmp(p, text, len) == 0;
}

// "# image_start 0xHEX": where the image starts in the source.
bool startComment(ByteReader &line, const Words &w, uint64_t *start)
{
    // The '#' must be a word of its own and the line must have exactly three words, so
    // "#image_start 0x0" is not a start comment.
    return w.spans.size() == 3 && w.spans[0].second == 1 && line.u8(w.spans[0].first) == '#'
        && spanIs(line, w.spans[1], "image_start") && number(line, w.spans[2], start);
}

// The status line may also hold 'F' or 'G', which area lines may not hold (see IsRescueStatus).
bool isPassStatus(char c)
{
    return c == '?' || c == '*' || c == '/' || c == '-' || c == 'F' || c == 'G' || c == '+';
}

// Only neighbours in list order are joined, so the list must already be sorted. Example:
// {0,512,'+'},{512,512,'+'},{1024,0,'-'} becomes {0,1024,'+'}.
void mergeNeighbours(std::vector<RescueArea> &areas)
{
    std::vector<RescueArea> out;
    out.reserve(areas.size());
    for (const RescueArea &a : areas) {
        if (a.size == 0)
            continue;
        if (!out.empty() && out.back().status == a.status && out.back().pos + out.back().size == a.pos)
            out.back().size += a.size;
        else
            out.push_back(a);
    }
    areas.swap(out);
}

QByteArray startLine(uint64_t start)
{
    char line[64];
    // Uppercase hex without padding, which number() reads back.
    std::snprintf(line, sizeof line, "# image_start 0x%llX\n", static_cast<unsigned long long>(start));
    return QByteArray(line);
}

// A whole regular file of at most maxBytes: 1 read, 0 missing, -1 with the reason.
int readWholeFile(const QString &path, int64_t maxBytes, QByteArray *bytes, QString *error)
{
    const QByteArray p = QFile::encodeName(path);
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; fstat below then refuses
    // anything that is not a regular file.
    const int fd = ::open(p.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    struct stat st {};
    // The size is checked before the buffer is allocated, so an oversized file is refused without
    // being read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxBytes) {
        ::close(fd);
        *error = QStringLiteral("not a map file");
        return -1;
    }
    bytes->resize(qsizetype(st.st_size));
    qsizetype done = 0;
    int failure = 0;
    // Reads are repeated for short reads and retried on EINTR. A return of 0 stops the loop early,
    // for example when the file shrank after fstat.
    while (done < bytes->size()) {
        const ssize_t r = ::read(fd, bytes->data() + done, size_t(bytes->size() - done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            failure = errno;
        if (r <= 0)
            break;
        done += r;
    }
    ::close(fd);
    // failure stays 0 when the file simply ended early, and that picks the second message.
    if (done < bytes->size()) {
        // Part of a map is no map: what it leaves out would read as never tried.
        *error = failure ? QStringLiteral("%1 (after %2 of its %3 bytes)")
                               .arg(QString::fromLocal8Bit(std::strerror(failure)))
                               .arg(done)
                               .arg(bytes->size())
                         : QStringLiteral("it ended after %1 of its %2 bytes").arg(done).arg(bytes->size());
        return -1;
    }
    return 1;
}

// Writes bytes into path through a new file beside it, synced and renamed over it.
bool writeAtomically(const QString &path, const QByteArray &text)
{
    const QByteArray target = QFile::encodeName(path);
    // The temporary file sits beside the target, so the rename stays within one filesystem.
    const QByteArray temp = target + ".new";
    // O_NOFOLLOW makes the open fail when a symlink sits at the ".new" name.
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    qsizetype done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t r = ::write(fd, text.constData() + done, size_t(text.size() - done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            ok = false;
            break;
        }
        done += r;
    }
    // errno is captured before fsync and close can overwrite it.
    const int error = errno;
    ok = ok && ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    if (!ok || ::rename(temp.constData(), target.constData()) != 0) {
        // When only the rename failed, its own errno is kept. The value is restored after unlink,
        // which may change errno.
        const int e = ok ? errno : error;
        ::unlink(temp.constData());
        errno = e;
        return false;
    }
    // The folder is synced so the rename itself is on disk. A failure here is ignored because the
    // new file is already in place.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

} // namespace

bool IsRescueStatus(char c)
{
    // These are the five statuses an area line may carry.
    return c == '?' || c == '*' || c == '/' || c == '-' || c == '+';
}

RescueMap RescueMap::Fresh(uint64_t end, char s)
{
    RescueMap map;
    // An end of 0 gives no areas, because empty areas are never stored.
    if (end > 0)
        map.areas.push_back({0, end, s});
    return map;
}

uint64_t RescueMap::End() const
{
    // This relies on the areas being sorted and adjacent.
    return areas.empty() ? 0 : areas.back().pos + areas.back().size;
}

void RescueMap::Mark(uint64_t pos, uint64_t size, char s)
{
    // Empty or wrapping ranges are ignored.
    if (size == 0 || pos > UINT64_MAX - size)
        return;
    const uint64_t end = pos + size;
    // Gaps below pos are not tried.
    if (End() < pos)
        areas.push_back({End(), pos - End(), '?'});
    // Example: areas {0,1024,'?'} and Mark(512,256,'+') give
    // {0,512,'?'},{512,256,'+'},{768,256,'?'}.
    std::vector<RescueArea> out;
    out.reserve(areas.size() + 2);
    bool placed = false;
    for (const RescueArea &a : areas) {
        const uint64_t aEnd = a.pos + a.size;
        // Areas wholly outside the range are kept. The new area goes in just before the first area
        // that starts at or after its end.
        if (aEnd <= pos || a.pos >= end) {
            if (!placed && a.pos >= end) {
                out.push_back({pos, size, s});
                placed = true;
            }
            out.push_back(a);
            continue;
        }
        // An area that overlaps the range keeps the part to its left and the part to its right.
        if (a.pos < pos)
            out.push_back({a.pos, pos - a.pos, a.status});
        if (!placed) {
            out.push_back({pos, size, s});
            placed = true;
        }
        if (aEnd > end)
            out.push_back({end, aEnd - end, a.status});
    }
    // A range that lies past every area is appended at the end.
    if (!placed)
        out.push_back({pos, size, s});
    // The new area may now touch neighbours with the same status.
    mergeNeighbours(out);
    areas.swap(out);
}

char RescueMap::StatusAt(uint64_t pos) const
{
    // The first area that starts after pos is found, so the area before it is the only one that
    // can hold pos.
    auto it = std::upper_bound(areas.begin(), areas.end(), pos,
                               [](uint64_t p, const RescueArea &a) { return p < a.pos; });
    if (it == areas.begin())
        return '?';
    --it;
    // A pos in a gap or past End gives '?'.
    return pos < it->pos + it->size ? it->status : '?';
}

std::vector<RescueArea> RescueMap::AreasOf(char s, uint64_t from, uint64_t to) const
{
    std::vector<RescueArea> out;
    for (const RescueArea &a : areas) {
        // Each area is clipped to [from, to), and only areas of status s that keep a nonempty part
        // are kept.
        const uint64_t lo = std::max(a.pos, from);
        const uint64_t hi = std::min(a.pos + a.size, to);
        if (a.status == s && lo < hi)
            out.push_back({lo, hi - lo, s});
    }
    return out;
}

uint64_t RescueMap::Bytes(char s, uint64_t from, uint64_t to) const
{
    uint64_t n = 0;
    for (const RescueArea &a : AreasOf(s, from, to))
        n += a.size;
    return n;
}

std::vector<RescueArea> RescueMap::NotCopied(uint64_t from, uint64_t to) const
{
    std::vector<RescueArea> out;
    uint64_t at = from;
    // From the area that holds from on.
    auto first = std::upper_bound(areas.begin(), areas.end(), from,
                                  [](uint64_t p, const RescueArea &a) { return p < a.pos; });
    if (first != areas.begin())
        --first;
    // Parts of [from, to) that no area covers are reported as '?' runs, whether they lie between
    // areas or after the last one.
    for (auto it = first; it != areas.end() && it->pos < to; ++it) {
        const RescueArea &a = *it;
        const uint64_t lo = std::max(a.pos, from);
        const uint64_t hi = std::min(a.pos + a.size, to);
        if (lo >= hi)
            continue;
        if (lo > at)
            out.push_back({at, lo - at, '?'});
        if (a.status != '+')
            out.push_back({lo, hi - lo, a.status});
        at = hi;
    }
    if (at < to)
        out.push_back({at, to - at, '?'});
    // Every status is set to '-' so that the merge joins pieces of different statuses. Example:
    // '?' [0,512), '*' [512,1024), '+' [1024,2048) over [0,2048) give {0,1024,'-'}.
    for (RescueArea &a : out)
        a.status = '-';
    mergeNeighbours(out);
    return out;
}

bool ParseRescueMap(const uint8_t *data, size_t size, RescueMap *map, size_t maxAreas)
{
    // The first line that is not a comment is the status line; every later one must be an area.
    ByteReader all(data, size);
    RescueMap m;
    bool statusSeen = false;
    size_t at = 0;
    while (at < size) {
        size_t end = at;
        while (end < size && all.u8(end) != '\n')
            ++end;
        ByteReader line = all.sub(at, end - at);
        // The newline is skipped. A last line without a newline ends the loop.
        at = end + 1;
        const Words w = wordsOf(line);
        if (w.spans.empty())
            continue;
        // Any line whose first word begins with '#' is a comment. Only image_start is kept, and a
        // later one replaces an earlier one.
        if (line.u8(w.spans[0].first) == '#') {
            uint64_t start = 0;
            if (startComment(line, w, &start))
                m.imageStart = start;
            continue;
        }
        if (!statusSeen) {
            uint64_t pos = 0;
            char s = 0;
            if (w.spans.size() < 2 || w.spans.size() > 3 || !number(line, w.spans[0], &pos)
                || !oneChar(line, w.spans[1], &s) || !isPassStatus(s))
                return false;
            uint64_t pass = 1;
            // The pass is optional, defaults to 1, and must lie in 1 to 9.
            if (w.spans.size() == 3 && (!number(line, w.spans[2], &pass) || pass < 1 || pass > 9))
                return false;
            m.currentPos = pos;
            m.currentStatus = s;
            m.currentPass = int(pass);
            statusSeen = true;
            continue;
        }
        RescueArea a;
        if (w.spans.size() != 3 || !number(line, w.spans[0], &a.pos) || !number(line, w.spans[1], &a.size)
            || !oneChar(line, w.spans[2], &a.status) || !IsRescueStatus(a.status) || a.size == 0
            || a.pos > uint64_t(INT64_MAX) - a.size)
            return false;
        // An area that starts before the previous end is out of order or overlapping.
        if (!m.areas.empty() && a.pos < m.End())
            return false;
        if (m.areas.size() >= maxAreas)
            return false;
        // A gap after the previous area is filled with '?' so the areas stay adjacent.
        if (!m.areas.empty() && a.pos > m.End())
            m.areas.push_back({m.End(), a.pos - m.End(), '?'});
        m.areas.push_back(a);
    }
    // A text with no status line is not a map, and a reader that is left not ok also rejects it.
    if (!statusSeen || !all.ok())
        return false;
    // After merging, maps that split the same statuses differently compare equal.
    mergeNeighbours(m.areas);
    *map = std::move(m);
    return true;
}

QByteArray FormatRescueMap(const RescueMap &map)
{
    QByteArray out;
    out.reserve(int(96 + map.areas.size() * 40));
    out += "# Mapfile. Created by norvane\n";
    char line[96];
    // The start comment is written only when it is known, before the status line.
    if (map.imageStart)
        out += startLine(*map.imageStart);
    out += "# current_pos  current_status  current_pass\n";
    // The values are padded to at least 8 hex digits, and number() reads them back.
    std::snprintf(line, sizeof line, "0x%08llX     %c               %d\n",
                  static_cast<unsigned long long>(map.currentPos), map.currentStatus, map.currentPass);
    out += line;
    out += "#      pos        size  status\n";
    for (const RescueArea &a : map.areas) {
        std::snprintf(line, sizeof line, "0x%08llX  0x%08llX  %c\n", static_cast<unsigned long long>(a.pos),
                      static_cast<unsigned long long>(a.size), a.status);
        out += line;
    }
    return out;
}

QString RescueMapStartFile(const QString &mapPath)
{
    return mapPath + QStringLiteral(".start");
}

bool ParseRescueMapStart(const uint8_t *data, size_t size, uint64_t *start)
{
    ByteReader all(data, size);
    size_t end = 0;
    while (end < size && all.u8(end) != '\n')
        ++end;
    // One line, its newline the last byte if any.
    if (end + 1 < size)
        return false;
    ByteReader line = all.sub(0, end);
    const Words w = wordsOf(line);
    return startComment(line, w, start) && all.ok();
}

int LoadRescueMapFile(const QString &path, RescueMap *map, QString *error)
{
    QByteArray bytes;
    const int found = readWholeFile(path, kMaxMapFileBytes, &bytes, error);
    // A missing map (0) and an unreadable one (-1) are passed on unchanged.
    if (found <= 0)
        return found;
    RescueMap m;
    if (!ParseRescueMap(reinterpret_cast<const uint8_t *>(bytes.constData()), size_t(bytes.size()), &m)) {
        *error = QStringLiteral("not a map file");
        return -1;
    }
    const QString side = RescueMapStartFile(path);
    QByteArray sideBytes;
    QString sideError;
    // A missing side file is allowed; a side file that cannot be read or does not parse makes the
    // whole map unusable.
    const int sideFound = readWholeFile(side, kMaxStartFileBytes, &sideBytes, &sideError);
    uint64_t start = 0;
    if (sideFound < 0 || (sideFound == 1 && !ParseRescueMapStart(reinterpret_cast<const uint8_t *>(sideBytes.constData()),
                                                                 size_t(sideBytes.size()), &start))) {
        *error = QStringLiteral("its side file %1 cannot be read (%2)")
                     .arg(side, sideFound < 0 ? sideError : QStringLiteral("not an image_start line"));
        return -1;
    }
    // When both the map and its side file give a start, they must agree.
    if (sideFound == 1 && m.imageStart && *m.imageStart != start) {
        *error = QStringLiteral("it says its image starts at byte %1 of the source, its side file %2 at byte %3")
                     .arg(*m.imageStart)
                     .arg(side)
                     .arg(start);
        return -1;
    }
    // The side file's start is used whenever it exists, including when the map has no start
    // comment.
    if (sideFound == 1)
        m.imageStart = start;
    *map = std::move(m);
    return 1;
}

bool SaveRescueMapFile(const QString &path, const RescueMap &map)
{
    return writeAtomically(path, FormatRescueMap(map));
}

bool SaveRescueMapStartFile(const QString &mapPath, uint64_t start)
{
    // The side file holds only the start comment line.
    return writeAtomically(RescueMapStartFile(mapPath), startLine(start));
}
