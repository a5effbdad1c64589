// The print server given by a host name. The test process runs in a mount
// and network namespace of its own, set up before any thread starts: its
// /etc/resolv.conf names a name server on the namespace's loopback, where a
// test may hold a socket that takes the queries and never answers. Names in
// /etc/hosts ("localhost") are found without a name server.
#include "cupsd_support.h"
#include "printerport_support.h"
#include "printworker.h"
#include "printprotocoljsonmsg.h"
#include "spiceprintmanager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QMutex>
#include <gtest/gtest.h>
#include <testkit/skip.h>

#include <cups/cups.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

std::string g_isolation;   // why the namespace could not be made; empty when it was

std::string isolate()
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return std::string("no namespace of our own: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts stay shared: ") + std::strerror(errno);
    char path[] = "/tmp/kstv-resolv-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return std::string("no file for the resolver: ") + std::strerror(errno);
    // Each query waits for the full time-out of the resolver's choice.
    const char conf[] = "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n";
    const bool written = write(fd, conf, sizeof conf - 1) == ssize_t(sizeof conf - 1);
    close(fd);
    const bool mounted = written && mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
    const int error = errno;
    unlink(path);
    if (!mounted)
        return std::string("resolver not redirected: ") + std::strerror(error);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &lo) == 0);
    if (s >= 0)
        close(s);
    return up ? std::string() : std::string("loopback not up: ") + std::strerror(errno);
}

// The namespace's name server: it takes queries and never answers.
class SilentNameServer {
public:
    SilentNameServer()
        : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
    }
    ~SilentNameServer()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_ok; }
    /** A query has come (it stays unread). */
    bool asked() const
    {
        char byte;
        return recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }

private:
    int m_fd;
    bool m_ok = false;
};

QByteArray frameOf(const QJsonObject &msg)
{
    const QByteArray p = PrintProtocolJsonMsg::toRawData(msg);
    QByteArray f("KSTV");
    f.append(char(0)).append(char(4));
    const uint32_t n = uint32_t(p.size());
    f.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    return f + p + QByteArray("\0\0\n", 3);
}

const QByteArray kDiscovery = frameOf(QJsonObject{{QStringLiteral("method"), QStringLiteral("discovery")},
                                                  {QStringLiteral("type"), QStringLiteral("request")},
                                                  {QStringLiteral("context"), QStringLiteral("cups")}});

// The print server the calls of this process use from now on.
void usePrintServer(const std::string &server)
{
    setenv("CUPS_SERVER", server.c_str(), 1);
    cupsSetServer(server.c_str());
}

// What the manager's worker tells the guest, caught on the worker's thread.
class Answers {
public:
    explicit Answers(SpicePrintManager &manager)
    {
        QObject::disconnect(manager.worker(), &PrintWorker::sendPrintFrame, &manager, nullptr);
        QObject::connect(manager.worker(), &PrintWorker::sendPrintFrame, manager.worker(), [this](void *frame, int size) {
            PrintProtocolFrame f(frame, (unsigned long long)size);   // owns and frees it
            PrintProtocolJsonMsg m(const_cast<void *>(f.getPayload()), f.getLen());
            QMutexLocker lock(&m_mutex);
            m_received.append(m.object());
        }, Qt::DirectConnection);
    }
    /** The first discovery answer's printer names, once it came. */
    bool discovery(QStringList *names)
    {
        return testkit::waitUntil([&] {
            QMutexLocker lock(&m_mutex);
            for (const QJsonObject &m : m_received) {
                if (m.value(QStringLiteral("method")).toString() != QStringLiteral("discovery"))
                    continue;
                for (const QJsonValue &d :
                     m.value(QStringLiteral("data")).toObject().value(QStringLiteral("devices")).toArray())
                    names->append(d.toObject().value(QStringLiteral("name")).toString());
                return true;
            }
            return false;
        }, std::chrono::seconds(60));
    }

private:
    QMutex m_mutex;
    QList<QJsonObject> m_received;
};

class HostLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_isolation.empty())
            TESTKIT_SKIP_MACHINE_LACKS() << "a network namespace of its own: " << g_isolation;
    }
};

} // namespace

// The name server never answers while the guest asks for the printers, or
// while the printers dialog lists them: the session ends without waiting
// for the lookup.
TEST_F(HostLookup, EndingTheSessionDoesNotWaitForAStalledLookup)
{
    SilentNameServer names;
    ASSERT_TRUE(names.ok());
    usePrintServer("printers.example:631");
    const struct {
        const char *what;
        bool dialog;   // else the guest's discovery
    } cases[] = {{"the guest's discovery", false}, {"the printers dialog", true}};
    for (const auto &c : cases) {
        auto manager = std::make_unique<SpicePrintManager>();   // the default stall of 30 s
        PrinterPort port(*manager);
        if (c.dialog)
            manager->onPrinterListRequested();
        else
            port.deliver(kDiscovery);
        ASSERT_TRUE(testkit::waitUntil([&] { return names.asked(); }, std::chrono::seconds(30))) << c.what;
        QElapsedTimer timer;
        timer.start();
        manager.reset();
        EXPECT_LT(timer.elapsed(), 10000) << c.what;
    }
}

// The lookup counts against the stall bound: the guest's discovery is
// answered, with no printers, once the bound has passed. On a loaded machine
// the bound may pass before the lookup's thread has sent its query; the
// abandoned lookup still goes on and asks.
TEST_F(HostLookup, AStalledLookupEndsAtTheStallBound)
{
    SilentNameServer names;
    ASSERT_TRUE(names.ok());
    usePrintServer("printers.example:631");
    PrintLimits limits;
    limits.printServerStall = std::chrono::seconds(2);
    SpicePrintManager manager(limits);
    Answers answers(manager);
    PrinterPort port(manager);
    port.deliver(kDiscovery);
    QStringList printers;
    ASSERT_TRUE(answers.discovery(&printers));
    EXPECT_TRUE(printers.isEmpty());
    EXPECT_TRUE(testkit::waitUntil([&] { return names.asked(); }, std::chrono::seconds(30)));
}

// A name found without a name server: the printers of the server it names.
TEST_F(HostLookup, APrintServerByNameIsListed)
{
    PrivateCupsd cupsd;
    ASSERT_TRUE(cupsd.ok());
    ASSERT_TRUE(cupsd.addQueue("Office"));
    usePrintServer("localhost:" + std::to_string(cupsd.port()));
    SpicePrintManager manager;
    Answers answers(manager);
    PrinterPort port(manager);
    port.deliver(kDiscovery);
    QStringList printers;
    ASSERT_TRUE(answers.discovery(&printers));
    EXPECT_EQ(printers, QStringList{QStringLiteral("Office")});
}

int main(int argc, char **argv)
{
    // Before any thread: a namespace is the calling thread's alone.
    g_isolation = isolate();
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
