#include "installerenvironment.h"

#include <QtTest>

namespace {

const qint64 kMiB = 1 << 20;

} // namespace

// The silent installer under address space limits (as in a crowded 32-bit process), over
// a product of one block larger than a thread's malloc arena and two small ones: the
// decoder threads that decode ahead must never fail an install that a one-thread decode
// completes under the same limit.
class tst_MemoryLimits : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void decodingAheadNeverFails_data();
    void decodingAheadNeverFails();

private:
    // The installer's exit code under `limit` bytes of address space, with `threads`
    // decoder threads (empty: the default, one per core); -2 when it crashed.
    int install(qint64 limit, const QByteArray &threads, QString *log = nullptr);

    QString m_prlimit;
    qint64 m_minimum = 0; // the least whole MiB under which a one-thread decode installs
};

void tst_MemoryLimits::initTestCase()
{
    if (qEnvironmentVariableIsSet("MIRVON_SANITIZED")) {
        QSKIP("a sanitizer's shadow memory does not fit under an address space limit");
    }
    m_prlimit = QStandardPaths::findExecutable("prlimit");
    if (m_prlimit.isEmpty()) {
        QSKIP("prlimit is not installed");
    }
    // Upward in steps of 16 MiB, then halved down to a MiB. Failures come early and
    // take a fraction of a second.
    qint64 failing = 64 * kMiB;
    qint64 passing = failing;
    do {
        failing = passing;
        passing += 16 * kMiB;
        QVERIFY2(passing <= 1024 * kMiB, "a one-thread decode does not install under 1 GiB");
    } while (install(passing, "0") != 0);
    while (passing - failing > kMiB) {
        const qint64 middle = (failing + passing) / 2 / kMiB * kMiB;
        if (install(middle, "0") == 0) {
            passing = middle;
        } else {
            failing = middle;
        }
    }
    m_minimum = passing;
    qInfo("a one-thread decode installs from %lld MiB", m_minimum / kMiB);
}

void tst_MemoryLimits::decodingAheadNeverFails_data()
{
    QTest::addColumn<qint64>("above"); // bytes above the one-thread minimum
    // A quarter of a MiB over the whole MiB found, so within 1.25 MiB of the real least:
    // less than one decoder thread holds (a stack of 1 MiB, a reader of 256 KiB).
    QTest::newRow("the minimum") << kMiB / 4;
    // Where decoder threads could make malloc arenas of their own (glibc maps 128 MiB to
    // make one and keeps 64 for good), one more for every 64 MiB higher.
    QTest::newRow("72 MiB above") << 72 * kMiB;
    QTest::newRow("96 MiB above") << 96 * kMiB;
    QTest::newRow("160 MiB above") << 160 * kMiB;
}

void tst_MemoryLimits::decodingAheadNeverFails()
{
    QFETCH(qint64, above);
    const qint64 limit = m_minimum + above;
    if (install(limit, "0") != 0) {
        // glibc gives the install thread an arena of its own only where 128 MiB are free
        // when it first allocates: a one-thread decode fails above its least too.
        QSKIP("a one-thread decode fails under this limit: nothing to compare");
    }
    QString log;
    const int exitCode = install(limit, QByteArray(), &log);
    QVERIFY2(exitCode == 0,
             qPrintable(QString("%1 bytes: exit code %2\n%3").arg(limit).arg(exitCode).arg(log)));
}

int tst_MemoryLimits::install(qint64 limit, const QByteArray &threads, QString *log)
{
    QTemporaryDir root;
    if (!root.isValid() || !QDir(root.path()).mkpath("registry")
        || !QDir(root.path()).mkpath("home/Desktop")) {
        return -1;
    }
    QProcessEnvironment env = installerEnvironment(root.path(), root.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    if (threads.isEmpty()) {
        env.remove("MIRVON_DECODE_THREADS");
    } else {
        env.insert("MIRVON_DECODE_THREADS", QString::fromLatin1(threads));
    }
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(root.path());
    const QString logFile = root.filePath("install.log");
    p.start(m_prlimit,
            { "--as=" + QString::number(limit), "--", MEMORY_INSTALLER_PATH, "/VERYSILENT",
              "/LOG=" + logFile, "/DIR=" + root.filePath("Tolva") });
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (log) {
        QFile file(logFile);
        *log = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
}

QTEST_GUILESS_MAIN(tst_MemoryLimits)
#include "tst_memorylimits.moc"
