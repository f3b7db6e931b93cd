#pragma once

#include <QPoint>
#include <QVector>
#include <QtGlobal>

class QWidget;

// Whether a press at a point of a frameless window drags the window (caption) or
// reaches a control (client). The native hit test on Windows and the press handling
// on Linux both ask this, so the two platforms drag from the same places.
enum class FramelessHitArea { Client, Caption };

// The rule itself: caption where no child lies, or where the deepest child under the
// point is a registered drag widget. Only the deepest child counts; a registered
// ancestor does not, so a label on a registered page stays a control.
FramelessHitArea framelessHitArea(const QWidget *deepestChild,
                                  const QVector<QWidget *> &dragWidgets);

// The rule for a point in `window`'s coordinates.
FramelessHitArea framelessHitTest(const QWidget *window, const QPoint &windowPos,
                                  const QVector<QWidget *> &dragWidgets);

// The cursor of a hit-test message in logical pixels: x and y are the low and high
// words of lParam read as signed 16-bit values (negative left of or above the primary
// monitor), divided by the device pixel ratio and truncated toward zero.
QPoint framelessCursorPosition(qint64 lParam, qreal devicePixelRatio);
