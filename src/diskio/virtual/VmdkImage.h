// VMDK disks: a text descriptor with its extent files, a monolithic sparse file with its
// embedded descriptor, or a raw flat extent opened directly. Extent files are opened when read
// and a few kept open; each file's grain directory is read once at Open, all of them within a
// budget, and grain tables are cached.
#pragma once
#include "diskio/virtual/ClusterTableCache.h"
#include "diskio/virtual/VirtualDiskReader.h"
#include "diskio/virtual/VirtualFile.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <memory>
#include <vector>

struct VmdkSparseHeader {
    uint32_t flags = 0;
    uint64_t capacity = 0;        // sectors
    uint64_t grainSize = 0;       // sectors
    uint64_t descriptorOffset = 0;
    uint64_t descriptorSize = 0;
    uint32_t gtEntries = 0;
    uint64_t redundantGdOffset = 0;
    uint64_t gdOffset = 0;
};

struct VmdkExtentLine {
    QString access;
    uint64_t sectors = 0;
    QString type;
    QString fileName;
    uint64_t offset = 0;          // sectors into the file (flat extents)
};

struct VmdkDescriptor {
    QString createType;
    QString parentCid;            // "ffffffff" or empty for a disk without a parent
    QString parentFileNameHint;
    std::vector<VmdkExtentLine> extents;
};

constexpr size_t kVmdkSparseHeaderBytes = 512;
constexpr uint64_t kVmdkMaxDescriptorBytes = uint64_t(1) << 20;
// The grain directories of all extent files of one disk together; a disk needing more is refused.
constexpr uint64_t kVmdkDirectoryBudget = uint64_t(256) << 20;

// The header of a compressed grain: the disk sector it holds and its compressed size.
struct VmdkGrainMarker {
    uint64_t lba = 0;
    uint32_t size = 0;
};
constexpr size_t kVmdkGrainMarkerBytes = 12;
bool ParseVmdkGrainMarker(const uint8_t *data, size_t size, VmdkGrainMarker *marker);

// The sparse header: false without the magic "KDMV".
bool ParseVmdkSparseHeader(const uint8_t *data, size_t size, VmdkSparseHeader *header);
// The grain size and table length are divisors, the directory a size: false when any is out of range.
bool CheckVmdkSparseGeometry(const VmdkSparseHeader &header);
// The descriptor text, line by line, up to its fourth zero byte.
VmdkDescriptor ParseVmdkDescriptor(const QByteArray &text);

// What a file's first bytes make it: a text descriptor ("# Disk DescriptorFile", zero bytes
// left out), a sparse extent (the magic "KDMV"), an extent of a kind that is not read (SEsparse,
// the 64-bit magic 0xCAFEBABE; the older sparse kind "COWD"), or none (a raw file, read as a
// flat extent).
enum class VmdkHead { Descriptor, Sparse, SeSparse, Cowd, Other };
constexpr size_t kVmdkHeadBytes = 21;
VmdkHead ParseVmdkHead(const uint8_t *data, size_t size);
// The words for an extent kind that is not read ("SEsparse"); null for a head that is read.
const char *UnreadVmdkHead(VmdkHead head);

// What is read. The create types read through their extents: monolithicSparse,
// twoGbMaxExtentSparse, twoGbMaxExtentFlat, monolithicFlat, vmfs, flat and streamOptimized; a
// disk of any other type opens with its extents unread, and the virtual path dialog and the
// source texts refuse it. Extent lines: SPARSE and VMFSSPARSE are sparse files, ZERO reads as
// zeros, FLAT and VMFS are flat files; any other type (SESPARSE, VMFSRDM, ...) is not read.
bool IsReadVmdkType(const QString &createType);
enum class VmdkExtentKind { Flat, Sparse, Zero, Unread };
VmdkExtentKind VmdkExtentKindOf(const QString &extentType);

class VmdkImage : public VirtualDiskReader {
public:
    VmdkImage();
    ~VmdkImage() override;
    // Sets TypeText(): the createType, "flat", "Damaged" or "Used".
    int Open(const QString &path) override;
    // position is a 512-byte sector number; the whole request is served.
    int Read(uint64_t position, uint32_t bytes, void *buffer) override;
    void Close() override;
    bool IsOpen() const override { return open_; }
    bool PositionInSectors() const override { return true; }
    uint64_t DiskBytes() const override { return totalSectors_ * 512; }

    // The descriptor or sparse file first, then each extent file once.
    QStringList Files() const override;

    const QString &TypeText() const { return typeText_; }
    // The last Open found a descriptor or a sparse extent, not a file taken only as a flat extent.
    bool Recognised() const { return recognised_; }
    const QString &CreateType() const { return createType_; }
    // Bytes held by the grain directories (at most kVmdkDirectoryBudget).
    uint64_t DirectoryBytes() const { return directoryBytes_; }
    // Extent files open at the moment.
    size_t OpenFiles() const { return files_.OpenFiles(); }

private:
    struct Extent;
    struct SparseFile;
    int OpenFile(const QString &path);
    int RefuseUnreadExtents(const VmdkDescriptor &descriptor);
    bool AddExtents(const VmdkDescriptor &descriptor, const QString &folder);
    int LoadDirectories(bool *damaged);
    void Release();

    bool open_ = false;
    bool recognised_ = false;
    QString typeText_;
    QString createType_;
    VirtualFileSet files_;
    std::vector<Extent> extents_;
    // By file index: the grain directory of a file read as a sparse extent.
    std::vector<std::unique_ptr<SparseFile>> sparse_;
    uint64_t directoryBytes_ = 0;
    uint64_t totalSectors_ = 0;
    ClusterTableCache cache_;
    std::unique_ptr<VirtualDiskReader> parent_;
    std::vector<uint8_t> grain_;          // the last compressed grain, inflated
    uint64_t grainKey_ = 0;               // its file and sector; 0 when none
    std::vector<uint8_t> compressed_;
    int OpenParent(const VmdkDescriptor &descriptor, size_t file);
    const uint8_t *InflatedGrain(size_t file, uint64_t sector, uint64_t grainBytes);
};
