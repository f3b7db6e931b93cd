#pragma once

#include <QByteArray>
#include <QString>

// One argument of the installer's command line, classified by the switch table.
struct InstallerSwitch {
    enum Kind { VerySilent, Start, Dir, Debug, Other };
    Kind kind = Other;
    QString dir; // the folder of a "/DIR=" switch, absolute unless empty
};

// Switches match case-sensitively on the argument's UTF-8 bytes; "/DIR=" by prefix,
// the others as the whole argument. A relative "/DIR=" folder is taken against
// `startDir`, the folder the installer was started in: the install later changes the
// current folder, and the product start, the shortcuts and the uninstall entry all
// need a path that means the same from anywhere.
InstallerSwitch classifyArgument(const QByteArray &argument, const QString &startDir);
