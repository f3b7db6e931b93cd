/*
 * Runs the built installer as a child process and judges it by its exit code, its stderr, its log
 * and the folders it creates; classify() alone calls the argument parser directly. init() gives
 * each row a fresh folder tree and environment, so no row sees what another left. run() collects
 * the results, and kills the installer once its window is traced. The tables write "@" for the
 * test folder, whose path is known only at run time; the tests put it in before the run.
 */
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
// Takes the place of the exit code when run() kills the installer because its window came up, so
// one table column can expect either a code or a window.
const int kWindowShown = -3;

struct Run {
    int exitCode = -1;
    QString stderrText;
    QStringList logLines; // the "Info:" part of each log line
    bool logExists = false;
};

// The "Info:" part of each line of the log at `path`.
QStringList logInfoLines(const QString &path)
{
    // A log that cannot be opened gives an empty list, the same as one without any matching line.
    QStringList lines;
    QFile log(path);
    if (log.open(QIODevice::ReadOnly)) {
        for (const QString &line : QString::fromUtf8(log.readAll()).split('\n')) {
            const int info = line.indexOf(" Info:");
            if (info >= 0) {
                // " Info:" is 6 characters long, so the text starts at info + 6; lines without the
                // marker are left out.
                lines << line.mid(info + 6);
            }
        }
    }
    return lines;
}

} // namespace

// QtTest calls the private slots by name: init() before each test and each of its rows, and a slot
// ending in _data to fill the table that its test reads with QFETCH.
class tst_Startup : public QObject {
    Q_OBJECT

private slots:
    void init();
    void classify_data();
    void classify();
    void switches_data();
    void switches();
    void debugInThirdPlace();
    void logAppendsAcrossRuns();
    void logSwitch_data();
    void logSwitch();
    void silentWithoutDisplay_data();
    void silentWithoutDisplay();

private:
    Run run(const QStringList &args);

    QScopedPointer<QTemporaryDir> m_dir;
    QProcessEnvironment m_env; // the installer's, set up by init()
    QString m_default; // install folder found through the seeded uninstall entry
};

void tst_Startup::init()
{
    // Deletes the folder of the row before, with all that its run left there.
    m_dir.reset(new QTemporaryDir);
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    QDir(m_dir->path()).mkdir("registry");
    QDir(m_dir->path()).mkdir("cwd");
    QDir(m_dir->path()).mkdir("logs");
    qputenv("MIRVON_REGISTRY_DIR", m_dir->filePath("registry").toUtf8());
    // Point the default folder into the test's folder instead of /opt.
    m_default = m_dir->filePath("default");
    QVERIFY(platform::registrySetString(platform::RegistryView::Bits64, kUninstallKey,
                                        L"InstallLocation", m_default.toStdWString()));
    // The temporary folder is the test's, where "/LOG" alone writes.
    m_env = installerEnvironment(m_dir->path(), m_dir->path());
    // Lets the installer open its window on a machine without a display.
    m_env.insert("QT_QPA_PLATFORM", "offscreen");
}

// Looks every 100 ms instead of waiting for the end, since an installer that shows its window
// would wait for somebody to close it. The search covers all the output so far, so a trace that
// arrives in two pieces is still found. A run longer than 60 s is killed as well.
Run tst_Startup::run(const QStringList &args)
{
    QProcess p;
    p.setProcessEnvironment(m_env);
    p.setWorkingDirectory(m_dir->filePath("cwd"));
    p.start(INSTALLER_PATH, args);
    Run r;
    QElapsedTimer clock;
    clock.start();
    while (!p.waitForFinished(100)) {
        r.stderrText += QString::fromUtf8(p.readAllStandardError());
        if (r.stderrText.contains(kWindow) || clock.elapsed() > 60000) {
            p.kill();
            // The log and the folders are looked at only after the killed process is gone.
            p.waitForFinished();
            r.exitCode = r.stderrText.contains(kWindow) ? kWindowShown : -1;
            break;
        }
    }
    r.stderrText += QString::fromUtf8(p.readAllStandardError());
    // A killed process counts as crashed, so without this test the window marker would be
    // overwritten with -2, the value for every other abnormal end.
    if (r.exitCode != kWindowShown) {
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    }
    // This is the log that "/DEBUG" writes in the start folder; tests of "/LOG" read theirs by
    // path.
    r.logExists = QFile::exists(m_dir->filePath("cwd/MirvonInstaller.log"));
    r.logLines = logInfoLines(m_dir->filePath("cwd/MirvonInstaller.log"));
    return r;
}

void tst_Startup::classify_data()
{
    QTest::addColumn<QByteArray>("argument");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("path"); // the folder of "/DIR=", the file of "/LOG"

    const int dir = InstallerSwitch::Dir;
    const int log = InstallerSwitch::Log;
    QTest::newRow("relative dir") << QByteArray("/DIR=relinst") << dir << "/start/here/relinst";
    // Joined to the start folder this is /start/here/./a/../b/, which is then cleaned, losing the
    // last slash too.
    QTest::newRow("relative dir with dots")
        << QByteArray("/DIR=./a/../b/") << dir << "/start/here/b";
    QTest::newRow("parent dir") << QByteArray("/DIR=../up") << dir << "/start/up";
    // Only relative paths are cleaned: the double slash and the last one stay.
    QTest::newRow("absolute dir, as given") << QByteArray("/DIR=/srv//x/") << dir << "/srv//x/";
    // An empty value must not turn into the start folder; the "empty dir" row of switches_data()
    // shows the install failing on it.
    QTest::newRow("empty dir stays empty") << QByteArray("/DIR=") << dir << "";
    QTest::newRow("non-ASCII dir") << QByteArray("/DIR=加速器") << dir << "/start/here/加速器";
    // Names match in any case; values keep theirs.
    QTest::newRow("mixed-case dir")
        << QByteArray("/Dir=Mixed/Case") << dir << "/start/here/Mixed/Case";
    QTest::newRow("lower-case dir") << QByteArray("/dir=/A") << dir << "/A";
    QTest::newRow("lower-case silent")
        << QByteArray("/verysilent") << int(InstallerSwitch::VerySilent) << "";
    QTest::newRow("mixed-case silent")
        << QByteArray("/VerySilent") << int(InstallerSwitch::VerySilent) << "";
    // A switch that takes no value must match as a whole, so "=1" makes it an unknown one.
    QTest::newRow("silent, appended")
        << QByteArray("/VERYSILENT=1") << int(InstallerSwitch::Other) << "";
    QTest::newRow("lower-case start") << QByteArray("/start") << int(InstallerSwitch::Start) << "";
    QTest::newRow("lower-case debug") << QByteArray("/debug") << int(InstallerSwitch::Debug) << "";
    QTest::newRow("absolute log") << QByteArray("/LOG=/var/Log/Setup.LOG") << log
                                  << "/var/Log/Setup.LOG";
    QTest::newRow("relative log") << QByteArray("/log=../logs/A b.txt") << log
                                  << "/start/logs/A b.txt";
    // Without "=" the log goes to the temporary folder under a fixed name, while a relative name
    // is taken from the start folder.
    QTest::newRow("log alone") << QByteArray("/LOG") << log << "/tmp/here/MirvonInstaller.log";
    QTest::newRow("log alone, lower case")
        << QByteArray("/log") << log << "/tmp/here/MirvonInstaller.log";
    QTest::newRow("empty log stays empty") << QByteArray("/LOG=") << log << "";
    QTest::newRow("log, appended") << QByteArray("/LOGFILE") << int(InstallerSwitch::Other) << "";
    for (const char *tool :
         { "/SP-", "/suppressmsgboxes", "/NORESTART", "/NoCancel", "/NORESTARTAPPLICATIONS" }) {
        QTest::newRow(tool) << QByteArray(tool) << int(InstallerSwitch::NoEffect) << "";
    }
    QTest::newRow("tool switch, shortened")
        << QByteArray("/SP") << int(InstallerSwitch::Other) << "";
}

// Paths are made absolute against the start folder when they are read.
void tst_Startup::classify()
{
    QFETCH(QByteArray, argument);
    QFETCH(int, kind);
    QFETCH(QString, path);
    const InstallerSwitch sw
        = classifyArgument(argument, QStringLiteral("/start/here"), QStringLiteral("/tmp/here"));
    QCOMPARE(int(sw.kind), kind);
    // Log rows are checked against sw.log and all others against sw.dir, so a row such as "/START"
    // also checks that no folder was set.
    QCOMPARE(kind == InstallerSwitch::Log ? sw.log : sw.dir, path);
}

void tst_Startup::switches_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outcome"); // stderr marker of the road taken ("@": test folder)
    QTest::addColumn<QString>("createdFolder"); // relative to the test folder, or empty

    QTest::newRow("no arguments") << QStringList() << kWindowShown << kWindow << QString();
    QTest::newRow("lower case") << QStringList { "/verysilent" } << 0 << QString() << "default";
    // Not the silent switch any more, so the window comes up and nothing is installed.
    QTest::newRow("appended") << QStringList { "/VERYSILENT=1" } << kWindowShown << kWindow
                              << QString();
    QTest::newRow("start alone") << QStringList { "/START" } << kWindowShown << kWindow
                                 << QString();
    QTest::newRow("silent, default folder")
        << QStringList { "/VERYSILENT" } << 0 << QString() << "default";
    // The child starts in cwd, so "lower" has to end up there and not beside it.
    QTest::newRow("lower-case dir")
        << QStringList { "/VeRySiLeNt", "/dir=lower" } << 0 << QString() << "cwd/lower";
    // The silent switch stands between the two folders: the install still waits for the last one,
    // and "a" must not appear.
    QTest::newRow("last dir wins")
        << QStringList { "/DIR=@/a", "/VERYSILENT", "/DIR=@/b" } << 0 << QString() << "b";
    QTest::newRow("last dir wins, with a log")
        << QStringList { "/LOG=@/logs/x.log", "/DIR=@/a", "/verysilent", "/Dir=@/b" } << 0
        << QString() << "b";
    // What winget and other deployment tools pass.
    QTest::newRow("deployment tool")
        << QStringList { "/SP-",       "/VERYSILENT",       "/SUPPRESSMSGBOXES",
                         "/NORESTART", "/LOG=@/logs/x.log", "/DIR=@/a" }
        << 0 << QString() << "a";
    // Reported on the debug channel; the install goes on.
    QTest::newRow("log cannot be opened")
        << QStringList { "/VERYSILENT", "/LOG=@/missing/x.log", "/DIR=@/a" } << 0
        << "@/missing/x.log: "
        << "a";
    // The trace must show the folder already made absolute; with the window open nothing has been
    // created yet.
    QTest::newRow("relative dir, window") << QStringList { "/DIR=rel" } << kWindowShown
                                          << QString(kWindow) + "@/cwd/rel" << QString();
    QTest::newRow("relative dir, silent")
        << QStringList { "/VERYSILENT", "/DIR=rel" } << 0 << QString() << "cwd/rel";
    // Fails with exit code 1 and does not fall back on the default folder.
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
    // Checks the wrong folders as well as the right one: for "b" all the others must be missing,
    // and an empty createdFolder means that none may exist. A row that creates a new folder needs
    // it added here.
    for (const char *folder : { "default", "a", "b", "lower", "cwd/lower", "cwd/rel" }) {
        QCOMPARE(QFileInfo::exists(m_dir->filePath(folder)), createdFolder == folder);
    }
    // Matches only an argument that is exactly "/DIR=", not one with a folder after it.
    if (args.contains("/DIR=")) {
        // value() gives an empty string when the log is too short, so the comparison fails without
        // reading past the end.
        QCOMPARE(r.logLines.value(1), QStringLiteral("创建文件夹失败（）"));
    }
}

void tst_Startup::debugInThirdPlace()
{
    // Arguments before "/DEBUG" are not logged, yet they count: the first one logged is number 4.
    // Its "%1" must come out unchanged. "/VERYSILENT=1" is not the silent switch, so this run ends
    // at the window.
    const Run r = run({ "one", "/VERYSILENT=1", "/DEBUG", "四 %1", "/DIR=x" });
    QCOMPARE(
        r.logLines,
        QStringList({ "日志初始化成功", "命令行参数（4）：四 %1", "命令行参数（5）：/DIR=x" }));

    // With the first run's log gone, logExists tells about the second run alone, which has no
    // "/DEBUG" and must write none even though it fails.
    QVERIFY(QFile::remove(m_dir->filePath("cwd/MirvonInstaller.log")));
    const Run none = run({ "/VERYSILENT", "/DIR=" });
    QCOMPARE(none.exitCode, 1);
    QVERIFY(!none.logExists);
}

void tst_Startup::logAppendsAcrossRuns()
{
    // The second run adds to the first one's log. Its repeated "/DEBUG" is logged as argument 3
    // and then opens the log again, hence the third opening line.
    run({ "/DEBUG", "first" });
    const Run second = run({ "/DEBUG", "second", "/DEBUG" });
    QCOMPARE(
        second.logLines,
        QStringList({ "日志初始化成功", "命令行参数（2）：first", "日志初始化成功",
                      "命令行参数（2）：second", "命令行参数（3）：/DEBUG", "日志初始化成功" }));
}

void tst_Startup::logSwitch_data()
{
    QTest::addColumn<QStringList>("args"); // "@": the test folder
    QTest::addColumn<QString>("log"); // relative to the test folder
    QTest::addColumn<QStringList>("lines");

    // Arguments before the log switch are not logged, as before "/DEBUG".
    QTest::newRow("absolute") << QStringList { "one", "/LOG=@/logs/abs.log", "three" }
                              << "logs/abs.log"
                              << QStringList { "日志初始化成功", "命令行参数（3）：three" };
    // Taken from cwd, "../logs" is the logs folder next to it.
    QTest::newRow("relative to the start folder")
        << QStringList { "/Log=../logs/rel.log", "/START" } << "logs/rel.log"
        << QStringList { "日志初始化成功", "命令行参数（2）：/START" };
    QTest::newRow("alone, into the temporary folder")
        << QStringList { "/log", "two" } << "MirvonInstaller.log"
        << QStringList { "日志初始化成功", "命令行参数（2）：two" };
    // The later log takes over; the earlier one keeps what it has.
    QTest::newRow("after /DEBUG") << QStringList { "/DEBUG", "/LOG=@/logs/late.log", "three" }
                                  << "logs/late.log"
                                  << QStringList { "日志初始化成功", "命令行参数（3）：three" };
    // The failed switch is logged as argument 2, then the opening line comes once more and
    // argument 3 follows in the same log.
    QTest::newRow("one that cannot be opened leaves /DEBUG's on")
        << QStringList { "/DEBUG", "/LOG=@/missing/x.log", "three" } << "cwd/MirvonInstaller.log"
        << QStringList { "日志初始化成功", "命令行参数（2）：/LOG=@/missing/x.log",
                         "日志初始化成功", "命令行参数（3）：three" };
}

void tst_Startup::logSwitch()
{
    QFETCH(QStringList, args);
    QFETCH(QString, log);
    QFETCH(QStringList, lines);
    // The expected lines hold "@" too, where a logged argument contains the test folder.
    for (QStringList *list : { &args, &lines }) {
        for (QString &a : *list) {
            a.replace("@", m_dir->path());
        }
    }
    const Run r = run(args);
    QCOMPARE(r.exitCode, kWindowShown);
    QCOMPARE(logInfoLines(m_dir->filePath(log)), lines);
    // When "/LOG" takes over from "/DEBUG", the first log must end with that switch as argument 2,
    // without "three". Where the log stays in cwd, the comparison above has covered it. Rows
    // without "/DEBUG" must leave no log there.
    if (args.first() == "/DEBUG" && !log.startsWith("cwd/")) {
        QCOMPARE(r.logLines, QStringList({ "日志初始化成功", "命令行参数（2）：" + args[1] }));
    } else if (!args.contains("/DEBUG")) {
        QVERIFY(!r.logExists);
    }
}

void tst_Startup::silentWithoutDisplay_data()
{
    QTest::addColumn<QString>("variable");
    // Each one empty, the others unset: none names a display.
    QTest::newRow("DISPLAY") << "DISPLAY";
    QTest::newRow("WAYLAND_DISPLAY") << "WAYLAND_DISPLAY";
    QTest::newRow("QT_QPA_PLATFORM") << "QT_QPA_PLATFORM";
}

void tst_Startup::silentWithoutDisplay()
{
    QFETCH(QString, variable);
    // init() has set QT_QPA_PLATFORM to offscreen, which would hide the lack of a display.
    for (const char *name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM" }) {
        m_env.remove(name);
    }
    // Set but empty, which a check for mere presence would take for a display.
    m_env.insert(variable, QString());
    const Run r = run({ "/VERYSILENT", "/DIR=" + m_dir->filePath("a") });
    QVERIFY2(r.exitCode == 0, qPrintable(r.stderrText));
    // An exit code of 0 alone would not show that files were installed.
    QVERIFY(QFileInfo::exists(m_dir->filePath("a/tolva.exe")));
}

// Creates no GUI application, so the test itself needs no display; the windows belong to the child
// process.
QTEST_GUILESS_MAIN(tst_Startup)
#include "tst_startup.moc"
