#pragma once

#include <QByteArray>
#include <QString>

// One argument of the installer's command line, classified by the switch table.
struct InstallerSwitch {
    enum Kind { VerySilent, Start, Dir, Debug, Log, NoEffect, Other };
    Kind kind = Other;
    QString dir; // the folder of a "/DIR=" switch, absolute unless empty
    QString log; // the file of a "/LOG" or "/LOG=" switch, absolute unless empty
};

// Switch names match on the argument's UTF-8 bytes without regard to ASCII case, as the
// deployment tools that start installers expect; values keep theirs. "/DIR=" and "/LOG="
// match by prefix, the others as the whole argument. A relative "/DIR=" folder or "/LOG="
// file is taken against `startDir`, the folder the installer was started in: the install
// later changes the current folder, and the product start, the shortcuts and the
// uninstall entry all need a path that means the same from anywhere. "/LOG" alone names
// the log in `tempDir`. "/SP-", "/SUPPRESSMSGBOXES", "/NORESTART", "/NOCANCEL" and
// "/NORESTARTAPPLICATIONS", which those tools add to every start, are NoEffect.
InstallerSwitch classifyArgument(const QByteArray &argument, const QString &startDir,
                                 const QString &tempDir);
