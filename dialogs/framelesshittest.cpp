/*
 * Maps a window point to caption or client, and unpacks the cursor from a native message for that
 * test.
 */
#include "framelesshittest.h"

#include <QWidget>

FramelessHitArea framelessHitArea(const QWidget *deepestChild,
                                  const QVector<QWidget *> &dragWidgets)
{
    if (deepestChild != nullptr && !dragWidgets.contains(const_cast<QWidget *>(deepestChild))) {
        return FramelessHitArea::Client;
    }
    return FramelessHitArea::Caption;
}

FramelessHitArea framelessHitTest(const QWidget *window, const QPoint &windowPos,
                                  const QVector<QWidget *> &dragWidgets)
{
    // childAt() gives null where no child lies, which the rule turns into caption.
    return framelessHitArea(window->childAt(windowPos), dragWidgets);
}

QPoint framelessCursorPosition(qint64 lParam, qreal devicePixelRatio)
{
    // The cast to qint16 restores the sign: a low word of 0xFFF6 is -10, and at a ratio of 2 gives
    // x = -5.
    const auto x = static_cast<qint16>(static_cast<quint16>(lParam & 0xFFFF));
    const auto y = static_cast<qint16>(static_cast<quint16>((lParam >> 16) & 0xFFFF));
    return QPoint(static_cast<int>(x / devicePixelRatio), static_cast<int>(y / devicePixelRatio));
}
