// Folders whose parent is not among the found folders go under "Lost".
#pragma once
#include <cstdint>
#include <functional>

// Moves under "Lost" every folder of partition key whose parent is neither rootId, "Lost" nor a
// listed folder of that key, and one folder of every parent chain that loops without reaching
// the root (so that everything found can be reached from the root or "Lost"). The list keeps
// its parent order; moved folders keep their records. examined is called after each folder
// looked at (1, 2, ...) and stops the pass when it returns true; what was decided until then
// is carried out.
void HangOrphanFolders(uint32_t rootId, int16_t key, const std::function<bool(uint32_t examined)> &examined);
