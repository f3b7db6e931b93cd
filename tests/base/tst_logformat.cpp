/*
 * Checks the parts of a log line with fixed inputs: the time stamp, the shortening of a full
 * signature to a function name, and the assembled line. The first two are table-driven, each _data
 * slot supplying the rows for the slot it is named after. The last test builds on both rules, as
 * its expected lines hold a shortened stamp and a shortened name.
 */
#include "logformat.h"

#include <QtTest>

class tst_LogFormat : public QObject {
    Q_OBJECT

private slots:
    void timestamp_data();
    void timestamp();
    void functionName_data();
    void functionName();
    void lineIsSubstitutedInOnePass();
};

void tst_LogFormat::timestamp_data()
{
    QTest::addColumn<int>("ms");
    QTest::addColumn<QString>("expected");
    // The fraction is a decimal part of a second with trailing zeros dropped, not a count of
    // milliseconds: 5 ms gives .005, 50 ms .05 and 120 ms .12. Zero keeps one digit.
    QTest::newRow("5") << 5 << "2026-03-07 09:04:02.005";
    QTest::newRow("50") << 50 << "2026-03-07 09:04:02.05";
    QTest::newRow("500") << 500 << "2026-03-07 09:04:02.5";
    QTest::newRow("120") << 120 << "2026-03-07 09:04:02.12";
    QTest::newRow("0") << 0 << "2026-03-07 09:04:02.0";
    QTest::newRow("999") << 999 << "2026-03-07 09:04:02.999";
}

void tst_LogFormat::timestamp()
{
    QFETCH(int, ms);
    QFETCH(QString, expected);
    QCOMPARE(formatLogTimestamp(QDateTime(QDate(2026, 3, 7), QTime(9, 4, 2, ms))), expected);
}

void tst_LogFormat::functionName_data()
{
    QTest::addColumn<QString>("signature");
    QTest::addColumn<QString>("expected");
    QTest::newRow("free function") << "int main(int, char**)"
                                   << "main";
    QTest::newRow("member") << "virtual void MainWindow::closeEvent(QCloseEvent*)"
                            << "MainWindow::closeEvent";
    QTest::newRow("const member") << "QString InstallerInfo::appId() const"
                                  << "InstallerInfo::appId";
    QTest::newRow("constructor") << "QInstlThread::QInstlThread(QObject*)"
                                 << "QInstlThread::QInstlThread";
    // The comma and the space inside the angle brackets belong to the return type and must not end
    // it early.
    QTest::newRow("template return type") << "QMap<QString, QString> loadManifest(const QString&)"
                                          << "loadManifest";
    QTest::newRow("pointer return") << "static InstallerInfo* InstallerInfo::instance()"
                                    << "InstallerInfo::instance";
    // The name has parentheses of its own, so cutting at the first one would leave Foo::operator.
    QTest::newRow("call operator") << "bool Foo::operator()(int)"
                                   << "Foo::operator()";
    QTest::newRow("template instance") << "void f(T) [with T = std::pair<int, int>]"
                                       << "f";
    QTest::newRow("already short") << "QInstlThread::run"
                                   << "QInstlThread::run";
    // Here the first parenthesis is not the start of the argument list, and the text has to come
    // back unchanged.
    QTest::newRow("lambda") << "QInstlThread::run()::<lambda()>"
                            << "QInstlThread::run()::<lambda()>";
}

void tst_LogFormat::functionName()
{
    QFETCH(QString, signature);
    QFETCH(QString, expected);
    QCOMPARE(logFunctionName(signature.toUtf8().constData()), expected);
}

void tst_LogFormat::lineIsSubstitutedInOnePass()
{
    const QDateTime t(QDate(2026, 12, 16), QTime(12, 0, 0, 40));
    // The message holds place markers itself. Chained QString::arg calls would fill them with
    // later arguments, so they have to come out as they went in.
    QCOMPARE(formatLogLine(t, "app/main.cpp", 42, "int main(int, char**)",
                           QStringLiteral("路径 C:/%2/%1 完成")),
             QStringLiteral("2026-12-16 12:00:00.04 File:(app/main.cpp) Line:(42) "
                            "Function:(main) Info:路径 C:/%2/%1 完成\n"));
    QCOMPARE(formatLogLine(t, "%1.cpp", 7, "f()", QStringLiteral("two\nlines")),
             QStringLiteral("2026-12-16 12:00:00.04 File:(%1.cpp) Line:(7) Function:(f) "
                            "Info:two\nlines\n"));
}

QTEST_APPLESS_MAIN(tst_LogFormat)
#include "tst_logformat.moc"
