#include "exitdialog.h"

#include "chromeresources.h"
#include "csizekeeper.h"
#include "dialogchrome.h"
#include "installerinfo.h"
#include "ui_exitdialog.h"

ExitDialog::ExitDialog(QWidget *parent)
    : QDialog(parent)
    , m_ui(new Ui::ExitDialog)
{
    initChromeResources();
    m_ui->setupUi(this);

    // The caller fixes the size before showing it.
    setUpMovableDialog(this);

    m_ui->labExitNotify->setText(
        QStringLiteral("是否确认退出%1安装程序？").arg(InstallerInfo::instance()->displayName()));
    m_ui->btnOK->setFocusPolicy(Qt::NoFocus);
    m_ui->btnCancel->setFocusPolicy(Qt::NoFocus);
}

ExitDialog::~ExitDialog()
{
    delete m_ui;
}

void ExitDialog::paintEvent(QPaintEvent *event)
{
    CSizeKeeper::of<ExitDialog>().onPaint(this);
    QDialog::paintEvent(event);
}

void ExitDialog::mousePressEvent(QMouseEvent *event)
{
    m_drag.press(this, event);
    QDialog::mousePressEvent(event);
}

void ExitDialog::mouseMoveEvent(QMouseEvent *event)
{
    m_drag.move(this, event);
    QDialog::mouseMoveEvent(event);
}

void ExitDialog::mouseReleaseEvent(QMouseEvent *event)
{
    m_drag.release();
    QDialog::mouseReleaseEvent(event);
}
