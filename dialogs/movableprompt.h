#pragma once

#include "dialogdragger.h"

#include <QDialog>

class CSizeKeeper;

// The shape the movable prompts share: a borderless card with see-through corners,
// centred over its parent once, whose buttons take no keyboard focus and scale their
// "fontSize" for the screen's DPI. It holds its class's kept size at paint time and
// drags by the card with the left button.
//
// A subclass builds its form and then calls setUpFrame().
class MovablePrompt : public QDialog {
    Q_OBJECT

protected:
    // `sizeKeeper` is the subclass's own (CSizeKeeper::of<Subclass>()): the kept size
    // belongs to the class, not to this base.
    MovablePrompt(QWidget *parent, CSizeKeeper &sizeKeeper);

    void setUpFrame();

    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    CSizeKeeper &m_sizeKeeper;
    DialogDragger m_drag;
};
