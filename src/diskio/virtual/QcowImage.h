// QCOW (version 1) and QCOW2 (versions 2 and 3) images: L1 table pieces and L2 tables cached,
// compressed clusters (deflate, zstd) inflated one at a time, a backing file read where the
// image holds no cluster.
#pragma once
#include "diskio/virtual/ClusterTableCache.h"
#include "diskio/virtual/VirtualDiskReader.h"
#include "diskio/virtual/VirtualFile.h"

#include <QString>
#include <cstddef>
#include <memory>
#include <vector>

struct QcowGeometry {
    uint32_t version = 0;
    uint32_t clusterBits = 0;
    uint64_t clusterSize = 0;
    uint32_t l2Bits = 0;         // log2 of the entries per L2 table
    uint64_t l2Entries = 0;
    uint64_t l2TableBytes = 0;
    uint64_t l1Entries = 0;
    uint64_t l1Bytes = 0;
    uint64_t l1Offset = 0;
    uint64_t diskBytes = 0;
    uint64_t backingOffset = 0;  // the backing file's name in the file; size 0 when none
    uint32_t backingSize = 0;
    uint64_t incompatible = 0;   // version 3 feature bits
    uint32_t headerBytes = 0;    // where the header extensions start
    uint8_t compressionType = 0; // 0 deflate, 1 zstd
    QString backingFormat;       // from the header extension, empty when none
};

constexpr size_t kQcowHeaderBytes = 72;
// The header and its extensions are read from this many first bytes at most.
constexpr size_t kQcowHeaderAreaBytes = 64 << 10;
constexpr uint32_t kQcowMaxBackingName = 1023;

// Parses the header (the first bytes of the file, with its extension area when given) and checks
// every size, shift and offset against the file's size: a VirtualOpenResult (1 when geometry is
// filled in). On 2, *why (when given) names what is refused.
int ParseQcowHeader(const uint8_t *data, size_t size, uint64_t fileSize, QcowGeometry *geometry,
                    QString *why = nullptr);

class QcowImage : public VirtualDiskReader {
public:
    QcowImage();
    ~QcowImage() override;
    int Open(const QString &path) override;
    int Read(uint64_t position, uint32_t bytes, void *buffer) override;
    void Close() override;
    bool IsOpen() const override { return file_.IsOpen(); }
    bool PositionInSectors() const override { return false; }
    uint64_t DiskBytes() const override { return geometry_.diskBytes; }
    QStringList Files() const override;

    const QcowGeometry &Geometry() const { return geometry_; }
    size_t CachedTables() const { return cache_.Tables(); }
    // Pieces of the L1 table held now.
    size_t CachedL1Pieces() const { return l1Cache_.Tables(); }

private:
    uint64_t L1Entry(uint64_t index, bool *ok);
    const uint8_t *Inflated(uint64_t entry);

    VirtualFile file_;
    QcowGeometry geometry_;
    ClusterTableCache l1Cache_;
    ClusterTableCache cache_;
    std::unique_ptr<VirtualDiskReader> backing_;
    std::vector<uint8_t> inflated_;   // the last compressed cluster, inflated
    uint64_t inflatedEntry_ = 0;      // its L2 entry; 0 when none
    std::vector<uint8_t> compressed_;
};
