// VDI images, fixed, dynamic and differencing: the whole block map in memory, one lookup per
// block. Zero blocks read as zeros, free ones too, or from the parent of a differencing image
// (the ".vdi" file of the same folder whose creation UUID the image names).
#pragma once
#include "diskio/virtual/VirtualDiskReader.h"
#include "diskio/virtual/VirtualFile.h"

#include <array>
#include <cstddef>
#include <memory>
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
    uint32_t type = 0;            // 1 dynamic, 2 fixed, 4 differencing
    std::array<uint8_t, 16> createUuid{};
    std::array<uint8_t, 16> parentUuid{};
};

constexpr size_t kVdiPreHeaderBytes = 72;
constexpr size_t kVdiHeaderEnd = 72 + 400;

// Parses the pre-header and header (the file's first bytes, up to 472) and checks every size
// and offset against the file's size.
int ParseVdiHeader(const uint8_t *data, size_t size, uint64_t fileSize, VdiGeometry *geometry);

constexpr uint32_t kVdiDifferencing = 4;

class VdiImage : public VirtualDiskReader {
public:
    VdiImage();
    ~VdiImage() override;
    int Open(const QString &path) override;
    int Read(uint64_t position, uint32_t bytes, void *buffer) override;
    void Close() override;
    bool IsOpen() const override { return file_.IsOpen(); }
    bool PositionInSectors() const override { return false; }
    uint64_t DiskBytes() const override { return geometry_.diskBytes; }
    QStringList Files() const override;

private:
    int OpenParent(const QString &path);

    VirtualFile file_;
    VdiGeometry geometry_;
    std::vector<uint32_t> map_;
    std::unique_ptr<VirtualDiskReader> parent_;
};
