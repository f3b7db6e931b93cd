#pragma once

// The peer's parts below QtLocalPeer: its limits, names and message framing, which do no
// I/O, and the two steps that do, finding the instance folder and delivering a message.

#include <QByteArray>
#include <QString>

namespace QtLP_Private {

// Longest message accepted; a local process must not make the first instance
// allocate whatever a 32-bit length asks for.
constexpr quint32 MaxMessageLength = 1024 * 1024;

// Connections served at once; a later one is closed at once. Above the clients a session
// has at a time, and far below the common limit of 1024 open files.
constexpr int MaxConnections = 256;
// Bytes of messages held over all connections, so that many clients together cannot make
// the first instance allocate what each alone may not.
constexpr qint64 MaxBufferedBytes = 8 * 1024 * 1024;
// Messages up to this size draw on a share of MaxBufferedBytes that large ones leave
// free, so that a flood of large messages cannot keep "raise_previous_window" out.
constexpr quint32 SmallMessageLength = 4096;
constexpr qint64 SmallMessageReserve = qint64(MaxConnections) * SmallMessageLength;
// What the toolkit reads ahead from one client before the peer takes it.
constexpr qint64 SocketReadBufferSize = 16 * 1024;

// Counts the connections being served and the message bytes they have been promised.
class ConnectionBudget {
public:
    // A new connection, false when MaxConnections are served already.
    bool admit();
    // True when this was the last connection and large messages were held since the
    // last time it said so: the time to hand their memory back to the system.
    bool leave();
    // Room for a message of `length` bytes, false when it would pass the cap.
    bool claim(quint32 length);
    void release(quint32 length);

    int connections() const { return m_connections; }
    qint64 claimedBytes() const { return m_claimed; }

private:
    int m_connections = 0;
    qint64 m_claimed = 0;
    bool m_heldLarge = false;
};

// The first instance's answer once it has a whole message, bare on the wire (no frame).
constexpr char Acknowledgement[] = "ack";
constexpr int AcknowledgementLength = sizeof(Acknowledgement) - 1;

// CRC-16 of ISO 3309 (X.25).
quint16 x25Checksum(const QByteArray &data);

// The server name for an instance id. An empty id stands for the running executable,
// `executablePath`; `session` is appended in hex when `hasSession`.
QString socketNameFor(const QString &id, const QString &executablePath, bool hasSession,
                      quint32 session);

// `tempPath` with "/" separators, as the toolkit reports it.
QString lockFileNameFor(const QString &tempPath, const QString &socketName);

// The name the server listens on and clients connect to: the socket's path in `folder`
// on Unix, the pipe name `socketName` on Windows.
QString serverNameFor(const QString &folder, const QString &socketName);

// Length (32 bits, big-endian) followed by the UTF-8 bytes.
QByteArray frameMessage(const QString &message);

// The length at the start of a frame; `header` holds at least 4 bytes.
quint32 frameLength(const QByteArray &header);

// The text of a received body: UTF-8 up to the first zero byte.
QString decodeMessage(const QByteArray &body);

// The two that do I/O.

// The folder that holds the lock file and, on Unix, the socket; no other user can create,
// replace or hold anything in it. Windows: the user's own temporary folder. Unix:
// $XDG_RUNTIME_DIR when it is set and usable, else "qtsingleapp-<uid>" in the temporary
// folder, made with mode 0700. A folder that is not a real folder of this user with no
// access for others is refused: the result is empty, and `error` says why.
QString instanceFolder(QString *error);

// Sends one message to the first instance listening on `serverName` and waits for its
// acknowledgement, each step up to `timeout` ms; a connection closed unanswered is tried
// again while `timeout` has not passed.
bool deliverMessage(const QString &serverName, const QString &message, int timeout);

} // namespace QtLP_Private
