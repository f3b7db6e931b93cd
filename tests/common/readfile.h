#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

// A file's bytes; a marker no test expects when it cannot be read, so a comparison
// with the expected bytes fails and says why.
inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
