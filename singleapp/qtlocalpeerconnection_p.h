#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

class QLocalSocket;

namespace QtLP_Private {

class ConnectionBudget;

// One client's connection to the first instance, from its first byte to its end. It reads
// one framed message as the bytes arrive, never waiting on the event loop's thread,
// answers a client that is still there, and deletes itself, and the socket with it, when
// the connection ends or its deadline passes.
class Connection : public QObject {
    Q_OBJECT

public:
    // Takes `socket` over, admitted to `budget` already; gives its share back when it
    // ends. `deadlineMs` bounds the whole connection, answer included.
    Connection(QLocalSocket *socket, int deadlineMs, ConnectionBudget *budget, QObject *parent);
    ~Connection() override;

    // Starts reading; bytes or the end may have come before.
    void start();

signals:
    void messageReceived(const QString &message);

private:
    void readAvailable();
    void onDisconnected();
    void onDeadline();
    // Emits the message; a client still connected gets the acknowledgement first.
    void deliver();
    // Ends the connection at once, with no answer.
    void drop();

    QLocalSocket *m_socket;
    QTimer m_deadline;
    int m_deadlineMs;
    ConnectionBudget *m_budget;
    // The bytes claimed from m_budget for the body.
    quint32 m_claimed = 0;
    bool m_haveLength = false;
    quint32 m_length = 0;
    QByteArray m_body;
    // The message was delivered or refused; what comes after is read and thrown away.
    bool m_done = false;
};

} // namespace QtLP_Private
