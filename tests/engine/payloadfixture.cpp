/*
 * Turns product folders into payloads with external programs and serves the results as a Qt
 * resource. Packing, 7zz and the resource compiler all go through run(), which leaves the reason
 * for a failure in m_error. pack() and mount() share one counter, so one fixture's outputs do not
 * overwrite each other. m_rcc names the one resource a fixture has registered at a time: mount()
 * drops the previous one first, and the destructor drops the last.
 */
#include "payloadfixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QResource>

PayloadFixture::PayloadFixture(const QString &workDir)
    : m_workDir(workDir)
{
}

PayloadFixture::~PayloadFixture()
{
    unmount();
}

bool PayloadFixture::writeFile(const QString &root, const QString &relative,
                               const QByteArray &bytes)
{
    const QString path = QDir(root).filePath(relative);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A folder that could not be made shows up here as a failed open; a short write fails too.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}

bool PayloadFixture::makeProduct(const QString &root,
                                 const QList<QPair<QString, QByteArray>> &files)
{
    bool ok = writeFile(root, "tolva.exe", "product") && writeFile(root, "Uninstall.exe", "un");
    for (const auto &f : files) {
        ok = ok && writeFile(root, f.first, f.second);
    }
    return ok;
}

bool PayloadFixture::run(const QString &program, const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    // A program that never started also makes waitForFinished() return false; the exit code means
    // something only after a normal exit.
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = program + ": " + QString::fromLocal8Bit(p.readAll()) + p.errorString();
        return false;
    }
    return true;
}

bool PayloadFixture::pack(const QString &productDir, QByteArray *archive, QByteArray *manifest,
                          const QStringList &options)
{
    // The counter rises before use: a first pack() writes pack1.7z and pack1.json, and a mount()
    // after it uses rcc2.
    const QString base = QDir(m_workDir).filePath(QStringLiteral("pack%1").arg(++m_counter));
    if (!run(PACKER_PATH, options + QStringList { productDir, base + ".7z", base + ".json" },
             m_workDir)) {
        return false;
    }
    m_archivePath = base + ".7z";
    QFile a(m_archivePath);
    QFile m(base + ".json");
    if (!a.open(QIODevice::ReadOnly) || !m.open(QIODevice::ReadOnly)) {
        m_error = "packer output missing";
        return false;
    }
    *archive = a.readAll();
    *manifest = m.readAll();
    return true;
}

bool PayloadFixture::sevenZip(const QString &dir, const QStringList &args,
                              const QString &archiveName, QByteArray *archive)
{
    // 7zz adds to an archive that already exists, so entries of an earlier call would stay in it.
    QFile::remove(QDir(dir).filePath(archiveName));
    if (!run("7zz", args, dir)) {
        return false;
    }
    QFile a(QDir(dir).filePath(archiveName));
    if (!a.open(QIODevice::ReadOnly)) {
        m_error = a.errorString();
        return false;
    }
    *archive = a.readAll();
    return true;
}

bool PayloadFixture::mount(const QByteArray *archive, const QByteArray *manifest)
{
    // Comes before any step that can fail: after a failed mount nothing of the old payload is left
    // to read.
    unmount();
    const QString dir = QDir(m_workDir).filePath(QStringLiteral("rcc%1").arg(++m_counter));
    QString qrc = "<RCC><qresource prefix=\"/res\">\n";
    if (archive) {
        writeFile(dir, "resource/mirvon_resource.7z", *archive);
        qrc += "<file>resource/mirvon_resource.7z</file>\n";
    }
    if (manifest) {
        writeFile(dir, "json/fileMd5.json", *manifest);
        qrc += "<file>json/fileMd5.json</file>\n";
    }
    qrc += "</qresource></RCC>\n";
    writeFile(dir, "payload.qrc", qrc.toUtf8());
    const QString rcc = QDir(dir).filePath("payload.rcc");
    if (!run(RCC_PATH, { "--binary", "--no-compress", "payload.qrc", "-o", rcc }, dir)) {
        return false;
    }
    if (!QResource::registerResource(rcc)) {
        m_error = "cannot register " + rcc;
        return false;
    }
    // Set only once registration succeeded, so unmount() drops nothing that was not registered.
    m_rcc = rcc;
    return true;
}

void PayloadFixture::unmount()
{
    if (!m_rcc.isEmpty()) {
        QResource::unregisterResource(m_rcc);
        m_rcc.clear();
    }
}
