// The exFAT boot region: the main boot sector, its checksum sector, and the backup region.
#pragma once
#include "engine/Geometry.h"

#include <cstddef>
#include <cstdint>

// Sectors of one boot region (boot sector, 8 extended boot sectors, OEM, reserved, checksum).
constexpr uint32_t kExFatBootRegionSectors = 12;
// Largest cluster exFAT allows: 32 MiB.
constexpr uint32_t kExFatMaxClusterShift = 25;

struct ExFatBootSector {
    uint64_t PartitionOffset = 0;    // 0x40
    uint64_t VolumeLength = 0;       // 0x48, in sectors
    uint32_t FatOffset = 0;          // 0x50
    uint32_t FatLength = 0;          // 0x54
    uint32_t ClusterHeapOffset = 0;  // 0x58
    uint32_t ClusterCount = 0;       // 0x5C
    uint32_t RootCluster = 0;        // 0x60
    uint32_t VolumeSerial = 0;       // 0x64
    uint16_t Revision = 0;           // 0x68
    uint16_t VolumeFlags = 0;        // 0x6A
    uint32_t BytesPerSectorShift = 9;      // 0x6C
    uint32_t SectorsPerClusterShift = 0;   // 0x6D
    uint32_t NumberOfFats = 1;       // 0x6E

    uint32_t BytesPerSector() const { return 1u << BytesPerSectorShift; }
    uint32_t SectorsPerCluster() const { return 1u << SectorsPerClusterShift; }
};

enum class ExFatBootStatus {
    Ok,
    TooShort,       // fewer bytes than a sector
    NoSignature,    // no "EXFAT   " name or no 0x55 0xAA
    BadGeometry,    // a sector or cluster size, offset or count outside what exFAT allows
    BadChecksum,    // the checksum sector does not match sectors 0 to 10
};

// The exFAT boot sector in data (one sector of at least 512 bytes): the name, the signature and
// the values, each checked against the others (the FAT and the heap inside the volume, the
// root cluster inside the heap).
ExFatBootStatus ParseExFatBootSector(const uint8_t *data, size_t size, ExFatBootSector &out);

// The boot checksum over sectors 0 to 10 of a region (bytes 106, 107 and 112 of the first left
// out); sectorBytes a power of two from 512 to 4,096, data holding 11 sectors at least.
uint32_t ExFatBootChecksum(const uint8_t *data, size_t size, uint32_t sectorBytes);

// A whole boot region (12 sectors of the size its boot sector names): the boot sector, and
// the checksum sector when it holds anything (a region whose checksum sector is all zeros is
// taken unchecked).
ExFatBootStatus ParseExFatBootRegion(const uint8_t *data, size_t size, ExFatBootSector &out);

// The geometry of an exFAT volume whose boot sector is at partitionStart, in source sectors of
// sourceSectorBytes (the volume's sectors must be whole multiples of them):
// SectorsPerCluster, Fat1Lba (FAT2 0), FatSectors, ReservedSectors (the FAT offset),
// ClusterBaseLba (the heap: where cluster 2 lies, as cluster 0 may lie before the volume with
// large clusters), RootDirStart (the root's first cluster) and
// RootDirSectors (the cluster count). False when the sizes do not fit.
bool ExFatGeometry(const ExFatBootSector &b, uint64_t partitionStart, uint32_t sourceSectorBytes, VolumeGeometry &g);
