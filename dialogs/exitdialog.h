#pragma once

#include "movableprompt.h"

namespace Ui {
class ExitDialog;
}

// Asks whether to leave the installer. exec() gives 1 for "确认退出" and 0 for "取消",
// Escape or closing. The card can be dragged with the left button.
class ExitDialog : public MovablePrompt {
    Q_OBJECT

public:
    explicit ExitDialog(QWidget *parent);
    ~ExitDialog() override;

private:
    Ui::ExitDialog *m_ui;
};
