#pragma once

#include <QString>

// Looks at every entry below the product folder `root` before anything is packed, and
// refuses what the installer could not write on Windows: links and other entries that
// are not regular files or real folders, and names Windows cannot hold (over 255 UTF-16
// units, forbidden characters, reserved device names, a trailing dot or space, two names
// that differ only in case) or that the installer uses for its part files. False with
// `message`, which names the entry (relative, "/" separated) and says why.
bool checkProductTree(const QString &root, QString *message);

// Why Windows could not hold one path component `name`, or an empty string.
QString windowsNameProblem(const QString &name);

// `name`'s bytes as text: UTF-8 where they are, each other byte as "\xNN"; `valid` says
// whether all of them were.
QString escapedName(const QByteArray &name, bool *valid);
