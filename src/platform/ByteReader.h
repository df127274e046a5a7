// Bounded little-endian reads over a byte span. A read that does not fit inside the span reads
// nothing, gives 0 and clears ok() for good, so a parser reads its fields and checks once.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const void *data, size_t size) : data_(static_cast<const uint8_t *>(data)), size_(data ? size : 0) {}

    size_t size() const { return size_; }
    const uint8_t *data() const { return data_; }
    bool ok() const { return ok_; }
    // offset + length lies inside the span (no wrap).
    bool has(size_t offset, size_t length) const { return offset <= size_ && length <= size_ - offset; }

    uint8_t u8(size_t offset) { return uint8_t(get(offset, 1)); }
    uint16_t u16(size_t offset) { return uint16_t(get(offset, 2)); }
    uint32_t u32(size_t offset) { return uint32_t(get(offset, 4)); }
    uint64_t u64(size_t offset) { return get(offset, 8); }
    // A little-endian unsigned value of 1 to 8 bytes.
    uint64_t uN(size_t offset, size_t length) { return length >= 1 && length <= 8 ? get(offset, length) : fail(); }
    // Big-endian values, as in QCOW and VHD headers.
    uint16_t u16be(size_t offset) { return uint16_t(getBe(offset, 2)); }
    uint32_t u32be(size_t offset) { return uint32_t(getBe(offset, 4)); }
    uint64_t u64be(size_t offset) { return getBe(offset, 8); }
    // A little-endian signed value of 1 to 8 bytes (sign-extended), as in NTFS run offsets.
    int64_t sN(size_t offset, size_t length)
    {
        const uint64_t v = uN(offset, length);
        if (!ok_ || length == 8 || !(v >> (length * 8 - 1) & 1))
            return int64_t(v);
        return int64_t(v | (~uint64_t(0) << (length * 8)));
    }
    // Copies length bytes out; false (and out untouched) when they do not fit.
    bool bytes(size_t offset, size_t length, void *out)
    {
        if (!has(offset, length)) {
            ok_ = false;
            return false;
        }
        if (length)
            std::memcpy(out, data_ + offset, length);
        return true;
    }
    // The bytes at offset, or null when length bytes do not fit.
    const uint8_t *at(size_t offset, size_t length)
    {
        if (!has(offset, length)) {
            ok_ = false;
            return nullptr;
        }
        return data_ + offset;
    }
    // A reader over a part of this span; an empty, failed reader when it does not fit.
    ByteReader sub(size_t offset, size_t length)
    {
        if (!has(offset, length)) {
            ok_ = false;
            ByteReader r;
            r.ok_ = false;
            return r;
        }
        return ByteReader(data_ + offset, length);
    }

private:
    uint64_t fail()
    {
        ok_ = false;
        return 0;
    }
    uint64_t get(size_t offset, size_t length)
    {
        if (!has(offset, length))
            return fail();
        // One load for the usual widths (the loop below is not merged into one).
        if constexpr (std::endian::native == std::endian::little) {
            if (length == 8) {
                uint64_t w;
                std::memcpy(&w, data_ + offset, 8);
                return w;
            }
            if (length == 4) {
                uint32_t w;
                std::memcpy(&w, data_ + offset, 4);
                return w;
            }
            if (length == 2) {
                uint16_t w;
                std::memcpy(&w, data_ + offset, 2);
                return w;
            }
        }
        uint64_t v = 0;
        for (size_t i = 0; i < length; ++i)
            v |= uint64_t(data_[offset + i]) << (8 * i);
        return v;
    }
    uint64_t getBe(size_t offset, size_t length)
    {
        if (!has(offset, length))
            return fail();
        uint64_t v = 0;
        for (size_t i = 0; i < length; ++i)
            v = v << 8 | data_[offset + i];
        return v;
    }

    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    bool ok_ = true;
};
