#pragma once

#include <QPoint>

class QMouseEvent;
class QWidget;

// Mouse dragging of a frameless dialog by its card. The dialog forwards its mouse
// handlers here; presses on buttons never arrive, since the buttons take them.
class DialogDragger {
public:
    void press(QWidget *dialog, const QMouseEvent *event);
    void move(QWidget *dialog, const QMouseEvent *event);
    void release();

    bool isPressed() const { return m_pressed; }

private:
    bool m_pressed = false;
    QPoint m_dragOffset; // cursor position minus the dialog's position
};
