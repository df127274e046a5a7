/*
 * Tests found folder and file records against search criteria and hands each match, with its
 * display path, to a sink. MatchSearchName compares an upper-cased name with the pattern: it takes
 * a shortcut for empty, "*", "*.*" and wildcard-free patterns, and uses wildcardWalk otherwise.
 * The date, size and deletion tests are the other filters. SearchFolders walks FolderRecordList
 * for one partition key. SearchFiles walks FileRecordList and finds each file's folder through the
 * map from MapFirstFolderOfId, which the caller builds first. Both walks call WorkerCheckpoint
 * every 256 records.
 */
#include "engine/Search.h"
#include "engine/TimeFields.h"
#include "engine/carve/CarveScan.h"
#include "platform/Worker.h"

#include <unordered_map>

namespace {

bool isWild(QChar c)
{
    return c == QLatin1Char('*') || c == QLatin1Char('?');
}

// The wildcard walk over a pattern that holds '*' or '?'.
int wildcardWalk(QStringView n, QString p)
{
    // A run of '*' at the end counts as one.
    while (p.size() >= 2 && p.endsWith(QLatin1Char('*')) && p[p.size() - 2] == QLatin1Char('*'))
        p.chop(1);
    const qsizetype plen = p.size();
    const qsizetype nlen = n.size();
    const qsizetype last = plen - 1;
    // i indexes the pattern and k the name; star records that a '*' was passed, and s collects the
    // pattern characters read since the last '*'.
    qsizetype i = 0;
    qsizetype k = 0;
    bool star = false;
    QString s;
    while (i < plen) {
        const QChar c = p[i];
        if (c == QLatin1Char('*')) {
            s.clear();
            star = true;
            if (i == last)
                return 1;
            // l skips past every wildcard that follows this '*' to the next literal character.
            qsizetype l = i + 1;
            while (l < plen && isWild(p[l]))
                ++l;
            if (l >= plen)
                return 1;
            // One or more wildcards after the '*' and then a single final literal: the name
            // matches when it ends in that literal, e.g. "*?B" on "XB".
            if (l > i + 1 && l == last)
                return nlen > 0 && n[nlen - 1] == p[l] ? 1 : 0;
            // The '*' takes one name character, and the walk goes on at the first literal after
            // it.
            ++k;
            if (k < nlen) {
                i = l;
                continue;
            }
            return l == i + 1 && l == last && n.indexOf(p[l], l) >= 0 ? 1 : 0;
        }
        if (c == QLatin1Char('?')) {
            // A final '?': the last s.size() name characters, with their last one turned into '?',
            // must equal s. For example, "*AB?" on "XABC" gives s "AB?" and t "ABC", which becomes
            // "AB?", so it matches.
            if (i == last) {
                s += c;
                QString t = (nlen <= s.size() ? n : n.right(s.size())).toString();
                if (!t.isEmpty())
                    t[t.size() - 1] = QLatin1Char('?');
                return t == s ? 1 : 0;
            }
            if (k + 1 > plen)
                return 0;
            ++k;
            ++i;
            continue;
        }
        // Before any '*', each literal must match the name at the same position, so the pattern is
        // anchored at the name's start.
        if (!star) {
            if (k >= nlen || n[k] != c)
                return 0;
            ++k;
            ++i;
            continue;
        }
        if (k < nlen && n[k] == c) {
            // Returns 0 when two or more pattern characters remain but this is the name's last
            // character.
            if (i + 2 < plen && k + 1 >= nlen)
                return 0;
            s += c;
            // A final literal after a '*' matches only when the name ends with everything
            // collected since that '*'.
            if (i == last)
                return n.endsWith(s) ? 1 : 0;
            ++k;
            ++i;
            continue;
        }
        s += c;
        if (i == last && s.size() <= nlen)
            return n.endsWith(s) ? 1 : 0;
        if (k + 1 > nlen)
            return 0;
        // On a mismatch, the collected text is searched for from one position back; k then moves
        // to the last character of the occurrence found.
        const qsizetype found = n.indexOf(s, k > 0 ? k - 1 : 0);
        if (found < 0)
            return 0;
        k = found + s.size() - 1;
        if (k + 1 >= nlen)
            return i == last ? 1 : 0;
        ++k;
        ++i;
    }
    // The pattern ran out before any earlier return, which counts as a match.
    return 1;
}

int64_t dateKey(int64_t year, int64_t month, int64_t day)
{
    // A later date never gets a smaller key, because months are weighted by 30 and years by 12
    // months, which is enough for the range compare. For example, 2020-03-05 gives
    // ((2020*12+3)*30+5)*24.
    return ((year * 12 + month) * 30 + day) * 24;
}

const RecordTime &chosenTime(const RecordTimes &t, SearchTimeField field)
{
    // Modified reads t1 and Accessed reads t3; Created and any other value read t2.
    switch (field) {
    case SearchTimeField::Modified: return t.t1;
    case SearchTimeField::Accessed: return t.t3;
    case SearchTimeField::Created: break;
    }
    return t.t2;
}

// A time the record does not have (IsNoFoundTime) is within no range; times of no known form
// are not tested.
template <typename Rec> bool passesDate(const Rec &rec, SearchTimeFormat format, const SearchCriteria &c)
{
    if (!c.dateTest || format == SearchTimeFormat::Other)
        return true;
    const RecordTime &time = chosenTime(rec.times, c.timeField);
    return !IsNoFoundTime(rec, time) && IsDateInSearchRange(time.low, time.high, format, c) == 1;
}

bool nameMatches(const RecordName &name, const SearchCriteria &c)
{
    // Only the name is upper-cased here, because the criteria keep the pattern upper-cased
    // already.
    return MatchSearchName(name.Text().toUpper(), c.pattern) == 1;
}

// Every 256th record gives the worker a chance to pause or stop.
void checkpointEvery(uint32_t &counter)
{
    // The low 8 bits of the counter wrap to 0 on every 256th call.
    if ((++counter & 0xFF) == 0)
        WorkerCheckpoint();
}

} // namespace

int MatchSearchName(QStringView name, QStringView pattern)
{
    if (name.isEmpty() || pattern.isEmpty())
        return 0;
    const bool hasStar = pattern.contains(QLatin1Char('*'));
    // Without '*', every pattern character takes one name character, so a longer pattern cannot
    // match.
    if (!hasStar && pattern.size() > name.size())
        return 0;
    if (pattern == u"*")
        return 1;
    if (pattern == u"*.*")
        return name.contains(QLatin1Char('.')) ? 1 : 0;
    // A pattern with no wildcards matches anywhere in the name.
    if (!hasStar && !pattern.contains(QLatin1Char('?')))
        return name.contains(pattern) ? 1 : 0;
    return wildcardWalk(name, pattern.toString());
}

int IsDateInSearchRange(uint32_t low, uint32_t high, SearchTimeFormat format, const SearchCriteria &c)
{
    CivilTime t;
    switch (format) {
    // A DOS time carries its date in the low 16 bits; a FILETIME joins high and low, and ticks
    // that FileTimeFields rejects fail the test.
    case SearchTimeFormat::Dos: t = DosDateFields(uint16_t(low & 0xFFFF)); break;
    case SearchTimeFormat::FileTime:
        if (!FileTimeFields((uint64_t(high) << 32) | low, &t))
            return 0;
        break;
    case SearchTimeFormat::Other: return 1;
    }
    // A reversed range, or a year outside the range, fails before the full keys are compared.
    if (c.to.year < c.from.year || t.year < c.from.year || t.year > c.to.year)
        return 0;
    const int64_t key = dateKey(t.year, t.month, t.day);
    // Both ends of the range are inclusive.
    return dateKey(c.from.year, c.from.month, c.from.day) <= key && key <= dateKey(c.to.year, c.to.month, c.to.day)
               ? 1
               : 0;
}

bool PassesSearchSize(uint64_t size, const SearchCriteria &c)
{
    if (!c.sizeTest)
        return true;
    // Each unit step shifts by 10 bits. For example, 2 MB gives 2 << 20 = 2097152; a value that
    // would overflow the shift becomes UINT64_MAX.
    const int shift = int(c.sizeUnit) * 10;
    auto scaled = [shift](uint64_t v) { return shift && v > (UINT64_MAX >> shift) ? UINT64_MAX : v << shift; };
    const uint64_t from = scaled(c.sizeFrom);
    const uint64_t to = scaled(c.sizeTo);
    if (to == 0)
        return true;
    // from must be less than to, so equal bounds match no size.
    return from < to && from <= size && size <= to;
}

bool PassesSearchDeletion(char deleted, const SearchCriteria &c)
{
    // Deletion marks other than 'y' and 'n' pass both Exclude and Only.
    switch (c.deletion) {
    case SearchDeletion::Exclude: return deleted != 'y';
    case SearchDeletion::Only: return deleted != 'n';
    case SearchDeletion::Include: break;
    }
    return true;
}

QString SearchPathText(const QString &treePath)
{
    if (!treePath.startsWith(QLatin1String("This PC")))
        return treePath;
    // "This PC" has 7 characters, so mid(8) also drops the one after it; chop then removes the
    // last character.
    QString p = treePath.mid(8);
    p.chop(1);
    return p;
}

void SearchFolders(const SearchCriteria &c, SearchTimeFormat format, int16_t partitionKey,
                   const SearchFolderPath &folderPath, const SearchSink &add)
{
    // With the size test on, folders never appear in the results.
    if (c.sizeTest)
        return;
    uint32_t counter = 0;
    for (const FolderRecord &rec : FolderRecordList) {
        checkpointEvery(counter);
        if (rec.PartitionKey() != partitionKey || !nameMatches(rec.name, c) || !PassesSearchDeletion(rec.deleted, c)
            || !passesDate(rec, format, c))
            continue;
        const QString path = SearchPathText(folderPath(&rec));
        if (!path.isEmpty())
            add(SearchMatch{&rec, nullptr, path});
    }
}

FirstFolderOfId MapFirstFolderOfId()
{
    FirstFolderOfId firstOfId;
    firstOfId.reserve(FolderRecordList.Count());
    // emplace leaves an existing key in place, so each id keeps the first record of that id in
    // list order.
    for (const FolderRecord &rec : FolderRecordList)
        firstOfId.emplace(rec.Id(), &rec);
    return firstOfId;
}

const FolderRecord *FolderOfFile(const FileRecord &file, uint32_t rootId, const FirstFolderOfId &folders, bool *listed)
{
    // listed is set true first, so files of the root return null with listed still true.
    if (listed)
        *listed = true;
    if (file.ParentId() == rootId)
        return nullptr;
    const auto it = folders.find(file.ParentId());
    if (it != folders.end())
        return it->second;
    if (listed)
        *listed = false;
    return nullptr;
}

void SearchFiles(const SearchCriteria &c, SearchTimeFormat format, uint32_t rootId, const FirstFolderOfId &folders,
                 const SearchFolderPath &folderPath, const SearchSink &add)
{
    // Caches the path text per folder pointer, including null for the root, so folderPath runs
    // once per folder. Empty paths are cached too.
    std::unordered_map<const FolderRecord *, QString> paths;
    uint32_t counter = 0;
    for (const FileRecord &rec : FileRecordList) {
        checkpointEvery(counter);
        if (!nameMatches(rec.name, c) || !PassesSearchSize(rec.size, c) || !PassesSearchDeletion(rec.deleted, c)
            || !passesDate(rec, format, c))
            continue;
        bool listed = true;
        const FolderRecord *folder = FolderOfFile(rec, rootId, folders, &listed);
        if (!listed)
            continue;
        auto [at, fresh] = paths.try_emplace(folder);
        if (fresh)
            at->second = SearchPathText(folderPath(folder));
        if (!at->second.isEmpty())
            add(SearchMatch{nullptr, &rec, at->second});
    }
}
