// The progress line the command line writes on standard error when it is a terminal.
#pragma once
#include <QString>
#include <cstdint>
#include <functional>

// "  42 %  12.5 MB/s  3 Min 5 Sec left" for a percent, a rate in bytes per second (left out
// when not positive) and the seconds left (left out when negative).
QString ProgressLineText(int percent, double bytesPerSecond, int64_t secondsLeft);

// Draws the line over the previous one, at most a few times a second; nothing at all when
// standard error is no terminal.
class ProgressLine {
public:
    ProgressLine();
    // With its clock (milliseconds) and the seconds spent waiting for answers so far, which the
    // rate and the time left leave out.
    ProgressLine(std::function<int64_t()> nowMs, std::function<int64_t()> waitedSeconds);
    // percent of totalBytes done.
    void Update(int percent, uint64_t totalBytes);
    // The seconds spent waiting for answers so far, left out from now on.
    void SetWaitedSeconds(std::function<int64_t()> waitedSeconds) { waitedSeconds_ = std::move(waitedSeconds); }
    // The line for percent of totalBytes done now.
    QString Text(int percent, uint64_t totalBytes) const;
    // Clears the line.
    void Finish();
    bool Shown() const { return enabled_; }

private:
    bool enabled_ = false;
    bool drawn_ = false;
    int lastPercent_ = -1;
    int64_t startMs_ = 0;
    int64_t lastMs_ = 0;
    std::function<int64_t()> nowMs_;
    std::function<int64_t()> waitedSeconds_;
};
