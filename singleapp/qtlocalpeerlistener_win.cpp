/*
 * Passes the clients of a QLocalServer on through newConnection and leaves listening, state and
 * error text to that server.
 */
#include "qtlocalpeerlistener_p.h"

#include <QLocalServer>
#include <QLocalSocket>

namespace QtLP_Private {

// Named pipes take no descriptor of a limited table: the toolkit's server serves.
class ListenerPrivate {
public:
    QLocalServer server;
};

Listener::Listener(QObject *parent)
    : QObject(parent)
    , d(new ListenerPrivate)
{
    connect(&d->server, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several clients, so the queue is emptied.
        while (QLocalSocket *socket = d->server.nextPendingConnection()) {
            // The server is the socket's parent and would delete it along with itself.
            socket->setParent(nullptr);
            emit newConnection(socket);
        }
    });
}

Listener::~Listener() = default;

bool Listener::listen(const QString &name)
{
    return d->server.listen(name);
}

bool Listener::isListening() const
{
    return d->server.isListening();
}

QString Listener::errorString() const
{
    return d->server.errorString();
}

} // namespace QtLP_Private
