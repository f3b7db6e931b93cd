#include "commandline.h"

InstallerSwitch classifyArgument(const QByteArray &argument)
{
    InstallerSwitch result;
    if (argument == "/VERYSILENT") {
        result.kind = InstallerSwitch::VerySilent;
    } else if (argument == "/START") {
        result.kind = InstallerSwitch::Start;
    } else if (argument.startsWith("/DIR=")) {
        result.kind = InstallerSwitch::Dir;
        result.dir = QString::fromUtf8(argument.mid(5));
    } else if (argument == "/DEBUG") {
        result.kind = InstallerSwitch::Debug;
    }
    return result;
}
