// The contract of the virtual disk readers: one process-wide object per format and readers of
// their own for probes and backing files, each opening its own files and serving the bytes of
// the disk inside.
#pragma once
#include <QString>
#include <QStringList>
#include <cstdint>

// The letters SourceSelection.VirtualDiskKind holds; any other letter stands for VMDK.
enum class VirtualDiskKind : char {
    Qcow = 'C',
    Qed = 'Q',
    Parallels = 'E',
    Vdi = 'D',
    Vhd = 'H',
    Vhdx = 'X',
    Vmdk = 'N',
};

// What Open answers.
enum VirtualOpenResult : int {
    VirtualNotThisFormat = 0,
    VirtualOpened = 1,
    VirtualUnusable = 2,     // in the format, but damaged, unsupported or out of memory
    VirtualCannotOpen = 3,   // the file cannot be opened, or another program holds it for writing
};

class VirtualDiskReader {
public:
    virtual ~VirtualDiskReader() = default;
    // Closes what the object had open, then opens path: a VirtualOpenResult.
    virtual int Open(const QString &path) = 0;
    // Reads bytes (a multiple of 512) at position into buffer: a byte offset, or a 512-byte
    // sector number when PositionInSectors(). Nonzero when every byte was served; unallocated
    // and zero areas read as zeros and succeed.
    virtual int Read(uint64_t position, uint32_t bytes, void *buffer) = 0;
    virtual void Close() = 0;

    virtual bool IsOpen() const = 0;
    virtual bool PositionInSectors() const = 0;
    // The size of the virtual disk in bytes.
    virtual uint64_t DiskBytes() const = 0;
    // Every file the open disk reads from (its own file, extents, parents); empty when closed.
    virtual QStringList Files() const = 0;
    // The bytes from byteOffset to the end of the piece that one Read can serve at once (the
    // end of its cluster, block or grain, or further); at least 512.
    virtual uint64_t RunBytes(uint64_t byteOffset) const
    {
        (void)byteOffset;
        return 512;
    }
    // Why the last Open answered 2 or 3, in words; empty when the reader gave no reason.
    const QString &Refusal() const { return refusal_; }

protected:
    // Sets the reason and gives the answer.
    int Refuse(int answer, const QString &reason)
    {
        refusal_ = reason;
        return answer;
    }
    QString refusal_;
};
