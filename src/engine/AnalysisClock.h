// The elapsed-time clock of the analysis page: monotonic, counting only the time not paused.
#pragma once
#include <QString>
#include <cstdint>
#include <functional>

// Monotonic milliseconds. Tests put a source of their own; an empty one is the steady clock.
using AnalysisTimeSource = std::function<int64_t()>;
void SetAnalysisTimeSource(AnalysisTimeSource source);
int64_t AnalysisNowMs();

class AnalysisClock {
public:
    struct Reading {
        int64_t hours = 0;
        int minutes = 0;
        int seconds = 0;
    };

    // From 0, running.
    void Start();
    // A second Pause, or a Resume while running, does nothing.
    void Pause();
    void Resume();
    bool IsStarted() const { return started_; }
    bool IsPaused() const { return paused_; }
    // Time since Start, less every paused span (the current one included).
    int64_t ElapsedMs() const;
    Reading Read() const;
    // "%d : %d : %d" of hours, minutes, seconds.
    QString Text() const;
    static QString Format(const Reading &r);

private:
    bool started_ = false;
    bool paused_ = false;
    int64_t base_ = 0;
    int64_t pausedMs_ = 0;
    int64_t pauseStart_ = 0;
};
