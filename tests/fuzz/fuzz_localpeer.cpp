// The local peer's message framing as the first instance reads it from a client: the
// input's first byte picks how the bytes arrive (in pieces of 1 to 64 bytes) and how the
// client then goes (closing in order or cut off), the rest is what the client writes.
// Every connection must end, give back what it claimed of the budget, and deliver no
// message but the one its frame holds.
#include "qtlocalpeer_p.h"
#include "qtlocalpeerconnection_p.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstddef>
#include <cstdint>

using namespace QtLP_Private;

namespace {

// One server for the whole run: the process is one fuzzing session.
struct Server {
    QTemporaryDir folder;
    QLocalServer server;
    Server()
    {
        if (!folder.isValid() || !server.listen(folder.filePath(QStringLiteral("peer")))) {
            qFatal("fuzz_localpeer: cannot listen: %s", qPrintable(server.errorString()));
        }
    }
};

void spin()
{
    QCoreApplication::processEvents();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "fuzz_localpeer";
    static char *argv[] = { name, nullptr };
    new QCoreApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    static Server *server = new Server;
    const int piece = 1 + (data[0] & 0x3f);
    const bool closesInOrder = data[0] & 0x40;
    const QByteArray wire(reinterpret_cast<const char *>(data + 1), int(size - 1));

    ConnectionBudget budget;
    QLocalSocket client;
    client.connectToServer(server->server.fullServerName());
    if (!client.waitForConnected(5000) || !server->server.waitForNewConnection(5000)) {
        qFatal("fuzz_localpeer: no connection");
    }
    QLocalSocket *socket = server->server.nextPendingConnection();
    if (!budget.admit()) {
        __builtin_trap();
    }
    socket->setReadBufferSize(SocketReadBufferSize);
    QPointer<Connection> connection = new Connection(socket, 2000, &budget, nullptr);
    QStringList received;
    QObject::connect(connection, &Connection::messageReceived,
                     [&received](const QString &message) { received << message; });
    connection->start();

    for (int at = 0; at < wire.size() && client.state() == QLocalSocket::ConnectedState;
         at += piece) {
        client.write(wire.mid(at, piece));
        client.flush();
        spin();
    }
    if (closesInOrder) {
        client.disconnectFromServer();
    } else {
        client.abort();
    }
    QElapsedTimer waited;
    waited.start();
    while (connection && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    if (connection || budget.connections() != 0 || budget.claimedBytes() != 0
        || received.size() > 1) {
        __builtin_trap();
    }
    // A whole frame within the limit is delivered as its body says, when it came in time.
    if (wire.size() >= 4 && received.size() == 1) {
        const quint32 length = frameLength(wire.left(4));
        if (length <= quint32(wire.size() - 4)
            && received.first() != decodeMessage(wire.mid(4, int(length)))) {
            __builtin_trap();
        }
    }
    return 0;
}
