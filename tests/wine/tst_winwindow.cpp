// The Windows installer's window under Wine in a real X server, used like a person uses
// it: a second start while it runs, the agreement box, "立即安装", and the finish page
// that starts the product by itself. Each page is saved into $MIRVON_SCREENSHOT_DIR and
// must look like the same page of the Linux build (saved by the Linux window test).

#include "desktopdriver.h"
#include "polluntil.h"
#include "readfile.h"

#include <QtGui>
#include <QtTest>

namespace {

const QString kInstaller = QStringLiteral(WIN_APP_BUILD "/app/QMirvonInstaller.exe");
const QString kWine = QStringLiteral("/usr/lib/wine/wine64");
const QString kWineServer = QStringLiteral("/usr/lib/wine/wineserver");
const QString kFolder = QStringLiteral("C:\\mirvon-window\\Tolva");
const QString kExitLine = QStringLiteral("安装程序退出");

const QSize kMainSize(700, 450);
const QRect kInstallButton(260, 300, 188, 45); // btnInstl, "立即安装"
const QRect kAgreementBox(30, 410, 16, 16); // checkBoxAgreement
// Chinese labels on the welcome page: the install button's, the agreement's, "自定义安装".
const QRect kLabels[] = { { 260, 300, 188, 45 }, { 45, 406, 300, 20 }, { 608, 404, 75, 20 } };
const int kDeadlineMs = 60000;

// Mean difference per colour channel, 0 (same) to 1; pages differ by about 0.1, the same
// page under Wine and on Linux by under 0.02 (font hinting).
double difference(const QImage &a, const QImage &b)
{
    if (a.size() != b.size()) {
        return 1;
    }
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    qint64 sum = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto *p = reinterpret_cast<const QRgb *>(x.constScanLine(row));
        const auto *q = reinterpret_cast<const QRgb *>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            sum += qAbs(qRed(p[col]) - qRed(q[col])) + qAbs(qGreen(p[col]) - qGreen(q[col]))
                + qAbs(qBlue(p[col]) - qBlue(q[col]));
        }
    }
    return double(sum) / (3.0 * 255.0 * x.width() * x.height());
}

// Pixels of text (light on the dark page) in a rectangle. Without a Chinese font the
// labels show empty boxes, with about a third of the glyphs' ink.
int ink(const QImage &image, const QRect &rect)
{
    int count = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            count += qGray(image.pixel(x, y)) > 178 ? 1 : 0;
        }
    }
    return count;
}

} // namespace

class tst_WinWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void installThroughTheWindow();

private:
    QProcessEnvironment wineEnvironment() const;
    void stopWine();
    QProcess *start(const QStringList &args);
    bool snapLike(const QString &name, const QString &linuxShot, QImage *shot = nullptr,
                  QImage *onLinux = nullptr);
    bool click(const QRect &form);

    DesktopDriver m_desktop;
    QTemporaryDir m_work;
    QString m_prefix;
    QString m_shotDir;
    QString m_linuxShotDir;
    DesktopWindow m_main;
    QString m_failure;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

QProcessEnvironment tst_WinWindow::wineEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WINEPREFIX", m_prefix);
    env.insert("WINEDEBUG", "-all");
    env.insert("WINEDLLOVERRIDES", "mscoree,mshtml=");
    // Z: is the Unix root under Wine.
    env.insert("MIRVON_DEMO_RECORD_DIR",
               "Z:" + QDir::toNativeSeparators(m_work.filePath("records")));
    env.remove("MIRVON_DEMO_STAY_SECONDS");
    return env;
}

void tst_WinWindow::initTestCase()
{
    if (!QFile::exists(kInstaller)) {
        QSKIP("The Windows installer is not built; `make test` builds it (build-win-app).");
    }
    QVERIFY2(qgetenv("QT_QPA_PLATFORM") == "xcb", "runs on an X display (xvfb-run)");
    QVERIFY2(m_work.isValid(), qPrintable(m_work.errorString()));
    QVERIFY(QDir(m_work.path()).mkpath("records"));
    QVERIFY(QDir(m_work.path()).mkpath("cwd"));
    m_shotDir = qEnvironmentVariable("MIRVON_SCREENSHOT_DIR");
    m_linuxShotDir = qEnvironmentVariable("MIRVON_LINUX_SCREENSHOT_DIR");
    QVERIFY(QDir().mkpath(m_shotDir));

    // A prefix of its own: the desktop process of a prefix binds the display it was
    // started with, and the shared prefix of the other Wine tests runs without one. A
    // server left over from an earlier run would hold an X server that is gone.
    m_prefix = QStringLiteral(WINDOW_PREFIX);
    QVERIFY(QDir().mkpath(m_prefix));
    stopWine();
    QDir(m_prefix + "/drive_c/mirvon-window").removeRecursively();
    // Wine finds the host's fonts through fontconfig; a copy in the prefix keeps the
    // Chinese labels from depending on the host's font setup.
    const QString fonts = m_prefix + "/drive_c/windows/Fonts";
    QVERIFY(QDir().mkpath(fonts));
    if (!QFile::exists(fonts + "/wqy-microhei.ttc")) {
        QVERIFY(QFile::copy("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
                            fonts + "/wqy-microhei.ttc"));
    }
}

void tst_WinWindow::cleanupTestCase()
{
    for (const auto &process : m_processes) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished();
        }
    }
    if (!m_prefix.isEmpty()) {
        stopWine();
    }
}

// Ends the prefix's server and every program in it, and waits until they are gone.
void tst_WinWindow::stopWine()
{
    for (const char *option : { "-k", "-w" }) {
        QProcess server;
        server.setProcessEnvironment(wineEnvironment());
        server.start(kWineServer, { QString::fromLatin1(option) });
        if (!server.waitForFinished(30000)) {
            server.kill();
            server.waitForFinished();
        }
    }
}

QProcess *tst_WinWindow::start(const QStringList &args)
{
    m_processes.push_back(std::make_unique<QProcess>());
    QProcess *process = m_processes.back().get();
    process->setProcessEnvironment(wineEnvironment());
    process->setWorkingDirectory(m_work.filePath("cwd"));
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(kWine, QStringList { kInstaller } + args);
    return process;
}

// Waits until the window shows what the Linux build shows on the same page and two grabs
// in a row agree, then saves it.
bool tst_WinWindow::snapLike(const QString &name, const QString &linuxShot, QImage *shot,
                             QImage *onLinux)
{
    const QImage reference(QDir(m_linuxShotDir).filePath(linuxShot));
    if (reference.isNull()) {
        m_failure = "no Linux screenshot " + linuxShot + " in " + m_linuxShotDir;
        return false;
    }
    QImage previous;
    QImage current;
    double seen = 1;
    const bool settled = pollUntil(
        [&] {
            current = m_desktop.grab().copy(m_main.geometry);
            seen = difference(current, reference);
            const bool same = seen < 0.05 && current == previous;
            previous = current;
            return same;
        },
        kDeadlineMs);
    const QString file = QDir(m_shotDir).filePath(name + (settled ? ".png" : "-FAILED.png"));
    current.save(file);
    if (shot) {
        *shot = current;
    }
    if (onLinux) {
        *onLinux = reference;
    }
    if (!settled) {
        m_failure
            = QStringLiteral("%1 differs from the Linux %2 by %3").arg(file, linuxShot).arg(seen);
    }
    return settled;
}

bool tst_WinWindow::click(const QRect &form)
{
    const QPoint park = m_main.geometry.bottomRight() + QPoint(50, 50);
    if (!m_desktop.click(m_main.geometry.topLeft() + form.center(), park)) {
        m_failure = m_desktop.errorString();
        return false;
    }
    return true;
}

#define STEP(expression) QVERIFY2(expression, qPrintable(m_failure))

void tst_WinWindow::installThroughTheWindow()
{
    QProcess *first = start({ "/DEBUG", "/DIR=" + kFolder });
    QList<DesktopWindow> windows;
    // The first start in a new prefix also creates it.
    m_failure = "no installer window";
    STEP(pollUntil(
        [&] { return m_desktop.windows(first->processId(), &windows) && windows.size() == 1; },
        180000));
    m_main = windows.first();
    QCOMPARE(m_main.geometry.size(), kMainSize);
    QImage shot;
    QImage onLinux;
    STEP(
        snapLike("welcome", "freshInstallThroughAgreementReminder-1-welcome.png", &shot, &onLinux));
    for (const QRect &label : kLabels) {
        const int seen = ink(shot, label);
        const int expected = ink(onLinux, label);
        QVERIFY2(seen > expected * 0.6 && seen < expected * 2,
                 qPrintable(QStringLiteral("text at (%1, %2): %3 light pixels, %4 on Linux")
                                .arg(label.x())
                                .arg(label.y())
                                .arg(seen)
                                .arg(expected)));
    }

    // A second start hands over to the first (named mutexes and the local socket under
    // Wine) and ends with 0, leaving the first one as it was.
    QProcess *second = start({});
    QVERIFY(second->waitForFinished(kDeadlineMs));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(first->state(), QProcess::Running);
    QVERIFY(m_desktop.windows(first->processId(), &windows));
    QCOMPARE(windows.size(), 1);

    STEP(click(kAgreementBox));
    STEP(click(kInstallButton));
    STEP(snapLike("finish", "freshInstallThroughAgreementReminder-3-finish.png"));

    // Nobody clicks: the product starts by itself and the installer ends.
    QVERIFY(first->waitForFinished(kDeadlineMs));
    QCOMPARE(first->exitCode(), 0);
    const QDir records(m_work.filePath("records"));
    QStringList starts;
    QVERIFY(pollUntil(
        [&] {
            starts = records.entryList({ "tolva.exe-*.txt" }, QDir::Files);
            return !starts.isEmpty();
        },
        30000));
    QCOMPARE(starts.size(), 1);
    QCOMPARE(QString::fromUtf8(readFile(records.filePath(starts[0])))
                 .split(QRegularExpression("[\r\n]+"), Qt::SkipEmptyParts),
             (QStringList { "tolva.exe", kFolder, "-installstart" }));
    const QStringList log = QString::fromUtf8(readFile(m_work.filePath("cwd/MirvonInstaller.log")))
                                .split(QRegularExpression("[\r\n]+"), Qt::SkipEmptyParts);
    QVERIFY(!log.isEmpty());
    QVERIFY2(log.last().endsWith("Info:" + kExitLine), qPrintable(log.last()));
}

QTEST_MAIN(tst_WinWindow)
#include "tst_winwindow.moc"
