// Decoding a found JPEG's data row by row, to tell where the picture stops decoding.
#pragma once
#include "platform/ByteReader.h"

#include <cstdint>

// Larger pictures are not decoded (the structure walk's answer stands).
inline constexpr uint64_t kMaxDecodedPixels = uint64_t(100) * 1000 * 1000;

struct JpegRows {
    enum Kind : uint8_t { Unchecked, Sound, Broken };
    Kind kind = Unchecked;   // Unchecked: not decoded (too large, several scans, no frame read)
    uint32_t rows = 0;       // rows of MCUs in the frame
    uint32_t soundRows = 0;  // Broken: the rows before the first that does not decode
    bool brokeOff = false;   // Sound: some lines broke off from those above all the same
    uint64_t soundBytes = 0; // Broken: where the decoder met the first corrupt byte (or the data
                             // ended), else where the data of that row starts
    // With a join asked for: whether the lines of the row whose data holds it, and of the row
    // after, were compared with those above, and by how much (mean of the levels) the most
    // unlike of them differed from its line above beyond the usual.
    bool joinSeen = false;
    uint32_t joinStep = 0;
    uint32_t joinRow = UINT32_MAX;   // the row whose data holds the join, when reached
};

// The rows of MCUs of the JPEG that fills bytes (from its start of image to its end, as the
// structure walk found it): a row does not decode when the decoder warns of corrupt data in it
// or its pixels break off from the rows above (what data of another file decodes to), unless
// the data then decodes to its end exactly. Data left over when every row has decoded is data
// of another picture's stream decoded as rows of this one: the picture breaks off at the
// multiple of 4096 bytes where the lines step most against the rows above. Only
// pictures of a single scan are decoded, at an eighth of their size, their luma alone.
// joinAt (not 0): the offset where two pieces of data were joined; a join of the wrong pieces
// shows as a step there (the picture shifts or its levels jump).
JpegRows DecodeJpegRows(ByteReader bytes, uint64_t joinAt = 0);

// The multiples of grain (from the picture's first byte) before upTo where another stream's data
// starting would make the lines step most against the rows above, the most unlike first: at most
// most of them (and kMaxStepPoints) into points, their count returned. The rows are decoded
// as far as the data decodes.
inline constexpr size_t kMaxStepPoints = 16;
size_t JpegStepPoints(ByteReader bytes, uint64_t grain, uint64_t upTo, uint64_t *points, size_t most);
