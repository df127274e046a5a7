// The virtual path dialog (class VPath): picks a virtual disk file (or a VirtualBox machine file naming one),
// finds the reader that recognises it and checks it, with its parents, before accepting it.
#pragma once
#include "gui/controls/CDialog.h"

#include <QString>
#include <functional>

class CHoverButton;
class CLabel;
class QLineEdit;

class VPath : public CDialog {
    Q_OBJECT
public:
    explicit VPath(QWidget *parent = nullptr);

    // The open-file dialog of Browse (tests replace it): the chosen path, or empty.
    static std::function<QString(QWidget *parent, const QString &filter)> &FileChooser();
    // The filter of the open-file dialog, in Qt's form.
    static const char *const FileFilter;

protected:
    void OnOK() override;
    void OnCancel() override;

private:
    void OnInitDialog();
    void OnBrowse();
    // The machine-file rule: a ".vbox" path stands for the disk its location names.
    static void ResolveMachineFile();
    // The path in the field (blanks around a pasted path dropped when the text names no file).
    QString FieldPath() const;
    // VirtualFilePath := the field's path (a machine file resolved), probed by the readers.
    void Probe();
    // Why VirtualFilePath cannot be opened for reading, or empty when it can.
    QString UnreadableReason() const;
    // The refusal of the chosen file, or empty when it is accepted.
    QString Check();
    void ShowReason(const QString &reason);

    // Why the reader refused the file, below the frame; empty otherwise.
    CLabel *reason_ = nullptr;
    CLabel *note_ = nullptr;
    CHoverButton *browse_ = nullptr;
    CHoverButton *ok_ = nullptr;
    CHoverButton *cancel_ = nullptr;
    CLabel *title_ = nullptr;
    QLineEdit *edit_ = nullptr;
    char probedKind_ = 0;  // the format of the last probe, 0 when none recognised the file
};
