#pragma once

#include <QtGlobal>

class InstallFolder;

// Registers the product installed in `folder` with the system: autostart (when
// `startUp`), channel, uninstall entry, removal of the retired entry, shortcuts, the font
// copy, "user.ini" and "MyAppName.txt", the files written through the folder's handle.
// Each group ends with a log line, which names the reason where a registry value or an
// extra file could not be written; the result is false then (shortcuts and the font copy
// do not count). `writtenBytes` is the installed size found by extraction.
bool registerProduct(const InstallFolder &folder, bool startUp, quint64 writtenBytes);
