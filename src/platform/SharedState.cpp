/*
 * Defines the process-wide source selection, wizard modes and program identity, plus a list of
 * reset callbacks. ResetSharedState restores the first two by assigning freshly built objects,
 * then runs every registered callback. ProgramIdentity is left out of the reset and is filled only
 * by InitProgramIdentity.
 */
#include "platform/SharedState.h"
#include "platform/Paths.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

SourceSelectionState SourceSelection;
WizardModeState WizardModes;
ProgramIdentityState ProgramIdentity;

SourceSelectionState::SourceSelectionState()
{
    // Fills all ten entries with the physical-drive path for numbers 0 to 9. snprintf keeps each
    // one within its 20 bytes.
    for (int i = 0; i < 10; ++i)
        std::snprintf(DeviceNameTable[i], sizeof DeviceNameTable[i], "\\\\.\\PhysicalDrive%d", i);
}

const char *SourceSelectionState::CurrentDevicePath() const
{
    // An index outside 0 to 9 falls back to entry 0 rather than reading past the table.
    const int index = (CurrentDiskIndex >= 0 && CurrentDiskIndex < 10) ? CurrentDiskIndex : 0;
    return DeviceNameTable[index];
}

void SourceSelectionState::SetDeviceEntry(int index, const char *text)
{
    if (index < 0 || index >= 10)
        return;
    // Out-of-range indexes are ignored, and the text is cut to 19 characters plus the terminating
    // NUL.
    std::snprintf(DeviceNameTable[index], sizeof DeviceNameTable[index], "%s", text);
}

void InitProgramIdentity()
{
    ProgramIdentity.BitmapFolder = DataFolder() + QStringLiteral("/Tandrel/Salvadrix");
    ProgramIdentity.ProductKeyName = QStringLiteral("Norvane");
    ProgramIdentity.ProgramCaption = QStringLiteral("Tandrel Salvadrix");
    ProgramIdentity.WindowTitle = QStringLiteral("Tandrel Salvadrix");
    ProgramIdentity.VersionText = QStringLiteral("Version 4.0");
    // Copied last so the base title matches the window title just set.
    ProgramIdentity.BaseWindowTitle = ProgramIdentity.WindowTitle;
}

namespace {
std::mutex resetMutex;
std::vector<std::function<void()>> &resets()
{
    // A function-local static, so registrations made during other static initialisation find the
    // list already built.
    static std::vector<std::function<void()>> list;
    return list;
}
}

void RegisterStateReset(std::function<void()> reset)
{
    std::lock_guard lock(resetMutex);
    resets().push_back(std::move(reset));
}

void ResetSharedState()
{
    SourceSelection = SourceSelectionState();
    WizardModes = WizardModeState();
    // Runs a copy outside the lock, so a reset callback may itself call RegisterStateReset without
    // deadlocking.
    std::vector<std::function<void()>> copy;
    {
        std::lock_guard lock(resetMutex);
        copy = resets();
    }
    for (auto &reset : copy)
        reset();
}
