// The saving and NTFS test helpers (fixture volumes, scans, saving runs) built into this program.
#include "saving_extract/ExtractTestSupport.cpp"
#include "engine_ntfs/NtfsTestSupport.cpp"
