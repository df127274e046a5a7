// Helpers of the virtual disk tests: the qemu-img fixtures, a held write lock, and writers of
// what qemu-img cannot make: dynamic and differencing VHD files, and Parallels
// ".hds" files with the "WithoutFreeSpace" header.
#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <map>

// Sectors a file holds, by sector number; every other sector is not in the file.
using SectorMap = std::map<uint64_t, QByteArray>;

// A VHD of diskBytes: dynamic (type 3) or differencing (type 4, with parentName stored as
// given). Blocks holding any sector of the map are allocated; a differencing file marks only
// the map's sectors in its bitmaps. When footerCopyOnly, the footer at the end is damaged.
QByteArray BuildVhd(uint64_t diskBytes, uint32_t blockSize, uint32_t diskType, const SectorMap &sectors,
                    const QString &parentName = QString(), bool footerCopyOnly = false);
// A Parallels file: clusters holding any sector of the map are allocated, in order, after the
// table.
QByteArray BuildHds(uint32_t sectorsPerCluster, uint32_t clusters, const SectorMap &sectors);

// A VMDK sparse extent file of capacity sectors, grains of grainSectors and 512-entry grain
// tables: the directory follows the header, then the tables and grains that hold the map's
// sectors, in order. The file is written with holes; false when it cannot be written.
bool WriteVmdkSparseExtent(const QString &path, uint64_t capacity, uint32_t grainSectors, const SectorMap &sectors);
// A VMDK text descriptor of createType with the extent lines given ("RW 8 FLAT \"x\" 0", one a line).
QByteArray VmdkDescriptorText(const QString &createType, const QStringList &extentLines);

// 512 bytes that name their sector and a salt.
QByteArray SectorBytes(uint64_t sector, int salt);

// A file of the virtual disk fixtures (tests/fixtures/build_virtual.py).
QString VirtualFixture(const QString &name);

// Holds a write lock on a file, as a program writing it would.
class HeldWriteLock {
public:
    explicit HeldWriteLock(const QString &path);
    ~HeldWriteLock();

private:
    int fd_ = -1;
};
