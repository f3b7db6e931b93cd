#pragma once

#include <QFont>
#include <QStringList>

// The application font. Its family is "微软雅黑"; its family list holds the Windows
// Chinese UI faces that are installed, most wanted first, and ends with a Chinese face
// that Debian ships, so the installer's texts render on Linux as well.
QFont installerApplicationFont();

// The family list for the given installed families (pure, for tests).
QStringList installerFontFamilies(const QStringList &installedFamilies);
