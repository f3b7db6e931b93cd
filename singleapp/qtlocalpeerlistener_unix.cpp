/*
 * Takes clients in on a Unix domain socket and hands each one on as a connected QLocalSocket.
 * listen() binds the socket and puts a notifier on it; each wake-up runs acceptPending(), which
 * emits newConnection once per client. When no client can be taken in for lack of resources, the
 * notifier is switched off and a single-shot timer switches it on again, so listening goes on
 * without a busy loop. close() undoes what listen() set up, and runs before each new listen() and
 * at destruction.
 */
#include "qtlocalpeerlistener_p.h"

#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace QtLP_Private {

namespace {

// Clients taken in per wake-up, so that a flood cannot hold the event loop.
const int kAcceptsPerWake = 64;
// How soon a listener out of descriptors looks again.
const int kExhaustedRetryMs = 100;

} // namespace

class ListenerPrivate {
public:
    explicit ListenerPrivate(Listener *q)
        : q(q)
    {
        retry.setSingleShot(true);
        retry.setInterval(kExhaustedRetryMs);
        QObject::connect(&retry, &QTimer::timeout, q, [this] {
            // close() may have run since the timer was started, and leaves a null pointer here.
            if (notifier) {
                notifier->setEnabled(true);
            }
        });
    }
    ~ListenerPrivate() { close(); }

    void close()
    {
        delete notifier;
        notifier = nullptr;
        // Only a listen() that succeeded sets fd, so the path is unlinked just when this object
        // had bound it.
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
            ::unlink(path.constData());
        }
    }

    void acceptPending();

    Listener *q;
    int fd = -1;
    QByteArray path;
    QSocketNotifier *notifier = nullptr;
    QTimer retry;
    QString error;
    // Out of descriptors: said once, until a client is taken in again.
    bool exhausted = false;
};

void ListenerPrivate::acceptPending()
{
    // After 64 clients the rest stay queued; the socket is still readable then, so the notifier
    // fires again and the next wake-up goes on with them.
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client >= 0) {
            exhausted = false;
            auto *socket = new QLocalSocket;
            socket->setSocketDescriptor(client);
            emit q->newConnection(socket);
            continue;
        }
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED) {
            continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) {
            return;
        }
        // No descriptor or memory for the client now: it stays queued, and the socket
        // keeps its place, until some are free again.
        if (!exhausted) {
            qWarning("QtLocalPeer: cannot take a connection in: %s; trying again every %d ms",
                     std::strerror(err), kExhaustedRetryMs);
            exhausted = true;
        }
        // A queued client keeps the socket readable, so a notifier left on would fire again at
        // once, over and over, until a descriptor is free.
        notifier->setEnabled(false);
        retry.start();
        return;
    }
}

Listener::Listener(QObject *parent)
    : QObject(parent)
    , d(new ListenerPrivate(this))
{
}

Listener::~Listener() = default;

bool Listener::listen(const QString &name)
{
    d->close();
    const QByteArray path = QFile::encodeName(name);
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero: where sun_path has 108 bytes, 107 pass
    // and 108 are refused.
    if (path.isEmpty() || size_t(path.size()) >= sizeof(address.sun_path)) {
        d->error = QStringLiteral("%1: the name is too long for a local socket").arg(name);
        return false;
    }
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        d->error = QStringLiteral("%1: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    ::unlink(path.constData());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0
        || ::listen(fd, SOMAXCONN) != 0) {
        d->error = QStringLiteral("%1: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        return false;
    }
    d->fd = fd;
    d->path = path;
    d->notifier = new QSocketNotifier(fd, QSocketNotifier::Read);
    connect(d->notifier, &QSocketNotifier::activated, this, [this] { d->acceptPending(); });
    return true;
}

bool Listener::isListening() const
{
    return d->fd >= 0;
}

QString Listener::errorString() const
{
    return d->error;
}

} // namespace QtLP_Private
