#pragma once

#include "channeltag.h"
#include "folderhandle.h"

#include <QFile>
#include <QMutex>
#include <QObject>
#include <QString>

// The distribution channel, patched into the executable after the build. Exported by
// name so that a tool can find it; its text ends at the first zero byte.
extern "C" char channelCode[channeltag::kBufferBytes];

// The process-wide installer context: product constants, channel, install folder
// and the /DEBUG or /LOG log.
class InstallerInfo : public QObject {
public:
    static InstallerInfo *instance();
    ~InstallerInfo() override;

    QString installPath() const;
    void setInstallPath(const QString &path);

    QString channel() const;
    // For a signed installer, where the channel came from as a log line: the signature's
    // tag, or the buffer and why no tag was taken; empty for an unsigned one. The context
    // exists before any log is open, so start-up writes it once the switches are read.
    QString channelSource() const;
    QString appId() const;
    QString productName() const;
    QString displayName() const;
    QString processName() const;
    QString sdkProcessName() const;
    QString exeName() const;

    // Opens the log at `path` (by default the relative "MirvonInstaller.log", in the
    // current folder) for appending; a later log that opens takes over from an earlier one.
    void openLog(const QString &path = logFileName());
    void writeLog(const char *file, int line, const char *function, const QString &text);

    static QString logFileName();

    // Registry key of the uninstall entry, below HKEY_LOCAL_MACHINE.
    static QString uninstallKey(const QString &appId);

private:
    enum class Lookup { ExistingInstall, None };
    explicit InstallerInfo(Lookup lookup);
    friend struct InstallerInfoHolder;

    QString m_installPath;
    QString m_channel;
    QString m_channelSource;
    QString m_appId;
    QString m_productName;
    QString m_programFilesDir;
    QString m_displayName;
    QString m_processName;
    QString m_sdkProcessName;
    QString m_exeName;
    bool m_logEnabled = false;
    platform::FileHandle m_logFile;
    QMutex m_logMutex;
};

// The steps a log line is named after. Tools reading the log match on these names, so
// a line carries its step's name, never that of the helper that writes it.
namespace LogStep {
constexpr char kStartUp[] = "main";
constexpr char kInstall[] = "QInstlThread::run";
} // namespace LogStep

// Logs with the caller's source file and line under `step` (a LogStep name).
#define INSTL_LOG(step, text)                                                                      \
    InstallerInfo::instance()->writeLog(__FILE__, __LINE__, (step), (text))
