/*
 * Sets up a frameless main window with a transparent background and keeps two things for the
 * platform's event handling: the widgets that count as caption and the size to hold. That handling
 * asks isCaptionAt whether a point drags the window, and calls restoreRememberedSize on a move.
 */
#include "cframelesswindow.h"

#include "chromeresources.h"
#include "framelesshittest.h"

#include <QPalette>

CFramelessWindow::CFramelessWindow(QWidget *parent)
    : QMainWindow(parent)
{
    initChromeResources();

    setWindowFlag(Qt::Window, true);
    setWindowFlag(Qt::FramelessWindowHint, true);
    setWindowFlag(Qt::WindowSystemMenuHint, true);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);

    // Creates the native window, so the flags above must already be set.
    setUpNativeWindow();

    QPalette transparent = palette();
    transparent.setBrush(QPalette::Window, QBrush(QColor(0, 0, 0, 0)));
    setPalette(transparent);
}

CFramelessWindow::~CFramelessWindow() = default;

void CFramelessWindow::addDragWidget(QWidget *widget)
{
    if (widget == nullptr || m_dragWidgets.contains(widget)) {
        return;
    }
    m_dragWidgets.append(widget);
}

void CFramelessWindow::setFixedWindowSize(int width, int height)
{
    m_rememberedSize = QSize(width, height);
    setFixedSize(m_rememberedSize);
}

void CFramelessWindow::restoreRememberedSize()
{
    if (!m_rememberedSize.isValid()) {
        return;
    }
    // An ordinary move finds the size unchanged and causes no resize.
    if (geometry().size() != m_rememberedSize) {
        setFixedSize(m_rememberedSize);
    }
}

bool CFramelessWindow::isCaptionAt(const QPoint &windowPos) const
{
    return framelessHitTest(this, windowPos, m_dragWidgets) == FramelessHitArea::Caption;
}
