// The disk image page (class CreateDiskImage): where the copy of the chosen source goes, into an image file set (a
// path, optionally split into 2 GiB chunks) or onto another physical disk; Start checks the
// target and runs the analysis page, whose imaging worker does the copy.
#pragma once
#include "diskio/FileSource.h"
#include "gui/controls/CDialog.h"
#include "platform/Worker.h"

#include <QHash>

#include <QString>
#include <functional>

class CHoverButton;
class CBitmapStatic;
class CPieChartWnd;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace DiskImageControl {
constexpr int TypeLabel = 1214;
constexpr int TypeCombo = 1006;
constexpr int TargetLabel = 1098;
constexpr int TargetCombo = 1099;
constexpr int PathEdit = 1037;
constexpr int Browse = 1003;
constexpr int Multifile = 1010;
constexpr int MultifileLabel = 1184;
constexpr int ModelLabel = 1096;
constexpr int ModelValue = 1094;
constexpr int SizeLabel = 1097;
constexpr int SizeValue = 1095;
constexpr int Start = 1026;
constexpr int Back = 1100;
constexpr int Help = 1013;
constexpr int LoadLog = 1020;
constexpr int SaveLog = 1021;
constexpr int Settings = 1022;
constexpr int Search = 1023;
constexpr int StepPicture = 1162;
constexpr int TypeHelp = 1112;
constexpr int MultifileHelp = 1113;
constexpr int Sparse = 1185;        // file targets: all-zero blocks left as holes
constexpr int SparseLabel = 1186;
constexpr int Cancel = 2;
}

// The size text of a target disk: "%.1f" with " TB", " GB", " MB" or " KB"; "0" for none.
QString TargetDiskSizeText(int64_t bytes);

class CreateDiskImage : public CDialog {
    Q_OBJECT
public:
    explicit CreateDiskImage(QWidget *parent = nullptr);

    // The folder browser of Browse: the chosen folder, or empty for Cancel. Tests replace it.
    static std::function<QString(QWidget *parent)> &FolderChooser();
    // Runs the analysis page modally (the imaging worker). Tests replace it.
    static std::function<int()> &AnalysisRunner();

    CPieChartWnd *Chart() const { return chart_; }
    // Slot names of the target list, in order.
    QStringList TargetDisks() const;

    // The disks are counted (off the GUI thread, from the page's start) and listed.
    bool DisksCounted() const { return disksCounted_; }
    // Fills the target list from the geometry cache (rebuilt first when recount is set): every
    // disk but the source and the disks that hold it.
    void FillTargetDiskList(bool recount = true);
    void ShowTargetDiskInfo(const QString &slotName);
    void ShowPartitionChart(int diskSlot, int selectedPartition);
    void ShowDriveSpaceChart(double capacity, double used, double free);

protected:
    void closeEvent(QCloseEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void OnOK() override {}
    void OnCancel() override { EndDialog(IDCANCEL); }

private:
    void InitDiskImagePage();
    void PlaceControls();
    void OnImageTypeChanged();
    void OnBrowseImageTarget();
    void OnStartImaging();
    bool StartDiskTarget(uint64_t sourceBytes);
    bool StartFileTarget(uint64_t sourceBytes);
    void RunImaging();
    // Exit, View Help and About; the page's other commands are greyed.
    void OnMenuCommand(int id);
    void ShowMessage(const QString &text);
    // The question box; defaultNo: Enter and the first focus answer No.
    bool Ask(const QString &text, bool defaultNo = false);

    CPieChartWnd *chart_ = nullptr;
    QComboBox *type_ = nullptr;
    QComboBox *targets_ = nullptr;
    QLineEdit *path_ = nullptr;
    QCheckBox *multifile_ = nullptr;
    QLabel *typeLabel_ = nullptr;
    QLabel *targetLabel_ = nullptr;
    QLabel *multifileLabel_ = nullptr;
    QCheckBox *sparse_ = nullptr;
    QLabel *sparseLabel_ = nullptr;
    QLabel *modelLabel_ = nullptr;
    QLabel *model_ = nullptr;
    QLabel *sizeLabel_ = nullptr;
    QLabel *size_ = nullptr;
    QLabel *typeHelp_ = nullptr;
    QLabel *multifileHelp_ = nullptr;
    CBitmapStatic *picture_ = nullptr;
    CHoverButton *browse_ = nullptr;
    CHoverButton *start_ = nullptr;
    CHoverButton *back_ = nullptr;
    CHoverButton *toolbar_[5] = {};
    // The device each listed disk stood for when the list was filled: the disk the user sees.
    QHash<int, FileId> listedNodes_;
    bool disksCounted_ = false;
    WorkerThread diskCount_;
};
