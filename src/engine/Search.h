// The search over the found-item lists: criteria, the name matcher, the date, size and
// deletion tests, and the walks that turn matching records into rows.
#pragma once
#include "engine/Records.h"

#include <QString>
#include <QStringView>
#include <cstdint>
#include <functional>
#include <unordered_map>

enum class SearchDeletion { Include, Exclude, Only };
// Which record time the date test reads (the order of the dialog's combo box).
enum class SearchTimeField { Created = 0, Modified = 1, Accessed = 2 };
enum class SearchSizeUnit { Bytes = 0, KB = 1, MB = 2, GB = 3 };
// How the record times of the searched file system are stored.
enum class SearchTimeFormat { Dos, FileTime, Other };

struct SearchDate {
    int day = 1;
    int month = 1;
    int year = 1970;
};

struct SearchCriteria {
    QString pattern;   // upper-cased
    SearchDeletion deletion = SearchDeletion::Include;
    bool dateTest = false;
    SearchTimeField timeField = SearchTimeField::Created;
    SearchDate from, to;
    bool sizeTest = false;   // also keeps folders out of the results
    uint64_t sizeFrom = 0;   // in units of sizeUnit
    uint64_t sizeTo = 0;
    SearchSizeUnit sizeUnit = SearchSizeUnit::Bytes;
};

// 1 when the upper-cased name matches the upper-cased pattern: a pattern without wildcards
// matches anywhere in the name; '*' and '?' follow the dialog's wildcard walk.
int MatchSearchName(QStringView name, QStringView pattern);
// 1 when the time (two halves of a FILETIME, or the DOS date in the low 16 bits of low) lies
// in the criteria's date range; always 1 for SearchTimeFormat::Other.
int IsDateInSearchRange(uint32_t low, uint32_t high, SearchTimeFormat format, const SearchCriteria &criteria);
// The size test (when sizeTest is set): a "to" of 0 switches it off; otherwise from <= size <= to
// with from < to. Sizes in KB, MB and GB are shifted and saturate.
bool PassesSearchSize(uint64_t size, const SearchCriteria &criteria);
bool PassesSearchDeletion(char deleted, const SearchCriteria &criteria);
// A tree path as the result list shows it: "This PC" paths lose their first 8 characters and
// their last one.
QString SearchPathText(const QString &treePath);

struct SearchMatch {
    const FolderRecord *folder = nullptr;   // one of the two is set
    const FileRecord *file = nullptr;
    QString path;
};

// The results-tree path of a folder record (null: the root folder), or empty when it has none.
// Called on the thread that walks.
using SearchFolderPath = std::function<QString(const FolderRecord *folder)>;
using SearchSink = std::function<void(const SearchMatch &match)>;

// The date test of both walks: a file found by its content, or a folder of that pass, is never
// matched by a time it does not have (IsNoFoundTime).
// Matching folders of the given partition, in list order (none when the size test is on).
// Folders without a path are skipped. Calls the worker checkpoint as it goes.
void SearchFolders(const SearchCriteria &criteria, SearchTimeFormat format, int16_t partitionKey,
                   const SearchFolderPath &folderPath, const SearchSink &add);
// The first folder record of each id (any partition), in list order.
using FirstFolderOfId = std::unordered_map<uint32_t, const FolderRecord *>;
FirstFolderOfId MapFirstFolderOfId();
// A file's folder: the first folder record with its parent's id; null for the root's files
// (parent rootId) and for files whose folder is not listed (then *listed is false).
const FolderRecord *FolderOfFile(const FileRecord &file, uint32_t rootId, const FirstFolderOfId &folders,
                                 bool *listed = nullptr);
// Matching files of every partition, in list order. A file's path is that of its folder
// (FolderOfFile); files of the root folder take the root's path. Files whose folder is not
// listed, or has no path, are skipped.
void SearchFiles(const SearchCriteria &criteria, SearchTimeFormat format, uint32_t rootId,
                 const FirstFolderOfId &folders, const SearchFolderPath &folderPath, const SearchSink &add);
