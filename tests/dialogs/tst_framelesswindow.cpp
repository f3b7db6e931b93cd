/*
 * Tests a frameless window from its construction to dragging it with the mouse. TestWindow
 * provides a fixed layout whose coordinates the tables use, so a change to its geometry means
 * going through the rows again. The hit-test rule and the cursor decoding are first checked as
 * plain functions; the drag test then sends mouse events to a shown window and expects the same
 * areas to move it or stay put. The last test covers the return to the remembered size.
 */
#include "cframelesswindow.h"
#include "framelesshittest.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QWindow>
#include <QtTest>

// A window laid out like the installer's: a registered page with a button and a label,
// a registered container holding a label, and an unregistered panel.
class TestWindow : public CFramelessWindow {
public:
    TestWindow()
    {
        page = new QWidget(this);
        page->setGeometry(0, 0, 400, 300);
        button = new QPushButton(QStringLiteral("立即安装"), page);
        button->setGeometry(100, 200, 120, 40);
        pageLabel = new QLabel(QStringLiteral("Tolva"), page);
        pageLabel->setGeometry(20, 20, 100, 20);
        container = new QWidget(this);
        container->setGeometry(400, 0, 200, 300);
        innerLabel = new QLabel(QStringLiteral("和"), container);
        innerLabel->setGeometry(10, 10, 80, 20);
        panel = new QWidget(this);
        panel->setGeometry(0, 300, 300, 60);
        // The page covers x 0 to 399 and the container 400 to 599, both down to y 299, and the
        // panel lies below the page. That leaves the right edge and the lower right corner bare,
        // where the point (620, 380) falls.
        setFixedWindowSize(640, 400);
        addDragWidget(page);
        addDragWidget(container);
    }

    QWidget *page;
    QPushButton *button;
    QLabel *pageLabel;
    QWidget *container;
    QLabel *innerLabel;
    QWidget *panel;
};

class tst_FramelessWindow : public QObject {
    Q_OBJECT

private slots:
    void construction();
    void dragWidgetRegistration();
    void hitTest_data();
    void hitTest();
    void cursorPosition_data();
    void cursorPosition();
    void dragByPress_data();
    void dragByPress();
    void moveRestoresRememberedSize();
};

void tst_FramelessWindow::construction()
{
    TestWindow window;
    QVERIFY(window.windowFlags() & Qt::FramelessWindowHint);
    QVERIFY(window.windowFlags() & Qt::WindowSystemMenuHint);
    QVERIFY(!(window.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(window.isWindow());
    QVERIFY(window.windowHandle() != nullptr); // native window made by the constructor
    QCOMPARE(window.palette().color(QPalette::Active, QPalette::Window), QColor(0, 0, 0, 0));
    QCOMPARE(window.palette().color(QPalette::Inactive, QPalette::Window), QColor(0, 0, 0, 0));

    QCOMPARE(window.rememberedSize(), QSize(640, 400));
    QCOMPARE(window.size(), QSize(640, 400));
    // Equal limits are what keep the user from resizing the window; setFixedWindowSize() must set
    // them as well as remember the size.
    QCOMPARE(window.minimumSize(), QSize(640, 400));
    QCOMPARE(window.maximumSize(), QSize(640, 400));

    // Without a call to setFixedWindowSize() there is no size to go back to, and an invalid QSize
    // says so.
    CFramelessWindow bare;
    QVERIFY(!bare.rememberedSize().isValid());
}

void tst_FramelessWindow::dragWidgetRegistration()
{
    TestWindow window;
    // The constructor has already registered the page and the container. Null and repeated widgets
    // must be ignored, and a repeat must not move a widget to the end, so the panel comes last.
    window.addDragWidget(nullptr);
    window.addDragWidget(window.page);
    window.addDragWidget(window.panel);
    window.addDragWidget(window.container);
    const QVector<QWidget *> expected { window.page, window.container, window.panel };
    QCOMPARE(window.dragWidgets(), expected);
}

void tst_FramelessWindow::hitTest_data()
{
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<bool>("caption");
    QTest::newRow("bare window surface") << QPoint(620, 380) << true;
    QTest::newRow("empty area of a registered page") << QPoint(300, 100) << true;
    QTest::newRow("button on the page") << QPoint(150, 220) << false;
    QTest::newRow("label on the page") << QPoint(30, 25) << false;
    QTest::newRow("registered container") << QPoint(550, 200) << true;
    // (420, 15) is (20, 15) within the container, inside the label at (10, 10, 80, 20). A control
    // wins over the registered area around it.
    QTest::newRow("label inside a registered container") << QPoint(420, 15) << false;
    QTest::newRow("unregistered panel") << QPoint(100, 330) << false;
}

void tst_FramelessWindow::hitTest()
{
    QFETCH(QPoint, pos);
    QFETCH(bool, caption);
    TestWindow window;
    const FramelessHitArea expected
        = caption ? FramelessHitArea::Caption : FramelessHitArea::Client;
    QCOMPARE(framelessHitTest(&window, pos, window.dragWidgets()), expected);
}

void tst_FramelessWindow::cursorPosition_data()
{
    QTest::addColumn<qint64>("lParam");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QPoint>("expected");
    // Packs x into the low 16 bits and y into the high 16, as Windows does in mouse messages. The
    // step through quint16 stops a negative x from spreading its sign into y: -1280 becomes
    // 0xFB00, and with y = 360 the result is 0x0168FB00.
    auto lParam = [](int x, int y) {
        return qint64((quint32(quint16(qint16(y))) << 16) | quint16(qint16(x)));
    };
    QTest::newRow("primary monitor") << lParam(640, 360) << 1.0 << QPoint(640, 360);
    QTest::newRow("ratio 1.5 truncates") << lParam(301, 151) << 1.5 << QPoint(200, 100);
    QTest::newRow("monitor to the left") << lParam(-1280, 360) << 1.0 << QPoint(-1280, 360);
    // -301 / 1.5 is about -200.7. Truncation gives -200, where rounding down would give -201.
    QTest::newRow("left and above, truncated toward zero")
        << lParam(-301, -151) << 1.5 << QPoint(-200, -100);
    QTest::newRow("upper words of a 64-bit lParam ignored")
        << (lParam(10, 20) | (qint64(0x7FFF) << 32)) << 1.0 << QPoint(10, 20);
}

void tst_FramelessWindow::cursorPosition()
{
    QFETCH(qint64, lParam);
    QFETCH(qreal, ratio);
    QFETCH(QPoint, expected);
    QCOMPARE(framelessCursorPosition(lParam, ratio), expected);
}

namespace {

// Delivers the event at once to the native window, so Qt picks the widget under the point as it
// does for real input. `buttons` is the state after the event: it includes the button on a press
// and no longer does on a release.
void sendMouse(QWindow *window, QEvent::Type type, const QPoint &local, Qt::MouseButton button,
               Qt::MouseButtons buttons)
{
    const QPoint global = window->mapToGlobal(local);
    QMouseEvent event(type, local, local, global, button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &event);
}

} // namespace

// On Linux the hit-test rule decides where a press drags the window. The offscreen
// platform cannot move windows itself, so the window follows the cursor.
void tst_FramelessWindow::dragByPress_data()
{
    QTest::addColumn<QPoint>("pressAt");
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("moves");
    QTest::newRow("page, left button") << QPoint(300, 100) << int(Qt::LeftButton) << true;
    QTest::newRow("bare surface") << QPoint(620, 380) << int(Qt::LeftButton) << true;
    QTest::newRow("page, right button") << QPoint(300, 100) << int(Qt::RightButton) << false;
    QTest::newRow("button") << QPoint(150, 220) << int(Qt::LeftButton) << false;
    QTest::newRow("label in container") << QPoint(420, 15) << int(Qt::LeftButton) << false;
}

void tst_FramelessWindow::dragByPress()
{
    QFETCH(QPoint, pressAt);
    QFETCH(int, button);
    QFETCH(bool, moves);
    TestWindow window;
    window.move(100, 80);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QSignalSpy clicked(window.button, &QPushButton::clicked);
    QWindow *handle = window.windowHandle();
    const QPoint start = window.pos();
    const auto mouseButton = Qt::MouseButton(button);

    sendMouse(handle, QEvent::MouseButtonPress, pressAt, mouseButton, mouseButton);
    // The button's geometry is relative to the page, so the point is mapped there first.
    const bool onButton
        = window.button->geometry().contains(window.page->mapFrom(&window, pressAt));
    QCOMPARE(window.button->isDown(), onButton); // the press reached the control
    // Cursor travel of (+37, +21) in screen coordinates, given in the window's own
    // coordinates at the time of each event.
    const QPoint travel(37, 21);
    // The target is fixed on the screen before anything moves. With the window at (100, 80), a
    // press at (300, 100) is (400, 180) on the screen and the target is (437, 201). Each event
    // maps it back anew, because a window that has followed the cursor gives other local
    // coordinates: (337, 121) for the move, then (300, 100) for the release.
    const QPoint target = handle->mapToGlobal(pressAt) + travel;
    sendMouse(handle, QEvent::MouseMove, handle->mapFromGlobal(target), Qt::NoButton, mouseButton);
    sendMouse(handle, QEvent::MouseButtonRelease, handle->mapFromGlobal(target), mouseButton,
              Qt::NoButton);

    QTRY_COMPARE(window.pos(), moves ? start + travel : start);
    // A press on the button at (150, 220) is released at (187, 241), just below its last row at y
    // = 239, so Qt reports no click.
    QCOMPARE(clicked.count(), 0); // released away from the button
}

void tst_FramelessWindow::moveRestoresRememberedSize()
{
    TestWindow window;
    window.move(50, 50);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // The system resizes the window behind Qt's back, for instance on a DPI change.
    window.setFixedSize(700, 460);
    QCOMPARE(window.size(), QSize(700, 460));
    // setFixedSize() went past setFixedWindowSize(), so the remembered size is still 640 x 400.
    // The move is what triggers the restore, which may come a little later, hence the wait.
    window.move(60, 70);
    QTRY_COMPARE(window.size(), QSize(640, 400));
}

QTEST_MAIN(tst_FramelessWindow)
#include "tst_framelesswindow.moc"
