// A picture static: shows one .bmp from the bitmap folder at its own size.
#pragma once
#include <QLabel>

class CBitmapStatic : public QLabel {
    Q_OBJECT
public:
    explicit CBitmapStatic(QWidget *parent = nullptr);
    // Loads the picture and resizes the control to it without moving it. A missing or
    // unreadable file leaves the control empty. Returns whether a picture was loaded.
    bool SetBitmapFile(const QString &fileName);
};
