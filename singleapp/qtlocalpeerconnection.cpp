#include "qtlocalpeerconnection_p.h"

#include "qtlocalpeer_p.h"

#include <QLocalSocket>

namespace QtLP_Private {

Connection::Connection(QLocalSocket *socket, int deadlineMs, QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_deadlineMs(deadlineMs)
{
    m_socket->setParent(this);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &Connection::onDeadline);
    connect(m_socket, &QLocalSocket::readyRead, this, &Connection::readAvailable);
    connect(m_socket, &QLocalSocket::disconnected, this, &Connection::onDisconnected);
}

void Connection::start()
{
    m_deadline.start(m_deadlineMs);
    if (m_socket->state() != QLocalSocket::ConnectedState) {
        onDisconnected();
    } else if (m_socket->bytesAvailable() > 0) {
        readAvailable();
    }
}

void Connection::readAvailable()
{
    if (m_done) {
        m_socket->readAll();
        return;
    }
    if (!m_haveLength) {
        if (m_socket->bytesAvailable() < qint64(sizeof(quint32))) {
            return;
        }
        m_length = frameLength(m_socket->read(sizeof(quint32)));
        m_haveLength = true;
        if (m_length > MaxMessageLength) {
            qWarning("QtLocalPeer: Message of %u bytes refused, the limit is %u", m_length,
                     MaxMessageLength);
            drop();
            return;
        }
    }
    m_body += m_socket->read(qint64(m_length) - m_body.size());
    if (quint32(m_body.size()) == m_length) {
        deliver();
    }
}

void Connection::onDisconnected()
{
    if (!m_done) {
        readAvailable();
    }
    if (!m_done) {
        // A client that went away early still has its message delivered.
        if (m_haveLength) {
            deliver();
            return;
        }
        m_done = true;
        qWarning("QtLocalPeer: Peer disconnected");
    }
    deleteLater();
}

void Connection::onDeadline()
{
    if (!m_done) {
        qWarning("QtLocalPeer: Message reception failed: no whole message within %d ms",
                 m_deadlineMs);
    }
    drop();
}

void Connection::deliver()
{
    m_done = true;
    const QString message = decodeMessage(m_body);
    // Only a client still there gets the answer; the connection then ends once the
    // answer is written, and goes with its disconnection.
    if (m_socket->state() == QLocalSocket::ConnectedState) {
        m_socket->write(Acknowledgement, AcknowledgementLength);
        m_socket->disconnectFromServer();
    } else {
        deleteLater();
    }
    emit messageReceived(message);
}

void Connection::drop()
{
    m_done = true;
    m_socket->abort();
    deleteLater();
}

} // namespace QtLP_Private
