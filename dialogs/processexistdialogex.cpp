#include "processexistdialogex.h"

#include "chromeresources.h"
#include "dialogchrome.h"
#include "ui_processexistdialogex.h"

processexistdialogex::processexistdialogex(QWidget *parent, int headerMode)
    : QDialog(parent)
    , m_ui(new Ui::processexistdialogue)
    , m_headerMode(headerMode)
{
    initChromeResources();
    m_ui->setupUi(this);

    setUpFixedPrompt(this, QSize(400, 272));

    m_ui->btnOK->setFocusPolicy(Qt::NoFocus);
    m_ui->btnCancel->setFocusPolicy(Qt::NoFocus);

    centreOverParent(this);
}

processexistdialogex::~processexistdialogex()
{
    delete m_ui;
}
