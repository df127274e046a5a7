// The source page test helpers (tree clicks, button clicks) built into this program.
#include "gui_source/SourceTestSupport.cpp"
