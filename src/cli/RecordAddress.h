// The addresses of found records, as list shows them and recover --id and cat take them: an NTFS
// record number ("38"), a FAT or exFAT entry as its folder's first cluster and its index among
// the folder's records ("2-5"), a file found by its content as its first sector ("s4096").
#pragma once
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

struct FileRecord;
struct FolderRecord;
struct RecordTime;

struct AddressedRecord {
    const FolderRecord *folder = nullptr;   // a folder, or
    FileRecord *file = nullptr;             // a file
    QString address;
    QString path;                           // below the volume's root, "/" between names
    bool deleted = false;
};

// The found folders of the results' partition key, then the found files, in the listing's order,
// each with its address and path.
std::vector<AddressedRecord> AddressedRecords();

// A record time as Unix seconds: UTC times as they are, local times (FAT, exFAT without a UTC
// offset) in the zone of TZ; 0 for none.
int64_t RecordUnixTime(const RecordTime &t);

// list --address: the text lines begin with the address.
extern bool ShowRecordAddresses;

// list --body: one line per record in the body-file format mactime reads.
void PrintBodyFile(bool onlyDeleted);

// recover --id: only the files of these addresses are checked. False with the message printed
// when an address names no file.
bool CheckOnlyAddresses(const QStringList &addresses);

namespace cli {
int CatCommand(const QStringList &args);
}
