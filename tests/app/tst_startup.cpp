#include "commandline.h"
#include "installerenvironment.h"
#include "platform.h"

#include <QtTest>

namespace {

const std::wstring kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                   L"6D2E4A91-58C3-4F07-A1B6-93E0C5D27F48_is1";

// The window's constructor traces the folder it shows; seeing it means the
// interactive road was taken. The window is then closed by the test.
const char kWindow[] = "get instl path : ";
const int kWindowShown = -3;

struct Run {
    int exitCode = -1;
    QString stderrText;
    QStringList logLines; // the "Info:" part of each log line
    bool logExists = false;
};

} // namespace

class tst_Startup : public QObject {
    Q_OBJECT

private slots:
    void init();
    void dirSwitch_data();
    void dirSwitch();
    void switches_data();
    void switches();
    void debugInThirdPlace();
    void logAppendsAcrossRuns();

private:
    Run run(const QStringList &args);

    QScopedPointer<QTemporaryDir> m_dir;
    QString m_default; // install folder found through the seeded uninstall entry
};

void tst_Startup::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    QDir(m_dir->path()).mkdir("registry");
    QDir(m_dir->path()).mkdir("cwd");
    qputenv("MIRVON_REGISTRY_DIR", m_dir->filePath("registry").toUtf8());
    // Point the default folder into the test's folder instead of /opt.
    m_default = m_dir->filePath("default");
    QVERIFY(platform::registrySetString(platform::RegistryView::Bits64, kUninstallKey,
                                        L"InstallLocation", m_default.toStdWString()));
}

Run tst_Startup::run(const QStringList &args)
{
    QProcess p;
    QProcessEnvironment env = installerEnvironment(m_dir->path(), m_dir->path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(m_dir->filePath("cwd"));
    p.start(INSTALLER_PATH, args);
    Run r;
    QElapsedTimer clock;
    clock.start();
    while (!p.waitForFinished(100)) {
        r.stderrText += QString::fromUtf8(p.readAllStandardError());
        if (r.stderrText.contains(kWindow) || clock.elapsed() > 60000) {
            p.kill();
            p.waitForFinished();
            r.exitCode = r.stderrText.contains(kWindow) ? kWindowShown : -1;
            break;
        }
    }
    r.stderrText += QString::fromUtf8(p.readAllStandardError());
    if (r.exitCode != kWindowShown) {
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    }
    QFile log(m_dir->filePath("cwd/MirvonInstaller.log"));
    r.logExists = log.exists();
    if (log.open(QIODevice::ReadOnly)) {
        for (const QString &line : QString::fromUtf8(log.readAll()).split('\n')) {
            const int info = line.indexOf(" Info:");
            if (info >= 0) {
                r.logLines << line.mid(info + 6);
            }
        }
    }
    return r;
}

void tst_Startup::dirSwitch_data()
{
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<QString>("dir");
    QTest::newRow("relative") << QByteArray("/DIR=relinst") << "/start/here/relinst";
    QTest::newRow("relative with dots") << QByteArray("/DIR=./a/../b/") << "/start/here/b";
    QTest::newRow("parent") << QByteArray("/DIR=../up") << "/start/up";
    QTest::newRow("absolute, as given") << QByteArray("/DIR=/srv//x/") << "/srv//x/";
    QTest::newRow("empty stays empty") << QByteArray("/DIR=") << "";
    QTest::newRow("non-ASCII") << QByteArray("/DIR=加速器") << "/start/here/加速器";
}

// A relative folder is made absolute against the start folder when it is read.
void tst_Startup::dirSwitch()
{
    QFETCH(QByteArray, argument);
    QFETCH(QString, dir);
    const InstallerSwitch sw = classifyArgument(argument, QStringLiteral("/start/here"));
    QCOMPARE(sw.kind, InstallerSwitch::Dir);
    QCOMPARE(sw.dir, dir);
}

void tst_Startup::switches_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outcome"); // stderr marker of the road taken ("@": test folder)
    QTest::addColumn<QString>("createdFolder"); // relative to the test folder, or empty

    QTest::newRow("no arguments") << QStringList() << kWindowShown << kWindow << QString();
    QTest::newRow("lower case") << QStringList { "/verysilent" } << kWindowShown << kWindow
                                << QString();
    QTest::newRow("appended") << QStringList { "/VERYSILENT=1" } << kWindowShown << kWindow
                              << QString();
    QTest::newRow("start alone") << QStringList { "/START" } << kWindowShown << kWindow
                                 << QString();
    QTest::newRow("silent, default folder")
        << QStringList { "/VERYSILENT" } << 0 << QString() << "default";
    QTest::newRow("lower-case dir ignored")
        << QStringList { "/VERYSILENT", "/dir=lower" } << 0 << QString() << "default";
    QTest::newRow("last dir wins")
        << QStringList { "/DIR=@/a", "/VERYSILENT", "/DIR=@/b" } << 0 << QString() << "b";
    QTest::newRow("relative dir, window") << QStringList { "/DIR=rel" } << kWindowShown
                                          << QString(kWindow) + "@/cwd/rel" << QString();
    QTest::newRow("relative dir, silent")
        << QStringList { "/VERYSILENT", "/DIR=rel" } << 0 << QString() << "cwd/rel";
    QTest::newRow("empty dir") << QStringList { "/VERYSILENT", "/DIR=" } << 1 << QString()
                               << QString();
}

void tst_Startup::switches()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, outcome);
    QFETCH(QString, createdFolder);

    for (QString &a : args) {
        a.replace("@", m_dir->path());
    }
    outcome.replace("@", m_dir->path());
    args << "/DEBUG";
    const Run r = run(args);
    QCOMPARE(r.exitCode, exitCode);
    if (!outcome.isEmpty()) {
        QVERIFY2(r.stderrText.contains(outcome), qPrintable(r.stderrText));
    }
    for (const char *folder : { "default", "a", "b", "lower", "cwd/lower", "cwd/rel" }) {
        QCOMPARE(QFileInfo::exists(m_dir->filePath(folder)), createdFolder == folder);
    }
    if (args.contains("/DIR=")) {
        QCOMPARE(r.logLines.value(1), QStringLiteral("创建文件夹失败（）"));
    }
}

void tst_Startup::debugInThirdPlace()
{
    const Run r = run({ "one", "/VERYSILENT=1", "/DEBUG", "四 %1", "/DIR=x" });
    QCOMPARE(
        r.logLines,
        QStringList({ "日志初始化成功", "命令行参数（4）：四 %1", "命令行参数（5）：/DIR=x" }));

    QVERIFY(QFile::remove(m_dir->filePath("cwd/MirvonInstaller.log")));
    const Run none = run({ "/VERYSILENT", "/DIR=" });
    QCOMPARE(none.exitCode, 1);
    QVERIFY(!none.logExists);
}

void tst_Startup::logAppendsAcrossRuns()
{
    run({ "/DEBUG", "first" });
    const Run second = run({ "/DEBUG", "second", "/DEBUG" });
    QCOMPARE(
        second.logLines,
        QStringList({ "日志初始化成功", "命令行参数（2）：first", "日志初始化成功",
                      "命令行参数（2）：second", "命令行参数（3）：/DEBUG", "日志初始化成功" }));
}

QTEST_GUILESS_MAIN(tst_Startup)
#include "tst_startup.moc"
