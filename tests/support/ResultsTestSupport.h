// Found lists built with the records API, and helpers that run and drive the results page.
#pragma once
#include "support/ModalHelper.h"
#include "engine/Records.h"
#include "gui/pages/ResultsPage.h"
#include "support/TestSupport.h"

#include <QString>
#include <functional>

class QAbstractButton;

// DOS date and time words.
uint32_t DosDate(int year, int month, int day);
uint32_t DosTime(int hour, int minute, int second);
// A FILETIME of a calendar time (no time zone).
RecordTime FileTimeOf(int year, int month, int day, int hour, int minute, int second);

// The lists of a small volume:
//   root: Docs (live), Photos (live), Lost (orphans), readme.txt, gone.txt (deleted)
//   Docs: Old (deleted folder), a.doc, b.doc (deleted)
//   Docs/Old: x.txt (deleted)
//   Photos: p1.jpg, p2.jpg
//   Lost: orphan.dat
struct SampleIds {
    uint32_t root, docs, photos, old, lost;
};
SampleIds BuildSampleLists(bool ntfs);
// The file record of a name, or null.
FileRecord *FileNamed(const QString &name);
FolderRecord *FolderNamed(const QString &name);

// Selects the file system for the page: SourceSelection.FileSystem and WorkingFileSystem.
void UseFileSystem(const QString &name);

class ResultsPageTest : public StateTest {
protected:
    void SetUp() override;
    void TearDown() override;

public:
    // Runs the page modally; script drives it from inside the run and must end it (Back).
    int RunPage(const std::function<void(ViewDataInControls &)> &script);
    // Waits until the tree is built and the first listing is shown.
    static bool WaitForStartup(ViewDataInControls &page);
    static bool WaitForIdle(ViewDataInControls &page);
    // The tree item whose text is name, searched below the root.
    static QTreeWidgetItem *TreeItem(ViewDataInControls &page, const QString &path);
    // The list row showing a name, or -1.
    static int RowNamed(ViewDataInControls &page, const QString &name);
    static QString Cell(ViewDataInControls &page, int row, int column);
    // Clicks a tree item's check box through the tree's own click handling.
    static void ClickCheckBox(ViewDataInControls &page, QTreeWidgetItem *item);
    // Lists a folder as a click on its label does.
    static void ClickLabel(ViewDataInControls &page, QTreeWidgetItem *item);
    // Toggles a list row's check box as a click on it does.
    static void ToggleRowCheck(ViewDataInControls &page, int row);
    // Ends the page with Back, answering Yes.
    static void BackYes(ViewDataInControls &page);
};

// The question boxes open now.
int OpenQuestionBoxes();
