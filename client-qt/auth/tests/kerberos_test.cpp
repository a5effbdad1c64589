// Kerberos sign-in material against a real MIT KDC made for the test run in a
// private folder on a loopback port: the Negotiate token the broker emulator
// accepts through GSSAPI, and the forwarded ticket cache that klist reads.
#include "auth/kerberosguard.h"
#include "tasks/taskrequestlogin.h"
#include "broker-api/networkrequest.h"
#include "testing/brokeremulator.h"
#include "kerberosrealm_support.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <liblog/log.h>
#include <testkit/testkit.h>

#include <cstdlib>
#include <memory>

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
