#include "installerinfo.h"
#include "platform.h"
#include "registryvalues.h"

#include <QtTest>

#include <thread>

namespace {

const std::wstring kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                   L"6D2E4A91-58C3-4F07-A1B6-93E0C5D27F48_is1";

// Keeps the process's current directory across a test.
struct CurrentDirRestorer {
    QString saved = QDir::currentPath();
    ~CurrentDirRestorer() { QDir::setCurrent(saved); }
};

QMap<QString, QString> runProbe(const QString &program, const QString &registryDir)
{
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("MIRVON_REGISTRY_DIR"), registryDir);
    probe.setProcessEnvironment(env);
    probe.start(program, QStringList());
    probe.waitForFinished(30000);
    QMap<QString, QString> out;
    for (const QString &line : QString::fromUtf8(probe.readAllStandardOutput()).split('\n')) {
        const int eq = line.indexOf('=');
        if (eq > 0) {
            out.insert(line.left(eq), line.mid(eq + 1));
        }
    }
    return out;
}

} // namespace

class tst_InstallerInfo : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void defaultInstallFolder_data();
    void defaultInstallFolder();
    void getterAfterExitIsEmpty();
    void channelFromPatchedExecutable();
    void constants();
    void logIsOffWithoutOpen();
    void logNeverWritesThroughALink();
    void logLinesStayWholeAcrossThreads();

private:
    QTemporaryDir m_registry;
};

void tst_InstallerInfo::initTestCase()
{
    QVERIFY2(m_registry.isValid(), qPrintable(m_registry.errorString()));
    // The in-process context must read an empty store, never the user's own.
    qputenv("MIRVON_REGISTRY_DIR", m_registry.path().toUtf8());
}

void tst_InstallerInfo::defaultInstallFolder_data()
{
    QTest::addColumn<bool>("hasEntry");
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("expected");
    QTest::newRow("no entry") << false << QString() << "/opt/Tolva";
    QTest::newRow("location kept unchanged") << true << "C:\\Games\\Tolva\\"
                                             << "C:\\Games\\Tolva\\";
    QTest::newRow("entry without location") << true << QString() << "/opt/Tolva";
}

void tst_InstallerInfo::defaultInstallFolder()
{
    QFETCH(bool, hasEntry);
    QFETCH(QString, location);
    QFETCH(QString, expected);

    QTemporaryDir registry;
    QVERIFY2(registry.isValid(), qPrintable(registry.errorString()));
    qputenv("MIRVON_REGISTRY_DIR", registry.path().toUtf8());
    if (hasEntry) {
        QVERIFY(platform::registrySetString(platform::RegistryView::Bits64, kUninstallKey,
                                            L"DisplayName", L"Tolva加速器"));
        if (!location.isEmpty()) {
            QVERIFY(platform::registrySetString(platform::RegistryView::Bits64, kUninstallKey,
                                                L"InstallLocation", location.toStdWString()));
        }
    }

    const QMap<QString, QString> out = runProbe(PROBE_PATH, registry.path());
    QCOMPARE(out.value("installPath"), expected);
    // Only an entry with a location survives the lookup.
    QCOMPARE(registryHasValue(platform::RegistryView::Bits64, kUninstallKey, L"DisplayName"),
             !location.isEmpty());
    qputenv("MIRVON_REGISTRY_DIR", m_registry.path().toUtf8());
}

void tst_InstallerInfo::getterAfterExitIsEmpty()
{
    const QMap<QString, QString> out = runProbe(PROBE_PATH, m_registry.path());
    QCOMPARE(out.value("installPath"), QStringLiteral("/opt/Tolva"));
    QCOMPARE(out.value("afterExit"), QStringLiteral("[][]"));
}

void tst_InstallerInfo::channelFromPatchedExecutable()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString copy = dir.filePath("probe");
    QVERIFY(QFile::copy(PROBE_PATH, copy));
    QCOMPARE(runProbe(copy, m_registry.path()).value("channel"), QStringLiteral("guanwang"));

    struct Case {
        QString code;
        int exitCode;
        QString channel;
    };
    const Case cases[] = {
        { QStringLiteral("baidu_sem"), 0, QStringLiteral("baidu_sem") },
        { QStringLiteral("渠道"), 0, QStringLiteral("渠道") },
        { QStringLiteral("x"), 0, QStringLiteral("x") }, // shorter code: the rest is cleared
        { QString(23, 'a'), 0, QString(23, 'a') },
        { QString(24, 'b'), 1, QString(23, 'a') }, // too long: refused, file unchanged
    };
    for (const Case &c : cases) {
        QProcess stamp;
        stamp.start(CHANNELSTAMP_PATH, { copy, c.code });
        QVERIFY(stamp.waitForFinished(30000));
        QCOMPARE(stamp.exitCode(), c.exitCode);
        QCOMPARE(runProbe(copy, m_registry.path()).value("channel"), c.channel);
    }
}

void tst_InstallerInfo::constants()
{
    InstallerInfo *info = InstallerInfo::instance();
    QCOMPARE(info->appId(), QStringLiteral("6D2E4A91-58C3-4F07-A1B6-93E0C5D27F48"));
    QCOMPARE(info->productName(), QStringLiteral("Tolva"));
    QCOMPARE(info->displayName(), QStringLiteral("Tolva加速器"));
    QCOMPARE(info->processName(), QStringLiteral("tolva.exe"));
    QCOMPARE(info->sdkProcessName(), QStringLiteral("tolvaSdk.exe"));
    QCOMPARE(info->exeName(), QStringLiteral("tolva.exe"));
    QCOMPARE(info->channel(), QStringLiteral("guanwang"));
    const QString saved = info->installPath();
    info->setInstallPath(QStringLiteral("/tmp/其它"));
    QCOMPARE(info->installPath(), QStringLiteral("/tmp/其它"));
    info->setInstallPath(saved);
}

void tst_InstallerInfo::logIsOffWithoutOpen()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    CurrentDirRestorer restorer;
    QVERIFY(QDir::setCurrent(dir.path()));
    INSTL_LOG(LogStep::kStartUp, QStringLiteral("not written"));
    QVERIFY(!QFile::exists(dir.filePath("MirvonInstaller.log")));
}

// The start folder of an elevated installer may be writable by others: a link planted
// at the log's name is not followed, and the log stays off.
void tst_InstallerInfo::logNeverWritesThroughALink()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    CurrentDirRestorer restorer;
    QVERIFY(QDir::setCurrent(dir.path()));
    QFile victim(dir.filePath("victim"));
    QVERIFY(victim.open(QIODevice::WriteOnly));
    victim.write("untouched");
    victim.close();
    QVERIFY(QFile::link(dir.filePath("victim"), dir.filePath("MirvonInstaller.log")));
    InstallerInfo::instance()->openLog();
    INSTL_LOG(LogStep::kStartUp, QStringLiteral("never written"));
    QVERIFY(victim.open(QIODevice::ReadOnly));
    QCOMPARE(victim.readAll(), QByteArray("untouched"));
}

void tst_InstallerInfo::logLinesStayWholeAcrossThreads()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    CurrentDirRestorer restorer;
    QVERIFY(QDir::setCurrent(dir.path()));
    InstallerInfo::instance()->openLog();

    const int kLines = 2000;
    // Long messages make interleaving likely if a line were written in pieces.
    const QString payload(300, QLatin1Char('x'));
    auto writer = [&](const QString &who) {
        for (int i = 0; i < kLines; ++i) {
            INSTL_LOG(LogStep::kStartUp, who + QString::number(i) + payload);
        }
    };
    std::thread worker(writer, QStringLiteral("worker"));
    writer(QStringLiteral("main"));
    worker.join();

    QFile log(dir.filePath("MirvonInstaller.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().split('\n');
    QCOMPARE(lines.size(), 2 * kLines + 1);
    QVERIFY(lines.last().isEmpty());
    const QRegularExpression shape(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{1,3} "
                       "File:\\(.*tst_installerinfo\\.cpp\\) "
                       "Line:\\(\\d+\\) Function:\\(.*\\) Info:(main|worker)\\d+x{300}$"));
    for (int i = 0; i < lines.size() - 1; ++i) {
        QVERIFY2(shape.match(QString::fromUtf8(lines[i])).hasMatch(), lines[i].constData());
    }
}

QTEST_GUILESS_MAIN(tst_InstallerInfo)
#include "tst_installerinfo.moc"
