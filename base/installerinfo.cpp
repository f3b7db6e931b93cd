#include "installerinfo.h"

#include "channeltag.h"
#include "folderhandle.h"
#include "hostosinfo.h"
#include "logformat.h"
#include "platform.h"
#include "product.h"

#include <QAtomicInt>
#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QMutexLocker>

#include <new>

Q_DECL_EXPORT char channelCode[channeltag::kBufferBytes] = "guanwang";

namespace {

enum GuardState { Uninitialised = 0, Alive = 1, Destroyed = 2 };
QBasicAtomicInt g_guard = Q_BASIC_ATOMIC_INITIALIZER(Uninitialised);

bool alive()
{
    return g_guard.loadAcquire() == Alive;
}

QString readChannelCode()
{
    // Read through a volatile pointer: the bytes are patched in the file after the
    // build, so the compiler must not fold the initial text into the code.
    const volatile char *bytes = channelCode;
    QByteArray text;
    for (size_t i = 0; i < sizeof channelCode && bytes[i] != '\0'; ++i) {
        text.append(bytes[i]);
    }
    return QString::fromUtf8(text);
}

QString fromW(const std::wstring &text)
{
    return QString::fromStdWString(text);
}

// The channel tag in the signature of the installer's own file, read within the reader's
// bounds.
channeltag::Result readOwnTag()
{
    QFile self(fromW(platform::executablePath()));
    if (!self.open(QIODevice::ReadOnly)) {
        channeltag::Result failed;
        failed.outcome = channeltag::Outcome::ReadFailed;
        return failed;
    }
    return channeltag::readTag(
        [&self](std::uint64_t offset, std::size_t size, unsigned char *out) {
            return self.seek(qint64(offset))
                && self.read(reinterpret_cast<char *>(out), qint64(size)) == qint64(size);
        },
        std::uint64_t(self.size()));
}

// Why a signed installer uses the buffer's channel, for the log.
QString untakenTagReason(channeltag::Outcome outcome)
{
    using channeltag::Outcome;
    switch (outcome) {
    case Outcome::Tagged:
    case Outcome::NotPe:
    case Outcome::Unsigned:
        break;
    case Outcome::ReadFailed:
        return QStringLiteral("无法读取安装程序文件，忽略渠道标记");
    case Outcome::TablePastEnd:
        return QStringLiteral("签名表超出文件末尾，忽略渠道标记");
    case Outcome::TableTooLarge:
        return QStringLiteral("签名表过大，忽略渠道标记");
    case Outcome::NotAuthenticode:
        return QStringLiteral("签名表不是 Authenticode 签名，忽略渠道标记");
    case Outcome::NoTagArea:
        return QStringLiteral("签名中没有渠道标记区");
    case Outcome::AreaCutShort:
        return QStringLiteral("渠道标记区不完整，忽略渠道标记");
    case Outcome::Untagged:
        return QStringLiteral("签名中未写入渠道标记");
    case Outcome::WrongMagic:
        return QStringLiteral("渠道标记的标识不符，忽略渠道标记");
    case Outcome::BadLength:
        return QStringLiteral("渠道标记的长度无效，忽略渠道标记");
    case Outcome::ByteOutsideSet:
        return QStringLiteral("渠道标记含有不允许的字符，忽略渠道标记");
    case Outcome::BytesAfterCode:
        return QStringLiteral("渠道标记在渠道码之后还有数据，忽略渠道标记");
    }
    return QString();
}

} // namespace

struct InstallerInfoHolder {
    InstallerInfo value { InstallerInfo::Lookup::ExistingInstall };
    InstallerInfoHolder() { g_guard.storeRelease(Alive); }
    ~InstallerInfoHolder() { g_guard.storeRelease(Destroyed); }
};

InstallerInfo *InstallerInfo::instance()
{
    if (g_guard.loadAcquire() == Destroyed) {
        // Called from another exit-time destructor; deliberately never freed. It skips
        // the registry lookup, which could otherwise delete a key at process exit.
        return new InstallerInfo(Lookup::None);
    }
    static InstallerInfoHolder holder;
    return &holder.value;
}

InstallerInfo::InstallerInfo(Lookup lookup)
    : QObject(nullptr)
{
    m_channel = readChannelCode();
    // A signed installer's tag is preferred: it is written per download after signing,
    // where the buffer cannot change without breaking the signature.
    const channeltag::Result tag = readOwnTag();
    if (tag.outcome == channeltag::Outcome::Tagged) {
        m_channel = QString::fromLatin1(tag.code.data(), int(tag.code.size()));
        m_channelSource = QStringLiteral("渠道：%1（签名中的渠道标记）").arg(m_channel);
    } else if (tag.outcome != channeltag::Outcome::NotPe
               && tag.outcome != channeltag::Outcome::Unsigned) {
        m_channelSource = QStringLiteral("渠道：%1（内置渠道码；%2）")
                              .arg(m_channel, untakenTagReason(tag.outcome));
    }
    m_appId = QStringLiteral("6D2E4A91-58C3-4F07-A1B6-93E0C5D27F48");
    m_programFilesDir = fromW(platform::programFilesRoot());
    m_displayName = QStringLiteral("Tolva加速器");
    m_productName = QStringLiteral("Tolva");
    m_exeName = QString::fromLatin1(product::kExeName);
    m_processName = QStringLiteral("tolva.exe");
    m_sdkProcessName = QStringLiteral("tolvaSdk.exe");

    if (lookup == Lookup::None) {
        return;
    }
    // An earlier installation is installed over: its folder becomes the default.
    const std::wstring key = uninstallKey(m_appId).toStdWString();
    std::wstring location;
    if (platform::registryReadString(platform::RegistryView::Bits64, key, L"InstallLocation",
                                     &location)) {
        qDebug() << "reg64ExeInfo : ";
        m_installPath = fromW(location);
    } else {
        qDebug() << "reg64ExeInfo : reg32ExeInfo not found";
        m_installPath = m_programFilesDir + HostOsInfo::pathSeparator() + m_productName;
        // An entry without a location is useless to the uninstaller; it goes.
        std::wstring error;
        if (!platform::registryDeleteKey(platform::RegistryView::Bits64, key, &error)) {
            qWarning() << "cannot remove the uninstall entry:" << fromW(error);
        }
    }
}

InstallerInfo::~InstallerInfo() = default;

QString InstallerInfo::uninstallKey(const QString &appId)
{
    return QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\%1_is1")
        .arg(appId);
}

QString InstallerInfo::installPath() const
{
    return alive() ? m_installPath : QString();
}

void InstallerInfo::setInstallPath(const QString &path)
{
    if (alive()) {
        m_installPath = path;
    }
}

QString InstallerInfo::channel() const
{
    return alive() ? m_channel : QString();
}

QString InstallerInfo::channelSource() const
{
    return alive() ? m_channelSource : QString();
}

QString InstallerInfo::appId() const
{
    return alive() ? m_appId : QString();
}

QString InstallerInfo::productName() const
{
    return alive() ? m_productName : QString();
}

QString InstallerInfo::displayName() const
{
    return alive() ? m_displayName : QString();
}

QString InstallerInfo::processName() const
{
    return alive() ? m_processName : QString();
}

QString InstallerInfo::sdkProcessName() const
{
    return alive() ? m_sdkProcessName : QString();
}

QString InstallerInfo::exeName() const
{
    return alive() ? m_exeName : QString();
}

QString InstallerInfo::logFileName()
{
    return QStringLiteral("MirvonInstaller.log");
}

void InstallerInfo::openLog(const QString &path)
{
    QMutexLocker locker(&m_logMutex);
    // Not through a link: the start folder of an elevated installer, or a folder named on
    // its command line, may be one that other users can write to, and the log must not
    // write into a file of their choosing.
    std::wstring error;
    platform::FileHandle file;
    if (platform::openForAppend(path.toStdWString(), &file, &error)
        == platform::OpenResult::Opened) {
        m_logFile = std::move(file);
        m_logEnabled = true;
    } else {
        qDebug().noquote() << path + QStringLiteral(": ") + QString::fromStdWString(error);
    }
}

void InstallerInfo::writeLog(const char *file, int line, const char *function, const QString &text)
{
    // One lock around format, write and flush keeps each line whole when the window
    // and the install worker log at once.
    QMutexLocker locker(&m_logMutex);
    if (!m_logEnabled) {
        return;
    }
    const QByteArray bytes
        = formatLogLine(QDateTime::currentDateTime(), file, line, function, text).toUtf8();
    m_logFile.write(bytes.constData(), size_t(bytes.size()));
}
