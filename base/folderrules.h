#pragma once

#include <QString>

// Why a folder may not be the install folder. The window and the silent install each
// say it in their own words.
enum class FolderRefusal {
    None,
    Root, // the root of a drive or file system
    Desktop, // the user's desktop folder
};

// Whether `path` may be the install folder. A relative path is taken against the
// current folder; "." and ".." and repeated separators count for nothing, and the
// desktop is compared as the file system compares names. The path is judged as written
// and as the folder it leads to, links resolved.
FolderRefusal installFolderRefusal(const QString &path);

// What refuses the folder, for the product named `productName`: "禁止将%1安装到根目录" and
// so on; empty for None. The window asks for another folder after it, the silent install
// logs it as it is.
QString folderRefusalText(FolderRefusal refusal, const QString &productName);
