// The real installer in a real X server, used like a person uses it: xdotool clicks at
// the form's coordinates, keys and typing, and a look at the screen. Every page and
// prompt a case passes is saved as a PNG into $MIRVON_SCREENSHOT_DIR.

#include "desktopdriver.h"
#include "installerenvironment.h"
#include "platform.h"
#include "polluntil.h"
#include "readfile.h"

#include <QtTest>
#include <QtWidgets>

namespace {

const std::wstring kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                   L"6D2E4A91-58C3-4F07-A1B6-93E0C5D27F48_is1";
const QString kExitLine = QStringLiteral("安装程序退出");

// Where things are on the window's form (x, y, width, height); the lower panel of the
// welcome page starts at y 310.
const QSize kMainSize(700, 450);
const QRect kInstallButton(260, 300, 188, 45); // btnInstl, "立即安装"
const QRect kCustomInstallLink(608, 404, 75, 20); // btnCheckCustomInstl, "自定义安装"
const QRect kPathField(30, 345, 651, 36); // instlPath
const QRect kInstallButton2(552, 390, 129, 42); // btnInstall2, "立即安装"
const QRect kAgreementBox(30, 410, 16, 16); // checkBoxAgreement
const QRect kCloseButton(650, 8, 32, 32); // btnClose
const QPoint kProgressTrackEnd(645, 403); // right end of progressBarInstl
const QRect kTryItNowButton(260, 280, 180, 50); // btnInstlFinished, "立即体验"
// And on the prompts' forms.
const QRect kReminderConfirm(20, 170, 173, 40); // AgreementNotifyDialog, "确认"
const QRect kFolderExistsGoOn(20, 230, 173, 40); // direxistdialogex, "继续"
const QRect kNoticeConfirm(20, 190, 173, 40); // direxistdialog, "确认"
const QRect kExitCancel(20, 180, 173, 40); // ExitDialog, "取消" (the primary button)
const QRect kExitConfirm(210, 180, 173, 40); // ExitDialog, "确认退出"

const QColor kPrimary(0x84, 0x6E, 0xFF);
const QColor kProgressTrack(0x33, 0x33, 0x33);
const QColor kCover(0, 255, 0);

const int kDeadlineMs = 20000;

// What the screen must show: a colour at a point of a window's form.
struct Mark {
    DesktopWindow window;
    QPoint form;
    QColor colour;
};

// A primary button shows its colour beside its text.
Mark primary(const DesktopWindow &window, const QRect &button)
{
    return Mark { window, QPoint(button.x() + 8, button.center().y()), kPrimary };
}

bool near(const QColor &a, const QColor &b)
{
    const int tolerance = 12;
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

// A step of the way through the installer; a failed step says what the screen missed.
#define STEP(step) QVERIFY2(step, qPrintable(m_failure))

class tst_GuiInstall : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void freshInstallThroughAgreementReminder();
    void existingFolderAfterFailedTry();
    void secondStartRaisesWindow();
    void exitQuestion();
    void killedCommitFinishedByWindow();

private:
    QProcess *startInstaller(const QStringList &args);
    QProcess *openInstaller(const QStringList &args);
    bool waitForMainWindow(QProcess *installer);
    bool waitForPrompts(QProcess *installer, int count, QList<DesktopWindow> *prompts);
    bool waitForExit(QProcess *installer);
    QPoint screenPoint(const DesktopWindow &window, const QPoint &form) const;
    bool click(const DesktopWindow &window, const QRect &formRect);
    bool typeIntoField(const QRect &field, const QString &text);
    bool waitForScreen(const QList<Mark> &marks, QImage *shot = nullptr);
    // Saves the main window's area, or all of the screen.
    bool snap(const QString &name, const QList<Mark> &marks, bool wholeScreen = false);
    QStringList logLines() const;
    QStringList productStarts() const;
    QString installLocation() const;

    DesktopDriver m_desktop;
    QString m_shotDir;
    QPoint m_park;
    QScopedPointer<QTemporaryDir> m_dir;
    QList<QProcess *> m_installers;
    DesktopWindow m_main;
    qreal m_scale = 1;
    int m_shotCount = 0;
    QString m_failure;
};

void tst_GuiInstall::initTestCase()
{
    QVERIFY2(qgetenv("QT_QPA_PLATFORM") == "xcb", "runs on an X display (xvfb-run)");
    QVERIFY2(!QStandardPaths::findExecutable("xdotool").isEmpty(), "xdotool is missing");
    m_shotDir = qEnvironmentVariable("MIRVON_SCREENSHOT_DIR",
                                     QDir::current().filePath("screenshots/gui"));
    QVERIFY(QDir().mkpath(m_shotDir));
    m_park = QGuiApplication::primaryScreen()->geometry().bottomRight();
}

void tst_GuiInstall::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    for (const char *folder : { "registry", "home/Desktop", "tmp", "cwd", "records" }) {
        QVERIFY(QDir(m_dir->path()).mkpath(folder));
    }
    // Read here through the platform layer, written there by the installer.
    qputenv("MIRVON_REGISTRY_DIR", m_dir->filePath("registry").toUtf8());
    m_shotCount = 0;
    // The installer asks to end a running product first; one started by an earlier test
    // may still be on its way out.
    QVERIFY2(pollUntil([] { return !platform::isProcessRunning(L"tolva.exe"); }, kDeadlineMs),
             "a process named tolva.exe runs on this machine: the installer would ask to end it");
}

void tst_GuiInstall::cleanup()
{
    for (QProcess *installer : qAsConst(m_installers)) {
        if (installer->state() != QProcess::NotRunning) {
            installer->kill();
            installer->waitForFinished();
        }
    }
    qDeleteAll(m_installers);
    m_installers.clear();
    m_dir.reset();
}

QProcess *tst_GuiInstall::startInstaller(const QStringList &args)
{
    auto *installer = new QProcess;
    m_installers << installer;
    QProcessEnvironment env = installerEnvironment(m_dir->path(), m_dir->filePath("tmp"));
    env.insert("MIRVON_DEMO_RECORD_DIR", m_dir->filePath("records"));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("MIRVON_DEMO_STAY_SECONDS");
    installer->setProcessEnvironment(env);
    installer->setWorkingDirectory(m_dir->filePath("cwd"));
    installer->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    installer->setStandardOutputFile(QProcess::nullDevice());
    installer->start(INSTALLER_PATH, args);
    return installer;
}

// Starts the installer and waits for its welcome page, which is saved; null on failure.
QProcess *tst_GuiInstall::openInstaller(const QStringList &args)
{
    QProcess *installer = startInstaller(args);
    if (!waitForMainWindow(installer) || !snap("welcome", { primary(m_main, kInstallButton) })) {
        return nullptr;
    }
    return installer;
}

bool tst_GuiInstall::waitForMainWindow(QProcess *installer)
{
    QList<DesktopWindow> windows;
    const bool shown = pollUntil(
        [&] { return m_desktop.windows(installer->processId(), &windows) && windows.size() == 1; },
        kDeadlineMs);
    if (!shown) {
        m_failure = "no installer window: " + m_desktop.errorString();
        return false;
    }
    m_main = windows.first();
    // The screen's scale factor, whatever DPI the server reports.
    m_scale = qreal(m_main.geometry.width()) / kMainSize.width();
    if (qAbs(m_main.geometry.height() - kMainSize.height() * m_scale) > 1) {
        m_failure = QStringLiteral("window of %1 x %2")
                        .arg(m_main.geometry.width())
                        .arg(m_main.geometry.height());
        return false;
    }
    return true;
}

// The installer's windows other than its main window: the open prompts.
bool tst_GuiInstall::waitForPrompts(QProcess *installer, int count, QList<DesktopWindow> *prompts)
{
    const bool shown = pollUntil(
        [&] {
            QList<DesktopWindow> windows;
            if (!m_desktop.windows(installer->processId(), &windows)) {
                return false;
            }
            prompts->clear();
            for (const DesktopWindow &window : windows) {
                if (window.id != m_main.id) {
                    prompts->append(window);
                }
            }
            return prompts->size() == count;
        },
        kDeadlineMs);
    if (!shown) {
        m_failure = QStringLiteral("%1 prompts instead of %2").arg(prompts->size()).arg(count);
        m_desktop.grab().save(
            QDir(m_shotDir).filePath(QTest::currentTestFunction() + QStringLiteral("-FAILED.png")));
    }
    return shown;
}

bool tst_GuiInstall::waitForExit(QProcess *installer)
{
    if (!installer->waitForFinished(kDeadlineMs)) {
        m_failure = "the installer is still running";
        return false;
    }
    if (installer->exitStatus() != QProcess::NormalExit || installer->exitCode() != 0) {
        m_failure = QStringLiteral("the installer ended with %1").arg(installer->exitCode());
        return false;
    }
    return true;
}

QPoint tst_GuiInstall::screenPoint(const DesktopWindow &window, const QPoint &form) const
{
    return window.geometry.topLeft()
        + QPoint(qRound(form.x() * m_scale), qRound(form.y() * m_scale));
}

bool tst_GuiInstall::click(const DesktopWindow &window, const QRect &formRect)
{
    if (!m_desktop.click(screenPoint(window, formRect.center()), m_park)) {
        m_failure = m_desktop.errorString();
        return false;
    }
    return true;
}

// Clicks into the field, selects what it holds and types over it.
bool tst_GuiInstall::typeIntoField(const QRect &field, const QString &text)
{
    if (!click(m_main, field)) {
        return false;
    }
    if (!m_desktop.key("ctrl+a") || !m_desktop.type(text)) {
        m_failure = m_desktop.errorString();
        return false;
    }
    return true;
}

// Waits until every mark shows and two grabs in a row agree, so that a picture is what
// the installer painted and not a frame on the way.
bool tst_GuiInstall::waitForScreen(const QList<Mark> &marks, QImage *shot)
{
    QImage previous;
    QImage current;
    QString missing;
    const bool settled = pollUntil(
        [&] {
            current = m_desktop.grab();
            missing.clear();
            for (const Mark &mark : marks) {
                const QPoint at = screenPoint(mark.window, mark.form);
                const QColor seen = current.pixelColor(at);
                if (!near(seen, mark.colour)) {
                    missing += QStringLiteral(" (%1, %2) shows %3, not %4;")
                                   .arg(at.x())
                                   .arg(at.y())
                                   .arg(seen.name(), mark.colour.name());
                }
            }
            const bool same = missing.isEmpty() && current == previous;
            previous = missing.isEmpty() ? current : QImage();
            return same;
        },
        kDeadlineMs);
    if (!settled) {
        m_failure = "the screen does not show what it should:" + missing;
        current.save(
            QDir(m_shotDir).filePath(QTest::currentTestFunction() + QStringLiteral("-FAILED.png")));
        return false;
    }
    if (shot) {
        *shot = current;
    }
    return true;
}

bool tst_GuiInstall::snap(const QString &name, const QList<Mark> &marks, bool wholeScreen)
{
    QImage shot;
    if (!waitForScreen(marks, &shot)) {
        m_failure = name + ": " + m_failure;
        return false;
    }
    if (!wholeScreen) {
        shot = shot.copy(m_main.geometry);
    }
    const QString file = QDir(m_shotDir).filePath(QStringLiteral("%1-%2-%3.png")
                                                      .arg(QTest::currentTestFunction())
                                                      .arg(++m_shotCount)
                                                      .arg(name));
    if (!shot.save(file)) {
        m_failure = "cannot save " + file;
        return false;
    }
    return true;
}

// The message part of each line of the /DEBUG log.
QStringList tst_GuiInstall::logLines() const
{
    QStringList lines;
    const QString log = QString::fromUtf8(readFile(m_dir->filePath("cwd/MirvonInstaller.log")));
    for (const QString &line : log.split('\n')) {
        const int info = line.indexOf(" Info:");
        if (info >= 0) {
            lines << line.mid(info + 6);
        }
    }
    return lines;
}

// How the demo product was started: program, working folder and arguments per start.
QStringList tst_GuiInstall::productStarts() const
{
    const QDir records(m_dir->filePath("records"));
    QStringList starts;
    for (const QString &name : records.entryList({ "*.txt" }, QDir::Files, QDir::Name)) {
        starts << QString::fromUtf8(readFile(records.filePath(name))).trimmed().replace('\n', '|');
    }
    return starts;
}

QString tst_GuiInstall::installLocation() const
{
    std::wstring value;
    return platform::registryReadString(platform::RegistryView::Bits64, kUninstallKey,
                                        L"InstallLocation", &value)
        ? QString::fromStdWString(value)
        : QString();
}

void tst_GuiInstall::freshInstallThroughAgreementReminder()
{
    const QString folder = m_dir->filePath("Games/Tolva");
    QProcess *installer = openInstaller({ "/DEBUG", "/DIR=" + folder });
    STEP(installer);

    // The box is not ticked: the reminder asks first, and confirming it goes on.
    STEP(click(m_main, kInstallButton));
    QList<DesktopWindow> prompts;
    STEP(waitForPrompts(installer, 1, &prompts));
    STEP(snap("agreement-reminder", { primary(prompts[0], kReminderConfirm) }));
    STEP(click(prompts[0], kReminderConfirm));
    STEP(waitForPrompts(installer, 0, &prompts));
    STEP(snap("finish", { primary(m_main, kTryItNowButton) }));

    // Nobody clicks: the product starts by itself and the installer ends.
    STEP(waitForExit(installer));
    QCOMPARE(productStarts(), QStringList { "tolva.exe|" + folder + "|-installstart" });
    QCOMPARE(installLocation(), QDir::toNativeSeparators(folder));
    QCOMPARE(logLines().value(logLines().size() - 1), kExitLine);
}

void tst_GuiInstall::existingFolderAfterFailedTry()
{
    const QString folder = m_dir->filePath("Games/Tolva");
    // A folder stands where the payload has a file, so the first try fails.
    QVERIFY(QDir().mkpath(folder + "/LICENSE.txt/inside"));
    QProcess *installer = openInstaller({});
    STEP(installer);

    STEP(click(m_main, kCustomInstallLink));
    STEP(snap("custom-view", { primary(m_main, kInstallButton2) }));
    STEP(typeIntoField(kPathField, folder));
    STEP(click(m_main, kAgreementBox));
    STEP(snap("folder-typed", { primary(m_main, kInstallButton2) }));

    STEP(click(m_main, kInstallButton2));
    QList<DesktopWindow> prompts;
    STEP(waitForPrompts(installer, 1, &prompts));
    STEP(snap("folder-exists", { primary(prompts[0], kFolderExistsGoOn) }));
    STEP(click(prompts[0], kFolderExistsGoOn));

    // Over the progress page: the worker's error, and above it the failure question.
    STEP(waitForPrompts(installer, 2, &prompts));
    STEP(snap(
        "failure-question",
        { primary(prompts[0], kNoticeConfirm), { m_main, kProgressTrackEnd, kProgressTrack } }));
    STEP(click(prompts[0], kNoticeConfirm));
    // "确认" chose another try: the custom view again, the error still open above it.
    STEP(waitForPrompts(installer, 1, &prompts));
    STEP(snap("install-error",
              { primary(prompts[0], kNoticeConfirm), primary(m_main, kInstallButton2) }));
    STEP(click(prompts[0], kNoticeConfirm));
    STEP(waitForPrompts(installer, 0, &prompts));
    QVERIFY(installLocation().isEmpty());

    // Cleared out of the way, the same folder (still in the field) takes the install.
    QVERIFY(QDir(folder + "/LICENSE.txt").removeRecursively());
    STEP(click(m_main, kInstallButton2));
    STEP(waitForPrompts(installer, 1, &prompts));
    STEP(click(prompts[0], kFolderExistsGoOn));
    STEP(waitForPrompts(installer, 0, &prompts));
    STEP(snap("finish", { primary(m_main, kTryItNowButton) }));
    STEP(click(m_main, kTryItNowButton));

    STEP(waitForExit(installer));
    QCOMPARE(productStarts(), QStringList { "tolva.exe|" + folder + "|-installstart" });
    QCOMPARE(installLocation(), QDir::toNativeSeparators(folder));
    QVERIFY(QFileInfo(folder + "/LICENSE.txt").isFile());
}

void tst_GuiInstall::secondStartRaisesWindow()
{
    QProcess *first = openInstaller({});
    STEP(first);

    // Another window over the installer. It leaves the keyboard alone: without a window
    // manager the X server ignores a focus request with an older time than the last
    // focus change, so a later activation by the installer would not show.
    QWidget cover;
    cover.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    cover.setGeometry(QGuiApplication::primaryScreen()->geometry());
    QPalette palette;
    palette.setColor(QPalette::Window, kCover);
    cover.setPalette(palette);
    cover.setAutoFillBackground(true);
    cover.show();
    QVERIFY(QTest::qWaitForWindowExposed(&cover));
    const QPoint middle = kInstallButton.center();
    STEP(waitForScreen({ { m_main, middle, kCover } }));
    QVERIFY(pollUntil([&] { return m_desktop.focusedWindow() != m_main.id; }, kDeadlineMs));

    QProcess *second = startInstaller({});
    STEP(waitForExit(second));
    STEP(snap("raised", { primary(m_main, kInstallButton) }, true));
    QVERIFY2(pollUntil([&] { return m_desktop.focusedWindow() == m_main.id; }, kDeadlineMs),
             qPrintable("keyboard focus on " + m_desktop.focusedWindow()));
    QCOMPARE(first->state(), QProcess::Running);
    QList<DesktopWindow> windows;
    QVERIFY(m_desktop.windows(first->processId(), &windows));
    QCOMPARE(windows.size(), 1);
}

void tst_GuiInstall::exitQuestion()
{
    QProcess *installer = openInstaller({ "/DEBUG" });
    STEP(installer);

    STEP(click(m_main, kCloseButton));
    QList<DesktopWindow> prompts;
    STEP(waitForPrompts(installer, 1, &prompts));
    STEP(snap("exit-question", { primary(prompts[0], kExitCancel) }));
    STEP(click(prompts[0], kExitCancel));
    STEP(waitForPrompts(installer, 0, &prompts));
    STEP(snap("exit-cancelled", { primary(m_main, kInstallButton) }));
    QCOMPARE(installer->state(), QProcess::Running);
    QVERIFY(!logLines().isEmpty());
    QVERIFY(!logLines().contains(kExitLine));

    STEP(click(m_main, kCloseButton));
    STEP(waitForPrompts(installer, 1, &prompts));
    STEP(click(prompts[0], kExitConfirm));
    STEP(waitForExit(installer));
    QCOMPARE(logLines().value(logLines().size() - 1), kExitLine);
    QCOMPARE(logLines().count(kExitLine), 1);
}

QTEST_MAIN(tst_GuiInstall)
#include "tst_guiinstall.moc"

// A silent install killed halfway through putting its files in place: the window's
// install into that folder first undoes it, then installs whole, and leaves nothing of
// either run's own.
void tst_GuiInstall::killedCommitFinishedByWindow()
{
    const QString strace = QStandardPaths::findExecutable("strace");
    if (strace.isEmpty()) {
        QSKIP("strace is not installed (scripts/setup.sh installs it)");
    }
    const QString folder = m_dir->filePath("Games/Tolva");
    QVERIFY(QDir().mkpath(folder));
    QProcess killed;
    killed.setProcessEnvironment(installerEnvironment(m_dir->path(), m_dir->filePath("tmp")));
    // The journal's rename, then two files' renames: the third file's is never done.
    killed.start(strace,
                 { "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat", "-e",
                   "inject=renameat:signal=KILL:when=4", INSTALLER_PATH, "/VERYSILENT",
                   "/DIR=" + folder });
    QVERIFY(killed.waitForFinished(60000));
    QVERIFY(QFileInfo::exists(folder + "/.mirvon-journal"));

    QProcess *installer = openInstaller({ "/DEBUG", "/DIR=" + folder });
    STEP(installer);
    STEP(click(m_main, kInstallButton));
    QList<DesktopWindow> prompts;
    STEP(waitForPrompts(installer, 1, &prompts));
    STEP(click(prompts[0], kReminderConfirm));
    // The killed run's files are there: the folder is not empty.
    STEP(waitForPrompts(installer, 1, &prompts));
    STEP(click(prompts[0], kFolderExistsGoOn));
    STEP(waitForPrompts(installer, 0, &prompts));
    STEP(snap("finish", { primary(m_main, kTryItNowButton) }));
    STEP(click(m_main, kTryItNowButton));
    STEP(waitForExit(installer));

    QVERIFY2(logLines()
                     .filter(QRegularExpression("^上次安装未完成，已还原安装前的文件（\\d+个）$"))
                     .size()
                 == 1,
             qPrintable(logLines().join('\n')));
    QCOMPARE(installLocation(), QDir::toNativeSeparators(folder));
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        QVERIFY2(!name.startsWith(".mirvon-"), qPrintable(name));
    }
    QVERIFY(QFileInfo(folder + "/tolva.exe").isFile());
}
