// Directories of the working FAT12, FAT16 or FAT32 volume read for the scans that walk them (deleted,
// formatted): clusters in runs of large reads, the FAT12 and FAT16 root in pieces, each kept entry decoded
// with its long name.
#pragma once
#include "engine/Records.h"
#include "engine/fat/FatEntries.h"
#include "platform/FunctionRef.h"
#include "platform/PageBuffer.h"

#include <QByteArrayView>
#include <QStringView>
#include <cstdint>
#include <memory>
#include <vector>

class AnalysisPage;
class FatTableReader;

// A FAT directory holds at most 65,536 entries.
constexpr size_t FatMaxDirectoryBytes = size_t(65536) * FatDirEntryBytes;

// How an end-of-directory entry acts and where a directory's clusters end.
enum class FatDirKind {
    Root,     // ends the entries of its 512-byte sector only
    Folder,   // ends the folder; the first cluster must begin with "." and ".."
    Guessed,  // a folder whose chain is gone, read from the clusters that follow its first one:
              // as Folder, and a later cluster that begins with "." and ".." (another folder's)
              // or does not hold directory entries ends it
    Piece,    // clusters of a folder found without its first cluster: read as they are
};

// One kept directory entry. The names point into the reader and last until the next entry.
struct FatFoundEntry {
    QByteArrayView ansi;  // the short name; empty when the long name is used
    QStringView wide;
    bool deleted = false;  // the entry's own mark (0xE5)
    bool directory = false;
    uint32_t cluster = 0;
    uint32_t size = 0;
    RecordTimes times;
};

class FatDirectoryReader {
public:
    using EntryFn = FunctionRef<void(const FatFoundEntry &)>;

    // From WorkingGeometry and SourceSelection. minBufferBytes: the buffer holds at least this.
    explicit FatDirectoryReader(size_t minBufferBytes = 0);
    ~FatDirectoryReader();
    FatDirectoryReader(const FatDirectoryReader &) = delete;
    FatDirectoryReader &operator=(const FatDirectoryReader &) = delete;

    // A FAT12, FAT16 or FAT32 volume with a cluster size of 1 to 256 sectors of a supported sector size,
    // and the buffer could be had.
    bool Usable() const { return usable_; }
    bool Fat32() const { return fat32_; }
    uint32_t SectorBytes() const { return sectorBytes_; }
    uint32_t SectorsPerCluster() const { return spc_; }
    size_t ClusterBytes() const { return clusterBytes_; }
    // One past the highest cluster a chain may hold (FatClusterEnd).
    uint32_t ClusterEnd() const { return clusterEnd_; }
    size_t BufferBytes() const { return buffer_.size(); }

    // Reads sectors (at most BufferBytes) into the buffer, zeroed first so that a failed read
    // leaves no bytes of an earlier directory behind. Sectors of a folder that cannot be read
    // are counted in UnreadFolderSectors, unless folder is false (sectors searched, not a folder's).
    const uint8_t *Read(uint64_t lba, uint32_t sectors, bool folder = true);
    // FAT1 marks the cluster free.
    bool ClusterFree(uint32_t cluster);
    // chain holds a folder's first cluster only, and FAT1 marks it free (its chain was freed or
    // the FAT re-made): appends the free clusters that follow it, up to maxClusters in all and
    // the volume's end (ReadDirectory as Guessed reads them while they hold that folder's entries). Returns whether it did so (the folder is then read as Guessed).
    bool GuessFollowingClusters(std::vector<uint32_t> &chain, size_t maxClusters);

    // The cluster begins with "." and ".." of a folder other than the one whose entry names it:
    // its ".." names another parent than parent (0: the root), or FAT1 has the cluster in use and
    // its "." gives another creation time than created (t2 of the entry). Reads the cluster's
    // first sector.
    bool HoldsOtherFolder(uint32_t cluster, uint32_t parent, const RecordTimes &created);

    // The root directory: FAT32 the chain of RootDirStart, FAT16 the RootDirSectors from
    // RootDirStart, clipped to PartitionLastLba.
    void ReadRoot(EntryFn entry);
    // A directory along chain (clusters below ClusterEnd), in runs of consecutive clusters up to
    // 1 MiB, clipped to PartitionLastLba. Dot entries, long-name entries, volume labels and
    // entries whose names fail the name check are passed over, and so are folders and files of
    // some bytes that name no cluster (an empty file names none). FAT12 and FAT16 entries keep the
    // low word of the cluster number only (the high word is reserved there). Each cluster is
    // read once by a reader: a chain ends before a cluster that an earlier directory (the FAT32
    // root too) was read from, so that chains that run into each other list no entry twice.
    // The first context clusters of chain are not read: they only lie before the others, where
    // a long name may start. Returns the number of clusters read after them.
    size_t ReadDirectory(const std::vector<uint32_t> &chain, FatDirKind kind, EntryFn entry, size_t context = 0);
    // A directory was read from the cluster.
    bool WasRead(uint32_t cluster) const;

private:
    void MarkRead(uint32_t cluster);
    size_t ParseRun(const uint8_t *data, size_t bytes, uint64_t firstLba, const FatDirectoryLayout &layout, bool root,
                    EntryFn entry);

    bool usable_ = false;
    bool fat32_ = false;
    uint32_t sectorBytes_ = 512;
    uint32_t spc_ = 0;
    uint64_t clusterBase_ = 0;
    size_t clusterBytes_ = 0;
    uint32_t clusterEnd_ = 0;
    uint32_t runClusters_ = 1;
    PageBuffer buffer_;
    std::vector<bool> read_;   // clusters a directory was read from, by cluster number
    std::vector<bool> unread_; // of the run in hand, the clusters that could not be read
    std::unique_ptr<FatTableReader> fat_;
    FatFoundEntry found_;
    FatShortName shortName_;
    char16_t longName_[FatLongNameBufferUnits] = {};
};

// The progress line of a scan adding records: found bytes, the counts of both lists and name.
void ReportFoundRecord(AnalysisPage *page, QStringView name, int32_t *counter);
