// Session-agent requests against an agent fixture (the broker emulator on
// an agent route), plain and TLS, directly and through websockify: bodies,
// the HTTP/1.0 message, reply judgement, split replies, time-outs, refused
// certificates and what reaches the log.
#include "taskrequesttesting.h"
#include "broker-api/kestravonrestapi.h"
#include "core/qblowfish.h"
#include "tasks/taskagentrequest.h"
#include "tasks/taskssa.h"
#include "tasks/tasksso.h"

#include <QJsonDocument>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimeZone>

#include <memory>

using namespace taskrequesttesting;

namespace {

const QString kServerId = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
const QString kSsaPath = QStringLiteral("/agent/v1/ssa");
const QString kSsoPath = QStringLiteral("/agent/v1/sso");

/** websockify in front of a TCP target; wss when a certificate is given. */
struct Websockify
{
    Websockify(int target, const QString &cert = QString())
    {
        port = testkit::freeLoopbackPort();
        std::vector<std::string> argv{"websockify"};
        if (!cert.isEmpty()) {
            QString key = cert;
            key.replace(QStringLiteral(".pem"), QStringLiteral(".key"));
            argv.insert(argv.end(), {"--cert", cert.toStdString(), "--key", key.toStdString(), "--ssl-only"});
        }
        argv.insert(argv.end(), {"127.0.0.1:" + std::to_string(port), "127.0.0.1:" + std::to_string(target)});
        testkit::ChildProcess::Options options;
        options.stdoutFile = "/dev/null";
        options.stderrFile = "/dev/null";
        process = testkit::ChildProcess(argv, options);
        ready = testkit::waitForPort(port);
        tls = !cert.isEmpty();
    }
    QString url(const QString &path = QStringLiteral("/")) const
    {
        return QStringLiteral("%1://127.0.0.1:%2%3").arg(tls ? "wss" : "ws").arg(port).arg(path);
    }
    int port = 0;
    bool ready = false;
    bool tls = false;
    testkit::ChildProcess process;
};

// The agent's time limit, in seconds, where a row expects its answer: the
// answer comes at once, through websockify too, and the limit leaves a loaded
// machine room for it (a limit the answer is to miss is given by the row).
constexpr int kAgentAnswersInTime = 60;

TaskAgentRequest::Params agentParams(const QUrl &api, const QString &proxy = QString(),
                                     int timeout = kAgentAnswersInTime)
{
    TaskAgentRequest::Params p;
    p.api = api.toString();
    p.proxy = proxy;
    p.gusid = QStringLiteral("G-1");
    p.ursi = QStringLiteral("U-1");
    p.timeout = timeout;
    return p;
}

TaskSSA::Params ssaParams(const TaskAgentRequest::Params &agent)
{
    TaskSSA::Params p;
    p.agent = agent;
    p.username = QStringLiteral("alice");
    p.password = QStringLiteral("Pa55word");
    p.domain = QStringLiteral("CORP");
    p.server_id = kServerId;
    p.data = QStringLiteral("opaque");
    return p;
}

TaskSSO::Params ssoParams(const TaskAgentRequest::Params &agent)
{
    TaskSSO::Params p;
    p.agent = agent;
    p.ssoEnabled = true;
    p.username = QStringLiteral("alice");
    p.password = QStringLiteral("Pa55word");
    p.domain = QStringLiteral("CORP");
    p.server_id = kServerId;
    return p;
}

QString opened(const QString &sealed)
{
    if (!sealed.startsWith(QLatin1String("blowfish:")))
        return QStringLiteral("<not sealed>");
    QString key = kServerId;
    key.remove(QLatin1Char('-'));
    QBlowfish bf(key.toUtf8());
    bf.setPaddingEnabled(true);
    return QString::fromUtf8(bf.decrypted(QByteArray::fromHex(sealed.mid(9).toLatin1())));
}

} // namespace

class AgentRequest : public RequestTest
{
protected:
    static void SetUpTestSuite()
    {
        app();
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setCaCertificates(QSslCertificate::fromPath(BrokerEmulator::caFile()));
        QSslConfiguration::setDefaultConfiguration(config);
    }
    void TearDown() override { NetworkRequest::setDefaultIgnoreSslErrors(false); }
};

TEST_F(AgentRequest, BodiesSealTheSecretAndKeepEveryKey)
{
    struct SsaCase
    {
        const char *name;
        QString password, transportToken, serverId;
        QString expectedPassword;
    };
    for (const SsaCase &c : {SsaCase{"password sealed", "Pa55word", "", kServerId, "Pa55word"},
                             SsaCase{"transport token sends no password", "Pa55word", "tt", kServerId, ""},
                             SsaCase{"empty password", "", "", kServerId, ""},
                             SsaCase{"no server id", "Pa55word", "", "", "blowfish:"}}) {
        SCOPED_TRACE(c.name);
        TaskSSA::Params p = ssaParams(agentParams(QUrl("http://h/a")));
        p.password = c.password;
        p.transport_token = c.transportToken;
        p.server_id = c.serverId;
        TaskSSA task(p);
        task.setFlag(Task::DeleteOnFinish, false);
        const QByteArray body = task.requestBody();
        const QJsonObject o = QJsonDocument::fromJson(body).object();
        EXPECT_EQ(o.keys(), (QStringList{"data", "domain", "password", "server_id", "username"}));
        EXPECT_TRUE(body.startsWith("{\"data\":\"opaque\",\"domain\":\"CORP\",\"password\":"));
        const QString pw = o.value("password").toString();
        if (c.expectedPassword == QLatin1String("Pa55word"))
            EXPECT_EQ(opened(pw), QStringLiteral("Pa55word"));
        else
            EXPECT_EQ(pw, c.expectedPassword);
    }

    struct SsoCase
    {
        const char *name;
        bool sso, tz;
        QString ticket, pin, password;
        QStringList filled;  // keys with a value
        QString sealedKey;
        QString sealedValue;
    };
    const SsoCase cases[] = {
        {"time zone only", false, true, "", "", "pw", {"client_timezone", "username"}, "", ""},
        {"ticket wins", true, false, "TGT", "1234", "pw", {"domain", "kerberos_ticket", "server_id", "username"},
         "kerberos_ticket", "TGT"},
        {"PIN before password", true, false, "", "1234", "pw", {"domain", "pin", "server_id", "username"}, "pin", "1234"},
        {"empty password still sealed", true, true, "", "", "",
         {"client_timezone", "domain", "password", "server_id", "username"}, "", ""},
        {"nothing asked", false, false, "", "", "pw", {}, "", ""},
    };
    for (const SsoCase &c : cases) {
        SCOPED_TRACE(c.name);
        TaskSSO::Params p = ssoParams(agentParams(QUrl("http://h/a")));
        p.ssoEnabled = c.sso;
        p.timezoneRedirection = c.tz;
        p.kerberos_ticket = c.ticket;
        p.pin = c.pin;
        p.password = c.password;
        TaskSSO task(p);
        task.setFlag(Task::DeleteOnFinish, false);
        const QJsonObject o = QJsonDocument::fromJson(task.requestBody()).object();
        EXPECT_EQ(o.keys(), (QStringList{"client_timezone", "domain", "kerberos_ticket", "password", "pin",
                                         "server_id", "username"}));
        QStringList filled;
        for (const QString &k : o.keys()) {
            if (!o.value(k).toString().isEmpty())
                filled << k;
        }
        EXPECT_EQ(filled, c.filled);
        if (!c.sealedKey.isEmpty()) {
            EXPECT_EQ(opened(o.value(c.sealedKey).toString()), c.sealedValue);
        }
        if (c.tz) {
            EXPECT_EQ(o.value("client_timezone").toString(),
                      QStringLiteral("IANA_ID:") + QString::fromUtf8(QTimeZone::systemTimeZoneId()));
        }
        if (QByteArray(c.name) == "empty password still sealed") {
            EXPECT_EQ(o.value("password").toString(), QStringLiteral("blowfish:"));
        }
    }
}

TEST_F(AgentRequest, StepsAndTheWebSocketMessage)
{
    TaskAgentRequest::Params p = agentParams(QUrl("https://agent.example:8443/api/v1/s%20so?x=1#f"),
                                             QStringLiteral("wss://gw/ws"));
    TaskSSO task(ssoParams(p));
    task.setFlag(Task::DeleteOnFinish, false);
    EXPECT_EQ(task.steps(), (QList<int>{TaskAgentRequest::SetTimeout, TaskAgentRequest::OpenWS,
                                        TaskAgentRequest::SendWSMessage}));
    const QByteArray m = task.webSocketMessage();
    const QByteArray body = task.requestBody();
    const QByteArray expectedHead = "POST /api/v1/s so HTTP/1.0\r\n"
                                    "Host: agent.example\r\n"
                                    "Content-Type: application/json; charset=utf-8\r\n"
                                    "User-Agent: " + KestravonRestApi::userAgentString().toUtf8() + "\r\n"
                                    "Accept-Language: " + KestravonRestApi::acceptLanguage() + "\r\n"
                                    "X-KSTV-GUSID: G-1\r\n"
                                    "X-KSTV-URSI: U-1\r\n"
                                    "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
    EXPECT_EQ(m, expectedHead + body);

    p.proxy.clear();
    p.timeout = 0;
    p.gusid.clear();
    p.ursi.clear();
    const int old = NetworkRequest::defaultTransferTimeout();
    NetworkRequest::setDefaultTransferTimeout(0);
    TaskSSA plain(ssaParams(p));
    plain.setFlag(Task::DeleteOnFinish, false);
    EXPECT_EQ(plain.steps(), QList<int>{TaskAgentRequest::SendRequest});
    EXPECT_FALSE(plain.webSocketMessage().contains("X-KSTV"));
    NetworkRequest::setDefaultTransferTimeout(old);
}

TEST_F(AgentRequest, SsaRepliesDirectlyAndThroughWebsockify)
{
    Websockify ws(emu().port());
    ASSERT_TRUE(ws.ready);
    struct Reply
    {
        const char *name;
        BrokerEmulator::Reply reply;
        int result;
        QString cookie;
        QString error;
    };
    const Reply replies[] = {
        {"cookie", BrokerEmulator::Reply::json(200, QByteArray("{\"cookie\":\"C-secret-42\"}")), 1, "C-secret-42", ""},
        {"created, split in pieces",
         BrokerEmulator::Reply::json(201, QByteArray("{\"cookie\":\"C-secret-43\",\"x\":\"" + QByteArray(300, 'y') + "\"}"))
             .trickle(64, 80),
         1, "C-secret-43", ""},
        {"no cookie", BrokerEmulator::Reply::json(200, QByteArray("[]")), 1, "", ""},
        {"accepted", BrokerEmulator::Reply::json(202, QByteArray("{}")), 2, "", ""},
        {"refused", BrokerEmulator::Reply::json(403, QByteArray("{\"detail\":\"Not allowed\"}")), 100, "", "Not allowed"},
    };
    for (bool viaProxy : {false, true}) {
        for (const Reply &r : replies) {
            SCOPED_TRACE(std::string(r.name) + (viaProxy ? " through websockify" : " directly"));
            ASSERT_TRUE(emu().reset());
            emu().route("POST", kSsaPath).reply(r.reply);
            LogFile::instance().mark();
            TaskSSA task(ssaParams(agentParams(emu().url(kSsaPath), viaProxy ? ws.url() : QString())));
            EXPECT_EQ(run(task, 15000), r.result);
            EXPECT_EQ(task.cookie(), r.cookie);
            EXPECT_EQ(task.errorText().untranslated(), r.error);
            const BrokerEmulator::Request req = onlyRequest(emu());
            EXPECT_EQ(req.method, QStringLiteral("POST"));
            EXPECT_EQ(req.header("X-KSTV-GUSID"), QStringLiteral("G-1"));
            EXPECT_EQ(req.header("X-KSTV-URSI"), QStringLiteral("U-1"));
            EXPECT_EQ(opened(req.json().object().value("password").toString()), QStringLiteral("Pa55word"));
            // No secret reaches the log: password, cookie, received body.
            const QString log = logText();
            EXPECT_FALSE(log.contains(QLatin1String("blowfish:"))) << log.toStdString();
            EXPECT_FALSE(log.contains(QLatin1String("C-secret"))) << log.toStdString();
            if (viaProxy && QByteArray(r.name).contains("split")) {
                EXPECT_GE(logLines(QStringLiteral("RECEIVED:")).size(), 2);
            }
        }
    }
}

TEST_F(AgentRequest, SsoSucceedsOnlyFor2xx)
{
    Websockify ws(emu().port());
    ASSERT_TRUE(ws.ready);
    struct Reply
    {
        const char *name;
        int status;
        QByteArray body;
        int result;
    };
    const Reply replies[] = {
        {"ok", 200, "{}", 1},
        {"no content", 204, "", 1},
        {"error with ok", 500, "{\"result\":\"OK\"}", 100},
        {"error without ok", 500, "{\"detail\":\"broken\"}", 100},
        {"not found", 404, "nothing", 100},
    };
    for (bool viaProxy : {false, true}) {
        for (const Reply &r : replies) {
            SCOPED_TRACE(std::string(r.name) + (viaProxy ? " through websockify" : " directly"));
            ASSERT_TRUE(emu().reset());
            emu().route("POST", kSsoPath).reply(BrokerEmulator::Reply::json(r.status, r.body));
            LogFile::instance().mark();
            TaskSSO::Params p = ssoParams(agentParams(emu().url(kSsoPath), viaProxy ? ws.url() : QString()));
            p.kerberos_ticket = QStringLiteral("TGT-secret");
            TaskSSO task(p);
            EXPECT_EQ(run(task, 15000), r.result);
            EXPECT_FALSE(logText().contains(QLatin1String("blowfish:"))) << logText().toStdString();
            EXPECT_EQ(onlyRequest(emu()).path, kSsoPath);
        }
    }
}

TEST_F(AgentRequest, TlsIsVerifiedOnBothPaths)
{
    BrokerEmulator &tls = emulator(BrokerEmulator::Certificate::Valid);
    ASSERT_TRUE(tls.reset());
    tls.route("POST", kSsaPath).reply(200, "{\"cookie\":\"c1\"}");
    Websockify wss(emu().port(), BrokerEmulator::certificateFile(BrokerEmulator::Certificate::Valid));
    ASSERT_TRUE(wss.ready);
    Websockify selfSigned(emu().port(), BrokerEmulator::certificateFile(BrokerEmulator::Certificate::SelfSigned));
    ASSERT_TRUE(selfSigned.ready);
    emu().route("POST", kSsaPath).reply(200, "{\"cookie\":\"c2\"}");

    {
        TaskSSA task(ssaParams(agentParams(tls.url(kSsaPath))));
        EXPECT_EQ(run(task, 15000), 1);
        EXPECT_EQ(task.cookie(), QStringLiteral("c1"));
    }
    {
        TaskSSA task(ssaParams(agentParams(emu().url(kSsaPath), wss.url())));
        EXPECT_EQ(run(task, 15000), 1);
        EXPECT_EQ(task.cookie(), QStringLiteral("c2"));
    }
    {
        LogFile::instance().mark();
        ASSERT_TRUE(emu().clearRequests());
        TaskSSA task(ssaParams(agentParams(emu().url(kSsaPath), selfSigned.url())));
        EXPECT_EQ(run(task, 15000), int(TaskAgentRequest::WSError));
        EXPECT_EQ(logLines(QStringLiteral("SSL errors are not ignored")).size(), 1);
        EXPECT_TRUE(emu().requests().isEmpty());
    }
    {
        BrokerEmulator &bad = emulator(BrokerEmulator::Certificate::SelfSigned);
        ASSERT_TRUE(bad.reset());
        bad.route("POST", kSsoPath).reply(200, "{}");
        TaskSSO task(ssoParams(agentParams(bad.url(kSsoPath))));
        EXPECT_EQ(run(task, 15000), 100);
        EXPECT_TRUE(bad.requests().isEmpty());
    }
    // The user's choice to ignore certificate errors lets the connection through.
    NetworkRequest::setDefaultIgnoreSslErrors(true);
    {
        LogFile::instance().mark();
        TaskSSA task(ssaParams(agentParams(emu().url(kSsaPath), selfSigned.url())));
        EXPECT_EQ(run(task, 15000), 1);
        EXPECT_EQ(logLines(QStringLiteral("SSL errors are ignored!")).size(), 1);
    }
}

TEST_F(AgentRequest, TimeoutsAndBrokenPeers)
{
    Websockify ws(emu().port());
    ASSERT_TRUE(ws.ready);
    for (bool viaProxy : {false, true}) {
        SCOPED_TRACE(viaProxy ? "through websockify" : "directly");
        ASSERT_TRUE(emu().reset());
        emu().route("POST", kSsoPath).reply(BrokerEmulator::Reply::json(200, QByteArray("{}")).delay(4000));
        LogFile::instance().mark();
        TaskSSO task(ssoParams(agentParams(emu().url(kSsoPath), viaProxy ? ws.url() : QString(), 1)));
        EXPECT_EQ(run(task, 15000), int(TaskAgentRequest::Timeout));
        EXPECT_EQ(logLines(QStringLiteral("Task timeout")).size(), 1);
    }

    // The agent closes without a reply: the WebSocket ends, the task with WSError.
    ASSERT_TRUE(emu().reset());
    emu().route("POST", kSsaPath).reply(BrokerEmulator::Reply::closed());
    {
        TaskSSA task(ssaParams(agentParams(emu().url(kSsaPath), ws.url())));
        EXPECT_EQ(run(task, 15000), int(TaskAgentRequest::WSError));
    }
    // Nobody listens behind the proxy URL.
    {
        const testkit::ClosedLoopbackPort nobody;
        TaskSSA task(ssaParams(agentParams(emu().url(kSsaPath),
                                           QStringLiteral("ws://127.0.0.1:%1/").arg(nobody.port()))));
        EXPECT_EQ(run(task, 15000), int(TaskAgentRequest::WSError));
    }
    // A peer that answers with something that is not HTTP: status 0, empty body.
    QTcpServer garbage;
    ASSERT_TRUE(garbage.listen(QHostAddress::LocalHost));
    QObject::connect(&garbage, &QTcpServer::newConnection, [&garbage]() {
        QTcpSocket *s = garbage.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s]() {
            s->readAll();
            s->write("SSH-2.0-nonsense\r\n\r\n");
        });
    });
    Websockify toGarbage(garbage.serverPort());
    ASSERT_TRUE(toGarbage.ready);
    {
        LogFile::instance().mark();
        TaskSSA task(ssaParams(agentParams(emu().url(kSsaPath), toGarbage.url())));
        EXPECT_EQ(run(task, 15000), 100);
        EXPECT_EQ(task.errorText().untranslated(), QString());
        EXPECT_EQ(logLines(QStringLiteral("No detail found: ")).size(), 1);
    }
    {
        TaskSSO task(ssoParams(agentParams(emu().url(kSsoPath), toGarbage.url())));
        EXPECT_EQ(run(task, 15000), 100);
    }
}
