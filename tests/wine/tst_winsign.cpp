/*
 * Signs the built Windows installer with a throw-away certificate, then checks the signature, the
 * channel tag placed in the signed file, and what the installer does with that tag under Wine. The
 * setup step makes the keys and one signed 64-bit installer in a temporary folder; the tests work
 * on that file or on copies of it, so it must stay unmodified. Every outside program goes through
 * one helper that returns its exit code and merged output. Damaged tags are made by patching bytes
 * at offsets read from the PE headers.
 */
#include "readfile.h"

#include <QtTest>

namespace {

const QString kInstaller64 = QStringLiteral(WIN_APP_BUILD "/app/QMirvonInstaller.exe");
const QString kInstaller32 = QStringLiteral(WIN32_APP_BUILD "/app/QMirvonInstaller.exe");
const QString kPrefix = QStringLiteral(WINE_PREFIX);
const QString kWine = QStringLiteral("/usr/lib/wine/wine64");

struct Result {
    // Stays -1 when the program could not be started or ran out of time; run() sets -2 for a
    // crash. Neither can pass for the 0 or 1 that the tests expect.
    int exitCode = -1;
    QByteArray out; // standard output and error
};

Result run(const QString &program, const QStringList &args, const QString &workDir = QString())
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WINEPREFIX", kPrefix);
    env.insert("WINEDEBUG", "-all");
    // An empty load order disables both DLLs, so Wine does not stop a new prefix to offer its Mono
    // and Gecko add-ons.
    env.insert("WINEDLLOVERRIDES", "mscoree,mshtml=");
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setWorkingDirectory(workDir);
    p.start(program, args);
    Result r;
    if (!p.waitForFinished(120000)) {
        // Reap the killed process before p is destroyed. The result returned here has no output,
        // even if the program had printed something.
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = p.readAll();
    return r;
}

QString windowsPath(const QString &unixPath)
{
    // Wine maps Z: to the Unix root, so /tmp/a.exe becomes Z:\tmp\a.exe. The copy is needed
    // because replace() edits the string in place.
    return "Z:" + QString(unixPath).replace('/', '\\');
}

// osslsigncode's verdict, trusting the test's authority; a stale PE checksum fails it too.
QByteArray osslVerify(const QString &file, const QString &ca)
{
    const Result r = run("osslsigncode", { "verify", "-CAfile", ca, "-in", file });
    if (r.exitCode != 0 || r.out.contains("invalid PE checksum")) {
        // An empty result means success to the callers, so a failure without output still has to
        // return some text.
        return r.out.isEmpty() ? QByteArray("no output") : r.out;
    }
    return QByteArray();
}

// The data of a value as `reg query` prints it, or empty.
QString regValue(const QString &key, const QString &name)
{
    const Result r = run(kWine, { "reg", "query", key, "/v", name, "/reg:64" });
    for (const QString &line : QString::fromUtf8(r.out).split(QRegularExpression("[\r\n]+"))) {
        // A value line such as "    src_channel    REG_SZ    partner_77" splits into name, type
        // and data, hence parts[2]. Single spaces do not split, but data holding two spaces in a
        // row would be cut there.
        const QStringList parts = line.trimmed().split(QRegularExpression("\\s{2,}|\\t"));
        if (r.exitCode == 0 && parts.size() >= 3 && parts[0] == name) {
            return parts[2];
        }
    }
    return QString();
}

quint32 le32(const QByteArray &data, int at)
{
    // The caller must make sure that four bytes exist at this offset; it need not be aligned.
    return qFromLittleEndian<quint32>(data.constData() + at);
}

void putLe32(QByteArray *data, int at, quint32 value)
{
    qToLittleEndian(value, data->data() + at);
}

// Where the certificate table's entry of the PE data directories is.
int certificateEntry(const QByteArray &pe)
{
    // The offset at 0x3C leads to the PE signature (4 bytes) and the COFF header (20), then the
    // optional header. Its directories start at 112 for PE32+ (0x20b) and at 96 for PE32; the
    // certificate table is entry 4 of 8 bytes each. With the PE header at 128, the optional header
    // is at 152 and the result is 296, or 280 for PE32.
    const int optional = int(le32(pe, 0x3C)) + 24;
    return optional + (qFromLittleEndian<quint16>(pe.constData() + optional) == 0x20b ? 112 : 96)
        + 4 * 8;
}

} // namespace

// Qt Test runs initTestCase() first, and a skip or failure there keeps the tests from running, so
// they can rely on m_signed and the key files. A _data slot feeds its rows to the slot of the same
// name.
class tst_WinSign : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void signedInstallerVerifies_data();
    void signedInstallerVerifies();
    void stampingSignedInstallerIsRefused();
    void taggedCopiesVerifyAndRegisterTheirChannel();
    void badTagGivesBufferChannel_data();
    void badTagGivesBufferChannel();

private:
    QString path(const QString &name) const { return m_work.filePath(name); }
    QTemporaryDir m_work;
    QString m_signed; // the 64-bit installer, signed with the test's key
};

void tst_WinSign::initTestCase()
{
    if (!QFile::exists(kInstaller64)) {
        QSKIP("The Windows installer is not built; `make test` builds it (build-win-app).");
    }
    QVERIFY2(m_work.isValid(), qPrintable(m_work.errorString()));
    // A throw-away authority and code-signing certificate: nothing secret is kept.
    QFile ext(path("signer.ext"));
    QVERIFY(ext.open(QIODevice::WriteOnly));
    // These extensions go in through -extfile below, since the certificate would not get them from
    // the signing request. Without codeSigning it would not count as a code-signing certificate.
    ext.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=codeSigning\n");
    ext.close();
    QFile pass(path("pass.txt"));
    QVERIFY(pass.open(QIODevice::WriteOnly));
    pass.write("test-only\n");
    pass.close();
    // The order matters: each step reads files that earlier ones wrote. The relative names resolve
    // because openssl runs in the work folder. The authority is exported as DER too, the form
    // handed to the trust check under Wine.
    const QList<QStringList> steps = {
        { "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.crt",
          "-days", "2", "-subj", "/CN=Mirvon Test CA", "-addext",
          "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign" },
        { "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "signer.key", "-out", "signer.csr",
          "-subj", "/CN=Mirvon Test Signer" },
        { "x509", "-req", "-in", "signer.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
          "-CAcreateserial", "-out", "signer.crt", "-days", "2", "-extfile", "signer.ext" },
        { "x509", "-in", "ca.crt", "-outform", "DER", "-out", "ca.der" },
        { "pkcs12", "-export", "-in", "signer.crt", "-inkey", "signer.key", "-certfile", "ca.crt",
          "-out", "signer.p12", "-passout", "file:pass.txt" },
    };
    for (const QStringList &step : steps) {
        const Result r = run("openssl", step, m_work.path());
        QVERIFY2(r.exitCode == 0, r.out.constData());
    }

    // As the README signs a release: build, stamp or tag, sign.
    QVERIFY(QDir().mkpath(path("release")));
    m_signed = path("release/QMirvonInstaller.exe");
    const Result r = run(SIGN_SCRIPT,
                         { "--cert", path("signer.crt"), "--key", path("signer.key"), "--ca",
                           path("ca.crt"), kInstaller64, m_signed });
    QVERIFY2(r.exitCode == 0, r.out.constData());
}

void tst_WinSign::signedInstallerVerifies_data()
{
    QTest::addColumn<QString>("installer");
    QTest::addColumn<bool>("runsHere"); // wine64 runs 64-bit programs only

    // The row without a path checks m_signed from the setup; the other one signs its own file,
    // which also covers the script's PKCS#12 and password-file options.
    QTest::newRow("64-bit, certificate and key") << QString() << true;
    QTest::newRow("32-bit, PKCS#12") << kInstaller32 << false;
}

void tst_WinSign::signedInstallerVerifies()
{
    QFETCH(QString, installer);
    QFETCH(bool, runsHere);
    QString file = m_signed;
    if (!installer.isEmpty()) {
        if (!QFile::exists(installer)) {
            // Skips this row only; the 64-bit row still counts.
            QSKIP("The 32-bit installer is not built yet (make build-win32-app).");
        }
        file = path("QMirvonInstaller-32.exe");
        const Result r = run(SIGN_SCRIPT,
                             { "--pkcs12", path("signer.p12"), "--pass-file", path("pass.txt"),
                               "--ca", path("ca.crt"), installer, file });
        QVERIFY2(r.exitCode == 0, r.out.constData());
    }
    const QByteArray failure = osslVerify(file, path("ca.crt"));
    QVERIFY2(failure.isEmpty(), failure.constData());
    if (runsHere) {
        const Result r = run(kWine, { VERIFYTRUST_PATH, windowsPath(file), path("ca.der") });
        QVERIFY2(r.exitCode == 0, r.out.constData());
    }
}

void tst_WinSign::stampingSignedInstallerIsRefused()
{
    const QString copy = path("stamp.exe");
    QVERIFY(QFile::copy(m_signed, copy));
    const Result r = run(CHANNELSTAMP_PATH, { copy, "baidu_sem" });
    QVERIFY(r.exitCode != 0);
    // A nonzero code alone would also come from a tool that failed to start, so the message has to
    // show that it was this refusal.
    QVERIFY2(r.out.contains("stamp the channel before signing") && r.out.contains("--tag"),
             r.out.constData());
    QCOMPARE(readFile(copy), readFile(m_signed));
}

void tst_WinSign::taggedCopiesVerifyAndRegisterTheirChannel()
{
    QFile codes(path("codes.txt"));
    QVERIFY(codes.open(QIODevice::WriteOnly));
    codes.write("partner_77\nbaidu-sem.2\n");
    codes.close();
    QVERIFY(QDir().mkpath(path("download")));
    const Result tagged
        = run(CHANNELSTAMP_PATH, { "--tag-copies", path("codes.txt"), m_signed, path("download") });
    QVERIFY2(tagged.exitCode == 0, tagged.out.constData());
    // entryList() sorts by name, so baidu-sem.2 comes first although the code list has it second.
    // Comparing the whole list also catches stray files.
    QCOMPARE(
        QDir(path("download")).entryList(QDir::Files),
        QStringList({ "QMirvonInstaller-baidu-sem.2.exe", "QMirvonInstaller-partner_77.exe" }));
    const QString copy = path("download/QMirvonInstaller-partner_77.exe");
    const QByteArray failure = osslVerify(copy, path("ca.crt"));
    QVERIFY2(failure.isEmpty(), failure.constData());
    const Result trust = run(kWine, { VERIFYTRUST_PATH, windowsPath(copy), path("ca.der") });
    QVERIFY2(trust.exitCode == 0, trust.out.constData());

    for (const char *key : { "HKLM\\Software\\Tolva", "HKLM\\Software\\Wow6432Node\\Tolva" }) {
        // The prefix outlives a test run, so a value left from an earlier one could hide a missing
        // write. The result is ignored because deleting fails when the key does not exist.
        run(kWine, { "reg", "delete", key, "/f", "/reg:64" });
    }
    // The Unix side of C:\mirvon-tag\Tolva, the folder given to /DIR below; the two must be kept
    // in step.
    const QString dir = kPrefix + "/drive_c/mirvon-tag/Tolva";
    QDir(dir).removeRecursively();
    const Result install
        = run(kWine, { copy, "/VERYSILENT", "/LOG=tag.log", "/DIR=C:\\mirvon-tag\\Tolva" },
              m_work.path());
    QCOMPARE(install.exitCode, 0);
    // The 32-bit view, as the 64-bit view sees it, and the 64-bit view.
    for (const char *key : { "HKLM\\Software\\Tolva", "HKLM\\Software\\Wow6432Node\\Tolva" }) {
        QCOMPARE(regValue(key, "src_channel"), QStringLiteral("partner_77"));
    }
    // Compared byte for byte: CRLF between the lines and no line break at the end.
    QCOMPARE(readFile(dir + "/user.ini"), QByteArray("[set]\r\nsrc_channel=partner_77"));
    QVERIFY(QString::fromUtf8(readFile(path("tag.log")))
                .contains(QStringLiteral("渠道：partner_77（签名中的渠道标记）")));
}

void tst_WinSign::badTagGivesBufferChannel_data()
{
    // The damage word picks the patch in the test and names the row's files, so it must be unique:
    // QFile::copy() does not overwrite. The reason is the text expected in the installer's log.
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("reason");

    QTest::newRow("signed, never tagged") << "untagged"
                                          << "签名中未写入渠道标记";
    QTest::newRow("wrong magic") << "magic"
                                 << "渠道标记的标识不符，忽略渠道标记";
    QTest::newRow("too long") << "long"
                              << "渠道标记的长度无效，忽略渠道标记";
    QTest::newRow("byte outside the set") << "byte"
                                          << "渠道标记含有不允许的字符，忽略渠道标记";
    QTest::newRow("tag area cut short") << "cut"
                                        << "渠道标记区不完整，忽略渠道标记";
    QTest::newRow("certificate table past the end of the file")
        << "past"
        << "签名表超出文件末尾，忽略渠道标记";
}

// The installer reads a damaged tag without harm and says why it keeps the buffer's
// channel; a root folder then ends the silent start before anything is installed.
void tst_WinSign::badTagGivesBufferChannel()
{
    QFETCH(QString, damage);
    QFETCH(QString, reason);
    const QString copy = path("bad-" + damage + ".exe");
    QVERIFY(QFile::copy(m_signed, copy));
    if (damage != "untagged") {
        QCOMPARE(run(CHANNELSTAMP_PATH, { "--tag", "baidu_sem", copy }).exitCode, 0);
    }
    QByteArray pe = readFile(copy);
    const int entry = certificateEntry(pe);
    // The entry holds a plain file offset followed by the table's size, so it can index the bytes
    // directly.
    const int table = int(le32(pe, entry));
    // In the signature: the installer's own reader holds the blob's text as well.
    const int tag = pe.indexOf("---BEGIN_BLOB---", table) + 16;
    QVERIFY(table > 0 && tag > table);
    if (damage == "magic") {
        pe[tag] = 'X';
    } else if (damage == "long") {
        // The length byte sits 16 bytes into the tag and the code's text follows it. Replacing 24
        // bytes with 24 keeps every later offset the same.
        pe[tag + 16] = 24;
        pe.replace(tag + 17, 24, QByteArray(24, 'z'));
    } else if (damage == "byte") {
        pe[tag + 17] = '/';
    } else if (damage == "cut") {
        // Ends the table 100 bytes into the tag area: with the table at 1000 and the tag at 1200,
        // the size becomes 300. The directory entry and the length at the table's start are both
        // changed so that they agree.
        putLe32(&pe, entry + 4, quint32(tag + 100 - table));
        putLe32(&pe, table, quint32(tag + 100 - table));
    } else if (damage == "past") {
        // Only the declared size grows, not the file, so the table seems to end beyond the last
        // byte.
        putLe32(&pe, entry + 4, le32(pe, entry + 4) + 4096);
    }
    QFile out(copy);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(pe);
    // Closing flushes the patched bytes to disk before Wine loads the file.
    out.close();

    const QString log = "bad-" + damage + ".log";
    const Result r = run(kWine, { copy, "/VERYSILENT", "/LOG=" + log, "/DIR=C:\\" }, m_work.path());
    // Exactly 1, the installer's own exit; a crash or a timeout would give -2 or -1.
    QCOMPARE(r.exitCode, 1);
    const QString expected = QStringLiteral("渠道：guanwang（内置渠道码；%1）").arg(reason);
    const QString text = QString::fromUtf8(readFile(path(log)));
    QVERIFY2(text.contains(expected), qPrintable(text));
}

// Starts a QCoreApplication without a GUI, so the test program itself needs no display.
QTEST_GUILESS_MAIN(tst_WinSign)
#include "tst_winsign.moc"
