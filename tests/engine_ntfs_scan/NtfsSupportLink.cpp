// The NTFS test helpers (record builder, volume set-up, fixture manifests) built into this program.
#include "engine_ntfs/NtfsTestSupport.cpp"
