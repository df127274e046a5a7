/*
 * Implements the shared dialog base: a modal run on a local event loop, Enter-key routing, an
 * optional menu bar over a client widget, and the common look with its DPI factors. ClientArea
 * decides where Make parents controls, so SetMenu has to run before any Make. The free helpers
 * give the large-screen test, the drawn program icon and bitmap loading from the configured
 * folder.
 */
#include "gui/controls/CDialog.h"
#include "platform/Paths.h"
#include "platform/SharedState.h"
#include "gui/controls/CHoverButton.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QScreen>

CDialog::CDialog(QWidget *parent) : QDialog(parent)
{
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
}

int CDialog::DoModal()
{
    // A local loop instead of exec(): QDialog ends exec() as soon as the dialog is hidden,
    // and pages hide themselves while a nested page runs.
    QPointer<CDialog> guard(this);
    // Saved so the modal flag is put back after the run instead of staying set.
    const bool wasShowModal = testAttribute(Qt::WA_ShowModal);
    setAttribute(Qt::WA_ShowModal, true);
    // Each run starts at 0 rather than at a code left by an earlier run.
    setResult(0);
    QEventLoop loop;
    bool ended = false;
    const auto onFinished = connect(this, &QDialog::finished, &loop, [&] {
        ended = true;
        loop.quit();
    });
    // Destroying the dialog during the run also quits the loop, so the loop is not left waiting on
    // a dialog that is gone.
    const auto onDestroyed = connect(this, &QObject::destroyed, &loop, [&] {
        ended = true;
        loop.quit();
    });
    show();
    // show() can already end the dialog, for example a showEvent that calls EndDialog; entering
    // the loop then would wait for a finished signal that has already gone.
    if (!ended)
        loop.exec(QEventLoop::DialogExec);
    // The dialog was destroyed, so nothing can be read or restored and the run reports IDCANCEL.
    if (!guard)
        return IDCANCEL;
    disconnect(onFinished);
    disconnect(onDestroyed);
    setAttribute(Qt::WA_ShowModal, wasShowModal);
    return result();
}

QWidget *CDialog::ClientArea() const
{
    // Without SetMenu the dialog itself parents every control, so Make works in both layouts.
    return client_ ? client_ : const_cast<CDialog *>(this);
}

void CDialog::SetMenu(QMenuBar *bar)
{
    // The client widget and the layout are made once; a later call only swaps the menu bar.
    if (!client_) {
        client_ = new QWidget(this);
        client_->setObjectName(QStringLiteral("client"));
        auto *box = new QVBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(0);
        box->addWidget(client_);
    }
    if (auto *box = qobject_cast<QVBoxLayout *>(layout()))
        box->setMenuBar(bar);
    menu_ = bar;
}

void CDialog::keyPressEvent(QKeyEvent *e)
{
    // Return counts only with no modifiers; keypad Enter may carry only the keypad modifier, so
    // Shift+Enter and similar keys go to QDialog.
    const bool enter = (e->key() == Qt::Key_Return && !e->modifiers())
        || (e->key() == Qt::Key_Enter && (e->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier);
    if (!enter) {
        QDialog::keyPressEvent(e);
        return;
    }
    // A visible default push button is clicked by QDialog's own handling, and neither the bitmap
    // buttons nor OnEnterKey run.
    for (QPushButton *pb : findChildren<QPushButton *>()) {
        if (pb->isDefault() && pb->isVisible()) {
            QDialog::keyPressEvent(e);
            return;
        }
    }
    if (auto *button = qobject_cast<CHoverButton *>(focusWidget());
        button && button->isVisible() && button->isEnabled() && button->window() == this) {
        button->click();
        return;
    }
    OnEnterKey();
}

void CDialog::EndDialog(int result)
{
    done(result);
}

QRect CDialog::DialogUnits(int x, int y, int w, int h)
{
    // Base units of the templates' 8-point font: 6 x 13 pixels at 96 pixels per inch.
    auto px = [](int du) { return (du * 6 + 2) / 4; };
    auto py = [](int du) { return (du * 13 + 4) / 8; };
    return QRect(px(x), py(y), px(w), py(h));
}

void CDialog::ApplyCommonLook(bool keepCaption, bool resetFactorsOnLargeDesktop)
{
    if (!keepCaption)
        setWindowTitle(ProgramIdentity.WindowTitle);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::WindowText, Qt::black);
    setPalette(pal);
    setAutoFillBackground(true);
    setWindowIcon(ProgramIcon());
    // A DPI of 0 or less falls back to 96; at 144 DPI the factor is 96 / 144, about 0.667.
    const double dpiX = logicalDpiX() > 0 ? logicalDpiX() : 96;
    const double dpiY = logicalDpiY() > 0 ? logicalDpiY() : 96;
    hFactor_ = float(96.0 / dpiX);
    vFactor_ = float(96.0 / dpiY);
    if (resetFactorsOnLargeDesktop && IsLargeDesktop())
        hFactor_ = vFactor_ = 1.0f;
}

bool IsLargeDesktop()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    const QRect r = screen->geometry();
    // Both edges must exceed the limits, so 2560 x 1600 itself or 3840 x 1080 is not large.
    return r.width() > 2560 && r.height() > 1600;
}

QIcon ProgramIcon()
{
    // Drawn once, on the first call, and then reused.
    static QIcon icon = [] {
        QPixmap pm(32, 32);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(158, 78, 39));
        p.setPen(Qt::NoPen);
        p.drawEllipse(2, 2, 28, 28);
        p.setBrush(Qt::white);
        p.drawRect(10, 9, 12, 14);
        p.setBrush(QColor(158, 78, 39));
        p.drawRect(12, 12, 8, 2);
        p.drawRect(12, 16, 8, 2);
        return QIcon(pm);
    }();
    return icon;
}

QPixmap LoadBitmapFile(const QString &fileName)
{
    QPixmap pm;
    pm.load(JoinPath(ProgramIdentity.BitmapFolder, fileName));
    return pm;
}
