#include "installerinfo.h"
#include "qtsingleapplication.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMetaMethod>
#include <QProcess>
#include <QtTest>

#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A started process of the probe or the installer, ended when it goes out of scope.
class Instance {
public:
    Instance(const QString &program, const QStringList &args, const QString &tempDir,
             const QString &workDir = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The lock file and the socket live in a folder of this one, apart from every
        // other test.
        env.insert("TMPDIR", tempDir);
        env.remove("XDG_RUNTIME_DIR");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        m_process.setProcessEnvironment(env);
        if (!workDir.isEmpty()) {
            m_process.setWorkingDirectory(workDir);
        }
        m_process.start(program, args);
    }
    ~Instance()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // The next line of output, or empty when none comes within `ms`.
    QString line(int ms = 15000)
    {
        QDeadlineTimer deadline(ms);
        while (!m_process.canReadLine()) {
            if (deadline.hasExpired()
                || !m_process.waitForReadyRead(int(deadline.remainingTime()))) {
                if (!m_process.canReadLine()) {
                    return QString();
                }
            }
        }
        return QString::fromUtf8(m_process.readLine()).trimmed();
    }
    // The exit code, or -1 when it did not end normally within `ms`.
    int exitCode(int ms = 15000)
    {
        if (!m_process.waitForFinished(ms) || m_process.exitStatus() != QProcess::NormalExit) {
            return -1;
        }
        return m_process.exitCode();
    }
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
};

const QString kProbe = QStringLiteral(PROBE_PATH);
const QString kRaise = QStringLiteral("raise_previous_window");

} // namespace

class tst_QtSingleApplication : public QObject {
    Q_OBJECT

private slots:
    void init();
    void metaMethods();
    void simultaneousStarts();
    void secondStartRaisesTheWindow();
    void killedPrimaryIsReplaced();
    void blockedPrimaryTimesOut();
    void installerSecondStart_data();
    void installerSecondStart();
    void outOfDescriptors();

private:
    QScopedPointer<QTemporaryDir> m_dir;
};

void tst_QtSingleApplication::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
}

void tst_QtSingleApplication::metaMethods()
{
    const QMetaObject &mo = QtSingleApplication::staticMetaObject;
    QStringList methods;
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
        methods << QString::fromLatin1(mo.method(i).methodSignature());
    }
    QCOMPARE(methods,
             (QStringList { "messageReceived(QString)", "sendMessage(QString,int)",
                            "sendMessage(QString)", "activateWindow()" }));
    QCOMPARE(mo.method(mo.methodOffset()).methodType(), QMetaMethod::Signal);
}

// Ten instances racing for the lock: one keeps it, every other one hands over its
// message (after one retry if the first was not listening yet) and exits with 0.
void tst_QtSingleApplication::simultaneousStarts()
{
    const QString at = QString::number(QDateTime::currentMSecsSinceEpoch() + 1500);
    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < 10; ++i) {
        instances.emplace_back(new Instance(
            kProbe, { "instance", "tst-simultaneous", "--start-at", at }, m_dir->path()));
    }
    Instance *primary = nullptr;
    int delivered = 0;
    for (const auto &instance : instances) {
        const QString first = instance->line();
        if (first == "primary") {
            QVERIFY2(!primary, "two primaries");
            primary = instance.get();
            continue;
        }
        QVERIFY2(first.startsWith("secondary sent="), qPrintable(first));
        delivered += first.endsWith("=1") ? 1 : 0;
        QCOMPARE(instance->exitCode(), 0);
    }
    QVERIFY(primary);
    QCOMPARE(primary->process().state(), QProcess::Running);
    // Every acknowledged message reached the primary.
    for (int i = 0; i < delivered; ++i) {
        QVERIFY(primary->line().startsWith("message " + kRaise));
    }
    QVERIFY2(delivered > 0, "no secondary reached the primary");
}

// The second start exits with 0; the first one's minimised window comes back.
void tst_QtSingleApplication::secondStartRaisesTheWindow()
{
    Instance primary(kProbe, { "instance", "tst-raise", "--minimized" }, m_dir->path());
    QCOMPARE(primary.line(), QStringLiteral("primary"));

    Instance second(kProbe, { "instance", "tst-raise" }, m_dir->path());
    QCOMPARE(second.line(), QStringLiteral("secondary sent=1"));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(primary.line(), "message " + kRaise + " minimized=0 visible=1");
}

// A primary that dies leaves no lock behind, nor a socket that would keep the next
// primary from hearing later starts.
void tst_QtSingleApplication::killedPrimaryIsReplaced()
{
    Instance first(kProbe, { "instance", "tst-killed" }, m_dir->path());
    QCOMPARE(first.line(), QStringLiteral("primary"));
    first.kill();

    QElapsedTimer timer;
    timer.start();
    Instance next(kProbe, { "instance", "tst-killed" }, m_dir->path());
    QCOMPARE(next.line(), QStringLiteral("primary"));
    // At once: nothing waits for the dead one.
    QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));

    Instance third(kProbe, { "instance", "tst-killed" }, m_dir->path());
    QCOMPARE(third.line(), QStringLiteral("secondary sent=1"));
    QCOMPARE(third.exitCode(), 0);
    QVERIFY(next.line().startsWith("message " + kRaise));
}

// The primary's main thread is busy (as in a silent install): the second start gets
// no answer, gives up after its timeouts and still exits with 0.
void tst_QtSingleApplication::blockedPrimaryTimesOut()
{
    Instance primary(kProbe, { "instance", "tst-blocked", "--block", "20000" }, m_dir->path());
    QCOMPARE(primary.line(), QStringLiteral("primary"));

    QElapsedTimer timer;
    timer.start();
    Instance second(kProbe, { "instance", "tst-blocked" }, m_dir->path());
    QCOMPARE(second.line(), QStringLiteral("secondary sent=0"));
    QCOMPARE(second.exitCode(), 0);
    QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
}

void tst_QtSingleApplication::installerSecondStart_data()
{
    QTest::addColumn<bool>("silent");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("window") << false << 0;
    QTest::newRow("silent") << true << 7;
}

// The installer itself, started while another holder of its id runs: it leaves at
// once, before reading its switches, so "/DEBUG" writes no log. A start with a window
// raises the running one's and exits with 0; a silent one installed nothing and says so
// with exit code 7, without disturbing the running one.
void tst_QtSingleApplication::installerSecondStart()
{
    QFETCH(bool, silent);
    QFETCH(int, exitCode);
    QDir(m_dir->path()).mkdir("registry");
    QDir(m_dir->path()).mkdir("cwd");
    qputenv("MIRVON_REGISTRY_DIR", m_dir->filePath("registry").toUtf8());
    const QString appId = InstallerInfo::instance()->appId();
    QVERIFY(!appId.isEmpty());

    Instance primary(kProbe, { "instance", appId }, m_dir->path());
    QCOMPARE(primary.line(), QStringLiteral("primary"));

    const QString folder = m_dir->filePath("inst");
    QStringList args { "/DEBUG" };
    if (silent) {
        args << "/VERYSILENT"
             << "/DIR=" + folder;
    }
    QElapsedTimer timer;
    timer.start();
    Instance installer(INSTALLER_PATH, args, m_dir->path(), m_dir->filePath("cwd"));
    QCOMPARE(installer.exitCode(), exitCode);
    QVERIFY(!QFile::exists(m_dir->filePath("cwd/MirvonInstaller.log")));
    if (silent) {
        QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(primary.line(1000), QString());
    } else {
        QCOMPARE(primary.line(), "message " + kRaise + " minimized=0 visible=1");
    }
}

// More clients than the first instance has descriptors for: it keeps listening, takes the
// queued ones in as descriptors come free, and a later start is raised.
void tst_QtSingleApplication::outOfDescriptors()
{
    if (qEnvironmentVariableIsSet("MIRVON_SANITIZED")) {
        QSKIP("the undefined-behaviour checks open a pipe to look at an object's type, which a "
              "process out of descriptors cannot");
    }
    const QString id = QStringLiteral("tst_qtsingleapplication-fds");
    Instance primary("/bin/sh", { "-c", "ulimit -n 48 && exec \"$0\" instance \"$1\"", kProbe, id },
                     m_dir->path());
    QCOMPARE(primary.line(), QStringLiteral("primary"));
    const QDir folder(m_dir->filePath("qtsingleapp-" + QString::number(::geteuid())));
    const QStringList sockets = folder.entryList({ "qtsingleapp-*" }, QDir::System);
    QCOMPARE(sockets.size(), 1);
    const QByteArray path = QFile::encodeName(folder.filePath(sockets.first()));

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    std::vector<int> clients;
    for (int i = 0; i < 120; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        QVERIFY(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0);
        clients.push_back(fd);
    }
    QByteArray warnings;
    QTRY_VERIFY_WITH_TIMEOUT(
        (warnings += primary.process().readAllStandardError())
            .contains("QtLocalPeer: cannot take a connection in: Too many open files"),
        10000);
    QVERIFY(QFileInfo::exists(QFile::decodeName(path)));
    for (const int fd : clients) {
        ::close(fd);
    }

    Instance second(kProbe, { "instance", id }, m_dir->path());
    QCOMPARE(second.line(), QStringLiteral("secondary sent=1"));
    QCOMPARE(primary.line(), "message " + kRaise + " minimized=0 visible=1");
}

QTEST_MAIN(tst_QtSingleApplication)
#include "tst_qtsingleapplication.moc"
