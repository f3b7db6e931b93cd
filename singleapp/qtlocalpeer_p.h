#pragma once

// The deciding parts of the peer, free of I/O: names and message framing.

#include <QByteArray>
#include <QString>

namespace QtLP_Private {

// Longest message accepted; a local process must not make the first instance
// allocate whatever a 32-bit length asks for.
constexpr quint32 MaxMessageLength = 1024 * 1024;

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

// The folder that holds the lock file and, on Unix, the socket; no other user can create,
// replace or hold anything in it. Windows: the user's own temporary folder. Unix:
// $XDG_RUNTIME_DIR when it is set and usable, else "qtsingleapp-<uid>" in the temporary
// folder, made with mode 0700. A folder that is not a real folder of this user with no
// access for others is refused: the result is empty, and `error` says why.
QString instanceFolder(QString *error);

// The name the server listens on and clients connect to: the socket's path in `folder`
// on Unix, the pipe name `socketName` on Windows.
QString serverNameFor(const QString &folder, const QString &socketName);

// Length (32 bits, big-endian) followed by the UTF-8 bytes.
QByteArray frameMessage(const QString &message);

// The length at the start of a frame; `header` holds at least 4 bytes.
quint32 frameLength(const QByteArray &header);

// The text of a received body: UTF-8 up to the first zero byte.
QString decodeMessage(const QByteArray &body);

} // namespace QtLP_Private
