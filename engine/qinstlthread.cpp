#include "qinstlthread.h"

#include "entryname.h"
#include "installerinfo.h"
#include "installfolder.h"
#include "installtransaction.h"
#include "ownstackthread.h"
#include "platform.h"
#include "registration.h"
#include "sevenziparchive.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QVector>

#include <atomic>
#include <memory>
#include <vector>

namespace {

const char kArchivePath[] = ":/res/resource/mirvon_resource.7z";
const char kManifestPath[] = ":/res/json/fileMd5.json";
// A new file's permissions where the archive carries none (Windows ignores them).
const quint32 kNewFilePermissions = 0644;

// The text of an entry that cannot be unpacked or placed.
QString releaseFailedText(const QString &name)
{
    return QStringLiteral("资源文件(%1)释放失败").arg(name);
}

// An install waits this long for another one into the same folder (from another login
// session) before it gives up; MIRVON_FOLDER_LOCK_WAIT_MS sets another wait for tests.
int folderLockWaitMs()
{
    bool ok = false;
    const int wanted = qEnvironmentVariableIntValue("MIRVON_FOLDER_LOCK_WAIT_MS", &ok);
    return ok && wanted >= 0 ? wanted : 30000;
}

// Free space asked beyond the staged bytes, for the file system's own needs and what
// the install writes besides the product (the font, two small files, the registry).
const quint64 kSpaceMargin = 16 * 1024 * 1024;

quint64 saturatingAdd(quint64 a, quint64 b)
{
    return a > ~quint64(0) - b ? ~quint64(0) : a + b;
}

QByteArray md5OfFile(platform::FileHandle *file)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    size_t got = 0;
    while (file->read(buffer.data(), size_t(buffer.size()), &got) && got > 0) {
        hash.addData(buffer.constData(), int(got));
    }
    return hash.result();
}

// Runs `work(i)` for i from 0 to count - 1 on `threads` threads, the caller's one of them;
// what a thread the system refuses would have done, the others do. The helpers' stacks go
// at their join, as the decoders' do.
template<typename Work> void onThreads(int threads, size_t count, const Work &work)
{
    std::atomic<size_t> next { 0 };
    const auto loop = [&next, count, &work] {
        for (size_t i = next++; i < count; i = next++) {
            work(i);
        }
    };
    std::vector<std::unique_ptr<OwnStackThread>> helpers;
    for (int t = 1; t < threads && size_t(t) < count; ++t) {
        auto helper = std::make_unique<OwnStackThread>(loop);
        if (!helper->start(kOwnThreadStackSize)) {
            break;
        }
        helpers.push_back(std::move(helper));
    }
    loop();
    for (auto &helper : helpers) {
        helper->join();
    }
}

// The part file being written for one entry, removed again through its folder unless
// it was renamed over its target.
struct PartFile {
    PartFile(const platform::FolderHandle &folder, const std::wstring &name)
        : folder(folder)
        , name(name)
    {
    }
    ~PartFile()
    {
        if (!kept) {
            file.close();
            folder.remove(name);
        }
    }
    const platform::FolderHandle &folder;
    std::wstring name;
    platform::FileHandle file;
    bool kept = false;
};

// What stands at an entry's target name, looked at through its folder without following
// a link or waiting on a pipe.
enum class Target {
    Missing,
    Writable, // a file that can be replaced; `*permissions` are its own
    HeldWithTheseBytes, // cannot be opened for writing and already holds the bytes: left
    Held, // cannot be opened for writing and holds other bytes: the reason in `*reason`
    Folder,
    Other, // a link or a pipe: replaced, never followed
};

// One rule for a target that cannot be opened for writing (a running program, a
// read-only file): it is acceptable when it already holds the bytes whose raw MD5 is
// `md5`, and is then left as it is.
Target lookAtTarget(const platform::FolderHandle &folder, const std::wstring &name,
                    const QByteArray &md5, quint32 *permissions, std::wstring *reason)
{
    platform::FileHandle file;
    switch (folder.openFile(name, true, &file, reason)) {
    case platform::OpenResult::Opened:
        *permissions = file.permissions();
        return Target::Writable;
    case platform::OpenResult::Failed: {
        platform::FileHandle reading;
        return folder.openFile(name, false, &reading) == platform::OpenResult::Opened
                && md5OfFile(&reading) == md5
            ? Target::HeldWithTheseBytes
            : Target::Held;
    }
    case platform::OpenResult::NotPlain:
        return folder.kind(name) == platform::PathKind::Directory ? Target::Folder : Target::Other;
    case platform::OpenResult::Missing:
        break;
    }
    return Target::Missing;
}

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

bool QInstlThread::startRun(const InstallRequest &request)
{
    m_request = request;
    start(QThread::InheritPriority);
    return isRunning() || isFinished();
}

QString QInstlThread::startRefusedText()
{
    return QStringLiteral("无法启动安装线程（系统的进程数或内存已达上限）");
}

bool QInstlThread::loadManifest()
{
    QFile file(QString::fromLatin1(kManifestPath));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return false;
    }
    return parseManifest(file.readAll(), &m_manifest);
}

namespace {

// A manifest is one object of names and digests. Anything nested is refused before Qt's
// parser sees it: that parser loses the container a repeated name held, and nesting deep
// enough hides the loss from any stack a leak check can follow.
bool isFlat(const QByteArray &json)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : json) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > 1) {
                return false;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

} // namespace

bool QInstlThread::parseManifest(const QByteArray &json, QJsonObject *manifest)
{
    if (!isFlat(json)) {
        return false;
    }
    QJsonParseError error;
    QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return false;
    }
    // Every name must find its own digest. Qt's object can hold names its own lookup does
    // not find (raw zero characters in them, with a name repeated); the files they name
    // would be checked against nothing. A repeated name keeps its last digest.
    const QJsonObject object = document.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (object.value(it.key()) != it.value()) {
            return false;
        }
    }
    *manifest = object;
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

bool QInstlThread::extractEntry(SevenZipArchive &archive, InstallTransaction &transaction,
                                const SevenZipEntry &entry, quint32 index, bool targetMissing,
                                quint64 *writtenBytes)
{
    const char *data = nullptr;
    QByteArray md5;
    if (!decodeEntry(archive, index, entry.name, &data, &md5)) {
        return false;
    }

    // Parent folders come from the name itself, whether or not the archive lists them;
    // nothing is written through a link below the install folder.
    const QString &name = entry.name;
    bool notFolder = false;
    QString folderError;
    const platform::FolderHandle *parent
        = transaction.folder().folderOf(name, entry.isDirectory, &notFolder, &folderError);
    if (!parent) {
        emit errorInstlNotify(
            notFolder || entry.isDirectory
                ? releaseFailedText(name)
                : QStringLiteral("释放后的文件(%1)创建失败: %2").arg(name, folderError));
        return false;
    }
    if (entry.isDirectory) {
        return true;
    }

    if (!verifyEntry(name, md5)) {
        return false;
    }
    if (!writeEntry(*parent, entry, index, data, md5, targetMissing, transaction)) {
        return false;
    }
    *writtenBytes += entry.size;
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
    const QString expected = m_manifest.value(manifestKey(name)).toString();
    const QString actual = QString::fromLatin1(md5.toHex());
    if (expected != actual) {
        emit errorInstlNotify(QStringLiteral("资源文件(%1)md5不符:\n1.资源md5:%2\n2.实际md5:%3\n")
                                  .arg(name, expected, actual));
        return false;
    }
    return true;
}

bool QInstlThread::writeEntry(const platform::FolderHandle &folder, const SevenZipEntry &entry,
                              quint32 index, const char *data, const QByteArray &md5,
                              bool targetMissing, InstallTransaction &transaction)
{
    const QString &name = entry.name;
    const std::wstring target = leafName(name).toStdWString();
    const auto fail = [this, &name](const QString &text, const std::wstring &reason) {
        emit errorInstlNotify(text.arg(name, QString::fromStdWString(reason)));
        return false;
    };
    const QString createFailed = QStringLiteral("释放后的文件(%1)创建失败: %2");
    const QString writeFailed = QStringLiteral("释放后的文件(%1)写入失败: %2");

    quint32 permissions = kNewFilePermissions;
    std::wstring reason;
    // Seen missing before decoding: what comes to the name since is moved aside at the
    // commit like anything else there.
    switch (targetMissing ? Target::Missing
                          : lookAtTarget(folder, target, md5, &permissions, &reason)) {
    case Target::HeldWithTheseBytes:
        return true;
    case Target::Held:
        return fail(createFailed, reason);
    case Target::Folder:
        return fail(createFailed, L"a folder has the name");
    case Target::Missing:
    case Target::Writable:
    case Target::Other:
        break;
    }

    // Written beside the target and renamed over it at the commit, so a failed install
    // leaves the previous file as it was. The part file is made anew by this run, exclusively,
    // with exactly these permissions: whatever has its name (the debris cleanup left none)
    // goes first, and a name taken again meanwhile fails the entry. Nothing is forced to
    // disk per file: like an archiver, the installer leaves that to the system.
    PartFile part(folder, partFileName(index).toStdWString());
    transaction.folder().beforePartCreate();
    if (!folder.createFile(part.name, permissions, &part.file)) {
        if (!folder.remove(part.name, &reason)) {
            return fail(createFailed, reason);
        }
        transaction.folder().beforePartCreate();
        if (!folder.createFile(part.name, permissions, &part.file, &reason)) {
            return fail(createFailed, reason);
        }
    }
    platform::FileId written;
    if (!part.file.write(data, size_t(entry.size), &reason)
        || !part.file.setTimes(entry.birthTime, entry.modificationTime, &reason)
        || !part.file.id(&written) || !part.file.close(&reason)) {
        return fail(writeFailed, reason);
    }
    // Put in place with every other file when the whole archive is staged.
    part.kept = true;
    transaction.staged(index, name, written, entry.hasAttributes, entry.attributes);
    return true;
}

void QInstlThread::logDecoderFailure(const SevenZipArchive &archive, const QString &what)
{
    const int result = archive.result();
    INSTL_LOG(LogStep::kInstall,
              QStringLiteral("7z解码器%1失败：%2（%3）")
                  .arg(what, QString::number(result), SevenZipArchive::resultName(result)));
}

bool QInstlThread::planInstall(SevenZipArchive &archive, QVector<SevenZipEntry> *plan)
{
    // Every entry read once: the space check, the extraction and the commit take it from
    // here.
    plan->resize(int(archive.entryCount()));
    for (quint32 i = 0; i < archive.entryCount(); ++i) {
        SevenZipEntry &entry = (*plan)[int(i)];
        if (!archive.entry(i, &entry)) {
            emit errorInstlNotify(QStringLiteral("内存不足2"));
            return false;
        }
        if (!isSafeEntryName(entry.name)) {
            emit errorInstlNotify(releaseFailedText(entry.name));
            return false;
        }
    }
    return true;
}

bool QInstlThread::extractAll(SevenZipArchive &archive, const QVector<SevenZipEntry> &plan,
                              const QVector<InPlace> &inPlace, InstallTransaction &transaction,
                              quint64 *writtenBytes)
{
    const quint32 count = quint32(plan.size());
    for (quint32 i = 0; i < count; ++i) {
        // Asked between entries, so that an owner can go away without a torn file.
        if (isInterruptionRequested()) {
            return false;
        }
        const InPlace &target = inPlace.at(int(i));
        if (target.inPlace) {
            *writtenBytes += plan.at(int(i)).size;
        } else if (!extractEntry(archive, transaction, plan.at(int(i)), i, target.missing,
                                 writtenBytes)) {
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
    m_shortOfSpace = false;
    m_decodedBlocks = 0;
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
    if (!m_request.folder) {
        emit errorInstlNotify(QStringLiteral("当前路径设置失败（%1）").arg(QString()));
        return false;
    }
    InstallFolder &folder = *m_request.folder;
    // The lock is the run's; the folder stays open for what the owner does after it.
    struct Unlock {
        InstallFolder &folder;
        ~Unlock() { folder.unlock(); }
    } unlock { folder };
    quint64 writtenBytes = 0;
    {
        // Relative names in the log and the texts are the install folder's.
        CurrentFolder current(folder.path());
        if (!folder.isOpen() || !current.isSet()) {
            emit errorInstlNotify(QStringLiteral("当前路径设置失败（%1）").arg(folder.path()));
            return false;
        }
        INSTL_LOG(LogStep::kInstall, QStringLiteral("设置当前路径成功"));
        if (!lockFolder(folder)) {
            return false;
        }
        // A journal first, then the debris: a backup is debris only once no journal
        // needs it. Before the archive is opened, so that a start that fails there
        // still leaves the folder clean.
        for (const QString &line : InstallTransaction::recover(folder) + folder.removeDebris()) {
            INSTL_LOG(LogStep::kInstall, line);
        }
        if (!extractPayload(folder, &writtenBytes)) {
            return false;
        }
        if (!current.restore()) {
            emit errorInstlNotify(QStringLiteral("当前路径还原失败（%1）").arg(folder.path()));
            return false;
        }
        INSTL_LOG(LogStep::kInstall, QStringLiteral("还原当前路径成功"));
    }
    m_registered = registerProduct(folder, m_request.startUp, writtenBytes);
    return true;
}

bool QInstlThread::lockFolder(InstallFolder &folder)
{
    QString removed;
    QString error;
    // Asked every 50 ms, so that closing the window ends the wait at once.
    const platform::LockResult result = folder.lock(
        folderLockWaitMs(), [this] { return isInterruptionRequested(); }, &removed, &error);
    if (!removed.isEmpty()) {
        INSTL_LOG(
            LogStep::kInstall,
            QStringLiteral("安装锁文件位置上的对象不是本安装程序的锁，已删除：%1").arg(removed));
    }
    const QString native = folder.nativePath();
    switch (result) {
    case platform::LockResult::Locked:
        return true;
    case platform::LockResult::Interrupted:
        return false;
    case platform::LockResult::Busy:
        emit errorInstlNotify(
            QStringLiteral("另一个安装程序正在安装到此文件夹（%1），请稍后再试").arg(native));
        return false;
    case platform::LockResult::Held:
        emit errorInstlNotify(QStringLiteral("安装文件夹（%1）中的%2被其他程序占用，无法锁定：%3")
                                  .arg(native, QLatin1String(kInstallLockName), error));
        return false;
    case platform::LockResult::Failed:
        break;
    }
    emit errorInstlNotify(QStringLiteral("安装文件夹无法锁定（%1）：%2").arg(native, error));
    return false;
}

bool QInstlThread::extractPayload(InstallFolder &folder, quint64 *writtenBytes)
{
    QFile device(QString::fromLatin1(kArchivePath));
    // Declared after its device, so it is closed before the device goes.
    SevenZipArchive archive;
    if (!openArchive(archive, &device)) {
        return false;
    }
    INSTL_LOG(LogStep::kInstall, QStringLiteral("资源初始化完成"));
    QVector<SevenZipEntry> plan;
    if (!planInstall(archive, &plan)) {
        return false;
    }
    // The decoders start while the targets are hashed: each block as soon as it is known
    // to be needed.
    archive.startDecodingUndecided();
    const QVector<InPlace> inPlace = findInPlace(folder, plan, archive);
    if (!hasRoomFor(plan, inPlace, folder)) {
        return false;
    }
    // Only the blocks of what is not in place yet are decoded.
    std::vector<bool> wanted(size_t(plan.size()));
    for (int i = 0; i < plan.size(); ++i) {
        wanted[size_t(i)] = !inPlace.at(i).inPlace;
    }
    archive.startDecoding(wanted);
    // Undone when it goes out of scope uncommitted: a failure, an interruption.
    InstallTransaction transaction(folder);
    const bool extracted = extractAll(archive, plan, inPlace, transaction, writtenBytes);
    m_decodedBlocks = archive.blocksDecoded();
    if (!extracted) {
        return false;
    }
    archive.close();
    INSTL_LOG(LogStep::kInstall, QStringLiteral("资源卸载完成"));
    QString failedName;
    std::wstring reason;
    platform::ReplaceFailure failure = platform::ReplaceFailure::None;
    if (!transaction.commit(&failedName, &reason, &failure)) {
        // Where Windows wrote a target in place, its failures read as a direct write's.
        const QString text = failure == platform::ReplaceFailure::OpenTarget
            ? QStringLiteral("释放后的文件(%1)创建失败: %2")
            : QStringLiteral("释放后的文件(%1)写入失败: %2");
        emit errorInstlNotify(text.arg(failedName, QString::fromStdWString(reason)));
        return false;
    }
    settleInPlace(folder, plan, inPlace);
    return true;
}

QVector<QInstlThread::InPlace> QInstlThread::findInPlace(InstallFolder &folder,
                                                         const QVector<SevenZipEntry> &plan,
                                                         SevenZipArchive &archive)
{
    QVector<InPlace> found(plan.size());
    // The folders are looked up here, once each; the files are opened, checked and hashed
    // on as many threads as decode, each through one handle, with no more handles open at
    // once than there are threads: a product may hold more files than a process may open.
    struct Candidate {
        int index;
        const platform::FolderHandle *parent;
        std::wstring name;
        QByteArray md5;
        quint64 size;
    };
    std::vector<Candidate> candidates;
    for (int i = 0; i < plan.size(); ++i) {
        const SevenZipEntry &entry = plan.at(i);
        const QByteArray md5
            = QByteArray::fromHex(m_manifest.value(manifestKey(entry.name)).toString().toLatin1());
        bool notFolder = false;
        QString error;
        if (entry.isDirectory || md5.size() != 16) {
            archive.want(quint32(i), true);
            continue;
        }
        const platform::FolderHandle *parent
            = folder.folderOf(entry.name, false, &notFolder, &error, false);
        if (!parent) {
            found[i].missing = true; // or behind what is no folder, which fails the entry
            archive.want(quint32(i), true);
            continue;
        }
        candidates.push_back(
            Candidate { i, parent, leafName(entry.name).toStdWString(), md5, entry.size });
    }
    InPlace *results = found.data();
    onThreads(std::max(1, SevenZipArchive::defaultDecoderCount()), candidates.size(),
              [&candidates, results, &archive](size_t c) {
                  const Candidate &candidate = candidates[c];
                  InPlace &result = results[candidate.index];
                  lookInPlace(candidate.parent, candidate.name, candidate.size, candidate.md5,
                              &result);
                  archive.want(quint32(candidate.index), !result.inPlace);
              });
    return found;
}

void QInstlThread::lookInPlace(const platform::FolderHandle *parent, const std::wstring &name,
                               quint64 expectedSize, const QByteArray &md5, InPlace *result)
{
    platform::FileHandle file;
    switch (parent->openFile(name, true, &file)) {
    case platform::OpenResult::Opened: {
        // A file of another account, or with a second name, is replaced as always.
        std::uint64_t size = 0;
        if (!file.isSoleOwnFile(&size) || size != expectedSize) {
            return;
        }
        result->settable = true;
        break;
    }
    case platform::OpenResult::Failed:
        // Held or read-only: accepted with these bytes, whoever holds it.
        if (parent->openFile(name, false, &file) != platform::OpenResult::Opened) {
            return;
        }
        break;
    case platform::OpenResult::Missing:
        result->missing = true;
        return;
    case platform::OpenResult::NotPlain:
        return;
    }
    result->inPlace = md5OfFile(&file) == md5 && file.id(&result->id);
}

void QInstlThread::settleInPlace(InstallFolder &folder, const QVector<SevenZipEntry> &plan,
                                 const QVector<InPlace> &inPlace)
{
    // What a part file would have been given, given to the file itself; its bytes already
    // are the new ones. Only the file that was hashed, never what took its name since.
    for (int i = 0; i < plan.size(); ++i) {
        const SevenZipEntry &entry = plan.at(i);
        if (!inPlace.at(i).inPlace || !inPlace.at(i).settable) {
            continue;
        }
        bool notFolder = false;
        QString error;
        const platform::FolderHandle *parent
            = folder.folderOf(entry.name, false, &notFolder, &error, false);
        const std::wstring name = leafName(entry.name).toStdWString();
        platform::FileHandle file;
        platform::FileId id;
        if (!parent || parent->openFile(name, true, &file) != platform::OpenResult::Opened
            || !file.id(&id) || id != inPlace.at(i).id) {
            continue;
        }
        file.setTimes(entry.birthTime, entry.modificationTime);
        file.close();
        if (entry.hasAttributes) {
            parent->setAttributes(name, entry.attributes, &id);
        }
    }
}

bool QInstlThread::hasRoomFor(const QVector<SevenZipEntry> &plan, const QVector<InPlace> &inPlace,
                              InstallFolder &folder)
{
    // Every file is staged beside the one it replaces until the commit, but for those
    // already in place.
    QVector<quint64> staged;
    for (int i = 0; i < plan.size(); ++i) {
        const SevenZipEntry &entry = plan.at(i);
        if (!entry.isDirectory && entry.size != 0 && !inPlace.at(i).inPlace) {
            staged << entry.size;
        }
    }
    const quint64 needed = spaceNeeded(staged);
    const quint64 free = platform::diskFreeBytes(folder.nativePath().toStdWString().c_str());
    const quint64 unknown = ~quint64(0);
    if (free != unknown && free < needed) {
        m_shortOfSpace = true;
        emit errorInstlNotify(QStringLiteral("磁盘空间不足：需要%1字节，可用%2字节")
                                  .arg(QString::number(needed), QString::number(free)));
        return false;
    }
    return true;
}

quint64 QInstlThread::spaceNeeded(const QVector<quint64> &stagedSizes)
{
    // The sizes are the archive's word: a sum past the 64-bit range stays at its largest
    // value, more than any free space, instead of wrapping to a small one.
    quint64 needed = 0;
    for (const quint64 size : stagedSizes) {
        needed = saturatingAdd(needed, size);
    }
    return saturatingAdd(needed, saturatingAdd(kSpaceMargin, needed / 100));
}
