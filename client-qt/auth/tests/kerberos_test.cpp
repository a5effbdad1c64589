// Kerberos sign-in material against a real MIT KDC made for the test run in a
// private folder on a loopback port: the Negotiate token the broker emulator
// accepts through GSSAPI, and the forwarded ticket cache that klist reads.
#include "auth/backgroundcall.h"
#include "auth/kerberosguard.h"
#include "tasks/taskrequestlogin.h"
#include "broker-api/networkrequest.h"
#include "testing/brokeremulator.h"
#include "kerberosrealm_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <liblog/log.h>
#include <testkit/testkit.h>

#include <cstdlib>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using krbtesting::kHost;
using krbtesting::kRealm;
using krbtesting::realm;

class LogCapture
{
public:
    LogCapture() : m_dir("kstv-krb5-log")
    {
        m_path = m_dir.file("client.log");
        log_params params;
        get_default_log_params(&params);
        params.path = m_path.c_str();
        params.level = LOG_CRITICAL | LOG_ERROR | LOG_WARNING | LOG_INFO | LOG_DEBUG;
        params.max_size = 0;
        init_logger(&params);
    }
    QString text() const { return QString::fromStdString(testkit::readFile(m_path)); }

private:
    testkit::TempDir m_dir;
    std::string m_path;
};

LogCapture &logCapture()
{
    static LogCapture capture;
    return capture;
}

class Kerberos : public ::testing::Test
{
protected:
    void SetUp() override
    {
        logCapture();
        ASSERT_TRUE(realm()->ok()) << realm()->error();
        // A temporary folder of the test's own, to see what is left behind.
        m_oldTmp = qgetenv("TMPDIR");
        setenv("TMPDIR", m_tmp.path().c_str(), 1);
        m_cache = m_tmp.file("user.ccache");
        setenv("KRB5CCNAME", ("FILE:" + m_cache).c_str(), 1);
    }
    void TearDown() override
    {
        if (m_oldTmp.isNull())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", m_oldTmp.constData(), 1);
    }
    QStringList leftovers() const
    {
        return QDir(QString::fromStdString(m_tmp.path())).entryList({"krb5_lumo_fwd_ccache_*"}, QDir::Files);
    }
    ::testing::AssertionResult signedIn()
    {
        std::string output;
        if (realm()->kinit(m_cache, &output))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "kinit: " << output;
    }

    testkit::TempDir m_tmp{"kstv-krb5-tmp"};
    std::string m_cache;
    QByteArray m_oldTmp;
};

int runLogin(TaskRequestLogin &task)
{
    task.setFlag(Task::DeleteOnFinish, false);
    QSignalSpy spy(&task, &Task::finished);
    if (!task.execute())
        return -2000;
    if (spy.isEmpty() && !spy.wait(15000))
        return -1000;
    return spy.first().at(0).toInt();
}

} // namespace

TEST_F(Kerberos, NegotiateLoginSucceedsWithATicketAndFailsWithout)
{
    BrokerEmulator emu;
    ASSERT_TRUE(emu.isRunning());
    const QString login = QStringLiteral("/api/auth/v7.0/login");
    QJsonObject route{{"method", "POST"},
                      {"path", login},
                      {"replies", QJsonArray{QJsonObject{
                                      {"negotiate", true},
                                      {"json", QJsonObject{{"result", "ok"}, {"token", "tok-k"}, {"suid", "g"}}}}}}};
    ASSERT_TRUE(emu.script(QJsonObject{{"routes", QJsonArray{route}}}));

    struct Case {
        const char *name;
        bool ticket;
    };
    for (const Case c : {Case{"with a ticket", true}, Case{"without a ticket", false}}) {
        SCOPED_TRACE(c.name);
        ::unlink(m_cache.c_str());
        if (c.ticket) {
            ASSERT_TRUE(signedIn());
        }
        emu.clearRequests();
        const QByteArray token = KerberosGuard().sspiKerberosTicket(QString::fromLatin1(kHost));
        EXPECT_EQ(token.isEmpty(), !c.ticket);
        TaskRequestLogin task({QStringLiteral("7.0"), emu.url(), QStringLiteral("krb"), QString(), QString(), token});
        EXPECT_EQ(runLogin(task), c.ticket ? 1 : 102);
        EXPECT_EQ(task.token(), c.ticket ? QStringLiteral("tok-k") : QString());
        const auto requests = emu.requests();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests.first().negotiatePrincipal, c.ticket ? QStringLiteral("alice@KSTV.TEST") : QString())
            << requests.first().negotiateError.toStdString();
        EXPECT_EQ(requests.first().hasHeader("Authorization"), c.ticket);
        if (c.ticket) {
            EXPECT_FALSE(logCapture().text().contains(QString::fromLatin1(token.toBase64())));
        }
    }
    EXPECT_TRUE(logCapture().text().contains("InitializeSecurityContext : "));
}

TEST_F(Kerberos, ForwardedCacheHoldsTheTicketsAndLeavesNoFile)
{
    ASSERT_TRUE(signedIn());
    QString principal = QStringLiteral("typed-name");
    const QByteArray bytes = KerberosGuard().kerberosTicket(QString::fromLatin1(kHost), principal);
    ASSERT_FALSE(bytes.isEmpty()) << logCapture().text().toStdString();
    EXPECT_EQ(principal, QStringLiteral("alice@KSTV.TEST"));
    EXPECT_TRUE(leftovers().isEmpty()) << leftovers().join(' ').toStdString();

    const std::string copy = m_tmp.file("forwarded.ccache");
    ASSERT_TRUE(testkit::writeFile(copy, bytes.toStdString()));
    const std::string listing = realm()->klist(copy);
    EXPECT_NE(listing.find("Default principal: alice@KSTV.TEST"), std::string::npos) << listing;
    EXPECT_NE(listing.find("krbtgt/KSTV.TEST@KSTV.TEST"), std::string::npos) << listing;
    EXPECT_NE(listing.find("host/127.0.0.1@KSTV.TEST"), std::string::npos) << listing;

    // A second call makes a new cache of its own and again leaves nothing.
    QString again;
    EXPECT_FALSE(KerberosGuard().kerberosTicket(QString::fromLatin1(kHost), again).isEmpty());
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(Kerberos, FailuresLeaveNoFileAndReportWhatTheyCan)
{
    struct Case {
        const char *name;
        bool ticket;
        QString host;
        QString principal;  // expected afterwards
        const char *logged;
    };
    const QString tooLong = QString(300, QLatin1Char('h'));
    const Case cases[] = {
        {"no ticket-granting ticket", false, QString::fromLatin1(kHost), "unchanged", "No TGT found in cache."},
        {"no service ticket for the host", true, "nowhere.invalid", "alice@KSTV.TEST", "No TGS found in cache."},
        {"service name too long", true, tooLong, "alice@KSTV.TEST", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(m_cache.c_str());
        if (c.ticket) {
            ASSERT_TRUE(signedIn());
        }
        QString principal = QStringLiteral("unchanged");
        EXPECT_TRUE(KerberosGuard().kerberosTicket(c.host, principal).isEmpty());
        EXPECT_EQ(principal, c.principal);
        EXPECT_TRUE(logCapture().text().contains(QString::fromLatin1(c.logged))) << logCapture().text().toStdString();
        EXPECT_TRUE(leftovers().isEmpty());
    }
}

TEST(KerberosCachePath, UnpredictableNamesInTheTemporaryFolder)
{
    QSet<QString> seen;
    for (int i = 0; i < 200; ++i) {
        const QString path = KerberosGuard::tempCcachePath();
        const QString name = QFileInfo(path).fileName();
        ASSERT_TRUE(name.startsWith("krb5_lumo_fwd_ccache_"));
        const QString tail = name.mid(int(strlen("krb5_lumo_fwd_ccache_")));
        ASSERT_EQ(tail.size(), 10);
        for (QChar ch : tail)
            ASSERT_TRUE(ch.isDigit() || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'));
        EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
        seen.insert(path);
    }
    EXPECT_EQ(seen.size(), 200) << "names drawn in the same second must differ";
}

namespace {

/** A KDC on loopback that takes connections and never answers, until it goes away. */
class SilentKdc
{
public:
    SilentKdc()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
            close();
            return;
        }
        m_port = ntohs(a.sin_port);
    }
    ~SilentKdc() { close(); }
    int port() const { return m_port; }
    /** A client connected and waits for its answer. */
    bool asked() const
    {
        pollfd p{m_fd, POLLIN, 0};
        return m_fd >= 0 && ::poll(&p, 1, 0) > 0;
    }
    /** Gone: the waiting client's connection is reset. */
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

bool processUntil(const std::function<bool()> &condition)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > 60000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace

TEST_F(Kerberos, AKdcThatDoesNotAnswerNeverHoldsTheEventLoop)
{
    struct Case {
        const char *name;
        std::function<QByteArray()> call;
        const char *logged;
    };
    QString principal;
    const Case cases[] = {
        {"the Negotiate token", [] { return KerberosGuard().sspiKerberosTicket(QString::fromLatin1(kHost)); },
         "Cannot contact any KDC for realm"},
        {"the forwarded ticket",
         [&principal] { return KerberosGuard().kerberosTicket(QString::fromLatin1(kHost), principal); },
         "krb5_fwd_tgt_creds failed: Cannot contact any KDC"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(m_cache.c_str());
        ASSERT_TRUE(signedIn());  // a ticket-granting ticket from the real KDC, then only the silent one
        SilentKdc silent;
        ASSERT_GT(silent.port(), 0);
        const std::string config = m_tmp.file("silent-krb5.conf");
        ASSERT_TRUE(testkit::writeFile(
            config, "[libdefaults]\n default_realm = " + std::string(kRealm) +
                        "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n dns_canonicalize_hostname = false\n"
                        " rdns = false\n forwardable = true\n udp_preference_limit = 1\n[realms]\n " + kRealm +
                        " = {\n  kdc = 127.0.0.1:" + std::to_string(silent.port()) + "\n }\n[domain_realm]\n " +
                        kHost + " = " + kRealm + "\n"));
        const QByteArray realConfig = qgetenv("KRB5_CONFIG");
        setenv("KRB5_CONFIG", config.c_str(), 1);

        QObject context;
        bool done = false;
        QByteArray result("not yet");
        BackgroundCall::run<QByteArray>(BackgroundCall::kerberosPool(), &context, c.call, [&](QByteArray bytes) {
            done = true;
            result = bytes;
        });
        ASSERT_TRUE(processUntil([&] { return silent.asked(); })) << "the KDC was never asked";
        bool ticked = false;
        QTimer::singleShot(0, [&ticked] { ticked = true; });
        ASSERT_TRUE(processUntil([&] { return ticked; }));
        EXPECT_FALSE(done) << "the call ended before the KDC went away";

        silent.close();
        ASSERT_TRUE(processUntil([&] { return done; }));
        BackgroundCall::kerberosPool()->waitForDone(60000);
        setenv("KRB5_CONFIG", realConfig.constData(), 1);
        EXPECT_TRUE(result.isEmpty());
        EXPECT_TRUE(logCapture().text().contains(QString::fromLatin1(c.logged))) << logCapture().text().toStdString();
        EXPECT_TRUE(leftovers().isEmpty());
    }
}
