/*
 * Gives prompts their shared frame and places them over their parent once, without following it
 * later.
 */
#include "dialogchrome.h"

#include <QDialog>

QPoint centredTopLeft(const QRect &parentGeometry, const QSize &size)
{
    // A 400 wide dialog over an 800 wide parent at x 100 lands at 300; over a 300 wide parent it
    // lands at 50.
    return QPoint(parentGeometry.x() + (parentGeometry.width() - size.width()) / 2,
                  parentGeometry.y() + (parentGeometry.height() - size.height()) / 2);
}

void centreOverParent(QWidget *dialog)
{
    const QWidget *parent = dialog->parentWidget();
    if (parent == nullptr) {
        return;
    }
    dialog->setGeometry(QRect(centredTopLeft(parent->geometry(), dialog->size()), dialog->size()));
}

void setUpFixedPrompt(QDialog *dialog, const QSize &size, QWidget *okButton, QWidget *cancelButton)
{
    dialog->setWindowFlag(Qt::FramelessWindowHint, true);
    dialog->setFixedSize(size);
    dialog->setAttribute(Qt::WA_TranslucentBackground);
    okButton->setFocusPolicy(Qt::NoFocus);
    cancelButton->setFocusPolicy(Qt::NoFocus);
    // Centring reads the dialog's size, so it must follow setFixedSize.
    centreOverParent(dialog);
}
