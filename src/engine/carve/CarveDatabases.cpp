// The validator of SQLite databases: the header, then the b-trees from the schema's on, each
// page's header checked.
#include "engine/carve/CarveTypes.h"
#include "engine/carve/CarveSpan.h"

#include <string_view>
#include <vector>

using namespace CarveSpan;

// ---- SQLite ---------------------------------------------------------------------------------

namespace {

// A varint of up to nine bytes at p, inside [p, end): its bytes, 0 when it runs past end.
size_t Varint(const uint8_t *p, const uint8_t *end, uint64_t &v)
{
    v = 0;
    // The first eight bytes each add their low seven bits, a set high bit meaning another byte
    // follows, and a ninth byte adds all eight bits. Example: 0x81 0x00 gives 1<<7 | 0 = 128 in
    // two bytes.
    for (size_t i = 0; i < 9; ++i) {
        if (p + i >= end)
            return 0;
        if (i == 8) {
            v = v << 8 | p[i];
            return 9;
        }
        v = v << 7 | (p[i] & 0x7F);
        if (!(p[i] & 0x80))
            return i + 1;
    }
    return 0;
}

class SqliteTrees {
public:
    // usable is the page size less the reserved bytes per page; seen_ is indexed by page number
    // from 1 to pages, and its slot 0 is unused.
    SqliteTrees(ByteReader &r, uint32_t pageSize, uint32_t usable, uint32_t pages)
        : r_(r), pageSize_(pageSize), usable_(usable), pages_(pages), seen_(size_t(pages) + 1)
    {
    }

    // The first page (in page order) of a b-tree whose header does not hold, or 0.
    uint32_t FirstBroken()
    {
        // Page 1 is walked first, so every tree its rows name is known before any of them is
        // walked; a page shared by two trees is checked only once.
        std::vector<uint32_t> roots;
        Walk(1, &roots);
        for (const uint32_t root : roots)
            Walk(root, nullptr);
        return broken_;
    }

private:
    // Keeps the lowest page reported, so the result does not depend on the order of the walks.
    void Bad(uint32_t page) { broken_ = broken_ == 0 ? page : std::min(broken_, page); }

    // The b-tree from root; its leaves' rows name the roots of the other trees when roots is given.
    void Walk(uint32_t root, std::vector<uint32_t> *roots)
    {
        std::vector<uint32_t> stack{root};
        while (!stack.empty()) {
            const uint32_t page = stack.back();
            stack.pop_back();
            if (page == 0 || page > pages_) {
                // A child pointer outside the file counts as page pages+1, so the prefix kept,
                // which runs up to the page before, is the whole file.
                Bad(pages_ + 1);
                continue;
            }
            // Besides skipping repeats, this ends any loop of child pointers.
            if (seen_[page])
                continue;
            seen_[page] = true;
            const size_t base = size_t(page - 1) * pageSize_;
            // Page 1 opens with the 100-byte database header, so its b-tree header starts at 100,
            // while cell offsets still count from the page start.
            const size_t head = page == 1 ? 100 : 0;
            // When final is set and the span is shorter than the header's page count, each page
            // past the span counts as broken.
            if (!r_.has(base, pageSize_)) {
                Bad(page);
                continue;
            }
            const uint8_t *p = r_.data() + base;
            const uint8_t type = p[head];
            // Types 2 and 5 are interior pages with a 12-byte header, and 10 and 13 are leaves
            // with 8; only type 13 (table leaves) carry schema rows.
            const bool interior = type == 2 || type == 5;
            if (type != 2 && type != 5 && type != 10 && type != 13) {
                Bad(page);
                continue;
            }
            const uint32_t cells = uint32_t(p[head + 3]) << 8 | p[head + 4];
            uint32_t content = uint32_t(p[head + 5]) << 8 | p[head + 6];
            if (content == 0)
                content = 65536;
            const uint32_t freeblock = uint32_t(p[head + 1]) << 8 | p[head + 2];
            const size_t pointers = head + (interior ? 12 : 8);
            // Example: a leaf on page 2 with 10 cells has its pointers at 8..27, so its content
            // area must start at 28 or later.
            if (pointers + 2 * size_t(cells) > usable_ || (cells && content < pointers + 2 * cells) ||
                content > usable_ || (freeblock && (freeblock < pointers || freeblock + 4 > usable_))) {
                Bad(page);
                continue;
            }
            bool sound = true;
            for (uint32_t c = 0; c < cells && sound; ++c) {
                const uint32_t cell = uint32_t(p[pointers + 2 * c]) << 8 | p[pointers + 2 * c + 1];
                if (cell < content || cell + 4 > usable_) {
                    sound = false;
                    break;
                }
                // An interior cell opens with its left child's big-endian page number; the
                // right-most child is read from header bytes 8 to 11 below.
                if (interior)
                    stack.push_back(uint32_t(p[cell]) << 24 | uint32_t(p[cell + 1]) << 16 | uint32_t(p[cell + 2]) << 8 |
                                    p[cell + 3]);
                else if (roots && type == 13)
                    RootOfRow(p + cell, p + usable_, *roots);
            }
            if (!sound) {
                Bad(page);
                continue;
            }
            if (interior)
                stack.push_back(uint32_t(p[head + 8]) << 24 | uint32_t(p[head + 9]) << 16 |
                                uint32_t(p[head + 10]) << 8 | p[head + 11]);
        }
    }

    // The root page of a row of the schema (its fourth column), when its bytes lie in the page.
    void RootOfRow(const uint8_t *cell, const uint8_t *end, std::vector<uint32_t> &roots)
    {
        uint64_t payload = 0, rowid = 0, headerBytes = 0;
        size_t n = Varint(cell, end, payload);
        if (!n)
            return;
        // A cell holds the payload length and the rowid, then the record: its header's own size,
        // the serial types, then the values in column order.
        const size_t m = Varint(cell + n, end, rowid);
        if (!m)
            return;
        const uint8_t *record = cell + n + m;
        const size_t h = Varint(record, end, headerBytes);
        if (!h || headerBytes > uint64_t(end - record))
            return;
        const uint8_t *type = record + h;
        const uint8_t *value = record + headerBytes;
        for (int column = 0; column < 4 && type < record + headerBytes; ++column) {
            uint64_t serial = 0;
            const size_t k = Varint(type, record + headerBytes, serial);
            if (!k)
                return;
            type += k;
            static constexpr uint8_t kIntBytes[10] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
            // Serials 1 to 6 are integers of 1, 2, 3, 4, 6 and 8 bytes, and 7 is an 8-byte float;
            // 8 to 11 take no bytes; from 12 on, (serial-12)/2 bytes. Example: 23 gives 5.
            const uint64_t bytes = serial < 10 ? kIntBytes[serial] : serial >= 12 ? (serial - 12) / 2 : 0;
            if (column == 3) {
                // The fourth column must be a stored integer; any other type adds no root.
                if (serial < 1 || serial > 6 || bytes > uint64_t(end - value))
                    return;
                uint64_t root = 0;
                for (uint64_t i = 0; i < bytes; ++i)
                    root = root << 8 | value[i];
                // Roots of 0 and 1 and those past the page count are dropped; the list is capped
                // at 65536 entries.
                if (root > 1 && root <= pages_ && roots.size() < 65536)
                    roots.push_back(uint32_t(root));
                return;
            }
            if (bytes > uint64_t(end - value))
                return;
            value += bytes;
        }
    }

    ByteReader &r_;
    const uint32_t pageSize_, usable_, pages_;
    std::vector<bool> seen_;
    uint32_t broken_ = 0;
};

}  // namespace

CarveVerdict ValidateSqlite(ByteReader r, bool final)
{
    // The 101 bytes are the 100-byte header plus page 1's b-tree type byte at offset 100.
    if (!r.has(0, 101))
        return Short(r, 101, final);
    if (!At(r, 0, std::string_view("SQLite format 3\0", 16)))
        return CarveVerdict::Fail();
    uint32_t pageSize = r.u16be(16);
    if (pageSize == 1)
        pageSize = 65536;
    const uint32_t pages = r.u32be(28);
    const uint8_t page1 = r.u8(100);
    // The checks: a power-of-two page size from 512; versions 1 or 2; payload fractions 64, 32 and
    // 32; a nonzero page count; the change counter at 24 equal to the one at 92; schema format at
    // most 4; encoding at most 3; page 1 a table page; reserved bytes under half a page.
    if (pageSize < 512 || (pageSize & (pageSize - 1)) || r.u8(18) < 1 || r.u8(18) > 2 || r.u8(19) < 1 ||
        r.u8(19) > 2 || r.u8(21) != 64 || r.u8(22) != 32 || r.u8(23) != 32 || pages == 0 ||
        r.u32be(24) != r.u32be(92) || r.u32be(44) > 4 || r.u32be(56) > 3 || !(page1 == 0x0D || page1 == 0x05) ||
        r.u8(20) >= pageSize / 2)
        return CarveVerdict::Fail();
    // Example: 30 pages of 4096 bytes give 122880 bytes.
    const uint64_t end = uint64_t(pageSize) * pages;
    if (end > kMaxCarvedBytes)
        return CarveVerdict::Fail();
    if (end > r.size() && !final)
        return Short(r, end, final);
    // The pages of every b-tree; a database whose tree breaks is a prefix up to that page.
    const uint32_t broken = SqliteTrees(r, pageSize, pageSize - r.u8(20), pages).FirstBroken();
    if (broken == 0)
        return CarveVerdict::File(end);
    // A break at page 1 or 2 fails; any later break keeps the pages before it.
    if (broken > 2) {
        // The last page kept may hold the piece's end: not when another file starts inside it.
        uint64_t kept = uint64_t(broken - 1) * pageSize;
        // Example: 4096-byte pages broken at page 6 keep 20480 bytes, or 16384 bytes when another
        // file starts in [16384, 20480).
        if (broken > 3 && CarveFileInside(r, kept - pageSize, kept, false, false))
            kept -= pageSize;
        return CarveVerdict{CarveVerdict::Partial, kept, nullptr, nullptr, {}};
    }
    return CarveVerdict::Fail();
}
