#include "csizekeeper.h"

#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace {

// Long enough for the platform to finish the resize it is in.
const int kFirstRestoreDelayMs = 10;

double nativeRatio(const QWidget *window)
{
    const QWindow *handle = window->windowHandle();
    return handle != nullptr ? handle->devicePixelRatio() : window->devicePixelRatioF();
}

} // namespace

void CSizeKeeper::onPaint(QWidget *window)
{
    if (!m_initialised) {
        m_initialised = true;
        m_keptRatio = nativeRatio(window);
        m_keptSize = window->size();
    }

    if (window->size() != m_keptSize) {
        if (!m_timerUsed) {
            // The first restore waits for the platform to finish the resize it is in.
            QTimer::singleShot(kFirstRestoreDelayMs, window,
                               [this, window] { window->setFixedSize(m_keptSize); });
            m_timerUsed = true;
        } else {
            window->setFixedSize(m_keptSize);
        }
    }

    const double ratio = nativeRatio(window);
    if (!(m_keptRatio == ratio)) {
        // One pixel taller forces a new layout at the new scale; the next paint puts
        // the kept size back.
        window->setFixedSize(m_keptSize.width(), m_keptSize.height() + 1);
        m_keptRatio = ratio;
    }
}
