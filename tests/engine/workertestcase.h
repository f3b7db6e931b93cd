#pragma once

#include "payloadfixture.h"
#include "qinstlthread.h"

#include <QObject>
#include <QScopedPointer>
#include <QTemporaryDir>

#include <string>

using Files = QList<QPair<QString, QByteArray>>;

extern const std::wstring kUninstallKey;

QByteArray compressibleBytes(int size, char seed);

// Every signal of one run of `request`, in emission order.
QStringList runWorker(QInstlThread &worker, const InstallRequest &request);

// The set-up shared by the test cases that run the install worker: a registry and home
// folder of their own, a fresh install folder per test, and a standard product packed
// once. Qt Test finds the slots below through the derived test case's meta-object.
class WorkerTestCase : public QObject {
    Q_OBJECT

protected slots:
    void initTestCase();
    void init();
    void cleanup();

protected:
    QString installDir() const { return m_dir->filePath("inst"); }
    QString product(const Files &files);
    bool registered() const;

    QTemporaryDir m_root;
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<PayloadFixture> m_payload;
    QString m_startDir;
    // What each run is asked: the install folder, no autostart, unless a case says else.
    InstallRequest m_request;
    Files m_standard;
    QByteArray m_standardArchive;
    QByteArray m_standardManifest;
};
