/*
 * Builds the exit question from its form, then writes the product's display name into the label,
 * which exists only once setupUi has run.
 */
#include "exitdialog.h"

#include "csizekeeper.h"
#include "installerinfo.h"
#include "ui_exitdialog.h"

ExitDialog::ExitDialog(QWidget *parent)
    : MovablePrompt(parent, CSizeKeeper::of<ExitDialog>())
    , m_ui(new Ui::ExitDialog)
{
    m_ui->setupUi(this);

    // The caller fixes the size before showing it.
    setUpFrame();

    m_ui->labExitNotify->setText(
        QStringLiteral("是否确认退出%1安装程序？").arg(InstallerInfo::instance()->displayName()));
}

ExitDialog::~ExitDialog()
{
    delete m_ui;
}
