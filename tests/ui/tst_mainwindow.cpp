/*
 * Drives a MainWindow through its own buttons and fields, then checks the pages it shows, the
 * prompts it opens and what a run leaves on disk, in the log and in the registry folder. The
 * environment and the log are set up once and shared by the whole run, while each case gets a new
 * window and a new temporary folder. A modal prompt blocks the call that opened it, so a
 * PromptAnswerer has to exist beforehand and press the button from inside the prompt's event loop.
 * Installs run on the window's worker thread, so their results are waited for or caught from its
 * signals. Product starts are recognised by the text files that the demo product writes into the
 * case's records folder.
 */
#include "config.h"
#include "folderhandle.h"
#include "installerinfo.h"
#include "mainwindow.h"
#include "platform.h"
#include "readfile.h"
#include "registryvalues.h"
#include "urlrecorder.h"

#include <QtTest>
#include <QtWidgets>

#include <atomic>
#include <functional>

// What a test does to the window.
using WindowAction = std::function<void(MainWindow *)>;
// QTest::addColumn() needs a type known to Qt's meta-type system, and
// successStartsProductOnce_data() has a column of this one.
Q_DECLARE_METATYPE(WindowAction)

namespace {

// Answers the modal prompts the window opens, one answer per prompt, and records
// what each prompt showed.
class PromptAnswerer : public QObject {
public:
    // An answer is the object name of the button to click ("btnOK", "btnCancel"), or
    // "ok" for a standard message box.
    explicit PromptAnswerer(QStringList answers)
        : m_answers(std::move(answers))
    {
        // The timer keeps firing while a dialog is in exec(), because that runs a nested event
        // loop on this thread. That is how an answer gets in while the test is still stuck in
        // click() or close().
        connect(&m_timer, &QTimer::timeout, this, &PromptAnswerer::poll);
        // A prompt needs two sightings, so its answer comes roughly 20 to 40 ms after it appears;
        // cases that measure time have to allow for that.
        m_timer.start(20);
    }

    // Grows by one entry per answered prompt, at the same index as in texts. Comparing the whole
    // list therefore checks the number and the order of the prompts as well as their kind.
    QStringList classes;
    // One entry holds the label texts of one prompt joined with '|', so the cases look for a part
    // of it instead of comparing it whole.
    QStringList texts;
    // When set, a prompt is answered only once this returns true.
    std::function<bool()> ready;

private:
    // Takes one prompt through two stages on successive ticks: the first sighting only stores it
    // in m_seen, a later one records it and clicks. m_last then keeps a dialog that is still
    // closing from using up the next answer.
    void poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        // Once the answers are used up a further prompt is neither recorded nor closed, so a case
        // has to list an answer for each prompt it expects.
        if (!modal || modal == m_last || m_answers.isEmpty() || !modal->isVisible()) {
            return;
        }
        // Answer on the second sighting: by then the dialog's own event loop runs, so
        // the answer cannot land between its show() and its exec().
        if (modal != m_seen) {
            m_seen = modal;
            return;
        }
        // m_last is still unset for this prompt, so the next tick asks again. The callback may
        // also have an effect of its own: retryWhileFailedRunEnds() uses it to learn that the
        // prompt is on screen.
        if (ready && !ready()) {
            return;
        }
        // The prompt is marked and its texts are read before the click, since the click may close
        // the dialog.
        m_last = modal;
        classes << QString::fromLatin1(modal->metaObject()->className());
        QStringList shown;
        // The search goes through nested widgets too; a label without text, such as one that shows
        // only a picture, would add nothing but a separator.
        for (QLabel *label : modal->findChildren<QLabel *>()) {
            if (!label->text().isEmpty()) {
                shown << label->text();
            }
        }
        texts << shown.join(QLatin1Char('|'));
        // An answer is used up for a message box as well, although its wording is not looked at
        // there: the OK button is clicked whatever the entry says.
        const QString answer = m_answers.takeFirst();
        if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            box->button(QMessageBox::Ok)->click();
        } else if (auto *button = modal->findChild<QPushButton *>(answer)) {
            button->click();
        } else {
            // The prompt already counts as answered and stays open, so this warning is the hint to
            // a misspelled button name in the case's list.
            qWarning("no button %s in %s", qPrintable(answer), modal->metaObject()->className());
        }
    }

    QStringList m_answers;
    // Guarded pointers turn null when their dialog is destroyed, so a new dialog that happens to
    // get the same address is not mistaken for the one already seen or answered.
    QPointer<QWidget> m_seen;
    QPointer<QWidget> m_last;
    QTimer m_timer;
};

// Gives one string per .txt file, in the order of the file names. The outer white space is trimmed
// and the inner line breaks become '|', so a file with the three lines "tolva.exe", a folder and
// "-installstart" reads "tolva.exe|folder|-installstart". An empty records folder gives an empty
// list, which the cases take as "not started".
QStringList recordedStarts(const QString &dir)
{
    QStringList starts;
    for (const QString &name : QDir(dir).entryList({ "*.txt" }, QDir::Files, QDir::Name)) {
        QFile f(QDir(dir).filePath(name));
        f.open(QIODevice::ReadOnly);
        starts << QString::fromUtf8(f.readAll()).trimmed().replace('\n', '|');
    }
    return starts;
}

// Counts line breaks, so a last line without one is left out. A file that does not exist yet gives
// 0, like an empty one.
int lineCount(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().count('\n') : 0;
}

// The window's delays here: the automatic start comes soon, yet late enough for a case to
// act before it; ending the product has a deadline that only the case about it shortens,
// so the others never reach it; the pause after the start is short.
const MainWindow::Delays kDelays { 600, 5000, 100 };

} // namespace

// Qt Test runs each private slot as a case, apart from the special names: initTestCase() runs once
// at the start, init() and cleanup() surround each case and each of its data rows, and a slot
// ending in _data fills the table for the case it is named after. Helpers belong in the plain
// private section, or they would be run as cases too.
class tst_MainWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void construction();
    void customViewAndFolderPicker_data();
    void customViewAndFolderPicker();
    void refusals_data();
    void refusals();
    void runningProductIsEnded();
    void productThatCannotBeEnded();
    void links_data();
    void links();
    void progress();
    void failureQuestion_data();
    void failureQuestion();
    void successStartsProductOnce_data();
    void successStartsProductOnce();
    void closeDuringInstall();
    void closeWhileWaitingForTheFolder();
    void exitQuestionWhenInstallFinishes_data();
    void exitQuestionWhenInstallFinishes();
    void closeWhileEndingProduct();
    void retryWhileFailedRunEnds();

private:
    // Looks a widget up by its object name at any depth. The callers use the result at once, so
    // the name has to be one that exists in the window.
    QWidget *child(const char *name) const { return m_window->findChild<QWidget *>(name); }
    QTabWidget *pages() const { return m_window->findChild<QTabWidget *>("tabWidget"); }
    // The tab index is cast to the enum, so the values of MainWindow::Page have to follow the
    // order of the tabs. The same holds for WelcomeView and the inner tab widget in view().
    MainWindow::Page page() const { return MainWindow::Page(pages()->currentIndex()); }
    MainWindow::WelcomeView view() const
    {
        return MainWindow::WelcomeView(
            m_window->findChild<QTabWidget *>("tabWidgetCustomInstl")->currentIndex());
    }
    // Prompts still in memory; an answered one is gone.
    int promptsLeft() const { return m_window->findChildren<QDialog *>().size(); }
    // Returns after the prompts that the click itself opens, but not after the install, which goes
    // on in the worker thread. Pages and signals that depend on the run therefore need a QTRY
    // wait.
    void clickInstall() { qobject_cast<QPushButton *>(child("btnInstl"))->click(); }
    // Sets the text without typing, so it also works from the standard view, where refusals() uses
    // it without opening the custom one.
    void setFolder(const QString &folder)
    {
        qobject_cast<QLineEdit *>(child("instlPath"))->setText(folder);
    }
    void tickAgreement()
    {
        qobject_cast<QCheckBox *>(child("checkBoxAgreement"))->setChecked(true);
    }
    // The window's "安装程序退出" lines in the log so far.
    int exitLines() const
    {
        // The log is shared by the whole run, so the count includes earlier cases; callers compare
        // two calls and look at the difference. A log that cannot be opened gives -1, which no
        // real count can be.
        QFile log(m_root.filePath("MirvonInstaller.log"));
        return log.open(QIODevice::ReadOnly)
            ? log.readAll().count("Function:(MainWindow::closeEvent) Info:安装程序退出")
            : -1;
    }

    QTemporaryDir m_root;
    // The next init() replaces this and thereby deletes the folder from disk; by then cleanup()
    // has destroyed the window that used it.
    QScopedPointer<QTemporaryDir> m_dir;
    QScopedPointer<MainWindow> m_window;
    // Lies inside m_dir, so the starts recorded for one case cannot show up in the next.
    QString m_records;
};

// The environment is changed before the first window exists, so that lookups based on HOME and
// XDG_DATA_HOME already end up inside m_root when the window makes them.
void tst_MainWindow::initTestCase()
{
    QVERIFY2(m_root.isValid(), qPrintable(m_root.errorString()));
    qputenv("MIRVON_REGISTRY_DIR", m_root.filePath("registry").toUtf8());
    qputenv("HOME", m_root.filePath("home").toUtf8());
    qputenv("XDG_DATA_HOME", m_root.filePath("home/.local/share").toUtf8());
    // The "desktop" row of refusals_data() asks QStandardPaths for this folder; without an XDG
    // user-dirs setting Qt falls back to "Desktop" below HOME.
    QDir().mkpath(m_root.filePath("home/Desktop"));
    // Many cases close the window, which is the last one open. By default Qt would then quit the
    // application, while later cases still need its event loop.
    qApp->setQuitOnLastWindowClosed(false);
    // The log is named relative to the current folder when it opens, and stays open.
    QDir::setCurrent(m_root.path());
    InstallerInfo::instance()->openLog();
}

void tst_MainWindow::init()
{
    // A product that an earlier case started may still be on its way out.
    QTRY_VERIFY_WITH_TIMEOUT(!platform::isProcessRunning(L"tolva.exe"), 10000);
    m_dir.reset(new QTemporaryDir);
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    m_records = m_dir->filePath("records");
    QDir().mkpath(m_records);
    // Set again for each case, because a product started by the window inherits this environment
    // and has to record into the current folder.
    qputenv("MIRVON_DEMO_RECORD_DIR", m_records.toUtf8());
    // Has to come before the window is made, whose folder field starts out with this path;
    // construction() checks that.
    InstallerInfo::instance()->setInstallPath(m_dir->filePath("Tolva"));
    m_window.reset(new MainWindow);
    m_window->setDelays(kDelays);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.data()));
}

void tst_MainWindow::cleanup()
{
    m_window.reset();
    // Leaves whatever folder the case made current, so that the next init() does not delete the
    // folder the process stands in. The log is not affected, since it stays open.
    QDir::setCurrent(QCoreApplication::applicationDirPath());
}

void tst_MainWindow::construction()
{
    QCOMPARE(m_window->windowTitle(), QStringLiteral("Tolva加速器安装程序"));
    // Compared as one number, so a flag that is added fails the check just like one that is
    // dropped.
    QCOMPARE(int(m_window->windowFlags()), 0xE801);
    QCOMPARE(page(), MainWindow::WelcomePage);
    QCOMPARE(view(), MainWindow::StandardView);
    QCOMPARE(qobject_cast<QLineEdit *>(child("instlPath"))->text(), m_dir->filePath("Tolva"));
    QCOMPARE(m_window->size(), QSize(700, 450));
    // The widget's name doubles as the failure message; otherwise the loop would not tell which
    // one was visible.
    for (const char *hidden : { "mask", "checkStartUp", "startuptText", "btnChildrenAdreement" }) {
        QVERIFY2(!child(hidden)->isVisible(), hidden);
    }
    QVERIFY(child("btnClose")->isVisible());
    // With this attribute mouse events go to whatever lies beneath the label, so a text placed
    // over another widget cannot swallow a click meant for that widget.
    for (QLabel *label : m_window->findChildren<QLabel *>()) {
        QVERIFY2(label->testAttribute(Qt::WA_TransparentForMouseEvents),
                 qPrintable(label->objectName()));
    }
    QVERIFY(child("progressBarInstl")->testAttribute(Qt::WA_TransparentForMouseEvents));
    // With NoFocus a click on a button leaves the keyboard focus where it was, for example in the
    // folder field.
    for (QPushButton *button : m_window->findChildren<QPushButton *>()) {
        QCOMPARE(button->focusPolicy(), Qt::NoFocus);
    }
    // The pages are switched by code alone; a visible tab bar would let the user jump to a page
    // whose step has not been reached.
    QVERIFY(!m_window->findChild<QTabWidget *>("tabWidget")->tabBar()->isVisible());
}

void tst_MainWindow::customViewAndFolderPicker_data()
{
    QTest::addColumn<QString>("picked");
    QTest::addColumn<QString>("expected");
    // The user picks the parent folder and the product's own folder name is appended. The next two
    // rows check that a slash already at the end is not doubled: "/srv/games/" still gives
    // "/srv/games/Tolva", and "/" gives "/Tolva".
    QTest::newRow("folder") << "/srv/games" << QDir::toNativeSeparators("/srv/games/Tolva");
    QTest::newRow("trailing slash")
        << "/srv/games/" << QDir::toNativeSeparators("/srv/games/Tolva");
    QTest::newRow("drive root") << "/" << QDir::toNativeSeparators("/Tolva");
    // Null has a meaning on both sides here: the picker returns it for a cancelled dialog, and as
    // the expected value it tells the case that the field must keep its text.
    QTest::newRow("cancelled") << QString() << QString();
}

void tst_MainWindow::customViewAndFolderPicker()
{
    QFETCH(QString, picked);
    QFETCH(QString, expected);

    qobject_cast<QPushButton *>(child("btnCheckCustomInstl"))->click();
    QCOMPARE(view(), MainWindow::CustomView);
    QVERIFY(!child("btnInstl")->isVisible());
    QVERIFY(child("instlPath")->isVisible());

    QString caption;
    // Takes the place of the folder dialog and answers at once, so no prompt has to be handled. It
    // captures locals by reference and is therefore good only while this function runs.
    m_window->setFolderPicker([&](QWidget *, const QString &c) {
        caption = c;
        return picked;
    });
    const QString before = qobject_cast<QLineEdit *>(child("instlPath"))->text();
    qobject_cast<QPushButton *>(child("btnBrowse"))->click();
    QCOMPARE(caption, QStringLiteral("选择安装文件夹"));
    QCOMPARE(qobject_cast<QLineEdit *>(child("instlPath"))->text(),
             expected.isNull() ? before : expected);

    qobject_cast<QPushButton *>(child("btnCancel"))->click();
    QCOMPARE(view(), MainWindow::StandardView);
    QVERIFY(child("btnInstl")->isVisible());
}

// The rows cover the checks made between the click and the start of the install. Whatever stops
// the attempt, the window has to remain on the welcome page with the tick box as it was.
void tst_MainWindow::refusals_data()
{
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<bool>("customView");
    QTest::addColumn<QString>("folder"); // "@" is the test's folder
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QString>("prompt"); // class of the last prompt
    QTest::addColumn<QString>("text"); // part of its text
    // True where the rejected path is to be focused and selected for retyping, which is the case
    // for a bad path in the custom view. The standard view rows expect false, and so does the row
    // where the user cancels the question about an existing folder, since that path was not
    // rejected.
    QTest::addColumn<bool>("focused");

    // Evaluated after initTestCase() has moved HOME, so this is the desktop below m_root and not
    // that of the account running the tests.
    const QString desktop
        = QStandardPaths::standardLocations(QStandardPaths::DesktopLocation).value(0);
    // The folder does not exist yet, so the agreement prompt is the one question this row can meet
    // before it is cancelled.
    QTest::newRow("agreement cancelled") << false << false << "@/new" << QStringList { "btnCancel" }
                                         << "AgreementNotifyDialog" << QString() << false;
    QTest::newRow("relative, standard view")
        << true << false << "Tolva" << QStringList { "ok" } << "QMessageBox"
        << "请输入完整的安装路径" << false;
    QTest::newRow("relative, custom view")
        << true << true << "Tolva" << QStringList { "ok" } << "QMessageBox"
        << "请输入完整的安装路径" << true;
    QTest::newRow("empty") << true << true << "" << QStringList { "ok" } << "QMessageBox"
                           << "请输入完整的安装路径" << true;
    QTest::newRow("root") << true << true << "/" << QStringList { "btnOK" } << "direxistdialog"
                          << "禁止将Tolva加速器安装到根目录\r\n请重新选择一个路径" << true;
    QTest::newRow("desktop") << true << false << desktop << QStringList { "btnOK" }
                             << "direxistdialog"
                             << "禁止将Tolva加速器安装到桌面\r\n请重新选择一个路径" << false;
    // Nobody can create folders in /proc, not even root, so the row does not depend on the rights
    // of the account that runs the tests.
    QTest::newRow("cannot create")
        << true << true << "/proc/mirvon/Tolva" << QStringList { "btnOK" } << "direxistdialog"
        << "当前路径无法创建文件夹，请重新选择一个路径" << true;
    // "@" alone is the case's temporary folder, which exists and already holds the records folder,
    // so the question about an existing folder comes up.
    QTest::newRow("existing folder cancelled") << true << true << "@" << QStringList { "btnCancel" }
                                               << "direxistdialogex" << QString() << false;
}

void tst_MainWindow::refusals()
{
    QFETCH(bool, ticked);
    QFETCH(bool, customView);
    QFETCH(QString, folder);
    QFETCH(QStringList, answers);
    QFETCH(QString, prompt);
    QFETCH(QString, text);
    QFETCH(bool, focused);

    folder.replace("@", m_dir->path());
    if (ticked) {
        tickAgreement();
    }
    if (customView) {
        qobject_cast<QPushButton *>(child("btnCheckCustomInstl"))->click();
    }
    setFolder(folder);
    // Made after the clicks that only prepare the window and just before the one that opens the
    // prompt.
    PromptAnswerer answerer(answers);
    if (customView) {
        qobject_cast<QPushButton *>(child("btnInstall2"))->click();
    } else {
        clickInstall();
    }
    // When no prompt came the index is -1, for which value() gives an empty string. The comparison
    // then fails and leaves the function before last() is called on an empty list.
    QCOMPARE(answerer.classes.value(answerer.classes.size() - 1), prompt);
    // An empty expected text is contained in any string, so the rows without one check the class
    // of the prompt alone.
    QVERIFY2(answerer.texts.last().contains(text), qPrintable(answerer.texts.last()));
    QCOMPARE(page(), MainWindow::WelcomePage);
    QCOMPARE(qobject_cast<QCheckBox *>(child("checkBoxAgreement"))->isChecked(), ticked);
    // In the "empty" row the selection and the folder are both empty strings, so there the focus
    // alone decides the comparison below.
    auto *path = qobject_cast<QLineEdit *>(child("instlPath"));
    // The window's focus child, which takes the focus when the window is active again.
    QCOMPARE(m_window->focusWidget() == path && path->selectedText() == folder, focused);
    QVERIFY(!child("mask")->isVisible());
    QCOMPARE(promptsLeft(), 0);
}

namespace {

// A copy of the demo product's executable, running under the product's image name.
class RunningProduct {
public:
    explicit RunningProduct(const QString &dir)
    {
        // The check for a running product goes by image name, so the copy has to keep it. It is
        // placed beside the install folder "Tolva" and not in it, so that folder still does not
        // exist and brings no further prompt.
        const QString exe = dir + "/tolva.exe";
        QFile::copy(QStringLiteral(DEMO_PRODUCT_DIR "/tolva.exe"), exe);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Long enough that the product does not leave by itself during a case, which would look as
        // if the window had ended it.
        env.insert("MIRVON_DEMO_STAY_SECONDS", "120");
        // This start is made by the test; without a records folder it cannot be mixed up with the
        // starts that the window makes.
        env.remove("MIRVON_DEMO_RECORD_DIR");
        m_process.setProcessEnvironment(env);
        m_process.start(exe, QStringList());
        m_process.waitForStarted();
    }
    // Also ends the product when a failed check leaves the case early; otherwise the next init()
    // would wait for the process to disappear.
    ~RunningProduct()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    bool isRunning()
    {
        // The call with 0 lets QProcess notice an exit right away, without waiting for the event
        // loop. It also returns false when the process has already ended, which is why the state
        // is asked as well.
        return !m_process.waitForFinished(0) && m_process.state() == QProcess::Running;
    }

private:
    QProcess m_process;
};

} // namespace

void tst_MainWindow::runningProductIsEnded()
{
    RunningProduct product(m_dir->path());
    // A click before the process is listed under its name would find nothing to end, and the
    // prompt would not come.
    QTRY_VERIFY(platform::isProcessRunning(L"tolva.exe"));
    tickAgreement();
    PromptAnswerer answerer({ "btnOK" });
    clickInstall();
    QCOMPARE(answerer.classes, QStringList { "processexistdialogex" });
    QTRY_VERIFY(!product.isRunning());
    QCOMPARE(page(), MainWindow::ProgressPage);
    QTRY_COMPARE_WITH_TIMEOUT(page(), MainWindow::FinishPage, 60000);
    // Closed on the finish page before the 600 ms of the automatic start are over, so this case
    // does not leave a new product running.
    m_window->close();
}

void tst_MainWindow::productThatCannotBeEnded()
{
    RunningProduct product(m_dir->path());
    QTRY_VERIFY(platform::isProcessRunning(L"tolva.exe"));
    QStringList asked;
    // The "true" program succeeds and ends nothing, so the window has to notice by itself that the
    // product is still there and go on until its deadline.
    m_window->setKillCommand([&](const QString &name) {
        asked << name;
        return QStringList { "true" };
    });
    MainWindow::Delays delays = kDelays;
    delays.endProductDeadlineMs = 500;
    m_window->setDelays(delays);
    // Ticks while the window waits show that it keeps processing events.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(20);

    tickAgreement();
    // The first answer agrees to ending the product, the second closes the message that it could
    // not be ended.
    PromptAnswerer answerer({ "btnOK", "btnOK" });
    QElapsedTimer clock;
    clock.start();
    clickInstall();
    QCOMPARE(answerer.classes, (QStringList { "processexistdialogex", "direxistdialog" }));
    QVERIFY2(
        answerer.texts.value(1).contains("无法结束Tolva加速器进程，请手动结束或者重新启动电脑"),
        qPrintable(answerer.texts.value(1)));
    // The clock also covers the two prompts, so only a lower bound can be checked.
    QVERIFY(clock.elapsed() >= delays.endProductDeadlineMs);
    // In 500 ms a 20 ms timer could fire about 25 times; asking for 10 leaves room for a slow
    // machine and still fails if the wait blocks the event loop.
    QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
    // The third entry proves a second round: both image names are tried in turn, and then the
    // first one again because the product still runs.
    QCOMPARE(asked.mid(0, 3), (QStringList { "tolva.exe", "tolvaSdk.exe", "tolva.exe" }));
    QCOMPARE(page(), MainWindow::WelcomePage);
    QVERIFY(product.isRunning());
}

void tst_MainWindow::links_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QUrl>("expected");
    QTest::newRow("user agreement")
        << "btnUserAgreement" << QUrl(QStringLiteral(MIRVON_USER_AGREEMENT_URL));
    QTest::newRow("privacy agreement")
        << "btnPrivacyAgreement" << QUrl(QStringLiteral(MIRVON_PRIVACY_AGREEMENT_URL));
    QTest::newRow("help") << "btnInstlingHelp" << QUrl(QStringLiteral(MIRVON_HELP_URL));
    QTest::newRow("help, second button")
        << "btnInstlingHelpNew" << QUrl(QStringLiteral(MIRVON_HELP_URL));
}

// Both schemes are routed to the recorder, so the case does not depend on which one a configured
// address uses and no browser is opened. The handlers are removed before the comparison, because a
// failing QCOMPARE returns from the function at once. Comparing the whole list also rejects a
// second opening of the same page.
void tst_MainWindow::links()
{
    QFETCH(QString, button);
    QFETCH(QUrl, expected);
    UrlRecorder recorder;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "openUrl");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "openUrl");
    m_window->findChild<QPushButton *>(button)->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QCOMPARE(recorder.urls, QList<QUrl> { expected });
}

void tst_MainWindow::progress()
{
    auto *label = qobject_cast<QLabel *>(child("labProgressNotify"));
    auto *bar = qobject_cast<QProgressBar *>(child("progressBarInstl"));
    QCOMPARE(label->text(), QStringLiteral("0%"));
    QCOMPARE(bar->value(), 0);
    QVERIFY(!bar->isTextVisible());
    for (int value : { 45, 100 }) {
        // Calls the slot by name without running an install. The window lives on this thread, so
        // the call is direct and the label can be checked on the next line.
        QMetaObject::invokeMethod(m_window.data(), "onDisplayProgress", Q_ARG(int, value));
        QCOMPARE(label->text(), QStringLiteral("%1%").arg(value));
        QCOMPARE(bar->value(), value);
    }
}

void tst_MainWindow::failureQuestion_data()
{
    QTest::addColumn<quint64>("freeBytes");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("text");
    QTest::addColumn<MainWindow::Page>("pageAfter");
    // 10 MiB is 10 * 1024 * 1024 = 10485760 bytes. One byte less brings the message about the full
    // disk; from exactly that number on the general question is asked, as the next row shows.
    QTest::newRow("nearly full") << quint64(10485759) << "btnOK"
                                 << " 释放后的文件(resources/app.asar)写入失败:\r\n磁盘空间不足。"
                                 << MainWindow::WelcomePage;
    QTest::newRow("exactly 10 MiB, confirm")
        << quint64(10485760) << "btnOK"
        << "当前安装失败，是否重新选择路径安装？" << MainWindow::WelcomePage;
    // The largest 64-bit value marks a failed query. It must not be taken for a full disk, so the
    // general question is expected.
    QTest::newRow("query failed, cancel")
        << ~quint64(0) << "btnCancel"
        << "当前安装失败，是否重新选择路径安装？" << MainWindow::FinishPage;
}

void tst_MainWindow::failureQuestion()
{
    QFETCH(quint64, freeBytes);
    QFETCH(QString, answer);
    QFETCH(QString, text);
    QFETCH(MainWindow::Page, pageAfter);

    // Ignores the path it is given, so the row alone decides how full the disk looks when the
    // failure is handled.
    m_window->setFreeSpaceQuery([&](const std::wstring &) { return std::uint64_t(freeBytes); });
    // Starts from the page where a real failure would arrive. The worker does not run, and the
    // later comparison with pageAfter shows where the answer led.
    pages()->setCurrentIndex(MainWindow::ProgressPage);
    {
        PromptAnswerer answerer({ answer });
        // Runs on this thread and returns only after the prompt is answered, so its class and text
        // can be compared directly afterwards.
        QMetaObject::invokeMethod(m_window.data(), "onInstlFailed");
        QCOMPARE(answerer.classes, QStringList { "direxistdialog" });
        QVERIFY2(answerer.texts.value(0).contains(text), qPrintable(answerer.texts.value(0)));
    }
    QCOMPARE(page(), pageAfter);
    QVERIFY(!child("mask")->isVisible());
    QCOMPARE(promptsLeft(), 0);
    // No automatic start after a failure, whatever the answer.
    QTest::qWait(kDelays.autoLaunchMs + 300);
    QVERIFY(recordedStarts(m_records).isEmpty());
    QVERIFY(m_window->isVisible());
}

void tst_MainWindow::successStartsProductOnce_data()
{
    QTest::addColumn<WindowAction>("action"); // on the finish page, before the automatic start
    QTest::addColumn<bool>("started");
    // An empty function tests as false, so the case takes no action and waits for the automatic
    // start.
    QTest::newRow("automatic start") << WindowAction() << true;
    // The button starts the product itself, so the pending automatic start must not add a second
    // one.
    QTest::newRow("try it now before the automatic start") << WindowAction([](MainWindow *window) {
        window->findChild<QPushButton *>("btnInstlFinished")->click();
    }) << true;
    QTest::newRow("closed before the automatic start")
        << WindowAction([](MainWindow *window) { window->close(); }) << false;
}

void tst_MainWindow::successStartsProductOnce()
{
    QFETCH(WindowAction, action);
    QFETCH(bool, started);

    tickAgreement();
    clickInstall();
    QCOMPARE(page(), MainWindow::ProgressPage);
    QVERIFY(!child("btnClose")->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(page(), MainWindow::FinishPage, 60000);
    QVERIFY(child("btnClose")->isVisible());
    QCOMPARE(qobject_cast<QLabel *>(child("labProgressNotify"))->text(), QStringLiteral("100%"));

    // 600 / 4 = 150 ms after the finish page appeared, so an action comes well before the
    // automatic start is due.
    QTest::qWait(kDelays.autoLaunchMs / 4);
    if (action) {
        action(m_window.data());
    }
    // The window is gone at the end of all three rows: after the product was started, or because
    // the action closed it.
    QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible(), 5000);
    QTest::qWait(kDelays.autoLaunchMs); // past the automatic start
    const QString folder = m_dir->filePath("Tolva");
    // Comparing the complete list fails on a second start as well as on a missing one.
    QCOMPARE(recordedStarts(m_records),
             started ? QStringList { "tolva.exe|" + folder + "|-installstart" } : QStringList());
    // The file has to be there in each row, even without a start. It names the running executable,
    // which here is the test program, so the expected text is taken from the application's path.
    QFile appName(folder + "/myAppName.txt");
    QVERIFY(appName.open(QIODevice::ReadOnly));
    QCOMPARE(appName.readAll(),
             QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8());
}

void tst_MainWindow::closeDuringInstall()
{
    const std::wstring uninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                                      L"6D2E4A91-58C3-4F07-A1B6-93E0C5D27F48_is1";
    // The registry folder lies in m_root and outlives the cases. An entry left by an earlier
    // install would make the InstallLocation check below fail although this run registered
    // nothing.
    QVERIFY(platform::registryDeleteKey(platform::RegistryView::Bits64, uninstallKey));
    QInstlThread *worker = m_window->installWorker();
    // The worker is held right after its first entry until the window asks it to stop,
    // so the close always meets a run in the middle of the payload.
    QList<int> progress;
    // A direct connection runs the lambda on the worker's thread, inside its emit, and so holds
    // the run there; a queued one would run on the main thread and hold nothing. The list is
    // filled by the worker and read here only after the worker has finished, so it needs no lock.
    connect(
        worker, &QInstlThread::displayProgress, worker,
        [worker, &progress](int percent) {
            progress << percent;
            // Only the first report is held, for 30 seconds at most; a later one gets a deadline
            // of 0, which has already expired.
            QDeadlineTimer deadline(progress.size() == 1 ? 30000 : 0);
            while (!worker->isInterruptionRequested() && !deadline.hasExpired()) {
                QThread::yieldCurrentThread();
            }
        },
        Qt::DirectConnection);
    QSignalSpy finished(worker, &QInstlThread::instlFinished);
    QSignalSpy failed(worker, &QInstlThread::instlFailed);

    tickAgreement();
    clickInstall();
    QCOMPARE(page(), MainWindow::ProgressPage);
    PromptAnswerer answerer({ "btnOK" });
    m_window->close();
    QCOMPARE(answerer.classes, QStringList { "ExitDialog" });
    QVERIFY(!m_window->isVisible());

    // The close waited for the worker, which stopped before its second entry.
    QVERIFY(worker->isFinished());
    QCOMPARE(progress.size(), 1);
    QVERIFY(progress.first() < 100);
    QCOMPARE(finished.count(), 0);
    // A run that was asked to stop reports a failure, not a finish. The spy is connected directly,
    // so the count is complete as soon as the worker has ended.
    QCOMPARE(failed.count(), 1);
    QVERIFY(!registryHasValue(platform::RegistryView::Bits64, uninstallKey, L"InstallLocation"));
    // At most the first entry's file is on disk, and none of the registration's files.
    QStringList written;
    QDirIterator it(m_dir->filePath("Tolva"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        written << it.next();
    }
    QVERIFY2(written.size() <= 1, qPrintable(written.join(", ")));
    // Nothing of the run outlives the window.
    m_window.reset();
}

// Another install of this account holds the folder: the worker waits for it, and a close
// meanwhile ends that wait at once, not when the wait would have run out.
void tst_MainWindow::closeWhileWaitingForTheFolder()
{
    const QString folder = m_dir->filePath("Tolva");
    QVERIFY(QDir().mkpath(folder));
    platform::FolderHandle handle;
    QCOMPARE(platform::FolderHandle::openPath(folder.toStdWString(), &handle),
             platform::OpenResult::Opened);
    // Taken before the click, so the worker finds the folder in use from the start. It stays in
    // scope to the end of the case.
    platform::FolderLock held;
    QCOMPARE(handle.lock(L".mirvon-install.lock", 0, nullptr, &held), platform::LockResult::Locked);
    QInstlThread *worker = m_window->installWorker();
    QSignalSpy failed(worker, &QInstlThread::instlFailed);

    tickAgreement();
    {
        // The folder was created above, so the install first asks whether to use it.
        PromptAnswerer existing({ "btnOK" });
        clickInstall();
        QTRY_COMPARE(page(), MainWindow::ProgressPage);
    }
    QTest::qWait(300); // the worker is in its wait now
    QVERIFY(worker->isRunning());
    PromptAnswerer answerer({ "btnOK" });
    QElapsedTimer timer;
    timer.start();
    m_window->close();
    // The time includes the two sightings that the exit question needs, about 40 ms; the rest of
    // the second is room for the worker to notice the request and end.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(answerer.classes, QStringList { "ExitDialog" });
    QVERIFY(worker->isFinished());
    QCOMPARE(failed.count(), 1);
    // The lock is still held here, so the worker's wait ended because of the close and not because
    // the folder became free.
    QVERIFY(held.isHeld());
}

void tst_MainWindow::exitQuestionWhenInstallFinishes_data()
{
    QTest::addColumn<QString>("answer");
    QTest::newRow("stay") << "btnCancel";
    QTest::newRow("leave") << "btnOK";
}

// The exit question asked on the progress page is still open when the install finishes,
// and past the moment the automatic start would have come.
void tst_MainWindow::exitQuestionWhenInstallFinishes()
{
    QFETCH(QString, answer);
    const int exitsBefore = exitLines();
    // Stays invalid until the finish page appears, which lets the ready callback below tell "not
    // finished yet" from "finished for some time".
    QElapsedTimer finishedFor;
    connect(pages(), &QTabWidget::currentChanged, m_window.data(), [&finishedFor](int page) {
        if (page == MainWindow::FinishPage) {
            finishedFor.start();
        }
    });
    tickAgreement();
    clickInstall();
    QCOMPARE(page(), MainWindow::ProgressPage);
    PromptAnswerer answerer({ answer });
    // Holds the answer back until the finish page has been up for more than 600 + 300 = 900 ms,
    // while the automatic start would be due after 600 ms.
    answerer.ready = [&finishedFor] {
        return finishedFor.isValid() && finishedFor.elapsed() > kDelays.autoLaunchMs + 300;
    };
    // The question's own event loop keeps the window working, so the install can finish while this
    // call is still blocked.
    m_window->close();
    QCOMPARE(answerer.classes, QStringList { "ExitDialog" });
    QElapsedTimer answered;
    answered.start();
    QVERIFY(recordedStarts(m_records).isEmpty());

    const QString folder = m_dir->filePath("Tolva");
    if (answer == "btnCancel") {
        // Back on the finish page, whose automatic start comes its full delay after the answer.
        QVERIFY(m_window->isVisible());
        QCOMPARE(page(), MainWindow::FinishPage);
        QTRY_VERIFY_WITH_TIMEOUT(!m_window->isVisible(), 8000);
        // 600 * 9 / 10 = 540 ms are enough here, because the clock was started slightly after the
        // window began its delay. A start left over from before the answer would come much sooner.
        QVERIFY2(answered.elapsed() >= kDelays.autoLaunchMs * 9 / 10,
                 qPrintable(QString::number(answered.elapsed())));
        // The product is a separate process and may write its record after the window has gone, so
        // the comparison is repeated until it fits.
        QTRY_COMPARE(recordedStarts(m_records),
                     QStringList { "tolva.exe|" + folder + "|-installstart" });
    } else {
        // Leaving as from the finish page: no start, the installer's name written.
        QVERIFY(!m_window->isVisible());
        QTest::qWait(kDelays.autoLaunchMs + 300);
        QVERIFY(recordedStarts(m_records).isEmpty());
        QCOMPARE(readFile(folder + "/myAppName.txt"),
                 QFileInfo(QCoreApplication::applicationFilePath()).fileName().toUtf8());
    }
    // One line in both rows: a close that the user cancels must not log an exit, so with "stay"
    // the line comes from the later close.
    QCOMPARE(exitLines() - exitsBefore, 1);
}

// Closing the window while it ends the product stops the kill commands at once.
void tst_MainWindow::closeWhileEndingProduct()
{
    RunningProduct product(m_dir->path());
    QTRY_VERIFY(platform::isProcessRunning(L"tolva.exe"));
    // A stand-in that ends nothing and notes each of its starts.
    const QString starts = m_dir->filePath("kills");
    // With "sh -c" the argument after the script becomes $0, so the path needs no quoting inside
    // the script text. Each call appends one empty line, which lineCount() counts, and then lasts
    // 0.2 seconds.
    m_window->setKillCommand([&starts](const QString &) {
        return QStringList { "sh", "-c", "echo >> \"$0\"; sleep 0.2", starts };
    });
    int startsAtClose = -1;
    // Fires while clickInstall() is still waiting for the product to end; 500 ms leave time for
    // the first prompt and at least one kill command. The second answer serves the exit question,
    // and the count is taken as soon as close() returns.
    QTimer::singleShot(500, m_window.data(), [&] {
        m_window->close();
        startsAtClose = lineCount(starts);
    });
    const int exitsBefore = exitLines();
    tickAgreement();
    PromptAnswerer answerer({ "btnOK", "btnOK" });
    QElapsedTimer clock;
    clock.start();
    clickInstall();
    // Well below the 5000 ms deadline for ending the product, so it was the close that ended the
    // wait.
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(answerer.classes, (QStringList { "processexistdialogex", "ExitDialog" }));
    QVERIFY(!m_window->isVisible());
    // Without one earlier start, the comparison below would also pass if no command had ever run.
    QVERIFY(startsAtClose > 0);
    // Time enough for two more commands of 0.2 seconds each, had they gone on.
    QTest::qWait(500);
    QCOMPARE(lineCount(starts), startsAtClose);
    QCOMPARE(exitLines() - exitsBefore, 1);
    QCOMPARE(page(), MainWindow::WelcomePage);
}

// "立即安装" right after a failure, while the failed run is still ending, installs.
void tst_MainWindow::retryWhileFailedRunEnds()
{
    // A folder where the payload has a file makes the first run fail.
    const QString obstacle = m_dir->filePath("Tolva/LICENSE.txt/inside");
    QVERIFY(QDir().mkpath(obstacle));
    QInstlThread *worker = m_window->installWorker();
    // The failed run is held after its failure signal until the retry's prompt is answered,
    // and a moment longer, so the retry meets a run that has not ended.
    std::atomic<bool> retried { false };
    // Direct again, so the delay is spent on the worker's thread after the failure was reported,
    // while the main thread can already show it. The flag is atomic because the two threads share
    // it.
    connect(
        worker, &QInstlThread::instlFailed, worker,
        [&retried] {
            QDeadlineTimer deadline(30000);
            while (!retried && !deadline.hasExpired()) {
                QThread::msleep(10);
            }
            QThread::msleep(200);
        },
        Qt::DirectConnection);
    QSignalSpy started(worker, &QThread::started);
    QSignalSpy finished(worker, &QInstlThread::instlFinished);

    tickAgreement();
    {
        // The existing folder, then the error text and the failure question.
        PromptAnswerer answerer({ "btnOK", "btnOK", "btnOK" });
        clickInstall();
        // The click covers the first prompt only. The other two follow from the worker's failure,
        // hence the wait.
        QTRY_COMPARE_WITH_TIMEOUT(answerer.classes.size(), 3, 60000);
    }
    QCOMPARE(page(), MainWindow::WelcomePage);
    QVERIFY(worker->isRunning());

    // Removed while the first run is still held after its failure, so it can help the second run
    // only.
    QVERIFY(QDir(m_dir->filePath("Tolva/LICENSE.txt")).removeRecursively());
    PromptAnswerer answerer({ "btnOK" });
    // Asked just before the click on the prompt, so the flag turns true with the prompt on screen
    // and the answer follows in the same call. The worker then keeps the old run alive for 200 ms
    // more, and the new one has to wait for it.
    answerer.ready = [&retried] {
        retried = true;
        return true;
    };
    clickInstall();
    QCOMPARE(answerer.classes, QStringList { "direxistdialogex" });
    QCOMPARE(page(), MainWindow::ProgressPage);
    // A QThread cannot start again while it runs, so the second start comes only after the failed
    // run has ended, although the progress page is already showing.
    QTRY_COMPARE(started.count(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60000);
    QTRY_COMPARE(page(), MainWindow::FinishPage);
    m_window->close();
}

QTEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
