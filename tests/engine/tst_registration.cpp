#include "payloadfixture.h"
#include "qinstlthread.h"
#include "readfile.h"
#include "workertestcase.h"

#include <QtTest>

// Registration after the files are in place, as the worker runs it.
class tst_Registration : public WorkerTestCase {
    Q_OBJECT

private slots:
    void registrationFails_data();
    void registrationFails();
};

void tst_Registration::registrationFails_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("damaged registry store") << "registry";
    QTest::newRow("user.ini cannot be written") << "user.ini";
    QTest::newRow("MyAppName.txt cannot be written") << "MyAppName.txt";
    QTest::newRow("none") << "none";
}

// The files are in place, so the run finishes; the worker tells that registration did
// not (the silent road turns that into exit code 4, see tst_silentinstall).
void tst_Registration::registrationFails()
{
    QFETCH(QString, fault);
    if (fault == "registry") {
        QVERIFY(PayloadFixture::writeFile(m_root.filePath("registry"), "HKLM-64.reg",
                                          "Windows Registry Editor Version 5.00\n\n[HKEY_LOC"));
    } else if (fault != "none") {
        QVERIFY(QDir().mkpath(QDir(installDir()).filePath(fault + "/inside")));
    }
    QVERIFY(m_payload->mount(&m_standardArchive, &m_standardManifest));
    QInstlThread worker;
    QCOMPARE(runWorker(worker, m_request).last(), QString("finished"));
    QCOMPARE(worker.registrationSucceeded(), fault == "none");
    if (fault != "user.ini") {
        QCOMPARE(readFile(QDir(installDir()).filePath("user.ini")),
                 QByteArray("[set]\r\nsrc_channel=guanwang"));
    }
    QFile::remove(m_root.filePath("registry/HKLM-64.reg"));
}

QTEST_GUILESS_MAIN(tst_Registration)
#include "tst_registration.moc"
