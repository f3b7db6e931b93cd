/*
 * Runs the installer's prompt dialogs through their factories and checks what a caller can
 * observe: the result of exec(), the frame and stacking, the header parts, texts, links, position
 * and dragging. Each test, and each row of its table, gets a fresh, shown parent window from
 * init(), which cleanup() deletes. Tests own the dialogs they make and let them go before that
 * happens. Those that need a running event loop go through execWith(), which takes the action to
 * perform as a function; the others show the dialog or only construct it.
 */
#include "config.h"
#include "dialogchrome.h"
#include "dialogfactory.h"
#include "fontsizeproperty.h"
#include "urlrecorder.h"

#include <QDesktopServices>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <functional>

// What a test does to an open dialog.
using DialogAction = std::function<void(QDialog *)>;
// Lets a std::function be a column of a test table. The macro has to stand outside any namespace,
// hence its place before the unnamed one.
Q_DECLARE_METATYPE(DialogAction)

namespace {

// Searches the whole tree below the dialog, not just its direct children. The result is null if no
// widget has both this name and this type.
template<typename T = QWidget> T *child(QDialog *dialog, const char *name)
{
    return dialog->findChild<T *>(QLatin1String(name));
}

// Runs the dialog as the main window does, doing `action` once its loop runs. A dialog
// that the action fails to end is ended with -1 after a while, so a fault shows as a
// wrong result instead of a hang.
int execWith(QDialog *dialog, const DialogAction &action)
{
    dialog->setFixedSize(dialog->size());
    // exec() blocks, so the action has to be queued beforehand; with a delay of 0 it runs as soon
    // as the dialog's loop does. Having the dialog as context drops both timers if it is destroyed
    // first.
    QTimer::singleShot(0, dialog, [dialog, action] { action(dialog); });
    // No row expects -1, so a dialog ended here cannot pass for one that was answered.
    QTimer::singleShot(5000, dialog, [dialog] { dialog->done(-1); });
    return dialog->exec();
}

DialogAction clickOn(const QString &button)
{
    return [button](QDialog *dialog) {
        auto *widget = dialog->findChild<QPushButton *>(button);
        // A failed QVERIFY leaves only this lambda, not the test. The dialog then stays open until
        // the timer in execWith() ends it.
        QVERIFY(widget != nullptr && widget->isVisible());
        QTest::mouseClick(widget, Qt::LeftButton);
    };
}

// The notice prompt in the given header mode.
DialogFactory noticeInMode(int mode)
{
    // The mode is captured by value because the factory is called after noticeInMode() has
    // returned.
    return [mode](QWidget *parent) { return new direxistdialog(parent, mode); };
}

} // namespace

class tst_PromptDialogs : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void execResult_data();
    void execResult();
    void frame_data();
    void frame();
    void headerMode_data();
    void headerMode();
    void notifyText_data();
    void notifyText();
    void longTextWraps();
    void exitText();
    void agreementLinks();
    void centredTopLeft_data();
    void centredTopLeft();
    void centredOverParent_data();
    void centredOverParent();
    void drag_data();
    void drag();

private:
    // The window that dialogs are made for and centred over; it lives for one test function or one
    // row of its table.
    QWidget *m_parent = nullptr;
};

void tst_PromptDialogs::init()
{
    m_parent = new QWidget;
    m_parent->setGeometry(200, 150, 700, 450);
    m_parent->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_parent));
}

void tst_PromptDialogs::cleanup()
{
    delete m_parent;
    m_parent = nullptr;
}

void tst_PromptDialogs::execResult_data()
{
    QTest::addColumn<DialogFactory>("make");
    QTest::addColumn<DialogAction>("action");
    QTest::addColumn<int>("expected");
    // Both Escape and close() end in QDialog's reject(), so they have to give the same 0 as
    // btnCancel.
    const DialogAction escape = [](QDialog *dialog) { QTest::keyClick(dialog, Qt::Key_Escape); };
    const DialogAction close = [](QDialog *dialog) { dialog->close(); };
    struct Prompt {
        QByteArray name;
        DialogFactory make;
        // True where btnClose can be clicked. The notice in mode 0 hides it, as headerMode()
        // checks, and clickOn() would fail on a hidden button.
        bool closeButton;
    };
    const Prompt all[] = {
        { "direxistdialog 0", prompts::notice, false },
        { "direxistdialog 1", prompts::message, true },
        { "direxistdialogex", prompts::existingFolder, true },
        { "processexistdialogex", prompts::productRunning, true },
        { "ExitDialog", prompts::exitQuestion, false },
        { "AgreementNotifyDialog", prompts::agreementReminder, false },
    };
    for (const Prompt &prompt : all) {
        // newRow() copies the name, so the temporary made by the + may go at the end of the
        // statement. The table comes to 27 rows: four for each of six prompts, and btnClose for
        // three.
        QTest::newRow(prompt.name + ", btnOK") << prompt.make << clickOn("btnOK") << 1;
        QTest::newRow(prompt.name + ", btnCancel") << prompt.make << clickOn("btnCancel") << 0;
        QTest::newRow(prompt.name + ", Escape") << prompt.make << escape << 0;
        QTest::newRow(prompt.name + ", close") << prompt.make << close << 0;
        if (prompt.closeButton) {
            QTest::newRow(prompt.name + ", btnClose") << prompt.make << clickOn("btnClose") << 0;
        }
    }
}

void tst_PromptDialogs::execResult()
{
    QFETCH(DialogFactory, make);
    QFETCH(DialogAction, action);
    QFETCH(int, expected);

    QScopedPointer<QDialog> dialog(make(m_parent));
    // Turns null if the dialog is deleted while it runs; the scoped pointer would not notice and
    // would delete it a second time.
    QPointer<QDialog> alive = dialog.data();
    const int result = execWith(dialog.data(), action);
    QCOMPARE(result, expected);
    QVERIFY(alive); // whoever runs it owns it
}

// The window settings and the stacking order every dialog gets from its constructor.
void tst_PromptDialogs::frame_data()
{
    QTest::addColumn<DialogFactory>("make");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QStringList>("stacking"); // bottom to top
    // Only direct children are listed. headtitle and btnClose, which headerMode() finds by a
    // search through the whole tree, are not among them.
    const QStringList fixed { "widget", "btnCancel", "lbNotify", "btnOK", "title", "headlogo" };
    QTest::newRow("direxistdialog") << prompts::notice << QSize(400, 248) << fixed;
    QTest::newRow("direxistdialogex") << prompts::existingFolder << QSize(400, 292) << fixed;
    QTest::newRow("processexistdialogex")
        << prompts::productRunning << QSize(400, 272)
        << QStringList { "widget", "btnCancel", "btnOK", "title", "headlogo" };
    QTest::newRow("ExitDialog") << prompts::exitQuestion << QSize(400, 260)
                                << QStringList { "widget", "btnOK", "btnCancel", "label",
                                                 "labExitNotify" };
    QTest::newRow("AgreementNotifyDialog")
        << prompts::agreementReminder << QSize(400, 260)
        << QStringList { "widget",    "title", "btnUserAgreement", "btnPrivacyAgreement", "label",
                         "btnCancel", "btnOK" };
}

void tst_PromptDialogs::frame()
{
    QFETCH(DialogFactory, make);
    QFETCH(QSize, size);
    QFETCH(QStringList, stacking);

    QScopedPointer<QDialog> dialog(make(m_parent));
    QVERIFY(dialog->windowFlags() & Qt::FramelessWindowHint);
    // The caller owns the dialog; one that deleted itself would be deleted twice.
    QVERIFY(!dialog->testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(dialog->testAttribute(Qt::WA_TranslucentBackground));
    QCOMPARE(dialog->size(), size);
    // The child named "widget" has to cover the whole dialog.
    QCOMPARE(child(dialog.data(), "widget")->geometry(), QRect(QPoint(0, 0), size));
    QCOMPARE(child<QPushButton>(dialog.data(), "btnOK")->focusPolicy(), Qt::NoFocus);
    QCOMPARE(child<QPushButton>(dialog.data(), "btnCancel")->focusPolicy(), Qt::NoFocus);
    QVERIFY(!child<QPushButton>(dialog.data(), "btnOK")->isDefault());

    QStringList actual;
    // children() follows the stacking, since raise() and lower() also move a widget within this
    // list. Children that are not widgets, such as layouts, have no place in it.
    for (QObject *object : dialog->children()) {
        if (object->isWidgetType()) {
            actual.append(object->objectName());
        }
    }
    QCOMPARE(actual, stacking);

    // The movable dialogs scale their buttons' "fontSize" for the screen's DPI; a
    // "font-size" in a button's style sheet wins over it.
    for (QPushButton *button : dialog->findChildren<QPushButton *>()) {
        // property() gives an invalid QVariant for a button without "fontSize", and such a button
        // is left out of the check.
        const QVariant fontSize = button->property("fontSize");
        if (fontSize.isValid() && !button->styleSheet().contains(QLatin1String("font-size"))) {
            QCOMPARE(
                button->font().pointSize(),
                fontSizePointSize(fontSize.toInt(), dialog->logicalDpiX(), dialog->logicalDpiY()));
        }
    }
}

void tst_PromptDialogs::headerMode_data()
{
    QTest::addColumn<DialogFactory>("make");
    QTest::addColumn<bool>("header"); // headtitle, headlogo and btnClose
    QTest::addColumn<bool>("title");
    QTest::newRow("direxistdialog 0") << noticeInMode(0) << false << true;
    QTest::newRow("direxistdialog 1") << noticeInMode(1) << true << false;
    // Of the modes tried, only 1 shows the header; 0 and 2 both show the title in its place.
    QTest::newRow("direxistdialog 2") << noticeInMode(2) << false << true;
    // These two have no header mode: header and title always show.
    QTest::newRow("direxistdialogex") << prompts::existingFolder << true << true;
    QTest::newRow("processexistdialogex") << prompts::productRunning << true << true;
}

void tst_PromptDialogs::headerMode()
{
    QFETCH(DialogFactory, make);
    QFETCH(bool, header);
    QFETCH(bool, title);

    QScopedPointer<QDialog> dialog(make(m_parent));
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.data()));
    // isVisible() is true only when all ancestors are shown too, which is why the dialog has to be
    // on screen before these checks.
    QCOMPARE(child(dialog.data(), "headtitle")->isVisible(), header);
    QCOMPARE(child(dialog.data(), "headlogo")->isVisible(), header);
    QCOMPARE(child(dialog.data(), "btnClose")->isVisible(), header);
    QCOMPARE(child(dialog.data(), "title")->isVisible(), title);
    // The logo has to be loaded in each mode, even where it is hidden.
    QVERIFY(!child<QLabel>(dialog.data(), "headlogo")->pixmap(Qt::ReturnByValue).isNull());
}

void tst_PromptDialogs::notifyText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("message") << "禁止将Tolva加速器安装到桌面\r\n请重新选择一个路径"
                             << "禁止将Tolva加速器安装到桌面\r\n请重新选择一个路径";
    // An empty text must not blank the label: setNotifyText("") leaves what the form put there.
    QTest::newRow("empty keeps the form's text") << ""
                                                 << "文件夹：，已存在，您想继续安装吗？";
}

void tst_PromptDialogs::notifyText()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    // A local object with a parent has to go before the parent does, or it would be deleted twice.
    // It goes at the end of this function, and cleanup() deletes m_parent afterwards.
    direxistdialog dialog(m_parent, 0);
    dialog.setNotifyText(text);
    QCOMPARE(dialog.findChild<QLabel *>("lbNotify")->text(), expected);
}

void tst_PromptDialogs::longTextWraps()
{
    direxistdialog dialog(m_parent, 1);
    dialog.setNotifyText(QStringLiteral("文件夹：D:/Program Files (x86)/Games/Tolva加速器/"
                                        "resources，已存在，您想继续安装吗？"));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto *label = dialog.findChild<QLabel *>("lbNotify");
    QCOMPARE(label->geometry(), QRect(60, 90, 281, 71));
    QVERIFY(label->wordWrap());
    const int lines = label->heightForWidth(label->width()) / label->fontMetrics().lineSpacing();
    QVERIFY2(lines >= 2 && lines <= 3, qPrintable(QString::number(lines)));
}

void tst_PromptDialogs::exitText()
{
    ExitDialog dialog(m_parent);
    QCOMPARE(dialog.findChild<QLabel *>("labExitNotify")->text(),
             QStringLiteral("是否确认退出Tolva加速器安装程序？"));
    QVERIFY(dialog.isModal());
}

void tst_PromptDialogs::agreementLinks()
{
    UrlRecorder recorder;
    // While these handlers are set, openUrl() calls the recorder instead of starting a browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "openUrl");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "openUrl");

    QScopedPointer<QDialog> dialog(prompts::agreementReminder(m_parent));
    // The tab order among the buttons, starting from btnOK.
    QStringList tabOrder;
    QWidget *ok = child(dialog.data(), "btnOK");
    QWidget *next = ok;
    // The focus chain is a ring of all the widgets in the window, including those with Qt::NoFocus
    // such as btnOK, so labels have to be filtered out. The walk ends back at btnOK; the limit of
    // ten buttons stops it if the ring does not lead there.
    do {
        if (qobject_cast<QPushButton *>(next) != nullptr) {
            tabOrder.append(next->objectName());
        }
        next = next->nextInFocusChain();
    } while (next != ok && tabOrder.size() < 10);
    QCOMPARE(tabOrder,
             (QStringList { "btnOK", "btnCancel", "btnPrivacyAgreement", "btnUserAgreement" }));

    bool stayedOpen = false;
    const int result = execWith(dialog.data(), [&stayedOpen](QDialog *d) {
        QTest::mouseClick(child(d, "btnUserAgreement"), Qt::LeftButton);
        QTest::mouseClick(child(d, "btnPrivacyAgreement"), Qt::LeftButton);
        // Read between the clicks, while the loop still runs: a link has to open its page without
        // closing the dialog or setting a result. The capture by reference holds because
        // execWith() returns only after the action has run.
        stayedOpen = d->isVisible() && d->result() == 0;
        QTest::mouseClick(child(d, "btnOK"), Qt::LeftButton);
    });
    // The handlers go before the checks below, since a failing check leaves the function at once.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));

    QVERIFY(stayedOpen);
    QCOMPARE(result, 1);
    const QList<QUrl> expected { QUrl(QStringLiteral(MIRVON_USER_AGREEMENT_URL)),
                                 QUrl(QStringLiteral(MIRVON_PRIVACY_AGREEMENT_URL)) };
    // Compares the order too: the user agreement was clicked first. It also makes sure that there
    // are two entries before at(0) and at(1) are read.
    QCOMPARE(recorder.urls, expected);
    QVERIFY(recorder.urls.at(0).path() == QLatin1String("/UserProtocol"));
    QVERIFY(recorder.urls.at(1).path() == QLatin1String("/PrivacyProtocol"));
}

void tst_PromptDialogs::centredTopLeft_data()
{
    QTest::addColumn<QRect>("parent");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("expected");
    // The offset is half the difference in size: 100 + (700 - 400) / 2 = 250 and 100 + (450 - 260)
    // / 2 = 195.
    QTest::newRow("main window") << QRect(100, 100, 700, 450) << QSize(400, 260)
                                 << QPoint(250, 195);
    QTest::newRow("odd difference truncates")
        << QRect(0, 0, 701, 451) << QSize(400, 248) << QPoint(150, 101);
    // The position is not pulled back onto the screen: -600 + 150 = -450 and -300 + 79 = -221.
    QTest::newRow("off the left and top edges")
        << QRect(-600, -300, 700, 450) << QSize(400, 292) << QPoint(-450, -221);
    // Negative differences are cut towards zero as well: (301 - 400) / 2 is -49, giving 10 - 49 =
    // -39, where rounding down would give -40. Likewise (201 - 272) / 2 is -35, giving -25.
    QTest::newRow("parent smaller than the dialog")
        << QRect(10, 10, 301, 201) << QSize(400, 272) << QPoint(-39, -25);
}

void tst_PromptDialogs::centredTopLeft()
{
    QFETCH(QRect, parent);
    QFETCH(QSize, size);
    QFETCH(QPoint, expected);
    // The :: is needed because this method has the same name and hides the function under test.
    QCOMPARE(::centredTopLeft(parent, size), expected);
}

void tst_PromptDialogs::centredOverParent_data()
{
    QTest::addColumn<DialogFactory>("make");
    QTest::addColumn<QRect>("parentGeometry");
    QTest::addColumn<QPoint>("expected");
    // The dialogs differ in height, which gives each its own vertical offset: 248 high gives 101
    // and so y = 251, while 272 high gives 89 and so y = 389 in the next row.
    QTest::newRow("direxistdialog")
        << prompts::notice << QRect(200, 150, 700, 450) << QPoint(350, 251);
    QTest::newRow("processexistdialogex near the right edge")
        << prompts::productRunning << QRect(1100, 300, 700, 450) << QPoint(1250, 389);
    QTest::newRow("ExitDialog off the left edge")
        << prompts::exitQuestion << QRect(-500, -200, 700, 450) << QPoint(-350, -105);
    QTest::newRow("AgreementNotifyDialog")
        << prompts::agreementReminder << QRect(0, 0, 700, 450) << QPoint(150, 95);
}

void tst_PromptDialogs::centredOverParent()
{
    QFETCH(DialogFactory, make);
    QFETCH(QRect, parentGeometry);
    QFETCH(QPoint, expected);
    m_parent->setGeometry(parentGeometry);
    // The window system may apply the new geometry with a delay. A dialog gets its position while
    // it is made, so the parent has to be settled before that.
    QTRY_COMPARE(m_parent->geometry(), parentGeometry);
    QScopedPointer<QDialog> dialog(make(m_parent));
    QCOMPARE(dialog->pos(), expected);
}

void tst_PromptDialogs::drag_data()
{
    QTest::addColumn<DialogFactory>("make");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("moves");
    const int left = Qt::LeftButton;
    const int right = Qt::RightButton;
    const DialogFactory exit = prompts::exitQuestion;
    const DialogFactory agreement = prompts::agreementReminder;
    // Left presses on the background, the icon and the texts have to drag a movable dialog.
    // Buttons keep their presses, and the fixed prompt does not move at all.
    QTest::newRow("ExitDialog background") << exit << "widget" << left << true;
    QTest::newRow("ExitDialog icon") << exit << "label" << left << true;
    QTest::newRow("ExitDialog text") << exit << "labExitNotify" << left << true;
    QTest::newRow("ExitDialog right button") << exit << "widget" << right << false;
    QTest::newRow("ExitDialog btnOK") << exit << "btnOK" << left << false;
    QTest::newRow("ExitDialog btnCancel") << exit << "btnCancel" << left << false;
    QTest::newRow("AgreementNotifyDialog title") << agreement << "title" << left << true;
    QTest::newRow("AgreementNotifyDialog label") << agreement << "label" << left << true;
    QTest::newRow("AgreementNotifyDialog link") << agreement << "btnUserAgreement" << left << false;
    QTest::newRow("fixed prompt") << prompts::notice << "widget" << left << false;
}

void tst_PromptDialogs::drag()
{
    QFETCH(DialogFactory, make);
    QFETCH(QString, target);
    QFETCH(int, button);
    QFETCH(bool, moves);

    QScopedPointer<QDialog> dialog(make(m_parent));
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.data()));
    QWidget *widget = dialog->findChild<QWidget *>(target);
    QVERIFY(widget != nullptr);
    const QPoint start = dialog->pos();
    const auto mouseButton = Qt::MouseButton(button);

    // The widget under the cursor gets the press and, holding the implicit grab, the
    // moves; what it ignores travels up to the dialog.
    const QPoint local(5, 5);
    const QPoint pressGlobal = widget->mapToGlobal(local);
    // Events are built by hand and sent directly, so that the moves carry a held button and exact
    // global positions, whatever the real cursor does.
    QMouseEvent press(QEvent::MouseButtonPress, local, local, pressGlobal, mouseButton, mouseButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    // Both distances are measured from the press, so the dialog has to end at (45, -30). One that
    // added them up would land at (65, -20).
    for (const QPoint &travel : { QPoint(20, 10), QPoint(45, -30) }) {
        const QPoint global = pressGlobal + travel;
        // Worked out anew for each move, because the widget may have moved along with the dialog.
        const QPoint at = widget->mapFromGlobal(global);
        QMouseEvent move(QEvent::MouseMove, at, at, global, Qt::NoButton, mouseButton,
                         Qt::NoModifier);
        QApplication::sendEvent(widget, &move);
    }
    // Retries for a while, as a move may take effect late. Where nothing should move, the position
    // is compared with the start.
    QTRY_COMPARE(dialog->pos(), moves ? start + QPoint(45, -30) : start);

    // After the release further moves do not drag.
    const QPoint releaseGlobal = pressGlobal + QPoint(45, -30);
    const QPoint at = widget->mapFromGlobal(releaseGlobal);
    // A release names its button but no longer counts it among those held, hence Qt::NoButton as
    // the second value.
    QMouseEvent release(QEvent::MouseButtonRelease, at, at, releaseGlobal, mouseButton,
                        Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
    const QPoint settled = dialog->pos();
    const QPoint later = releaseGlobal + QPoint(30, 30);
    QMouseEvent move(QEvent::MouseMove, widget->mapFromGlobal(later), widget->mapFromGlobal(later),
                     later, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    // Sent straight to the dialog, without a button held: if the drag had not ended with the
    // release, the dialog would follow by another (30, 30).
    QApplication::sendEvent(dialog.data(), &move);
    QCOMPARE(dialog->pos(), settled);
}

QTEST_MAIN(tst_PromptDialogs)
#include "tst_promptdialogs.moc"
