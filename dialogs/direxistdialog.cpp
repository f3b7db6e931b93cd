/*
 * Serves two looks from one form: the constructor hides the header parts, and header mode 1 shows
 * them in place of the title.
 */
#include "direxistdialog.h"

#include "dialogchrome.h"
#include "ui_direxistdialog.h"

direxistdialog::direxistdialog(QWidget *parent, int headerMode)
    : QDialog(parent)
    , m_ui(new Ui::direxistdialogue)
    , m_headerMode(headerMode)
{
    buildFixedPrompt(this, m_ui, QSize(400, 248));

    m_ui->headtitle->hide();
    m_ui->headlogo->hide();
    m_ui->btnClose->hide();
    if (m_headerMode == 1) {
        m_ui->title->hide();
        m_ui->headtitle->show();
        m_ui->headlogo->show();
        m_ui->btnClose->show();
    }
}

direxistdialog::~direxistdialog()
{
    delete m_ui;
}

void direxistdialog::setNotifyText(const QString &text)
{
    m_notifyText = text;
    // After an earlier text, an empty one leaves that text on the label, although m_notifyText
    // becomes empty.
    if (!m_notifyText.isEmpty()) {
        m_ui->lbNotify->setText(m_notifyText);
    }
}
