#include "qinstlthread.h"

#include "blockalloc.h"
#include "digestahead.h"
#include "entryname.h"
#include "installerinfo.h"
#include "platform.h"
#include "registration.h"
#include "szfile.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QResource>
#include <QRandomGenerator>

#include <7z.h>
#include <7zAlloc.h>
#include <7zCrc.h>

#include <cstdlib>
#include <memory>

namespace {

const char kArchivePath[] = ":/res/resource/mirvon_resource.7z";
const char kManifestPath[] = ":/res/json/fileMd5.json";
const size_t kReaderBufferSize = size_t(1) << 18;
const UInt32 kNoBlock = 0xFFFFFFFF;
// A new file's permissions where the archive carries none (Windows ignores them).
const QFileDevice::Permissions kNewFilePermissions = QFileDevice::ReadOwner
    | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser
    | QFileDevice::ReadGroup | QFileDevice::ReadOther;

// One archive is open at a time in the process; its decoder state lives here.
struct DecoderState
{
    CFileInStream archiveStream;
    CLookToRead2 lookStream;
    ISzAlloc allocMain;
    ISzAlloc allocTemp;
    CSzArEx db;
    UInt32 blockIndex = kNoBlock;
    Byte *outBuffer = nullptr;
    size_t outBufferSize = 0;
};

DecoderState g_decoder;
DigestAhead g_digests;

struct CFree
{
    void operator()(void *p) const { std::free(p); }
};

QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

void createDirectory(const QString &path)
{
    // Existing folders make this fail; that is expected and ignored.
    platform::createDirectory(nativePath(path).toStdWString());
}

// Windows FILETIME (100 ns steps since 1601, UTC) to local time, whole seconds.
bool fileTimeToLocal(const CNtfsFileTime &time, QDateTime *result)
{
    const quint64 ticks = (quint64(time.High) << 32) | time.Low;
    if (ticks >= 0x8000000000000000ull) {
        return false;
    }
    const qint64 kSecondsFrom1601To1970 = 11644473600LL;
    const qint64 seconds = qint64(ticks / 10000000ull) - kSecondsFrom1601To1970;
    *result = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toLocalTime();
    return result->isValid();
}

QByteArray md5OfFile(QFile *file)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    hash.addData(file);
    return hash.result();
}

void freeReaderBuffer()
{
    ISzAlloc_Free(&g_decoder.allocMain, g_decoder.lookStream.buf);
    g_decoder.lookStream.buf = nullptr;
}

// The new content of a file, written beside it under a name of its own and removed
// again unless it was renamed over the target. Not a QTemporaryFile: that keeps its
// handle open until it is destroyed, and Windows cannot rename an open file.
struct PartFile
{
    explicit PartFile(const QString &target)
    {
        QString name;
        do {
            name = target
                + QStringLiteral(".%1.part")
                      .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        } while (QFileInfo::exists(name));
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

bool QInstlThread::openArchive(QFile *archive)
{
    g_decoder.allocMain = blockAllocator();
    g_decoder.allocTemp = ISzAlloc{SzAlloc, SzFree};

    g_decoder.archiveStream.file.device = nullptr;
    if (InFile_Open(&g_decoder.archiveStream.file, archive) != 0) {
        emit errorInstlNotify(QStringLiteral("资源文件无法打开"));
        return false;
    }
    FileInStream_CreateVTable(&g_decoder.archiveStream);
    g_decoder.archiveStream.wres = 0;
    // An embedded archive lies in the executable's image: what the decoder has read of
    // it need not stay in memory beside the block being unpacked.
    const QResource resource(archive->fileName());
    if (resource.isValid() && resource.compressionAlgorithm() == QResource::NoCompression
        && platform::isReadOnlyFileMapping(resource.data(), size_t(resource.size()))) {
        g_decoder.archiveStream.mapped = resource.data();
    }
    LookToRead2_CreateVTable(&g_decoder.lookStream, False);
    g_decoder.lookStream.buf = nullptr;

    g_decoder.lookStream.buf =
        static_cast<Byte *>(ISzAlloc_Alloc(&g_decoder.allocMain, kReaderBufferSize));
    if (!g_decoder.lookStream.buf) {
        File_Close(&g_decoder.archiveStream.file);
        emit errorInstlNotify(QStringLiteral("内存不足1"));
        return false;
    }
    g_decoder.lookStream.bufSize = kReaderBufferSize;
    g_decoder.lookStream.realStream = &g_decoder.archiveStream.vt;
    LookToRead2_INIT(&g_decoder.lookStream);

    CrcGenerateTable();
    SzArEx_Init(&g_decoder.db);
    if (SzArEx_Open(&g_decoder.db, &g_decoder.lookStream.vt, &g_decoder.allocMain,
                    &g_decoder.allocTemp)
        != SZ_OK) {
        // Released here, so that a retry in the same process starts clean.
        SzArEx_Free(&g_decoder.db, &g_decoder.allocMain);
        freeReaderBuffer();
        releaseBlockAllocator();
        File_Close(&g_decoder.archiveStream.file);
        emit errorInstlNotify(QStringLiteral("文件档案库无法打开"));
        return false;
    }
    return true;
}

bool QInstlThread::extractEntry(quint32 index, quint64 *writtenBytes)
{
    const CSzArEx *db = &g_decoder.db;
    const bool isDir = SzArEx_IsDir(db, index);
    const size_t nameLength = SzArEx_GetFileNameUtf16(db, index, nullptr);
    std::unique_ptr<UInt16, CFree> nameBuffer(
        static_cast<UInt16 *>(std::malloc(nameLength * sizeof(UInt16))));
    if (!nameBuffer) {
        emit errorInstlNotify(QStringLiteral("内存不足2"));
        return false;
    }
    SzArEx_GetFileNameUtf16(db, index, nameBuffer.get());
    const QString name = QString::fromUtf16(reinterpret_cast<const char16_t *>(nameBuffer.get()),
                                            int(nameLength) - 1);
    const QString failedText = QStringLiteral("资源文件(%1)释放失败").arg(name);
    if (!isSafeEntryName(name)) {
        emit errorInstlNotify(failedText);
        return false;
    }

    const Byte *data = nullptr;
    size_t size = 0;
    QByteArray digest = QCryptographicHash::hash(QByteArray(), QCryptographicHash::Md5);
    if (!isDir && SzArEx_GetFileSize(db, index) != 0) {
        const UInt32 block = db->FileToFolder[index];
        if (block != g_decoder.blockIndex) {
            // The decoder is about to replace the buffer the digests are read from.
            g_digests.stop();
        }
        size_t offset = 0;
        if (SzArEx_Extract(db, &g_decoder.lookStream.vt, index, &g_decoder.blockIndex,
                           &g_decoder.outBuffer, &g_decoder.outBufferSize, &offset, &size,
                           &g_decoder.allocMain, &g_decoder.allocTemp)
            != SZ_OK) {
            emit errorInstlNotify(failedText);
            return false;
        }
        data = g_decoder.outBuffer + offset;
        if (!g_digests.covers(block, index)) {
            g_digests.start(db, block, index, g_decoder.outBuffer);
        }
        // Computed in place over the decoder's buffer, ahead of the writes.
        digest = g_digests.digest(index);
    }
    // An empty file is not handed to the decoder: it would drop the cached block.

    // Parent folders come from the name itself, whether or not the archive lists them.
    for (int slash = name.indexOf(QLatin1Char('/')); slash >= 0;
         slash = name.indexOf(QLatin1Char('/'), slash + 1)) {
        createDirectory(name.left(slash));
    }
    if (isDir) {
        createDirectory(name);
        return true;
    }

    QString key = name;
    key.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const QString expected = m_manifest.value(key).toString();
    const QString actual = QString::fromLatin1(digest.toHex());
    if (expected != actual) {
        emit errorInstlNotify(QStringLiteral("资源文件(%1)md5不符:\n1.资源md5:%2\n2.实际md5:%3\n")
                                  .arg(name, expected, actual));
        return false;
    }

    // A target that cannot be opened for writing (a running program, a read-only
    // file) is acceptable when it already holds these bytes.
    QFile target(name);
    if (QFileInfo::exists(name) || QFileInfo(name).isSymLink()) {
        if (!target.open(QIODevice::ReadWrite | QIODevice::ExistingOnly)) {
            const QString openError = target.errorString();
            if (target.open(QIODevice::ReadOnly)) {
                const bool same = md5OfFile(&target) == digest;
                target.close();
                if (same) {
                    *writtenBytes += size;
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
    PartFile part(name);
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
    QDateTime time;
    if (SzBitWithVals_Check(&db->CTime, index) && fileTimeToLocal(db->CTime.Vals[index], &time)) {
        output.setFileTime(time, QFileDevice::FileBirthTime);
    }
    if (SzBitWithVals_Check(&db->MTime, index) && fileTimeToLocal(db->MTime.Vals[index], &time)) {
        output.setFileTime(time, QFileDevice::FileModificationTime);
    }
    File_Close(&outFile);
    std::wstring replaceError;
    if (!platform::replaceFile(nativePath(output.fileName()).toStdWString(),
                               nativePath(name).toStdWString(), &replaceError)) {
        emit errorInstlNotify(QStringLiteral("释放后的文件(%1)写入失败: %2")
                                  .arg(name, QString::fromStdWString(replaceError)));
        return false;
    }
    part.kept = true;
    *writtenBytes += size;

    if (SzBitWithVals_Check(&db->Attribs, index)) {
        // The platform layer reduces words that carry POSIX mode bits as Windows needs.
        platform::setFileAttributes(nativePath(name).toStdWString(), db->Attribs.Vals[index]);
    }
    return true;
}

void QInstlThread::closeArchive()
{
    g_digests.stop();
    ISzAlloc_Free(&g_decoder.allocMain, g_decoder.outBuffer);
    SzArEx_Free(&g_decoder.db, &g_decoder.allocMain);
    freeReaderBuffer();
    g_decoder.blockIndex = kNoBlock;
    g_decoder.outBufferSize = 0;
    g_decoder.outBuffer = nullptr;
    File_Close(&g_decoder.archiveStream.file);
    releaseBlockAllocator();
}

bool QInstlThread::extractAll(quint64 *writtenBytes)
{
    const quint32 count = g_decoder.db.NumFiles;
    for (quint32 i = 0; i < count; ++i) {
        // Asked between entries, so that an owner can go away without a torn file.
        if (isInterruptionRequested()) {
            return false;
        }
        if (!extractEntry(i, writtenBytes)) {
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
    if (!m_manifestLoaded) {
        if (!loadManifest()) {
            emit errorInstlNotify(QStringLiteral("资源文件json初始化失败"));
            emit instlFailed();
            return;
        }
        m_manifestLoaded = true;
    }
    m_installDir = QDir(InstallerInfo::instance()->installPath());
    quint64 writtenBytes = 0;
    const QString previousDir = QDir::currentPath();

    if (!QDir::setCurrent(m_installDir.absolutePath())) {
        emit errorInstlNotify(QStringLiteral("当前路径设置失败（%1）").arg(m_installDir.absolutePath()));
        emit instlFailed();
        return;
    }
    INSTL_LOG(QStringLiteral("设置当前路径成功"));

    QFile archive(QString::fromLatin1(kArchivePath));
    if (!openArchive(&archive)) {
        emit instlFailed();
        QDir::setCurrent(previousDir);
        return;
    }
    INSTL_LOG(QStringLiteral("资源初始化完成"));

    if (!extractAll(&writtenBytes)) {
        emit instlFailed();
        closeArchive();
        QDir::setCurrent(previousDir);
        return;
    }
    closeArchive();
    INSTL_LOG(QStringLiteral("资源卸载完成"));

    if (!QDir::setCurrent(previousDir)) {
        emit errorInstlNotify(QStringLiteral("当前路径还原失败（%1）").arg(m_installDir.absolutePath()));
        emit instlFailed();
        return;
    }
    INSTL_LOG(QStringLiteral("还原当前路径成功"));

    registerProduct(m_installDir, writtenBytes);
    emit instlFinished();
}
