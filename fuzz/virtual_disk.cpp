// Virtual disk files: the header parsers of every format from the input, then every reader
// opening the input as a file and reading a few of its sectors.
#include "FuzzSupport.h"
#include "diskio/virtual/HdsImage.h"
#include "diskio/virtual/QcowImage.h"
#include "diskio/virtual/QedImage.h"
#include "diskio/virtual/VboxMachineFile.h"
#include "diskio/virtual/VdiImage.h"
#include "diskio/virtual/VhdImage.h"
#include "diskio/virtual/VhdxImage.h"
#include "diskio/virtual/VirtualDiskFormats.h"
#include "diskio/virtual/VmdkImage.h"

#include <QByteArray>
#include <QString>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

void ParseAll(const uint8_t *data, size_t size)
{
    QcowGeometry qcow;
    ParseQcowHeader(data, size, size, &qcow);
    QedGeometry qed;
    ParseQedHeader(data, size, size, &qed);
    VdiGeometry vdi;
    ParseVdiHeader(data, size, size, &vdi);
    VhdFooter footer;
    ParseVhdFooter(data, size, &footer);
    VhdDynamicHeader dynamic;
    ParseVhdDynamicHeader(data, size, size, &dynamic);
    VhdxHeader first = ParseVhdxHeader(data, size), current;
    PickVhdxHeader(first, ParseVhdxHeader(data + size / 2, size - size / 2), &current);
    VhdxRegions regions;
    ParseVhdxRegionTable(data, size, size, &regions);
    VhdxMetadataItems items;
    ParseVhdxMetadataTable(data, size, uint32_t(size), &items);
    if (size >= 24) {
        VhdxGeometry g;
        uint64_t diskBytes;
        uint32_t logical, batLength;
        std::memcpy(&diskBytes, data + 8, 8);
        std::memcpy(&logical, data + 16, 4);
        std::memcpy(&batLength, data + 20, 4);
        ComputeVhdxGeometry(data, diskBytes, logical, batLength, &g);
    }
    HdsGeometry hds;
    ParseHdsHeader(data, size, size, &hds);
    VmdkSparseHeader sparse;
    if (ParseVmdkSparseHeader(data, size, &sparse))
        CheckVmdkSparseGeometry(sparse);
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    ParseVmdkDescriptor(text);
    ParseVboxDiskLocation(text);
}

void ReadSome(VirtualDiskReader &reader)
{
    std::vector<char> buf(8 * 512);
    const uint64_t sectors = reader.DiskBytes() / 512;
    for (uint64_t sector : {uint64_t(0), uint64_t(1), sectors / 2, sectors - 1, sectors + 1}) {
        const uint64_t position = reader.PositionInSectors() ? sector : sector * 512;
        reader.Read(position, uint32_t(buf.size()), buf.data());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 1024 * 1024)
        return 0;
    ParseAll(data, size);

    const int fd = memfd_create("virtual-disk", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size == 0 || ::write(fd, data, size) == ssize_t(size)) {
        const QString path = QStringLiteral("/proc/self/fd/%1").arg(fd);
        for (const VirtualDiskFormat &format : ProbedVirtualDiskFormats()) {
            VirtualDiskReader &reader = format.reader();
            if (reader.Open(path) == VirtualOpened)
                ReadSome(reader);
            reader.Close();
        }
        // A text descriptor would open the files it names: only sparse files and raw extents.
        if (size < 21 || std::memcmp(data, "# Disk DescriptorFile", 21) != 0) {
            VmdkImage &vmdk = VmdkReader();
            if (vmdk.Open(path) == VirtualOpened)
                ReadSome(vmdk);
            vmdk.Close();
        }
    }
    ::close(fd);
    return 0;
}
