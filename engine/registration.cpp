#include "registration.h"

#include "config.h"
#include "hostosinfo.h"
#include "installerinfo.h"
#include "installfolder.h"
#include "platform.h"
#include "product.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

using platform::RegistryView;

const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kAutostartValue[] = L"electron.app.brisel";
const char kRetiredAppId[] = "A47F0C3E-2B91-4D6A-8E53-71C9B0F2D864";
const char kPublisher[] = "Harnwick";
const char kFontResource[] = ":/res/font/MiSans-Regular.ttf";
const char kFontFile[] = "MiSans-Regular.ttf";

// Every value is tried; the first failure's reason is kept for the log.
class RegistryWrites {
public:
    void setString(RegistryView view, const QString &key, const wchar_t *name, const QString &value)
    {
        std::wstring error;
        note(platform::registrySetString(view, key.toStdWString(), name, value.toStdWString(),
                                         &error),
             error);
    }
    void setDword(RegistryView view, const QString &key, const wchar_t *name, quint32 value)
    {
        std::wstring error;
        note(platform::registrySetDword(view, key.toStdWString(), name, value, &error), error);
    }
    void deleteKey(RegistryView view, const QString &key)
    {
        std::wstring error;
        note(platform::registryDeleteKey(view, key.toStdWString(), &error), error);
    }
    QString firstError() const { return m_firstError; }

private:
    void note(bool ok, const std::wstring &error)
    {
        if (!ok && m_firstError.isEmpty()) {
            m_firstError
                = error.empty() ? QStringLiteral("unknown error") : QString::fromStdWString(error);
        }
    }
    QString m_firstError;
};

bool writeRegistry(const QString &installDir, bool startUp, quint64 writtenBytes)
{
    RegistryWrites writes;
    InstallerInfo *info = InstallerInfo::instance();
    // Paths join with the native separator: "\" on Windows, where these values live.
    const QString sep = HostOsInfo::pathSeparator();
    if (startUp) {
        // Quoted: an unquoted path with blanks lets Windows start C:\Program.exe instead.
        writes.setString(RegistryView::Bits32, QString::fromWCharArray(kRunKey), kAutostartValue,
                         QStringLiteral("\"%1%2%3\" %4")
                             .arg(installDir, sep, info->processName(),
                                  QString::fromLatin1(product::kArgAutoLaunch)));
    }
    const QString productKey = QStringLiteral("Software\\") + info->productName();
    writes.setString(RegistryView::Bits32, productKey, L"src_channel", info->channel());
    writes.setString(RegistryView::Bits64, productKey, L"src_channel", info->channel());

    const QString key = InstallerInfo::uninstallKey(info->appId());
    const RegistryView v = RegistryView::Bits64;
    writes.setDword(v, key, L"NoRepair", 1);
    writes.setDword(v, key, L"NoModify", 1);
    writes.setString(v, key, L"DisplayName", info->displayName());
    writes.setString(v, key, L"DisplayIcon", installDir + sep + info->exeName() + ",0");
    writes.setString(v, key, L"DisplayVersion", QCoreApplication::applicationVersion());
    writes.setString(v, key, L"InstallLocation", installDir);
    writes.setString(v, key, L"UninstallString",
                     QStringLiteral("\"%1%2%3\"")
                         .arg(installDir, sep, QString::fromLatin1(product::kUninstallerName)));
    writes.setString(v, key, L"Publisher", QString::fromLatin1(kPublisher));
    if ((writtenBytes >> 32) <= 1024) {
        writes.setDword(v, key, L"EstimatedSize", quint32(writtenBytes / 1024));
    }
    writes.setString(v, key, L"HelpLink", QStringLiteral(MIRVON_SITE_URL));

    writes.deleteKey(RegistryView::Bits64,
                     InstallerInfo::uninstallKey(QString::fromLatin1(kRetiredAppId)));
    if (!writes.firstError().isEmpty()) {
        INSTL_LOG(LogStep::kInstall, QStringLiteral("注册表设置失败: %1").arg(writes.firstError()));
        return false;
    }
    INSTL_LOG(LogStep::kInstall, QStringLiteral("注册表设置完成"));
    return true;
}

// A Linux link is never replaced by QFile::link, so one left by an install into another
// folder is removed first; Windows rewrites its shell link in place. A file at the name
// that is no link is not ours and stays.
void placeShortcut(const QString &target, const QString &link)
{
    const QFileInfo existing(link);
    if (existing.isSymLink()
        && QDir::cleanPath(existing.symLinkTarget()) != QDir::cleanPath(target)) {
        QFile::remove(link);
    }
    QFile::link(target, link);
}

void createShortcuts(const InstallFolder &folder)
{
    const QString target = folder.path() + QLatin1Char('/') + InstallerInfo::instance()->exeName();
    const QString link = QStringLiteral("/%1.lnk").arg(InstallerInfo::instance()->displayName());
    placeShortcut(target, QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) + link);
    placeShortcut(target,
                  QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation) + link);
    // The application's data folder is the roaming folder plus the application name.
    const QString roaming
        = QFileInfo(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).path();
    placeShortcut(target,
                  roaming + QStringLiteral("/Microsoft/Internet Explorer/Quick Launch") + link);
    INSTL_LOG(LogStep::kInstall, QStringLiteral("快捷方式创建完成"));
}

void copyFont(const InstallFolder &folder)
{
    QFile resource(QString::fromLatin1(kFontResource));
    QString error;
    // Owner-only: nothing but the product reads it.
    if (!resource.open(QIODevice::ReadOnly)
        || !folder.writeFile(QString::fromLatin1(kFontFile), resource.readAll(), 0600, &error)) {
        INSTL_LOG(LogStep::kInstall, QStringLiteral("释放字体文件失败"));
        return;
    }
    INSTL_LOG(LogStep::kInstall, QStringLiteral("释放字体文件完成"));
}

// Binary mode with the line breaks already CR LF: the bytes Windows' text mode writes,
// on every system. Replaced through the folder's handle: a link at the name is
// replaced, never written through.
bool writeTextFile(const InstallFolder &folder, const QString &name, const QString &text)
{
    QString error;
    if (!folder.writeFile(name, text.toUtf8(), 0644, &error)) {
        INSTL_LOG(
            LogStep::kInstall,
            QStringLiteral("额外文件(%1)创建失败: %2")
                .arg(QDir::toNativeSeparators(folder.path() + QLatin1Char('/') + name), error));
        return false;
    }
    return true;
}

} // namespace

bool registerProduct(const InstallFolder &folder, bool startUp, quint64 writtenBytes)
{
    bool ok = writeRegistry(folder.nativePath(), startUp, writtenBytes);
    createShortcuts(folder);
    copyFont(folder);
    bool extraFiles = writeTextFile(
        folder, QStringLiteral("user.ini"),
        QStringLiteral("[set]\r\nsrc_channel=%1").arg(InstallerInfo::instance()->channel()));
    // The window writes the same text again as "myAppName.txt" when it starts the product
    // or closes. The two spellings are no slip to unify: on Windows they name one file,
    // and a silent install, which has no window, still leaves it.
    extraFiles = writeTextFile(folder, QStringLiteral("MyAppName.txt"),
                               QFileInfo(QCoreApplication::applicationFilePath()).fileName())
        && extraFiles;
    if (extraFiles) {
        INSTL_LOG(LogStep::kInstall, QStringLiteral("额外文件创建完成"));
    }
    return ok && extraFiles;
}
