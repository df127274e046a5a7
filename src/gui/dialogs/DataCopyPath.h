// The destination dialog of a save: the folder to save into, the recovery filter, and on OK the
// saving pipeline (check the path, evaluate the size, compare with the free space, save).
#pragma once
#include "gui/controls/CDialog.h"

#include <QString>

class CHoverButton;
class CLabel;
class QLineEdit;

class DataCopyPath : public CDialog {
    Q_OBJECT
public:
    // Starts a saving run: the selection counters, CopiedBytes and ConflictChoice := 0.
    explicit DataCopyPath(QWidget *parent = nullptr);
    // The destination as OK took it.
    QString Destination() const { return destination_; }

protected:
    void OnOK() override;

private:
    void OnInitDialog();
    void OnBrowse();
    void OnSettings();

    QString destination_;
    CHoverButton *settings_ = nullptr;
    CLabel *note_ = nullptr;
    CHoverButton *browse_ = nullptr;
    CHoverButton *ok_ = nullptr;
    CHoverButton *cancel_ = nullptr;
    CLabel *title_ = nullptr;
    QLineEdit *edit_ = nullptr;
};

// The destination dialog that initialised last; kept after it closes.
extern DataCopyPath *LiveDataCopyPath;
