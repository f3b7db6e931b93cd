#pragma once

#include <QDir>
#include <QtGlobal>

// Registers the product installed in `installDir` with the system: autostart (when
// `startUp`), channel, uninstall entry, removal of the retired entry, shortcuts, the font
// copy, "user.ini" and "MyAppName.txt". Each group ends with a log line, which names the
// reason where a registry value or an extra file could not be written; the result is
// false then (shortcuts and the font copy do not count). `writtenBytes` is the
// installed size found by extraction.
bool registerProduct(const QDir &installDir, bool startUp, quint64 writtenBytes);
