/*
 * Builds the agreement reminder from its form and sends both link buttons through one function
 * that picks the page's address. The form is built and the size fixed before the frame is set up.
 */
#include "agreementnotifydialog.h"

#include "config.h"
#include "csizekeeper.h"
#include "ui_agreementnotifydialog.h"

#include <QDesktopServices>
#include <QUrl>

void openAgreementPage(Agreement agreement)
{
    const QString url = agreement == Agreement::User ? QStringLiteral(MIRVON_USER_AGREEMENT_URL)
                                                     : QStringLiteral(MIRVON_PRIVACY_AGREEMENT_URL);
    QDesktopServices::openUrl(QUrl(url, QUrl::TolerantMode));
}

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

// setupUi connects this slot by its name, so renaming it or the button breaks the link without a
// compile error.
void AgreementNotifyDialog::on_btnUserAgreement_clicked()
{
    openAgreementPage(Agreement::User);
}

void AgreementNotifyDialog::on_btnPrivacyAgreement_clicked()
{
    openAgreementPage(Agreement::Privacy);
}
