/*
 * Turns byte counts into text with binary units. CapacityText uses inclusive thresholds and one
 * decimal, and shows anything below 2^20 in KB. FoundSizeText uses strict thresholds and three
 * decimals, and shows everything up to 2^30 in MB.
 */
#include "engine/SizeText.h"

namespace {
constexpr uint64_t KiB = uint64_t(1) << 10;
constexpr uint64_t MiB = uint64_t(1) << 20;
constexpr uint64_t GiB = uint64_t(1) << 30;
constexpr uint64_t TiB = uint64_t(1) << 40;

QString withUnit(double value, int decimals, const char *unit)
{
    return QString::number(value, 'f', decimals) + QLatin1String(unit);
}
}

QString CapacityText(uint64_t bytes)
{
    const double v = double(bytes);
    if (bytes >= TiB)
        return withUnit(v / double(TiB), 1, " TB");
    if (bytes >= GiB)
        return withUnit(v / double(GiB), 1, " GB");
    if (bytes >= MiB)
        return withUnit(v / double(MiB), 1, " MB");
    // Sizes from 1 byte to under 2^20 show in KB; for example, 512 bytes is "0.5 KB".
    if (bytes > 0)
        return withUnit(v / double(KiB), 1, " KB");
    return QStringLiteral("0");
}

QString FoundSizeText(uint64_t bytes)
{
    const double v = double(bytes);
    if (bytes > TiB)
        return withUnit(v / double(TiB), 3, " TB");
    if (bytes > GiB)
        return withUnit(v / double(GiB), 3, " GB");
    return withUnit(v / double(MiB), 3, " MB");
}
