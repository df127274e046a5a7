// The copy-error question: a target cannot be created or written. The answer goes into the
// flags of CopyErrorChoice.
#pragma once
#include "gui/controls/CDialog.h"

class CBitmapStatic;
class CHoverButton;
class CLabel;

class ErrorCopying : public CDialog {
    Q_OBJECT
public:
    explicit ErrorCopying(QWidget *parent = nullptr);
    // The CopyErrorButton chosen, or -1 while none was.
    int Choice() const { return choice_; }
    // The file asked about, on a line below the question.
    void SetFilePath(const QString &path);

private:
    void OnInitDialog();
    void Choose(int button);

    CLabel *message_ = nullptr;
    CLabel *path_ = nullptr;
    CHoverButton *abort_ = nullptr;
    CHoverButton *skip_ = nullptr;
    CHoverButton *skipAll_ = nullptr;
    CBitmapStatic *picture_ = nullptr;
    int choice_ = -1;
};

// Runs the question modally (GUI thread); the button chosen, or -1 when it was closed without one.
int RunCopyErrorQuestion(const QString &path);
