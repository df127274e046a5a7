// A JPEG whose data stops decoding at a cluster's start, looked for again as two pieces: its
// clusters up to the first that is plainly other data (zeros, text, bytes a picture's data
// cannot hold) and a run of clusters a little further on that carries its data on to its end.
// Where no such cluster is near, or no join from it is found, the data that follows may be
// another picture's, which decodes as this one's for some clusters: the first piece is tried
// ending at the break, and at the clusters where the lines step most, against every
// continuation. A candidate is tried only where no other file starts, where its bytes look like
// the data of a picture (no marker a scan's data cannot hold, not text) and its codes read on
// from the first piece's (JpegJoinScreen.h), then where the rows across the join decode, those
// whose rows show the least step there first; one is taken only when the whole picture,
// joined, decodes exactly to its end of image with every row sound.
// Memory: the joined bytes, at most maxBytes.
#pragma once
#include "platform/ByteReader.h"
#include "platform/FunctionRef.h"

#include <cstdint>
#include <vector>

// Clusters of other data between the pieces at most, and the joins decoded at most (for one
// end of the first piece, and in all).
inline constexpr uint64_t kMaxJpegGapClusters = 64;
inline constexpr unsigned kMaxJpegHeadDecodes = 24;
inline constexpr unsigned kMaxJpegJoinDecodes = 96;
inline constexpr unsigned kMaxJpegWholeDecodes = 12;
// Where another picture's data follows the first piece: the ends of it tried, the joins decoded
// in all, and those decoded whole at once for one end (then the one with the least step).
inline constexpr unsigned kMaxJpegHeadEnds = 4;
inline constexpr unsigned kMaxJpegOtherJoinDecodes = 256;
inline constexpr unsigned kMaxJpegWholesNow = 2;

struct JpegPieces {
    enum Kind : uint8_t { None, Found, TooLarge };
    Kind kind = None;          // TooLarge: a join that decodes needs more than maxBytes
    uint64_t headBytes = 0;    // Found: the first piece, from the file's first byte
    uint64_t gapBytes = 0;     // Found: the bytes between the pieces
    uint64_t bytes = 0;        // Found: the whole picture
};

struct JpegPieceLimits {
    uint64_t cluster = 4096;   // the pieces start at multiples of it from the file's first byte
    uint64_t available = 0;    // bytes from the file's first byte to the end of the range
    uint64_t maxBytes = 0;     // the most the joined picture may take
};

// Reads bytes (a whole number of sectors) at offset from the file's first byte into out;
// false when they could not be read.
using JpegPieceRead = FunctionRef<bool(uint64_t offset, uint64_t bytes, uint8_t *out)>;

// The JPEG whose first bytes are head (at least brokeAt of them, the point where its data stopped
// decoding) in two pieces, the second at most kMaxJpegGapClusters clusters after the first,
// or None. work holds the joined bytes.
JpegPieces FindJpegSecondPiece(ByteReader head, uint64_t brokeAt, const JpegPieceLimits &limits,
                               JpegPieceRead read, std::vector<uint8_t> &work);
