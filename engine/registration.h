#pragma once

#include <QDir>
#include <QtGlobal>

namespace platform {
class FolderHandle;
}

// Registers the product installed in `installDir` with the system: autostart (when
// `startUp`), channel, uninstall entry, removal of the retired entry, shortcuts, the font
// copy, "user.ini" and "MyAppName.txt", the files written through `folder`, the
// install folder's handle. Each group ends with a log line, which names the
// reason where a registry value or an extra file could not be written; the result is
// false then (shortcuts and the font copy do not count). `writtenBytes` is the
// installed size found by extraction.
bool registerProduct(const QDir &installDir, const platform::FolderHandle &folder, bool startUp,
                     quint64 writtenBytes);
