// The end-of-central-directory search and the central-directory records of a ZIP archive, and
// every ZIP record parser on the input's bytes from each of its first positions.
#include "FuzzSupport.h"
#include "engine/ZipRecords.h"
#include "preview/ZipListing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzSetUp();
    if (size > 256 * 1024)
        return 0;
    ZipDirectoryPlace place;
    FindZipCentralDirectory(data, size, size, &place);
    FindZipCentralDirectory(data, size, uint64_t(size) << 20, &place);
    CZipFile zip;
    zip.ParseCentralDirectory(data, size);
    for (size_t i = 0; i < zip.GetEntryCount(); ++i)
        zip.GetEntry(i)->NameText();
    for (size_t at = 0; at < size && at < 64; ++at) {
        const ByteReader r(data + at, size - at);
        ZipLocalHeader local;
        ZipDirectoryHeader directory;
        ZipEndRecord end;
        Zip64EndRecord end64;
        Zip64Locator locator;
        // A record is taken only where its fixed part lies within the bytes.
        if ((ParseZipLocalHeader(r, &local) && r.size() < kZipLocalHeaderBytes) ||
            (ParseZipDirectoryHeader(r, &directory) && r.size() < kZipDirectoryHeaderBytes) ||
            (ParseZipEndRecord(r, &end) && r.size() < kZipEndRecordBytes))
            __builtin_trap();
        ParseZip64EndRecord(r, &end64);
        ParseZip64Locator(r, &locator);
        uint64_t a = 0, b = 0, c = 0;
        uint64_t *const targets[3] = {&a, &b, &c};
        ReadZip64ExtraValues(r, targets);
    }
    return 0;
}
