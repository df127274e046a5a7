/*
 * Keeps a pause-aware elapsed-time clock on top of a replaceable millisecond source. AnalysisNowMs
 * reads the installed source, or a steady QElapsedTimer started on first use when none is set.
 * AnalysisClock stores a base on Start, the moment the current pause began, and the sum of
 * finished pauses. ElapsedMs subtracts both from the current time and clamps the result at zero.
 * Read splits the whole seconds into hours, minutes and seconds for Format.
 */
#include "engine/AnalysisClock.h"
#include "platform/SharedState.h"

#include <QElapsedTimer>

namespace {
AnalysisTimeSource &timeSource()
{
    static AnalysisTimeSource source;
    return source;
}

int64_t steadyNow()
{
    static const QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

// Registering during static initialization makes every state reset drop a test source, so later
// reads fall back to the steady timer.
const bool resetRegistered = (RegisterStateReset([] { timeSource() = AnalysisTimeSource(); }), true);
}

void SetAnalysisTimeSource(AnalysisTimeSource source)
{
    timeSource() = std::move(source);
}

int64_t AnalysisNowMs()
{
    const AnalysisTimeSource &source = timeSource();
    return source ? source() : steadyNow();
}

void AnalysisClock::Start()
{
    started_ = true;
    paused_ = false;
    base_ = AnalysisNowMs();
    pausedMs_ = 0;
    pauseStart_ = 0;
}

void AnalysisClock::Pause()
{
    if (!started_ || paused_)
        return;
    paused_ = true;
    pauseStart_ = AnalysisNowMs();
}

void AnalysisClock::Resume()
{
    if (!started_ || !paused_)
        return;
    paused_ = false;
    const int64_t span = AnalysisNowMs() - pauseStart_;
    // A source that steps backwards during a pause adds nothing, rather than a negative span.
    pausedMs_ += span > 0 ? span : 0;
}

int64_t AnalysisClock::ElapsedMs() const
{
    if (!started_)
        return 0;
    const int64_t now = paused_ ? pauseStart_ : AnalysisNowMs();
    const int64_t elapsed = now - base_ - pausedMs_;
    return elapsed > 0 ? elapsed : 0;
}

AnalysisClock::Reading AnalysisClock::Read() const
{
    const int64_t totalSeconds = ElapsedMs() / 1000;
    Reading r;
    r.hours = totalSeconds / 3600;
    r.minutes = int(totalSeconds / 60 % 60);
    r.seconds = int(totalSeconds % 60);
    return r;
}

QString AnalysisClock::Format(const Reading &r)
{
    return QStringLiteral("%1 : %2 : %3").arg(r.hours).arg(r.minutes).arg(r.seconds);
}

QString AnalysisClock::Text() const
{
    return Format(Read());
}
