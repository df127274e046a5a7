// The information and question boxes, the system message box and the shared exit path.
#pragma once
#include "gui/controls/CDialog.h"

#include <QString>

class CBitmapStatic;
class CHoverButton;
class CLabel;
class QGroupBox;
class QShowEvent;

// The information box: text, picture and OK. Stays on top of every page. DoModal gives 1 for
// OK, 2 for Esc or the close box.
class ViewMsgBox : public CDialog {
    Q_OBJECT
public:
    explicit ViewMsgBox(QWidget *parent = nullptr);
    QString MessageText;

protected:
    void showEvent(QShowEvent *e) override;

private:
    void OnInitDialog();
    CBitmapStatic *picture_ = nullptr;
    CHoverButton *ok_ = nullptr;
    CLabel *text_ = nullptr;
    QGroupBox *frame_ = nullptr;
    bool initialised_ = false;
};

// The question box: DoModal gives 1 for Yes, 2 for No, Esc or the close box.
class ViewQuestionMsg : public CDialog {
    Q_OBJECT
public:
    explicit ViewQuestionMsg(QWidget *parent = nullptr);
    QString MessageText;
    // No has the focus when the box opens, and Enter on no button answers No.
    bool DefaultNo = false;

protected:
    void showEvent(QShowEvent *e) override;
    void OnEnterKey() override;

private:
    void OnInitDialog();
    CBitmapStatic *picture_ = nullptr;
    CHoverButton *no_ = nullptr;
    CHoverButton *yes_ = nullptr;
    CLabel *text_ = nullptr;
    QGroupBox *frame_ = nullptr;
    bool initialised_ = false;
};

enum class SystemBoxIcon { None, Information, Error };
// A message box captioned ProgramCaption with an OK button, on top of every window.
void ShowSystemMessageBox(const QString &text, SystemBoxIcon icon);

// Asks "Do you want to exit."; Yes ends the process, anything else returns.
void ConfirmExit();
// Ends the process at once with exit code 0: no destructor and no clean-up runs.
[[noreturn]] void TerminateApplication();
