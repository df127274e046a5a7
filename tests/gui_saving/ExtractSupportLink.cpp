// The saving test helpers (fixture volumes, manifests, recorders) built into this program.
#include "saving_extract/ExtractTestSupport.cpp"
