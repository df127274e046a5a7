// The mapped imaging run: the range copied in passes that get the good areas first, with a map
// of what was read (RescueMap.h) that a later run resumes. Positions in the map are bytes of the
// source; the image holds source sector start + i at sector i.
//  1. copy, in three sweeps of large requests over the areas not tried: forwards, skipping ahead
//     after a failure (the skip doubles with each failure in a row); backwards from the end of
//     each area skipped up to its first failure; forwards over the rest without skipping. A failed
//     request is read again in pieces from each end up to the first piece that fails; what lies
//     between is marked not trimmed, unread.
//  2. trim: each area not trimmed read sector by sector from both edges up to a bad sector.
//  3. scrape: what is left, sector by sector.
//  4. retry: each bad sector read again ImageTarget.MapRetries times.
// Bad sectors are written as zeros. A block device is read with O_DIRECT. The map is written
// atomically at least every 30 seconds and at every end.
#pragma once
#include "diskio/DiskImage.h"

// The map file of a set: "DiskImage.map" beside "DiskImage.dmg"; of a single image file, the
// file's name with ".map" added.
QString RescueMapPathFor(const QString &imagePath, bool singleFile);

// Whether the map file can be gone on from for the selected range: a map whose areas reach the
// range's end.
bool RescueMapFitsSelection(const QString &mapPath);

// The mapped run onto ImageTarget (a file set or one file, ImageTarget.MapPath set).
DiskImageResult RescueDiskImage(const DiskImageHooks &hooks);
