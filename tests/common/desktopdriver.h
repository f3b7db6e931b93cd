#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>

// A mapped top-level window on the X display, as xdotool reports it.
struct DesktopWindow {
    QString id;
    QRect geometry; // device pixels on the root window
};

// Drives the X display the way a person would: finds a program's windows, moves the
// pointer and clicks, types, and looks at the screen. It goes through xdotool and the
// X server only, never through the program's own objects.
class DesktopDriver {
public:
    // The mapped top-level windows of the process; false when xdotool failed (a window
    // may vanish between finding it and asking for its geometry), which is worth a retry.
    bool windows(qint64 pid, QList<DesktopWindow> *result);
    QString focusedWindow();

    // Clicks at a point of the root window, then moves the pointer to `park`, so that no
    // hover colour is left on the button under it.
    bool click(const QPoint &at, const QPoint &park);
    bool key(const QString &keys);
    bool type(const QString &text);

    // The whole root window.
    QImage grab() const;

    QString errorString() const { return m_error; }

private:
    bool xdotool(const QStringList &args, QByteArray *output = nullptr);

    QString m_error;
};
