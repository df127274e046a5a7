// The content pass as a step of a scan: over the sectors of the selected range that no found
// file claims, its files listed under the folder "Found by type", one folder per kind.
#pragma once
#include <cstdint>

class AnalysisPage;

// Id of the folder "Found by type"; the kinds' folders take the ids below it.
inline constexpr uint32_t kFoundByTypeFolderId = 0x0FFFFFFE;
inline constexpr uint32_t kFoundByTypeKinds = 64;

// The step after a FAT formatted scan: candidates at the cluster starts of the data area, the
// clusters of the files listed (from their first cluster, as many as their size takes) passed
// over. Each file found becomes a file record whose id is its first cluster, so that it is
// saved as the run of clusters from there. Ends early when the page asks to stop.
void CarveUnclaimedFatClusters(AnalysisPage *page);
