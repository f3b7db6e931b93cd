#include "fontsizeproperty.h"

#include <QPushButton>
#include <QVariant>
#include <QWidget>

namespace {

// The DPI the forms' "fontSize" values are meant for, on both axes.
const int kFormDpi = 96;

} // namespace

int fontSizePointSize(int fontSize, int logicalDpiX, int logicalDpiY)
{
    return fontSize * 2 * kFormDpi / (logicalDpiX + logicalDpiY);
}

void applyFontSizeProperty(QWidget *widget, QWidget *window)
{
    const QVariant fontSize = widget->property("fontSize");
    if (!fontSize.isValid()) {
        return;
    }
    const int dpiSum = window->logicalDpiX() + window->logicalDpiY();
    if (dpiSum <= 0) {
        return; // a device without a DPI would divide by zero
    }
    QFont font = widget->font();
    font.setPointSize(
        fontSizePointSize(fontSize.toInt(), window->logicalDpiX(), window->logicalDpiY()));
    widget->setFont(font);
}

void applyFontSizePropertyToButtons(QWidget *window)
{
    const QList<QPushButton *> buttons = window->findChildren<QPushButton *>();
    for (QPushButton *button : buttons) {
        applyFontSizeProperty(button, window);
    }
}
