// QED images: an L1 table in memory, L2 tables cached. A cluster the image does not hold comes
// from the backing file when there is one, else reads as zeros; a zero cluster reads as zeros.
#pragma once
#include "diskio/virtual/ClusterTableCache.h"
#include "diskio/virtual/VirtualDiskReader.h"
#include "diskio/virtual/VirtualFile.h"

#include <cstddef>
#include <memory>
#include <vector>

struct QedGeometry {
    uint64_t clusterSize = 0;
    uint32_t clusterBits = 0;
    uint64_t tableEntries = 0;   // entries of the L1 and of every L2 table
    uint32_t tableBits = 0;
    uint64_t tableBytes = 0;
    uint64_t l1Offset = 0;
    uint64_t diskBytes = 0;
    uint64_t features = 0;
    uint32_t backingOffset = 0;  // the backing file's name in the file, when the feature says so
    uint32_t backingSize = 0;
};

constexpr size_t kQedHeaderBytes = 64;

// Parses the header and checks every size against the format's limits and the file's size.
int ParseQedHeader(const uint8_t *data, size_t size, uint64_t fileSize, QedGeometry *geometry);

class QedImage : public VirtualDiskReader {
public:
    QedImage();
    ~QedImage() override;
    int Open(const QString &path) override;
    int Read(uint64_t position, uint32_t bytes, void *buffer) override;
    void Close() override;
    bool IsOpen() const override { return file_.IsOpen(); }
    bool PositionInSectors() const override { return false; }
    uint64_t DiskBytes() const override { return geometry_.diskBytes; }
    QStringList Files() const override;

private:
    VirtualFile file_;
    QedGeometry geometry_;
    std::vector<uint64_t> l1_;
    ClusterTableCache cache_;
    std::unique_ptr<VirtualDiskReader> backing_;
};
