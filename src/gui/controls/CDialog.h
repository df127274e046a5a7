// Base of every page and dialog: the common look (caption, white background, black static
// text, program icon, DPI factors), controls found by their numeric ids, modal runs.
#pragma once
#include <QDialog>
#include <QRect>

class QMenuBar;

enum { IDOK = 1, IDCANCEL = 2 };

class CDialog : public QDialog {
    Q_OBJECT
public:
    explicit CDialog(QWidget *parent = nullptr);

    // Runs the dialog modally: 1 (IDOK), 2 (IDCANCEL, Esc, close box) or the code given to EndDialog.
    // Hiding the dialog during the run (to show a nested page) does not end the run.
    int DoModal();
    void EndDialog(int result);

    // The control with the given id (its objectName), or null.
    template <class T = QWidget>
    T *Control(int id) const { return findChild<T *>(QString::number(id)); }

    float HorizontalFactor() const { return hFactor_; }
    float VerticalFactor() const { return vFactor_; }

    // Dialog units of the templates (8-point sans serif) to pixels.
    static QRect DialogUnits(int x, int y, int w, int h);

    // The menu bar given by SetMenu, or null.
    QMenuBar *GetMenu() const { return menu_; }
    // Where the controls live: the area under the menu bar, or the dialog itself without a menu.
    QWidget *ClientArea() const;

protected:
    // Caption from WindowTitle (unless keepCaption), white background, icon, DPI factors.
    // resetFactorsOnLargeDesktop: 1.0 on desktops above 2560 x 1600.
    void ApplyCommonLook(bool keepCaption = false, bool resetFactorsOnLargeDesktop = true);
    // Gives the dialog a menu bar above its client area. Call it first in the constructor,
    // before any control is made, in a dialog without a layout of its own.
    void SetMenu(QMenuBar *bar);
    // Makes a control in the client area and gives it its numeric id.
    template <class T>
    T *Make(int id, const QRect &rect = QRect())
    {
        T *w = new T(ClientArea());
        w->setObjectName(QString::number(id));
        if (!rect.isNull())
            w->setGeometry(rect);
        return w;
    }
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    // Enter that no button takes: OnOK, unless the dialog gives Enter a command of its own.
    virtual void OnEnterKey() { OnOK(); }

    void accept() override { OnOK(); }
    void reject() override { OnCancel(); }
    // Enter: a focused bitmap button is clicked; otherwise OnEnterKey (IDOK through OnOK), unless a
    // visible default push button takes it. Esc: IDCANCEL (OnCancel).
    void keyPressEvent(QKeyEvent *e) override;

private:
    QMenuBar *menu_ = nullptr;
    QWidget *client_ = nullptr;
    float hFactor_ = 1.0f;
    float vFactor_ = 1.0f;
};

// The desktop is larger than 2560 x 1600 (both edges).
bool IsLargeDesktop();
// The program's icon (icon 128).
QIcon ProgramIcon();
// A .bmp from the bitmap folder; a null pixmap when missing.
QPixmap LoadBitmapFile(const QString &fileName);
