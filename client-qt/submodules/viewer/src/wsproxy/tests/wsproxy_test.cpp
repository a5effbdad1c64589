// The in-viewer proxy against real peers: websockify as the gateway in front
// of a TCP echo service (plain, and TLS with certificates made at test
// time), an HTTPS renewal service with scripted answers, and the DSCP mark
// read back from the gateway socket.
#include "wsproxy/dscppropertyapplier.h"
#include "wsproxy/wsproxy.h"

#include "application/tests/viewertesting_support.h"
#include "testing/qttestmain.h"
#include "wsproxy_peers.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkInterface>
#include <QSslConfiguration>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>
#include <testkit/skip.h>

#include <arpa/inet.h>
#include <atomic>
#include <dirent.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace wsproxytest;
using viewertesting::TestLog;

namespace {

bool pumpUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 20s)
{
    return testkit::waitUntil([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return condition();
    }, timeout);
}

int connectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const QByteArray &data)
{
    for (int off = 0; off < data.size();) {
        const ssize_t n = ::send(fd, data.constData() + off, size_t(data.size() - off), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += int(n);
    }
    return true;
}

// The bytes at @p offset of a stream whose period (251) divides no message
// size: a message lost, repeated or out of order shows.
QByteArray stream(qint64 offset, int size)
{
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = char((offset + i) % 251);
    return b;
}

quint16 localPortOf(int fd)
{
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
    return ntohs(local.sin_port);
}

// Reads exactly n bytes, pumping Qt events meanwhile; shorter on time-out or close.
QByteArray recvExactly(int fd, int n, std::chrono::milliseconds timeout = 20s)
{
    QByteArray out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        const ssize_t r = read(fd, buf, std::min<size_t>(sizeof buf, size_t(n - out.size())));
        if (r <= 0)
            break;
        out.append(buf, int(r));
    }
    return out;
}

// Whether the peer ends the connection (an orderly end) within the time;
// whatever still comes before the end is appended to @p rest.
bool waitEof(int fd, std::chrono::milliseconds timeout, QByteArray *rest = nullptr)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        const ssize_t r = read(fd, buf, sizeof buf);
        if (r == 0)
            return true;
        if (r < 0)
            return false;
        if (rest)
            rest->append(buf, int(r));
    }
    return false;
}

QByteArray pattern(int size, char seed)
{
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = char(seed + i * 7);
    return b;
}

// The proxy on a thread of its own, as the viewer runs it.
struct ProxyRunner
{
    explicit ProxyRunner(int halfCloseMs = WSProxy::kHalfCloseTimeoutMs)
    {
        proxy = new WSProxy(halfCloseMs);
        proxy->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, proxy, &QObject::deleteLater);
        QObject::connect(proxy, &WSProxy::mainWebSocketConnected, proxy, [this] { ++mainConnected; },
                         Qt::DirectConnection);
        QObject::connect(proxy, &WSProxy::finished, proxy, [this] { ++finished; }, Qt::DirectConnection);
        thread.start();
    }
    ~ProxyRunner()
    {
        thread.quit();
        thread.wait();
    }
    WSProxy::Error start()
    {
        WSProxy::Error r = WSProxy::StartError;
        QMetaObject::invokeMethod(proxy, "startPaneProxy", Qt::BlockingQueuedConnection,
                                  Q_RETURN_ARG(WSProxy::Error, r));
        return r;
    }
    template <class F>
    auto call(F f)
    {
        decltype(f()) r{};
        QMetaObject::invokeMethod(proxy, [&] { r = f(); }, Qt::BlockingQueuedConnection);
        return r;
    }
    QThread thread;
    WSProxy *proxy;
    std::atomic<int> mainConnected{0};
    std::atomic<int> finished{0};
};

class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        dir.reset(new testkit::TempDir("kstv-wsproxy"));
        trusted.reset(new TestPki(dir->path(), "trusted"));
        stranger.reset(new TestPki(dir->path(), "stranger"));
        ASSERT_TRUE(trusted->ok && stranger->ok) << "openssl could not make the test certificates";
        // Only the test CA is trusted, for the gateway and the renewal service alike.
        QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
        conf.setCaCertificates(QSslCertificate::fromPath(QString::fromStdString(trusted->caCert)));
        QSslConfiguration::setDefaultConfiguration(conf);
        TestLog::instance();
    }
    void TearDown() override
    {
        stranger.reset();
        trusted.reset();
        dir.reset();
    }
    std::unique_ptr<testkit::TempDir> dir;
    std::unique_ptr<TestPki> trusted;
    std::unique_ptr<TestPki> stranger;
};

Environment *env = static_cast<Environment *>(::testing::AddGlobalTestEnvironment(new Environment));

class Proxy : public ::testing::Test {
protected:
    void SetUp() override { TestLog::instance().mark(); }
    QString log() const { return TestLog::instance().text(); }
};

TEST_F(Proxy, CarriesEachConnectionOnAWebSocketOfItsOwn)
{
    EchoServer echo;
    Gateway gw(echo.port);
    ASSERT_TRUE(gw.up);
    ProxyRunner r(300);
    r.proxy->setProxyWs(QString::fromStdString(gw.url(false)));
    r.proxy->setUrsi("ursi-1");
    r.proxy->setGusid("gusid-1");
    r.proxy->setWsBehaviorOnCloseTcpEndpoint(true);  // as the viewer runs it
    r.proxy->setPortRange(quint16(testkit::freeLoopbackPort()), 65535);
    ASSERT_EQ(r.start(), WSProxy::NoError);
    EXPECT_EQ(r.call([&] { return r.proxy->startPaneProxy(); }), WSProxy::NoError);  // a second start changes nothing
    EXPECT_EQ(r.proxy->getPaneProxyAddress().toStdString(), "127.0.0.1");
    const int port = r.proxy->getListeningPort();
    ASSERT_GT(port, 0);

    // The first connection may come before the main WebSocket is up; its bytes wait, in order.
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        fds.push_back(connectTo(port));
        ASSERT_GE(fds.back(), 0);
    }
    const QByteArray big = pattern(1 << 20, 'a');
    ASSERT_TRUE(sendAll(fds[0], big));
    ASSERT_TRUE(sendAll(fds[1], "second"));
    ASSERT_TRUE(sendAll(fds[2], pattern(70000, 'z')));
    EXPECT_EQ(recvExactly(fds[0], big.size()), big);
    EXPECT_EQ(recvExactly(fds[1], 6), QByteArray("second"));
    EXPECT_EQ(recvExactly(fds[2], 70000), pattern(70000, 'z'));
    EXPECT_EQ(r.call([&] { return r.proxy->pairCount(); }), 3);
    EXPECT_GE(r.mainConnected.load(), 1);

    // A closed local connection closes its WebSocket; the others go on.
    close(fds[1]);
    EXPECT_TRUE(pumpUntil([&] { return r.call([&] { return r.proxy->pairCount(); }) == 2; }));
    ASSERT_TRUE(sendAll(fds[2], "still here"));
    EXPECT_EQ(recvExactly(fds[2], 10), QByteArray("still here"));
    close(fds[0]);
    close(fds[2]);
    EXPECT_TRUE(log().contains("[wsproxy] ws open, proxy [NoProxy"));
}

TEST_F(Proxy, ListensOnTheLoopbackOnly)
{
    EchoServer echo;
    Gateway gw(echo.port);
    ProxyRunner r;
    r.proxy->setProxyWs(QString::fromStdString(gw.url(false)));
    r.proxy->setPortRange(quint16(testkit::freeLoopbackPort()), 65535);
    ASSERT_EQ(r.start(), WSProxy::NoError);
    const int port = r.proxy->getListeningPort();
    int tried = 0;
    for (const QHostAddress &a : QNetworkInterface::allAddresses()) {
        if (a.protocol() != QAbstractSocket::IPv4Protocol || a.isLoopback())
            continue;
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        sa.sin_addr.s_addr = htonl(a.toIPv4Address());
        EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << a.toString().toStdString();
        close(fd);
        ++tried;
    }
    // Whatever the machine's interfaces, the listener is bound to 127.0.0.1.
    const int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len), 0);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    close(fd);
    (void)tried;
}

TEST_F(Proxy, NoFreePortIsAConnectionErrorAndLeavesNothingOpen)
{
    const int port = testkit::freeLoopbackPort();
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    ProxyRunner r;
    r.proxy->setProxyWs("ws://127.0.0.1:9/");
    r.proxy->setPortRange(quint16(port), quint16(port));
    EXPECT_EQ(r.start(), WSProxy::StartConnectionError);
    EXPECT_EQ(r.proxy->getListeningPort(), 0);
    EXPECT_EQ(r.call([&] { return r.proxy->pairCount(); }), 0);
    EXPECT_TRUE(log().contains("TcpServer can't select a port for listening!"));
    close(blocker);
}

// TLS gateways: the certificate decides unless the check is turned off.
TEST_F(Proxy, TlsGatewayIsCheckedUnlessTheCheckIsOff)
{
    struct Case { const char *name; bool trustedCa; bool verify; bool relays; };
    const Case cases[] = {
        {"trusted CA, check on", true, true, true},
        {"unknown CA, check on", false, true, false},
        {"unknown CA, check off", false, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestLog::instance().mark();
        EchoServer echo;
        Gateway gw(echo.port, c.trustedCa ? env->trusted.get() : env->stranger.get());
        ASSERT_TRUE(gw.up);
        ProxyRunner r;
        r.proxy->setProxyWs(QString::fromStdString(gw.url(true)));
        r.proxy->setSslVerify(c.verify);
        r.proxy->setPortRange(quint16(testkit::freeLoopbackPort()), 65535);
        ASSERT_EQ(r.start(), WSProxy::NoError);
        if (c.relays) {
            const int fd = connectTo(r.proxy->getListeningPort());
            ASSERT_TRUE(sendAll(fd, "over tls"));
            EXPECT_EQ(recvExactly(fd, 8), QByteArray("over tls"));
            close(fd);
        } else {
            EXPECT_TRUE(pumpUntil([&] {
                return log().contains("[wsproxy] Error has occurred on the webSocket with connectionId 1");
            }));
            EXPECT_EQ(r.mainConnected.load(), 0);
            EXPECT_FALSE(log().contains("webSocket connection has been established"));
        }
        EXPECT_EQ(log().contains("[wsproxy] webSocket SSL errors are ignored!"), !c.trustedCa && !c.verify);
    }
}

// The gateway goes away; the renewal service answers badly three times
// (not JSON, empty, silent) and then names a new gateway, on which the
// proxy carries connections again.
TEST_F(Proxy, RenewsTheGatewayUrlAfterLosingTheGateway)
{
    EchoServer echo;
    auto first = std::make_unique<Gateway>(echo.port);
    Gateway second(echo.port);
    ASSERT_TRUE(first->up && second.up);
    RenewalService service(*env->trusted);
    const QByteArray good = QJsonDocument(QJsonObject{{"proxy", QString::fromStdString(second.url(false))},
                                                      {"reconnectToken", "token-2"}}).toJson();
    service.script = {{"this is not json", false}, {"", false}, {"", true},
                      {R"({"proxy":"ws://127.0.0.1:9/","reconnectToken":""})", false}, {good, false}};

    ProxyRunner r;
    r.proxy->setProxyWs(QString::fromStdString(first->url(false)));
    r.proxy->setReconnectUrl(service.url());
    r.proxy->setReconnectToken("token-1");
    r.proxy->setUrsi("u");
    r.proxy->setGusid("g");
    r.proxy->setTimings(60000, 100, 100);
    // The silent answer costs the whole reply time. A TLS request to the
    // service took over 1.5 s on a machine loaded by the sanitizer suite, and
    // a reply given up while it was on its way took one more request: 10 s.
    r.proxy->setRenewalTimings(10000, 400);
    r.proxy->setPortRange(quint16(testkit::freeLoopbackPort()), 65535);
    ASSERT_EQ(r.start(), WSProxy::NoError);
    const int port = r.proxy->getListeningPort();
    int fd = connectTo(port);
    ASSERT_TRUE(sendAll(fd, "one"));
    ASSERT_EQ(recvExactly(fd, 3), QByteArray("one"));

    first.reset();  // the gateway is gone
    EXPECT_EQ(recvExactly(fd, 1, 10s), QByteArray());  // the local connection ends with it
    close(fd);
    // What the session does when its connection drops.
    QMetaObject::invokeMethod(r.proxy, "startReconnectionProcess", Qt::QueuedConnection);
    ASSERT_TRUE(pumpUntil([&] { return r.mainConnected.load() >= 2; }, 60s)) << log().toStdString();
    EXPECT_EQ(r.call([&] { return r.proxy->currentProxyWs(); }).toStdString(), second.url(false));
    // The new gateway answers a ping: only that ends the renewal.
    EXPECT_TRUE(pumpUntil([&] { return log().contains("[wsproxy] The new gateway answers; the renewal is over."); }));

    fd = connectTo(port);
    ASSERT_TRUE(sendAll(fd, "two"));
    EXPECT_EQ(recvExactly(fd, 3), QByteArray("two"));
    close(fd);

    ASSERT_EQ(service.bodies.size(), 5);
    for (const QByteArray &body : service.bodies) {
        EXPECT_EQ(QJsonDocument::fromJson(body).object(), QJsonObject({{"token", "token-1"}}));
        EXPECT_TRUE(body.contains('\n'));  // indented
    }
    EXPECT_TRUE(service.heads.first().toLower().contains("content-type: application/json"));
    const QString text = log();
    EXPECT_TRUE(text.contains("Finished network reply: Error reading the received information."));
    EXPECT_TRUE(text.contains("Finished network reply: The proxy server and the token are empty."));
    EXPECT_TRUE(text.contains("Timeout has been triggered for reply!"));
    EXPECT_TRUE(text.contains("Finished network reply: New proxyWS has been received."));
}

// A gateway that stops answering pings: three unanswered pings close every
// connection, and the renewal brings the proxy to a new gateway.
TEST_F(Proxy, SilentGatewayIsLeftForARenewedOne)
{
    EchoServer echo;
    Gateway silent(echo.port);
    Gateway next(echo.port);
    ASSERT_TRUE(silent.up && next.up);
    RenewalService service(*env->trusted);
    service.script = {{QJsonDocument(QJsonObject{{"proxy", QString::fromStdString(next.url(false))},
                                                 {"reconnectToken", "token-2"}}).toJson(), false}};
    ProxyRunner r;
    r.proxy->setProxyWs(QString::fromStdString(silent.url(false)));
    r.proxy->setReconnectUrl(service.url());
    r.proxy->setReconnectToken("token-1");
    r.proxy->setTimings(200, 100, 100);
    r.proxy->setWsBehaviorOnCloseTcpEndpoint(true);
    r.proxy->setPortRange(quint16(testkit::freeLoopbackPort()), 65535);
    ASSERT_EQ(r.start(), WSProxy::NoError);
    int fd = connectTo(r.proxy->getListeningPort());
    ASSERT_TRUE(sendAll(fd, "ping"));
    ASSERT_EQ(recvExactly(fd, 4), QByteArray("ping"));

    ::kill(-silent.process.pid(), SIGSTOP);  // websockify and its connection handlers: no more pongs
    ASSERT_TRUE(pumpUntil([&] { return r.mainConnected.load() >= 2; }, 30s)) << log().toStdString();
    EXPECT_TRUE(log().contains("[wsproxy] All connections have been closed and deleted!"));
    EXPECT_EQ(recvExactly(fd, 1, 5s), QByteArray());  // the old local connection was closed
    close(fd);
    fd = connectTo(r.proxy->getListeningPort());
    ASSERT_TRUE(sendAll(fd, "pong"));
    EXPECT_EQ(recvExactly(fd, 4), QByteArray("pong"));
    close(fd);
    ::kill(-silent.process.pid(), SIGCONT);
}

// A client that sends its request and then half-closes (as plain TCP
// allows) still gets the whole answer; its connection ends in order once the
// gateway closes, or once the gateway has been silent for the half-close time.
// The silence is counted from the moment the whole request has left the proxy,
// while it may still be on the way through the gateway: the time the product
// ships with, 10 s, leaves a loaded websockify room to start its answer, where
// 300 ms let a loaded machine end the connection before the first byte came back.
// A gateway that takes the request slower than the client sends it (websockify
// stopped from before the upload until three times the half-close time after
// the client's end, with 16 MB that fill the socket buffers on the way, so that
// the proxy still holds a part of it) is not silent while the proxy still sends.
TEST_F(Proxy, HalfClosedClientStillGetsTheGatewaysAnswer)
{
    struct Case { const char *name; bool gatewayCloses; int halfCloseMs; int requestSize; bool slowGateway; };
    const Case cases[] = {
        {"the gateway falls silent", false, WSProxy::kHalfCloseTimeoutMs, 1 << 20, false},
        {"the gateway closes", true, 120000, 1 << 20, false},
        {"the gateway takes the request slower than the half-close time", false, 1000, 16 << 20, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestLog::instance().mark();
        EchoServer echo;
        auto gw = std::make_unique<Gateway>(echo.port);
        ASSERT_TRUE(gw->up);
        const pid_t gateway = gw->process.pid();
        std::shared_ptr<void> resume;  // the gateway goes on, whatever happens
        QObject row;
        ProxyRunner r(c.halfCloseMs);
        r.proxy->setProxyWs(QString::fromStdString(gw->url(false)));
        r.proxy->setWsBehaviorOnCloseTcpEndpoint(true);
        // A stopped gateway answers no ping either: the pings keep away for
        // the time the upload takes on a loaded machine (16 s in the sanitizer
        // tree beside seven others), as a gateway that is only slow answers them.
        if (c.slowGateway)
            r.proxy->setTimings(60000, 100, 100);
        r.proxy->setPortRange(quint16(testkit::freeLoopbackPort()), 65535);
        ASSERT_EQ(r.start(), WSProxy::NoError);
        const int fd = connectTo(r.proxy->getListeningPort());
        ASSERT_GE(fd, 0);
        if (c.slowGateway) {
            ASSERT_TRUE(pumpUntil([&] { return log().contains("tcpSocket connection has been established"); }));
            ::kill(-gateway, SIGSTOP);  // websockify and its connection handlers
            resume.reset(static_cast<void *>(nullptr), [gateway](void *) { ::kill(-gateway, SIGCONT); });
        }
        // The echo only starts once the bytes reached it: all of it comes after the half-close.
        const QByteArray request = pattern(c.requestSize, 'q');
        ASSERT_TRUE(sendAll(fd, request));
        ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
        if (c.slowGateway) {
            ASSERT_TRUE(pumpUntil([&] { return log().contains("has finished sending; its webSocket stays open"); }));
            QTimer::singleShot(3 * c.halfCloseMs, &row, [gateway] { ::kill(-gateway, SIGCONT); });
        }
        const QByteArray answer = recvExactly(fd, request.size(), 120s);
        EXPECT_EQ(answer.size(), request.size()) << log().toStdString();
        EXPECT_TRUE(answer == request);
        if (c.gatewayCloses)
            gw.reset();
        QByteArray rest;
        EXPECT_TRUE(waitEof(fd, 30s, &rest)) << log().toStdString();
        EXPECT_TRUE(rest.isEmpty());
        EXPECT_TRUE(pumpUntil([&] { return r.call([&] { return r.proxy->pairCount(); }) == 0; }));
        close(fd);
        EXPECT_TRUE(log().contains("has finished sending; its webSocket stays open for the gateway's answer."));
    }
}

// A gateway that accepts the WebSocket and drops it at once (websockify in
// front of a closed port) does not restart the renewal's time bound each
// time it accepts: the renewal still gives up within its bound.
TEST_F(Proxy, GatewayThatDropsAtOnceDoesNotRenewForEver)
{
    // Nobody listens behind it, for the whole test: a port let go of could be
    // given to another test's server, and this gateway would answer.
    const testkit::ClosedLoopbackPort nowhere;
    Gateway dropping(nowhere.port());
    ASSERT_TRUE(dropping.up);
    RenewalService service(*env->trusted);
    service.script = {{QJsonDocument(QJsonObject{{"proxy", QString::fromStdString(dropping.url(false))},
                                                 {"reconnectToken", "token-2"}}).toJson(), false}};
    ProxyRunner r;
    r.proxy->setProxyWs(QString::fromStdString(dropping.url(false)));
    r.proxy->setReconnectUrl(service.url());
    r.proxy->setReconnectToken("token-1");
    r.proxy->setTimings(60000, 100, 100);
    // Two rounds of renewal fit in the bound on a machine loaded by the
    // sanitizer suite, where one TLS request to the service took over 1 s (a
    // 1 s reply time and an 8 s bound saw no answer at all): the renewal runs
    // the whole 30 s, since the gateway always drops.
    r.proxy->setRenewalTimings(10000, 200);
    r.proxy->setRenewalLimit(30000);
    r.proxy->setPortRange(quint16(testkit::freeLoopbackPort()), 65535);
    ASSERT_EQ(r.start(), WSProxy::NoError);
    QMetaObject::invokeMethod(r.proxy, "startReconnectionProcess", Qt::QueuedConnection);
    ASSERT_TRUE(pumpUntil([&] { return r.finished.load() == 1; }, 90s)) << log().toStdString();
    EXPECT_GE(r.mainConnected.load(), 2) << "the gateway accepted during the renewal too";
    EXPECT_GE(service.bodies.size(), 2);
    EXPECT_TRUE(log().contains("the renewal stops."));
    EXPECT_FALSE(log().contains("The new gateway answers; the renewal is over."));
}

// The token never leaves over plain http nor to a peer whose certificate
// did not check out, and a renewal that finds nothing ends within its bound.
TEST_F(Proxy, RenewalNeverSendsTheTokenUnverifiedAndGivesUp)
{
    struct Case { const char *name; bool tls; bool trusted; bool verify; const char *message; };
    const Case cases[] = {
        {"plain http", false, true, true, "The reconnect URL is not https; the token is not sent!"},
        {"unknown CA, gateway check off", true, false, false, "the renewal stops."},
        {"answers that never name a gateway", true, true, true, "the renewal stops."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestLog::instance().mark();
        RenewalService service(c.trusted ? *env->trusted : *env->stranger, c.tls);
        service.script = {{"[]", false}};
        ProxyRunner r;
        r.proxy->setProxyWs("ws://127.0.0.1:9/");
        r.proxy->setReconnectUrl(service.url());
        r.proxy->setReconnectToken("secret-token");
        r.proxy->setSslVerify(c.verify);
        r.proxy->setTimings(60000, 100, 100);
        // The bound is long enough for a TLS request to reach the service on
        // a machine loaded by the sanitizer suite (over 1.5 s there), so that
        // only the answers, never the time, decide what was delivered.
        r.proxy->setRenewalTimings(10000, 200);
        r.proxy->setRenewalLimit(15000);
        r.proxy->setPortRange(quint16(testkit::freeLoopbackPort()), 65535);
        ASSERT_EQ(r.start(), WSProxy::NoError);
        QMetaObject::invokeMethod(r.proxy, "startReconnectionProcess", Qt::QueuedConnection);
        ASSERT_TRUE(pumpUntil([&] { return log().contains(c.message); }, 60s)) << log().toStdString();
        if (c.tls) {
            EXPECT_TRUE(pumpUntil([&] { return r.finished.load() == 1; }, 60s));
        }
        const bool delivered = c.tls && c.trusted;
        EXPECT_EQ(!service.bodies.isEmpty(), delivered);
        if (!delivered) {
            EXPECT_EQ(service.handshakes, 0);
        }
    }
}

int tosOf(int fd, bool v6)
{
    int value = -1;
    socklen_t len = sizeof value;
    getsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_TCLASS : IP_TOS, &value, &len);
    return value;
}

// The descriptors of this process whose TCP peer is 127.0.0.1:port.
std::vector<int> socketsTo(int port)
{
    std::vector<int> found;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        const int fd = atoi(e->d_name);
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (fd > 2 && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 && peer.sin_family == AF_INET
            && ntohs(peer.sin_port) == port)
            found.push_back(fd);
    }
    closedir(d);
    return found;
}

TEST_F(Proxy, MarksTheGatewaySocketOfAChannelWithItsDscp)
{
    EchoServer echo;
    Gateway gw(echo.port);
    ProxyRunner r;
    r.proxy->setProxyWs(QString::fromStdString(gw.url(false)));
    r.proxy->setPortRange(quint16(testkit::freeLoopbackPort()), 65535);
    ASSERT_EQ(r.start(), WSProxy::NoError);
    const int fd = connectTo(r.proxy->getListeningPort());
    ASSERT_TRUE(sendAll(fd, "x"));
    ASSERT_EQ(recvExactly(fd, 1), QByteArray("x"));
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
    const int channelPort = ntohs(local.sin_port);
    const std::vector<int> gateway = socketsTo(gw.port);
    ASSERT_EQ(gateway.size(), 1u);

    struct Case { int dscp; int port; int tos; };
    const Case cases[] = {
        {46, channelPort, 46 << 2},  // voice
        {70, channelPort, 6 << 2},   // cut to six bits
        {-1, channelPort, 6 << 2},   // no DSCP: the mark stays
        {10, 0, 6 << 2},             // no port: nothing marked
        {10, 65536, 6 << 2},
        {10, channelPort == 1 ? 2 : 1, 6 << 2},  // no such connection
        {0, channelPort, 0},
    };
    for (const Case &c : cases) {
        QMetaObject::invokeMethod(r.proxy, [&] { r.proxy->applyDscpToWebSocket(2, 0, c.dscp, 0, c.port); },
                                  Qt::BlockingQueuedConnection);
        EXPECT_EQ(tosOf(gateway[0], false), c.tos) << "dscp " << c.dscp << " port " << c.port;
    }
    close(fd);
    EXPECT_TRUE(log().contains("reason: port = 65536 invalid value"));
    EXPECT_TRUE(log().contains("reason: can't find tcp socket pair"));
}

TEST_F(Proxy, MarksAConnectionStillWaitingForItsGateway)
{
    // A gateway that takes the TCP connection and never answers the
    // WebSocket handshake: the local connection waits, unaccepted.
    const int gatewayPort = testkit::freeLoopbackPort();
    const int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(gatewayPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    ProxyRunner r;
    r.proxy->setProxyWs(QStringLiteral("ws://127.0.0.1:%1/").arg(gatewayPort));
    r.proxy->setPortRange(quint16(testkit::freeLoopbackPort()), 65535);
    ASSERT_EQ(r.start(), WSProxy::NoError);
    const int fd = connectTo(r.proxy->getListeningPort());
    ASSERT_GE(fd, 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
    std::vector<int> gateway;
    ASSERT_TRUE(pumpUntil([&] { return !(gateway = socketsTo(gatewayPort)).empty(); }));

    // The proxy takes the connection on its own thread, in its own time (the
    // pair of the gateway's WebSocket is there from the start): the channel's
    // report is repeated until the proxy knows the connection.
    bool marked = false;
    EXPECT_TRUE(pumpUntil([&] {
        QMetaObject::invokeMethod(r.proxy,
                                  [&] { r.proxy->applyDscpToWebSocket(1, 0, 46, 0, ntohs(local.sin_port)); },
                                  Qt::BlockingQueuedConnection);
        for (int g : gateway)
            marked = marked || tosOf(g, false) == 46 << 2;
        return marked;
    })) << "the waiting connection's gateway socket carries the mark";
    close(fd);
    close(silent);
}

// A gateway of the test's own, on the test's thread: "send <n>" is answered
// with one message of n bytes (in frames of Qt's own size), "flood <count>
// <size>" with count messages of size bytes of stream(), anything else is
// echoed.
class ScriptedGateway
{
public:
    ScriptedGateway()
    {
        port = testkit::freeLoopbackPort();
        up = server.listen(QHostAddress::LocalHost, quint16(port));
        QObject::connect(&server, &QWebSocketServer::newConnection, &server, [this] {
            while (QWebSocket *ws = server.nextPendingConnection()) {
                ws->setParent(&server);
                QObject::connect(ws, &QWebSocket::binaryMessageReceived, ws, [ws](const QByteArray &m) {
                    if (m.startsWith("send ")) {
                        ws->sendBinaryMessage(pattern(m.mid(5).toInt(), 's'));
                    } else if (m.startsWith("flood ")) {
                        const QList<QByteArray> words = m.split(' ');
                        const int count = words.value(1).toInt();
                        const int size = words.value(2).toInt();
                        // Each message is a window of one longer stretch of the stream.
                        const QByteArray stretch = stream(0, size + 251);
                        for (int i = 0; i < count; ++i)
                            ws->sendBinaryMessage(stretch.mid(int(qint64(i) * size % 251), size));
                    } else {
                        ws->sendBinaryMessage(m);
                    }
                });
            }
        });
    }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/").arg(port); }
    QWebSocketServer server{QStringLiteral("scripted-gateway"), QWebSocketServer::NonSecureMode};
    int port = -1;
    bool up = false;
};

// Starts the proxy as the viewer runs it towards a scripted gateway and
// returns its listening port (-1 if it did not start). The gateway answers
// pings on its own thread only between its writes of many MiB, late in the
// sanitizer tree on a loaded machine: its life is not what these cases check.
int startTowardsScriptedGateway(ProxyRunner &r, const ScriptedGateway &gw)
{
    r.proxy->setProxyWs(gw.url());
    r.proxy->setUrsi("ursi-1");
    r.proxy->setGusid("gusid-1");
    r.proxy->setWsBehaviorOnCloseTcpEndpoint(true);
    r.proxy->setPortRange(quint16(testkit::freeLoopbackPort()), 65535);
    r.proxy->setTimings(600000, 2000, 2000);
    if (r.start() != WSProxy::NoError)
        return -1;
    return r.proxy->getListeningPort();
}

// The proxy holds a message from the gateway whole before it goes on: one of
// 16 MiB is carried, one byte more ends its connection with Qt's "too much
// data" close, and the proxy goes on with its other connections.
TEST_F(Proxy, AGatewaysMessagePastItsBoundEndsOnlyItsConnection)
{
    ScriptedGateway gw;
    ASSERT_TRUE(gw.up);
    ProxyRunner r(300);
    const int port = startTowardsScriptedGateway(r, gw);
    ASSERT_GT(port, 0);

    constexpr int kBound = 16 * 1024 * 1024;
    const int atBound = connectTo(port);
    ASSERT_GE(atBound, 0);
    ASSERT_TRUE(sendAll(atBound, "send " + QByteArray::number(kBound)));
    // Bounded by the transfer of 16 MiB on a loaded machine.
    EXPECT_EQ(recvExactly(atBound, kBound, 60s), pattern(kBound, 's'));

    const int past = connectTo(port);
    ASSERT_GE(past, 0);
    ASSERT_TRUE(sendAll(past, "send " + QByteArray::number(kBound + 1)));
    QByteArray rest;
    EXPECT_TRUE(waitEof(past, 60s, &rest));
    EXPECT_TRUE(rest.isEmpty()) << "no part of a refused message goes on: " << rest.size() << " bytes";
    close(past);

    // The others go on: the one open before, and a new one.
    ASSERT_TRUE(sendAll(atBound, "still here"));
    EXPECT_EQ(recvExactly(atBound, 10), QByteArray("still here"));
    const int after = connectTo(port);
    ASSERT_GE(after, 0);
    ASSERT_TRUE(sendAll(after, "after"));
    EXPECT_EQ(recvExactly(after, 5), QByteArray("after"));
    close(atBound);
    close(after);
    EXPECT_TRUE(log().contains("Reason for closure: Received message is too big")) << log().toStdString();
}

// A local client that does not read while the gateway sends three times the
// bound: the proxy keeps at most the bound waiting for it, then ends that
// connection alone, with a warning; what reached the client is the stream's
// beginning, whole and in order. Another client that leaves less than the
// bound waiting gets every byte once it reads, and goes on.
TEST_F(Proxy, AClientThatDoesNotReadEndsOnlyItsConnectionPastTheBound)
{
    // The gateway runs on a thread of its own: the test's thread waits for
    // the proxy's counts while the gateway writes (Qt ends a WebSocket whose
    // frame stays incomplete for 5 s).
    QThread gatewayThread;
    QObject onGatewayThread;
    onGatewayThread.moveToThread(&gatewayThread);
    gatewayThread.start();
    std::unique_ptr<ScriptedGateway> gateway;
    auto onGateway = [&](const std::function<void()> &f) {
        QMetaObject::invokeMethod(&onGatewayThread, f, Qt::BlockingQueuedConnection);
    };
    onGateway([&] { gateway.reset(new ScriptedGateway); });
    struct Stop {
        std::function<void()> stop;
        ~Stop() { stop(); }
    } stopGateway{[&] {
        onGateway([&] { gateway.reset(); });
        gatewayThread.quit();
        gatewayThread.wait();
    }};
    ScriptedGateway &gw = *gateway;
    ASSERT_TRUE(gw.up);
    ProxyRunner r(300);
    const int port = startTowardsScriptedGateway(r, gw);
    ASSERT_GT(port, 0);

    constexpr int kMessage = 1 << 20;
    const qint64 bound = WSProxy::kMaxWaitingForClient;
    const int underCount = int(bound / kMessage) * 3 / 4;  // 24 MiB
    const int floodCount = int(bound / kMessage) * 3;      // 96 MiB
    const int under = connectTo(port);
    const int flooded = connectTo(port);
    ASSERT_GE(under, 0);
    ASSERT_GE(flooded, 0);
    const quint16 underPort = localPortOf(under);
    const quint16 floodedPort = localPortOf(flooded);
    ASSERT_TRUE(sendAll(under, "flood " + QByteArray::number(underCount) + ' ' + QByteArray::number(kMessage)));
    ASSERT_TRUE(sendAll(flooded, "flood " + QByteArray::number(floodCount) + ' ' + QByteArray::number(kMessage)));

    // Neither reads; what waits for each is looked at as it grows, until the
    // flooded one is ended. Bounded by 96 MiB through the gateway and the
    // proxy on a loaded machine in the sanitizer tree.
    qint64 mostUnder = 0;
    qint64 mostFlooded = 0;
    EXPECT_TRUE(pumpUntil([&] {
        mostUnder = std::max(mostUnder, r.call([&] { return r.proxy->bytesWaitingForClient(underPort); }));
        mostFlooded = std::max(mostFlooded, r.call([&] { return r.proxy->bytesWaitingForClient(floodedPort); }));
        return log().contains("does not keep up");
    }, 180s)) << log().toStdString();
    EXPECT_LE(mostFlooded, bound);
    EXPECT_LE(mostUnder, bound);
    EXPECT_TRUE(log().contains("Its connection is ended (1 such connections so far)")) << log().toStdString();

    // The flooded client gets what its system took before the end, then the end.
    QByteArray got;
    EXPECT_TRUE(waitEof(flooded, 60s, &got));
    EXPECT_GT(got.size(), 0);
    EXPECT_LT(qint64(got.size()), qint64(floodCount) * kMessage);
    EXPECT_TRUE(got == stream(0, got.size())) << "the " << got.size() << " bytes that arrived are not the stream's "
                                                 "beginning";
    close(flooded);

    // The other one reads now: every byte, in order, and it goes on.
    const QByteArray whole = recvExactly(under, underCount * kMessage, 60s);
    EXPECT_EQ(whole.size(), underCount * kMessage);
    EXPECT_TRUE(whole == stream(0, underCount * kMessage)) << "the bytes arrived out of order";
    ASSERT_TRUE(sendAll(under, "still here"));
    EXPECT_EQ(recvExactly(under, 10), QByteArray("still here"));
    const int after = connectTo(port);
    ASSERT_GE(after, 0);
    ASSERT_TRUE(sendAll(after, "after"));
    EXPECT_EQ(recvExactly(after, 5), QByteArray("after"));
    EXPECT_EQ(r.call([&] { return r.proxy->bytesWaitingForClient(underPort); }), 0);
    close(under);
    close(after);
}

TEST(Dscp, TrafficTypesAndIpv6TrafficClass)
{
    struct Case { int dscp; const char *type; };
    const Case cases[] = {{46, "QOSTrafficTypeVoice"}, {40, "QOSTrafficTypeAudioVideo"}, {47, "QOSTrafficTypeAudioVideo"},
                          {30, "QOSTrafficTypeControl"}, {56, "QOSTrafficTypeControl"}, {10, "QOSTrafficTypeBackground"},
                          {20, "QOSTrafficTypeExcellentEffort"}, {0, "QOSTrafficTypeBestEffort"},
                          {70, "QOSTrafficTypeBestEffort"}};
    for (const Case &c : cases)
        EXPECT_STREQ(QosFlow::trafficTypeName(QosFlow::trafficTypeOf(c.dscp)), c.type) << c.dscp;

    // An IPv6 socket is marked through its traffic class.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHostIPv6, 0))
        TESTKIT_SKIP_MACHINE_LACKS() << "an IPv6 loopback";
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHostIPv6, server.serverPort());
    ASSERT_TRUE(client.waitForConnected(5000));
    DscpPropertyApplier applier;
    applier.applyDscp(&client, 34);
    EXPECT_EQ(tosOf(int(client.socketDescriptor()), true), 34 << 2);
    EXPECT_EQ(applier.flowCount(), 1);
    client.abort();
    EXPECT_EQ(applier.flowCount(), 0);
}

} // namespace

int main(int argc, char **argv)
{
    return runQtTestMain<QCoreApplication>(argc, argv);
}
