/*
 * Formats and draws one progress line on standard error. ProgressLineText builds the text. Text
 * works out the rate and the time left from the elapsed clock minus the seconds spent waiting for
 * answers. Update redraws at most once per 200 ms, except at 100 %, and skips a percent already
 * shown. Finish erases the line only if one was drawn.
 */
#include "cli/ProgressLine.h"

#include <QDateTime>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

QString ProgressLineText(int percent, double bytesPerSecond, int64_t secondsLeft)
{
    percent = std::clamp(percent, 0, 100);
    // The percent is right-aligned in four columns.
    QString line = QStringLiteral("%1 %").arg(percent, 4);
    if (bytesPerSecond > 0) {
        static const char *units[] = {"B/s", "KB/s", "MB/s", "GB/s", "TB/s"};
        int u = 0;
        double rate = bytesPerSecond;
        // Example: 13,107,200 B/s is divided twice, giving 12.5 MB/s; TB/s is the largest unit.
        while (rate >= 1024 && u < 4) {
            rate /= 1024;
            ++u;
        }
        line += QStringLiteral("  %1 %2").arg(rate, 0, 'f', 1).arg(QLatin1String(units[u]));
    }
    if (secondsLeft >= 0)
        line += QStringLiteral("  %1 Min %2 Sec left").arg(secondsLeft / 60).arg(secondsLeft % 60);
    return line;
}

ProgressLine::ProgressLine()
    : ProgressLine([] { return QDateTime::currentMSecsSinceEpoch(); }, {})
{
    // Only this constructor turns drawing on, and only when stderr is a terminal; the one taking a
    // clock leaves it off.
    enabled_ = isatty(STDERR_FILENO) == 1;
}

ProgressLine::ProgressLine(std::function<int64_t()> nowMs, std::function<int64_t()> waitedSeconds)
    : nowMs_(std::move(nowMs)), waitedSeconds_(std::move(waitedSeconds))
{
    startMs_ = nowMs_();
}

QString ProgressLine::Text(int percent, uint64_t totalBytes) const
{
    const int64_t waitedMs = waitedSeconds_ ? waitedSeconds_() * 1000 : 0;
    const double seconds = double(std::max<int64_t>(0, nowMs_() - startMs_ - waitedMs)) / 1000.0;
    const double done = double(totalBytes) * std::clamp(percent, 0, 100) / 100.0;
    // No rate in the first half second. Example: 1000 MB at 25 % after 10 s gives 25 MB/s and
    // (1000 − 250)/25 = 30 s left.
    const double rate = seconds > 0.5 && totalBytes ? done / seconds : 0;
    const int64_t left = rate > 0 ? int64_t((double(totalBytes) - done) / rate) : -1;
    return ProgressLineText(percent, rate, left);
}

void ProgressLine::Update(int percent, uint64_t totalBytes)
{
    if (!enabled_ || percent == lastPercent_)
        return;
    const int64_t now = nowMs_();
    if (now - lastMs_ < 200 && percent < 100)
        return;
    lastPercent_ = percent;
    lastMs_ = now;
    // "\r" returns to the line's start and "\033[K" erases what a longer earlier line left behind.
    std::fprintf(stderr, "\r%s\033[K", qPrintable(Text(percent, totalBytes)));
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressLine::Finish()
{
    if (drawn_)
        std::fprintf(stderr, "\r\033[K");
    drawn_ = false;
}
