/*
 * Stands in for the analysis page in worker tests: each Apply override records what reaches it
 * instead of touching widgets. A test then reads the texts, visibility, progress values, timer
 * commands and the counts of text applies and repaints. Clear resets all of it between steps.
 */
#pragma once
// The analysis page without widgets, for tests of the workers: keeps what reaches the GUI thread.
#include "engine/Analysis.h"

#include <QString>
#include <map>
#include <vector>

class RecorderPage : public AnalysisPage {
public:
    ~RecorderPage() override { DetachFromGui(); }
    std::map<int, QString> texts;
    std::map<int, bool> visible;
    std::vector<int> bars;
    std::vector<AnalysisTimerCommand> timers;
    int textApplies = 0;
    int repaints = 0;

    void Clear()
    {
        texts.clear();
        visible.clear();
        bars.clear();
        timers.clear();
        textApplies = 0;
        repaints = 0;
    }
    // Only texts, visibility and bars count here; timers, textApplies and repaints are ignored.
    bool Empty() const { return texts.empty() && visible.empty() && bars.empty(); }

protected:
    void ApplyControlText(int id, const QString &text) override
    {
        texts[id] = text;
        ++textApplies;
    }
    void ApplyControlVisible(int id, bool shown) override { visible[id] = shown; }
    void ApplyProgressBar(int percent) override { bars.push_back(percent); }
    void ApplyTimers(AnalysisTimerCommand command) override { timers.push_back(command); }
    void OnRepaint() override { ++repaints; }
};
