// One directory cluster read on its own: which bytes are sound directory entries, and the long
// names cut at its ends that tie it to the clusters around it.
#include "engine/fat/FatDirectoryPiece.h"
#include "engine/fat/FatEntries.h"

#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <vector>

namespace {

constexpr uint16_t kDate = (43 << 9) | (2 << 5) | 3;  // 2023-02-03
// DOS time packs hours, minutes and two-second units, so this reads 04:05:12.
constexpr uint16_t kTime = (4 << 11) | (5 << 5) | 6;

// Stores v little-endian, low byte first, as FAT keeps its fields: Put16(e, 28, 0x1234) writes
// 0x34 then 0x12.
void Put16(uint8_t *e, int at, uint16_t v)
{
    e[at] = uint8_t(v);
    e[at + 1] = uint8_t(v >> 8);
}

// Fills a 32-byte short entry at the standard FAT offsets. These are the 11-byte name, attributes,
// creation time and date, access date, high cluster word at 20, write time and date, low cluster
// word at 26 and size at 28. Bytes 12 and 13 are left untouched, so they stay zero in the tests'
// fresh clusters.
void Short(uint8_t *e, const char *name11, uint8_t attributes, uint32_t cluster, uint32_t size)
{
    std::memcpy(e, name11, 11);
    e[11] = attributes;
    Put16(e, 14, kTime);
    Put16(e, 16, kDate);
    Put16(e, 18, kDate);
    // A cluster of 0x10005 is split into 1 here and 5 at offset 26, and the last check of the test
    // relies on this split.
    Put16(e, 20, uint16_t(cluster >> 16));
    Put16(e, 22, kTime);
    Put16(e, 24, kDate);
    Put16(e, 26, uint16_t(cluster));
    Put16(e, 28, uint16_t(size));
    Put16(e, 30, uint16_t(size >> 16));
}

// Builds a long-name entry with its ordinal at 0, the long-name attribute at 11 and the short
// name's checksum at 13. The low byte of every name character is 'n'. Its cluster word at 26 stays
// zero.
void Long(uint8_t *e, uint8_t ordinal, uint8_t checksum)
{
    std::memset(e, 0, 32);
    e[0] = ordinal;
    e[11] = FatAttrLongName;
    e[13] = checksum;
    for (int at : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30})
        e[at] = 'n';
}

uint8_t Sum(const char *name11) { return FatShortNameChecksum(reinterpret_cast<const uint8_t *>(name11)); }

// Packs a set's checksum into the high byte and an ordinal into the low one, the form used by head
// and tail: Key(0x77, 2) is 0x7702.
uint16_t Key(uint8_t sum, unsigned ordinal) { return uint16_t((unsigned(sum) << 8) | ordinal); }

} // namespace

TEST(FatDirectoryPiece, SoundEntriesAndTheSetsCutAtItsEnds)
{
    const char *a = "FILEA   TXT", *b = "FILEB   TXT", *sub = "SUB        ";
    // With these limits, cluster 1000 and any size over 512000 bytes lie beyond the volume.
    FatPieceLimits limits;
    limits.clusterEnd = 1000;
    limits.volumeBytes = 1000 * 512;
    struct Case {
        const char *what;
        std::function<void(uint8_t *)> fill;
        bool directory;
        bool hasHead;
        uint16_t head;
        bool hasTail;
        uint16_t tail;
        uint32_t subfolder;
    };
    const std::vector<Case> cases = {
        {"a short entry first: the head of a set whose long entries lie before",
         [&](uint8_t *c) { Short(c, a, 0x20, 5, 100); }, true, true, Key(Sum(a), 1), false, 0, 0},
        {"long entries first without the last mark, then their short entry",
         [&](uint8_t *c) {
             // Ordinals 2 then 1, without the 0x40 last mark, mean the set began in the cluster
             // before. That cluster must end with ordinal 3, which is the head expected.
             Long(c, 2, Sum(a));
             Long(c + 32, 1, Sum(a));
             Short(c + 64, a, 0x20, 5, 100);
         },
         true, true, Key(Sum(a), 3), false, 0, 0},
        {"a set cut at the end after ordinals 3 and 2",
         [&](uint8_t *c) {
             Short(c, a, 0x20, 5, 100);
             for (int s = 1; s < 14; ++s)
                 Short(c + 32 * s, b, 0x20, 6, 10);
             // Slots 14 and 15 of sixteen. 0x43 opens a three-entry set, and ordinal 2 is the last
             // one read before the cluster ends, so the tail is this checksum with 2.
             Long(c + 32 * 14, 0x43, 0x77);
             Long(c + 32 * 15, 2, 0x77);
         },
         true, true, Key(Sum(a), 1), true, Key(0x77, 2), 0},
        {"a subfolder, and an end mark before the cut",
         [&](uint8_t *c) {
             // Attribute 0x10 makes this a folder, so its cluster 9 is the subfolder reported. The
             // zeroed slot after the second entry ends the directory.
             Short(c, sub, 0x10, 9, 0);
             Short(c + 32, a, 0x20, 5, 100);
         },
         true, true, Key(Sum(sub), 1), false, 0, 9},
        {"a folder's first cluster: its long names are no head",
         [&](uint8_t *c) {
             // A leading dot entry marks a folder's first cluster, so no earlier cluster can own
             // long entries and no head is reported.
             Short(c, ".          ", 0x10, 7, 0);
             Short(c + 32, "..         ", 0x10, 0, 0);
             Long(c + 64, 0x41, Sum(a));
             Short(c + 96, a, 0x20, 5, 100);
         },
         true, false, 0, false, 0, 0},
        {"a checksum that is not the short entry's", [&](uint8_t *c) {
             Long(c, 0x41, uint8_t(Sum(a) + 1));
             Short(c + 32, a, 0x20, 5, 100);
         }, false, false, 0, false, 0, 0},
        {"ordinals that do not count down", [&](uint8_t *c) {
             Long(c, 0x43, Sum(a));
             Long(c + 32, 1, Sum(a));
             Short(c + 64, a, 0x20, 5, 100);
         }, false, false, 0, false, 0, 0},
        {"a first cluster beyond the volume",
         [&](uint8_t *c) { Short(c, a, 0x20, 1000, 100); }, false, false, 0, false, 0, 0},
        {"a size beyond the volume",
         [&](uint8_t *c) { Short(c, a, 0x20, 5, 1000 * 512 + 1); }, false, false, 0, false, 0, 0},
        {"a folder with a size", [&](uint8_t *c) { Short(c, sub, 0x10, 9, 512); }, false, false, 0, false, 0, 0},
        {"a month 13", [&](uint8_t *c) {
             Short(c, a, 0x20, 5, 100);
             Put16(c, 24, (43 << 9) | (13 << 5) | 1);
         }, false, false, 0, false, 0, 0},
        {"a dot entry inside", [&](uint8_t *c) {
             Short(c, a, 0x20, 5, 100);
             Short(c + 32, "..         ", 0x10, 0, 0);
         }, false, false, 0, false, 0, 0},
        {"only files without a cluster", [&](uint8_t *c) { Short(c, a, 0x20, 0, 0); }, false, false, 0, false, 0, 0},
        {"zeroes", [](uint8_t *) {}, false, false, 0, false, 0, 0},
        {"text", [](uint8_t *c) { std::memset(c, 'x', 512); }, false, false, 0, false, 0, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Each case gets a fresh zeroed cluster, so every slot a case leaves unwritten reads as an
        // end mark.
        std::vector<uint8_t> cluster(512, 0);
        k.fill(cluster.data());
        const FatPieceInfo info = ReadFatDirectoryPiece(cluster.data(), cluster.size(), limits);
        EXPECT_EQ(info.directory, k.directory);
        // Head, tail and subfolder are checked only for clusters accepted as directories.
        if (!k.directory)
            continue;
        EXPECT_EQ(info.hasHead, k.hasHead);
        if (k.hasHead)
            EXPECT_EQ(info.head, k.head);
        EXPECT_EQ(info.hasTail, k.hasTail);
        if (k.hasTail)
            EXPECT_EQ(info.tail, k.tail);
        EXPECT_EQ(info.subfolder, k.subfolder);
    }
    // FAT16 entries keep the low word of the cluster: a high word does not put it beyond.
    std::vector<uint8_t> cluster(512, 0);
    // High word 1 gives cluster 65541, past clusterEnd 1000 under the default limits. With fat32
    // false only the low word 5 counts.
    Short(cluster.data(), a, 0x20, (1u << 16) | 5, 100);
    EXPECT_FALSE(ReadFatDirectoryPiece(cluster.data(), cluster.size(), limits).directory);
    limits.fat32 = false;
    EXPECT_TRUE(ReadFatDirectoryPiece(cluster.data(), cluster.size(), limits).directory);
}
