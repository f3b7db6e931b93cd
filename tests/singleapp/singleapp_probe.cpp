// A small program that uses the single-instance guard the way the installer does, for
// tests that need real processes.
//
//   singleapp_probe instance <id> [--minimized] [--block <ms>] [--start-at <epoch ms>]
//       Prints "primary" and keeps running with a window that messages raise, printing
//       "message <text> minimized=<0|1> visible=<0|1>" after each; or sends
//       "raise_previous_window" and prints "secondary sent=<0|1>".
//   singleapp_probe lock <file> <read|write> [--block]
//       Prints "locked" or "busy", then holds the lock until standard input closes.

#include "qtlockedfile.h"
#include "qtsingleapplication.h"

#include <QDateTime>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

void say(const QString &line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

bool hasFlag(int argc, char **argv, const char *flag)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], flag) == 0) {
            return true;
        }
    }
    return false;
}

qint64 flagValue(int argc, char **argv, const char *flag)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], flag) == 0) {
            return QByteArray(argv[i + 1]).toLongLong();
        }
    }
    return 0;
}

int runInstance(int argc, char **argv)
{
    if (const qint64 at = flagValue(argc, argv, "--start-at")) {
        const qint64 wait = at - QDateTime::currentMSecsSinceEpoch();
        if (wait > 0) {
            QThread::msleep(ulong(wait));
        }
    }
    QtSingleApplication app(QString::fromUtf8(argv[2]), argc, argv);
    if (app.isRunning()) {
        const bool sent = app.sendMessage(QStringLiteral("raise_previous_window"), 5000);
        say(QStringLiteral("secondary sent=%1").arg(int(sent)));
        return 0;
    }
    say(QStringLiteral("primary"));

    QWidget window;
    window.resize(200, 100);
    if (hasFlag(argc, argv, "--minimized")) {
        window.showMinimized();
    } else {
        window.show();
    }
    app.setActivationWindow(&window, true);
    // Queued, so that the state is read after the activation that the same message runs.
    QObject::connect(
        &app, &QtSingleApplication::messageReceived, &app,
        [&window](const QString &text) {
            say(QStringLiteral("message %1 minimized=%2 visible=%3")
                    .arg(text)
                    .arg(int(window.isMinimized()))
                    .arg(int(window.isVisible())));
        },
        Qt::QueuedConnection);

    // Stands for a main thread busy elsewhere, as during a silent install.
    if (const qint64 block = flagValue(argc, argv, "--block")) {
        QThread::msleep(ulong(block));
    }
    return app.exec();
}

int runLock(int argc, char **argv)
{
    QtLP_Private::QtLockedFile file(QString::fromUtf8(argv[2]));
    if (!file.open(QIODevice::ReadWrite)) {
        say(QStringLiteral("cannot open"));
        return 1;
    }
    const auto mode = std::strcmp(argv[3], "read") == 0 ? QtLP_Private::QtLockedFile::ReadLock
                                                        : QtLP_Private::QtLockedFile::WriteLock;
    const bool locked = file.lock(mode, hasFlag(argc, argv, "--block"));
    say(locked ? QStringLiteral("locked") : QStringLiteral("busy"));
    std::string line;
    while (std::getline(std::cin, line)) { }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "instance") == 0) {
        return runInstance(argc, argv);
    }
    if (argc >= 4 && std::strcmp(argv[1], "lock") == 0) {
        return runLock(argc, argv);
    }
    std::fputs("usage: singleapp_probe instance <id> [options] | lock <file> <read|write>\n",
               stderr);
    return 2;
}
