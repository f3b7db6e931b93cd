/*
 * Checks that the name test accepts what partFileName() makes and refuses near misses. The table
 * gives each name with its verdict, and the first two rows feed the maker's own output to the
 * test, so the two cannot drift apart unnoticed.
 */
#include "partfilename.h"

#include <QtTest>

class tst_PartFileName : public QObject {
    Q_OBJECT

private slots:
    void isPartFileName_data();
    void isPartFileName();
};

void tst_PartFileName::isPartFileName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("expected");

    QTest::newRow("made for entry 0") << partFileName(0) << true;
    // The largest 32-bit unsigned number, so no digit limit may be set below ten.
    QTest::newRow("made for the last entry") << partFileName(4294967295u) << true;
    QTest::newRow("written out") << ".mirvon-12.part" << true;
    // Windows' file systems take these for the same names.
    QTest::newRow("upper case") << ".MIRVON-12.PART" << true;
    QTest::newRow("mixed case") << ".Mirvon-3.Part" << true;
    QTest::newRow("no number") << ".mirvon-.part" << false;
    QTest::newRow("not a number") << ".mirvon-3a.part" << false;
    // U+0663 is a decimal digit to QChar::isDigit(), yet only 0 to 9 may count here.
    QTest::newRow("another script's digit") << QString::fromUtf8(".mirvon-\u0663.part") << false;
    QTest::newRow("no dot") << "mirvon-3.part" << false;
    QTest::newRow("something after it") << ".mirvon-3.part.bak" << false;
    QTest::newRow("something before it") << "x.mirvon-3.part" << false;
    QTest::newRow("prefix and suffix only") << ".mirvon.part" << false;
}

void tst_PartFileName::isPartFileName()
{
    QFETCH(QString, name);
    QFETCH(bool, expected);
    // The leading :: is needed: inside the class the slot of the same name hides the free
    // function.
    QCOMPARE(::isPartFileName(name), expected);
}

QTEST_GUILESS_MAIN(tst_PartFileName)
#include "tst_partfilename.moc"
