#include "installerinfo.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

// Constructed before the context, so destroyed after it: shows what a caller
// from another exit-time destructor gets.
struct AfterExit {
    ~AfterExit()
    {
        std::printf("afterExit=[%s][%s]\n", qPrintable(InstallerInfo::instance()->displayName()),
                    qPrintable(InstallerInfo::instance()->installPath()));
    }
} g_afterExit;

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    InstallerInfo *info = InstallerInfo::instance();
    std::printf("installPath=%s\nchannel=%s\n", info->installPath().toUtf8().constData(),
                info->channel().toUtf8().constData());
    std::fflush(stdout);
    return 0;
}
