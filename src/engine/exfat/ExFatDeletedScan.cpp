/*
 * Walks an exFAT volume's folders breadth first from the root and turns each checked file entry
 * set into a file or folder record. ForEachExFatSet finds sets in a directory's bytes by their
 * layout, checks their checksums a batch at a time and passes each good set to a callback.
 * AddExFatRecord adds the record and returns the folder record only for folders with a usable
 * first cluster. The scan queues each such folder once, by its record id, and passes its deleted
 * mark on to what it holds. The thread procedure clears both record lists first and ends by
 * setting ScanDone or StopRequested.
 */
#include "engine/exfat/ExFatDeletedScan.h"
#include "engine/Analysis.h"
#include "engine/AnalysisLog.h"
#include "engine/AnalysisProgress.h"
#include "engine/exfat/ExFatVolume.h"
#include "engine/fat/FatDirectoryReader.h"
#include "engine/Geometry.h"
#include "engine/Records.h"
#include "engine/ScanWorkers.h"
#include "platform/PageBuffer.h"
#include "platform/SharedState.h"

#include <QStringView>
#include <deque>
#include <unordered_set>
#include <vector>

uint32_t ForEachExFatSet(const uint8_t *data, size_t size, FunctionRef<void(const ExFatEntrySet &, size_t)> fn)
{
    // The sets are found by their layout a batch at a time and their checksums computed side by
    // side. A set whose checksum fails is stepped over whole: none of its secondaries starts a
    // set, as ParseExFatEntry entry by entry would find.
    constexpr size_t kBatch = 32;
    uint32_t found = 0;
    ExFatEntrySet set;
    const uint8_t *sets[kBatch];
    uint32_t counts[kBatch];
    uint16_t sums[kBatch];
    for (size_t at = 0; at + kExFatEntryBytes <= size;) {
        size_t n = 0;
        for (; n < kBatch && at + kExFatEntryBytes <= size; at += kExFatEntryBytes) {
            const uint32_t entries = ExFatSetLayout(data, size, at);
            if (entries == 0)
                continue;
            sets[n] = data + at;
            counts[n++] = entries;
            // Together with the loop's own step, this moves past every entry of the set: a 3-entry
            // set at offset 0 leaves at 64, then 96, the next place a set is looked for.
            at += size_t(entries - 1) * kExFatEntryBytes;
        }
        ExFatSetChecksums(sets, counts, n, sums);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t *first = sets[i];
            // The stored checksum is bytes 2 and 3 of the file entry, low byte first. A set that
            // fails is dropped, but its entries stay skipped, as at already moved past them.
            if (sums[i] != uint16_t(first[2] | first[3] << 8) || !ReadExFatSet(first, counts[i], set))
                continue;
            fn(set, size_t(first - data));
            ++found;
        }
    }
    return found;
}

FolderRecord *AddExFatRecord(const ExFatEntrySet &set, uint32_t parent, bool inDeleted, int16_t partitionKey)
{
    const char deleted = (set.deleted || inDeleted) ? 'y' : 'n';
    // ReadExFatSet ends the name at its first NUL.
    const NulFreeName name{{}, QStringView(set.name, qsizetype(set.nameLength))};
    const RecordTimes times = ExFatRecordTimes(set);
    if (set.IsDirectory()) {
        // A folder is known by its first cluster: without one it would stand for the root.
        if (set.firstCluster < 2 || set.firstCluster == kLostFolderId)
            return nullptr;
        return AddFolderRecord(name, deleted, parent, set.firstCluster, 0, times, partitionKey);
    }
    // The last value is the tail past the valid data. ReadExFatSet clamps validDataLength to
    // dataLength, so this never wraps.
    AddFileRecord(name, deleted, set.dataLength, parent, set.firstCluster, set.dataLength - set.validDataLength, times);
    AddFoundFileBytes(set.dataLength);
    return nullptr;
}

namespace {

// A folder waiting to be read: its first cluster, its byte length from the stream entry, whether
// its clusters run without a FAT chain, and whether its contents count as deleted.
struct PendingFolder {
    uint32_t id = 0;
    uint64_t length = 0;
    bool noFatChain = false;
    bool deleted = false;
};

class ExFatDeletedScan {
public:
    explicit ExFatDeletedScan(AnalysisPage *page)
        : page_(page), volume_(ExFatVolume::Working()),
          key_(WizardModes.PartitionMode ? int16_t(WizardModes.CurrentPartitionKey) : 0)
    {
    }
    void Run()
    {
        if (!volume_.usable)
            return;
        const uint32_t root = uint32_t(WorkingGeometry.RootDirStart);
        // The root is marked first, so a set naming the root's cluster is never queued. Its
        // contents get parent 0.
        visited_.insert(root);
        Read(PendingFolder{root, 0, false, false}, 0);
        while (!queue_.empty()) {
            const PendingFolder f = queue_.front();
            queue_.pop_front();
            Read(f, f.id);
        }
    }

private:
    void Read(const PendingFolder &f, uint32_t parent)
    {
        // A folder that cannot be read is skipped, and nothing under it is ever queued.
        if (!ReadExFatDirectory(volume_, f.id, f.length, f.noFatChain, buffer_))
            return;
        ForEachExFatSet(buffer_.data(), buffer_.size(), [&](const ExFatEntrySet &set, size_t) {
            if (FolderRecord *folder = AddExFatRecord(set, parent, f.deleted, key_)) {
                const uint32_t id = folder->Id();
                // Inserting into visited_ reads each first cluster once, which stops loops where a
                // folder names an ancestor's cluster.
                if (volume_.ValidCluster(id) && visited_.insert(id).second)
                    queue_.push_back(PendingFolder{id, set.dataLength, set.noFatChain, folder->deleted == 'y'});
            }
            ReportFoundRecord(page_, QStringView(set.name, qsizetype(set.nameLength)), &counter_);
        });
    }

    AnalysisPage *page_;
    ExFatVolume volume_;
    int16_t key_;
    PageBuffer buffer_;
    std::unordered_set<uint32_t> visited_;
    std::deque<PendingFolder> queue_;
    int32_t counter_ = 0;
};

// The second pass of the partition search ends as the partition scans end; the deleted-data
// scan with Stop.
int Finish(AnalysisPage *page)
{
    if (WizardModes.PartitionMode)
        page->ScanDone = 1;
    else
        page->StopRequested = 1;
    page->Repaint();
    return 1;
}

} // namespace

int ExFatDeletedScanThreadProc(AnalysisPage *page)
{
    if (!page)
        return 0;
    page->RequestTimers(AnalysisTimerCommand::StartCycle);
    // Both lists are emptied so that a second run does not add to the records of the first.
    FreeFolderRecords();
    FreeFileRecords();
    {
        ExFatDeletedScan scan(page);
        scan.Run();
    }
    return Finish(page);
}
