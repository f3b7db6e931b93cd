#include "installerenvironment.h"
#include "lockholder.h"
#include "partfilename.h"
#include "platform.h"
#include "readfile.h"
#include "registryvalues.h"
#include "sevenziplisting.h"

#include <QtTest>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::RegistryView;

const std::wstring kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                   L"6D2E4A91-58C3-4F07-A1B6-93E0C5D27F48_is1";
const std::wstring kRetiredKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                 L"A47F0C3E-2B91-4D6A-8E53-71C9B0F2D864_is1";
const std::wstring kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const QString kLinkName = QStringLiteral("Tolva加速器.lnk");

struct Run {
    int exitCode = -1;
    QStringList logLines; // the "Info:" part of each line
    QStringList functions; // the "Function:" part of each line
    QStringList files; // the "File:" part of each line
};

QString readString(RegistryView view, const std::wstring &key, const wchar_t *name)
{
    std::wstring value;
    return platform::registryReadString(view, key, name, &value) ? QString::fromStdWString(value)
                                                                 : QStringLiteral("<none>");
}

qint64 readDword(const wchar_t *name)
{
    return registryDword(RegistryView::Bits64, kUninstallKey, name);
}

} // namespace

// Runs the real installer silently, with its registry, home and install folder in a
// temporary folder, and checks what it leaves behind.
class tst_SilentInstall : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void freshInstallAndStart();
    void relativeFolder_data();
    void relativeFolder();
    void reinstall();
    void shortcutsFollowTheLastInstall();
    void failure();
    void stampedChannel();
    void damagedBlock_data();
    void damagedBlock();
    void killedBeforeRename_data();
    void killedBeforeRename();
    void killedThenArchiveDamaged();
    void reservedNamesTaken_data();
    void reservedNamesTaken();
    void logOfAnotherAccount();
    void foreignHeldLock();
    void refusedFolders_data();
    void refusedFolders();
    void registrationFails_data();
    void registrationFails();
    void fileSizeLimit();
    void foreignLockInSharedTemp();
    void unusableInstanceLock_data();
    void unusableInstanceLock();
    void workerCannotStart();
    void twoSessionsOneFolder_data();
    void twoSessionsOneFolder();

private:
    Run run(const QStringList &args, const QString &program = QStringLiteral(INSTALLER_PATH),
            const QStringList &wrapper = QStringList());
    // A copy of the installer with four solid blocks, its archive's byte at `offset`
    // changed; empty on failure.
    QString damagedCopy(qint64 offset);
    QString installDir() const { return m_dir->filePath("Tolva"); }

    QJsonObject m_manifest;
    QScopedPointer<QTemporaryDir> m_dir;
};

void tst_SilentInstall::initTestCase()
{
    QFile manifest(PAYLOAD_MANIFEST);
    QVERIFY(manifest.open(QIODevice::ReadOnly));
    m_manifest = QJsonDocument::fromJson(manifest.readAll()).object();
    QVERIFY(m_manifest.contains("tolva.exe"));
}

void tst_SilentInstall::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    const QDir d(m_dir->path());
    for (const char *folder :
         { "registry", "cwd", "records", "home/Desktop", "home/.local/share/applications",
           "home/.local/share/Microsoft/Internet Explorer/Quick Launch" }) {
        QVERIFY(d.mkpath(folder));
    }
    qputenv("MIRVON_REGISTRY_DIR", d.filePath("registry").toUtf8());
}

Run tst_SilentInstall::run(const QStringList &args, const QString &program,
                           const QStringList &wrapper)
{
    QProcess p;
    QProcessEnvironment env = installerEnvironment(m_dir->path(), m_dir->path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // The started product records itself here.
    env.insert("MIRVON_DEMO_RECORD_DIR", m_dir->filePath("records"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(m_dir->filePath("cwd"));
    QFile::remove(m_dir->filePath("cwd/MirvonInstaller.log"));
    if (wrapper.isEmpty()) {
        p.start(program, args);
    } else {
        p.start(wrapper.first(), wrapper.mid(1) + QStringList { program } + args);
    }
    Run r;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    for (const QString &line :
         QString::fromUtf8(readFile(m_dir->filePath("cwd/MirvonInstaller.log"))).split('\n')) {
        const int info = line.indexOf(" Info:");
        if (info >= 0) {
            r.logLines << line.mid(info + 6);
            const int function = line.indexOf(" Function:(") + 11;
            r.functions << line.mid(function, info - 1 - function);
            const int file = line.indexOf(" File:(") + 7;
            r.files << line.mid(file, line.indexOf(") Line:(") - file);
        }
    }
    return r;
}

void tst_SilentInstall::freshInstallAndStart()
{
    QVERIFY(platform::registrySetString(RegistryView::Bits64, kRetiredKey, L"InstallLocation",
                                        L"C:\\Old"));
    const QString dirArg = "/DIR=" + installDir();
    const Run r = run({ "/DEBUG", "/VERYSILENT", dirArg, "/START" });
    QCOMPARE(r.exitCode, 0);
    // Each line and the function it names: start-up's are main's, the worker's and the
    // registration's are its run's, whichever helper wrote them.
    const QString run = QStringLiteral("QInstlThread::run");
    const QList<QPair<QString, QString>> lines { { "日志初始化成功", "main" },
                                                 { "命令行参数（2）：/VERYSILENT", "main" },
                                                 { "命令行参数（3）：" + dirArg, "main" },
                                                 { "命令行参数（4）：/START", "main" },
                                                 { "静默安装开始", "main" },
                                                 { "设置当前路径成功", run },
                                                 { "资源初始化完成", run },
                                                 { "资源卸载完成", run },
                                                 { "还原当前路径成功", run },
                                                 { "注册表设置完成", run },
                                                 { "快捷方式创建完成", run },
                                                 { "释放字体文件失败", run },
                                                 { "额外文件创建完成", run },
                                                 { "静默安装完成", "main" },
                                                 { "启动成功", "main" } };
    QStringList texts;
    QStringList functions;
    for (const auto &line : lines) {
        texts << line.first;
        functions << line.second;
    }
    QCOMPARE(r.logLines, texts);
    QCOMPARE(r.functions, functions);
    // Files by their path in the source tree, not where the build machine keeps it.
    for (const QString &file : r.files) {
        QVERIFY2(QDir::isRelativePath(file) && QFileInfo::exists(SOURCE_DIR "/" + file),
                 qPrintable(file));
    }

    // Every file with the packed bytes, its time, and executables executable.
    const QDir inst(installDir());
    const QDir product(PRODUCT_DIR);
    qint64 total = 0;
    for (auto it = m_manifest.begin(); it != m_manifest.end(); ++it) {
        const QString name = QString(it.key()).replace('\\', '/');
        const QByteArray bytes = readFile(inst.filePath(name));
        QCOMPARE(
            QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()),
            it.value().toString());
        total += bytes.size();
        QCOMPARE(QFileInfo(inst.filePath(name)).lastModified().toSecsSinceEpoch(),
                 QFileInfo(product.filePath(name)).lastModified().toSecsSinceEpoch());
    }
    for (const char *exe : { "tolva.exe", "Uninstall.exe", "resources/tolvaSdk/tolvaSdk.exe" }) {
        QVERIFY2(QFileInfo(inst.filePath(exe)).isExecutable(), exe);
    }

    // Registry: both channel views, the uninstall entry, no autostart, no retired entry.
    const QString a = QDir::toNativeSeparators(installDir());
    const QString sep = QDir::separator();
    for (RegistryView view : { RegistryView::Bits32, RegistryView::Bits64 }) {
        QCOMPARE(readString(view, L"Software\\Tolva", L"src_channel"), QString("guanwang"));
    }
    QCOMPARE(readDword(L"NoRepair"), qint64(1));
    QCOMPARE(readDword(L"NoModify"), qint64(1));
    QCOMPARE(readDword(L"EstimatedSize"), total / 1024);
    const QList<QPair<const wchar_t *, QString>> strings {
        { L"DisplayName", "Tolva加速器" },
        { L"DisplayIcon", a + sep + "tolva.exe,0" },
        { L"DisplayVersion", "1.0.2.3" },
        { L"InstallLocation", a },
        { L"UninstallString", "\"" + a + sep + "Uninstall.exe\"" },
        { L"Publisher", "Harnwick" },
        { L"HelpLink", SITE_URL }
    };
    for (const auto &s : strings) {
        QCOMPARE(readString(RegistryView::Bits64, kUninstallKey, s.first), s.second);
    }
    QVERIFY(!registryHasValue(RegistryView::Bits32, kRunKey, L"electron.app.brisel"));
    QVERIFY(!registryHasValue(RegistryView::Bits64, kRetiredKey, L"InstallLocation"));

    // Shortcuts (symbolic links on Linux) and the extra files.
    const QDir home(m_dir->filePath("home"));
    for (const char *folder : { "Desktop", ".local/share/applications",
                                ".local/share/Microsoft/Internet Explorer/Quick Launch" }) {
        const QFileInfo link(home.filePath(QString(folder) + "/" + kLinkName));
        QVERIFY2(link.isSymLink(), folder);
        QCOMPARE(link.symLinkTarget(), inst.filePath("tolva.exe"));
    }
    QCOMPARE(readFile(inst.filePath("user.ini")), QByteArray("[set]\r\nsrc_channel=guanwang"));
    QCOMPARE(readFile(inst.filePath("MyAppName.txt")),
             QFileInfo(INSTALLER_PATH).fileName().toUtf8());

    // The product was started once, with its one argument, in the install folder.
    const QDir records(m_dir->filePath("records"));
    QTRY_COMPARE(records.entryList({ "tolva.exe-*.txt" }, QDir::Files).size(), 1);
    const QString record = QString::fromUtf8(
        readFile(records.filePath(records.entryList({ "tolva.exe-*.txt" }, QDir::Files).first())));
    QCOMPARE(record, "tolva.exe\n" + installDir() + "\n-installstart\n");
    QTest::qWait(300);
    QCOMPARE(records.entryList(QDir::Files).size(), 1);
}

void tst_SilentInstall::relativeFolder_data()
{
    QTest::addColumn<QString>("dir"); // as given, from the folder the installer starts in
    QTest::addColumn<QString>("named"); // the folder as every use names it, below m_dir
    QTest::addColumn<QString>("holds"); // where the files land, below m_dir
    QTest::newRow("relative") << "relinst"
                              << "cwd/relinst"
                              << "cwd/relinst";
    QTest::newRow("relative, with ..") << "sub/../relinst"
                                       << "cwd/relinst"
                                       << "cwd/relinst";
    QTest::newRow("through a link") << "via/inst"
                                    << "cwd/via/inst"
                                    << "elsewhere/inst";
}

// A relative folder means the folder below the one the installer was started in, and a
// folder reached through a link keeps the name it was given, for the product start, the
// shortcuts and the uninstall entry alike; the files land where the name leads.
void tst_SilentInstall::relativeFolder()
{
    QFETCH(QString, dir);
    QFETCH(QString, named);
    QFETCH(QString, holds);
    QVERIFY(QDir().mkpath(m_dir->filePath("elsewhere")));
    QVERIFY(QFile::link(m_dir->filePath("elsewhere"), m_dir->filePath("cwd/via")));
    const Run r = run({ "/DEBUG", "/VERYSILENT", "/DIR=" + dir, "/START" });
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.logLines.mid(r.logLines.size() - 2), QStringList({ "静默安装完成", "启动成功" }));
    const QString absolute = m_dir->filePath(named);
    QVERIFY(QFileInfo(m_dir->filePath(holds) + "/tolva.exe").isExecutable());
    QVERIFY(!QFileInfo::exists(absolute + "/relinst"));
    QVERIFY(!QFileInfo::exists(m_dir->filePath("cwd/sub")));

    const QDir records(m_dir->filePath("records"));
    QTRY_COMPARE(records.entryList({ "tolva.exe-*.txt" }, QDir::Files).size(), 1);
    QCOMPARE(QString::fromUtf8(readFile(
                 records.filePath(records.entryList({ "tolva.exe-*.txt" }, QDir::Files).first()))),
             // The product reports its working folder as the system resolves it.
             "tolva.exe\n" + QFileInfo(absolute).canonicalFilePath() + "\n-installstart\n");

    const QDir home(m_dir->filePath("home"));
    for (const char *folder : { "Desktop", ".local/share/applications",
                                ".local/share/Microsoft/Internet Explorer/Quick Launch" }) {
        const QFileInfo link(home.filePath(QString(folder) + "/" + kLinkName));
        QCOMPARE(link.symLinkTarget(), absolute + "/tolva.exe");
        QVERIFY2(link.exists(), folder); // the link resolves
    }
    QCOMPARE(readString(RegistryView::Bits64, kUninstallKey, L"InstallLocation"),
             QDir::toNativeSeparators(absolute));
}

void tst_SilentInstall::reinstall()
{
    const QStringList args { "/VERYSILENT", "/DIR=" + installDir() };
    QCOMPARE(run(args).exitCode, 0);
    const qint64 size = readDword(L"EstimatedSize");
    QVERIFY(size > 0);
    QVERIFY(
        platform::registrySetString(RegistryView::Bits64, kUninstallKey, L"DisplayName", L"old"));
    QVERIFY(platform::registrySetString(RegistryView::Bits32, L"Software\\Tolva", L"src_channel",
                                        L"old"));

    QCOMPARE(run(args).exitCode, 0);
    QCOMPARE(readString(RegistryView::Bits64, kUninstallKey, L"DisplayName"),
             QString("Tolva加速器"));
    QCOMPARE(readString(RegistryView::Bits32, L"Software\\Tolva", L"src_channel"),
             QString("guanwang"));
    QCOMPARE(readDword(L"EstimatedSize"), size);
}

// Installed again into another folder, the shortcuts lead there.
void tst_SilentInstall::shortcutsFollowTheLastInstall()
{
    const QString first = m_dir->filePath("first");
    QCOMPARE(run({ "/VERYSILENT", "/DIR=" + first }).exitCode, 0);
    QCOMPARE(run({ "/VERYSILENT", "/DIR=" + installDir() }).exitCode, 0);
    const QDir home(m_dir->filePath("home"));
    for (const char *folder : { "Desktop", ".local/share/applications",
                                ".local/share/Microsoft/Internet Explorer/Quick Launch" }) {
        const QFileInfo link(home.filePath(QString(folder) + "/" + kLinkName));
        QCOMPARE(link.symLinkTarget(), installDir() + "/tolva.exe");
    }
}

void tst_SilentInstall::failure()
{
    // A folder where the payload has a file: it cannot be opened, nor compared.
    QVERIFY(QDir().mkpath(QDir(installDir()).filePath("LICENSE.txt/inside")));
    const Run r = run({ "/DEBUG", "/VERYSILENT", "/DIR=" + installDir(), "/START" });
    QCOMPARE(r.exitCode, 4);
    const int failed
        = r.logLines.indexOf(QRegularExpression("^释放后的文件\\(LICENSE.txt\\)创建失败: .+"));
    QVERIFY2(failed > 0, qPrintable(r.logLines.join('\n')));
    // "/START" still tries, and the product never made it to the disk.
    QCOMPARE(r.logLines.mid(failed + 1), QStringList({ "静默安装完成", "启动失败" }));
    // Start-up writes the failure text that nobody sees otherwise.
    QCOMPARE(r.functions.mid(failed), QStringList({ "main", "main", "main" }));
    QVERIFY(!r.logLines.contains("注册表设置完成"));
    QVERIFY(!registryHasValue(RegistryView::Bits64, kUninstallKey, L"DisplayName"));
}

// The channel stamped into a copy of the built installer is the one it registers.
void tst_SilentInstall::stampedChannel()
{
    const QString copy = m_dir->filePath("QMirvonInstaller");
    QVERIFY(QFile::copy(QStringLiteral(INSTALLER_PATH), copy));
    QProcess stamp;
    stamp.start(QStringLiteral(CHANNELSTAMP_PATH), { copy, QStringLiteral("baidu_sem") });
    QVERIFY(stamp.waitForFinished(30000));
    QCOMPARE(stamp.exitCode(), 0);
    QCOMPARE(stamp.readAllStandardOutput(), QByteArray("guanwang\n"));

    QCOMPARE(run({ "/VERYSILENT", "/DIR=" + installDir() }, copy).exitCode, 0);
    for (RegistryView view : { RegistryView::Bits32, RegistryView::Bits64 }) {
        QCOMPARE(readString(view, L"Software\\Tolva", L"src_channel"), QString("baidu_sem"));
    }
    QCOMPARE(readFile(QDir(installDir()).filePath("user.ini")),
             QByteArray("[set]\r\nsrc_channel=baidu_sem"));
}

void tst_SilentInstall::damagedBlock_data()
{
    QTest::addColumn<QByteArray>("decoders");
    QTest::newRow("one decoder") << QByteArray("1");
    QTest::newRow("four decoders") << QByteArray("4");
}

// A damaged byte in the third of four solid blocks, in a copy of an installer whose
// payload has them: the first two blocks are installed, nothing after them, and the
// log has the decoder's code beside the text, also when the block was decoded ahead.
QString tst_SilentInstall::damagedCopy(qint64 offset)
{
    const QByteArray archive = readFile(QStringLiteral(BLOCKS_ARCHIVE));
    QByteArray program = readFile(QStringLiteral(BLOCKS_INSTALLER_PATH));
    const int at = program.indexOf(archive);
    if (at <= 0) {
        return QString();
    }
    const int damaged = at + int(offset);
    program[damaged] = char(program.at(damaged) ^ 0x55);
    const QString copy = m_dir->filePath("QMirvonInstaller");
    QFile out(copy);
    if (!out.open(QIODevice::WriteOnly) || out.write(program) != program.size()) {
        return QString();
    }
    out.close();
    return out.setPermissions(QFile::permissions(QStringLiteral(BLOCKS_INSTALLER_PATH)))
        ? copy
        : QString();
}

void tst_SilentInstall::damagedBlock()
{
    QFETCH(QByteArray, decoders);

    SevenZipListing listing;
    QVERIFY(listing.load(QStringLiteral(BLOCKS_ARCHIVE)));
    QCOMPARE(listing.blockCount(), 4);
    const QString copy = damagedCopy(listing.blockOffset(2) + 20);
    QVERIFY(!copy.isEmpty());

    qputenv("MIRVON_DECODE_THREADS", decoders);
    const Run r = run({ "/DEBUG", "/VERYSILENT", "/DIR=" + installDir() }, copy);
    qunsetenv("MIRVON_DECODE_THREADS");
    QCOMPARE(r.exitCode, 4);
    const QString first = listing.pathsInBlock(2).first();
    const int text = r.logLines.indexOf("资源文件(" + first + ")释放失败");
    QVERIFY2(text > 0, qPrintable(r.logLines.join('\n')));
    QVERIFY2(QRegularExpression("^7z解码器释放\\(" + QRegularExpression::escape(first)
                                + "\\)失败：\\d+（SZ_ERROR_(DATA|CRC)）$")
                 .match(r.logLines.at(text - 1))
                 .hasMatch(),
             qPrintable(r.logLines.at(text - 1)));
    // A fresh install that fails leaves nothing of its run: not the blocks before the
    // damaged one, nor part files, folders or its lock.
    QCOMPARE(QDir(installDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList());
}

namespace {

// Files below `root` whose names a write-then-rename leaves while it is under way.
QStringList leftovers(const QString &root)
{
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = it.next();
        if (name.endsWith(".part") || name.contains(".reg.tmp")
            || isInstallerOwnName(QFileInfo(name).fileName())) {
            found << QDir(root).relativeFilePath(name);
        }
    }
    return found;
}

} // namespace

void tst_SilentInstall::killedBeforeRename_data()
{
    // Files and the registry store are renamed within their folder's handle (renameat).
    // The commit renames the journal into place, then each file, then the journal that
    // says every file is in place; the registry store is renamed next.
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("rename"); // the call that is never done; -1: the last file's,
                                     // -3: the registry store's first
    QTest::addColumn<QString>("recovered"); // the next run's log line about it, if any

    const QString undone = "上次安装未完成，已还原安装前的文件（%1个）";
    QTest::newRow("the journal") << "renameat" << 1 << QString();
    QTest::newRow("first file") << "renameat" << 2 << undone;
    QTest::newRow("third file") << "renameat" << 4 << undone;
    QTest::newRow("last file") << "renameat" << -1 << undone;
    QTest::newRow("the journal of a whole commit") << "renameat" << -2 << undone;
    QTest::newRow("registry store") << "renameat" << -3 << QString();
}

// A run killed at any rename leaves the next run what it needs: that run finishes or
// undoes the killed one's commit, installs, and leaves no part file, backup or journal,
// in the install folder or beside the registry store.
void tst_SilentInstall::killedBeforeRename()
{
    QFETCH(QString, call);
    QFETCH(int, rename);
    QFETCH(QString, recovered);
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty()) {
        QSKIP("strace is not installed (scripts/setup.sh installs it)");
    }
    const int files = m_manifest.size();
    const int when = rename < 0 ? files - rename : rename;
    const QStringList args { "/VERYSILENT", "/DIR=" + installDir() };
    run(args, QStringLiteral(INSTALLER_PATH),
        { strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
          QString("inject=%1:signal=KILL:when=%2").arg(call).arg(when) });
    QVERIFY(!(leftovers(installDir()) + leftovers(m_dir->filePath("registry"))).isEmpty());

    const Run r = run(args + QStringList { "/DEBUG" });
    QCOMPARE(r.exitCode, 0);
    if (!recovered.isEmpty()) {
        QVERIFY2(r.logLines.contains(recovered.arg(files)), qPrintable(r.logLines.join('\n')));
    }
    const QStringList debris = leftovers(installDir()) + leftovers(m_dir->filePath("registry"));
    QVERIFY2(debris.isEmpty(), qPrintable(debris.join(' ')));
    for (auto it = m_manifest.begin(); it != m_manifest.end(); ++it) {
        const QString path = QDir(installDir()).filePath(QString(it.key()).replace('\\', '/'));
        QCOMPARE(QString(QCryptographicHash::hash(readFile(path), QCryptographicHash::Md5).toHex()),
                 it.value().toString());
    }
    QCOMPARE(readString(RegistryView::Bits64, kUninstallKey, L"InstallLocation"),
             QDir::toNativeSeparators(installDir()));
}

// Debris goes at the start of every run, before the archive is opened: a run that fails
// there leaves none either.
void tst_SilentInstall::killedThenArchiveDamaged()
{
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty()) {
        QSKIP("strace is not installed (scripts/setup.sh installs it)");
    }
    const QStringList args { "/VERYSILENT", "/DEBUG", "/DIR=" + installDir() };
    // Killed at the journal's rename: every file staged, none in place.
    run(args, QStringLiteral(BLOCKS_INSTALLER_PATH),
        { strace, "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat", "-e",
          "inject=renameat:signal=KILL:when=1" });
    QVERIFY(!leftovers(installDir()).isEmpty());

    const QString copy = damagedCopy(0); // the archive's signature
    QVERIFY(!copy.isEmpty());
    const Run r = run(args, copy);
    QCOMPARE(r.exitCode, 4);
    QVERIFY2(r.logLines.contains("文件档案库无法打开"), qPrintable(r.logLines.join('\n')));
    const QStringList debris = leftovers(installDir());
    QVERIFY2(debris.isEmpty(), qPrintable(debris.join(' ')));
}

void tst_SilentInstall::reservedNamesTaken_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("logged"); // what the log says was removed
    QTest::newRow("the journal") << ".mirvon-journal"
                                 << "安装日志文件位置上的文件夹不是本安装程序的文件，已删除";
    QTest::newRow("the journal's part") << ".mirvon-journal.part"
                                        << "已删除上次安装遗留的文件夹.mirvon-journal.part";
    QTest::newRow("the folder lock")
        << ".mirvon-install.lock"
        << "安装锁文件位置上的对象不是本安装程序的锁，已删除：a folder";
    QTest::newRow("a part file") << "resources/.mirvon-8.part"
                                 << "已删除上次安装遗留的文件夹resources/.mirvon-8.part";
    QTest::newRow("a backup") << ".mirvon-12.old"
                              << "已删除上次安装遗留的文件夹.mirvon-12.old";
}

// A folder, with something in it, at any name the installer keeps for itself is cleared
// away, said in the log, and the install goes on.
void tst_SilentInstall::reservedNamesTaken()
{
    QFETCH(QString, name);
    QFETCH(QString, logged);
    QVERIFY(QDir().mkpath(QDir(installDir()).filePath(name + "/deeper")));
    QFile inside(QDir(installDir()).filePath(name + "/deeper/file"));
    QVERIFY(inside.open(QIODevice::WriteOnly) && inside.write("x") == 1);
    inside.close();
    const Run r = run({ "/VERYSILENT", "/DEBUG", "/DIR=" + installDir() });
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(r.logLines.contains(logged), qPrintable(r.logLines.join('\n')));
    QVERIFY(!QFileInfo::exists(QDir(installDir()).filePath(name)));
    for (auto it = m_manifest.begin(); it != m_manifest.end(); ++it) {
        const QString path = QDir(installDir()).filePath(QString(it.key()).replace('\\', '/'));
        QCOMPARE(QString(QCryptographicHash::hash(readFile(path), QCryptographicHash::Md5).toHex()),
                 it.value().toString());
    }
    QVERIFY(leftovers(installDir()).isEmpty());
}

// A log named by /LOG= that another account owns is replaced by one of the installer's
// own: nothing is appended to a file someone else keeps.
void tst_SilentInstall::logOfAnotherAccount()
{
    if (::geteuid() != 0) {
        QSKIP("making a file of another account needs root");
    }
    const QString log = m_dir->filePath("theirs.log");
    QFile theirs(log);
    QVERIFY(theirs.open(QIODevice::WriteOnly) && theirs.write("theirs\n") == 7);
    theirs.close();
    QVERIFY(::chown(QFile::encodeName(log).constData(), 65534, 65534) == 0);
    QCOMPARE(run({ "/VERYSILENT", "/LOG=" + log, "/DIR=" + installDir() }).exitCode, 0);
    struct stat st;
    QVERIFY(::lstat(QFile::encodeName(log).constData(), &st) == 0);
    QCOMPARE(st.st_uid, ::geteuid());
    const QByteArray written = readFile(log);
    QVERIFY(!written.startsWith("theirs"));
    QVERIFY(written.contains("QInstlThread"));
}

// A lock file of another account, held for ever, stops no install: it is removed and
// made anew, at once, with no wait for it.
void tst_SilentInstall::foreignHeldLock()
{
    if (::geteuid() != 0) {
        QSKIP("making a file of another account needs root");
    }
    QVERIFY(QDir().mkpath(installDir()));
    const QString lock = QDir(installDir()).filePath(".mirvon-install.lock");
    QFile file(lock);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(::chown(QFile::encodeName(lock).constData(), 65534, 65534) == 0);
    LockHolder holder(lock);
    QVERIFY(holder.isLocked());
    QElapsedTimer timer;
    timer.start();
    const Run r = run({ "/VERYSILENT", "/DEBUG", "/DIR=" + installDir() });
    QCOMPARE(r.exitCode, 0);
    QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY2(r.logLines.contains(
                 "安装锁文件位置上的对象不是本安装程序的锁，已删除：a file of another account"),
             qPrintable(r.logLines.join('\n')));
    QVERIFY(!QFileInfo::exists(lock));
}

void tst_SilentInstall::refusedFolders_data()
{
    QTest::addColumn<QString>("folder"); // "~" stands for the installer's home folder
    QTest::addColumn<QString>("line");

    const QString root = "禁止将Tolva加速器安装到根目录（%1）";
    const QString desktop = "禁止将Tolva加速器安装到桌面（%1）";
    QTest::newRow("root") << "/" << root.arg("/");
    QTest::newRow("root, twice") << "//" << root.arg("//");
    QTest::newRow("root through ..") << "/tmp/.." << root.arg("/tmp/..");
    QTest::newRow("desktop") << "~/Desktop" << desktop.arg("~/Desktop");
    QTest::newRow("desktop with a slash") << "~/Desktop/" << desktop.arg("~/Desktop/");
    // The folder a link leads to is held to the rules as well.
    QTest::newRow("desktop through a link") << "~/desk" << desktop.arg("~/desk");
}

// The silent road keeps the window's folder rules.
void tst_SilentInstall::refusedFolders()
{
    QFETCH(QString, folder);
    QFETCH(QString, line);
    const QString home = m_dir->filePath("home");
    QVERIFY(QFile::link(home + "/Desktop", home + "/desk"));
    folder.replace("~", home);
    line.replace("~", home);
    const Run r = run({ "/DEBUG", "/VERYSILENT", "/DIR=" + folder });
    QCOMPARE(r.exitCode, 1);
    QCOMPARE(r.logLines.mid(r.logLines.size() - 1), QStringList { line });
    QVERIFY(!registryHasValue(RegistryView::Bits64, kUninstallKey, L"InstallLocation"));
    QVERIFY(!QFileInfo::exists(home + "/Desktop/tolva.exe"));
}

void tst_SilentInstall::registrationFails_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("line"); // a regular expression; "@" is the install folder

    QTest::newRow("damaged registry store")
        << "registry"
        << "^注册表设置失败: the registry store .*HKLM-32.reg is damaged, .+";
    QTest::newRow("user.ini cannot be written") << "user.ini"
                                                << "^额外文件\\(@/user.ini\\)创建失败: .+";
}

// A silent install whose registration failed says why and exits with 4.
void tst_SilentInstall::registrationFails()
{
    QFETCH(QString, fault);
    QFETCH(QString, line);
    if (fault == "registry") {
        QFile store(m_dir->filePath("registry/HKLM-32.reg"));
        QVERIFY(store.open(QIODevice::WriteOnly));
        store.write("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software");
    } else {
        QVERIFY(QDir().mkpath(installDir() + "/user.ini/inside"));
    }
    const Run r = run({ "/DEBUG", "/VERYSILENT", "/DIR=" + installDir() });
    QCOMPARE(r.exitCode, 4);
    line.replace("@", QRegularExpression::escape(installDir()));
    QVERIFY2(r.logLines.indexOf(QRegularExpression(line)) > 0, qPrintable(r.logLines.join('\n')));
    QVERIFY(!r.logLines.contains(fault == "registry" ? "注册表设置完成" : "额外文件创建完成"));
    QCOMPARE(r.logLines.last(), QString("静默安装完成"));
    // The files themselves are in place.
    QVERIFY(QFileInfo(installDir() + "/tolva.exe").isExecutable());
}

// A file size limit ends the install with the write's text, not with SIGXFSZ.
void tst_SilentInstall::fileSizeLimit()
{
    const QString prlimit = QStandardPaths::findExecutable("prlimit");
    if (prlimit.isEmpty()) {
        QSKIP("prlimit is not installed");
    }
    const Run r = run({ "/DEBUG", "/VERYSILENT", "/DIR=" + installDir() },
                      QStringLiteral(INSTALLER_PATH), { prlimit, "--fsize=65536", "--" });
    QCOMPARE(r.exitCode, 4);
    QVERIFY2(r.logLines.indexOf(
                 QRegularExpression("^释放后的文件\\(.+\\)写入失败: cannot write: File too large$"))
                 > 0,
             qPrintable(r.logLines.join('\n')));
    QVERIFY(!r.logLines.contains("注册表设置完成"));
}

// Another user's lock file where earlier versions kept theirs, in the shared temporary
// folder, locked by a running process: a silent install still installs.
void tst_SilentInstall::foreignLockInSharedTemp()
{
    if (::geteuid() != 0) {
        QSKIP("needs root to make a file of another user");
    }
    const QString planted = m_dir->filePath("qtsingleapp-DEACFA-afda-"
                                            + QString::number(::getuid(), 16) + "-lockfile");
    QFile file(planted);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(::chown(QFile::encodeName(planted).constData(), 65534, 65534) == 0);
    LockHolder holder(planted);
    QVERIFY(holder.isLocked());
    const int exitCode = run({ "/VERYSILENT", "/DIR=" + installDir() }).exitCode;
    QCOMPARE(exitCode, 0);
    QCOMPARE(readString(RegistryView::Bits64, kUninstallKey, L"InstallLocation"),
             QDir::toNativeSeparators(installDir()));
}

void tst_SilentInstall::unusableInstanceLock_data()
{
    QTest::addColumn<QString>("planted");
    QTest::addColumn<bool>("silent");
    for (const char *planted : { "foreign", "link", "folder" }) {
        QTest::newRow(qPrintable(QStringLiteral("%1, silent").arg(planted))) << planted << true;
        QTest::newRow(qPrintable(QStringLiteral("%1, window").arg(planted))) << planted << false;
    }
}

// What stands at the lock file's name in the user's own instance folder and cannot be the
// installer's lock (another user's file, a link, something that cannot be opened) locks
// nobody out: the installer says so and runs without the guard. Before, every silent start
// exited with 7 and every window start left with 0 after a second.
void tst_SilentInstall::unusableInstanceLock()
{
    QFETCH(QString, planted);
    QFETCH(bool, silent);
    const QString folder = m_dir->filePath("qtsingleapp-" + QString::number(::geteuid()));
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0700) == 0);
    const QString lockFile
        = folder + "/qtsingleapp-DEACFA-afda-" + QString::number(::getuid(), 16) + "-lockfile";
    const QString victim = m_dir->filePath("victim");
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("kept");
    }
    if (planted == "link") {
        QVERIFY(QFile::link(victim, lockFile));
    } else if (planted == "folder") {
        QVERIFY(QDir().mkdir(lockFile));
    } else {
        if (::geteuid() != 0) {
            QSKIP("needs root to make a file of another user");
        }
        QVERIFY(QFile::copy(victim, lockFile));
        QVERIFY(::chown(QFile::encodeName(lockFile).constData(), 65534, 65534) == 0);
    }

    if (silent) {
        const Run r = run({ "/DEBUG", "/VERYSILENT", "/DIR=" + installDir() });
        QCOMPARE(r.exitCode, 0);
        QVERIFY(QFileInfo::exists(installDir() + "/tolva.exe"));
    } else {
        QProcess window;
        QProcessEnvironment env = installerEnvironment(m_dir->path(), m_dir->path());
        env.insert("QT_QPA_PLATFORM", "offscreen");
        window.setProcessEnvironment(env);
        window.setWorkingDirectory(m_dir->filePath("cwd"));
        window.start(QStringLiteral(INSTALLER_PATH), QStringList());
        QVERIFY(window.waitForStarted());
        // A second start would have left by now; the first one waits with its window.
        QByteArray warnings;
        QTRY_VERIFY_WITH_TIMEOUT(
            (warnings += window.readAllStandardError())
                .contains("QtLocalPeer: cannot use the lock file " + QFile::encodeName(lockFile)),
            10000);
        QVERIFY(!window.waitForFinished(2000));
        window.kill();
        window.waitForFinished();
    }
    QCOMPARE(readFile(victim), QByteArray("kept"));
}

// The system refuses the install thread (its stack cannot fit in the address space
// allowed): the log says so and the exit code is that of a failed install.
void tst_SilentInstall::workerCannotStart()
{
    if (qEnvironmentVariableIsSet("MIRVON_SANITIZED")) {
        QSKIP("a sanitizer's shadow memory needs more address space than the limit leaves");
    }
    const QString prlimit = QStandardPaths::findExecutable("prlimit");
    if (prlimit.isEmpty()) {
        QSKIP("prlimit is not installed");
    }
    const Run r
        = run({ "/DEBUG", "/VERYSILENT", "/DIR=" + installDir() }, QStringLiteral(INSTALLER_PATH),
              { prlimit, "--stack=2000000000", "--as=1500000000", "--" });
    QCOMPARE(r.exitCode, 4);
    QCOMPARE(r.logLines.mid(r.logLines.indexOf("静默安装开始")),
             QStringList({ "静默安装开始", "无法启动安装线程（系统的进程数或内存已达上限）" }));
}

QTEST_GUILESS_MAIN(tst_SilentInstall)
#include "tst_silentinstall.moc"

void tst_SilentInstall::twoSessionsOneFolder_data()
{
    QTest::addColumn<QString>("waitMs"); // how long the second waits for the folder
    QTest::addColumn<int>("exitCode"); // the second's
    QTest::newRow("the second waits for the first") << "60000" << 0;
    QTest::newRow("the second gives up at once") << "0" << 4;
}

// Two installs into one folder from two login sessions, whose single-instance guards are
// apart: the second waits for the first or fails with its own text, never writes beside
// it, and the folder holds the whole product afterwards.
void tst_SilentInstall::twoSessionsOneFolder()
{
    QFETCH(QString, waitMs);
    QFETCH(int, exitCode);
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty()) {
        QSKIP("strace is not installed (scripts/setup.sh installs it)");
    }
    const QDir d(m_dir->path());
    QVERIFY(d.mkpath("session1") && d.mkpath("session2"));
    const QStringList args { "/VERYSILENT", "/DIR=" + installDir() };
    // The first is slowed at each file's rename, so that it holds the folder a while.
    QProcess first;
    first.setProcessEnvironment(installerEnvironment(m_dir->path(), d.filePath("session1")));
    first.start(strace,
                QStringList { "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat", "-e",
                              "inject=renameat:delay_enter=200000", INSTALLER_PATH }
                    + args);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(installDir() + "/.mirvon-install.lock"), 30000);
    QProcess second;
    QProcessEnvironment env = installerEnvironment(m_dir->path(), d.filePath("session2"));
    env.insert("MIRVON_FOLDER_LOCK_WAIT_MS", waitMs);
    second.setProcessEnvironment(env);
    second.setWorkingDirectory(m_dir->filePath("cwd"));
    second.start(INSTALLER_PATH, args + QStringList { "/DEBUG" });
    QVERIFY(second.waitForFinished(90000));
    QVERIFY(first.waitForFinished(90000));
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(second.exitCode(), exitCode);
    if (exitCode != 0) {
        const QString log = QString::fromUtf8(readFile(m_dir->filePath("cwd/MirvonInstaller.log")));
        QVERIFY2(
            log.contains("另一个安装程序正在安装到此文件夹（" + installDir() + "），请稍后再试"),
            qPrintable(log));
    }
    for (auto it = m_manifest.begin(); it != m_manifest.end(); ++it) {
        const QString path = QDir(installDir()).filePath(QString(it.key()).replace('\\', '/'));
        QCOMPARE(QString(QCryptographicHash::hash(readFile(path), QCryptographicHash::Md5).toHex()),
                 it.value().toString());
    }
    QVERIFY(!QFileInfo::exists(installDir() + "/.mirvon-install.lock"));
    QVERIFY(leftovers(installDir()).isEmpty());
}
