// VHD images: fixed, dynamic and differencing. A differencing image reads the sectors it does
// not hold from its parent, a VHD opened as a backing file (BackingDisk.h) with its own parents.
#pragma once
#include "diskio/virtual/ClusterTableCache.h"
#include "diskio/virtual/VirtualDiskReader.h"
#include "diskio/virtual/VirtualFile.h"

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

constexpr uint32_t kVhdFixed = 2;
constexpr uint32_t kVhdDynamic = 3;
constexpr uint32_t kVhdDifferencing = 4;

struct VhdFooter {
    uint64_t dataOffset = 0;
    uint64_t currentSize = 0;
    uint32_t diskType = 0;
    uint8_t uniqueId[16] = {};
};

struct VhdDynamicHeader {
    uint64_t tableOffset = 0;
    uint32_t maxTableEntries = 0;
    uint32_t blockSize = 0;
    QString parentName;    // as stored, "\" and all
    uint8_t parentUniqueId[16] = {};   // the parent's footer's id; zeros when not written
    uint64_t sectorsPerBlock = 0;
    uint64_t bitmapBytes = 0;
    uint64_t bitmapSectors = 0;
};

constexpr size_t kVhdFooterBytes = 512;
constexpr size_t kVhdDynamicHeaderBytes = 1024;

// The footer (512 bytes): false when it does not begin with the cookie "conectix".
bool ParseVhdFooter(const uint8_t *data, size_t size, VhdFooter *footer);
// The dynamic header (1,024 bytes), its block size and table checked against the file's size:
// false when it is not usable.
bool ParseVhdDynamicHeader(const uint8_t *data, size_t size, uint64_t fileSize, VhdDynamicHeader *header);

enum class VhdChainResult { Accepted, ParentNotFound, ParentInUse, ParentCorrupted };

class VhdImage : public VirtualDiskReader {
public:
    VhdImage();
    ~VhdImage() override;

    // Opens the image's own file; a differencing image reads nothing of its parent until
    // OpenParents.
    int Open(const QString &path) override;
    // With the image open: opens its parent (found by FindVhdParent beside childPath) as a backing
    // file, which opens its own parents in turn. A parent that cannot be used is refused, never
    // read. The image's own parent must be found; the parent of a VHD opened as a backing file
    // may be missing (what it does not hold then fails to read).
    VhdChainResult OpenParents(const QString &childPath);
    // The answer of the last OpenParents.
    VhdChainResult ParentResult() const { return parentResult_; }
    // Where the last OpenParents failed: the file of the chain (a parent's stored name when it
    // was not found) and the reason its opening gave, if any; empty when it did not fail.
    const QString &FailedParent() const { return failedParent_; }
    const QString &FailedParentReason() const { return failedParentReason_; }
    // The open parent, or null.
    const VhdImage *Parent() const { return parent_.get(); }
    // position is a 512-byte sector number.
    int Read(uint64_t position, uint32_t bytes, void *buffer) override;
    void Close() override;
    bool IsOpen() const override { return file_.IsOpen(); }
    bool PositionInSectors() const override { return true; }
    uint64_t DiskBytes() const override { return footer_.currentSize; }
    // Its own file, then those of its open parents.
    QStringList Files() const override;

    const QString &ParentName() const { return dynamic_.parentName; }
    // The unique id of the footer.
    const uint8_t *UniqueId() const { return footer_.uniqueId; }
    const QString &Path() const { return file_.Path(); }
    // The block table: the entries it may serve, and its pieces read so far.
    uint64_t TableEntries() const { return table_.Entries(); }
    size_t TablePieces() const { return table_.Pieces(); }

private:
    bool ReadBytes(uint64_t offset, uint64_t bytes, char *dst);
    const std::vector<uint8_t> *Bitmap(uint32_t block, uint32_t entry);

    std::unique_ptr<VhdImage> parent_;
    VhdChainResult parentResult_ = VhdChainResult::Accepted;
    QString failedParent_;
    QString failedParentReason_;
    VirtualFile file_;
    VhdFooter footer_;
    VhdDynamicHeader dynamic_;
    PagedTable table_;
    std::unordered_map<uint32_t, std::vector<uint8_t>> bitmaps_;
};

// The parent of a differencing image by the name its header stores ("\" read as "/"): the file
// at that name when it exists, else the file of the same last part of the name in the folder of
// childPath; empty when neither exists.
QString FindVhdParent(const QString &parentName, const QString &childPath);

// image.OpenParents(virtualFilePath): the parents of the image open on virtualFilePath.
VhdChainResult OpenVhdParents(VhdImage &image, const QString &virtualFilePath);
// Opens path as the format table opens a VHD: the image, then its parents beside it. 2 when a
// parent is refused (ParentResult() says why; the image itself stays open).
int OpenVhdWithParents(VhdImage &image, const QString &path);
