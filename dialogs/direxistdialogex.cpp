/*
 * Builds the prompt at 400 by 292 and owns its form object until destruction.
 */
#include "direxistdialogex.h"

#include "dialogchrome.h"
#include "ui_direxistdialogex.h"

direxistdialogex::direxistdialogex(QWidget *parent)
    : QDialog(parent)
    , m_ui(new Ui::direxistdialoguex)
{
    buildFixedPrompt(this, m_ui, QSize(400, 292));
}

direxistdialogex::~direxistdialogex()
{
    delete m_ui;
}
