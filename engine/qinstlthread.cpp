#include "qinstlthread.h"

#include "entryname.h"
#include "installerinfo.h"
#include "platform.h"
#include "registration.h"
#include "sevenziparchive.h"
#include "szfile.h"
#include "writeguard.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QVector>

namespace {

const char kArchivePath[] = ":/res/resource/mirvon_resource.7z";
const char kManifestPath[] = ":/res/json/fileMd5.json";
// A new file's permissions where the archive carries none (Windows ignores them).
const QFileDevice::Permissions kNewFilePermissions = QFileDevice::ReadOwner
    | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser
    | QFileDevice::ReadGroup | QFileDevice::ReadOther;

QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// The text of an entry that cannot be unpacked or placed.
QString releaseFailedText(const QString &name)
{
    return QStringLiteral("资源文件(%1)释放失败").arg(name);
}

// Set while the new file is still open: its times are those the archive recorded.
void setEntryTimes(QFileDevice *file, const SevenZipEntry &entry)
{
    if (entry.birthTime.isValid()) {
        file->setFileTime(entry.birthTime, QFileDevice::FileBirthTime);
    }
    if (entry.modificationTime.isValid()) {
        file->setFileTime(entry.modificationTime, QFileDevice::FileModificationTime);
    }
}

QByteArray md5OfFile(QFile *file)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(file);
    return hash.result();
}

// The new content of a file, written beside it under the entry's part name and removed
// again unless it was renamed over the target. Not a QTemporaryFile: that keeps its
// handle open until it is destroyed, and Windows cannot rename an open file.
struct PartFile {
    PartFile(const QString &target, quint32 index)
    {
        // Whatever has the name goes first (a link is removed, not followed), and the
        // file is made anew, so the write that follows opens a file of this run's own.
        const QString name = partFilePath(target, index);
        QFile::remove(name);
        QFile fresh(name);
        if (fresh.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            fresh.close();
        }
        file.setFileName(name);
    }
    ~PartFile()
    {
        if (!kept) {
            file.close();
            QFile::remove(file.fileName());
        }
    }
    QFile file;
    bool kept = false;
};

// The process's current folder set for one scope and put back on every way out.
class CurrentFolder {
public:
    explicit CurrentFolder(const QString &folder)
        : m_previous(QDir::currentPath())
        , m_set(QDir::setCurrent(folder))
    {
    }
    ~CurrentFolder() { restore(); }
    CurrentFolder(const CurrentFolder &) = delete;
    CurrentFolder &operator=(const CurrentFolder &) = delete;

    bool isSet() const { return m_set; }
    // False when the previous folder cannot be made current again.
    bool restore()
    {
        if (!m_set) {
            return true;
        }
        m_set = false;
        return QDir::setCurrent(m_previous);
    }

private:
    QString m_previous;
    bool m_set;
};

} // namespace

QInstlThread::QInstlThread(QObject *parent)
    : QThread(parent)
    , m_manifestLoaded(false)
{
    m_manifestLoaded = loadManifest();
}

QInstlThread::~QInstlThread() = default;

bool QInstlThread::loadManifest()
{
    QFile file(QString::fromLatin1(kManifestPath));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return false;
    }
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return false;
    }
    m_manifest = document.object();
    return true;
}

bool QInstlThread::openArchive(SevenZipArchive &archive, QFile *device)
{
    if (archive.open(device)) {
        return true;
    }
    QString text;
    switch (archive.error()) {
    case SevenZipArchive::DeviceError:
        text = QStringLiteral("资源文件无法打开");
        break;
    case SevenZipArchive::MemoryError:
        text = QStringLiteral("内存不足1");
        break;
    default:
        logDecoderFailure(archive, QStringLiteral("打开文件档案库"));
        text = QStringLiteral("文件档案库无法打开");
        break;
    }
    emit errorInstlNotify(text);
    return false;
}

bool QInstlThread::extractEntry(SevenZipArchive &archive, quint32 index, quint64 *writtenBytes)
{
    SevenZipEntry entry;
    if (!archive.entry(index, &entry)) {
        emit errorInstlNotify(QStringLiteral("内存不足2"));
        return false;
    }
    if (!isSafeEntryName(entry.name)) {
        emit errorInstlNotify(releaseFailedText(entry.name));
        return false;
    }
    const char *data = nullptr;
    QByteArray md5;
    if (!decodeEntry(archive, index, entry.name, &data, &md5)) {
        return false;
    }

    // Parent folders come from the name itself, whether or not the archive lists them;
    // nothing is written through a link below the install folder.
    const QString &name = entry.name;
    if (!makeFoldersTo(name, entry.isDirectory)) {
        emit errorInstlNotify(releaseFailedText(name));
        return false;
    }
    if (entry.isDirectory) {
        return true;
    }

    if (!verifyEntry(name, md5)) {
        return false;
    }
    bool replaced = false;
    if (!writeEntry(entry, index, data, md5, &replaced)) {
        return false;
    }
    *writtenBytes += entry.size;
    if (replaced && entry.hasAttributes) {
        // The platform layer reduces words that carry POSIX mode bits as Windows needs.
        platform::setFileAttributes(nativePath(name).toStdWString(), entry.attributes);
    }
    return true;
}

bool QInstlThread::decodeEntry(SevenZipArchive &archive, quint32 index, const QString &name,
                               const char **data, QByteArray *md5)
{
    if (!archive.extract(index, data, md5)) {
        logDecoderFailure(archive, QStringLiteral("释放(%1)").arg(name));
        emit errorInstlNotify(releaseFailedText(name));
        return false;
    }
    return true;
}

bool QInstlThread::verifyEntry(const QString &name, const QByteArray &md5)
{
    QString key = name;
    key.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const QString expected = m_manifest.value(key).toString();
    const QString actual = QString::fromLatin1(md5.toHex());
    if (expected != actual) {
        emit errorInstlNotify(QStringLiteral("资源文件(%1)md5不符:\n1.资源md5:%2\n2.实际md5:%3\n")
                                  .arg(name, expected, actual));
        return false;
    }
    return true;
}

bool QInstlThread::writeEntry(const SevenZipEntry &entry, quint32 index, const char *data,
                              const QByteArray &md5, bool *replaced)
{
    const QString &name = entry.name;
    const size_t size = size_t(entry.size);
    // A target that cannot be opened for writing (a running program, a read-only
    // file) is acceptable when it already holds these bytes.
    QFile target(name);
    if (QFileInfo::exists(name) || QFileInfo(name).isSymLink()) {
        if (!target.open(QIODevice::ReadWrite | QIODevice::ExistingOnly)) {
            const QString openError = target.errorString();
            if (target.open(QIODevice::ReadOnly)) {
                const bool same = md5OfFile(&target) == md5;
                target.close();
                if (same) {
                    return true;
                }
            }
            emit errorInstlNotify(
                QStringLiteral("释放后的文件(%1)创建失败: %2").arg(target.fileName(), openError));
            return false;
        }
        target.close();
    }

    // Written beside the target and renamed over it, so a failed write leaves the
    // previous file as it was. Nothing is forced to disk per file: like an archiver,
    // the installer leaves that to the system.
    PartFile part(name, index);
    QFile &output = part.file;
    CSzFile outFile;
    if (OutFile_Open(&outFile, &output) != 0) {
        emit errorInstlNotify(
            QStringLiteral("释放后的文件(%1)创建失败: %2").arg(name, output.errorString()));
        return false;
    }
    output.setPermissions(target.exists() ? target.permissions() : kNewFilePermissions);
    size_t written = size;
    if (File_Write(&outFile, data, &written) != 0 || written != size || !output.flush()) {
        const QString error = output.errorString();
        File_Close(&outFile);
        emit errorInstlNotify(QStringLiteral("释放后的文件(%1)写入失败: %2").arg(name, error));
        return false;
    }
    setEntryTimes(&output, entry);
    File_Close(&outFile);
    std::wstring replaceError;
    platform::ReplaceFailure replaceFailure = platform::ReplaceFailure::None;
    if (!platform::replaceFile(nativePath(output.fileName()).toStdWString(),
                               nativePath(name).toStdWString(), &replaceError, &replaceFailure)) {
        // Where Windows wrote the target in place, its failures read as a direct write's.
        const QString text = replaceFailure == platform::ReplaceFailure::OpenTarget
            ? QStringLiteral("释放后的文件(%1)创建失败: %2")
            : QStringLiteral("释放后的文件(%1)写入失败: %2");
        emit errorInstlNotify(text.arg(name, QString::fromStdWString(replaceError)));
        return false;
    }
    part.kept = true;
    *replaced = true;
    return true;
}

void QInstlThread::logDecoderFailure(const SevenZipArchive &archive, const QString &what)
{
    const int result = archive.result();
    INSTL_LOG(LogStep::kInstall,
              QStringLiteral("7z解码器%1失败：%2（%3）")
                  .arg(what, QString::number(result), SevenZipArchive::resultName(result)));
}

QVector<QString> QInstlThread::archiveFileNames(SevenZipArchive &archive)
{
    QVector<QString> names(int(archive.entryCount()));
    for (quint32 i = 0; i < archive.entryCount(); ++i) {
        SevenZipEntry entry;
        if (archive.entry(i, &entry) && !entry.isDirectory) {
            names[int(i)] = entry.name;
        }
    }
    return names;
}

bool QInstlThread::extractAll(SevenZipArchive &archive, quint64 *writtenBytes)
{
    const quint32 count = archive.entryCount();
    for (quint32 i = 0; i < count; ++i) {
        // Asked between entries, so that an owner can go away without a torn file.
        if (isInterruptionRequested()) {
            return false;
        }
        if (!extractEntry(archive, i, writtenBytes)) {
            return false;
        }
        const quint32 now = quint32((quint64(i) + 1) * 100 / count);
        const quint32 before = quint32(quint64(i) * 100 / count);
        if (now != before) {
            emit displayProgress(int(now));
        }
    }
    return true;
}

void QInstlThread::run()
{
    m_registered = false;
    // Ends the run with its one last signal, after everything the run took is given
    // back: an owner may start the next run as soon as it sees it.
    if (install()) {
        emit instlFinished();
    } else {
        emit instlFailed();
    }
}

bool QInstlThread::install()
{
    if (!m_manifestLoaded) {
        if (!loadManifest()) {
            emit errorInstlNotify(QStringLiteral("资源文件json初始化失败"));
            return false;
        }
        m_manifestLoaded = true;
    }
    m_installDir = QDir(m_request.folder);
    quint64 writtenBytes = 0;
    {
        // Relative entry names resolve against the install folder while extracting.
        CurrentFolder current(m_installDir.absolutePath());
        if (!current.isSet()) {
            emit errorInstlNotify(
                QStringLiteral("当前路径设置失败（%1）").arg(m_installDir.absolutePath()));
            return false;
        }
        INSTL_LOG(LogStep::kInstall, QStringLiteral("设置当前路径成功"));
        if (!extractPayload(&writtenBytes)) {
            return false;
        }
        if (!current.restore()) {
            emit errorInstlNotify(
                QStringLiteral("当前路径还原失败（%1）").arg(m_installDir.absolutePath()));
            return false;
        }
        INSTL_LOG(LogStep::kInstall, QStringLiteral("还原当前路径成功"));
    }
    m_registered = registerProduct(m_installDir, m_request.startUp, writtenBytes);
    return true;
}

bool QInstlThread::extractPayload(quint64 *writtenBytes)
{
    QFile device(QString::fromLatin1(kArchivePath));
    // Declared after its device, so it is closed before the device goes.
    SevenZipArchive archive;
    if (!openArchive(archive, &device)) {
        return false;
    }
    INSTL_LOG(LogStep::kInstall, QStringLiteral("资源初始化完成"));
    // What a run killed between a write and its rename left behind.
    removeStalePartFiles(archiveFileNames(archive));
    if (!extractAll(archive, writtenBytes)) {
        return false;
    }
    archive.close();
    INSTL_LOG(LogStep::kInstall, QStringLiteral("资源卸载完成"));
    return true;
}
