#pragma once

#include "chromeresources.h"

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
// see-through corners, fixed to `size` and centred over its parent once, whose two answer
// buttons take no keyboard focus.
void setUpFixedPrompt(QDialog *dialog, const QSize &size, QWidget *okButton, QWidget *cancelButton);

// Builds a fixed prompt whose form has the answer buttons btnOK and btnCancel: its
// pictures, its form, then the frame above.
template<typename Form> void buildFixedPrompt(QDialog *dialog, Form *form, const QSize &size)
{
    initChromeResources();
    form->setupUi(dialog);
    setUpFixedPrompt(dialog, size, form->btnOK, form->btnCancel);
}
