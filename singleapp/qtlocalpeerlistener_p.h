#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalSocket;

namespace QtLP_Private {

class ListenerPrivate;

// The first instance's end of the rendezvous. Unlike the toolkit's local server, it never
// gives up listening: when the process has no descriptor left for a new client, the client
// waits in the system's queue until one is free again.
class Listener : public QObject {
    Q_OBJECT

public:
    explicit Listener(QObject *parent = nullptr);
    ~Listener() override;

    // Listens on `name`, replacing a socket that a dead instance left there; the caller
    // holds the instance lock, so nobody else is listening on it.
    bool listen(const QString &name);
    bool isListening() const;
    QString errorString() const;

signals:
    // A client has connected; the receiver takes `socket` over.
    void newConnection(QLocalSocket *socket);

private:
    friend class ListenerPrivate;
    std::unique_ptr<ListenerPrivate> d;
};

} // namespace QtLP_Private
