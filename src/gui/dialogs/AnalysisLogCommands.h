// The analysis log's commands: Save Log of the results page and the partition list page (a
// writer thread that asks for the file and writes the log), and Load Log of the source page
// (asks for a log, checks it against the selected disk, restores its header and runs the
// analysis pages over it).
#pragma once
#include <functional>

class QWidget;

// Starts the writer over the current lists, unless one already runs. startingPage is repainted
// when the writer ends. A log written from the results page (TreeMode 2) is a results log;
// from any other page a partition-search log (TreeMode becomes 5). GUI thread.
void StartSaveLog(QWidget *startingPage);

// Load Log, with LoadLogMode already set: on any refusal LoadLogMode is 0 again. The source
// page is hidden while the pages of the log run. When the log's virtual disk file is open again
// and the log fits it, showSource runs (the source page shows that disk) before the header is
// restored. GUI thread.
int LoadAnalysisLog(QWidget *sourcePage, const std::function<void()> &showSource = {});
