// The validators of sound, pictures and video in RIFF and ISO base media files.
#include "engine/carve/CarveTypes.h"
#include "engine/carve/CarveSpan.h"

#include <string_view>

using namespace CarveSpan;

// ---- RIFF, ISO base media ---------------------------------------------------------------------

CarveVerdict ValidateRiff(ByteReader r, bool final)
{
    if (!r.has(0, 12))
        return Short(r, 12, final);
    if (!At(r, 0, "RIFF"))
        return CarveVerdict::Fail();
    const char *folder = nullptr, *extension = nullptr;
    if (At(r, 8, "WAVE"))
        folder = "WAV", extension = "wav";
    else if (At(r, 8, "AVI "))
        folder = "AVI", extension = "avi";
    else if (At(r, 8, "WEBP"))
        folder = "WEBP", extension = "webp";
    else
        return CarveVerdict::Fail();
    // The RIFF size field counts the bytes after its first eight, so a stated 36 gives an end of
    // 44. The floor of 20 is the 12-byte header plus one 8-byte chunk header.
    const uint64_t end = uint64_t(r.u32(4)) + 8;
    if (end < 20 || end > kMaxCarvedBytes)
        return CarveVerdict::Fail();
    uint64_t pos = 12;
    for (int chunks = 0; pos < end; ++chunks) {
        if (!r.has(size_t(pos), 8))
            return Short(r, pos + 8, final);
        // A chunk id must be four printable ASCII bytes; anything else refuses at that chunk's
        // offset.
        for (int i = 0; i < 4; ++i) {
            const uint8_t c = r.u8(size_t(pos) + i);
            if (c < 0x20 || c > 0x7E)
                return CarveVerdict::Refused(pos);
        }
        const uint32_t length = r.u32(size_t(pos) + 4);
        // Odd-length chunk data carries one pad byte, so a length of 5 advances 8 + 5 + 1 = 14
        // bytes.
        pos += 8 + uint64_t(length) + (length & 1);
    }
    // A last chunk that runs past the stated end means the chunk sizes and the RIFF size disagree.
    if (pos != end)
        return CarveVerdict::Refused(pos);
    return Named(Unchecked(r, end, final), folder, extension);
}

CarveVerdict ValidateIsoMedia(ByteReader r, bool final)
{
    if (!r.has(0, 16))
        return Short(r, 16, final);
    // The ftyp box must come first, sized 16 to 4096 bytes; its size is where the walk of
    // top-level boxes starts.
    if (!At(r, 4, "ftyp") || r.u32be(0) < 16 || r.u32be(0) > 4096)
        return CarveVerdict::Fail();
    static constexpr std::string_view kTopLevel[] = {"moov", "mdat", "free", "skip", "wide", "uuid", "meta", "moof",
                                                      "mfra", "pdin", "styp", "sidx", "ssix", "prft", "emsg", "udta"};
    const char *folder = "MP4", *extension = "mp4";
    static constexpr struct {
        std::string_view brand;
        const char *folder, *extension;
    } kBrands[] = {{"qt  ", "MOV", "mov"},  {"M4A ", "M4A", "m4a"},   {"M4B ", "M4A", "m4a"},
                   {"heic", "HEIC", "heic"}, {"heix", "HEIC", "heic"}, {"mif1", "HEIC", "heic"},
                   {"msf1", "HEIC", "heic"}, {"3gp4", "3GP", "3gp"},   {"3gp5", "3GP", "3gp"},
                   {"3gp6", "3GP", "3gp"},   {"3g2a", "3GP", "3gp"}};
    // The major brand at offset 8 picks the folder; the MP4 defaults stand when no entry matches.
    for (const auto &b : kBrands)
        if (At(r, 8, b.brand))
            folder = b.folder, extension = b.extension;
    uint64_t pos = r.u32be(0);
    bool movie = false;
    // The file ends at the first box whose type is not a known top-level one, or after 100000
    // boxes.
    for (int boxes = 0;; ++boxes) {
        if (!r.has(size_t(pos), 8)) {
            // Stopping here is accepted only for a final window that ends at or before pos;
            // otherwise more bytes are asked for.
            if (pos < r.size() || !final)
                return Short(r, pos + 16, final);
            break;
        }
        bool known = false;
        for (const std::string_view t : kTopLevel)
            known |= At(r, size_t(pos) + 4, t);
        if (!known || boxes > 100000)
            break;
        uint64_t size = r.u32be(size_t(pos));
        // A size of 1 means a 64-bit size follows the type; 0 and other sizes below 8 are refused.
        if (size == 1) {
            if (!r.has(size_t(pos), 16))
                return Short(r, pos + 16, final);
            size = r.u64be(size_t(pos) + 8);
            if (size < 16)
                return CarveVerdict::Refused(pos);
        } else if (size < 8) {
            return CarveVerdict::Refused(pos);
        }
        // The file counts only once a moov, meta or moof box has been seen.
        movie |= At(r, size_t(pos) + 4, "moov") || At(r, size_t(pos) + 4, "meta") || At(r, size_t(pos) + 4, "moof");
        // Compared as a difference, so adding a huge 64-bit size to pos cannot wrap.
        if (size > kMaxCarvedBytes - pos)
            return CarveVerdict::Refused(pos);
        pos += size;
    }
    if (!movie)
        return CarveVerdict::Refused(pos);
    return Named(Done(r, pos, final), folder, extension);
}
