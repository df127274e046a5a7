// Data runs of non-resident NTFS attributes, the run list of $MFT, and reading MFT records
// through it.
//
// Sector numbers are absolute sectors of the source, 64-bit. Reads go through ReadSectors with
// the device path given (SourceSelection.CurrentDevicePath() for the current source) and
// SourceSelection.SectorSize bytes per sector.
#pragma once
#include "engine/ntfs/NtfsRecord.h"
#include "engine/ntfs/NtfsRecordCopies.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct NtfsRun {
    uint64_t start = 0;    // first sector; 0 for a sparse run
    uint64_t length = 0;   // sectors
    uint64_t offset = 0;   // sectors of the runs before it: where it lies in the attribute
    bool sparse = false;   // no clusters behind it (reads as zeros)
};

// More runs than any real attribute has; a list that reaches it stops growing.
constexpr size_t kNtfsRunLimit = size_t(1) << 22;
// Records taken from one attribute list, runs of a non-resident attribute list, and the bytes of
// an attribute list that are read.
constexpr uint32_t kAttributeListRefLimit = 100;
constexpr uint32_t kAttributeListRunLimit = 300;
constexpr uint32_t kAttributeListByteLimit = 256 * 1024;

struct NtfsRunList {
    std::vector<NtfsRun> runs;
    uint64_t totalSectors = 0;     // sum of the lengths
    size_t limit = kNtfsRunLimit;  // runs it may hold
    bool full = false;             // a run was refused (limit reached or no memory)
    // ReadFileDataRuns: the data is stored in compression units of 2^compressionUnit clusters
    // (0: not compressed).
    uint8_t compressionUnit = 0;

    size_t Count() const { return runs.size(); }
    bool Empty() const { return runs.empty(); }
    void Clear();
};

// Appends one run. 1 go on, 0 stop (the list holds its limit, or memory ran out; nothing added).
int AppendRun(NtfsRunList &list, uint64_t start, uint64_t length, bool sparse);

enum class NtfsRunsEnd {
    Complete,   // the terminating 0 byte, or the end offset reached at a run boundary
    Malformed,  // a header or field past the end, a field of more than 8 bytes, a run without a
                // length, a cluster number below 0, or a sector number that overflows
    Full,       // the list refused a run
};

// Decodes the mapping pairs in record[pairsOffset, endOffset) (endOffset bounded by length) and
// appends their runs: length × sectorsPerCluster sectors each; the first real run starts at
// partitionStart + its cluster × sectorsPerCluster, every later one at the previous real run's
// cluster plus its signed offset; a pair without an offset field is sparse. The runs decoded
// before a damaged pair are kept. clusters (when given) receives the clusters decoded.
NtfsRunsEnd DecodeDataRuns(const uint8_t *record, size_t length, NtfsRunList &list, uint64_t partitionStart,
                           uint32_t pairsOffset, uint32_t endOffset, uint32_t sectorsPerCluster,
                           uint64_t *clusters = nullptr);
// The same over an attribute found by the walk.
NtfsRunsEnd DecodeAttributeRuns(const uint8_t *record, const NtfsAttribute &attribute, NtfsRunList &list,
                                uint64_t partitionStart, uint32_t sectorsPerCluster, uint64_t *clusters = nullptr);

// The sector at a position (in sectors from the attribute's start) of a run list. False when the
// position lies beyond the runs or in a sparse run. contiguous (when given) receives the sectors
// from there to the end of that run.
bool RunListSectorAt(const NtfsRunList &list, uint64_t position, uint64_t &sector, uint64_t *contiguous = nullptr);

// Cuts a run list at a number of sectors: the run that holds that position is shortened, the
// runs after it are dropped.
void CutRunsAt(NtfsRunList &list, uint64_t sectors);

// The bounds of $MFT's run list: it ends before a sparse run or a run reaching past partitionEnd
// (one past the partition's last sector; 0 = no bound); a run over sectors that an earlier run
// already holds becomes a hole of the same length (the records after it keep their numbers);
// the list is cut at dataSectors (the sectors of $MFT's allocated size; 0 = unknown) and at the
// sectors of the partition.
void BoundMftRunList(NtfsRunList &list, uint64_t dataSectors, uint64_t partitionStart, uint64_t partitionEnd);

// The bounds of a file's run list on its volume [partitionStart, partitionEnd) (partitionEnd 0 =
// no bound): it ends before the first run that is not sparse and lies outside the volume, or
// after which the runs that are not sparse would hold more sectors than the volume has.
// Sparse runs hold no sectors and may be of any length.
void BoundFileRunList(NtfsRunList &list, uint64_t partitionStart, uint64_t partitionEnd);

// The run list of $MFT, rebuilt by LoadMftRunList; read by the MFT walk, the preview and the
// savers.
extern NtfsRunList MftRunList;

// Builds MftRunList from $MFT's record 0 at mftLba (SectorsPerMftRecord of WorkingGeometry sectors
// per record): the runs of its unnamed $DATA, and when it has an $ATTRIBUTE_LIST the extents held
// in the records it names, each starting at the VCN where the one before ended, up to the first
// one missing, bounded by BoundMftRunList with the allocated size of the extent at VCN 0 and
// SourceSelection.PartitionLastLba. An unreadable record 0 leaves the list empty.
void LoadMftRunList(uint64_t partitionStart, const char *devicePath, uint64_t mftLba, uint32_t sectorsPerCluster);

// The first sector of MFT record n through MftRunList and WorkingGeometry.SectorsPerMftRecord.
// 1 found; 0 with sector 0 when no run covers it.
int MftRecordToSector(uint64_t record, uint64_t &sector);
// The same over given runs and sectors per record.
int RecordToSectorInRuns(uint64_t record, const NtfsRunList &runs, uint32_t sectorsPerRecord, uint64_t &sector);

// Reads count consecutive MFT records from record first through runs into buffer (count ×
// sectorsPerRecord × SectorSize bytes), one read per piece of a run (a record that straddles two
// runs is read in two pieces; sparse pieces read as zeros). Returns the number of records that the
// runs cover (those come first; the rest of the buffer is zeroed). readFailed (when given) is set
// when a read reported a failure.
uint32_t ReadMftRecords(const char *devicePath, const NtfsRunList &runs, uint32_t sectorsPerRecord,
                        uint64_t first, uint32_t count, uint8_t *buffer, bool *readFailed = nullptr);

// The entries of a record's first $ATTRIBUTE_LIST: resident, from its value; non-resident, read
// from its runs (at most kAttributeListRunLimit runs and kAttributeListByteLimit bytes). False
// when the record has no usable attribute list.
bool ReadAttributeListEntries(const uint8_t *record, uint32_t recordSize, const char *devicePath,
                              uint64_t partitionStart, uint32_t sectorsPerCluster,
                              std::vector<NtfsAttributeListEntry> &entries);

// Appends to ExtensionRecordRefs (while it holds fewer than kExtensionRecordCapacity) the record
// numbers named by the entries of the record's $ATTRIBUTE_LIST, whatever their type (fixed size:
// the whole length). A non-resident list is read from the current source through the working
// geometry (ClusterBaseLba, SectorsPerCluster).
void CollectAttributeListRefs(const uint8_t *record, size_t length);

// Reads the record at recordSector (SectorsPerMftRecord sectors), fixes it up and appends to refs
// the record numbers of its attribute list entries of the given type, while refs holds fewer than
// kAttributeListRefLimit.
void ReadAttributeListRefs(uint64_t recordSector, const char *devicePath, std::vector<uint32_t> &refs,
                           uint64_t partitionStart, uint32_t type, uint32_t sectorsPerCluster);

// The FILE records the signature scan carved, by their own numbers (0x2C), so that a file's other
// records can be found where its volume's $MFT no longer says where they are.
// Each keeps the numbers that rank the copies of one number (NtfsCopiesThatGo).
class CarvedRecordIndex {
public:
    void Clear(const char *devicePath);
    void Add(const NtfsRecordCopy &record) { records_.push_back(record); }
    // Sorts what was added by number, then sector; Sectors finds nothing before.
    void Seal();
    // The sectors of the records numbered number, the nearest to near first, for the source
    // devicePath (none for another source).
    std::vector<uint64_t> Sectors(const char *devicePath, uint32_t number, uint64_t near) const;
    // What was added, sorted once sealed.
    const std::vector<NtfsRecordCopy> &Records() const { return records_; }

private:
    std::string device_;
    std::vector<NtfsRecordCopy> records_;
    bool sealed_ = false;
};
extern CarvedRecordIndex CarvedRecords;

// Finds MFT record number of the file whose record numbered nearNumber lies at nearSector, and
// reads it into buffer (sectorsPerRecord sectors, fixed up): through MftRunList, else among
// CarvedRecords, else at its place counted from nearSector (a run of records without a gap),
// within the selected range. A record read counts only when it is a FILE record, carries that
// number when it carries one (0x2C), and accept says it is the one wanted. sector (when given)
// receives where it was found.
bool FindFileRecord(const char *devicePath, uint32_t number, uint32_t nearNumber, uint64_t nearSector,
                    uint32_t sectorsPerRecord, uint8_t *buffer, const std::function<bool(const uint8_t *)> &accept,
                    uint64_t *sector = nullptr);

// What ReadFileDataRuns found of the data besides its runs.
struct NtfsDataFound {
    bool sized = false;        // the extent at VCN 0 was found
    uint64_t dataSize = 0;     // its data size
};

// The runs of a file's $DATA named stream (empty: the unnamed one) from its MFT record at recordSector (sectorsPerRecord
// sectors; 0: SectorsPerMftRecord of WorkingGeometry): the extent in the record, or with an
// $ATTRIBUTE_LIST every extent it names, each starting at the VCN where the one before ended and
// each extension record found by FindFileRecord, up to the first that cannot be found or does
// not belong to the file (BelongsToBaseRecord), cut at the allocated size of the extent at VCN 0.
// runs is cleared first; no runs when the record is not "FILE" or its data is resident.
// runs.compressionUnit comes from the extent at VCN 0.
void ReadFileDataRuns(uint64_t partitionStart, const char *devicePath, uint64_t recordSector, NtfsRunList &runs,
                      uint32_t sectorsPerCluster, NtfsDataFound *found = nullptr, uint32_t sectorsPerRecord = 0,
                      std::u16string_view stream = {});
// The same from the record's bytes as read (not fixed up) at recordSector.
void FileDataRunsOfRecord(uint64_t partitionStart, const char *devicePath, uint64_t recordSector,
                          const uint8_t *record, NtfsRunList &runs, uint32_t sectorsPerCluster,
                          NtfsDataFound *found = nullptr, uint32_t sectorsPerRecord = 0,
                          std::u16string_view stream = {});
