// The saving test helpers (fixture volumes, scans, selections, saving runs) built into this program.
#include "saving_extract/ExtractTestSupport.cpp"
