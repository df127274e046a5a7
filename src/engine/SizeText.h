// Size texts shown by the pages and the progress report.
#pragma once
#include <QString>
#include <cstdint>

// Capacity format: "%.1f" with " TB" (>= 2^40), " GB" (>= 2^30), " MB" (>= 2^20) or " KB"
// (above 0); "0" when the size is 0.
QString CapacityText(uint64_t bytes);
// Found-size format with three decimals: "%.3f TB" above 2^40, "%.3f GB" above 2^30,
// else "%.3f MB" (exactly 2^30 bytes is "1024.000 MB").
QString FoundSizeText(uint64_t bytes);
