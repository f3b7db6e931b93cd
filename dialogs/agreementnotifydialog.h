#pragma once

#include "movableprompt.h"

namespace Ui {
class AgreementNotifyDialog;
}

// The agreements whose web pages the installer links to.
enum class Agreement { User, Privacy };

// Hands the agreement's page to the desktop's browser. Whether one opened it is not the
// caller's concern: the user can go on either way.
void openAgreementPage(Agreement agreement);

// Reminds the user that installing means accepting the user and privacy agreements,
// and links to both. exec() gives 1 for "确认" (read and accepted) and 0 for "取消",
// Escape or closing. The card can be dragged with the left button.
class AgreementNotifyDialog : public MovablePrompt {
    Q_OBJECT

public:
    explicit AgreementNotifyDialog(QWidget *parent);
    ~AgreementNotifyDialog() override;

private slots:
    void on_btnUserAgreement_clicked();
    void on_btnPrivacyAgreement_clicked();

private:
    Ui::AgreementNotifyDialog *m_ui;
};
