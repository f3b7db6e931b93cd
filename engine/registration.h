#pragma once

#include <QDir>
#include <QtGlobal>

// Registers an installed product with the system: autostart (when startUpEnabled),
// channel, uninstall entry, removal of the retired entry, shortcuts, the font copy,
// "user.ini" and "MyAppName.txt". Nothing here fails the installation; each group
// ends with a log line. `writtenBytes` is the installed size found by extraction.
void registerProduct(const QDir &installDir, quint64 writtenBytes);
