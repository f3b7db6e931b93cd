#pragma once

#include <QDir>
#include <QJsonObject>
#include <QThread>
#include <QVector>

class InstallFolder;
class InstallTransaction;
class QFile;
class SevenZipArchive;
namespace platform {
class FolderHandle;
}
struct SevenZipEntry;

// What one install is asked to do, handed to the worker before it starts.
struct InstallRequest {
    QString folder; // the install folder
    bool startUp = false; // whether the product starts when the user logs on
};

// Performs a whole installation on its own thread: manifest, extraction with
// verification into the install folder, registration. Reports through four signals;
// every run ends with exactly one of instlFinished() and instlFailed().
class QInstlThread : public QThread {
    Q_OBJECT

public:
    explicit QInstlThread(QObject *parent = nullptr);
    ~QInstlThread() override;

    // What the next start() carries out; never changed while a run is going. The run
    // reads nothing else about its folder or autostart.
    void setRequest(const InstallRequest &request) { m_request = request; }
    InstallRequest request() const { return m_request; }

    // Whether the last run that finished also registered the product completely (every
    // registry value and extra file written). Read after the run has ended.
    bool registrationSucceeded() const { return m_registered; }
    // Whether the last run that ended failed because the folder's volume had too little
    // free space for it. Read after the run has ended.
    bool shortOfSpace() const { return m_shortOfSpace; }

    // The manifest's JSON text as the run checks files against it: an object of entry
    // names and hex MD5s. False when it is not a JSON object.
    static bool parseManifest(const QByteArray &json, QJsonObject *manifest);
    // The free space an install asks for to stage files of these sizes: their sum, plus
    // 16 MiB and 1 %.
    static quint64 spaceNeeded(const QVector<quint64> &stagedSizes);

signals:
    void displayProgress(int percent);
    void errorInstlNotify(const QString &text);
    void instlFinished();
    void instlFailed();

protected:
    void run() override;

private:
    bool loadManifest();
    // The run's steps; each false after reporting its failure.
    bool install();
    bool lockFolder(InstallFolder &folder, const QString &path);
    bool extractPayload(InstallFolder &folder, quint64 *writtenBytes);
    bool openArchive(SevenZipArchive &archive, QFile *device);
    // False, with the reason given, when the folder's volume cannot hold what is staged.
    bool hasRoomFor(SevenZipArchive &archive, InstallFolder &folder);
    bool isAlreadyInPlace(InstallFolder &folder, const SevenZipEntry &entry);
    bool extractAll(SevenZipArchive &archive, InstallTransaction &transaction,
                    quint64 *writtenBytes);
    bool extractEntry(SevenZipArchive &archive, InstallTransaction &transaction, quint32 index,
                      quint64 *writtenBytes);
    // The steps of extractEntry, in their order.
    bool decodeEntry(SevenZipArchive &archive, quint32 index, const QString &name,
                     const char **data, QByteArray *md5);
    bool verifyEntry(const QString &name, const QByteArray &md5);
    bool writeEntry(const platform::FolderHandle &folder, const SevenZipEntry &entry, quint32 index,
                    const char *data, const QByteArray &md5, InstallTransaction &transaction);
    void logDecoderFailure(const SevenZipArchive &archive, const QString &what);

    bool m_manifestLoaded;
    InstallRequest m_request;
    QDir m_installDir;
    QJsonObject m_manifest;
    bool m_registered = false;
    bool m_shortOfSpace = false;
};
