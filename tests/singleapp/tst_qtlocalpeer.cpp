#include "lockholder.h"
#include "qtlocalpeer.h"
#include "qtlocalpeer_p.h"
#include "qtlockedfile_p.h"

#include "platform.h"

#include <QLocalSocket>
#include <QtTest>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <vector>

using namespace QtLP_Private;

namespace {

// Warnings and debug messages of the code under test, kept for exact comparison.
class MessageLog {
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
class AddressSpaceCap {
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
struct ClientResult {
    bool connected = false;
    QByteArray reply;
    bool closedByServer = false;
};

// One step of a raw client: wait `pauseMs`, then write `bytes`.
struct Chunk {
    int pauseMs;
    QByteArray bytes;
};

enum class ClientEnd { AwaitReply, Close, StaySilent };

} // namespace

Q_DECLARE_METATYPE(QList<Chunk>)
Q_DECLARE_METATYPE(ClientEnd)

class tst_QtLocalPeer : public QObject {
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
    void hostileClients_data();
    void hostileClients();
    void flood();
    void unusableLockFile_data();
    void unusableLockFile();
    void plantedInSharedTempIsNotUsed_data();
    void plantedInSharedTempIsNotUsed();
    void instanceFolder_data();
    void instanceFolder();
    void runtimeFolder_data();
    void runtimeFolder();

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
    // The per-user folder is then made in the temporary folder above.
    qunsetenv("XDG_RUNTIME_DIR");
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
    QTest::newRow("installer id") << "6D2E4A91-58C3-4F07-A1B6-93E0C5D27F48" << exe << true << 1u
                                  << "qtsingleapp-DEACFA-afda-1";
    QTest::newRow("session in hex") << "6D2E4A91-58C3-4F07-A1B6-93E0C5D27F48" << exe << true
                                    << 1000u << "qtsingleapp-DEACFA-afda-3e8";
    QTest::newRow("no session lookup") << "6D2E4A91-58C3-4F07-A1B6-93E0C5D27F48" << exe << false
                                       << 0u << "qtsingleapp-DEACFA-afda";
    QTest::newRow("no letters") << "1234-5678" << exe << true << 0u << "qtsingleapp--935e-0";
    QTest::newRow("short id") << "ab" << exe << true << 0u << "qtsingleapp-ab-33de-0";
    QTest::newRow("empty id: the executable")
        << "" << exe << true << 2u << "qtsingleapp-qmirvo-963e-2";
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

    QTest::newRow("message") << QList<Chunk> { { 0, raise } } << ClientEnd::AwaitReply
                             << QStringList { "raise_previous_window" } << QByteArray("ack")
                             << QStringList();
    QTest::newRow("zero length") << QList<Chunk> { { 0, frameMessage("") } }
                                 << ClientEnd::AwaitReply << QStringList { "" } << QByteArray("ack")
                                 << QStringList();
    QTest::newRow("pauses within the deadline")
        << QList<Chunk> { { 0, raise.left(2) }, { 300, raise.mid(2, 8) }, { 1500, raise.mid(10) } }
        << ClientEnd::AwaitReply << QStringList { "raise_previous_window" } << QByteArray("ack")
        << QStringList();
    QTest::newRow("at the limit") << QList<Chunk> { { 0,
                                                      frameMessage(QString::fromLatin1(limit)) } }
                                  << ClientEnd::AwaitReply
                                  << QStringList { QString::fromLatin1(limit) } << QByteArray("ack")
                                  << QStringList();
    QTest::newRow("closed mid-message") << QList<Chunk> { { 0, raise.left(9) } } << ClientEnd::Close
                                        << QStringList { "raise" } << QByteArray() << QStringList();
    QTest::newRow("closed before the length")
        << QList<Chunk> { { 0, QByteArray(2, '\0') } } << ClientEnd::Close << QStringList()
        << QByteArray() << QStringList { "QtLocalPeer: Peer disconnected" };
    QTest::newRow("silent peer") << QList<Chunk>() << ClientEnd::StaySilent << QStringList()
                                 << QByteArray()
                                 << QStringList { "QtLocalPeer: Message reception failed: "
                                                  "no whole message within 2500 ms" };
    const QString refused = QStringLiteral("QtLocalPeer: Message of %1 bytes refused");
    for (const quint32 length : { MaxMessageLength + 1, 0x7ffffff0u, 0xffffffffu }) {
        QByteArray header(4, '\0');
        qToBigEndian(length, header.data());
        QTest::newRow(qPrintable(QStringLiteral("length %1").arg(length, 0, 16)))
            << QList<Chunk> { { 0, header + "raise" } } << ClientEnd::AwaitReply << QStringList()
            << QByteArray() << QStringList { refused.arg(length) };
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
            // Past the peer's deadline of 2.5 s.
            QThread::msleep(3500);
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
    peer.m_connectionDeadlineMs = 2500;
    QVERIFY(!peer.isClient());
    QSignalSpy spy(&peer, &QtLocalPeer::messageReceived);

    ClientResult result;
    QStringList logged;
    {
        AddressSpaceCap cap;
        QVERIFY(cap.isActive());
        MessageLog log;
        result = runClient(peer.socketName(), chunks, end);
        // The peer reads as bytes arrive: what came last may still be on its way.
        QTRY_VERIFY_WITH_TIMEOUT(::received(spy).size() >= received.size()
                                     && log.lines().size() >= warnings.size(),
                                 5000);
        QTest::qWait(50);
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
    result = runClient(peer.socketName(), { { 0, frameMessage("again") } }, ClientEnd::AwaitReply);
    QCOMPARE(result.reply, QByteArray("ack"));
    QTRY_COMPARE(::received(spy), QStringList { "again" });
}

namespace {

enum class Hostile { SlowSender, SilentClient, ManySilentClients };

} // namespace

Q_DECLARE_METATYPE(Hostile)

namespace {

// Clients that connect and then hold on: each keeps its connection for `holdMs`; the slow
// sender writes a proper frame one byte every 1.5 s meanwhile.
class HostileClients {
public:
    HostileClients(const QString &name, Hostile kind, int holdMs)
    {
        m_thread.reset(QThread::create([=] {
            std::vector<std::unique_ptr<QLocalSocket>> sockets;
            const int count = kind == Hostile::ManySilentClients ? 200 : 1;
            for (int i = 0; i < count; ++i) {
                sockets.emplace_back(new QLocalSocket);
                sockets.back()->connectToServer(name);
                if (sockets.back()->waitForConnected(5000)) {
                    ++m_connected;
                }
            }
            m_ready = true;
            const QByteArray frame = frameMessage("slow");
            QElapsedTimer held;
            held.start();
            for (int sent = 0; held.elapsed() < holdMs;) {
                QThread::msleep(50);
                if (kind == Hostile::SlowSender && held.elapsed() >= 1500 * sent
                    && sent < frame.size()) {
                    sockets.front()->write(frame.mid(sent++, 1));
                    sockets.front()->waitForBytesWritten(1000);
                }
            }
        }));
        m_thread->start();
    }
    ~HostileClients() { m_thread->wait(); }
    bool ready() const { return m_ready; }
    int connected() const { return m_connected; }
    bool isFinished() const { return m_thread->isFinished(); }

private:
    QScopedPointer<QThread> m_thread;
    std::atomic<bool> m_ready { false };
    std::atomic<int> m_connected { 0 };
};

} // namespace

void tst_QtLocalPeer::hostileClients_data()
{
    QTest::addColumn<Hostile>("kind");
    QTest::newRow("a byte every 1.5 s") << Hostile::SlowSender;
    QTest::newRow("a silent client") << Hostile::SilentClient;
    QTest::newRow("200 silent clients") << Hostile::ManySilentClients;
}

// Clients that hold a connection open never hold the first instance's event loop: a
// proper message sent meanwhile is answered within a second, and a timer on the loop
// keeps firing. Each hostile connection is dropped once the peer's deadline passes.
void tst_QtLocalPeer::hostileClients()
{
    QFETCH(Hostile, kind);

    QtLocalPeer peer(nullptr, QStringLiteral("tst_qtlocalpeer-hostile"));
    peer.m_connectionDeadlineMs = 3000;
    QVERIFY(!peer.isClient());
    QSignalSpy spy(&peer, &QtLocalPeer::messageReceived);

    QElapsedTimer sinceTick;
    sinceTick.start();
    qint64 longestGap = 0;
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] {
        longestGap = qMax(longestGap, sinceTick.restart());
        ++ticks;
    });
    ticker.start(20);

    int warnings = 0;
    {
        MessageLog log;
        HostileClients hostile(peer.socketName(), kind, 4500);
        QTRY_VERIFY_WITH_TIMEOUT(hostile.ready(), 10000);
        QCOMPARE(hostile.connected(), kind == Hostile::ManySilentClients ? 200 : 1);
        // Let the peer take every connection in before the proper message comes.
        QTest::qWait(300);
        sinceTick.restart();
        longestGap = 0;

        QElapsedTimer answered;
        qint64 answerMs = -1;
        QByteArray reply;
        QScopedPointer<QThread> proper(QThread::create([&] {
            QLocalSocket socket;
            answered.start();
            socket.connectToServer(peer.socketName());
            if (!socket.waitForConnected(5000)) {
                return;
            }
            socket.write(frameMessage("raise_previous_window"));
            while (reply.size() < 3 && socket.waitForReadyRead(5000)) {
                reply += socket.readAll();
            }
            answerMs = answered.elapsed();
        }));
        proper->start();
        QTRY_VERIFY_WITH_TIMEOUT(proper->isFinished(), 10000);
        proper->wait();
        QCOMPARE(reply, QByteArray("ack"));
        QVERIFY2(answerMs >= 0 && answerMs < 1000, qPrintable(QString::number(answerMs)));
        QCOMPARE(received(spy), QStringList { "raise_previous_window" });

        // The hostile connections end by the deadline, the loop running all along.
        QTRY_VERIFY_WITH_TIMEOUT(hostile.isFinished(), 15000);
        QTest::qWait(200);
        for (const QString &line : log.lines()) {
            warnings += line.startsWith("QtLocalPeer: Message reception failed: no whole "
                                        "message within 3000 ms")
                ? 1
                : 0;
        }
    }
    QVERIFY2(longestGap < 500, qPrintable(QString::number(longestGap)));
    QVERIFY2(ticks > 100, qPrintable(QString::number(ticks)));
    QCOMPARE(warnings, kind == Hostile::ManySilentClients ? 200 : 1);
    QCOMPARE(received(spy), QStringList { "raise_previous_window" });
}

namespace {

// The process's resident memory.
qint64 residentBytes()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    return -1;
}

// `count` raw clients connected at once, each sending a message of `length` bytes as
// fast as the peer takes it, then waiting for the answer or the close. Plain sockets, so
// that the flood costs this process next to no memory of its own.
class Flood {
public:
    Flood(const QString &name, int count, quint32 length)
    {
        m_thread.reset(QThread::create([=] { run(QFile::encodeName(name), count, length); }));
        m_thread->start();
    }
    ~Flood() { m_thread->wait(); }
    bool isFinished() const { return m_thread->isFinished(); }
    int connected() const { return m_connected; }
    int answered() const { return m_answered; }
    int ended() const { return m_ended; }

private:
    void run(const QByteArray &path, int count, quint32 length)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        QByteArray frame(4, '\0');
        qToBigEndian(length, frame.data());
        frame += QByteArray(int(length), 'f');
        struct Client {
            int fd;
            int sent;
        };
        std::vector<Client> clients;
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
                ::close(fd);
                continue;
            }
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
            clients.push_back({ fd, 0 });
            ++m_connected;
        }
        while (!clients.empty()) {
            std::vector<pollfd> fds;
            for (const Client &c : clients) {
                fds.push_back(
                    { c.fd, short(c.sent < frame.size() ? POLLOUT | POLLIN : POLLIN), 0 });
            }
            if (::poll(fds.data(), nfds_t(fds.size()), 10000) <= 0) {
                break;
            }
            for (size_t i = clients.size(); i-- > 0;) {
                Client &c = clients[i];
                bool done = false;
                if (fds[i].revents & POLLOUT) {
                    const ssize_t n = ::send(c.fd, frame.constData() + c.sent,
                                             size_t(frame.size() - c.sent), MSG_NOSIGNAL);
                    if (n > 0) {
                        c.sent += int(n);
                    } else if (errno != EAGAIN) {
                        done = true;
                    }
                }
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char reply[8];
                    const ssize_t n = ::recv(c.fd, reply, sizeof reply, 0);
                    if (n > 0) {
                        ++m_answered;
                    }
                    done = done || n >= 0 || errno != EAGAIN;
                }
                if (done) {
                    ::close(c.fd);
                    ++m_ended;
                    clients.erase(clients.begin() + qptrdiff(i));
                }
            }
        }
        for (const Client &c : clients) {
            ::close(c.fd);
        }
    }

    QScopedPointer<QThread> m_thread;
    std::atomic<int> m_connected { 0 };
    std::atomic<int> m_answered { 0 };
    std::atomic<int> m_ended { 0 };
};

// A second start's message, from another thread; how long its answer took, or -1.
class ProperClient {
public:
    explicit ProperClient(const QString &name)
    {
        m_thread.reset(QThread::create([=] {
            QElapsedTimer answered;
            answered.start();
            if (deliverMessage(name, QStringLiteral("raise_previous_window"), 5000)) {
                m_answerMs = answered.elapsed();
            }
        }));
        m_thread->start();
    }
    ~ProperClient() { m_thread->wait(); }
    bool isFinished() const { return m_thread->isFinished(); }
    qint64 answerMs() const { return m_answerMs; }

private:
    QScopedPointer<QThread> m_thread;
    std::atomic<qint64> m_answerMs { -1 };
};

} // namespace

// Many clients with messages at the size limit: the peer holds no more than its cap of
// message bytes at any time, gives the memory back when they are gone, and still answers a
// proper second start within a second, during the flood and after it.
void tst_QtLocalPeer::flood()
{
    QtLocalPeer peer(nullptr, QStringLiteral("tst_qtlocalpeer-flood"));
    QVERIFY(!peer.isClient());
    // Whatever the first connections cost once (the toolkit's socket classes, the
    // allocator's first arenas) is not the flood's.
    for (int i = 0; i < 3; ++i) {
        const ClientResult warmUp = runClient(
            peer.socketName(), { { 0, frameMessage(QString(2048, 'w')) } }, ClientEnd::AwaitReply);
        QCOMPARE(warmUp.reply, QByteArray("ack"));
    }
    QTRY_COMPARE(peer.m_budget.connections(), 0);
    // Counted, not kept: the flood's texts would stay in memory.
    int raised = 0;
    connect(&peer, &QtLocalPeer::messageReceived, [&raised](const QString &message) {
        raised += message == "raise_previous_window" ? 1 : 0;
    });

    const qint64 before = residentBytes();
    QVERIFY(before > 0);
    qint64 peak = before;
    QTimer sampler;
    connect(&sampler, &QTimer::timeout, [&] { peak = qMax(peak, residentBytes()); });
    sampler.start(5);

    MessageLog log;
    qint64 duringMs = -2;
    {
        Flood flood(peer.socketName(), 500, MaxMessageLength);
        // Sent while the flood is still connecting, so that it arrives amid it.
        QTRY_VERIFY_WITH_TIMEOUT(flood.connected() >= 100, 20000);
        QVERIFY(!flood.isFinished());
        {
            ProperClient during(peer.socketName());
            QTRY_VERIFY_WITH_TIMEOUT(during.isFinished(), 10000);
            duringMs = during.answerMs();
        }
        QTRY_VERIFY_WITH_TIMEOUT(flood.isFinished(), 60000);
        QCOMPARE(flood.connected(), 500);
        QCOMPARE(flood.ended(), 500);
    }
    QTRY_COMPARE_WITH_TIMEOUT(peer.m_budget.connections(), 0, 10000);
    QCOMPARE(peer.m_budget.claimedBytes(), 0);
    sampler.stop();
    QTest::qWait(100);
    const qint64 after = residentBytes();
    std::fprintf(stderr, "resident: %lld KiB before, %lld KiB at the peak, %lld KiB after\n",
                 before / 1024, peak / 1024, after / 1024);
    QVERIFY2(duringMs >= 0 && duringMs < 1000, qPrintable(QString::number(duringMs)));
    // The cap, the toolkit's read-ahead of every connection and the texts handed on.
    const qint64 bound
        = MaxBufferedBytes + MaxConnections * SocketReadBufferSize + 4 * qint64(MaxMessageLength);
    // A sanitizer keeps freed blocks aside and shadows every byte: its figures say nothing.
    if (!qEnvironmentVariableIsSet("MIRVON_SANITIZED")) {
        QVERIFY2(peak - before <= bound, qPrintable(QString::number(peak - before)));
        QVERIFY2(after - before <= 4 * 1024 * 1024, qPrintable(QString::number(after - before)));
    }
    bool refusals = false;
    for (const QString &line : log.lines()) {
        refusals = refusals || line.contains("bytes are held for other connections");
    }
    QVERIFY(refusals);

    ProperClient afterwards(peer.socketName());
    QTRY_VERIFY_WITH_TIMEOUT(afterwards.isFinished(), 10000);
    QVERIFY2(afterwards.answerMs() >= 0 && afterwards.answerMs() < 1000,
             qPrintable(QString::number(afterwards.answerMs())));
    QTRY_COMPARE(raised, 2);
}

namespace {

const uid_t kOtherUser = 65534; // nobody

QString instanceFolderPath()
{
    return QDir::tempPath() + "/qtsingleapp-" + QString::number(::geteuid());
}

// A file or folder made as another user would (root gives it away).
bool giveAway(const QString &path)
{
    return ::lchown(QFile::encodeName(path).constData(), kOtherUser, kOtherUser) == 0;
}

} // namespace

void tst_QtLocalPeer::plantedInSharedTempIsNotUsed_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("another user's lock file") << "foreign file";
    QTest::newRow("a link to a victim file") << "link";
}

// What another user plants at the old place in the shared temporary folder, where the
// lock file used to be, is not looked at: the instance is the first one and listens.
void tst_QtLocalPeer::plantedInSharedTempIsNotUsed()
{
    QFETCH(QString, planted);
    const QString id = QStringLiteral("tst_qtlocalpeer-planted");
    const QString socket
        = socketNameFor(id, QString(), platform::hasSessionId(), platform::sessionId());
    const QString oldLock = lockFileNameFor(QDir::tempPath(), socket);
    const QString victim = m_dir->filePath("victim");
    QScopedPointer<LockHolder> holder;
    if (planted == "link") {
        QVERIFY(QFile::link(victim, oldLock));
    } else {
        if (::geteuid() != 0) {
            QSKIP("needs root to make a file of another user");
        }
        QFile file(oldLock);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(giveAway(oldLock));
        holder.reset(new LockHolder(oldLock));
        QVERIFY(holder->isLocked());
    }

    QtLocalPeer peer(nullptr, id);
    QVERIFY(!peer.isClient());
    QCOMPARE(peer.socketName(), instanceFolderPath() + '/' + socket);
    QVERIFY(QFileInfo::exists(instanceFolderPath() + '/' + socket + "-lockfile"));
    QVERIFY(!QFile::exists(victim));

    // It listens where later instances look.
    QSignalSpy spy(&peer, &QtLocalPeer::messageReceived);
    const ClientResult result
        = runClient(peer.socketName(), { { 0, frameMessage("hello") } }, ClientEnd::AwaitReply);
    QCOMPARE(result.reply, QByteArray("ack"));
    QCOMPARE(received(spy), QStringList { "hello" });
}

void tst_QtLocalPeer::instanceFolder_data()
{
    QTest::addColumn<QString>("planted");
    QTest::addColumn<bool>("used"); // false: refused, the instance runs unguarded

    QTest::newRow("none: made") << "none" << true;
    QTest::newRow("ours, open to all: kept as it is") << "open" << false;
    QTest::newRow("another user's folder") << "foreign" << false;
    QTest::newRow("a link to a folder of ours") << "link" << false;
    QTest::newRow("a file") << "file" << false;
}

// The folder of the temporary folder that holds lock file and socket: this user's only.
void tst_QtLocalPeer::instanceFolder()
{
    QFETCH(QString, planted);
    QFETCH(bool, used);
    const QString folder = instanceFolderPath();
    const QString elsewhere = m_dir->filePath("elsewhere");
    QVERIFY(QDir().mkpath(elsewhere));
    if (planted == "open") {
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 01777) == 0);
    } else if (planted == "foreign") {
        if (::geteuid() != 0) {
            QSKIP("needs root to make a folder of another user");
        }
        QVERIFY(QDir().mkdir(folder));
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0700) == 0);
        QVERIFY(giveAway(folder));
    } else if (planted == "link") {
        QVERIFY(QFile::link(elsewhere, folder));
    } else if (planted == "file") {
        QFile file(folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    QStringList logged;
    QScopedPointer<QtLocalPeer> peer;
    {
        MessageLog log;
        peer.reset(new QtLocalPeer(nullptr, QStringLiteral("tst_qtlocalpeer-folder")));
        QVERIFY(!peer->isClient());
        logged = log.lines();
    }
    const QString name = peer->socketName();
    // Later instances find it there, or it has no place to be found.
    QSignalSpy spy(peer.data(), &QtLocalPeer::messageReceived);
    const ClientResult result
        = runClient(name, { { 0, frameMessage("hello") } }, ClientEnd::AwaitReply);
    QCOMPARE(result.reply, used ? QByteArray("ack") : QByteArray());
    QCOMPARE(spy.size(), used ? 1 : 0);
    QVERIFY(QDir(elsewhere).isEmpty());
    if (used) {
        QVERIFY2(logged.isEmpty(), qPrintable(logged.join('|')));
        QVERIFY(name.startsWith(folder + '/'));
        struct stat st;
        QVERIFY(::lstat(QFile::encodeName(folder).constData(), &st) == 0);
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(int(st.st_mode & 0777), 0700);
        QCOMPARE(st.st_uid, ::geteuid());
    } else {
        QCOMPARE(logged.size(), 1);
        QVERIFY2(logged.first().startsWith("QtLocalPeer: " + folder + " is refused: "),
                 qPrintable(logged.first()));
        QVERIFY(logged.first().endsWith("; running without the single-instance guard"));
        if (planted == "foreign") {
            QVERIFY(QDir(folder).isEmpty());
        }
        if (planted == "open") {
            // Not made by the installer: its mode is somebody's choice.
            struct stat st;
            QVERIFY(::lstat(QFile::encodeName(folder).constData(), &st) == 0);
            QCOMPARE(int(st.st_mode & 07777), 01777);
        }
    }
}

void tst_QtLocalPeer::runtimeFolder_data()
{
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<bool>("used"); // false: the folder of the temporary folder instead

    QTest::newRow("private") << "private" << true;
    QTest::newRow("open to all, as /tmp") << "open" << false;
    QTest::newRow("another user's") << "foreign" << false;
    QTest::newRow("relative") << "relative" << false;
}

// $XDG_RUNTIME_DIR, when it is set and this user's, holds lock file and socket.
void tst_QtLocalPeer::runtimeFolder()
{
    QFETCH(QString, runtime);
    QFETCH(bool, used);
    const QString folder = m_dir->filePath("runtime");
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), runtime == "open" ? 01777 : 0700) == 0);
    if (runtime == "foreign") {
        if (::geteuid() != 0) {
            QSKIP("needs root to make a folder of another user");
        }
        QVERIFY(giveAway(folder));
    }
    qputenv("XDG_RUNTIME_DIR", runtime == "relative" ? QByteArray("runtime") : folder.toUtf8());

    QtLocalPeer peer(nullptr, QStringLiteral("tst_qtlocalpeer-runtime"));
    QVERIFY(!peer.isClient());
    const QString expected = used ? folder : instanceFolderPath();
    QVERIFY2(peer.socketName().startsWith(expected + "/qtsingleapp-"),
             qPrintable(peer.socketName()));
    QVERIFY(QFileInfo::exists(peer.socketName() + "-lockfile"));
    // Somebody else's choice, whether used or refused.
    struct stat st;
    QVERIFY(::lstat(QFile::encodeName(folder).constData(), &st) == 0);
    QCOMPARE(int(st.st_mode & 07777), runtime == "open" ? 01777 : 0700);
    qunsetenv("XDG_RUNTIME_DIR");
}

void tst_QtLocalPeer::unusableLockFile_data()
{
    QTest::addColumn<QString>("planted");
    QTest::newRow("another user's") << "foreign";
    QTest::newRow("a link to a file of ours") << "link";
    QTest::newRow("unreadable") << "unreadable";
    QTest::newRow("a folder") << "folder";
}

// What stands at the lock file's name in the user's own folder and cannot be this
// instance's lock: nobody can hold the lock for good with it. The instance runs as the
// first one without the guard, saying so, and the file is left alone.
void tst_QtLocalPeer::unusableLockFile()
{
    QFETCH(QString, planted);
    const QString id = QStringLiteral("tst_qtlocalpeer-lockfile");
    const QString folder = instanceFolderPath();
    QVERIFY(QDir().mkdir(folder));
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0700) == 0);
    const QString lockFile = lockFileNameFor(
        folder, socketNameFor(id, QString(), platform::hasSessionId(), platform::sessionId()));
    const QString target = m_dir->filePath("target");
    {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("kept");
    }
    if (planted == "link") {
        QVERIFY(QFile::link(target, lockFile));
    } else if (planted == "folder") {
        QVERIFY(QDir().mkdir(lockFile));
    } else {
        QVERIFY(QFile::copy(target, lockFile));
        if (planted == "foreign") {
            if (::geteuid() != 0) {
                QSKIP("needs root to make a file of another user");
            }
            QVERIFY(giveAway(lockFile));
        } else {
            if (::geteuid() == 0) {
                QSKIP("root reads every file");
            }
            QVERIFY(::chmod(QFile::encodeName(lockFile).constData(), 0) == 0);
        }
    }

    QStringList logged;
    {
        MessageLog log;
        QtLocalPeer peer(nullptr, id);
        QVERIFY(!peer.isClient());
        QVERIFY(!peer.isClient());
        logged = log.lines();
    }
    QCOMPARE(logged.size(), 1);
    QVERIFY2(logged.first().startsWith("QtLocalPeer: cannot use the lock file " + lockFile + ": "),
             qPrintable(logged.first()));
    QVERIFY(logged.first().endsWith("; running without the single-instance guard"));
    QFile kept(target);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("kept"));
}

QTEST_MAIN(tst_QtLocalPeer)
#include "tst_qtlocalpeer.moc"
