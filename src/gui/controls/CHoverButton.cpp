/*
 * Implements a bitmap button that cuts one frame from a horizontal strip according to its state.
 * LoadBitmaps sets the strip and frame size that CurrentFrame and paintEvent read, the enter and
 * leave events keep the hover flag, and event can mute the tooltip.
 */
#include "gui/controls/CHoverButton.h"
#include "gui/controls/CDialog.h"

#include <QEvent>
#include <QPainter>
#include <QToolTip>
#include <QHelpEvent>

CHoverButton::CHoverButton(QWidget *parent) : QAbstractButton(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
}

bool CHoverButton::LoadBitmaps(const QString &fileName, int frames)
{
    strip_ = LoadBitmapFile(fileName);
    frames_ = frames;
    if (strip_.isNull() || frames <= 0)
        frameSize_ = QSize(0, 0);
    else
        frameSize_ = QSize(strip_.width() / frames, strip_.height());
    // A button without a picture cannot be seen, clicked or reached with the keyboard.
    if (frameSize_.isEmpty() && focusPolicy() != Qt::NoFocus) {
        // The old policy is kept so that a later successful load restores it.
        focusBeforeMissingStrip_ = focusPolicy();
        setFocusPolicy(Qt::NoFocus);
    } else if (!frameSize_.isEmpty() && focusBeforeMissingStrip_ != Qt::NoFocus) {
        setFocusPolicy(focusBeforeMissingStrip_);
        focusBeforeMissingStrip_ = Qt::NoFocus;
    }
    resize(frameSize_);
    update();
    return !strip_.isNull();
}

void CHoverButton::SetToolTipText(const QString &text, bool active)
{
    setToolTip(text);
    tipActive_ = active;
}

int CHoverButton::CurrentFrame() const
{
    // A 3-frame strip has no disabled frame, so a disabled button shows the normal one.
    if (!isEnabled())
        return frames_ >= 4 ? 3 : 2;
    if (isDown())
        return 0;
    if (hover_)
        return 1;
    return 2;
}

void CHoverButton::paintEvent(QPaintEvent *)
{
    if (strip_.isNull() || frameSize_.isEmpty())
        return;
    QPainter p(this);
    const int f = CurrentFrame();
    p.drawPixmap(QPoint(0, 0), strip_, QRect(f * frameSize_.width(), 0, frameSize_.width(), frameSize_.height()));
    if (hasFocus()) {
        p.setPen(QPen(Qt::gray, 1, Qt::DotLine));
        p.drawRect(rect().adjusted(1, 1, -2, -2));
    }
}

void CHoverButton::enterEvent(QEnterEvent *)
{
    hover_ = true;
    update();
}

void CHoverButton::leaveEvent(QEvent *)
{
    hover_ = false;
    update();
}

bool CHoverButton::event(QEvent *e)
{
    // A muted tooltip is swallowed as handled, so QAbstractButton never shows it.
    if (e->type() == QEvent::ToolTip && !tipActive_) {
        e->ignore();
        return true;
    }
    return QAbstractButton::event(e);
}
