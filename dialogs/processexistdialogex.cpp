/*
 * Passes its form to buildFixedPrompt with a size of 400 by 272, and owns that form object.
 */
#include "processexistdialogex.h"

#include "dialogchrome.h"
#include "ui_processexistdialogex.h"

processexistdialogex::processexistdialogex(QWidget *parent)
    : QDialog(parent)
    , m_ui(new Ui::processexistdialogue)
{
    buildFixedPrompt(this, m_ui, QSize(400, 272));
}

processexistdialogex::~processexistdialogex()
{
    delete m_ui;
}
