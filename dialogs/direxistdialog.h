#pragma once

#include <QDialog>
#include <QString>

namespace Ui {
class direxistdialogue;
}

// The folder-exists prompt, which also serves as the installer's general notice.
// exec() gives 1 for "确认" and 0 for "取消", the close button, Escape or closing.
class direxistdialog : public QDialog {
    Q_OBJECT

public:
    // Header mode 1 shows the notice icon, the "安装路径提示" header and a close button
    // instead of the centred title "温馨提示"; any other value shows only the title.
    direxistdialog(QWidget *parent, int headerMode);
    ~direxistdialog() override;

    // An empty text leaves the form's own message in place.
    void setNotifyText(const QString &text);

private:
    Ui::direxistdialogue *m_ui;
    QString m_notifyText;
    int m_headerMode;
};
