// The main page: the four recovery modes, menu 133, the toolbar and the page title.
#pragma once
#include "gui/controls/CDialog.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <functional>

class CHoverButton;
class CLabel;
class QAction;
class QFrame;
class QShowEvent;

// Where the main page and its controls go on a desktop of the given size.
struct MainPageLayout {
    bool largeDesktop = false;     // wider than 2560 and higher than 1600
    QRect page;                    // the page's window rectangle on the desktop
    int titlePointSize = 12;
    QRect title;                   // inside the page
    QPoint modeButtons[4];         // 1016, 1024, 1017, 1018; their sizes come from their strips
    QRect toolbar[5];              // 1021, 1020, 1023, 1022, 1013 from left to right
    QRect separator;
};

// The page's window rectangle: 2360 x 1500 on a large desktop, 1080 x 668 above 1024 pixels
// wide, otherwise the desktop less 100 in each direction; always at 100, 50.
QRect MainPageRect(QSize desktop);
// The whole layout. anchor: button 1021's rectangle on the desktop as the template lays it out
// once the page is in place; clientWidth: the width the separator spans.
MainPageLayout ComputeMainPageLayout(QSize desktop, float hFactor, float vFactor, const QRect &anchor,
                                     int clientWidth);

class CRecoveryMode : public CDialog {
    Q_OBJECT
public:
    explicit CRecoveryMode(QWidget *parent = nullptr);

    // The desktop size the page places itself by; tests replace it.
    static std::function<QSize()> &DesktopSize();
    // What a mode button runs once the mode globals are set: the source page; tests replace it.
    static std::function<void()> &SourcePageRunner();
    // Button 1021's template rectangle in the client area.
    static QRect AnchorTemplateRect();

    const MainPageLayout &Layout() const { return layout_; }

protected:
    void OnCancel() override;
    void showEvent(QShowEvent *e) override;
    void paintEvent(QPaintEvent *e) override;

private:
    void OnInitDialog();
    void RunMode(int buttonId);
    void OnMenuCommand(QAction *action);

    CHoverButton *help_ = nullptr;
    CHoverButton *modes_[4] = {};
    CHoverButton *toolbar_[5] = {};   // 1021, 1020, 1023, 1022, 1013 (help_)
    QFrame *separator_ = nullptr;
    CLabel *title_ = nullptr;
    MainPageLayout layout_;
    bool initialised_ = false;
};
