#include "agreementnotifydialog.h"

#include "chromeresources.h"
#include "config.h"
#include "csizekeeper.h"
#include "dialogchrome.h"
#include "ui_agreementnotifydialog.h"

#include <QDesktopServices>
#include <QUrl>

AgreementNotifyDialog::AgreementNotifyDialog(QWidget *parent)
    : QDialog(parent)
    , m_ui(new Ui::AgreementNotifyDialog)
{
    initChromeResources();
    m_ui->setupUi(this);

    setFixedSize(400, 260);
    setUpMovableDialog(this);

    m_ui->btnOK->setFocusPolicy(Qt::NoFocus);
    m_ui->btnCancel->setFocusPolicy(Qt::NoFocus);
    m_ui->btnPrivacyAgreement->setFocusPolicy(Qt::NoFocus);
    m_ui->btnUserAgreement->setFocusPolicy(Qt::NoFocus);
}

AgreementNotifyDialog::~AgreementNotifyDialog()
{
    delete m_ui;
}

void AgreementNotifyDialog::paintEvent(QPaintEvent *event)
{
    CSizeKeeper::of<AgreementNotifyDialog>().onPaint(this);
    QDialog::paintEvent(event);
}

void AgreementNotifyDialog::mousePressEvent(QMouseEvent *event)
{
    m_drag.press(this, event);
    QDialog::mousePressEvent(event);
}

void AgreementNotifyDialog::mouseMoveEvent(QMouseEvent *event)
{
    m_drag.move(this, event);
    QDialog::mouseMoveEvent(event);
}

void AgreementNotifyDialog::mouseReleaseEvent(QMouseEvent *event)
{
    m_drag.release();
    QDialog::mouseReleaseEvent(event);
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
