// A readable source of sectors: a device or image file, an image file set, a virtual disk.
// ReadSectors (SectorReader.h) is the one entry point the rest of the program calls; it picks
// the source, bounds the request by the selected range and applies the retry and bad-sector
// policy on top of Read.
#pragma once
#include <cstdint>

enum class SourceRead {
    Ok,       // every sector was read
    Failed,   // an I/O error: sectors that could not be read are zero-filled
    Short,    // the request runs past the end of the source: the part past the end is zeros
};

class SectorSource {
public:
    virtual ~SectorSource() = default;
    virtual int SectorSize() const = 0;
    virtual uint64_t SectorCount() const = 0;
    // Reads count sectors from lba into buffer (count * SectorSize() bytes). Each source keeps
    // its own lock, and holds it neither across a call into another source or reader nor while
    // the user is asked anything.
    virtual SourceRead Read(uint64_t lba, uint32_t count, void *buffer) = 0;
};

// Sector sizes a source may have: 512, 1024, 2048, 4096.
bool IsSupportedSectorSize(int64_t size);
