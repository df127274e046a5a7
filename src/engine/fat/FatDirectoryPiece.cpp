/*
 * Decides whether one cluster found on its own holds FAT directory entries by walking its 32-byte
 * entries once and giving up at the first that breaks a rule, so a rejected cluster returns with
 * directory false. Long-name sets are followed as their ordinals count down. A set already under
 * way at the cluster's start gives the head key, and one still open at its end gives the tail key,
 * so a caller can pair a tail with the head of the cluster that continues it. Short entries are
 * checked for dates, times, cluster and size, and the first subfolder cluster is kept.
 */
#include "engine/fat/FatDirectoryPiece.h"
#include "engine/fat/FatEntries.h"
#include "engine/TimeFields.h"
#include "platform/ByteReader.h"

namespace {

// Long names of at most 255 units take at most 20 entries.
constexpr unsigned kMaxOrdinal = 20;
// Bit of the first entry of a long-name set, the one with the highest ordinal; with the five
// ordinal bits it is the only bit a long-name first byte may carry.
constexpr uint8_t kLastOrdinal = 0x40;

// The year is never checked: any month from 1 to 12 with a day of at least 1 passes.
bool ValidDate(uint16_t date)
{
    const DosTime d = DosTimeFields(date, 0);
    return d.month >= 1 && d.month <= 12 && d.day >= 1;
}

bool ValidTime(uint16_t time)
{
    const DosTime d = DosTimeFields(0, time);
    return d.hour < 24 && d.minute < 60 && d.second < 60;
}

// Checksum 0x5A and ordinal 2 give key 0x5A02.
uint16_t Key(uint8_t checksum, unsigned ordinal)
{
    return uint16_t((unsigned(checksum) << 8) | ordinal);
}

} // namespace

FatPieceInfo ReadFatDirectoryPiece(const uint8_t *data, size_t bytes, const FatPieceLimits &limits)
{
    FatPieceInfo out;
    // A partial trailing entry is dropped: 100 bytes are read as three entries.
    bytes -= bytes % FatDirEntryBytes;
    if (!data || bytes < FatDirEntryBytes || !FatHoldsDirectoryEntries(data, bytes))
        return out;
    ByteReader r(data, bytes);
    out.dotPair = FatBeginsWithDotPair(data, bytes);
    // The live long-name set being read: the ordinal the next entry must carry and its checksum.
    unsigned expected = 0;
    uint8_t checksum = 0;
    bool open = false;  // a live set waits for its short entry
    bool inHead = true;  // no short entry and no set's first entry met yet
    unsigned listed = 0;
    uint32_t deletedSubfolder = 0;
    size_t pos = 0;
    for (; pos + FatDirEntryBytes <= bytes; pos += FatDirEntryBytes) {
        const uint8_t *e = data + pos;
        const uint8_t first = r.u8(pos);
        if (first == FatEndOfDirectory)
            break;
        const uint8_t attributes = r.u8(pos + 0x0B);
        if (attributes == FatAttrLongName) {
            // A deleted long-name entry belongs to no live set, so it may only stand between sets.
            if (first == FatDeletedMark) {
                if (open)
                    return out;  // a live set broken off
                inHead = false;
                continue;
            }
            const unsigned ordinal = first & 0x1F;
            // 0x43 opens a three-entry set; 0x83, or an ordinal of 0 or 21, rejects the cluster.
            if ((first & ~(kLastOrdinal | 0x1F)) != 0 || ordinal == 0 || ordinal > kMaxOrdinal)
                return out;
            const uint8_t sum = r.u8(pos + 0x0D);
            if (first & kLastOrdinal) {
                if (open)
                    return out;
                inHead = false;
            } else if (open) {
                if (ordinal != expected || sum != checksum)
                    return out;
            } else if (inHead && pos == 0) {
                // A set begun in the previous cluster: the key's ordinal is one above this entry,
                // the lowest one that cluster's tail holds, so entry 1 here pairs with a tail key
                // ending in 2.
                out.hasHead = true;
                out.head = Key(sum, ordinal + 1);
            } else {
                return out;  // a set without its first entry
            }
            checksum = sum;
            // After ordinal 3 the next entry must be 2; after 1 it must be the short entry
            // (expected 0).
            expected = ordinal - 1;
            open = true;
            continue;
        }
        const bool dot = first == '.';
        if (dot) {
            // Only as the first two entries of a folder's first cluster.
            if (!out.dotPair || pos >= 2 * FatDirEntryBytes || open)
                return out;
            inHead = false;
            continue;
        }
        const FatShortEntry s = DecodeFatShortEntry(e);
        if (open && (expected > 0 || first == FatDeletedMark))
            return out;  // a set cut short
        if (first != FatDeletedMark) {
            const uint8_t sum = FatShortNameChecksum(e);
            if (open && sum != checksum)
                return out;
            // A cluster opening with the short entry ends a set begun before it, so its head
            // ordinal is 1, matching a tail whose set ran down to 1.
            if (inHead && pos == 0) {
                out.hasHead = true;
                out.head = Key(sum, 1);
            } else if (out.hasHead && inHead && sum != (out.head >> 8)) {
                return out;
            }
        }
        inHead = false;
        open = false;
        // Deleted short entries pass the same date, time, cluster and size checks as live ones.
        if (!ValidDate(s.writeDate) || !ValidTime(s.writeTime) || (s.createDate != 0 && !ValidDate(s.createDate)) ||
            !ValidTime(s.createTime))
            return out;
        const uint32_t cluster = limits.fat32 ? s.FirstCluster() : s.clusterLow;
        if (cluster == 1 || cluster >= limits.clusterEnd)
            return out;
        if (s.IsDirectory() ? s.size != 0 : s.size > limits.volumeBytes)
            return out;
        if ((s.attributes & 0x08) && !s.IsDirectory())
            continue;  // a volume label
        // Cluster 0 is sound but does not count toward directory.
        if (cluster < 2)
            continue;
        ++listed;
        out.listsFiles = out.listsFiles || !s.IsDirectory();
        if (s.IsDirectory()) {
            // A live subfolder takes the slot first; the first deleted one is kept as the fallback
            // used after the loop.
            if (first != FatDeletedMark && out.subfolder == 0)
                out.subfolder = cluster;
            else if (deletedSubfolder == 0)
                deletedSubfolder = cluster;
        }
    }
    if (!r.ok())
        return out;
    // Only a loop that reached the last entry without an end mark leaves a set to continue next
    // door; entries 3 and 2 left open give a tail ordinal of 2.
    if (pos + FatDirEntryBytes > bytes && open) {
        out.hasTail = true;
        out.tail = Key(checksum, expected + 1);
    }
    if (out.subfolder == 0)
        out.subfolder = deletedSubfolder;
    // A cluster of "." and ".." alone still counts: an empty folder's first cluster.
    out.directory = listed > 0 || out.dotPair;
    return out;
}
