#pragma once

#include "dialogdragger.h"

#include <QDialog>

namespace Ui {
class ExitDialog;
}

// Asks whether to leave the installer. exec() gives 1 for "确认退出" and 0 for "取消",
// Escape or closing. The card can be dragged with the left button.
class ExitDialog : public QDialog {
    Q_OBJECT

public:
    explicit ExitDialog(QWidget *parent);
    ~ExitDialog() override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    Ui::ExitDialog *m_ui;
    DialogDragger m_drag;
};
