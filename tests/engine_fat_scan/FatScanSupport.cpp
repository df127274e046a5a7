// The image, tool and manifest helpers of the FAT tests, built into this test program as well.
#include "engine_fat/FatTestSupport.cpp"
