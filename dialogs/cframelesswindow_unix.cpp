#include "cframelesswindow.h"

#include <QMouseEvent>
#include <QWindow>

// Linux has no native hit test to answer, so the same rule is applied to the presses
// that reach the native window, before any widget sees them. Where the rule says
// "caption" the window manager moves the window; where it cannot (no support, or an
// offscreen display), the window follows the cursor itself.
class FramelessWindowFilter : public QObject {
public:
    explicit FramelessWindowFilter(CFramelessWindow *window)
        : QObject(window)
        , m_window(window)
    {
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        Q_UNUSED(watched);
        switch (event->type()) {
        case QEvent::Move:
            m_window->restoreRememberedSize();
            return false;
        case QEvent::MouseButtonPress:
            return press(static_cast<QMouseEvent *>(event));
        case QEvent::MouseMove:
            return move(static_cast<QMouseEvent *>(event));
        case QEvent::MouseButtonRelease:
            return release(static_cast<QMouseEvent *>(event));
        default:
            return false;
        }
    }

private:
    bool press(QMouseEvent *event)
    {
        if (event->button() != Qt::LeftButton || !m_window->isCaptionAt(event->pos())) {
            return false;
        }
        QWindow *handle = m_window->windowHandle();
        if (handle != nullptr && handle->startSystemMove()) {
            return true;
        }
        m_dragging = true;
        m_dragOffset = event->screenPos().toPoint() - m_window->pos();
        return true;
    }

    bool move(QMouseEvent *event)
    {
        if (!m_dragging || !(event->buttons() & Qt::LeftButton)) {
            return false;
        }
        m_window->move(event->screenPos().toPoint() - m_dragOffset);
        return true;
    }

    bool release(QMouseEvent *event)
    {
        if (!m_dragging || event->button() != Qt::LeftButton) {
            return false;
        }
        m_dragging = false;
        return true;
    }

    CFramelessWindow *m_window;
    bool m_dragging = false;
    QPoint m_dragOffset;
};

void CFramelessWindow::setUpNativeWindow()
{
    winId();
    windowHandle()->installEventFilter(new FramelessWindowFilter(this));
}

bool CFramelessWindow::nativeEvent(const QByteArray &eventType, void *message, long *result)
{
    return QMainWindow::nativeEvent(eventType, message, result);
}
