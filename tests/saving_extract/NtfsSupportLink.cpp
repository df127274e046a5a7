// The NTFS test helpers (record builder, volume set-up) built into this program.
#include "engine_ntfs/NtfsTestSupport.cpp"
