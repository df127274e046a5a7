// QCOW (version 1) and QCOW2 (version 2) images: an L1 table in memory, L2 tables cached.
// Compressed clusters and backing files are not read: a compressed cluster fails, a cluster the
// image does not hold reads as zeros.
#pragma once
#include "diskio/virtual/ClusterTableCache.h"
#include "diskio/virtual/VirtualDiskReader.h"
#include "diskio/virtual/VirtualFile.h"

#include <cstddef>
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
};

constexpr size_t kQcowHeaderBytes = 72;

// Parses the header (the first bytes of the file) and checks every size, shift and offset
// against the file's size: a VirtualOpenResult (1 when geometry is filled in).
int ParseQcowHeader(const uint8_t *data, size_t size, uint64_t fileSize, QcowGeometry *geometry);

class QcowImage : public VirtualDiskReader {
public:
    int Open(const QString &path) override;
    int Read(uint64_t position, uint32_t bytes, void *buffer) override;
    void Close() override;
    bool IsOpen() const override { return file_.IsOpen(); }
    bool PositionInSectors() const override { return false; }
    uint64_t DiskBytes() const override { return geometry_.diskBytes; }
    QStringList Files() const override { return PathIfOpen(file_); }

    const QcowGeometry &Geometry() const { return geometry_; }
    size_t CachedTables() const { return cache_.Tables(); }

private:
    VirtualFile file_;
    QcowGeometry geometry_;
    std::vector<uint64_t> l1_;
    ClusterTableCache cache_;
};
