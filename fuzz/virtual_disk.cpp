// Virtual disk files: the header parsers of every format from the input, then every reader
// opening the input as a set of files (a disk with its extents or parents) and reading a few of
// its sectors. A differencing VHDX opens only parents that are files.
#include "FuzzSupport.h"
#include "diskio/virtual/Decompress.h"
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
#include <QDir>
#include <QFile>
#include <QString>
#include <cstdlib>
#include <cstring>
#include <string>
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
    ParseVmdkHead(data, size);
    VhdDynamicHeader dynamic;
    ParseVhdDynamicHeader(data, size, size, &dynamic);
    VhdxHeader first = ParseVhdxHeader(data, size), current;
    PickVhdxHeader(first, ParseVhdxHeader(data + size / 2, size - size / 2), &current);
    VhdxRegions regions;
    ParseVhdxRegionTable(data, size, size, &regions);
    VhdxMetadataItems items;
    ParseVhdxMetadataTable(data, size, uint32_t(size), &items);
    VhdxParentLocator locator;
    ParseVhdxParentLocator(data, size, &locator);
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
    VmdkGrainMarker marker;
    ParseVmdkGrainMarker(data, size, &marker);
    // The decompressors over the input, into a cluster of 4 KiB.
    std::vector<uint8_t> out(4096);
    InflateInto({data, size}, out, DeflateWrapping::Raw);
    InflateInto({data, size}, out, DeflateWrapping::Zlib);
    ZstdInto({data, size}, out);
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

// The input is up to kMaxFiles files apart by kSeparator: the disk file "disk.vmdk", then "f1",
// "f2" ... that a descriptor names as extents or a VHD as its parents, all in a folder of the
// target's own.
constexpr size_t kMaxFiles = 8;
const QByteArray kSeparator("\n@@next-file@@\n");

// Removed at exit; kept apart from Folder()'s text, which is destroyed first.
std::string *made = nullptr;

void RemoveFolder()
{
    if (made)
        QDir(QString::fromStdString(*made)).removeRecursively();
}

const QString &Folder()
{
    static const QString folder = [] {
        QByteArray pattern = QFile::encodeName(QDir::tempPath()) + "/nv-fuzz-virtual-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return QString();
        made = new std::string(pattern.constData());
        std::atexit(RemoveFolder);
        return QFile::decodeName(pattern) + QLatin1Char('/');
    }();
    return folder;
}

QString FileName(size_t index)
{
    return index == 0 ? QStringLiteral("disk.vmdk") : QStringLiteral("f%1").arg(index);
}

bool WriteFiles(const QByteArray &input)
{
    QList<QByteArray> parts;
    qsizetype at = 0;
    while (parts.size() + 1 < qsizetype(kMaxFiles)) {
        const qsizetype next = input.indexOf(kSeparator, at);
        if (next < 0)
            break;
        parts << input.mid(at, next - at);
        at = next + kSeparator.size();
    }
    parts << input.mid(at);
    for (size_t i = 0; i < kMaxFiles; ++i) {
        const QString path = Folder() + FileName(i);
        QFile::remove(path);
        if (i >= size_t(parts.size()))
            continue;
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(parts[qsizetype(i)]) != parts[qsizetype(i)].size())
            return false;
    }
    return true;
}

// Files named by the input stay in the folder: bare names only.
bool BareName(QString name)
{
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String("..")
           && name != QLatin1String(".");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 1024 * 1024 || Folder().isEmpty())
        return 0;
    ParseAll(data, size);

    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    if (!WriteFiles(input))
        return 0;
    const QString path = Folder() + FileName(0);
    for (const VirtualDiskFormat &format : ProbedVirtualDiskFormats()) {
        // VMDK below: its descriptor may name files outside the folder.
        if (format.kind == VirtualDiskKind::Vmdk)
            continue;
        VirtualDiskReader &reader = format.reader();
        if (reader.Open(path) == VirtualOpened) {
            ReadSome(reader);
            // A differencing VHD with its parents, when the first lies in the folder.
            VhdImage &vhd = VhdReader();
            if (&reader == static_cast<VirtualDiskReader *>(&vhd)
                && FolderOfPath(FindVhdParent(vhd.ParentName(), path)) == Folder()
                && OpenVhdParents(vhd, path) == VhdChainResult::Accepted) {
                ReadSome(vhd);
                vhd.Files();
            }
        }
        reader.Close();
    }
    // A text descriptor opens the files it names: only when they lie in the folder.
    bool bare = true;
    if (ParseVmdkHead(data, size) == VmdkHead::Descriptor)
        for (const VmdkExtentLine &e : ParseVmdkDescriptor(input).extents)
            bare = bare && (e.type.compare(QLatin1String("ZERO"), Qt::CaseInsensitive) == 0 || BareName(e.fileName));
    if (bare) {
        VmdkImage &vmdk = VmdkReader();
        if (vmdk.Open(path) == VirtualOpened)
            ReadSome(vmdk);
        vmdk.Files();
        vmdk.Close();
    }
    return 0;
}
