// VDI images, fixed and dynamic: the whole block map in memory, one lookup per block. Free and
// zero blocks read as zeros.
#pragma once
#include "diskio/virtual/VirtualDiskReader.h"
#include "diskio/virtual/VirtualFile.h"

#include <cstddef>
#include <vector>

struct VdiGeometry {
    uint32_t headerBytes = 0;
    uint64_t blockMapOffset = 0;
    uint64_t dataOffset = 0;
    uint64_t diskBytes = 0;
    uint64_t blockSize = 0;
    uint32_t blockBits = 0;
    uint64_t extraBytes = 0;
    uint64_t blocks = 0;
};

constexpr size_t kVdiPreHeaderBytes = 72;
constexpr size_t kVdiHeaderEnd = 72 + 400;

// Parses the pre-header and header (the file's first bytes, up to 472) and checks every size
// and offset against the file's size.
int ParseVdiHeader(const uint8_t *data, size_t size, uint64_t fileSize, VdiGeometry *geometry);

class VdiImage : public VirtualDiskReader {
public:
    int Open(const QString &path) override;
    int Read(uint64_t position, uint32_t bytes, void *buffer) override;
    void Close() override;
    bool IsOpen() const override { return file_.IsOpen(); }
    bool PositionInSectors() const override { return false; }
    uint64_t DiskBytes() const override { return geometry_.diskBytes; }
    QStringList Files() const override { return PathIfOpen(file_); }

private:
    VirtualFile file_;
    VdiGeometry geometry_;
    std::vector<uint32_t> map_;
};
