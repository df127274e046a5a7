// Process-wide state handed from one wizard stage to the next.
#pragma once
#include <QString>
#include <cstdint>
#include <functional>

// The file system of a volume; its values are in engine/FileSystemKind.h.
enum class FileSystemKind : uint8_t;

// The chosen source: written on the GUI thread while no worker runs, read by every later stage.
struct SourceSelectionState {
    char DeviceNameTable[10][20];
    int16_t CurrentDiskIndex = 0;
    char SelectedDriveLetter = 0;
    int32_t SectorSize = 512;
    uint64_t PartitionStartLba = 0;
    uint64_t PartitionLastLba = 0;   // one past the last sector; 0 = no bound
    uint16_t SelectedDiskNumber = 0;
    int16_t SelectedPartitionIndex = -1;
    FileSystemKind FileSystem{};    // Other until a volume is chosen
    QString SelectedSourcePath;
    QString SelectedPartitionText;
    QString SelectedDiskModel;
    int32_t IsImageSource = 0;
    QString ImageFolder;             // ends in "/"
    int32_t IsSplitImage = 0;
    int32_t IsVirtualDisk = 0;
    char VirtualDiskKind = 0;

    SourceSelectionState();
    // The device path readers pass: entry CurrentDiskIndex, or entry 0 when the index is past the table.
    const char *CurrentDevicePath() const;
    void SetDeviceEntry(int index, const char *text);
};
extern SourceSelectionState SourceSelection;

// The wizard modes, 32-bit each.
struct WizardModeState {
    int32_t SelectedRecoveryMode = 0;  // 1 deleted, 2 formatted, 3 partition, 5 create disk image
    int32_t RangeMode = 0;
    int32_t FormattedMode = 0;
    int32_t PartitionMode = 0;
    int32_t PartitionPass = 0;
    int32_t CreateImageMode = 0;
    int32_t LoadLogMode = 0;
    int32_t TreeMode = 0;              // page on screen: 1 source, 2 results, 3 analysis, 4 disk image, 5 partition list
    int32_t CurrentPartitionKey = 0;   // the found file system the results show (0: the volume's own)
};
extern WizardModeState WizardModes;

// Program identity, set once at start.
struct ProgramIdentityState {
    QString ProgramCaption;
    QString WindowTitle;
    QString BaseWindowTitle;
    QString VersionText;
    QString BitmapFolder;
    QString ProductKeyName;
};
extern ProgramIdentityState ProgramIdentity;

// Fills the identity values (caption, titles, bitmap folder, key name).
void InitProgramIdentity();

// Each subsystem that keeps process-wide state registers how to put it back to its start values.
void RegisterStateReset(std::function<void()> reset);
// Puts every registered piece of process-wide state back to its start values (tests).
void ResetSharedState();
