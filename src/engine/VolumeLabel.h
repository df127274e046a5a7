// The label a FAT, exFAT or NTFS volume gives itself: the volume-label entry of a FAT or exFAT
// root directory, the $VOLUME_NAME of the NTFS $Volume record.
#pragma once
#include <QString>
#include <cstddef>
#include <cstdint>

// The label entry of a FAT root directory's bytes (attribute 0x08, not a long-name entry, not
// deleted; the scan stops at the end mark), blanks at the end cut; empty when there is none.
QString FatDirectoryLabel(const uint8_t *dir, size_t size);
// The label entry (type 0x83) of an exFAT root directory's bytes: up to 11 UTF-16 units.
QString ExFatDirectoryLabel(const uint8_t *dir, size_t size);
// The resident $VOLUME_NAME (0x60) of an NTFS MFT record whose fix-up is applied: up to 128
// UTF-16 units.
QString NtfsRecordVolumeName(const uint8_t *record, size_t size);

// Where the label lives, from the volume's geometry: the sectors to read (false for none).
struct VolumeGeometry;
bool FatRootLabelPlace(const VolumeGeometry &g, uint64_t *sector, uint32_t *count);    // FAT12, FAT16 root
bool Fat32RootLabelPlace(const VolumeGeometry &g, uint64_t *sector, uint32_t *count);  // the root's first cluster
bool ExFatRootLabelPlace(const VolumeGeometry &g, uint64_t *sector, uint32_t *count);  // the root's first cluster
bool NtfsVolumeRecordPlace(const VolumeGeometry &g, uint64_t *sector, uint32_t *count);  // the $Volume record
// The label of the $Volume record's bytes: its fix-up applied in place, then its $VOLUME_NAME.
QString NtfsVolumeRecordLabel(uint8_t *record, size_t size);

// The label of the volume SourceSelection selects (its file system and first sector), read
// from the current source; empty when it has none or it cannot be read. Loads SelectedGeometry.
QString ReadSelectedVolumeLabel();
