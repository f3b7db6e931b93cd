#include "folderrules.h"
#include "hostosinfo.h"

#include <QtTest>

Q_DECLARE_METATYPE(FolderRefusal)

class tst_FolderRules : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void refusal_data();
    void refusal();

private:
    QTemporaryDir m_dir;
};

// A home of its own, with a desktop folder, and links to it and to the root.
void tst_FolderRules::initTestCase()
{
    QVERIFY2(m_dir.isValid(), qPrintable(m_dir.errorString()));
    qputenv("HOME", m_dir.filePath("home").toUtf8());
    qunsetenv("XDG_DESKTOP_DIR");
    qunsetenv("XDG_CONFIG_HOME");
    QVERIFY(QDir().mkpath(m_dir.filePath("home/Desktop")));
    QVERIFY(QFile::link(QDir::rootPath(), m_dir.filePath("toRoot")));
    QVERIFY(QFile::link(m_dir.filePath("home/Desktop"), m_dir.filePath("toDesktop")));
    QVERIFY(QFile::link(m_dir.filePath("home"), m_dir.filePath("toHome")));
}

void tst_FolderRules::refusal_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<FolderRefusal>("expected");

    const QString desktop = QDir::cleanPath(
        QStandardPaths::standardLocations(QStandardPaths::DesktopLocation).value(0));
    QVERIFY(!desktop.isEmpty() && !QDir(desktop).isRoot());
    const QString root = QDir::rootPath();

    QTest::newRow("empty") << QString() << FolderRefusal::None;
    QTest::newRow("root") << root << FolderRefusal::Root;
    QTest::newRow("root, twice") << root + "/" << FolderRefusal::Root;
    QTest::newRow("root through ..") << root + "tmp/.." << FolderRefusal::Root;
    // Taken against the current folder, one ".." per folder below the root.
    QTest::newRow("relative, up to the root")
        << QString("../").repeated(QDir::currentPath().count('/')) << FolderRefusal::Root;
    QTest::newRow("below the root") << root + "tmp" << FolderRefusal::None;
    QTest::newRow("desktop") << desktop << FolderRefusal::Desktop;
    QTest::newRow("desktop with a slash") << desktop + "/" << FolderRefusal::Desktop;
    QTest::newRow("desktop through . and ..") << desktop + "/./sub/.." << FolderRefusal::Desktop;
    QTest::newRow("desktop in other case")
        << desktop.toUpper()
        << (HostOsInfo::fileNameCaseSensitivity() == Qt::CaseInsensitive ? FolderRefusal::Desktop
                                                                         : FolderRefusal::None);
    // Whole names count: a folder in it, or beside it with a longer name, is allowed.
    QTest::newRow("in the desktop") << desktop + "/Tolva" << FolderRefusal::None;
    QTest::newRow("beside the desktop") << desktop + "2" << FolderRefusal::None;
    QTest::newRow("above the root") << root + ".." << FolderRefusal::Root;
    // Where the path leads counts as much as how it is written.
    QTest::newRow("a link to the root") << m_dir.filePath("toRoot") << FolderRefusal::Root;
    QTest::newRow("a link to the desktop") << m_dir.filePath("toDesktop") << FolderRefusal::Desktop;
    QTest::newRow("the desktop through a linked home")
        << m_dir.filePath("toHome/Desktop") << FolderRefusal::Desktop;
    QTest::newRow("a new folder below a link to the root")
        << m_dir.filePath("toRoot/mirvon-new") << FolderRefusal::None;
    QTest::newRow("a new folder below a link to the desktop")
        << m_dir.filePath("toDesktop/Tolva") << FolderRefusal::None;
}

void tst_FolderRules::refusal()
{
    QFETCH(QString, path);
    QFETCH(FolderRefusal, expected);
    QCOMPARE(installFolderRefusal(path), expected);
}

QTEST_GUILESS_MAIN(tst_FolderRules)
#include "tst_folderrules.moc"
