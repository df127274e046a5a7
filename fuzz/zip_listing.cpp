// The end-of-central-directory search and the central-directory records of a ZIP archive.
#include "FuzzSupport.h"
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
    return 0;
}
