#include "registration.h"

#include "config.h"
#include "installerinfo.h"
#include "instlglobals.h"
#include "platform.h"
#include "product.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

// Registration is a step of the worker's run, and its lines say so.
#undef INSTL_LOG
#define INSTL_LOG(text) INSTL_LOG_AS("QInstlThread::run", (text))

namespace {

using platform::RegistryView;

const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kAutostartValue[] = L"electron.app.brisel";
const char kRetiredAppId[] = "A47F0C3E-2B91-4D6A-8E53-71C9B0F2D864";
const char kPublisher[] = "Harnwick";
const char kFontResource[] = ":/res/font/MiSans-Regular.ttf";
const char kFontFile[] = "MiSans-Regular.ttf";

std::wstring w(const QString &text)
{
    return text.toStdWString();
}

// Registry writes are not checked: a value that cannot be written stays as it was.
void setString(RegistryView view, const QString &key, const wchar_t *name, const QString &value)
{
    platform::registrySetString(view, w(key), name, w(value));
}

void setDword(RegistryView view, const QString &key, const wchar_t *name, quint32 value)
{
    platform::registrySetDword(view, w(key), name, value);
}

void writeRegistry(const QString &installDir, quint64 writtenBytes)
{
    InstallerInfo *info = InstallerInfo::instance();
    // Paths join with the native separator: "\" on Windows, where these values live.
    const QString sep = QDir::separator();
    if (startUpEnabled) {
        // Quoted: an unquoted path with blanks lets Windows start C:\Program.exe instead.
        setString(RegistryView::Bits32, QString::fromWCharArray(kRunKey), kAutostartValue,
                  QStringLiteral("\"%1%2%3\" %4")
                      .arg(installDir, sep, info->processName(),
                           QString::fromLatin1(product::kArgAutoLaunch)));
    }
    const QString productKey = QStringLiteral("Software\\") + info->productName();
    setString(RegistryView::Bits32, productKey, L"src_channel", info->channel());
    setString(RegistryView::Bits64, productKey, L"src_channel", info->channel());

    const QString key = InstallerInfo::uninstallKey(info->appId());
    const RegistryView v = RegistryView::Bits64;
    setDword(v, key, L"NoRepair", 1);
    setDword(v, key, L"NoModify", 1);
    setString(v, key, L"DisplayName", info->displayName());
    setString(v, key, L"DisplayIcon", installDir + sep + info->exeName() + ",0");
    setString(v, key, L"DisplayVersion", QCoreApplication::applicationVersion());
    setString(v, key, L"InstallLocation", installDir);
    setString(v, key, L"UninstallString",
              QStringLiteral("\"%1%2%3\"")
                  .arg(installDir, sep, QString::fromLatin1(product::kUninstallerName)));
    setString(v, key, L"Publisher", QString::fromLatin1(kPublisher));
    if ((writtenBytes >> 32) <= 1024) {
        setDword(v, key, L"EstimatedSize", quint32(writtenBytes / 1024));
    }
    setString(v, key, L"HelpLink", QStringLiteral(MIRVON_SITE_URL));
    INSTL_LOG(QStringLiteral("注册表设置完成"));

    platform::registryDeleteKey(RegistryView::Bits64,
                                w(InstallerInfo::uninstallKey(QString::fromLatin1(kRetiredAppId))));
}

void createShortcuts(const QDir &installDir)
{
    const QString target = installDir.filePath(InstallerInfo::instance()->exeName());
    const QString link = QStringLiteral("/%1.lnk").arg(InstallerInfo::instance()->displayName());
    QFile::link(target,
                QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + link);
    QFile::link(target,
                QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation) + link);
    // The application's data folder is the roaming folder plus the application name.
    const QString roaming = QFileInfo(
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).path();
    QFile::link(target, roaming + QStringLiteral("/Microsoft/Internet Explorer/Quick Launch")
                            + link);
    INSTL_LOG(QStringLiteral("快捷方式创建完成"));
}

void copyFont(const QDir &installDir)
{
    const QString font = installDir.filePath(QString::fromLatin1(kFontFile));
    if (QFile::exists(font) && !QFile::remove(font)) {
        INSTL_LOG(QStringLiteral("删除原本字体文件失败"));
        return;
    }
    if (!QFile::copy(QString::fromLatin1(kFontResource), font)) {
        INSTL_LOG(QStringLiteral("释放字体文件失败"));
        return;
    }
    if (!QFile::setPermissions(font, QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        INSTL_LOG(QStringLiteral("修改字体文件权限失败"));
    }
    INSTL_LOG(QStringLiteral("释放字体文件完成"));
}

// Binary mode with the line breaks already CR LF: the bytes Windows' text mode writes,
// on every system.
void writeTextFile(const QString &path, const QString &text)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(text.toUtf8());
        file.close();
    }
}

} // namespace

void registerProduct(const QDir &installDir, quint64 writtenBytes)
{
    const QString native = QDir::toNativeSeparators(installDir.absolutePath());
    writeRegistry(native, writtenBytes);
    createShortcuts(installDir);
    copyFont(installDir);
    writeTextFile(installDir.filePath(QStringLiteral("user.ini")),
                  QStringLiteral("[set]\r\nsrc_channel=%1").arg(InstallerInfo::instance()->channel()));
    writeTextFile(installDir.filePath(QStringLiteral("MyAppName.txt")),
                  QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    INSTL_LOG(QStringLiteral("额外文件创建完成"));
}
