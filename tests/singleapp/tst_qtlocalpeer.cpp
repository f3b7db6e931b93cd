#include "qtlocalpeer.h"
#include "qtlocalpeer_p.h"
#include "qtlockedfile_p.h"

#include "platform.h"

#include <QLocalSocket>
#include <QtTest>

#include <sys/resource.h>
#include <unistd.h>

using namespace QtLP_Private;

namespace {

// Warnings and debug messages of the code under test, kept for exact comparison.
class MessageLog
{
public:
    MessageLog()
    {
        s_lines.clear();
        m_previous = qInstallMessageHandler(&MessageLog::handler);
    }
    ~MessageLog() { qInstallMessageHandler(m_previous); }
    QStringList lines() const { return s_lines; }

private:
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (type == QtWarningMsg || type == QtDebugMsg) {
            s_lines << text;
        }
    }
    static QStringList s_lines;
    QtMessageHandler m_previous;
};
QStringList MessageLog::s_lines;

// Caps this process's address space a little above what it uses, so that a large
// allocation fails loudly instead of passing unseen.
class AddressSpaceCap
{
public:
    AddressSpaceCap()
    {
        getrlimit(RLIMIT_AS, &m_saved);
        QFile statm("/proc/self/statm");
        if (!statm.open(QIODevice::ReadOnly)) {
            return;
        }
        const rlim_t pages = statm.readAll().split(' ').value(0).toULongLong();
        rlimit capped = m_saved;
        capped.rlim_cur = pages * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20);
        m_active = setrlimit(RLIMIT_AS, &capped) == 0;
    }
    ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &m_saved); }
    bool isActive() const { return m_active; }

private:
    rlimit m_saved;
    bool m_active = false;
};

// What a raw client did and saw.
struct ClientResult
{
    bool connected = false;
    QByteArray reply;
    bool closedByServer = false;
};

// One step of a raw client: wait `pauseMs`, then write `bytes`.
struct Chunk
{
    int pauseMs;
    QByteArray bytes;
};

enum class ClientEnd { AwaitReply, Close, StaySilent };

} // namespace

Q_DECLARE_METATYPE(QList<Chunk>)
Q_DECLARE_METATYPE(ClientEnd)

class tst_QtLocalPeer : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void checksum_data();
    void checksum();
    void names_data();
    void names();
    void framing_data();
    void framing();
    void wire_data();
    void wire();
    void plantedLinkCountsAsRunning();

private:
    QByteArray m_systemTemp = qgetenv("TMPDIR");
    QScopedPointer<QTemporaryDir> m_dir;
};

// Each case gets a temporary folder of its own, which is where the peer puts its lock
// file and socket.
void tst_QtLocalPeer::init()
{
    // An unset TMPDIR must stay unset: an empty one would put the folder at "/".
    if (m_systemTemp.isNull()) {
        qunsetenv("TMPDIR");
    } else {
        qputenv("TMPDIR", m_systemTemp);
    }
    m_dir.reset(new QTemporaryDir);
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    qputenv("TMPDIR", m_dir->path().toUtf8());
}

void tst_QtLocalPeer::checksum_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("crc");

    QTest::newRow("empty") << QByteArray() << 0x0000;
    QTest::newRow("check string") << QByteArray("123456789") << 0x906e;
    QTest::newRow("one letter") << QByteArray("A") << 0xa3f5;
    QTest::newRow("utf-8") << QStringLiteral("安装").toUtf8() << 0xa73b;
}

void tst_QtLocalPeer::checksum()
{
    QFETCH(QByteArray, data);
    QFETCH(int, crc);
    QCOMPARE(int(x25Checksum(data)), crc);
}

void tst_QtLocalPeer::names_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("executable");
    QTest::addColumn<bool>("hasSession");
    QTest::addColumn<uint>("session");
    QTest::addColumn<QString>("socketName");

    const QString exe = QStringLiteral("C:/Program Files/Tolva/QMirvonInstaller.exe");
    QTest::newRow("installer id") << "6D2E4A91-58C3-4F07-A1B6-93E0C5D27F48" << exe << true
                                  << 1u << "qtsingleapp-DEACFA-afda-1";
    QTest::newRow("session in hex") << "6D2E4A91-58C3-4F07-A1B6-93E0C5D27F48" << exe << true
                                    << 1000u << "qtsingleapp-DEACFA-afda-3e8";
    QTest::newRow("no session lookup") << "6D2E4A91-58C3-4F07-A1B6-93E0C5D27F48" << exe
                                       << false << 0u << "qtsingleapp-DEACFA-afda";
    QTest::newRow("no letters") << "1234-5678" << exe << true << 0u
                                << "qtsingleapp--935e-0";
    QTest::newRow("short id") << "ab" << exe << true << 0u << "qtsingleapp-ab-33de-0";
    QTest::newRow("empty id: the executable") << "" << exe << true << 2u
                                              << "qtsingleapp-qmirvo-963e-2";
}

void tst_QtLocalPeer::names()
{
    QFETCH(QString, id);
    QFETCH(QString, executable);
    QFETCH(bool, hasSession);
    QFETCH(uint, session);
    QFETCH(QString, socketName);

    QCOMPARE(socketNameFor(id, executable, hasSession, session), socketName);
    const QString lockFile = lockFileNameFor("C:/Users/Ann/AppData/Local/Temp", socketName);
    QCOMPARE(lockFile, "C:/Users/Ann/AppData/Local/Temp/" + socketName + "-lockfile");
    QCOMPARE(mutexNameFor(lockFile),
             "QtLockedFile mutex c:/users/ann/appdata/local/temp/" + socketName.toLower()
                 + "-lockfile");
}

void tst_QtLocalPeer::framing_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("frame");

    QTest::newRow("raise") << "raise_previous_window"
                           << QByteArray("\0\0\0\x15raise_previous_window", 25);
    QTest::newRow("empty") << "" << QByteArray("\0\0\0\0", 4);
    QTest::newRow("utf-8") << QStringLiteral("安装")
                           << QByteArray("\0\0\0\x06", 4) + QStringLiteral("安装").toUtf8();
}

void tst_QtLocalPeer::framing()
{
    QFETCH(QString, message);
    QFETCH(QByteArray, frame);

    QCOMPARE(frameMessage(message), frame);
    QCOMPARE(frameLength(frame), quint32(frame.size() - 4));
    QCOMPARE(decodeMessage(frame.mid(4)), message);
    // A zero byte ends the text.
    QCOMPARE(decodeMessage(frame.mid(4) + QByteArray("\0tail", 5)), message);
}

void tst_QtLocalPeer::wire_data()
{
    QTest::addColumn<QList<Chunk>>("chunks");
    QTest::addColumn<ClientEnd>("end");
    QTest::addColumn<QStringList>("received");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QStringList>("warnings"); // prefixes, in order

    const QByteArray raise = frameMessage("raise_previous_window");
    const QByteArray limit(int(MaxMessageLength), 'x');

    QTest::newRow("message") << QList<Chunk>{{0, raise}} << ClientEnd::AwaitReply
                             << QStringList{"raise_previous_window"} << QByteArray("ack")
                             << QStringList();
    QTest::newRow("zero length") << QList<Chunk>{{0, frameMessage("")}} << ClientEnd::AwaitReply
                                 << QStringList{""} << QByteArray("ack") << QStringList();
    QTest::newRow("pause under 2 s")
        << QList<Chunk>{{0, raise.left(2)}, {300, raise.mid(2, 8)}, {1500, raise.mid(10)}}
        << ClientEnd::AwaitReply << QStringList{"raise_previous_window"} << QByteArray("ack")
        << QStringList();
    QTest::newRow("at the limit")
        << QList<Chunk>{{0, frameMessage(QString::fromLatin1(limit))}} << ClientEnd::AwaitReply
        << QStringList{QString::fromLatin1(limit)} << QByteArray("ack") << QStringList();
    QTest::newRow("closed mid-message")
        << QList<Chunk>{{0, raise.left(9)}} << ClientEnd::Close << QStringList{"raise"}
        << QByteArray() << QStringList();
    QTest::newRow("closed before the length")
        << QList<Chunk>{{0, QByteArray(2, '\0')}} << ClientEnd::Close << QStringList()
        << QByteArray() << QStringList{"QtLocalPeer: Peer disconnected"};
    QTest::newRow("silent peer") << QList<Chunk>() << ClientEnd::StaySilent << QStringList()
                                 << QByteArray()
                                 << QStringList{"QtLocalPeer: Message reception failed "};
    const QString refused = QStringLiteral("QtLocalPeer: Message of %1 bytes refused");
    for (const quint32 length : {MaxMessageLength + 1, 0x7ffffff0u, 0xffffffffu}) {
        QByteArray header(4, '\0');
        qToBigEndian(length, header.data());
        QTest::newRow(qPrintable(QStringLiteral("length %1").arg(length, 0, 16)))
            << QList<Chunk>{{0, header + "raise"}} << ClientEnd::AwaitReply << QStringList()
            << QByteArray() << QStringList{refused.arg(length)};
    }
}

namespace {

// Runs a raw client on another thread, so that it can pause while the peer waits on
// the main thread, and serves the main thread's events until the client is done.
ClientResult runClient(const QString &name, const QList<Chunk> &chunks, ClientEnd end)
{
    ClientResult result;
    QScopedPointer<QThread> client(QThread::create([&] {
        QLocalSocket socket;
        socket.connectToServer(name);
        result.connected = socket.waitForConnected(5000);
        for (const Chunk &chunk : chunks) {
            QThread::msleep(ulong(chunk.pauseMs));
            socket.write(chunk.bytes);
            socket.waitForBytesWritten(5000);
        }
        if (end == ClientEnd::Close) {
            socket.disconnectFromServer();
            return;
        }
        if (end == ClientEnd::StaySilent) {
            QThread::msleep(2500);
            return;
        }
        // The answer is three bytes at most; a refused sender sees the socket close.
        while (result.reply.size() < 3 && socket.waitForReadyRead(5000)) {
            result.reply += socket.readAll();
        }
        result.closedByServer = socket.state() == QLocalSocket::UnconnectedState;
    }));
    client->start();
    QDeadlineTimer deadline(30000);
    while (!client->isFinished() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    client->wait();
    QCoreApplication::processEvents();
    return result;
}

QStringList received(const QSignalSpy &spy)
{
    QStringList texts;
    for (const QList<QVariant> &args : spy) {
        texts << args.at(0).toString();
    }
    return texts;
}

} // namespace

// The first instance against a raw client. After each case the peer must still serve
// a well-behaved sender.
void tst_QtLocalPeer::wire()
{
    QFETCH(QList<Chunk>, chunks);
    QFETCH(ClientEnd, end);
    QFETCH(QStringList, received);
    QFETCH(QByteArray, reply);
    QFETCH(QStringList, warnings);

    QtLocalPeer peer(nullptr, QStringLiteral("tst_qtlocalpeer-wire"));
    peer.m_lengthWaitMs = 1000;
    QVERIFY(!peer.isClient());
    QSignalSpy spy(&peer, &QtLocalPeer::messageReceived);

    ClientResult result;
    QStringList logged;
    {
        AddressSpaceCap cap;
        QVERIFY(cap.isActive());
        MessageLog log;
        result = runClient(peer.socketName(), chunks, end);
        logged = log.lines();
    }
    for (int i = 0; i < qMin(warnings.size(), logged.size()); ++i) {
        if (logged.at(i).startsWith(warnings.at(i))) {
            logged[i] = warnings.at(i);
        }
    }
    QVERIFY2(logged == warnings, qPrintable(logged.join(" | ")));
    QVERIFY(result.connected);
    QCOMPARE(result.reply, reply);
    if (end == ClientEnd::AwaitReply && reply.isEmpty()) {
        QVERIFY(result.closedByServer);
    }
    QCOMPARE(::received(spy), received);

    spy.clear();
    result = runClient(peer.socketName(), {{0, frameMessage("again")}}, ClientEnd::AwaitReply);
    QCOMPARE(result.reply, QByteArray("ack"));
    QCOMPARE(::received(spy), QStringList{"again"});
}

// Whatever sits at the lock file's path other than our own file makes the instance
// behave as if another one were running, which the installer turns into a quiet exit.
void tst_QtLocalPeer::plantedLinkCountsAsRunning()
{
    const QString id = QStringLiteral("tst_qtlocalpeer-link");
    const QString socket =
        socketNameFor(id, QString(), platform::hasSessionId(), platform::sessionId());
    const QString victim = m_dir->filePath("victim");
    QVERIFY(QFile::link(victim, lockFileNameFor(QDir::tempPath(), socket)));

    QTest::ignoreMessage(QtWarningMsg, "QtLockedFile::lock(): file is not opened");
    QtLocalPeer peer(nullptr, id);
    QVERIFY(peer.isClient());
    QVERIFY(!QFile::exists(victim));
    QVERIFY(!QFile::exists(QDir::tempPath() + '/' + socket));
}

QTEST_MAIN(tst_QtLocalPeer)
#include "tst_qtlocalpeer.moc"
