// What every viewer is told about its session: the workplace's shown name,
// id, transport, user and help page from the broker's records where no
// workplace object exists (a launch URL), the domain the session's own
// record names, and, where the viewer runs behind the tunnel, the host the
// Microsoft client's file names (the computer's name when the file is
// signed, the gateway host the environment gives) and the Kerberos user's
// credentials. Against the broker emulator, with stub viewer programs.
#include "connecttesting_support.h"

#include "launchers/paramscipher.h"
#include "launchers/remoteviewer.h"

#include <QJsonArray>

using namespace connecttesting;
using namespace connecttesting::paths;
using signintesting::runTask;
using taskrequesttesting::LogFile;
using W = TaskWorkplaceConnect;

namespace {

const char kFreeRdpVersion[] = "This is FreeRDP version 3.5.1 (n/a)";

/** Global/<key> in the client's settings file; a null value removes it. */
void setGlobal(const char *key, const QVariant &value)
{
    std::unique_ptr<QSettings> store(Settings::openSettingsStore());
    const QString name = QStringLiteral("Global/") + QLatin1String(key);
    if (value.isNull())
        store->remove(name);
    else
        store->setValue(name, value);
    store->sync();
}

/** An environment variable for the life of the object. */
class EnvVar
{
public:
    EnvVar(const char *name, const QByteArray &value) : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
    {
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvVar()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char *m_name;
    QByteArray m_old;
    bool m_had;
};

QJsonObject service(const QString &id, const QString &name, const QString &published, const QString &help)
{
    return QJsonObject{{"id", id}, {"name", name}, {"published_name", published}, {"help_url", help},
                       {"group", QJsonObject{{"id", "grp-1"}, {"name", "Desktops"}, {"priority", 1}, {"comments", ""},
                                             {"img_id", ""}, {"img_url", ""}}}};
}

/** The broker's password authenticator naming @p domain. */
QJsonObject authRecord(const QString &domain)
{
    return QJsonObject{{"authId", 1}, {"auth", "local"}, {"authSmallName", "Local"}, {"type", "LocalAuthenticator"},
                       {"authUuid", "auth-uuid-1"}, {"domain_name", domain}};
}

/** The own viewer's opened parameter lines, from the file (or standard input) the stub received. */
QStringList viewerParameters(const StubViewers &viewers)
{
    for (const char *suffix : {".file", ".stdin"}) {
        for (const QByteArray &line : viewers.recorded(QStringLiteral("pane-viewer"), QLatin1String(suffix)).split('\n')) {
            const int eq = line.indexOf('=');
            if (eq < 0 || !line.startsWith("kstv_viewer_data"))
                continue;
            const ParamsCipher::Result opened = ParamsCipher::decrypt(line.mid(eq + 1).trimmed());
            if (opened.error.isEmpty())
                return QString::fromUtf8(opened.data).split(QLatin1Char('\n'));
        }
    }
    return {};
}

class LauncherData : public OpeningTest {
protected:
    LauncherData() : OpeningTest("pane-viewer 9.1.0") {}
    void TearDown() override
    {
        OpeningTest::TearDown();
        setGlobal("RDPSignSHA256", QVariant());
        setGlobal("UseKestravonRDP", QVariant());
    }
    W::Params launch() const { return W::Params{emu_().url(), BrokerEmulator::Ticket, BrokerEmulator::Scrambler, {"7.0"}}; }
    BrokerEmulator &emu_() const { return signintesting::broker(); }
};

TEST_F(LauncherData, ALaunchUrlTakesTheSessionsNamesFromTheBrokersRecords)
{
    struct Row {
        const char *name;
        QJsonObject connection;     // the connection information's own records
        QJsonObject preconnection;  // the pre-connection information's connection_info
        QString workplaceName;
        QString workplaceId;
        QString transportId;
        QString transportName;
        QString user;
        QString help;
    };
    const QJsonObject pre{{"service", service("wp-pre", "pre-internal", "Pre desk", "https://help.example/pre")},
                          {"transport_data", QJsonObject{{"uuid", "tr-pre"}, {"name", "Pre SPICE"}, {"data_type", "spice"}}},
                          {"user", QJsonObject{{"name", "pre-user"}}}};
    const QList<Row> rows{
        {"the connection information first",
         QJsonObject{{"service", service("wp-ci", "ci-internal", "Published desk", "https://help.example/ci")},
                     {"transport_data", QJsonObject{{"uuid", "tr-ci"}, {"name", "CI SPICE"}, {"data_type", "spice"}}},
                     {"user", QJsonObject{{"name", "ci-user"}}}},
         pre, "Published desk", "wp-ci", "tr-ci", "CI SPICE", "ci-user", "https://help.example/ci"},
        {"no published name: the name",
         QJsonObject{{"service", service("wp-ci", "ci-internal", "", "")}}, pre, "ci-internal", "wp-ci", "tr-pre",
         "Pre SPICE", "pre-user", "https://help.example/pre"},
        {"only the pre-connection information", QJsonObject{}, pre, "Pre desk", "wp-pre", "tr-pre", "Pre SPICE",
         "pre-user", "https://help.example/pre"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        QFile::remove(viewers.path("pane-viewer") + ".args");
        QFile::remove(viewers.path("pane-viewer") + ".file");
        ui.passwordAnswers.clear();
        ui.passwordAnswers << ScriptedUi::PasswordTyping{QStringLiteral("launch-password"), QString()};
        emu().route("GET", kPreconnection)
            .reply(200, QJsonObject{{"protocol", "KSTVSPICETransport"}, {"retryable", false},
                                    {"connection_info", row.preconnection}});
        QJsonObject ci{{"host", "127.0.0.1"}, {"port", "5900"}, {"proxy", ""}, {"transport", "KSTVSPICETransport"},
                       {"transportParams", QJsonObject{{"username", ""}, {"password", ""}, {"tlsPort", 0}}}};
        for (auto it = row.connection.begin(); it != row.connection.end(); ++it)
            ci.insert(it.key(), it.value());
        emu().route("GET", kConnection).reply(200, ci);
        W task(launch());
        ASSERT_EQ(runTask(task, nullptr, 30000), int(Task::Success)) << LogFile::instance().text().toStdString();
        ASSERT_FALSE(viewers.waitArgs("pane-viewer").isEmpty());
        const QStringList p = viewerParameters(viewers);
        ASSERT_FALSE(p.isEmpty());
        const QString all = p.join('\n');
        EXPECT_TRUE(p.contains("workplaceName=" + row.workplaceName)) << all.toStdString();
        EXPECT_TRUE(p.contains("workplaceID=" + row.workplaceId)) << all.toStdString();
        EXPECT_TRUE(p.contains("transportID=" + row.transportId)) << all.toStdString();
        EXPECT_TRUE(p.contains("transportName=" + row.transportName)) << all.toStdString();
        EXPECT_TRUE(p.contains("connectedUser=" + row.user)) << all.toStdString();
        EXPECT_TRUE(p.contains("supportUrl=" + row.help)) << all.toStdString();
        EXPECT_TRUE(p.contains(QStringLiteral("kerberosAuth=0"))) << all.toStdString();
    }
}

TEST_F(LauncherData, ALaunchUrlTakesTheDomainTheSessionsRecordNames)
{
    viewers.add(QStringLiteral("xfreerdp3"), QString::fromLatin1(kFreeRdpVersion));
    setGlobal("UseKestravonRDP", false);
    struct Row {
        const char *name;
        QString preDomain;
        QString domain;
    };
    for (const Row &row : {Row{"the pre-connection record's domain", "pre.example", "pre.example"},
                           Row{"none there: the connection information's", "", "ci.example"}}) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        QFile::remove(viewers.path("xfreerdp3") + ".args");
        ui.passwordAnswers.clear();
        ui.passwordAnswers << ScriptedUi::PasswordTyping{QStringLiteral("launch-password"), QString()};
        emu().route("GET", kPreconnection)
            .reply(200, QJsonObject{{"protocol", "RDPTransport"}, {"retryable", false},
                                    {"connection_info", QJsonObject{{"auth", authRecord(row.preDomain)},
                                                                    {"user", QJsonObject{{"name", "broker-user"}}}}}});
        emu().route("GET", kConnection)
            .reply(200, QJsonObject{{"host", "127.0.0.1"}, {"port", "3389"}, {"proxy", ""}, {"transport", "RDPTransport"},
                                    {"auth", authRecord(QStringLiteral("ci.example"))},
                                    {"transportParams", QJsonObject{{"username", ""}, {"password", ""}}}});
        W task(launch());
        ASSERT_EQ(runTask(task, nullptr, 30000), int(Task::Success)) << LogFile::instance().text().toStdString();
        const QStringList args = viewers.waitArgs("xfreerdp3");
        EXPECT_TRUE(args.contains("/d:" + row.domain)) << args.join(' ').toStdString();
        EXPECT_TRUE(args.contains(QStringLiteral("/u:broker-user"))) << args.join(' ').toStdString();
    }
}

TEST_F(LauncherData, TheMicrosoftClientBehindTheTunnelNamesTheRightHost)
{
    viewers.add(QStringLiteral("pane-proxy"), QStringLiteral("7.0.2.26257"));
    viewers.add(QStringLiteral("mstsc.exe"), QStringLiteral("10.0"));
    viewers.add(QStringLiteral("rdpsign.exe"), QStringLiteral("10.0"));
    const QString fqdn = localComputerName();
    ASSERT_FALSE(fqdn.isEmpty());
    struct Row {
        const char *name;
        QString transport;
        QString gateway;          // transportParams rds_gateway
        QByteArray envThumbprint; // KSTV_RDP_SIGN_SHA256
        QString iniThumbprint;    // Global/RDPSignSHA256
        QByteArray gatewayHost;   // KSTV_RDS_GATEWAYHOSTNAME
        QString host;             // what the file names: full address, or the gateway
        bool signs;
        QString logged;
    };
    const QList<Row> rows{
        {"no signing", "WSTRDPTransport", "", QByteArray(), "", QByteArray(), "127.0.0.1", false,
         "RDPSignSHA256 not found"},
        {"signed: the computer's name", "WSTRDPTransport", "", "ab12cd", "", QByteArray(), fqdn, true,
         "RDPSignSHA256 env ab12cd"},
        {"the settings' thumbprint first", "WSTRDPTransport", "", "ab12cd", "ef34", QByteArray(), fqdn, true,
         "RDPSignSHA256 ini ef34"},
        {"the gateway through the tunnel, its host from the environment", "RDSWSTRDPTransport", "gw.example:443",
         QByteArray(), "", " gateway.corp.example ", "gateway.corp.example", false,
         "KSTV_RDS_GATEWAYHOSTNAME gateway.corp.example"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(emu().reset());
        ASSERT_TRUE(emu().setApiVersion("7.0"));
        LogFile::instance().mark();
        for (const char *name : {"pane-proxy", "rdpsign.exe"})
            QFile::remove(viewers.path(QLatin1String(name)) + ".args");
        EnvVar thumbprint("KSTV_RDP_SIGN_SHA256", row.envThumbprint);
        EnvVar gatewayHost("KSTV_RDS_GATEWAYHOSTNAME", row.gatewayHost);
        setGlobal("RDPSignSHA256", row.iniThumbprint.isEmpty() ? QVariant() : QVariant(row.iniThumbprint));
        emu().route("GET", kPreconnection).reply(200, QJsonObject{{"protocol", row.transport}, {"retryable", false}});
        emu().route("GET", kConnection)
            .reply(200, QJsonObject{{"host", "10.0.0.5"}, {"port", "3389"}, {"proxy", "ws://127.0.0.1:9/gw"},
                                    {"transport", row.transport},
                                    {"transportParams", QJsonObject{{"username", ""}, {"password", ""},
                                                                    {"rds_gateway", row.gateway}}}});
        SignedIn s(emu());
        s.server->setUseKestravonViewerForRdp(false);
        W::WorkplaceParams p = s.params();
        p.transport = WorkplaceTransport(QStringLiteral("tr-1"), QStringLiteral("Desk"), row.transport);
        W task(p);
        ASSERT_EQ(runTask(task, nullptr, 30000), int(Task::Success)) << LogFile::instance().text().toStdString();
        EXPECT_FALSE(viewers.waitArgs("pane-proxy").isEmpty());
        EXPECT_EQ(LogFile::instance().lines(row.logged).size(), 1) << LogFile::instance().text().toStdString();
        const QString log = LogFile::instance().text();
        if (row.gateway.isEmpty()) {
            EXPECT_TRUE(log.contains("full address:s:" + row.host + ":")) << log.toStdString();
        } else {
            EXPECT_TRUE(log.contains("gatewayhostname:s:" + row.host + ":")) << log.toStdString();
            EXPECT_TRUE(log.contains("full address:s:10.0.0.5")) << "the host stays";
        }
        const QStringList signArgs = viewers.waitArgs("rdpsign.exe", row.signs ? 15000 : 0);
        if (row.signs) {
            ASSERT_EQ(signArgs.size(), 3);
            EXPECT_EQ(signArgs.at(0), QStringLiteral("/sha256"));
            EXPECT_EQ(signArgs.at(1), row.iniThumbprint.isEmpty() ? QString::fromLatin1(row.envThumbprint) : row.iniThumbprint);
            EXPECT_TRUE(signArgs.at(2).endsWith(QLatin1String(".rdp"))) << signArgs.at(2).toStdString();
            EXPECT_EQ(LogFile::instance().lines("FQDN " + fqdn).size(), 1);
        } else {
            EXPECT_TRUE(signArgs.isEmpty());
        }
    }
}

TEST_F(LauncherData, AKerberosViewerGetsOnlyWhatThisOpeningAskedFor)
{
    viewers.add(QStringLiteral("xfreerdp3"), QString::fromLatin1(kFreeRdpVersion));
    emu().route("GET", kPreconnection)
        .reply(200, QJsonObject{{"protocol", "RDPTransport"}, {"retryable", false},
                                {"connection_info", QJsonObject{{"user", QJsonObject{{"name", "kerb-user"}}}}}});
    emu().route("GET", kConnection)
        .reply(200, QJsonObject{{"host", "127.0.0.1"}, {"port", "3389"}, {"proxy", ""}, {"transport", "RDPTransport"},
                                {"transportParams", QJsonObject{{"username", ""}, {"password", ""}}}});
    SignedIn s(emu());
    s.server->setUseKestravonViewerForRdp(false);
    ServerAuth kerberos(1, "Kerberos", "local", "LocalAuthenticator", "");
    kerberos.authMeta.kerberos_support = true;
    s.server->connection()->setServerAuth(kerberos);
    W task(s.params(1));
    ASSERT_EQ(runTask(task, nullptr, 30000), int(Task::Success)) << LogFile::instance().text().toStdString();
    const QStringList args = viewers.waitArgs("xfreerdp3");
    EXPECT_TRUE(args.contains(QStringLiteral("/u:kerb-user"))) << args.join(' ').toStdString();
    // The sign-in's password is not the session's: Kerberos signs it on.
    EXPECT_TRUE(viewers.recorded("xfreerdp3", ".stdin").isEmpty());
    EXPECT_TRUE(ui.passwordRequests.isEmpty());
}

} // namespace
