// A byte buffer that starts on a page boundary. The system copies a read into a page-aligned
// buffer several times faster than into one that starts a few bytes past a boundary, as a large
// std::vector does; buffers of large sequential reads use this one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

class PageBuffer {
public:
    static constexpr size_t kAlign = 4096;

    PageBuffer() = default;
    explicit PageBuffer(size_t bytes) { Resize(bytes); }
    PageBuffer(const PageBuffer &) = delete;
    PageBuffer &operator=(const PageBuffer &) = delete;
    ~PageBuffer() { Deallocate(data_); }

    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

    // Keeps the first min(size, bytes) bytes; what is added is not cleared.
    void Resize(size_t bytes)
    {
        if (bytes > capacity_) {
            const size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
            // Through operator new, so that a failure reaches the program's new handler as every
            // other allocation's does.
            auto *grown = static_cast<uint8_t *>(::operator new(rounded, std::align_val_t(kAlign)));
            if (size_)
                std::memcpy(grown, data_, size_);
            Deallocate(data_);
            data_ = grown;
            capacity_ = rounded;
        }
        size_ = bytes;
    }
    // Gives the memory back.
    void Release()
    {
        Deallocate(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

private:
    static void Deallocate(uint8_t *p)
    {
        if (p)
            ::operator delete(p, std::align_val_t(kAlign));
    }

    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};
