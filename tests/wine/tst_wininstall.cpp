/*
 * Runs the built Windows installer under Wine with the switches of a silent install and checks its
 * exit code, the unpacked files, the registry, the shell links and the log. Commands go through
 * wine(), registry values are read back with Wine's reg tool, and driveC() gives the Unix path of
 * a file on the C: drive. The Wine prefix keeps its state between the cases and between test runs,
 * so a case clears the folders or keys that its result depends on before it installs. The installs
 * are started with m_work as their working directory, and the cases that read MirvonInstaller.log
 * look for it there.
 */
#include "readfile.h"

#include <QtTest>

namespace {

const QString kInstaller = QStringLiteral(WIN_APP_BUILD "/app/QMirvonInstaller.exe");
const QString kManifest = QStringLiteral(WIN_APP_BUILD "/res/payload/json/fileMd5.json");
const QString kPrefix = QStringLiteral(WINE_PREFIX);
const QString kWine = QStringLiteral("/usr/lib/wine/wine64");
const QString kUninstallKey
    = QStringLiteral("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                     "6D2E4A91-58C3-4F07-A1B6-93E0C5D27F48_is1");
// An uninstall entry that no install writes but that an install has to remove; silentInstall()
// plants one to see it go.
const QString kRetiredKey
    = QStringLiteral("HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                     "A47F0C3E-2B91-4D6A-8E53-71C9B0F2D864_is1");

// The debug setting silences Wine's own diagnostics. The empty override disables mscoree and
// mshtml, so that a new prefix does not stop to offer Mono or Gecko for installation.
QProcessEnvironment wineEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WINEPREFIX", kPrefix);
    env.insert("WINEDEBUG", "-all");
    env.insert("WINEDLLOVERRIDES", "mscoree,mshtml=");
    return env;
}

// The two negative codes are made up here: -1 for a run that did not start or did not end in time,
// -2 for one that crashed. Neither can pass for the 0 or 4 that the cases expect.
struct Result {
    int exitCode = -1;
    QByteArray out;
};

// Runs one command and waits for it; the first element of args is the Windows program, which may
// also be a tool of Wine's own such as reg or cmd. After a timeout the result carries no output,
// and the error output is not returned in any case.
Result wine(const QStringList &args, const QString &workDir = QString(),
            const QProcessEnvironment &env = wineEnvironment(), int timeoutMs = 120000)
{
    QProcess p;
    p.setProcessEnvironment(env);
    if (!workDir.isEmpty()) {
        p.setWorkingDirectory(workDir);
    }
    p.start(kWine, args);
    Result r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        // Collects the killed process before the QProcess object is destroyed, which must not
        // happen while it still runs.
        p.waitForFinished();
        return r;
    }
    // QProcess gives a meaningful exit code only after a normal exit.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = p.readAllStandardOutput();
    return r;
}

// One value of `reg query`, as "TYPE data", or empty when absent.
QString regValue(const QString &key, const QString &name, const QString &view)
{
    const Result r = wine({ "reg", "query", key, "/v", name, view });
    if (r.exitCode != 0) {
        return QString();
    }
    for (const QString &line : QString::fromUtf8(r.out).split(QRegularExpression("[\r\n]+"))) {
        // Columns are separated by several blanks, so splitting at two or more keeps a single
        // space inside the data. A line with the name InstallLocation, the type REG_SZ and the
        // data C:\mirvon winget\Tolva gives three parts, and the result is "REG_SZ C:\mirvon
        // winget\Tolva".
        const QStringList parts = line.trimmed().split(QRegularExpression("\\s{2,}|\\t"));
        // Registry value names ignore case. Two parts are enough, because a value with empty data
        // shows only its name and type.
        if (parts.size() >= 2 && parts[0].compare(name, Qt::CaseInsensitive) == 0) {
            return parts.mid(1).join(' ');
        }
    }
    return QString();
}

// The tool ends with a code other than 0 when the key is missing; a run that timed out, with -1,
// reads as missing too.
bool keyExists(const QString &key, const QString &view)
{
    return wine({ "reg", "query", key, view }).exitCode == 0;
}

QString driveC(const QString &path)
{
    return kPrefix + "/drive_c/" + path;
}

} // namespace

// The cases run in the order of their declaration. silentInstall() can read the log as it is,
// because no earlier case has run the installer in m_work; the later ones that read
// MirvonInstaller.log there remove it first, so that they see only the lines of their own run.
class tst_WinInstall : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void silentInstall();
    void silentInstallStartsProduct();
    void deploymentToolSwitches();
    void failedSilentInstallExits4();
    void stampedCopyRegistersItsChannel();
    void targetHeldOpen_data();
    void targetHeldOpen();
    void linkInsideInstallFolder();

private:
    void cleanRegistry();
    QTemporaryDir m_work;
};

void tst_WinInstall::initTestCase()
{
    // A skip in initTestCase() skips the cases as well, so a build without the Windows installer
    // does not count as a failure.
    if (!QFile::exists(kInstaller)) {
        QSKIP("The Windows installer is not built; `make test` builds it (build-win-app).");
    }
    QVERIFY2(m_work.isValid(), qPrintable(m_work.errorString()));
}

// Clears both registry views, since the channel is written to both and the uninstall entry is
// later checked to be absent from the 32-bit one. The exit codes are ignored, because a key that
// does not exist yet cannot be deleted.
void tst_WinInstall::cleanRegistry()
{
    for (const QString &view : { QStringLiteral("/reg:32"), QStringLiteral("/reg:64") }) {
        wine({ "reg", "delete", kUninstallKey, "/f", view });
        wine({ "reg", "delete", "HKLM\\Software\\Tolva", "/f", view });
    }
}

void tst_WinInstall::silentInstall()
{
    cleanRegistry();
    // The retired entry is removed by every install.
    QCOMPARE(wine({ "reg", "add", kRetiredKey, "/v", "DisplayName", "/d", "old", "/f", "/reg:64" })
                 .exitCode,
             0);
    QDir(driveC("mirvon-e2e")).removeRecursively();

    const Result r = wine({ kInstaller, "/VERYSILENT", "/DEBUG", "/DIR=C:\\mirvon-e2e\\Tolva" },
                          m_work.path());
    QCOMPARE(r.exitCode, 0);

    const QString dir = driveC("mirvon-e2e/Tolva");
    QFile manifestFile(kManifest);
    QVERIFY(manifestFile.open(QIODevice::ReadOnly));
    const QJsonObject manifest = QJsonDocument::fromJson(manifestFile.readAll()).object();
    // With an empty or unreadable manifest the loop below would compare nothing and still pass.
    QVERIFY(manifest.size() >= 3);
    for (auto it = manifest.begin(); it != manifest.end(); ++it) {
        // The files are read through the Unix side of the prefix, where a backslash does not
        // separate folders.
        const QString path = dir + "/" + QString(it.key()).replace('\\', '/');
        const QByteArray md5
            = QCryptographicHash::hash(readFile(path), QCryptographicHash::Md5).toHex();
        QCOMPARE(QString::fromLatin1(md5), it.value().toString());
    }

    const QString nativeDir = QStringLiteral("C:\\mirvon-e2e\\Tolva");
    const struct {
        QString name;
        QString value;
    } uninstall[] = {
        { "NoRepair", "REG_DWORD 0x1" },
        { "NoModify", "REG_DWORD 0x1" },
        { "DisplayIcon", "REG_SZ " + nativeDir + "\\tolva.exe,0" },
        { "DisplayVersion", "REG_SZ 1.0.2.3" },
        { "InstallLocation", "REG_SZ " + nativeDir },
        { "UninstallString", "REG_SZ \"" + nativeDir + "\\Uninstall.exe\"" },
        { "Publisher", "REG_SZ Harnwick" },
    };
    for (const auto &v : uninstall) {
        QCOMPARE(regValue(kUninstallKey, v.name, "/reg:64"), v.value);
    }
    // `reg query` prints through the ANSI code page, so only the Latin part can be compared.
    QVERIFY(regValue(kUninstallKey, "DisplayName", "/reg:64").startsWith("REG_SZ Tolva"));
    // The size and the help address are checked only for their type and beginning, so a changed
    // payload does not need a change here.
    QVERIFY(regValue(kUninstallKey, "EstimatedSize", "/reg:64").startsWith("REG_DWORD 0x"));
    QVERIFY(regValue(kUninstallKey, "HelpLink", "/reg:64").startsWith("REG_SZ https://"));
    // The uninstall entry belongs in the 64-bit view alone, unlike the channel, which is expected
    // in both.
    QVERIFY(!keyExists(kUninstallKey, "/reg:32"));
    QCOMPARE(regValue("HKLM\\Software\\Tolva", "src_channel", "/reg:64"),
             QStringLiteral("REG_SZ guanwang"));
    // The 32-bit view, as the 64-bit view sees it.
    QCOMPARE(regValue("HKLM\\Software\\Wow6432Node\\Tolva", "src_channel", "/reg:64"),
             QStringLiteral("REG_SZ guanwang"));
    QVERIFY(!keyExists(kRetiredKey, "/reg:64"));

    QCOMPARE(readFile(dir + "/user.ini"), QByteArray("[set]\r\nsrc_channel=guanwang"));
    // Read by its Unix path, so the case of the name matters: it starts with a capital here, while
    // the window's tests look for "myAppName.txt".
    QCOMPARE(readFile(dir + "/MyAppName.txt"), QByteArray("QMirvonInstaller.exe"));

    // Shell links where their folders exist: real .lnk files (they start with 0x4C).
    QDirIterator it(kPrefix + "/drive_c/users", { "Tolva加速器.lnk" }, QDir::Files,
                    QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
    // The search above follows symbolic links because Wine commonly maps folders such as the
    // user's desktop to places outside the prefix.
    int links = 0;
    while (it.hasNext()) {
        const QString link = it.next();
        QCOMPARE(readFile(link).left(4), QByteArray("\x4c\x00\x00\x00", 4));
        // Removed once checked, so that the next run of the test counts only the links its own
        // install made.
        QFile::remove(link);
        ++links;
    }
    QVERIFY2(links >= 2, qPrintable(QString::number(links)));

    const QString log = QString::fromUtf8(readFile(m_work.filePath("MirvonInstaller.log")));
    for (const char *line : { "日志初始化成功", "静默安装开始", "注册表设置完成",
                              "快捷方式创建完成", "额外文件创建完成", "静默安装完成" }) {
        QVERIFY2(log.contains(QString::fromUtf8(line)), line);
    }
}

void tst_WinInstall::silentInstallStartsProduct()
{
    QTemporaryDir records;
    QVERIFY(records.isValid());
    QProcessEnvironment env = wineEnvironment();
    // Z: is the Unix root under Wine.
    env.insert("MIRVON_DEMO_RECORD_DIR", "Z:" + QString(records.path()).replace('/', '\\'));
    const Result r = wine({ kInstaller, "/VERYSILENT", "/START", "/DIR=C:\\mirvon-start\\Tolva" },
                          m_work.path(), env);
    QCOMPARE(r.exitCode, 0);
    QStringList starts;
    // The product runs on its own and may write its record after the installer has ended, so the
    // folder is polled. The assignment inside the condition keeps the last listing for the checks
    // that follow.
    QTRY_VERIFY_WITH_TIMEOUT(
        !(starts = QDir(records.path()).entryList({ "tolva.exe-*.txt" }, QDir::Files)).isEmpty(),
        30000);
    QCOMPARE(starts.size(), 1);
    // A Windows program may end its lines with CR LF, so either character splits and the empty
    // pieces between them are dropped.
    const QStringList lines = QString::fromUtf8(readFile(records.filePath(starts[0])))
                                  .split(QRegularExpression("[\r\n]+"), Qt::SkipEmptyParts);
    QCOMPARE(lines, (QStringList { "tolva.exe", "C:\\mirvon-start\\Tolva", "-installstart" }));
}

// The command line winget gives an installer of Inno Setup's kind, quotes and all, as cmd
// passes it on: a batch file, which waits for the installer and exits with its code.
void tst_WinInstall::deploymentToolSwitches()
{
    // The folder's name contains a space, so the install path and the log path arrive whole only
    // if their quotes survive the way through cmd.
    QDir(driveC("mirvon winget")).removeRecursively();
    QVERIFY(QDir().mkpath(driveC("mirvon winget/logs")));
    const QString script = m_work.filePath("winget.bat");
    QFile bat(script);
    QVERIFY(bat.open(QIODevice::WriteOnly));
    bat.write("@\"Z:" + QString(kInstaller).replace('/', '\\').toUtf8()
              + "\" /SP- /VERYSILENT /SUPPRESSMSGBOXES /NORESTART"
                " /LOG=\"C:\\mirvon winget\\logs\\install log.txt\""
                " /DIR=\"C:\\mirvon winget\\Tolva\"\r\n"
                "@exit %ERRORLEVEL%\r\n");
    bat.close();
    const Result r
        = wine({ "cmd", "/c", "Z:" + QString(script).replace('/', '\\') }, m_work.path());
    QCOMPARE(r.exitCode, 0);
    QVERIFY(QFile::exists(driveC("mirvon winget/Tolva/tolva.exe")));
    // The stored path keeps the space but has lost the quotes of the command line.
    QCOMPARE(regValue(kUninstallKey, "InstallLocation", "/reg:64"),
             QStringLiteral("REG_SZ C:\\mirvon winget\\Tolva"));

    const QString log = QString::fromUtf8(readFile(driveC("mirvon winget/logs/install log.txt")));
    // /DIR is the sixth argument after /SP-, /VERYSILENT, /SUPPRESSMSGBOXES, /NORESTART and /LOG.
    // The number would be higher if a quoted path had been split at its space.
    for (const char *line :
         { "日志初始化成功", "命令行参数（6）：/DIR=C:\\mirvon winget\\Tolva", "静默安装完成" }) {
        QVERIFY2(log.contains(QString::fromUtf8(line)), line);
    }
    // Files by their path in the source tree, never the build machine's.
    const QRegularExpression file(" File:\\(([^)]*)\\)");
    int files = 0;
    for (auto it = file.globalMatch(log); it.hasNext(); ++files) {
        const QString path = it.next().captured(1);
        QVERIFY2(!path.startsWith('/') && !path.contains(QRegularExpression("^[A-Za-z]:")),
                 qPrintable(path));
    }
    // Without a match the loop above would have checked nothing.
    QVERIFY(files > 0);
}

void tst_WinInstall::failedSilentInstallExits4()
{
    // A folder where the product's executable belongs cannot be replaced by a file.
    QDir(driveC("mirvon-fail")).removeRecursively();
    QVERIFY(QDir().mkpath(driveC("mirvon-fail/Tolva/tolva.exe/inside")));
    const Result r = wine({ kInstaller, "/VERYSILENT", "/DEBUG", "/DIR=C:\\mirvon-fail\\Tolva" },
                          m_work.path());
    // The same code is expected for the other installs that cannot write a file, in
    // targetHeldOpen() and linkInsideInstallFolder().
    QCOMPARE(r.exitCode, 4);
}

void tst_WinInstall::stampedCopyRegistersItsChannel()
{
    // What a distributor does: a new code written into a copy of the built installer.
    const QString copy = m_work.filePath("QMirvonInstaller-partner.exe");
    QVERIFY(QFile::copy(kInstaller, copy));
    // The stamping tool is started directly and not through wine(): it works on the copy as a
    // plain file.
    QCOMPARE(QProcess::execute(CHANNELSTAMP_PATH, { copy, "partner_77" }), 0);
    // A code of 24 bytes does not fit the exported buffer and leaves the file alone.
    const QByteArray stamped = readFile(copy);
    QVERIFY(QProcess::execute(CHANNELSTAMP_PATH, { copy, QString(24, 'x') }) != 0);
    QCOMPARE(readFile(copy), stamped);

    // Earlier cases registered the built-in channel "guanwang"; once it is gone, "partner_77" can
    // come only from the stamped copy.
    cleanRegistry();
    QDir(driveC("mirvon-stamp")).removeRecursively();
    const Result r = wine({ copy, "/VERYSILENT", "/DIR=C:\\mirvon-stamp\\Tolva" }, m_work.path());
    QCOMPARE(r.exitCode, 0);
    for (const QString &key : { QStringLiteral("HKLM\\Software\\Tolva"),
                                QStringLiteral("HKLM\\Software\\Wow6432Node\\Tolva") }) {
        QCOMPARE(regValue(key, "src_channel", "/reg:64"), QStringLiteral("REG_SZ partner_77"));
    }
    QCOMPARE(readFile(driveC("mirvon-stamp/Tolva/user.ini")),
             QByteArray("[set]\r\nsrc_channel=partner_77"));
}

void tst_WinInstall::targetHeldOpen_data()
{
    QTest::addColumn<QString>("sharing"); // what the holder lets others do
    QTest::addColumn<int>("exitCode");

    // A scanner or an indexer: the rename is refused, the file is written in place.
    QTest::newRow("read and write sharing") << "rw" << 0;
    // Nobody could write it: the text of a direct write's failure.
    QTest::newRow("no sharing") << "none" << 4;
}

// An installed file that another program holds open while the installer runs again.
void tst_WinInstall::targetHeldOpen()
{
    QFETCH(QString, sharing);
    QFETCH(int, exitCode);
    if (!QFile::exists(HOLDER_PATH)) {
        QSKIP("The Win32 platform tests are not built; `make test` builds them (build-win).");
    }
    const QString folder = "C:\\mirvon-held\\Tolva";
    QDir(driveC("mirvon-held")).removeRecursively();
    // This install only puts the files in place; the second one, with the file held open, is the
    // one under test.
    QCOMPARE(wine({ kInstaller, "/VERYSILENT", "/DIR=" + folder }, m_work.path()).exitCode, 0);
    // Different bytes, so that the file must be written again.
    const QString target = driveC("mirvon-held/Tolva/LICENSE.txt");
    // The bytes the installer packed, which the second run has to bring back if the sharing mode
    // lets it write.
    const QByteArray packed = readFile(target);
    QFile file(target);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("changed by hand");
    file.close();

    // The path is handed to the holder as its last argument. Waiting for the file to appear keeps
    // the second install from running before the holder has LICENSE.txt open.
    const QString ready = driveC("mirvon-held/ready");
    QProcess holder;
    holder.setProcessEnvironment(wineEnvironment());
    holder.start(kWine,
                 { HOLDER_PATH, "--child-role=holdFile", folder + "\\LICENSE.txt", sharing,
                   "C:\\mirvon-held\\ready" });
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ready), 30000);

    // Drops the lines of earlier installs, so that the checks below judge the second install
    // alone.
    QFile::remove(m_work.filePath("MirvonInstaller.log"));
    const Result r = wine({ kInstaller, "/VERYSILENT", "/DEBUG", "/DIR=" + folder }, m_work.path());
    // Ended before the checks, since a check that fails leaves the function at once.
    holder.kill();
    holder.waitForFinished();
    QCOMPARE(r.exitCode, exitCode);
    const QString log = QString::fromUtf8(readFile(m_work.filePath("MirvonInstaller.log")));
    if (exitCode == 0) {
        QCOMPARE(readFile(target), packed);
    } else {
        QVERIFY2(log.contains(QStringLiteral("释放后的文件(LICENSE.txt)创建失败: ")),
                 qPrintable(log));
        QCOMPARE(readFile(target), QByteArray("changed by hand"));
    }
    // The temporary name must not reach the log in either row; an error has to name the file the
    // user knows.
    QVERIFY2(!log.contains(".part"), qPrintable(log));
    QStringList parts;
    // Hidden files are included, so that a leftover part file is found even if it carries that
    // attribute.
    QDirIterator it(driveC("mirvon-held/Tolva"), { "*.part" }, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        parts << it.next();
    }
    QVERIFY2(parts.isEmpty(), qPrintable(parts.join(' ')));
}

// A folder of the install folder that is a directory link (Wine shows a Unix symbolic link
// as one): the entry fails and nothing is written where the link points.
void tst_WinInstall::linkInsideInstallFolder()
{
    // removeRecursively() deletes a symbolic link itself and does not go into its target, so a
    // link from an earlier run does no harm here.
    QDir(driveC("mirvon-link")).removeRecursively();
    QVERIFY(QDir().mkpath(driveC("mirvon-link/Tolva")));
    QVERIFY(QDir().mkpath(driveC("mirvon-link/elsewhere")));
    // A relative target counts from the folder that holds the link: "../elsewhere" seen from
    // mirvon-link/Tolva is mirvon-link/elsewhere.
    QVERIFY(QFile::link("../elsewhere", driveC("mirvon-link/Tolva/resources")));
    QFile::remove(m_work.filePath("MirvonInstaller.log"));
    const Result r = wine({ kInstaller, "/VERYSILENT", "/DEBUG", "/DIR=C:\\mirvon-link\\Tolva" },
                          m_work.path());
    QCOMPARE(r.exitCode, 4);
    const QString log = QString::fromUtf8(readFile(m_work.filePath("MirvonInstaller.log")));
    // The pattern accepts any entry below resources, so it does not matter which one is unpacked
    // first.
    QVERIFY2(log.contains(QRegularExpression("资源文件\\(resources[^)]*\\)释放失败")),
             qPrintable(log));
    QVERIFY(QDir(driveC("mirvon-link/elsewhere")).isEmpty());
}

// The test process opens no window of its own, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(tst_WinInstall)
#include "tst_wininstall.moc"
