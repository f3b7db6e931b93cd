#include "dialogchrome.h"

#include <QWidget>

QPoint centredTopLeft(const QRect &parentGeometry, const QSize &size)
{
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
