#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Builds payloads for tests the way the build does (the packer, or 7zz for archives
// the packer refuses to make) and mounts them at ":/res" through a binary resource,
// so that the install worker reads them exactly as it reads the embedded one.
class PayloadFixture {
public:
    explicit PayloadFixture(const QString &workDir);
    ~PayloadFixture();

    // Writes a file below `root`, creating its folders.
    static bool writeFile(const QString &root, const QString &relative, const QByteArray &bytes);
    // A product folder: the two files the packer requires, plus `files` (name, bytes).
    static bool makeProduct(const QString &root, const QList<QPair<QString, QByteArray>> &files);

    // `options` go before the product folder.
    bool pack(const QString &productDir, QByteArray *archive, QByteArray *manifest,
              const QStringList &options = {});
    // The archive pack() wrote last, for 7zz to list.
    QString archivePath() const { return m_archivePath; }
    // Runs 7zz in `dir` and returns the archive it wrote to `archiveName` there.
    bool sevenZip(const QString &dir, const QStringList &args, const QString &archiveName,
                  QByteArray *archive);

    // Mounts the payload; an absent entry is left out of the resource.
    bool mount(const QByteArray *archive, const QByteArray *manifest);
    void unmount();

    QString errorString() const { return m_error; }

private:
    bool run(const QString &program, const QStringList &args, const QString &dir);

    QString m_workDir;
    QString m_rcc;
    QString m_error;
    QString m_archivePath;
    int m_counter = 0;
};
