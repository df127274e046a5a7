// The fixture, scan and saving helpers of the saving tests, built into this program.
#include "saving_extract/ExtractTestSupport.cpp"
