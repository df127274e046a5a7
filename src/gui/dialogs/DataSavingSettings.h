// The recovery filter dialog: deletion state, extensions and date ranges. The deletion choice
// and the dates take effect at once; extensions added while the list already held some join
// it on Apply; Cancel puts everything back as it was when the dialog opened.
#pragma once
#include "gui/controls/CDialog.h"
#include "saving/Filter.h"

class CHoverButton;
class CLabel;
class QComboBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QRadioButton;

class DataSavingSettings : public CDialog {
    Q_OBJECT
public:
    explicit DataSavingSettings(QWidget *parent = nullptr);
    int PendingCount() const { return pendingCount_; }
    int BackupCount() const { return backupCount_; }

protected:
    void OnOK() override;      // Apply
    void OnCancel() override;

private:
    void OnInitDialog();
    void OnDeletedChoice(int value);
    // The six date combos from the indexes of the selected kind.
    void ShowKindDates();
    void OnDateChanged();
    void OnAddExtension();
    void OnRemoveExtension();
    DateKind SelectedKind() const;
    QComboBox *MakeDateCombo(int id, const QRect &rect, int first, int count, int width);

    int pendingCount_ = 0;
    int backupCount_ = 0;
    RecoveryFilterSnapshot snapshot_;
    bool updatingDates_ = false;

    QComboBox *kind_ = nullptr;
    QRadioButton *include_ = nullptr;
    QRadioButton *exclude_ = nullptr;
    QRadioButton *only_ = nullptr;
    QComboBox *fromYear_ = nullptr;   // 1011
    QComboBox *fromMonth_ = nullptr;  // 1010
    QComboBox *fromDay_ = nullptr;    // 1008
    QComboBox *toYear_ = nullptr;     // 1009
    QComboBox *toMonth_ = nullptr;    // 1007
    QComboBox *toDay_ = nullptr;      // 1006
    CHoverButton *apply_ = nullptr;
    QPushButton *remove_ = nullptr;   // "<<"
    QLineEdit *edit_ = nullptr;
    QListWidget *list_ = nullptr;
    CLabel *deletedTitle_ = nullptr;
    CLabel *extensionTitle_ = nullptr;
    QPushButton *add_ = nullptr;      // ">>"
    CHoverButton *cancel_ = nullptr;
    CLabel *dateTitle_ = nullptr;
};
