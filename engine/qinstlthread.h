#pragma once

#include <QDir>
#include <QJsonObject>
#include <QThread>

class QFile;

// Performs a whole installation on its own thread: manifest, extraction with
// verification into the install folder, registration. Reports through four signals;
// every run ends with exactly one of instlFinished() and instlFailed().
class QInstlThread : public QThread
{
    Q_OBJECT

public:
    explicit QInstlThread(QObject *parent = nullptr);
    ~QInstlThread() override;

signals:
    void displayProgress(int percent);
    void errorInstlNotify(const QString &text);
    void instlFinished();
    void instlFailed();

protected:
    void run() override;

private:
    bool loadManifest();
    bool openArchive(QFile *archive);
    bool extractEntry(quint32 index, quint64 *writtenBytes);
    void closeArchive();
    bool extractAll(quint64 *writtenBytes);

    bool m_manifestLoaded;
    QDir m_installDir;
    QJsonObject m_manifest;
};
