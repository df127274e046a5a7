// The partition list page (class ExhaustiveDisplayPartitionInformation): after the first pass of a partition search it lists the file
// systems found, shows the type, size and sectors of the one chosen and loads it into the
// selection; Next runs the second pass and the results, Back discards the search.
#pragma once
#include "gui/controls/CDialog.h"

#include <QHash>
#include <functional>

class CFolderTreeCtrl;
class QLabel;
class QTreeWidgetItem;
class WorkerThread;

// Ids of the page's controls.
namespace PartitionPageControl {
constexpr int Tree = 167;
constexpr int TypeLabel = 1033;
constexpr int TypeValue = 1022;
constexpr int SizeLabel = 1034;
constexpr int SizeValue = 1023;
constexpr int StartLabel = 1035;
constexpr int StartValue = 1024;
constexpr int EndLabel = 1036;
constexpr int EndValue = 1025;
constexpr int Hint = 1215;
constexpr int NextButton = 1026;
constexpr int BackButton = 1100;
constexpr int HelpButton = 1013;
constexpr int SaveLogButton = 1017;
constexpr int LoadLogButton = 1021;
constexpr int SettingsButton = 1027;
constexpr int SearchButton = 1028;
constexpr int GroupBox = 1202;
}

// "1 GB" from 2^30 bytes up, "N MB" from 2^20 bytes, empty below (and for an end before the
// start), for a file system from firstSector to endSector (512-byte sectors).
QString FoundPartitionSizeText(uint64_t firstSector, uint64_t endSector);

class ExhaustiveDisplayPartitionInformation : public CDialog {
    Q_OBJECT
public:
    explicit ExhaustiveDisplayPartitionInformation(QWidget *parent = nullptr);
    ~ExhaustiveDisplayPartitionInformation() override;

    CFolderTreeCtrl *Tree() const { return tree_; }
    // Shows and loads the file system an item text names ("File System 2 - FAT32"); nothing
    // for a text that names none.
    void ShowFoundPartition(const QString &itemText);
    // Set when nothing was found; the notice is shown once, at the first paint.
    int NoPartitionNotice = 0;

    // What Next runs for the second pass (the analysis page); tests replace it.
    static std::function<int()> &SecondPassRunner();
    // The Save Log command (toolbar 1017, menu "&Save Log"): the log writer, started only while
    // none runs; Back waits for a running one before it frees the lists.
    static std::function<void(ExhaustiveDisplayPartitionInformation *page)> &SaveLogCommand();

protected:
    void showEvent(QShowEvent *e) override;
    void closeEvent(QCloseEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void OnOK() override {}
    // Esc: Back.
    void OnCancel() override;

private:
    void OnInitDialog();
    void LayoutPage();
    void OnNext();
    void OnBack();
    void OnSaveLog();
    void OnMenuCommand(int id);

    CFolderTreeCtrl *tree_ = nullptr;
    QHash<int, QWidget *> items_;
    bool initialised_ = false;
    bool firstPaint_ = true;
};

// The page while it is open, or null.
extern ExhaustiveDisplayPartitionInformation *PartitionPageInstance;
