// A byte buffer that starts on a page boundary. The system copies a read into a page-aligned
// buffer several times faster than into one that starts a few bytes past a boundary, as a large
// std::vector does; buffers of large sequential reads use this one.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

class PageBuffer {
public:
    static constexpr size_t kAlign = 4096;

    PageBuffer() = default;
    explicit PageBuffer(size_t bytes) { Resize(bytes); }
    PageBuffer(const PageBuffer &) = delete;
    PageBuffer &operator=(const PageBuffer &) = delete;
    ~PageBuffer() { std::free(data_); }

    uint8_t *data() { return data_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

    // Keeps the first min(size, bytes) bytes; what is added is not cleared.
    void Resize(size_t bytes)
    {
        if (bytes > capacity_) {
            const size_t rounded = (bytes + kAlign - 1) / kAlign * kAlign;
            auto *grown = static_cast<uint8_t *>(std::aligned_alloc(kAlign, rounded));
            if (!grown)
                throw std::bad_alloc();
            if (size_)
                std::memcpy(grown, data_, size_);
            std::free(data_);
            data_ = grown;
            capacity_ = rounded;
        }
        size_ = bytes;
    }
    // Gives the memory back.
    void Release()
    {
        std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};
