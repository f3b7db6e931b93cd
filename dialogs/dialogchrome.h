#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QDialog;
class QWidget;

// The top-left corner that centres a window of `size` over `parentGeometry`, each
// half truncated toward zero. Nothing keeps the result on a screen: a parent near an
// edge takes its dialog part-way off the screen with it.
QPoint centredTopLeft(const QRect &parentGeometry, const QSize &size);

// Moves `dialog` once so that it is centred over its parent; a dialog without a parent
// stays where it is.
void centreOverParent(QWidget *dialog);

// The frame of a fixed prompt, after its form is built: a borderless card with
// see-through corners, fixed to `size`, that deletes itself when it closes.
void setUpFixedPrompt(QDialog *dialog, const QSize &size);

// The frame of a movable dialog, after its form is built: borderless, deleted on
// close, centred over the parent, see-through corners, and its push buttons' "fontSize"
// turned into point sizes for the dialog's DPI.
void setUpMovableDialog(QDialog *dialog);
