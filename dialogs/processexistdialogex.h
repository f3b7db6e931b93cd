#pragma once

#include <QDialog>

namespace Ui {
class processexistdialogue;
}

// The product-is-running prompt: end the running product by force and go on?
// exec() gives 1 for the confirming button and 0 for "取消", the close button, Escape
// or closing. The texts are fixed by the form.
class processexistdialogex : public QDialog {
    Q_OBJECT

public:
    explicit processexistdialogex(QWidget *parent);
    ~processexistdialogex() override;

private:
    Ui::processexistdialogue *m_ui;
};
