/*
 * Puts an application object in front of a QtLocalPeer, which does the instance check and the
 * messaging. A message the peer receives goes out as messageReceived and, if so chosen in
 * setActivationWindow(), also brings the activation window to the front.
 */
#include "qtsingleapplication.h"
#include "qtsingleapplication_p.h"

#include "qtlocalpeer.h"

#include <QWidget>

namespace QtLP_Private {

void restoreAndRaise(QWidget *window)
{
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->showNormal();
    window->raise();
    window->activateWindow();
}

} // namespace QtLP_Private

QtSingleApplication::QtSingleApplication(const QString &id, int &argc, char **argv)
    : QApplication(argc, argv)
    , m_peer(new QtLocalPeer(this, id))
{
    // Made before setActivationWindow() can add its connection, so receivers called directly get
    // the message before the window is raised.
    connect(m_peer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::messageReceived);
}

QtSingleApplication::~QtSingleApplication() = default;

bool QtSingleApplication::isRunning()
{
    return m_peer->isClient();
}

QString QtSingleApplication::id() const
{
    return m_peer->applicationId();
}

bool QtSingleApplication::sendMessage(const QString &message, int timeout)
{
    return m_peer->sendMessage(message, timeout);
}

void QtSingleApplication::setActivationWindow(QWidget *window, bool activateOnMessage)
{
    m_activationWindow = window;
    if (activateOnMessage) {
        // Without UniqueConnection, a second call would raise the window twice per message.
        connect(m_peer, &QtLocalPeer::messageReceived, this, &QtSingleApplication::activateWindow,
                Qt::UniqueConnection);
    } else {
        disconnect(m_peer, &QtLocalPeer::messageReceived, this,
                   &QtSingleApplication::activateWindow);
    }
}

QWidget *QtSingleApplication::activationWindow() const
{
    return m_activationWindow;
}

void QtSingleApplication::activateWindow()
{
    // The QPointer turns null when the window is destroyed, so a later message raises nothing.
    if (m_activationWindow) {
        QtLP_Private::activateWindowSys(m_activationWindow);
    }
}
