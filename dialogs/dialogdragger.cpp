#include "dialogdragger.h"

#include <QMouseEvent>
#include <QWidget>

void DialogDragger::press(QWidget *dialog, const QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        return;
    }
    m_pressed = true;
    m_dragOffset = event->screenPos().toPoint() - dialog->pos();
}

void DialogDragger::move(QWidget *dialog, const QMouseEvent *event)
{
    if (!m_pressed || !(event->buttons() & Qt::LeftButton)) {
        return;
    }
    const QPoint cursor = event->screenPos().toPoint();
    dialog->move(cursor - m_dragOffset);
    // Measured again from where the dialog really went, in case the window system
    // placed it elsewhere.
    m_dragOffset = cursor - dialog->pos();
}

void DialogDragger::release()
{
    m_pressed = false;
}
