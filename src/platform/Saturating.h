// Totals of sizes read from a disk: they stop at the largest value instead of wrapping.
#pragma once
#include <atomic>
#include <cstdint>

inline uint64_t SaturatingAdd(uint64_t a, uint64_t b)
{
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Adds to a shared total; any thread may call it.
inline void SaturatingAdd(std::atomic<uint64_t> &total, uint64_t value)
{
    uint64_t now = total.load(std::memory_order_relaxed);
    while (!total.compare_exchange_weak(now, SaturatingAdd(now, value), std::memory_order_relaxed))
    {
    }
}
