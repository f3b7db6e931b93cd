#pragma once

#include "installfolder.h"
#include "payloadfixture.h"
#include "qinstlthread.h"

#include <QObject>
#include <QScopedPointer>
#include <QTemporaryDir>

#include <functional>
#include <string>

using Files = QList<QPair<QString, QByteArray>>;

extern const std::wstring kUninstallKey;

QByteArray compressibleBytes(int size, char seed);

// What a case asks of a run. The folder is opened anew for each run, as the window and
// start-up do; `prepare` may set the opened folder's test hooks.
struct RunRequest {
    QString folder;
    bool startUp = false;
    std::function<void(InstallFolder &)> prepare;
};

// Every signal of one run of `request`, in emission order.
QStringList runWorker(QInstlThread &worker, const RunRequest &request);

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
    RunRequest m_request;
    Files m_standard;
    QByteArray m_standardArchive;
    QByteArray m_standardManifest;
};
