// A button drawn from a horizontal strip of 3 frames (pressed, hover, normal) or 4 (plus disabled).
#pragma once
#include <QAbstractButton>
#include <QPixmap>

class CHoverButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit CHoverButton(QWidget *parent = nullptr);
    // Loads the strip from the bitmap folder and resizes the button to one frame without moving it.
    // A strip that cannot be loaded gives a 0 x 0 button that takes no keyboard focus.
    bool LoadBitmaps(const QString &fileName, int frames);
    void SetToolTipText(const QString &text, bool active);
    bool ToolTipActive() const { return tipActive_; }
    int FrameCount() const { return frames_; }
    QSize FrameSize() const { return frameSize_; }
    // The frame drawn now: 0 pressed, 1 hover, 2 normal, 3 disabled.
    int CurrentFrame() const;
    QSize sizeHint() const override { return frameSize_; }

protected:
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
    bool event(QEvent *e) override;

private:
    QPixmap strip_;
    int frames_ = 0;
    QSize frameSize_;
    bool hover_ = false;
    bool tipActive_ = false;
    Qt::FocusPolicy focusBeforeMissingStrip_ = Qt::NoFocus;
};
