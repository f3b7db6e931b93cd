#include "qtlockedfile.h"

#include <QProcess>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using QtLP_Private::QtLockedFile;

namespace {

// Another process holding a lock on a file, until it is destroyed.
class LockHolder
{
public:
    LockHolder(const QString &path, const char *mode, bool block = false)
    {
        QStringList args{"lock", path, QString::fromLatin1(mode)};
        if (block) {
            args << "--block";
        }
        m_process.start(PROBE_PATH, args);
    }
    ~LockHolder()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // The probe's answer: "locked" or "busy"; empty if none came within `ms`.
    QString answer(int ms = 10000)
    {
        if (!m_process.canReadLine() && !m_process.waitForReadyRead(ms)) {
            return QString();
        }
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }

private:
    QProcess m_process;
};

} // namespace

class tst_QtLockedFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void open_data();
    void open();
    void refusedWhenClosed_data();
    void refusedWhenClosed();
    void acrossProcesses_data();
    void acrossProcesses();
    void blockingLockWaits();
    void modeChanges();

private:
    QScopedPointer<QTemporaryDir> m_dir;
};

void tst_QtLockedFile::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
}

void tst_QtLockedFile::open_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("opens");

    const int rw = int(QIODevice::ReadWrite);
    QTest::newRow("new file") << "none" << rw << true;
    QTest::newRow("own file") << "file" << rw << true;
    QTest::newRow("own file, read only") << "file" << int(QIODevice::ReadOnly) << true;
    QTest::newRow("truncate") << "file" << int(QIODevice::ReadWrite | QIODevice::Truncate)
                              << false;
    QTest::newRow("link to own file") << "link" << rw << false;
    QTest::newRow("dangling link") << "dangling" << rw << false;
    QTest::newRow("directory") << "directory" << rw << false;
    QTest::newRow("fifo") << "fifo" << int(QIODevice::ReadOnly) << false;
    QTest::newRow("another user's file") << "foreign" << rw << false;
}

// The lock file lives in a folder every user can write to: whatever sits at its path
// other than our own regular file is refused, and nothing is written through it.
void tst_QtLockedFile::open()
{
    QFETCH(QString, kind);
    QFETCH(int, mode);
    QFETCH(bool, opens);

    const QString path = m_dir->filePath("lockfile");
    const QString target = m_dir->filePath("target");
    const QByteArray content("keep me");
    if (kind == "file" || kind == "link" || kind == "foreign") {
        QFile f(kind == "link" ? target : path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    if (kind == "link" || kind == "dangling") {
        QVERIFY(QFile::link(target, path));
    } else if (kind == "directory") {
        QVERIFY(QDir().mkdir(path));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == "foreign") {
        if (::geteuid() != 0) {
            QSKIP("Handing a file to another user needs root");
        }
        QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
    }

    if (mode & QIODevice::Truncate) {
        QTest::ignoreMessage(QtWarningMsg, "QtLockedFile::open(): Truncate mode not allowed.");
    }
    QtLockedFile file(path);
    QCOMPARE(file.open(QIODevice::OpenMode(mode)), opens);
    QCOMPARE(file.isOpen(), opens);
    if (opens) {
        QVERIFY(file.lock(QtLockedFile::ReadLock, false));
        QCOMPARE(file.fileName(), path);
    } else {
        QVERIFY(!file.errorString().isEmpty());
    }
    file.close();

    if (kind == "dangling") {
        QVERIFY(!QFile::exists(target));
    }
    if (kind != "none" && kind != "dangling" && kind != "directory" && kind != "fifo") {
        QFile f(kind == "link" ? target : path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), content);
    }
}

void tst_QtLockedFile::refusedWhenClosed_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("warning");

    QTest::newRow("lock") << "lock" << "QtLockedFile::lock(): file is not opened";
    QTest::newRow("unlock") << "unlock" << "QtLockedFile::unlock(): file is not opened";
}

void tst_QtLockedFile::refusedWhenClosed()
{
    QFETCH(QString, operation);
    QFETCH(QString, warning);

    QtLockedFile file(m_dir->filePath("lockfile"));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QVERIFY(!(operation == "lock" ? file.lock(QtLockedFile::WriteLock, false) : file.unlock()));
    QVERIFY(!file.isLocked());
}

void tst_QtLockedFile::acrossProcesses_data()
{
    QTest::addColumn<QString>("held");
    QTest::addColumn<int>("wanted");
    QTest::addColumn<bool>("granted");

    QTest::newRow("read, read") << "read" << int(QtLockedFile::ReadLock) << true;
    QTest::newRow("read, write") << "read" << int(QtLockedFile::WriteLock) << false;
    QTest::newRow("write, read") << "write" << int(QtLockedFile::ReadLock) << false;
    QTest::newRow("write, write") << "write" << int(QtLockedFile::WriteLock) << false;
}

void tst_QtLockedFile::acrossProcesses()
{
    QFETCH(QString, held);
    QFETCH(int, wanted);
    QFETCH(bool, granted);

    const QString path = m_dir->filePath("lockfile");
    QtLockedFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    {
        LockHolder holder(path, qPrintable(held));
        QCOMPARE(holder.answer(), QStringLiteral("locked"));
        QCOMPARE(file.lock(QtLockedFile::LockMode(wanted), false), granted);
        QCOMPARE(file.isLocked(), granted);
        QVERIFY(file.unlock());
    }
    // The other process has ended, and with it its lock.
    QVERIFY(file.lock(QtLockedFile::LockMode(wanted), false));
}

void tst_QtLockedFile::blockingLockWaits()
{
    const QString path = m_dir->filePath("lockfile");
    QtLockedFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.lock(QtLockedFile::WriteLock, false));

    LockHolder waiter(path, "read", true);
    QCOMPARE(waiter.answer(500), QString());
    QVERIFY(file.unlock());
    QCOMPARE(waiter.answer(), QStringLiteral("locked"));
}

void tst_QtLockedFile::modeChanges()
{
    const QString path = m_dir->filePath("lockfile");
    QtLockedFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.lock(QtLockedFile::ReadLock, false));
    QVERIFY(file.lock(QtLockedFile::ReadLock, false));
    QCOMPARE(file.lockMode(), QtLockedFile::ReadLock);
    QVERIFY(file.lock(QtLockedFile::WriteLock, false));
    QCOMPARE(file.lockMode(), QtLockedFile::WriteLock);
    {
        LockHolder other(path, "read");
        QCOMPARE(other.answer(), QStringLiteral("busy"));
    }
    QVERIFY(file.lock(QtLockedFile::NoLock, false));
    QVERIFY(!file.isLocked());
    LockHolder other(path, "write");
    QCOMPARE(other.answer(), QStringLiteral("locked"));
}

QTEST_MAIN(tst_QtLockedFile)
#include "tst_qtlockedfile.moc"
