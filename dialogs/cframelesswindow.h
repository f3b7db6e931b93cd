#pragma once

// The chrome rules that the windows built on this base share.
#include "csizekeeper.h"
#include "fontsizeproperty.h"

#include <QMainWindow>
#include <QSize>
#include <QVector>

// A borderless top-level window without caption or maximise box, with a transparent
// background so that only its pages' pictures show. It drags by empty areas and by
// registered widgets, and holds the size its subclass fixed.
//
// Subclasses build their UI, call setFixedWindowSize, register their drag widgets with
// addDragWidget and apply applyFontSizeProperty to their push buttons, in that order.
class CFramelessWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit CFramelessWindow(QWidget *parent = nullptr);
    ~CFramelessWindow() override;

    // Presses on the widget's own surface (not on its children) drag the window.
    // A null or already registered widget is ignored. The widget must outlive the
    // window's event handling, as a child of the window does.
    void addDragWidget(QWidget *widget);
    void setFixedWindowSize(int width, int height);

    QVector<QWidget *> dragWidgets() const { return m_dragWidgets; }
    QSize rememberedSize() const { return m_rememberedSize; }

protected:
    bool nativeEvent(const QByteArray &eventType, void *message, long *result) override;

private:
    friend class FramelessWindowFilter;

    // Makes the native window now and strips its frame (platform file).
    void setUpNativeWindow();
    // The system may resize a frameless window behind Qt's back (on a DPI change, for
    // instance); the next move puts the remembered size back.
    void restoreRememberedSize();
    bool isCaptionAt(const QPoint &windowPos) const;

    QVector<QWidget *> m_dragWidgets;
    QSize m_rememberedSize; // invalid (-1 x -1) until the subclass fixes a size
};
