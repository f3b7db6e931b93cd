/*
 * Shows Qt's modal folder dialog; cancelling yields a null string.
 */
#include "folderpicker.h"

#include <QFileDialog>

QString pickFolder(QWidget *owner, const QString &caption)
{
    return QFileDialog::getExistingDirectory(owner, caption, QString(), QFileDialog::ShowDirsOnly);
}
