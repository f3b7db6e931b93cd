#pragma once

#include <QDialog>

namespace Ui {
class direxistdialoguex;
}

// The detailed folder-exists prompt: continuing overwrites files of the same name and
// uninstalling deletes the whole folder.
// exec() gives 1 for the confirming button and 0 for "取消", the close button, Escape
// or closing. The texts are fixed by the form.
class direxistdialogex : public QDialog {
    Q_OBJECT

public:
    explicit direxistdialogex(QWidget *parent);
    ~direxistdialogex() override;

private:
    Ui::direxistdialoguex *m_ui;
};
