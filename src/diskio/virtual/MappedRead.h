// The read loop the virtual disk readers share: a request is cut into the pieces the format
// maps (data in a file, zeros, a failure, or the parent's data), and data pieces that follow
// each other in the same file are read with one pread.
#pragma once
#include "diskio/virtual/VirtualFile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

struct MappedPiece {
    enum Kind { Data, Zero, Fail, Parent, Memory } kind = Fail;
    const VirtualFile *file = nullptr;
    const uint8_t *memory = nullptr;  // Memory: the bytes, valid until the next map call
    uint64_t fileOffset = 0;
    // Bytes of the disk, from the offset asked, that this mapping covers (at least 1).
    uint64_t length = 0;
};

constexpr uint64_t kMaxMergedRead = uint64_t(8) << 20;

// Makes p the data of file at base + within; a sum that wraps leaves p a failure.
inline void MapData(MappedPiece &p, const VirtualFile *file, uint64_t base, uint64_t within)
{
    uint64_t at = 0;
    if (__builtin_add_overflow(base, within, &at))
        return;
    p.kind = MappedPiece::Data;
    p.file = file;
    p.fileOffset = at;
}

// Serves bytes at a byte offset of the disk. map(offset) gives the piece at offset; parent(offset,
// bytes, dst) serves a Parent piece. True only when every piece was served; failed pieces read as
// zeros.
template <class Map, class ParentRead>
bool ReadMapped(uint64_t offset, uint64_t bytes, char *dst, Map &&map, ParentRead &&parent)
{
    bool ok = true;
    const VirtualFile *runFile = nullptr;  // data waiting to be read in one piece
    uint64_t runFileOffset = 0, runBytes = 0;
    char *runDst = nullptr;
    auto flush = [&] {
        if (runBytes == 0)
            return;
        const int64_t got = runFile->ReadAt(runFileOffset, runDst, size_t(runBytes));
        if (got != int64_t(runBytes)) {
            const uint64_t kept = got > 0 ? uint64_t(got) : 0;
            std::memset(runDst + kept, 0, size_t(runBytes - kept));
            ok = false;
        }
        runBytes = 0;
    };
    uint64_t done = 0;
    while (done < bytes) {
        MappedPiece piece = map(offset + done);
        const uint64_t n = std::min<uint64_t>(std::max<uint64_t>(piece.length, 1), bytes - done);
        char *to = dst + done;
        if (piece.kind == MappedPiece::Data && piece.file) {
            if (runBytes && (runFile != piece.file || runFileOffset + runBytes != piece.fileOffset
                             || runBytes + n > kMaxMergedRead))
                flush();
            if (runBytes == 0) {
                runFile = piece.file;
                runFileOffset = piece.fileOffset;
                runDst = to;
            }
            runBytes += n;
        } else {
            flush();
            if (piece.kind == MappedPiece::Zero) {
                std::memset(to, 0, size_t(n));
            } else if (piece.kind == MappedPiece::Memory && piece.memory) {
                std::memcpy(to, piece.memory, size_t(n));
            } else if (piece.kind == MappedPiece::Parent) {
                if (!parent(offset + done, n, to)) {
                    ok = false;
                }
            } else {
                std::memset(to, 0, size_t(n));
                ok = false;
            }
        }
        done += n;
    }
    flush();
    return ok;
}

template <class Map>
bool ReadMapped(uint64_t offset, uint64_t bytes, char *dst, Map &&map)
{
    return ReadMapped(offset, bytes, dst, map, [](uint64_t, uint64_t, char *to) {
        (void)to;
        return false;
    });
}

// The bytes from offset to the end of its unit of unitBytes (a power of two or not).
inline uint64_t BytesToUnitEnd(uint64_t offset, uint64_t unitBytes)
{
    return unitBytes - offset % unitBytes;
}
