#pragma once

#include <QString>
#include <QStringList>

// Archive entry names are untrusted: a name is written below the install folder only
// when it is relative, has no drive letter and no empty, "." or ".." component.
// Both "/" and "\" count as separators here, whatever the host, since Windows takes
// either: a name is safe only when it is safe there.
bool isSafeEntryName(const QString &name);

// The components of a relative entry name, split where this host separates them: at "/"
// and, on Windows, at "\" too.
QStringList entryNameComponents(const QString &name);

// The last component of a relative entry name, and what comes before it ("" or ending
// with a separator).
QString leafName(const QString &name);
QString parentPrefix(const QString &name);

// The manifest's key of an entry: its name with "\" separators.
QString manifestKey(const QString &name);
