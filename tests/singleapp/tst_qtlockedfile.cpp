/*
 * Checks which paths a QtLockedFile agrees to open, and how its read and write locks behave
 * towards a second process. Each test works on "lockfile" in a temporary folder that init()
 * renews, and Qt Test calls a test once for each row that its _data slot supplies. For the locking
 * tests, a LockHolder starts the probe program on the same path, and the test reads the probe's
 * one-word answer to learn whether the lock was granted. That answer also sets the order of
 * events: a test waits for it before it goes on.
 */
#include "qtlockedfile.h"

#include <QProcess>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using QtLP_Private::QtLockedFile;

namespace {

// What is made at the lock file's path once `written` holds its content.
enum class Occupant {
    Written, // the written file itself, or nothing when none was written
    // The target exists only in the row that writes "target"; otherwise the link dangles.
    LinkToTarget,
    Directory,
    Fifo,
    Disowned, // the written file, handed to another user
};

// Another process holding a lock on a file, until it is destroyed.
class LockHolder {
public:
    // Returns without waiting for the probe, so nothing is known about the lock until answer() has
    // returned "locked".
    LockHolder(const QString &path, const char *mode, bool block = false)
    {
        QStringList args { "lock", path, QString::fromLatin1(mode) };
        if (block) {
            args << "--block";
        }
        m_process.start(PROBE_PATH, args);
    }
    ~LockHolder()
    {
        // The end of its input tells the probe to finish. The destructor returns only after the
        // process is over, killed if 5 seconds were not enough, so code after a holder's scope can
        // count on its lock being gone.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // The probe's answer: "locked" or "busy"; empty if none came within `ms`.
    QString answer(int ms = 10000)
    {
        // Looks at the buffer first: waitForReadyRead() reports new data only, and would wait out
        // `ms` for a line that had already arrived.
        if (!m_process.canReadLine() && !m_process.waitForReadyRead(ms)) {
            return QString();
        }
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }

private:
    QProcess m_process;
};

} // namespace

// Lets QTest keep an Occupant in a data column; it has to stand at global scope, ahead of the
// first addColumn<Occupant>().
Q_DECLARE_METATYPE(Occupant)

class tst_QtLockedFile : public QObject {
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
    // Runs before every row, and dropping the old folder deletes its files, so no row finds a lock
    // file left by the one before.
    m_dir.reset(new QTemporaryDir);
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
}

void tst_QtLockedFile::open_data()
{
    QTest::addColumn<QString>("written"); // given the content first: "lockfile", "target", or none
    QTest::addColumn<Occupant>("occupant");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("opens");

    const int rw = int(QIODevice::ReadWrite);
    QTest::newRow("new file") << "" << Occupant::Written << rw << true;
    QTest::newRow("own file") << "lockfile" << Occupant::Written << rw << true;
    QTest::newRow("own file, read only")
        << "lockfile" << Occupant::Written << int(QIODevice::ReadOnly) << true;
    QTest::newRow("truncate") << "lockfile" << Occupant::Written
                              << int(QIODevice::ReadWrite | QIODevice::Truncate) << false;
    QTest::newRow("link to own file") << "target" << Occupant::LinkToTarget << rw << false;
    QTest::newRow("dangling link") << "" << Occupant::LinkToTarget << rw << false;
    QTest::newRow("directory") << "" << Occupant::Directory << rw << false;
    // Opening a fifo for reading normally blocks until a writer comes, and here none does: the
    // open has to fail, not hang.
    QTest::newRow("fifo") << "" << Occupant::Fifo << int(QIODevice::ReadOnly) << false;
    QTest::newRow("another user's file") << "lockfile" << Occupant::Disowned << rw << false;
}

// The lock file lives in a folder every user can write to: whatever sits at its path
// other than our own regular file is refused, and nothing is written through it.
void tst_QtLockedFile::open()
{
    QFETCH(QString, written);
    QFETCH(Occupant, occupant);
    QFETCH(int, mode);
    QFETCH(bool, opens);

    const QString path = m_dir->filePath("lockfile");
    const QString target = m_dir->filePath("target");
    const QByteArray content("keep me");
    if (!written.isEmpty()) {
        QFile f(m_dir->filePath(written));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    switch (occupant) {
    case Occupant::Written:
        break;
    case Occupant::LinkToTarget:
        QVERIFY(QFile::link(target, path));
        break;
    case Occupant::Directory:
        QVERIFY(QDir().mkdir(path));
        break;
    case Occupant::Fifo:
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        break;
    case Occupant::Disowned:
        // The skip ends this row only. As root, file permissions would not stop the open, so a
        // refusal here can only come from the check of the owner.
        if (::geteuid() != 0) {
            QSKIP("Handing a file to another user needs root");
        }
        QCOMPARE(::chown(QFile::encodeName(path).constData(), 65534, 65534), 0);
        break;
    }

    if (mode & QIODevice::Truncate) {
        // Has to precede open(); the test also fails if the warning never comes.
        QTest::ignoreMessage(QtWarningMsg, "QtLockedFile::open(): Truncate mode not allowed.");
    }
    QtLockedFile file(path);
    QCOMPARE(file.open(QIODevice::OpenMode(mode)), opens);
    QCOMPARE(file.isOpen(), opens);
    if (opens) {
        // A read lock, because one row opens the file read only and a POSIX write lock needs a
        // descriptor open for writing.
        QVERIFY(file.lock(QtLockedFile::ReadLock, false));
        QCOMPARE(file.fileName(), path);
    } else {
        QVERIFY(!file.errorString().isEmpty());
    }
    file.close();

    // Nothing appears where a link points, and what was written is as it was.
    QCOMPARE(QFile::exists(target), written == "target");
    if (!written.isEmpty()) {
        QFile f(m_dir->filePath(written));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), content);
    }
}

void tst_QtLockedFile::refusedWhenClosed_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("warning");

    QTest::newRow("lock") << "lock"
                          << "QtLockedFile::lock(): file is not opened";
    QTest::newRow("unlock") << "unlock"
                            << "QtLockedFile::unlock(): file is not opened";
}

void tst_QtLockedFile::refusedWhenClosed()
{
    QFETCH(QString, operation);
    QFETCH(QString, warning);

    QtLockedFile file(m_dir->filePath("lockfile"));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    // The file is never opened, so both calls have to return false as well as warn.
    QVERIFY(!(operation == "lock" ? file.lock(QtLockedFile::WriteLock, false) : file.unlock()));
    QVERIFY(!file.isLocked());
}

void tst_QtLockedFile::acrossProcesses_data()
{
    QTest::addColumn<QString>("held");
    QTest::addColumn<int>("wanted");
    QTest::addColumn<bool>("granted");

    // Only two read locks can be held together; a write lock on either side excludes the other
    // process.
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
        // Without this wait, our own attempt could come before the holder has its lock, and
        // succeed where a refusal is expected.
        QCOMPARE(holder.answer(), QStringLiteral("locked"));
        QCOMPARE(file.lock(QtLockedFile::LockMode(wanted), false), granted);
        QCOMPARE(file.isLocked(), granted);
        // Succeeds even when the lock was refused: unlocking an open file that holds no lock is
        // not an error.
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
    // No answer within half a second means that the probe is still waiting; without "--block" it
    // would have said "busy". Once the lock is released, the same request is granted.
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
    // Asking again for the mode already held succeeds, and the step from read to write below needs
    // no unlock in between.
    QVERIFY(file.lock(QtLockedFile::ReadLock, false));
    QCOMPARE(file.lockMode(), QtLockedFile::ReadLock);
    QVERIFY(file.lock(QtLockedFile::WriteLock, false));
    QCOMPARE(file.lockMode(), QtLockedFile::WriteLock);
    {
        LockHolder other(path, "read");
        // A reader is turned away, which a mere read lock would not do, so the change to a write
        // lock holds for other processes too and not just in lockMode().
        QCOMPARE(other.answer(), QStringLiteral("busy"));
    }
    // Locking with NoLock acts as an unlock. The probe then asks for a write lock, since even a
    // leftover read lock would refuse that.
    QVERIFY(file.lock(QtLockedFile::NoLock, false));
    QVERIFY(!file.isLocked());
    LockHolder other(path, "write");
    QCOMPARE(other.answer(), QStringLiteral("locked"));
}

// The class with Q_OBJECT is defined in a .cpp file, so its moc output is included below.
QTEST_MAIN(tst_QtLockedFile)
#include "tst_qtlockedfile.moc"
