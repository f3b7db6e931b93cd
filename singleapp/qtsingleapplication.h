#pragma once

#include <QApplication>
#include <QPointer>

class QtLocalPeer;

// The application object of a program that runs once per session: the first instance
// receives the messages that later ones send, and can raise its window on each.
class QtSingleApplication : public QApplication {
    Q_OBJECT

public:
    QtSingleApplication(const QString &id, int &argc, char **argv);
    ~QtSingleApplication() override;

    // True when another instance holds the lock; otherwise this one takes it.
    bool isRunning();
    QString id() const;

    void setActivationWindow(QWidget *window, bool activateOnMessage = true);
    QWidget *activationWindow() const;

    // The default of sendMessage()'s timeout: the wait for the message to be written and
    // for the answer, and half of it for each connection attempt.
    static constexpr int DefaultMessageTimeoutMs = 5000;

public slots:
    bool sendMessage(const QString &message, int timeout = DefaultMessageTimeoutMs);
    void activateWindow();

signals:
    void messageReceived(const QString &message);

private:
    QtLocalPeer *m_peer = nullptr;
    QPointer<QWidget> m_activationWindow;
};
