// VHDX images: the current header, the region table, the metadata items and the block
// allocation table. A differencing image reads its parent (named by the parent locator,
// followed as a backing file) where its blocks and sector bitmaps do not hold the sectors.
// Checksums and the log are not examined; 4,096-byte logical sectors are refused.
#pragma once
#include "diskio/virtual/ClusterTableCache.h"
#include "diskio/virtual/VirtualDiskReader.h"
#include "diskio/virtual/VirtualFile.h"

#include <QString>
#include <cstddef>
#include <memory>
#include <vector>

constexpr uint64_t kVhdxHeaderOffsets[2] = {0x10000, 0x20000};
constexpr size_t kVhdxHeaderBytes = 4096;
constexpr uint64_t kVhdxRegionTableOffset = 0x30000;
constexpr size_t kVhdxTableBytes = 0x10000;

struct VhdxHeader {
    bool valid = false;
    uint64_t sequence = 0;
    uint8_t dataWriteGuid[16] = {};
    uint64_t logOffset = 0;
    uint32_t logLength = 0;
    uint8_t kept[80] = {};
};

struct VhdxRegions {
    uint64_t batOffset = 0;
    uint32_t batLength = 0;
    uint64_t metadataOffset = 0;
    uint32_t metadataLength = 0;
};

// Offsets of the metadata values, from the start of the metadata region.
struct VhdxMetadataItems {
    uint32_t fileParameters = 0;
    uint32_t virtualDiskSize = 0;
    uint32_t logicalSectorSize = 0;
    uint32_t physicalSectorSize = 0;
    // The parent locator of a differencing image, and its length; 0 when there is none.
    uint32_t parentLocator = 0;
    uint32_t parentLocatorLength = 0;
};

// The paths a parent locator names (UTF-16 values as stored, any of them may be empty).
struct VhdxParentLocator {
    QString relativePath;
    QString volumePath;
    QString absolutePath;
    // The data write GUIDs the parent may have: "{...}" texts, empty when not there.
    QString parentLinkage;
    QString parentLinkage2;
};

// A GUID as stored (the first three fields little-endian) in the form a parent linkage writes
// it, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
QString VhdxGuidText(const uint8_t guid[16]);
// A parent linkage names that GUID text (letter case and blanks aside).
bool VhdxLinkageNames(const QString &linkage, const QString &guidText);

struct VhdxGeometry {
    uint64_t diskBytes = 0;
    uint32_t blockSize = 0;
    uint32_t logicalSectorSize = 0;
    uint64_t chunkRatio = 0;
    uint64_t dataBlocks = 0;
    uint64_t batEntries = 0;
    bool differencing = false;
};

// Each step gives a VirtualOpenResult (1 when it filled in its output).
VhdxHeader ParseVhdxHeader(const uint8_t *data, size_t size);
int PickVhdxHeader(const VhdxHeader &first, const VhdxHeader &second, VhdxHeader *current);
int ParseVhdxRegionTable(const uint8_t *data, size_t size, uint64_t fileSize, VhdxRegions *regions);
int ParseVhdxMetadataTable(const uint8_t *data, size_t size, uint32_t regionLength, VhdxMetadataItems *items);
// The value of a parent locator item of the VHDX locator type: its path keys. A value whose
// entries lie outside it, or of another locator type, is unusable.
int ParseVhdxParentLocator(const uint8_t *data, size_t size, VhdxParentLocator *locator);
// The geometry from the metadata values (File Parameters, Virtual Disk Size, Logical Sector
// Size, as stored), checked against the format's rules and the BAT region's length. A
// differencing image's table holds a sector bitmap entry after every chunk, the last one too.
int ComputeVhdxGeometry(const uint8_t fileParameters[8], uint64_t diskBytes, uint32_t logicalSectorSize,
                        uint32_t batLength, VhdxGeometry *geometry);

class VhdxImage : public VirtualDiskReader {
public:
    int Open(const QString &path) override;
    // position is a 512-byte sector number.
    int Read(uint64_t position, uint32_t bytes, void *buffer) override;
    void Close() override;
    bool IsOpen() const override { return file_.IsOpen(); }
    bool PositionInSectors() const override { return true; }
    uint64_t DiskBytes() const override { return geometry_.diskBytes; }
    QStringList Files() const override;
    const VhdxGeometry &Geometry() const { return geometry_; }
    // The block table's pieces read so far.
    size_t TablePieces() const { return bat_.Pieces(); }
    // The data write GUID of the open file's current header, as VhdxGuidText gives it.
    const QString &DataWriteGuid() const { return dataWriteGuid_; }

private:
    // Opens the parent the locator at the metadata offset names.
    int OpenParent(uint64_t offset, uint32_t length);
    // Bit of the sector bitmap of chunk for sector (a sector of the disk); false when unreadable.
    bool SectorBit(uint64_t chunk, uint64_t sector, bool *set);

    VirtualFile file_;
    VhdxGeometry geometry_;
    QString dataWriteGuid_;
    PagedTable bat_;
    std::unique_ptr<VirtualDiskReader> parent_;
    // One piece of one sector bitmap, as read last.
    std::vector<uint8_t> bitmap_;
    uint64_t bitmapChunk_ = UINT64_MAX;
    uint64_t bitmapPiece_ = UINT64_MAX;
};
