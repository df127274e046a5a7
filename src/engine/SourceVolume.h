// The volume a source text names (see diskio/SourceName.h): the source opened, then, for
// "disk:<file>:<n>", the selection at its n-th partition from the disk's partition table.
#pragma once
#include "diskio/SourceName.h"

#include <QString>

// On the opened source (physical drive 0): the selection at the partition's range, with the file
// system the table names (else the one already selected). False with the reason when the disk
// has no such partition.
bool SelectSourcePartition(const SourceName &source, QString *error);

// Parses and opens text and selects its volume: the whole source, or the partition. fileSystem
// is used for a whole source and for a partition the table gives no name for. False with the
// reason in *error.
bool UseSourceVolume(const QString &text, const QString &fileSystem, QString *error);
