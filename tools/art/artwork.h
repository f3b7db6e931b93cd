#pragma once

#include <QImage>
#include <QPainter>
#include <QRectF>

// The installer's pictures, drawn with QPainter so that they can be made again and
// changed in one place. Sizes are those the forms stretch them over at twice the scale.
namespace artwork {

// The product mark: a violet tile with a forward-leaning "T" and speed streaks.
void drawLogo(QPainter &painter, const QRectF &rect);

QImage welcomeBackground(); // 1340 x 880, logo, name and slogan beside a circuit board
QImage pageBackground(); // 1340 x 880, centred logo over the slogan
QImage checkBoxSprite(); // 28 x 56, unchecked above checked
QImage closeButton(bool hover); // 64 x 64
QImage minimiseButton(bool hover); // 64 x 64
QImage folderButton(bool hover); // 116 x 68
QImage toastCard(); // 800 x 496
QImage noticeIcon(); // 80 x 80
QImage appIcon(int size); // size x size

} // namespace artwork
