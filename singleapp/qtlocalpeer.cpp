#include "qtlocalpeer.h"
#include "qtlocalpeer_p.h"

#include "platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QThread>
#include <QtEndian>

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
    m_socketName =
        socketNameFor(appId, executable, platform::hasSessionId(), platform::sessionId());
    m_server = new QLocalServer(this);

    const QString tempPath = QDir::tempPath();
    m_lockFile.setFileName(lockFileNameFor(tempPath, m_socketName));
    if (!QFileInfo::exists(tempPath) && !QDir().mkpath(tempPath)) {
        qDebug("Temp path creation failed");
    }
    // Only the lock matters; the file stays empty.
    m_lockFile.open(QIODevice::ReadWrite);
}

bool QtLocalPeer::isClient()
{
    if (m_lockFile.isLocked()) {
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
        socket.connectToServer(m_socketName);
        connected = socket.waitForConnected(timeout / 2);
        if (connected || attempt > 0) {
            break;
        }
        // The first instance may have the lock but not be listening yet.
        QThread::msleep(250);
    }
    if (!connected) {
        return false;
    }
    socket.write(frameMessage(message));
    return socket.waitForBytesWritten(timeout) && socket.waitForReadyRead(timeout)
        && socket.read(3) == "ack";
}

void QtLocalPeer::receiveConnection()
{
    QLocalSocket *socket = m_server->nextPendingConnection();
    if (!socket) {
        return;
    }
    for (;;) {
        if (socket->state() == QLocalSocket::UnconnectedState) {
            qWarning("QtLocalPeer: Peer disconnected");
            delete socket;
            return;
        }
        if (socket->bytesAvailable() >= qint64(sizeof(quint32))) {
            break;
        }
        // A peer that stays connected and silent would otherwise hold the event loop
        // for good.
        if (!socket->waitForReadyRead(m_lengthWaitMs)
            && socket->state() != QLocalSocket::UnconnectedState) {
            qWarning("QtLocalPeer: Message reception failed %s",
                     socket->errorString().toLatin1().constData());
            delete socket;
            return;
        }
    }

    const quint32 length = frameLength(socket->read(sizeof(quint32)));
    if (length > MaxMessageLength) {
        qWarning("QtLocalPeer: Message of %u bytes refused, the limit is %u", length,
                 MaxMessageLength);
        delete socket;
        return;
    }
    QByteArray body(int(length), Qt::Uninitialized);
    qint64 received = 0;
    qint64 got = 0;
    do {
        got = socket->read(body.data() + received, length - received);
        if (got > 0) {
            received += got;
        }
    } while (received < length && got >= 0 && socket->waitForReadyRead(2000));
    if (got < 0) {
        qWarning("QtLocalPeer: Message reception failed %s",
                 socket->errorString().toLatin1().constData());
        delete socket;
        return;
    }
    body.truncate(int(received));

    const QString message = decodeMessage(body);
    // A peer that went away early still has its message delivered; only the answer
    // has nowhere to go.
    if (socket->state() == QLocalSocket::ConnectedState) {
        socket->write("ack", 3);
        socket->waitForBytesWritten(1000);
    }
    if (socket->state() == QLocalSocket::ConnectedState) {
        socket->waitForDisconnected(1000);
    }
    delete socket;
    emit messageReceived(message);
}
