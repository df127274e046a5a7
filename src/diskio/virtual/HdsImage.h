// Parallels disk images (".hds", "WithoutFreeSpace" or "WithouFreSpacExt" header, version 2): the allocation
// table read in pieces. An empty file stands for the first ".hds" file of its folder. A bundle
// folder, or its DiskDescriptor.xml, is read as the one disk of its parts (ParallelsBundle.h).
#pragma once
#include "diskio/virtual/ClusterTableCache.h"
#include "diskio/virtual/VirtualDiskReader.h"
#include "diskio/virtual/VirtualFile.h"

#include <cstddef>
#include <memory>
#include <vector>

class ParallelsBundle;

struct HdsGeometry {
    uint32_t sectorsPerCluster = 0;
    uint32_t entries = 0;
    uint64_t diskSectors = 0;
    uint32_t entryUnit = 1;   // sectors per unit of a table entry
};

constexpr size_t kHdsHeaderBytes = 64;

// Parses the header and checks it against the file's size.
int ParseHdsHeader(const uint8_t *data, size_t size, uint64_t fileSize, HdsGeometry *geometry);
// The first ".hds" file of folder (in name order) that is not empty and is not skip; empty when none.
QString FindHdsFileInFolder(const QString &folder, const QString &skip = QString());

class HdsImage : public VirtualDiskReader {
public:
    HdsImage();
    ~HdsImage() override;
    int Open(const QString &path) override;
    // A part of a bundle: the file alone, its data never taken for shifted.
    int OpenBundlePart(const QString &path);
    int Read(uint64_t position, uint32_t bytes, void *buffer) override;
    void Close() override;
    bool IsOpen() const override;
    bool PositionInSectors() const override { return false; }
    uint64_t DiskBytes() const override;
    uint64_t RunBytes(uint64_t byteOffset) const override;
    QStringList Files() const override;
    // The open disk is a bundle of parts.
    bool IsBundle() const { return bundle_ != nullptr; }

    bool Shifted() const { return shift_; }
    // Pieces of the allocation table held now.
    size_t TablePieces() const { return table_.Pieces(); }

private:
    int OpenFile(const QString &path, bool searchFolder);
    bool ReadMappedBytes(uint64_t offset, uint64_t bytes, char *dst);

    VirtualFile file_;
    HdsGeometry geometry_;
    PagedTable table_;
    bool hdsName_ = false;
    bool shift_ = false;
    std::unique_ptr<ParallelsBundle> bundle_;
};
