// Packs a product folder into the installer's payload: a solid 7z archive made by
// 7zz and the MD5 manifest the installer verifies every file against.
//
//   mirvonpack [--previous <previous release folder>] <product folder> <archive out>
//              <manifest out>
//
// With --previous, the files whose path and bytes are the same in the previous release go
// into solid blocks of their own, apart from changed and new ones, so that an installer
// upgrading over that release decodes only the blocks of what changed.
//
// The archiver is "7zz" from PATH, or the program named by MIRVON_7ZZ.
// MIRVON_SOLID_BLOCK_BYTES lowers the solid block cap (tests use it for many small blocks),
// MIRVON_PIECE_BYTES the LZMA2 piece size (tests use it for a small file in several pieces).

#include "product.h"
#include "productcheck.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// The files the installer relies on at the root of the payload: the product it
// starts and the uninstaller the uninstall entry names.
const char *const kRequiredFiles[] = { product::kExeName, product::kUninstallerName };

// LZMA2 (64 MiB dictionary, which 7zz lowers to the piece size) with the executable
// filters 7zz picks by content (BCJ2, ARM64), solid blocks, compressed header,
// modification times only: what the installer's decoder reads.
const char *const kArchiveSwitches[]
    = { "-t7z",     "-mx=9",    "-md=64m", "-mhc=on", "-mhe=off", "-mtm=on",
        "-mtc=off", "-mta=off", "-bd",     "-bso0",   "-bsp0",    "-y" };

// Unpacked bytes per solid block at most; a larger file is a block of its own. The
// installer holds whole blocks in memory and decodes several at once, so small blocks
// keep it within a 32-bit process and let it use more than one core, at a cost of
// 0.2 % to 1.5 % in archive size.
const qint64 kSolidBlockCap = qint64(64) << 20;

// Unpacked bytes of an LZMA2 piece at most: the encoder resets its dictionary after that
// many, so that the installer can decode the pieces of one large file on several cores. A
// 105 MiB x86-64 executable is 100 MiB after BCJ2: four whole pieces and a short one, for
// 1.3 % in archive size on a product of 384 MB (16 MiB: 3.2 %; 32 MiB: 1.0 %, but three
// whole pieces and one of 4 MiB).
const qint64 kPieceBytes = qint64(24) << 20;

// `cap`, or the lower value the environment variable `name` gives.
qint64 loweredBy(const char *name, qint64 cap)
{
    bool ok = false;
    const qint64 lowered = qEnvironmentVariable(name).toLongLong(&ok);
    return ok && lowered > 0 && lowered < cap ? lowered : cap;
}

void fail(const QString &text)
{
    std::fprintf(stderr, "mirvonpack: %s\n", qUtf8Printable(text));
}

bool md5OfFile(const QString &path, QByteArray *digest, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return false;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file) || file.error() != QFileDevice::NoError) {
        *error = file.errorString();
        return false;
    }
    *digest = hash.result().toHex();
    return true;
}

// Relative path -> MD5 for every file below `root`; false with a message when a
// file cannot be read (the archive would then not match the manifest).
bool buildManifest(const QString &root, QJsonObject *manifest)
{
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir base(root);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isDir()) {
            continue;
        }
        const QString relative = base.relativeFilePath(path);
        if (!info.isFile()) {
            fail(QStringLiteral("cannot read %1: not a regular file (a broken link, a device "
                                "or a pipe)")
                     .arg(relative));
            return false;
        }
        QByteArray digest;
        QString error;
        if (!md5OfFile(path, &digest, &error)) {
            fail(QStringLiteral("cannot read %1: %2").arg(relative, error));
            return false;
        }
        QString key = relative;
        key.replace(QLatin1Char('/'), QLatin1Char('\\'));
        manifest->insert(key, QString::fromLatin1(digest));
    }
    return true;
}

bool writeManifest(const QString &path, const QJsonObject &manifest)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    file.write(QJsonDocument(manifest).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        fail(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

// The product's files (relative, "/" separated) whose size and MD5 are the same at the
// same path below `previous`; false with a message when one there cannot be read.
bool unchangedFiles(const QString &root, const QString &previous, const QJsonObject &manifest,
                    QStringList *unchanged)
{
    for (auto it = manifest.constBegin(); it != manifest.constEnd(); ++it) {
        const QString relative = QString(it.key()).replace(QLatin1Char('\\'), QLatin1Char('/'));
        const QFileInfo before(QDir(previous).filePath(relative));
        if (!before.isFile() || before.size() != QFileInfo(QDir(root).filePath(relative)).size()) {
            continue;
        }
        QByteArray digest;
        QString error;
        if (!md5OfFile(before.filePath(), &digest, &error)) {
            fail(QStringLiteral("cannot read %1: %2").arg(before.filePath(), error));
            return false;
        }
        if (digest == it.value().toString().toLatin1()) {
            *unchanged << relative;
        }
    }
    return true;
}

// The files of at least two pieces (relative, "/" separated) that are not in `unchanged`,
// largest first. Packed before the rest, their blocks come first among those of their kind
// (7zz keeps its order of kinds: data, ARM64 code, x86 code): the installer's decoders take
// blocks in archive order, and the longest work started sooner leaves the others to fill
// the cores around it instead of one large file ending the decode alone.
QStringList largeFiles(const QString &root, const QJsonObject &manifest,
                       const QStringList &unchanged)
{
    const qint64 large = 2 * loweredBy("MIRVON_PIECE_BYTES", kPieceBytes);
    QList<QPair<qint64, QString>> found;
    for (auto it = manifest.constBegin(); it != manifest.constEnd(); ++it) {
        const QString relative = QString(it.key()).replace(QLatin1Char('\\'), QLatin1Char('/'));
        const qint64 size = QFileInfo(QDir(root).filePath(relative)).size();
        if (size >= large && !unchanged.contains(relative)) {
            found << qMakePair(size, relative);
        }
    }
    std::sort(found.begin(), found.end(),
              [](const QPair<qint64, QString> &a, const QPair<qint64, QString> &b) {
                  return a.first > b.first;
              });
    QStringList names;
    for (const auto &f : found) {
        names << f.second;
    }
    return names;
}

// Runs 7zz in `root`; false with its output when it fails.
bool runArchiver(const QString &archiver, const QString &root, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(root);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(archiver, args);
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        const QString output = QString::fromLocal8Bit(p.readAll()).trimmed();
        fail(QStringLiteral("7zz failed (%1): %2")
                 .arg(p.error() == QProcess::FailedToStart ? p.errorString()
                                                           : QString::number(p.exitCode()),
                      output));
        return false;
    }
    return true;
}

// Packs `root` into `path`: the files of each of `groups`, in their order, into solid blocks
// of their own, then the rest.
bool writeArchive(const QString &root, const QString &path, const QList<QStringList> &groups)
{
    QString archiver = qEnvironmentVariable("MIRVON_7ZZ");
    if (archiver.isEmpty()) {
        archiver = QStandardPaths::findExecutable(QStringLiteral("7zz"));
    }
    if (archiver.isEmpty()) {
        fail(QStringLiteral("7zz not found (install the 7zip package or set MIRVON_7ZZ)"));
        return false;
    }
    // 7zz adds to an existing archive, so it writes a fresh file that replaces the
    // old one only when it is complete.
    const QString partial = path + QStringLiteral(".partial");
    QFile::remove(partial);
    QStringList args { QStringLiteral("a") };
    for (const char *s : kArchiveSwitches) {
        args << QString::fromLatin1(s);
    }
    args << QStringLiteral("-ms=%1b").arg(loweredBy("MIRVON_SOLID_BLOCK_BYTES", kSolidBlockCap));
    // LZMA2's block size: a property of the main method, as -md is, so that the
    // executable filters stay 7zz's choice (naming LZMA2 with -m0 keeps them too).
    args << QStringLiteral("-mc=%1b").arg(loweredBy("MIRVON_PIECE_BYTES", kPieceBytes));
    args << QFileInfo(partial).absoluteFilePath();

    // Each group first, in a pass of its own; when 7zz then adds more, it keeps the blocks
    // it has and starts new ones. A name in a list matches its own path only, not the same
    // name deeper down. 7zz trims the lines, so every name is quoted to keep a leading
    // space; "*" and "?" would be wildcards, but Windows names have neither, and "[" is
    // literal.
    QList<QStringList> passes;
    std::vector<std::unique_ptr<QTemporaryFile>> lists;
    const auto writeList = [&lists](const QStringList &names) {
        lists.push_back(std::make_unique<QTemporaryFile>());
        QTemporaryFile &list = *lists.back();
        if (!list.open()) {
            fail(QStringLiteral("cannot write a list file: %1").arg(list.errorString()));
            return QString();
        }
        for (const QString &name : names) {
            list.write("\"" + name.toUtf8() + "\"\n");
        }
        if (!list.flush()) {
            fail(QStringLiteral("cannot write a list file: %1").arg(list.errorString()));
            return QString();
        }
        return QFileInfo(list).absoluteFilePath();
    };
    QStringList grouped;
    for (const QStringList &group : groups) {
        if (group.isEmpty()) {
            continue;
        }
        const QString listFile = writeList(group);
        if (listFile.isEmpty()) {
            return false;
        }
        passes << QStringList { QLatin1Char('@') + listFile };
        grouped << group;
    }
    if (passes.isEmpty()) {
        passes << QStringList { QStringLiteral(".") };
    } else {
        const QString listFile = writeList(grouped);
        if (listFile.isEmpty()) {
            return false;
        }
        args << QStringLiteral("-scsUTF-8");
        passes << QStringList { QStringLiteral("-x@") + listFile, QStringLiteral(".") };
    }
    for (const QStringList &names : passes) {
        if (!runArchiver(archiver, root, args + names)) {
            QFile::remove(partial);
            return false;
        }
    }
    QFile::remove(path);
    if (!QFile::rename(partial, path)) {
        fail(QStringLiteral("cannot write %1").arg(path));
        QFile::remove(partial);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool upgrade = args.size() == 5 && args.first() == QLatin1String("--previous");
    const QString previous = upgrade ? args.at(1) : QString();
    if (upgrade) {
        args = args.mid(2);
    }
    if (args.size() != 3) {
        fail(QStringLiteral("usage: mirvonpack [--previous <previous release folder>] "
                            "<product folder> <archive out> <manifest out>"));
        return 2;
    }
    const QString root = QFileInfo(args.at(0)).absoluteFilePath();
    if (!QFileInfo(root).isDir()) {
        fail(QStringLiteral("%1 is not a folder").arg(args.at(0)));
        return 1;
    }
    // A wrong path would count every file as changed, and nothing would say so.
    if (upgrade) {
        const QFileInfo info(previous);
        const QString problem = !info.exists()           ? QStringLiteral("does not exist")
            : !info.isDir()                              ? QStringLiteral("is not a folder")
            : !info.isReadable() || !info.isExecutable() ? QStringLiteral("cannot be read")
                                                         : QString();
        if (!problem.isEmpty()) {
            fail(QStringLiteral("the previous release %1 %2").arg(previous, problem));
            return 1;
        }
    }
    for (const char *name : kRequiredFiles) {
        if (!QFileInfo(QDir(root).filePath(QString::fromLatin1(name))).isFile()) {
            fail(QStringLiteral("%1 has no %2 at its root; the installer needs it")
                     .arg(args.at(0), QString::fromLatin1(name)));
            return 1;
        }
    }
    // Whatever the installer could not write is refused before anything is packed.
    QString problem;
    if (!checkProductTree(root, &problem)) {
        fail(problem);
        return 1;
    }
    QJsonObject manifest;
    QStringList unchanged;
    if (!buildManifest(root, &manifest)
        || (upgrade && !unchangedFiles(root, previous, manifest, &unchanged))) {
        return 1;
    }
    if (!writeArchive(root, args.at(1), { largeFiles(root, manifest, unchanged), unchanged })
        || !writeManifest(args.at(2), manifest)) {
        return 1;
    }
    return 0;
}
