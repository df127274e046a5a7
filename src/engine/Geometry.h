// The description of a FAT or NTFS volume that the scans and the savers work from.
#pragma once
#include "engine/FileSystemKind.h"

#include <QString>
#include <cstddef>
#include <cstdint>

struct VolumeGeometry {
    uint32_t SectorsPerMftRecord = 0;
    uint32_t SectorsPerIndexRecord = 0;
    uint64_t MftLba = 0;
    uint64_t MftMirrorLba = 0;
    uint32_t SectorsPerCluster = 0;
    uint32_t FatSectors = 0;
    uint64_t RootDirStart = 0;     // FAT16: first sector of the root directory; FAT32: its first cluster
    uint32_t RootDirSectors = 0;   // exFAT: the cluster count
    uint32_t ReservedSectors = 0;
    uint64_t ClusterBaseLba = 0;   // where cluster 0 would start (NTFS: the partition's first sector;
                                   // exFAT: where cluster 2 starts)
    uint64_t Fat1Lba = 0;
    uint64_t Fat2Lba = 0;
};

extern VolumeGeometry SelectedGeometry;
extern VolumeGeometry WorkingGeometry;
extern FileSystemKind WorkingFileSystem;   // the file system the results were analysed as

// SourceSelection.FileSystem and WorkingFileSystem.
FileSystemKind SelectedFileSystemKind();
FileSystemKind WorkingFileSystemKind();

// Reads the boot sector of the selected partition (SourceSelection: FileSystem FAT12,
// FAT16, FAT32, NTFS or exFAT, PartitionStartLba, PartitionLastLba, SectorSize) into SelectedGeometry.
// 1 on success. 0 on failure, and SelectedGeometry is then all zeros, so that nothing goes on
// with the values of an earlier volume. On success the values the file system does not use
// keep what they held. Drops the cached FAT blocks.
int LoadFileSystemGeometry();

// The loaders of the file-system table's rows: the selected partition's boot sector (FAT32 and
// exFAT: else its backup) into g; false when its values cannot be used.
bool LoadFat12Geometry(size_t sectorBytes, VolumeGeometry &g);
bool LoadFat16Geometry(size_t sectorBytes, VolumeGeometry &g);
bool LoadFat32Geometry(size_t sectorBytes, VolumeGeometry &g);
bool LoadNtfsGeometry(size_t sectorBytes, VolumeGeometry &g);
bool LoadExFatGeometry(size_t sectorBytes, VolumeGeometry &g);

// Why the last LoadFileSystemGeometry refused a FAT or NTFS volume whose boot sector has its
// signature, as a sentence for the user (the sector size, cluster size, root or MFT record size
// the boot sector gives, FATs without the media byte, an $MFT outside the volume or no FILE
// record at the $MFT and its mirror); empty after a success and when no boot sector was found.
QString FileSystemGeometryRefusal();
// What the last successful LoadFileSystemGeometry found damaged but read all the same (a first
// FAT entry without the media byte), as a sentence for the user; empty when nothing was.
QString FileSystemGeometryWarning();
