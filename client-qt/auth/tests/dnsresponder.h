// A small DNS responder (dns_responder.py) on a loopback address of its
// own, for tests of the broker search: QDnsLookup asks name servers on port
// 53, so each responder takes a fresh 127.x.y.z address. Where port 53
// cannot be bound (no privileges), address() is null and tests skip.
#ifndef KSTV_AUTH_TESTS_DNSRESPONDER_H
#define KSTV_AUTH_TESTS_DNSRESPONDER_H

#include <testkit/testkit.h>

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

/** A loopback address nobody else uses, or null when port 53 cannot be bound here. */
inline QHostAddress freeNameserverAddress()
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        const quint32 host = (127u << 24) | (QRandomGenerator::global()->bounded(1, 250) << 16)
                             | (QRandomGenerator::global()->bounded(1, 250) << 8)
                             | QRandomGenerator::global()->bounded(2, 250);
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(53);
        addr.sin_addr.s_addr = htonl(host);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (ok)
            return QHostAddress(host);
        if (errno == EACCES || errno == EPERM)
            return QHostAddress();
    }
    return QHostAddress();
}

class DnsResponder {
public:
    explicit DnsResponder(const QJsonObject &config) : m_dir("kstv-dns")
    {
        m_address = freeNameserverAddress();
        if (m_address.isNull())
            return;
        const std::string configFile = m_dir.file("config.json");
        testkit::writeFile(configFile, QJsonDocument(config).toJson().toStdString());
        m_ready = m_dir.file("ready");
        const std::string script = testkit::sourcePath("client-qt/auth/tests/dns_responder.py");
        m_process = testkit::ChildProcess({"python3", script, m_address.toString().toStdString(), "53", configFile,
                                           m_ready});
        m_running = testkit::waitUntil([this] { return testkit::fileExists(m_ready); }, std::chrono::seconds(20));
    }
    bool isRunning() const { return m_running; }
    QHostAddress address() const { return m_address; }
    /** "name type" of every query received. */
    QStringList queries() const
    {
        return QString::fromStdString(testkit::readFile(m_ready + ".log")).split('\n', Qt::SkipEmptyParts);
    }

private:
    testkit::TempDir m_dir;
    QHostAddress m_address;
    std::string m_ready;
    testkit::ChildProcess m_process;
    bool m_running = false;
};

} // namespace

#endif
