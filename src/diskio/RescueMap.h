// The map of an imaging run, in the mapfile format of GNU ddrescue: comment lines ("#"), the
// status line "current_pos current_status [current_pass]", then "pos size status" lines in
// hexadecimal bytes of the source. Status: '?' not tried, '*' not trimmed, '/' not scraped,
// '-' bad, '+' copied. A map written by either program is read by the other.
#pragma once
#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct RescueArea {
    uint64_t pos = 0;
    uint64_t size = 0;
    char status = '?';
    bool operator==(const RescueArea &) const = default;
};

struct RescueMap {
    uint64_t currentPos = 0;
    char currentStatus = '?';   // the pass letter: '?' copying, '*' trimming, '/' scraping, '-' retrying, '+' done
    int currentPass = 1;
    // The byte of the source the image's first byte holds, written as the comment
    // "# image_start 0xHEX" (other readers pass it over); none when the map does not say (a map
    // of another program, which then holds the source's bytes at their own positions).
    std::optional<uint64_t> imageStart;
    // Sorted, adjacent, none empty; neighbours of the same status are merged.
    std::vector<RescueArea> areas;

    // A map of one area [0, end) with status s.
    static RescueMap Fresh(uint64_t end, char s = '?');
    // The end of the last area.
    uint64_t End() const;
    // Sets [pos, pos + size) to status s (areas grow to cover it).
    void Mark(uint64_t pos, uint64_t size, char s);
    // The status at byte pos ('?' past the areas).
    char StatusAt(uint64_t pos) const;
    // Bytes of [from, to) with status s.
    uint64_t Bytes(char s, uint64_t from = 0, uint64_t to = UINT64_MAX) const;
    // Areas of status s inside [from, to), cut to it.
    std::vector<RescueArea> AreasOf(char s, uint64_t from = 0, uint64_t to = UINT64_MAX) const;
    // Areas of [from, to) not '+', cut to it, neighbours merged.
    std::vector<RescueArea> NotCopied(uint64_t from, uint64_t to) const;
    bool operator==(const RescueMap &) const = default;
};

bool IsRescueStatus(char c);

// The map in bytes; false for anything that is not a whole, well-formed map: a line that does not
// parse, areas out of order, overlapping or wrapping, more than maxAreas areas.
bool ParseRescueMap(const uint8_t *data, size_t size, RescueMap *map, size_t maxAreas = 4000000);
// The map as ddrescue writes it (a comment naming the writer, the status line, the areas).
QByteArray FormatRescueMap(const RescueMap &map);

// The side file that keeps a map's image start where another program rewrites the map without
// the comment: mapPath with ".start" added, holding the comment line alone.
QString RescueMapStartFile(const QString &mapPath);
// The start a side file's bytes give; false unless they are that one comment line.
bool ParseRescueMapStart(const uint8_t *data, size_t size, uint64_t *start);

// Reads a map file: 1 read, 0 missing, -1 unreadable or not a map (error says why). A map
// without the image start comment takes it from its side file when that exists; a side file
// that cannot be read or names another start than the map's comment makes the map unusable.
int LoadRescueMapFile(const QString &path, RescueMap *map, QString *error);
// Writes a map file atomically: a new file beside it, synced, renamed over the old one, the
// folder synced. False with errno set when any step fails (the old file then stays).
bool SaveRescueMapFile(const QString &path, const RescueMap &map);
// Writes the side file of the map at mapPath, atomically as the map.
bool SaveRescueMapStartFile(const QString &mapPath, uint64_t start);
