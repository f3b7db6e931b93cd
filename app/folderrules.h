#pragma once

#include <QString>

// Why `path` may not be the install folder, as the text the window shows for it, or an
// empty string when it may: the root of a drive or file system and the desktop folder
// are refused. A relative path is taken against the current folder. `productName` is
// the product's display name, which the texts carry.
QString installFolderRefusal(const QString &path, const QString &productName);
