#include "qtlocalpeer.h"
#include "qtlocalpeer_p.h"
#include "qtlocalpeerconnection_p.h"

#include "platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QThread>
#include <QtEndian>

namespace {

// Before a client's second connection attempt: a first instance that holds the lock
// gets this long to start listening.
const unsigned long kReconnectPauseMs = 250;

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
    m_server = new QLocalServer(this);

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
    // Only the lock matters; the file stays empty.
    m_lockFile.open(QIODevice::ReadWrite);
}

bool QtLocalPeer::isClient()
{
    if (m_unguarded || m_lockFile.isLocked()) {
        return false;
    }
    if (!m_lockFile.lock(QtLockedFile::WriteLock, false)) {
        return true;
    }
    // Holding the lock, a socket still found under the name was left by an instance
    // that died; Unix keeps it on disk and it would stop us from listening.
    QLocalServer::removeServer(m_socketName);
    if (!m_server->listen(m_socketName)) {
        qWarning("QtSingleCoreApplication: listen on local socket failed, %s",
                 qPrintable(m_server->errorString()));
    }
    connect(m_server, &QLocalServer::newConnection, this, &QtLocalPeer::receiveConnection);
    return false;
}

bool QtLocalPeer::sendMessage(const QString &message, int timeout)
{
    if (!isClient()) {
        return false;
    }
    QLocalSocket socket;
    bool connected = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) {
            // The first instance may have the lock but not be listening yet. The first
            // attempt is ended before the next one starts.
            socket.abort();
            QThread::msleep(kReconnectPauseMs);
        }
        socket.connectToServer(m_socketName);
        connected = socket.waitForConnected(timeout / 2);
        if (connected) {
            break;
        }
    }
    if (!connected) {
        return false;
    }
    socket.write(frameMessage(message));
    return socket.waitForBytesWritten(timeout) && socket.waitForReadyRead(timeout)
        && socket.read(AcknowledgementLength) == Acknowledgement;
}

void QtLocalPeer::receiveConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        auto *connection = new Connection(socket, m_connectionDeadlineMs, this);
        connect(connection, &Connection::messageReceived, this, &QtLocalPeer::messageReceived);
        connection->start();
    }
}
