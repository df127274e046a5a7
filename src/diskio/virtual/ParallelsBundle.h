// Parallels bundles: a ".hdd" folder whose DiskDescriptor.xml lists the parts of one disk, each
// an expanding ".hds" file ("Compressed") or a raw one ("Plain") holding the sectors from its
// start to its end. The descriptor is read whole (at most 1 MiB), its parts checked at Open and
// opened again when read, a few kept open.
#pragma once
#include "diskio/virtual/VirtualDiskReader.h"
#include "diskio/virtual/VirtualFile.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class HdsImage;

constexpr size_t kParallelsMaxDescriptorBytes = size_t(1) << 20;
constexpr size_t kParallelsMaxParts = 1024;
constexpr const char *kParallelsDescriptorName = "DiskDescriptor.xml";

struct ParallelsPart {
    uint64_t start = 0;   // sectors of the disk, the end not included
    uint64_t end = 0;
    bool plain = false;   // a raw file; else an expanding ".hds" file
    QString file;         // a name in the bundle's folder
};

struct ParallelsDescriptor {
    uint64_t diskSectors = 0;
    std::vector<ParallelsPart> parts;   // in the order of the disk, each starting where the last ends
};

// The text of a DiskDescriptor.xml: 0 when it is no Parallels disk descriptor, 1 with the
// parts, 2 with the reason in *why when it is one that cannot be read (damaged, more than
// kParallelsMaxParts parts, parts that leave a gap or overlap, snapshots, a part named by a path).
int ParseParallelsDescriptor(const uint8_t *data, size_t size, ParallelsDescriptor *descriptor, QString *why);

// The descriptor of a bundle folder (a folder holding DiskDescriptor.xml); any other path as it is.
QString ParallelsDescriptorPath(const QString &path);

class ParallelsBundle : public VirtualDiskReader {
public:
    static constexpr size_t kOpenParts = 8;
    ParallelsBundle();
    ~ParallelsBundle() override;
    // path: the descriptor file. Every part must open and hold its sectors.
    int Open(const QString &path) override;
    // position is a byte offset.
    int Read(uint64_t position, uint32_t bytes, void *buffer) override;
    void Close() override;
    bool IsOpen() const override { return open_; }
    bool PositionInSectors() const override { return false; }
    uint64_t DiskBytes() const override { return diskSectors_ * 512; }
    uint64_t RunBytes(uint64_t byteOffset) const override;
    // The descriptor, then each part.
    QStringList Files() const override;
    size_t OpenParts() const { return opened_.size(); }

private:
    struct Part;
    int OpenPart(size_t index, QString *why);
    Part *Use(size_t index);
    size_t PartAt(uint64_t sector) const;

    bool open_ = false;
    QString descriptor_;
    uint64_t diskSectors_ = 0;
    std::vector<std::unique_ptr<Part>> parts_;
    std::vector<size_t> opened_;   // open parts, the most recently used last
};
