#include "diskio/virtual/VirtualDisk.h"

SectorSource *OpenedVirtualDisk(char)
{
    return nullptr;
}
