// The overwrite question: the target of a file being saved already exists. The answer goes
// into ConflictChoice.
#pragma once
#include "gui/controls/CDialog.h"

class CBitmapStatic;
class CHoverButton;
class CLabel;
class QCheckBox;

class FileReplaceOptions : public CDialog {
    Q_OBJECT
public:
    explicit FileReplaceOptions(QWidget *parent = nullptr);
    // The answer 0 to 5, or -1 while none was given.
    int Choice() const { return choice_; }
    // The file asked about, on a line below the question.
    void SetFilePath(const QString &path);

protected:
    // Closing without an answer (Esc, the close box, Enter on no button) takes the safe
    // answer: skip this file.
    void OnOK() override;
    void OnCancel() override;

private:
    void OnInitDialog();
    void Choose(int button);
    void TakeSafeAnswer();

    CLabel *message_ = nullptr;
    CLabel *path_ = nullptr;
    CHoverButton *yes_ = nullptr;
    CHoverButton *skip_ = nullptr;
    CHoverButton *rename_ = nullptr;
    QCheckBox *forAll_ = nullptr;
    CBitmapStatic *picture_ = nullptr;
    int choice_ = -1;
};

// Runs the question modally (GUI thread); the answer, or -1 when it was closed without one.
int RunOverwriteQuestion(const QString &path);
