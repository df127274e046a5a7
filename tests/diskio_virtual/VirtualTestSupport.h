// Helpers of the virtual disk tests.
#pragma once
#include "diskio/SectorSource.h"
#include "support/TestSupport.h"

#include <QString>

// A file of the virtual disk fixtures (tests/fixtures/build_virtual.py).
QString VirtualFixture(const QString &name);
// Reads the whole source in requests of changing sizes and compares it with the raw image,
// sector for sector; sectors of the source past the raw image's end must read as zeros.
void ExpectSameSectors(SectorSource &source, const QString &rawPath);

// Holds a write lock on a file, as a program writing it would.
class HeldWriteLock {
public:
    explicit HeldWriteLock(const QString &path);
    ~HeldWriteLock();

private:
    int fd_ = -1;
};
