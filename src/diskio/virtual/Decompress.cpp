/*
 * Thin wrappers over zlib and zstd that decompress into a span of fixed size and report whether
 * the whole span was filled.
 */
#include "diskio/virtual/Decompress.h"

#include <climits>
#include <zlib.h>
#include <zstd.h>

bool InflateInto(std::span<const uint8_t> in, std::span<uint8_t> out, DeflateWrapping wrapping)
{
    // zlib counts sizes in unsigned int, so larger spans are refused rather than truncated.
    if (in.size() > UINT_MAX || out.size() > UINT_MAX)
        return false;
    z_stream z{};
    // Window bits −15 select a raw deflate stream, and 15 a zlib-wrapped one.
    if (inflateInit2(&z, wrapping == DeflateWrapping::Raw ? -15 : 15) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    int status = Z_OK;
    while (status == Z_OK && z.avail_out > 0)
        status = inflate(&z, Z_FINISH);
    // Only a completely filled output counts. Z_BUF_ERROR is accepted because inflate can report
    // it once the output is full.
    const bool full = z.avail_out == 0 && (status == Z_OK || status == Z_STREAM_END || status == Z_BUF_ERROR);
    inflateEnd(&z);
    return full;
}

bool ZstdInto(std::span<const uint8_t> in, std::span<uint8_t> out)
{
    ZSTD_DCtx *ctx = ZSTD_createDCtx();
    if (!ctx)
        return false;
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    bool ok = true;
    // Frames follow each other until the output is full; what lies after is padding.
    while (output.pos < output.size) {
        const size_t before = output.pos + input.pos;
        const size_t r = ZSTD_decompressStream(ctx, &output, &input);
        // A call that consumes no input and produces no output would loop forever, so it ends the
        // loop as a failure.
        if (ZSTD_isError(r) || output.pos + input.pos == before) {
            ok = false;
            break;
        }
    }
    ZSTD_freeDCtx(ctx);
    return ok && output.pos == output.size;
}
