#pragma once

#include "folderhandle.h"

#include <QDir>
#include <QJsonObject>
#include <QThread>
#include <QVector>

#include <memory>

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
    // The install folder, opened by the owner (InstallFolder::open); the worker takes its
    // lock for the run, and the owner may use it afterwards (the launch, its own files).
    std::shared_ptr<InstallFolder> folder;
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

    // Starts a run of `request`, with the priority of the caller. False when the system
    // refuses a thread (a limit on processes or on address space), which the toolkit only
    // warns about: the worker then neither runs nor has run, and startRefusedText() says
    // why.
    bool startRun(const InstallRequest &request);
    static QString startRefusedText();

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
    // The solid blocks the last run decoded: none where every file was already in place.
    quint32 decodedBlocks() const { return m_decodedBlocks; }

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
    bool lockFolder(InstallFolder &folder);
    bool extractPayload(InstallFolder &folder, quint64 *writtenBytes);
    bool openArchive(SevenZipArchive &archive, QFile *device);
    // False, with the reason given, when the folder's volume cannot hold what is staged.
    // Every entry of the archive, read once, names checked.
    bool planInstall(SevenZipArchive &archive, QVector<SevenZipEntry> *plan);
    // An entry whose target already is a file of the installer's with the manifest's
    // digest: neither decoded nor staged, only its times and attributes set after the
    // commit. One the system keeps from writing (a running program) is left as it is, as
    // a full install leaves it.
    struct InPlace {
        bool inPlace = false;
        bool settable = false;
        platform::FileId id;
        bool missing = false; // no target at all
    };
    // Tells `archive`, entry by entry as each is known, which ones it must decode.
    QVector<InPlace> findInPlace(InstallFolder &folder, const QVector<SevenZipEntry> &plan,
                                 SevenZipArchive &archive);
    // One target, opened through `parent` and hashed.
    static void lookInPlace(const platform::FolderHandle *parent, const std::wstring &name,
                            quint64 expectedSize, const QByteArray &md5, InPlace *result);
    void settleInPlace(InstallFolder &folder, const QVector<SevenZipEntry> &plan,
                       const QVector<InPlace> &inPlace);
    bool hasRoomFor(const QVector<SevenZipEntry> &plan, const QVector<InPlace> &inPlace,
                    InstallFolder &folder);
    bool extractAll(SevenZipArchive &archive, const QVector<SevenZipEntry> &plan,
                    const QVector<InPlace> &inPlace, InstallTransaction &transaction,
                    quint64 *writtenBytes);
    bool extractEntry(SevenZipArchive &archive, InstallTransaction &transaction,
                      const SevenZipEntry &entry, quint32 index, bool targetMissing,
                      quint64 *writtenBytes);
    // The steps of extractEntry, in their order.
    bool decodeEntry(SevenZipArchive &archive, quint32 index, const QString &name,
                     const char **data, QByteArray *md5);
    bool verifyEntry(const QString &name, const QByteArray &md5);
    bool writeEntry(const platform::FolderHandle &folder, const SevenZipEntry &entry, quint32 index,
                    const char *data, const QByteArray &md5, bool targetMissing,
                    InstallTransaction &transaction);
    void logDecoderFailure(const SevenZipArchive &archive, const QString &what);

    bool m_manifestLoaded;
    InstallRequest m_request;
    QJsonObject m_manifest;
    bool m_registered = false;
    bool m_shortOfSpace = false;
    quint32 m_decodedBlocks = 0;
};
