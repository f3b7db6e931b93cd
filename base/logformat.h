#pragma once

#include <QDateTime>
#include <QString>

// The installer log's line layout, kept free of I/O so that it can be checked alone.

// "yyyy-MM-dd hh:mm:ss.z": milliseconds as three digits with trailing zeros dropped.
QString formatLogTimestamp(const QDateTime &time);

// Reduces a compiler's full function signature ("void MainWindow::closeEvent(QCloseEvent*)")
// to the qualified name ("MainWindow::closeEvent"); other text is returned unchanged.
QString logFunctionName(const char *function);

// One whole line, ending in "\n"; the values are substituted in one pass, so a "%1"
// inside any of them is written as it is.
QString formatLogLine(const QDateTime &time, const char *file, int line, const char *function,
                      const QString &text);
