#include "qtlocalpeer.h"
#include "qtlocalpeer_p.h"
#include "qtlocalpeerconnection_p.h"
#include "qtlocalpeerlistener_p.h"

#include "platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QThread>
#include <QtEndian>

namespace {

// Before a client's second connection attempt: a first instance that holds the lock
// gets this long to start listening.
const unsigned long kReconnectPauseMs = 250;
// Before a client tries again that the first instance closed unanswered: it was serving
// as many clients as it takes at once.
const unsigned long kRefusedPauseMs = 100;

} // namespace

namespace QtLP_Private {

quint16 x25Checksum(const QByteArray &data)
{
    return qChecksum(data.constData(), uint(data.size()), Qt::ChecksumIso3309);
}

QString socketNameFor(const QString &id, const QString &executablePath, bool hasSession,
                      quint32 session)
{
    QString key = id;
    QString prefixSource = id;
    if (key.isEmpty()) {
        key = executablePath.toLower();
        prefixSource = key.section(QLatin1Char('/'), -1);
    }
    static const QRegularExpression nonLetters(QStringLiteral("[^a-zA-Z]"));
    const QString prefix = prefixSource.remove(nonLetters).left(6);
    QString name = QStringLiteral("qtsingleapp-") + prefix + QLatin1Char('-')
        + QString::number(x25Checksum(key.toUtf8()), 16);
    if (hasSession) {
        name += QLatin1Char('-') + QString::number(session, 16);
    }
    return name;
}

QString lockFileNameFor(const QString &tempPath, const QString &socketName)
{
    return tempPath + QLatin1Char('/') + socketName + QStringLiteral("-lockfile");
}

bool ConnectionBudget::admit()
{
    if (m_connections >= MaxConnections) {
        return false;
    }
    ++m_connections;
    return true;
}

bool ConnectionBudget::leave()
{
    --m_connections;
    if (m_connections > 0 || !m_heldLarge) {
        return false;
    }
    m_heldLarge = false;
    return true;
}

bool ConnectionBudget::claim(quint32 length)
{
    const qint64 limit
        = length <= SmallMessageLength ? MaxBufferedBytes : MaxBufferedBytes - SmallMessageReserve;
    if (m_claimed + length > limit) {
        return false;
    }
    m_claimed += length;
    m_heldLarge = m_heldLarge || length > SmallMessageLength;
    return true;
}

void ConnectionBudget::release(quint32 length)
{
    m_claimed -= length;
}

bool deliverMessage(const QString &serverName, const QString &message, int timeout)
{
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        QLocalSocket socket;
        bool connected = false;
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt > 0) {
                // The first instance may have the lock but not be listening yet. The first
                // attempt is ended before the next one starts.
                socket.abort();
                QThread::msleep(kReconnectPauseMs);
            }
            socket.connectToServer(serverName);
            connected = socket.waitForConnected(timeout / 2);
            if (connected) {
                break;
            }
        }
        if (!connected) {
            return false;
        }
        socket.write(frameMessage(message));
        if (socket.waitForBytesWritten(timeout) && socket.waitForReadyRead(timeout)) {
            return socket.read(AcknowledgementLength) == Acknowledgement;
        }
        // A first instance that is busy keeps the connection open until it answers; one
        // that closes it unanswered had no room for it now.
        const bool refused = socket.state() == QLocalSocket::UnconnectedState;
        if (!refused || elapsed.elapsed() + qint64(kRefusedPauseMs) >= timeout) {
            return false;
        }
        QThread::msleep(kRefusedPauseMs);
    }
}

QByteArray frameMessage(const QString &message)
{
    const QByteArray body = message.toUtf8();
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian(quint32(body.size()), frame.data());
    return frame + body;
}

quint32 frameLength(const QByteArray &header)
{
    return qFromBigEndian<quint32>(header.constData());
}

QString decodeMessage(const QByteArray &body)
{
    return QString::fromUtf8(body.constData(), int(qstrnlen(body.constData(), uint(body.size()))));
}

} // namespace QtLP_Private

using namespace QtLP_Private;

QtLocalPeer::QtLocalPeer(QObject *parent, const QString &appId)
    : QObject(parent)
    , m_id(appId)
{
    const QString executable = QCoreApplication::applicationFilePath();
    if (m_id.isEmpty()) {
        m_id = executable.toLower();
    }
    const QString name
        = socketNameFor(appId, executable, platform::hasSessionId(), platform::sessionId());
    m_socketName = name;

    const QString tempPath = QDir::tempPath();
    if (!QFileInfo::exists(tempPath) && !QDir().mkpath(tempPath)) {
        qDebug("Temp path creation failed");
    }
    QString error;
    const QString folder = instanceFolder(&error);
    if (folder.isEmpty()) {
        qWarning("QtLocalPeer: %s; running without the single-instance guard", qPrintable(error));
        m_unguarded = true;
        return;
    }
    m_socketName = serverNameFor(folder, name);
    m_lockFile.setFileName(lockFileNameFor(folder, name));
    // Only the lock matters; the file stays empty. One that cannot be ours (a link, another
    // user's, unreadable) is treated as the folder would be: rather no guard than one that
    // someone else holds for good.
    if (!m_lockFile.open(QIODevice::ReadWrite)) {
        qWarning("QtLocalPeer: cannot use the lock file %s: %s; running without the "
                 "single-instance guard",
                 qPrintable(m_lockFile.fileName()), qPrintable(m_lockFile.errorString()));
        m_unguarded = true;
    }
}

QtLocalPeer::~QtLocalPeer()
{
    // Connections give their share back to m_budget, which must outlive them.
    qDeleteAll(findChildren<Connection *>(QString(), Qt::FindDirectChildrenOnly));
    // The socket goes before the lock: a successor that takes the lock must not lose the
    // socket it then makes to our removal of ours.
    m_listener.reset();
}

bool QtLocalPeer::isClient()
{
    if (m_unguarded || m_lockFile.isLocked()) {
        return false;
    }
    if (!m_lockFile.lock(QtLockedFile::WriteLock, false)) {
        return true;
    }
    m_listener.reset(new Listener);
    if (!m_listener->listen(m_socketName)) {
        qWarning("QtLocalPeer: listen on local socket failed, %s",
                 qPrintable(m_listener->errorString()));
    }
    connect(m_listener.get(), &Listener::newConnection, this, &QtLocalPeer::receiveConnection);
    return false;
}

bool QtLocalPeer::sendMessage(const QString &message, int timeout)
{
    if (!isClient()) {
        return false;
    }
    return deliverMessage(m_socketName, message, timeout);
}

void QtLocalPeer::receiveConnection(QLocalSocket *socket)
{
    if (!m_budget.admit()) {
        qWarning("QtLocalPeer: %d connections are being served; a new one is closed",
                 MaxConnections);
        socket->abort();
        delete socket;
        return;
    }
    socket->setReadBufferSize(SocketReadBufferSize);
    auto *connection = new Connection(socket, m_connectionDeadlineMs, &m_budget, this);
    connect(connection, &Connection::messageReceived, this, &QtLocalPeer::messageReceived);
    connection->start();
}
