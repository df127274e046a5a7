// The MFT read in blocks of records, each fixed up and summarized, in the order of the records:
// helper threads read and parse blocks ahead of the thread that takes them, which gets the same
// blocks as a walk without helpers.
#pragma once
#include "engine/ntfs/NtfsRecord.h"
#include "diskio/SectorReader.h"
#include "engine/ntfs/NtfsRuns.h"
#include "platform/PageBuffer.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// One record of a block as the parse left it.
struct ParsedMftRecord {
    NtfsRecordSummary summary;
    bool summarized = false;  // a FILE record with a usable header: summary holds it
    bool named = false;       // a base record whose preferred $FILE_NAME was read
    uint16_t nameLength = 0;  // units before the name's first 0
    uint32_t nameAt = 0;      // in the block's names
    uint32_t parent = 0;
};

struct MftBlock {
    uint32_t first = 0;  // record number of the first record
    uint32_t count = 0;
    PageBuffer bytes;    // the records, fixed up
    std::vector<ParsedMftRecord> records;
    std::vector<char16_t> names;
    bool readFailed = false;
    bool done = false;

    uint8_t *Record(uint32_t i, uint32_t recordBytes) { return bytes.data() + size_t(i) * recordBytes; }
};

struct MftWalkShape {
    std::string device;
    const NtfsRunList *runs = nullptr;
    uint32_t sectorsPerRecord = 0;
    uint32_t recordBytes = 0;
    uint32_t records = 0;        // records walked: 0 .. records - 1
    uint32_t blockRecords = 0;   // records per block
    // Records per read of a walk without helpers, a multiple of blockRecords: a block whose
    // helper could not read it is read again in the frame such a walk reads it in, so that a
    // failing read loses the same sectors.
    uint32_t frameRecords = 0;
};

// Reads records [first, first + count) into the block and parses them. A read that fails leaves
// readFailed set (the bytes as the reader left them, parsed all the same).
void ReadMftBlock(const MftWalkShape &shape, uint32_t first, uint32_t count, MftBlock &block);

// The helper threads for shape's walk (none when helpers is 0 or the system gives none). Block i
// holds records from i * blockRecords. Blocks are first read without asking the bad-sector
// question (on a helper through the scan's device); a block whose read failed is read again by
// the taking thread, asking, in its frame, over zeros: sectors skipped read as zeros rather than
// as the records an earlier read left in the buffer.
class MftBlockReader {
public:
    MftBlockReader(const MftWalkShape &shape, unsigned helpers);
    ~MftBlockReader();
    MftBlockReader(const MftBlockReader &) = delete;
    MftBlockReader &operator=(const MftBlockReader &) = delete;

    unsigned Helpers() const { return unsigned(threads_.size()); }
    uint32_t Blocks() const { return blocks_; }
    // Block i, read and parsed; the caller's until it takes block i + 1. Blocks are taken in order.
    MftBlock &Take(uint32_t i);

private:
    void Work();
    void ReadAgain(uint32_t first, uint32_t count, MftBlock &block);

    const MftWalkShape shape_;
    const uint32_t blocks_;
    const SectorReadShare share_;  // made on the taking thread
    std::vector<std::unique_ptr<MftBlock>> slots_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable more_, done_;
    uint32_t next_ = 0;     // the next block a helper takes
    uint32_t taken_ = 0;    // blocks the caller has taken
    bool cancel_ = false;
    PageBuffer frame_;          // the frame last read again
    uint32_t frameFirst_ = 0;
    bool frameHeld_ = false;
};

// Helper threads a walk gets on this machine: one core is the scan's.
unsigned MftWalkHelpers();
