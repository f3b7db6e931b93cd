/*
 * Tests three rules behind the look of the windows: scaling a button's font by its "fontSize"
 * property and the window's DPI, keeping one size per window class, and choosing font families.
 * Small helper windows stand in for real ones: one reports a chosen DPI, the others pass their
 * paints to a CSizeKeeper. The keeper's state is reached through the class and not through a
 * window, so the steps of the size test build on each other and their order matters.
 */
#include "csizekeeper.h"
#include "fontsizeproperty.h"
#include "installerfont.h"

#include <QPushButton>
#include <QtTest>

namespace {

// A window that reports the logical DPI a test asks for.
class DpiWindow : public QWidget {
public:
    DpiWindow(int dpiX, int dpiY)
        : m_dpiX(dpiX)
        , m_dpiY(dpiY)
    {
    }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        // Only the logical DPI is replaced; the other metrics still come from QWidget, which needs
        // them to work normally.
        if (metric == PdmDpiX) {
            return m_dpiX;
        }
        if (metric == PdmDpiY) {
            return m_dpiY;
        }
        return QWidget::metric(metric);
    }

private:
    int m_dpiX;
    int m_dpiY;
};

// Two window classes, each with its own keeper.
template<int Tag> class KeptWindow : public QWidget {
protected:
    void paintEvent(QPaintEvent *event) override
    {
        CSizeKeeper::of<KeptWindow<Tag>>().onPaint(this);
        QWidget::paintEvent(event);
    }
};
using WindowA = KeptWindow<1>;
using WindowB = KeptWindow<2>;

} // namespace

class tst_ChromeRules : public QObject {
    Q_OBJECT

private slots:
    void fontSize_data();
    void fontSize();
    void fontSizeOnDescendantButtons();
    void sizeKeeperIsPerClass();
    void fontFamilies_data();
    void fontFamilies();
};

void tst_ChromeRules::fontSize_data()
{
    QTest::addColumn<int>("dpiX");
    QTest::addColumn<int>("dpiY");
    QTest::addColumn<QVariant>("property");
    QTest::addColumn<int>("expected"); // -1: the font stays as it was
    QTest::newRow("96 x 96, 12") << 96 << 96 << QVariant(12) << 12;
    QTest::newRow("96 x 96, 9") << 96 << 96 << QVariant(9) << 9;
    // 12 * 96 / 120 is 9.6 and 9 is expected, so the fraction is dropped, not rounded.
    QTest::newRow("120 x 120, 12") << 120 << 120 << QVariant(12) << 9;
    QTest::newRow("144 x 144, 12") << 144 << 144 << QVariant(12) << 8;
    QTest::newRow("144 x 144, 9 truncates") << 144 << 144 << QVariant(9) << 6;
    // With unequal axes both count: the horizontal DPI alone would give 12 and the vertical alone
    // 8.
    QTest::newRow("96 x 144, 12") << 96 << 144 << QVariant(12) << 9;
    // Setting an invalid QVariant leaves the button without the property.
    QTest::newRow("no property") << 144 << 144 << QVariant() << -1;
}

void tst_ChromeRules::fontSize()
{
    QFETCH(int, dpiX);
    QFETCH(int, dpiY);
    QFETCH(QVariant, property);
    QFETCH(int, expected);

    DpiWindow window(dpiX, dpiY);
    QPushButton button(&window);
    QFont original = button.font();
    // 21 is no expected size in the table, so a font that was left alone can be told from one that
    // was set.
    original.setPointSize(21);
    button.setFont(original);
    button.setProperty("fontSize", property);

    applyFontSizeProperty(&button, &window);
    QCOMPARE(button.font().pointSize(), expected == -1 ? 21 : expected);
    QCOMPARE(button.font().family(), original.family());
}

void tst_ChromeRules::fontSizeOnDescendantButtons()
{
    DpiWindow window(144, 144);
    // One button sits a level deeper, to show that the search goes below direct children. The
    // plain widget has the same property but must be passed over because it is no button.
    auto *panel = new QWidget(&window);
    auto *nested = new QPushButton(panel);
    nested->setProperty("fontSize", 12);
    auto *plain = new QPushButton(&window);
    plain->setProperty("fontSize", 9);
    auto *notAButton = new QWidget(&window);
    notAButton->setProperty("fontSize", 12);
    const int untouched = notAButton->font().pointSize();

    applyFontSizePropertyToButtons(&window);
    QCOMPARE(nested->font().pointSize(), 8);
    QCOMPARE(plain->font().pointSize(), 6);
    QCOMPARE(notAButton->font().pointSize(), untouched);
}

void tst_ChromeRules::sizeKeeperIsPerClass()
{
    // True only while no WindowA has been painted in this process, so a test that shows one must
    // not run before this point.
    QVERIFY(!CSizeKeeper::of<WindowA>().hasKeptSize());

    WindowA first;
    first.resize(200, 100);
    first.show();
    QVERIFY(QTest::qWaitForWindowExposed(&first));
    // Exposure does not promise that the paint has been handled, hence the wait.
    QTRY_VERIFY(CSizeKeeper::of<WindowA>().hasKeptSize());
    QCOMPARE(CSizeKeeper::of<WindowA>().keptSize(), QSize(200, 100));
    QVERIFY(!CSizeKeeper::of<WindowB>().hasKeptSize());

    // A second window of the class shares the kept size: its first paint schedules the
    // restore through the 10 ms timer.
    WindowA second;
    second.resize(260, 140);
    second.show();
    QVERIFY(QTest::qWaitForWindowExposed(&second));
    QTRY_COMPARE(second.size(), QSize(200, 100));
    QVERIFY(CSizeKeeper::of<WindowA>().timerUsed());

    // Once the timer has been used, a resize is undone at the very next paint.
    first.setFixedSize(300, 150);
    // repaint() paints before it returns, so the size can be compared without waiting. The fixed
    // size has also set both limits to 300 x 150, and a plain resize() would be held to them, so
    // the restore has to get past the limits too.
    first.repaint();
    QCOMPARE(first.size(), QSize(200, 100));

    // The other class keeps its own state.
    WindowB other;
    other.resize(320, 180);
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    // The first paint of this class records its own 320 x 180. With nothing to restore, its timer
    // stays unused although WindowA's has run.
    QTRY_COMPARE(CSizeKeeper::of<WindowB>().keptSize(), QSize(320, 180));
    QVERIFY(!CSizeKeeper::of<WindowB>().timerUsed());
    QCOMPARE(CSizeKeeper::of<WindowA>().keptSize(), QSize(200, 100));
}

void tst_ChromeRules::fontFamilies_data()
{
    QTest::addColumn<QStringList>("installed");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("Debian") << QStringList { "DejaVu Sans", "WenQuanYi Micro Hei" }
                            << QStringList { "WenQuanYi Micro Hei" };
    // The result follows the order of preference, not the installed order, and leaves out Arial.
    // The last family is expected even where it is not installed, as a fallback.
    QTest::newRow("Windows, preference order")
        << QStringList { "SimSun", "Arial", "Microsoft YaHei", "Microsoft YaHei UI" }
        << QStringList { "Microsoft YaHei UI", "Microsoft YaHei", "SimSun", "WenQuanYi Micro Hei" };
    QTest::newRow("Chinese names") << QStringList { "宋体", "微软雅黑" }
                                   << QStringList { "微软雅黑", "宋体", "WenQuanYi Micro Hei" };
}

void tst_ChromeRules::fontFamilies()
{
    QFETCH(QStringList, installed);
    QFETCH(QStringList, expected);
    QCOMPARE(installerFontFamilies(installed), expected);

    // This font is built from the fonts of the machine running the test, so only the first name
    // and the closing fallback are compared.
    const QFont font = installerApplicationFont();
    QCOMPARE(font.family(), QStringLiteral("微软雅黑"));
    QCOMPARE(font.families().constLast(), QStringLiteral("WenQuanYi Micro Hei"));
}

QTEST_MAIN(tst_ChromeRules)
#include "tst_chromerules.moc"
