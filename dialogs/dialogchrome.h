#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QWidget;

// The top-left corner that centres a window of `size` over `parentGeometry`, each
// half truncated toward zero. Nothing keeps the result on a screen: a parent near an
// edge takes its dialog part-way off the screen with it.
QPoint centredTopLeft(const QRect &parentGeometry, const QSize &size);

// Moves `dialog` once so that it is centred over its parent; a dialog without a parent
// stays where it is.
void centreOverParent(QWidget *dialog);
