// The analysis log's block of the files found by their content in two runs (the tag "CRUN",
// after the serial block), and what it shares with the lists' reader.
#pragma once
#include "engine/AnalysisLogBytes.h"
#include "engine/AnalysisLogFormat.h"

namespace analysislog {

// The most bytes a file of the log's volume can hold (UINT64_MAX: no bound).
uint64_t FileSizeBound(const AnalysisLogHeader &h);

// A carved file record in two runs: the lists leave it out for the block.
inline bool InCarvedRunsBlock(const FileRecord &f)
{
    return f.kind == kCarvedFileKind && f.headSectors != 0;
}

// The block at c, when it starts there: checked (with add set, its records added); false when
// it is not valid.
bool WalkCarvedRunsBlock(Cursor &c, const AnalysisLogHeader &h, AnalysisLogLayout *layout, bool add,
                         const LogRowProgress &progress);

} // namespace analysislog
