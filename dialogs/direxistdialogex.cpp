#include "direxistdialogex.h"

#include "chromeresources.h"
#include "dialogchrome.h"
#include "ui_direxistdialogex.h"

direxistdialogex::direxistdialogex(QWidget *parent, int headerMode)
    : QDialog(parent)
    , m_ui(new Ui::direxistdialoguex)
    , m_headerMode(headerMode)
{
    initChromeResources();
    m_ui->setupUi(this);

    setUpFixedPrompt(this, QSize(400, 292));

    m_ui->btnOK->setFocusPolicy(Qt::NoFocus);
    m_ui->btnCancel->setFocusPolicy(Qt::NoFocus);

    centreOverParent(this);
}

direxistdialogex::~direxistdialogex()
{
    delete m_ui;
}
