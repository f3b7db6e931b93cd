#include "agreementnotifydialog.h"

#include "config.h"
#include "csizekeeper.h"
#include "ui_agreementnotifydialog.h"

#include <QDesktopServices>
#include <QUrl>

AgreementNotifyDialog::AgreementNotifyDialog(QWidget *parent)
    : MovablePrompt(parent, CSizeKeeper::of<AgreementNotifyDialog>())
    , m_ui(new Ui::AgreementNotifyDialog)
{
    m_ui->setupUi(this);

    setFixedSize(400, 260);
    setUpFrame();
}

AgreementNotifyDialog::~AgreementNotifyDialog()
{
    delete m_ui;
}

// Whether a browser opened the page is not this dialog's concern: the user can still
// confirm or cancel.
void AgreementNotifyDialog::on_btnUserAgreement_clicked()
{
    QDesktopServices::openUrl(QUrl(QStringLiteral(MIRVON_USER_AGREEMENT_URL), QUrl::TolerantMode));
}

void AgreementNotifyDialog::on_btnPrivacyAgreement_clicked()
{
    QDesktopServices::openUrl(
        QUrl(QStringLiteral(MIRVON_PRIVACY_AGREEMENT_URL), QUrl::TolerantMode));
}
