// Renders every prompt dialog over a window dressed like the installer's, every page
// background in place and a sheet of all pictures, and saves them as PNGs into
// $MIRVON_SCREENSHOT_DIR. It also checks that every text of the dialogs has glyphs in
// the fonts at hand, so that no Chinese text turns into empty boxes.

#include "chromeresources.h"
#include "dialogfactory.h"
#include "installerfont.h"

#include <QAbstractButton>
#include <QDir>
#include <QGlyphRun>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTextLayout>
#include <QtTest>

namespace {

// Enough of the main window's look to judge a dialog in place: a page background,
// the title and the two chrome buttons.
class StandInWindow : public QWidget {
public:
    // Frameless, so pos() is the corner of the content itself, which dialog() relies on when it
    // subtracts two positions. The page number goes into the picture's file name: page 2 takes
    // background2.png.
    explicit StandInWindow(int page)
    {
        setWindowFlag(Qt::FramelessWindowHint);
        setFixedSize(700, 450);
        // Siblings stack in the order they are made, so the background has to come first to lie
        // under the title and the buttons.
        auto *background = new QWidget(this);
        background->setObjectName(QStringLiteral("page"));
        background->setGeometry(0, 0, 700, 450);
        // border-image stretches the picture to the widget, so a 1340 by 880 background is shrunk
        // to 700 by 450. The selector by object name keeps the rule to this one widget.
        background->setStyleSheet(
            QStringLiteral("QWidget#page{ border-image: url(:/res/images/background%1.png); }")
                .arg(page));
        auto *title = new QLabel(QStringLiteral("Tolva加速器-安装"), this);
        title->setGeometry(20, 12, 120, 20);
        title->setStyleSheet(QStringLiteral("color:#AAAAAA;\nfont-size:16px;"));
        auto *close = new QPushButton(this);
        close->setGeometry(650, 8, 32, 32);
        close->setStyleSheet(
            QStringLiteral("QPushButton{ border-image:url(:/res/images/close_normal.png); }"));
        auto *minimise = new QPushButton(this);
        minimise->setGeometry(610, 8, 32, 32);
        minimise->setStyleSheet(
            QStringLiteral("QPushButton{ border-image:url(:/res/images/min_normal.png); }"));
    }
};

QString outputDir()
{
    // The fallback under the current directory applies only when the variable is unset. If
    // mkpath() fails, it shows later as a failed save() in the tests.
    const QString dir = qEnvironmentVariable(
        "MIRVON_SCREENSHOT_DIR", QDir::current().filePath(QStringLiteral("screenshots")));
    QDir().mkpath(dir);
    return dir;
}

// Characters of `text` that no font at hand can draw.
QString missingGlyphs(const QString &text, const QFont &font)
{
    // A line break is not a character to draw, so "\r\n" becomes a single space: the "\r" is
    // removed and the "\n" replaced.
    QString visible = text;
    visible.remove(QLatin1Char('\r')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    QTextLayout layout(visible, font);
    layout.beginLayout();
    // Glyph runs exist only for text laid out in lines, so lines are made until no text is left
    // and createLine() returns an invalid one.
    while (layout.createLine().isValid()) { }
    layout.endLayout();
    QString missing;
    for (const QGlyphRun &run : layout.glyphRuns()) {
        const QVector<quint32> indexes = run.glyphIndexes();
        // Glyph 0 is what a font draws for a character it lacks. The result collects the family
        // name of the font of each such run, not the character itself; an empty result means that
        // nothing is missing.
        if (indexes.contains(0)) {
            missing += run.rawFont().familyName() + QLatin1Char(' ');
        }
    }
    return missing;
}

} // namespace

class tst_Gallery : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void dialog_data();
    void dialog();
    void pages();
    void pictureSheet();

private:
    QString m_dir;
};

// QtTest runs this once before the tests. The font has to be set before they make widgets and look
// up glyphs, and m_dir before they save.
void tst_Gallery::initTestCase()
{
    initChromeResources();
    QApplication::setFont(installerApplicationFont());
    m_dir = outputDir();
}

// A row with a text needs a factory that makes a direxistdialog, because dialog() casts to it; an
// empty text leaves the dialog's own. Row names end up in file names, with spaces turned into
// hyphens: "direxistdialog low disk" gives prompt-direxistdialog-low-disk.png.
void tst_Gallery::dialog_data()
{
    QTest::addColumn<DialogFactory>("make");
    QTest::addColumn<QString>("notifyText"); // for the notices, whose text the caller sets
    QTest::newRow("direxistdialog 0")
        << prompts::notice << QStringLiteral("禁止将Tolva加速器安装到根目录\r\n请重新选择一个路径");
    QTest::newRow("direxistdialog 1")
        << prompts::message
        << QStringLiteral("文件解压失败：resources/tolvaSdk/tolvaSdk.exe，请检查磁盘空间后重试");
    // The low-disk question, asked when an install is refused for space.
    QTest::newRow("direxistdialog low disk")
        << prompts::notice
        << QStringLiteral(" 释放后的文件(resources/app.asar)写入失败:\r\n磁盘空间不足。");
    QTest::newRow("direxistdialogex") << prompts::existingFolder << QString();
    QTest::newRow("processexistdialogex") << prompts::productRunning << QString();
    QTest::newRow("ExitDialog") << prompts::exitQuestion << QString();
    QTest::newRow("AgreementNotifyDialog") << prompts::agreementReminder << QString();
}

void tst_Gallery::dialog()
{
    QFETCH(DialogFactory, make);
    QFETCH(QString, notifyText);
    StandInWindow window(1);
    window.move(120, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Declared after the window and so destroyed before it; the other way round, the window as
    // parent could delete the dialog first.
    QScopedPointer<QDialog> dialog(make(&window));
    if (!notifyText.isEmpty()) {
        auto *notice = qobject_cast<direxistdialog *>(dialog.data());
        QVERIFY(notice != nullptr);
        notice->setNotifyText(notifyText);
    }
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog.data()));

    for (QWidget *widget : dialog->findChildren<QWidget *>()) {
        // Polishing applies the style sheets, so that font() below is the font the text is really
        // drawn in.
        widget->ensurePolished();
        QString text;
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            text = label->text();
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            text = button->text();
        }
        if (!text.isEmpty()) {
            QVERIFY2(missingGlyphs(text, widget->font()).isEmpty(),
                     qPrintable(widget->objectName() + QLatin1String(": no glyphs for ") + text));
        }
    }

    const QString fileName
        = QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    // What a compositing desktop shows: the card's see-through corners over the window.
    QImage shot = window.grab().toImage();
    const QImage card = dialog->grab().toImage();
    QPainter painter(&shot);
    // Both positions are on the screen, and their difference is the place inside the window's
    // picture. A 400 by 248 dialog centred over the window at (120, 100) sits at (270, 201) and is
    // drawn at (150, 101).
    painter.drawImage(dialog->pos() - window.pos(), card);
    painter.end();
    QVERIFY(shot.save(QDir(m_dir).filePath(QStringLiteral("prompt-%1.png").arg(fileName))));
    QVERIFY(card.save(QDir(m_dir).filePath(QStringLiteral("dialog-%1.png").arg(fileName))));
}

// A failed QVERIFY leaves the function, so the pages after it are not saved.
void tst_Gallery::pages()
{
    for (int page = 1; page <= 3; ++page) {
        StandInWindow window(page);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(window.grab().save(QDir(m_dir).filePath(QStringLiteral("page%1.png").arg(page))));
    }
}

void tst_Gallery::pictureSheet()
{
    // The two backgrounds have to stay in front: they are drawn separately, and mid(2) skips them
    // in the loop.
    const QStringList names { "background1",  "background2", "cb_check",     "close_normal",
                              "close_hover",  "min_normal",  "min_hover",    "folder_normal",
                              "folder_hover", "toast",       "exitDialogIco" };
    // Small pictures are shown at twice their size on a grey that shows their edges.
    QImage sheet(1400, 1020, QImage::Format_ARGB32);
    sheet.fill(QColor(0x55, 0x55, 0x55));
    QPainter painter(&sheet);
    // Half size each, 670 by 440, side by side: 20 + 670 + 20 + 670 + 20 fills the sheet's width
    // of 1400.
    painter.drawImage(QRect(20, 20, 670, 440), QImage(":/res/images/background1.png"));
    painter.drawImage(QRect(710, 20, 670, 440), QImage(":/res/images/background2.png"));
    int x = 20;
    int y = 490;
    for (const QString &name : names.mid(2)) {
        const QImage image(QStringLiteral(":/res/images/%1.png").arg(name));
        QVERIFY2(!image.isNull(), qPrintable(name));
        const QSize size = name == QLatin1String("toast") ? image.size() / 2 : image.size() * 2;
        // Starts a new row when a picture would pass the right margin at 1380. After folder_hover
        // x is 1262, and the toast, 400 wide when halved, would end at 1662, so it moves to x =
        // 20, y = 740.
        if (x + size.width() > sheet.width() - 20) {
            x = 20;
            y += 250;
        }
        painter.drawImage(QRect(QPoint(x, y), size), image);
        painter.setPen(Qt::white);
        // drawText() takes the baseline, so the name stands just below its picture.
        painter.drawText(QPoint(x, y + size.height() + 16), name);
        x += size.width() + 30;
    }
    const QIcon icon(QStringLiteral(":/res/QMirvonInstaller.ico"));
    // The icon's sizes go on in the row where the last picture ended.
    for (int size : { 32, 48, 64, 128 }) {
        painter.drawPixmap(x, y, icon.pixmap(size, size));
        x += size + 20;
    }
    painter.end();
    QVERIFY(sheet.save(QDir(m_dir).filePath(QStringLiteral("pictures.png"))));
}

// The class with Q_OBJECT is defined in this .cpp, so the moc output has to be included after it.
QTEST_MAIN(tst_Gallery)
#include "tst_gallery.moc"
