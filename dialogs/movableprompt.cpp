/*
 * Gives prompts their frameless look, hands mouse events to the dragger and applies the size
 * keeper at each paint. The keeper is held by reference, so it must outlive the prompt.
 */
#include "movableprompt.h"

#include "chromeresources.h"
#include "csizekeeper.h"
#include "dialogchrome.h"
#include "fontsizeproperty.h"

#include <QPushButton>

MovablePrompt::MovablePrompt(QWidget *parent, CSizeKeeper &sizeKeeper)
    : QDialog(parent)
    , m_sizeKeeper(sizeKeeper)
{
    // Before the subclass's form, which loads its pictures.
    initChromeResources();
}

// Only buttons that exist by now are reached, so the form has to be built first. Call it before
// showing: changing window flags hides a visible widget.
void MovablePrompt::setUpFrame()
{
    setWindowFlag(Qt::FramelessWindowHint, true);
    centreOverParent(this);
    setAttribute(Qt::WA_TranslucentBackground);
    applyFontSizePropertyToButtons(this);
    for (QPushButton *button : findChildren<QPushButton *>()) {
        button->setFocusPolicy(Qt::NoFocus);
    }
}

void MovablePrompt::paintEvent(QPaintEvent *event)
{
    m_sizeKeeper.onPaint(this);
    QDialog::paintEvent(event);
}

void MovablePrompt::mousePressEvent(QMouseEvent *event)
{
    m_drag.press(this, event);
    QDialog::mousePressEvent(event);
}

void MovablePrompt::mouseMoveEvent(QMouseEvent *event)
{
    m_drag.move(this, event);
    QDialog::mouseMoveEvent(event);
}

void MovablePrompt::mouseReleaseEvent(QMouseEvent *event)
{
    m_drag.release();
    QDialog::mouseReleaseEvent(event);
}
