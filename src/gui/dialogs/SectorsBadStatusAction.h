// The bad-sector question: Retry, Skip, Retry All or Skip All, kept in BadSectorChoice.
#pragma once
#include "gui/controls/CDialog.h"

#include <cstdint>

class CHoverButton;
class CLabel;
class QLabel;

class SectorsBadStatusAction : public CDialog {
    Q_OBJECT
public:
    explicit SectorsBadStatusAction(QWidget *parent = nullptr);
    // The button's choice 0 to 3, or -1 when the dialog ended without one.
    int Choice() const { return choice_; }
    // The sectors that failed and the file being read (empty when not known), below the question.
    void SetPlace(uint64_t sector, uint32_t count, const QString &file);

protected:
    void keyPressEvent(QKeyEvent *e) override;

private:
    void OnInitDialog();
    void Choose(int choice);

    CLabel *message_ = nullptr;
    CLabel *place_ = nullptr;
    CHoverButton *retry_ = nullptr;
    CHoverButton *skip_ = nullptr;
    CHoverButton *retryAll_ = nullptr;
    CHoverButton *skipAll_ = nullptr;
    QLabel *picture_ = nullptr;
    int choice_ = -1;
};

// Runs the question modally on the GUI thread and returns its choice (-1 when closed without
// one). Installed as UiHooks().badSectorQuestion.
int RunBadSectorQuestion();
