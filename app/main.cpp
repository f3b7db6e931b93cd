#include "commandline.h"
#include "config.h"
#include "folderrules.h"
#include "hostosinfo.h"
#include "installerfont.h"
#include "installerinfo.h"
#include "installfolder.h"
#include "mainwindow.h"
#include "platform.h"
#include "product.h"
#include "qinstlthread.h"
#include "qtsingleapplication.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Whether the switches ask for a silent install, looked at before anything else is.
bool asksVerySilent(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (classifyArgument(QByteArray(argv[i]), QString(), QString()).kind
            == InstallerSwitch::VerySilent) {
            return true;
        }
    }
    return false;
}

// A silent install needs no display; without one the toolkit would refuse to start.
// Windows' window system is always there, and its build carries no other platform. An
// empty variable names nothing, to the toolkit as here.
void preferOffscreenWhenSilent(int argc, char **argv)
{
    if (HostOsInfo::isWindowsHost() || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")
        || !qEnvironmentVariableIsEmpty("DISPLAY")
        || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return;
    }
    if (asksVerySilent(argc, argv)) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

// What callers of "/VERYSILENT" installers read as a fatal error during installation.
const int kSilentInstallFailed = 4;
// A silent start that met another installer at work in this session: it installed
// nothing. The code Inno Setup gives when it determines that it cannot proceed.
const int kSilentAnotherInstallerRunning = 7;
// How long a second start waits for the running installer at each step of handing it
// the request to come to the front.
const int kRaiseRequestTimeoutMs = 5000;

// Nobody watches a silent install, so its failure text goes to the log.
void logSilentFailure(const QString &text)
{
    INSTL_LOG(LogStep::kStartUp, text);
}

int runSilentInstall(const std::shared_ptr<InstallFolder> &folder, bool startAfterInstall)
{
    QInstlThread worker;
    bool finished = false;
    // Direct connections: the main thread runs no event loop while it waits.
    QObject::connect(&worker, &QInstlThread::errorInstlNotify, &worker, &logSilentFailure,
                     Qt::DirectConnection);
    QObject::connect(
        &worker, &QInstlThread::instlFinished, &worker, [&finished] { finished = true; },
        Qt::DirectConnection);
    INSTL_LOG(LogStep::kStartUp, QStringLiteral("静默安装开始"));
    // The start with the system is the window's choice; a silent install never makes it.
    if (!worker.startRun({ folder, false })) {
        const QString reason = QInstlThread::startRefusedText();
        qWarning("%s", qUtf8Printable(reason));
        INSTL_LOG(LogStep::kStartUp, reason);
        return kSilentInstallFailed;
    }
    worker.wait();
    INSTL_LOG(LogStep::kStartUp, QStringLiteral("静默安装完成"));

    if (startAfterInstall) {
        const bool started
            = folder->startProgram(InstallerInfo::instance()->exeName(),
                                   { QString::fromLatin1(product::kArgInstallStart) });
        INSTL_LOG(LogStep::kStartUp,
                  started ? QStringLiteral("启动成功") : QStringLiteral("启动失败"));
    }
    // Registration logged its own reason.
    return finished && worker.registrationSucceeded() ? 0 : kSilentInstallFailed;
}

int runInteractive(QtSingleApplication &app)
{
    QApplication::setFont(installerApplicationFont());
    MainWindow window;
    app.setActivationWindow(&window, true);
    window.setFixedSize(window.size());
    window.show();
    return app.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    // A file size limit is a write error with its text, not the end of the installer.
    platform::survivePastFileSizeLimit();
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "1");
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    preferOffscreenWhenSilent(argc, argv);

    InstallerInfo *info = InstallerInfo::instance();

    QtSingleApplication app(info->appId(), argc, argv);
    // Another installer is already at work in this session: bring its window to the
    // front and leave, whether or not it answers. A silent start has no window to offer
    // and installed nothing, which its exit code says.
    if (app.isRunning()) {
        if (asksVerySilent(argc, argv)) {
            return kSilentAnotherInstallerRunning;
        }
        app.sendMessage(QStringLiteral("raise_previous_window"), kRaiseRequestTimeoutMs);
        return 0;
    }
    // Windows takes the version from the executable's version resource; this is the
    // same number, from the same place in the build.
    QCoreApplication::setApplicationVersion(QStringLiteral(MIRVON_VERSION));

    // Where the desktop shortcut goes, for whoever reads the debug output.
    for (const QString &location :
         QStandardPaths::standardLocations(QStandardPaths::DesktopLocation)) {
        qDebug() << location;
    }
    QCoreApplication::setApplicationName(QStringLiteral("MirVon"));

    bool silent = false;
    bool startAfterInstall = false;
    const std::vector<std::string> args = platform::commandLineUtf8(argc, argv);
    for (size_t i = 1; i < args.size(); ++i) {
        const QByteArray arg = QByteArray::fromStdString(args[i]);
        INSTL_LOG(
            LogStep::kStartUp,
            QStringLiteral("命令行参数（%1）：%2").arg(QString::number(i), QString::fromUtf8(arg)));
        const InstallerSwitch sw = classifyArgument(arg, QDir::currentPath(), QDir::tempPath());
        switch (sw.kind) {
        case InstallerSwitch::VerySilent:
            silent = true;
            break;
        case InstallerSwitch::Start:
            startAfterInstall = true;
            break;
        case InstallerSwitch::Dir:
            info->setInstallPath(sw.dir);
            break;
        case InstallerSwitch::Debug:
            info->openLog();
            INSTL_LOG(LogStep::kStartUp, QStringLiteral("日志初始化成功"));
            break;
        case InstallerSwitch::Log:
            info->openLog(sw.log);
            INSTL_LOG(LogStep::kStartUp, QStringLiteral("日志初始化成功"));
            break;
        case InstallerSwitch::NoEffect:
        case InstallerSwitch::Other:
            break;
        }
    }
    if (!info->channelSource().isEmpty()) {
        INSTL_LOG(LogStep::kStartUp, info->channelSource());
    }

    if (!silent) {
        return runInteractive(app);
    }

    const QString installPath = info->installPath();
    // The window's folder rules hold here too; the folder is made and opened once, and
    // the install, its registration and the launch all use that.
    auto folder = std::make_shared<InstallFolder>();
    FolderRefusal refusal = FolderRefusal::None;
    QString error;
    // A folder that is there but cannot be opened is the install's to report.
    if (!folder->open(installPath, &refusal, &error)
        && (refusal != FolderRefusal::None || !folder->existed())) {
        INSTL_LOG(LogStep::kStartUp,
                  refusal != FolderRefusal::None
                      ? QStringLiteral("%1（%2）")
                            .arg(folderRefusalText(refusal, info->displayName()), installPath)
                      : QStringLiteral("创建文件夹失败（%1）").arg(installPath));
        return 1;
    }
    return runSilentInstall(folder, startAfterInstall);
}
