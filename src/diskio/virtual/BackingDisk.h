// The backing file of an overlay (QCOW, QCOW2, QED, a VMDK delta, the parent of a differencing
// VDI, VHD or VHDX): found beside the overlay or by its absolute path, opened through
// OpenVirtualDisk with a reader of its own (any format, or a raw file), its own backing files in
// turn. A chain deeper than kMaxBackingDepth, a loop or a missing file refuses the overlay.
#pragma once
#include "diskio/virtual/VirtualDiskFormats.h"
#include "diskio/virtual/VirtualDiskReader.h"
#include "diskio/virtual/VirtualFile.h"

#include <QString>
#include <memory>
#include <span>

constexpr int kMaxBackingDepth = 16;

// The path a backing file name stands for: absolute as it is, else relative to the overlay's
// folder.
QString BackingFilePath(const QString &name, const QString &overlayPath);

// Opens the backing disk named in overlay's header (format: the name the overlay records, such as
// "raw" or "qcow2", or empty to probe). Null, with *message naming the file, when it cannot be
// followed.
std::unique_ptr<VirtualDiskReader> OpenBackingDisk(const VirtualFile &overlay, const QString &name,
                                                   const QString &format, QString *message);

// Opens path, found already, as a backing file of overlay: the chain checks, then
// OpenVirtualDisk(path, kinds). A file the checks refuse gives kind 0 with its reason: answer 3
// when it cannot be opened, 2 for a loop or a chain too deep.
VirtualDiskOpening OpenBackingFile(const VirtualFile &overlay, const QString &path,
                                   std::span<const VirtualDiskKind> kinds);

// How many overlays are opening their backing files on this thread: 0 outside any.
int BackingChainDepth();

// Reads bytes at a byte offset of the backing disk into dst; past the backing disk's end (an
// overlay may be larger) reads zeros. False when a piece inside failed.
bool ReadBacking(VirtualDiskReader &backing, uint64_t offset, uint64_t bytes, char *dst);
