// A byte buffer that starts on a page boundary. The system copies a read into a page-aligned
// buffer several times faster than into one that starts a few bytes past a boundary, as a large
// std::vector does; buffers of large sequential reads use this one. A buffer that whole huge
// pages hold with little to spare (an eighth at most) is made of them: the first writes fill it
// with one page fault per 2 MiB rather than one per 4 KiB (on a virtual machine such a fault can
// cost more than copying the page). A smaller one is not rounded up: 1 MiB stays 1 MiB.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <sys/mman.h>

class PageBuffer {
public:
    static constexpr size_t kAlign = 4096;
    static constexpr size_t kHugePage = size_t(2) << 20;
    static constexpr size_t kHugeFrom = size_t(1) << 20;

    PageBuffer() = default;
    explicit PageBuffer(size_t bytes) { Resize(bytes); }
    PageBuffer(const PageBuffer &) = delete;
    PageBuffer &operator=(const PageBuffer &) = delete;
    ~PageBuffer() { Deallocate(data_, alignment_); }

    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

    // Keeps the first min(size, bytes) bytes; what is added is not cleared.
    void Resize(size_t bytes)
    {
        if (bytes > capacity_) {
            const size_t align = HugeFits(bytes) ? kHugePage : kAlign;
            const size_t rounded = RoundUp(bytes, align);
            // Through operator new, so that a failure reaches the program's new handler as every
            // other allocation's does.
            auto *grown = static_cast<uint8_t *>(::operator new(rounded, std::align_val_t(align)));
            if (align == kHugePage)
                ::madvise(grown, rounded, MADV_HUGEPAGE);
            if (size_)
                std::memcpy(grown, data_, size_);
            Deallocate(data_, alignment_);
            data_ = grown;
            capacity_ = rounded;
            alignment_ = align;
        }
        size_ = bytes;
    }
    // Gives the memory back.
    void Release()
    {
        Deallocate(data_, alignment_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

    // Whether a buffer of bytes is made of huge pages.
    static constexpr bool HugeFits(size_t bytes)
    {
        return bytes >= kHugeFrom && RoundUp(bytes, kHugePage) - bytes <= bytes / 8;
    }

private:
    static constexpr size_t RoundUp(size_t bytes, size_t align) { return (bytes + align - 1) / align * align; }
    static void Deallocate(uint8_t *p, size_t alignment)
    {
        if (p)
            ::operator delete(p, std::align_val_t(alignment));
    }

    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t alignment_ = kAlign;
};
