// Helpers of the virtual disk tests.
#pragma once
#include "diskio/SectorSource.h"
#include "support/TestSupport.h"
#include "support/VirtualImages.h"

#include <QString>

// Reads the whole source in requests of changing sizes and compares it with the raw image,
// sector for sector; sectors of the source past the raw image's end must read as zeros.
void ExpectSameSectors(SectorSource &source, const QString &rawPath);
