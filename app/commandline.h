#pragma once

#include <QByteArray>
#include <QString>

// One argument of the installer's command line, classified by the switch table.
struct InstallerSwitch
{
    enum Kind { VerySilent, Start, Dir, Debug, Other };
    Kind kind = Other;
    QString dir; // the folder of a "/DIR=" switch
};

// Switches match case-sensitively on the argument's UTF-8 bytes; "/DIR=" by prefix,
// the others as the whole argument.
InstallerSwitch classifyArgument(const QByteArray &argument);
