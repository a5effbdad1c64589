// Peers of the proxy tests: a TCP echo service, websockify in front of it,
// a certificate authority made at test time, and an HTTPS service that
// answers renewal requests from a script.
#ifndef KSTV_VIEWER_WSPROXY_TESTS_WSPROXY_PEERS_H
#define KSTV_VIEWER_WSPROXY_TESTS_WSPROXY_PEERS_H

#include <testkit/testkit.h>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wsproxytest {

/** Echoes every byte back on each connection, one thread per connection. */
class EchoServer
{
public:
    EchoServer()
    {
        port = testkit::freeLoopbackPort();
        fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0)
            port = -1;
        acceptor = std::thread([this] {
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (stopping)
                    return;
                if (poll(&p, 1, 50) <= 0)
                    continue;
                const int c = accept(fd, nullptr, nullptr);
                if (c < 0)
                    continue;
                workers.emplace_back([this, c] {
                    char buf[65536];
                    for (;;) {
                        pollfd p{c, POLLIN, 0};
                        if (stopping)
                            break;
                        if (poll(&p, 1, 50) <= 0)
                            continue;
                        const ssize_t n = read(c, buf, sizeof buf);
                        if (n <= 0)
                            break;
                        for (ssize_t off = 0; off < n;) {
                            const ssize_t w = write(c, buf + off, size_t(n - off));
                            if (w <= 0)
                                break;
                            off += w;
                        }
                    }
                    close(c);
                });
            }
        });
    }
    ~EchoServer()
    {
        stopping = true;
        acceptor.join();
        for (auto &w : workers)
            w.join();
        close(fd);
    }
    int port = -1;

private:
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::vector<std::thread> workers;
};

/** A CA and a server certificate for 127.0.0.1 signed by it, made with openssl. */
struct TestPki
{
    explicit TestPki(const std::string &dir, const std::string &name) : dir(dir)
    {
        caCert = dir + "/" + name + "-ca.pem";
        serverCert = dir + "/" + name + "-server.pem";
        serverKey = dir + "/" + name + "-server.key";
        const std::string caKey = dir + "/" + name + "-ca.key";
        const std::string csr = dir + "/" + name + ".csr";
        const std::string ext = dir + "/" + name + ".ext";
        testkit::writeFile(ext, "subjectAltName=IP:127.0.0.1\n");
        std::string out;
        ok = testkit::runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out",
                                  caCert, "-days", "2", "-subj", "/CN=Kestravon test CA " + name}, &out) == 0
             && testkit::runProgram({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", serverKey, "-out",
                                     csr, "-subj", "/CN=127.0.0.1"}, &out) == 0
             && testkit::runProgram({"openssl", "x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey,
                                     "-CAcreateserial", "-out", serverCert, "-days", "2", "-extfile", ext}, &out) == 0;
    }
    std::string dir, caCert, serverCert, serverKey;
    bool ok = false;
};

/** websockify as the gateway: ws:// or, with a certificate, wss:// only. */
struct Gateway
{
    Gateway(int targetPort, const TestPki *pki = nullptr)
    {
        // A port found free may be taken by another program before websockify binds it: websockify
        // then ends, and another port is tried. One that runs is waited for as long as it takes a
        // loaded machine to start it (more than 20 s beside other tests' websockify).
        for (int attempt = 0; attempt < 3 && !up; ++attempt) {
            port = testkit::freeLoopbackPort();
            std::vector<std::string> argv = {testkit::findProgram("websockify")};
            if (pki)
                argv.insert(argv.end(), {"--cert=" + pki->serverCert, "--key=" + pki->serverKey, "--ssl-only"});
            argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(port), "127.0.0.1:" + std::to_string(targetPort)});
            testkit::ChildProcess::Options o;
            o.stdoutFile = dir.file("websockify.out");
            o.stderrFile = dir.file("websockify.err");
            // websockify stopped right after it began to listen may miss the SIGTERM.
            o.sigkillAllowed = true;
            process = testkit::ChildProcess(argv, o);
            testkit::waitUntil(
                [&] {
                    up = testkit::waitForPort(port, std::chrono::milliseconds(200));
                    return up || !process.running();
                },
                std::chrono::seconds(120));
        }
    }
    std::string url(bool tls) const { return (tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port) + "/"; }
    testkit::TempDir dir{"kstv-gateway"};  // websockify's output, shown with a failure
    int port = 0;
    bool up = false;
    testkit::ChildProcess process;
};

/** HTTPS on 127.0.0.1 answering each request with the next scripted answer. */
class RenewalService : public QTcpServer
{
public:
    struct Answer
    {
        QByteArray body;       ///< sent with status 200
        bool silent = false;   ///< never answers
    };
    RenewalService(const TestPki &pki, bool tls = true) : tls(tls)
    {
        QFile c(QString::fromStdString(pki.serverCert)), k(QString::fromStdString(pki.serverKey));
        c.open(QIODevice::ReadOnly);
        k.open(QIODevice::ReadOnly);
        cert = QSslCertificate(c.readAll());
        key = QSslKey(k.readAll(), QSsl::Rsa);
        listen(QHostAddress::LocalHost, quint16(testkit::freeLoopbackPort()));
    }
    QString url() const
    {
        return QStringLiteral("%1://127.0.0.1:%2/reconnect").arg(tls ? "https" : "http").arg(serverPort());
    }
    QList<Answer> script;     ///< the last one repeats
    QList<QByteArray> bodies; ///< request bodies received
    QList<QByteArray> heads;  ///< request heads received
    int handshakes = 0;

protected:
    void incomingConnection(qintptr fd) override
    {
        auto *s = new QSslSocket(this);
        s->setSocketDescriptor(fd);
        QObject::connect(s, &QSslSocket::readyRead, s, [this, s] { onData(s); });
        QObject::connect(s, &QSslSocket::disconnected, s, &QObject::deleteLater);
        if (tls) {
            s->setLocalCertificate(cert);
            s->setPrivateKey(key);
            QObject::connect(s, &QSslSocket::encrypted, s, [this] { ++handshakes; });
            s->startServerEncryption();
        }
    }

private:
    void onData(QSslSocket *s)
    {
        QByteArray &buf = pending[s];
        buf += s->readAll();
        const int end = buf.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QByteArray head = buf.left(end);
        int length = 0;
        for (const QByteArray &line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toInt();
        }
        if (buf.size() < end + 4 + length)
            return;
        heads << head;
        bodies << buf.mid(end + 4, length);
        pending.remove(s);
        const Answer a = script.isEmpty() ? Answer() : script.size() > 1 ? script.takeFirst() : script.first();
        if (a.silent)
            return;
        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: "
                 + QByteArray::number(a.body.size()) + "\r\n\r\n" + a.body);
        s->disconnectFromHost();
    }
    bool tls;
    QSslCertificate cert;
    QSslKey key;
    QMap<QSslSocket *, QByteArray> pending;
};

} // namespace wsproxytest

#endif
