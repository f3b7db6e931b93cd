#include "qtlocalpeerconnection_p.h"

#include "qtlocalpeer_p.h"

#include <QLocalSocket>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace QtLP_Private {

Connection::Connection(QLocalSocket *socket, int deadlineMs, ConnectionBudget *budget,
                       QObject *parent)
    : QObject(parent)
    , m_socket(socket)
    , m_deadlineMs(deadlineMs)
    , m_budget(budget)
{
    m_socket->setParent(this);
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, &Connection::onDeadline);
    connect(m_socket, &QLocalSocket::readyRead, this, &Connection::readAvailable);
    connect(m_socket, &QLocalSocket::disconnected, this, &Connection::onDisconnected);
}

Connection::~Connection()
{
    m_budget->release(m_claimed);
    m_body = QByteArray();
#ifdef __GLIBC__
    // glibc keeps freed blocks of this size in the process; after a flood of large
    // messages they would stay resident for the rest of the run.
    if (m_budget->leave()) {
        malloc_trim(0);
    }
#else
    m_budget->leave();
#endif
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
        if (!m_budget->claim(m_length)) {
            qWarning("QtLocalPeer: Message of %u bytes refused, %lld bytes are held for "
                     "other connections",
                     m_length, m_budget->claimedBytes());
            drop();
            return;
        }
        m_claimed = m_length;
        // One allocation of the promised size, never grown piecemeal.
        m_body.reserve(int(m_length));
    }
    const int held = m_body.size();
    const qint64 wanted = qMin(qint64(m_length) - held, m_socket->bytesAvailable());
    m_body.resize(held + int(wanted));
    const qint64 got = m_socket->read(m_body.data() + held, wanted);
    m_body.resize(held + int(qMax<qint64>(got, 0)));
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
    // The answer may take a while to be read; the body is not needed for it.
    m_body = QByteArray();
    m_budget->release(m_claimed);
    m_claimed = 0;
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
