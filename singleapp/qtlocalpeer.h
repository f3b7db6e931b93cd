#pragma once

#include "qtlocalpeer_p.h"
#include "qtlockedfile.h"

#include <QObject>
#include <QString>

#include <memory>

class QLocalSocket;
namespace QtLP_Private {
class Listener;
}

// The single-instance rendezvous: the first instance of an id takes the lock and
// listens on a local socket; later ones send it messages there.
class QtLocalPeer : public QObject {
    Q_OBJECT

public:
    explicit QtLocalPeer(QObject *parent = nullptr, const QString &appId = QString());
    ~QtLocalPeer() override;

    // False when this instance holds the lock (taking it now if it can), true when
    // another one does.
    bool isClient();
    // Delivers one message to the first instance and waits for its acknowledgement.
    bool sendMessage(const QString &message, int timeout);

    QString applicationId() const { return m_id; }
    // What the server listens on: on Unix the socket's path in the instance folder.
    QString socketName() const { return m_socketName; }

signals:
    void messageReceived(const QString &message);

private slots:
    void receiveConnection(QLocalSocket *socket);

private:
    friend class tst_QtLocalPeer;

    QString m_id;
    QString m_socketName;
    QtLP_Private::ConnectionBudget m_budget;
    QtLP_Private::QtLockedFile m_lockFile;
    // After the lock file, so that it goes first.
    std::unique_ptr<QtLP_Private::Listener> m_listener;
    // No folder only this user can write was found: the instance runs without the
    // guard rather than use one that others could hold.
    bool m_unguarded = false;
    // How long a connection may take to deliver its whole message; then it is dropped.
    // Tests shorten it.
    static constexpr int DefaultConnectionDeadlineMs = 5000;
    int m_connectionDeadlineMs = DefaultConnectionDeadlineMs;
};
