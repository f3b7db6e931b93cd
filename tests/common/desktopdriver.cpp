/*
 * Runs the xdotool program for each action and turns its exit status and printed text into
 * results. Finding windows takes two runs, a search for ids and then one run asking for the
 * geometry of all of them, whose output parseGeometries() reads. The other actions are single runs
 * through xdotool(), which leaves the reason for a failure in m_error. Screen pictures come from
 * Qt instead.
 */
#include "desktopdriver.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QScreen>

namespace {

// getwindowgeometry --shell prints one block of KEY=value lines per window.
QList<DesktopWindow> parseGeometries(const QByteArray &text)
{
    QList<DesktopWindow> result;
    DesktopWindow window;
    for (const QByteArray &line : text.split('\n')) {
        const int eq = line.indexOf('=');
        if (eq < 0) {
            continue;
        }
        const QByteArray key = line.left(eq);
        const QByteArray value = line.mid(eq + 1).trimmed();
        // WINDOW starts a fresh record and SCREEN stores it, so the fields between them belong to
        // one window and a block without SCREEN is dropped.
        if (key == "WINDOW") {
            window = DesktopWindow { QString::fromLatin1(value), QRect() };
        } else if (key == "X") {
            // moveLeft() and moveTop() keep the size, and setWidth() and setHeight() keep the
            // corner, so the four keys may come in any order. X=100 with WIDTH=640 spans 100 to
            // 739.
            window.geometry.moveLeft(value.toInt());
        } else if (key == "Y") {
            window.geometry.moveTop(value.toInt());
        } else if (key == "WIDTH") {
            window.geometry.setWidth(value.toInt());
        } else if (key == "HEIGHT") {
            window.geometry.setHeight(value.toInt());
        } else if (key == "SCREEN") {
            result.append(window);
        }
    }
    return result;
}

} // namespace

bool DesktopDriver::xdotool(const QStringList &args, QByteArray *output)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), args);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        // The message is put together before the kill below, which would change the process's
        // error state.
        m_error = QStringLiteral("xdotool %1: %2 %3")
                      .arg(args.join(QLatin1Char(' ')), process.errorString(),
                           QString::fromLocal8Bit(process.readAllStandardError()));
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished();
        }
        return false;
    }
    if (output) {
        *output = process.readAllStandardOutput();
    }
    return true;
}

bool DesktopDriver::windows(qint64 pid, QList<DesktopWindow> *result)
{
    // Cleared first, so that a failed call leaves an empty list rather than the windows of an
    // earlier poll.
    result->clear();
    // Without a match xdotool search fails; that only means "no window yet".
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 { QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                   QStringLiteral("--pid"), QString::number(pid) });
    if (!search.waitForFinished(10000)) {
        search.kill();
        search.waitForFinished();
        m_error = QStringLiteral("xdotool search hangs");
        return false;
    }
    const QByteArray found = search.readAllStandardOutput().trimmed();
    if (found.isEmpty()) {
        return true;
    }
    // One chained command per window: getwindowgeometry takes a single window.
    QStringList args;
    // For ids 11 and 22 the arguments become "getwindowgeometry --shell 11 getwindowgeometry
    // --shell 22". If one of the windows is gone, the whole call fails.
    for (const QByteArray &id : found.split('\n')) {
        args << QStringLiteral("getwindowgeometry") << QStringLiteral("--shell")
             << QString::fromLatin1(id.trimmed());
    }
    QByteArray output;
    if (!xdotool(args, &output)) {
        return false;
    }
    *result = parseGeometries(output);
    return true;
}

// An empty string means that the call failed; errorString() then has the reason.
QString DesktopDriver::focusedWindow()
{
    QByteArray output;
    return xdotool({ QStringLiteral("getwindowfocus") }, &output)
        ? QString::fromLatin1(output.trimmed())
        : QString();
}

bool DesktopDriver::click(const QPoint &at, const QPoint &park)
{
    // --sync holds back the click until the pointer has moved; without it the press could land at
    // the old position. All three steps share one run.
    return xdotool({ QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(at.x()),
                     QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1"),
                     QStringLiteral("mousemove"), QString::number(park.x()),
                     QString::number(park.y()) });
}

bool DesktopDriver::key(const QString &keys)
{
    return xdotool({ QStringLiteral("key"), keys });
}

bool DesktopDriver::type(const QString &text)
{
    // The "--" ends the options, so text that begins with a dash is typed rather than parsed.
    return xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("10"),
                     QStringLiteral("--"), text });
}

QImage DesktopDriver::grab() const
{
    // Window 0 stands for the whole screen. A QGuiApplication with a screen must exist by now.
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}
